// The NV data record's life on its pipeline: creation at registration (the newest copy on the
// media, the older media's values, or a fresh record), the copy into every header the log builds,
// and the accessors the control commands use.
#include "adapter/nvdata/nvdata.h"

#include "adapter/device.h"
#include "adapter/record.h"
#include "channel/record.h"
#include "channel/upgrade/upgrade.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/checkpoint.h"

namespace {

const char kMsgNoMemory[] = QTX_ERR "%s: Failed to allocate memory for NV data\n";
const char kMsgSkipped[] = QTX_INF "%s: Skipped NV data scan\n";
const char kMsgInit[] = QTX_INF "%s: Init NV data\n";
const char kMsgNone[] = QTX_ERR "%s: No NV data available\n";
const char kMsgNullHistory[] = QTX_ERR "%s: active history buffer null, skipped setting the new"
                                       " data.\n";
const char kMsgUsageOverfull[] = QTX_ERR "%s: Error, detected too many entries in usage table.\n";
const char kMsgTempOverfull[] = QTX_ERR "%s: Error, detected too many entries in temperature history table.\n";

// These are byte offsets into a header record's prefix, below the 200 where the body starts. A
// record made by fresh_record has that prefix zeroed, so each of these fields but the version
// reads as 0 until a header is taken over.
constexpr u32 kHdrVersionAt = 10;
constexpr u32 kHdrIndexTypeAt = 105;
constexpr u32 kHdrFeaturesAt = 106;
constexpr u32 kHdrUuidAt = 112;
constexpr u32 kHdrSectorSizeAt = 128;
constexpr u32 kHdrSectorCountAt = 136;
constexpr u32 kHdrFormatBitsAt = 169;
constexpr u32 kSecondsPerDay = 86400;

// The figures the older media's record yields, in the order the upgrade gives them.
enum : u32 {
    kOldOrigin,
    kOldUpdated,
    kOldPhysWritten,
    kOldLogicalWritten,
    kOldPhysRead,
    kOldLogicalRead,
    kOldUnused,
    kOldTarget,
    kOldFirstUse,
};

// The board monitor reaches the record from its own thread while registration makes it.
qtx_nvdata *nv_of(nexora_nand_device *dev) { return dev ? __atomic_load_n(&dev->nvdata, __ATOMIC_ACQUIRE) : nullptr; }
// The pointer leads into the record's own buffer, so a write through it changes what the next
// header carries, and it dies with the record.
qtx_nvdata_body *body_of(qtx_nvdata *nv) { return reinterpret_cast<qtx_nvdata_body *>(nv->record + QTX_NVDATA_BODY_OFFSET); }
const char *name_of(nexora_nand_device *dev) { return nexora_nand_get_dev_name(dev); }

u32 record_version(const u8 *record) { return kqtx_get_le16(record + kHdrVersionAt); }
// Whether a header record says it carries NV data: a format of version 4 on, 65535 being none.
bool carries_nvdata(u32 version) {
    return version >= QTX_NVDATA_HDR_MIN_VERSION && version != QTX_NVDATA_HDR_VERSION_NONE;
}

void lock(qtx_nvdata *nv) { nexora_spin_lock_irqsave(&nv->lock); }
void unlock(qtx_nvdata *nv) { nexora_spin_unlock_irqrestore(&nv->lock); }

u64 chan_written(nexora_nand_device *dev) {
    nexora_channel *c = dev->channel;
    return c ? __atomic_load_n(&c->xfer.bytes_packetized, __ATOMIC_RELAXED) : 0;
}
u64 chan_read(nexora_nand_device *dev) {
    nexora_channel *c = dev->channel;
    return c ? __atomic_load_n(&c->xfer.bytes_read, __ATOMIC_RELAXED) : 0;
}
// The sum is taken modulo 2^64 and may rest on a wrapped base. With a history of 100 set while the
// channel stands at 300, the base is 2^64 - 200, and at channel count 350 this still gives 150.
u64 running_written(nexora_nand_device *dev, qtx_nvdata *nv) { return nv->written_base + chan_written(dev); }
u64 running_read(nexora_nand_device *dev, qtx_nvdata *nv) { return nv->read_base + chan_read(dev); }

u32 client_state(nexora_channel *chan) { return __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE); }

// The block device attached over the pipeline, when the client is in the given state.
qtx_device *attached_log(nexora_nand_device *dev, u32 state) {
    nexora_channel *c = dev->channel;
    // The state is loaded with acquire before client_device is read, so the pointer is not fetched
    // ahead of the state that vouches for it. A null result covers a missing channel as well as
    // another state.
    if (!c || client_state(c) != state) return nullptr;
    return c->client_device;
}

const qtx_mid_settings *settings_of(nexora_nand_device *dev) { return dev->record ? &dev->record->settings : nullptr; }

// Stricter than qtx_nvdata_body_valid: both magics must equal the full current value, version byte
// included, so a body of version 3 can pass there and still fail here.
bool body_current(const qtx_nvdata_body *b) { return b->magic == QTX_NVDATA_MAGIC && b->end_magic == QTX_NVDATA_MAGIC; }

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

void first_use_and_target(nexora_nand_device *dev, qtx_nvdata_body *b) {
    // Without a first use the lifespan starts now, and even a target already stored is replaced.
    // With a first use and no target, only the target is derived. A record holding both is left
    // alone.
    if (!b->first_use) {
        b->first_use = kqtx_get_seconds();
        b->target_time = qtx_nvdata_default_target(dev, b->first_use);
    } else if (!b->target_time) {
        b->target_time = qtx_nvdata_default_target(dev, b->first_use);
    }
}

// The running counters start from the adopted copy's.
void adopt(nexora_nand_device *dev, qtx_nvdata *nv, qtx_nvdata_body *b) {
    // The sequence moves past that of the copy found, so the next header stamped from this record
    // ranks as newer than its source.
    b->sequence++;
    const u64 w = b->phys_written, r = b->phys_read;
    // The running count must be read before the base grows, or the adopted figure would count
    // twice. A copy of 1000 with base 0 and 50 bytes from the channel gives 1050 here, then base
    // 1000, so later sums also start at 1050.
    b->phys_written = w + running_written(dev, nv);
    b->phys_read = r + running_read(dev, nv);
    nv->written_base += w;
    nv->read_base += r;
}

// A record made here has no header behind it: its prefix says no format until a header is
// stamped.
void fresh_record(nexora_nand_device *dev, qtx_nvdata *nv) {
    kqtx_memset(nv->record, 0, QTX_NVDATA_BODY_OFFSET);
    // The no-format version is what makes qtx_nvdata_stamp_header take over the first header's
    // prefix and qtx_nvdata_get_summary return -1 until then.
    kqtx_put_le16(nv->record + kHdrVersionAt, QTX_NVDATA_HDR_VERSION_NONE);
    qtx_nvdata_init_body(dev, body_of(nv));
}

// From the older media: 0 with the record filled, else the upgrade's result.
int upgrade(nexora_nand_device *dev, qtx_nvdata *nv) {
    u64 v[9] = {};
    // Nothing in the record changes unless the upgrade succeeds, so a failure leaves the caller
    // free to make a fresh one. A zero first use or target is filled in later by
    // first_use_and_target.
    const int rc = qtx_upgrade_old_nvdata(dev->channel, v);
    if (rc) return rc;
    nv->upgraded = 1;
    fresh_record(dev, nv);
    qtx_nvdata_body *b = body_of(nv);
    b->origin = v[kOldOrigin];
    b->updated = v[kOldUpdated];
    b->phys_written = v[kOldPhysWritten];
    b->logical_written = v[kOldLogicalWritten];
    b->phys_read = v[kOldPhysRead];
    b->logical_read = v[kOldLogicalRead];
    b->target_time = v[kOldTarget];
    b->first_use = v[kOldFirstUse];
    // The old record's counters replace the running ones the fresh body took; adoption adds the
    // running ones back.
    return 0;
}

bool map_loaded(nexora_channel *chan) { return chan && chan->lebmap && !chan->map_dirty; }

// ---- sampling ----

// The board's lowest board temperature, or 0.
i8 clamp_temp(i32 c) { return (i8)(c > 127 ? 127 : c < -128 ? -128 : c); }

void append_usage(qtx_nvdata_body *b, u32 t) {
    // The capacity stored in the body may come from an adopted copy, so it is bounded by the room
    // the array really has before it serves as a limit.
    const u32 cap = min_u32(b->usage_capacity, QTX_NVDATA_USAGE_CAPACITY);
    u32 n = b->usage_count;
    if (n > cap) n = cap + 1;  // reported by the caller
    // Entries lie at least 56 seconds apart: after one at 1000, a sample at 1055 is skipped and
    // one at 1056 is stored. The signed difference also skips a time behind the newest entry,
    // which keeps the table in ascending order.
    if (n && n <= cap && (i64)t - (i64)b->usage[n - 1].t < QTX_NVDATA_USAGE_INTERVAL) return;
    // An overfull count says nothing reliable about the entries, so the table starts over at its
    // first slot.
    if (n > cap) n = 0;
    if (n >= cap) {
        // Below a capacity of 4 the quota of a quarter rounds to 0 and thinning would remove
        // nothing, so such a table loses its oldest entry instead. At 490 one thinning frees at
        // least 122 slots, so most samples need no move.
        if (cap >= 4) n = qtx_nvdata_thin_usage(b, n, cap);
        if (n >= cap) {
            // Too small a table to thin: the oldest entry makes room.
            if (!cap) return;
            kqtx_memmove(&b->usage[0], &b->usage[1], (n - 1) * sizeof b->usage[0]);
            n--;
        }
    }
    // The entry copies the body's totals, so sample_locked has to refresh those counters before it
    // calls this.
    qtx_nvdata_usage_entry &e = b->usage[n];
    e.t = t;
    e.phys_read = b->phys_read;
    e.logical_written = b->logical_written;
    e.phys_written = b->phys_written;
    b->usage_count = (u16)(n + 1);
}

void append_temp(qtx_nvdata_body *b, u32 t, i8 fpga_prev, i8 board_prev) {
    const u32 cap = min_u32(b->temp_capacity, QTX_NVDATA_TEMP_CAPACITY);
    u32 n = b->temp_count;
    if (n > cap) n = cap + 1;
    // The same rule as for usage, with 26 seconds between entries.
    if (n && n <= cap && (i64)t - (i64)b->temp[n - 1].t < QTX_NVDATA_TEMP_INTERVAL) return;
    if (n > cap) n = 0;
    if (n >= cap) {
        if (cap >= 4) n = qtx_nvdata_merge_temps(b, n, cap);
        if (n >= cap) {
            if (!cap) return;
            kqtx_memmove(&b->temp[0], &b->temp[1], (n - 1) * sizeof b->temp[0]);
            n--;
        }
    }
    qtx_nvdata_temp_entry &e = b->temp[n];
    e.t = t;
    // The period reaches back to the previous entry's end, or to the origin for the first one.
    // Merging and dropping keep the newest entry's end time, so the periods still join up after
    // the table has been shortened.
    e.period = n ? t - b->temp[n - 1].t : t;
    const i8 f = b->fpga_temp, bt = b->board_temp;
    // The two readings are those of the previous sample and this one. With 41 and 44 the maximum
    // is 44 and the average 42, as the shift rounds down.
    e.fpga_max = fpga_prev > f ? fpga_prev : f;
    e.fpga_avg = (i8)(((i32)fpga_prev + (i32)f) >> 1);
    e.board_max = board_prev > bt ? board_prev : bt;
    e.board_avg = (i8)(((i32)board_prev + (i32)bt) >> 1);
    b->temp_count = (u16)(n + 1);
}

// The board monitor runs on the board's master pipeline and gives its record the board's
// temperature; the board's other pipeline samples the same figure from there.
i32 board_temp(nexora_nand_device *dev, qtx_nvdata *nv) {
    // A missing record on the master reads as 0 degrees. The load needs no lock, as the
    // temperature is a single value that nothing else has to agree with.
    qtx_nvdata *src = dev->master && dev->master != dev ? nv_of(dev->master) : nv;
    return src ? __atomic_load_n(&src->board_temp_c, __ATOMIC_RELAXED) : 0;
}

// The seconds the block device has been attached, as the record counts them, at `now`; under
// the record's lock. A wall clock set back behind the attach's start re-anchors the count at what
// the record last held, so that the count never wraps to the whole of a lifespan.
u32 attach_seconds_at(qtx_nvdata *nv, const qtx_nvdata_body *b, u64 now) {
    // With base 500 and start 1000, a call at 1060 gives 560. If the clock then falls to 900, the
    // base becomes 560 and the start 900, so the call still gives 560, and 590 at 930.
    if (now < nv->attach_start) {
        nv->attach_base = b->attach_seconds;
        nv->attach_start = now;
    }
    return (u32)(nv->attach_base + (now - nv->attach_start));
}

void sample_locked(nexora_nand_device *dev, qtx_nvdata *nv, int header_write) {
    qtx_nvdata_body *b = body_of(nv);
    // The last readings are saved before they are overwritten, because append_temp combines them
    // with the new ones.
    const i8 fpga_prev = b->fpga_temp, board_prev = b->board_temp;
    b->phys_written = running_written(dev, nv);
    b->phys_read = running_read(dev, nv);
    if (dev->channel) b->fpga_temp = clamp_temp((i32)__atomic_load_n(&dev->channel->fpga_temp_c, __ATOMIC_RELAXED));
    b->board_temp = clamp_temp(board_temp(dev, nv));
    // A record made without a scan has counters that started over, and the first format header
    // written from it records that for good. Ordinary log headers and snapshots pass 0 and leave
    // the flag alone.
    if (header_write && (b->flags & QTX_NVDATA_FLAG_SCAN_SKIPPED)) b->flags |= QTX_NVDATA_FLAG_METER_RESET;
    const u64 now = kqtx_get_seconds();
    if (qtx_device *d = attached_log(dev, QTX_CLIENT_DETACHING)) {
        // The metadata bytes are added to a figure rebuilt from the running count on each sample,
        // so repeated samples during a detach do not pile them up. The logical counters keep their
        // last sampled values.
        b->phys_written += qtx_device_metadata_bytes(d);
    } else if (qtx_device *a = attached_log(dev, QTX_CLIENT_ATTACHED)) {
        // The statistics lock nests inside the record's lock. That outer lock has already turned
        // interrupts off, so the plain variant is enough here.
        nexora_spin_lock(&a->stats_lock);
        b->logical_written = a->stats.bytes_written;
        b->logical_read = a->stats.bytes_read;
        nexora_spin_unlock(&a->stats_lock);
        b->attach_seconds = attach_seconds_at(nv, b, now);
    }
    b->updated = now;
    const u32 t = (u32)(now - b->origin);
    // The check has to come before append_usage, which resets an overfull count and would leave
    // nothing to report. The temperature table follows the same order.
    if (b->usage_count > min_u32(b->usage_capacity, QTX_NVDATA_USAGE_CAPACITY)) kqtx_print(kMsgUsageOverfull, name_of(dev));
    append_usage(b, t);
    if (b->temp_count > min_u32(b->temp_capacity, QTX_NVDATA_TEMP_CAPACITY)) kqtx_print(kMsgTempOverfull, name_of(dev));
    append_temp(b, t, fpga_prev, board_prev);
}

}  // namespace

// ---- thinning ----

QTX_API u32 qtx_nvdata_thin_usage(qtx_nvdata_body *b, u32 n, u32 cap) {
    // Each usage entry holds running totals, so dropping one costs only resolution and its
    // neighbours need no change. The first entry is kept, and later ones are measured against the
    // last entry kept, not against the last one seen.
    cap = min_u32(cap, QTX_NVDATA_USAGE_CAPACITY);
    n = min_u32(n, cap);
    const u32 quota = cap / 4;
    u32 removed = 0;
    // 64 bits and a ceiling: repeated passes must not wrap the threshold back below the gaps.
    u64 threshold = QTX_NVDATA_THIN_THRESHOLD;
    while (removed < quota && n > 1) {
        // Only the older three quarters of the current count are candidates. With capacity 8 and
        // times 0, 100, 200, 900 and four later ones, the quota is 2 and entries 1 to 5 are
        // eligible: 100 and 200 go, the scan stops at 900, and six entries remain.
        const u32 m = 3 * n / 4;
        u32 keep = 0, i = 1;
        for (; i < m && removed < quota; i++) {
            if ((i64)b->usage[i].t - (i64)b->usage[keep].t < (i64)threshold) {
                removed++;
            } else {
                keep++;
                b->usage[keep] = b->usage[i];
            }
        }
        const u32 rest = n - i;
        // The part not scanned, the newest quarter included, closes up behind the last entry kept.
        // The freed tail is then zeroed so that no stale entries travel in the headers.
        kqtx_memmove(&b->usage[keep + 1], &b->usage[i], rest * sizeof b->usage[0]);
        const u32 left = keep + 1 + rest;
        kqtx_memset(&b->usage[left], 0, (n - left) * sizeof b->usage[0]);
        n = left;
        // The threshold runs 600, 3000, 15000 and so on, so closely spaced entries go first and
        // wider gaps are touched only when the quota is still short.
        threshold = threshold > (1ull << 40) ? threshold : threshold * 5;
    }
    return n;
}

// A temperature entry describes a stretch of time, so it is merged with its neighbour where a
// usage entry would be dropped. Passes, quota and the untouched newest quarter work as in
// qtx_nvdata_thin_usage.
QTX_API u32 qtx_nvdata_merge_temps(qtx_nvdata_body *b, u32 n, u32 cap) {
    cap = min_u32(cap, QTX_NVDATA_TEMP_CAPACITY);
    n = min_u32(n, cap);
    const u32 quota = cap / 4;
    u32 merged = 0;
    u64 threshold = QTX_NVDATA_THIN_THRESHOLD;
    while (merged < quota && n > 1) {
        const u32 m = 3 * n / 4;
        u32 keep = 0, i = 1;
        for (; i < m && merged < quota; i++) {
            qtx_nvdata_temp_entry &k = b->temp[keep];
            const qtx_nvdata_temp_entry e = b->temp[i];
            // The combined length decides, and a merged entry goes on growing. Periods of 300, 200
            // and 200 become 500 after the first merge; the third would make 700, above 600, so it
            // starts a new entry.
            if ((u64)e.period + k.period < threshold) {
                merged++;
                // Taking the later end and the summed period makes the merged entry cover both
                // stretches without a gap.
                k.t = e.t;
                const u64 sum = (u64)k.period + e.period;
                k.period = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)sum;
                k.fpga_max = k.fpga_max > e.fpga_max ? k.fpga_max : e.fpga_max;
                k.board_max = k.board_max > e.board_max ? k.board_max : e.board_max;
                // Both averages weigh the same whatever their periods: 40 and 50 give 45. The
                // division rounds toward zero, unlike the shift in append_temp.
                k.fpga_avg = (i8)(((i32)k.fpga_avg + (i32)e.fpga_avg) / 2);
                k.board_avg = (i8)(((i32)k.board_avg + (i32)e.board_avg) / 2);
            } else {
                keep++;
                b->temp[keep] = e;
            }
        }
        const u32 rest = n - i;
        kqtx_memmove(&b->temp[keep + 1], &b->temp[i], rest * sizeof b->temp[0]);
        const u32 left = keep + 1 + rest;
        kqtx_memset(&b->temp[left], 0, (n - left) * sizeof b->temp[0]);
        n = left;
        threshold = threshold > (1ull << 40) ? threshold : threshold * 5;
    }
    return n;
}

// ---- life ----

QTX_API void qtx_nvdata_init_body(nexora_nand_device *dev, qtx_nvdata_body *b) {
    kqtx_memset(b, 0, sizeof *b);
    // During registration the record is already published with zero bases, so the body starts from
    // what the channel has counted so far. First use and target stay 0 here, for
    // first_use_and_target to fill.
    qtx_nvdata *nv = nv_of(dev);
    const u64 now = kqtx_get_seconds();
    b->magic = b->end_magic = QTX_NVDATA_MAGIC;
    b->sequence = 1;
    b->header_size = QTX_NVDATA_HEADER_SIZE;
    if (nv) {
        b->phys_written = running_written(dev, nv);
        b->phys_read = running_read(dev, nv);
    }
    b->origin = b->updated = now;
    b->usage_capacity = QTX_NVDATA_USAGE_CAPACITY;
    b->usage_entry_size = sizeof(qtx_nvdata_usage_entry);
    b->temp_capacity = QTX_NVDATA_TEMP_CAPACITY;
    b->temp_entry_size = sizeof(qtx_nvdata_temp_entry);
}

QTX_API u64 qtx_nvdata_default_target(nexora_nand_device *dev, u64 first_use) {
    const qtx_mid_settings *s = dev ? settings_of(dev) : nullptr;
    const u32 days = s ? s->rated_lifespan_days : 0;
    // The cast widens the product, which would wrap in 32 bits beyond 49,710 days. A rating of 0
    // days counts as none and takes the default lifespan.
    return first_use + (days ? (u64)days * kSecondsPerDay : QTX_NVDATA_DEFAULT_LIFESPAN_S);
}

QTX_API bool qtx_nvdata_body_valid(const qtx_nvdata_body *b) {
    // The upper 24 bits identify the record and the low byte is its version, so older versions
    // pass and the later checks depend on that byte.
    if ((b->magic >> 8) != QTX_NVDATA_MAGIC_BASE) return false;
    // An all-ones sequence would wrap to 0 at the next increment and rank below every other copy.
    if (b->sequence == ~0ull) return false;
    const u32 version = b->magic & 0xFF;
    if (b->phys_written > QTX_NVDATA_COUNTER_MAX || b->logical_written > QTX_NVDATA_COUNTER_MAX ||
        b->phys_read > QTX_NVDATA_COUNTER_MAX)
        return false;
    if (version >= 3 && b->logical_read > QTX_NVDATA_COUNTER_MAX) return false;
    if (version >= 4 && (b->flags & ~QTX_NVDATA_FLAGS_KNOWN)) return false;
    // When either magic carries a version of 2 or less, the table counts are not judged.
    if (version <= 2 || (b->end_magic & 0xFF) <= 2) return true;
    // Counts within their stored capacities, and within the room the body has for them.
    return b->usage_count <= b->usage_capacity && b->temp_count <= b->temp_capacity &&
           b->usage_count <= QTX_NVDATA_USAGE_CAPACITY && b->temp_count <= QTX_NVDATA_TEMP_CAPACITY;
}

QTX_API bool qtx_nvdata_valid(nexora_nand_device *dev) {
    qtx_nvdata *nv = nv_of(dev);
    // The body gets its magics during registration, before the lock exists, so accessors that lock
    // must ask qtx_nvdata_ready as well.
    return nv && nv->record && body_current(body_of(nv));
}

QTX_API bool qtx_nvdata_ready(nexora_nand_device *dev) {
    qtx_nvdata *nv = nv_of(dev);
    // The acquire pairs with the release at the end of qtx_nvdata_init: whoever sees 1 also sees
    // the filled body and the initialised lock.
    return nv && __atomic_load_n(&nv->ready, __ATOMIC_ACQUIRE);
}

QTX_API bool qtx_nvdata_upgraded(nexora_nand_device *dev) {
    qtx_nvdata *nv = nv_of(dev);
    return nv && nv->upgraded;
}

// Only a lack of memory fails registration. When no copy is found and no upgrade works, the device
// gets a fresh record and the result is still 0.
QTX_API int qtx_nvdata_init(nexora_nand_device *dev, int scan) {
    const char *name = name_of(dev);
    auto *nv = static_cast<qtx_nvdata *>(kqtx_malloc(sizeof(qtx_nvdata)));
    u8 *record = static_cast<u8 *>(kqtx_vmalloc(QTX_NVDATA_RECORD_BYTES));
    if (!nv || !record) {
        if (nv) kqtx_free(nv, sizeof *nv);
        if (record) kqtx_vfree(record, QTX_NVDATA_RECORD_BYTES);
        kqtx_print(kMsgNoMemory, name);
        return -ENOMEM;
    }
    kqtx_memset(nv, 0, sizeof *nv);
    kqtx_memset(record, 0, QTX_NVDATA_RECORD_BYTES);
    nv->record = record;
    // The pointer is published before the record is filled because qtx_nvdata_init_body finds the
    // bases through it. Until ready is set, other users get no further than storing a board
    // temperature.
    __atomic_store_n(&dev->nvdata, nv, __ATOMIC_RELEASE);
    qtx_nvdata_body *b = body_of(nv);
    nexora_channel *chan = dev->channel;

    bool adopt_it = false;
    if (!scan) {
        kqtx_print(kMsgSkipped, name);
        kqtx_print(kMsgInit, name);
        fresh_record(dev, nv);
        b->flags |= QTX_NVDATA_FLAG_SCAN_SKIPPED;
    } else {
        int rc = -2;
        // A pending upgrade goes straight to the older media. Otherwise the scan comes first, and
        // the upgrade is tried only if the scan fails and the settings have seen version 1.
        bool try_upgrade = chan && chan->upgrade_pending;
        if (!try_upgrade) {
            rc = qtx_nvdata_scan(dev, b, record);
            if (!rc) {
                adopt_it = true;
            } else {
                const qtx_mid_settings *s = settings_of(dev);
                try_upgrade = s && s->version1_seen;
            }
        }
        if (try_upgrade) {
            rc = upgrade(dev, nv);
            if (!rc) adopt_it = true;
        }
        if (!adopt_it) {
            // The error is printed only for a negative result on a channel whose map is present
            // and not dirty. The fresh record is made either way.
            if (rc < 0 && map_loaded(chan)) kqtx_print(kMsgNone, name);
            kqtx_print(kMsgInit, name);
            fresh_record(dev, nv);
        }
    }
    // No lock is needed up to here, since the users that would contend for the body are still
    // turned away by the ready check.
    if (adopt_it) adopt(dev, nv, b);
    first_use_and_target(dev, b);
    nexora_init_spin(&nv->lock, "qtx_nv_data");
    nv->lock_made = 1;
    // This store must stay last: it lets other threads take the lock and read the body.
    __atomic_store_n(&nv->ready, 1, __ATOMIC_RELEASE);
    return 0;
}

QTX_API void qtx_nvdata_free(nexora_nand_device *dev) {
    qtx_nvdata *nv = nv_of(dev);
    if (!nv) return;
    // Clearing the pointer first turns new callers away, but nobody who already holds it is waited
    // for, so the pipeline's users must have stopped before this call.
    __atomic_store_n(&dev->nvdata, nullptr, __ATOMIC_RELEASE);
    if (nv->record) kqtx_vfree(nv->record, QTX_NVDATA_RECORD_BYTES);
    if (nv->lock_made) nexora_destroy_spin(&nv->lock);
    kqtx_free(nv, sizeof *nv);
}

// ---- the header ----

QTX_API void qtx_nvdata_sample_history(nexora_nand_device *dev, int header_write) {
    qtx_nvdata *nv = nv_of(dev);
    if (!qtx_nvdata_ready(dev)) return;
    lock(nv);
    sample_locked(dev, nv, header_write);
    unlock(nv);
}

QTX_API void qtx_nvdata_stamp_header(nexora_nand_device *dev, void *header_record, int take_back) {
    qtx_nvdata *nv = nv_of(dev);
    if (!qtx_nvdata_ready(dev) || !header_record) return;
    u8 *h = static_cast<u8 *>(header_record);
    // The header being written decides: a record made fresh or taken from older media has no
    // format of its own yet, and is stamped from the first header on all the same.
    if (!carries_nvdata(record_version(h))) return;
    lock(nv);
    qtx_nvdata_body *b = body_of(nv);
    b->updated = kqtx_get_seconds();
    // The body goes into the header before any take-back, which copies the whole header over the
    // record; in the other order the record would lose its own body.
    kqtx_memcpy(h + QTX_NVDATA_BODY_OFFSET, b, QTX_NVDATA_BODY_BYTES);
    // A record without a format of its own takes the prefix of the first header it rides in.
    if (take_back || !carries_nvdata(record_version(nv->record)))
        kqtx_memcpy(nv->record, h, QTX_NVDATA_RECORD_BYTES);
    // The header keeps the old number and the record moves on, so successive headers carry rising
    // sequences and the newest copy can be told apart.
    b->sequence++;
    unlock(nv);
}

QTX_API void qtx_nvdata_header_fill(nexora_channel *chan, void *header_record, int format_header, int first) {
    nexora_nand_device *dev = chan ? chan->device : nullptr;
    if (!nv_of(dev)) return;
    // Sampling comes first so that the header carries current counters. The prefix is taken back
    // only from the first header of a format.
    qtx_nvdata_sample_history(dev, format_header);
    qtx_nvdata_stamp_header(dev, header_record, format_header && first);
}

// ---- accessors ----

QTX_API int qtx_nvdata_snapshot(nexora_nand_device *dev, void *buffer) {
    // A snapshot is also a sample: it may add history entries and it moves the updated time, but
    // not the sequence. The buffer must hold the full 16,028 bytes and be ordinary kernel memory,
    // as it is filled under a spin lock.
    if (!qtx_nvdata_valid(dev) || !qtx_nvdata_ready(dev)) return -2;
    qtx_nvdata *nv = nv_of(dev);
    lock(nv);
    sample_locked(dev, nv, 0);
    kqtx_memcpy(buffer, body_of(nv), QTX_NVDATA_BODY_BYTES);
    unlock(nv);
    return 0;
}

QTX_API int qtx_nvdata_set_active_history(nexora_nand_device *dev, const void *body) {
    // The body is checked in a copy of its own, so that what is taken is what was checked; at
    // 16 KB the copy is far too large for a driver stack.
    auto *copy = static_cast<qtx_nvdata_body *>(kqtx_malloc(sizeof(qtx_nvdata_body)));
    if (!copy) return -ENOMEM;
    kqtx_memcpy(copy, body, sizeof *copy);
    int rc = 0;
    qtx_nvdata *nv = nv_of(dev);
    if (!qtx_nvdata_body_valid(copy)) {
        rc = -EINVAL;
    } else if (!nv || !nv->record || !qtx_nvdata_ready(dev)) {
        kqtx_print(kMsgNullHistory, name_of(dev));
        rc = -EFAULT;
    } else {
        lock(nv);
        kqtx_memcpy(body_of(nv), copy, sizeof *copy);
        // The bases are set back by what the channel has already counted, so the running totals
        // continue from the new body's figures.
        nv->written_base = copy->phys_written - chan_written(dev);
        nv->read_base = copy->phys_read - chan_read(dev);
        unlock(nv);
    }
    kqtx_free(copy, sizeof *copy);
    return rc;
}

QTX_API int qtx_nvdata_update_counters(nexora_nand_device *dev, qtx_nvdata_counters *out) {
    if (!qtx_nvdata_ready(dev)) return -1;
    qtx_nvdata *nv = nv_of(dev);
    lock(nv);
    qtx_nvdata_body *b = body_of(nv);
    if (!body_current(b)) {
        unlock(nv);
        return -1;
    }
    // This refreshes the media counters and the attach time without adding history. The logical
    // figures are those the body last received, and on failure the output is left untouched.
    b->phys_written = running_written(dev, nv);
    b->phys_read = running_read(dev, nv);
    if (attached_log(dev, QTX_CLIENT_ATTACHED))
        b->attach_seconds = attach_seconds_at(nv, b, kqtx_get_seconds());
    out->origin = b->origin;
    out->phys_written = b->phys_written;
    out->logical_written = b->logical_written;
    out->phys_read = b->phys_read;
    out->logical_read = b->logical_read;
    out->attach_seconds = b->attach_seconds;
    out->target_time = b->target_time;
    out->first_use = b->first_use;
    unlock(nv);
    return 0;
}

QTX_API void qtx_nvdata_restore_counters(nexora_nand_device *dev) {
    qtx_nvdata *nv = nv_of(dev);
    qtx_device *d = dev ? attached_log(dev, QTX_CLIENT_ATTACHING) : nullptr;
    if (!qtx_nvdata_ready(dev) || !d) return;
    qtx_nvdata_body *b = body_of(nv);
    nexora_spin_lock(&d->stats_lock);
    // While attached, each sample copies the device's totals over the body's, so the device must
    // first be given the recorded ones. With 700 recorded and 20 written since, the next sample
    // stores 720 where it would otherwise store 20.
    d->stats.bytes_written = b->logical_written;
    d->stats.bytes_read = b->logical_read;
    nexora_spin_unlock(&d->stats_lock);
    nv->attach_base = b->attach_seconds;
    nv->attach_start = kqtx_get_seconds();
}

QTX_API int qtx_nvdata_get_summary(nexora_nand_device *dev, qtx_nvdata_summary *out) {
    // Clearing first means that an early failure hands back zeros. A record with no format also
    // returns -1, but with the other fields filled in.
    kqtx_memset(out, 0, sizeof *out);
    qtx_nvdata *nv = nv_of(dev);
    if (!nv || !nv->record || !qtx_nvdata_ready(dev)) return -1;
    lock(nv);
    const u8 *r = nv->record;
    const qtx_nvdata_body *b = body_of(nv);
    const u32 version = record_version(r);
    int rc = 0;
    if (version == QTX_NVDATA_HDR_VERSION_NONE) {
        out->format_version = 0;
        rc = -1;
    } else {
        out->format_version = (u16)version;
    }
    kqtx_memcpy(out->format_uuid, r + kHdrUuidAt, sizeof out->format_uuid);
    // Without a header of version 4 or later behind the record, the size comes from the settings
    // and the attached device, or is 0 where those are missing.
    if (!carries_nvdata(version)) {
        const qtx_mid_settings *s = settings_of(dev);
        out->sector_size = s ? s->sector_size : 0;
        nexora_channel *c = dev->channel;
        out->sector_count = c && c->client_device ? c->client_device->block_count : 0;
    } else {
        out->sector_size = kqtx_get_le32(r + kHdrSectorSizeAt);
        out->sector_count = kqtx_get_le64(r + kHdrSectorCountAt);
    }
    out->meter_reset = (b->flags & QTX_NVDATA_FLAG_METER_RESET) ? 1 : 0;
    out->scan_skipped = (b->flags & QTX_NVDATA_FLAG_SCAN_SKIPPED) ? 1 : 0;
    out->format_bit0 = r[kHdrFormatBitsAt] & 0x1;
    out->format_bit2 = (r[kHdrFormatBitsAt] >> 2) & 0x1;
    out->index_type = r[kHdrIndexTypeAt];
    const u32 features = kqtx_get_le16(r + kHdrFeaturesAt);
    out->ptrim = features & 0x1;
    out->atomic_writes = (features >> 1) & 0x1;
    unlock(nv);
    return rc;
}

QTX_API bool qtx_nvdata_test_flags(nexora_nand_device *dev, u32 mask) {
    if (!qtx_nvdata_valid(dev) || !qtx_nvdata_ready(dev)) return false;
    qtx_nvdata *nv = nv_of(dev);
    lock(nv);
    // Every bit of the mask must be set: flags 0x2 fail a mask of 0x6. A false result can also
    // mean that there is no usable record.
    const bool set = (body_of(nv)->flags & mask) == mask;
    unlock(nv);
    return set;
}

QTX_API int qtx_nvdata_set_flags(nexora_nand_device *dev, u32 mask) {
    if (!qtx_nvdata_valid(dev) || !qtx_nvdata_ready(dev)) return 0;
    qtx_nvdata *nv = nv_of(dev);
    lock(nv);
    // The change reaches the media with the next header stamped. Masks must stay within
    // QTX_NVDATA_FLAGS_KNOWN, because qtx_nvdata_body_valid rejects a current body with other bits
    // set.
    body_of(nv)->flags |= mask;
    unlock(nv);
    return 1;
}

QTX_API int qtx_nvdata_clear_flags(nexora_nand_device *dev, u32 mask) {
    if (!qtx_nvdata_valid(dev) || !qtx_nvdata_ready(dev)) return 0;
    qtx_nvdata *nv = nv_of(dev);
    lock(nv);
    body_of(nv)->flags &= ~mask;
    unlock(nv);
    return 1;
}

QTX_API bool qtx_nvdata_scan_skipped(nexora_nand_device *dev) { return qtx_nvdata_test_flags(dev, QTX_NVDATA_FLAG_SCAN_SKIPPED); }
QTX_API bool qtx_nvdata_meter_reset(nexora_nand_device *dev) { return qtx_nvdata_test_flags(dev, QTX_NVDATA_FLAG_METER_RESET); }
QTX_API void qtx_nvdata_mark_meter_reset(nexora_nand_device *dev) { qtx_nvdata_set_flags(dev, QTX_NVDATA_FLAG_METER_RESET); }

QTX_API u64 qtx_nvdata_get_target_time(nexora_nand_device *dev) {
    if (!qtx_nvdata_ready(dev)) return 0;
    qtx_nvdata *nv = nv_of(dev);
    lock(nv);
    const u64 t = body_of(nv)->target_time;
    unlock(nv);
    return t;
}

QTX_API int qtx_nvdata_set_target_time(nexora_nand_device *dev, u64 proposed) {
    if (!qtx_nvdata_ready(dev)) return 0;
    qtx_nvdata *nv = nv_of(dev);
    const u64 now = kqtx_get_seconds();
    lock(nv);
    qtx_nvdata_body *b = body_of(nv);
    int set = 0;
    // A proposal of 0 asks for the default target again, which needs a first use that lies in the
    // past.
    if (!proposed) {
        if (b->first_use && now > b->first_use) {
            b->target_time = qtx_nvdata_default_target(dev, b->first_use);
            set = 1;
        }
    } else if (proposed > b->first_use && proposed > now && proposed < now + QTX_NVDATA_TARGET_LIMIT_S) {
        // Both ends are exclusive: with the clock at 1,000,000,000 the latest accepted target is
        // 1,189,215,999. A refused proposal leaves the old target and returns 0.
        b->target_time = proposed;
        set = 1;
    }
    unlock(nv);
    return set;
}

QTX_API void qtx_nvdata_set_board_temp(nexora_nand_device *dev, i32 degrees) {
    qtx_nvdata *nv = nv_of(dev);
    // There is no ready check because the lock is not used, so a reading that arrives during
    // registration is kept. It enters the body at the next sample.
    if (nv) __atomic_store_n(&nv->board_temp_c, degrees, __ATOMIC_RELAXED);
}

QTX_API u64 qtx_nvdata_bytes_written(nexora_nand_device *dev) {
    if (!dev) return 0;
    if (!qtx_nvdata_ready(dev)) return chan_written(dev);
    qtx_nvdata *nv = nv_of(dev);
    // The lock keeps the base from being read while qtx_nvdata_set_active_history is replacing it
    // together with the body.
    lock(nv);
    const u64 w = running_written(dev, nv);
    unlock(nv);
    return w;
}
