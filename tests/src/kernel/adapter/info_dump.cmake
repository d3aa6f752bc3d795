# The adapter's info directory and the diagnostic dumps, on channels brought up on the board model.
set(_info_dump ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_info_test SOURCES ${_info_dump}/adapter_info_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_info_test PRIVATE ${_info_dump})
qtx_add_test(adapter_dump_test SOURCES ${_info_dump}/dump_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_dump_test PRIVATE ${_info_dump})
