# The worker thread, the pipeline poll and the watchdog, on a channel brought up on the board model.
set(_worker ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_worker_test TSAN SOURCES ${_worker}/worker_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_worker_test PRIVATE ${_worker} ${_worker}/../adapter)
