# The lifetime extender on a channel of the board model, stepped as the board monitor steps it.
set(_lifetime ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_lifetime_test SOURCES ${_lifetime}/lifetime_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_lifetime_test PRIVATE ${_lifetime}/..)
# The extender as the board monitor thread runs it over an attached store.
qtx_add_test(adapter_lifetime_monitor_test TSAN SOURCES ${_lifetime}/lifetime_monitor_test.cpp
             ${_lifetime}/lifetime_record.cpp LIBS qtx_store_fixture "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>")
target_include_directories(adapter_lifetime_monitor_test PRIVATE ${_lifetime}/.. ${_lifetime}/../../store/log
                           ${_lifetime}/../../store/device ${_lifetime}/../../channel/mapstore)
