// The log record: set-up and tear-down, the size figures, capacity and reserve accounting and log
// failure.
#include "store/log/log.h"

#include "agents/groom/gc.h"
#include "store/io/atomic.h"
#include "store/map/mblk.h"
#include "store/validity/bitarray.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"

#include "adapter/device.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "devkit/util.h"

namespace {

const char kMsgRange[] = QTX_INF "%s: setting channel range %s to [%u .. %u]\n";
const char kMsgNoLebs[] = QTX_ERR "%s: no mapped LEB on the channel for log %s\n";
const char kMsgFailed[] = QTX_ERR "%s:%s: log failed (software)\n";
const char kMsgWearWarning[] =
    QTX_INF "%s: WARNING: The Qelmora is close to wearing out - reduced-write mode is triggered when reserve is "
            "depleted.  Formatting to a smaller size will free up reserve.\n";
const char kGeometryText[] = "Existing geometry:";
// A cache or sparse device may name any LBA of the 48-bit space.
constexpr u64 kInflightSparseBlocks = 1ull << 48;

constexpr u32 kPage = 4096;
constexpr u32 kPacketHeader = 8;
constexpr u32 kOverheadBits = 8;  // the per-LEB-overhead mode keeps 8 of every k packets

// The sum is formed in 64 bits, so 32-bit arguments cannot wrap it. The divisor must not be zero,
// which callers check first. 16584 bytes in units of 4096 give 5.
u32 div_up(u64 a, u64 b) { return (u32)((a + b - 1) / b); }

// Keeping the low 16 bits bounds LEB numbers at 65534, so 65535 stays free to mean no LEB.
u32 channel_lebs(const nexora_channel *chan) { return chan->geom.num_erase_blocks & 0xFFFFu; }


// A geometry that gives no packet overhead falls back to 8 bytes, so sectors of 4096 bytes make
// packets of 4104.
u32 packet_header(const nexora_channel *chan) {
    return chan->geom.packet_overhead ? chan->geom.packet_overhead : kPacketHeader;
}

// The per-LEB-overhead geometry mode and its divisor: the channel keeps no such mode yet, so every
// LEB holds its plain packet count.
u32 overhead_divisor(const nexora_channel *) { return 0; }

// Whether the owning device serves writes. Without its device record, the log serves them once it
// runs.
bool device_serving(qtx_log *log) { return qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_RUNNING); }

void gc_check_high_water(qtx_log *log, u64 erased) { qtx_gc_check_high_water(log, erased); }
void gc_kick(qtx_log *log) { qtx_gc_kick(qtx_gc_of(log)); }

void state_destroy(qtx_state *s) {
    nexora_condvar_destroy(&s->cv);
    nexora_destroy_spin(&s->lock);
}

// Forces the state whatever it was. The store and the broadcast share the lock, so a waiter that
// tests the state under it cannot miss the change.
void set_state(qtx_state *s, u32 v) {
    nexora_spin_lock_irqsave(&s->lock);
    __atomic_store_n(&s->state, v, __ATOMIC_RELAXED);
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

void list_init(host_list *l) { l->next = l->prev = l; }

// Derives the three capacity limits, in packets, that qtx_log_check_reserve compares against. The
// format, the size figures and data_packets must be set before the call.
void compute_thresholds(qtx_log *log) {
    nexora_channel *chan = log->channel;
    const qtx_chan_geom &g = chan->geom;
    const u64 S = log->sizes.sector_size;
    u64 c = log->format.capacity;
    // This mode needs 8 more bytes per sector of capacity, rounded up to whole sectors: 1000000
    // sectors of 4096 bytes add 1954.
    if (log->format.fast_rescan == 1)
        c += (log->format.capacity * 8 + S - 1) / S;
    const i64 d0 = (i64)log->data_packets;
    const i64 n = (i64)channel_lebs(chan);
    const u64 w = g.warning_threshold;
    // Margins count in ten-thousandths on top of the needed capacity: a margin of 1000 puts the
    // limit at 1.1 times c.
    log->reduced_write_threshold = (10000 + (u64)g.reduced_write_margin) * c / 10000;
    log->readonly_threshold = (10000 + (u64)g.readonly_margin) * c / 10000;
    // The arithmetic is signed because few LEBs or a small D can take it below zero. With 1000
    // LEBs, an allowance of 500 and D = 1003, it is 1000 x 9500 x 1000 / 10000 - 2000 = 948000.
    i64 raw = n * (10000 - (i64)g.raw_allowance) * (d0 - 3) / 10000 - 2 * (d0 - 3);
    // The warning point lies between the reduced-write limit (w = 0) and raw (w = 10000). A limit
    // of 800000, raw of 948000 and w = 1000 give 814800. A negative result becomes 0 below, and
    // then the wear warning cannot trigger.
    i64 warn = ((i64)log->reduced_write_threshold * (10000 - (i64)w) + raw * (i64)w) / 10000;
    log->warn_threshold = warn > 0 ? (u64)warn : 0;
}

}  // namespace

QTX_API u32 qtx_eb_header_unit(nexora_channel *chan) { return chan->geom.ecc_chunk_size; }

// Works from the channel alone, without a log, so qtx_log_reserve_lebs can use it too.
QTX_API void qtx_log_compute_sizes(nexora_channel *chan, u32 sector_size, qtx_log_sizes *out) {
    const u32 x = qtx_eb_header_unit(chan);
    const u32 s = sector_size ? sector_size : chan->geom.sector_size;
    const u32 p = s + packet_header(chan);
    // With a unit of 4096 the area is 4096 + 5 x 4096 = 24576 bytes. A zero unit gives a zero area
    // instead of a division by zero.
    const u32 h = x ? x + x * div_up(QTX_EB_HEADER_RECORD_BYTES, x) : 0;
    // The summary takes whole packets, so it keeps the packet grid: packets of 4104 bytes need 3,
    // which is 12312 bytes.
    const u32 l85 = p ? p * div_up(QTX_LEB_SUMMARY_MIN_BYTES, p) : 0;
    out->header_bytes = out->header_bytes2 = h;
    out->summary_bytes = out->summary_bytes2 = l85;
    out->sector_size = s;
    out->packet_size = p;
    out->mblk_bytes = QTX_LOG_MBLK_BYTES;
    out->mblk_entry_bytes = QTX_LOG_MBLK_BYTES + packet_header(chan);
}

QTX_API u32 qtx_log_data_packets(nexora_channel *chan, const qtx_log_sizes *sizes) {
    const u64 y = chan->geom.block_max_bytes;
    const u64 overhead = (u64)sizes->header_bytes + sizes->summary_bytes;
    // The subtraction below is unsigned and would wrap for a LEB no larger than its overhead, so
    // such a LEB holds 0 packets.
    if (!sizes->packet_size || y <= overhead)
        return 0;
    // A LEB of 1048576 bytes less 24576 and 12312 leaves room for 246 packets of 4104; the rest
    // stays unused.
    return (u32)((y - overhead) / sizes->packet_size);
}

QTX_API void qtx_log_print_geometry(const void *, const void *, const char *, const char *) {}

// Returns 0 or a negative error. The LEB array stays the caller's: the log keeps the pointer and
// qtx_log_destroy does not free it. The format is copied. A failure in step 7 tears down through
// qtx_log_destroy, so the caller has nothing of the log's to undo.
QTX_API int qtx_log_init(qtx_log *log, const char *name, nexora_channel *chan, qtx_leb *lebs,
                         const qtx_log_format *format, qtx_device *device) {
    // Teardown after a partial init depends on this: pointers not reached yet are null and are
    // skipped.
    kqtx_memset(log, 0, sizeof *log);
    // 1. The range of mapped LEBs. A channel without one would wrap the 16-bit count.
    const u32 n = channel_lebs(chan);
    u32 first = QTX_LEB_NONE, last = 0;
    for (u32 l = 0; l < n; l++)
        if (qtx_leb_is_mapped(chan, (u16)l)) {
            first = l;
            break;
        }
    // Runs from n - 1 down to 1. LEB 0 needs no test, because last already starts at 0.
    for (u32 l = n; l-- > 1;)
        if (qtx_leb_is_mapped(chan, (u16)l)) {
            last = l;
            break;
        }
    // Leaves before the channel pointer is set, so a later qtx_log_destroy returns at once.
    if (first == QTX_LEB_NONE) {
        kqtx_print(kMsgNoLebs, qtx_chan_name(chan), name ? name : "");
        return -ENODEV;
    }
    if (last < first)
        last = first;

    // 2.
    log->device = device;
    // Copies at most 31 bytes; the last byte stays zero from the memset and ends a longer name.
    if (name)
        kqtx_strncpy(log->name, name, QTX_LOG_NAME_BYTES - 1);
    log->format = *format;
    log->lebs = lebs;
    log->first_leb = (u16)first;
    // The range is inclusive and counts unmapped LEBs inside it: first 2 and last 9 give 8.
    log->leb_count = (u16)(last - first + 1);
    nexora_init_spin(&log->leb_lock, "qtx_leb");
    nexora_init_spin(&log->eb_maint_lock, "qtx_eb_maintainence");
    nexora_init_spin(&log->cachebits_lock, "cachebits");
    nexora_condvar_init(&log->leb_avail, "qtx_leb_avail_cv");
    list_init(&log->vbm_writer.notes);
    list_init(&log->vbm_writer.free_reqs);
    // From here on qtx_log_destroy does its full work, since it takes a null channel as nothing to
    // tear down.
    log->channel = chan;
    __atomic_store_n(&chan->client_device, device, __ATOMIC_RELEASE);
    qtx_chan_set_client(chan, &qtx_log_client_ops, log);

    // 3.
    qtx_log_compute_sizes(chan, format->sector_size, &log->sizes);
    const qtx_log_sizes &z = log->sizes;
    // Each 64-bit argument packs two figures, the first named in the low 32 bits.
    qtx_chan_set_limits(chan, (u64)z.header_bytes | (u64)z.summary_bytes << 32,
                        (u64)z.sector_size | (u64)z.packet_size << 32);
    qtx_log_order_init(&log->note, chan, &log->sizes);

    // 4.
    log->data_packets = qtx_log_data_packets(chan, &log->sizes);
    // The extra index keeps a LEB's end apart from the next LEB's start. With D = 246, the end of
    // LEB 1 is position 509 and packet 0 of LEB 2 is 510.
    log->stride = log->data_packets + 1;
    // Equals qtx_log_position_make for the last packet of the last LEB: D = 246 and last = 9 give
    // 245 + 2223 + 16 = 2484.
    log->last_position = (u64)log->data_packets - 1 + (u64)log->stride * last + QTX_LOG_POSITION_BASE;
    qtx_state_init(&log->state, QTX_LOG_SETUP, "qtx_log_state");

    // 5.
    compute_thresholds(log);

    // 6.
    qtx_log_print_geometry(&chan->geom, &chan->geom, qtx_log_dev_name(log), kGeometryText);
    kqtx_print(kMsgRange, qtx_log_dev_name(log), log->name, first, last);
    // Zero is a real LEB number, so the zeroed record would name LEB 0 in these fields until they
    // are set to none.
    log->head = log->tail = QTX_LEB_NONE;
    log->erased_head = log->erased_tail = QTX_LEB_NONE;
    log->reclaim_leb = QTX_LEB_NONE;
    log->groom_leb = QTX_LEB_NONE;
    log->last_mblk_leb = QTX_LEB_NONE;
    log->vbm_writer.cursor_leb = QTX_LEB_NONE;

    // 7. The in-flight table covers every LBA a cache or sparse device can name, else the formatted
    // capacity; then the metadata block cache, the log's own buffers, the validity bitmap and,
    // with atomic writes on, the atomic-write contexts.
    int rc = qtx_inflight_init(&log->inflight,
                               (log->format.cache || log->format.sparse) ? kInflightSparseBlocks : log->format.capacity);
    if (rc) {
        qtx_log_destroy(log);
        return rc;
    }
    rc = qtx_mblk_cache_init(log);
    if (rc) {
        qtx_log_destroy(log);
        return rc;
    }
    log->page_buf_bytes = chan->geom.page_size;
    rc = kqtx_sgl_alloc_nvec(nexora_nand_get_pci_dev(chan->device), -1, &log->sgl,
                                 log->page_buf_bytes / kPage + 2);
    if (rc) {
        // Teardown then skips the list, whatever the failed call left in the pointer.
        log->sgl = nullptr;
        qtx_log_destroy(log);
        return rc;
    }
    // The free in qtx_log_destroy passes page_buf_bytes again, so that field must not change while
    // the buffer lives.
    log->page_buf = static_cast<u8 *>(kqtx_vmalloc(log->page_buf_bytes));
    if (!log->page_buf) {
        qtx_log_destroy(log);
        return -ENOMEM;
    }
    // The bitmap record is held in a local until its init succeeds. On failure it is freed here,
    // and teardown does not run qtx_vbm_destroy on a half-built record.
    auto *vbm = static_cast<qtx_vbm *>(kqtx_malloc(sizeof(qtx_vbm)));
    if (!vbm) {
        qtx_log_destroy(log);
        return -ENOMEM;
    }
    rc = qtx_vbm_init(vbm, log, log->first_leb, log->leb_count);
    if (rc) {
        kqtx_free(vbm, sizeof *vbm);
        qtx_log_destroy(log);
        return rc;
    }
    log->vbm = vbm;
    if (log->format.atomic_writes) {
        rc = qtx_atomic_reqs_create(log);
        if (rc) {
            qtx_log_destroy(log);
            return rc;
        }
    }
    // The page is owned through its frame number, with 0 meaning none; the address below is only a
    // view of it and is not freed separately.
    log->vbm_pad_pfn = kqtx_alloc_0_page(0);
    if (!log->vbm_pad_pfn) {
        qtx_log_destroy(log);
        return -ENOMEM;
    }
    log->vbm_pad_page = kqtx_page_address(log->vbm_pad_pfn);
    return 0;
}

// Undoes qtx_log_init, whether it finished or stopped in step 7. Clearing the channel at the end
// makes a second call do nothing. The LEB array is left to its owner.
QTX_API void qtx_log_destroy(qtx_log *log) {
    nexora_channel *chan = log->channel;
    if (!chan)
        return;
    // A validity note still in flight when the store stopped left the writer's slots with the
    // log; by now the channel has completed or failed every request, so they go with it.
    if (log->vbm_writer.slots)
        qtx_vbm_note_stop(log);
    if (log->vbm_pad_pfn)
        kqtx_free_page(log->vbm_pad_pfn);
    log->vbm_pad_pfn = 0;
    log->vbm_pad_page = nullptr;
    // The destager's removal digests are freed by detach, after the destager has stopped.
    qtx_atomic_reqs_destroy(log);
    qtx_atomic_note_free(log);
    // The channel's append point is withdrawn while the log's records still exist, so the channel
    // does not keep a write position from a log that is gone.
    if (chan->flush && chan->flush->write_pos.leb != QTX_LEB_NONE)
        qtx_ll_set_append_point(chan, qtx_log_addr_make(QTX_LEB_NONE, 0), nullptr);
    if (log->sgl)
        kqtx_sgl_destroy(log->sgl);
    log->sgl = nullptr;
    if (log->page_buf)
        kqtx_vfree(log->page_buf, log->page_buf_bytes);
    log->page_buf = nullptr;
    log->callbacks = nullptr;
    // The valid bits are leaves of the metadata block cache, which goes last.
    qtx_sparse_bitmap_destroy(&log->valid_bits);
    if (log->vbm) {
        qtx_vbm_destroy(log->vbm);
        kqtx_free(log->vbm, sizeof *log->vbm);
        log->vbm = nullptr;
    }
    qtx_log_order_free(log);
    nexora_destroy_spin(&log->leb_lock);
    nexora_condvar_destroy(&log->leb_avail);
    nexora_destroy_spin(&log->eb_maint_lock);
    nexora_destroy_spin(&log->cachebits_lock);
    // Wakes waiters on the state before its condition variable and lock are destroyed.
    set_state(&log->state, QTX_LOG_SETUP);
    state_destroy(&log->state);
    qtx_inflight_destroy(&log->inflight);
    qtx_mblk_cache_free(log);
    // Unregisters only this log; a client registered in its place is left alone.
    if (qtx_chan_log(chan) == log)
        qtx_chan_set_client(chan, nullptr, nullptr);
    log->channel = nullptr;
}

// The table is kept by pointer, so it must outlive its use by the log. Null is allowed: failure
// then prints a message and the reserve hooks are skipped.
QTX_API void qtx_log_set_callbacks(qtx_log *log, const qtx_log_callbacks *table) { log->callbacks = table; }

// Moves the log to its unrecoverable state and passes the failure on to the groomer, the channel's
// client state and the device's hook. It returns 0 in each case; reason, a and b go to the hook
// unread.
QTX_API int qtx_log_fail(qtx_log *log, int reason, u64 a, u64 b) {
    // Counted before the state changes, so whoever sees the failed state and waits on this count
    // also waits for this call.
    __atomic_add_fetch(&log->failing, 1u, __ATOMIC_SEQ_CST);
    u32 old = 0;
    nexora_spin_lock_irqsave(&log->state.lock);
    // The old state is read and replaced under one lock, so of several calls racing to fail the
    // log one finds it not yet failed and goes on.
    old = __atomic_load_n(&log->state.state, __ATOMIC_RELAXED);
    __atomic_store_n(&log->state.state, (u32)QTX_LOG_UNRECOVERABLE_ERROR, __ATOMIC_RELAXED);
    if (old != QTX_LOG_UNRECOVERABLE_ERROR)
        nexora_condvar_broadcast(&log->state.cv);
    nexora_spin_unlock_irqrestore(&log->state.lock);
    // A repeated failure only counts itself out: no second kick, client state change or hook call.
    if (old == QTX_LOG_UNRECOVERABLE_ERROR) {
        __atomic_sub_fetch(&log->failing, 1u, __ATOMIC_SEQ_CST);
        return 0;
    }
    // A log that fails in one of these attach states does not have its groomer kicked.
    const bool early = old == QTX_LOG_SETUP || old == QTX_LOG_READING_EBS || old == QTX_LOG_LINKING_EBS ||
                       old == QTX_LOG_SCANNING;
    set_state(&log->state, QTX_LOG_UNRECOVERABLE_ERROR);
    if (!early)
        gc_kick(log);
    nexora_channel *chan = log->channel;
    // Taken after the log's own state lock is released, so the two locks are not nested here.
    nexora_spin_lock_irqsave(&chan->client_state.lock);
    __atomic_store_n(&chan->client_state.state, (u32)QTX_CLIENT_FAILED, __ATOMIC_RELAXED);
    nexora_condvar_broadcast(&chan->client_state.cv);
    nexora_spin_unlock_irqrestore(&chan->client_state.lock);
    const qtx_log_callbacks *cb = log->callbacks;
    if (cb && cb->failed)
        cb->failed(log, reason, a, b);
    else
        kqtx_print(kMsgFailed, qtx_log_dev_name(log), log->name);
    __atomic_sub_fetch(&log->failing, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

// ---- counts and capacity ----

QTX_API u32 qtx_log_free_lebs(qtx_log *log) { return log->ring_count; }
// Takes no lock, so a caller that needs both counts from the same moment must hold leb_lock.
QTX_API u32 qtx_log_used_lebs(qtx_log *log) { return log->ring_count + log->erased_count; }

// Each output may be null and is then skipped. Only the usable count costs a walk over the log's
// range, leaving out retired and useless LEBs.
QTX_API void qtx_log_leb_counts(qtx_log *log, u32 *usable, u32 *in_use, u32 *ring) {
    if (usable) {
        u32 u = 0;
        for (u32 i = 0; i < log->leb_count; i++) {
            const u32 s = qtx_leb_func_state(&log->lebs[log->first_leb + i]);
            if (s != QTX_LEB_FUNC_RETIRED && s != QTX_LEB_FUNC_USELESS)
                u++;
        }
        *usable = u;
    }
    if (in_use)
        *in_use = qtx_log_used_lebs(log);
    if (ring)
        *ring = qtx_log_free_lebs(log);
}

QTX_API u32 qtx_log_leb_packets(qtx_log *log, u16 leb) {
    nexora_channel *chan = log->channel;
    // The result is used as a size in bytes here, whatever the called function's name says:
    // offsets and header bytes are taken from it.
    const i64 size = qtx_chan_leb_pages(chan, leb);
    const i64 a = chan->geom.log_first_offset, b = chan->geom.log_end_free, c = chan->geom.log_granule;
    const i64 P = log->sizes.packet_size;
    if (!c || !P)
        return 0;
    const i64 room = size - a - b;
    // Only whole granules after the first offset count. A size of 1048576 with a = 4096, b = 8192
    // and c = 16384 has 63 granules; less a header of 24576 that leaves 1011712 bytes, or 246
    // packets of 4104. The signed type lets a LEB that is too short come out as 0 packets.
    const i64 usable = a + c * (room > 0 ? room / c : 0) - log->sizes.header_bytes;
    return usable > 0 ? (u32)(usable / P) : 0;
}

QTX_API u64 qtx_log_leb_capacity(qtx_log *log, u16 leb) {
    u64 packets = qtx_log_leb_packets(log, leb);
    const u32 k = overhead_divisor(log->channel);
    if (k)
        packets -= (packets * kOverheadBits + k - 1) / k;
    return packets;
}

QTX_API u64 qtx_log_scaled_capacity(qtx_log *log) {
    u64 t = log->ring_packets + log->erased_packets;
    const u32 k = overhead_divisor(log->channel);
    if (k > kOverheadBits)
        t = t * k / (k - kOverheadBits);
    return t;
}

// Returns packets, not LEBs, summed over the channel's LEBs that are not unusable. It needs no
// log, so it covers the whole channel rather than one log's range.
QTX_API u64 qtx_log_reserve_lebs(nexora_channel *chan, u32 sector_size) {
    qtx_log_sizes z;
    qtx_log_compute_sizes(chan, sector_size, &z);
    const i64 v = z.packet_size;
    if (!v)
        return 0;
    u64 sum = 0;
    const u32 n = channel_lebs(chan);
    for (u32 l = 0; l < n; l++) {
        if (qtx_leb_is_unusable(chan, (u16)l))
            continue;
        const i64 size = qtx_chan_leb_pages(chan, (u16)l);
        const i64 r = (size - (i64)z.header_bytes - (i64)z.summary_bytes) / v;
        // A LEB smaller than its header and summary gives a zero or negative figure and must not
        // reduce the sum.
        if (r > 0)
            sum += (u64)r;
    }
    return sum;
}

// Makes two separate checks: total capacity against the wear limits, which cache devices skip, and
// erased space against what the next checkpoint needs.
QTX_API void qtx_log_check_reserve(qtx_log *log) {
    nexora_channel *chan = log->channel;
    if (!log->format.cache) {
        const u64 t = qtx_log_scaled_capacity(log);
        const qtx_client_ops *ops = qtx_chan_client_ops(chan);
        // The most serious limit is tested first, so one call raises at most one event. Events
        // repeat on each call while capacity stays low, whereas the wear warning is printed once
        // per log.
        if (t < log->readonly_threshold) {
            if (ops && ops->event)
                ops->event(chan, 1, 5);
        } else if (t < log->reduced_write_threshold) {
            if (ops && ops->event)
                ops->event(chan, 0, 5);
        } else if (t < log->warn_threshold && !log->wear_warned) {
            kqtx_print(kMsgWearWarning, qtx_log_dev_name(log));
            log->wear_warned = 1;
        }
    }
    gc_check_high_water(log, log->erased_packets);
    // Until the log runs, the low-reserve flag keeps its value and neither reserve hook is called.
    if (!device_serving(log))
        return;
    // Every cached metadata block is written at the next checkpoint.
    const u64 need = qtx_mblk_count(log) * qtx_mblk_sectors_per_block(log) + 5ull * log->data_packets;
    const qtx_log_callbacks *cb = log->callbacks;
    // With 1000 metadata blocks of one sector and D = 246, the need is 1000 + 1230 = 2230 packets:
    // 2230 erased packets count as low, 2231 as restored.
    if (log->erased_packets <= need) {
        // The bit is changed before the hook is looked up, so it follows the reserve even without
        // a hook. A hook runs only when the bit flips, not on each call.
        if (!kqtx_test_and_set_bit(QTX_LOG_FLAG_RESERVE_LOW_BIT, &log->flags) && cb && cb->reserve_low)
            cb->reserve_low(log);
    } else if (kqtx_test_and_clear_bit(QTX_LOG_FLAG_RESERVE_LOW_BIT, &log->flags) && cb && cb->reserve_restored) {
        cb->reserve_restored(log);
    }
}
