# LEB-level request validation on a channel brought up on the board model, through submission.
set(_lebio ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_lebio_test SOURCES ${_lebio}/lebio_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_lebio_test PRIVATE ${_lebio} ${_lebio}/../adapter)
