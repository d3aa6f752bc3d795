// Log addresses and erase-block geometry.
#include "channel/geom.h"

#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/print.h"

namespace {

// The map's own copy of the layout sizes its records; a channel without a map has no LEBs.
u32 map_banks(const nexora_channel *chan) { return chan->lebmap ? chan->lebmap->banks : 0; }

// Keeps a divisor taken from the geometry from being zero: with a unit of 0 the value goes into
// the register undivided.
u32 nonzero(u32 v) { return v ? v : 1; }

// The sum is taken in 64 bits so that adding b - 1 cannot wrap for 32-bit inputs; b must not be
// zero. 17 over 8 gives 24 / 8 = 3.
u32 ceil_div(u64 a, u64 b) { return (u32)((a + b - 1) / b); }

u32 saturate(u64 v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)v; }

// The (rank + 1)-th set bit of mask, counting from bit 0.
u32 nth_set_bit(u32 mask, u32 rank) {
    // Each step clears the lowest set bit. Mask 0b10110 with rank 1 becomes 0b10100, whose lowest
    // set bit is 2.
    for (u32 i = 0; i < rank; i++)
        mask &= mask - 1;
    // A rank past the last set bit leaves an empty mask, for which __builtin_ctz is undefined.
    return mask ? (u32)__builtin_ctz(mask) : QTX_CHIP_NONE;
}

}  // namespace

// Checks the figures that later code divides by or indexes with. The first one out of range is
// logged and ends the check; a parity pad count of zero passes.
QTX_API int qtx_chan_geom_check(nexora_channel *chan) {
    const qtx_chan_geom *g = &chan->geom;
    const char *what = nullptr;
    u32 value = 0;
    if (g->banks == 0 || g->banks > QTX_MAX_BANKS) {
        what = "banks";
        value = g->banks;
    } else if (g->planes == 0 || g->planes > QTX_MAX_PLANES) {
        what = "planes";
        value = g->planes;
    } else if (g->total_pads == 0 || g->total_pads > QTX_MAX_TOTAL_PADS) {
        what = "total pads";
        value = g->total_pads;
    } else if (g->data_pads == 0 || g->data_pads > 32) {
        what = "data pads";
        value = g->data_pads;
    } else if (g->parity_pads > g->total_pads) {
        what = "parity pads";
        value = g->parity_pads;
    } else if (g->ecc_chunk_size == 0 || g->ecc_chunk_size_raw < g->ecc_chunk_size) {
        what = "ECC chunk size";
        value = g->ecc_chunk_size_raw;
    }
    if (!what)
        return 0;
    kqtx_print(QTX_ERR "%s: channel geometry out of range: %s %u\n", qtx_chan_name(chan), what, value);
    return -EINVAL;
}

// ---- sizes ----

QTX_API u32 qtx_chan_leb_row_bytes(nexora_channel *chan, u16 leb) {
    return leb == QTX_LEB_NONE ? 0 : qtx_lebmap_data_bytes(chan, leb);
}

QTX_API u32 qtx_chan_leb_bank_bytes(nexora_channel *chan, u16 leb, u32 bank) {
    return leb == QTX_LEB_NONE ? 0 : qtx_lebmap_bank_data_bytes(chan, leb, bank);
}

// Gives the data bytes of a page. Consecutive pages go round the banks, so with 4 banks page 10
// lies in bank 2 and has that bank's size; without a map the size is 0.
QTX_API u32 qtx_chan_eb_phys_index(nexora_channel *chan, u16 leb, u32 page) {
    u32 banks = map_banks(chan);
    return banks ? qtx_chan_leb_bank_bytes(chan, leb, page % banks) : 0;
}

QTX_API u32 qtx_chan_leb_bank_raw_bytes(nexora_channel *chan, u16 leb, u32 bank) {
    return leb == QTX_LEB_NONE ? 0 : qtx_lebmap_bank_raw_bytes(chan, leb, bank);
}

QTX_API u32 qtx_chan_leb_bank_span(nexora_channel *chan, u16 leb, u32 page) {
    u32 banks = map_banks(chan);
    return banks ? qtx_chan_leb_bank_raw_bytes(chan, leb, page % banks) : 0;
}

QTX_API u32 qtx_chan_leb_plane_mask(nexora_channel *chan, u16 leb, u32 bank) {
    return leb == QTX_LEB_NONE ? 0 : qtx_lebmap_plane_mask(chan, leb, bank);
}

QTX_API u32 qtx_chan_page_plane_mask(nexora_channel *chan, u16 leb, u32 page) {
    u32 banks = map_banks(chan);
    return banks ? qtx_chan_leb_plane_mask(chan, leb, page % banks) : 0;
}

QTX_API u32 qtx_chan_leb_plane0_span(nexora_channel *chan, u16 leb, u32 bank) {
    return leb == QTX_LEB_NONE ? 0 : qtx_lebmap_plane0_span(chan, leb, bank);
}

QTX_API u32 qtx_chan_page_plane0_span(nexora_channel *chan, u16 leb, u32 page) {
    u32 banks = map_banks(chan);
    return banks ? qtx_chan_leb_plane0_span(chan, leb, page % banks) : 0;
}

// Data bytes held in plane 0's raw span. Each whole raw chunk counts as one data chunk, and a
// partial one for at most a chunk of data. With chunks of 1024 data and 1100 raw bytes, a span of
// 5000 is 4 chunks and 600 bytes over: 4096 + 600 = 4696.
QTX_API u32 qtx_chan_leb_plane0_data(nexora_channel *chan, u16 leb, u32 bank) {
    u32 span = qtx_chan_leb_plane0_span(chan, leb, bank);
    u32 chunk = chan->geom.ecc_chunk_size;
    u32 raw = chan->geom.ecc_chunk_size_raw;
    if (!raw)
        return span;
    u32 q = span / raw;
    u32 rest = span - q * raw;
    return q * chunk + (rest < chunk ? rest : chunk);
}

// The result is plane 0's data bytes, not a count of pages, and 0 when `asked` is zero.
QTX_API u32 qtx_chan_leb_spare_pages(nexora_channel *chan, u16 leb, u32 bank, int asked) {
    return asked ? qtx_chan_leb_plane0_data(chan, leb, bank) : 0;
}

// Also a byte figure: plane 0's share of the bank's data, or with `second` what the bank holds
// beyond it, which is 0 for a bank that has nothing outside plane 0.
QTX_API u32 qtx_chan_leb_used_pages(nexora_channel *chan, u16 leb, u32 bank, int second) {
    u32 plane0 = qtx_chan_leb_plane0_data(chan, leb, bank);
    if (!second)
        return plane0;
    u32 all = qtx_chan_leb_bank_bytes(chan, leb, bank);
    return all > plane0 ? all - plane0 : 0;
}

// The same split as qtx_chan_leb_used_pages, in raw bytes.
QTX_API u32 qtx_chan_leb_bank_span_part(nexora_channel *chan, u16 leb, u32 bank, int second) {
    u32 plane0 = qtx_chan_leb_plane0_span(chan, leb, bank);
    if (!second)
        return plane0;
    u32 all = qtx_chan_leb_bank_raw_bytes(chan, leb, bank);
    return all > plane0 ? all - plane0 : 0;
}

// A short erase block loses short_eb_pages, down to 0 rather than wrapping. The flag is looked at
// just for a LEB that is not unusable; any other keeps the full block_num_pages.
QTX_API u32 qtx_chan_leb_page_count(nexora_channel *chan, u16 leb) {
    u32 pages = chan->geom.block_num_pages;
    if (qtx_leb_is_unusable(chan, leb) == 0) {
        qtx_eb_info *e = qtx_chan_eb_info(chan, leb);
        if (e && (__atomic_load_n(&e->flags, __ATOMIC_RELAXED) & QTX_EBI_SHORT))
            pages = pages > chan->geom.short_eb_pages ? pages - chan->geom.short_eb_pages : 0;
    }
    return pages;
}

// The LEB's capacity in data bytes, not pages: whole rows of one page per bank, times the row's
// data bytes. 1024 pages over 4 banks with rows of 60000 bytes give 256 * 60000 = 15360000. Log
// offsets in the LEB are checked against this figure.
QTX_API u32 qtx_chan_leb_pages(nexora_channel *chan, u16 leb) {
    u32 banks = map_banks(chan);
    if (leb == QTX_LEB_NONE || !banks)
        return 0;
    // The groomer's threads read the cached figure while the worker resets it at an append-LEB
    // switch: either value they see is a true figure of the LEB, so relaxed order is enough.
    qtx_eb_info *e = qtx_chan_eb_info(chan, leb);
    if (e) {
        const u32 cached = __atomic_load_n(&e->cached_bytes, __ATOMIC_RELAXED);
        // Zero stands for "not computed yet", so a LEB whose capacity really is 0 is worked out
        // again on each call.
        if (cached)
            return cached;
    }
    u32 bytes = saturate((u64)(qtx_chan_leb_page_count(chan, leb) / banks) * qtx_chan_leb_row_bytes(chan, leb));
    if (e)
        __atomic_store_n(&e->cached_bytes, bytes, __ATOMIC_RELAXED);
    return bytes;
}

// The raw-byte counterpart of qtx_chan_leb_pages; it is computed on each call and does not touch
// the cached figure.
QTX_API u32 qtx_chan_leb_usable_pages(nexora_channel *chan, u16 leb) {
    u32 banks = map_banks(chan);
    if (leb == QTX_LEB_NONE || !banks)
        return 0;
    return saturate((u64)(qtx_chan_leb_page_count(chan, leb) / banks) * qtx_lebmap_raw_bytes(chan, leb));
}

// Has to run when the LEB's page count or row size changes, because qtx_chan_leb_pages returns a
// nonzero cached figure without checking it again.
QTX_API void qtx_chan_leb_info_reset(nexora_channel *chan, u16 leb) {
    qtx_eb_info *e = qtx_chan_eb_info(chan, leb);
    if (e) {
        __atomic_store_n(&e->cached_bytes, 0u, __ATOMIC_RELAXED);
        e->cached_aux = 0;
    }
}

QTX_API u32 qtx_chan_pad_count(nexora_channel *chan) { return chan->pad_planes ? 2 * chan->geom.banks : 0; }

// ---- ECC chunk conversions ----

QTX_API u32 qtx_chan_data_to_raw(nexora_channel *chan, u32 d) {
    u32 chunk = chan->geom.ecc_chunk_size;
    u32 raw = chan->geom.ecc_chunk_size_raw;
    // Each whole chunk before d adds its extra raw bytes. With chunks of 1024 data and 1100 raw
    // bytes, d = 2500 has two before it: 2500 + 2 * 76 = 2652.
    return chunk ? d + (raw - chunk) * (d / chunk) : d;
}

// Undoes qtx_chan_data_to_raw for an offset in a chunk's data part: 2652 has two raw chunks before
// it and gives 2652 - 152 = 2500. An offset in the extra bytes at a chunk's end is not clamped and
// comes out as a data offset of the next chunk.
QTX_API u32 qtx_chan_raw_to_data(nexora_channel *chan, u32 r) {
    u32 chunk = chan->geom.ecc_chunk_size;
    u32 raw = chan->geom.ecc_chunk_size_raw;
    return raw ? r - (raw - chunk) * (r / raw) : r;
}

// ---- address conversions ----

// A LEB without a map record has no rows to divide by: the decode fails instead.
QTX_API int qtx_chan_addr_decode(nexora_channel *chan, u64 log_addr, qtx_leb_page_addr *out) {
    qtx_log_addr a = qtx_log_addr_unpack(log_addr);
    u32 row = qtx_chan_leb_row_bytes(chan, a.leb);
    u32 banks = map_banks(chan);
    if (!row || !banks)
        return -EINVAL;
    // Whole rows give the first page of the row, and the loop then finds the bank. With two banks
    // of 3000 and 2000 data bytes, offset 13500 is 2 rows and 3500 over: page 4, then past bank
    // 0's 3000 bytes to page 5, offset 500.
    u64 page = (u64)(a.offset / row) * banks;
    u32 rest = a.offset % row;
    for (u32 b = 0; b < banks; b++) {
        u32 bytes = qtx_lebmap_bank_data_bytes(chan, a.leb, b);
        // A bank without data bytes is stepped over, as no remainder is below 0.
        if (rest < bytes)
            break;
        rest -= bytes;
        page++;
    }
    // The page field of the address has 16 bits, so a larger page must fail here rather than be
    // cut down. *out is not written on failure.
    if (page > 0xFFFF)
        return -EINVAL;
    *out = qtx_page_addr_make(a.leb, (u16)page, rest);
    return 0;
}

// Decodes like qtx_chan_addr_decode but leaves a raw offset in *out. The return value is that raw
// offset, or a negative error, so callers must test for below zero and not for nonzero.
QTX_API int qtx_chan_addr_bank(nexora_channel *chan, u64 log_addr, qtx_leb_page_addr *out) {
    int rc = qtx_chan_addr_decode(chan, log_addr, out);
    if (rc)
        return rc;
    out->offset = qtx_chan_data_to_raw(chan, out->offset);
    return (int)out->offset;
}

// Log offset of the page's first data byte, the reverse of the decode: with banks of 3000 and 2000
// bytes, page 5 starts at 2 * 5000 + 3000 = 13000.
QTX_API u32 qtx_chan_page_phys(nexora_channel *chan, u16 leb, u32 page) {
    u32 banks = map_banks(chan);
    if (!banks)
        return 0;
    u64 offset = (u64)qtx_chan_leb_row_bytes(chan, leb) * (page / banks);
    for (u32 b = 0; b < page % banks; b++)
        offset += qtx_chan_leb_bank_bytes(chan, leb, b);
    return saturate(offset);
}

// Takes a page address whose offset counts data bytes. page_bytes may be null; the none LEB gives
// offset 0 and a page size of 0.
QTX_API void qtx_chan_addr_to_phys(nexora_channel *chan, u64 page_addr, qtx_log_addr *out, u32 *page_bytes) {
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    if (pa.leb == QTX_LEB_NONE) {
        *out = qtx_log_addr_make(QTX_LEB_NONE, 0);
        if (page_bytes)
            *page_bytes = 0;
        return;
    }
    *out = qtx_log_addr_make(pa.leb, qtx_chan_page_phys(chan, pa.leb, pa.page) + pa.offset);
    if (page_bytes)
        *page_bytes = qtx_chan_eb_phys_index(chan, pa.leb, pa.page);
}

// For a page address with a raw offset: log addresses count data bytes, so the offset is converted
// before the page's start is added.
QTX_API void qtx_chan_addr_describe(nexora_channel *chan, u64 raw_page_addr, qtx_log_addr *out) {
    qtx_leb_page_addr pa = qtx_page_addr_unpack(raw_page_addr);
    pa.offset = qtx_chan_raw_to_data(chan, pa.offset);
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(pa), out, nullptr);
}

QTX_API u32 qtx_chan_page_to_phys(nexora_channel *chan, u64 page_addr, qtx_leb_page_addr *out) {
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    pa.offset = qtx_chan_data_to_raw(chan, pa.offset);
    *out = pa;
    return pa.offset;
}

QTX_API void qtx_chan_page_from_phys(nexora_channel *chan, u64 page_addr, qtx_leb_page_addr *out) {
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    pa.offset = qtx_chan_raw_to_data(chan, pa.offset);
    *out = pa;
}

QTX_API u32 qtx_chan_page_group_index(nexora_channel *chan, u64 page_addr) {
    u32 o = qtx_page_addr_unpack(page_addr).offset;
    u32 n = chan->geom.data_pads;
    // Rounds o / n to the nearest whole number, halves upward, since the remainder counts twice.
    // With n = 16, 35 gives 38 / 16 = 2 and 40 gives 48 / 16 = 3.
    return n ? (u32)(((u64)(o % n) + o) / n) : 0;
}

// Each argument packs two 32-bit fields, the low half first. qtx_chan_log_pos_advance uses three
// of them to bound the usable part of a LEB.
QTX_API void qtx_chan_set_limits(nexora_channel *chan, u64 first, u64 second) {
    chan->geom.log_first_offset = (u32)first;
    chan->geom.log_end_free = (u32)(first >> 32);
    chan->geom.log_word3 = (u32)second;
    chan->geom.log_granule = (u32)(second >> 32);
}

// ---- walking ----

QTX_API int qtx_chan_addr_add_check(nexora_channel *chan, qtx_log_addr *addr, u32 n) {
    // The 64-bit sum keeps an offset that wraps from passing the check. The address is moved even
    // when the check fails, and an offset exactly at the LEB's end already counts as outside.
    u64 offset = (u64)addr->offset + n;
    addr->offset = (u32)offset;
    return offset < qtx_chan_leb_pages(chan, addr->leb) ? 0 : -EINVAL;
}

// The address moves on even when the result is -EINVAL, so a caller must not use it as a page
// after that. The test is made on the 32-bit number, before the cut to 16 bits can hide page
// 65536.
QTX_API int qtx_chan_page_next(nexora_channel *chan, qtx_leb_page_addr *addr) {
    u32 page = (u32)addr->page + 1;
    addr->page = (u16)page;
    addr->offset = 0;
    return page >= qtx_chan_leb_page_count(chan, addr->leb) ? -EINVAL : 0;
}

namespace {

// Moves an address n bytes on, page by page, in raw or data bytes to match its offset. Landing
// exactly on a page's end goes on to the next page: offset 2500 plus 500 in a page of 3000 gives
// the next page at offset 0.
int page_advance(nexora_channel *chan, qtx_leb_page_addr *addr, u32 n, bool raw) {
    if (n == 0)
        return 0;
    if (!qtx_lebmap_get_record(chan, addr->leb))
        return -EINVAL;
    u32 pages = qtx_chan_leb_page_count(chan, addr->leb);
    for (;;) {
        u32 size = raw ? qtx_chan_leb_bank_span(chan, addr->leb, addr->page)
                       : qtx_chan_eb_phys_index(chan, addr->leb, addr->page);
        if ((u64)addr->offset + n < size) {
            addr->offset += n;
            return 0;
        }
        // An offset already at or past the page's end uses up none of n; the subtraction would
        // wrap there.
        if (addr->offset < size)
            n -= size - addr->offset;
        u32 page = (u32)addr->page + 1;
        addr->page = (u16)page;
        addr->offset = 0;
        // Tested before n, so a step that ends exactly at the end of the LEB's last page gives
        // -EINVAL, with the address left one page past it.
        if (page >= pages)
            return -EINVAL;
        if (n == 0)
            return 0;
    }
}

}  // namespace

QTX_API int qtx_chan_page_addr_advance(nexora_channel *chan, qtx_leb_page_addr *addr, u32 n) {
    return page_advance(chan, addr, n, false);
}

QTX_API int qtx_chan_page_addr_advance_raw(nexora_channel *chan, qtx_leb_page_addr *addr, u32 n) {
    return page_advance(chan, addr, n, true);
}

// Raw bytes of a page are striped across the bank's usable pads, plane 0's span first.
QTX_API u32 qtx_chan_addr_advance(nexora_channel *chan, u64 page_addr, u32 chunk, u32 substitute_pad, u32 *chunk_row) {
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, pa.leb);
    if (!rec)
        return QTX_CHIP_NONE;
    const qtx_lebmap *map = chan->lebmap;
    u32 bank = pa.page % map->banks;
    u32 pages = qtx_chan_leb_page_count(chan, pa.leb);
    u32 page = pa.page;
    u64 k = (u64)chunk + pa.offset;
    u64 s = qtx_lebmap_bank_raw_bytes(chan, pa.leb, bank);
    while (k >= s) {
        if (++page >= pages)
            return QTX_CHIP_NONE;
        k -= s;
        s = qtx_lebmap_bank_raw_bytes(chan, pa.leb, page % map->banks);
    }
    u32 mask = rec->usable_mask[bank];
    u32 n = (u32)__builtin_popcount(mask);
    if (!n)
        return QTX_CHIP_NONE;
    u64 a = rec->span[bank][0];
    u32 slot, plane;
    u64 row;
    // Bytes go round the usable pads one at a time: with 16 of them, byte 35 of plane 0 is on slot
    // 3 of row 2. Plane 1 starts again at slot 0.
    if (a > k) {
        slot = (u32)(k % n);
        row = k / n;
        plane = 0;
    } else {
        slot = (u32)((k - a) % n);
        row = a / n + (k - a) / n + 1;
        plane = 1;
    }
    // The slot counts usable pads alone, so it must be turned into a real pad number through the
    // mask.
    u32 pad = nth_set_bit(mask, slot);
    // When the byte falls on the pad to be replaced, the bank's parity pad takes its place; a bank
    // without one has no answer.
    if (pad == substitute_pad) {
        pad = rec->parity_pad[bank];
        if (pad >= map->total_pads)
            return QTX_CHIP_NONE;
    }
    // Chips are numbered bank by bank, with plane 1's pads after all of plane 0's. With 32 total
    // pads and 64 chips per bank, pad 5 of plane 1 in bank 1 is 5 + 64 + 32 = 101.
    u32 chip = pad + bank * map->chips_per_bank + (plane ? map->total_pads : 0);
    if (chip >= QTX_MAX_CHIPS)
        return QTX_CHIP_NONE;
    if (chunk_row)
        *chunk_row = (u32)row;
    return chip;
}

QTX_API int qtx_chan_log_pos_advance(nexora_channel *chan, const u32 *unit, qtx_log_addr *pos, u32 count) {
    u32 u = unit[3];
    i64 f = chan->geom.log_first_offset;
    i64 e = chan->geom.log_end_free;
    i64 g = chan->geom.log_granule;
    if (!u || !g)
        return -EINVAL;
    // Usable bytes of a LEB: what is left between the reserved first and end parts, cut to whole
    // granules. 10000 bytes with 500 and 300 reserved and a granule of 4096 leave 9200, so 8192. A
    // LEB too small for its reserved parts gives 0.
    auto span_of = [&](u16 leb) -> i64 {
        i64 room = (i64)qtx_chan_leb_pages(chan, leb) - f - e;
        return room > 0 ? g * (room / g) : 0;
    };
    i64 span = span_of(pos->leb);
    i64 left = f + span - (i64)pos->offset;
    u64 units = left > 0 ? (u64)left / u : 0;
    bool first = true;
    // Asks for one unit more than count, so the final position still has a whole unit ahead of it
    // in its LEB. With 10 units left, a count of 10 moves on to the next LEB with nothing more to
    // advance, and 12 leaves 2 to advance there.
    while (units < (u64)count + 1) {
        const qtx_client_ops *ops = qtx_chan_client_ops(chan);
        if (!ops || !ops->next_leb)
            return -25;
        u32 call_span = first ? (u32)f : (u32)span;
        u32 call_left = first ? 0 : (u32)(left > 0 ? left : 0);
        int rc = ops->next_leb(chan, &pos->leb, pos, call_span, call_left);
        if (rc)
            return rc;
        first = false;
        span = span_of(pos->leb);
        left = f + span - (i64)pos->offset;
        // Takes off the units of the LEB just left, so it must come before `units` is set for the
        // new one. The loop condition ensures units is at most count here.
        count -= (u32)units;
        units = left > 0 ? (u64)left / u : 0;
    }
    pos->offset += count * u;
    return 0;
}

// ---- span values ----

namespace {

// A write that does not fit is dropped, which keeps the array within its bounds.
void push(qtx_span_writes *out, u32 reg, u32 value) {
    if (out->count < sizeof(out->w) / sizeof(out->w[0]))
        out->w[out->count++] = {reg, value};
}

u32 plane_factor(const nexora_channel *chan) { return chan->plane_factor == 2 ? 2 : 1; }

}  // namespace

// Splits a raw range of one page over the planes of its bank: three register writes for each plane
// it touches, and that plane's byte count and skip in bytes[] and skips[], which need an entry per
// plane. A bank without usable pads gives no writes and still returns 0.
QTX_API int qtx_nand_read_spans(nexora_channel *chan, u64 page_addr, u32 length, u32 *bytes, u32 *skips,
                                      int last, qtx_span_writes *out) {
    out->count = 0;
    qtx_leb_page_addr pa = qtx_page_addr_unpack(page_addr);
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, pa.leb);
    if (!rec)
        return -EINVAL;
    const qtx_lebmap *map = chan->lebmap;
    const qtx_chan_geom *g = &chan->geom;
    u32 bank = pa.page % map->banks;
    u32 mask = rec->usable_mask[bank];
    u32 n = (u32)__builtin_popcount(mask);
    u32 pf = plane_factor(chan);
    u32 s = pa.offset;
    u32 remaining = length;
    for (u32 i = 0; i < map->planes; i++) {
        u32 t = rec->span[bank][i];
        bytes[i] = skips[i] = 0;
        if (remaining && s < t && n) {
            u32 c = t - s < remaining ? t - s : remaining;
            u32 slot = s % n;
            // A read starts at a multiple of pf rows, so q is how far into such a group the first
            // byte lies. With n = 16, pf = 2, s = 50 and c = 100, slot is 2, the row is 3 and q is
            // 1; units is 118 / 16 rounded up, 8.
            u32 q = (s / n) % pf;
            u32 units = ceil_div((u64)slot + (u64)n * q + c, n);
            if ((chan->span_round_mode == 1 || chan->span_round_mode == 2) && chan->span_round) {
                // A remainder of 1 to 19 is raised to 20; 0 and larger remainders stay. With
                // span_round 64, 70 units become 84, while 64 and 90 are unchanged.
                u32 r = units % chan->span_round;
                if (r >= 1 && r <= 19)
                    units = units - r + 20;
            }
            u32 b = ceil_div(units, pf) * pf * g->pad_bytes;
            bool ends = remaining == c;
            u32 slot_word = (slot + n * q) % 128;
            if (last)
                slot_word |= 1u << 30;
            // Bit 31 and the sequence step belong to the plane that holds the range's last byte,
            // so they happen at most once per call; bit 30 goes to each plane read.
            if (last && ends) {
                slot_word |= 1u << 31;
                chan->report_seq++;
            }
            push(out, QTX_REG_READ_SPAN, ((b / nonzero(g->span_unit)) << 16) | (c / nonzero(g->xfer_word)));
            push(out, QTX_REG_READ_MASK, mask);
            push(out, QTX_REG_READ_SLOT, slot_word);
            bytes[i] = b;
            // Whole row groups before the start are skipped, not transferred: rows 0 and 1 when
            // the start is in row 3 with q = 1.
            skips[i] = g->data_pads * (s / n - q);
            remaining -= c;
        }
        // Makes the offset relative to the next plane. Once the range has started, later planes
        // are read from their beginning.
        s = s > t ? s - t : 0;
    }
    return 0;
}

QTX_API int qtx_nand_program_spans(nexora_channel *chan, u16 leb, u32 page, u32 *bytes, qtx_span_writes *out) {
    out->count = 0;
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    if (!rec)
        return -EINVAL;
    const qtx_lebmap *map = chan->lebmap;
    const qtx_chan_geom *g = &chan->geom;
    u32 bank = page % map->banks;
    u32 mask = rec->usable_mask[bank];
    u32 n = (u32)__builtin_popcount(mask);
    // Unlike the read side this must fail, since n divides the span of every plane below.
    if (!n)
        return -EINVAL;
    u32 pf = plane_factor(chan);
    for (u32 i = 0; i < map->planes; i++) {
        u32 t = rec->span[bank][i];
        // The span is rounded up to whole rows, then to whole groups of pf rows. t = 1000 with n =
        // 16 and pf = 2 gives 63 rows, 32 groups, and so 64 * pad_bytes.
        u32 units = ceil_div(ceil_div(t, n), pf);
        u32 b = units * pf * g->pad_bytes;
        push(out, QTX_REG_PROGRAM_SPAN, ((b / nonzero(g->span_unit)) << 16) | (t / nonzero(g->xfer_word)));
        push(out, QTX_REG_PROGRAM_MASK, mask);
        push(out, QTX_REG_PROGRAM_PARITY, rec->parity_pad[bank]);
        bytes[i] = b;
    }
    return 0;
}
