# The configuration registry and info-key commands, issued by zpn_client processes through
# dev/zpn0: the registry and the tree of the loaded driver, and the info keys of an attached store.
set(_cfgctl ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(control_cfg_test SOURCES ${_cfgctl}/cfg_cmds_test.cpp ${_cfgctl}/../control_fixture.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_cfg_test PRIVATE ${_cfgctl}/.. ${_cfgctl}/../leb)
target_compile_definitions(control_cfg_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_cfg_test zpn_client)

qtx_add_test(control_cfg_attached_test SOURCES ${_cfgctl}/attached_test.cpp
             LIBS qtx_store_fixture "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>")
target_include_directories(control_cfg_attached_test PRIVATE ${_cfgctl}/.. ${_cfgctl}/../leb ${_cfgctl}/../../store
                           ${_cfgctl}/../../store/log ${_cfgctl}/../../store/device)
target_compile_definitions(control_cfg_attached_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_cfg_attached_test zpn_client)
