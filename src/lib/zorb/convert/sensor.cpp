#include "convert/sensor.h"

namespace zorb {
namespace {

constexpr int adc_shift = 6;
constexpr float adc_full_scale = 1024.0f;
constexpr float kelvin_per_full_scale = 503.975f;
constexpr float zero_celsius_kelvin = 273.15f;
constexpr float volts_per_full_scale = 3.0f;
constexpr float endurance_unit_bytes = 1e12f;

}  // namespace

float sensor_temperature_c(std::uint16_t raw) {
    const float reading = static_cast<float>(raw >> adc_shift);
    return reading * kelvin_per_full_scale / adc_full_scale - zero_celsius_kelvin;
}

float sensor_voltage_v(std::uint16_t raw) {
    const float reading = static_cast<float>(raw >> adc_shift);
    return reading / adc_full_scale * volts_per_full_scale;
}

float temperature_less_five(float value) { return value - 5.0f; }

float remaining_life_pct(std::uint64_t bytes_written, std::uint64_t rated_endurance, std::uint8_t* valid) {
    // The rating is scaled in floating point: a rating read from a board can be large enough
    // for its byte count to pass 64 bits.
    const float rated_bytes = static_cast<float>(rated_endurance) * endurance_unit_bytes;
    if (!(rated_bytes > 0.0f)) {
        *valid = 0;
        return 0.0f;
    }
    *valid = 1;
    return (1.0f - static_cast<float>(bytes_written) / rated_bytes) * 100.0f;
}

}  // namespace zorb
