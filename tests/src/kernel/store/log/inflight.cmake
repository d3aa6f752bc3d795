# The log's in-flight table: bucket sizes and overlap queries, entries submitted through a channel
# on the model board, and threads entering, removing and querying ranges at once.
set(_inflight ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_inflight_test TSAN SOURCES ${_inflight}/inflight_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(store_inflight_test PRIVATE ${_inflight}/../../adapter)
