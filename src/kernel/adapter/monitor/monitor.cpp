/*
 * Runs the board's periodic monitoring for a master pipeline: a thread wakes about every 20 ms,
 * gathers throttle contributions, refreshes sensor readings and writes the controller's timing
 * registers. State lives in the channel's watch structure, which qtx_board_watch_init must fill
 * before the thread starts and which must outlive it. Data flows from the sensors into the shared
 * table, and from the throttle sources through a register-by-source matrix into the registers,
 * then back out as running averages. Three locks divide the work: a spinlock for start, stop and
 * sleep, a mutex held across a pass, and a spinlock for the averages. The request mutex
 * additionally orders writes to the write throttle register against the control lock.
 */
#include "adapter/monitor/monitor.h"

#include <string.h>

#include "adapter/device.h"
#include "adapter/i2c/i2c.h"
#include "adapter/led/led.h"
#include "adapter/lifetime/lifetime.h"
#include "adapter/mp/pmp.h"
#include "adapter/nvdata/nvdata.h"
#include "adapter/record.h"
#include "adapter/sensors/sensors.h"
#include "adapter/sysmon.h"
#include "adapter/throttle.h"
#include "channel/ident.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "channel/service.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

constexpr u64 kSecondUsec = 1000000;
constexpr u64 kFanCheckUsec = 5000000;
constexpr u64 kFanMessageUsec = 43200000000ull;  // 12 hours
constexpr u32 kCacheBytes = sizeof(qtx_sensor_entry) * QTX_SENSOR_CACHE_ENTRIES;
// Must stay above 255: read_adc takes its byte count from a single register byte and relies on the
// buffer holding that many.
constexpr u32 kBlockBytes = 256;
constexpr u32 kEntryBytes = 16;
constexpr u32 kViaWordAt = 12;
constexpr u32 kAdcEntry = 7;
constexpr u8 kAdcTempCount = 0x10, kAdcTempData = 0x11, kAdcPowerCount = 0x12, kAdcPowerData = 0x13;
constexpr u8 kBlockPower = 8, kBlockTemp = 9, kBlockFan = 34;
constexpr u32 kCapPower = 1u << 0, kCapTemp = 1u << 1, kCapFan = 1u << 17, kCapUsage = 1u << 19;
constexpr u8 kBlockUsage = 43;
constexpr u32 kUsageBytes = 10;
constexpr u64 kTeraBytes = 1000000000000ull;
constexpr u32 kUpsetReads = 400;
// One less than a slot of qtx_upset_lines::parts, so a full line and its terminator fit without
// being cut.
constexpr u32 kUpsetLineMax = 11;
constexpr u32 kInvalidNandTenths = 990;
// The index is the register number used throughout for base, applied and the pass's matrix. The
// timing list in qtx_board_watch_init follows the same order: program, read, erase.
constexpr u32 kRegs[3] = {QTX_REG_WRITE_THROTTLE, QTX_REG_THROTTLE1, QTX_REG_THROTTLE2};
static_assert(QTX_MONITOR_AVERAGES == ZPN_WRITE_REG_AVERAGES && QTX_WRITE_REG_TOTAL == ZPN_WRITE_REG_TOTAL &&
                  QTX_WRITE_REG_LIFETIME == ZPN_WRITE_REG_LIFETIME && QTX_WRITE_REG_POWER == ZPN_WRITE_REG_POWER &&
                  QTX_WRITE_REG_THERMAL == ZPN_WRITE_REG_THERMAL,
              "the monitor keeps the averages in the order the query reports them");

// A channel with no master pointer counts as its own master, so a lone pipeline is monitored too.
bool is_master(const nexora_channel *chan) { return !chan->master || chan->master == chan; }

u32 sw(const nexora_channel *chan) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST); }

const char *bus_name(nexora_channel *chan) { return chan->device ? chan->device->bus_name : qtx_chan_name(chan); }

nexora_nand_device *dev_master(nexora_channel *chan) {
    nexora_nand_device *d = chan->device;
    return d && d->master ? d->master : d;
}

// The board's management processor when the master reaches its devices through it.
qtx_pmp_board *board_pmp(nexora_channel *chan) {
    nexora_nand_device *m = dev_master(chan);
    if (!m || !m->record) return nullptr;
    u32 via;
    // Copied rather than read through a cast pointer because the address table is a byte array
    // with no alignment promise for a 32-bit load.
    memcpy(&via, m->board_dev_addrs + kViaWordAt, sizeof via);
    return via && m->record->pmp.ready ? &m->record->pmp : nullptr;
}

u8 adc_address(nexora_channel *chan, u32 node, bool power) {
    nexora_nand_device *m = dev_master(chan);
    // Entry 7 starts at byte 112, with temperature addresses in its first eight bytes and power
    // addresses in the last eight: node 2's power ADC is at 112 + 8 + 2 = 122. A result of 0 means
    // there is no such ADC, which callers use to choose their fallback. The node must stay below
    // 8, or a temperature lookup would run into the power half.
    return m ? m->board_dev_addrs[kAdcEntry * kEntryBytes + (power ? 8 : 0) + node] : 0;
}

u32 node_caps(const qtx_sensor_table &t, u32 node) {
    u32 v;
    // The capability word begins at byte 3 of the node's description, so it is not aligned for a
    // direct load.
    memcpy(&v, &t.nodes[node][3], sizeof v);
    return v;
}

qtx_sensor_entry *cache_alloc(nexora_channel *chan, const char *what) {
    auto *c = (qtx_sensor_entry *)kqtx_malloc(kCacheBytes);
    // The caller gets null after the failure is logged. On success the entries are zeroed, so
    // nothing left in the memory can pass for a reading.
    if (!c) kqtx_print(QTX_ERR "%s: %s (%s) kqtx_malloc() failed\n", bus_name(chan), "smp_adc_cache_alloc", what);
    else memset(c, 0, kCacheBytes);
    return c;
}

// The caches each node's sensors need; an allocation that fails ends the allocating.
void caches_alloc(nexora_channel *chan) {
    qtx_sensor_table &t = chan->watch.sensors;
    bool want[QTX_SENSOR_KINDS][QTX_SENSOR_NODES] = {};
    if (qtx_pmp_board *b = board_pmp(chan)) {
        qtx_pmp_addr a;
        qtx_pmp_get_address(b, &a);
        for (u32 n = 0; n < a.len && n < QTX_SENSOR_NODES; n++) {
            const u32 caps = node_caps(t, n);
            // The target is a bool, so any set bit becomes true. A narrower integer type would
            // lose the fan capability, which is bit 17.
            want[QTX_SENSOR_TEMP][n] = caps & kCapTemp;
            want[QTX_SENSOR_POWER][n] = caps & kCapPower;
            want[QTX_SENSOR_FAN][n] = caps & kCapFan;
        }
    } else {
        for (u32 n = 0; n < QTX_SENSOR_NODES; n++) {
            // Nodes 0 and 1 need a temperature cache even without an ADC, since refresh_direct
            // fills them from the board sensor and the controller's junction sensor. Node 2
            // likewise gets power readings from the power monitor. The two functions must agree on
            // these nodes.
            want[QTX_SENSOR_TEMP][n] = adc_address(chan, n, false) || n == 0 || n == 1;
            want[QTX_SENSOR_POWER][n] = adc_address(chan, n, true) || n == 2;
        }
    }
    const char *const kWhat[] = {"temp", "power", "tach"};
    for (u32 n = 0; n < QTX_SENSOR_NODES; n++)
        for (u32 k = 0; k < QTX_SENSOR_KINDS; k++) {
            if (!want[k][n]) continue;
            qtx_sensor_entry *c = cache_alloc(chan, kWhat[k]);
            // Caches already stored stay in the table and remain usable; the thread frees them
            // when it ends.
            if (!c) return;
            // The allocation is done before the spinlock is taken; the lock covers only the
            // pointer and its count, so that they change together.
            nexora_spin_lock_irqsave(&t.lock);
            t.cache[k][n] = c;
            t.count[k][n] = 0;
            nexora_spin_unlock_irqrestore(&t.lock);
        }
}

void put_record(u8 *rec, u8 id, u32 value) {
    // A record is five bytes: the sensor id, then a 32-bit value in host byte order at an
    // unaligned offset. The setters are given the number of such records, not of bytes.
    rec[0] = id;
    memcpy(rec + 1, &value, sizeof value);
}

// One ADC's list: its byte count, then its records.
void read_adc(nexora_channel *chan, qtx_i2c_port *port, u8 addr, u8 count_reg, u8 data_reg, u32 kind, u32 node) {
    const u8 n = qtx_i2c_dev_read_byte_retry(port, addr, count_reg);
    // With no bytes on offer, or when the block read below reports an error, the table is left
    // untouched and the node keeps its earlier readings.
    if (!n) return;
    u8 buf[kBlockBytes];
    if (qtx_i2c_dev_read_block_retry(port, addr, data_reg, kBlockBytes, buf)) return;
    // The count is in bytes and a trailing partial record is dropped: 23 bytes give 4 records.
    if (kind == QTX_SENSOR_TEMP) qtx_sensor_set_temps(chan, node, buf, n / 5u);
    else qtx_sensor_set_power(chan, node, buf, n / 5u);
}

void refresh_direct(nexora_channel *chan) {
    nexora_nand_device *dev = chan->device;
    qtx_i2c_port *port = dev && dev->record ? &dev->record->port : nullptr;
    for (u32 n = 0; n < QTX_SENSOR_NODES; n++) {
        // Room for two five-byte records, the most built here: voltage and current for node 2.
        u8 rec[10];
        if (const u8 a = adc_address(chan, n, false)) {
            // A node that has an ADC address but no port is skipped; it does not fall back to the
            // on-board sources below.
            if (port) read_adc(chan, port, a, kAdcTempCount, kAdcTempData, QTX_SENSOR_TEMP, n);
        } else if (n == 0) {
            // Multiplied by ten because the table holds temperatures in tenths of a degree.
            put_record(rec, QTX_SENSOR_ID_BOARD, (u32)(qtx_board_temp_read(chan) * 10));
            qtx_sensor_set_temps(chan, n, rec, 1);
        } else if (n == 1) {
            const i32 r = (i32)(qtx_nand_reg_read(chan->regs, QTX_SYSMON_TEMP) & 0xFFFFu);
            // The upper ten of the sixteen bits are the sensor code. Code times 492 is
            // millikelvin, and subtracting 273150 gives thousandths of a degree Celsius. A raw
            // 40960 is code 640: 314880 - 273150 = 41730, stored as 417, or 41.7 degrees. The
            // largest code, 1023, gives 2301, so the result fits 16 bits.
            const i16 tenths = (i16)(((r >> 6) * 492 - 273150) / 100);
            // Going through i32 extends the sign, so a reading below zero keeps its value across
            // the record's full 32 bits.
            put_record(rec, QTX_SENSOR_ID_JUNCTION, (u32)(i32)tenths);
            qtx_sensor_set_temps(chan, n, rec, 1);
        }
        if (const u8 a = adc_address(chan, n, true)) {
            if (port) read_adc(chan, port, a, kAdcPowerCount, kAdcPowerData, QTX_SENSOR_POWER, n);
        } else if (n == 2) {
            put_record(rec, QTX_SENSOR_ID_BUS_MV, qtx_power_monitor_bus_mv(chan));
            put_record(rec + 5, QTX_SENSOR_ID_MA, (u32)(i32)qtx_power_monitor_current_ma(chan));
            qtx_sensor_set_power(chan, n, rec, 2);
        }
    }
}

void refresh_pmp(nexora_channel *chan, qtx_pmp_board *b) {
    qtx_pmp_addr a;
    if (!qtx_pmp_get_address(b, &a)) return;
    const qtx_sensor_table &t = chan->watch.sensors;
    u8 buf[kBlockBytes];
    const struct {
        u32 kind;
        u8 block;
    } kBlocks[] = {{QTX_SENSOR_TEMP, kBlockTemp}, {QTX_SENSOR_POWER, kBlockPower}, {QTX_SENSOR_FAN, kBlockFan}};
    // Walks from the deepest node down to 1: an address length of 4 visits 3, 2 and 1. Node 0 is
    // not read here, and a length of 0 or 1 visits nothing. The cap keeps n inside the table when
    // the address is longer than the table has nodes.
    for (u32 n = a.len > QTX_SENSOR_NODES ? QTX_SENSOR_NODES : a.len; n-- > 1;) {
        qtx_pmp_addr node = a;
        // A node is addressed by shortening the full address: its first n elements lead to node n.
        node.len = (u8)n;
        for (const auto &k : kBlocks) {
            // caches_alloc made caches only for the kinds a node declares, so a missing cache also
            // spares a request for a block the node does not offer.
            if (!t.cache[k.kind][n]) continue;
            const u32 len = qtx_pmp_read(b, &node, k.block, 0, kBlockBytes, buf);
            // Only whole records are accepted: 15 bytes are three readings, while 12 bytes or an
            // empty reply set the count to 0. Old readings are thereby withdrawn instead of
            // passing for current ones, unlike a failed ADC read in read_adc.
            if (len && len % 5 == 0) {
                if (k.kind == QTX_SENSOR_TEMP) qtx_sensor_set_temps(chan, n, buf, len / 5);
                else if (k.kind == QTX_SENSOR_POWER) qtx_sensor_set_power(chan, n, buf, len / 5);
                else qtx_sensor_set_tach(chan, n, buf, len / 5);
            } else {
                qtx_sensor_set_count(chan, k.kind, n, 0);
            }
        }
    }
}

// Thousandths of a per cent of the hold-off value, which is also the ceiling: 250000 gives 25000,
// and anything from 1000000 up gives 100000. The widening to 64 bits has to precede the
// multiplication, whose product can reach 100000000000.
u64 scaled(u32 v) { return (u64)(v > QTX_THROTTLE_HOLD ? QTX_THROTTLE_HOLD : v) * 100000u / QTX_THROTTLE_HOLD; }

// The throttle registers from the largest contribution of each, written only when an input
// changed since the last write.
void write_throttles(nexora_channel *chan, const u32 in[3][3]) {
    qtx_monitor_state &m = chan->watch.smp;
    for (u32 r = 0; r < 3; r++) {
        const u32 *v = in[r];
        u32 *applied = m.applied[r];
        // The control lock writes the write throttle register and its applied thermal value under
        // the board's request mutex: both are looked at under it here. A client that took the lock
        // since this pass began has written its hold-off: it stays.
        nexora_mutex *vart = r == QTX_THR_WRITE ? qtx_smp_request_lock(chan) : nullptr;
        if (vart) nexora_mutex_lock(vart);
        const bool changed = v[0] != applied[0] || v[1] != applied[1] || v[2] != applied[2];
        // The lock count is read again under the mutex, because the test in pass was made before
        // the sources ran. When the write is withheld, applied stays as it was, so a later pass
        // still sees the difference and writes it.
        if (changed && !(r == QTX_THR_WRITE && __atomic_load_n(&chan->ctl_lock_count, __ATOMIC_ACQUIRE))) {
            // The sources do not add up; the strongest decides. Contributions of 300, 500 and 200
            // over a base of 900 put 1400 in the register.
            u32 top = v[0] > v[1] ? v[0] : v[1];
            if (v[2] > top) top = v[2];
            if (r == QTX_THR_WRITE) {
                // Statistics cover the write register alone. The total counts one change per
                // write, while a source is counted only if its own contribution moved, even when
                // another source set the value.
                m.changes++;
                m.change_amount += scaled(top);
                for (u32 s = 0; s < 3; s++)
                    if (v[s] != applied[s]) {
                        m.source_changes[s]++;
                        m.source_amount[s] += scaled(v[s]);
                    }
                // All pipelines on the chain get the same program time, built on this channel's
                // base, so the board's pipelines slow down together. The other two registers are
                // written on this channel only.
                for (nexora_channel *p = chan; p; p = p->next_pipeline)
                    if (p->regs) qtx_nand_reg_write(p->regs, QTX_REG_WRITE_THROTTLE, m.base[r] + top);
            } else {
                qtx_nand_reg_write(chan->regs, kRegs[r], m.base[r] + top);
            }
            // All three are recorded, including those that did not decide the maximum; otherwise
            // the comparison above would find a change again on the next pass.
            for (u32 s = 0; s < 3; s++) __atomic_store_n(&applied[s], v[s], __ATOMIC_RELAXED);
        }
        if (vart) nexora_mutex_unlock(vart);
    }
}

// The averages are kept in the order the write-regulation query hands them out.
void sample_stats(nexora_channel *chan) {
    qtx_monitor_state &m = chan->watch.smp;
    const u32 now = qtx_nand_reg_read(chan->regs, QTX_REG_WRITE_THROTTLE);
    // The total comes from the register itself, not from the recorded contributions, so it shows
    // what the hardware really runs with. A register at 1400 over a base of 900 measures 500; one
    // below its base counts as 0 instead of wrapping.
    const u32 measured = now > m.base[QTX_THR_WRITE] ? now - m.base[QTX_THR_WRITE] : 0;
    u32 v[QTX_MONITOR_AVERAGES];
    v[QTX_WRITE_REG_TOTAL] = measured;
    v[QTX_WRITE_REG_LIFETIME] = m.applied[QTX_THR_WRITE][QTX_SRC_LIFETIME];
    v[QTX_WRITE_REG_POWER] = m.applied[QTX_THR_WRITE][QTX_SRC_POWER];
    v[QTX_WRITE_REG_THERMAL] = m.applied[QTX_THR_WRITE][QTX_SRC_THERMAL];
    nexora_spin_lock_irqsave(&m.avg_lock);
    // An average without a sample window has no storage and is passed over.
    for (u32 i = 0; i < QTX_MONITOR_AVERAGES; i++)
        if (m.avgs[i].samples) qtx_ring_avg_push(&m.avgs[i], scaled(v[i]));
    m.avg_updates++;
    nexora_spin_unlock_irqrestore(&m.avg_lock);
}

// The share of the rated endurance still left after w bytes, in whole per cent (0 without a
// rating): 100 less the share used, rounded. The rating in bytes does not fit 64 bits for every
// record; the share used (at most 100) is counted out rather than divided, the module having no
// 128-bit division.
u8 remaining_life(u64 w, u32 endurance_tb) {
    __extension__ typedef unsigned __int128 u128;
    const u128 e = (u128)endurance_tb * kTeraBytes;
    // Also covers a pipeline that has written its full rating or more, which keeps the loop below
    // from dealing with shares above 100.
    if (!e || e <= w) return 0;
    // Adding half the rating makes the count round to the nearest per cent. With 5 TB rated and
    // 1.23 TB written, 123 + 2.5 = 125.5 holds 25 whole fives, so 24.6 per cent counts as 25 and
    // 75 is returned. The loop stops at 100, so the subtraction cannot go below zero.
    const u128 used_x100 = (u128)w * 100 + (e >> 1);
    u32 used = 0;
    for (u128 at = e; used < 100 && at <= used_x100; at += e) used++;
    return (u8)(100 - used);
}

// The bytes the pipeline has written over its life, told to the management processor when the
// adapter node takes them and the figure moved since it was last told.
void usage_report(nexora_channel *chan) {
    qtx_monitor_state &m = chan->watch.smp;
    qtx_pmp_board *b = board_pmp(chan);
    nexora_nand_device *dev = chan->device;
    // Node 1 must declare the usage capability, as the report below is sent to the address of
    // length 1.
    if (!b || !dev || !(node_caps(chan->watch.sensors, 1) & kCapUsage)) return;
    const u64 w = qtx_nvdata_bytes_written(dev);
    if (w == m.last_written) return;
    m.last_written = w;
    qtx_pmp_addr a;
    if (!qtx_pmp_get_address(b, &a)) {
        kqtx_print(QTX_ERR "%s: PBW poll failed to get address\n", bus_name(chan));
        return;
    }
    a.len = 1;
    u8 rec[kUsageBytes];
    // The record is ten bytes: the byte count in little-endian order whatever the host, then the
    // remaining life in per cent, then the device number.
    kqtx_put_le64(rec, w);
    rec[8] = remaining_life(w, dev->record->settings.rated_endurance_tb);
    rec[9] = (u8)dev->number;
    qtx_pmp_write(b, &a, kBlockUsage, 0, sizeof rec, rec);
}

void fan_check(nexora_channel *chan, u64 now) {
    qtx_monitor_state &m = chan->watch.smp;
    // A minimum of 0 turns the check off; that is also the value for a channel without a device
    // record.
    if (!m.fan_min_rpm || now - m.fan_usec <= kFanCheckUsec) return;
    m.fan_usec = now;
    qtx_sensor_iter it{};
    u8 id;
    u32 rpm;
    while (qtx_sensor_next_tach(chan, &it, nullptr, &id, &rpm)) {
        if (id != 0 || rpm >= m.fan_min_rpm) continue;
        // The first low reading is always told; later ones twelve hours apart.
        if (m.fan_msg_usec && now - m.fan_msg_usec <= kFanMessageUsec) continue;
        kqtx_print(QTX_INF "%s: Fan %u RPM less than minimum threshold %u\n", bus_name(chan), rpm, m.fan_min_rpm);
        // One time stamp serves all fans, so a second slow fan found in the same pass is not told
        // separately.
        m.fan_msg_usec = now;
    }
}

// The NAND sensors that read 99.0 degrees or more on the first pass are taken as broken.
void validate_sensors(nexora_channel *chan) {
    qtx_monitor_state &m = chan->watch.smp;
    qtx_sensor_table &t = chan->watch.sensors;
    if (m.validated) return;
    // Set before the readings are examined, so the check runs once per thread start whatever it
    // finds. qtx_smp_thread_start clears it again.
    m.validated = 1;
    qtx_sensor_iter it{};
    u8 id;
    u32 v;
    while (qtx_sensor_lookup(chan, &it, nullptr, &id, &v)) {
        // The count is tested before anything is appended, which keeps the list of disabled ids
        // within its array.
        if ((id != 0x89 && id != 0x8A && id != 0x8B) || t.disabled_count >= QTX_SENSOR_DISABLED_MAX) continue;
        if (v < kInvalidNandTenths) continue;
        kqtx_print(QTX_INF "%s: Thermal sensor %s appears invalid, disabling.", qtx_chan_name(chan),
                   qtx_sensor_name(QTX_SENSOR_TEMP, id));
        t.disabled[t.disabled_count++] = id;
    }
}

u32 swap_zero(nexora_channel *chan, u32 *counter) {
    qtx_intr_state *is = chan->intr;
    // Reading and clearing form one step under the interrupt state's lock. An upset counted in
    // between would otherwise be wiped without being reported.
    nexora_spin_lock_irqsave(&is->lock);
    const u32 v = *counter;
    *counter = 0;
    nexora_spin_unlock_irqrestore(&is->lock);
    return v;
}

void upsets(nexora_channel *chan) {
    qtx_intr_state *is = chan->intr;
    if (!is) return;
    // The three counters are taken under separate holds of the lock; an upset that arrives between
    // them stays in its counter for the next pass.
    const u32 single = swap_zero(chan, &is->seu_single);
    const u32 fatal = swap_zero(chan, &is->seu_fatal);
    const u32 multi = swap_zero(chan, &is->seu_multi);
    if (!single && !fatal && !multi) return;
    if (chan->watch.smp.upset_addresses) qtx_upset_drain(chan);
    qtx_mel_add_entity(chan, kqtx_get_seconds(), single, fatal, multi);
}

void pass(nexora_channel *chan, u64 now) {
    qtx_monitor_state &m = chan->watch.smp;
    // While a client holds the control lock, the throttle steps, sensor refresh, usage report, LED
    // tick and statistics all rest. The checks after this block still run, on whatever readings
    // the table last received.
    if (__atomic_load_n(&chan->ctl_lock_count, __ATOMIC_ACQUIRE) == 0) {
        // Left uninitialised: each of the three steps below fills its own column, and
        // write_throttles reads all nine cells.
        u32 in[3][3];  // [register][source]
        qtx_thermal_step(chan, now, &in[0][QTX_SRC_THERMAL], &in[1][QTX_SRC_THERMAL], &in[2][QTX_SRC_THERMAL]);
        qtx_power_step(chan, now, &in[0][QTX_SRC_POWER], &in[1][QTX_SRC_POWER], &in[2][QTX_SRC_POWER]);
        qtx_lifetime_step(chan, now, &in[0][QTX_SRC_LIFETIME], &in[1][QTX_SRC_LIFETIME], &in[2][QTX_SRC_LIFETIME]);
        if (now - m.sensor_usec > kSecondUsec) {
            m.sensor_usec = now;
            if (qtx_pmp_board *b = board_pmp(chan)) refresh_pmp(chan, b);
            else refresh_direct(chan);
            // The usage history's board temperature, taken at the log's next sample.
            qtx_nvdata_set_board_temp(chan->device, (i32)qtx_sensor_temp_min_c(chan));
        }
        if (now - m.usage_usec > kSecondUsec) {
            m.usage_usec = now;
            usage_report(chan);
        }
        qtx_thermal_report(chan, in[0][QTX_SRC_THERMAL]);
        write_throttles(chan, in);
        qtx_led_tick(chan, now);
        // Sampled after write_throttles, so the register read back already includes this pass's
        // contributions.
        if (now - m.stats_usec > kSecondUsec) {
            m.stats_usec = now;
            sample_stats(chan);
        }
    }
    fan_check(chan, now);
    qtx_smp_info_create(chan);
    validate_sensors(chan);
    upsets(chan);
}

}  // namespace

QTX_API nexora_mutex *qtx_smp_request_lock(nexora_channel *chan) {
    nexora_nand_device *m = dev_master(chan);
    // Pipelines with the same master device get the same mutex, which is what makes it order their
    // writes. Callers must accept null and go on without locking.
    return m && m->record && m->record->pmp.ready ? &m->record->pmp.lock : nullptr;
}

QTX_API int qtx_board_watch_init(nexora_channel *chan) {
    qtx_board_watch &w = chan->watch;
    // The sensor table is set up first because the failure path below ends in
    // qtx_board_watch_free, which destroys it.
    qtx_sensor_table_init(chan);
    qtx_monitor_state &m = w.smp;
    nexora_mutex_init(&m.pass_lock, "qtx_smp_pass");
    m.pass_lock_made = 1;
    memset(m.applied, 0, sizeof m.applied);
    m.changes = m.change_amount = 0;
    memset(m.source_changes, 0, sizeof m.source_changes);
    memset(m.source_amount, 0, sizeof m.source_amount);
    m.sensor_usec = m.usage_usec = m.stats_usec = m.fan_usec = m.fan_msg_usec = 0;
    m.validated = 0;
    m.last_written = 0;
    m.avg_updates = 0;
    m.info_dir = nullptr;
    nexora_init_spin(&m.avg_lock, "qtx_smp_avgs");
    m.avg_lock_made = 1;
    for (u32 i = 0; i < QTX_MONITOR_AVERAGES; i++)
        if (!qtx_ring_avg_init(&m.avgs[i], 60, 15)) {
            // The flags set above tell the teardown which locks exist, so it can be used on this
            // half-made state.
            qtx_board_watch_free(chan);
            return -ENOMEM;
        }
    // The throttle registers are the NAND timings of reads, programs and erases, which the
    // channel's configuration has just written. One that still reads the control lock's hold-off
    // (an owner that went away, an earlier load stopped under the lock) holds no base: the
    // part's configured timing is taken instead.
    const qtx_nand_ident &id = chan->ident;
    // Without an identified part the first row of the part table supplies the timings.
    const qtx_nand_part *part = id.part ? &id.row : &qtx_nand_parts[0];
    const u32 hz = id.nand_clock_hz ? id.nand_clock_hz : QTX_NAND_DEFAULT_CLOCK_HZ;
    const u32 ns[3] = {part->t_prog, part->t_read, part->t_erase};
    for (u32 r = 0; r < 3; r++) {
        // With no register mapping, the hold-off value stands in so that the test below chooses
        // the configured timing.
        const u32 v = chan->regs ? qtx_nand_reg_read(chan->regs, kRegs[r]) : QTX_THROTTLE_HOLD;
        // Nanoseconds become clock ticks, rounded up so the timing is never shorter than the part
        // asks: 25 ns at 50 MHz is 1.25 ticks and becomes 2. The product needs 64 bits.
        m.base[r] = v < QTX_THROTTLE_HOLD ? v : (u32)(((u64)ns[r] * hz + 999999999ull) / 1000000000ull);
    }
    nexora_nand_device *dev = chan->device;
    m.fan_min_rpm = dev && dev->record ? dev->record->settings.min_fan_rpm : 0;
    if (is_master(chan)) {
        // The nodes as the management processor described them at bring-up (by address
        // length); without one, node i is of kind i.
        qtx_sensor_table &t = w.sensors;
        if (qtx_pmp_board *b = board_pmp(chan)) memcpy(t.nodes, b->nodes, sizeof t.nodes);
        else
            for (u32 n = 0; n < QTX_SENSOR_NODES; n++) t.nodes[n][1] = (u8)n;
        qtx_power_monitor_init(chan);
        qtx_thermal_init(chan);
    }
    return 0;
}

QTX_API void qtx_board_watch_free(nexora_channel *chan) {
    // The monitor thread must have stopped by now, since its passes use these averages and locks.
    // Clearing the flags keeps a second call from destroying a lock twice and makes
    // qtx_smp_write_reg_average refuse the channel.
    qtx_monitor_state &m = chan->watch.smp;
    for (u32 i = 0; i < QTX_MONITOR_AVERAGES; i++) qtx_ring_avg_free(&m.avgs[i]);
    if (m.avg_lock_made) nexora_destroy_spin(&m.avg_lock);
    m.avg_lock_made = 0;
    if (m.pass_lock_made) nexora_mutex_destroy(&m.pass_lock);
    m.pass_lock_made = 0;
    qtx_sensor_table_destroy(chan);
}

QTX_API int qtx_smp_write_reg_average(nexora_channel *chan, u32 which, qtx_smp_average *out) {
    qtx_monitor_state &m = chan->watch.smp;
    if (which >= QTX_MONITOR_AVERAGES || !m.avg_lock_made) return -EINVAL;
    // All fields are copied under one hold of the lock, so value, sum and update count belong to
    // the same sample.
    nexora_spin_lock_irqsave(&m.avg_lock);
    const qtx_ring_avg &a = m.avgs[which];
    out->value = qtx_ring_avg_value(&a);
    out->samples = a.samples ? a.count : 0;
    out->sum = a.sum;
    out->updates = m.avg_updates;
    nexora_spin_unlock_irqrestore(&m.avg_lock);
    return 0;
}

QTX_API int qtx_smp_thread_start(nexora_channel *chan) {
    // The monitor watches the board through what its bring-up made: the pipeline's place on the
    // board bus, its record and the device's locks. A channel started without them has no board
    // to watch.
    if (!is_master(chan) || !chan->device || !chan->device->record) return 0;
    qtx_monitor_state &m = chan->watch.smp;
    const char *dname = nexora_nand_get_dev_name(chan->device);
    kqtx_snprintf(m.cv_name, sizeof m.cv_name, "%s_smp_cv", dname);
    kqtx_snprintf(m.lock_name, sizeof m.lock_name, "%s_smp_lk", dname);
    nexora_condvar_init(&m.cv, m.cv_name);
    nexora_init_spin(&m.lock, m.lock_name);
    // Tells qtx_smp_thread_stop that the condition variable and lock exist; without it the stop
    // returns at once.
    m.made = 1;
    m.validated = 0;
    nexora_spin_lock_irqsave(&m.lock);
    m.stop = 0;
    nexora_spin_unlock_irqrestore(&m.lock);
    // Set before the thread exists. Set afterwards, it could overwrite the clearing by a thread
    // that had already ended, and the stop would wait forever.
    __atomic_or_fetch(&chan->sw_flags, QTX_SW_MONITOR_RUNNING, __ATOMIC_SEQ_CST);
    if (nexora_create_kthread(qtx_smp_thread, chan, nexora_nand_get_pci_dev(chan->device), "%s-smp", dname))
        // No thread: nothing will clear the bit, and the stop must not wait for it.
        __atomic_and_fetch(&chan->sw_flags, ~QTX_SW_MONITOR_RUNNING, __ATOMIC_SEQ_CST);
    return 0;
}

QTX_API void qtx_smp_thread_stop(nexora_channel *chan) {
    if (!is_master(chan)) return;
    qtx_monitor_state &m = chan->watch.smp;
    if (!m.made) return;
    nexora_spin_lock_irqsave(&m.lock);
    // Another caller is already stopping the thread and will destroy the lock, so this one leaves
    // without waiting.
    if (m.stop) {
        nexora_spin_unlock_irqrestore(&m.lock);
        return;
    }
    m.stop = 1;
    // The thread may be in the middle of a pass and miss a signal, hence the repeated signal and
    // the bounded wait. The wait gives up m.lock meanwhile, which the thread needs to see the stop
    // and to clear its bit.
    while (sw(chan) & QTX_SW_MONITOR_RUNNING) {
        nexora_condvar_signal(&m.cv);
        nexora_condvar_timedwait(&m.cv, &m.lock, QTX_SMP_STOP_WAIT_USEC);
    }
    nexora_spin_unlock_irqrestore(&m.lock);
    // Reached only once the running bit is clear. The thread clears it while holding m.lock, and
    // this side has held that lock since, so the thread no longer uses the condition variable.
    m.made = 0;
    nexora_condvar_destroy(&m.cv);
    nexora_destroy_spin(&m.lock);
}

QTX_API void qtx_smp_hold(nexora_channel *chan) {
    // A channel that is null or whose watch was never initialised is ignored here and in the
    // release alike. The two calls must be paired, as the mutex stays held between them.
    if (chan && chan->watch.smp.pass_lock_made) nexora_mutex_lock(&chan->watch.smp.pass_lock);
}

QTX_API void qtx_smp_release(nexora_channel *chan) {
    if (chan && chan->watch.smp.pass_lock_made) nexora_mutex_unlock(&chan->watch.smp.pass_lock);
}

QTX_API int qtx_smp_thread(void *arg) {
    auto *chan = static_cast<nexora_channel *>(arg);
    qtx_monitor_state &m = chan->watch.smp;
    // Done before the first pass, because refresh_pmp skips a sensor kind that has no cache.
    caches_alloc(chan);
    nexora_spin_lock_irqsave(&m.lock);
    for (;;) {
        // Serves as the pause between passes, and a signal from the stop cuts it short. The stop
        // flag is tested with the lock held, right after waking.
        nexora_condvar_timedwait_noload(&m.cv, &m.lock, QTX_SMP_PASS_USEC);
        if (m.stop) break;
        // The spinlock is dropped for the pass, which takes mutexes and talks to devices. The pass
        // mutex replaces it, so qtx_smp_hold can keep passes off.
        nexora_spin_unlock_irqrestore(&m.lock);
        nexora_mutex_lock(&m.pass_lock);
        pass(chan, nexora_getmicrotime());
        nexora_mutex_unlock(&m.pass_lock);
        nexora_spin_lock_irqsave(&m.lock);
    }
    nexora_spin_unlock_irqrestore(&m.lock);
    qtx_sensor_table_free_caches(chan);
    // The bases go back: the next start finds no contribution in the registers.
    for (u32 r = 0; r < 3 && chan->regs; r++) {
        // The control lock's hold-off must survive the thread's end, so the write register is left
        // alone while a client holds that lock.
        if (r == QTX_THR_WRITE && __atomic_load_n(&chan->ctl_lock_count, __ATOMIC_ACQUIRE)) continue;
        qtx_nand_reg_write(chan->regs, kRegs[r], m.base[r]);
    }
    // Clearing the bit and waking the stopper happen under the lock and come last: once it is
    // released, the stopper may destroy both lock and condition variable, so nothing after this
    // may touch them.
    nexora_spin_lock_irqsave(&m.lock);
    __atomic_and_fetch(&chan->sw_flags, ~QTX_SW_MONITOR_RUNNING, __ATOMIC_SEQ_CST);
    nexora_condvar_broadcast(&m.cv);
    nexora_spin_unlock_irqrestore(&m.lock);
    return 0;
}

// ---- the upset address report ----

QTX_API void qtx_upset_line(nexora_channel *chan, qtx_upset_lines *u, const char *line) {
    const bool pa = line[0] == 'P' && line[1] == 'A';
    const bool la = line[0] == 'L' && line[1] == 'A';
    const bool wd = line[0] == 'W' && line[1] == 'D';
    auto keep = [&](u32 i) { kqtx_snprintf(u->parts[i], sizeof u->parts[i], "%s", line); };
    // State 0 waits for a PA line, state 1 for an LA line, and state 2 takes one more line,
    // printed along with the others only if it starts with WD. Lines that do not fit states 0 and
    // 1 are ignored without a change of state.
    if (u->state == 0 && pa) {
        keep(0);
        u->state = 1;
    } else if (u->state == 1 && la) {
        keep(1);
        u->state = 2;
    } else if (u->state == 2) {
        if (wd) {
            keep(2);
            kqtx_print(QTX_INF "%s: SEU Address: %s, %s, %s\n", qtx_chan_name(chan), u->parts[0], u->parts[1], u->parts[2]);
        } else {
            kqtx_print(QTX_INF "%s: SEU Address: %s, %s\n", qtx_chan_name(chan), u->parts[0], u->parts[1]);
        }
        // Whichever line came in state 2 completes the report, and the next one has to start with
        // PA again.
        memset(u->parts, 0, sizeof u->parts);
        u->state = 0;
    }
}

QTX_API void qtx_upset_drain(nexora_channel *chan) {
    qtx_upset_lines u{};
    char line[kUpsetLineMax + 1];
    u32 held = 0;
    for (u32 i = 0; i < kUpsetReads && chan->regs; i++) {
        const i32 w = (i32)qtx_nand_reg_read(chan->regs, QTX_REG_UPSET_REPORT);
        // A word with its top bit set carries no character and marks the stream as empty. The read
        // limit ends the loop even if that never comes.
        if (w < 0) break;
        const char c = (char)(w & 0xFF);
        // Character 13 ends a line, and so does a full buffer. In the second case the character
        // just read is no terminator and falls through to start the next piece: 14 characters
        // arrive as 11 and then 3.
        if (c == 13 || held == kUpsetLineMax) {
            line[held] = 0;
            qtx_upset_line(chan, &u, line);
            held = 0;
            if (c == 13) continue;
        }
        line[held++] = c;
    }
}
