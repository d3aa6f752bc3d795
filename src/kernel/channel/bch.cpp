// The software BCH codec: field tables, the systematic encoder, syndromes, the inversionless
// Berlekamp-Massey error locator and the Chien root search, run as pipelines of stages.
#include "channel/bch.h"

#include <string.h>

#include "channel/record.h"
#include "devkit/mem.h"

namespace {

// The codec's clock: stage timing is kept in the record, but this platform gives no cycle
// counter to the driver, so it reads 0.
u64 swecc_clock() { return 0; }

void *swecc_alloc(size_t bytes) {
    void *p = kqtx_malloc(bytes);
    if (p)
        memset(p, 0, bytes);
    return p;
}

void swecc_free(void *p, size_t bytes) {
    if (p)
        kqtx_free(p, bytes);
}

inline u32 bit_get(const u8 *p, u32 i) { return (p[i >> 3] >> (i & 7)) & 1u; }
inline void bit_set(u8 *p, u32 i) { p[i >> 3] = (u8)(p[i >> 3] | (1u << (i & 7))); }

// ---- Galois field ----

inline u16 gf_mul(const qtx_gf *gf, u16 a, u16 b) {
    if (!a || !b)
        return 0;
    u32 e = (u32)gf->log[a] + gf->log[b];
    if (e >= gf->order)
        e -= gf->order;
    return gf->alog[e];
}

// Builds the log and antilog tables; fails when the polynomial does not generate the field.
int gf_init(qtx_gf *gf, u32 poly) {
    u32 m = 31u - (u32)__builtin_clz(poly);
    u32 size = 1u << m;
    gf->m = m;
    gf->order = size - 1;
    gf->poly = poly;
    gf->log = (u16 *)swecc_alloc(size * sizeof(u16));
    gf->alog = (u16 *)swecc_alloc(size * sizeof(u16));
    if (!gf->log || !gf->alog)
        return -ENOMEM;
    for (u32 i = 0; i < size; i++)
        gf->log[i] = 0xFFFF;
    u32 x = 1;
    for (u32 i = 0; i < gf->order; i++) {
        if (gf->log[x] != 0xFFFF)
            return -EINVAL;  // the powers of x cycle early: not a primitive polynomial
        gf->log[x] = (u16)i;
        gf->alog[i] = (u16)x;
        x <<= 1;
        if (x & size)
            x ^= poly;
    }
    gf->alog[gf->order] = 1;
    return 0;
}

void gf_free(qtx_gf *gf) {
    size_t size = gf->order + 1;
    swecc_free(gf->log, size * sizeof(u16));
    swecc_free(gf->alog, size * sizeof(u16));
    gf->log = gf->alog = nullptr;
}

// ---- layout ----

inline bool reversed(const qtx_swecc *c) { return c->layout[0] != 0; }

// Memory bit of logical position q of a region whose layout word is `word`.
inline u32 region_map(const qtx_swecc *c, i32 word, u32 q) { return (u32)((q ^ (u32)c->layout[0]) - (u32)word); }

// Memory bit of the codeword bit of degree d.
inline u32 degree_to_bit(const qtx_swecc *c, u32 d) {
    u32 nk = c->n - c->k;
    if (reversed(c))
        return region_map(c, c->layout[1], c->pad + d);
    return d < nk ? c->data_bytes * 8 + d : d - nk;
}

// Byte of the data area holding data bits 8j .. 8j + 7.
inline u32 data_byte_index(const qtx_swecc *c, u32 j) {
    if (!reversed(c))
        return j;
    u32 data_words = c->k / 64;
    return 8 * (data_words - 1 - j / 8) + j % 8;
}

inline u32 data_bit(const qtx_swecc *c, const u8 *cw, u32 i) {
    if (reversed(c))
        return bit_get(cw, region_map(c, c->layout[1], c->pad + (c->n - c->k) + i));
    return bit_get(cw, i);
}

// ---- the parity shift register ----

// Eight tables of 256 remainders, reg_words each: table b holds v(x) x^(8b) x^(n-k) mod g(x), so
// that the register takes a 64-bit word of data in one step (its eight bytes looked up at once)
// instead of 64 bit steps. Only table 0 for registers shorter than a word; none below a byte.
constexpr u32 kSlices = 8;

struct parity_state {
    u64 *table;  // kSlices x 256 x reg_words, or 256 x reg_words, or none
    u32 slices;  // tables in `table`
    u64 *reg;    // work register
};

u32 table_words(const qtx_swecc *c, u32 slices) { return slices * 256 * c->reg_words; }

void reg_shift(const qtx_swecc *c, u64 *r, u32 s) {
    for (u32 w = c->reg_words - 1; w > 0; w--)
        r[w] = (r[w] << s) | (r[w - 1] >> (64 - s));
    r[0] <<= s;
    r[c->reg_words - 1] &= c->reg_top_mask;
}

void reg_step_bit(const qtx_swecc *c, u64 *r, u32 bit) {
    u32 top_bit = c->n - c->k - 1;
    u32 f = bit ^ (u32)((r[top_bit / 64] >> (top_bit % 64)) & 1u);
    reg_shift(c, r, 1);
    if (f)
        for (u32 w = 0; w < c->reg_words; w++)
            r[w] ^= c->gen_words[w];
}

void reg_step_byte(const qtx_swecc *c, u64 *r, const u64 *table, u32 v) {
    u32 p = c->n - c->k - 8;
    u64 top8 = r[p / 64] >> (p % 64);
    if (p % 64 > 56)
        top8 |= r[p / 64 + 1] << (64 - p % 64);
    top8 = (top8 & 0xFF) ^ v;
    reg_shift(c, r, 8);
    const u64 *t = table + top8 * c->reg_words;
    for (u32 w = 0; w < c->reg_words; w++)
        r[w] ^= t[w];
}

// The register after a data word w (its bit b of degree b): r = (r x^64 + w x^(n-k)) mod g. The
// top 64 bits of r leave the register and, added to w, are reduced through the tables.
// NW: the register's words when known at compile time (the loops then unroll), else 0.
template <u32 NW>
inline __attribute__((always_inline)) void reg_step_word(const qtx_swecc *c, u64 *__restrict r,
                                                         const u64 *__restrict tables, u64 w) {
    const u32 nw = NW ? NW : c->reg_words, p = c->n - c->k - 64;
    u64 top = r[p / 64] >> (p % 64);
    if (p % 64)
        top |= r[p / 64 + 1] << (64 - p % 64);
    top ^= w;
    for (u32 k = nw - 1; k > 0; k--)
        r[k] = r[k - 1];
    r[0] = 0;
    r[nw - 1] &= c->reg_top_mask;
    const u32 stride = 256 * nw;
    for (u32 b = 0; b < kSlices; b++) {
        const u64 *t = tables + b * stride + ((top >> (8 * b)) & 0xFF) * nw;
        for (u32 k = 0; k < nw; k++)
            r[k] ^= t[k];
    }
}

// Data word L (data bits 64L .. 64L + 63) of cw, its bytes in little-endian order in both layouts.
u64 data_word(const qtx_swecc *c, const u8 *cw, u32 l) {
    u64 w;
    memcpy(&w, cw + data_byte_index(c, 8 * l), sizeof w);
    return w;
}

// Data words words - 1 down to 0 into the register.
template <u32 NW>
void words_run(const qtx_swecc *c, const u64 *tables, const u8 *cw, u32 words, u64 *r) {
    if constexpr (NW == 0) {
        for (u32 l = words; l-- > 0;)
            reg_step_word<0>(c, r, tables, data_word(c, cw, l));
    } else {
        // A register of its own, which the tables cannot alias: it stays in machine registers.
        u64 a[NW];
        memcpy(a, r, sizeof a);
        for (u32 l = words; l-- > 0;)
            reg_step_word<NW>(c, a, tables, data_word(c, cw, l));
        memcpy(r, a, sizeof a);
    }
}

// The parity of the data bits of cw into r (degree j at bit j), highest data bit first.
void parity_compute(const qtx_swecc *c, const parity_state *ps, const u8 *cw, u64 *r) {
    memset(r, 0, c->reg_words * sizeof(u64));
    u32 i = c->k;
    if (!ps || !ps->table) {
        while (i-- > 0)
            reg_step_bit(c, r, data_bit(c, cw, i));
        return;
    }
    while (i % 8) {
        i--;
        reg_step_bit(c, r, data_bit(c, cw, i));
    }
    const u32 words_from = ps->slices == kSlices ? 64 : 8;
    for (; i % words_from; i -= 8)
        reg_step_byte(c, r, ps->table, cw[data_byte_index(c, i / 8 - 1)]);
    switch (c->reg_words) {
    case 2: words_run<2>(c, ps->table, cw, i / 64, r); break;
    case 3: words_run<3>(c, ps->table, cw, i / 64, r); break;
    case 4: words_run<4>(c, ps->table, cw, i / 64, r); break;
    case 8: words_run<8>(c, ps->table, cw, i / 64, r); break;
    case 12: words_run<12>(c, ps->table, cw, i / 64, r); break;
    case 16: words_run<16>(c, ps->table, cw, i / 64, r); break;
    default: words_run<0>(c, ps->table, cw, i / 64, r); break;
    }
}

// Writes the parity bits into the parity area of cw; the pad bits become 0.
void parity_store(const qtx_swecc *c, const u64 *r, u8 *cw) {
    u8 *area = cw + c->data_bytes;
    memset(area, 0, c->parity_bytes);
    u32 nk = c->n - c->k;
    if (!reversed(c)) {
        for (u32 b = 0; b < (nk + 7) / 8; b++)
            area[b] = (u8)(r[b / 8] >> (8 * (b % 8)));
        return;
    }
    for (u32 j = 0; j < nk; j++)
        if ((r[j / 64] >> (j % 64)) & 1u)
            bit_set(area, region_map(c, c->layout[2], c->pad + j));
}

// Table 0 by bit steps of each byte value; table b + 1 is table b moved 8 degrees up (8 zero bits).
int parity_tables_build(const qtx_swecc *c, parity_state *ps) {
    const u32 nk = c->n - c->k;
    if (nk < 8)
        return 0;
    ps->slices = nk >= 64 ? kSlices : 1;
    ps->table = (u64 *)swecc_alloc(table_words(c, ps->slices) * sizeof(u64));
    if (!ps->table)
        return -ENOMEM;
    const u32 nw = c->reg_words;
    for (u32 v = 0; v < 256; v++) {
        u64 *r = ps->table + v * nw;
        for (u32 b = 8; b-- > 0;)
            reg_step_bit(c, r, (v >> b) & 1u);
        for (u32 s = 1; s < ps->slices; s++) {
            u64 *next = r + 256 * nw;
            memcpy(next, r, nw * sizeof(u64));
            for (u32 b = 0; b < 8; b++)
                reg_step_bit(c, next, 0);
            r = next;
        }
    }
    return 0;
}

void parity_tables_free(const qtx_swecc *c, parity_state *ps) {
    swecc_free(ps->table, table_words(c, ps->slices) * sizeof(u64));
    ps->table = nullptr;
}

int parity_create(qtx_swecc *c, qtx_swecc_stage *st) {
    parity_state *ps = (parity_state *)swecc_alloc(sizeof(parity_state));
    if (!ps)
        return -ENOMEM;
    st->priv = ps;
    ps->reg = (u64 *)swecc_alloc(c->reg_words * sizeof(u64));
    if (!ps->reg)
        return -ENOMEM;
    if (parity_tables_build(c, ps))
        return -ENOMEM;
    st->out.ptr = swecc_alloc(c->cw_bytes);
    st->out.width = 1;
    st->out.count = c->cw_bytes;
    return st->out.ptr ? 0 : -ENOMEM;
}

int parity_run(const qtx_swecc *c, qtx_swecc_stage *st, const void *in, void *out) {
    parity_state *ps = (parity_state *)st->priv;
    if (in != out)
        memmove(out, in, c->data_bytes);
    parity_compute(c, ps, (const u8 *)out, ps->reg);
    parity_store(c, ps->reg, (u8 *)out);
    return 0;
}

void parity_destroy(qtx_swecc *c, qtx_swecc_stage *st) {
    parity_state *ps = (parity_state *)st->priv;
    if (ps) {
        parity_tables_free(c, ps);
        swecc_free(ps->reg, c->reg_words * sizeof(u64));
        swecc_free(ps, sizeof(*ps));
    }
    swecc_free(st->out.ptr, c->cw_bytes);
}

// ---- parity inversion: an all-ones data word encodes to an all-ones codeword ----

int invert_create(qtx_swecc *c, qtx_swecc_stage *st) {
    u8 *mask = (u8 *)swecc_alloc(c->parity_bytes);
    st->priv = mask;
    st->out.ptr = swecc_alloc(c->cw_bytes);
    st->out.width = 1;
    st->out.count = c->cw_bytes;
    u8 *ones = (u8 *)swecc_alloc(c->cw_bytes);
    u64 *r = (u64 *)swecc_alloc(c->reg_words * sizeof(u64));
    int rc = (mask && st->out.ptr && ones && r) ? 0 : -ENOMEM;
    if (!rc) {
        memset(ones, 0xFF, c->data_bytes);
        parity_compute(c, nullptr, ones, r);
        parity_store(c, r, ones);
        for (u32 b = 0; b < c->parity_bytes; b++)
            mask[b] = (u8)~ones[c->data_bytes + b];
    }
    swecc_free(ones, c->cw_bytes);
    swecc_free(r, c->reg_words * sizeof(u64));
    return rc;
}

int invert_run(const qtx_swecc *c, qtx_swecc_stage *st, const void *in, void *out) {
    const u8 *mask = (const u8 *)st->priv;
    if (in != out)
        memmove(out, in, c->cw_bytes);
    u8 *area = (u8 *)out + c->data_bytes;
    for (u32 b = 0; b < c->parity_bytes; b++)
        area[b] ^= mask[b];
    return 0;
}

void invert_destroy(qtx_swecc *c, qtx_swecc_stage *st) {
    swecc_free(st->priv, c->parity_bytes);
    swecc_free(st->out.ptr, c->cw_bytes);
}

// ---- syndromes S_1 .. S_2t (S_0 unused) ----

u32 syndrome_count(const qtx_swecc *c) { return 2 * c->t + 1; }

// Row i of the table maps a byte to the sum of alpha^(b (2i + 1)) over its set bits b, so that
// each odd syndrome takes a byte at a time.
struct syndrome_state {
    u16 *table;  // t x 256
    u32 *step;   // log of alpha^(8 (2i + 1))
    u16 *acc;    // t
    parity_state check;  // the encoder's tables: a word whose parity matches is a codeword
};

// Whether the parity area of cw holds the parity r of its data (the pad bits aside). A codeword
// is a multiple of g(x), whose roots are the syndromes' points: its syndromes are all 0.
bool parity_matches(const qtx_swecc *c, const u64 *r, const u8 *cw) {
    const u8 *area = cw + c->data_bytes;
    const u32 nk = c->n - c->k;
    if (!reversed(c)) {
        for (u32 b = 0; b < nk / 8; b++)
            if (area[b] != (u8)(r[b / 8] >> (8 * (b % 8))))
                return false;
        const u32 tail = nk % 8;
        if (!tail)
            return true;
        const u32 b = nk / 8;
        return ((area[b] ^ (u8)(r[b / 8] >> (8 * (b % 8)))) & ((1u << tail) - 1)) == 0;
    }
    for (u32 j = 0; j < nk; j++)
        if (bit_get(area, region_map(c, c->layout[2], c->pad + j)) != ((r[j / 64] >> (j % 64)) & 1u))
            return false;
    return true;
}

int syndromes_create(qtx_swecc *c, qtx_swecc_stage *st) {
    st->out.ptr = swecc_alloc(syndrome_count(c) * sizeof(u16));
    st->out.width = sizeof(u16);
    st->out.count = syndrome_count(c);
    syndrome_state *ss = (syndrome_state *)swecc_alloc(sizeof(syndrome_state));
    st->priv = ss;
    if (!st->out.ptr || !ss)
        return -ENOMEM;
    ss->table = (u16 *)swecc_alloc(c->t * 256 * sizeof(u16));
    ss->step = (u32 *)swecc_alloc(c->t * sizeof(u32));
    ss->acc = (u16 *)swecc_alloc(c->t * sizeof(u16));
    if (!ss->table || !ss->step || !ss->acc)
        return -ENOMEM;
    ss->check.reg = (u64 *)swecc_alloc(c->reg_words * sizeof(u64));
    if (!ss->check.reg || parity_tables_build(c, &ss->check))
        return -ENOMEM;
    u32 order = c->gf.order;
    for (u32 i = 0; i < c->t; i++) {
        u32 j = 2 * i + 1;
        ss->step[i] = (8 * j) % order;
        for (u32 v = 0; v < 256; v++) {
            u16 sum = 0;
            for (u32 b = 0; b < 8; b++)
                if ((v >> b) & 1)
                    sum ^= c->gf.alog[(b * j) % order];
            ss->table[i * 256 + v] = sum;
        }
    }
    return 0;
}

void syndromes_destroy(qtx_swecc *c, qtx_swecc_stage *st) {
    syndrome_state *ss = (syndrome_state *)st->priv;
    if (ss) {
        swecc_free(ss->table, c->t * 256 * sizeof(u16));
        swecc_free(ss->step, c->t * sizeof(u32));
        swecc_free(ss->acc, c->t * sizeof(u16));
        parity_tables_free(c, &ss->check);
        swecc_free(ss->check.reg, c->reg_words * sizeof(u64));
        swecc_free(ss, sizeof(*ss));
    }
    swecc_free(st->out.ptr, syndrome_count(c) * sizeof(u16));
}

// For a binary code S_2i = S_i^2, so only the odd syndromes are summed.
void syndromes_square(const qtx_swecc *c, u16 *s) {
    for (u32 i = 1; i <= c->t; i++)
        s[2 * i] = gf_mul(&c->gf, s[i], s[i]);
}

// Adds to each odd syndrome S_j the bits x of a run of logical bytes with lo <= x < hi, bit x
// having degree x + shift. Logical byte L is memory byte L, or with reversed words memory byte
// 8 (words - 1 - L / 8) + L mod 8.
void syndromes_add_run(const qtx_swecc *c, syndrome_state *ss, u16 *s, const u8 *mem, u32 bytes, u32 words, u32 lo,
                       u32 hi, i64 shift) {
    const qtx_gf *gf = &c->gf;
    u32 order = gf->order;
    memset(ss->acc, 0, c->t * sizeof(u16));
    for (u32 l = bytes; l-- > 0;) {
        u32 v = mem[words ? 8 * (words - 1 - l / 8) + l % 8 : l];
        u32 first = 8 * l;
        if (first < lo)
            v &= lo - first >= 8 ? 0 : ~((1u << (lo - first)) - 1);
        if (first + 8 > hi)
            v &= hi <= first ? 0 : (1u << (hi - first)) - 1;
        const u16 *row = ss->table + v;
        for (u32 i = 0; i < c->t; i++, row += 256) {
            u32 a = ss->acc[i];
            if (a) {
                u32 e = gf->log[a] + ss->step[i];
                a = gf->alog[e >= order ? e - order : e];
            }
            ss->acc[i] = (u16)(a ^ *row);
        }
    }
    for (u32 i = 0; i < c->t; i++) {
        if (!ss->acc[i])
            continue;
        i64 e = (shift * (i64)(2 * i + 1)) % (i64)order;
        if (e < 0)
            e += order;
        s[2 * i + 1] ^= gf->alog[(gf->log[ss->acc[i]] + (u32)e) % order];
    }
}

int syndromes_run(const qtx_swecc *c, qtx_swecc_stage *st, const void *in, void *out) {
    const u8 *cw = (const u8 *)in;
    u16 *s = (u16 *)out;
    syndrome_state *ss = (syndrome_state *)st->priv;
    memset(s, 0, syndrome_count(c) * sizeof(u16));
    // Most words read back whole: their parity, a word at a time, tells so without the syndromes.
    if (ss->check.table) {
        parity_compute(c, &ss->check, cw, ss->check.reg);
        if (parity_matches(c, ss->check.reg, cw))
            return 0;
    }
    u32 nk = c->n - c->k;
    if (reversed(c)) {
        // Logical positions: pad bits, then degree 0 upward.
        syndromes_add_run(c, ss, s, cw, c->cw_bytes, c->cw_bytes / 8, c->pad, c->pad + c->n, -(i64)c->pad);
    } else {
        syndromes_add_run(c, ss, s, cw, c->data_bytes, 0, 0, c->k, nk);
        syndromes_add_run(c, ss, s, cw + c->data_bytes, (nk + 7) / 8, 0, 0, nk, 0);
    }
    syndromes_square(c, s);
    return 0;
}

int packed_syndromes_create(qtx_swecc *c, qtx_swecc_stage *st) {
    st->out.ptr = swecc_alloc(syndrome_count(c) * sizeof(u16));
    st->out.width = sizeof(u16);
    st->out.count = syndrome_count(c);
    return st->out.ptr ? 0 : -ENOMEM;
}

void packed_syndromes_destroy(qtx_swecc *c, qtx_swecc_stage *st) {
    swecc_free(st->out.ptr, syndrome_count(c) * sizeof(u16));
}

// Syndromes that another engine computed: S_1, S_3, ... as t m-bit fields, field j at bit m x j,
// read from 16-bit little-endian words, lowest bit first.
int packed_syndromes_run(const qtx_swecc *c, qtx_swecc_stage *, const void *in, void *out) {
    const u8 *src = (const u8 *)in;
    u16 *s = (u16 *)out;
    memset(s, 0, syndrome_count(c) * sizeof(u16));
    u32 m = c->gf.m;
    for (u32 j = 0; j < c->t; j++) {
        u32 v = 0;
        for (u32 b = 0; b < m; b++) {
            u32 pos = m * j + b;
            u32 at = 2 * (pos / 16);
            u32 word = at + 1 < c->cw_bytes ? ((u32)src[at] | ((u32)src[at + 1] << 8)) : 0;
            v |= ((word >> (pos % 16)) & 1u) << b;
        }
        s[2 * j + 1] = (u16)v;
    }
    syndromes_square(c, s);
    return 0;
}

// ---- error locator: simplified inversionless Berlekamp-Massey for binary codes ----

struct locator_state {
    u16 *lambda;  // t + 1
    u16 *b;       // t + 1
};

int locator_create(qtx_swecc *c, qtx_swecc_stage *st) {
    locator_state *ls = (locator_state *)swecc_alloc(sizeof(locator_state));
    st->priv = ls;
    if (!ls)
        return -ENOMEM;
    ls->lambda = (u16 *)swecc_alloc((c->t + 1) * sizeof(u16));
    ls->b = (u16 *)swecc_alloc((c->t + 1) * sizeof(u16));
    st->out.ptr = swecc_alloc((c->t + 1) * sizeof(u16));
    st->out.width = sizeof(u16);
    st->out.count = c->t + 1;
    return (ls->lambda && ls->b && st->out.ptr) ? 0 : -ENOMEM;
}

int locator_run(const qtx_swecc *c, qtx_swecc_stage *st, const void *in, void *out) {
    const u16 *s = (const u16 *)in;
    u16 *lam = (u16 *)out;  // the next polynomial is built here, the old one kept in ls->lambda
    locator_state *ls = (locator_state *)st->priv;
    const qtx_gf *gf = &c->gf;
    u32 t = c->t;
    u16 *old = ls->lambda;
    u16 *b = ls->b;
    memset(old, 0, (t + 1) * sizeof(u16));
    memset(b, 0, (t + 1) * sizeof(u16));
    old[0] = 1;
    b[0] = 1;
    // No syndrome: no error, and the locator stays 1 (every discrepancy below would be 0).
    bool any = false;
    for (u32 j = 1; j <= 2 * t && !any; j++)
        any = s[j] != 0;
    if (!any) {
        memcpy(lam, old, (t + 1) * sizeof(u16));
        return 0;
    }
    u16 gamma = 1;
    i32 k = 0;
    for (u32 r = 0; r < t; r++) {
        u16 delta = 0;
        for (u32 i = 0; i <= t; i++) {
            i32 idx = (i32)(2 * r + 1) - (i32)i;
            if (idx > 0)
                delta ^= gf_mul(gf, s[idx], old[i]);
        }
        // With no discrepancy the polynomial only scales by gamma, which moves none of its roots.
        if (delta)
            for (u32 i = 0; i <= t; i++)
                lam[i] = (u16)(gf_mul(gf, gamma, old[i]) ^ (i ? gf_mul(gf, delta, b[i - 1]) : 0));
        else
            memcpy(lam, old, (t + 1) * sizeof(u16));
        if (delta && k >= 0) {
            for (u32 i = t; i > 0; i--)
                b[i] = old[i - 1];
            b[0] = 0;
            gamma = delta;
            k = -k;
        } else {
            for (u32 i = t; i > 1; i--)
                b[i] = b[i - 2];
            b[1] = b[0] = 0;
            k += 2;
        }
        memcpy(old, lam, (t + 1) * sizeof(u16));
    }
    memcpy(lam, old, (t + 1) * sizeof(u16));
    return 0;
}

void locator_destroy(qtx_swecc *c, qtx_swecc_stage *st) {
    locator_state *ls = (locator_state *)st->priv;
    if (ls) {
        swecc_free(ls->lambda, (c->t + 1) * sizeof(u16));
        swecc_free(ls->b, (c->t + 1) * sizeof(u16));
        swecc_free(ls, sizeof(*ls));
    }
    swecc_free(st->out.ptr, (c->t + 1) * sizeof(u16));
}

// ---- root search: Chien search over the degrees of the shortened code ----

struct roots_state {
    u32 *term;  // log of each nonzero coefficient at the current point
    u32 *power; // the coefficient's index
};

int roots_create(qtx_swecc *c, qtx_swecc_stage *st) {
    roots_state *rs = (roots_state *)swecc_alloc(sizeof(roots_state));
    st->priv = rs;
    if (!rs)
        return -ENOMEM;
    rs->term = (u32 *)swecc_alloc((c->t + 1) * sizeof(u32));
    rs->power = (u32 *)swecc_alloc((c->t + 1) * sizeof(u32));
    st->out.ptr = swecc_alloc(c->t * sizeof(u32));
    st->out.width = sizeof(u32);
    st->out.count = c->t;
    return (rs->term && rs->power && st->out.ptr) ? 0 : -ENOMEM;
}

// Evaluates the locator at alpha^-P for every degree P of the code. Each root names an error at
// degree P. A locator whose roots are fewer than its degree has roots outside the shortened
// code, repeated roots or none in the field: the word is beyond the code's strength.
int roots_run(const qtx_swecc *c, qtx_swecc_stage *st, const void *in, void *out) {
    const u16 *lam = (const u16 *)in;
    u32 *pos = (u32 *)out;
    roots_state *rs = (roots_state *)st->priv;
    const qtx_gf *gf = &c->gf;
    u32 order = gf->order;
    i32 d = -1;
    for (u32 i = 0; i <= c->t; i++)
        if (lam[i])
            d = (i32)i;
    if (d <= 0)
        return 0;
    // Start at s0 = order - (n - 1), that is P = n - 1, and step s up to order (P = 0).
    u32 s0 = order - (c->n - 1);
    u32 terms = 0;
    for (u32 i = 0; i <= (u32)d; i++) {
        if (!lam[i])
            continue;
        rs->power[terms] = i;
        rs->term[terms] = (u32)(((u64)gf->log[lam[i]] + (u64)i * s0) % order);
        terms++;
    }
    u32 found = 0;
    for (u32 p = c->n; p-- > 0;) {
        u32 sum = 0;
        for (u32 j = 0; j < terms; j++)
            sum ^= gf->alog[rs->term[j]];
        if (!sum) {
            pos[found++] = degree_to_bit(c, p);
            if (found == (u32)d)
                break;
        }
        for (u32 j = 0; j < terms; j++) {
            u32 e = rs->term[j] + rs->power[j];
            rs->term[j] = e >= order ? e - order : e;
        }
    }
    return found == (u32)d ? (int)found : -1;
}

void roots_destroy(qtx_swecc *c, qtx_swecc_stage *st) {
    roots_state *rs = (roots_state *)st->priv;
    if (rs) {
        swecc_free(rs->term, (c->t + 1) * sizeof(u32));
        swecc_free(rs->power, (c->t + 1) * sizeof(u32));
        swecc_free(rs, sizeof(*rs));
    }
    swecc_free(st->out.ptr, c->t * sizeof(u32));
}

// ---- codec ----

// Checks the record, fills the sizes and the generator; the generator must vanish at
// alpha^1 .. alpha^2t, or the decoder's answers would mean nothing.
int codec_init(qtx_swecc *c, const qtx_swecc_params *p, qtx_swecc_layout layout) {
    if (!p || !p->terms || p->poly < 4 || p->poly > 0xFFFF || p->k == 0 || p->k >= p->n || p->t == 0 || p->count == 0)
        return -EINVAL;
    u32 nk = p->n - p->k;
    if (p->terms[p->count - 1] != nk)
        return -EINVAL;
    for (u32 i = 1; i < p->count; i++)
        if (p->terms[i] <= p->terms[i - 1])
            return -EINVAL;
    c->n = p->n;
    c->k = p->k;
    c->t = p->t;
    c->pad = p->pad;
    c->word_bits = 64;
    int rc = gf_init(&c->gf, p->poly);
    if (rc)
        return rc;
    if (c->n > c->gf.order || (c->n << 1) <= c->gf.order + 1 || 2 * c->t >= c->gf.order)
        return -EINVAL;  // the field is not the smallest that holds n, or t does not fit it
    c->shortening = (c->gf.order + 1) - c->n;
    c->data_bytes = (c->k + 7) / 8;
    c->parity_bytes = (nk + c->pad + 7) / 8;
    c->cw_bytes = (c->n + c->pad + 7) / 8;
    if (c->data_bytes + c->parity_bytes != c->cw_bytes)
        return -EINVAL;
    if (layout == QTX_SWECC_LAYOUT_WORD_REVERSED) {
        // Whole 64-bit words only: any other size would map positions past the buffer.
        if ((c->n + c->pad) % 64 || (nk + c->pad) % 64)
            return -EINVAL;
        c->layout[0] = -64;
        c->layout[1] = -64 * (i32)((c->n + c->pad) / 64);
        c->layout[2] = -64 * (i32)((nk + c->pad) / 64);
    }
    c->reg_words = (nk + 63) / 64;
    c->reg_top_mask = nk % 64 ? (((u64)1 << (nk % 64)) - 1) : ~(u64)0;
    c->gen_bytes = c->parity_bytes;
    c->gen = (u8 *)swecc_alloc(c->gen_bytes);
    c->gen_words = (u64 *)swecc_alloc(c->reg_words * sizeof(u64));
    if (!c->gen || !c->gen_words)
        return -ENOMEM;
    for (u32 i = 0; i + 1 < p->count; i++) {
        u32 e = p->terms[i];
        bit_set(c->gen, e);
        c->gen_words[e / 64] |= (u64)1 << (e % 64);
    }
    for (u32 j = 1; j <= 2 * c->t; j++) {
        u16 v = 0;
        for (u32 i = 0; i < p->count; i++)
            v ^= c->gf.alog[(u32)(((u64)p->terms[i] * j) % c->gf.order)];
        if (v)
            return -EINVAL;
    }
    return 0;
}

int pipeline_build(qtx_swecc *c, qtx_swecc_pipeline *pl, const qtx_swecc_stage_ops *const *ops, u32 count) {
    if (count == 0 || count > QTX_SWECC_MAX_STAGES)
        return -EINVAL;
    for (u32 i = 0; i < count; i++) {
        qtx_swecc_stage *st = &pl->stage[i];
        st->ops = ops[i];
        pl->count = i + 1;
        int rc = st->ops->create ? st->ops->create(c, st) : 0;
        if (rc)
            return rc;
        if (i > 0)
            st->in = pl->stage[i - 1].out;
    }
    return 0;
}

void pipeline_destroy(qtx_swecc *c, qtx_swecc_pipeline *pl) {
    for (u32 i = pl->count; i-- > 0;) {
        qtx_swecc_stage *st = &pl->stage[i];
        if (st->ops && st->ops->destroy)
            st->ops->destroy(c, st);
    }
    pl->count = 0;
}

int pipeline_run(const qtx_swecc *c, qtx_swecc_pipeline *pl, const void *in, void *out) {
    int rc = 0;
    const void *cur = in;
    for (u32 i = 0; i < pl->count; i++) {
        qtx_swecc_stage *st = &pl->stage[i];
        void *dst = (i + 1 == pl->count) ? out : st->out.ptr;
        u64 start = swecc_clock();
        rc = st->ops->run(c, st, cur, dst);
        st->elapsed = swecc_clock() - start;
        cur = dst;
    }
    return rc;
}

bool is_11bit_code(const qtx_swecc_params *p) { return p && p->n == 1913 && p->k == 1792 && p->t == 11; }

}  // namespace

extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_parity = {"parity", parity_create, parity_run, parity_destroy};
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_parity_invert = {"parity inversion", invert_create, invert_run,
                                                                      invert_destroy};
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_syndromes = {"syndromes", syndromes_create, syndromes_run,
                                                                  syndromes_destroy};
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_packed_syndromes = {
    "packed syndromes", packed_syndromes_create, packed_syndromes_run, packed_syndromes_destroy};
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_error_locator = {"error locator", locator_create, locator_run,
                                                                      locator_destroy};
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_root_search = {"root search", roots_create, roots_run,
                                                                    roots_destroy};

QTX_API qtx_swecc *qtx_swecc_create(const qtx_swecc_params *params, const qtx_swecc_stage_ops *const *encode,
                                    u32 encode_count, const qtx_swecc_stage_ops *const *decode, u32 decode_count,
                                    qtx_swecc_layout layout) {
    qtx_swecc *c = (qtx_swecc *)swecc_alloc(sizeof(qtx_swecc));
    if (!c)
        return nullptr;
    if (codec_init(c, params, layout) || pipeline_build(c, &c->encode, encode, encode_count) ||
        pipeline_build(c, &c->decode, decode, decode_count)) {
        qtx_swecc_destroy(c);
        return nullptr;
    }
    return c;
}

QTX_API void qtx_swecc_destroy(qtx_swecc *c) {
    if (!c)
        return;
    pipeline_destroy(c, &c->decode);
    pipeline_destroy(c, &c->encode);
    gf_free(&c->gf);
    swecc_free(c->gen, c->gen_bytes);
    swecc_free(c->gen_words, c->reg_words * sizeof(u64));
    swecc_free(c, sizeof(*c));
}

QTX_API qtx_swecc *qtx_swecc_create_header(const qtx_swecc_params *params) {
    static const qtx_swecc_stage_ops *const enc[] = {&qtx_swecc_stage_parity, &qtx_swecc_stage_parity_invert};
    static const qtx_swecc_stage_ops *const dec[] = {&qtx_swecc_stage_parity_invert, &qtx_swecc_stage_syndromes,
                                                     &qtx_swecc_stage_error_locator, &qtx_swecc_stage_root_search};
    return qtx_swecc_create(params, enc, 2, dec, 4, QTX_SWECC_LAYOUT_PLAIN);
}

QTX_API qtx_swecc *qtx_swecc_create_channel(const qtx_swecc_params *params) {
    static const qtx_swecc_stage_ops *const enc[] = {&qtx_swecc_stage_parity, &qtx_swecc_stage_parity_invert};
    static const qtx_swecc_stage_ops *const dec_11[] = {&qtx_swecc_stage_parity_invert, &qtx_swecc_stage_syndromes,
                                                        &qtx_swecc_stage_error_locator, &qtx_swecc_stage_root_search};
    static const qtx_swecc_stage_ops *const dec_packed[] = {
        &qtx_swecc_stage_packed_syndromes, &qtx_swecc_stage_error_locator, &qtx_swecc_stage_root_search};
    if (is_11bit_code(params))
        return qtx_swecc_create(params, enc, 2, dec_11, 4, QTX_SWECC_LAYOUT_WORD_REVERSED);
    return qtx_swecc_create(params, enc, 2, dec_packed, 3, QTX_SWECC_LAYOUT_WORD_REVERSED);
}

// Without the inversion on encode, the decoder must not undo one either.
QTX_API qtx_swecc *qtx_swecc_create_plain(const qtx_swecc_params *params) {
    static const qtx_swecc_stage_ops *const enc[] = {&qtx_swecc_stage_parity};
    static const qtx_swecc_stage_ops *const dec_11[] = {&qtx_swecc_stage_syndromes, &qtx_swecc_stage_error_locator,
                                                        &qtx_swecc_stage_root_search};
    static const qtx_swecc_stage_ops *const dec_packed[] = {
        &qtx_swecc_stage_packed_syndromes, &qtx_swecc_stage_error_locator, &qtx_swecc_stage_root_search};
    if (is_11bit_code(params))
        return qtx_swecc_create(params, enc, 1, dec_11, 3, QTX_SWECC_LAYOUT_WORD_REVERSED);
    return qtx_swecc_create(params, enc, 1, dec_packed, 3, QTX_SWECC_LAYOUT_WORD_REVERSED);
}

QTX_API qtx_swecc *qtx_swecc_create_raw(const qtx_swecc_params *params) {
    static const qtx_swecc_stage_ops *const enc[] = {&qtx_swecc_stage_parity};
    static const qtx_swecc_stage_ops *const dec[] = {&qtx_swecc_stage_syndromes, &qtx_swecc_stage_error_locator,
                                                     &qtx_swecc_stage_root_search};
    return qtx_swecc_create(params, enc, 1, dec, 3, QTX_SWECC_LAYOUT_PLAIN);
}

QTX_API const qtx_swecc_params *qtx_swecc_find_params(u32 n, u32 k, u32 t) {
    for (u32 i = 0; i < QTX_SWECC_CODES; i++) {
        const qtx_swecc_params *p = &qtx_swecc_codes[i];
        if ((!n || p->n == n) && (!k || p->k == k) && (!t || p->t == t))
            return p;
    }
    return nullptr;
}

QTX_API int qtx_swecc_encode(qtx_swecc *codec, const void *in, void *out) {
    if (!codec)
        return -2;
    return pipeline_run(codec, &codec->encode, in, out);
}

QTX_API int qtx_swecc_decode(qtx_swecc *codec, const void *codeword, u32 *positions) {
    if (!codec)
        return -2;
    return pipeline_run(codec, &codec->decode, codeword, positions);
}

QTX_API int qtx_chan_swecc_create(nexora_channel *chan) {
    chan->swecc = qtx_swecc_create_channel(qtx_swecc_find_params(1913, 1792, 11));
    return chan->swecc ? 0 : -1;
}

QTX_API void qtx_chan_swecc_destroy(nexora_channel *chan) {
    qtx_swecc_destroy(chan->swecc);
    chan->swecc = nullptr;
}
