# The control lock, register, configuration-space, PCI Express, timer, dump and claim commands
# through dev/zpn<N> of model boards the driver brought up.
set(_ctl_lock ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_lock_test TSAN SOURCES ${_ctl_lock}/../ident/board_control.cpp ${_ctl_lock}/lock_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_lock_test PRIVATE ${_ctl_lock}/../ident ${_ctl_lock}/.. ${_ctl_lock}/../../adapter)
target_compile_definitions(control_lock_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_lock_test zpn_client)
