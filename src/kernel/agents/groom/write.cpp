// The groomer's writes: parsed slots appended again at the append point as raw packets, with the
// runs of consecutive LBAs the footer indexes, and, once an append is done, the forward map pointed
// at the new copies of the sectors it still maps to the old ones.
//
// Order against the host: a copy of a sector must never land in the log behind a newer write or
// trim of it, or a rescan would bring the old data back. Before a copy is submitted its ranges
// enter the in-flight table's list of copies, and only then are the host's writes and trims in
// flight looked at: sectors one of them covers are left out. A host request entered later waits,
// between its entry and its submission, until the copy is on the media, so it lands behind it.
// A host request that completed before lost its sectors' slots through the skip hook.
#include <string.h>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "channel/builders.h"
#include "channel/record.h"
#include "channel/submit.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/io/write.h"
#include "store/log/entries.h"
#include "store/log/lebnote.h"
#include "store/log/log.h"
#include "store/map/mdtree.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "store/vsu/vsu.h"

namespace {

constexpr int kFailMetadata = 7;

const char kMsgNoCtx[] = QTX_ERR "%s: groomer write cannot allocate ctx\n";
const char kMsgMapFailed[] = QTX_ERR "%s: sgl map failed: %s: %d %d %p %d\n";
const char kMsgChannelFailed[] = QTX_ERR "%s: Groomer aborting due to channel failure.\n";
const char kMsgEio[] = QTX_ERR "%s: groomer is unable to write data due to -EIO @ %d+%d len: %d\n";
const char kMsgOther[] =
    QTX_ERR "%s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: %d\n";
const char kMsgMapUpdate[] = QTX_ERR "%s: Groomer failed to move sectors %lu+%u to their copies (%d)\n";
const char kMsgPlace[] = QTX_ERR "%s: groomer write completed at an address outside the log: %u+%u\n";
const char kMsgLebNote[] = QTX_ERR "%s: Failed to move LEB-ready note @ %d,%d to %d,%d (%d)\n";
const char kMsgNote[] = QTX_ERR "%s: Failed to update trim note @ %d,%d to %d,%d\n";
const char kMsgDitch[] = QTX_ERR "%s: Groomer failed to ditch sectors for range start %lu len %lu (%d)\n";
const char kMsgVsu[] = QTX_ERR "%s: Groomer failed to update VSU accounting: %d\n";
const char kMsgStates[] = QTX_ERR "%s: Groomer failed to record packet states @ %d,%d len %lu (%d)\n";

u32 P(const qtx_groomer *g) { return g->log->sizes.packet_size; }
qtx_groomer_slot &slot(qtx_groomer *g, u64 s) { return g->slots[s % g->slot_count]; }
const u8 *slot_data(qtx_groomer *g, u64 s) { return g->data + (size_t)(s % g->slot_count) * P(g); }
bool skipped(qtx_groomer *g, u64 s) { return __atomic_load_n(&slot(g, s).skip, __ATOMIC_SEQ_CST) != 0; }

bool log_failed(qtx_log *log) {
    return __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST) == QTX_LOG_UNRECOVERABLE_ERROR;
}

// Every byte the reads will bring to the slot is accounted for, and it is whole or not copied.
// Under "qtx_gtd".
bool ready(qtx_groomer *g, u64 s) {
    const qtx_groomer_slot &sl = slot(g, s);
    return sl.got == sl.planned && (sl.planned == P(g) || skipped(g, s));
}

// The write's runs from the slots [from, to) not marked: consecutive slots of mapped packets of
// one type with consecutive LBAs make one run; every note is a run of its own.
void make_runs(qtx_groomer *g, qtx_groomer_write *wr, u64 from, u64 to) {
    wr->runs = 0;
    wr->packets = 0;
    for (u64 x = from; x < to; x++) {
        if (skipped(g, x))
            continue;
        const qtx_groomer_slot &sl = slot(g, x);
        if (wr->runs) {
            const u32 i = wr->runs - 1;
            qtx_packet_run &r = wr->run[i];
            if (wr->run_kind[i] == QTX_GROOM_KIND_MAPPED && sl.kind == QTX_GROOM_KIND_MAPPED &&
                wr->run_slot[i] + r.packets == x &&
                qtx_groomer_joins(r.type, r.packet_addr + r.packets - 1, sl.opcode, sl.lba) &&
                r.packets < QTX_GROOMER_RUN_MAX) {
                r.packets++;
                wr->packets++;
                continue;
            }
        }
        const u32 i = wr->runs++;
        wr->run[i] = qtx_packet_run{sl.lba, 1, sl.opcode};
        wr->run_slot[i] = x;
        wr->run_kind[i] = sl.kind;
        wr->packets++;
    }
}

void drop_fences(qtx_groomer *g, qtx_groomer_write *wr) {
    for (u32 i = 0; i < wr->fences; i++) qtx_inflight_copy_remove(&g->log->inflight, &wr->fence[i]);
    wr->fences = 0;
}

void run_reset(void *ctx, pellark_request *) { static_cast<qtx_groomer_write *>(ctx)->cursor = 0; }
int run_next(void *ctx, pellark_request *, qtx_packet_run *run) {
    auto *wr = static_cast<qtx_groomer_write *>(ctx);
    if (wr->cursor >= wr->runs)
        return -ENOENT;
    *run = wr->run[wr->cursor++];
    return 0;
}
const qtx_run_source kRuns = {run_reset, run_next};

// What the forward map is told of one run of a completed write.
struct move_ctx {
    qtx_groomer *g;
    u64 first_slot;
    bool data;  // a run of host data (its packet states go with it)
};

u64 expected_position(void *ctx, u64 i) {
    auto *m = static_cast<move_ctx *>(ctx);
    return qtx_log_position_make(m->g->log, m->g->leb, slot(m->g, m->first_slot + i).packet);
}

// In cache format each copy takes its original's packet state (a dirty packet stays dirty for the
// destager), in runs of equal state.
int copy_states(move_ctx *m, u64 i, u64 n, u64 position) {
    qtx_groomer *g = m->g;
    qtx_log *log = g->log;
    for (u64 k = 0; k < n;) {
        const u8 state = slot(g, m->first_slot + i + k).cache_state;
        u64 e = k + 1;
        while (e < n && slot(g, m->first_slot + i + e).cache_state == state) e++;
        u16 leb = 0;
        u32 packet = 0;
        const u64 at = k ? qtx_log_position_advance(log, position, k) : position;
        int rc = qtx_vbm_position_split(log, at, &leb, &packet);
        if (!rc)
            rc = qtx_ebcount_set_states(log, leb, packet, (u32)(e - k), state);
        if (rc) {
            kqtx_print(kMsgStates, qtx_log_dev_name(log), (int)leb, (int)packet, (unsigned long)(e - k), rc);
            return rc;
        }
        k = e;
    }
    return 0;
}

int moving(void *ctx, u64 i, u64 n, u64 position) {
    auto *m = static_cast<move_ctx *>(ctx);
    u16 leb = 0;
    u32 packet = 0;
    int rc = qtx_vbm_position_split(m->g->log, position, &leb, &packet);
    if (!rc)
        rc = qtx_vbm_set_bits(m->g->log, leb, packet, (u32)n);
    if (!rc && m->g->log->format.cache && m->data)
        rc = copy_states(m, i, n, position);
    return rc;
}

const qtx_mdtree_move_ops kMoveOps = {expected_position, moving};

void release_front(qtx_groomer *g) {
    g->released = g->write_count ? g->writes[g->write_head].first_slot : g->next_write;
}

// The forward map and the validity bitmap learn of a write that is on the media.
int record(qtx_groomer *g, qtx_groomer_write *wr) {
    qtx_log *log = g->log;
    qtx_device *dev = log->device;
    const u32 h = log->sizes.header_bytes, p = P(g);
    if (!qtx_leb_is_valid(log, wr->leb) || wr->offset < h || !dev || !dev->mdtree) {
        kqtx_print(kMsgPlace, qtx_log_dev_name(log), (unsigned)wr->leb, (unsigned)wr->offset);
        qtx_log_fail(log, kFailMetadata, wr->leb, wr->offset);
        return -EIO;
    }
    const qtx_log_position base = qtx_log_position_make(log, wr->leb, (wr->offset - h) / p);
    u64 at = 0, moved_total = 0, superseded_total = 0;
    for (u32 i = 0; i < wr->runs; i++) {
        const qtx_packet_run &r = wr->run[i];
        const qtx_log_position pos = at ? qtx_log_position_advance(log, base, at) : base;
        at += r.packets;
        if (pos < QTX_LOG_POSITION_BASE) {
            qtx_log_fail(log, kFailMetadata, wr->leb, wr->offset);
            return -EIO;
        }
        if (wr->run_kind[i] == QTX_GROOM_KIND_MAPPED) {
            const bool data = r.type == QTX_LOG_ENTRY_DATA;
            move_ctx m{g, wr->run_slot[i], data};
            qtx_invalidate_arg arg;
            memset(&arg, 0, sizeof arg);
            // The originals' states leave the old LEB's digest as moved by the groomer.
            arg.digest_kind = data ? QTX_EBCOUNT_RM_GROOM : QTX_EBCOUNT_RM_KEEP_A;
            u64 moved = 0, delta = 0;
            const int rc = qtx_mdtree_move_range(dev->mdtree, r.packet_addr, r.packets, &kMoveOps, &m, pos, &moved,
                                                 &delta, &arg);
            if (rc) {
                kqtx_print(kMsgMapUpdate, qtx_log_dev_name(log), (unsigned long)r.packet_addr, r.packets, rc);
                qtx_log_fail(log, kFailMetadata, wr->leb, wr->offset);
                return -EINVAL;
            }
            moved_total += moved;
            superseded_total += r.packets - moved;
            continue;
        }
        // A note the forward map does not map: the copy takes the original's place.
        const u32 old = slot(g, wr->run_slot[i]).packet;
        u16 leb = 0;
        u32 packet = 0;
        int rc = qtx_vbm_position_split(log, pos, &leb, &packet);
        if (wr->run_kind[i] == QTX_GROOM_KIND_LEB_NOTE) {
            // The copy becomes the LEB's newest note, unless a newer one was written meanwhile.
            const u16 of = (u16)(slot(g, wr->run_slot[i]).lba - QTX_NOTE_LEB_READY_BASE);
            const qtx_log_position was = qtx_log_position_make(log, g->leb, old);
            if (!rc && __atomic_load_n(&log->lebs[of].note_pos, __ATOMIC_SEQ_CST) == was) {
                rc = qtx_leb_note_track(log, of, leb, packet, 1);
                if (!rc)
                    moved_total++;
            } else if (!rc) {
                if (qtx_vbm_test_bit(log, g->leb, old) == 1)
                    rc = qtx_vbm_clear_bits(log, g->leb, old, 1);
                superseded_total++;
            }
            if (rc) {
                kqtx_print(kMsgLebNote, qtx_log_dev_name(log), (int)g->leb, (int)old, (int)leb, (int)packet, rc);
                qtx_log_fail(log, kFailMetadata, wr->leb, wr->offset);
                return rc;
            }
            continue;
        }
        if (!rc)
            rc = qtx_vbm_set_bits(log, leb, packet, 1);
        if (!rc)
            rc = qtx_vbm_clear_bits(log, g->leb, old, 1);
        if (rc) {
            kqtx_print(kMsgNote, qtx_log_dev_name(log), (int)g->leb, (int)old, (int)leb, (int)packet);
            return rc;
        }
        moved_total++;
    }
    // Together, so that a reader under the lock sees the two agree.
    nexora_spin_lock(&g->lock);
    __atomic_add_fetch(&g->packets_moved, moved_total, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g->packets_superseded, superseded_total, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g->packets_written, (u64)wr->packets, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&log->groomed_bytes, (u64)wr->packets * p, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&g->lock);
    return 0;
}

// Clean host data whose storage unit has used its reserve: in cache format, the oldest LEB's
// copy of it is the cache's to give up.
bool droppable(qtx_groomer *g, u64 s) {
    const qtx_groomer_slot &sl = slot(g, s);
    return !skipped(g, s) && sl.kind == QTX_GROOM_KIND_MAPPED && sl.opcode == QTX_LOG_ENTRY_DATA &&
           qtx_ebcount_even(nullptr, sl.cache_state) && qtx_vsu_reserve_met(g->log->device, sl.lba) == 1;
}

// Drops the droppable slots of [from, to) instead of copying them: the sectors' mappings go unless
// a write after this LEB mapped them anew, and the storage units' usage follows. The invalidate
// callback clears the packets' valid bits and marks their slots. 0, or the error after the log
// was failed.
int drop_clean(qtx_groomer *g, u64 from, u64 to) {
    qtx_log *log = g->log;
    qtx_device *dev = log->device;
    if (!g->cache_check || !log->format.cache || !dev || !dev->mdtree)
        return 0;
    const u64 trim_seq = (log->lebs[g->leb].sequence << 24) | 0xFFFFFFull;
    for (u64 x = from; x < to;) {
        if (!droppable(g, x)) {
            x++;
            continue;
        }
        u64 end = x + 1;
        while (end < to && droppable(g, end) && slot(g, end).lba == slot(g, end - 1).lba + 1) end++;
        const u64 lba = slot(g, x).lba, n = end - x;
        qtx_invalidate_arg arg;
        memset(&arg, 0, sizeof arg);
        arg.digest_kind = QTX_EBCOUNT_RM_DROP;
        u64 delta = 0;
        int rc = qtx_mdtree_update_range(dev->mdtree, lba, n, 0, trim_seq, &delta, &arg);
        if (rc) {
            kqtx_print(kMsgDitch, qtx_log_dev_name(log), (unsigned long)lba, (unsigned long)n, rc);
            qtx_log_fail(log, kFailMetadata, 0, 0);
            return rc;
        }
        rc = qtx_vsu_account_usage(dev, lba, n, (i64)delta, 1);
        if (rc < 0 && rc != -ENXIO) {
            kqtx_print(kMsgVsu, qtx_log_dev_name(log), rc);
            qtx_log_fail(log, kFailMetadata, 0, 0);
            return rc;
        }
        for (u64 k = x; k < end; k++) __atomic_store_n(&slot(g, k).skip, 1u, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&g->packets_dropped, n, __ATOMIC_SEQ_CST);
        x = end;
    }
    return 0;
}

}  // namespace

QTX_API int qtx_groomer_build_writes(qtx_groomer *g, bool flush) {
    qtx_log *log = g->log;
    const u32 p = P(g);
    while (g->write_count < QTX_GROOMER_WRITES) {
        nexora_spin_lock(&g->lock);
        const u64 from = g->next_write;
        u64 to = from;
        u32 live = 0;
        while (to < g->first_free && ready(g, to) && live < g->max_write_slots) {
            if (!skipped(g, to))
                live++;
            to++;
        }
        if (!live) {
            g->next_write = to;
            release_front(g);
            nexora_spin_unlock(&g->lock);
            if (to == from)
                return 0;
            continue;
        }
        nexora_spin_unlock(&g->lock);
        // Long appends while reading goes on; whatever is ready once reading is over, or when the
        // ring has no room left for another page.
        if (!flush && live < g->max_write_slots && qtx_groomer_free_slots(g) >= g->max_read_packets)
            return 0;

        if (int rc = drop_clean(g, from, to)) {
            nexora_spin_lock(&g->lock);
            g->aborting = 1;
            nexora_spin_unlock(&g->lock);
            return rc;
        }
        qtx_groomer_write *wr = &g->writes[(g->write_head + g->write_count) % QTX_GROOMER_WRITES];
        make_runs(g, wr, from, to);
        wr->fences = 0;
        for (u32 i = 0; i < wr->runs; i++) {
            if (wr->run_kind[i] != QTX_GROOM_KIND_MAPPED)
                continue;
            qtx_inflight_entry *e = &wr->fence[wr->fences++];
            qtx_inflight_entry_set(e, wr->run[i].packet_addr, wr->run[i].packets);
            qtx_inflight_copy_insert(&log->inflight, e);
        }
        // Sectors a host write or trim in flight covers are that request's: left out.
        for (u32 i = 0; i < wr->runs; i++) {
            if (wr->run_kind[i] != QTX_GROOM_KIND_MAPPED)
                continue;
            const u64 lba = wr->run[i].packet_addr, end = lba + wr->run[i].packets;
            for (u64 cur = lba; cur < end;) {
                u64 off = 0;
                const u64 len = qtx_inflight_find_overlap(&log->inflight, cur, end - cur, &off);
                if (!len)
                    break;
                for (u64 k = cur + off - lba; k < cur + off + len - lba; k++)
                    __atomic_store_n(&slot(g, wr->run_slot[i] + k).skip, 1u, __ATOMIC_SEQ_CST);
                cur += off + len;
            }
        }
        // The skip hook may have marked more meanwhile; the runs are made again from what is left.
        nexora_spin_lock(&g->lock);
        make_runs(g, wr, from, to);
        nexora_spin_unlock(&g->lock);
        if (!wr->packets) {
            drop_fences(g, wr);
            nexora_spin_lock(&g->lock);
            g->next_write = to;
            release_front(g);
            nexora_spin_unlock(&g->lock);
            continue;
        }
        u8 *out = wr->buffer;
        for (u32 i = 0; i < wr->runs; i++)
            for (u32 k = 0; k < wr->run[i].packets; k++, out += p) memcpy(out, slot_data(g, wr->run_slot[i] + k), p);
        wr->first_slot = from;
        wr->end_slot = to;

        nexora_ioctx *ctx = qtx_request_get(log->channel, QTX_REQ_WAIT);
        if (!ctx) {
            kqtx_print(kMsgNoCtx, qtx_log_dev_name(log));
            drop_fences(g, wr);
            nexora_spin_lock(&g->lock);
            g->aborting = 1;
            nexora_spin_unlock(&g->lock);
            return -ENOMEM;
        }
        pellark_request *r = ctx->request;
        qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
        qtx_ll_request_set_raw_packets(r, &log->note.geom, wr->packets, &kRuns, wr);
        r->flags |= QTX_REQF_GROOMER;
        int rc = qtx_sgl_map_buffer(log->channel, &r->sgl, wr->buffer, r->length);
        if (rc) {
            kqtx_print(kMsgMapFailed, qtx_log_dev_name(log), iqtx_strerror(rc), (int)g->max_write_slots, 0,
                       (void *)wr->buffer, (int)r->length);
            qtx_request_put(r);
            drop_fences(g, wr);
            nexora_spin_lock(&g->lock);
            g->aborting = 1;
            nexora_spin_unlock(&g->lock);
            return rc;
        }
        r->callback = qtx_groomer_write_callback;
        r->cb_arg = wr;
        wr->status = 0;
        wr->done = 0;
        nexora_spin_lock(&g->lock);
        g->next_write = to;
        g->write_count++;
        nexora_spin_unlock(&g->lock);
        __atomic_add_fetch(&g->writes_issued, 1ull, __ATOMIC_SEQ_CST);
        // A request that validation refuses completes with the refusal through the callback.
        if (qtx_req_submit(r) < 0)
            qtx_groomer_dump(g);
    }
    return 0;
}

QTX_API void qtx_groomer_write_callback(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *wr = static_cast<qtx_groomer_write *>(head->cb_arg);
    qtx_groomer *g = wr->g;
    qtx_log *log = g->log;
    const int status = head->status;
    if (status == -EIO && log->channel && qtx_chan_is_bad(log->channel)) {
        kqtx_print(kMsgChannelFailed, qtx_log_dev_name(log));
        if (g->gc)
            g->gc->enabled = 0;
    } else if (status == -EIO) {
        kqtx_print(kMsgEio, qtx_log_dev_name(log), (int)head->leb, (int)head->offset, (int)head->length);
    } else if (status) {
        kqtx_print(kMsgOther, qtx_log_dev_name(log), iqtx_strerror(status), (int)head->leb, (int)head->offset,
                   (int)head->length);
    }
    wr->leb = head->leb;
    wr->offset = head->offset;
    // On the media (or failed): host requests behind the copy may go now.
    drop_fences(g, wr);
    nexora_spin_lock(&g->lock);
    wr->status = status;
    wr->done = 1;
    nexora_condvar_broadcast(&g->cv);
    nexora_spin_unlock(&g->lock);
}

QTX_API int qtx_groomer_finish_writes(qtx_groomer *g) {
    qtx_log *log = g->log;
    int error = 0;
    for (;;) {
        nexora_spin_lock(&g->lock);
        qtx_groomer_write *wr = g->write_count ? &g->writes[g->write_head] : nullptr;
        const bool done = wr && wr->done;
        nexora_spin_unlock(&g->lock);
        if (!done)
            break;
        if (!wr->status && !log_failed(log)) {
            if (g->on_copied)
                g->on_copied(g, g->on_copied_ctx);
            const int rc = record(g, wr);
            if (rc && !error)
                error = rc;
        } else if (wr->status) {
            // Nothing is recorded: the old copies stay valid, and the LEB keeps them.
            if (!error)
                error = wr->status;
            if (wr->status == -ENOSPC) {
                nexora_spin_lock(&g->lock);
                g->aborting = 1;
                nexora_spin_unlock(&g->lock);
            }
        }
        nexora_spin_lock(&g->lock);
        if (wr->status && !g->error)
            g->error = wr->status;
        g->write_head = (g->write_head + 1) % QTX_GROOMER_WRITES;
        g->write_count--;
        release_front(g);
        nexora_spin_unlock(&g->lock);
        __atomic_add_fetch(&g->writes_completed, 1ull, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&g->cv);
    }
    return error;
}
