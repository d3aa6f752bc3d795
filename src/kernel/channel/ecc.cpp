// ECC engine parameters, field tables and the decoder's work area.
#include "channel/ecc.h"

#include <string.h>

#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/params.h"

u32 qtx_ecc_expected_bits_tunable = 0xFFFFFFFFu;
u32 qtx_ecc_second_limit_tunable = 0xFFFFFFFFu;

namespace {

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
    e.mode = qtx_nand_reg_read(regs, QTX_ECC_REG_MODE) & 0xFFFFu;
    e.poly = qtx_nand_reg_read(regs, QTX_ECC_REG_POLY) & 0xFFFFu;
    u32 bits = qtx_nand_reg_read(regs, QTX_ECC_REG_BITS);
    e.codeword_bits = bits >> 16;
    e.data_bits = bits & 0xFFFFu;
    u32 tw = qtx_nand_reg_read(regs, QTX_ECC_REG_T);
    e.t = tw & 0xFFFFu;
    e.hw_correction = tw >> 16;
    if (e.t == 0) {
        // No correction in the engine: run without ECC, in transfer words.
        bypass_ecc = 1;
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
    return 0;
}

QTX_API void qtx_ecc_stats_free(nexora_channel *chan) {
    qtx_ecc_engine &e = chan->ecc;
    if (e.soft_corrections) kqtx_vfree(e.soft_corrections, e.soft_count * sizeof(u64));
    e.soft_corrections = nullptr;
    e.soft_count = 0;
}

QTX_API void qtx_ecc_kick(nexora_channel *chan) {
    for (int i = 0; i < 3; i++) qtx_nand_reg_write(chan->regs, QTX_ECC_REG_KICK, 0);
}
