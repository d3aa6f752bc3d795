# The usage-record, history, governor and write-regulation commands, issued by zpn_client
# processes through dev/zpn0 of a probed model board whose flash outlives a restart.
set(_nvdctl ${CMAKE_CURRENT_LIST_DIR})
# A format of the model board's 4,096 erase blocks takes a couple of minutes alone, and a case
# with one some six beside other work.
qtx_add_test(control_nvd_test TIMEOUT 1800 SOURCES ${_nvdctl}/nvd_cmds_test.cpp ${_nvdctl}/../leb/board_control.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(control_nvd_test PRIVATE ${_nvdctl} ${_nvdctl}/.. ${_nvdctl}/../leb
                           ${_nvdctl}/../../adapter)
target_compile_definitions(control_nvd_test PRIVATE QTX_ZPN_CLIENT="$<TARGET_FILE:zpn_client>")
add_dependencies(control_nvd_test zpn_client)
