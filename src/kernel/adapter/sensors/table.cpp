// The sensor table of a board's master pipeline: caches of the latest readings per kind and
// node, under "qtx_adc_lock"; the walks over them, the derived temperatures and the "sensors"
// text.
#include <stdarg.h>
#include <string.h>

#include "adapter/device.h"
#include "adapter/sensors/sensors.h"
#include "channel/record.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

// A channel without a master is taken as its own master, so the result is never null for a valid
// channel.
nexora_channel *master_of(nexora_channel *chan) { return chan->master ? chan->master : chan; }

// Readings are stored and walked through the master, so any channel of the board reaches the same
// table; init, free and destroy work instead on the table of the very channel they are given.
qtx_sensor_table &table(nexora_channel *chan) { return master_of(chan)->watch.sensors; }

// The last name is the fallback that qtx_sensor_node_name clamps to; a name added before it must
// also move the bound of 5 there.
const char *const kNodeNames[] = {"controller", "fpga", "adapter", "brelm", "mezz", "unknown"};
// Indexed by id - 128, so the order is fixed by the ids: 0x80 is "board", 0x8C is entry 12,
// "junction", and 0x95 is entry 21. The last entry answers for ids outside the list.
const char *const kTempNames[] = {
    "board",          "primary_front", "primary_middle", "primary_rear",  "plx_cable",     "plx_main",
    "secondary_front", "secondary_middle", "secondary_rear", "NAND_0",     "NAND_1",        "NAND_2",
    "junction",       "NAND_0b",       "NAND_1b",        "NAND_2b",       "NAND_0_top",    "NAND_0_bottom",
    "NAND_1_top",     "NAND_1_bottom", "NAND_2_top",     "NAND_2_bottom", "unknown",
};
// Two consecutive ids share one rail, the odd one for its voltage and the even one for its
// current: ids 29 and 30 both give entry 14, "12.0V".
const char *const kRailNames[] = {
    "0.9V",  "1.0V",  "1.1V",  "1.2V",      "1.4V",     "1.5V",     "1.8V",      "2.5V",      "3.0V",
    "3.3V",  "3.3Va", "3.3Vb", "4.5V",      "5.0V",     "12.0V",    "12.0V_ext", "1.0V_MGT",  "1.2V_MGT",
    "3.3V_aux", "coreV", "auxV", "1.0Vb_MGT", "1.2Vb_MGT", "1.0Vb", "12.0V_fan", "unknown",
};
constexpr u32 kTempNameCount = sizeof kTempNames / sizeof kTempNames[0];
constexpr u32 kRailNameCount = sizeof kRailNames / sizeof kRailNames[0];

// One step of a walk over a kind's list: the entry at the state, or the first entry of a later
// node with readings. A node without a cache, or whose cache is empty, is passed over: one node
// whose read failed hides nothing of the nodes after it.
bool walk(nexora_channel *chan, u32 kind, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value) {
    qtx_sensor_table &t = table(chan);
    // The lock exists only once the table is ready, so this test has to come before it is taken.
    if (!t.ready || !it) return false;
    bool found = false;
    nexora_spin_lock_irqsave(&t.lock);
    while (it->node < QTX_SENSOR_NODES) {
        const qtx_sensor_entry *c = t.cache[kind][it->node];
        // The count is read afresh at each step, so if a list shrank since the last step the
        // iterator moves on to the next node instead of reading stale entries.
        if (c && it->entry < t.count[kind][it->node]) {
            const qtx_sensor_entry &e = c[it->entry];
            if (node_kind) *node_kind = t.nodes[it->node][1];
            if (id) *id = e.id;
            if (value) *value = e.value;
            // The iterator is left just past the entry returned. Once every node is used up it
            // stays at the end, and further steps return false until it is reset.
            it->entry++;
            found = true;
            break;
        }
        it->node++;
        it->entry = 0;
    }
    nexora_spin_unlock_irqrestore(&t.lock);
    return found;
}

// Replaces a node's whole list with the given records. A node that has no cache drops them, since
// nothing here allocates one.
void store(nexora_channel *chan, u32 kind, u32 node, const u8 *records, u32 count) {
    qtx_sensor_table &t = table(chan);
    if (!t.ready || node >= QTX_SENSOR_NODES) return;
    // Clamped before the copy, so that neither the cache nor the 8-bit count can overflow.
    if (count > QTX_SENSOR_CACHE_ENTRIES) count = QTX_SENSOR_CACHE_ENTRIES;
    nexora_spin_lock_irqsave(&t.lock);
    qtx_sensor_entry *c = t.cache[kind][node];
    if (c) {
        for (u32 i = 0; i < count; i++) {
            c[i].id = records[i * 5];
            u32 v;
            // Records are 5 bytes apart, so the value is rarely aligned: record 2 has its id at
            // byte 10 and its value at bytes 11 to 14. memcpy reads it at any address.
            memcpy(&v, records + i * 5 + 1, sizeof v);
            c[i].value = v;
        }
        // Set under the same lock as the entries, so a walk sees either the old list or the new
        // one. A count of 0 empties the list.
        t.count[kind][node] = (u8)count;
    }
    nexora_spin_unlock_irqrestore(&t.lock);
}

// Visits every temperature entry of the master's table, one fetch at a time.
template <typename Fn>
void each_temp(nexora_channel *chan, Fn fn) {
    // The table lock is released between fetches, so the callback runs without it and may take its
    // time; a store in the meantime can change what the rest of the walk sees.
    qtx_sensor_iter it{};
    u8 id;
    u32 v;
    while (qtx_sensor_lookup(chan, &it, nullptr, &id, &v)) fn(id, v);
}

}  // namespace

QTX_API void qtx_sensor_table_init(nexora_channel *chan) {
    qtx_sensor_table &t = chan->watch.sensors;
    // A second call must not clear the cache pointers of a live table, or their memory would be
    // lost.
    if (t.ready) return;
    memset(t.cache, 0, sizeof t.cache);
    memset(t.count, 0, sizeof t.count);
    t.disabled_count = 0;
    nexora_init_spin(&t.lock, "qtx_adc_lock");
    // Set last, since the other functions take it as proof that the lock is usable.
    t.ready = 1;
}

QTX_API void qtx_sensor_table_free_caches(nexora_channel *chan) {
    qtx_sensor_table &t = chan->watch.sensors;
    if (!t.ready) return;
    for (u32 k = 0; k < QTX_SENSOR_KINDS; k++)
        for (u32 n = 0; n < QTX_SENSOR_NODES; n++) {
            nexora_spin_lock_irqsave(&t.lock);
            qtx_sensor_entry *c = t.cache[k][n];
            // The pointer and count are cleared under the lock and the memory is freed after it,
            // so a walk finds either a whole cache or none. The table stays ready and its lock
            // usable.
            t.cache[k][n] = nullptr;
            t.count[k][n] = 0;
            nexora_spin_unlock_irqrestore(&t.lock);
            if (c) kqtx_free(c, sizeof(qtx_sensor_entry) * QTX_SENSOR_CACHE_ENTRIES);
        }
}

QTX_API void qtx_sensor_table_destroy(nexora_channel *chan) {
    qtx_sensor_table &t = chan->watch.sensors;
    if (!t.ready) return;
    // Must run while ready is still set, because it returns at once otherwise and the caches would
    // leak.
    qtx_sensor_table_free_caches(chan);
    t.ready = 0;
    nexora_destroy_spin(&t.lock);
}

QTX_API bool qtx_sensor_lookup(nexora_channel *chan, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value) {
    return walk(chan, QTX_SENSOR_TEMP, it, node_kind, id, value);
}

// Walks voltages and currents. An iterator does not record its kind, so one iterator must stay
// with one of these three functions until it is reset.
QTX_API bool qtx_sensor_next(nexora_channel *chan, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value) {
    return walk(chan, QTX_SENSOR_POWER, it, node_kind, id, value);
}

QTX_API bool qtx_sensor_next_tach(nexora_channel *chan, qtx_sensor_iter *it, u8 *node_kind, u8 *id, u32 *value) {
    return walk(chan, QTX_SENSOR_FAN, it, node_kind, id, value);
}

QTX_API void qtx_sensor_iter_reset(qtx_sensor_iter *it) { it->node = it->entry = 0; }

QTX_API void qtx_sensor_set_temps(nexora_channel *chan, u32 node, const u8 *records, u32 count) {
    store(chan, QTX_SENSOR_TEMP, node, records, count);
}

QTX_API void qtx_sensor_set_power(nexora_channel *chan, u32 node, const u8 *records, u32 count) {
    store(chan, QTX_SENSOR_POWER, node, records, count);
}

QTX_API void qtx_sensor_set_tach(nexora_channel *chan, u32 node, const u8 *records, u32 count) {
    store(chan, QTX_SENSOR_FAN, node, records, count);
}

// Changes only the count: the entries stay in the cache, so 0 hides the node's readings until the
// next store.
QTX_API void qtx_sensor_set_count(nexora_channel *chan, u32 kind, u32 node, u32 count) {
    qtx_sensor_table &t = table(chan);
    if (!t.ready || kind >= QTX_SENSOR_KINDS || node >= QTX_SENSOR_NODES) return;
    nexora_spin_lock_irqsave(&t.lock);
    if (t.cache[kind][node]) t.count[kind][node] = (u8)(count > QTX_SENSOR_CACHE_ENTRIES ? QTX_SENSOR_CACHE_ENTRIES : count);
    nexora_spin_unlock_irqrestore(&t.lock);
}

// The gap at 0x8C is the junction sensor, which sits between the two NAND ranges.
QTX_API bool qtx_sensor_is_nand(u8 id) { return (id >= 0x89 && id <= 0x8B) || (id >= 0x8D && id <= 0x95); }

QTX_API bool qtx_sensor_enabled(nexora_channel *master, u8 id) {
    const qtx_sensor_table &t = table(master);
    for (u32 i = 0; i < t.disabled_count && i < QTX_SENSOR_DISABLED_MAX; i++)
        if (t.disabled[i] == id) return false;
    return true;
}

// Takes the first board entry of the walk and ignores later ones. Division truncates toward zero,
// so -55 gives -5; without a board entry the result is 0.
QTX_API int qtx_sensor_temp_first_c(nexora_channel *chan) {
    int out = 0;
    bool found = false;
    each_temp(chan, [&](u8 id, u32 v) {
        if (found || id != QTX_SENSOR_ID_BOARD) return;
        found = true;
        // Tenths of a degree, signed: a board below zero reads below zero.
        out = (int)(i32)v / 10;
    });
    return out;
}

// Average of the enabled NAND readings, with zeros left out as no reading. The division by 10
// comes last: 451 and 468 average to 459 tenths, so 45 degrees.
QTX_API u32 qtx_sensor_temp_master_c(nexora_channel *chan) {
    u64 sum = 0;
    u32 n = 0;
    each_temp(chan, [&](u8 id, u32 v) {
        if (!qtx_sensor_is_nand(id) || !v || !qtx_sensor_enabled(chan, id)) return;
        sum += v;
        n++;
    });
    return n ? (u32)(sum / n / 10) : 0;
}

// Values are compared unsigned, so a reading below zero looks huge and is dropped by the ceiling.
// The result is 0 when no reading qualifies.
QTX_API u32 qtx_sensor_temp_nand_max_c(nexora_channel *chan) {
    u32 best = 0;
    each_temp(chan, [&](u8 id, u32 v) {
        if (qtx_sensor_is_nand(id) && v < QTX_SENSOR_NAND_CEILING && v > best && qtx_sensor_enabled(chan, id)) best = v;
    });
    return best / 10;
}

QTX_API u32 qtx_sensor_temp_min_c(nexora_channel *chan) {
    u32 best = 0;
    each_temp(chan, [&](u8, u32 v) {
        if (v && (!best || v < best)) best = v;
    });
    return best / 10;
}

QTX_API const char *qtx_sensor_node_name(u32 node_kind) { return kNodeNames[node_kind < 5 ? node_kind : 5]; }

QTX_API const char *qtx_sensor_name(u32 kind, u32 id) {
    switch (kind) {
    case QTX_SENSOR_TEMP: {
        // Ids below 128 go straight to the fallback, since the subtraction would wrap for them.
        const u32 i = id < 128 ? kTempNameCount - 1 : id - 128;
        return kTempNames[i < kTempNameCount ? i : kTempNameCount - 1];
    }
    case QTX_SENSOR_POWER: {
        // Id 0 is kept from wrapping and takes the first rail.
        const u32 rail = id ? (id - 1) >> 1 : 0;
        return kRailNames[rail < kRailNameCount ? rail : kRailNameCount - 1];
    }
    case QTX_SENSOR_FAN: return id == 0 ? "fan0" : "unknown";
    default: return "unknown";
    }
}

QTX_API const char *qtx_sensor_units(u32 kind, u32 id) {
    switch (kind) {
    case QTX_SENSOR_TEMP: return "deg_C";
    case QTX_SENSOR_POWER: return id & 1 ? "volts" : "amps";
    case QTX_SENSOR_FAN: return "rpm";
    default: return "unknown";
    }
}

// Stored units per displayed unit: a power reading of 12150 is shown as 12.150.
QTX_API u32 qtx_sensor_scale(u32 kind) { return kind == QTX_SENSOR_TEMP ? 10u : kind == QTX_SENSOR_POWER ? 1000u : 1u; }

namespace {

// Appends to a bounded text buffer, always terminated.
struct text_out {
    char *buf;
    u32 size;
    // Length without the terminator; it stays below size.
    u32 len;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = kqtx_vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        // A result that would pass the end is held to size - 1: with size 128 and len 120, adding
        // 20 characters leaves len at 127, and later calls add nothing.
        if (n > 0) len = len + (u32)n < size ? len + (u32)n : size - 1;
    }
};

void line(text_out &o, u32 kind, u8 node_kind, u8 id, u32 value) {
    const u32 scale = qtx_sensor_scale(kind);
    o.add("%-10s ", qtx_sensor_node_name(node_kind));
    o.add("0x%02x %-16s ", id, qtx_sensor_name(kind, id));
    // A temperature below zero reads as one: its sign, then the whole part and fraction of its
    // magnitude. Every other reading is unsigned.
    const bool negative = kind == QTX_SENSOR_TEMP && (i32)value < 0;
    // Negated in 64 bits because the lowest 32-bit value has no positive counterpart. The sign is
    // kept apart so that -5 tenths prints as -0.5 and not 0.5.
    const u32 mag = negative ? (u32)(-(i64)(i32)value) : value;
    char whole[16];
    kqtx_snprintf(whole, sizeof whole, "%s%u", negative ? "-" : "", mag / scale);
    o.add("%-6s %4s.", qtx_sensor_units(kind, id), whole);
    // The fraction is padded to the digits of its scale; without the zeros, 12050 would read as
    // 12.50 instead of 12.050.
    switch (scale) {
    case 1: o.add("0  "); break;
    case 10: o.add("%-3d", (int)(mag % 10)); break;
    case 100: o.add("%02d", (int)(mag % 100)); break;
    case 1000: o.add("%03d", (int)(mag % 1000)); break;
    default: o.add("***"); break;
    }
    o.add("\n");
}

}  // namespace

namespace {

// The header and one line per entry (temperatures, then voltages and currents, then fans, each
// walked afresh), each handed to the sink.
template <typename Sink>
void sensors_text(nexora_channel *chan, Sink sink) {
    sink("Node       ID   Name             Units    Value\n");
    // The order must match the kind numbers, because the same index also selects the name, unit
    // and scale of the line.
    bool (*const walks[])(nexora_channel *, qtx_sensor_iter *, u8 *, u8 *, u32 *) = {
        qtx_sensor_lookup, qtx_sensor_next, qtx_sensor_next_tach};
    for (u32 kind = 0; kind < QTX_SENSOR_KINDS; kind++) {
        qtx_sensor_iter it{};
        u8 node_kind = 0, id = 0;
        u32 value = 0;
        while (walks[kind](chan, &it, &node_kind, &id, &value)) {
            char buf[128];
            text_out o{buf, sizeof buf, 0};
            buf[0] = 0;
            line(o, kind, node_kind, id, value);
            // The line is complete and the table lock is free by now, so the sink may print at
            // leisure.
            sink(buf);
        }
    }
}

}  // namespace

QTX_API u32 qtx_sensors_format(nexora_channel *chan, char *buf, u32 size) {
    if (!buf || !size) return 0;
    text_out o{buf, size, 0};
    buf[0] = 0;
    sensors_text(chan, [&](const char *l) { o.add("%s", l); });
    return o.len;
}

QTX_API int qtx_sensors_show(void *data, u32, kqtx_info_data *out) {
    sensors_text(static_cast<nexora_channel *>(data), [&](const char *l) { kqtx_info_printf(out, "%s", l); });
    return 0;
}

QTX_API void qtx_smp_info_create(nexora_channel *chan) {
    nexora_nand_device *dev = chan->device;
    qtx_monitor_state &m = chan->watch.smp;
    // Does nothing until the adapter's directory exists and once its own is made, so it can be
    // called repeatedly.
    if (!dev || !dev->adapter_dir || m.info_dir) return;
    if (kqtx_info_create_dir(dev->adapter_dir, "smp", &m.info_dir)) return;
    kqtx_info_create_text(m.info_dir, "sensors", 0444, qtx_sensors_show, chan);
}
