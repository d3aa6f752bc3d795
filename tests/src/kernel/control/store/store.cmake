# The store's control commands (format, attach, detach, the block device, virtual storage units
# and the parameter store) issued through the dispatcher against a formatted model board.
set(_ctl_store ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_store_test TSAN SOURCES ${_ctl_store}/store_cmds_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_store_fixture)
target_include_directories(control_store_test PRIVATE ${_ctl_store} ${_ctl_store}/../../store ${_ctl_store}/../../store/log)
