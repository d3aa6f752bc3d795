# The board's sensors: the power monitor chip and the board temperature sensor over the model's
# board bus, their conversions, and the sensor table with its walks, derived temperatures and
# "sensors" text.
set(_sensors ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_sensors_test SOURCES ${_sensors}/sensors_test.cpp ${_sensors}/table_test.cpp
             LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_sensors_test PRIVATE ${_sensors})
