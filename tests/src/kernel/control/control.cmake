# The control devices and the command dispatcher, reached from zpn_client processes through the
# host's dev/zpn<N> nodes.
set(_control ${CMAKE_CURRENT_LIST_DIR})
add_executable(zpn_client ${_control}/zpn_client.cpp)
target_compile_options(zpn_client PRIVATE ${QTX_WARNINGS})
qtx_add_test(control_device_test TSAN SOURCES ${_control}/control_fixture.cpp ${_control}/device_test.cpp
             ${_control}/dispatch_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_device_test PRIVATE ${_control})
target_compile_definitions(control_device_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_device_test zpn_client)
