// The per-log "groomer" info directory: the groomer's state and internals, the water marks, the
// effectiveness history and the tunables of the groomer and the groom selector.
//
// Every writable value that feeds a divisor, a product or a wait is bounded here, so that no
// write can divide by zero, overflow a pace or spin the selector.
#include "agents/groom/gc.h"

#include "agents/groom/groomer.h"
#include "devkit/info.h"
#include "devkit/print.h"
#include "store/log/log.h"

namespace {

const char kMsgLowSet[] = QTX_INF "%s: set low water delta to %lu packets for log %s\n";
const char kMsgHighSet[] = QTX_INF "%s: set high water delta to %lu packets for log %s\n";
const char kMsgLowSmall[] = QTX_INF "%s: low water delta %lu too small (minimum %u) for log %s\n";
const char kMsgHighSmall[] = QTX_INF "%s: high water delta %lu too small (minimum %u) for log %s\n";
const char kMsgDeltaLarge[] = QTX_INF "%s: water delta %lu too large (maximum %lu) for log %s\n";
const char kMsgOldestSet[] = QTX_INF "%s: set groom oldest leb interval to %ums for log %s\n";
const char kMsgOldestSmall[] = QTX_INF "%s: oldest groom value should be greater than 1/10 second (100)\n";
const char kMsgOldestOff[] = QTX_INF "%s: disable oldest groomer for log %s\n";
const char kMsgOldestCount[] = QTX_INF "%s: set groom oldest leb count to %u for log %s\n";
const char kMsgThreshold[] = QTX_INF "%s: set groom ditch threshold %u to %u for log %s\n";
const char kMsgRateLarge[] = QTX_INF "%s: rate %u too large (maximum %u MiB/s) for log %s\n";

// Upper bound for groom_harder_threshold. A larger value is cut down to it without a message, so
// writing 150 stores 98.
constexpr u32 kHarderMax = 98;
constexpr u32 kOldestMinMs = 100;
constexpr u32 kOldestMaxMs = 86400000;  // a day: the interval in microseconds stays far from overflow
// At this limit the product is 1000000 x 100 = 100000000, which still fits 32 bits.
constexpr u32 kRateMax = 1000000;       // MiB/s; the idle pace multiplies it by at most 100
// Window i labels gc->effect[i], so the order here must match the order in which the history is
// kept. Were QTX_GC_EFFECT_WINDOWS raised without a new number here, the added window would be 0.
constexpr u32 kWindows[QTX_GC_EFFECT_WINDOWS] = {1, 10, 100, 1000};

// Each value is a template argument of value_node, which is how a node knows its field. The four
// threshold fields must stay consecutive and in order, because set_value and get_value subtract
// kThreshold1 to get an index into cache_threshold.
enum Field : u32 {
    kActiveEb,
    kRunway,
    kLowWater,
    kHighWater,
    kLowDelta,
    kHighDelta,
    kHarder,
    kConsiderIdle,
    kIdleRate,
    kBufferSize,
    kVbmRanges,
    kOldestInterval,
    kOldestCount,
    kThreshold1,
    kThreshold2,
    kThreshold3,
    kThreshold4,
};

const char *dev(qtx_gc *gc) { return qtx_log_dev_name(gc->log); }
const char *lname(qtx_gc *gc) { return qtx_log_name(gc->log); }

u64 read_u64(kqtx_info_buf *set) {
    u64 v = 0;
    kqtx_info_handle_cmd(KQTX_INFO_CMD_SET, nullptr, set, &v);
    return v;
}

// Stores a water delta: at least a LEB's packets, at most the log's packets, so that the marks
// can neither divide by zero nor pass the log's size.
int set_delta(qtx_gc *gc, u64 v, bool high) {
    qtx_log *log = gc->log;
    // With 1000 data packets a LEB and 500 LEBs, 999 is refused, 1000 to 500000 are accepted and
    // 500001 is refused. With no data packets the floor is 1 and the ceiling 0, so no value
    // passes.
    const u32 floor = log->data_packets ? log->data_packets : 1;
    // The cast comes before the product, so that the multiplication is done in 64 bits.
    const u64 ceiling = (u64)log->data_packets * log->leb_count;
    if (v < floor) {
        kqtx_print(high ? kMsgHighSmall : kMsgLowSmall, dev(gc), (unsigned long)v, floor, lname(gc));
        return 0;
    }
    if (v > ceiling) {
        kqtx_print(kMsgDeltaLarge, dev(gc), (unsigned long)v, (unsigned long)ceiling, lname(gc));
        return 0;
    }
    // The new delta and the reserve check belong under one hold of leb_lock: the reserve is then
    // judged by the mark just stored, with no other holder of the lock coming in between.
    nexora_spin_lock(&log->leb_lock);
    // Atomic although the lock is held, because get_value loads the deltas without taking it.
    __atomic_store_n(high ? &gc->high_water_delta : &gc->low_water_delta, v, __ATOMIC_SEQ_CST);
    kqtx_print(high ? kMsgHighSet : kMsgLowSet, dev(gc), (unsigned long)v, lname(gc));
    qtx_log_check_reserve(log);
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}

// These tunables have no lock of their own. A single atomic store means that a concurrent atomic
// load sees either the old value or the new one.
void store_u32(u32 *where, u32 v) { __atomic_store_n(where, v, __ATOMIC_SEQ_CST); }

// Applies one write to its field. Values out of range are either clamped or refused with a
// message, and both cases return 0; only a field without a case here gives an error. A new
// writable node therefore needs its case here as well as its row in kValues.
int set_value(qtx_gc *gc, Field f, u64 v) {
    qtx_groomer *g = qtx_gc_groomer(gc, 0);
    // Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, not 5, and so meets the upper
    // limits below. The two water deltas take v itself, since they are 64 bits wide.
    const u32 v32 = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)v;
    switch (f) {
    case kLowDelta: return set_delta(gc, v, false);
    case kHighDelta: return set_delta(gc, v, true);
    case kHarder: store_u32(&gc->groom_harder_threshold, v32 > kHarderMax ? kHarderMax : v32); return 0;
    case kConsiderIdle:
    case kIdleRate:
        if (v32 > kRateMax) {
            kqtx_print(kMsgRateLarge, dev(gc), v32, kRateMax, lname(gc));
            return 0;
        }
        store_u32(f == kIdleRate ? &gc->idle_groom_rate : &gc->consider_idle_rate, v32);
        return 0;
    case kBufferSize:
        // The setter does its own range check, and its result is not passed on. Without a groomer
        // the write has no effect and still returns 0.
        if (g)
            qtx_groomer_set_buffer_kib(g, v32);
        return 0;
    case kVbmRanges:
        if (g)
            qtx_groomer_set_max_vbm_ranges(g, v32);
        return 0;
    case kOldestInterval:
        // A short interval would make the selector's wait collapse to nothing.
        if (v32 <= kOldestMinMs || v32 > kOldestMaxMs) {
            kqtx_print(kMsgOldestSmall, dev(gc));
            return 0;
        }
        store_u32(&gc->oldest_interval_ms, v32);
        kqtx_print(kMsgOldestSet, dev(gc), v32, lname(gc));
        return 0;
    case kOldestCount:
        // In cache format the count stays as it is, and the write returns 0 without a message.
        if (gc->log->format.cache)
            return 0;
        {
            // Clamped to the number of LEBs in the log: with 500 LEBs a write of 800 stores 500,
            // and the message reports 500. A count of 0 is stored like the others and reported as
            // switching the oldest groomer off.
            const u32 c = v32 > gc->log->leb_count ? gc->log->leb_count : v32;
            store_u32(&gc->oldest_count, c);
            if (!c)
                kqtx_print(kMsgOldestOff, dev(gc), lname(gc));
            else
                kqtx_print(kMsgOldestCount, dev(gc), c, lname(gc));
        }
        return 0;
    case kThreshold1:
    case kThreshold2:
    case kThreshold3:
    case kThreshold4: {
        // Zero-based for the array, while the message counts from 1 to agree with the node names:
        // groom-cache-threshold-3 is cache_threshold[2].
        const u32 i = f - kThreshold1;
        store_u32(&gc->cache_threshold[i], v32);
        kqtx_print(kMsgThreshold, dev(gc), i + 1, v32, lname(gc));
        return 0;
    }
    // The fields shown read-only, such as runway and low-water, end here.
    default: return -EPERM;
    }
}

// Reads a field as 64 bits whatever its node's width. The runway and the two water marks are
// worked out by the gc at each read, whereas the deltas are the stored tunables. The groomer's own
// values read as 0 when there is no groomer.
u64 get_value(qtx_gc *gc, Field f) {
    qtx_log *log = gc->log;
    qtx_groomer *g = qtx_gc_groomer(gc, 0);
    switch (f) {
    case kActiveEb: return __atomic_load_n(&log->groom_leb, __ATOMIC_SEQ_CST);
    case kRunway: return qtx_gc_runway(log);
    case kLowWater: return qtx_gc_low_water(log);
    case kHighWater: return qtx_gc_high_water(log);
    case kLowDelta: return __atomic_load_n(&gc->low_water_delta, __ATOMIC_SEQ_CST);
    case kHighDelta: return __atomic_load_n(&gc->high_water_delta, __ATOMIC_SEQ_CST);
    case kHarder: return __atomic_load_n(&gc->groom_harder_threshold, __ATOMIC_SEQ_CST);
    case kConsiderIdle: return __atomic_load_n(&gc->consider_idle_rate, __ATOMIC_SEQ_CST);
    case kIdleRate: return __atomic_load_n(&gc->idle_groom_rate, __ATOMIC_SEQ_CST);
    case kBufferSize: return g ? g->groom_buffer_kib : 0;
    case kVbmRanges: return g ? g->max_vbm_ranges : 0;
    case kOldestInterval: return __atomic_load_n(&gc->oldest_interval_ms, __ATOMIC_SEQ_CST);
    case kOldestCount: return __atomic_load_n(&gc->oldest_count, __ATOMIC_SEQ_CST);
    case kThreshold1:
    case kThreshold2:
    case kThreshold3:
    case kThreshold4: return __atomic_load_n(&gc->cache_threshold[f - kThreshold1], __ATOMIC_SEQ_CST);
    default: return 0;
    }
}

// One instance exists for each field, so the callback needs only the gc as its data. Wide must
// agree with the node's declared type, because it decides whether 8 or 4 bytes are handed back.
template <Field F, bool Wide>
int value_node(void *data, u32, kqtx_info_buf *get, kqtx_info_buf *set, u32) {
    auto *gc = static_cast<qtx_gc *>(data);
    if (set && set->size) {
        const u64 v = read_u64(set);
        // Only a nonzero result ends the call here. A value that was refused with a message
        // returns 0 and goes on to the read below.
        if (int rc = set_value(gc, F, Wide ? v : (u32)v))
            return rc;
    }
    // Runs after the set, so a call carrying both buffers gets back the value now in force, which
    // may be the clamped or the old one.
    if (get && get->size) {
        const u64 v = get_value(gc, F);
        if (Wide)
            return kqtx_info_handle_cmd(KQTX_INFO_CMD_GET, get, nullptr, const_cast<u64 *>(&v));
        u32 w = (u32)v;
        return kqtx_info_handle_cmd(KQTX_INFO_CMD_GET, get, nullptr, &w);
    }
    return 0;
}

int internals_text(void *data, u32, kqtx_info_data *out) {
    qtx_groomer *g = qtx_gc_groomer(static_cast<qtx_gc *>(data), 0);
    if (g)
        qtx_groomer_dump_internals(g, out);
    return 0;
}

int stats_text(void *data, u32, kqtx_info_data *out) {
    qtx_log *log = static_cast<qtx_gc *>(data)->log;
    // The counters are loaded one at a time without a common lock, so the figures of one reading
    // may belong to slightly different moments.
    kqtx_info_printf(out, "Blocks Erased: %d Bytes: %lu\n", (int)__atomic_load_n(&log->reclaimed_count, __ATOMIC_SEQ_CST),
                     (unsigned long)__atomic_load_n(&log->reclaimed_bytes, __ATOMIC_SEQ_CST));
    kqtx_info_printf(out, "Data copied: %lu\n", (unsigned long)__atomic_load_n(&log->groomed_bytes, __ATOMIC_SEQ_CST));
    return 0;
}

int state_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%s\n", qtx_groomer_state_name(qtx_gc_groomer(static_cast<qtx_gc *>(data), 0)));
    return 0;
}

int effectiveness_text(void *data, u32, kqtx_info_data *out) {
    auto *gc = static_cast<qtx_gc *>(data);
    for (u32 i = 0; i < QTX_GC_EFFECT_WINDOWS; i++) {
        kqtx_info_printf(out, "last %u sample%s: ", kWindows[i], kWindows[i] > 1 ? "s" : "");
        // A window is shown only once that many samples exist. With 50 samples the windows of 1
        // and 10 print a figure, while those of 100 and 1000 say insufficient data.
        if (gc->effect_samples < kWindows[i]) {
            kqtx_info_printf(out, "insufficient data\n");
            continue;
        }
        // The figure is kept in hundredths: 1234 prints as 12.34. The remainder is taken from the
        // absolute value, so that -250 prints as -2.50 without a second minus sign.
        const i32 e = gc->effect[i];
        kqtx_info_printf(out, "%d.%02d\n", e / 100, (e < 0 ? -e : e) % 100);
    }
    return 0;
}

struct value_desc {
    const char *name;
    u32 type;
    u32 mode;
    kqtx_info_value_fn fn;
};

// These tie the declared type to the matching Wide argument, so that a row cannot announce one
// width and return another.
#define QTX_GC_U32(name, f, mode) {name, KQTX_INFO_U32, mode, value_node<f, false>}
#define QTX_GC_U64(name, f, mode) {name, KQTX_INFO_U64, mode, value_node<f, true>}

const value_desc kValues[] = {
    QTX_GC_U32("active-eb", kActiveEb, 0444),
    QTX_GC_U64("runway", kRunway, 0444),
    QTX_GC_U64("low-water", kLowWater, 0444),
    QTX_GC_U64("high-water", kHighWater, 0444),
    QTX_GC_U64("low-water-delta", kLowDelta, 0644),
    QTX_GC_U64("high-water-delta", kHighDelta, 0644),
    QTX_GC_U32("groom-harder-threshold", kHarder, 0644),
    QTX_GC_U32("consider-idle-rate", kConsiderIdle, 0644),
    QTX_GC_U32("idle-groom-rate", kIdleRate, 0644),
    QTX_GC_U32("groom-buffer-size", kBufferSize, 0644),
    QTX_GC_U32("max-vbm-ranges", kVbmRanges, 0644),
    QTX_GC_U32("groom-oldest-leb-interval", kOldestInterval, 0644),
    QTX_GC_U32("groom-oldest-leb-count", kOldestCount, 0644),
    QTX_GC_U32("groom-cache-threshold-1", kThreshold1, 0644),
    QTX_GC_U32("groom-cache-threshold-2", kThreshold2, 0644),
    QTX_GC_U32("groom-cache-threshold-3", kThreshold3, 0644),
    QTX_GC_U32("groom-cache-threshold-4", kThreshold4, 0644),
};

#undef QTX_GC_U32
#undef QTX_GC_U64

}  // namespace

// Copies everything it needs under the groomer's lock and prints after releasing it, so the lines
// describe one moment and the lock is not held during output. It takes g->lock itself, so the
// caller must not hold it.
QTX_API void qtx_groomer_dump_internals(qtx_groomer *g, kqtx_info_data *out) {
    // Ring sequences only grow; the text names slots by their place in the ring.
    nexora_spin_lock(&g->lock);
    // A ring of no slots would make the modulo below divide by zero; with 1 each position prints
    // as 0.
    const u64 n = g->slot_count ? g->slot_count : 1;
    auto at = [n](u64 s) { return (int)(s % n); };
    // Parsed slots run from the front of the ring to the first one whose header is still to come.
    u64 parsed = g->released;
    u64 expecting = ~0ull;
    // With released 10, first_free 16 and slot 13 the first without a header, the walk stops at
    // 13. In a ring of 8 slots that prints as first valid 5, while slots_finished shows the
    // sequence itself, 13. Without slot memory the walk does not start.
    while (g->slots && parsed < g->first_free) {
        const qtx_groomer_slot &sl = g->slots[parsed % n];
        // A skipped slot counts as finished even without a kind, so one that was given up does not
        // hold the walk back.
        if (!sl.kind && !__atomic_load_n(&sl.skip, __ATOMIC_SEQ_CST))
            break;
        // Ends up as the LBA after the last mapped slot that is still to be rewritten. Trims and
        // notes of other kinds do not move it, and with no such slot it stays at all ones.
        if (sl.kind == QTX_GROOM_KIND_MAPPED && !__atomic_load_n(&sl.skip, __ATOMIC_SEQ_CST))
            expecting = sl.lba + 1;
        parsed++;
    }
    const int leb = g->leb == QTX_LEB_NONE ? -1 : (int)g->leb;
    const int slots = (int)g->slot_count;
    // Positions alone cannot tell an empty ring from a full one, since first free equals last free
    // in both. The sequences printed as slots read and slots_finished help to tell them apart.
    const int first_free = at(g->first_free), next_write = at(g->next_write), last_free = at(g->released);
    const int incomplete = g->incomplete == ~0ull ? -1 : at(g->incomplete);
    const int first_valid = at(parsed), started = (int)g->first_free, finished = (int)parsed;
    const int phase = (int)g->phase, read_done = g->read_done, error = (int)g->error;
    const bool reads = g->read_count != 0, writes = g->write_count != 0;
    nexora_spin_unlock(&g->lock);
    kqtx_info_printf(out, "EB: %d\n", leb);
    kqtx_info_printf(out, "Slots: %d\n", slots);
    kqtx_info_printf(out, "first free: %d\n", first_free);
    kqtx_info_printf(out, "incomplete: %d\n", incomplete);
    // Reads are issued as slots are assigned, and appends take every parsed slot.
    kqtx_info_printf(out, "next read: %d\n", first_free);
    kqtx_info_printf(out, "first valid: %d\n", first_valid);
    kqtx_info_printf(out, "next logical: %d\n", first_valid);
    kqtx_info_printf(out, "next write: %d\n", next_write);
    kqtx_info_printf(out, "last free: %d\n", last_free);
    kqtx_info_printf(out, "slots read: %d\n", started);
    kqtx_info_printf(out, "slots_finished: %d\n", finished);
    kqtx_info_printf(out, "expecting logical packet: %lu\n", (unsigned long)expecting);
    kqtx_info_printf(out, "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n", phase,
                     read_done, reads ? "YES" : "NO", writes ? "YES" : "NO", error);
}

// Builds the directory and its nodes, all or nothing: the first failure stops both loops and
// removes the directory. Needs the log's gc to be set up, and refuses with -EEXIST while a
// directory is already there. The nodes keep the gc as their data, so they must be removed before
// it is freed.
QTX_API int qtx_gc_info_create(qtx_log *log, kqtx_info_node *parent) {
    qtx_gc *gc = log->gc;
    if (!gc || !parent)
        return -EINVAL;
    if (gc->info_dir)
        return -EEXIST;
    int rc = kqtx_info_create_dir(parent, "groomer", &gc->info_dir);
    if (rc)
        return rc;
    struct text_desc {
        const char *name;
        kqtx_info_text_fn fn;
    } const texts[] = {{"internals", internals_text}, {"stats", stats_text}, {"state", state_text},
                       {"effectiveness", effectiveness_text}};
    for (const text_desc &t : texts)
        if ((rc = kqtx_info_create_text(gc->info_dir, t.name, 0444, t.fn, gc)))
            break;
    for (const value_desc &v : kValues) {
        // Checked at the top so that a failure among the text nodes also keeps the value nodes
        // from being created.
        if (rc)
            break;
        rc = kqtx_info_create_proc(gc->info_dir, v.name, v.type, v.mode, v.fn, gc, 0);
    }
    if (rc)
        kqtx_info_remove_node(&gc->info_dir);
    return rc;
}

QTX_API void qtx_gc_info_remove(qtx_log *log) { qtx_gc_info_remove_dir(log->gc); }

// Does nothing for a null gc or when no directory exists, so it can follow a create that failed
// early.
QTX_API void qtx_gc_info_remove_dir(qtx_gc *gc) {
    if (gc && gc->info_dir)
        kqtx_info_remove_node(&gc->info_dir);
}

namespace {

const char kDumpEb[] = QTX_INF "eb: %d command_error: %d\n";
const char kDumpState[] = QTX_INF "state: %d\n";
const char kDumpSlots[] = QTX_INF "slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n";
const char kDumpCounts[] = QTX_INF "slots started: %d slots finished: %d\n";
const char kDumpPhys[] = QTX_INF "last_read_phys_addr: (%4u:%4u:%5u) max_read_pkts: %d\n";
const char kDumpWrite[] =
    QTX_INF "next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n";
const char kDumpIssued[] = QTX_INF "writes_issued: %ld writes_completed: %ld\n";
const char kDumpOneWrite[] = QTX_INF "write %p:\n";
const char kDumpWriteSlots[] = QTX_INF "  start: %d end: %d end_write_slot_total: %d";
const char kDumpWriteRuns[] = QTX_INF "  logical_cluster_count: %d total_packets: %d my_id: %d\n";
const char kDumpOneRead[] = QTX_INF "read %p:\n";
const char kDumpReadSlots[] = QTX_INF "  start_read_slot: %d end_read_slot: %d end_slot_total: %d\n";
const char kDumpTrims[] = QTX_INF "  headtrim: %d tailtrim: %d\n";

// A copy of one pending read or write, taken under the lock. The pointer serves only to print an
// address and is not followed later. For a write a, b and c are runs, packets and number; for a
// read a and b are the head and tail trims.
struct dumped_io {
    const void *at;
    int start, end, total, a, b, c;
};

}  // namespace

// Like the internals text it takes g->lock itself, so it must be called without it, as
// check_partial in notes.cpp does. The state is gathered under the lock and printed afterwards.
QTX_API void qtx_groomer_dump(qtx_groomer *g) {
    kqtx_dump_stack();
    qtx_log *log = g->log;
    const u32 p = log->sizes.packet_size;
    // Sized to the two rings of operations, so every pending read and write fits and nothing is
    // allocated.
    dumped_io writes[QTX_GROOMER_WRITES], reads[QTX_GROOMER_READS];
    u32 nw = 0, nr = 0;
    nexora_spin_lock(&g->lock);
    const u64 n = g->slot_count ? g->slot_count : 1;
    auto at = [n](u64 s) { return (int)(s % n); };
    u64 parsed = g->released;
    while (g->slots && parsed < g->first_free) {
        const qtx_groomer_slot &sl = g->slots[parsed % n];
        if (!sl.kind && !__atomic_load_n(&sl.skip, __ATOMIC_SEQ_CST))
            break;
        parsed++;
    }
    const int leb = g->leb == QTX_LEB_NONE ? -1 : (int)g->leb, error = (int)g->error, phase = (int)g->phase;
    const int slots = (int)g->slot_count, first_free = at(g->first_free), last_free = at(g->released);
    const int incomplete = g->incomplete == ~0ull ? -1 : at(g->incomplete);
    const int started = (int)g->first_free, finished = (int)parsed;
    // next_page is the page still to be read, so the last one read is the page before it. Until a
    // first page has been read there is no address, and the LEB below is given as 0xFFFF.
    const u32 page = g->next_page ? g->next_page - 1 : 0;
    const u32 phys_leb = g->leb != QTX_LEB_NONE && g->next_page ? g->leb : 0xFFFFu;
    const int max_read = (int)g->max_read_packets, next_write = at(g->next_write), first_valid = at(parsed);
    const int read_done = g->read_done, launch_error = (int)g->read_launch_error;
    // An unrecoverable log counts as aborting even when the groomer's own flag is not set.
    const int aborting = g->aborting || __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST) == QTX_LOG_UNRECOVERABLE_ERROR;
    const u64 issued = __atomic_load_n(&g->writes_issued, __ATOMIC_SEQ_CST);
    const u64 completed = __atomic_load_n(&g->writes_completed, __ATOMIC_SEQ_CST);
    for (u32 i = 0; i < g->write_count; i++) {
        const qtx_groomer_write &w = g->writes[(g->write_head + i) % QTX_GROOMER_WRITES];
        // Writes are numbered as they are issued; the pending ones are the newest.
        const int id = (int)(issued - g->write_count + i + 1);
        writes[nw++] = {&w, at(w.first_slot), at(w.end_slot), (int)(w.end_slot - w.first_slot), (int)w.runs,
                        (int)w.packets, id};
    }
    for (u32 i = 0; i < g->read_count; i++) {
        const qtx_groomer_read &r = g->reads[(g->read_head + i) % QTX_GROOMER_READS];
        // A read without parts has no first or last part to look at: parts - 1 would wrap around.
        // It is listed with zeros.
        if (!r.parts) {
            reads[nr++] = {&r, 0, 0, 0, 0, 0, 0};
            continue;
        }
        const qtx_groomer_read_part &first = r.part[0], &last = r.part[r.parts - 1];
        // Bytes of the last packet that this read does not bring, because they lie beyond its end.
        // In a packet of 4000 bytes, a last part of 1000 bytes at offset 0 leaves a tail trim of
        // 3000.
        const u32 tail = last.offset + last.bytes < p ? p - last.offset - last.bytes : 0;
        // The end is one past the last slot and may wrap below the start: slots 6 to 8 in a ring
        // of 8 print start 6, end 1 and total 3. The total comes from the sequences, so it is
        // right across the wrap.
        reads[nr++] = {&r, at(first.slot), at(last.slot + 1), (int)(last.slot + 1 - first.slot), (int)first.offset,
                       (int)tail, 0};
    }
    nexora_spin_unlock(&g->lock);
    kqtx_print(kDumpEb, leb, error);
    kqtx_print(kDumpState, phase);
    kqtx_print(kDumpSlots, slots, first_free, first_free, last_free, incomplete);
    kqtx_print(kDumpCounts, started, finished);
    kqtx_print(kDumpPhys, phys_leb, phys_leb == 0xFFFFu ? 0u : page, 0u, max_read);
    kqtx_print(kDumpWrite, next_write, first_valid, read_done, launch_error, aborting);
    kqtx_print(kDumpIssued, (long)issued, (long)completed);
    for (u32 i = 0; i < nw; i++) {
        kqtx_print(kDumpOneWrite, writes[i].at);
        kqtx_print(kDumpWriteSlots, writes[i].start, writes[i].end, writes[i].total);
        kqtx_print(kDumpWriteRuns, writes[i].a, writes[i].b, writes[i].c);
    }
    for (u32 i = 0; i < nr; i++) {
        kqtx_print(kDumpOneRead, reads[i].at);
        kqtx_print(kDumpReadSlots, reads[i].start, reads[i].end, reads[i].total);
        kqtx_print(kDumpTrims, reads[i].a, reads[i].b);
    }
}
