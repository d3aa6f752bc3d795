// Erase-block error statistics: the check-reads of the scrub test and of the scanner, their
// per-chip counting, and the evaluation that marks failing chips.
#include "channel/ebstat/ebstat.h"

#include <string.h>

#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/scramble.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }

// Chips are numbered bank by bank, then plane by plane, then pad by pad, and a plane count of 0 is
// taken as 1. With 8 pads and 2 planes a bank has 16 chips, so chip 29 is bank 1 (29 / 16), plane
// 1 (13 / 8), pad 5 (29 % 8).
u32 per_bank(const nexora_channel *chan) { return chan->geom.total_pads * (chan->geom.planes ? chan->geom.planes : 1); }

// Has to hold before bank_of, plane_of or pad_of is used on a chip: those divide by geometry
// values that this test finds to be nonzero, and the result indexes arrays of QTX_MAX_CHIPS
// entries.
bool chip_ok(const nexora_channel *chan, u32 chip) {
    return chip < QTX_MAX_CHIPS && per_bank(chan) && chip / per_bank(chan) < chan->geom.banks;
}

u32 bank_of(const nexora_channel *chan, u32 chip) { return chip / per_bank(chan); }
u32 plane_of(const nexora_channel *chan, u32 chip) { return chip % per_bank(chan) / chan->geom.total_pads; }
u32 pad_of(const nexora_channel *chan, u32 chip) { return chip % chan->geom.total_pads; }
u32 chip_at(const nexora_channel *chan, u32 bank, u32 plane, u32 pad) {
    return bank * per_bank(chan) + plane * chan->geom.total_pads + pad;
}

// Data pads in use of a page: the plane-0 chip mask less the parity pads.
u32 data_pads_in_use(nexora_channel *chan, u16 leb, u32 page) {
    const u32 k = popcount(qtx_chan_page_plane_mask(chan, leb, page));
    // The comparison keeps the unsigned subtraction from wrapping when a page has no more pads
    // than the parity takes. Callers treat 0 as no stripe to work with.
    return k > chan->geom.parity_pads ? k - chan->geom.parity_pads : 0;
}

// What the completion hook of a range check hands back to its caller.
struct check_frame {
    nexora_channel *chan;
    u32 largest, chip;
    u32 *counts;
    u32 substitute;
};

// Runs while the request still owns its counters, so everything check_read's caller needs is
// copied into the frame here; check_read frees the counters as soon as the issue call returns.
// Without a frame or counters the frame keeps the zeros set before the issue.
void check_done(pellark_request *head, qtx_req_list *, u64, u16) {
    check_frame *f = (check_frame *)head->cb_arg;
    const u32 *cc = head->check_counters;
    if (!f || !cc)
        return;
    f->largest = cc[QTX_EBSTAT_CC_LARGEST];
    f->chip = cc[QTX_EBSTAT_CC_CHIP];
    nexora_channel *chan = f->chan;
    for (u32 c = 0; c < QTX_MAX_CHIPS; c++) {
        if (!cc[QTX_EBSTAT_CC_BITS + c] || !chip_ok(chan, c))
            continue;
        // A read on a substitute pad counts only what the parity pads read.
        if (f->substitute != QTX_NO_SUBSTITUTE_PAD) {
            const u32 bank = bank_of(chan, c);
            if (pad_of(chan, c) != qtx_lebmap_parity_pad(chan, head->leb, bank))
                continue;
        }
        // Adds instead of storing, so one counts array can gather the figures of many ranges and
        // of both passes of qtx_ebstat_check_range.
        if (f->counts)
            f->counts[c] += cc[QTX_EBSTAT_CC_BITS + c];
    }
}

// One check read of the range: 0 or a negative errno, the hook's figures in the frame.
int check_read(nexora_channel *chan, u8 *buffer, u64 page_addr, u32 length, u32 substitute, check_frame *frame) {
    int rc = -12;
    for (u32 attempt = 0; attempt < QTX_EBSTAT_ATTEMPTS; attempt++) {
        u32 *counters = (u32 *)kqtx_malloc(QTX_REQ_CHECK_COUNTER_BYTES);
        nexora_ioctx *ctx = counters ? qtx_request_get(chan, QTX_REQ_WAIT) : nullptr;
        // Counters and request are both needed. When either is missing the attempt gives back what
        // it got, sleeps a millisecond and tries again, except on a bad channel, where waiting is
        // ended with -EIO.
        if (!ctx) {
            if (counters)
                kqtx_free(counters, QTX_REQ_CHECK_COUNTER_BYTES);
            if (qtx_chan_is_bad(chan))
                return -EIO;
            kqtx_msleep(1);
            continue;
        }
        memset(counters, 0, QTX_REQ_CHECK_COUNTER_BYTES);
        pellark_request *req = ctx->request;
        qtx_log_addr addr;
        qtx_chan_addr_to_phys(chan, page_addr, &addr, nullptr);
        qtx_ll_request_mark_read(req);
        qtx_ll_request_set_addr(req, addr, length);
        req->flags |= QTX_EBSTAT_RAW_FLAGS;
        req->check_counters = counters;
        if (substitute != QTX_NO_SUBSTITUTE_PAD) {
            for (u32 b = 0; b < QTX_MAX_BANKS; b++)
                req->sub_pad[b] = substitute;
            req->flags |= QTX_REQF_SUB_PAD;
        }
        // Cleared on each attempt, so a hook that returns early cannot leave the figures of a
        // previous try.
        frame->largest = frame->chip = 0;
        req->cb_arg = frame;
        if (qtx_sgl_map_buffer(chan, &req->sgl, buffer, length)) {
            // The counters are detached before the request is put back, because they are freed
            // right after and the request must not keep a pointer to them.
            req->check_counters = nullptr;
            qtx_request_put(req);
            kqtx_free(counters, QTX_REQ_CHECK_COUNTER_BYTES);
            return -EFAULT;
        }
        rc = qtx_ll_issue_sync(ctx, nullptr, nullptr, check_done);
        kqtx_free(counters, QTX_REQ_CHECK_COUNTER_BYTES);
        // Only a shortage of memory is tried again. Success, an uncorrectable read and other
        // errors go straight to the caller, which tells them apart.
        if (rc != -12)
            return rc;
        kqtx_msleep(1);
    }
    return -12;
}

void set_failed(u32 *failed, u32 chip) {
    if (failed)
        qtx_chip_bitmap_set(failed, chip);
}

// The bytes of an uncorrectable read compared with the byte expected: their error bits go to the
// chips, and in each ECC chunk that carries more errors than expected the chips with the most are
// set failed until it does not. True when a chip was set.
bool count_by_compare(nexora_channel *chan, const u8 *buffer, qtx_leb_page_addr pa, u32 length, u8 expected,
                      u32 substitute, u32 *counts, u32 *failed) {
    const qtx_chan_geom &g = chan->geom;
    const u32 chunk = g.ecc_chunk_size;
    const u32 banks = g.banks ? g.banks : 1;
    const u32 bank = pa.page % banks;
    const u32 d = data_pads_in_use(chan, pa.leb, pa.page);
    const u32 q = qtx_lebmap_parity_pad(chan, pa.leb, bank);
    const u64 base = qtx_page_addr_pack(qtx_page_addr_make(pa.leb, pa.page, 0));
    u32 pad_count[QTX_MAX_TOTAL_PADS] = {};
    // The range may start inside an ECC chunk, so the position starts at the offset within that
    // chunk and the first evaluation comes at its true end.
    u32 total = 0, position = chunk ? pa.offset % chunk : 0;
    u8 stripe = 0;
    bool have_stripe = false, set_any = false;
    u32 plane_now = 0;
    for (u32 i = 0; i < length; i++) {
        const u32 raw = qtx_chan_data_to_raw(chan, pa.offset + i);
        const u32 c = qtx_chan_addr_advance(chan, base, raw, substitute, nullptr);
        // On a substitute read the parity pad's error byte is not compared directly but taken as
        // the XOR of the error bytes of its stripe, worked out at the start of each full stripe of
        // d data bytes. With d = 3 and error bytes 01, 00 and 03 the result is 02, so the chip on
        // the parity pad is charged one bit.
        if (substitute != QTX_NO_SUBSTITUTE_PAD && d && position % d == 0 && chunk - position >= d) {
            stripe = 0;
            for (u32 j = 0; j < d && i + j < length; j++)
                stripe ^= (u8)(buffer[i + j] ^ expected);
            have_stripe = true;
        }
        if (chip_ok(chan, c)) {
            const u32 pad = pad_of(chan, c);
            plane_now = plane_of(chan, c);
            const u8 err = pad == q && have_stripe ? stripe : (u8)(buffer[i] ^ expected);
            const u32 bits = popcount(err);
            // With a substitute only the parity pad's chip is added to the counts; the data pads
            // had their turn in the plain pass before it.
            if (counts && (substitute == QTX_NO_SUBSTITUTE_PAD || pad == q))
                counts[c] += bits;
            // A chip already set failed no longer adds to the chunk's total, so its errors cannot
            // push the total over the limit again and get a second chip blamed.
            if (!(failed && qtx_chip_bitmap_test(failed, c)) && pad < QTX_MAX_TOTAL_PADS) {
                pad_count[pad] += bits;
                total += bits;
            }
        }
        // A chunk is judged only when its last byte is reached. A range that ends inside a chunk
        // still adds that part's bits to the counts but sets no chip failed for it.
        if (++position == chunk) {
            // Takes out the worst pad until the rest is within the expected bits. With a limit of
            // 20 and pads at 30, 15 and 5 bits the total is 50; dropping the first leaves 20,
            // which is not above the limit, so one chip is set. On a tie the lower pad goes first.
            while (total > g.ecc_expected_bits) {
                u32 worst = 0;
                for (u32 p = 1; p < QTX_MAX_TOTAL_PADS; p++)
                    if (pad_count[p] > pad_count[worst])
                        worst = p;
                if (!pad_count[worst])
                    break;
                // The whole chunk is charged to one plane, that of the last byte in it that mapped
                // to a valid chip.
                set_failed(failed, chip_at(chan, bank, plane_now, worst));
                set_any = true;
                total -= pad_count[worst];
                pad_count[worst] = 0;
            }
            memset(pad_count, 0, sizeof pad_count);
            total = 0;
            stripe = 0;
            have_stripe = false;
            position = 0;
        }
    }
    return set_any;
}

// A bank's plane-0 data bytes, and the data bytes of one of its planes.
u32 plane_data(nexora_channel *chan, u16 leb, u32 bank, u32 plane) {
    const u32 p0 = qtx_chan_leb_plane0_data(chan, leb, bank);
    // Whatever plane 0 does not hold is given whole to the next plane, so the sizes add up to the
    // bank's data with one or two planes.
    return plane == 0 ? p0 : qtx_chan_leb_bank_bytes(chan, leb, bank) - p0;
}

// Common check-read set-up of a taken request.
int prep_common(pellark_request *req, u64 page_addr, u32 length, u32 *counters) {
    nexora_channel *chan = req->channel;
    qtx_ll_request_mark_read(req);
    qtx_log_addr addr;
    qtx_chan_addr_to_phys(chan, page_addr, &addr, nullptr);
    qtx_ll_request_set_addr(req, addr, length);
    req->data_format = QTX_FMT_CHECK_READ;
    if (counters) {
        // A scanner's counters keep the record they feed.
        qtx_ebstat *keep = qtx_ebstat_of(counters);
        memset(counters, 0, QTX_REQ_CHECK_COUNTER_BYTES);
        qtx_ebstat_set_record(counters, keep);
    }
    req->check_counters = counters;
    req->flags |= QTX_REQF_CHECK_READ | QTX_REQF_NO_RETRY;
    // Only one transfer word of the request's own inline buffer is mapped, whatever the length of
    // the read: the result of a check read is in the counters, not in the data. A geometry without
    // a word size gets 8 bytes.
    return qtx_sgl_map_buffer(chan, &req->sgl, req->inline_buf, chan->geom.xfer_word ? chan->geom.xfer_word : 8);
}

void set_substitute(pellark_request *req, u32 pad) {
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        req->sub_pad[b] = pad;
    req->flags |= QTX_REQF_SUB_PAD;
}

}  // namespace

// The limits are error bits per million bits read, the unit of the rates in qtx_ebstat_evaluate. A
// code correcting 49 bits gives 1300 aged and 1300 * 100 / 600 = 216 fresh; one correcting 39
// gives 750 and 125. Other strengths give 0 for both, so an average of 1 is already above the
// limit.
QTX_API void qtx_ebstat_limits(nexora_channel *chan, u32 *fresh, u32 *aged) {
    const u32 t = chan->geom.ecc_correctable;
    const u32 old = t == 49 ? 1300 : t == 39 ? 750 : 0;
    // The board gives no aging factor: the default one applies.
    constexpr u32 kAgingFactor = 600;
    if (aged)
        *aged = old;
    if (fresh)
        *fresh = old * 100 / kAgingFactor;
}

// The EB's error level is raised once and then left alone, while the channel-wide count of the pad
// goes up with each call and stops at 255. Both change under the ECC count lock. An EB without an
// info entry still adds to the channel's count.
QTX_API void qtx_ebstat_mark_chip(nexora_channel *chan, u16 eb, u32 chip) {
    if (!chip_ok(chan, chip))
        return;
    qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
    const u32 bank = bank_of(chan, chip), pad = pad_of(chan, chip);
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    if (ei && ei->error_level[chip] < QTX_EBSTAT_MARK_LEVEL) {
        ei->error_level[chip] = QTX_EBSTAT_MARK_LEVEL;
        qtx_chip_bitmap_set(ei->chip_errors, chip);
    }
    if (bank < QTX_MAX_BANKS && pad < QTX_MAX_CHIPS_PER_BANK && chan->chip_error_count[bank][pad] < 255)
        chan->chip_error_count[bank][pad]++;
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

// The lowest set bit of the bank's data mask: 0xF4 gives pad 2. The result 32, one past the last
// bit of a mask, means that there is no map record or no data pad.
QTX_API u32 qtx_ebstat_first_data_pad(nexora_channel *chan, u64 page_addr) {
    const qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, pa.leb);
    const u32 banks = chan->geom.banks ? chan->geom.banks : 1;
    const u32 bank = pa.page % banks;
    if (!rec || bank >= QTX_MAX_BANKS || !rec->data_mask[bank])
        return 32;
    return (u32)__builtin_ctz(rec->data_mask[bank]);
}

// One flagged chip in whichever plane makes the whole bank suspect, since a page is read across
// its bank. Without a bitmap nothing is suspect.
QTX_API int qtx_ebstat_bank_suspect(nexora_channel *chan, u16, u32 bank, const u32 *bitmap) {
    if (!bitmap || bank >= chan->geom.banks)
        return 0;
    for (u32 i = 0; i < per_bank(chan); i++)
        if (qtx_chip_bitmap_test(bitmap, bank * per_bank(chan) + i))
            return 1;
    return 0;
}

// Looks at the parity pad's chip in each plane. A plain read does not check that pad, so callers
// use the answer to ask qtx_ebstat_check_range for its second pass.
QTX_API int qtx_ebstat_parity_suspect(nexora_channel *chan, u16 leb, u32 bank, const u32 *bitmap) {
    if (!bitmap || bank >= chan->geom.banks)
        return 0;
    const u32 q = qtx_lebmap_parity_pad(chan, leb, bank);
    if (q >= chan->geom.total_pads)
        return 0;
    for (u32 plane = 0; plane < chan->geom.planes; plane++)
        if (qtx_chip_bitmap_test(bitmap, chip_at(chan, bank, plane, q)))
            return 1;
    return 0;
}

// Pages are spread over the banks in turn, so pages 0 to banks - 1 touch each bank once. A bank
// whose page has no bytes or cannot be read gets all its chips flagged; bits already set in the
// bitmap stay.
QTX_API void qtx_ebstat_probe_banks(nexora_channel *chan, u16 leb, u8 *buffer, u32 *bitmap) {
    for (u32 b = 0; b < chan->geom.banks && b < QTX_MAX_BANKS; b++) {
        qtx_log_addr addr;
        u32 bytes = 0;
        qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)b, 0)), &addr, &bytes);
        if (bytes && !qtx_ll_read_raw(chan, addr, buffer, bytes, QTX_EBSTAT_PROBE_FLAGS))
            continue;
        for (u32 i = 0; i < per_bank(chan); i++)
            qtx_chip_bitmap_set(bitmap, b * per_bank(chan) + i);
    }
}

// Reads the range plainly and, when the parity pad is suspect, once more with the first data pad
// replaced, so that the parity pad is read as well. Returns -11 as soon as a chip is found failing
// with stop_early set, 0 when the passes are through, or the error of a read that could not be
// judged.
QTX_API int qtx_ebstat_check_range(nexora_channel *chan, u8 *buffer, u64 page_addr, u32 length, int parity_suspect,
                                   u8 expected, u32 *counts, u32 *failed, int stop_early) {
    u32 substitute = QTX_NO_SUBSTITUTE_PAD;
    for (;;) {
        check_frame frame{chan, 0, 0, counts, substitute};
        const int rc = check_read(chan, buffer, page_addr, length, substitute, &frame);
        // An uncorrectable read is a finding, not a failure of the check: its data is still in the
        // buffer and can be compared with the expected byte.
        if (rc && rc != QTX_ERR_UNCORRECTABLE)
            return rc;
        if (rc == 0) {
            // After a correctable read the counters name just the chip with the largest count, so
            // at most one chip is set failed here. The comparison for uncorrectable data can set
            // several.
            if (frame.largest > chan->geom.ecc_expected_bits && chip_ok(chan, frame.chip)) {
                set_failed(failed, frame.chip);
                if (stop_early)
                    return -11;
            }
        } else if (count_by_compare(chan, buffer, qtx_page_addr_unpack(page_addr), length, expected, substitute,
                                    counts, failed) &&
                   stop_early) {
            return -11;
        }
        if (parity_suspect && substitute == QTX_NO_SUBSTITUTE_PAD && chan->geom.parity_pads) {
            substitute = qtx_ebstat_first_data_pad(chan, page_addr);
            continue;
        }
        return 0;
    }
}

// Expects an erased LEB, where each data byte reads 0xFF, and reads only pages of suspect banks.
// Because the range checks stop early, the first failing chip ends the scan with -11; a caller
// that wants the others has to call again.
QTX_API int qtx_ebstat_scan_leb(nexora_channel *chan, u8 *buffer, u16 leb, const u32 *suspect, u32 *counts,
                                u32 *failed) {
    const qtx_chan_geom &g = chan->geom;
    const u32 banks = g.banks ? g.banks : 1;
    const u32 chunk = g.ecc_chunk_size;
    const u32 pages = qtx_chan_leb_page_count(chan, leb);
    for (u32 p = 0; p < pages; p++) {
        const u32 b = p % banks;
        if (!qtx_ebstat_bank_suspect(chan, leb, b, suspect))
            continue;
        const int parity = qtx_ebstat_parity_suspect(chan, leb, b, suspect);
        u32 o = 0;
        for (u32 plane = 0; plane < g.planes; plane++) {
            const u32 n = plane_data(chan, leb, b, plane);
            // The first chunk of each plane is checked on its own, then the rest. With 4096-byte
            // chunks and 16384 bytes per plane the reads are 0 to 4095, 4096 to 16383, and then
            // the same from 16384 on. A plane smaller than one chunk is not read, but the offset
            // still moves past it.
            if (n >= chunk && chunk) {
                int rc = qtx_ebstat_check_range(chan, buffer, qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)p, o)),
                                                chunk, parity, 0xFF, counts, failed, 1);
                if (!rc && n > chunk)
                    rc = qtx_ebstat_check_range(chan, buffer,
                                                qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)p, o + chunk)),
                                                n - chunk, parity, 0xFF, counts, failed, 1);
                if (rc)
                    return rc;
            }
            o += n;
        }
    }
    return 0;
}

// Writes zeros to each page of a suspect bank and reads them back, so the LEB has to be erased
// beforehand and holds test data afterwards. The buffer must take a whole page.
QTX_API int qtx_ebstat_verify_leb(nexora_channel *chan, u8 *buffer, u16 leb, const u32 *suspect, u32 *counts,
                                  u32 *failed) {
    const u32 banks = chan->geom.banks ? chan->geom.banks : 1;
    const u32 pages = qtx_chan_leb_page_count(chan, leb);
    for (u32 p = 0; p < pages; p++) {
        const u32 b = p % banks;
        if (!qtx_ebstat_bank_suspect(chan, leb, b, suspect))
            continue;
        const u32 n = qtx_chan_eb_phys_index(chan, leb, p);
        // A seed of the moment: the register loaded with the clock, its first 16 outputs.
        u32 state = (u32)nexora_getmicrotime() & QTX_KEYSTREAM_STATE_MASK;
        // A register at 0 would stay at 0 and put out only zeros, so that one clock value is
        // replaced by 1.
        if (!state)
            state = 1;
        const u16 seed = (u16)qtx_keystream_run(&state, 16);
        // The seed has to stay set from the write to the end of the check, since the read is
        // descrambled with it; it is reset below on failure too, before the result is looked at.
        qtx_leb_set_scramble(chan, leb, seed, 2);
        // Filled again for each page, because the check of the previous page read into the same
        // buffer.
        memset(buffer, 0, n);
        qtx_log_addr addr;
        qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)p, 0)), &addr, nullptr);
        int rc = qtx_ll_program_page(chan, addr, buffer, n, nullptr);
        if (!rc)
            rc = qtx_ebstat_check_range(chan, buffer, qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)p, 0)), n,
                                        qtx_ebstat_parity_suspect(chan, leb, b, suspect), 0, counts, failed, 1);
        qtx_leb_scramble_reset(chan, leb);
        if (rc)
            return rc;
    }
    return 0;
}

// Checks a single ECC chunk with the first data pad replaced, which makes it a test of the parity
// pad: qtx_ebstat_record then counts that pad alone.
QTX_API int qtx_ebstat_prep_check_read_page(pellark_request *req, u64 page_addr, u32 *counters) {
    nexora_channel *chan = req->channel;
    set_substitute(req, qtx_ebstat_first_data_pad(chan, page_addr));
    return prep_common(req, page_addr, chan->geom.ecc_chunk_size, counters);
}

QTX_API int qtx_ebstat_prep_check_read(pellark_request *req, u64 page_addr, u32 chunks, u32 *counters, u32) {
    return prep_common(req, page_addr, chunks * req->channel->geom.ecc_chunk_size, counters);
}

// Picks one chunk of the page for the scanner, adds the bits each chip is about to deliver to the
// record, and prepares the read. qtx_ebstat_record later adds the errors found, and
// qtx_ebstat_evaluate divides the two.
QTX_API int qtx_ebstat_prep_chunk_check_read(nexora_channel *chan, pellark_request *req, u64 page_addr, u32 length,
                                             int use_substitute) {
    const qtx_chan_geom &g = chan->geom;
    const u32 c = g.ecc_chunk_size;
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    const u32 banks = g.banks ? g.banks : 1;
    const u32 per_page = c ? length / c : 0;
    if (!c || !per_page)
        return -EINVAL;
    // Successive pages sample successive chunks.
    const u32 off = (pa.page % per_page) * c + pa.offset;
    const u32 b = pa.page % banks;
    const u32 d = data_pads_in_use(chan, pa.leb, pa.page);
    const u32 s = use_substitute ? qtx_ebstat_first_data_pad(chan, page_addr) : QTX_NO_SUBSTITUTE_PAD;
    const u32 q = qtx_lebmap_parity_pad(chan, pa.leb, b);
    const u64 base = qtx_page_addr_pack(qtx_page_addr_make(pa.leb, pa.page, 0));
    const u32 first_chip = qtx_chan_addr_advance(chan, base, qtx_chan_data_to_raw(chan, off), s, nullptr);
    const u32 last_chip = qtx_chan_addr_advance(chan, base, qtx_chan_data_to_raw(chan, off) + g.ecc_chunk_size_raw - 1,
                                                s, nullptr);
    qtx_ebstat *rec = req->check_counters ? qtx_ebstat_of(req->check_counters) : nullptr;
    if (rec && d && chip_ok(chan, first_chip) && chip_ok(chan, last_chip)) {
        const u32 f = pad_of(chan, first_chip), l = pad_of(chan, last_chip);
        // Counts the full rows between the partial first row, which starts at pad f, and the last
        // one, which ends at pad l. For 38 raw bytes, d = 8, f = 2 and l = 7 that is (38 - 6 - 8)
        // / 8 = 3. Pads 0 and 1 then deliver 4 bytes and pads 2 to 7 deliver 5, together 38. The
        // arithmetic is signed because a short chunk can make it negative.
        const i64 full = ((i64)g.ecc_chunk_size_raw - ((i64)d - f) - l - 1) / d;
        const u32 w = full > 0 ? (u32)full : 0;
        const u32 span = qtx_chan_leb_bank_span(chan, pa.leb, pa.page);
        // The raw offset's share of the bank span gives the plane: offset 20000 of 32768 with 2
        // planes is 40000 / 32768 = 1. The product is taken in 64 bits so that it cannot overflow.
        const u32 plane = span ? (u32)((u64)qtx_chan_data_to_raw(chan, off) * g.planes / span) : 0;
        const u32 mask = qtx_chan_page_plane_mask(chan, pa.leb, pa.page);
        for (u32 x = 0; x < g.total_pads && x < 32; x++) {
            if (!(mask & (1u << x)))
                continue;
            u32 place = x;
            // With a substitute, pad s is not read and the parity pad delivers its bytes, so the
            // parity chip is credited with the row position of s. In a plain read the parity pad
            // delivers nothing and is left out.
            if (use_substitute) {
                if (x == s)
                    continue;
                if (x == q)
                    place = s;
            } else if (x == q) {
                continue;
            }
            const u32 chip = chip_at(chan, b, plane, x);
            if (!chip_ok(chan, chip))
                continue;
            qtx_ebstat_chip &e = rec->chip[chip];
            e.bits += 8 * (w + (place >= f ? 1 : 0) + (place <= l ? 1 : 0));
            rec->bits_added += e.bits;
        }
    }
    pa.offset = off;
    const u64 at = qtx_page_addr_pack(pa);
    if (use_substitute)
        set_substitute(req, s);
    // The record behind the counters survives this call, which puts its pointer back after
    // clearing them.
    return prep_common(req, at, c, req->check_counters);
}

// Moves the counters of a finished check read into the scanner's record and returns the error bits
// it accepted. 0 can also mean no record or an address that does not decode; in the latter case
// the uncorrectable count and the largest figure have already been updated.
QTX_API u32 qtx_ebstat_record(pellark_request *req) {
    nexora_channel *chan = req->channel;
    const u32 *cc = req->check_counters;
    qtx_ebstat *rec = cc ? qtx_ebstat_of(cc) : nullptr;
    if (!rec)
        return 0;
    if (req->status == QTX_ERR_UNCORRECTABLE)
        rec->uncorrectable++;
    if (cc[QTX_EBSTAT_CC_LARGEST] > rec->largest)
        rec->largest = cc[QTX_EBSTAT_CC_LARGEST];
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr{req->offset, req->leb, req->tag}), &pa))
        return 0;
    const qtx_chan_geom &g = chan->geom;
    const u32 banks = g.banks ? g.banks : 1;
    const u32 b = pa.page % banks;
    const u32 span = qtx_chan_leb_bank_raw_bytes(chan, pa.leb, b);
    // The plane comes from the start address alone, so the whole read is charged to one plane.
    const u32 plane = span ? (u32)((u64)qtx_chan_data_to_raw(chan, pa.offset) * g.planes / span) : 0;
    const bool substituted = (req->flags & QTX_REQF_SUB_PAD) != 0;
    const u32 q = qtx_lebmap_parity_pad(chan, pa.leb, b);
    u32 total = 0;
    for (u32 x = 0; x < g.total_pads; x++) {
        if (substituted && x != q)
            continue;
        const u32 chip = chip_at(chan, b, plane, x);
        if (!chip_ok(chan, chip))
            continue;
        const u32 k = cc[QTX_EBSTAT_CC_BITS + chip];
        // A count above what the code can correct is dropped entirely: it adds neither to the sums
        // nor to the samples, so it does not shift the chip's mean.
        if (k > g.ecc_correctable) {
            kqtx_print(QTX_ERR "%s: Ignoring invalid error count: chip %d count %d\n", qtx_chan_name(chan), (int)chip,
                       (int)k);
            continue;
        }
        qtx_ebstat_chip &e = rec->chip[chip];
        e.sum += k;
        // Sum, sum of squares and sample count are what qtx_ebstat_evaluate needs to tell bursts
        // from an even error rate without keeping the single samples.
        e.squares += k * k;
        e.samples++;
        total += k;
    }
    rec->sum += total;
    rec->squares += total * total;
    rec->reads++;
    return total;
}

// Returns 1 when the EB needs attention. An uncorrectable read decides at once, then bursts on
// single chips, then the average rate of each plane. With check_only it stops at the first finding
// and changes nothing, and an EB past the age limit is not judged. Without an info entry the age
// counts as 0.
QTX_API int qtx_ebstat_evaluate(nexora_channel *chan, u16 leb, qtx_ebstat *r, i64 age_limit, int check_only) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    const i64 age = ei ? (i64)kqtx_get_seconds() - (i64)ei->write_time : 0;
    const bool old = age >= age_limit;
    if (check_only && old)
        return 0;
    if (r->uncorrectable)
        return 1;
    if (!r->bits_added)
        return 0;
    const qtx_chan_geom &g = chan->geom;
    const u32 chips = per_bank(chan) * g.banks;
    bool bursty = false;
    for (u32 c = 0; c < chips && c < QTX_MAX_CHIPS; c++) {
        qtx_ebstat_chip &e = r->chip[c];
        if (!e.bits)
            continue;
        const u32 s = e.sum, q = e.squares, n = e.samples;
        // True when the variance exceeds the square of the mean, for chips with roughly one error
        // in four samples or more. Eight errors in one of 8 samples give s = 8, q = 64, and 128 <
        // 512: a burst. One error in each of the 8 gives q = 8, and 128 < 64 fails.
        if (!(s >= n / 4 && 2u * s * s < q * n))
            continue;
        bursty = true;
        // In an old EB a burst is reported and flagged, but no chip is marked for it.
        if (old)
            continue;
        if (check_only)
            return 1;
        qtx_ebstat_mark_chip(chan, leb, c);
        e.marked++;
        // Zero bits take the chip out of the averages below and out of later evaluations until new
        // reads are credited to it.
        e.bits = 0;
    }
    if (bursty) {
        if (ei)
            __atomic_fetch_or(&ei->flags, QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
        return 1;
    }
    u32 fresh = 0, aged = 0;
    qtx_ebstat_limits(chan, &fresh, &aged);
    bool marked = false;
    for (u32 b = 0; b < g.banks && b < QTX_MAX_BANKS; b++)
        for (u32 plane = 0; plane < g.planes; plane++) {
            // Marks the worst chip and averages again until the plane is within the limit. With a
            // limit of 216 and rates 1000, 100 and 50 the average is 383, so the first is marked;
            // the other two average 75 and the loop ends. It must end, because each turn removes
            // one chip.
            for (;;) {
                u64 sum_rates = 0;
                u32 pads = 0, worst = QTX_MAX_CHIPS, worst_rate = 0;
                for (u32 x = 0; x < g.total_pads; x++) {
                    const u32 chip = chip_at(chan, b, plane, x);
                    const qtx_ebstat_chip &e = r->chip[chip];
                    if (!e.bits)
                        continue;
                    // Error bits per million bits read: 3 errors in 16384 bits are a rate of 183.
                    const u32 rate = (u32)((u64)e.sum * 1000000ull / e.bits);
                    sum_rates += rate;
                    pads++;
                    if (worst == QTX_MAX_CHIPS || rate > worst_rate) {
                        worst = chip;
                        worst_rate = rate;
                    }
                }
                if (!pads)
                    break;
                const u64 average = sum_rates / pads;
                // Old EBs are held to the higher aged limit, and exceeding it only sets the flag:
                // no chip is marked, so there is nothing to average again.
                if (old) {
                    if (average > aged) {
                        if (ei)
                            __atomic_fetch_or(&ei->flags, QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
                        return 1;
                    }
                    break;
                }
                if (average <= fresh)
                    break;
                if (check_only)
                    return 1;
                qtx_ebstat_mark_chip(chan, leb, worst);
                r->chip[worst].marked++;
                r->chip[worst].bits = 0;
                marked = true;
            }
        }
    return marked ? 1 : 0;
}
