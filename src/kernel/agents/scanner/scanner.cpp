// The scanner thread and the scan selector thread: their lives, the LEB scan, the calibration of a
// LEB's read levels, the decision that follows a scan, and the chip and pad sweeps.
#include "agents/scanner/scanner.h"

#include "adapter/device.h"
#include "agents/groom/gc.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/mapstore/mapstore.h"
#include "channel/media/bank_cache.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "channel/submit.h"
#include "devkit/info.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/log/log.h"

// Runs two threads per log. The selector wakes at an interval derived from the erase block count,
// requests scans of LEBs whose slot has come due and kicks the scanner. The scanner takes pending
// LEBs one at a time, check-reads them, recalibrates their read levels when the errors warrant it,
// and then asks for a groom or hands the LEB back. Both sleep on a condvar under their own
// record's lock and end through a stop and ended handshake in the flags. The scanner's single
// request, counters and scan records are worked on by its thread alone; statistics are atomics
// because info readers load them meanwhile.
u32 qtx_scan_chip_mark_limit = 0;

namespace {

const char kMsgNoSelector[] = QTX_ERR "%s ERROR: Unable to alloc memory for scan selector, thread exiting.\n";
const char kMsgNoScanner[] = QTX_ERR "%s ERROR: Unable to alloc memory for scanner, thread exiting.\n";

constexpr u32 kUnusable = 1000000;  // the uncorrectable count of a record that was not scanned

u64 tick_usec() {
    const u64 t = nexora_hztousec(1);
    // A tick of 0 would let the scanner's wait loop go round with a time-out of 0 when the time
    // spent equals the wait exactly; with at least 1 it breaks out.
    return t ? t : 1;
}
u64 now_usec() { return nexora_getmicrotime(); }

// The platform takes a time-out of more than about 71 minutes as none at all: longer waits go in
// slices, each followed by a look at the clock.
constexpr u64 kWaitSliceUsec = 3600000000ull;
u64 slice(u64 usec) { return usec < kWaitSliceUsec ? usec : kWaitSliceUsec; }


const char *dev_name(qtx_log *log) {
    return log->device && log->device->name[0] ? log->device->name : qtx_log_dev_name(log);
}

// LEB 0 is left out of the selector's walks even when the log starts there.
u32 first_leb(const qtx_log *log) { return log->first_leb ? log->first_leb : 1u; }

// Waits until the log runs or stops its agents: true when it runs.
bool wait_running(qtx_log *log) {
    // The wait returns with the state lock held, hence the unlock below. The state is read before
    // letting go, so it is the one that ended the wait.
    qtx_wait_on_states(&log->state, 3, (u32)QTX_LOG_RUNNING, (u32)QTX_LOG_AGENTS_QUIESCING,
                       (u32)QTX_LOG_UNRECOVERABLE_ERROR);
    const u32 st = __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&log->state.lock);
    return st == QTX_LOG_RUNNING;
}

void bind_node(qtx_log *log) {
    if (log->channel && log->channel->device)
        kqtx_bind_kthread_to_node(nexora_nand_get_node(log->channel->device));
}

// The thread must not touch its record after this: stop_thread waits for QTX_SCAN_ENDED, then
// destroys the lock and the condvar, and its callers free the record. A thread that gives up early
// also ends here; the flag stays set, so a later stop does not wait.
template <class R>
void end_thread(R *r) {
    nexora_spin_lock(&r->lock);
    r->flags |= QTX_SCAN_ENDED;
    r->no_waiter = 0;
    nexora_condvar_broadcast(&r->cv);
    nexora_spin_unlock(&r->lock);
}

// Polled between requests, so a stop lets the read in flight finish and then takes effect.
template <class R>
bool stop_requested(R *r) {
    nexora_spin_lock(&r->lock);
    const bool stop = r->flags & QTX_SCAN_STOP;
    nexora_spin_unlock(&r->lock);
    return stop;
}

// Needs a thread that was really created, since only end_thread sets QTX_SCAN_ENDED; without one
// this would wait for ever. The record itself is left for the caller to free.
template <class R>
void stop_thread(R *r) {
    nexora_spin_lock(&r->lock);
    r->flags |= QTX_SCAN_STOP;
    if (!r->no_waiter)
        nexora_condvar_broadcast(&r->cv);
    nexora_spin_unlock(&r->lock);
    nexora_spin_lock(&r->lock);
    // no_waiter is 1 when nobody sleeps on the condvar and wakers may skip the broadcast. The same
    // condvar serves both directions, so the stopper now counts as the waiter; end_thread
    // broadcasts without looking at the field.
    r->no_waiter = 0;
    while (!(r->flags & QTX_SCAN_ENDED))
        nexora_condvar_wait(&r->cv, &r->lock);
    r->no_waiter = 1;
    nexora_spin_unlock(&r->lock);
    nexora_condvar_destroy(&r->cv);
    nexora_destroy_spin(&r->lock);
}

u32 per_bank(const nexora_channel *chan) { return chan->geom.total_pads * (chan->geom.planes ? chan->geom.planes : 1); }
u32 chip_count(const nexora_channel *chan) {
    const u32 n = per_bank(chan) * chan->geom.banks;
    return n < QTX_MAX_CHIPS ? n : QTX_MAX_CHIPS;
}

// Raises a chip's error level in an EB to at least `level`, setting its bit and counting it
// against its bank and pad.
void raise_chip(nexora_channel *chan, u16 eb, u32 chip, u8 level) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
    const u32 pb = per_bank(chan);
    if (!ei || !pb || chip >= QTX_MAX_CHIPS)
        return;
    // Chips are numbered by bank, then plane, then pad. With 2 planes and 5 pads a bank has 10
    // chips, so chip 17 is bank 1 and pad 2, and the remainder by pads drops the plane.
    const u32 bank = chip / pb, pad = chip % chan->geom.total_pads;
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    // Levels only go up here, so a weaker finding cannot hide an earlier, worse one.
    if (ei->error_level[chip] < level) {
        ei->error_level[chip] = level;
        qtx_chip_bitmap_set(ei->chip_errors, chip);
    }
    // Counts each call, even one that left the level alone, since pad_sweep looks for pads that
    // fail often. It holds at 255, the most the byte copy in chip_counts can take.
    if (bank < QTX_MAX_BANKS && pad < QTX_MAX_CHIPS_PER_BANK && chan->chip_error_count[bank][pad] < 255)
        chan->chip_error_count[bank][pad]++;
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

void record_done(pellark_request *head, qtx_req_list *, u64, u16) { qtx_ebstat_record(head); }

// The scanner's request made ready for one more check-read feeding `rec`.
pellark_request *prepare(qtx_scanner *s, qtx_ebstat *rec) {
    nexora_ioctx *ctx = s->ctx;
    pellark_request *req = ctx->request;
    qtx_request_reset(req);
    req->sgl = ctx->sgl;
    kqtx_sgl_reset(ctx->sgl);
    ctx->done = 0;
    // This reference is meant for the submission. A caller whose preparation fails never submits,
    // and so has to take it back from `outstanding` itself.
    qtx_req_ref_get(req);
    req->flags |= QTX_REQF_KEEP | QTX_REQF_WAITER;
    req->callback = rec ? record_done : nullptr;
    // Zeroing comes first because the link to `rec` is kept in these counters and would be wiped.
    // There is one set of counters and one request, so only one check-read can be in flight.
    kqtx_memset(s->counters, 0, sizeof s->counters);
    qtx_ebstat_set_record(s->counters, rec);
    req->check_counters = s->counters;
    return req;
}

int submit_wait(qtx_scanner *s) {
    pellark_request *req = s->ctx->request;
    qtx_req_submit(req);
    // The status is valid only after the wait, and the next prepare resets the request, so reads
    // cannot overlap.
    qtx_request_wait(s->ctx);
    return req->status;
}

// A plane's data start in page b of a LEB, rounded up to an ECC chunk.
u32 data_start(nexora_channel *chan, u16 leb, u32 bank, u32 plane, u32 *spare) {
    const u32 c = chan->geom.ecc_chunk_size ? chan->geom.ecc_chunk_size : 1;
    const u32 o = qtx_chan_leb_spare_pages(chan, leb, bank, (int)plane);
    if (spare)
        *spare = o;
    // With a chunk of 8 and 3 spare pages this gives (3 + 7) / 8 * 8 = 8. The caller can get the
    // unrounded 3 through `spare`, to work out that 5 pages were skipped.
    return (o + c - 1) / c * c;
}

u32 processing(qtx_log *log, u16 leb) { return qtx_leb_proc_state(&log->lebs[leb]); }

// Scans LEB `leb` into `rec`: one chunk of every page and plane, with the values `values` when
// given. Ends early on an uncorrectable read, a LEB taken out of SCAN or a stop.
void scan_leb(qtx_scanner *s, u16 leb, const i8 *values, qtx_ebstat *rec) {
    qtx_log *log = s->log;
    nexora_channel *chan = log->channel;
    const qtx_chan_geom &g = chan->geom;
    const u32 banks = g.banks ? g.banks : 1;
    kqtx_memset(rec, 0, sizeof *rec);
    const u32 pages = qtx_chan_leb_page_count(chan, leb);
    bool end = false;
    for (u32 p = 0; p < pages && !end; p++) {
        // Consecutive pages go round the banks, so page p lies on bank p % banks; parity_check and
        // pad_sweep rely on this when they read page b to reach bank b.
        const u32 b = p % banks;
        for (u32 k = 0; k < g.planes && !end; k++) {
            u32 o = 0;
            const u32 r = data_start(chan, leb, b, k, &o);
            const u32 used = qtx_chan_leb_used_pages(chan, leb, b, (int)k);
            // The pages skipped by rounding come off the used count. With o = 3 and r = 8, a used
            // count of 5 leaves nothing to read, and 20 leaves 15.
            if (used <= r - o)
                continue;
            pellark_request *req = prepare(s, rec);
            // Trial levels travel with the request, marked for bank b alone, so calibrate can try
            // a set before storing it.
            if (values) {
                req->flags |= QTX_REQF_OWN_EQ;
                req->own_values_mask |= 1u << b;
                qtx_bank_cache_copy_levels(chan, req, values);
            }
            const u64 at = qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)p, r));
            if (qtx_ebstat_prep_chunk_check_read(chan, req, at, used - (r - o), 0)) {
                // Nothing was submitted: the reference taken for it goes back.
                __atomic_sub_fetch(&req->outstanding, 1, __ATOMIC_SEQ_CST);
                continue;
            }
            const int status = submit_wait(s);
            __atomic_add_fetch(&s->stats.check_reads, 1ull, __ATOMIC_RELAXED);
            // Leaves both loops, so a record may cover only part of the LEB. That is one reason
            // why better() weighs errors against bits read and not bare counts.
            end = status == QTX_ERR_UNCORRECTABLE || processing(log, leb) != QTX_LEB_PROC_SCAN || stop_requested(s);
        }
    }
    // Added once from the record after the loops: a scan cut short counts for what it read, yet as
    // a whole scan in leb_scans. Calibration's trial scans are included too.
    qtx_scan_stats &st = s->stats;
    __atomic_add_fetch(&st.bits_read, (u64)rec->bits_added, __ATOMIC_RELAXED);
    __atomic_add_fetch(&st.uncorrectable, (u64)rec->uncorrectable, __ATOMIC_RELAXED);
    __atomic_add_fetch(&st.error_bits, (u64)rec->sum, __ATOMIC_RELAXED);
    for (u32 c = 0; c < chip_count(chan); c++) {
        __atomic_add_fetch(&st.chip_bits[c], (u64)rec->chip[c].bits, __ATOMIC_RELAXED);
        __atomic_add_fetch(&st.chip_errors[c], (u64)rec->chip[c].sum, __ATOMIC_RELAXED);
    }
    __atomic_add_fetch(&st.leb_scans, 1ull, __ATOMIC_RELAXED);
}

// Errors and bits of bank b and pad x over the planes in a record.
void pad_totals(nexora_channel *chan, const qtx_ebstat *r, u32 b, u32 x, u32 *bits, u32 *errors) {
    u32 n = 0, e = 0;
    for (u32 k = 0; k < chan->geom.planes; k++) {
        // The numbering that raise_chip takes apart: bank 1, plane 1, pad 2 with 5 pads and 2
        // planes is 10 + 5 + 2 = 17.
        const u32 c = b * per_bank(chan) + k * chan->geom.total_pads + x;
        if (c >= QTX_MAX_CHIPS)
            continue;
        n += r->chip[c].bits;
        e += r->chip[c].sum;
    }
    *bits = n;
    *errors = e;
}

// Whether record r reads bank b and pad x with a lower error rate than the baseline.
bool better(nexora_channel *chan, const qtx_ebstat *r, const qtx_ebstat *base, u32 b, u32 x) {
    // One uncorrectable read rules out the whole record, for every bank and pad.
    if (r->uncorrectable)
        return false;
    u32 rb = 0, re = 0, bb = 0, be = 0;
    pad_totals(chan, r, b, x, &rb, &re);
    pad_totals(chan, base, b, x, &bb, &be);
    // Cross-multiplied to avoid dividing by zero bits: 3 errors in 1000 bits against 5 in 1200
    // compares 3600 with 5000, so it is better. A pad with no bits in `r` gives 0 < 0 and is not.
    return (u32)(re * bb) < (u32)(be * rb);
}

// The calibration of step 3; the record S ends as the last scan without levels, or the baseline.
void calibrate(qtx_scanner *s, u16 leb) {
    nexora_channel *chan = s->log->channel;
    const qtx_chan_geom &g = chan->geom;
    const u32 banks = g.banks < QTX_MAX_BANKS ? g.banks : QTX_MAX_BANKS;
    const u32 pads = g.total_pads < QTX_MAX_TOTAL_PADS ? g.total_pads : QTX_MAX_TOTAL_PADS;
    const u32 bytes = banks * qtx_bank_cache_slot_bytes(chan);
    // Level sets too large for the buffer mean no calibration at all: nothing is counted, and
    // s->current keeps the scan that scan_one made.
    if (bytes > sizeof s->due)
        return;
    qtx_scan_stats &st = s->stats;
    __atomic_add_fetch(&st.calibrations, 1ull, __ATOMIC_RELAXED);
    qtx_bank_cache_eb_levels(chan, leb, s->due);
    qtx_bank_cache_eb_base_levels(chan, leb, s->base);
    scan_leb(s, leb, s->due, &s->current);
    // The starting levels are scanned first because each later trial is judged against a baseline,
    // and this scan is the first of the n counted.
    s->baseline = s->current;
    u64 n = 1;
    // An uncorrectable baseline gives no rate to improve on. It stays in s->current, so scan_one
    // sees the failure when it evaluates.
    if (s->current.uncorrectable) {
        __atomic_add_fetch(&st.calibrations_abandoned, 1ull, __ATOMIC_RELAXED);
        __atomic_add_fetch(&st.calibration_scans, n, __ATOMIC_RELAXED);
        return;
    }
    // One step down and one step up for every bank and pad at once.
    qtx_ebstat *const tries[2] = {&s->down, &s->up};
    for (int t = 0; t < 2; t++) {
        // Each try starts again from the due levels; otherwise the step up would only undo the
        // step down.
        kqtx_memcpy(s->working, s->due, bytes);
        int changed = 0;
        for (u32 b = 0; b < banks; b++)
            for (u32 x = 0; x < pads; x++) changed |= qtx_bank_cache_adjust(chan, s->working, b, x, t ? 1 : -1);
        if (changed) {
            scan_leb(s, leb, s->working, tries[t]);
            n++;
        } else {
            // No level could move, so a scan would just repeat the baseline. The nonzero
            // uncorrectable count makes better() refuse this record for every pad.
            kqtx_memset(tries[t], 0, sizeof *tries[t]);
            tries[t]->uncorrectable = kUnusable;
        }
    }
    // Neither direction gave a usable record, so the stored levels are left alone and the baseline
    // is what gets evaluated.
    if (s->down.uncorrectable && s->up.uncorrectable) {
        s->current = s->baseline;
        __atomic_add_fetch(&st.calibration_scans, n, __ATOMIC_RELAXED);
        return;
    }
    kqtx_memcpy(s->working, s->due, bytes);
    bool again = false;
    for (u32 b = 0; b < banks; b++)
        for (u32 x = 0; x < pads; x++) {
            const bool d = better(chan, &s->down, &s->baseline, b, x);
            const bool u = better(chan, &s->up, &s->baseline, b, x);
            // A pad moves only when exactly one direction beat the baseline: down alone gives -1,
            // up alone 1. Both or neither gives 0, and the pad keeps its due level.
            i8 step = d && !u ? -1 : u && !d ? 1 : 0;
            // The working set takes the first step here, so the loop below opens by measuring it.
            // A level that cannot move drops out.
            if (step && !qtx_bank_cache_adjust(chan, s->working, b, x, step))
                step = 0;
            s->step[b][x] = step;
            again |= step != 0;
        }
    // All pads still moving are measured in one scan per round. From level L going up, L+1 is
    // scanned; if better, L+2 is tried; if that is no better than L+1, the pad returns to L+1 and
    // stops. An uncorrectable scan counts as worse for all of them, so every moving pad steps back
    // and the loop ends.
    while (again && !stop_requested(s)) {
        scan_leb(s, leb, s->working, &s->current);
        n++;
        again = false;
        for (u32 b = 0; b < banks; b++)
            for (u32 x = 0; x < pads; x++) {
                const i8 d = s->step[b][x];
                if (!d)
                    continue;
                if (better(chan, &s->current, &s->baseline, b, x)) {
                    // When the level can go no further, the pad stays at the one just measured as
                    // better.
                    if (qtx_bank_cache_adjust(chan, s->working, b, x, d))
                        again = true;
                    else
                        s->step[b][x] = 0;
                } else {
                    qtx_bank_cache_adjust(chan, s->working, b, x, -d);
                    s->step[b][x] = 0;
                }
            }
        // Each round is compared with the one before it, not with the starting levels.
        s->baseline = s->current;
    }
    // The scan after storing passes no levels of its own, so the record that scan_one evaluates
    // comes from a read without trial levels.
    qtx_bank_cache_update_levels(chan, leb, s->working, s->base);
    scan_leb(s, leb, nullptr, &s->current);
    n++;
    __atomic_add_fetch(&st.calibration_scans, n, __ATOMIC_RELAXED);
}

// The chip sweep: chips whose marks reach the limit are raised in every LEB of the channel.
void chip_sweep(qtx_scanner *s, u32 marked) {
    nexora_channel *chan = s->log->channel;
    const u32 limit = __atomic_load_n(&qtx_scan_chip_mark_limit, __ATOMIC_RELAXED);
    // The limit starts at 0, which turns the sweep off; marks do not add up during that time
    // either.
    if (!limit)
        return;
    for (u32 c = 0; c < chip_count(chan); c++) {
        // A LEB whose evaluation gave 0 adds nothing. With a limit of 3 and one mark per LEB, a
        // chip is swept at the third marked LEB.
        s->mark_total[c] += s->current.chip[c].marked * marked;
        if (s->mark_total[c] < limit || s->swept[c])
            continue;
        // Set for the life of the record, so a chip whose total stays above the limit is not
        // raised again after every scan.
        s->swept[c] = 1;
        for (u32 e = 0; e < (chan->geom.num_erase_blocks & 0xFFFFu); e++)
            raise_chip(chan, (u16)e, c, (u8)QTX_EBSTAT_MARK_LEVEL);
    }
}

// The parity check: a one-chunk read of page b on each bank and plane with the parity pad read in
// place of the first data pad. 1 when a parity pad failed, 0 when none did, -1 when a read failed
// otherwise or a stop came.
int parity_check(qtx_scanner *s, u16 leb) {
    nexora_channel *chan = s->log->channel;
    const qtx_chan_geom &g = chan->geom;
    bool failed = false;
    for (u32 b = 0; b < g.banks && b < QTX_MAX_BANKS; b++) {
        for (u32 k = 0; k < g.planes; k++) {
            pellark_request *req = prepare(s, nullptr);
            const u64 at = qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)b, data_start(chan, leb, b, k, nullptr)));
            if (qtx_ebstat_prep_check_read(req, at, 1, s->counters, 0)) {
                __atomic_sub_fetch(&req->outstanding, 1, __ATOMIC_SEQ_CST);
                return -1;
            }
            const int status = submit_wait(s);
            if (status == QTX_ERR_UNCORRECTABLE) {
                const u32 q = qtx_lebmap_parity_pad(chan, leb, b);
                raise_chip(chan, leb, q + b * per_bank(chan), (u8)QTX_SCAN_PARITY_LEVEL);
                failed = true;
                // Leaves only the plane loop: one failure settles this bank, and the remaining
                // banks are still checked.
                break;
            }
            if (status || stop_requested(s))
                return -1;
        }
    }
    return failed ? 1 : 0;
}

void urgent_groom(qtx_scanner *s, u16 leb) {
    __atomic_add_fetch(&s->stats.urgent_grooms, 1ull, __ATOMIC_RELAXED);
    qtx_leb_request_groom(s->log, leb);
}

void refresh_check(qtx_scanner *s, u16 leb, qtx_leb *l, u32 now) {
    qtx_log *log = s->log;
    nexora_channel *chan = log->channel;
    if (qtx_leb_func_state(l) == QTX_LEB_FUNC_CLOSED) {
        const qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
        // Signed, because a write time later than `now` gives a negative age, which
        // qtx_scan_refresh_due treats as due.
        const i64 age = ei ? (i64)now - (i64)ei->write_time : 0;
        u32 reads = 0;
        // The busiest bank decides, since one heavily read bank is enough to call for a refresh.
        for (u32 b = 0; ei && b < QTX_MAX_BANKS; b++)
            if (ei->read_count[b] > reads)
                reads = ei->read_count[b];
        const u32 r = qtx_bank_cache_refresh_interval(chan, leb);
        // The age is taken a day ahead, so a LEB that would come inside the margin before its next
        // daily scan is refreshed now.
        const u32 scaled = qtx_bank_cache_temp_scale(chan, (i32)(age + QTX_SCAN_DAY_SECONDS));
        if (qtx_scan_refresh_due(r, scaled, age, reads, chan->eq.board.scan_read_count)) {
            __atomic_add_fetch(&s->stats.refresh_grooms, 1ull, __ATOMIC_RELAXED);
            // A LEB leaves here either queued for a groom or handed back by qtx_gc_scan_done. A
            // failed queueing falls through to the hand-back, though refresh_grooms has already
            // counted it.
            if (!qtx_gc_queue_groom(log, leb, QTX_GROOM_REASON_REFRESH)) {
                qtx_gc_kick(log->gc);
                return;
            }
        }
    }
    qtx_gc_scan_done(log, l);
}

void scan_one(qtx_scanner *s, qtx_leb *l) {
    qtx_log *log = s->log;
    nexora_channel *chan = log->channel;
    // The LEB number comes from the position in the array, so `l` must point into log->lebs.
    const u16 leb = (u16)(l - log->lebs);
    const u64 start = now_usec();
    // Cleared before the reads, so a flag set while the scan runs survives it.
    if (qtx_eb_info *ei = qtx_chan_eb_info(chan, leb))
        __atomic_fetch_and(&ei->flags, ~QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
    __atomic_store_n(&s->active_leb, leb, __ATOMIC_SEQ_CST);
    const u32 now = (u32)kqtx_get_seconds();
    // Puts the slot at most a day back, so the selector does not find this LEB due again at once,
    // unless its own interval is shorter.
    qtx_scan_set_slot(chan, leb, now);
    scan_leb(s, leb, nullptr, &s->current);
    const qtx_ebstat &S = s->current;
    // Calibration is skipped only when nothing was uncorrectable, the largest count is under half
    // the hardware correction, and the evaluation gives 0. With a correction of 40, a largest
    // count of 19 passes and 20 calibrates.
    if (chan->eq.supported && chan->eq.levels &&
        !(S.uncorrectable == 0 && S.largest < chan->geom.ecc_hw_correction / 2 &&
          qtx_ebstat_evaluate(chan, leb, &s->current, QTX_SCAN_DAY_SECONDS, 1) == 0))
        calibrate(s, leb);
    __atomic_add_fetch(&s->stats.scan_time_ms, (now_usec() - start) / 1000, __ATOMIC_RELAXED);
    // Evaluated again because calibrate may have replaced s->current with a scan at new levels.
    const int marked = qtx_ebstat_evaluate(chan, leb, &s->current, QTX_SCAN_DAY_SECONDS, 0);
    chip_sweep(s, (u32)marked);
    if (s->current.uncorrectable || marked) {
        if (marked)
            urgent_groom(s, leb);
        else
            refresh_check(s, leb, l, now);
    } else {
        // Parity is tested only when the data read well. On a stop the check is skipped, but
        // refresh_check still runs so that the LEB is not kept.
        const int parity = stop_requested(s) ? -1 : parity_check(s, leb);
        if (parity > 0)
            urgent_groom(s, leb);
        else
            refresh_check(s, leb, l, now);
    }
    __atomic_store_n(&s->active_leb, (u16)QTX_LEB_NONE, __ATOMIC_SEQ_CST);
}

// Copies the channel's chip error counters and zeroes them.
void take_chip_counts(qtx_scanner *s) {
    nexora_channel *chan = s->log->channel;
    // Copying and zeroing under one hold of the lock keeps a count added by raise_chip from being
    // lost between the two.
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        for (u32 x = 0; x < QTX_MAX_TOTAL_PADS; x++) {
            s->chip_counts[b][x] = chan->chip_error_count[b][x];
            chan->chip_error_count[b][x] = 0;
        }
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

void pad_sweep(qtx_scanner *s) {
    qtx_log *log = s->log;
    nexora_channel *chan = log->channel;
    const qtx_chan_geom &g = chan->geom;
    const u32 banks = g.banks < QTX_MAX_BANKS ? g.banks : QTX_MAX_BANKS;
    const u32 pads = g.total_pads < QTX_MAX_TOTAL_PADS ? g.total_pads : QTX_MAX_TOTAL_PADS;
    take_chip_counts(s);
    bool any = false;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        s->chosen_pad[b] = b < banks ? qtx_scan_choose_pad(s->chip_counts[b], pads, g.planes) : -1;
        any |= s->chosen_pad[b] >= 0;
    }
    // Without a pad that stands out in some bank, the sweep costs no reads.
    if (!any)
        return;
    // Paired with the call passing 0 at the end. The loops below leave by break and not by return,
    // so a stop still reaches it.
    qtx_mel_flush(chan, 1);
    const u32 ebs = g.num_erase_blocks & 0xFFFFu;
    for (u32 b = 0; b < banks && !stop_requested(s); b++) {
        if (s->chosen_pad[b] < 0)
            continue;
        for (u32 e = 0; e < ebs; e++) {
            if (stop_requested(s))
                break;
            const u16 eb = (u16)e;
            if (qtx_leb_is_unusable(chan, eb) == 1)
                continue;
            qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
            const u32 fs = qtx_leb_func_state(&log->lebs[eb]);
            // An erased EB has no data to check, so it is only flagged.
            if (fs == QTX_LEB_FUNC_ERASED) {
                if (ei)
                    __atomic_fetch_or(&ei->flags, QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
                continue;
            }
            if (fs != QTX_LEB_FUNC_WRITING && fs != QTX_LEB_FUNC_CLOSED)
                continue;
            const u32 q = qtx_lebmap_parity_pad(chan, eb, b);
            for (u32 k = 0; k < g.planes; k++) {
                pellark_request *req = prepare(s, nullptr);
                const u64 at = qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)b, data_start(chan, eb, b, k, nullptr)));
                if (qtx_ebstat_prep_check_read(req, at, 1, s->counters, 0)) {
                    __atomic_sub_fetch(&req->outstanding, 1, __ATOMIC_SEQ_CST);
                    continue;
                }
                submit_wait(s);
            }
            // The statuses of the reads above are ignored; what counts is the EB's bitmap. A bit
            // there, old or new, ends the work on this EB.
            if (ei && qtx_chip_bitmap_count(ei->chip_errors))
                continue;
            // The page read below is worth making only where the suspect pad holds this bank's
            // parity, which differs from EB to EB.
            if ((i32)q != s->chosen_pad[b])
                continue;
            for (u32 k = 0; k < g.planes; k++) {
                pellark_request *req = prepare(s, nullptr);
                const u64 at = qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)b, data_start(chan, eb, b, k, nullptr)));
                if (qtx_ebstat_prep_check_read_page(req, at, s->counters)) {
                    __atomic_sub_fetch(&req->outstanding, 1, __ATOMIC_SEQ_CST);
                    continue;
                }
                if (submit_wait(s) == QTX_ERR_UNCORRECTABLE) {
                    raise_chip(chan, eb, q + b * per_bank(chan), (u8)QTX_SCAN_PARITY_LEVEL);
                    break;
                }
            }
        }
        // Drops what this sweep itself added to the counters, so that it does not pick a pad for
        // the next one. Overwriting chip_counts does no harm, as chosen_pad was settled before the
        // loop.
        take_chip_counts(s);
    }
    qtx_mel_flush(chan, 0);
}

int scanner_thread(void *arg) {
    auto *s = static_cast<qtx_scanner *>(arg);
    qtx_log *log = s->log;
    __atomic_store_n(&s->started, 1u, __ATOMIC_SEQ_CST);
    if (!wait_running(log)) {
        end_thread(s);
        return 0;
    }
    // Taken once and reused for every read until the thread ends.
    s->ctx = qtx_request_get(log->channel, QTX_REQ_WAIT);
    if (!s->ctx) {
        end_thread(s);
        return 0;
    }
    s->stats.scan_time_ms = 0;
    u64 period = QTX_SCAN_PERIOD_USEC;
    for (;;) {
        const u64 begin = now_usec();
        const u64 wait = period > tick_usec() ? period : tick_usec();
        nexora_spin_lock(&s->lock);
        for (;;) {
            // Tested under the lock before each sleep. qtx_scanner_kick takes the same lock, so a
            // kick that comes after this test finds the thread already waiting.
            if (s->flags || qtx_gc_scan_pending(log->gc))
                break;
            const u64 spent = now_usec() - begin;
            if (spent + tick_usec() > wait)
                break;
            s->no_waiter = 0;
            nexora_condvar_timedwait_noload(&s->cv, &s->lock, slice(wait - spent));
            s->no_waiter = 1;
        }
        const bool stop = s->flags & QTX_SCAN_STOP;
        nexora_spin_unlock(&s->lock);
        if (stop)
            break;
        // A stop is looked for before the next LEB is taken, because a LEB once taken has to go
        // through scan_one to be handed back.
        while (!stop_requested(s)) {
            qtx_leb *l = qtx_gc_next_scan_leb(log);
            if (!l)
                break;
            scan_one(s, l);
        }
        if (stop_requested(s))
            break;
        pad_sweep(s);
        const u64 spent = now_usec() - begin;
        // A round that a kick started early leaves only the rest of its wait: with a wait of 600
        // and 300 spent, the next is 300. A round that used it all up starts a full period.
        period = spent < wait ? wait - spent : QTX_SCAN_PERIOD_USEC;
    }
    pellark_request *req = s->ctx->request;
    s->ctx = nullptr;
    qtx_request_put(req);
    end_thread(s);
    return 0;
}

int selector_thread(void *arg) {
    auto *s = static_cast<qtx_scan_selector *>(arg);
    qtx_log *log = s->log;
    nexora_channel *chan = log->channel;
    const u64 interval = qtx_scan_selector_interval_usec(chan->geom.num_erase_blocks);
    bind_node(log);
    if (!wait_running(log)) {
        end_thread(s);
        return 0;
    }
    // One past the log's last LEB.
    const u32 end = (u32)log->first_leb + log->leb_count;
    {
        const u32 now = (u32)kqtx_get_seconds();
        // Gives every LEB its latest slot time, so a start does not make them all due at once;
        // they come due spread over the day.
        for (u32 i = first_leb(log); i < end; i++) qtx_scan_set_slot(chan, (u16)i, now);
    }
    for (;;) {
        nexora_spin_lock(&s->lock);
        // An interval shorter than a tick cannot be timed, so the pass then runs without waiting.
        if (interval >= tick_usec() && !s->flags) {
            const u64 begin = now_usec();
            for (;;) {
                s->no_waiter = 0;
                const u64 spent = now_usec() - begin;
                nexora_condvar_timedwait_noload(&s->cv, &s->lock, slice(interval - spent));
                s->no_waiter = 1;
                const u64 gone = now_usec() - begin;
                // A wake with no flag set and at least a tick left is the end of a slice or a
                // spurious one, and the wait goes on.
                if (s->flags || gone >= interval || interval - gone < tick_usec())
                    break;
            }
        }
        const bool stop = s->flags & QTX_SCAN_STOP;
        nexora_spin_unlock(&s->lock);
        if (stop)
            break;
        qtx_lebmap_weekly_write(chan);
        qtx_scanner *sc = log->scanner;
        if (sc)
            __atomic_add_fetch(&sc->stats.selector_passes, 1ull, __ATOMIC_RELAXED);
        const u32 now = (u32)kqtx_get_seconds();
        if (qtx_gc_scanner_enabled(log)) {
            for (u32 i = first_leb(log); i < end; i++) {
                const u16 n = (u16)i;
                qtx_leb *l = &log->lebs[n];
                const u32 p = qtx_leb_proc_state(l), f = qtx_leb_func_state(l);
                // Only LEBs that hold data and are in no other processing qualify; one being
                // scanned is not NORMAL, so it is not asked for twice.
                if (p == QTX_LEB_PROC_DATA_INTEGRITY_FAIL || qtx_leb_is_unusable(chan, n) || p != QTX_LEB_PROC_NORMAL ||
                    (f != QTX_LEB_FUNC_WRITING && f != QTX_LEB_FUNC_CLOSED))
                    continue;
                const qtx_eb_info *ei = qtx_chan_eb_info(chan, n);
                // word_a is the slot time written by qtx_scan_set_slot, and error_stats serves as
                // this EB's own scan interval in seconds, 0 for none.
                if (ei && qtx_scan_due(now, ei->word_a, ei->error_stats))
                    qtx_leb_request_scan(log, n, 0);
            }
        }
        if (qtx_gc_scan_pending(log->gc))
            qtx_scanner_kick(log);
        if (stop_requested(s))
            break;
    }
    end_thread(s);
    return 0;
}

kqtx_pci_dev *pci_of(qtx_log *log) {
    nexora_nand_device *nd = log->channel ? log->channel->device : nullptr;
    return nd ? nexora_nand_get_pci_dev(nd) : nullptr;
}

}  // namespace

// ---- arithmetic ----

QTX_API u32 qtx_scan_slot_time(u32 now, u32 leb, u32 lebs) {
    const u32 day = QTX_SCAN_DAY_SECONDS;
    // The product needs 64 bits. For a day of 86400 seconds, LEB 1 of 4 has offset 21600: at now =
    // 110000 the slot is 108000, but at 100000 that is still ahead, so the day before's 21600 is
    // returned.
    const u32 offset = lebs ? (u32)((u64)leb * day / lebs) : 0;
    const u32 today = now / day * day + offset;
    return today > now ? today - day : today;
}

QTX_API void qtx_scan_set_slot(nexora_channel *chan, u16 leb, u32 now) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    if (ei)
        __atomic_store_n(&ei->word_a, qtx_scan_slot_time(now, leb, chan->geom.num_erase_blocks), __ATOMIC_RELAXED);
}

QTX_API u64 qtx_scan_selector_interval_usec(u32 lebs) {
    // Spreads one wake per LEB over a day, cut to whole milliseconds: 1000 LEBs give 86400 ms, or
    // 86400000 microseconds. No LEBs gives one wake a day.
    return lebs ? (u64)(86400000u / lebs) * 1000 : 86400000ull * 1000;
}

QTX_API bool qtx_scan_due(u32 now, u32 slot, u32 interval) {
    // Signed 64-bit, so a slot ahead of the clock gives a negative distance and is not due. Both
    // limits are strict: an interval of 3600 is due at 3601 seconds.
    const i64 d = (i64)now - (i64)slot;
    return (interval && (i64)interval < d) || d > (i64)QTX_SCAN_DAY_SECONDS;
}

// Any one cause is enough: too little of the interval r left, a write time in the future, or more
// reads than the limit. Reads equal to the limit are not yet too many.
QTX_API bool qtx_scan_refresh_due(u32 r, u32 scaled, i64 age, u32 reads, u32 limit) {
    // In 64 bits: a scaled age held at its largest value must not wrap round to a young one.
    return (i64)r - (i64)scaled < (i64)QTX_SCAN_REFRESH_MARGIN || age < 0 || reads > limit;
}

QTX_API i32 qtx_scan_choose_pad(const u8 *counts, u32 pads, u32 planes) {
    const u32 k = planes ? planes : 1;
    i32 best = -1;
    u32 top = 0;
    for (u32 x = 0; x < pads && x < QTX_MAX_TOTAL_PADS; x++) {
        // The counter lumps a pad's planes together, so it is averaged over them. With 2 planes,
        // counts 4, 31 and 30 give 2, 15 and 15; the first of equals wins, so pad 1 is chosen if
        // 15 is above the quotient.
        const u32 q = counts[x] / k;
        if (q > top) {
            top = q;
            best = (i32)x;
        }
    }
    return top > QTX_SCAN_PAD_SWEEP_QUOTIENT ? best : -1;
}

// ---- start, stop, kick ----

QTX_API int qtx_scan_selector_start(qtx_log *log) {
    auto *s = static_cast<qtx_scan_selector *>(kqtx_malloc(sizeof(qtx_scan_selector)));
    if (!s) {
        kqtx_print(kMsgNoSelector, dev_name(log));
        return -ENOMEM;
    }
    kqtx_memset(s, 0, sizeof *s);
    s->log = log;
    nexora_init_spin(&s->lock, "qtx_scan_selector");
    nexora_condvar_init(&s->cv, "qtx_scan_selector_cv");
    log->scan_selector = s;
    const int rc = nexora_create_kthread(selector_thread, s, pci_of(log), "%s-sselect", dev_name(log));
    if (rc) {
        // Undone by hand: stop_thread would wait for a thread that does not exist.
        log->scan_selector = nullptr;
        nexora_condvar_destroy(&s->cv);
        nexora_destroy_spin(&s->lock);
        kqtx_free(s, sizeof *s);
        // Callers get a negative code even if the platform reports failure with a positive one.
        return rc < 0 ? rc : -ENOMEM;
    }
    return 0;
}

// The selector thread uses the scanner's record through log->scanner without a lock, so it must be
// stopped before qtx_scanner_stop frees that record.
QTX_API void qtx_scan_selector_stop(qtx_log *log) {
    qtx_scan_selector *s = log->scan_selector;
    if (!s)
        return;
    stop_thread(s);
    log->scan_selector = nullptr;
    kqtx_free(s, sizeof *s);
}

QTX_API int qtx_scanner_start(qtx_log *log) {
    auto *s = static_cast<qtx_scanner *>(kqtx_malloc(sizeof(qtx_scanner)));
    if (!s) {
        kqtx_print(kMsgNoScanner, dev_name(log));
        return -ENOMEM;
    }
    kqtx_memset(s, 0, sizeof *s);
    s->log = log;
    // The zero left by memset would read as LEB 0 being scanned.
    s->active_leb = QTX_LEB_NONE;
    nexora_init_spin(&s->lock, "qtx_scnr");
    nexora_condvar_init(&s->cv, "qtx_scnr_cv");
    // The release store pairs with the acquire loads in qtx_scanner_kick and
    // qtx_scanner_active_leb, so whoever sees the pointer also sees the lock and condvar set up.
    __atomic_store_n(&log->scanner, s, __ATOMIC_RELEASE);
    const int rc = nexora_create_kthread(scanner_thread, s, pci_of(log), "%s-scan", dev_name(log));
    if (rc) {
        __atomic_store_n(&log->scanner, (qtx_scanner *)nullptr, __ATOMIC_RELEASE);
        nexora_condvar_destroy(&s->cv);
        nexora_destroy_spin(&s->lock);
        kqtx_free(s, sizeof *s);
        return rc < 0 ? rc : -ENOMEM;
    }
    return 0;
}

QTX_API void qtx_scanner_stop(qtx_log *log) {
    qtx_scanner *s = log->scanner;
    if (!s)
        return;
    // Scan requests kick the scanner through the log, under "qtx_eb_maintainence": once the record
    // is unpublished under it, no kick holds it any more.
    nexora_spin_lock(&log->eb_maint_lock);
    __atomic_store_n(&log->scanner, (qtx_scanner *)nullptr, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&log->eb_maint_lock);
    stop_thread(s);
    // The info nodes hold this record as their data pointer, so they go before it is freed.
    if (s->info_dir)
        kqtx_info_remove_node(&s->info_dir);
    kqtx_free(s, sizeof *s);
}

QTX_API void qtx_scanner_kick(qtx_log *log) {
    // Holding this lock throughout keeps qtx_scanner_stop from freeing the record under the kick.
    // The order is this lock first, then the scanner's own.
    nexora_spin_lock(&log->eb_maint_lock);
    qtx_scanner *s = __atomic_load_n(&log->scanner, __ATOMIC_ACQUIRE);
    if (s) {
        nexora_spin_lock(&s->lock);
        // A skipped broadcast loses nothing: the thread is awake and tests for pending scans
        // before it sleeps again.
        if (!s->no_waiter)
            nexora_condvar_broadcast(&s->cv);
        nexora_spin_unlock(&s->lock);
    }
    nexora_spin_unlock(&log->eb_maint_lock);
}

QTX_API u16 qtx_scanner_active_leb(qtx_log *log) {
    qtx_scanner *s = __atomic_load_n(&log->scanner, __ATOMIC_ACQUIRE);
    // QTX_LEB_NONE stands both for no scanner and for one that is between scans or in its pad
    // sweep, which does not set active_leb.
    return s ? __atomic_load_n(&s->active_leb, __ATOMIC_SEQ_CST) : (u16)QTX_LEB_NONE;
}
