// The software BCH codec: its code table against the field, and correction of random error
// patterns up to each code's strength, with the words beyond it reported where the decoder can
// tell.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "channel/bch.h"
#include "channel/record.h"
#include "support/host_test.h"

namespace {

// An independent model of GF(2^m) and of GF(2) polynomials, to check the table against.
struct Field {
    // `order` is 2^m - 1, the number of nonzero field elements. `log[0]` keeps its initial 0 but
    // means nothing, because zero is no power of x, so callers test for zero before they look up a
    // log.
    unsigned m, order;
    std::vector<unsigned> exp, log;
    explicit Field(unsigned poly) {
        // The degree is the index of the top set bit: 0x211 has bit 9 set, so m is 9 and `order`
        // is 511.
        m = 31 - __builtin_clz(poly);
        order = (1u << m) - 1;
        exp.assign(2 * order, 0);
        log.assign(order + 1, 0);
        unsigned x = 1;
        for (unsigned i = 0; i < order; i++) {
            exp[i] = x;
            log[x] = i;
            x <<= 1;
            // A set bit m means the degree has reached m; XOR with `poly` clears it and folds the
            // rest in. With 0x11d, 0x80 shifts to 0x100 and reduces to 0x1d.
            if (x >> m) x ^= poly;
        }
        for (unsigned i = order; i < 2 * order; i++) exp[i] = exp[i - order];
    }
    // Exponents wrap at `order` because alpha^order is 1, so callers may pass unreduced products
    // and sums.
    unsigned pow(uint64_t e) const { return exp[e % order]; }
};

using Poly = std::vector<uint8_t>;  // coefficient of x^i at i

// Schoolbook product with XOR as addition, since coefficients are 0 or 1. Both inputs need at
// least one coefficient, or the size computed for the result is wrong.
Poly mul(const Poly &a, const Poly &b) {
    Poly r(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); i++)
        if (a[i])
            for (size_t j = 0; j < b.size(); j++) r[i + j] ^= b[j];
    return r;
}

// The product of the distinct minimal polynomials of alpha^1 .. alpha^2t.
Poly generator_from_field(const Field &f, unsigned t) {
    Poly g{1};
    std::set<unsigned> seen;
    for (unsigned i = 1; i <= 2 * t; i++) {
        // An exponent already seen is a root of a polynomial multiplied in earlier; using it again
        // would raise the degree. With m = 9, 33 falls in the coset of 17 (17, 34, ..., 272, then
        // 544 mod 511 = 33).
        if (seen.count(i % f.order)) continue;
        std::vector<unsigned> coset;
        // Squaring a root of a binary polynomial gives another root, so doubling the exponent
        // walks through the conjugates until it returns to the start. From 1 with m = 9 it visits
        // 1, 2, 4, ..., 256 and stops when 512 mod 511 gives 1 again.
        for (unsigned j = i % f.order; !seen.count(j); j = (2 * j) % f.order) {
            seen.insert(j);
            coset.push_back(j);
        }
        std::vector<unsigned> mp{1};  // over GF(2^m)
        for (unsigned j : coset) {
            // Multiplies `mp` by (x + alpha^j): each coefficient moves up one degree for x and is
            // also added in place, scaled by alpha^j through the logs. Zero coefficients have no
            // log and are skipped.
            std::vector<unsigned> next(mp.size() + 1, 0);
            for (size_t d = 0; d < mp.size(); d++) {
                next[d + 1] ^= mp[d];
                if (mp[d]) next[d] ^= f.pow(f.log[mp[d]] + j);
            }
            mp = next;
        }
        Poly bin;
        for (unsigned c : mp) {
            EXPECT_LE(c, 1u) << "a minimal polynomial must have binary coefficients";
            bin.push_back((uint8_t)c);
        }
        g = mul(g, bin);
    }
    return g;
}

struct CodeRow {
    unsigned n, k, t, poly, m, pad, terms, data_bytes, parity_bytes;
};
// Rows stand in the same order as `qtx_swecc_codes`, because the tests pair the two by index.
const CodeRow kRows[] = {
    {289, 64, 27, 0x211, 9, 7, 117, 8, 29},         {232, 64, 26, 0x11d, 8, 0, 89, 8, 21},
    {1913, 1792, 11, 0x805, 11, 7, 61, 224, 16},    {7675, 7168, 39, 0x201b, 13, 5, 241, 896, 64},
    {8125, 7488, 49, 0x201b, 13, 3, 333, 936, 80},  {15351, 14336, 73, 0x4443, 14, 9, 515, 1792, 128},
};

// Memory bit of the codeword bit of degree d, worked out from the layout rules alone.
uint32_t memory_bit(const qtx_swecc *c, uint32_t d, bool reversed) {
    // Without reversal, data comes first and parity starts at the next byte boundary. For 289/64,
    // degree 225 is bit 0, degree 0 is bit 64 and degree 224 is bit 288; bits 289 to 295 are
    // padding and are never returned for a degree below n.
    uint32_t nk = c->n - c->k;
    if (!reversed) return d < nk ? ((c->k + 7) / 8) * 8 + d : d - nk;
    // With reversal, the padding sits below degree 0 and the 64-bit words are stored highest
    // first, while bit order inside a word is kept. For 1913 with pad 7 there are 30 words: degree
    // 0 gives q = 7 and bit 7 + 64 * 29 = 1863, and degree 1912 gives q = 1919 and bit 63.
    uint32_t q = c->pad + d;
    uint32_t words = (c->n + c->pad) / 64;
    return q % 64 + 64 * (words - 1 - q / 64);
}

// Bits count from the least significant bit of each byte, the numbering `memory_bit` and the
// decoder's positions share.
void flip(std::vector<uint8_t> &cw, uint32_t bit) { cw[bit / 8] ^= (uint8_t)(1u << (bit % 8)); }

// Owns one codec and destroys it at scope exit, also when a failed ASSERT returns early. Copying
// is deleted because two owners would destroy the same codec twice.
struct Codec {
    qtx_swecc *c;
    explicit Codec(qtx_swecc *codec) : c(codec) {}
    ~Codec() { qtx_swecc_destroy(c); }
    Codec(const Codec &) = delete;
    Codec &operator=(const Codec &) = delete;
};

class SwEccTest : public qtxtest::HostTest {};

TEST_F(SwEccTest, TableGeneratorsAreTheProductOfTheMinimalPolynomials) {
    ASSERT_EQ(QTX_SWECC_CODES, 6);
    for (size_t r = 0; r < 6; r++) {
        const CodeRow &row = kRows[r];
        const qtx_swecc_params &p = qtx_swecc_codes[r];
        SCOPED_TRACE(row.n);
        ASSERT_EQ(p.n, row.n);
        ASSERT_EQ(p.k, row.k);
        ASSERT_EQ(p.t, row.t);
        ASSERT_EQ(p.poly, row.poly);
        ASSERT_EQ(p.pad, row.pad);
        ASSERT_EQ(p.count, row.terms);
        Field f(row.poly);
        EXPECT_EQ(f.m, row.m);
        // Together these two checks pin m as the smallest field degree that holds the code: for
        // 289, 512 is enough and 256 is not.
        EXPECT_GE(1u << f.m, row.n);
        EXPECT_LT(1u << (f.m - 1), row.n);
        EXPECT_EQ((row.k + 7) / 8, row.data_bytes);
        EXPECT_EQ((row.n - row.k + row.pad + 7) / 8, row.parity_bytes);
        Poly g = generator_from_field(f, row.t);
        // The degree of the generator is the number of parity bits. For the first row it is 225,
        // which is 25 cosets of 9: of the 27 odd exponents up to 53, 33 repeats the coset of 17
        // and 49 that of 35.
        ASSERT_EQ(g.size() - 1, row.n - row.k);
        std::vector<unsigned> terms;
        for (size_t i = 0; i < g.size(); i++)
            if (g[i]) terms.push_back((unsigned)i);
        // The table stores the exponents of the nonzero terms in ascending order, so the
        // comparison checks order as well as content.
        EXPECT_EQ(terms, std::vector<unsigned>(p.terms, p.terms + p.count));
    }
}

TEST_F(SwEccTest, HeaderCodeEncodesEightBytesToThirtySeven) {
    Codec h(qtx_swecc_create_header(qtx_swecc_find_params(289, 64, 27)));
    ASSERT_NE(h.c, nullptr);
    ASSERT_EQ(h.c->cw_bytes, 37u);

    std::vector<uint8_t> ones(37, 0);
    std::memset(ones.data(), 0xFF, 8);
    // The filler differs from the expected 0xFF, so a byte the encoder fails to write shows up.
    // The expected word includes the 7 padding bits, since 289 + 7 bits fill the 37 bytes.
    std::vector<uint8_t> cw(37, 0xA5);
    EXPECT_EQ(qtx_swecc_encode(h.c, ones.data(), cw.data()), 0);
    EXPECT_EQ(cw, std::vector<uint8_t>(37, 0xFF)) << "an erased page must decode clean";
    uint32_t pos[27];
    EXPECT_EQ(qtx_swecc_decode(h.c, cw.data(), pos), 0);

    // Encoding in place gives the same word as into another buffer.
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8}, in(37, 0), out(37, 0);
    std::copy(data.begin(), data.end(), in.begin());
    ASSERT_EQ(qtx_swecc_encode(h.c, in.data(), out.data()), 0);
    ASSERT_EQ(qtx_swecc_encode(h.c, in.data(), in.data()), 0);
    EXPECT_EQ(in, out);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(qtx_swecc_decode(h.c, out.data(), pos), 0);
}

// One codec shape per row: how it is made, whether it decodes codewords or packed syndromes.
struct Shape {
    const char *what;
    qtx_swecc *(*create)(const qtx_swecc_params *);
    bool reversed;
};

// Random data, up to t random bit errors at valid positions; the decoder must name exactly the
// flipped bits, and flipping them back must give the codeword.
void check_corrects_up_to_t(const qtx_swecc_params *p, const Shape &shape, int patterns, uint32_t seed) {
    SCOPED_TRACE(testing::Message() << shape.what << " n=" << p->n);
    Codec codec(shape.create(p));
    ASSERT_NE(codec.c, nullptr);
    qtx_swecc *c = codec.c;
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(c->cw_bytes), cw(c->cw_bytes);
    std::vector<uint32_t> pos(c->t);
    for (int i = 0; i < patterns; i++) {
        for (auto &b : data) b = (uint8_t)rng();
        ASSERT_EQ(qtx_swecc_encode(c, data.data(), cw.data()), 0);
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + c->data_bytes, cw.begin()));
        std::vector<uint8_t> good = cw;
        // Every third pattern is at full strength; the rest spread over 1 .. t.
        uint32_t w = (i % 3 == 0) ? c->t : 1 + rng() % c->t;
        // A set discards repeated draws, so exactly `w` distinct bits get flipped; a bit flipped
        // twice would cancel and lower the weight. Drawing degrees below n keeps the padding
        // untouched.
        std::set<uint32_t> flipped;
        while (flipped.size() < w) flipped.insert(memory_bit(c, rng() % c->n, shape.reversed));
        for (uint32_t b : flipped) flip(cw, b);
        int got = qtx_swecc_decode(c, cw.data(), pos.data());
        ASSERT_EQ(got, (int)w) << "pattern " << i;
        // Compared as sets because the order of positions is not part of the check. A repeated
        // position would still be caught, as the set would then have fewer than `w` members.
        EXPECT_EQ(std::set<uint32_t>(pos.begin(), pos.begin() + got), flipped) << "pattern " << i;
        for (int j = 0; j < got; j++) flip(cw, pos[j]);
        ASSERT_EQ(cw, good);
    }
}

TEST_F(SwEccTest, CorrectsEveryPatternUpToItsStrength) {
    const Shape header{"header", qtx_swecc_create_header, false};
    const Shape raw{"raw", qtx_swecc_create_raw, false};
    const Shape channel{"channel", qtx_swecc_create_channel, true};
    const Shape plain{"plain", qtx_swecc_create_plain, true};
    check_corrects_up_to_t(&qtx_swecc_codes[0], header, 300, 1);
    check_corrects_up_to_t(&qtx_swecc_codes[1], header, 300, 2);
    check_corrects_up_to_t(&qtx_swecc_codes[2], channel, 300, 3);
    check_corrects_up_to_t(&qtx_swecc_codes[2], plain, 100, 4);
    // The raw shape covers all six codes. The channel shape is used above just for the 1913 code,
    // because for the larger ones it expects packed syndromes in place of a codeword. Fixed seeds
    // make a failing pattern repeatable.
    for (int r = 0; r < 6; r++) check_corrects_up_to_t(&qtx_swecc_codes[r], raw, 100, 10 + r);
}

// The channel creator decodes the larger codes from syndromes another engine computed: S_1,
// S_3, ... packed as m-bit fields.
TEST_F(SwEccTest, PackedSyndromesLocateTheErrorsOfTheLargerCodes) {
    for (int r = 3; r < 6; r++) {
        const qtx_swecc_params *p = &qtx_swecc_codes[r];
        SCOPED_TRACE(p->n);
        Codec codec(qtx_swecc_create_channel(p));
        ASSERT_NE(codec.c, nullptr);
        qtx_swecc *c = codec.c;
        Field f(p->poly);
        std::mt19937 rng(100 + r);
        std::vector<uint32_t> pos(c->t);
        for (int i = 0; i < 100; i++) {
            uint32_t w = (i % 3 == 0) ? c->t : 1 + rng() % c->t;
            std::set<uint32_t> degrees;
            while (degrees.size() < w) degrees.insert(rng() % c->n);
            // The syndromes take t * m bits, which fit easily in a codeword-sized buffer: 39 * 13
            // = 507 bits, or 64 bytes, for the 7675 code.
            std::vector<uint8_t> packed(c->cw_bytes, 0);
            // Odd syndromes are enough for a binary code, since S_2i is the square of S_i. Each
            // one is the sum of alpha^(d * (2j + 1)) over the error degrees.
            for (uint32_t j = 0; j < c->t; j++) {
                unsigned s = 0;
                for (uint32_t d : degrees) s ^= f.pow((uint64_t)d * (2 * j + 1));
                // Field j starts at bit m * j, low bit first, with no alignment: for m = 13, S_3
                // occupies bits 13 to 25 and crosses byte boundaries.
                for (uint32_t b = 0; b < f.m; b++)
                    if ((s >> b) & 1) flip(packed, f.m * j + b);
            }
            int got = qtx_swecc_decode(c, packed.data(), pos.data());
            ASSERT_EQ(got, (int)w) << "pattern " << i;
            std::set<uint32_t> want;
            // The decoder never sees a codeword here, yet it must still answer with memory bits of
            // the word-reversed layout.
            for (uint32_t d : degrees) want.insert(memory_bit(c, d, true));
            EXPECT_EQ(std::set<uint32_t>(pos.begin(), pos.begin() + got), want) << "pattern " << i;
        }
    }
}

// x^e mod g(x), as the parity-area bits it sets.
std::vector<uint32_t> power_mod_generator(const qtx_swecc_params *p, uint32_t e) {
    uint32_t nk = p->n - p->k;
    // One entry more than the remainder, because the term list includes degree n - k itself.
    std::vector<uint8_t> g(nk + 1, 0);
    for (uint32_t i = 0; i < p->count; i++) g[p->terms[i]] = 1;
    std::vector<uint8_t> r(nk, 0);
    r[0] = 1;  // x^0
    // Each step multiplies the remainder by x. If the top coefficient was set, the resulting x^nk
    // is replaced by the lower terms of g. `top` and `g[j]` are 0 or 1, so & acts as their
    // product. Going down from the high end reads each r[j - 1] before it is overwritten.
    for (uint32_t step = 0; step < e; step++) {
        uint8_t top = r[nk - 1];
        for (uint32_t j = nk - 1; j > 0; j--) r[j] = r[j - 1] ^ (top & g[j]);
        r[0] = top & g[0];
    }
    std::vector<uint32_t> bits;
    for (uint32_t j = 0; j < nk; j++)
        if (r[j]) bits.push_back(j);
    return bits;
}

TEST_F(SwEccTest, WordsBeyondTheStrengthAreRejectedWhereTheDecoderCanTell) {
    const qtx_swecc_params *p = qtx_swecc_find_params(289, 64, 27);
    Codec h(qtx_swecc_create_header(p));
    ASSERT_NE(h.c, nullptr);
    qtx_swecc *c = h.c;
    std::vector<uint8_t> data(c->cw_bytes, 0), cw(c->cw_bytes);
    std::vector<uint32_t> pos(c->t);

    // A single error at a degree beyond the shortened code has the syndromes of x^P mod g: its
    // root lies outside the codeword and must not become a position.
    for (uint32_t P : {289u, 300u, 400u, 510u}) {
        ASSERT_EQ(qtx_swecc_encode(c, data.data(), cw.data()), 0);
        // Adding the remainder to a codeword gives the same syndromes as adding x^P, as the two
        // differ by a multiple of g. Its degrees are below n - k, so the flips land in the parity
        // area.
        for (uint32_t j : power_mod_generator(p, P)) flip(cw, memory_bit(c, j, false));
        EXPECT_LT(qtx_swecc_decode(c, cw.data(), pos.data()), 0) << "degree " << P;
    }

    // 28 errors in a header codeword: rejected, or at worst decoded to some other codeword,
    // never reported as the original.
    std::mt19937 rng(7);
    int rejected = 0;
    for (int i = 0; i < 200; i++) {
        for (uint32_t b = 0; b < 8; b++) data[b] = (uint8_t)rng();
        ASSERT_EQ(qtx_swecc_encode(c, data.data(), cw.data()), 0);
        std::vector<uint8_t> good = cw;
        std::set<uint32_t> flipped;
        // Gives 28 to 31 errors for t = 27.
        uint32_t w = c->t + 1 + rng() % 4;
        while (flipped.size() < w) flipped.insert(memory_bit(c, rng() % c->n, false));
        for (uint32_t b : flipped) flip(cw, b);
        int got = qtx_swecc_decode(c, cw.data(), pos.data());
        if (got < 0) {
            rejected++;
            continue;
        }
        ASSERT_LE(got, (int)c->t);
        for (int j = 0; j < got; j++) flip(cw, pos[j]);
        // Undoing at most 27 flips cannot cancel 28 or more, so reaching the original word would
        // mean the reported positions are inconsistent.
        EXPECT_NE(cw, good);
        EXPECT_EQ(qtx_swecc_decode(c, cw.data(), pos.data()), 0) << "a miscorrection still lands on a codeword";
    }
    EXPECT_GT(rejected, 150) << "most words beyond the strength of a shortened code are detected";
}

TEST_F(SwEccTest, AnAllZeroLocatorHasNoRoots) {
    Codec h(qtx_swecc_create_header(qtx_swecc_find_params(232, 64, 26)));
    ASSERT_NE(h.c, nullptr);
    // The root search is the last stage of the decode pipeline. The test calls it directly to hand
    // it a locator of its own choosing, after checking that this stage is the one expected.
    qtx_swecc_stage *roots = &h.c->decode.stage[h.c->decode.count - 1];
    ASSERT_EQ(roots->ops, &qtx_swecc_stage_root_search);
    // The zero polynomial vanishes at every field element, so a search that merely tests for zero
    // would report positions everywhere. The stage must return 0, and the filler in `pos` shows
    // that the first slot was not written.
    std::vector<uint16_t> lambda(h.c->t + 1, 0);
    std::vector<uint32_t> pos(h.c->t, 0xDEAD);
    EXPECT_EQ(roots->ops->run(h.c, roots, lambda.data(), pos.data()), 0);
    EXPECT_EQ(pos[0], 0xDEADu);
}

TEST_F(SwEccTest, CreationRefusesCodesItCannotServe) {
    // A word-reversed layout needs whole 64-bit words: the 37-byte header word has none.
    EXPECT_EQ(qtx_swecc_create_plain(qtx_swecc_find_params(289, 64, 27)), nullptr);
    EXPECT_EQ(qtx_swecc_create_channel(qtx_swecc_find_params(232, 64, 26)), nullptr);

    qtx_swecc_params bad = qtx_swecc_codes[1];
    // Copying the parameters copies just the pointer to the terms, so the list is duplicated
    // before a term is removed. Erasing through the shared pointer would alter the table that
    // other tests use.
    std::vector<uint16_t> terms(bad.terms, bad.terms + bad.count);
    terms.erase(terms.begin() + 3);  // still ascending and of degree n - k, but not the generator
    bad.terms = terms.data();
    bad.count = (uint32_t)terms.size();
    EXPECT_EQ(qtx_swecc_create_header(&bad), nullptr);

    // Starts again from the intact row so that the polynomial is the sole thing wrong. Under
    // 0x11b, x has order 51, so its powers repeat long before reaching all 255 nonzero elements.
    bad = qtx_swecc_codes[1];
    bad.poly = 0x11b;  // irreducible, not primitive: x does not generate the field
    EXPECT_EQ(qtx_swecc_create_header(&bad), nullptr);

    EXPECT_EQ(qtx_swecc_create_header(nullptr), nullptr);
    EXPECT_EQ(qtx_swecc_encode(nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(qtx_swecc_decode(nullptr, nullptr, nullptr), -2);
}

TEST_F(SwEccTest, FailedAllocationsLeaveNothingBehind) {
    const qtx_swecc_params *p = qtx_swecc_find_params(1913, 1792, 11);
    size_t before = hostctl::heap_allocations_in_use();
    int failures = 0;
    // Moves the injected failure along until a creation succeeds. After each null return the
    // allocation count must be back at its starting value, so every exit path of the creator has
    // to release what it had obtained.
    for (int after = 0; after < 64; after++) {
        hostctl::heap_fail(after, 1);
        qtx_swecc *c = qtx_swecc_create_channel(p);
        // Injection is switched off before the checks, so that it cannot affect allocations made
        // by the test itself.
        hostctl::heap_fail(0, 0);
        if (!c) {
            failures++;
            EXPECT_EQ(hostctl::heap_allocations_in_use(), before) << "after " << after;
            continue;
        }
        qtx_swecc_destroy(c);
        break;
    }
    // Guards against the test passing without having exercised the failure paths.
    EXPECT_GT(failures, 5);
    EXPECT_EQ(hostctl::heap_allocations_in_use(), before);
}

TEST_F(SwEccTest, FindsCodesByTheirFigures) {
    // A zero figure matches anything, and the first matching row wins. Nonzero figures must match
    // exactly: asking for k = 64 and t = 26 passes over the first row, which has t = 27, and 1913
    // with t = 12 finds nothing.
    EXPECT_EQ(qtx_swecc_find_params(0, 0, 0), &qtx_swecc_codes[0]);
    EXPECT_EQ(qtx_swecc_find_params(0, 64, 26), &qtx_swecc_codes[1]);
    EXPECT_EQ(qtx_swecc_find_params(0, 0, 73), &qtx_swecc_codes[5]);
    EXPECT_EQ(qtx_swecc_find_params(1913, 0, 12), nullptr);
}

TEST_F(SwEccTest, TheChannelOwnsTheElevenBitCodec) {
    nexora_channel chan{};
    ASSERT_EQ(qtx_chan_swecc_create(&chan), 0);
    ASSERT_NE(chan.swecc, nullptr);
    EXPECT_EQ(chan.swecc->n, 1913u);
    EXPECT_EQ(chan.swecc->layout[0], -64);
    // 1913 + 7 bits fill 30 words of 64, and the 121 parity bits with the same padding fill 2.
    EXPECT_EQ(chan.swecc->layout[1], -64 * 30);
    EXPECT_EQ(chan.swecc->layout[2], -64 * 2);
    qtx_chan_swecc_destroy(&chan);
    // Destroying must also reset the pointer, so the channel is not left holding a freed codec.
    EXPECT_EQ(chan.swecc, nullptr);
}

}  // namespace
