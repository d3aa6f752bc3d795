// The board's four activity LEDs: once a second the write, erase and read activity of the last
// second becomes a pattern, shown by the LED controller on the board I2C bus or, on boards whose
// address table says so, through the management processor. A beacon mode lights them all to find
// the board; a failed, stopping or minimal-mode pipeline shows the fault pattern. Only the board's
// primary pipeline drives them, and the hardware is written only when the pattern changes.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_channel;

// LED modes of the board.
#define QTX_LED_MODE_OFF 0u
#define QTX_LED_MODE_NORMAL 1u
#define QTX_LED_MODE_BEACON 2u

// LED values: off, on, blinking at rate 0 or 1.
#define QTX_LED_OFF 0u
#define QTX_LED_ON 1u
#define QTX_LED_BLINK0 2u
#define QTX_LED_BLINK1 3u

#define QTX_LED_CONTROLLER 0xC4u
#define QTX_LED_REG_SELECT 5u
#define QTX_LED_TICK_USEC 1000000ull
// The management processor's LED command block.
#define QTX_LED_SMP_COMMAND 10u

struct qtx_led {
    nexora_mutex lock;    // "qtx_led": the pattern and the snapshots
    volatile u32 *mode;   // the board's mode word (its own_mode on a board without a registry entry)
    u32 own_mode;
    u8 pattern[4];        // as last written to the hardware
    u8 written;           // a pattern has been written
    u8 primary;           // this pipeline drives the board's LEDs
    u64 last_update_us;
    u64 snap_written, snap_read, snap_erases;
};

// Bring-up: the state, the rate registers (on the master, I2C boards only), mode normal and the
// first pattern. A mode word of the board's registry entry may be given (else the master's own is
// used, shared by the board's pipelines). 0 or -ENOMEM.
QTX_API int qtx_led_start(nexora_channel *chan, volatile u32 *mode);
// Unregistration: mode off, the pattern shown, the state freed.
QTX_API void qtx_led_stop(nexora_channel *chan);
// The board monitor's pass: at most once a second, the activity pattern. Any thread may call it.
QTX_API void qtx_led_tick(nexora_channel *chan, u64 now_us);
QTX_API void qtx_activity_led_update(nexora_channel *chan);
QTX_API void qtx_led_set(nexora_channel *chan, u8 level_a, u8 level_b, bool fault);
QTX_API int qtx_led_write(nexora_channel *chan, u8 led0, u8 led1, u8 led2, u8 led3);
// The rate registers (caller holds the bus and has taken the selector): 0, -1 when not
// acknowledged, 1 on a management-processor board (nothing written).
QTX_API int qtx_led_set_reg1(nexora_channel *chan, u8 value);
QTX_API int qtx_led_set_reg2(nexora_channel *chan, u8 value);
QTX_API int qtx_led_set_reg3(nexora_channel *chan, u8 value);
QTX_API int qtx_led_set_reg4(nexora_channel *chan, u8 value);
// The beacon command: on (mode 2) or off (mode 1); the pattern follows at once when no monitor
// runs. The mode word's query: 1 while the beacon is on.
QTX_API int qtx_led_beacon(nexora_channel *chan, int on);
QTX_API int qtx_led_beacon_query(nexora_channel *chan);
// For the LED query command; each output may be empty.
QTX_API void qtx_led_get_state(nexora_channel *chan, u8 *led0, u8 *led1, u8 *led2, u8 *led3);
QTX_API void qtx_led_get_rates(nexora_channel *chan, u8 *out6);
// The levels of one second of activity.
QTX_API u8 qtx_led_byte_level(u64 bytes);
QTX_API u8 qtx_led_erase_level(u64 erases);
// The pattern for levels A and B and the fault flag, under a mode (null: no mode word).
QTX_API void qtx_led_pattern(const volatile u32 *mode, u8 a, u8 b, bool fault, u8 out[4]);
