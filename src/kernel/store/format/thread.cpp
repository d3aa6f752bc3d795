// The format thread: the LEBs chosen, erased and tested, the log's first LEB opened behind its EB
// header, a LEB-ready note for every LEB and the fresh-format marker; and the formatter's client
// operations, through which the append path opens the LEBs that follow.
#include "adapter/nvdata/nvdata.h"
#include "channel/ebstat/ebstat.h"
#include "channel/lebmap.h"
#include "channel/media/bank_cache.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/util.h"
#include "store/format/format.h"
#include "store/format/messages.h"
#include "store/log/entries.h"
#include "store/log/lebnote.h"

namespace msg = qtx_format_msg;

namespace {

constexpr u8 kQuickLevel = 146;  // a chip the erase reported failing
constexpr u8 kScrubLevel = QTX_EBSTAT_MARK_LEVEL;  // a chip the scrub's check-reads found failing
constexpr u32 kReadyNoteOptions = QTX_LL_HEAD_INSERT;
constexpr u32 kFormatMarkBytes = 8;

u32 chan_lebs(const nexora_channel *chan) { return chan->geom.num_erase_blocks & 0xFFFFu; }

bool stop_requested(const qtx_formatter *f) { return __atomic_load_n(&f->stop, __ATOMIC_SEQ_CST) != 0; }

qtx_format_leb &entry(qtx_formatter *f, u16 leb) { return f->lebs[leb]; }

// A LEB whose tests ended counts once in the progress, however it got there.
void test_done(qtx_formatter *f, u16 leb) {
    qtx_format_leb &e = entry(f, leb);
    e.pass = QTX_FORMAT_PASS_DONE;
    if (e.counted)
        return;
    e.counted = 1;
    u32 left = __atomic_load_n(&f->lebs_to_test, __ATOMIC_SEQ_CST);
    while (left && !__atomic_compare_exchange_n(&f->lebs_to_test, &left, left - 1, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) {
    }
}

bool any_chip(const u32 *bits) { return qtx_chip_bitmap_count(bits) != 0; }

// Raises every chip of the bitmap to at least `level` in the LEB's EB information and counts it.
void mark_chips(nexora_channel *chan, u16 leb, const u32 *bits, u8 level) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    const u32 per_bank = chan->geom.total_pads * (chan->geom.planes ? chan->geom.planes : 1);
    if (!per_bank)
        return;
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
        if (!qtx_chip_bitmap_test(bits, chip))
            continue;
        if (ei) {
            if (ei->error_level[chip] < level)
                ei->error_level[chip] = level;
            qtx_chip_bitmap_set(ei->chip_errors, chip);
        }
        const u32 bank = chip / per_bank;
        if (bank < QTX_MAX_BANKS) {
            u8 &count = chan->chip_error_count[bank][chip % per_bank];
            if (count < 255)
                count++;
        }
    }
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

qtx_pkt_geom geom_of(const qtx_formatter *f) { return f->note.geom; }

// Writes an EB header area at the start of a LEB: the append point moves there first. The guard's
// header carries the guard bit and a later format sequence, which the header read takes for a
// format it cannot attach whether or not other headers are there.
int write_header_at(qtx_formatter *f, u16 leb, bool guard = false) {
    nexora_channel *chan = f->chan;
    const u32 h = f->sizes.header_bytes;
    if (h > f->page_bytes)
        return -EINVAL;
    int rc = qtx_ll_set_append_point(chan, qtx_log_addr_make(leb, 0), nullptr);
    if (rc)
        return rc;
    f->current = leb;
    rc = qtx_format_build_header(f, f->page_buf);
    if (rc)
        return rc;
    if (guard) {
        auto *r = reinterpret_cast<qtx_eb_header_record *>(f->page_buf + qtx_eb_header_unit(chan));
        r->format_seq = f->format_seq + 1;
        r->format_bits |= QTX_EB_FORMAT_CACHE | QTX_EB_FORMAT_GUARD;
        r->sequence = QTX_LEB_SEQ_FIRST;
        f->next_seq = QTX_LEB_SEQ_FIRST;
        f->headers_built--;
    }
    const qtx_pkt_geom g = geom_of(f);
    return qtx_ll_append_message(chan, &g, nullptr, f->page_buf, h, QTX_SYNC_MODE_KEEP);
}

// The guard: the last good LEB, erased, with its guard header. It is never an append LEB and is
// erased once the format is complete.
int write_guard(qtx_formatter *f) {
    nexora_channel *chan = f->chan;
    for (u32 l = chan_lebs(chan); l-- > 1;) {
        const u16 leb = (u16)l;
        if (qtx_leb_is_unusable(chan, leb))
            continue;
        u16 good = leb;
        // Only this LEB is tried: find_good_leb moves upwards from a bad one.
        int rc = qtx_format_erase_leb(f, good);
        if (rc < 0 && rc != -1)
            return rc;
        while (entry(f, good).pass < QTX_FORMAT_PASS_DONE) {
            rc = qtx_format_test_leb(f, good, entry(f, good).pass == 2);
            if (rc == 0)
                entry(f, good).pass++;
            else if (rc != -EAGAIN)
                test_done(f, good);
        }
        if (entry(f, good).pass == QTX_FORMAT_PASS_DONE && qtx_leb_is_unusable(chan, good))
            continue;
        f->guard = good;
        entry(f, good).used = 1;
        rc = write_header_at(f, good, true);
        f->current = QTX_LEB_NONE;
        if (rc)
            return rc;
        return qtx_ll_barrier(&f->note, QTX_LL_DURABLE | QTX_LL_FORCE_SYNC);
    }
    kqtx_print(msg::kNotEnoughGood, qtx_chan_name(chan));
    return -ENOSPC;
}

// Step 5: the log's first LEB behind its EB header.
int open_first(qtx_formatter *f) {
    nexora_channel *chan = f->chan;
    u16 leb = QTX_LEB_NONE;
    int rc = qtx_format_first_leb(chan, &leb);
    if (rc) {
        kqtx_print(msg::kNotEnoughGood, qtx_chan_name(chan));
        return rc;
    }
    rc = qtx_format_find_good_leb(chan, f, &leb);
    if (rc)
        return rc;
    entry(f, leb).used = 1;
    f->next = QTX_LEB_NONE;
    rc = write_header_at(f, leb);
    if (rc)
        kqtx_print(msg::kEboFailed, qtx_chan_name(chan), (int)leb, rc);
    return rc;
}

// Step 6: a LEB-ready note of every mapped LEB as it stands.
int note_every_leb(qtx_formatter *f) {
    nexora_channel *chan = f->chan;
    for (u32 l = 0; l < chan_lebs(chan); l++) {
        if (stop_requested(f))
            return -EINTR;
        int rc = qtx_format_prepare_next(f);
        if (rc)
            return rc;
        if (!qtx_leb_is_mapped(chan, (u16)l))
            continue;
        rc = qtx_leb_write_ready_note(&f->note, (u16)l, 0, kReadyNoteOptions);
        if (rc) {
            kqtx_print(msg::kRecordFailed, qtx_chan_name(chan), (int)f->current);
            return rc;
        }
    }
    return 0;
}

// Step 7: in batches of what one EB header area holds in packets, each LEB not yet used is noted
// as erased once more, and then erased.
int erase_in_batches(qtx_formatter *f) {
    nexora_channel *chan = f->chan;
    const char *name = qtx_chan_name(chan);
    const u32 P = f->sizes.packet_size;
    const u32 n = P ? f->sizes.header_bytes / P : 1;
    u16 cursor = QTX_LEB_NONE;
    if (qtx_format_first_leb(chan, &cursor))
        return 0;
    while (cursor < chan_lebs(chan)) {
        if (stop_requested(f))
            return -EINTR;
        int rc = qtx_format_prepare_next(f);
        if (rc)
            return rc;
        u16 batch[64];
        u32 count = 0;
        u16 l = cursor;
        bool more = true;
        while (count < n && count < sizeof batch / sizeof batch[0]) {
            batch[count++] = l;
            if (qtx_format_next_leb(chan, &l)) {
                more = false;
                break;
            }
        }
        const u32 now = (u32)kqtx_get_seconds();
        for (u32 i = 0; i < count; i++) {
            if (entry(f, batch[i]).used)
                continue;
            qtx_eb_info *ei = qtx_chan_eb_info(chan, batch[i]);
            if (ei) {
                ei->write_time = now;
                qtx_bank_cache_event0(chan, batch[i]);
            }
            // Each note may take the append point to the next LEB (one padded out to its page
            // by a sync deadline fills a LEB fast): one must be ready before every note.
            rc = qtx_format_prepare_next(f);
            if (rc)
                return rc;
            // The count the batch's erase leaves; a LEB erased already keeps the count it has.
            rc = qtx_leb_write_ready_note(&f->note, batch[i], !entry(f, batch[i]).erased, kReadyNoteOptions);
            if (rc) {
                kqtx_print(msg::kRecordFailed, name, (int)f->current);
                return rc;
            }
        }
        rc = qtx_ll_barrier(&f->note, QTX_LL_DURABLE);
        if (rc)
            return rc;
        for (u32 i = 0; i < count; i++) {
            if (entry(f, batch[i]).erased)
                continue;
            rc = qtx_format_erase_leb(f, batch[i]);
            if (rc < 0 && rc != -1) {
                kqtx_print(msg::kEraseFailed, name, (int)batch[i], rc);
                return rc;
            }
        }
        cursor = more ? l : (u16)chan_lebs(chan);
    }
    return 0;
}

// Step 8: the test passes over every LEB whose erase found failing chips.
int test_passes(qtx_formatter *f) {
    nexora_channel *chan = f->chan;
    for (u32 pass = 1; pass < QTX_FORMAT_PASS_DONE; pass++) {
        bool again = false;
        for (u32 l = 1; l < chan_lebs(chan); l++) {
            const u16 leb = (u16)l;
            if (qtx_leb_is_unusable(chan, leb) || entry(f, leb).pass != pass)
                continue;
            if (stop_requested(f))
                return -EINTR;
            const int rc = qtx_format_test_leb(f, leb, pass == 2);
            if (rc == 0) {
                if (++entry(f, leb).pass == QTX_FORMAT_PASS_DONE)
                    test_done(f, leb);
            } else if (rc == -EAGAIN) {
                again = true;
            } else {
                test_done(f, leb);
            }
        }
        if (again)
            pass--;
    }
    return 0;
}

int stamp(qtx_formatter *f) {
    u8 mark[kFormatMarkBytes] = {QTX_LOG_ENTRY_FORMAT_MARK};
    // The last batch's notes may have used the prepared LEB.
    int rc = qtx_format_prepare_next(f);
    if (!rc)
        rc = qtx_ll_append_note(&f->note, mark, sizeof mark, QTX_LL_DURABLE | QTX_LL_FORCE_SYNC, nullptr, nullptr);
    if (rc)
        kqtx_print(msg::kStampFailed, qtx_chan_name(f->chan));
    return rc;
}

// The format is complete once its guard is gone.
int clear_guard(qtx_formatter *f) {
    if (f->guard == QTX_LEB_NONE)
        return 0;
    const int rc = qtx_ll_erase_leb(f->chan, f->guard, nullptr, 0);
    if (rc)
        kqtx_print(msg::kGuardFailed, qtx_chan_name(f->chan), (int)f->guard, rc);
    return rc;
}

int op_checked_clean(nexora_channel *, u16, u32, u16) { return 0; }
int op_has_errors(nexora_channel *, u16, int) { return 0; }

const qtx_client_ops kFormatterOps = [] {
    qtx_client_ops ops{};
    ops.open_append_leb = qtx_format_op_next_leb;
    ops.eb_checked_clean = op_checked_clean;
    ops.eb_has_errors = op_has_errors;
    ops.progress = qtx_format_op_progress;
    return ops;
}();

qtx_formatter *formatter_of(nexora_channel *chan) {
    if (!chan || chan->client_kind != QTX_CLIENT_KIND_FORMATTER)
        return nullptr;
    return static_cast<qtx_formatter *>(chan->client);
}

}  // namespace

// ---- LEB selection ----

QTX_API int qtx_format_next_leb(nexora_channel *chan, u16 *leb) {
    const u32 count = chan_lebs(chan);
    for (u32 l = *leb == QTX_LEB_NONE ? 0 : (u32)*leb + 1; l < count; l++) {
        const u16 c = (u16)l;
        if (qtx_leb_is_unusable(chan, c))
            continue;
        qtx_eb_info *ei = qtx_chan_eb_info(chan, c);
        if (ei && !(__atomic_fetch_or(&ei->flags, QTX_EBI_OPENED_FOR_APPEND, __ATOMIC_SEQ_CST) & QTX_EBI_OPENED_FOR_APPEND))
            for (u32 b = 0; b < chan->geom.banks; b++)
                qtx_lebmap_update_leb(chan, b, c);
        *leb = c;
        return 0;
    }
    return -ENOSPC;
}

// LEB 0 is never a LEB of a log: the first one a format may use is the first usable one above it.
QTX_API int qtx_format_first_leb(nexora_channel *chan, u16 *leb) {
    *leb = 0;
    return qtx_format_next_leb(chan, leb);
}

QTX_API int qtx_format_prepare_next(qtx_formatter *f) {
    if (f->next != QTX_LEB_NONE)
        return 0;
    nexora_channel *chan = f->chan;
    u16 leb = f->current;
    int rc = leb == QTX_LEB_NONE ? qtx_format_first_leb(chan, &leb) : qtx_format_next_leb(chan, &leb);
    if (rc) {
        kqtx_print(msg::kNotEnoughGood, qtx_chan_name(chan));
        return rc;
    }
    rc = qtx_format_find_good_leb(chan, f, &leb);
    if (!rc)
        f->next = leb;
    return rc;
}

QTX_API int qtx_format_find_good_leb(nexora_channel *chan, qtx_formatter *f, u16 *leb) {
    u16 l = *leb;
    for (;;) {
        if (l == QTX_LEB_NONE || l >= chan_lebs(chan) || qtx_leb_is_unusable(chan, l)) {
            kqtx_print(msg::kNotEnoughGood, qtx_chan_name(chan));
            return -ENOSPC;
        }
        if (!entry(f, l).used) {
            int rc = qtx_format_erase_leb(f, l);
            if (rc < 0 && rc != -1)
                return rc;
            bool bad = false;
            while (entry(f, l).pass < QTX_FORMAT_PASS_DONE) {
                rc = qtx_format_test_leb(f, l, entry(f, l).pass == 2);
                if (rc == 0) {
                    if (++entry(f, l).pass == QTX_FORMAT_PASS_DONE)
                        test_done(f, l);
                } else if (rc == -EAGAIN) {
                    continue;
                } else {
                    test_done(f, l);
                    bad = rc != 1;
                }
            }
            if (!bad && !qtx_leb_is_unusable(chan, l)) {
                *leb = l;
                return 0;
            }
        }
        if (qtx_format_next_leb(chan, &l)) {
            kqtx_print(msg::kNotEnoughGood, qtx_chan_name(chan));
            return -ENOSPC;
        }
    }
}

// ---- erase and test ----

QTX_API int qtx_format_erase_leb(qtx_formatter *f, u16 leb) {
    nexora_channel *chan = f->chan;
    qtx_format_leb &e = entry(f, leb);
    qtx_leb_reset_stats(chan, leb);
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    if (rec)
        rec->flags &= (u8)~QTX_LEBF_HEADER_BAD;
    const int rc = qtx_ll_erase_leb(chan, leb, e.failed, 0);
    e.erased = 1;
    // A scrub also doubts a LEB whose erase went well but one of whose banks cannot be read.
    if (f->scrub && !any_chip(e.failed))
        qtx_ebstat_probe_banks(chan, leb, f->page_buf, e.failed);
    if (any_chip(e.failed)) {
        e.pass = 1;
        return -1;
    }
    test_done(f, leb);
    return rc;
}

QTX_API int qtx_format_test_leb(qtx_formatter *f, u16 leb, int second_pass) {
    nexora_channel *chan = f->chan;
    qtx_format_leb &e = entry(f, leb);
    // A quick format takes the erase's word for which chips failed: they are marked, and the LEB
    // stays in service on the chips that remain.
    auto quick = [&] {
        mark_chips(chan, leb, e.failed, kQuickLevel);
        kqtx_memset(e.failed, 0, sizeof e.failed);
        return 1;
    };
    if (!f->scrub)
        return quick();
    // A scrub reads the doubted banks back: erased in the first pass, a programmed pattern in
    // the second (erased again afterwards, so that the LEB is left as the format needs it).
    kqtx_memset(f->tally, 0, sizeof f->tally);
    u32 result[QTX_CHIP_BITMAP_WORDS] = {};
    int rc;
    if (!second_pass) {
        rc = qtx_ebstat_scan_leb(chan, f->page_buf, leb, e.failed, f->tally, result);
    } else {
        rc = qtx_ebstat_verify_leb(chan, f->page_buf, leb, e.failed, f->tally, result);
        qtx_ll_erase_leb(chan, leb, nullptr, 0);
    }
    // A check-read that could not be made tells nothing: the erase's word stands.
    if (rc && rc != -EAGAIN)
        return quick();
    if (!any_chip(result))
        return 1;
    mark_chips(chan, leb, result, kScrubLevel);
    for (u32 w = 0; w < QTX_CHIP_BITMAP_WORDS; w++)
        e.failed[w] &= ~result[w];
    if (qtx_leb_retire(chan, leb) <= 0)
        return -ENOENT;
    return any_chip(e.failed) ? rc : 1;
}

// ---- headers ----

QTX_API void qtx_format_log_format(const qtx_formatter *f, qtx_log_format *out) {
    kqtx_memset(out, 0, sizeof *out);
    const qtx_format_request &r = f->req;
    out->fast_rescan = r.fast_rescan;
    out->cache = r.kind == QTX_FORMAT_KIND_CACHE;
    out->sparse = r.sparse == QTX_FORMAT_SPARSE;
    out->log_id = 1;
    out->format_seq = f->format_seq;
    out->volume_id = r.volume_id;
    out->sector_size = f->sizes.sector_size;
    out->capacity = r.capacity;
    out->format_word = r.format_word;
    out->persistent_trim = r.persistent_trim ? 1 : 0;
    out->atomic_writes = r.atomic_writes ? 1 : 0;
}

QTX_API int qtx_format_build_header(qtx_formatter *f, void *buffer) {
    nexora_channel *chan = f->chan;
    qtx_eb_header_record *r = nullptr;
    int rc = qtx_eb_header_build(chan, buffer, f->current, &f->sizes, &r);
    if (rc)
        return rc;
    qtx_log_format fmt;
    qtx_format_log_format(f, &fmt);
    const u64 seq = f->next_seq;
    f->next_seq = qtx_leb_seq_after(seq);
    qtx_eb_header_set_format(r, &fmt, seq, QTX_LEB_NONE);
    qtx_eb_info *ei = qtx_chan_eb_info(chan, f->current);
    if (ei) {
        ei->write_time = r->time;
        qtx_bank_cache_event0(chan, f->current);
    }
    // The board's usage record rides in every header; the first header of a format gives the
    // record the new format's prefix.
    qtx_nvdata_header_fill(chan, r, 1, f->headers_built == 0);
    f->headers_built++;
    return 0;
}

// ---- the client operations ----

QTX_API int qtx_format_op_next_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes) {
    qtx_formatter *f = formatter_of(chan);
    if (!f || f->next == QTX_LEB_NONE)
        return -ENOSPC;
    const u32 h = f->sizes.header_bytes;
    if (header_bytes && *header_bytes && *header_bytes < h)
        return -EINVAL;
    f->current = f->next;
    f->next = QTX_LEB_NONE;
    entry(f, f->current).used = 1;
    int rc = qtx_format_build_header(f, header);
    if (rc)
        return rc;
    *leb = f->current;
    if (header_bytes)
        *header_bytes = h;
    return 0;
}

QTX_API int qtx_format_op_progress(nexora_channel *chan, int *percent) {
    qtx_formatter *f = formatter_of(chan);
    if (!f || !f->leb_count)
        return 0;
    const u64 left = __atomic_load_n(&f->lebs_to_test, __ATOMIC_SEQ_CST);
    *percent = (int)(100 - left * 100 / f->leb_count);
    return 0;
}

// ---- the thread ----

QTX_API int qtx_format_thread(void *arg) {
    auto *f = static_cast<qtx_formatter *>(arg);
    nexora_channel *chan = f->chan;
    const char *name = qtx_chan_name(chan);
    int rc = 0;
    // 1.
    if (stop_requested(f)) {
        qtx_format_finish(f, -EINTR);
        return 0;
    }
    kqtx_print(msg::kStarting, name);

    // 2. Media of an older format are scrubbed, and their records are not this driver's.
    u32 old_seq = 0;
    if (f->upgrade) {
        if (f->req.quick) {
            kqtx_print(msg::kForcedScrub, name);
            f->req.quick = 0;
        }
    } else {
        rc = qtx_format_recover_records(chan, f->req.force, &old_seq);
        if (rc && rc != -ENOENT) {
            if (!f->req.force) {
                kqtx_print(msg::kCannotRecover, name);
                goto out;
            }
            kqtx_print(msg::kRecoverForced, name);
        }
    }
    rc = 0;
    f->scrub = f->req.quick ? 0 : 1;
    f->format_seq = old_seq + 1;

    // 3.
    qtx_format_average_erase_counts(chan);
    if (!qtx_transition_state(&chan->client_state, QTX_CLIENT_ATTACHED, 1, (u32)QTX_CLIENT_ATTACHING)) {
        rc = -EINVAL;
        goto out;
    }
    chan->client_tag = QTX_FORMAT_CLIENT_TAG;
    chan->client_id = f->id;
    qtx_chan_set_client(chan, &kFormatterOps, f);

    // 4.
    qtx_log_compute_sizes(chan, f->req.sector_size, &f->sizes);
    {
        const qtx_log_sizes &z = f->sizes;
        qtx_chan_set_limits(chan, (u64)z.header_bytes | (u64)z.summary_bytes << 32,
                            (u64)z.sector_size | (u64)z.packet_size << 32);
        qtx_log_order_init(&f->note, chan, &f->sizes);
        qtx_append_state &a = chan->append;
        a.data_start = z.header_bytes;
        a.sector_size = z.sector_size;
        a.packet_size = z.packet_size;
        a.footer_bytes = f->req.fast_rescan ? z.summary_bytes : 0;
        a.footer_mode = f->req.fast_rescan ? QTX_FOOTER_MODE_ALL : QTX_FOOTER_MODE_OFF;
    }

    // 5, with the guard written before anything of the new log.
    rc = write_guard(f);
    if (!rc)
        rc = open_first(f);
    // 6 to 8.
    if (!rc)
        rc = note_every_leb(f);
    if (!rc)
        rc = erase_in_batches(f);
    // 8. A scrub's retirements are written to the map once, after the passes (a quick format
    // retires nothing here).
    if (!rc) {
        if (f->scrub)
            qtx_mel_flush(chan, 1);
        rc = test_passes(f);
        // A map write that fails leaves the map dirty for the next one to rewrite whole; the
        // format itself stands.
        if (f->scrub)
            qtx_mel_flush(chan, 0);
    }
    if (!rc && stop_requested(f))
        rc = -EINTR;
    // 9.
    if (!rc)
        rc = stamp(f);
    if (!rc)
        rc = clear_guard(f);
    // 10.
    if (!rc) {
        kqtx_print(msg::kComplete, name);
        kqtx_print(msg::kFigures, name, (unsigned long)(f->req.capacity * f->sizes.sector_size),
                   (unsigned long)f->req.capacity, (unsigned)f->sizes.sector_size);
        if (f->upgrade) {
            kqtx_print(msg::kUpgradeDone, name);
            chan->upgrade_pending = 0;
        }
        kqtx_print(msg::kExiting, name);
    }
out:
    // 11, 12.
    qtx_format_finish(f, rc);
    return 0;
}
