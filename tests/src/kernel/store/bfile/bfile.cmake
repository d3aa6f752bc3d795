# Block files over a device on the board model: the io tests' device harness, and a device the
# real attach brings up and detaches.
set(_bfile ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_bfile_test TSAN SOURCES ${_bfile}/bfile_test.cpp ${_bfile}/bfile_attach_test.cpp
             LIBS qtx_store_fixture)
target_include_directories(store_bfile_test PRIVATE ${_bfile}/../io ${_bfile}/../device ${_bfile}/../log ${_bfile}/..)
