# The data path end to end: the driver's builders against the board model's data path.
qtx_add_test(channel_datapath_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/datapath_model_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_datapath_model_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
