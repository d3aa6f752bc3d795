# The low-level request pass-through, from zpn_client processes on a model board the loaded
# module probed.
set(_ll ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_ll_test TSAN SOURCES ${_ll}/ll_request_test.cpp ${_ll}/ll_module.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_ll_test PRIVATE ${_ll}/.. ${_ll}/../../adapter)
target_compile_definitions(control_ll_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_ll_test zpn_client)
qtx_add_test(control_ll_store_test TSAN SOURCES ${_ll}/ll_store_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_store_fixture)
target_include_directories(control_ll_store_test PRIVATE ${_ll} ${_ll}/.. ${_ll}/../../store ${_ll}/../../store/device
                           ${_ll}/../../store/log)
target_compile_definitions(control_ll_store_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_ll_store_test zpn_client)
