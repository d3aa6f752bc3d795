# The media path end to end: appends at the append point, a power cycle of the model, reads by address.
qtx_add_test(channel_media_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_path_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_media_path_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../adapter)
