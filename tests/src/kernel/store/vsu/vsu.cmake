# Virtual storage units of a device on the board model: create, list, lookups and delete, the
# descriptor sectors byte for byte, refusals that leave no slot taken, usage through the write and
# discard paths, and the attach-time load of descriptors and of an older table.
set(_vsu ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_vsu_test SOURCES ${_vsu}/vsu_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_vsu_test PRIVATE ${_vsu} ${_vsu}/../device ${_vsu}/../log ${_vsu}/../params)
