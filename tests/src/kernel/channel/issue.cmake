# The I/O scheduler and the issue pass: its table and slots on channels of their own, and whole
# passes against the board model.
set(_issue ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_issue_test TSAN SOURCES ${_issue}/issue_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_issue_test PRIVATE ${_issue})
