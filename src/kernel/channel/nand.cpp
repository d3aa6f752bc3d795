// NAND bank commands queued on the command ring, and direct NAND access.
#include "channel/nand.h"
#include "channel/media/bank_cache.h"

#include <string.h>

#include "channel/fail.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/scramble.h"
#include "devkit/ktime.h"
#include "devkit/print.h"

namespace {

const char kMsgFlushRes[] = QTX_ERR "%s: Flush record used too many resources %d of type %s used, %d max\n";

constexpr u32 kCmdRingMask = QTX_CMD_RING_ENTRIES - 1;
// With N entries, N & (N - 1) is zero for a power of two: 4096 & 4095 gives 0, while 3000 & 2999
// gives 2992 and stops the build.
static_assert((QTX_CMD_RING_ENTRIES & kCmdRingMask) == 0, "the producer index wraps with a mask");

// Every register a bank command touches is in the NAND controller block.
inline void queue(nexora_channel *chan, u32 offset, u32 value) {
    qtx_cmd_ring_queue(chan, chan->regs->nand, offset, value);
}

// One address byte goes out on all four byte lanes of a pad group.
inline u32 lanes(u32 byte) { return (byte & 0xFF) * 0x01010101u; }

inline qtx_nand_chan &nd(nexora_channel *chan) { return chan->nand; }

// The cycle count is kept per channel, not per bank. qtx_bank_cmd_count charges it to the next
// bank command and clears it, so a bank's cycles must be followed by that bank's command before
// another bank's cycles are queued.
void cycle(nexora_channel *chan, u32 bank, u32 byte) {
    queue(chan, QTX_NAND_ADDR_CYCLE(bank), lanes(byte));
    nd(chan).cycles++;
}

// Low byte first: row 0x012345 goes out as 0x45, 0x23, 0x01. Bits 24 and up are dropped.
void row_cycles(nexora_channel *chan, u32 bank, u32 row) {
    for (u32 i = 0; i < 3; i++) cycle(chan, bank, row >> (8 * i));
}

// Puts the row in the program registers instead of the bank's address register; plane 1 takes
// entries 3 to 5. The writes still count as cycles, which lets qtx_nand_program_build charge them
// to the flush record.
void staged_row(nexora_channel *chan, u32 plane, u32 row) {
    for (u32 i = 0; i < 3; i++) {
        queue(chan, QTX_NAND_PROGRAM_ROW(3 * plane + i), lanes(row >> (8 * i)));
        nd(chan).cycles++;
    }
}

// A page's bytes are spread over the data pads, so the column is the skip divided by the pad
// count: 4800 bytes over 24 pads is column 200, sent as 0xC8, 0x00. A remainder is dropped, and so
// are column bits above 16.
void col_cycles(nexora_channel *chan, u32 bank, u32 skip) {
    u32 data_pads = chan->geom.data_pads ? chan->geom.data_pads : 1;
    u32 col = skip / data_pads;
    cycle(chan, bank, col);
    cycle(chan, bank, col >> 8);
}

void zero_cycles(nexora_channel *chan, u32 bank) {
    cycle(chan, bank, 0);
    cycle(chan, bank, 0);
}

u32 cs(nexora_channel *chan, u32 bank) { return bank >= nd(chan).cs_boundary ? nd(chan).cs_bit : 0; }
// The top bit of the page and extra row bits taken together: 8 and 1 give 1 << 8. With no bits at
// all the result is 0, which avoids a shift by a wrapped count.
u32 mask_m(nexora_channel *chan) {
    u32 bits = nd(chan).page_addr_bits + nd(chan).extra_row_bits;
    return bits ? 1u << (bits - 1) : 0;
}
// The lowest block bit of a row address. With two planes qtx_nand_row_plain puts the plane number
// there, so ORing it in selects plane 1.
u32 mask_p(nexora_channel *chan) { return 1u << nd(chan).page_addr_bits; }

// Row addresses of both planes as plane mode 2 sends them in a single command's address phase.
u32 pm2_row_a(nexora_channel *chan, u16 leb, u32 page, u32 bank) {
    // Of plane 0's row just the mask_m bit survives; the full block and page travel with plane 1's
    // row in pm2_row_b.
    return (qtx_nand_row_plain(chan, leb, 0, page) & mask_m(chan)) | cs(chan, bank);
}
u32 pm2_row_b(nexora_channel *chan, u16 leb, u32 page, u32 bank) {
    return qtx_nand_row_plain(chan, leb, 1, page) | mask_p(chan) | cs(chan, bank);
}

// Each write repeats the bank (bits 28-31) and the byte (bits 16-23), so both stay stable while
// the strobe bits in the low part change.
void direct_strobes(nexora_channel *chan, u32 bank1, u32 byte, const u32 *strobes, u32 n) {
    for (u32 i = 0; i < n; i++)
        qtx_nand_reg_write(chan->regs, QTX_NAND_DIRECT_CONTROL, bank1 << 28 | (byte & 0xFF) << 16 | strobes[i]);
}

// Counts a staged program resource against the flush record; an overrun is logged and fails the
// channel, and is counted all the same.
void flush_res_add(nexora_channel *chan, u32 *used, u32 allowed, u32 n, u32 type) {
    *used += n;
    // Using exactly the allowed amount passes.
    if (*used > allowed) {
        kqtx_print(kMsgFlushRes, qtx_chan_name(chan), (int)*used, qtx_res_type_name(type), (int)allowed);
        qtx_chan_fail(chan);
    }
}

}  // namespace

QTX_API void qtx_pad_mask_write(nexora_channel *chan, u32 mask) { queue(chan, QTX_NAND_MASK, mask); }

QTX_API void qtx_pad_mask_write2(nexora_channel *chan, u32 mask0, u32 mask1) {
    queue(chan, QTX_NAND_MASK_PLANE0, mask0);
    queue(chan, QTX_NAND_MASK, mask1);
}

// Planes interleave, so a LEB owns adjacent blocks. With block_base 4, two planes, page_shift 4
// and page_addr_bits 8, and no hooks, LEB 10, plane 1, page 37 gives block (10 + 4) * 2 + 1 = 29
// and row 37 >> 4 = 2, hence 29 << 8 | 2 = 0x1D02.
QTX_API u32 qtx_nand_row_plain(nexora_channel *chan, u16 leb, u32 plane, u32 page) {
    qtx_nand_chan &n = nd(chan);
    u32 planes = chan->geom.planes ? chan->geom.planes : 1;
    // Any nonzero plane counts as 1. On a single-plane channel that would land on the next LEB's
    // block, so callers there must pass 0.
    u32 block = ((u32)leb + n.block_base) * planes + (plane ? 1 : 0);
    // The hook gets the block after plane interleaving and must return a block number, since the
    // result is still shifted by page_addr_bits.
    if (n.block_hook) block = n.block_hook(chan, block);
    u32 row = page >> n.page_shift;
    // The hook's result is ORed below the block, so it has to fit in page_addr_bits or it would
    // alter the block bits.
    if (n.paired_pages && n.page_hook) row = n.page_hook(chan, row);
    return block << n.page_addr_bits | row;
}

QTX_API u32 qtx_nand_row(nexora_channel *chan, u16 leb, u32 plane, u32 page, u32 bank) {
    return qtx_nand_row_plain(chan, leb, plane, page) | cs(chan, bank);
}

// For each chosen plane the column goes before the row. to_staging redirects just the rows;
// columns still go to the bank's address register. With neither plane chosen, col_a alone is sent,
// which is how a re-read of the loaded page moves its column.
QTX_API void qtx_nand_addr_cycles(nexora_channel *chan, u32 col_a, u32 col_b, u16 leb, u32 page, u32 bank,
                                  int with_cols, int with_a, int with_b, int to_staging) {
    if (with_a) {
        if (with_cols) col_cycles(chan, bank, col_a);
        u32 row = qtx_nand_row(chan, leb, 0, page, bank);
        if (to_staging)
            staged_row(chan, 0, row);
        else
            row_cycles(chan, bank, row);
    }
    if (with_b) {
        if (with_cols) col_cycles(chan, bank, col_b);
        u32 row = qtx_nand_row(chan, leb, 1, page, bank);
        if (to_staging)
            staged_row(chan, 1, row);
        else
            row_cycles(chan, bank, row);
    }
    if (!with_a && !with_b && with_cols) col_cycles(chan, bank, col_a);
}

// Queues 20 cycles: four rows of 3 and four pairs of 2. The plane 1 row on its first appearance is
// the one full address; the other rows are cut down to the mask_m, plane and chip-select bits. The
// order is part of the command, so steps can't be swapped.
QTX_API void qtx_nand_addr_cycles_pm2(nexora_channel *chan, u32 col_a, u32 col_b, u16 leb, u32 page, u32 bank) {
    u32 m = mask_m(chan), p = mask_p(chan), c = cs(chan, bank);
    u32 a = qtx_nand_row_plain(chan, leb, 0, page), b = qtx_nand_row_plain(chan, leb, 1, page);
    row_cycles(chan, bank, (a & m) | c);
    row_cycles(chan, bank, b | p | c);
    zero_cycles(chan, bank);
    row_cycles(chan, bank, (a & m) | c);
    col_cycles(chan, bank, col_a);
    zero_cycles(chan, bank);
    row_cycles(chan, bank, (b & m) | p | c);
    col_cycles(chan, bank, col_b);
}

// Also 20 cycles, but every row is complete and no zero cycles are sent. Both rows go first, then
// each plane's row comes again between two copies of its column.
QTX_API void qtx_nand_addr_cycles_pm3(nexora_channel *chan, u32 col_a, u32 col_b, u16 leb, u32 page, u32 bank) {
    u32 a = qtx_nand_row(chan, leb, 0, page, bank), b = qtx_nand_row(chan, leb, 1, page, bank);
    row_cycles(chan, bank, a);
    row_cycles(chan, bank, b);
    col_cycles(chan, bank, col_a);
    row_cycles(chan, bank, a);
    col_cycles(chan, bank, col_a);
    col_cycles(chan, bank, col_b);
    row_cycles(chan, bank, b);
    col_cycles(chan, bank, col_b);
}

// Must be called once for each bank command, after its address cycles and just before the word is
// queued, because it charges those cycles and advances the bank's issued count.
QTX_API u32 qtx_bank_cmd_count(nexora_channel *chan, pellark_request *req, u32 bank, u32 word, int always) {
    qtx_nand_chan &n = nd(chan);
    qtx_nand_bank &b = n.bank[bank];
    if (req) {
        req->used_res[QTX_RES_BANK_CMD + bank]++;
        req->used_res[QTX_RES_BANK_PARAM + bank] += n.cycles;
        // The count the bank will have reached once this command is done; a later command of the
        // same request moves it on.
        req->bank_end[bank] = b.issued + 1;
    }
    // Cleared even without a request, or the next command would be charged for these cycles.
    n.cycles = 0;
    b.issued++;
    // Unsigned difference: the counts wrap together.
    if (always || b.issued - b.reported > QTX_READ_REPORT_GAP) {
        // The erase and sequence words have this bit set already; for them `always` serves to keep
        // `reported` in step with what the bank will report.
        word |= QTX_BANK_CMD_REPORT;
        b.reported = b.issued;
    }
    // The command words leave bits 28-31 clear for the bank number.
    return word | bank << 28;
}

// Erases the LEB on each bank with one command per bank, charged with its row cycles: 3 for one
// plane, 6 for two. A request flagged QTX_REQF_EBHDR_READ skips the map record and addresses all
// pads; a null request uses the record.
QTX_API void qtx_nand_erase_build(nexora_channel *chan, pellark_request *req, u16 leb) {
    qtx_nand_chan &n = nd(chan);
    const qtx_chan_geom &g = chan->geom;
    bool two = g.planes == 2;
    // Shifting a 32-bit value by 32 is undefined, so 32 pads or more get the full mask directly;
    // 20 pads give 0xFFFFF.
    u32 all = g.total_pads >= 32 ? 0xFFFFFFFFu : (1u << g.total_pads) - 1;
    bool all_pads = req && (req->flags & QTX_REQF_EBHDR_READ);
    qtx_lebmap_record *rec = all_pads ? nullptr : qtx_lebmap_get_record(chan, leb);
    for (u32 b = 0; b < g.banks && b < QTX_MAX_BANKS; b++) {
        // Any state but idle stops the next read on the bank from being taken as a re-read of its
        // last page.
        n.bank[b].op_state = QTX_BANK_ERASE;
        if (!two) {
            row_cycles(chan, b, qtx_nand_row(chan, leb, 0, 0, b));
        } else if (n.plane_mode == 2) {
            row_cycles(chan, b, pm2_row_a(chan, leb, 0, b));
            row_cycles(chan, b, pm2_row_b(chan, leb, 0, b));
        } else {
            row_cycles(chan, b, qtx_nand_row(chan, leb, 0, 0, b));
            row_cycles(chan, b, qtx_nand_row(chan, leb, 1, 0, b));
        }
        // A LEB without a record has no chip that may be touched.
        u32 m0 = all_pads ? all : rec ? rec->chip_mask[b][0] : 0;
        u32 m1 = all_pads ? all : rec ? rec->chip_mask[b][1] : 0;
        if (two)
            qtx_pad_mask_write2(chan, m0, m1);
        else
            qtx_pad_mask_write(chan, m0);
        // Queued even when the masks are zero, so the counts advance alike on every bank.
        queue(chan, QTX_NAND_BANK_CMD,
              qtx_bank_cmd_count(chan, req, b, two ? QTX_BANK_CMD_ERASE_2PLANE : QTX_BANK_CMD_ERASE, 1));
    }
}

// Sends no address cycles. The forced report makes the bank tell how far it got, and op_state is
// left alone.
QTX_API void qtx_bank_sequence_point(nexora_channel *chan, pellark_request *req, u32 bank) {
    queue(chan, QTX_NAND_BANK_CMD, qtx_bank_cmd_count(chan, req, bank, QTX_BANK_CMD_SEQUENCE, 1));
}

// Stages the lengths, rows and pad masks, then queues the program command that uses them. It
// leaves the bank's issued count and state to qtx_program_sequence_mark, which has to come
// afterwards because it relies on rec->bank set here.
QTX_API int qtx_nand_program_build(nexora_channel *chan, qtx_flush_res *rec, u32 page_addr) {
    qtx_nand_chan &n = nd(chan);
    const qtx_chan_geom &g = chan->geom;
    u16 leb = (u16)(page_addr & 0xFFFF);
    u32 page = page_addr >> 16;
    // Tested before the modulo below, which would otherwise divide by zero. The -EINVAL and span
    // error returns all come before the first write is queued.
    if (!g.banks) return -EINVAL;
    u32 bank = page % g.banks;
    qtx_lebmap_record *map = qtx_lebmap_get_record(chan, leb);
    if (!map || bank >= QTX_MAX_BANKS) return -EINVAL;
    u32 bytes[QTX_MAX_PLANES] = {};
    qtx_span_writes spans{};
    int rc = qtx_nand_program_spans(chan, leb, page, bytes, &spans);
    if (rc) return rc;
    for (u32 i = 0; i < spans.count; i++)
        queue(chan, spans.w[i].reg, spans.w[i].value);
    u32 unit = g.pad_bytes ? g.pad_bytes : 1;
    // Drops earlier counts so that the record is charged for this program's staged rows alone: 3
    // cycles, or 6 with two planes.
    n.cycles = 0;
    if (g.planes != 2) {
        // Lengths are given in units of pad_bytes, not in bytes.
        queue(chan, QTX_NAND_PROGRAM_LEN0, bytes[0] / unit);
        staged_row(chan, 0, qtx_nand_row(chan, leb, 0, page, bank));
        queue(chan, QTX_NAND_PROGRAM_MASK, map->chip_mask[bank][0]);
    } else {
        queue(chan, QTX_NAND_PROGRAM_LEN0, bytes[0] / unit);
        queue(chan, QTX_NAND_PROGRAM_LEN1, bytes[1] / unit);
        if (n.plane_mode == 2) {
            staged_row(chan, 0, pm2_row_a(chan, leb, page, bank));
            staged_row(chan, 1, pm2_row_b(chan, leb, page, bank));
        } else {
            staged_row(chan, 0, qtx_nand_row(chan, leb, 0, page, bank));
            staged_row(chan, 1, qtx_nand_row(chan, leb, 1, page, bank));
        }
        queue(chan, QTX_NAND_PROGRAM_MASK_PLANE0, map->chip_mask[bank][0]);
        queue(chan, QTX_NAND_PROGRAM_MASK, map->chip_mask[bank][1]);
    }
    flush_res_add(chan, &rec->used_cmd, rec->allowed_cmd, 1, QTX_RES_BANK_CMD + bank);
    flush_res_add(chan, &rec->used_param, rec->allowed_param, n.cycles, QTX_RES_BANK_PARAM + bank);
    // The staged cycles are already charged to the record; left standing, they would be charged
    // again to the next bank command.
    n.cycles = 0;
    rec->bank = bank;
    // The cached choice exists for one plane only: 0x7effff0 becomes 0x7effffe when cached and
    // 0x7effff1 when not. The two-plane word is the same either way.
    u32 word = g.planes == 2 ? QTX_PROGRAM_CMD_2PLANE
                             : QTX_PROGRAM_CMD | (rec->cached ? QTX_PROGRAM_OP_CACHED : QTX_PROGRAM_OP);
    queue(chan, QTX_NAND_PROGRAM_CMD, word | bank << 28);
    return 0;
}

// Does for programs what qtx_bank_cmd_count does for other commands, without a request to charge.
// Setting `reported` to the new count restarts the report gap for the reads that follow.
QTX_API void qtx_program_sequence_mark(nexora_channel *chan, qtx_flush_res *rec) {
    qtx_nand_bank &b = nd(chan).bank[rec->bank];
    b.op_state = QTX_BANK_PROGRAM;
    b.issued++;
    b.reported = b.issued;
    rec->bank_count = b.issued;
    queue(chan, QTX_NAND_PROGRAM_MARK, QTX_NAND_PROGRAM_MARK_VALUE);
}

// ---- direct access ----

QTX_API void qtx_nand_direct_enable(nexora_channel *chan, int on) {
    qtx_nand_reg_write(chan->regs, QTX_NAND_DIRECT_ENABLE, on ? 1 : 0);
}

QTX_API void qtx_nand_direct_cmd(nexora_channel *chan, u32 bank1, u8 cmd) {
    // Bit 0 pulses while 0x20 is held, then 0x20 drops. Address cycles use the same sequence with
    // 0x10 in its place, and data writes set neither.
    static const u32 s[] = {0x120, 0x121, 0x120, 0x100};
    direct_strobes(chan, bank1, cmd, s, 4);
}

QTX_API void qtx_nand_direct_addr(nexora_channel *chan, u32 bank1, u8 addr) {
    static const u32 s[] = {0x110, 0x111, 0x110, 0x100};
    direct_strobes(chan, bank1, addr, s, 4);
}

QTX_API void qtx_nand_direct_write(nexora_channel *chan, u32 bank1, u8 data) {
    static const u32 first[] = {0x100};
    static const u32 rest[] = {0x101, 0x101, 0x100};
    direct_strobes(chan, bank1, data, first, 1);
    // The byte is already on the pads here and gets time to settle before bit 0 rises.
    kqtx_udelay(10);
    direct_strobes(chan, bank1, data, rest, 3);
}

// Raises bit 1 and drops it again; the byte it fetched is then picked up with
// qtx_nand_direct_data, before another read cycle replaces it.
QTX_API void qtx_nand_direct_read_cycle(nexora_channel *chan, u32 bank1) {
    qtx_nand_reg_write(chan->regs, QTX_NAND_DIRECT_CONTROL, bank1 << 28);
    kqtx_udelay(10);
    for (int i = 0; i < 3; i++) qtx_nand_reg_write(chan->regs, QTX_NAND_DIRECT_CONTROL, bank1 << 28 | 2);
    qtx_nand_reg_write(chan->regs, QTX_NAND_DIRECT_CONTROL, bank1 << 28);
}

// Four pads share a register: pad 5 is read from the second one, bits 8-15.
QTX_API u8 qtx_nand_direct_data(nexora_channel *chan, u32 pad) {
    u32 w = qtx_nand_reg_read(chan->regs, QTX_NAND_DIRECT_DATA + 4 * (pad / 4));
    return (u8)(w >> (8 * (pad % 4)));
}

// Uses the ONFI Get Features command, which returns four parameter bytes. The first is kept, from
// pad 0 of bank 1 only, so the value speaks for a single chip. `out` may be null.
QTX_API int qtx_nand_get_feature(nexora_channel *chan, u8 feature, u8 *out) {
    qtx_nand_direct_enable(chan, 1);
    qtx_nand_direct_cmd(chan, 1, 0xEE);
    qtx_nand_direct_addr(chan, 1, feature);
    qtx_nand_direct_read_cycle(chan, 1);
    u8 v = qtx_nand_direct_data(chan, 0);
    // Clocks out the three remaining parameter bytes so the chip finishes the command before
    // direct access is switched off.
    for (int i = 0; i < 3; i++) qtx_nand_direct_read_cycle(chan, 1);
    qtx_nand_direct_enable(chan, 0);
    if (out) *out = v;
    return 0;
}

QTX_API int qtx_nand_set_feature_all(nexora_channel *chan, u8 feature, u8 param) {
    u8 old = 0;
    qtx_nand_get_feature(chan, feature, &old);
    qtx_nand_direct_enable(chan, 1);
    // Direct banks count from 1, so the bound is inclusive. A cs_boundary of 0 sends nothing.
    for (u32 b = 1; b <= nd(chan).cs_boundary; b++) {
        qtx_nand_direct_cmd(chan, b, 0xEF);
        qtx_nand_direct_addr(chan, b, feature);
        qtx_nand_direct_write(chan, b, param);
        // Set Features takes four parameter bytes; those after the first are sent as zero.
        for (int i = 0; i < 3; i++) qtx_nand_direct_write(chan, b, 0);
    }
    qtx_nand_direct_enable(chan, 0);
    return 0;
}

// ---- page reads ----

namespace {

// Any of these flags keeps a read from counting as a cached hit, even when the bank still holds
// the page.
constexpr u64 kNoCachedHit = QTX_REQF_SUB_PAD | QTX_REQF_CHECK_READ | QTX_REQF_OWN_EQ;
constexpr u64 kColumnChange = 0x100000ull;  // the read changes columns of the page already read
// ORed into QTX_BANK_CMD_READ this gives 0x7e07c08, the same word as QTX_BANK_CMD_READ_CACHED.
constexpr u32 kOpColumn = 8;
constexpr u32 kOpRowColumn = 9;

// Counts one array read of the LEB on this bank and signals when the count reaches the limit, then
// again 10% later with hold set: a limit of 1000 signals at 1000 and 1100. qtx_packetize_erase
// clears the counts. With a limit of 0 reads are still counted.
void read_disturb(nexora_channel *chan, u16 leb, u32 bank) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    u32 t = nd(chan).read_disturb;
    if (!ei || bank >= QTX_MAX_BANKS) return;
    u32 n = __atomic_add_fetch(&ei->read_count[bank], 1, __ATOMIC_SEQ_CST);
    if (!t) return;
    for (int hold = 0; hold < 2; hold++) {
        u32 at = hold ? (u32)((u64)t * 11 / 10) : t;
        // Equality, not >=, makes each threshold fire once: the atomic add gives every reader its
        // own count, so just one of them sees the exact value.
        if (n != at) continue;
        // Counted into the client, which a detach frees once its table left the channel.
        qtx_chan_client_enter(chan);
        const qtx_client_ops *ops = qtx_chan_client_ops(chan);
        if (ops && ops->eb_has_errors)
            ops->eb_has_errors(chan, leb, hold);
        else
            __atomic_fetch_or(&ei->flags, QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
        qtx_chan_client_leave(chan);
    }
}

// The bank's read-equalisation values for the read: the request's own when it carries them for
// the bank, else the bank cache's for the LEB. Values already loaded on the bank are not loaded
// again.
void load_equalisation(nexora_channel *chan, pellark_request *req, const qtx_leb_page_addr &pa, u32 bank, u32 subw) {
    qtx_eq_state &eq = chan->eq;
    if (!eq.levels || !chan->config.eq_on || bank >= eq.banks) return;
    const u32 pads = eq.pads, n = qtx_bank_cache_slot_bytes(chan);
    // Bounds the copy into the stack buffer below.
    if (!n || n > QTX_EQ_VALUES_MAX * QTX_MAX_TOTAL_PADS) return;
    eq.attempts++;
    i8 values[QTX_EQ_VALUES_MAX * QTX_MAX_TOTAL_PADS];
    const bool own = (req->flags & QTX_REQF_OWN_EQ) && (req->own_values_mask >> bank & 1u);
    // Held from picking the values until `loaded` is updated, so the comparison and the record of
    // what the bank holds stay consistent.
    nexora_spin_lock_irqsave(&eq.lock);
    if (own) {
        memcpy(values, req->own_values + bank * n, n);
    } else {
        const i8 *level = qtx_bank_cache_slot(chan, eq.levels, pa.leb, bank);
        if (level) memcpy(values, level, n);
        else memset(values, 0, n);
    }
    if (qtx_bank_cache_loaded_match(chan, req, bank, values)) {
        nexora_spin_unlock_irqrestore(&eq.lock);
        return;
    }
    req->used_res[QTX_RES_BANK_EQ + bank] += eq.values;
    for (u32 v = 0; v < eq.values; v++) {
        for (u32 p0 = 0; p0 < pads; p0 += 4) {
            u32 word = 0;
            // Four pads fill a word: 6 pads take two words, the second holding pads 4 and 5. The
            // cast to u8 keeps a negative value's sign bits out of the neighbouring lanes.
            for (u32 p = p0; p < p0 + 4 && p < pads; p++)
                word |= (u32)((u8)values[v * pads + p] & eq.value_mask) << (8 * (p % 4));
            queue(chan, QTX_NAND_EQ_VALUES + p0, word);
        }
        // Written after each value's pad words, since it assigns the staged set to the bank before
        // the next value overwrites it.
        queue(chan, QTX_NAND_EQ_BANK, bank);
    }
    memcpy(eq.loaded + bank * n, values, n);
    eq.loaded_valid[bank] = 1;
    qtx_nand_chan &nc = nd(chan);
    // Any cycles queued here are charged to the load command at the end, not to the read that
    // follows.
    if (eq.mode & QTX_EQ_MODE_ROW) {
        if (eq.mode & QTX_EQ_MODE_ZEROS) zero_cycles(chan, bank);
        row_cycles(chan, bank, qtx_nand_row(chan, pa.leb, 0, pa.page, bank));
    } else if (chan->geom.banks > nc.cs_boundary && nc.cs_boundary) {
        // Banks on either chip select share the staged values: the partner's set is stale once
        // this one differs.
        const u32 partner = (nc.cs_boundary + bank) % chan->geom.banks;
        // With 8 banks and a boundary of 4, banks 1 and 5 are partners. Equal values leave the
        // partner valid.
        if (partner < eq.banks && (eq.loaded_valid[partner] & 1) && memcmp(eq.loaded + partner * n, values, n))
            eq.loaded_valid[partner] = 0;
    }
    nexora_spin_unlock_irqrestore(&eq.lock);
    eq.loads++;
    queue(chan, QTX_NAND_BANK_CMD, qtx_bank_cmd_count(chan, req, bank, QTX_BANK_CMD_LOAD_EQ | subw, 0));
}

}  // namespace

// Loads equalisation values if needed, then sends lengths, address cycles, pad masks and the bank
// command, in that order. A page the bank already holds, or a column change, takes a shorter path
// that needs no new array read.
QTX_API int qtx_nand_read_build(nexora_channel *chan, pellark_request *req, u64 page_addr, u32 raw) {
    qtx_nand_chan &n = nd(chan);
    const qtx_chan_geom &g = chan->geom;
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    qtx_lebmap_record *map = qtx_lebmap_get_record(chan, pa.leb);
    if (!map || !g.banks || !g.ecc_chunk_size_raw) return -EINVAL;
    u32 bank = pa.page % g.banks;
    if (bank >= QTX_MAX_BANKS) return -EINVAL;
    qtx_nand_bank &bk = n.bank[bank];
    u64 flags = req->flags;

    qtx_log_addr la;
    qtx_chan_addr_describe(chan, page_addr, &la);
    // The raw length is turned into data bytes by whole chunks: with 1100 raw bytes per 1024-byte
    // chunk, 3300 becomes 3072.
    qtx_scramble_seed_read(chan, la.leb, la.offset, raw / g.ecc_chunk_size_raw * g.ecc_chunk_size, pa.page);
    u32 bytes[QTX_MAX_PLANES] = {}, skips[QTX_MAX_PLANES] = {};
    qtx_span_writes spans{};
    int last = (flags & QTX_REQF_CHECK_READ) && n.ext_read_stats;
    int rc = qtx_nand_read_spans(chan, page_addr, raw, bytes, skips, last, &spans);
    if (rc) return rc;
    for (u32 i = 0; i < spans.count; i++) queue(chan, spans.w[i].reg, spans.w[i].value);
    req->bank_mask |= 1u << bank;

    // has_read keeps the zeroed last_leb and last_page of a fresh bank from matching LEB 0, page
    // 0.
    bool hit = n.cached_reads && bk.op_state == QTX_BANK_IDLE && bk.has_read && bk.last_leb == pa.leb && bk.last_page == pa.page &&
               !(flags & kNoCachedHit);
    bool column = (flags & kColumnChange) != 0;
    // A running total for the channel; a read of several pages moves its window end on with each
    // page.
    n.ecc_chunk += raw / g.ecc_chunk_size_raw;
    req->win_ecc.end = n.ecc_chunk;
    req->win_report.end = chan->report_seq;

    u32 sub = (flags & QTX_REQF_SUB_PAD) ? req->sub_pad[bank] & 31 : 31;
    // The selection sits in bits 5-9 and 15-19, which the read words leave clear. The default 31
    // fills both: 0x7e07c00 becomes 0x7effffe0 & 0x7ffffff, that is 0x7efffe0.
    u32 subw = sub << 5 | sub << 15;
    u32 unit = g.pad_bytes ? g.pad_bytes : 1;
    n.cycles = 0;
    // Has to precede the read's address cycles, because its own bank command takes and clears the
    // cycle count.
    load_equalisation(chan, req, pa, bank, subw);

    if (g.planes != 2) {
        queue(chan, QTX_NAND_READ_LEN0, bytes[0] / unit);
        u32 word;
        if (!hit && !column) {
            qtx_nand_addr_cycles(chan, skips[0], 0, pa.leb, pa.page, bank, 1, 1, 0, 0);
            word = QTX_BANK_CMD_READ;
        } else {
            qtx_nand_addr_cycles(chan, skips[0], 0, pa.leb, pa.page, bank, 1, 0, 0, 0);
            // Without column-only reads the controller needs the row as well, though the command
            // word stays the cached one.
            if (!n.column_reads) row_cycles(chan, bank, qtx_nand_row(chan, pa.leb, 0, pa.page, bank));
            word = QTX_BANK_CMD_READ_CACHED;
        }
        qtx_pad_mask_write(chan, map->chip_mask[bank][0]);
        queue(chan, QTX_NAND_BANK_CMD, qtx_bank_cmd_count(chan, req, bank, word | subw, 0));
    } else if (!hit && !column) {
        queue(chan, QTX_NAND_READ_LEN0, bytes[0] / unit);
        queue(chan, QTX_NAND_READ_LEN1, bytes[1] / unit);
        if (n.plane_mode == 2) {
            qtx_nand_addr_cycles_pm2(chan, skips[0], skips[1], pa.leb, pa.page, bank);
        } else if (n.plane_mode == 3) {
            qtx_nand_addr_cycles_pm3(chan, skips[0], skips[1], pa.leb, pa.page, bank);
        } else {
            // The whole two-plane address goes out twice, 2 * 10 = 20 cycles, the same charge as
            // in plane modes 2 and 3.
            for (int i = 0; i < 2; i++) qtx_nand_addr_cycles(chan, skips[0], skips[1], pa.leb, pa.page, bank, 1, 1, 1, 0);
        }
        qtx_pad_mask_write2(chan, map->chip_mask[bank][0], map->chip_mask[bank][1]);
        queue(chan, QTX_NAND_BANK_CMD, qtx_bank_cmd_count(chan, req, bank, QTX_BANK_CMD_READ_2PLANE | subw, 0));
        // Plane 1 was addressed last, so a later column-only read may go straight to it.
        bk.last_plane = 1;
    } else {
        for (u32 p = 0; p < 2; p++) {
            // Each plane gets a command of its own here, so one with no bytes to deliver is
            // skipped.
            if (!bytes[p]) continue;
            // LEN0 serves either plane, as each command transfers one plane.
            queue(chan, QTX_NAND_READ_LEN0, bytes[p] / unit);
            u32 op = kOpRowColumn;
            if (n.plane_mode == 2) {
                zero_cycles(chan, bank);
                u32 r = qtx_nand_row_plain(chan, pa.leb, p, pa.page) & mask_m(chan);
                row_cycles(chan, bank, r | (p ? mask_p(chan) : 0) | cs(chan, bank));
                col_cycles(chan, bank, skips[p]);
            } else if (n.plane_mode == 3) {
                col_cycles(chan, bank, skips[p]);
                row_cycles(chan, bank, qtx_nand_row(chan, pa.leb, p, pa.page, bank));
                col_cycles(chan, bank, skips[p]);
            } else if (p == bk.last_plane && n.column_reads) {
                // The bank still has this plane selected, so a column is enough.
                col_cycles(chan, bank, skips[p]);
                op = kOpColumn;
            } else {
                qtx_nand_addr_cycles(chan, skips[0], skips[1], pa.leb, pa.page, bank, 1, p == 0, p == 1, 0);
            }
            qtx_pad_mask_write2(chan, map->chip_mask[bank][0], map->chip_mask[bank][1]);
            queue(chan, QTX_NAND_BANK_CMD, qtx_bank_cmd_count(chan, req, bank, QTX_BANK_CMD_READ | op | subw, 0));
            bk.last_plane = p;
        }
    }

    // Re-reads and column changes take their data from the page already loaded, so they add no
    // disturb.
    if (!hit && !column) read_disturb(chan, pa.leb, bank);
    // This is the bank's state as of this point in the ring, not of completed work; later builders
    // rely on commands running in the order queued.
    bk.op_state = QTX_BANK_IDLE;
    bk.has_read = 1;
    bk.last_leb = pa.leb;
    bk.last_page = pa.page;
    n.last_read_bank = bank;
    return 0;
}
