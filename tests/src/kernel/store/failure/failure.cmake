# The block device's failure path on a device attached over the board model.
set(_failure ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_failure_test TSAN SOURCES ${_failure}/failure_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_failure_test PRIVATE ${_failure}/../device ${_failure}/../log)
