# Channel start and stop: the initialisation, the worker start, stop, drain, teardown and shutdown
# of a channel on the board model.
set(_chan_start ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_chan_start_test TSAN SOURCES ${_chan_start}/chan_start_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_chan_start_test PRIVATE ${_chan_start})
