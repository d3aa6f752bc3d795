// The destager's thread, its range buffers and what the cache layer and the store call of it.
//
// Locks: a LEB's "bitmap_data_lock" and the log's "qtx_leb" come before "qtx_dstg" (buffers, reads
// and LEB fields); "qtx_dstgq" (the at-layer and returned queues) and "qtx_dstg_lk" (the waits and
// events, with "qtx_dstg_cv") are taken inside it and never around it. The forward-map updates
// and the calls into the cache layer are made holding none of them.
//
// The media reads are asynchronous: the thread submits them with the ten requests it keeps, and
// each read's completion (in the pipeline's completion context) fills the entries it was for. A
// buffer with reads in flight is never handed over, given up or relabelled: the thread waits for
// them first.
#include "agents/destage/destager.h"

#include "agents/groom/gc.h"
#include "channel/builders.h"
#include "channel/flush.h"
#include "channel/submit.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/bdev/cache.h"
#include "store/device.h"
#include "store/io/write.h"
#include "store/log/entries.h"
#include "store/log/log.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "store/vsu/vsu.h"

namespace {

const char kMsgCleanFailed[] = QTX_ERR "%s: destager error %d during clean of dirty data\n";
const char kMsgReadFailed[] = QTX_ERR "%s: destager error %d during read of dirty data on eb %d\n";
const char kMsgDitchFailed[] = QTX_ERR "%s: Destager failed to ditch sectors for range start %lu len %lu (%d)\n";
const char kMsgVsuFailed[] = QTX_ERR "%s: Destager failed to update VSU accounting: %d\n";
const char kMsgDitchOdd[] = QTX_ERR "destager failed to ditch\n";
const char kMsgMarkFailed[] = QTX_ERR "destager failed to clean\n";
const char kMsgOutside[] = QTX_ERR "%s: enumeratin range points to an erase block outside of log: %d\n";
const char kMsgNoEnd[] = QTX_ERR "%s: failed to get end packet for enumeration range\n";

// Waits: reasons not to work.
constexpr u64 kWaitNoRead = 0x01;
constexpr u64 kWaitNoBuffer = 0x02;
constexpr u64 kWaitNoRequest = 0x04;
constexpr u64 kWaitPacing = 0x20;
constexpr u64 kWaitReads = 0x10;
constexpr u64 kWaitLayerFull = 0x40;
// Events.
constexpr u64 kEvStop = 0x01;
constexpr u64 kEvExited = 0x02;
constexpr u64 kEvReady = 0x04;
constexpr u64 kEvGroomer = 0x08;
constexpr u64 kEvReturned = 0x10;

// LEB states.
enum : u32 { kIdle = 0, kChosen, kReading, kRead, kYielded, kFinished };

// Where a buffer is.
enum : u8 { kFree = 0, kCurrent, kReady, kAtLayer, kReturned };

constexpr u64 kIdleWaitUsec = 20000000ull;
constexpr u64 kEmptyWalkUsec = 1000000ull;
// Packets one media read takes at most; a read stays inside one validity-bitmap chunk.
constexpr u32 kReadPackets = 64;
// The requests the destager keeps for its reads.
constexpr u32 kReads = QTX_DESTAGE_BUFFERS;
constexpr u32 kVbmChunk = 32768;
// An entry whose read has not completed yet.
constexpr u64 kLbaPending = QTX_DESTAGE_LBA_NONE - 1;
constexpr u32 kDestagedReason = QTX_EBCOUNT_RM_DESTAGED;

}  // namespace

// One of the destager's reads: its request, the raw packets it brings, and the entries of the
// buffer they go to.
struct qtx_destage_read {
    qtx_destager *owner;
    nexora_ioctx *ctx;
    u8 *scratch;
    qtx_destage_buffer *buffer;
    u16 leb;
    u32 first_entry, count;
};

struct qtx_destager {
    qtx_log *log;
    qtx_device *dev;
    qtx_destage_buffer buffers[QTX_DESTAGE_BUFFERS];
    // Under "qtx_dstg": the free and ready queues (first in, first out) and the current buffer.
    qtx_destage_buffer *free_q[QTX_DESTAGE_BUFFERS];
    u32 free_count;
    qtx_destage_buffer *current;
    qtx_destage_buffer *ready_q[QTX_DESTAGE_BUFFERS];
    u32 ready_count;
    // Under "qtx_dstgq".
    qtx_destage_buffer *returned_q[QTX_DESTAGE_BUFFERS];
    u32 returned_count;
    u32 layer_count;

    volatile u16 leb;
    u64 leb_seq;
    volatile u16 groomer_leb;
    u32 hops;
    u32 cursor, end;
    volatile u32 dstate;
    u8 last_handed;
    volatile u64 packets_done;
    qtx_destage_request *job;
    u64 delay, next_at;
    u32 layer_hint;
    u32 per_buffer;
    u64 leb_started;
    volatile u64 total_sectors;

    // The cached state block.
    qtx_mblk *block;
    u16 block_leb;
    u32 block_chunk;
    u64 block_seq;

    nexora_spinlock lock;   // "qtx_dstg"
    nexora_spinlock qlock;  // "qtx_dstgq"
    nexora_spinlock wlock;  // "qtx_dstg_lk"
    nexora_condvar cv;      // "qtx_dstg_cv"
    u64 waits;
    u64 events;

    // Under "qtx_dstg": the reads, and those free to be submitted.
    qtx_destage_read reads[kReads];
    qtx_destage_read *read_free[kReads];
    u32 read_free_count;
    u32 scratch_bytes;      // one read's raw packets
    u8 thread_made;
};

namespace {

qtx_destager *of(qtx_log *log) { return log ? __atomic_load_n(&log->destager, __ATOMIC_ACQUIRE) : nullptr; }
qtx_destager *of(qtx_device *dev) { return dev ? of(&dev->log) : nullptr; }

const char *dev_name(qtx_destager *d) {
    return d->dev && d->dev->name[0] ? d->dev->name : qtx_log_dev_name(d->log);
}

u64 now_usec() { return nexora_getmicrotime(); }
template <typename T> T load(const T *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// ---- waits and events ----
void set_wait(qtx_destager *d, u64 w) {
    nexora_spin_lock(&d->wlock);
    d->waits |= w;
    nexora_spin_unlock(&d->wlock);
}
void clear_wait(qtx_destager *d, u64 w) {
    nexora_spin_lock(&d->wlock);
    d->waits &= ~w;
    nexora_condvar_broadcast(&d->cv);
    nexora_spin_unlock(&d->wlock);
}
void raise(qtx_destager *d, u64 e) {
    nexora_spin_lock(&d->wlock);
    d->events |= e;
    nexora_condvar_broadcast(&d->cv);
    nexora_spin_unlock(&d->wlock);
}
bool take_event(qtx_destager *d, u64 e) {
    nexora_spin_lock(&d->wlock);
    const bool was = (d->events & e) != 0;
    d->events &= ~e;
    nexora_spin_unlock(&d->wlock);
    return was;
}
bool pending(qtx_destager *d) {
    nexora_spin_lock(&d->wlock);
    const bool any = (d->events & ~kEvExited) != 0;
    nexora_spin_unlock(&d->wlock);
    return any;
}
// The LEB fields changed: a groomer waiting for the destager to move off its LEB looks again.
void poke(qtx_destager *d) {
    nexora_spin_lock(&d->wlock);
    nexora_condvar_broadcast(&d->cv);
    nexora_spin_unlock(&d->wlock);
}

// ---- the cache layer's slots ----
qtx_destage_hand_fn hand_slot() { return reinterpret_cast<qtx_destage_hand_fn>(qtx_cache_destage_handler(1)); }
void call_req_slot(qtx_destager *d, u32 slot, qtx_destage_request *r) {
    auto fn = reinterpret_cast<qtx_destage_req_fn>(qtx_cache_destage_handler(slot));
    if (fn && r)
        fn(d->dev, r);
}

// ---- buffers (under "qtx_dstg") ----
void reset_buffer(qtx_destage_buffer *b) {
    b->entries = 0;
    b->first_packet = b->last_packet = 0;
    b->leb = QTX_LEB_NONE;
    b->leb_seq = 0;
    b->last = 0;
    b->request = nullptr;
}
void put_free(qtx_destager *d, qtx_destage_buffer *b) {
    reset_buffer(b);
    __atomic_store_n(&b->where, (u8)kFree, __ATOMIC_SEQ_CST);
    d->free_q[d->free_count++] = b;
}
qtx_destage_buffer *take_free(qtx_destager *d) {
    if (!d->free_count)
        return nullptr;
    qtx_destage_buffer *b = d->free_q[0];
    for (u32 i = 1; i < d->free_count; i++) d->free_q[i - 1] = d->free_q[i];
    d->free_count--;
    return b;
}
void queue_ready(qtx_destager *d, qtx_destage_buffer *b) {
    __atomic_store_n(&b->where, (u8)kReady, __ATOMIC_SEQ_CST);
    d->ready_q[d->ready_count++] = b;
    if (d->current == b)
        d->current = nullptr;
}
void label(qtx_destager *d, qtx_destage_buffer *b) {
    b->leb = d->leb;
    b->leb_seq = d->leb_seq;
    b->request = d->job;
}

// ---- the LEB's state blocks ----
void drop_block(qtx_destager *d) {
    if (d->block)
        qtx_mblk_put(d->log, d->block);
    d->block = nullptr;
}
// The state block of a chunk, cached while the LEB, its sequence number and the chunk stay.
int state_block(qtx_destager *d, u16 leb, u32 chunk, int mode, qtx_mblk **out) {
    qtx_log *log = d->log;
    const u64 seq = log->lebs[leb].sequence;
    if (!d->block || d->block_leb != leb || d->block_chunk != chunk || d->block_seq != seq) {
        drop_block(d);
        qtx_mblk *b = nullptr;
        if (int rc = qtx_ebcount_block(&b, log, leb, chunk, mode))
            return rc;
        d->block = b;
        d->block_leb = leb;
        d->block_chunk = chunk;
        d->block_seq = seq;
    }
    *out = d->block;
    return 0;
}

// The run of packets from `packet` (at most `max`) whose dirty bit is the same as the first's:
// positive for dirty packets, negative for clean ones. A chunk whose states were never recorded
// holds no dirty packet.
i32 dirty_run(qtx_destager *d, u16 leb, u32 packet, u32 max) {
    qtx_log *log = d->log;
    u32 in_chunk, offset, chunk, base;
    qtx_ebcount_split_chunk(packet, qtx_log_leb_packets(log, leb), &in_chunk, &offset, &chunk, &base);
    if (offset >= in_chunk)
        return -(i32)max;
    const u32 room = in_chunk - offset;
    const u32 n = max < room ? max : room;
    qtx_mblk *b = nullptr;
    if (state_block(d, leb, chunk, QTX_MBLK_LOOKUP, &b))
        return -(i32)n;
    u8 *data = qtx_mblk_get(b);
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&l->bitmap_lock);
    u32 state = 0;
    const u32 run = qtx_ebcount_nibble_test(data, offset, &state, n, QTX_EBCOUNT_DIRTY, 1);
    nexora_spin_unlock(&l->bitmap_lock);
    qtx_mblk_release(log, b, &data);
    const u32 r = run ? run : 1;
    return (state & QTX_EBCOUNT_DIRTY) ? (i32)r : -(i32)r;
}

// Clears the dirty bit of the LEB's valid packets [packet, packet + count), under the LEB's
// "bitmap_data_lock" (the caller's), counting the moves into `digest`. A packet whose valid bit
// is gone was removed already, and its state counts no more: it is left alone.
int mark_clean_locked(qtx_destager *d, u16 leb, u32 packet, u32 count, u64 *digest, u32 *cleaned) {
    qtx_log *log = d->log;
    const u32 packets = qtx_log_leb_packets(log, leb);
    while (count) {
        u32 in_chunk, offset, chunk, base;
        qtx_ebcount_split_chunk(packet, packets, &in_chunk, &offset, &chunk, &base);
        if (offset >= in_chunk)
            return -ERANGE;
        const u32 m = count < in_chunk - offset ? count : in_chunk - offset;
        qtx_mblk *b = d->block;
        if (!b || d->block_leb != leb || d->block_chunk != chunk || d->block_seq != log->lebs[leb].sequence)
            return -EAGAIN;  // the caller fetches the block outside the lock
        u8 *data = qtx_mblk_get(b);
        for (u32 i = 0; i < m;) {
            u32 run = 1;
            const int valid = qtx_vbm_test_bit(log, leb, packet + i);
            while (i + run < m && qtx_vbm_test_bit(log, leb, packet + i + run) == valid) run++;
            if (valid == 1) {
                u64 before[QTX_EBCOUNT_STATES];
                for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) before[s] = digest[s];
                qtx_ebcount_clear_run(data, offset + i, run, digest);
                // Each state that lost its dirty bit moved one count to a clean value.
                u64 moved = 0;
                for (u32 s = 0; s < QTX_EBCOUNT_STATES; s += 2) moved += digest[s] - before[s];
                *cleaned += (u32)moved;
            }
            i += run;
        }
        qtx_mblk_mark_dirty(b);
        qtx_mblk_release(log, b, &data);
        packet += m;
        count -= m;
    }
    return 0;
}

// Marks [packet, packet + count) of one LEB clean and books the moves into the LEB's and the
// log's digests: 0 or the error.
int mark_clean(qtx_destager *d, u16 leb, u32 packet, u32 count, u32 *cleaned) {
    qtx_log *log = d->log;
    const u32 packets = qtx_log_leb_packets(log, leb);
    if (packet >= packets || count > packets - packet)
        return -ERANGE;
    qtx_leb *l = &log->lebs[leb];
    while (count) {
        u32 in_chunk, offset, chunk, base;
        qtx_ebcount_split_chunk(packet, packets, &in_chunk, &offset, &chunk, &base);
        const u32 m = count < in_chunk - offset ? count : in_chunk - offset;
        qtx_mblk *b = nullptr;
        if (int rc = state_block(d, leb, chunk, QTX_MBLK_LOOKUP, &b))
            return rc == -ENOENT ? 0 : rc;  // no states recorded: nothing is dirty
        u64 local[QTX_EBCOUNT_STATES] = {};
        nexora_spin_lock(&l->bitmap_lock);
        const int rc = mark_clean_locked(d, leb, packet, m, local, cleaned);
        if (!rc)
            qtx_ebcount_hist_add(local, qtx_ebcount_leb_digest(log, leb));
        nexora_spin_unlock(&l->bitmap_lock);
        if (rc)
            return rc;
        nexora_spin_lock(&log->cachebits_lock);
        qtx_ebcount_hist_add(local, log->digest_histogram);
        nexora_spin_unlock(&log->cachebits_lock);
        packet += m;
        count -= m;
    }
    return 0;
}

// The LEB's digest changes under its "bitmap_data_lock".
u64 dirty_of(qtx_log *log, u16 leb) {
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&l->bitmap_lock);
    const u64 n = qtx_ebcount_hist_sum(qtx_ebcount_leb_digest(log, leb), 1, 1);
    nexora_spin_unlock(&l->bitmap_lock);
    return n;
}

bool leb_in_log(qtx_log *log, u16 leb) {
    return leb >= log->first_leb && (u32)leb < (u32)log->first_leb + log->leb_count;
}

// ---- finishing and choosing LEBs ----

// Gives the request back (slot 3) and waits for the next.
void drop_request(qtx_destager *d) {
    nexora_spin_lock(&d->lock);
    qtx_destage_request *r = d->job;
    __atomic_store_n(&d->job, (qtx_destage_request *)nullptr, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&d->lock);
    set_wait(d, kWaitNoRequest);
    call_req_slot(d, 3, r);
}

void finish_leb(qtx_destager *d) {
    drop_block(d);
    nexora_spin_lock(&d->lock);
    const bool yielded = d->dstate == kYielded;
    qtx_destage_request *r = d->job;
    const u64 done = __atomic_load_n(&d->packets_done, __ATOMIC_SEQ_CST);
    bool give_back = false;
    if (r && r->kind == QTX_DESTAGE_KIND_LEBS) {
        // The layer reads the counters while the destager works: each changes atomically.
        if (load(&r->lebs_wanted))
            __atomic_sub_fetch(&r->lebs_wanted, 1u, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&r->sectors_done, done, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&r->lebs_done, 1u, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&d->total_sectors, done, __ATOMIC_SEQ_CST);
        if (load(&r->lebs_wanted)) {
            if (!d->layer_hint && !r->rate) {
                __atomic_store_n(&d->next_at, 0ull, __ATOMIC_SEQ_CST);
            } else {
                const u64 spent = now_usec() - d->leb_started;
                const u64 wanted = r->rate ? done * (u64)d->log->sizes.sector_size * 1000000ull / r->rate : 0;
                u64 delay = wanted > spent ? wanted - spent : 0;
                if (delay < d->layer_hint)
                    delay = d->layer_hint;
                d->delay = delay;
                __atomic_store_n(&d->next_at, delay ? now_usec() + delay : 0ull, __ATOMIC_SEQ_CST);
            }
        } else {
            give_back = true;
        }
    }
    __atomic_store_n(&d->dstate, (u32)kFinished, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&d->lock);
    if (give_back)
        drop_request(d);
    if (yielded) {
        take_event(d, kEvGroomer);
    }
    poke(d);
}

// The next LEB with dirty packets from the current one (or the head), the ring followed under
// "qtx_leb".
void choose_leb(qtx_destager *d) {
    qtx_log *log = d->log;
    nexora_channel *chan = log->channel;
    // The walk reads the LEBs' digests under their own locks, which come before "qtx_dstg": the
    // destager's fields are read before it and checked again after it.
    nexora_spin_lock(&log->leb_lock);
    nexora_spin_lock(&d->lock);
    const u16 start = d->leb, groomer = d->groomer_leb;
    nexora_spin_unlock(&d->lock);
    u16 l = start == QTX_LEB_NONE ? log->head : start;
    u32 steps = 0;
    u16 found = QTX_LEB_NONE;
    // A ring longer than the log's LEBs is a broken link: the walk ends there.
    for (u32 guard = 0; l != QTX_LEB_NONE && leb_in_log(log, l) && guard <= log->leb_count; guard++) {
        qtx_leb *e = &log->lebs[l];
        if (__atomic_load_n(&e->valid, __ATOMIC_SEQ_CST) && qtx_leb_proc_state(e) != QTX_LEB_PROC_DATA_INTEGRITY_FAIL &&
            dirty_of(log, l) && l != groomer) {
            found = l;
            break;
        }
        l = e->next;
        steps++;
    }
    bool none_wanted = false;
    nexora_spin_lock(&d->lock);
    if (d->leb != start || (found != QTX_LEB_NONE && found == d->groomer_leb)) {
        // Recycled or claimed meanwhile: the next step walks again.
        nexora_spin_unlock(&d->lock);
        nexora_spin_unlock(&log->leb_lock);
        return;
    }
    if (start == QTX_LEB_NONE)
        d->hops = 0;
    if (found != QTX_LEB_NONE) {
        __atomic_store_n(&d->dstate, (u32)kChosen, __ATOMIC_SEQ_CST);
        __atomic_store_n(&d->leb, (u16)found, __ATOMIC_SEQ_CST);
        d->leb_seq = log->lebs[found].sequence;
        d->hops += steps;
        const u32 cap = qtx_log_leb_packets(log, found);
        d->end = cap;
        if (found == log->tail) {
            qtx_log_addr at{};
            qtx_flush_state_snapshot(chan, &at);
            const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
            if (at.leb == found && p)
                d->end = at.offset > h ? (at.offset - h) / p : 0;
            if (d->end > cap)
                d->end = cap;
        }
    } else {
        __atomic_store_n(&d->dstate, (u32)kIdle, __ATOMIC_SEQ_CST);
        __atomic_store_n(&d->leb, (u16)QTX_LEB_NONE, __ATOMIC_SEQ_CST);
        d->delay = kEmptyWalkUsec;
        __atomic_store_n(&d->next_at, now_usec() + kEmptyWalkUsec, __ATOMIC_SEQ_CST);
        none_wanted = d->job && d->job->kind == QTX_DESTAGE_KIND_LEBS && !load(&d->job->lebs_wanted);
    }
    nexora_spin_unlock(&d->lock);
    nexora_spin_unlock(&log->leb_lock);
    if (found == QTX_LEB_NONE) {
        set_wait(d, kWaitPacing);
        if (none_wanted)
            drop_request(d);
    }
}

void start_leb(qtx_destager *d) {
    nexora_spin_lock(&d->lock);
    d->leb_started = now_usec();
    __atomic_store_n(&d->dstate, (u32)kReading, __ATOMIC_SEQ_CST);
    d->last_handed = 0;
    __atomic_store_n(&d->packets_done, 0ull, __ATOMIC_SEQ_CST);
    d->cursor = 0;
    // What the current buffer holds of a LEB left behind stays dirty, to be read again.
    if (d->current && d->current->entries) {
        put_free(d, d->current);
        d->current = nullptr;
    }
    if (d->current)
        label(d, d->current);
    nexora_spin_unlock(&d->lock);
}

// ---- reading ----

// With "qtx_dstg" held: whether the destager has reads in flight. When it has, the thread waits
// for them (the last completion ends the wait).
bool reads_out_locked(qtx_destager *d) {
    if (d->read_free_count == kReads)
        return false;
    nexora_spin_lock(&d->wlock);
    d->waits |= kWaitReads;
    nexora_spin_unlock(&d->wlock);
    return true;
}

// A read's completion: the packets' headers and data go to the entries it was for. Packets whose
// header is not a data packet's, or whose address is no LBA of the device, write back nothing;
// neither do those a read error leaves unread, which stay dirty.
void read_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *r = static_cast<qtx_destage_read *>(head->cb_arg);
    qtx_destager *d = r->owner;
    qtx_log *log = d->log;
    const int rc = head->status;
    if (rc)
        kqtx_print(kMsgReadFailed, dev_name(d), rc, (int)r->leb);
    const u32 p = log->sizes.packet_size, s = log->sizes.sector_size;
    const u32 hdr = p - s;
    const u64 limit = d->dev ? d->dev->block_count : 0;
    qtx_destage_buffer *b = r->buffer;
    u32 read = 0;
    nexora_spin_lock(&d->lock);
    for (u32 k = 0; k < r->count; k++) {
        const u32 e = r->first_entry + k;
        const u8 *raw = r->scratch + (size_t)k * p;
        u64 lba = QTX_DESTAGE_LBA_NONE;
        if (!rc && qtx_log_entry_is_data(raw[0])) {
            const u64 a = qtx_log_packet_address(raw);
            if (a <= QTX_LOG_LBA_MAX && a < limit)
                lba = a;
        }
        if (!rc)
            kqtx_memcpy(b->headers + (size_t)e * QTX_DESTAGE_HEADER_ENTRY_BYTES, raw, QTX_LOG_PACKET_HEADER_BYTES);
        // An entry whose data was overwritten meanwhile stays empty.
        if (b->lba[e] == kLbaPending) {
            b->lba[e] = lba;
            if (lba != QTX_DESTAGE_LBA_NONE) {
                kqtx_memcpy(b->data + (size_t)e * s, raw + hdr, s);
                read++;
            }
        }
    }
    __atomic_add_fetch(&d->packets_done, (u64)read, __ATOMIC_SEQ_CST);
    r->buffer = nullptr;
    d->read_free[d->read_free_count++] = r;
    nexora_spin_lock(&d->wlock);
    d->waits &= ~kWaitNoRead;
    if (d->read_free_count == kReads)
        d->waits &= ~kWaitReads;
    nexora_condvar_broadcast(&d->cv);
    nexora_spin_unlock(&d->wlock);
    nexora_spin_unlock(&d->lock);
}

// Submits the read of packets [packet, packet + n) of the LEB into the buffer's entries from
// `first_entry` (added pending), with the read `r` taken from the free ones. A read that cannot
// be mapped leaves its entries empty and its request free.
void read_stretch(qtx_destager *d, qtx_destage_read *r, qtx_destage_buffer *b, u16 leb, u32 packet, u32 n,
                  u32 first_entry) {
    qtx_log *log = d->log;
    nexora_channel *chan = log->channel;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    r->buffer = b;
    r->leb = leb;
    r->first_entry = first_entry;
    r->count = n;
    nexora_ioctx *ctx = r->ctx;
    pellark_request *req = ctx->request;
    qtx_request_reset(req);
    req->sgl = ctx->sgl;
    kqtx_sgl_reset(ctx->sgl);
    ctx->done = 0;
    req->outstanding = 1;
    // The request stays the destager's after its completion.
    req->flags |= QTX_REQF_KEEP;
    qtx_ll_request_mark_read(req);
    qtx_ll_request_set_addr(req, qtx_log_addr_make(leb, h + packet * p), n * p);
    const int rc = qtx_sgl_map_buffer(chan, &req->sgl, r->scratch, n * p);
    if (rc) {
        kqtx_print(kMsgReadFailed, dev_name(d), rc, (int)leb);
        nexora_spin_lock(&d->lock);
        for (u32 k = 0; k < n; k++)
            if (b->lba[first_entry + k] == kLbaPending)
                b->lba[first_entry + k] = QTX_DESTAGE_LBA_NONE;
        r->buffer = nullptr;
        d->read_free[d->read_free_count++] = r;
        nexora_spin_unlock(&d->lock);
        return;
    }
    req->callback = read_done;
    req->cb_arg = r;
    // A request that validation refuses completes with the refusal through the callback.
    qtx_req_submit(req);
}

// Scans the LEB from the cursor: 0 while there is more, 1 when the LEB is done.
int scan_leb(qtx_destager *d) {
    qtx_log *log = d->log;
    const u16 leb = d->leb;
    while (d->cursor < d->end) {
        if (!dirty_of(log, leb))
            return 1;
        if (pending(d))
            return 0;
        nexora_spin_lock(&d->lock);
        if (d->leb != leb || d->dstate != kReading) {
            nexora_spin_unlock(&d->lock);
            return 0;
        }
        qtx_destage_buffer *b = d->current;
        if (!b) {
            b = take_free(d);
            if (!b) {
                nexora_spin_unlock(&d->lock);
                set_wait(d, kWaitNoBuffer);
                return 0;
            }
            __atomic_store_n(&b->where, (u8)kCurrent, __ATOMIC_SEQ_CST);
            d->current = b;
            label(d, b);
        }
        if (b->entries >= d->per_buffer) {
            // A full buffer goes once its reads are in.
            if (reads_out_locked(d)) {
                nexora_spin_unlock(&d->lock);
                return 0;
            }
            queue_ready(d, b);
            nexora_spin_unlock(&d->lock);
            raise(d, kEvReady);
            return 0;
        }
        const u32 room = d->per_buffer - b->entries;
        nexora_spin_unlock(&d->lock);

        // The next valid run, inside the bitmap chunk of the cursor.
        const u32 chunk_end0 = (d->cursor / kVbmChunk + 1) * kVbmChunk;
        const u32 chunk_end = chunk_end0 < d->end ? chunk_end0 : d->end;
        u32 at = d->cursor;
        u32 max = room < kReadPackets ? room : kReadPackets;
        qtx_leb *l = &log->lebs[leb];
        nexora_spin_lock(&l->bitmap_lock);
        u32 run = qtx_vbm_find_run(log, leb, &at, chunk_end, max);
        nexora_spin_unlock(&l->bitmap_lock);
        if (!run || at >= chunk_end) {
            d->cursor = chunk_end;
            continue;
        }
        if (run > chunk_end - at)
            run = chunk_end - at;
        // Within the run, the dirty stretches, each read with one request.
        for (u32 i = 0; i < run;) {
            const i32 r = dirty_run(d, leb, at + i, run - i);
            const u32 n = (u32)(r < 0 ? -r : r);
            if (r > 0) {
                nexora_spin_lock(&d->lock);
                if (d->leb != leb || d->dstate != kReading) {
                    nexora_spin_unlock(&d->lock);
                    return 0;
                }
                if (!d->read_free_count) {
                    // The stretch is read once a request is free again.
                    nexora_spin_lock(&d->wlock);
                    d->waits |= kWaitNoRead;
                    nexora_spin_unlock(&d->wlock);
                    nexora_spin_unlock(&d->lock);
                    d->cursor = at + i;
                    return 0;
                }
                qtx_destage_read *rd = d->read_free[--d->read_free_count];
                const u32 first = b->entries;
                if (!first)
                    b->first_packet = at + i;
                for (u32 k = 0; k < n; k++) {
                    b->lba[first + k] = kLbaPending;
                    u8 *e = b->headers + (size_t)(first + k) * QTX_DESTAGE_HEADER_ENTRY_BYTES;
                    kqtx_memset(e, 0, QTX_DESTAGE_HEADER_ENTRY_BYTES);
                    const u32 idx = at + i + k;
                    kqtx_memcpy(e + 8, &idx, sizeof idx);
                }
                b->entries += n;
                b->last_packet = at + i + n - 1;
                nexora_spin_unlock(&d->lock);
                read_stretch(d, rd, b, leb, at + i, n, first);
            }
            i += n;
        }
        d->cursor = at + run;
    }
    return 1;
}

// ---- the buffers handed over and returned ----

void hand_ready(qtx_destager *d) {
    qtx_destage_hand_fn hand = hand_slot();
    for (;;) {
        nexora_spin_lock(&d->lock);
        if (!d->ready_count) {
            nexora_spin_unlock(&d->lock);
            break;
        }
        qtx_destage_buffer *b = d->ready_q[0];
        for (u32 i = 1; i < d->ready_count; i++) d->ready_q[i - 1] = d->ready_q[i];
        d->ready_count--;
        if (d->dstate == kRead && !d->ready_count && !d->current)
            b->last = 1;
        d->last_handed |= b->last;
        nexora_spin_lock(&d->qlock);
        __atomic_store_n(&b->where, (u8)kAtLayer, __ATOMIC_SEQ_CST);
        d->layer_count++;
        nexora_spin_unlock(&d->qlock);
        nexora_spin_unlock(&d->lock);
        if (!hand) {
            // No layer takes it: it comes back at once and writes back nothing.
            for (u32 i = 0; i < b->entries; i++) b->lba[i] = QTX_DESTAGE_LBA_NONE;
            qtx_destage_buffer_done(b);
            continue;
        }
        const u32 hint = hand(d->dev, b);
        if (hint == QTX_DESTAGE_LAYER_FULL)
            set_wait(d, kWaitLayerFull);
        else
            d->layer_hint = hint < QTX_DESTAGE_LAYER_FULL - 1 ? hint : QTX_DESTAGE_LAYER_FULL - 1;
    }
    nexora_spin_lock(&d->lock);
    const bool none_left = !d->current && !d->free_count && !d->ready_count;
    qtx_destage_request *r = d->job;
    nexora_spin_unlock(&d->lock);
    if (none_left)
        call_req_slot(d, 2, r);
}

// Drops a stretch from the cache: its mappings go (those written since stay), and the storage
// unit's usage follows.
int drop_stretch(qtx_destager *d, u64 lba, u32 count, u64 seq) {
    qtx_device *dev = d->dev;
    qtx_invalidate_arg arg{};
    arg.digest_kind = kDestagedReason;
    u64 delta = 0;
    const u64 trim_seq = (seq << 24) | 0xFFFFFFull;
    int rc = qtx_mdtree_update_range(dev->mdtree, lba, count, 0, trim_seq, &delta, &arg);
    if (rc) {
        kqtx_print(kMsgDitchFailed, dev_name(d), (unsigned long)lba, (unsigned long)count, rc);
        qtx_log_fail(d->log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return rc;
    }
    rc = qtx_vsu_account_usage(dev, lba, count, (i64)delta, 0);
    if (rc < 0 && rc != -ENXIO) {
        kqtx_print(kMsgVsuFailed, dev_name(d), rc);
        qtx_log_fail(d->log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return rc;
    }
    if (rc > 0)
        kqtx_print(kMsgDitchOdd);
    return 0;
}

bool may_drop(qtx_destager *d, u16 leb, u64 lba) {
    qtx_log *log = d->log;
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc || !__atomic_load_n(&gc->below_high_water, __ATOMIC_SEQ_CST))
        return false;
    nexora_spin_lock(&log->leb_lock);
    const bool oldest = log->head == leb && log->tail != leb;
    nexora_spin_unlock(&log->leb_lock);
    return oldest && qtx_vsu_reserve_met(d->dev, lba) == 1;
}

// A returned buffer: the stretches still worth it cleaned or dropped.
void settle(qtx_destager *d, qtx_destage_buffer *b) {
    qtx_log *log = d->log;
    const u16 leb = b->leb;
    for (u32 i = 0; i < b->entries;) {
        nexora_spin_lock(&d->lock);
        // The entries are read under the lock: a note of overwritten data may empty them.
        while (i < b->entries && b->lba[i] == QTX_DESTAGE_LBA_NONE) i++;
        if (i >= b->entries || leb != d->leb || log->lebs[leb].sequence != b->leb_seq) {
            nexora_spin_unlock(&d->lock);
            break;
        }
        u32 packet = 0;
        kqtx_memcpy(&packet, b->headers + (size_t)i * QTX_DESTAGE_HEADER_ENTRY_BYTES + 8, sizeof packet);
        const u64 lba = b->lba[i];
        u32 n = 1;
        while (i + n < b->entries && b->lba[i + n] == lba + n) {
            u32 next = 0;
            kqtx_memcpy(&next, b->headers + (size_t)(i + n) * QTX_DESTAGE_HEADER_ENTRY_BYTES + 8, sizeof next);
            if (next != packet + n)
                break;
            n++;
        }
        nexora_spin_unlock(&d->lock);
        if (may_drop(d, leb, lba)) {
            if (drop_stretch(d, lba, n, b->leb_seq))
                break;
        } else {
            u32 cleaned = 0;
            if (mark_clean(d, leb, packet, n, &cleaned))
                kqtx_print(kMsgMarkFailed);
        }
        i += n;
    }
}

void take_returned(qtx_destager *d) {
    for (;;) {
        nexora_spin_lock(&d->qlock);
        if (!d->returned_count) {
            nexora_spin_unlock(&d->qlock);
            break;
        }
        qtx_destage_buffer *b = d->returned_q[0];
        for (u32 i = 1; i < d->returned_count; i++) d->returned_q[i - 1] = d->returned_q[i];
        d->returned_count--;
        nexora_spin_unlock(&d->qlock);

        nexora_spin_lock(&d->lock);
        const u16 leb = d->leb;
        const bool same = leb != QTX_LEB_NONE && b->leb == leb;
        const bool reused = same && d->log->lebs[leb].sequence != b->leb_seq;
        nexora_spin_unlock(&d->lock);
        if (same && !reused)
            settle(d, b);
        nexora_spin_lock(&d->lock);
        if (reused && d->leb == leb) {
            __atomic_store_n(&d->leb, (u16)QTX_LEB_NONE, __ATOMIC_SEQ_CST);
            __atomic_store_n(&d->dstate, (u32)kIdle, __ATOMIC_SEQ_CST);
        }
        put_free(d, b);
        const bool all_free = d->free_count == QTX_DESTAGE_BUFFERS;
        const bool finish = all_free && d->dstate == kRead;
        nexora_spin_unlock(&d->lock);
        clear_wait(d, kWaitNoBuffer | kWaitLayerFull);
        if (finish)
            finish_leb(d);
    }
}

// Under "qtx_dstg": the buffers not handed over go back to the free list.
void drop_unhanded(qtx_destager *d) {
    if (d->current) {
        put_free(d, d->current);
        d->current = nullptr;
    }
    while (d->ready_count) {
        put_free(d, d->ready_q[0]);
        for (u32 i = 1; i < d->ready_count; i++) d->ready_q[i - 1] = d->ready_q[i];
        d->ready_count--;
    }
}

// The groomer wants the LEB being worked on.
void yield_leb(qtx_destager *d) {
    while (take_event(d, kEvGroomer)) {
        nexora_spin_lock(&d->lock);
        const u32 s = d->dstate;
        bool finish = false;
        if (s == kReading || s == kRead) {
            // What was read and not handed over stays dirty; buffers still at the layer are
            // discarded when they come back. With reads in flight the LEB is given up once they
            // are in.
            __atomic_store_n(&d->dstate, (u32)kYielded, __ATOMIC_SEQ_CST);
            if (!reads_out_locked(d)) {
                drop_unhanded(d);
                finish = true;
            }
        } else if (s == kChosen || s == kFinished) {
            __atomic_store_n(&d->dstate, (u32)kIdle, __ATOMIC_SEQ_CST);
        }
        nexora_spin_lock(&d->qlock);
        const bool at_layer = d->layer_count != 0;
        nexora_spin_unlock(&d->qlock);
        qtx_destage_request *r = d->job;
        nexora_spin_unlock(&d->lock);
        if (finish) {
            finish_leb(d);
            if (at_layer)
                call_req_slot(d, 2, r);
        }
        poke(d);
    }
}

// One step of the LEB work.
void step(qtx_destager *d) {
    nexora_spin_lock(&d->lock);
    const u32 s = d->dstate;
    // Only the scan goes on while reads are in flight: every other step changes the buffers they
    // fill.
    const bool out = s != kReading && reads_out_locked(d);
    nexora_spin_unlock(&d->lock);
    if (out)
        return;
    switch (s) {
    case kIdle:
    case kFinished:
        choose_leb(d);
        return;
    case kRead:
        finish_leb(d);
        return;
    case kYielded: {
        nexora_spin_lock(&d->lock);
        drop_unhanded(d);
        nexora_spin_lock(&d->qlock);
        const bool at_layer = d->layer_count != 0;
        nexora_spin_unlock(&d->qlock);
        qtx_destage_request *r = d->job;
        nexora_spin_unlock(&d->lock);
        finish_leb(d);
        if (at_layer)
            call_req_slot(d, 2, r);
        return;
    }
    case kChosen:
        start_leb(d);
        [[fallthrough]];
    default:
        break;
    }
    if (!scan_leb(d))
        return;
    nexora_spin_lock(&d->lock);
    // The LEB is read once its last reads are in.
    if (d->dstate != kReading || reads_out_locked(d)) {
        nexora_spin_unlock(&d->lock);
        return;
    }
    __atomic_store_n(&d->dstate, (u32)kRead, __ATOMIC_SEQ_CST);
    qtx_destage_buffer *cur = d->current;
    nexora_spin_lock(&d->qlock);
    const bool layer_busy = d->layer_count != 0;
    nexora_spin_unlock(&d->qlock);
    const bool empty = !cur || !cur->entries;
    bool done_now = false, queued = false;
    if (empty && !d->ready_count) {
        if (cur) {
            put_free(d, cur);
            d->current = nullptr;
        }
        done_now = !layer_busy;
    } else {
        if (cur && cur->entries) {
            cur->last = 1;
            queue_ready(d, cur);
        } else if (cur) {
            put_free(d, cur);
            d->current = nullptr;
            d->ready_q[d->ready_count - 1]->last = 1;
        }
        queued = true;
    }
    const bool handed = d->last_handed;
    qtx_destage_request *r = d->job;
    nexora_spin_unlock(&d->lock);
    if (done_now) {
        if (!handed)
            call_req_slot(d, 6, r);
        finish_leb(d);
    } else if (queued) {
        set_wait(d, kWaitLayerFull);
        raise(d, kEvReady);
    } else {
        // Buffers of the LEB are still at the layer: it finishes when the last comes back.
        set_wait(d, kWaitLayerFull);
    }
}

int destager_thread(void *arg) {
    auto *d = static_cast<qtx_destager *>(arg);
    for (;;) {
        nexora_spin_lock(&d->wlock);
        for (;;) {
            qtx_destage_request *job = __atomic_load_n(&d->job, __ATOMIC_SEQ_CST);
            const u64 next_at = __atomic_load_n(&d->next_at, __ATOMIC_SEQ_CST);
            if (!job)
                d->waits |= kWaitNoRequest;
            // A LEB finished under a rate sets the time the next may start: until then the
            // thread waits, whatever else let it go on.
            if (job && job->kind == QTX_DESTAGE_KIND_LEBS && next_at && now_usec() < next_at)
                d->waits |= kWaitPacing;
            else if ((d->waits & kWaitPacing) && (!next_at || now_usec() >= next_at))
                d->waits &= ~kWaitPacing;
            // A request of the other kind leaves the LEB work alone: only events wake the thread.
            const bool other = job && job->kind != QTX_DESTAGE_KIND_LEBS;
            if ((!d->waits && !other) || d->events)
                break;
            u64 t = kIdleWaitUsec;
            if ((d->waits & kWaitPacing) && next_at) {
                const u64 now = now_usec();
                const u64 left = next_at > now ? next_at - now : 0;
                if (left < t)
                    t = left ? left : 1;
            }
            nexora_condvar_timedwait_noload(&d->cv, &d->wlock, t);
        }
        if (d->events & kEvStop) {
            d->events &= ~kEvStop;
            d->events |= kEvExited;
            nexora_condvar_broadcast(&d->cv);
            nexora_spin_unlock(&d->wlock);
            return 0;
        }
        const u64 ev = d->events;
        qtx_destage_request *job = __atomic_load_n(&d->job, __ATOMIC_SEQ_CST);
        const bool working = job && job->kind == QTX_DESTAGE_KIND_LEBS;
        nexora_spin_unlock(&d->wlock);

        if (ev & kEvReady) {
            take_event(d, kEvReady);
            if (working)
                hand_ready(d);
        }
        if (ev & kEvReturned) {
            take_event(d, kEvReturned);
            take_returned(d);
        }
        if (ev & kEvGroomer)
            yield_leb(d);

        nexora_spin_lock(&d->wlock);
        const bool idle = !d->waits && !d->events;
        nexora_spin_unlock(&d->wlock);
        if (idle && working)
            step(d);
    }
}

void free_context(qtx_destager *d) {
    for (u32 i = 0; i < QTX_DESTAGE_BUFFERS; i++) {
        qtx_destage_buffer *b = &d->buffers[i];
        if (b->data)
            kqtx_vfree(b->data, (size_t)d->per_buffer * d->log->sizes.sector_size);
        if (b->lba)
            kqtx_vfree(b->lba, (size_t)d->per_buffer * sizeof(u64));
        if (b->headers)
            kqtx_vfree(b->headers, (size_t)d->per_buffer * QTX_DESTAGE_HEADER_ENTRY_BYTES);
    }
    for (u32 i = 0; i < kReads; i++) {
        qtx_destage_read *r = &d->reads[i];
        if (r->scratch)
            kqtx_vfree(r->scratch, d->scratch_bytes);
        if (r->ctx)
            qtx_request_put(r->ctx->request);
    }
    nexora_destroy_spin(&d->lock);
    nexora_destroy_spin(&d->qlock);
    nexora_destroy_spin(&d->wlock);
    nexora_condvar_destroy(&d->cv);
    kqtx_free(d, sizeof *d);
}

// ---- the clean walk ----

struct clean_walk {
    qtx_destager *d;
    int error;
};

int clean_part(qtx_destager *d, u16 leb, u32 packet, u32 count, u32 *cleaned) {
    qtx_log *log = d->log;
    if (qtx_leb_proc_state(&log->lebs[leb]) == QTX_LEB_PROC_DATA_INTEGRITY_FAIL)
        return -EIO;
    return mark_clean(d, leb, packet, count, cleaned);
}

int clean_range(u64, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
    auto *w = static_cast<clean_walk *>(arg);
    qtx_destager *d = w->d;
    qtx_log *log = d->log;
    nexora_spin_lock(&d->lock);
    qtx_destage_request *r = d->job;
    const bool limited = r && r->kind == QTX_DESTAGE_KIND_LEBS;
    const bool caught_up = limited && load(&r->sectors_done) <= load(&r->sectors_cleaned);
    nexora_spin_unlock(&d->lock);
    if (caught_up)
        return -EAGAIN;
    if (position < QTX_LOG_POSITION_BASE || (position - QTX_LOG_POSITION_BASE) / log->stride > 0xFFFFu ||
        !leb_in_log(log, qtx_log_position_leb(log, position))) {
        kqtx_print(kMsgOutside, dev_name(d),
                   position < QTX_LOG_POSITION_BASE ? -1 : (int)((position - QTX_LOG_POSITION_BASE) / log->stride));
        return -1;
    }
    const u16 leb = qtx_log_position_leb(log, position);
    const u32 packet = qtx_log_position_packet(log, position);
    const u32 packets = qtx_log_leb_packets(log, leb);
    if (packet >= packets) {
        kqtx_print(kMsgOutside, dev_name(d), (int)leb);
        return -1;
    }
    u32 cleaned = 0;
    const u64 here = count < packets - packet ? count : packets - packet;
    int rc = clean_part(d, leb, packet, (u32)here, &cleaned);
    if (!rc && here < count) {
        // The range goes on in the next LEB of the ring.
        const qtx_log_position next = qtx_log_position_advance(log, position, here);
        if (next == QTX_LOG_POSITION_NONE || next < QTX_LOG_POSITION_BASE ||
            !leb_in_log(log, qtx_log_position_leb(log, next))) {
            kqtx_print(kMsgNoEnd, dev_name(d));
            rc = -1;
        } else {
            const u16 leb2 = qtx_log_position_leb(log, next);
            const u32 p2 = qtx_log_position_packet(log, next);
            const u32 c2 = qtx_log_leb_packets(log, leb2);
            if (p2 >= c2 || count - here > c2 - p2) {
                kqtx_print(kMsgNoEnd, dev_name(d));
                rc = -1;
            } else {
                rc = clean_part(d, leb2, p2, (u32)(count - here), &cleaned);
            }
        }
    }
    if (limited) {
        nexora_spin_lock(&d->lock);
        if (d->job == r)
            __atomic_add_fetch(&r->sectors_cleaned, (u64)cleaned, __ATOMIC_SEQ_CST);
        nexora_spin_unlock(&d->lock);
    }
    return rc;
}

}  // namespace

// ---- lifecycle ----

QTX_API int qtx_destage_alloc_buffer(qtx_log *log) {
    if (log->removed_digests)
        return 0;
    auto *r = static_cast<qtx_ebcount_removed *>(kqtx_malloc(sizeof(qtx_ebcount_removed)));
    if (!r)
        return -ENOMEM;
    kqtx_memset(r, 0, sizeof *r);
    log->removed_digests = r;
    return 0;
}

QTX_API void qtx_destage_free_buffer(qtx_log *log) {
    if (!log->removed_digests)
        return;
    kqtx_free(log->removed_digests, sizeof(qtx_ebcount_removed));
    log->removed_digests = nullptr;
}

QTX_API qtx_destager *qtx_destager_init(qtx_log *log) {
    if (!log->format.cache || !log->sizes.sector_size)
        return nullptr;
    auto *d = static_cast<qtx_destager *>(kqtx_malloc(sizeof(qtx_destager)));
    if (!d)
        return nullptr;
    kqtx_memset(d, 0, sizeof *d);
    d->log = log;
    d->dev = log->device;
    __atomic_store_n(&d->leb, (u16)QTX_LEB_NONE, __ATOMIC_SEQ_CST);
    d->groomer_leb = QTX_LEB_NONE;
    d->waits = kWaitNoRequest;
    d->per_buffer = QTX_DESTAGE_BUFFER_BYTES / log->sizes.sector_size;
    nexora_init_spin(&d->lock, "qtx_dstg");
    nexora_init_spin(&d->qlock, "qtx_dstgq");
    nexora_init_spin(&d->wlock, "qtx_dstg_lk");
    nexora_condvar_init(&d->cv, "qtx_dstg_cv");
    d->scratch_bytes = kReadPackets * log->sizes.packet_size;
    bool ok = true;
    for (u32 i = 0; i < kReads && ok; i++) {
        qtx_destage_read *r = &d->reads[i];
        r->owner = d;
        r->scratch = static_cast<u8 *>(kqtx_vmalloc(d->scratch_bytes));
        ok = r->scratch != nullptr;
    }
    for (u32 i = 0; i < QTX_DESTAGE_BUFFERS && ok; i++) {
        qtx_destage_buffer *b = &d->buffers[i];
        b->owner = d;
        b->data = static_cast<u8 *>(kqtx_vmalloc((size_t)d->per_buffer * log->sizes.sector_size));
        b->lba = static_cast<u64 *>(kqtx_vmalloc((size_t)d->per_buffer * sizeof(u64)));
        b->headers = static_cast<u8 *>(kqtx_vmalloc((size_t)d->per_buffer * QTX_DESTAGE_HEADER_ENTRY_BYTES));
        ok = b->data && b->lba && b->headers;
        put_free(d, b);
    }
    // The requests last the destager's life, so that its reads never wait on the pool.
    for (u32 i = 0; i < kReads && ok; i++) {
        qtx_destage_read *r = &d->reads[i];
        r->ctx = log->channel ? qtx_request_get(log->channel, QTX_REQ_WAIT) : nullptr;
        ok = r->ctx != nullptr;
        if (ok)
            d->read_free[d->read_free_count++] = r;
    }
    if (!ok) {
        free_context(d);
        return nullptr;
    }
    __atomic_store_n(&log->destager, d, __ATOMIC_RELEASE);
    return d;
}

QTX_API int qtx_destager_start(qtx_log *log) {
    if (!log->format.cache)
        return -EINVAL;
    if (of(log))
        return 0;
    qtx_destager *d = qtx_destager_init(log);
    if (!d)
        return -ENOMEM;
    nexora_nand_device *nd = log->channel ? log->channel->device : nullptr;
    const int rc = nexora_create_kthread(destager_thread, d, nd ? nexora_nand_get_pci_dev(nd) : nullptr,
                                         "%s-%s-destager", dev_name(d), qtx_log_name(log));
    if (rc) {
        __atomic_store_n(&log->destager, (qtx_destager *)nullptr, __ATOMIC_RELEASE);
        free_context(d);
        return rc < 0 ? rc : -ENOMEM;
    }
    d->thread_made = 1;
    return 0;
}

QTX_API void qtx_destager_stop(qtx_log *log) {
    qtx_destager *d = of(log);
    if (!d)
        return;
    if (d->thread_made) {
        nexora_spin_lock(&d->wlock);
        d->events |= kEvStop;
        nexora_condvar_broadcast(&d->cv);
        while (!(d->events & kEvExited))
            nexora_condvar_wait(&d->cv, &d->wlock);
        nexora_spin_unlock(&d->wlock);
    }
    // The buffers and requests go once no read fills them any more.
    nexora_spin_lock(&d->lock);
    while (d->read_free_count != kReads) {
        nexora_spin_unlock(&d->lock);
        kqtx_msleep(1);
        nexora_spin_lock(&d->lock);
    }
    nexora_spin_unlock(&d->lock);
    drop_block(d);
    __atomic_store_n(&log->destager, (qtx_destager *)nullptr, __ATOMIC_RELEASE);
    free_context(d);
}

// ---- the cache layer's operations ----

QTX_API int qtx_destage_register_request(qtx_device *dev, qtx_destage_request *request) {
    qtx_destager *d = of(dev);
    if (!d || !request || (request->kind != QTX_DESTAGE_KIND_LEBS && request->kind != QTX_DESTAGE_KIND_OTHER))
        return -EINVAL;
    nexora_spin_lock(&d->lock);
    if (d->job) {
        nexora_spin_unlock(&d->lock);
        return -EBUSY;
    }
    if (request->kind == QTX_DESTAGE_KIND_LEBS) {
        __atomic_store_n(&request->lebs_done, 0u, __ATOMIC_SEQ_CST);
        __atomic_store_n(&request->sectors_done, 0ull, __ATOMIC_SEQ_CST);
        __atomic_store_n(&request->sectors_cleaned, 0ull, __ATOMIC_SEQ_CST);
        if (d->current)
            d->current->request = request;
    }
    __atomic_store_n(&d->job, request, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&d->lock);
    clear_wait(d, kWaitNoRequest);
    return 0;
}

QTX_API int qtx_destage_update_request(qtx_device *dev, const qtx_destage_request *params) {
    qtx_destager *d = of(dev);
    if (!d || !params)
        return -EINVAL;
    nexora_spin_lock(&d->lock);
    qtx_destage_request *r = d->job;
    int rc = -EINVAL;
    if (r && r->kind == params->kind) {
        r->param = params->param;
        r->rate = params->rate;
        if (r->kind == QTX_DESTAGE_KIND_LEBS) {
            __atomic_store_n(&r->lebs_wanted, load(&params->lebs_wanted), __ATOMIC_SEQ_CST);
        } else {
            r->lebs_done = params->lebs_done;
            r->param_44 = params->param_44;
        }
        rc = 0;
    }
    nexora_spin_unlock(&d->lock);
    if (!rc)
        poke(d);
    return rc;
}

QTX_API void qtx_destage_buffer_done(qtx_destage_buffer *buffer) {
    qtx_destager *d = buffer ? buffer->owner : nullptr;
    if (!d)
        return;
    nexora_spin_lock(&d->qlock);
    if (__atomic_load_n(&buffer->where, __ATOMIC_SEQ_CST) != kAtLayer) {
        nexora_spin_unlock(&d->qlock);
        return;
    }
    __atomic_store_n(&buffer->where, (u8)kReturned, __ATOMIC_SEQ_CST);
    d->layer_count--;
    d->returned_q[d->returned_count++] = buffer;
    nexora_spin_unlock(&d->qlock);
    raise(d, kEvReturned);
}

QTX_API int qtx_destage_clean_ranges(qtx_device *dev, const qtx_destage_ranges *ranges) {
    qtx_destager *d = of(dev);
    if (!d || !ranges || !dev->mdtree)
        return -EINVAL;
    static const qtx_lrbtree_ops kOps = {clean_range, nullptr, nullptr};
    int first_error = 0;
    for (u32 i = 0; i < ranges->count; i++) {
        const qtx_destage_range &r = ranges->range[i];
        if (!r.count || r.first >= dev->block_count || r.count > dev->block_count - r.first) {
            kqtx_print(kMsgCleanFailed, dev_name(d), -EINVAL);
            if (!first_error)
                first_error = -EINVAL;
            continue;
        }
        clean_walk w{d, 0};
        int rc = qtx_mdtree_for_each_range(dev->mdtree, r.first, r.count, &kOps, &w, QTX_MDTREE_WALK_MERGE);
        if (rc == -EAGAIN)
            break;
        if (rc == -ENOENT)
            rc = 0;
        if (rc) {
            kqtx_print(kMsgCleanFailed, dev_name(d), rc);
            if (!first_error)
                first_error = rc;
        }
    }
    return first_error;
}

QTX_API u64 qtx_destage_pending_packets(qtx_log *log) {
    nexora_spin_lock(&log->cachebits_lock);
    const u64 n = qtx_ebcount_hist_sum(log->digest_histogram, 1, 1);
    nexora_spin_unlock(&log->cachebits_lock);
    return n;
}

// ---- used by the store ----

QTX_API void qtx_destage_note_range(qtx_log *log, u16 leb, u32 packet, u32 count) {
    qtx_destager *d = of(log);
    if (!d || !count || !leb_in_log(log, leb))
        return;
    const u64 seq = log->lebs[leb].sequence;
    const u64 end = (u64)packet + count;
    nexora_spin_lock(&d->lock);
    for (u32 i = 0; i < QTX_DESTAGE_BUFFERS; i++) {
        qtx_destage_buffer *b = &d->buffers[i];
        if (__atomic_load_n(&b->where, __ATOMIC_SEQ_CST) == kFree || b->leb != leb || b->leb_seq != seq || !b->entries)
            continue;
        if (end <= b->first_packet || packet > b->last_packet)
            continue;
        // The entries are in packet order: find the first at or after `packet`.
        u32 lo = 0, hi = b->entries;
        while (lo < hi) {
            const u32 mid = (lo + hi) / 2;
            u32 idx = 0;
            kqtx_memcpy(&idx, b->headers + (size_t)mid * QTX_DESTAGE_HEADER_ENTRY_BYTES + 8, sizeof idx);
            if (idx < packet)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (u32 e = lo; e < b->entries; e++) {
            u32 idx = 0;
            kqtx_memcpy(&idx, b->headers + (size_t)e * QTX_DESTAGE_HEADER_ENTRY_BYTES + 8, sizeof idx);
            if (idx >= end)
                break;
            b->lba[e] = QTX_DESTAGE_LBA_NONE;
        }
    }
    nexora_spin_unlock(&d->lock);
}

QTX_API void qtx_destage_leb_recycled(qtx_log *log, u16 leb) {
    qtx_destager *d = of(log);
    if (!d)
        return;
    nexora_spin_lock(&d->lock);
    if (d->leb == leb) {
        const u16 n = log->lebs[leb].next;
        __atomic_store_n(&d->leb, (u16)n, __ATOMIC_SEQ_CST);
        __atomic_store_n(&d->dstate, (u32)kIdle, __ATOMIC_SEQ_CST);
        d->leb_seq = n != QTX_LEB_NONE ? log->lebs[n].sequence : 0;
    } else if (d->leb != QTX_LEB_NONE && log->lebs[leb].sequence < d->leb_seq && d->hops) {
        d->hops--;
    }
    nexora_spin_unlock(&d->lock);
    poke(d);
}

QTX_API void qtx_destage_get_cache_thresholds(qtx_device *dev, qtx_destage_thresholds *out) {
    if (!out)
        return;
    kqtx_memset(out, 0, sizeof *out);
    out->append_seq = ~0ull;
    if (!dev)
        return;
    qtx_log *log = &dev->log;
    if (qtx_gc *gc = qtx_gc_of(log))
        for (u32 i = 0; i < 4; i++) out->threshold[i] = gc->cache_threshold[i];
    nexora_spin_lock(&log->leb_lock);
    if (log->tail != QTX_LEB_NONE && log->lebs)
        out->append_seq = log->lebs[log->tail].sequence;
    nexora_spin_unlock(&log->leb_lock);
}

QTX_API u16 qtx_destage_current_leb(qtx_log *log) {
    qtx_destager *d = of(log);
    if (!d)
        return QTX_LEB_NONE;
    const u32 s = __atomic_load_n(&d->dstate, __ATOMIC_SEQ_CST);
    return s >= kChosen && s <= kYielded ? __atomic_load_n(&d->leb, __ATOMIC_SEQ_CST) : QTX_LEB_NONE;
}

QTX_API int qtx_destage_claim_leb(qtx_log *log, u16 leb, int wait) {
    qtx_destager *d = of(log);
    if (!d)
        return 1;
    auto on_it = [&] {
        const u32 s = __atomic_load_n(&d->dstate, __ATOMIC_SEQ_CST);
        return __atomic_load_n(&d->leb, __ATOMIC_SEQ_CST) == leb && s >= kChosen && s <= kYielded;
    };
    nexora_spin_lock(&d->lock);
    if (on_it() && !wait) {
        nexora_spin_unlock(&d->lock);
        return 0;
    }
    d->groomer_leb = leb;
    nexora_spin_unlock(&d->lock);
    if (wait) {
        nexora_spin_lock(&d->wlock);
        while (on_it() && !(d->events & kEvExited)) {
            d->events |= kEvGroomer;
            nexora_condvar_broadcast(&d->cv);
            nexora_condvar_timedwait_noload(&d->cv, &d->wlock, kIdleWaitUsec);
        }
        nexora_spin_unlock(&d->wlock);
    }
    nexora_spin_lock(&d->lock);
    d->groomer_leb = leb;
    if (d->leb == leb) {
        __atomic_store_n(&d->dstate, (u32)kIdle, __ATOMIC_SEQ_CST);
        __atomic_store_n(&d->leb, (u16)QTX_LEB_NONE, __ATOMIC_SEQ_CST);
    }
    nexora_spin_unlock(&d->lock);
    return 1;
}

QTX_API void qtx_destage_release_leb(qtx_log *log) {
    qtx_destager *d = of(log);
    if (!d)
        return;
    nexora_spin_lock(&d->lock);
    d->groomer_leb = QTX_LEB_NONE;
    nexora_spin_unlock(&d->lock);
    poke(d);
}
