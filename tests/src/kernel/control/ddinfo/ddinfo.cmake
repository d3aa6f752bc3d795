# The data-device info tree of a device attached over a formatted model board, through the host's
# proc/ files.
set(_ddinfo ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_ddinfo_test TSAN SOURCES ${_ddinfo}/ddinfo_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_store_fixture)
target_include_directories(control_ddinfo_test PRIVATE ${_ddinfo}/../../store ${_ddinfo}/../../store/device
                           ${_ddinfo}/../../store/log)
