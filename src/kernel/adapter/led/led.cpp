// The activity LEDs: levels from the channel's activity counters, the pattern they give, and its
// way to the LED controller or the management processor.
#include "adapter/led/led.h"

#include "adapter/device.h"
#include "adapter/i2c/i2c.h"
#include "adapter/mp/pmp.h"
#include "adapter/record.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/state.h"
#include "devkit/util.h"

namespace {

constexpr u32 kAddrEntryBytes = 16;
// The LED entry starts at byte 8 * 16 = 128 of the address table. Its byte 0 is a length, the
// address follows from byte 1, and the word at byte 12 selects the route.
constexpr u32 kLedEntry = 8;
constexpr u32 kAddrWordAt = 12;
// Amounts per update interval, not per second: below the knee the level climbs steeply to 235,
// then slowly to 246 at the top.
constexpr u64 kByteKnee = 300000000ull, kByteTop = 600000000ull;
constexpr u64 kEraseKnee = 300, kEraseTop = 500;
constexpr u8 kLevelKnee = 235, kLevelTop = 246;

// The rates bring-up gives the controller: duty cycles first.
struct rate_reg {
    u8 reg;
    u8 value;
};
constexpr rate_reg kRates[] = {{2, 0x80}, {1, 0x60}, {4, 0x80}, {3, 0x20}};

bool is_master(const nexora_channel *chan) { return !chan->master || chan->master == chan; }

nexora_nand_device *master_dev(nexora_channel *chan) {
    nexora_nand_device *d = chan->device;
    return d && d->master ? d->master : d;
}

const u8 *led_entry(nexora_channel *chan) {
    nexora_nand_device *m = master_dev(chan);
    return m ? m->board_dev_addrs + kLedEntry * kAddrEntryBytes : nullptr;
}

// A route word of 1 sends the LEDs through the management processor; any other value, or no
// device, means the I2C controller.
bool via_smp(nexora_channel *chan) {
    const u8 *e = led_entry(chan);
    return e && kqtx_get_le32(e + kAddrWordAt) == 1;
}

qtx_i2c_port *port_of(nexora_channel *chan) {
    nexora_nand_device *d = chan->device;
    return d && d->record ? &d->record->port : nullptr;
}

// Returns 1 without writing when the management processor has the LEDs, and -1 without a port. It
// neither locks the bus nor selects the mux; qtx_led_start does both around its calls.
int write_reg(nexora_channel *chan, u8 reg, u8 value) {
    if (via_smp(chan)) return 1;
    qtx_i2c_port *p = port_of(chan);
    return p ? qtx_i2c_write_reg(p, QTX_LED_CONTROLLER, reg, value) : -1;
}

// The board monitor ticks the LEDs from its own thread while registration makes and unmakes
// their state, and the beacon command sets the mode from a client's: the state pointer and the
// mode word are single atomic words.
qtx_led *led_of(const nexora_channel *chan) { return chan ? __atomic_load_n(&chan->led, __ATOMIC_ACQUIRE) : nullptr; }
u32 mode_of(const volatile u32 *mode) { return __atomic_load_n(mode, __ATOMIC_RELAXED); }
void set_mode(volatile u32 *mode, u32 v) { __atomic_store_n(mode, v, __ATOMIC_RELAXED); }

// Level 0 is off, 1 to 127 the first blink rate, 128 and up the second.
u8 code_of(u8 x) { return x == 0 ? QTX_LED_OFF : x < 128 ? QTX_LED_BLINK0 : QTX_LED_BLINK1; }

// The selector code of one LED: LED 0 drives its output the other way round for on and off.
u8 selector_code(u32 led, u8 v) {
    if (led == 0 && v <= QTX_LED_ON) return v == QTX_LED_OFF ? 1 : 0;
    return v;
}

// Any one of three conditions counts: a channel marked bad, a worker told to stop, or a device in
// minimal mode.
bool fault_of(nexora_channel *chan) {
    if (__atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD) return true;
    if (__atomic_load_n(&chan->sw_flags, __ATOMIC_ACQUIRE) & QTX_SW_STOP_WORKER) return true;
    nexora_nand_device *d = chan->device;
    return d && (__atomic_load_n(&d->minimal_mode, __ATOMIC_ACQUIRE) & NEXORA_MINIMAL_MODE);
}

}  // namespace

// Two straight pieces that meet at 235: 150000000 bytes give 117 and 450000000 give 235 + 5 = 240.
// The upper piece divides by kByteKnee because its span has the same length, so moving kByteTop
// alone would bend the scale.
QTX_API u8 qtx_led_byte_level(u64 x) {
    if (x <= kByteKnee) return (u8)(x * kLevelKnee / kByteKnee);
    if (x <= kByteTop) return (u8)(kLevelKnee + (x - kByteKnee) * (kLevelTop - kLevelKnee) / kByteKnee);
    return kLevelTop;
}

// The same curve for erase counts: 150 gives 117, 400 gives 240, and anything above 500 stays at
// 246.
QTX_API u8 qtx_led_erase_level(u64 c) {
    if (c <= kEraseKnee) return (u8)(c * kLevelKnee / kEraseKnee);
    if (c <= kEraseTop) return (u8)(kLevelKnee + (c - kEraseKnee) * (kLevelTop - kLevelKnee) / (kEraseTop - kEraseKnee));
    return kLevelTop;
}

QTX_API void qtx_led_pattern(const volatile u32 *mode, u8 a, u8 b, bool fault, u8 out[4]) {
    const u32 m = mode ? mode_of(mode) : QTX_LED_MODE_OFF;
    // Tested before the fault, so a beacon shows on a failed board too.
    if (mode && m == QTX_LED_MODE_BEACON) {
        out[0] = out[1] = out[2] = out[3] = QTX_LED_ON;
        return;
    }
    if (!mode || m == QTX_LED_MODE_OFF || fault) {
        out[0] = QTX_LED_ON;
        out[1] = out[2] = out[3] = QTX_LED_OFF;
        return;
    }
    // LED 1 follows a, LED 2 follows b but is steadily on when b is 0, and LED 3 follows the
    // larger. With a = 100 and b = 200, LED 1 gets the first blink rate and LEDs 2 and 3 the
    // second.
    out[0] = QTX_LED_OFF;
    out[1] = code_of(a);
    out[2] = b ? code_of(b) : QTX_LED_ON;
    out[3] = a < b ? code_of(b) : code_of(a);
}

QTX_API int qtx_led_set_reg1(nexora_channel *chan, u8 value) { return write_reg(chan, 1, value); }
QTX_API int qtx_led_set_reg2(nexora_channel *chan, u8 value) { return write_reg(chan, 2, value); }
QTX_API int qtx_led_set_reg3(nexora_channel *chan, u8 value) { return write_reg(chan, 3, value); }
QTX_API int qtx_led_set_reg4(nexora_channel *chan, u8 value) { return write_reg(chan, 4, value); }

QTX_API int qtx_led_write(nexora_channel *chan, u8 led0, u8 led1, u8 led2, u8 led3) {
    // Reports success without touching hardware, so qtx_led_set still records the pattern for a
    // pipeline that does not drive the LEDs.
    if (!is_master(chan)) return 0;
    const u8 v[4] = {led0, led1, led2, led3};
    if (via_smp(chan)) {
        nexora_nand_device *m = master_dev(chan);
        if (!m || !m->record) return -ENODEV;
        const u8 *e = led_entry(chan);
        qtx_pmp_addr addr;
        const u8 len = e[0] < QTX_PMP_ADDR_MAX ? e[0] : (u8)QTX_PMP_ADDR_MAX;
        qtx_pmp_addr_set(&addr, e + 1, len);
        // A failed write does not stop the others; the error only makes the caller treat the
        // pattern as not shown.
        int rc = 0;
        // The processor drives three of the LEDs.
        for (u32 i = 0; i < 3; i++)
            if (qtx_pmp_write(&m->record->pmp, &addr, QTX_LED_SMP_COMMAND, 1u << i, 1, &v[i]) != 1) rc = -EIO;
        return rc;
    }
    qtx_i2c_port *p = port_of(chan);
    if (!p) return -ENODEV;
    u8 sel = 0;
    // Two bits per LED, LED 0 lowest, so LED 3 lands in bits 6 and 7.
    for (u32 i = 0; i < 4; i++) sel |= (u8)(selector_code(i, v[i]) << (2 * i));
    // The mux choice and the write stay under one bus lock, or another user of the bus could
    // switch the mux in between.
    qtx_i2c_bus_lock(p);
    qtx_i2c_mux_select(p);
    const int rc = qtx_i2c_write_reg(p, QTX_LED_CONTROLLER, QTX_LED_REG_SELECT, sel);
    qtx_i2c_bus_unlock(p);
    return rc;
}

QTX_API void qtx_led_set(nexora_channel *chan, u8 a, u8 b, bool fault) {
    qtx_led *led = led_of(chan);
    if (!led) return;
    u8 p[4];
    qtx_led_pattern(led->mode, a, b, fault, p);
    // Skips the hardware when nothing changed. The written flag is needed because the zeroed
    // pattern of a new state has not been shown yet.
    if (led->written && kqtx_memcmp(p, led->pattern, sizeof p) == 0) return;
    // Only a successful write is recorded, so after a failure the next update tries again.
    if (qtx_led_write(chan, p[0], p[1], p[2], p[3]) == 0) {
        // The LED query reads the pattern from other threads, a byte at a time.
        for (u32 i = 0; i < 4; i++) __atomic_store_n(&led->pattern[i], p[i], __ATOMIC_RELAXED);
        led->written = 1;
    }
}

QTX_API void qtx_activity_led_update(nexora_channel *chan) {
    qtx_led *led = led_of(chan);
    if (!led) return;
    // The monitor, bring-up and the beacon command may meet here.
    nexora_mutex_lock(&led->lock);
    const u64 w = __atomic_load_n(&chan->xfer.bytes_packetized, __ATOMIC_RELAXED);
    const u64 r = __atomic_load_n(&chan->xfer.bytes_read, __ATOMIC_RELAXED);
    const u64 e = __atomic_load_n(&chan->xfer.erases, __ATOMIC_RELAXED);
    const u8 wl = qtx_led_byte_level((u32)(w - led->snap_written));
    const u8 el = qtx_led_erase_level((u32)(e - led->snap_erases));
    // Writes and erases share one level, the busier of the two; reads have their own.
    const u8 a = wl > el ? wl : el;
    const u8 b = qtx_led_byte_level((u32)(r - led->snap_read));
    qtx_led_set(chan, a, b, fault_of(chan));
    // The snapshots move even if the LED write failed, so the next update measures only what
    // happened since this one.
    led->snap_written = w;
    led->snap_read = r;
    led->snap_erases = e;
    nexora_mutex_unlock(&led->lock);
}

QTX_API void qtx_led_tick(nexora_channel *chan, u64 now_us) {
    qtx_led *led = led_of(chan);
    if (!led || !led->primary) return;
    nexora_mutex_lock(&led->lock);
    const bool due = !led->written || now_us - led->last_update_us > QTX_LED_TICK_USEC;
    // The time is claimed under the lock so that two ticks cannot both find the same update due.
    // The lock is then released because qtx_activity_led_update takes it itself.
    if (due) led->last_update_us = now_us;
    nexora_mutex_unlock(&led->lock);
    if (due) qtx_activity_led_update(chan);
}

QTX_API int qtx_led_start(nexora_channel *chan, volatile u32 *mode) {
    auto *led = static_cast<qtx_led *>(kqtx_malloc(sizeof(qtx_led)));
    if (!led) return -ENOMEM;
    kqtx_memset(led, 0, sizeof *led);
    nexora_mutex_init(&led->lock, "qtx_led");
    led->primary = is_master(chan) ? 1 : 0;
    // Without the board's registry word each pipeline has its own; only the primary's is shown.
    led->mode = mode ? mode : &led->own_mode;
    // Only the master on the I2C route programs the blink rates. Having no port, or a failed
    // write, does not fail the start.
    if (is_master(chan) && !via_smp(chan)) {
        if (qtx_i2c_port *p = port_of(chan)) {
            qtx_i2c_bus_lock(p);
            qtx_i2c_mux_select(p);
            for (const rate_reg &r : kRates) write_reg(chan, r.reg, r.value);
            qtx_i2c_bus_unlock(p);
        }
    }
    set_mode(led->mode, QTX_LED_MODE_NORMAL);
    // Published once the lock and mode are set up; the release pairs with the acquire in led_of.
    // The first update comes after it because it finds the state through this pointer.
    __atomic_store_n(&chan->led, led, __ATOMIC_RELEASE);
    qtx_activity_led_update(chan);
    return 0;
}

QTX_API void qtx_led_stop(nexora_channel *chan) {
    qtx_led *led = led_of(chan);
    if (!led) return;
    // Only the primary changes the mode, since the word may be shared by the board's pipelines.
    // The update must run while the pointer is still set, or the final pattern, LED 0 alone, would
    // not be written.
    if (led->primary) {
        set_mode(led->mode, QTX_LED_MODE_OFF);
        qtx_activity_led_update(chan);
    }
    __atomic_store_n(&chan->led, nullptr, __ATOMIC_RELEASE);
    nexora_mutex_destroy(&led->lock);
    kqtx_free(led, sizeof *led);
}

namespace {
// The pipeline whose LED state drives the board's LEDs.
nexora_channel *primary_of(nexora_channel *chan) { return chan->master && led_of(chan->master) ? chan->master : chan; }
}  // namespace

QTX_API int qtx_led_beacon(nexora_channel *chan, int on) {
    nexora_channel *p = chan ? primary_of(chan) : nullptr;
    qtx_led *led = led_of(p);
    if (!led) return -ENODEV;
    set_mode(led->mode, on ? QTX_LED_MODE_BEACON : QTX_LED_MODE_NORMAL);
    // A running monitor picks up the new mode on its own tick; without one the LEDs are updated
    // here.
    if (!(__atomic_load_n(&p->sw_flags, __ATOMIC_ACQUIRE) & QTX_SW_MONITOR_RUNNING)) qtx_activity_led_update(p);
    return 0;
}

QTX_API int qtx_led_beacon_query(nexora_channel *chan) {
    nexora_channel *p = chan ? primary_of(chan) : nullptr;
    qtx_led *led = led_of(p);
    return led && mode_of(led->mode) == QTX_LED_MODE_BEACON ? 1 : 0;
}

// Null outputs are skipped. Both blink rates are reported as the first, so callers see only that
// an LED blinks.
QTX_API void qtx_led_get_state(nexora_channel *chan, u8 *led0, u8 *led1, u8 *led2, u8 *led3) {
    qtx_led *led = led_of(chan);
    u8 *outs[4] = {led0, led1, led2, led3};
    for (u32 i = 0; i < 4; i++) {
        if (!outs[i]) continue;
        const u8 v = led ? __atomic_load_n(&led->pattern[i], __ATOMIC_RELAXED) : 0;
        *outs[i] = v == QTX_LED_BLINK1 ? QTX_LED_BLINK0 : v;
    }
}

// Fills six bytes, a pair of 50 and a duty value for each of LEDs 1 to 3. First-rate blink, on and
// off give 50, 96, 50, 255, 50, 0.
QTX_API void qtx_led_get_rates(nexora_channel *chan, u8 *out) {
    qtx_led *led = led_of(chan);
    for (u32 i = 1; i <= 3; i++) {
        const u8 v = led ? __atomic_load_n(&led->pattern[i], __ATOMIC_RELAXED) : 0;
        u8 d = 0;
        switch (v) {
        case QTX_LED_OFF: d = 0; break;
        case QTX_LED_ON: d = 255; break;
        case QTX_LED_BLINK0: d = 96; break;
        case QTX_LED_BLINK1: d = 32; break;
        default: d = 0; break;
        }
        out[2 * (i - 1)] = 50;
        out[2 * (i - 1) + 1] = d;
    }
}
