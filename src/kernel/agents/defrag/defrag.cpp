// The read defragmenter's state, its slots, the issue pass and its two threads.
#include "agents/defrag/defrag.h"

#include "adapter/device.h"
#include "channel/builders.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "store/device.h"
#include "store/io/io_common.h"
#include "store/io/write.h"
#include "store/log/inflight.h"
#include "store/log/log.h"
#include "store/map/mdtree.h"
#include "store/validity/vbm.h"

// With all of them 0, qtx_defrag_init builds nothing and still succeeds. It copies them into the
// state, so a later change does not alter that copy.
u32 qtx_defrag_switch[QTX_DEFRAG_SWITCHES] = {0, 0, 0};

namespace {

// The size is printed with %d, which is why the caller casts it to int. The two messages below
// take only the device name.
const char kMsgNoBuffer[] = QTX_ERR "%s: unable to allocate read defragmentation buffer of %d bytes\n";
const char kMsgNoDefragger[] = QTX_ERR "%s ERROR: Unable to alloc memory for defragger, thread exiting.\n";
const char kMsgNoSelector[] = QTX_ERR "%s ERROR: Unable to alloc memory for defrag selector, thread exiting.\n";

// What a rewrite's I/O context carries to its completion; its in-flight entry ends the context.
struct rewrite_ctx {
    qtx_defrag *df;
    u32 slot;
    // The completion's ordered step on the forward map.
    qtx_mdtree_step step;
    pellark_request *req;
    // Must stay the last member, because rewrite_of finds the context by stepping back from the
    // end of this entry.
    qtx_inflight_entry entry;
};

// One past the in-flight entry is also the end of the rewrite context, so subtracting the
// context's size gives its start. If the entry ends at byte 200 and the context is 120 bytes long,
// it starts at byte 80.
rewrite_ctx *rewrite_of(nexora_ioctx *ctx) {
    return reinterpret_cast<rewrite_ctx *>(reinterpret_cast<u8 *>(qtx_inflight_ioctx_entry(ctx) + 1) -
                                           sizeof(rewrite_ctx));
}

u32 log_state(qtx_log *log) { return __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST); }

// An empty device name counts as none and falls back to the log's own name.
const char *dev_name(qtx_log *log) {
    return log->device && log->device->name[0] ? log->device->name : qtx_log_dev_name(log);
}

kqtx_pci_dev *pci_of(qtx_log *log) {
    return log->channel && log->channel->device ? nexora_nand_get_pci_dev(log->channel->device) : nullptr;
}
int node_of(qtx_log *log) {
    return log->channel && log->channel->device ? nexora_nand_get_node(log->channel->device) : -1;
}

void set_thread_state(qtx_defrag_thread *t, u32 v) {
    nexora_spin_lock_irqsave(&t->state.lock);
    const u32 old = __atomic_load_n(&t->state.state, __ATOMIC_RELAXED);
    __atomic_store_n(&t->state.state, v, __ATOMIC_SEQ_CST);
    // Waiters are woken only on a real change, and under the state lock, so a waiter testing the
    // state under that lock cannot miss it.
    if (old != v)
        nexora_condvar_broadcast(&t->state.cv);
    nexora_spin_unlock_irqrestore(&t->state.lock);
}

// Also cleans up after a partial qtx_defrag_init: the state was zeroed, so whatever was not
// allocated is null and skipped. The locks and the condition variable are destroyed without a test
// and must therefore be initialised before the first failure path.
void free_state(qtx_defrag *df) {
    for (u32 s = 0; s < QTX_DEFRAG_SLOTS; s++) {
        if (df->slots[s].dma)
            kqtx_dma_map_free(df->slots[s].dma);
        if (df->slots[s].sgl)
            kqtx_sgl_destroy(df->slots[s].sgl);
    }
    if (df->buffer)
        kqtx_vfree(df->buffer, QTX_DEFRAG_BUFFER_BYTES);
    nexora_destroy_spin(&df->lock);
    nexora_condvar_destroy(&df->control.cv);
    nexora_destroy_spin(&df->control.lock);
    kqtx_free(df, sizeof *df);
}

bool any_switch() {
    for (u32 i = 0; i < QTX_DEFRAG_SWITCHES; i++)
        if (__atomic_load_n(&qtx_defrag_switch[i], __ATOMIC_RELAXED))
            return true;
    return false;
}

// The thread waits for the log to run; false when the log ended first (the record then says so
// and is STOPPED).
bool wait_for_log(qtx_defrag_thread *t) {
    qtx_log *log = t->df->log;
    qtx_wait_on_states(&log->state, 3, (u32)QTX_LOG_RUNNING, (u32)QTX_LOG_AGENTS_QUIESCING,
                       (u32)QTX_LOG_UNRECOVERABLE_ERROR);
    // The wait returns with the state lock held, so this reads the state that ended it; the unlock
    // on the next line belongs to the wait.
    const u32 st = log_state(log);
    nexora_spin_unlock_irqrestore(&log->state.lock);
    if (st == QTX_LOG_RUNNING)
        return true;
    nexora_spin_lock(&t->lock);
    t->flags |= QTX_DF_NOT_RUN;
    nexora_condvar_broadcast(&t->cv);
    nexora_spin_unlock(&t->lock);
    set_thread_state(t, QTX_DF_STOPPED);
    return false;
}

bool should_end(qtx_defrag_thread *t) {
    if (qtx_defrag_stopping(t->df->log))
        return true;
    // Taken because stop_thread sets the flag under the same lock.
    nexora_spin_lock(&t->lock);
    const bool stop = t->flags & QTX_DF_STOP;
    nexora_spin_unlock(&t->lock);
    return stop;
}

// One sleep of a thread: ended early by a kick or a flag.
void sleep_once(qtx_defrag_thread *t, u64 usec) {
    nexora_spin_lock(&t->lock);
    // The flags are tested and the wait begins under one hold of the lock. A stop set earlier is
    // seen here, and a later one finds running at 0 and broadcasts, so neither is lost.
    if (!t->flags && !qtx_defrag_stopping(t->df->log)) {
        set_thread_state(t, QTX_DF_WAITING);
        t->running = 0;
        nexora_condvar_timedwait_noload(&t->cv, &t->lock, usec);
        t->running = 1;
    }
    nexora_spin_unlock(&t->lock);
    set_thread_state(t, QTX_DF_BUSY);
}

int defragger_thread(void *arg) {
    auto *t = static_cast<qtx_defrag_thread *>(arg);
    qtx_defrag *df = t->df;
    kqtx_bind_kthread_to_node(node_of(df->log));
    if (!wait_for_log(t))
        return 0;
    set_thread_state(t, QTX_DF_BUSY);
    while (!should_end(t)) {
        // Each round sleeps first and then issues whatever has been claimed; a kick shortens the
        // sleep.
        sleep_once(t, QTX_DEFRAGGER_SLEEP_USEC);
        if (__atomic_load_n(&df->claimed, __ATOMIC_SEQ_CST))
            qtx_defrag_issue(df);
    }
    set_thread_state(t, QTX_DF_SHUTTING_DOWN);
    // Rewrites in flight release their slots under this lock.
    nexora_spin_lock(&t->lock);
    // qtx_defrag_release_slot lowers the count and broadcasts while holding this lock, so the last
    // release cannot fall between the test and the wait. STOPPED therefore also means that no slot
    // is claimed.
    while (__atomic_load_n(&df->claimed, __ATOMIC_SEQ_CST))
        nexora_condvar_wait(&t->cv, &t->lock);
    nexora_spin_unlock(&t->lock);
    set_thread_state(t, QTX_DF_STOPPED);
    return 0;
}

int selector_thread(void *arg) {
    auto *t = static_cast<qtx_defrag_thread *>(arg);
    kqtx_bind_kthread_to_node(node_of(t->df->log));
    if (!wait_for_log(t))
        return 0;
    set_thread_state(t, QTX_DF_BUSY);
    while (!should_end(t))
        sleep_once(t, QTX_DEFRAG_SELECTOR_SLEEP_USEC);
    set_thread_state(t, QTX_DF_SHUTTING_DOWN);
    set_thread_state(t, QTX_DF_STOPPED);
    return 0;
}

qtx_defrag_thread **record_slot(qtx_defrag *df, bool defragger) { return defragger ? &df->defragger : &df->selector; }

// Builds the whole thread record before publishing it in the state, since a kick or a slot release
// may use it as soon as it is visible. A second start finds the place taken and returns -EBUSY; a
// log without defragmenter state gives -EINVAL.
int start_thread(qtx_log *log, bool defragger) {
    qtx_defrag *df = log->defrag;
    if (!df)
        return -EINVAL;
    auto *t = static_cast<qtx_defrag_thread *>(kqtx_malloc(sizeof(qtx_defrag_thread)));
    if (!t) {
        kqtx_print(defragger ? kMsgNoDefragger : kMsgNoSelector, dev_name(log));
        return -ENOMEM;
    }
    kqtx_memset(t, 0, sizeof *t);
    t->df = df;
    t->running = 1;
    qtx_state_init(&t->state, QTX_DF_INIT, defragger ? "qtx_dfe_state" : "qtx_df_selector_state");
    nexora_init_spin(&t->lock, defragger ? "qtx_dfe" : "qtx_dfs");
    nexora_condvar_init(&t->cv, defragger ? "qtx_dfe_cv" : "qtx_dfs_cv");
    nexora_spin_lock(&df->lock);
    qtx_defrag_thread **slot = record_slot(df, defragger);
    const bool busy = *slot != nullptr;
    if (!busy)
        *slot = t;
    nexora_spin_unlock(&df->lock);
    int rc = busy ? -EBUSY : 0;
    if (!rc) {
        rc = defragger ? nexora_create_kthread(defragger_thread, t, pci_of(log), "%s-defragger", dev_name(log))
                       : nexora_create_kthread(selector_thread, t, pci_of(log), "%s-dselect", dev_name(log));
        if (rc) {
            // The record is withdrawn under the lock before it is destroyed below, so a kick
            // cannot pick it up. Any creation error is reported as -ENOMEM.
            nexora_spin_lock(&df->lock);
            *slot = nullptr;
            nexora_spin_unlock(&df->lock);
            rc = -ENOMEM;
        }
    }
    // Reached with a record that is not published, either because the place was taken or because
    // it was withdrawn. After a successful start the record lives until stop_thread frees it.
    if (rc) {
        nexora_condvar_destroy(&t->cv);
        nexora_destroy_spin(&t->lock);
        nexora_condvar_destroy(&t->state.cv);
        nexora_destroy_spin(&t->state.lock);
        kqtx_free(t, sizeof *t);
    }
    return rc;
}

void stop_thread(qtx_log *log, bool defragger) {
    qtx_defrag *df = log->defrag;
    if (!df)
        return;
    nexora_spin_lock(&df->lock);
    // The record is only read here and stays published until the thread has stopped, because slot
    // releases during the defragger's drain look it up to wake it.
    qtx_defrag_thread *t = *record_slot(df, defragger);
    nexora_spin_unlock(&df->lock);
    if (!t)
        return;
    nexora_spin_lock(&t->lock);
    t->flags |= QTX_DF_STOP;
    if (!t->running)
        nexora_condvar_broadcast(&t->cv);
    nexora_spin_unlock(&t->lock);
    // STOPPED is the last thing either thread writes to its record, so the record can be torn down
    // after this wait. The wait returns with the state lock held, hence the unlock.
    qtx_wait_on_states(&t->state, 1, (u32)QTX_DF_STOPPED);
    nexora_spin_unlock_irqrestore(&t->state.lock);
    // A release that still holds "qtx_df" may be about to wake this record.
    nexora_spin_lock(&df->lock);
    *record_slot(df, defragger) = nullptr;
    nexora_spin_unlock(&df->lock);
    nexora_condvar_destroy(&t->cv);
    nexora_destroy_spin(&t->lock);
    nexora_condvar_destroy(&t->state.cv);
    nexora_destroy_spin(&t->state.lock);
    kqtx_free(t, sizeof *t);
}

void kick_thread(qtx_defrag_thread *t) {
    if (!t)
        return;
    nexora_spin_lock(&t->lock);
    // A running thread is not signalled and no trace of the kick is kept; its next sleep then
    // lasts until the timeout or another wake-up.
    if (!t->running)
        nexora_condvar_broadcast(&t->cv);
    nexora_spin_unlock(&t->lock);
}

void kick_one(qtx_log *log, bool defragger) {
    qtx_defrag *df = log->defrag;
    if (!df)
        return;
    // Held across the kick so that stop_thread cannot free the record meanwhile. The order is the
    // state's lock first, then the thread's, as in qtx_defrag_release_slot.
    nexora_spin_lock(&df->lock);
    kick_thread(*record_slot(df, defragger));
    nexora_spin_unlock(&df->lock);
}

void drop_slot(qtx_defrag *df, u32 slot) {
    __atomic_add_fetch(&df->stats.dropped, 1, __ATOMIC_RELAXED);
    qtx_defrag_release_slot(df, slot);
}

}  // namespace

QTX_API int qtx_defrag_init(qtx_log *log) {
    // Returns success with log->defrag left unset, which the stop, kick and destroy calls treat as
    // nothing to do.
    if (!any_switch())
        return 0;
    auto *df = static_cast<qtx_defrag *>(kqtx_malloc(sizeof(qtx_defrag)));
    if (!df)
        return -ENOMEM;
    kqtx_memset(df, 0, sizeof *df);
    df->log = log;
    qtx_state_init(&df->control, 0, "qtx_df_state");
    nexora_init_spin(&df->lock, "qtx_df");
    for (u32 i = 0; i < 2; i++)
        qtx_req_list_init(&df->work[i]);
    for (u32 i = 0; i < QTX_DEFRAG_SWITCHES; i++)
        df->switches[i] = __atomic_load_n(&qtx_defrag_switch[i], __ATOMIC_RELAXED);
    // The fallback keeps the divisions below away from zero. With 512-byte sectors a page is 8
    // sectors and a 16 KiB slot is 32.
    const u32 s = log->sizes.sector_size ? log->sizes.sector_size : 512;
    df->buffer_sectors = QTX_DEFRAG_BUFFER_BYTES / s;
    df->page_sectors = 4096 / s;
    df->slot_sectors = QTX_DEFRAG_SLOT_BYTES / s;
    df->buffer = static_cast<u8 *>(kqtx_vmalloc(QTX_DEFRAG_BUFFER_BYTES));
    if (!df->buffer) {
        kqtx_print(kMsgNoBuffer, dev_name(log), (int)QTX_DEFRAG_BUFFER_BYTES);
        free_state(df);
        return -ENOMEM;
    }
    const int node = node_of(log);
    for (u32 i = 0; i < QTX_DEFRAG_SLOTS; i++) {
        qtx_defrag_slot &sl = df->slots[i];
        // A 16 KiB slot asks for 16384 / 4096 + 2 = 6 vectors.
        if (kqtx_sgl_alloc_nvec(pci_of(log), node, &sl.sgl, QTX_DEFRAG_SLOT_BYTES / 4096 + 2)) {
            // Cleared so that free_state does not destroy a list that was never made.
            sl.sgl = nullptr;
            free_state(df);
            return -ENOMEM;
        }
        sl.dma = kqtx_dma_map_alloc(true, node);
        // Maps the full slot once, which proves at start-up that it fits the list;
        // qtx_defrag_issue maps it again with the bytes really used.
        if (!sl.dma || kqtx_sgl_map_bytes(sl.sgl, qtx_defrag_slot_buffer(df, i), QTX_DEFRAG_SLOT_BYTES) < 0) {
            free_state(df);
            return -ENOMEM;
        }
    }
    // Published only after every allocation has succeeded, so a failed start never exposes a
    // half-built state.
    log->defrag = df;
    nexora_spin_lock_irqsave(&df->control.lock);
    __atomic_store_n(&df->control.state, (u32)QTX_DCS_INIT, __ATOMIC_SEQ_CST);
    nexora_condvar_broadcast(&df->control.cv);
    nexora_spin_unlock_irqrestore(&df->control.lock);
    return 0;
}

QTX_API void qtx_defrag_destroy(qtx_log *log) {
    qtx_defrag *df = log->defrag;
    if (!df)
        return;
    // The defragger goes first because its stop waits until every slot is released; rewrites in
    // flight still use the buffer and lists freed below.
    qtx_defragger_stop(log);
    qtx_defrag_selector_stop(log);
    log->defrag = nullptr;
    free_state(df);
}

QTX_API int qtx_defrag_attach_stub(qtx_log *) { return 0; }

// Takes the lowest free slot without a lock, or returns QTX_DEFRAG_NO_SLOT when all 32 bits are
// set. The claimer owns the slot until qtx_defrag_release_slot.
QTX_API u32 qtx_defrag_claim_slot(qtx_defrag *df) {
    u32 bits = __atomic_load_n(&df->claimed_bits, __ATOMIC_SEQ_CST);
    for (;;) {
        if (bits == 0xFFFFFFFFu)
            return QTX_DEFRAG_NO_SLOT;
        // The lowest zero bit is the free slot: with bits 0 to 2 set, the inverted word has its
        // lowest one at bit 3, so slot 3 is tried.
        const u32 slot = (u32)__builtin_ctz(~bits);
        // On failure the exchange reloads bits with the current word, so the loop picks again from
        // fresh data.
        if (__atomic_compare_exchange_n(&df->claimed_bits, &bits, bits | (1u << slot), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            __atomic_add_fetch(&df->claimed, 1, __ATOMIC_SEQ_CST);
            qtx_defrag_slot &sl = df->slots[slot];
            sl.cancelled = 0;
            // Until ready is set, qtx_defrag_issue passes over the slot even though it is claimed.
            __atomic_store_n(&sl.ready, (u8)0, __ATOMIC_RELEASE);
            return slot;
        }
    }
}

QTX_API u8 *qtx_defrag_slot_buffer(qtx_defrag *df, u32 slot) {
    // Slots lie back to back in the one buffer, so slot 3 starts at 3 * 16384 = 49152 bytes.
    return slot < QTX_DEFRAG_SLOTS ? df->buffer + (u64)slot * QTX_DEFRAG_SLOT_BYTES : nullptr;
}

// Takes both the state's lock and the defragger's, so the caller must hold neither. The first
// keeps the thread record from being freed, and the second makes the lowered count visible to the
// drain before the broadcast.
QTX_API void qtx_defrag_release_slot(qtx_defrag *df, u32 slot) {
    if (slot >= QTX_DEFRAG_SLOTS)
        return;
    nexora_spin_lock(&df->lock);
    qtx_defrag_thread *t = df->defragger;
    if (t)
        nexora_spin_lock(&t->lock);
    // The old word shows whether the bit was still set, so releasing a slot twice does not lower
    // the count twice.
    if (__atomic_fetch_and(&df->claimed_bits, ~(1u << slot), __ATOMIC_SEQ_CST) & (1u << slot))
        __atomic_sub_fetch(&df->claimed, 1, __ATOMIC_SEQ_CST);
    if (t) {
        nexora_condvar_broadcast(&t->cv);
        nexora_spin_unlock(&t->lock);
    }
    nexora_spin_unlock(&df->lock);
}

QTX_API void qtx_defrag_cancel_overlap(qtx_defrag *df, u64 lba, u64 count) {
    const u32 bits = __atomic_load_n(&df->claimed_bits, __ATOMIC_SEQ_CST);
    for (u32 s = 0; s < QTX_DEFRAG_SLOTS; s++) {
        if (!(bits & (1u << s)))
            continue;
        qtx_defrag_slot &sl = df->slots[s];
        // Both ranges are half-open, so ranges that only touch do not overlap: a slot holding
        // sectors 100 to 107 is hit by a range starting at 107 but not by one starting at 108.
        if (sl.lba < lba + count && lba < sl.lba + sl.sectors) {
            sl.cancelled = 1;
            __atomic_add_fetch(&df->stats.cancelled, 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

// A log without defragmenter state reports 0.
QTX_API u32 qtx_defrag_pending(qtx_log *log) {
    return log->defrag ? __atomic_load_n(&log->defrag->claimed, __ATOMIC_SEQ_CST) : 0;
}

QTX_API bool qtx_defrag_stopping(qtx_log *log) {
    const u32 st = log_state(log);
    return st == QTX_LOG_AGENTS_QUIESCING || st == QTX_LOG_UNRECOVERABLE_ERROR;
}

QTX_API void qtx_defrag_kick(qtx_defrag *df) {
    nexora_spin_lock(&df->lock);
    // Does nothing unless qtx_defrag_request_kick was called since the last kick, and several
    // requests collapse into one.
    if (df->kick_pending) {
        df->kick_pending = 0;
        kick_thread(df->defragger);
        kick_thread(df->selector);
    }
    nexora_spin_unlock(&df->lock);
}

QTX_API void qtx_defrag_request_kick(qtx_defrag *df) {
    nexora_spin_lock(&df->lock);
    df->kick_pending = 1;
    nexora_spin_unlock(&df->lock);
}

QTX_API void qtx_defrag_issue(qtx_defrag *df) {
    qtx_log *log = df->log;
    for (u32 s = 0; s < QTX_DEFRAG_SLOTS; s++) {
        qtx_defrag_slot &sl = df->slots[s];
        // Needs both marks: claimed says the slot is taken, ready says it may be issued. The
        // acquire load makes what was written before ready was set visible here.
        if (!(__atomic_load_n(&df->claimed_bits, __ATOMIC_SEQ_CST) & (1u << s)) ||
            !__atomic_load_n(&sl.ready, __ATOMIC_ACQUIRE))
            continue;
        nexora_ioctx *ctx = qtx_request_get(log->channel, QTX_REQ_WAIT);
        // Cleared before the rewrite goes out, so a later pass does not issue the same slot again
        // while it is in flight.
        __atomic_store_n(&sl.ready, (u8)0, __ATOMIC_RELEASE);
        if (!ctx) {
            drop_slot(df, s);
            continue;
        }
        pellark_request *req = ctx->request;
        // This context lives inside the request's I/O context and is valid only until the request
        // is put back.
        rewrite_ctx *w = rewrite_of(ctx);
        w->df = df;
        w->slot = s;
        // With 512-byte sectors, 32 sectors make 16384 bytes and just fit, while 33 make 16896 and
        // are dropped.
        const u32 bytes = (u32)(sl.sectors * log->sizes.sector_size);
        // A slot's range must fit its 16 KiB and the device; anything else is dropped, not written.
        const bool fits = sl.sectors && bytes <= QTX_DEFRAG_SLOT_BYTES && log->device &&
                          qtx_io_range_ok(log->device, sl.lba, sl.sectors);
        // A range that overlaps a request already in flight is dropped rather than queued behind
        // it.
        if (sl.cancelled || !fits || qtx_inflight_find_overlap(&log->inflight, sl.lba, sl.sectors, nullptr)) {
            qtx_request_put(req);
            drop_slot(df, s);
            continue;
        }
        __atomic_add_fetch(&df->stats.rewrites, 1, __ATOMIC_RELAXED);
        qtx_inflight_entry_set(&w->entry, sl.lba, sl.sectors);
        // Each sector becomes one packet, which is why rewrite_update can use the sector count as
        // its number of validity bits.
        sl.packets = (u32)sl.sectors;
        // The list still describes the previous use of the slot, or the full mapping from
        // start-up, and must be emptied first.
        kqtx_sgl_reset(sl.sgl);
        kqtx_sgl_map_bytes(sl.sgl, qtx_defrag_slot_buffer(df, s), bytes);
        req->sgl = sl.sgl;
        req->mapped_map = nullptr;
        qtx_ll_request_init_append(req, QTX_SYNC_MODE_KEEP);
        // Its map step may run after the callback: the request is given back by the step's finish.
        req->flags |= QTX_REQF_KEEP;
        qtx_ll_request_set_packets(req, &log->note.geom, QTX_IO_PACKET_DATA, sl.sectors, sl.lba);
        req->callback = qtx_defrag_done;
        req->cb_arg = w;
        if (qtx_inflight_insert_one(&log->inflight, req) == -EINVAL || !log->channel->issue) {
            qtx_request_put(req);
            drop_slot(df, s);
            continue;
        }
        qtx_io_kick(log->channel);
    }
    nexora_schedule_yield();
}

namespace {

// With the map held: the rewritten run takes its sectors, in completion order.
void rewrite_update(qtx_mdtree *map, qtx_mdtree_step *step) {
    rewrite_ctx *w = QTX_REQ_CONTAINER(step, rewrite_ctx, step);
    pellark_request *req = w->req;
    qtx_defrag *df = w->df;
    qtx_log *log = df->log;
    qtx_defrag_slot &sl = df->slots[w->slot];
    // A failed write leaves the map pointing where it did; rewrite_finish still returns the slot.
    if (req->status != 0)
        return;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    // An offset inside the header would wrap in the unsigned subtraction below, and a packet size
    // of 0 would divide by zero.
    if (!qtx_leb_is_valid(log, req->leb) || req->offset < h || !p)
        return;
    // Packets are counted from the end of the header: with a 4096-byte header and 1024-byte
    // packets, offset 6144 is packet 2.
    const u32 packet = (req->offset - h) / p;
    // The packets are marked valid before the map refers to them, and if that fails the map is not
    // touched.
    if (qtx_vbm_set_bits(log, req->leb, packet, (u32)sl.sectors) != 0)
        return;
    qtx_invalidate_arg arg;
    kqtx_memset(&arg, 0, sizeof arg);
    arg.digest_kind = QTX_DIGEST_NONE;
    u64 delta = 0;
    if (qtx_mdtree_add_range_held(map, sl.lba, sl.sectors, qtx_log_position_make(log, req->leb, packet), &delta,
                                  &arg) == 0) {
        // Counted only once the map has taken the range, so these totals leave out failed
        // rewrites.
        __atomic_add_fetch(&df->stats.sectors, sl.sectors, __ATOMIC_RELAXED);
        __atomic_add_fetch(&df->stats.packets, sl.packets, __ATOMIC_RELAXED);
    }
}

void rewrite_finish(qtx_mdtree_step *step) {
    rewrite_ctx *w = QTX_REQ_CONTAINER(step, rewrite_ctx, step);
    qtx_defrag *df = w->df;
    // Copied out, as is df, because putting the request back ends the life of w.
    const u32 slot = w->slot;
    // The in-flight entry is embedded in the request's context, so it must be unlinked before the
    // request is put back.
    qtx_inflight_remove_entry(&df->log->inflight, &w->entry);
    qtx_request_put(w->req);
    // Comes last, because once the count reaches 0 a stopping defragger may finish and the state
    // may be freed.
    qtx_defrag_release_slot(df, slot);
}

}  // namespace

// Completion of a rewrite. It hands the map an ordered step, in which rewrite_update changes the
// map and rewrite_finish gives back the request and the slot; QTX_REQF_KEEP holds the request
// until then.
QTX_API void qtx_defrag_done(pellark_request *req, qtx_req_list *, u64, u16) {
    rewrite_ctx *w = static_cast<rewrite_ctx *>(req->cb_arg);
    w->req = req;
    w->step.update = rewrite_update;
    w->step.finish = rewrite_finish;
    qtx_mdtree *map = w->df->log->device ? w->df->log->device->mdtree : nullptr;
    // Without a map there is nothing to update, but the in-flight entry, the request and the slot
    // must still be given back.
    if (!map) {
        rewrite_finish(&w->step);
        return;
    }
    qtx_mdtree_ordered(map, &w->step);
}

// In these wrappers true selects the defragger and false the selector, which decides the thread
// function, the names and the record used.
QTX_API int qtx_defragger_start(qtx_log *log) { return start_thread(log, true); }
QTX_API int qtx_defrag_selector_start(qtx_log *log) { return start_thread(log, false); }
QTX_API void qtx_defragger_stop(qtx_log *log) { stop_thread(log, true); }
QTX_API void qtx_defrag_selector_stop(qtx_log *log) { stop_thread(log, false); }
QTX_API void qtx_defragger_kick(qtx_log *log) { kick_one(log, true); }
QTX_API void qtx_defrag_selector_kick(qtx_log *log) { kick_one(log, false); }
