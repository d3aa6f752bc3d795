// Board sensor words and wear figures as the handles report them. All in single precision, as
// the board's own figures are.
#pragma once

#include <cstdint>

namespace zorb {

// A sensor ADC word holds its 10-bit reading in the top bits.
float sensor_temperature_c(std::uint16_t raw);
float sensor_voltage_v(std::uint16_t raw);
float temperature_less_five(float value);

// Percent of the rated endurance (units of 10^12 bytes) still left after bytes_written; valid is
// 0, and so is the result, for a board without a rating.
float remaining_life_pct(std::uint64_t bytes_written, std::uint64_t rated_endurance, std::uint8_t* valid);

}  // namespace zorb
