// What the channel record keeps for watching its board: the sensor table (adapter/sensors), the
// thermal and system-monitor state (adapter/sysmon.h), the slot power state (adapter/throttle.h)
// and the monitor thread's own state (adapter/monitor). Plain types only: the channel record
// embeds them. The table and the monitor's state are used on the board's master pipeline.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"
#include "devkit/util.h"

#define QTX_SENSOR_KINDS 3u   // 0 temperature, 1 voltage and current, 2 fan
#define QTX_SENSOR_NODES 8u
#define QTX_SENSOR_CACHE_ENTRIES 128u
#define QTX_SENSOR_NODE_INFO 31u
#define QTX_SENSOR_DISABLED_MAX 3u

// One reading of a cache: a 1,024-byte cache holds 128.
struct qtx_sensor_entry {
    u8 id;
    u32 value;
};
static_assert(sizeof(qtx_sensor_entry) * QTX_SENSOR_CACHE_ENTRIES == 1024, "a cache is 1,024 bytes");

struct qtx_sensor_table {
    nexora_spinlock lock;  // "qtx_adc_lock": one entry fetch or one cache store at a time
    u8 ready;              // the lock exists
    qtx_sensor_entry *cache[QTX_SENSOR_KINDS][QTX_SENSOR_NODES];
    u8 count[QTX_SENSOR_KINDS][QTX_SENSOR_NODES];
    // The nodes as the management processor describes them: byte 1 the node kind, bytes 3-6 the
    // capability flags.
    u8 nodes[QTX_SENSOR_NODES][QTX_SENSOR_NODE_INFO];
    u8 disabled[QTX_SENSOR_DISABLED_MAX];
    u8 disabled_count;
};

// Throttle registers and throttle sources, as the applied table indexes them.
#define QTX_THR_WRITE 0u  // 0x94, every pipeline of the board
#define QTX_THR_ONE 1u    // 0x90
#define QTX_THR_TWO 2u    // 0x98
#define QTX_SRC_THERMAL 0u
#define QTX_SRC_POWER 1u
#define QTX_SRC_LIFETIME 2u

struct qtx_thermal_state {
    u32 core_setpoint;  // degrees; 85 by default
    u32 nand_setpoint;  // degrees; 83
    qtx_ema core_avg, nand_avg;
    i32 last_temp;       // last accepted core temperature
    u32 unlikely_run;    // consecutive unlikely readings
    u64 clock_usec;      // last once-a-second step
    u64 msg_usec;        // last throttling message
    u64 throttled_steps;
    u64 throttled_time;  // wall-clock seconds of the last throttled step
    u32 throttled_temp;  // the smoothed temperature that caused it
    u32 throttled_source;  // 1 core, 2 NAND, 0 not throttling
    u32 intr_kind;       // 1 temperature, 2 over-temperature
    u32 caps_installed;  // the hold-up capacitors read as fitted
};

struct qtx_power_state {
    qtx_ema avg;  // milliwatts
    u64 sample_usec;
    u32 state;          // 0 idle, 1 throttling
    volatile u32 alarm; // set by the interrupt path
    u32 level;          // 0 to 256
    u64 throttled_steps;
    u64 throttled_time;
};

// The board's four write-regulation averages (one sample a second), in the order the
// write-regulation query copies them out (ZPN_WRITE_REG_* of the control protocol): the measured
// write throttle, then the lifetime, power and thermal contributions.
#define QTX_WRITE_REG_TOTAL 0u
#define QTX_WRITE_REG_LIFETIME 1u
#define QTX_WRITE_REG_POWER 2u
#define QTX_WRITE_REG_THERMAL 3u
#define QTX_MONITOR_AVERAGES 4u

struct qtx_monitor_state {
    nexora_condvar cv;      // "%s_smp_cv"
    nexora_spinlock lock;   // "%s_smp_lk"
    char cv_name[32];
    char lock_name[32];
    u8 stop;                // under lock
    u8 made;                // cv and lock exist
    // "qtx_smp_pass": held by each pass, and by whoever rewrites what a pass reads (the board
    // record's settings on a reload), so that a pass never sees them half written.
    nexora_mutex pass_lock;
    u8 pass_lock_made;
    u64 sensor_usec, usage_usec, stats_usec, fan_usec, fan_msg_usec;
    u64 last_written;       // the bytes written last told to the management processor
    u8 validated;
    // [register][source]: the contribution applied last; and each register's base value.
    u32 applied[3][3];
    u32 base[3];
    u64 changes, change_amount;
    u64 source_changes[3], source_amount[3];
    // The write-regulation averages, indexed by QTX_WRITE_REG_*: pushed by the monitor, read by
    // the query, both under avg_lock.
    qtx_ring_avg avgs[QTX_MONITOR_AVERAGES];
    nexora_spinlock avg_lock;
    u8 avg_lock_made;
    u64 avg_updates;
    u16 fan_min_rpm;         // 0: no fan check
    u8 upset_addresses;      // the controller reports upset addresses
    struct kqtx_info_node *info_dir;  // "smp" in the adapter's info directory
};

struct qtx_board_watch {
    qtx_sensor_table sensors;
    qtx_thermal_state thermal;
    qtx_power_state power;
    qtx_monitor_state smp;
};
