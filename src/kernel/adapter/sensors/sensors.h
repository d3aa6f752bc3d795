// The board's sensors. The power monitor chip (current, bus voltage, power and their peaks, the
// critical power limit of its alert) and the board temperature sensor, read over the board I2C
// bus or, on boards whose sensors the management processor serves, from the processor; and the
// sensor table of the board's master pipeline: the latest readings of every sensor node, its
// iterators, its vocabulary, the temperatures derived from it and its "sensors" text.
#pragma once
#include "adapter/monitor/state.h"
struct kqtx_info_data;
#include "devkit/types.h"

struct nexora_channel;

// ---- the power monitor chip and the board temperature sensor ----
#define QTX_PM_ADDRESS 0x80u
#define QTX_BOARD_TEMP_ADDRESS 0x98u
#define QTX_PM_CONFIG 0u
#define QTX_PM_SETUP 2u
#define QTX_PM_SHUNT 3u
#define QTX_PM_BUS 4u
#define QTX_PM_CURRENT 6u
#define QTX_PM_SHUNT_PEAK_POS 7u
#define QTX_PM_SHUNT_PEAK_NEG 8u
#define QTX_PM_BUS_PEAK_MAX 9u
#define QTX_PM_BUS_PEAK_MIN 10u
#define QTX_PM_POWER_PEAK 11u
#define QTX_PM_CRITICAL 20u
#define QTX_PM_SETUP2 21u
#define QTX_PM_CALIBRATION 22u
// The slot rail the power of a directly read board is computed on.
#define QTX_PM_SLOT_MV 12150u
// Where the board device address table keeps the power monitor, and the management
// processor's power sensor list ids.
#define QTX_ADDR_POWER_MONITOR 9u
#define QTX_SENSOR_ID_BUS_MV 29u
#define QTX_SENSOR_ID_MA 30u

// Conversions of the chip's raw registers (unsigned 16-bit), in 64-bit products.
QTX_API i32 qtx_pm_current_ma_of(u16 raw);        // raw x 40000 / 32767, as signed 16 bits
QTX_API u32 qtx_pm_power_mw_of(i16 current_ma);   // current x 12150 / 1000
QTX_API u32 qtx_pm_peak_mw_of(u16 raw);           // raw x 480000 / 19660, as 16 bits
QTX_API u32 qtx_pm_critical_mw_of(u16 raw);       // high byte x 600
QTX_API u16 qtx_pm_critical_raw_of(u32 limit_mw); // ((limit / 600) << 8) | 2

// 0 or -1: one locked transaction each; writes go to the board's master pipeline.
QTX_API int qtx_pm_read_reg(nexora_channel *chan, u8 reg, u16 *value);
QTX_API int qtx_pm_write_reg(nexora_channel *chan, u8 reg, u16 value);
// Signed whole degrees; 0 when the read fails.
QTX_API int qtx_board_temp_read(nexora_channel *chan);

QTX_API bool qtx_power_monitor_present(nexora_channel *chan);
QTX_API i16 qtx_power_monitor_current_ma(nexora_channel *chan);
QTX_API u32 qtx_power_monitor_power_mw(nexora_channel *chan);
QTX_API u32 qtx_power_monitor_bus_mv(nexora_channel *chan);
QTX_API u32 qtx_power_monitor_peak_power_mw(nexora_channel *chan);
QTX_API int qtx_power_monitor_bus_peaks_mv(nexora_channel *chan, u32 *first, u32 *second);
QTX_API void qtx_power_monitor_shunt_peaks_uv(nexora_channel *chan, u32 *first, u32 *second);
QTX_API u32 qtx_power_monitor_shunt_uv(nexora_channel *chan);
QTX_API int qtx_power_monitor_critical_mw(nexora_channel *chan, u32 *mw);
QTX_API int qtx_power_monitor_set_critical(nexora_channel *chan, u32 limit_mw);
QTX_API int qtx_power_monitor_configure(nexora_channel *chan, u32 limit_mw, int reset);
QTX_API int qtx_power_monitor_reset_peaks(nexora_channel *chan, u32 mask);

// ---- the sensor table ----
#define QTX_SENSOR_TEMP 0u
#define QTX_SENSOR_POWER 1u
#define QTX_SENSOR_FAN 2u
#define QTX_SENSOR_ID_BOARD 0x80u
#define QTX_SENSOR_ID_JUNCTION 0x8Cu
// A temperature of 150.0 degrees or more is never a NAND maximum.
#define QTX_SENSOR_NAND_CEILING 1500u

struct qtx_sensor_iter {
    u8 node;
    u8 entry;
};

// The table's lock, made with the channel and destroyed with it.
QTX_API void qtx_sensor_table_init(nexora_channel *chan);
QTX_API void qtx_sensor_table_destroy(nexora_channel *chan);
// Frees every cache (the monitor's exit).
QTX_API void qtx_sensor_table_free_caches(nexora_channel *chan);

QTX_API bool qtx_sensor_lookup(nexora_channel *chan, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value);
QTX_API bool qtx_sensor_next(nexora_channel *chan, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value);
QTX_API bool qtx_sensor_next_tach(nexora_channel *chan, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value);
QTX_API void qtx_sensor_iter_reset(qtx_sensor_iter *it);

// Stores count 5-byte records (8-bit id, 32-bit little-endian value) in the node's cache of that
// kind; at most 128.
QTX_API void qtx_sensor_set_temps(nexora_channel *chan, u32 node, const u8 *records, u32 count);
QTX_API void qtx_sensor_set_power(nexora_channel *chan, u32 node, const u8 *records, u32 count);
QTX_API void qtx_sensor_set_tach(nexora_channel *chan, u32 node, const u8 *records, u32 count);
// Sets a node's entry count of a kind (a failed read's 0).
QTX_API void qtx_sensor_set_count(nexora_channel *chan, u32 kind, u32 node, u32 count);

QTX_API int qtx_sensor_temp_first_c(nexora_channel *chan);
QTX_API u32 qtx_sensor_temp_master_c(nexora_channel *chan);
QTX_API u32 qtx_sensor_temp_nand_max_c(nexora_channel *chan);
QTX_API u32 qtx_sensor_temp_min_c(nexora_channel *chan);
QTX_API bool qtx_sensor_enabled(nexora_channel *master, u8 id);
QTX_API bool qtx_sensor_is_nand(u8 id);

QTX_API const char *qtx_sensor_node_name(u32 node_kind);
QTX_API const char *qtx_sensor_name(u32 kind, u32 id);
QTX_API const char *qtx_sensor_units(u32 kind, u32 id);
QTX_API u32 qtx_sensor_scale(u32 kind);

// The "sensors" text into buf (at most size bytes, always terminated): its length.
QTX_API u32 qtx_sensors_format(nexora_channel *chan, char *buf, u32 size);
QTX_API int qtx_sensors_show(void *data, u32 cmd, kqtx_info_data *out);
// "smp/sensors" in the adapter's info directory, once it exists; nothing when it is there.
QTX_API void qtx_smp_info_create(nexora_channel *chan);
