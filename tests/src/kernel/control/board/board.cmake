# The thermal, power, sensor, setpoint, beacon and manufacturing-record commands, issued by
# zpn_client processes through dev/zpn<N> of model boards the driver brought up.
set(_ctl_board ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_board_test TSAN SOURCES ${_ctl_board}/../ident/board_control.cpp ${_ctl_board}/board_cmds_test.cpp
             ${_ctl_board}/mid_cmds_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_board_test PRIVATE ${_ctl_board} ${_ctl_board}/../ident ${_ctl_board}/.. ${_ctl_board}/../leb
                           ${_ctl_board}/../../adapter)
target_compile_definitions(control_board_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_board_test zpn_client)

# The reload's refusal over the store fixtures' formatted board, its store attached in the test's
# process and its pipeline registered with the control devices.
qtx_add_test(control_board_attached_test SOURCES ${_ctl_board}/attached_test.cpp
             LIBS qtx_store_fixture "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>")
target_include_directories(control_board_attached_test PRIVATE ${_ctl_board}/.. ${_ctl_board}/../leb
                           ${_ctl_board}/../../store ${_ctl_board}/../../store/log ${_ctl_board}/../../store/device)
target_compile_definitions(control_board_attached_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_board_attached_test zpn_client)
