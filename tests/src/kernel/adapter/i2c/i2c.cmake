# The board I2C bus: the bit-banged master, the selector, the device transactions and the EEPROM
# pages, over the board model's bus.
set(_i2c ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_i2c_test SOURCES ${_i2c}/i2c_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_i2c_test PRIVATE ${_i2c})
