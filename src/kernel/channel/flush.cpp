// Flush records, the write position's page programs, the sync deadline and read-before-write.
#include "channel/flush.h"

#include <string.h>

#include "channel/cmdfail.h"
#include "channel/completion.h"
#include "channel/fail.h"
#include "channel/geom.h"
#include "channel/issue.h"
#include "channel/lebmap.h"
#include "channel/nand.h"
#include "channel/packetize.h"
#include "channel/scramble.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "channel/worker.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"


namespace {

const char kMsgOutOfRecords[] = QTX_ERR "%s: out of flush records.\n";
const char kMsgResourceLine[] = QTX_INF "%s: %d %s\n";
const char kMsgRecordTooMany[] = QTX_ERR "%s: Flush record used too many resources %d of type %s used, %d max\n";
const char kMsgRbwInvalid[] = QTX_ERR "%s: released RBW request failed validation.\n";
const char kMsgAlreadyPut[] = QTX_ERR "%s: flush record already put!\n";
const char kMsgIdleGaveUp[] = QTX_ERR "%s: flush records still not done after %u ms, no longer waiting\n";

constexpr u32 kBankCountMask = 0xFFFFFFu;
constexpr u32 kBankCountTop = 0x800000u;
constexpr u32 kParamsPerProgram = 5;
constexpr u32 kParamsPerProgramPlanes = 10;
constexpr u32 kCommandsPerProgram = 2;
constexpr u32 kWordsPerProgram = 2;
constexpr u8 kLevelFlushFailed = QTX_CHIP_LEVEL_FLUSH_FAILED;

u32 next_of(u32 i) { return (i + 1) % QTX_FLUSH_RECORDS; }
u32 prev_of(u32 i) { return (i + QTX_FLUSH_RECORDS - 1) % QTX_FLUSH_RECORDS; }

const char *name(const nexora_channel *chan) { return qtx_chan_name(chan); }

void sw_set(nexora_channel *chan, u32 bits) { __atomic_or_fetch(&chan->sw_flags, bits, __ATOMIC_SEQ_CST); }

bool open_locked(const qtx_flush_state *fs) { return fs->open_boundary != fs->producer; }

bool seq_after(u32 a, u32 b) { return (i32)(a - b) > 0; }

// What a page program holds of the controller while its record lives.
void program_resources(nexora_channel *chan, u32 bank, u32 *out) {
    memset(out, 0, sizeof(u32) * QTX_RES_TYPES);
    out[QTX_RES_FLUSH_PAGES] = 1;
    out[QTX_RES_BANK_CMD + bank] = kCommandsPerProgram;
    out[QTX_RES_BANK_PARAM + bank] = chan->nand.plane_mode ? kParamsPerProgramPlanes : kParamsPerProgram;
    out[QTX_RES_PACKETIZER] = kWordsPerProgram;
}

// The bank command builders count a program against this view of its record.
qtx_flush_res res_view(const qtx_flush_record &r) {
    qtx_flush_res v{};
    v.cached = r.cached;
    v.bank = r.bank;
    v.used_cmd = r.used[QTX_RES_BANK_CMD + r.bank];
    v.used_param = r.used[QTX_RES_BANK_PARAM + r.bank];
    v.allowed_cmd = r.reserved[QTX_RES_BANK_CMD + r.bank];
    v.allowed_param = r.reserved[QTX_RES_BANK_PARAM + r.bank];
    return v;
}

void listing(nexora_channel *chan) {
    const qtx_issue_queues *iq = chan->issue;
    for (u32 t = 0; t < QTX_RES_TYPES; t++)
        kqtx_print(kMsgResourceLine, "Available resources", iq ? (int)iq->res_returned[t] : 0, qtx_res_type_name(t));
    for (u32 t = 0; t < QTX_RES_TYPES; t++)
        kqtx_print(kMsgResourceLine, "Max resources", iq ? (int)iq->res_max[t] : 0, qtx_res_type_name(t));
}

// Moves the page program's share of the request's reservation to the record.
void move_resources(nexora_channel *chan, pellark_request *req, qtx_flush_record &r) {
    u32 need[QTX_RES_TYPES];
    program_resources(chan, r.bank, need);
    for (u32 t = 0; t < QTX_RES_TYPES; t++) {
        if (!need[t])
            continue;
        u32 k = need[t];
        if (req) {
            const u32 spare = req->reserved_res[t] > req->used_res[t] ? req->reserved_res[t] - req->used_res[t] : 0;
            if (spare < k) {
                if (!qtx_packetize_halted(chan, req))
                    qtx_res_overrun(chan, req, t, req->used_res[t], k);
                k = spare;
            }
            req->reserved_res[t] -= k;
        } else {
            k = 0;
        }
        r.reserved[t] = k;
    }
}

// Chips named by a failed program: their error level in the LEB's erase-block information and
// their error counts.
void raise_failed_chips(nexora_channel *chan, u16 leb, const u8 *chips) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    const u32 per_bank = chan->geom.total_pads * (chan->geom.planes ? chan->geom.planes : 1);
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    for (u32 chip = 0; chip < QTX_MAX_CHIPS && per_bank; chip++) {
        if (!(chips[chip / 8] >> (chip % 8) & 1u))
            continue;
        if (ei) {
            if (ei->error_level[chip] < kLevelFlushFailed)
                ei->error_level[chip] = kLevelFlushFailed;
            qtx_chip_bitmap_set(ei->chip_errors, chip);
        }
        u8 &count = chan->chip_error_count[chip / per_bank][chip % per_bank];
        if (count < 255)
            count++;
    }
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

// Where a failed program's status word sits in the failure words a durable writer receives: the
// last word of its status area.
constexpr u32 kStatusWordAt = QTX_REQ_STATUS_BYTES - 4;
static_assert(QTX_REQ_STATUS_BYTES == QTX_CHIP_BITMAP_BYTES, "the failure words are the status area");

// The failure words of a failed program as its durable writers receive them: the pad set, and the
// status word in the last word. On a layout whose chips reach into that word (more than 448 of
// them), the pads keep it: a status word ORed over them would name pads that did not fail.
void failure_words(const nexora_channel *chan, const qtx_flush_record &rec, u8 *out) {
    memcpy(out, rec.failure_pads, QTX_REQ_STATUS_BYTES);
    const qtx_chan_geom &g = chan->geom;
    const u32 chips = g.banks * (g.planes ? g.planes : 1) * g.total_pads;
    if (chips > kStatusWordAt * 8)
        return;
    for (u32 k = 0; k < 4; k++) out[kStatusWordAt + k] |= (u8)(rec.failure_word >> (8 * k));
}

// The durable writes whose data sat in a page whose program failed, and the barriers that were
// waiting for it: walked in the ordered ring, where issued writes wait for their flush records.
void fail_durable_writers(nexora_channel *chan, const qtx_flush_record &rec) {
    u8 words[QTX_REQ_STATUS_BYTES];
    failure_words(chan, rec, words);
    u32 cursor = 0;
    pellark_request *r = nullptr;
    while (qtx_req_next_in_flush_window(chan, rec.sequence, &cursor, &r)) {
        if (!(r->flags & QTX_REQF_SYNC_SET))
            continue;
        if (r->type != QTX_REQ_PAGE_PROGRAM && r->type != QTX_REQ_APPEND && r->type != QTX_REQ_BARRIER)
            continue;
        if (!r->status)
            r->status = -EIO;
        r->flags |= QTX_REQF_FAILED;
        for (u32 b = 0; b < QTX_REQ_STATUS_BYTES; b++) r->status_area[b] |= words[b];
    }
}

// Writes that were not durable completed with success already, whatever the layout: the LEB goes
// to the groom selector's attention even when the failure names no chips to raise.
void record_failed_program(nexora_channel *chan, const qtx_flush_record &rec) {
    fail_durable_writers(chan, rec);
    u8 chips[QTX_CHIP_BITMAP_BYTES];
    if (qtx_chan_bank_mask_translate(chan, rec.failure_pads, chips))
        raise_failed_chips(chan, rec.leb, chips);
    qtx_leb_mark_attention(chan, rec.leb);
}

// Under "qtx_flush_compl", a failed program of the stream retiring: the scan that rebuilds the
// log after a restart reads a LEB's stream up to its first unwritten page and no further, so
// what the stream put behind that page in the same LEB is as good as lost. The pages of it still
// outstanding fail as the failed one did, and the LEB is left by the next append.
void stream_broken(qtx_flush_state *fs, const qtx_flush_record &failed) {
    // Known already (the pages failed with it retire here too): an append may have seen it and
    // be closing the LEB, whose closing pages do not fail.
    if (fs->failed_leb == failed.leb)
        return;
    fs->failed_leb = failed.leb;
    fs->failed_leb_seen = 0;
    for (u32 i = next_of(fs->oldest); i != fs->producer; i = next_of(i)) {
        qtx_flush_record &r = fs->rec[i];
        if (!r.appended)
            continue;
        // The stream left the LEB: what follows is another fill.
        if (r.leb != failed.leb)
            break;
        r.failed = 1;
        r.behind_failed = 1;
    }
}

void program_next(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    qtx_issue_queues *iq = chan->issue;
    qtx_req_list released;
    qtx_req_list_init(&released);

    nexora_spin_lock_irqsave(&fs->lock);
    if (fs->next_program == fs->open_boundary) {
        nexora_spin_unlock_irqrestore(&fs->lock);
        return;
    }
    qtx_flush_record &rec = fs->rec[fs->next_program];
    fs->programs++;
    rec.program_usec = nexora_getmicrotime();
    qtx_flush_res view = res_view(rec);
    qtx_program_sequence_mark(chan, &view);
    rec.tag = view.bank_count;
    // Reads parked behind this page run after its program: they follow it on the ring.
    if (iq) {
        pellark_request *r = qtx_req_queue_first(&iq->flush);
        while (r) {
            pellark_request *next = qtx_req_queue_next(&iq->flush, r);
            if (!seq_after(r->win_flush.end, rec.sequence)) {
                qtx_req_queue_remove(r);
                qtx_req_list_add_before(&r->queue_link, &released);
            }
            r = next;
        }
    }
    fs->next_program = next_of(fs->next_program);
    nexora_spin_unlock_irqrestore(&fs->lock);

    bool any = false;
    while (!qtx_req_list_empty(&released)) {
        pellark_request *r = QTX_REQ_CONTAINER(released.next, pellark_request, queue_link);
        qtx_req_list_del(&r->queue_link);
        int rc = qtx_req_validate_one(r);
        if (rc) {
            kqtx_print(kMsgRbwInvalid, name(chan));
            r->flags |= QTX_REQF_FAILED;
            r->status = rc;
        }
        qtx_req_requeue(chan, r);
        any = true;
    }
    // The released reads are issued by the worker's next pass.
    if (any) {
        sw_set(chan, QTX_SW_NEEDS_ISSUE);
        qtx_worker_kick(chan);
    }
}

// Closes the open record (the page is full or padded) and programs it.
void close_open(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    nexora_spin_lock_irqsave(&fs->lock);
    fs->pending_sync = 0;
    fs->open_boundary = fs->producer;
    // A later request's deadline starts afresh with the next page.
    fs->deadline_usec = 0;
    nexora_spin_unlock_irqrestore(&fs->lock);
    program_next(chan);
}

void advance(nexora_channel *chan, qtx_log_addr *pos, pellark_request *req, u32 n, bool padding) {
    qtx_flush_state *fs = chan->flush;
    if (!fs || !n)
        return;
    for (;;) {
        qtx_leb_page_addr pa{};
        if (pos->leb == QTX_LEB_NONE || qtx_chan_addr_decode(chan, qtx_log_addr_pack(*pos), &pa))
            return;
        nexora_spin_lock_irqsave(&fs->lock);
        const bool open = open_locked(fs);
        const u32 open_seq = open ? fs->rec[fs->open_boundary].sequence : 0;
        nexora_spin_unlock_irqrestore(&fs->lock);
        if (!open) {
            if (qtx_flush_record_open(chan, req, pa))
                return;
            if (pos == &fs->write_pos) {
                nexora_spin_lock_irqsave(&fs->lock);
                qtx_flush_record &r = fs->rec[prev_of(fs->producer)];
                const bool broken = r.leb == fs->failed_leb;
                // Once an append saw the failure, the LEB's pages are only its close: no data of
                // the stream goes there any more.
                if (!broken || !fs->failed_leb_seen)
                    r.appended = 1;
                // A page the stream opens behind a failed one before any append saw the failure
                // holds data that was meant to follow it.
                if (broken && !fs->failed_leb_seen)
                    r.failed = r.behind_failed = 1;
                nexora_spin_unlock_irqrestore(&fs->lock);
            }
            if (chan->powercut_flush) {
                nexora_spin_lock_irqsave(&fs->lock);
                fs->deadline_usec = 0;
                nexora_spin_unlock_irqrestore(&fs->lock);
            }
        } else if (req && !padding && (req->flags & QTX_REQF_SYNC_SET) && seq_after(req->win_flush.first, open_seq - 1)) {
            // Its bytes join a page opened before it: that page's program decides its fate too.
            req->win_flush.first = open_seq - 1;
        }
        const u32 s = qtx_chan_eb_phys_index(chan, pa.leb, pa.page);
        if ((u64)pa.offset + n < s) {
            pos->offset += n;
            fs->open_fill = pa.offset + n;
            if (!chan->powercut_flush) {
                const u64 due = (req ? req->issue_usec : nexora_getmicrotime()) + QTX_FLUSH_DEADLINE_MODE0_USEC;
                // An earlier deadline stands: later writes must not put off an earlier one's sync.
                nexora_spin_lock_irqsave(&fs->lock);
                if (!fs->deadline_usec || due < fs->deadline_usec)
                    fs->deadline_usec = due;
                nexora_spin_unlock_irqrestore(&fs->lock);
            }
            return;
        }
        const u32 step = s > pa.offset ? s - pa.offset : 0;
        close_open(chan);
        pos->offset += step;
        if (n <= step)
            return;
        n -= step;
    }
}

}  // namespace

QTX_API int qtx_flush_init(nexora_channel *chan) {
    if (chan->flush)
        return 0;
    auto *fs = (qtx_flush_state *)kqtx_malloc(sizeof(qtx_flush_state));
    if (!fs)
        return -ENOMEM;
    memset(fs, 0, sizeof *fs);
    nexora_init_spin(&fs->lock, "qtx_flush_compl");
    nexora_init_spin(&fs->app_lock, "qtx_app_compl");
    fs->write_pos = qtx_log_addr_make(QTX_LEB_NONE, 0);
    fs->app_done = qtx_log_addr_make(QTX_LEB_NONE, 0);
    fs->failed_leb = QTX_LEB_NONE;
    chan->flush = fs;
    return 0;
}

QTX_API void qtx_flush_destroy(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    nexora_destroy_spin(&fs->lock);
    nexora_destroy_spin(&fs->app_lock);
    chan->flush = nullptr;
    kqtx_free(fs, sizeof *fs);
}

QTX_API u64 qtx_flush_timer(nexora_channel *chan, u64 now_usec) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return QTX_FLUSH_TIMER_MAX_USEC;
    nexora_spin_lock_irqsave(&fs->lock);
    const bool open = open_locked(fs);
    const u32 mode = fs->pending_sync;
    const u64 deadline = fs->deadline_usec;
    nexora_spin_unlock_irqrestore(&fs->lock);
    if (!open)
        return QTX_FLUSH_TIMER_MAX_USEC;
    if (mode != 2) {
        if (!deadline)
            return QTX_FLUSH_TIMER_MAX_USEC;
        if (deadline > now_usec) {
            const u64 left = deadline - now_usec;
            return left < QTX_FLUSH_TIMER_MAX_USEC ? left : QTX_FLUSH_TIMER_MAX_USEC;
        }
    }
    sw_set(chan, QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    return QTX_FLUSH_TIMER_MAX_USEC;
}

QTX_API void qtx_flush_set_deadline(nexora_channel *chan, pellark_request *req) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    nexora_spin_lock_irqsave(&fs->lock);
    if (req->sync_mode <= fs->pending_sync && fs->deadline_usec) {
        nexora_spin_unlock_irqrestore(&fs->lock);
        return;
    }
    fs->pending_sync = req->sync_mode;
    if (req->sync_mode == 1)
        fs->deadline_usec = req->issue_usec + QTX_FLUSH_DEADLINE_MODE1_USEC;
    else if (req->sync_mode == 0)
        fs->deadline_usec = req->issue_usec + QTX_FLUSH_DEADLINE_MODE0_USEC;
    nexora_spin_unlock_irqrestore(&fs->lock);
    sw_set(chan, QTX_SW_SYNC_DEADLINE);
}

QTX_API int qtx_flush_record_open(nexora_channel *chan, pellark_request *req, qtx_leb_page_addr addr) {
    qtx_flush_state *fs = chan->flush;
    if (addr.leb == QTX_LEB_NONE)
        return -28;
    if (!fs || !chan->geom.banks || !qtx_lebmap_get_record(chan, addr.leb))
        return -EINVAL;
    u32 programmed = addr.page;
    qtx_eb_info *ei = qtx_chan_eb_info(chan, addr.leb);
    const qtx_chan_config &cfg = chan->config;
    if (ei && (__atomic_load_n(&ei->flags, __ATOMIC_RELAXED) & QTX_EBI_SHORT) && cfg.page_remap &&
        addr.page < cfg.page_remap_count)
        programmed = cfg.page_remap[addr.page];

    nexora_spin_lock_irqsave(&fs->lock);
    if (next_of(fs->producer) == fs->oldest) {
        // The record at the producer still waits for its bank: it is not taken from under it.
        kqtx_print(kMsgOutOfRecords, name(chan));
        listing(chan);
        fs->refusals++;
        nexora_spin_unlock_irqrestore(&fs->lock);
        qtx_chan_fail(chan);
        return -EBUSY;
    }
    qtx_flush_record &r = fs->rec[fs->producer];
    memset(&r, 0, sizeof r);
    r.leb = addr.leb;
    r.page = addr.page;
    r.programmed_page = (u16)programmed;
    r.length = qtx_chan_eb_phys_index(chan, addr.leb, addr.page);
    r.length_copy = r.length;
    r.start = qtx_chan_page_phys(chan, addr.leb, addr.page);
    r.bank = (u16)(programmed % chan->geom.banks);
    r.sequence = ++fs->sequence;
    r.cached = req && (req->flags & QTX_REQF_CACHED_PROGRAM) ? 1 : 0;
    fs->producer = next_of(fs->producer);
    fs->open_fill = 0;
    move_resources(chan, req, r);
    const u32 start = r.start, length = r.length;
    qtx_flush_res view = res_view(r);
    nexora_spin_unlock_irqrestore(&fs->lock);

    qtx_scramble_seed_program(chan, addr.leb, start, length, addr.page);
    const int rc = qtx_nand_program_build(chan, &view, (u32)addr.leb | programmed << 16);

    nexora_spin_lock_irqsave(&fs->lock);
    r.used[QTX_RES_BANK_CMD + r.bank] = view.used_cmd;
    r.used[QTX_RES_BANK_PARAM + r.bank] = view.used_param;
    const bool over = view.used_cmd > view.allowed_cmd || view.used_param > view.allowed_param;
    nexora_spin_unlock_irqrestore(&fs->lock);
    // The builder logged the overrun.
    if (rc || over)
        qtx_chan_fail(chan);
    return 0;
}

QTX_API void qtx_flush_advance(nexora_channel *chan, qtx_log_addr *pos, pellark_request *req, u32 bytes) {
    advance(chan, pos, req, bytes, false);
}

QTX_API void qtx_flush_sync(nexora_channel *chan, pellark_request *req) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    nexora_spin_lock_irqsave(&fs->lock);
    if (!open_locked(fs)) {
        nexora_spin_unlock_irqrestore(&fs->lock);
        return;
    }
    const u32 index = fs->open_boundary;
    const qtx_flush_record &open = fs->rec[index];
    const u16 leb = open.leb, page = open.page;
    const u32 s = open.length, start = open.start;
    const u32 o = fs->open_fill < s ? fs->open_fill : s;
    const u32 pad = s - o;
    fs->syncs++;
    fs->padding_bytes += pad;
    nexora_spin_unlock_irqrestore(&fs->lock);

    // The channel's write position moves past the padding when it is in this page.
    qtx_log_addr local = qtx_log_addr_make(leb, start + o);
    qtx_log_addr *pos = &local;
    qtx_leb_page_addr pa{};
    if (fs->write_pos.leb == leb && !qtx_chan_addr_decode(chan, qtx_log_addr_pack(fs->write_pos), &pa) && pa.page == page)
        pos = &fs->write_pos;
    if (pad)
        advance(chan, pos, req, pad, true);
    else
        close_open(chan);
    if (!pad)
        return;

    u32 w[2];
    const u32 n = qtx_xfer_split(QTX_PKT_ZEROS, pad, w);
    for (u32 i = 0; i < n; i++) qtx_cmd_ring_queue(chan, chan->regs->nand, QTX_NAND_PKT_CMD, w[i]);
    chan->xfer.pkt_cmd += n;
    nexora_spin_lock_irqsave(&fs->lock);
    qtx_flush_record &r = fs->rec[index];
    r.used[QTX_RES_PACKETIZER] += n;
    const u32 used = r.used[QTX_RES_PACKETIZER], allowed = r.reserved[QTX_RES_PACKETIZER];
    nexora_spin_unlock_irqrestore(&fs->lock);
    if (used > allowed) {
        kqtx_print(kMsgRecordTooMany, name(chan), (int)used, qtx_res_type_name(QTX_RES_PACKETIZER), (int)allowed);
        qtx_chan_fail(chan);
    }
}

QTX_API void qtx_flush_program_closed(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    for (;;) {
        nexora_spin_lock_irqsave(&fs->lock);
        const bool closed = fs->next_program != fs->open_boundary;
        nexora_spin_unlock_irqrestore(&fs->lock);
        if (!closed)
            return;
        program_next(chan);
    }
}

QTX_API void qtx_flush_records_done(nexora_channel *chan, u32 bank, u32 count) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    nexora_spin_lock_irqsave(&fs->lock);
    for (u32 i = fs->oldest; i != fs->next_program; i = next_of(i)) {
        qtx_flush_record &r = fs->rec[i];
        if (r.bank == bank && !r.done && !(((count - r.tag) & kBankCountMask) & kBankCountTop))
            r.done = 1;
    }
    while (fs->oldest != fs->next_program && fs->rec[fs->oldest].done) {
        qtx_flush_record &r = fs->rec[fs->oldest];
        if (r.failed) {
            fs->failed_programs++;
            record_failed_program(chan, r);
            if (r.appended && !r.behind_failed)
                stream_broken(fs, r);
        }
        if (r.returned) {
            kqtx_print(kMsgAlreadyPut, name(chan));
        } else {
            r.returned = 1;
            // A pass waiting for these resources is due: qtx_res_return sets the needs-issue bit.
            if (chan->issue)
                qtx_res_return(chan, r.reserved);
        }
        fs->oldest = next_of(fs->oldest);
    }
    nexora_spin_unlock_irqrestore(&fs->lock);
}

QTX_API void qtx_flush_state_snapshot(nexora_channel *chan, qtx_log_addr *out) {
    qtx_flush_state *fs = chan->flush;
    if (!fs) {
        *out = qtx_log_addr_make(QTX_LEB_NONE, 0);
        return;
    }
    nexora_spin_lock_irqsave(&fs->app_lock);
    *out = fs->app_done;
    nexora_spin_unlock_irqrestore(&fs->app_lock);
}

QTX_API bool qtx_chan_idle(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return true;
    nexora_spin_lock_irqsave(&fs->lock);
    const bool idle = fs->oldest == fs->producer;
    nexora_spin_unlock_irqrestore(&fs->lock);
    return idle;
}

namespace {

void poll_without_waiting(nexora_channel *chan) { qtx_pipeline_poll(chan, 0); }

}  // namespace

QTX_API u32 qtx_chan_wait_idle(nexora_channel *chan) { return qtx_chan_wait_idle_polling(chan, poll_without_waiting); }

QTX_API u32 qtx_chan_wait_idle_polling(nexora_channel *chan, void (*poll)(nexora_channel *chan)) {
    if (qtx_chan_is_bad(chan))
        return QTX_WAIT_IDLE_BAD;
    const u64 start = nexora_getmicrotime();
    for (;;) {
        if (qtx_chan_idle(chan))
            return QTX_WAIT_IDLE_DONE;
        const u64 waited = nexora_getmicrotime() - start;
        if (waited >= QTX_WAIT_IDLE_LIMIT_USEC) {
            kqtx_print(kMsgIdleGaveUp, qtx_chan_name(chan), (unsigned)(waited / 1000));
            return QTX_WAIT_IDLE_GAVE_UP;
        }
        kqtx_msleep(1);
        poll(chan);
        if (qtx_chan_is_bad(chan))
            return QTX_WAIT_IDLE_BAD;
    }
}

QTX_API bool qtx_flush_find_unprogrammed(nexora_channel *chan, u16 leb, u32 start, u32 end, u32 *sequence,
                                         bool *is_open) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return false;
    bool found = false;
    nexora_spin_lock_irqsave(&fs->lock);
    for (u32 i = fs->producer; i != fs->next_program;) {
        i = prev_of(i);
        const qtx_flush_record &r = fs->rec[i];
        if (r.leb == leb && end >= r.start && (u64)r.start + r.length >= start) {
            *sequence = r.sequence;
            *is_open = open_locked(fs) && i == fs->open_boundary;
            found = true;
            break;
        }
    }
    nexora_spin_unlock_irqrestore(&fs->lock);
    return found;
}

QTX_API u32 qtx_flush_sequence_now(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return 0;
    nexora_spin_lock_irqsave(&fs->lock);
    const u32 s = fs->sequence;
    nexora_spin_unlock_irqrestore(&fs->lock);
    return s;
}

QTX_API u32 qtx_flush_oldest_incomplete(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return 1;
    nexora_spin_lock_irqsave(&fs->lock);
    // A drained ring's oldest slot holds a record long done: it decides nothing.
    const u32 s = fs->oldest != fs->producer ? fs->rec[fs->oldest].sequence : fs->sequence + 1;
    nexora_spin_unlock_irqrestore(&fs->lock);
    return s;
}

QTX_API bool qtx_flush_has_open(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return false;
    nexora_spin_lock_irqsave(&fs->lock);
    const bool open = open_locked(fs);
    nexora_spin_unlock_irqrestore(&fs->lock);
    return open;
}

QTX_API bool qtx_flush_leb_failed(nexora_channel *chan, u16 leb, bool seen) {
    qtx_flush_state *fs = chan->flush;
    if (!fs || leb == QTX_LEB_NONE)
        return false;
    nexora_spin_lock_irqsave(&fs->lock);
    const bool failed = fs->failed_leb == leb;
    if (failed && seen)
        fs->failed_leb_seen = 1;
    nexora_spin_unlock_irqrestore(&fs->lock);
    return failed;
}

QTX_API void qtx_flush_leb_taken_up(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    nexora_spin_lock_irqsave(&fs->lock);
    fs->failed_leb = QTX_LEB_NONE;
    fs->failed_leb_seen = 0;
    nexora_spin_unlock_irqrestore(&fs->lock);
}

QTX_API bool qtx_flush_failures_take(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return false;
    nexora_spin_lock_irqsave(&fs->lock);
    const bool failed = fs->failed_programs != fs->failed_reported;
    fs->failed_reported = fs->failed_programs;
    nexora_spin_unlock_irqrestore(&fs->lock);
    return failed;
}
