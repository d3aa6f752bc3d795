# The parameter store of a device on the board model: creation at attach, the copies taking turns,
# values inline and out of line, refused keys, failed saves, copies not to be believed, clients and
# key walks; saves from many threads at once and power cuts during saves.
set(_pps ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_pps_test SOURCES ${_pps}/pps_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_pps_test PRIVATE ${_pps} ${_pps}/../device ${_pps}/../log)
qtx_add_test(store_pps_cut_test TSAN SOURCES ${_pps}/pps_cut_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_pps_cut_test PRIVATE ${_pps} ${_pps}/../device ${_pps}/../log ${_pps}/../sweep)
