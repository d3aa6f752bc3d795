# Channel bring-up against the board model.
qtx_add_test(channel_bringup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bringup_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_bringup_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_configure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/configure_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_configure_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_service_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_service_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
