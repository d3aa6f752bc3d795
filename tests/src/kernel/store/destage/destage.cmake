# The destager of a cache device: dirty data handed to a stand-in cache layer, cleaned, followed
# across recycled LEBs and yielded to the groomer, on a device attached over the board model.
qtx_add_test(store_destage_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/destage_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_destage_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
