// The client operations the log registers on its channel: the channel's media path calls them for
// the next LEB of the log, to open an append LEB, for erase blocks found clean or in error, events,
// channel state changes, attach progress and released I/O-context buffers.
#include "agents/groom/gc.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "store/log/log.h"
#include "store/validity/vbm_note.h"

namespace {

// Scan and groom requests for the LEB's erase block.
void request_scan(qtx_log *log, u16 leb) {
    qtx_eb_info *ei = qtx_chan_eb_info(log->channel, leb);
    if (ei)
        __atomic_fetch_or(&ei->flags, QTX_EBI_SCAN_PENDING, __ATOMIC_SEQ_CST);
}
// A groom request that the gc cannot take now waits in the EB-info flags for the selector's
// replay.
void request_groom(qtx_log *log, u16 leb) {
    if (qtx_gc_of(log)) {
        qtx_leb_request_groom(log, leb);
        return;
    }
    qtx_eb_info *ei = qtx_chan_eb_info(log->channel, leb);
    if (ei)
        __atomic_fetch_or(&ei->flags, QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
}

void request_issued(void *client, pellark_request *req, int more) {
    qtx_gc_account_request(static_cast<qtx_log *>(client), req, more);
}
int groomer_credit(void *client) { return qtx_gc_balance_rate(static_cast<qtx_log *>(client)); }

bool in_ring(const qtx_leb *l) {
    const u32 s = qtx_leb_func_state(l);
    return s == QTX_LEB_FUNC_CLOSED || s == QTX_LEB_FUNC_WRITING;
}

}  // namespace

QTX_API qtx_log *qtx_chan_log(nexora_channel *chan) {
    if (!chan || qtx_chan_client_ops(chan) != &qtx_log_client_ops)
        return nullptr;
    return static_cast<qtx_log *>(chan->client);
}

QTX_API int qtx_log_next_leb(nexora_channel *chan, u16 *leb, u32 *header_bytes) {
    qtx_log *log = qtx_chan_log(chan);
    if (!log)
        return -EINVAL;
    const u16 cur = *leb;
    u16 next = QTX_LEB_NONE;
    nexora_spin_lock(&log->leb_lock);
    // Only a ring LEB has a successor: the same links chain the erased list.
    if (cur < (chan->geom.num_erase_blocks & 0xFFFFu) && in_ring(&log->lebs[cur]))
        next = log->lebs[cur].next;
    nexora_spin_unlock(&log->leb_lock);
    *leb = next;
    if (next == QTX_LEB_NONE)
        return -EIO;
    if (header_bytes)
        *header_bytes = log->sizes.header_bytes;
    return 0;
}

QTX_API int qtx_log_op_next_leb(nexora_channel *chan, u16 *leb, qtx_log_addr *pos, u32, u32) {
    u32 header = 0;
    int rc = qtx_log_next_leb(chan, leb, &header);
    if (rc)
        return rc;
    // The position goes on where the next LEB's data begins.
    pos->offset = header;
    return 0;
}

QTX_API int qtx_log_op_request_scan(nexora_channel *chan, u16 leb, u32, u16) {
    qtx_log *log = qtx_chan_log(chan);
    if (log)
        request_scan(log, leb);
    return 0;
}

QTX_API int qtx_log_op_leb_action(nexora_channel *chan, u16 leb, int hold) {
    qtx_log *log = qtx_chan_log(chan);
    if (!log)
        return 0;
    if (hold)
        qtx_leb_hold_reads(log, leb);
    request_groom(log, leb);
    return 0;
}

// The device's write mode answers the event; without a device there is nothing to change.
QTX_API void qtx_log_op_event(nexora_channel *chan, int, int) {
    qtx_log *log = qtx_chan_log(chan);
    if (!log || !log->device)
        return;
}

QTX_API void qtx_log_op_channel_bad(nexora_channel *chan, u64) {
    qtx_log *log = qtx_chan_log(chan);
    if (!log || __atomic_load_n(&chan->chan_state.state, __ATOMIC_SEQ_CST) != NEXORA_CHANNEL_BAD)
        return;
    // Counted as a failure call: the detach the device's hooks start waits for it to end.
    __atomic_add_fetch(&log->failing, 1u, __ATOMIC_SEQ_CST);
    qtx_log_fail(log, QTX_LOG_FAIL_CHANNEL_BAD, 0, 0);
    if (log->callbacks && log->callbacks->stopped)
        log->callbacks->stopped(log);
    qtx_log_release_all_held_reads(log, -EIO);
    __atomic_sub_fetch(&log->failing, 1u, __ATOMIC_SEQ_CST);
}

QTX_API int qtx_log_op_progress(nexora_channel *chan, int *percent) {
    qtx_log *log = qtx_chan_log(chan);
    const u32 cs = __atomic_load_n(&chan->client_state.state, __ATOMIC_SEQ_CST);
    const bool scanning = cs == QTX_CLIENT_ATTACHING || cs == QTX_CLIENT_SCANNING_METADATA ||
                          cs == QTX_CLIENT_SCANNING_DATA || cs == QTX_CLIENT_DETACHING;
    const u32 target = log ? __atomic_load_n(&log->progress_target, __ATOMIC_RELAXED) : 0;
    if (!scanning || !target) {
        *percent = -1;
        return 0;
    }
    const u64 p = 100ull * __atomic_load_n(&log->progress_count, __ATOMIC_RELAXED) / target;
    *percent = p > 100 ? 100 : (int)p;
    return 0;
}

// Pending validity-bitmap note writes start here.
QTX_API void qtx_log_op_flush_vbm(nexora_channel *chan) {
    qtx_log *log = qtx_chan_log(chan);
    if (!log || !qtx_state_in_one_of(&log->state, 2, (u32)QTX_LOG_COMPACTING, (u32)QTX_LOG_RUNNING))
        return;
    qtx_vbm_note_flush(log);
}

// Slots 9 and 10 (issued requests and groomer credit) are the gc's.
const qtx_client_ops qtx_log_client_ops = {
    qtx_log_op_next_leb,   qtx_log_switch_append_leb, nullptr, qtx_log_op_request_scan,
    qtx_log_op_leb_action, qtx_log_op_event,          qtx_log_op_channel_bad, qtx_log_op_progress,
    qtx_log_op_flush_vbm,  request_issued,            groomer_credit,
};
