# The channel record, its geometry, the erase-block map records and the software BCH codec.
set(_chan ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_bch_test SOURCES ${_chan}/bch_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_record_test SOURCES ${_chan}/record_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_geom_test SOURCES ${_chan}/geom_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_lebmap_test SOURCES ${_chan}/lebmap_test.cpp LIBS qtx_kernel)
foreach(_t channel_record_test channel_geom_test channel_lebmap_test)
  target_include_directories(${_t} PRIVATE ${_chan})
endforeach()
