# The system monitor's alarms on a channel of the model, and the board monitor thread on model
# boards plugged into the loaded module: sensor refresh, thermal and power throttling, the
# control device's poll, the control lock.
set(_monitor ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_sysmon_test TSAN SOURCES ${_monitor}/sysmon_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_sysmon_test PRIVATE ${_monitor}/..)
qtx_add_test(adapter_monitor_test TSAN SOURCES ${_monitor}/monitor_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_monitor_test PRIVATE ${_monitor}/.. ${_monitor}/../../control)
target_compile_definitions(adapter_monitor_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(adapter_monitor_test zpn_client)
