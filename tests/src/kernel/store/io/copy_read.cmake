# Reads of a store LEB's valid packets through the channel's masked page reads, with the log's
# figures, on the board model.
qtx_add_test(store_copy_read_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/copy_read_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_copy_read_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..)
