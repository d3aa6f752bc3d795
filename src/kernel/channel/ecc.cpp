// ECC engine parameters, field tables and the decoder's work area.
#include "channel/ecc.h"

#include <string.h>

#include "channel/bringup.h"
#include "channel/completion.h"
#include "channel/eccfix.h"
#include "channel/fail.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/packetize.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/params.h"
#include "devkit/sync.h"

u32 qtx_ecc_expected_bits_tunable = 0xFFFFFFFFu;
u32 qtx_ecc_second_limit_tunable = 0xFFFFFFFFu;

namespace {

const char kMsgEngineGone[] = QTX_ERR "%s: ECC engine not responding (parameters 0x%08x 0x%08x 0x%08x 0x%08x, power 0x%08x).\n";

// The channels whose set-up holds the module's ECC bypass (qtx_ecc_bypass_release), and the lock
// it and the bypass change under.
u32 g_bypass_holds;
nexora_spinlock g_bypass_lock = {1, NEXORA_SPIN_FREE_OWNER, 0, 0, NEXORA_SPIN_NOT_SAVED};

// An engine without correction puts the module in bypass; the channel holds it unless a module
// parameter had set it. A bypass found off is held by nobody, whatever held it before.
void take_bypass(qtx_ecc_engine &e) {
    nexora_spin_lock(&g_bypass_lock);
    if (!bypass_ecc) g_bypass_holds = 0;
    if (!e.holds_bypass && (!bypass_ecc || g_bypass_holds)) {
        e.holds_bypass = 1;
        g_bypass_holds++;
    }
    bypass_ecc = 1;
    nexora_spin_unlock(&g_bypass_lock);
}

u32 round8(u32 v) { return (v + 7u) & ~7u; }

u32 top_bit(u32 v) {
    u32 m = 0;
    while (v >>= 1) m++;
    return m;
}

void free_area(void **p, u32 bytes) {
    if (*p) kqtx_vfree(*p, bytes);
    *p = nullptr;
}

}  // namespace

QTX_API void qtx_ecc_work_layout(u32 t, u32 syndrome_bytes, qtx_ecc_work_map *out) {
    const u32 rows = 2 * t + 2;
    u32 at = 0;
    out->table = at;
    at += rows * rows * 4;
    out->rows = at;
    at += rows * (u32)sizeof(void *);
    out->discrepancy = at;
    at += rows * 4;
    out->degree = at;
    at += rows * 4;
    out->step = at;
    at += rows * 4;
    out->syndromes = at;
    at += 2 * t * 4;
    out->roots = at;
    at += (t + 1) * 4;
    out->locator = at;
    at += rows * 2;
    at = round8(at);
    out->record = at;
    at += syndrome_bytes + 4;
    out->bytes = round8(at);
}

QTX_API u32 qtx_ecc_work_size(u32 t, u32 syndrome_bytes) {
    qtx_ecc_work_map map;
    qtx_ecc_work_layout(t, syndrome_bytes, &map);
    return map.bytes;
}

QTX_API int qtx_ecc_engine_setup(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    qtx_chan_free_tables(chan);
    const qtx_reg_windows *regs = chan->regs;
    const u32 mode = qtx_nand_reg_read(regs, QTX_ECC_REG_MODE);
    const u32 poly = qtx_nand_reg_read(regs, QTX_ECC_REG_POLY);
    const u32 bits = qtx_nand_reg_read(regs, QTX_ECC_REG_BITS);
    const u32 tw = qtx_nand_reg_read(regs, QTX_ECC_REG_T);
    e.mode = mode & 0xFFFFu;
    e.poly = poly & 0xFFFFu;
    e.codeword_bits = bits >> 16;
    e.data_bits = bits & 0xFFFFu;
    e.t = tw & 0xFFFFu;
    e.hw_correction = tw >> 16;
    // A board that left the bus reads all ones, one that lost its power reads zeros: the engine's
    // "no correction" then means nothing, and taking it for a real one would turn ECC off for
    // every board of the module. The power-good signal, read after the parameters, tells: a board
    // whose power went before any of them cannot have it back.
    const bool all_ones = mode == ~0u || poly == ~0u || bits == ~0u || tw == ~0u;
    if (all_ones || e.t == 0) {
        const u32 power = all_ones ? ~0u : qtx_nand_reg_read(regs, QTX_REG_POWER_CLOCK);
        if (all_ones || power == ~0u || !(power & QTX_POWER_GOOD)) {
            kqtx_print(kMsgEngineGone, qtx_chan_name(chan), mode, poly, bits, tw, power);
            e.m = e.n = e.t = 0;
            return QTX_BRINGUP_FAULT;
        }
    }
    if (e.t == 0) {
        // No correction in the engine: run without ECC, in transfer words.
        take_bypass(e);
        e.codeword_bits = e.data_bits = 64;
        e.m = e.n = e.expected_bits = e.second_limit = e.syndrome_bytes = 0;
        return 0;
    }
    e.m = top_bit(e.poly);
    e.n = e.m ? (1u << e.m) - 1u : 0;
    // The parameters come from the device and size the tables and the decoder's work area: a
    // field too small for its codeword, or a strength no engine has, is refused.
    if (e.m < 2 || e.data_bits == 0 || e.codeword_bits <= e.data_bits || e.codeword_bits > e.n ||
        e.t > QTX_ECC_T_MAX || e.t > e.codeword_bits - e.data_bits) {
        e.m = e.n = 0;
        return -EINVAL;
    }
    e.expected_bits = qtx_ecc_expected_bits_tunable != 0xFFFFFFFFu ? qtx_ecc_expected_bits_tunable : e.t / 3;
    e.second_limit = qtx_ecc_second_limit_tunable != 0xFFFFFFFFu ? qtx_ecc_second_limit_tunable : e.t / 4;
    e.syndrome_bytes = round8((e.m * e.t + 7) / 8);

    const u32 table_bytes = (e.n + 1) * (u32)sizeof(u16);
    e.antilog = (u16 *)kqtx_vmalloc(table_bytes);
    e.log = (u16 *)kqtx_vmalloc(table_bytes);
    e.work_bytes = qtx_ecc_work_size(e.t, e.syndrome_bytes);
    e.work = kqtx_vmalloc(e.work_bytes);
    if (!e.antilog || !e.log || !e.work) {
        qtx_chan_free_tables(chan);
        return -ENOMEM;
    }
    memset(e.work, 0, e.work_bytes);
    memset(e.log, 0xFF, table_bytes);
    // alpha^i by shifting and reducing: the polynomial holds the x^m term.
    u32 v = 1;
    for (u32 i = 0; i < e.n; i++) {
        e.antilog[i] = (u16)v;
        e.log[v] = (u16)i;
        v <<= 1;
        if (v & (1u << e.m)) v ^= e.poly;
    }
    e.antilog[e.n] = e.antilog[0];
    return 0;
}

QTX_API void qtx_ecc_bypass_release(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    if (!e.holds_bypass) return;
    e.holds_bypass = 0;
    nexora_spin_lock(&g_bypass_lock);
    if (g_bypass_holds && --g_bypass_holds == 0) bypass_ecc = 0;
    nexora_spin_unlock(&g_bypass_lock);
}

QTX_API void qtx_chan_free_tables(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    const u32 table_bytes = (e.n + 1) * (u32)sizeof(u16);
    free_area((void **)&e.antilog, table_bytes);
    free_area((void **)&e.log, table_bytes);
    free_area(&e.work, e.work_bytes);
    e.work_bytes = 0;
}

QTX_API int qtx_ecc_stats_alloc(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    const u32 count = QTX_ECC_STAT_ROWS * e.t;
    if (e.soft_corrections && e.soft_count != count) qtx_ecc_stats_free(chan);
    if (!e.soft_corrections && count) {
        e.soft_corrections = (u64 *)kqtx_vmalloc(count * sizeof(u64));
        if (!e.soft_corrections) return -ENOMEM;
        e.soft_count = count;
    }
    if (e.soft_corrections) memset(e.soft_corrections, 0, e.soft_count * sizeof(u64));
    // Without room for corrections the engine leaves to the driver, such chunks are failed as
    // uncorrectable instead: nothing the bring-up must stop for.
    qtx_ecc_fix_alloc(chan);
    return 0;
}

QTX_API void qtx_ecc_stats_free(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    if (e.soft_corrections) kqtx_vfree(e.soft_corrections, e.soft_count * sizeof(u64));
    e.soft_corrections = nullptr;
    e.soft_count = 0;
    qtx_ecc_fix_free(chan);
}

QTX_API void qtx_ecc_kick(nexora_channel *chan) {
    for (int i = 0; i < 3; i++) qtx_nand_reg_write(chan->regs, QTX_ECC_REG_KICK, 0);
}

// ---- software-assisted correction: the locator by the Berlekamp iteration, roots by Chien ----

namespace {

constexpr i32 kNone = -1;  // index form of the field's 0

struct decode_area {
    i32 *table;  // (2t + 2) x (2t + 2): row 0 is the iteration's u = -1
    i32 *d;      // discrepancies, index form
    i32 *l;      // degrees
    i32 *step;   // u - l(u)
    i32 *s;      // syndromes S1 .. S2t at s[1..2t], index form
    u32 *roots;  // t + 1
    u32 rows;
    i32 &at(u32 row, u32 col) { return table[row * rows + col]; }
};

decode_area area_of(qtx_ecc_engine &e) {
    qtx_ecc_work_map map;
    qtx_ecc_work_layout(e.t, e.syndrome_bytes, &map);
    u8 *base = (u8 *)e.work;
    decode_area a;
    a.table = (i32 *)(base + map.table);
    a.d = (i32 *)(base + map.discrepancy);
    a.l = (i32 *)(base + map.degree);
    a.step = (i32 *)(base + map.step);
    a.s = (i32 *)(base + map.syndromes);
    a.roots = (u32 *)(base + map.roots);
    a.rows = 2 * e.t + 2;
    return a;
}

inline i32 idx(const qtx_ecc_engine &e, u32 v) { return e.log[v] == 0xFFFF ? kNone : (i32)e.log[v]; }

}  // namespace

QTX_API u32 qtx_chien_search(nexora_channel *chan, const u32 *locator, u32 degree, u32 *roots) {
    qtx_ecc_engine &e = chan->ecc;
    if (!e.work || degree == 0 || degree > e.t) return 0;
    // The locator's terms in index form, advanced by their degree at every step.
    i32 reg[QTX_ECC_T_MAX + 1];
    for (u32 i = 1; i <= degree; i++) reg[i] = idx(e, locator[i] & e.n);
    u32 found = 0;
    for (u32 j = 1; j <= e.n && found < degree; j++) {
        u32 sum = 1;
        for (u32 i = 1; i <= degree; i++) {
            if (reg[i] == kNone) continue;
            reg[i] = (i32)(((u32)reg[i] + i) % e.n);
            sum ^= e.antilog[reg[i]];
        }
        if (!sum) roots[found++] = e.n - j;
    }
    return found;
}

QTX_API int qtx_ecc_decode(nexora_channel *chan, const u8 *syndromes, u32 *positions) {
    qtx_ecc_engine &e = chan->ecc;
    if (!e.work || !e.t) return -1;
    decode_area a = area_of(e);
    const u32 t = e.t, t2 = 2 * t, n = e.n;
    // S1, S3, ..., S(2t-1): m bits each, least significant bit first.
    for (u32 i = 0; i < t; i++) {
        u32 v = 0;
        for (u32 b = 0; b < e.m; b++) {
            const u32 bit = i * e.m + b;
            v |= (u32)(syndromes[bit / 8] >> (bit % 8) & 1u) << b;
        }
        a.s[2 * i + 1] = idx(e, v & n);
    }
    // S(2i) = S(i)^2.
    for (u32 i = 1; i <= t; i++) a.s[2 * i] = a.s[i] == kNone ? kNone : (i32)(((u32)a.s[i] * 2) % n);

    bool any = false;
    for (u32 i = 1; i <= t2; i++) any = any || a.s[i] != kNone;
    if (!any) return 0;

    // Rows: 0 is u = -1, row r is u = r - 1. The locator of row u is kept in value form until its
    // row is done with, then in index form.
    for (u32 r = 0; r < a.rows; r++)
        for (u32 c = 0; c < a.rows; c++) a.at(r, c) = r == 0 ? kNone : 0;
    a.at(0, 0) = 0;  // index form: 1
    a.at(1, 0) = 1;  // value form: 1
    a.d[0] = 0;
    a.d[1] = a.s[1];
    a.l[0] = a.l[1] = 0;
    a.step[0] = -1;
    a.step[1] = 0;
    u32 u = 0;
    do {
        u++;
        if (a.d[u] == kNone) {
            a.l[u + 1] = a.l[u];
            for (i32 i = 0; i <= a.l[u]; i++) {
                a.at(u + 1, i) = a.at(u, i);
                a.at(u, i) = idx(e, (u32)a.at(u, i));
            }
        } else {
            // The earlier row with a discrepancy and the largest step.
            u32 q = u - 1;
            while (a.d[q] == kNone && q > 0) q--;
            for (u32 j = q; j-- > 0;)
                if (a.d[j] != kNone && a.step[q] < a.step[j]) q = j;
            a.l[u + 1] = a.l[u] > a.l[q] + (i32)(u - q) ? a.l[u] : a.l[q] + (i32)(u - q);
            if (a.l[u + 1] >= (i32)a.rows - 1) return -1;
            for (u32 i = 0; i < a.rows; i++) a.at(u + 1, i) = 0;
            for (i32 i = 0; i <= a.l[q]; i++)
                if (a.at(q, i) != kNone)
                    a.at(u + 1, i + u - q) = e.antilog[((u32)a.d[u] + n - (u32)a.d[q] + (u32)a.at(q, i)) % n];
            for (i32 i = 0; i <= a.l[u]; i++) {
                a.at(u + 1, i) ^= a.at(u, i);
                a.at(u, i) = idx(e, (u32)a.at(u, i));
            }
        }
        a.step[u + 1] = (i32)u - a.l[u + 1];
        if (u < t2) {
            u32 dv = a.s[u + 1] != kNone ? e.antilog[a.s[u + 1]] : 0;
            for (i32 i = 1; i <= a.l[u + 1]; i++)
                if (a.s[u + 1 - i] != kNone && a.at(u + 1, i) != 0)
                    dv ^= e.antilog[((u32)a.s[u + 1 - i] + (u32)idx(e, (u32)a.at(u + 1, i))) % n];
            a.d[u + 1] = idx(e, dv & n);
        }
    } while (u < t2 && a.l[u + 1] <= (i32)t);
    u++;
    const i32 degree = a.l[u];
    if (degree > (i32)t || degree <= 0) return -1;
    u32 locator[QTX_ECC_T_MAX + 1];
    for (i32 i = 0; i <= degree; i++) locator[i] = (u32)a.at(u, i);
    const u32 roots = qtx_chien_search(chan, locator, (u32)degree, a.roots);
    if (roots != (u32)degree) return -1;
    for (u32 i = 0; i < roots; i++) {
        // The root is the error's power in the codeword; the engine counts bits from the other
        // end, in 64-bit words whose bits run the other way.
        if (a.roots[i] >= e.codeword_bits) return -1;
        const u32 p = e.codeword_bits - a.roots[i] - 1;
        positions[i] = p ^ 63u;
    }
    return degree;
}

// ---- ECC events: the read that owns the chunk, decoding, accounting ----

namespace {

const char kMsgReadNotFound[] = QTX_ERR "%s: read not found for ECC event at chunk %u.\n";
const char kMsgNoOffset[] = QTX_ERR "%s: Unable to offset address (%d,%d,%d): %d\n";

constexpr u64 kAccountQuiet = QTX_REQF_EBHDR_READ | QTX_REQF_INTERNAL_READ | QTX_REQF_NO_RETRY;
constexpr u64 kNoteQuiet = QTX_REQF_EBHDR_READ | QTX_REQF_NO_RETRY | QTX_REQF_OWN_EQ;
constexpr u32 kCheckLargest = 0, kCheckCell = 1, kCheckChips = 2;

void sort_u32(u32 *v, u32 n) {
    for (u32 i = 1; i < n; i++)
        for (u32 j = i; j > 0 && v[j - 1] > v[j]; j--) {
            u32 t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
}

// An uncorrectable chunk: the read fails with -1024 and restarts at the chunk; later members of a
// merged chain restart there too.
void fail_uncorrectable(nexora_channel *chan, pellark_request *req, u32 index, qtx_leb_page_addr at) {
    (void)chan;
    req->flags |= QTX_REQF_FAILED;
    if (req->status == QTX_ERR_UNCORRECTABLE) return;
    req->status = QTX_ERR_UNCORRECTABLE;
    qtx_req_set_delivered_chunks(req, qtx_req_delivered_chunks(req) + index);
    req->rr_leb = at.leb;
    req->rr_page = at.page;
    req->rr_offset = at.offset;
    if (!req->merge_head) return;
    // The head's chain delivers again from the start; every later member fails with it.
    pellark_request *head = req->merge_head;
    qtx_req_set_delivered_chunks(head, 0);
    for (pellark_request *m = req->merge_next; m; m = m->merge_next) {
        m->flags |= QTX_REQF_FAILED;
        m->status = QTX_ERR_UNCORRECTABLE;
        m->rr_leb = at.leb;
        m->rr_page = at.page;
        m->rr_offset = at.offset;
    }
}

}  // namespace

QTX_API int qtx_ecc_account(nexora_channel *chan, pellark_request *req, u32 chunk, u32 errors, const u32 *positions,
                            u32 *counts) {
    qtx_ecc_engine &e = chan->ecc;
    const qtx_chan_geom &g = chan->geom;
    const u32 index = (chunk - req->win_ecc.first) & 0xFFFFFFu;
    qtx_leb_page_addr at = qtx_page_addr_make(req->media_leb, req->media_page, req->media_chunk);
    int rc = (u64)index * g.ecc_chunk_size_raw > 0xFFFFFFFFull
                 ? -EINVAL
                 : qtx_chan_page_addr_advance_raw(chan, &at, index * g.ecc_chunk_size_raw);
    if (rc) {
        kqtx_print(kMsgNoOffset, qtx_chan_name(chan), (int)req->media_leb, (int)req->media_page,
                   (int)req->media_chunk, rc);
    } else if (errors) {
        memset(counts, 0, QTX_MAX_CHIPS * sizeof(u32));
        const u64 pa = qtx_page_addr_pack(at);
        const u32 bank = g.banks ? at.page % g.banks : 0;
        const u32 sub = bank < QTX_MAX_BANKS ? req->sub_pad[bank] : QTX_NO_SUBSTITUTE_PAD;
        const bool substituted = (req->flags & QTX_REQF_SUB_PAD) && sub != 0xFFFFFFFFu && sub != 0xFFFFFFFEu;
        if (!substituted) {
            for (u32 i = 0; i < errors; i++) {
                u32 chip = qtx_chan_addr_advance(chan, pa, positions[i] / 8, QTX_NO_SUBSTITUTE_PAD, nullptr);
                if (chip < QTX_MAX_CHIPS) counts[chip]++;
            }
        } else {
            // The substituted pad's bytes come from the parity pad: the parity pad's own errors
            // are not its own, and in whole pad rows the parity of each bit column tells what the
            // parity pad got wrong.
            u32 sorted[QTX_ECC_T_MAX + 1];
            const u32 n = errors < QTX_ECC_T_MAX ? errors : QTX_ECC_T_MAX;
            memcpy(sorted, positions, n * sizeof(u32));
            sort_u32(sorted, n);
            const u32 usable = qtx_lebmap_usable_mask(chan, at.leb, bank);
            const u32 parity = qtx_lebmap_parity_pad(chan, at.leb, bank);
            const u32 first_pad = usable ? (u32)__builtin_ctz(usable) : 0;
            const u32 last_pad = usable ? 31u - (u32)__builtin_clz(usable) : 0;
            const u32 pads = g.total_pads, per_bank = pads * (g.planes ? g.planes : 1);
            u32 first_row = 0, last_row = 0;
            const u32 first_chip = qtx_chan_addr_advance(chan, pa, 0, sub, &first_row);
            const u32 last_chip = qtx_chan_addr_advance(chan, pa, g.ecc_chunk_size_raw - 1, sub, &last_row);
            const bool first_partial = first_chip < QTX_MAX_CHIPS && first_chip % pads != first_pad;
            const bool last_partial = last_chip < QTX_MAX_CHIPS && last_chip % pads != last_pad;
            u8 acc[2] = {0, 0};
            u32 row_now = 0xFFFFFFFFu;
            auto flush_acc = [&]() {
                for (u32 pl = 0; pl < 2; pl++) {
                    if (acc[pl] && parity < pads) {
                        const u32 chip = bank * per_bank + pl * pads + parity;
                        if (chip < QTX_MAX_CHIPS) counts[chip] += (u32)__builtin_popcount(acc[pl]);
                    }
                    acc[pl] = 0;
                }
            };
            for (u32 i = 0; i < n; i++) {
                u32 row = 0;
                const u32 chip = qtx_chan_addr_advance(chan, pa, sorted[i] / 8, sub, &row);
                if (chip >= QTX_MAX_CHIPS) continue;
                if (row != row_now) {
                    flush_acc();
                    row_now = row;
                }
                const u32 pad = chip % pads, plane = (chip % per_bank) / pads;
                if (pad != parity) counts[chip]++;
                const bool partial = (row == first_row && first_partial) || (row == last_row && last_partial);
                if (!partial) acc[plane & 1] ^= (u8)(1u << (sorted[i] % 8));
            }
            flush_acc();
        }
        if ((req->flags & QTX_REQF_CHECK_READ) && req->check_counters) {
            u32 *cc = req->check_counters;
            for (u32 c = 0; c < QTX_MAX_CHIPS; c++) {
                if (!counts[c]) continue;
                cc[kCheckChips + c] += counts[c];
                if (cc[kCheckChips + c] > cc[kCheckLargest]) {
                    cc[kCheckLargest] = cc[kCheckChips + c];
                    cc[kCheckCell] = c;
                }
            }
        }
        if (errors > g.ecc_expected_bits && !(req->flags & kNoteQuiet)) qtx_req_note_leb(chan, req, at.leb);
    }
    if (!errors) fail_uncorrectable(chan, req, index, at);
    (void)e;
    return (req->flags & kAccountQuiet) ? 0 : 1;
}

QTX_API void qtx_ecc_checkbytes_decode(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    if (!e.work) return;
    qtx_ecc_work_map map;
    qtx_ecc_work_layout(e.t, e.syndrome_bytes, &map);
    const u8 *rec = (const u8 *)e.work + map.record;
    e.events++;
    const u32 chunk = (rec[0] | (u32)rec[1] << 8 | (u32)rec[2] << 16) & 0xFFFFFFu;
    pellark_request *req = qtx_req_find_by_ecc_chunk(chan, chunk);
    if (!req) {
        kqtx_print(kMsgReadNotFound, qtx_chan_name(chan), chunk);
        qtx_chan_fail(chan);
        return;
    }
    u32 positions[QTX_ECC_T_MAX + 1];
    u32 counts[QTX_MAX_CHIPS];
    // A read already uncorrectable is not decoded again, but in correction mode 1 the engine
    // still waits for the end of the chunk's positions.
    const int found = req->status == QTX_ERR_UNCORRECTABLE ? 0 : qtx_ecc_decode(chan, rec + 4, positions);
    if (found > 0) {
        e.corrected_bits += (u32)found;
        if (e.mode == 1) {
            for (int i = 0; i < found; i++) {
                qtx_nand_reg_write(chan->regs, QTX_ECC_REG_POSITION, positions[i]);
                qtx_ecc_kick(chan);
            }
        }
        // In any other mode the engine hands the chunk on as it was read: the bits are flipped in
        // the read's buffer when it completes, and a chunk whose bits cannot be kept for that is
        // uncorrectable rather than good data.
        const u32 index = (chunk - req->win_ecc.first) & 0xFFFFFFu;
        if (e.mode != 1 && !qtx_ecc_fix_note(chan, req, index, positions, (u32)found)) {
            qtx_ecc_account(chan, req, chunk, 0, positions, counts);
            return;
        }
        if (qtx_ecc_account(chan, req, chunk, (u32)found, positions, counts) && e.soft_corrections) {
            // Per pad, the errors over every bank and plane; then the chunk as a whole.
            const u32 pads = chan->geom.total_pads;
            for (u32 p = 0; p < pads && p < 32; p++) {
                u32 total = 0;
                for (u32 c = p; c < QTX_MAX_CHIPS; c += pads) total += counts[c];
                if (total && total <= e.t) e.soft_corrections[p * e.t + total - 1]++;
            }
            e.soft_corrections[32 * e.t + (u32)found - 1]++;
        }
    } else if (found < 0) {
        qtx_ecc_account(chan, req, chunk, 0, positions, counts);
    }
    if (e.mode == 1) {
        qtx_nand_reg_write(chan->regs, QTX_ECC_REG_POSITION, 0xFFFFFFFFu);
        qtx_ecc_kick(chan);
    }
}
