# The read defragmenter of an attached device: its state, slots, rewrites and threads.
qtx_add_test(store_defrag_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/defrag_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_defrag_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
