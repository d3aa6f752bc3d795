# The media event log commands, issued by zpn_client processes through dev/zpn0 of a probed model
# board whose flash outlives a restart.
set(_melctl ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_mel_test SOURCES ${_melctl}/mel_cmds_test.cpp ${_melctl}/../leb/board_control.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_mel_test PRIVATE ${_melctl} ${_melctl}/.. ${_melctl}/../leb)
target_compile_definitions(control_mel_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_mel_test zpn_client)
