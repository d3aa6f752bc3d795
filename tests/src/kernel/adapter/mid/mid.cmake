# The manufacturing record: its format in memory; its cache, reading, writing back, version-1
# conversion and the board configuration it gives, over the board model's I2C bus.
set(_mid ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_mid_format_test SOURCES ${_mid}/format_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_mid_format_test PRIVATE ${_mid})
qtx_add_test(adapter_mid_record_test SOURCES ${_mid}/record_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_mid_record_test PRIVATE ${_mid} ${_mid}/../i2c)
qtx_add_test(adapter_mid_convert_test SOURCES ${_mid}/convert_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_mid_convert_test PRIVATE ${_mid} ${_mid}/../i2c)
