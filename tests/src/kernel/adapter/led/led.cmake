# The activity LEDs and the beacon on the board model's LED controller and management processor.
set(_led ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_led_test SOURCES ${_led}/led_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_led_test PRIVATE ${_led}/.. ${_led}/../i2c ${_led}/../mp)
