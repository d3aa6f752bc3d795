# The LEB map, erase-count and LEB query commands, issued by zpn_client processes through dev/zpn0
# of a probed model board.
set(_lebctl ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_leb_test SOURCES ${_lebctl}/leb_cmds_test.cpp ${_lebctl}/board_control.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_leb_test PRIVATE ${_lebctl} ${_lebctl}/..)
target_compile_definitions(control_leb_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_leb_test zpn_client)

# The same commands over the store fixtures' formatted board, its store attached in the test's
# process and its pipeline registered with the control devices.
qtx_add_test(control_leb_attached_test SOURCES ${_lebctl}/attached_test.cpp
             LIBS qtx_store_fixture "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>")
target_include_directories(control_leb_attached_test PRIVATE ${_lebctl} ${_lebctl}/.. ${_lebctl}/../../store
                           ${_lebctl}/../../store/log ${_lebctl}/../../store/device)
target_compile_definitions(control_leb_attached_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_leb_attached_test zpn_client)
