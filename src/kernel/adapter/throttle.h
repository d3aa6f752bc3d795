// The board registry and the slot power limit. The registry has one entry per board, keyed by the
// adapter serial number and shared by the board's pipelines (LED mode, the board's power throttle
// level, the I2C selection word); its mutex is "qtx_throttle". The power monitor keeps a board
// under its slot's power limit: the chip's alert arms on the limit, the board's power is sampled
// every 100 ms into a moving average, and once the alert has fired a throttle level rises for as
// long as the average stays over the limit and falls back once it is below; the level becomes
// write throttling through the board monitor.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

struct qtx_throttle_entry {
    u64 key;
    u32 led_mode;
    u32 level;
    u32 selection;
    qtx_throttle_entry *next;
};

struct qtx_throttle_registry {
    nexora_mutex lock;  // "qtx_throttle": additions and the teardown
    qtx_throttle_entry *head;
};

// The module's registry.
extern "C" qtx_throttle_registry qtx_throttle_boards;

QTX_API void qtx_throttle_registry_init(void);
// Frees every entry, then the mutex.
QTX_API void qtx_throttle_registry_free(void);
// 0 a new entry was appended, 1 the key was there already, -1 no memory.
QTX_API int qtx_throttle_registry_add(qtx_throttle_registry *r, u64 key);
// 0, or -1 when the key is absent (the output is left alone).
QTX_API int qtx_throttle_registry_get_level(qtx_throttle_registry *r, u64 key, u32 *level);
QTX_API int qtx_throttle_registry_set_level(qtx_throttle_registry *r, u64 key, u32 level);
// The entry's field, or null when the key is absent.
QTX_API u32 *qtx_throttle_registry_led_mode(qtx_throttle_registry *r, u64 key);
QTX_API u32 *qtx_throttle_registry_selection(qtx_throttle_registry *r, u64 key);

// Adds the pipeline's board to the module's registry: the pipeline whose call made the entry is
// the board's registry owner.
QTX_API void qtx_throttle_board_join(nexora_nand_device *dev);

// Controller registers of the power alert.
#define QTX_POWER_STATUS 0x73Cu
#define QTX_POWER_ALARM_BIT 0x4000u
#define QTX_POWER_ALERT_ENABLE 0xC00u
#define QTX_POWER_ALERT_REARM 0xC04u
#define QTX_POWER_LEVEL_MAX 256u
#define QTX_POWER_SAMPLE_USEC 100000ull
// A limit at or above this throttles only the write throttle register.
#define QTX_POWER_WRITE_ONLY_MW 34750u

QTX_API void qtx_power_monitor_init(nexora_channel *chan);
// The pipeline interrupt's power status event.
QTX_API void qtx_power_status_read(nexora_channel *chan);
QTX_API u32 qtx_power_step(nexora_channel *chan, u64 now_us, u32 *p0, u32 *p1, u32 *p2);
