// Small utilities: memmove, the tokenizer, decimals, bitmaps, UUIDs, the filters and user copies.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "devkit/util.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

class UtilMemory : public HostTest {};

// The copy has to suit the direction of the overlap. For {2, 0, 6} a simple forward loop would
// read bytes it had already overwritten and give "0101010189"; for {0, 2, 6} a backward loop would
// give "6767676789".
TEST_F(UtilMemory, MemmoveCopiesOverlapsInBothDirections) {
    struct Case {
        size_t dst, src, n;
        const char *want;
    };
    const Case cases[] = {
        {2, 0, 6, "0101234589"},  // destination above the source
        {0, 2, 6, "2345676789"},  // destination below the source
        {3, 3, 4, "0123456789"},
        {1, 0, 0, "0123456789"},
        {0, 5, 5, "5678956789"},  // adjacent, no overlap
    };
    for (const Case &c : cases) {
        // Built anew for each case. The offsets stay within the ten digits, so the terminating
        // zero is never overwritten and the string compare is valid.
        char buf[] = "0123456789";
        // The return value is the destination, also when nothing is copied.
        EXPECT_EQ(kqtx_memmove(buf + c.dst, buf + c.src, c.n), buf + c.dst);
        EXPECT_STREQ(buf, c.want) << c.dst << " <- " << c.src << " x" << c.n;
    }
}

class UtilTokenizer : public HostTest {};

// Runs the tokenizer to the end of a text and returns the pieces. The tokenizer writes into its
// input, so it gets a private copy, and the pieces are stored as strings because that copy ends
// with this function.
std::vector<std::string> tokens(const char *text, const char *delims) {
    std::string copy(text);
    std::vector<char> buf(copy.begin(), copy.end());
    // The range copied from the string leaves out its terminating zero, which the tokenizer needs.
    buf.push_back('\0');
    std::vector<std::string> out;
    char *pos = nullptr;
    // The first call passes the text, later ones null; pos alone carries the place between calls.
    for (char *t = qtx_strtok_r(buf.data(), delims, &pos); t; t = qtx_strtok_r(nullptr, delims, &pos))
        out.push_back(t);
    // Once exhausted it stays exhausted.
    EXPECT_EQ(qtx_strtok_r(nullptr, delims, &pos), nullptr);
    return out;
}

TEST_F(UtilTokenizer, SplitsOnAnyDelimiterAndSkipsEmptyFields) {
    struct Case {
        const char *text, *delims;
        std::vector<std::string> want;
    };
    // Runs of delimiters count as one, also at both ends, so empty fields never appear. With no
    // delimiters the whole text is a single token.
    const Case cases[] = {
        {",,a,,b,", ",", {"a", "b"}},
        {"a", ",", {"a"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"key=v1 v2\tv3", " \t", {"key=v1", "v2", "v3"}},
        {"a,b", "", {"a,b"}},
    };
    for (const Case &c : cases) EXPECT_EQ(tokens(c.text, c.delims), c.want) << '"' << c.text << '"';
}

// No memory is allocated: tokens point into the caller's text. The comma at index 2 becomes a zero
// and pos moves to index 3, just past it.
TEST_F(UtilTokenizer, TokensAreCutInPlace) {
    char text[] = "ab,cd";
    char *pos = nullptr;
    char *first = qtx_strtok_r(text, ",", &pos);
    EXPECT_EQ(first, text);
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(pos, text + 3);
    EXPECT_EQ(qtx_strtok_r(nullptr, ",", &pos), text + 3);
    // The last token ends at the text's own zero, and pos stays on it instead of stepping past, so
    // a further call reads an empty string and not the memory behind it.
    EXPECT_EQ(pos, text + 5);  // the terminating zero
}

TEST_F(UtilTokenizer, SpanBreakAndChr) {
    const char *s = "aab-c";
    // Counts leading characters only: 'a', 'a' and 'b' are in the set and '-' ends the run. With
    // "b" alone the first character already ends it.
    EXPECT_EQ(qtx_strspn(s, "ab"), 3);
    EXPECT_EQ(qtx_strspn(s, "b"), 0);
    EXPECT_EQ(qtx_strspn(s, ""), 0);
    EXPECT_EQ(qtx_strspn("", "a"), 0);
    // The earliest match in the text wins, whatever the order of the set: '-' at index 3 comes
    // before 'c' at index 4.
    EXPECT_EQ(qtx_strpbrk(s, "c-"), s + 3);
    EXPECT_EQ(qtx_strpbrk(s, "xyz"), nullptr);
    EXPECT_EQ(qtx_strpbrk("", "a"), nullptr);
    EXPECT_EQ(qtx_strchr(s, 'b'), s + 2);
    EXPECT_EQ(qtx_strchr(s, 'z'), nullptr);
    // Searching for zero finds the terminator and does not return null.
    EXPECT_EQ(qtx_strchr(s, 0), s + 5);
}

// The digit count tells a parsed zero from no number at all, since the value is 0 in both cases.
// It covers leading zeros too, so "007," gives 7 with 3 digits and a caller can step over exactly
// the text that was read.
TEST_F(UtilTokenizer, ParseDecimal) {
    struct Case {
        const char *text;
        u32 value, digits;
    };
    const Case cases[] = {
        {"42x", 42, 2},
        {"x42", 0, 0},
        {"", 0, 0},
        {"007,", 7, 3},
        {"4294967295", 0xFFFFFFFFu, 10},
        // Too large for 32 bits: held at the largest value, every digit still counted.
        {"4294967296", 0xFFFFFFFFu, 10},
        {"99999999999999999999999:1", 0xFFFFFFFFu, 23},
    };
    for (const Case &c : cases) {
        // A value no case expects, so the count must also be written when there are no digits.
        u32 digits = 99;
        EXPECT_EQ(qtx_parse_decimal(c.text, &digits), c.value) << c.text;
        EXPECT_EQ(digits, c.digits) << c.text;
    }
}

// The map starts zeroed for each test. Its extra last word is filled with zeros or ones, whichever
// would reveal a stray access.
class UtilBitmap : public HostTest {
  protected:
    static constexpr u32 kBits = 128;
    u32 map[kBits / 32 + 1] = {};  // one word beyond, which no call may touch

    bool bit(const u32 *m, u32 n) { return m[n / 32] >> (n % 32) & 1; }
    // Sets {start, length} runs one bit at a time, so the input of a test does not depend on the
    // range functions. It only adds bits and never clears the map.
    void set_bits(std::initializer_list<std::pair<u32, u32>> runs) {
        for (auto [start, len] : runs)
            for (u32 i = start; i < start + len; ++i) map[i / 32] |= 1u << (i % 32);
    }
};

TEST_F(UtilBitmap, SetRangeSpansWordBoundaries) {
    // Bits 30 to 33: the top two bits of word 0 and the lowest two of word 1.
    qtx_bitmap_set_range(map, 30, 4);
    EXPECT_EQ(map[0], 0xC0000000u);
    EXPECT_EQ(map[1], 0x3u);
    EXPECT_EQ(map[2], 0u);
}

TEST_F(UtilBitmap, RangesSetClearAndTest) {
    // Covers an empty range, single bits on both sides of word limits, a whole word, a range over
    // three words (5 to 78), all but the two end bits, the full map and its last word.
    const std::pair<u32, u32> ranges[] = {{0, 0}, {0, 1}, {31, 1}, {32, 32}, {5, 74}, {1, 126}, {0, 128}, {96, 32}};
    for (auto [start, len] : ranges) {
        SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(len));
        auto inside = [&](u32 n) { return n >= start && n < start + len; };

        memset(map, 0, sizeof map);
        qtx_bitmap_set_range(map, start, len);
        for (u32 n = 0; n < kBits; ++n) ASSERT_EQ(bit(map, n), inside(n)) << "bit " << n;
        // The guard word is zero in this half, which reveals a stray set; in the second half it is
        // all ones, which reveals a stray clear.
        EXPECT_EQ(map[kBits / 32], 0u);
        EXPECT_TRUE(qtx_bitmap_range_is_set(map, start, len));
        // An empty range counts as both set and clear; any other range of set bits is not clear.
        EXPECT_EQ(qtx_bitmap_range_is_clear(map, start, len), len == 0);
        if (start > 0) {
            // Widening the range by one clear bit must turn the answer, which catches a wrong mask
            // at the low end. The check after the next condition does the same at the high end.
            EXPECT_FALSE(qtx_bitmap_range_is_set(map, start - 1, len + 1));
            EXPECT_TRUE(qtx_bitmap_range_is_clear(map, 0, start));
        }
        // Skipped when the range reaches bit 127, because one bit more would read the guard word.
        if (start + len < kBits) {
            EXPECT_FALSE(qtx_bitmap_range_is_set(map, start, len + 1));
        }
        EXPECT_TRUE(qtx_bitmap_range_is_clear(map, start + len, kBits - start - len));

        memset(map, 0xFF, sizeof map);
        qtx_bitmap_clear_range(map, start, len);
        for (u32 n = 0; n < kBits; ++n) ASSERT_EQ(bit(map, n), !inside(n)) << "bit " << n;
        EXPECT_EQ(map[kBits / 32], 0xFFFFFFFFu);
        EXPECT_TRUE(qtx_bitmap_range_is_clear(map, start, len));
        EXPECT_EQ(qtx_bitmap_range_is_set(map, start, len), len == 0);
    }
}

TEST_F(UtilBitmap, SetRunLength) {
    // Gives runs 3 to 4, 20 to 69 and 100 to 127; the second crosses the word limits at 32 and 64.
    set_bits({{3, 2}, {20, 50}, {100, 28}});
    map[kBits / 32] = 0xFFFFFFFFu;  // past the end: must not lengthen a run
    struct Case {
        u32 start, end, limit, want;
    };
    // The result is the shortest of three: the run itself, the limit, and the distance to end,
    // which is exclusive. From 20 with end 40 that is 20, although the run has 50 bits. A start at
    // or beyond end gives 0.
    const Case cases[] = {
        {3, kBits, 100, 2},    // stops at the first clear bit
        {5, kBits, 100, 0},    // starts on a clear bit
        {20, kBits, 100, 50},  // across two word boundaries
        {20, kBits, 13, 13},   // held to the limit
        {25, kBits, 0, 0},
        {20, 40, 100, 20},     // held to the end of the bitmap
        {100, kBits, 100, 28}, // the run reaches the end
        {127, kBits, 5, 1},
        {kBits, kBits, 5, 0},
        {70, 60, 5, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qtx_bitmap_set_run_length(map, c.start, c.end, c.limit), c.want)
            << c.start << " end " << c.end << " limit " << c.limit;
}

TEST_F(UtilBitmap, FindNextSet) {
    // All ones means that no bit was found; it cannot be confused with a bit number of this map.
    EXPECT_EQ(qtx_bitmap_find_next_set(map, 0, kBits), 0xFFFFFFFFu);
    set_bits({{3, 1}, {70, 1}});
    map[kBits / 32] = 0xFFFFFFFFu;
    struct Case {
        u32 start, end, want;
    };
    // The start is included and the end is not: searching from 4 finds bit 70 with end 71, but
    // nothing with end 70.
    const Case cases[] = {
        {0, kBits, 3},   {3, kBits, 3},  {4, kBits, 70}, {64, kBits, 70},
        {70, kBits, 70}, {71, kBits, 0xFFFFFFFFu},        // nothing up to the end; the word past it is not read
        {4, 70, 0xFFFFFFFFu}, {4, 71, 70}, {kBits, kBits, 0xFFFFFFFFu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qtx_bitmap_find_next_set(map, c.start, c.end), c.want) << c.start << " end " << c.end;
}

class UtilUuid : public HostTest {};

TEST_F(UtilUuid, UnparseGivesTheGroupedLowerCaseText) {
    struct Case {
        u8 first;
        u8 step;
        const char *want;
    };
    // Byte i is first + step * i, cut to 8 bits. Adding 0xEF is the same as taking away 0x11, so
    // the second row counts down: FF, EE, DD and so on. The text follows byte order, without
    // swapping inside the groups.
    const Case cases[] = {
        {0x00, 0x11, "00112233-4455-6677-8899-aabbccddeeff"},
        {0xFF, 0xEF, "ffeeddcc-bbaa-9988-7766-554433221100"},
    };
    for (const Case &c : cases) {
        qtx_uuid u;
        for (int i = 0; i < 16; ++i) u.b[i] = (u8)(c.first + c.step * i);
        char text[QTX_UUID_TEXT_LEN + 4];
        memset(text, '#', sizeof text);
        qtx_uuid_unparse(&u, text);
        EXPECT_STREQ(text, c.want);
        // The mark right after the text is intact, so QTX_UUID_TEXT_LEN includes the terminating
        // zero and a buffer of that size is enough.
        EXPECT_EQ(text[QTX_UUID_TEXT_LEN], '#');
    }
}

TEST_F(UtilUuid, CopyCompareClearAndNull) {
    qtx_uuid a, b;
    for (int i = 0; i < 16; ++i) a.b[i] = (u8)(i + 1);
    // Filled with a value that a does not contain, so a byte the copy missed would make the
    // compare fail.
    memset(&b, 0xAA, sizeof b);
    qtx_uuid_copy(&b, &a);
    EXPECT_EQ(qtx_uuid_compare(&a, &b), 0);
    EXPECT_FALSE(qtx_uuid_is_null(&a));
    // Only the last byte differs now, so the compare has to go through all 16, and its sign has to
    // follow which side is larger. The null check gets the same treatment at the end.
    b.b[15] = 0;
    EXPECT_GT(qtx_uuid_compare(&a, &b), 0);
    EXPECT_LT(qtx_uuid_compare(&b, &a), 0);
    qtx_uuid_clear(&b);
    EXPECT_TRUE(qtx_uuid_is_null(&b));
    b.b[15] = 1;
    EXPECT_FALSE(qtx_uuid_is_null(&b));
}

class UtilFilter : public HostTest {};

TEST_F(UtilFilter, RoundShift) {
    struct Case {
        i32 x, s, want;
    };
    // Half of the divisor is added before the shift, so halves go up: 8 / 16 becomes 1, but -8 /
    // 16 becomes 0 and -9 / 16 becomes -1. INT_MAX by 1 gives 2^30, which needs a sum wider than
    // 32 bits. A negative shift returns the input, and shifts of 32 or more give 0.
    const Case cases[] = {
        {25, 0, 25},           {-7, 0, -7},            {5, -3, 5},
        {7, 4, 0},             {8, 4, 1},              {24, 4, 2},
        {-8, 4, 0},            {-9, 4, -1},            {INT_MAX, 1, 1 << 30},
        {INT_MIN, 1, -(1 << 30)}, {INT_MAX, 31, 1},    {INT_MIN, 31, -1},
        {INT_MAX, 32, 0},      {INT_MIN, 32, 0},       {5, 65535, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(qtx_round_shift(c.x, c.s), c.want) << c.x << " >> " << c.s;
}

TEST_F(UtilFilter, EmaRisesTowardAConstantInput) {
    qtx_ema a;
    qtx_ema_init(&a, 4, 4);
    std::vector<i32> got;
    for (int i = 0; i < 5; ++i) got.push_back(qtx_ema_update(&a, 100));
    // The accumulator holds the average times 16 and moves a quarter of the way to 1600 each time,
    // cut to a whole number: 400, 700, 925, 1093, 1219. The rounding shift by 4 turns these into
    // the listed values.
    EXPECT_EQ(got, (std::vector<i32>{25, 44, 58, 68, 76}));
    EXPECT_EQ(a.value, 76);
    EXPECT_EQ(a.accum, 1219);
    for (int i = 0; i < 100; ++i) qtx_ema_update(&a, 100);
    // A range, not exactly 100: steps are cut to whole numbers, so the accumulator can stop a
    // little short of its target.
    EXPECT_GE(a.value, 99);
    EXPECT_LE(a.value, 100);
}

TEST_F(UtilFilter, EmaEdgeWeightsAndShifts) {
    struct Case {
        u16 weight, shift;
        i32 x;
        std::vector<i32> want;
    };
    // In the first row the value goes 5, then 5 + 5 / 2 = 7, then 7 + 3 / 2 = 8. Shifts of 32 or
    // more leave a value of 0, as in the rounding shift.
    const Case cases[] = {
        {2, 0, 10, {5, 7, 8}},              // no shift: no rounding term
        {0, 4, 100, {0, 0}},                // no weight: refused, the value stays
        {1, 4, INT_MAX, {1 << 27, 1 << 27}}, // the accumulator holds at its top
        {1, 4, INT_MIN, {-(1 << 27), -(1 << 27)}},
        {3, 31, -5, {-1, -1}},             // held at the bottom: -2^31 scaled by 2^-31
        {2, 40, 1000, {0, 0}},
        {2, 65535, -1000, {0}},
    };
    for (const Case &c : cases) {
        qtx_ema a;
        qtx_ema_init(&a, c.weight, c.shift);
        std::vector<i32> got;
        // The number of updates is the length of the expected list.
        for (size_t i = 0; i < c.want.size(); ++i) got.push_back(qtx_ema_update(&a, c.x));
        EXPECT_EQ(got, c.want) << "N " << c.weight << " S " << c.shift << " x " << c.x;
        EXPECT_EQ(a.value, c.want.back());
    }
}

TEST_F(UtilFilter, RingAverageOverTheLastSamples) {
    // Heap use is compared with this starting figure, so allocations made earlier do not matter.
    const size_t allocations = hostctl::heap_allocations_in_use();
    qtx_ring_avg r;
    ASSERT_NE(qtx_ring_avg_init(&r, 4, 0), 0);
    EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations + 1);
    std::vector<u64> got;
    for (u64 x : {4, 8, 12, 16, 20, 20}) got.push_back(qtx_ring_avg_push(&r, x));
    // The divisor is the full size from the first sample on, so empty places count as zero: 4 / 4
    // = 1, then 12 / 4 = 3. Once full, the oldest sample drops out: 8 + 12 + 16 + 20 = 56 gives
    // 14.
    EXPECT_EQ(got, (std::vector<u64>{1, 3, 6, 10, 14, 17}));  // 20 replaces 4, then 8
    EXPECT_EQ(qtx_ring_avg_value(&r), 17u);

    qtx_ring_avg_reset(&r);
    EXPECT_EQ(qtx_ring_avg_value(&r), 0u);
    EXPECT_EQ(qtx_ring_avg_push(&r, 40), 10u);  // the old samples are gone too
    // Three zeros fill the rest of the ring, and the fourth pushes out the 40, bringing the
    // average back to exactly 0.
    for (int i = 0; i < 3; ++i) qtx_ring_avg_push(&r, 0);
    EXPECT_EQ(qtx_ring_avg_push(&r, 0), 0u);

    qtx_ring_avg_free(&r);
    EXPECT_EQ(r.samples, nullptr);
    EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations);
    // Freeing twice is allowed; the first call left samples null.
    qtx_ring_avg_free(&r);
}

TEST_F(UtilFilter, RingAverageShifts) {
    struct Case {
        u16 count, shift;
        u64 x;
        std::vector<u64> want;
    };
    // Each sample is shifted up and divided by the count before it is added, and the sum is
    // shifted down on return. In the third row 2^63 / 2 = 2^62, and two of these give 2^63, which
    // shifts down to 1; adding before dividing would have wrapped to 0.
    const Case cases[] = {
        {4, 2, 1, {0, 0, 0, 1, 1}},    // the scaled sum keeps the fractions
        {1, 0, 7, {7, 7}},
        {2, 63, 3, {0, 1}},            // 3 << 63 wraps to 2^63, like any unsigned value
        {2, 64, 5, {0, 0}},
        {2, 65535, 5, {0}},
    };
    for (const Case &c : cases) {
        qtx_ring_avg r;
        ASSERT_NE(qtx_ring_avg_init(&r, c.count, c.shift), 0);
        std::vector<u64> got;
        for (size_t i = 0; i < c.want.size(); ++i) got.push_back(qtx_ring_avg_push(&r, c.x));
        EXPECT_EQ(got, c.want) << "count " << c.count << " shift " << c.shift;
        qtx_ring_avg_free(&r);
    }
}

// A failed init returns 0 and leaves a ring that can still be pushed to, reset and freed, so
// callers may go on without an average. A push then gives 0.
TEST_F(UtilFilter, RingAverageRefusesNoSamplesAndSurvivesNoMemory) {
    const size_t allocations = hostctl::heap_allocations_in_use();
    qtx_ring_avg r;
    EXPECT_EQ(qtx_ring_avg_init(&r, 0, 0), 0);
    EXPECT_EQ(r.samples, nullptr);
    EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations);
    EXPECT_EQ(qtx_ring_avg_push(&r, 9), 0u);
    qtx_ring_avg_reset(&r);
    qtx_ring_avg_free(&r);

    // Makes the allocation inside the next init fail.
    hostctl::heap_fail(0, 1);
    EXPECT_EQ(qtx_ring_avg_init(&r, 8, 1), 0);
    EXPECT_EQ(r.samples, nullptr);
    EXPECT_EQ(qtx_ring_avg_push(&r, 9), 0u);
    qtx_ring_avg_free(&r);
    EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations);
}

TEST_F(UtilFilter, RateLineSlope) {
    qtx_rate_line l;
    // Only the differences are kept: 20 - 10 and 300 - 100.
    qtx_rate_line_init(&l, 10, 20, 100, 300);
    EXPECT_EQ(l.dx, 10u);
    EXPECT_EQ(l.dy, 200u);
    EXPECT_EQ(l.slope, 0u);
    EXPECT_EQ(qtx_rate_line_slope(&l, 10, 50), 0u);  // at the reference point: no slope yet
    // The slope is (dy - y) / (dx - x), here (200 - 100) / (10 - 5) = 20. When x equals dx the
    // divisor would be zero, so the call returns the stored slope, which is 0 until a first one is
    // computed.
    EXPECT_EQ(qtx_rate_line_slope(&l, 5, 100), 20u);
    EXPECT_EQ(qtx_rate_line_slope(&l, 10, 7), 20u);  // the last slope stands
    EXPECT_EQ(qtx_rate_line_slope(&l, 8, 200), 0u);
    EXPECT_EQ(qtx_rate_line_slope(&l, 0, 0), 20u);
    EXPECT_EQ(l.slope, 20u);
}

class UtilUserCopy : public HostTest {};

// The return value is the number of bytes left uncopied, so 0 is success and a full failure gives
// the whole size.
TEST_F(UtilUserCopy, CopiesReportWhatWasNotCopied) {
    const char src[8] = "abcdefg";
    char user[8] = {};
    EXPECT_EQ(kqtx_copy_to_user(user, src, sizeof src), 0u);
    EXPECT_STREQ(user, "abcdefg");
    char back[8] = {};
    EXPECT_EQ(kqtx_copy_from_user(back, user, sizeof back), 0u);
    EXPECT_STREQ(back, "abcdefg");

    // Covers the next two copies, one in each direction. The null destination after them fails on
    // its own.
    hostctl::uaccess_fail(2);
    char untouched[8] = {};
    EXPECT_EQ(kqtx_copy_to_user(untouched, src, sizeof src), sizeof src);
    EXPECT_EQ(kqtx_copy_from_user(untouched, user, sizeof untouched), sizeof untouched);
    EXPECT_EQ(untouched[0], 0);
    EXPECT_EQ(kqtx_copy_to_user(nullptr, src, 4), 4u);
}

TEST_F(UtilUserCopy, PutUserWritesExactlyItsWidth) {
    struct Case {
        int width;
        int (*put)(void *);
    };
    const Case cases[] = {
        {8, [](void *p) { return kqtx_put_user_64(0x0102030405060708ull, p); }},
        {4, [](void *p) { return kqtx_put_user_32(0x01020304u, p); }},
        {2, [](void *p) { return kqtx_put_user_16(0x0102, p); }},
        {1, [](void *p) { return kqtx_put_user_8(0x01, p); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        // Room for the widest value with one guard byte on each side. Starting at index 1 also
        // makes the wider writes unaligned.
        unsigned char user[10];
        memset(user, 0xEE, sizeof user);
        EXPECT_EQ(c.put(user + 1), 0);
        EXPECT_EQ(user[0], 0xEE);
        for (int i = 0; i < c.width; ++i) EXPECT_EQ(user[1 + i], c.width - i) << "byte " << i;  // little-endian
        EXPECT_EQ(user[1 + c.width], 0xEE);

        memset(user, 0xEE, sizeof user);
        hostctl::uaccess_fail(1);
        EXPECT_EQ(c.put(user + 1), -EFAULT);
        // A failed put must not leave part of the value behind.
        for (unsigned char b : user) EXPECT_EQ(b, 0xEE);
        // The forced failure was used up by the call before, so this error comes from the null
        // address itself.
        EXPECT_EQ(c.put(nullptr), -EFAULT);
    }
}

}  // namespace
