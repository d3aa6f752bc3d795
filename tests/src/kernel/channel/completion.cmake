# Request completion and read retry, and command failure records: on channels whose rings the
# tests fill by hand, and against the board model.
set(_completion ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_completion_test SOURCES ${_completion}/completion_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_completion_test PRIVATE ${_completion})
qtx_add_test(channel_cmdfail_test SOURCES ${_completion}/cmdfail_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_cmdfail_test PRIVATE ${_completion})
