# The append point and LEB footers on a channel initialised on the model board.
qtx_add_test(channel_append_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/append_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_append_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../adapter)
