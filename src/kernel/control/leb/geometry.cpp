// The page geometry of single LEBs, conversions between log addresses, page addresses and chips,
// and the scrambler seed of a LEB's map record. The figures are the channel's own; these commands
// only carry them to the caller.
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/scramble.h"
#include "control/leb/common.h"
#include "control/leb/leb_cmds.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_leb_ctl;

namespace {

constexpr u32 kSelectors = sizeof(zpn_leb_phys::bank_data_pages) / sizeof(u32);
// Stands in a result field for an address that could not be converted; the command itself still
// returns 0.
constexpr u64 kNoAddress = ~0ull;

// The result bounds the loop that fills bank_data_pages in qtx_ctl_leb_phys, so it is capped at
// that array's word count. The map's plane count is preferred, and the channel geometry's is used
// when there is no map.
u32 planes_of(const nexora_channel *chan) {
    const u32 p = chan->lebmap ? chan->lebmap->planes : chan->geom.planes;
    return p < kSelectors ? p : kSelectors;
}

// Gives 0 without a map, so a caller has to rule out 0 before dividing by it.
u32 banks_of(const nexora_channel *chan) { return chan->lebmap ? chan->lebmap->banks : 0; }

// The LEB has a record in the map: every figure below is read from it.
bool mapped_leb(nexora_channel *chan, u32 leb) {
    // The range test must come first: leb_count is at most 65535, so a number that passes it
    // survives the cast. Without it, LEB 65536 would be looked up as LEB 0.
    return leb < leb_count(chan) && qtx_lebmap_get_record(chan, (u16)leb) != nullptr;
}

}  // namespace

QTX_API QTX_LEB_CMD(qtx_ctl_leb_phys) {
    (void)dev;
    (void)board;
    zpn_leb_phys rec;
    // The whole record is read in because the same struct is copied back whole: fields the handler
    // does not set return as the caller sent them, not as stack contents.
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    // A LEB that cannot be described is no error here: everything after the record's first 4 bytes
    // becomes 0xFF and the command returns 0. The bank test also keeps the modulo below from
    // dividing by zero.
    if (!chan || !mapped_leb(chan, rec.leb) || !banks_of(chan)) {
        kqtx_memset(reinterpret_cast<u8 *>(&rec) + 4, 0xFF, sizeof rec - 4);
    } else {
        const u16 leb = rec.leb;
        const u32 page = rec.page;
        // Consecutive pages go round the banks: with 4 banks, page 10 lies in bank 2. The
        // per-plane figures below are for that bank alone.
        const u32 bank = page % banks_of(chan);
        rec.bank_span = qtx_chan_leb_bank_span(chan, leb, page);
        rec.phys_page = qtx_chan_page_phys(chan, leb, page);
        rec.bank_size = qtx_chan_eb_phys_index(chan, leb, page);
        // Entries past the plane count keep the values the caller sent.
        for (u32 s = 0; s < planes_of(chan); s++) {
            rec.bank_data_pages[s] = qtx_chan_leb_used_pages(chan, leb, bank, (int)s);
            rec.bank_figure[s] = qtx_chan_leb_bank_span_part(chan, leb, bank, (int)s);
        }
    }
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_leb_pages) {
    (void)board;
    zpn_leb_pages rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    // The LEB number arrives as a 32-bit word of which the low 16 bits count.
    const u16 leb = rec.leb;
    // A null channel is reported through the same message, with a count of 0 blocks.
    if (!chan || !mapped_leb(chan, leb))
        return invalid_leb(dev, leb, leb_count(chan));
    rec.eb_pages = (u16)qtx_chan_leb_page_count(chan, leb);
    rec.usable_pages = qtx_chan_leb_pages(chan, leb);
    rec.populated_pages = qtx_chan_leb_usable_pages(chan, leb);
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

// From the page that holds the log address (its offset in raw bytes of the page): the chip that
// holds the raw byte `count` bytes on, and the page's multi-plane group index.
QTX_API QTX_LEB_CMD(qtx_ctl_addr_advance) {
    (void)dev;
    (void)board;
    zpn_addr_advance rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    const qtx_log_addr a{rec.addr.offset, rec.addr.leb, rec.addr.tag};
    qtx_leb_page_addr pa;
    // The order matters: the LEB must be mapped before its size is asked for, and
    // qtx_chan_addr_bank comes last because it fills pa for the branch below. An offset equal to
    // the LEB's size is already outside.
    if (!chan || !mapped_leb(chan, a.leb) || a.offset >= qtx_chan_leb_pages(chan, a.leb) ||
        qtx_chan_addr_bank(chan, qtx_log_addr_pack(a), &pa) < 0) {
        // All ones in both fields tells the caller that the address has no answer; the return
        // value stays 0.
        rec.advanced = rec.group_index = 0xFFFFFFFFu;
    } else {
        const u64 page_addr = qtx_page_addr_pack(pa);
        rec.advanced = qtx_chan_addr_advance(chan, page_addr, rec.count, QTX_NO_SUBSTITUTE_PAD, nullptr);
        rec.group_index = qtx_chan_page_group_index(chan, page_addr);
    }
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_addr_decode) {
    (void)dev;
    (void)board;
    zpn_addr_decode rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    // The mode names the field that holds the input (1 for a, 2 for b, 3 for c), and the control
    // bits pick which of the other two are computed. Mode 2 with only ZPN_DECODE_BIT_A set
    // rewrites a from b and leaves c as it came.
    const u32 mode = ZPN_DECODE_MODE(rec.control);
    if (!chan || mode < 1 || mode > 3)
        return -EINVAL;
    qtx_leb_page_addr pa;
    qtx_log_addr la;
    switch (mode) {
    case 1:
        // Each output is converted from a on its own, so one may be an address and the other
        // kNoAddress. The success tests differ: the decode must return 0, while the bank lookup
        // fails only when negative.
        if (rec.control & ZPN_DECODE_BIT_B)
            rec.b = qtx_chan_addr_decode(chan, rec.a, &pa) ? kNoAddress : qtx_page_addr_pack(pa);
        if (rec.control & ZPN_DECODE_BIT_C)
            rec.c = qtx_chan_addr_bank(chan, rec.a, &pa) < 0 ? kNoAddress : qtx_page_addr_pack(pa);
        break;
    case 2:
        if (rec.control & ZPN_DECODE_BIT_A) {
            qtx_chan_addr_to_phys(chan, rec.b, &la, nullptr);
            rec.a = qtx_log_addr_pack(la);
        }
        if (rec.control & ZPN_DECODE_BIT_C) {
            qtx_chan_page_to_phys(chan, rec.b, &pa);
            rec.c = qtx_page_addr_pack(pa);
        }
        break;
    // Only mode 3 gets here, since the range check above has refused everything else.
    default:
        if (rec.control & ZPN_DECODE_BIT_A) {
            qtx_chan_addr_describe(chan, rec.c, &la);
            rec.a = qtx_log_addr_pack(la);
        }
        if (rec.control & ZPN_DECODE_BIT_B) {
            qtx_chan_page_from_phys(chan, rec.c, &pa);
            rec.b = qtx_page_addr_pack(pa);
        }
        break;
    }
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_query_scramble_seed) {
    (void)board;
    zpn_scramble_seed_req rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    if (!chan || !mapped_leb(chan, rec.leb))
        return invalid_leb(dev, rec.leb, leb_count(chan));
    rec.seed = qtx_leb_scramble_seed(chan, rec.leb);
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_set_scramble_seed) {
    (void)board;
    zpn_scramble_seed_req rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    // The seed is changed only for a LEB with a map record. Nothing is copied back, so the
    // caller's record stays as it was.
    if (!chan || !mapped_leb(chan, rec.leb))
        return invalid_leb(dev, rec.leb, leb_count(chan));
    qtx_leb_set_scramble(chan, rec.leb, rec.seed, 2);
    return 0;
}
