# The identity commands through dev/zpn<N> of model boards the driver brought up.
set(_ctl_ident ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_ident_test SOURCES ${_ctl_ident}/board_control.cpp ${_ctl_ident}/ident_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_ident_test PRIVATE ${_ctl_ident} ${_ctl_ident}/.. ${_ctl_ident}/../../adapter)
target_compile_definitions(control_ident_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_ident_test zpn_client)
