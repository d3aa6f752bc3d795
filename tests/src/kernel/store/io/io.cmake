# Block requests, the write, read, discard and flush paths of a device on the board model, with a
# harness standing in for attach (device_fixture.h).
set(_io ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_io_test TSAN SOURCES ${_io}/bio_test.cpp ${_io}/write_test.cpp ${_io}/read_test.cpp
             ${_io}/rangeq_test.cpp ${_io}/discard_test.cpp ${_io}/flush_test.cpp
             LIBS qtx_store_fixture)
target_include_directories(store_io_test PRIVATE ${_io} ${_io}/..)
qtx_add_test(store_atomic_test TSAN SOURCES ${_io}/atomic_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_atomic_test PRIVATE ${_io} ${_io}/..)
