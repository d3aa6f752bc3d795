// The LEB map, erase-count and LEB query commands from a separate process through dev/zpn0 of a
// probed model board: the map read, replaced while no store runs and refused while one is
// attached, erase counts and counters for counts at, below and far past the LEB count, groom
// requests with and without a store, and the geometry and address queries against the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "board_control.h"
#include "channel/geom.h"
#include "channel/mapstore/mapstore.h"

namespace lebctl {
namespace {

constexpr u32 kLocation = NEXORA_IOCTL_QUERY_LEBMAP_LOCATION;
constexpr u32 kPresent = NEXORA_IOCTL_QUERY_LEBMAP_PRESENT;
constexpr u32 kEntry = NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY;
constexpr u32 kSetMap = NEXORA_IOCTL_SET_LEB_MAP;
constexpr u32 kSetCounts = NEXORA_IOCTL_SET_ERASE_COUNTS;

std::vector<u8> from_hex(const std::string &h) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A user part of the map no two bytes of which are alike in a row.
std::vector<u8> image_pattern(u8 salt) {
    std::vector<u8> b(ZPN_LEBMAP_IMAGE_SIZE);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<u8>(i * 7 + (i >> 8) + salt);
    return b;
}

class LebControlTest : public lebctl::BoardControlTest {
  protected:
    std::vector<u8> stored_image() {
        std::vector<u8> b(ZPN_LEBMAP_IMAGE_SIZE);
        EXPECT_EQ(qtx_lebmap_get_image(chan(), b.data()), 0);
        return b;
    }
    // The copy's erase block and used pages, as the location query gives them.
    std::pair<u16, u32> location(session &s, u8 copy) {
        s.clear();
        s.put(0, {copy});
        EXPECT_EQ(s.send(kLocation), kOk);
        return {s.r16(2), s.r32(4)};
    }
    std::string set_counts(session &s, u16 first, u16 last, u32 count) {
        s.clear();
        s.w16(4, first);
        s.w16(6, last);
        s.w32(8, count);
        return s.send(kSetCounts);
    }
    std::string set_map(session &s, const std::vector<u8> &image) {
        s.clear();
        s.put(0, image);
        return s.send(kSetMap);
    }
    std::string map_entry(session &s, u32 leb) {
        s.clear();
        s.w32(4, leb);
        return s.send(kEntry);
    }
};

// A blank board has no stored map: attach is disabled and the map is not persisted. Replacing
// the user part writes both copies; the map entries and the usable count see the copies' blocks,
// and the replaced map is the one a restart finds.
TEST_F(LebControlTest, TheMapIsReadAndReplacedWhileNoStoreRunsAndARestartFindsIt) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    ASSERT_EQ(dev_->attach_disabled, 1) << "no map on a blank board";
    auto c = open_client();
    session s{*c};
    const u32 n = lebs();
    ASSERT_GT(n, 4u);

    s.clear();
    EXPECT_EQ(s.send(kPresent), kOk);
    EXPECT_EQ(s.r32(4), 0u) << "not persisted";
    s.w32(0, 1);
    EXPECT_EQ(s.send(kPresent), failed_with(EINVAL)) << "no second channel";
    for (u8 copy : {0, 1}) EXPECT_EQ(location(s, copy).first, QTX_LEB_NONE) << "copy " << int(copy);
    s.clear();
    s.put(0, {2});
    EXPECT_EQ(s.send(kLocation), failed_with(EINVAL));

    const std::vector<u8> image = image_pattern(3);
    ASSERT_EQ(set_map(s, image), kOk);
    EXPECT_EQ(stored_image(), image);
    s.clear();
    EXPECT_EQ(s.send(kPresent), kOk);
    EXPECT_EQ(s.r32(4), 1u) << "persisted";
    const auto [eb0, pages0] = location(s, 0);
    const auto [eb1, pages1] = location(s, 1);
    ASSERT_LT(eb0, n);
    ASSERT_LT(eb1, n);
    EXPECT_NE(eb0, eb1);
    EXPECT_GT(pages0, 0u);
    EXPECT_GT(pages1, 0u);

    // The copies' blocks are the map's own; every other block is in service.
    for (u32 leb : {0u, 1u, 2u, 3u, u32{eb0}, u32{eb1}, n / 2, n - 1}) {
        ASSERT_EQ(map_entry(s, leb), kOk) << leb;
        EXPECT_EQ(s.r32(8), leb == eb0 || leb == eb1 ? u32{QTX_LEB_MAP_COPY} : u32{QTX_LEB_IN_SERVICE}) << leb;
        const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan(), static_cast<u16>(leb));
        EXPECT_EQ(s.bytes(16, 64), hex_bytes({reinterpret_cast<const u8 *>(rec->chip_mask),
                                              reinterpret_cast<const u8 *>(rec->chip_mask) + 64}))
            << leb;
        EXPECT_EQ(s.bytes(80, 32), hex_bytes({reinterpret_cast<const u8 *>(rec->parity_pad),
                                              reinterpret_cast<const u8 *>(rec->parity_pad) + 32}))
            << leb;
    }
    EXPECT_NE(s.r32(16), 0u) << "a chip mask of the model's pads";
    for (u32 leb : {n, 0xFFFFu}) {
        EXPECT_EQ(map_entry(s, leb), failed_with(EINVAL));
        EXPECT_TRUE(logged("Invalid LEB " + dec(leb) + " passed in (" + dec(n) + " blocks)"));
    }
    s.clear();
    s.w32(0, 1);
    EXPECT_EQ(s.send(kEntry), failed_with(EINVAL));
    EXPECT_TRUE(logged("Channel number too high"));

    // Usable blocks of a range: the range ends at the last LEB, however far the count reaches.
    const struct {
        u32 first, count, usable;
    } ranges[] = {{0, n, n - 2}, {0, 0xFFFFFFFFu, n - 2}, {2, 1, 1}, {n - 1, 5, 1}, {0, 0, 0}};
    for (const auto &r : ranges) {
        s.clear();
        s.w32(4, r.first);
        s.w32(8, r.count);
        s.w32(12, 0xEEEEEEEE);
        if (r.first == 2 && (eb0 == 2 || eb1 == 2)) continue;
        EXPECT_EQ(s.send(NEXORA_IOCTL_COUNT_GOOD_LEBS), kOk) << r.first << "+" << r.count;
        EXPECT_EQ(s.r32(12), r.usable) << r.first << "+" << r.count;
    }
    s.clear();
    s.w32(4, n);
    s.w32(8, 1);
    EXPECT_EQ(s.send(NEXORA_IOCTL_COUNT_GOOD_LEBS), failed_with(EINVAL));

    // Forgetting the copies' places leaves the map not persisted until it is written again.
    s.clear();
    EXPECT_EQ(s.send(NEXORA_IOCTL_LEBMAP_RESET_LOCATIONS), kOk);
    EXPECT_EQ(s.send(kPresent), kOk);
    EXPECT_EQ(s.r32(4), 0u);
    EXPECT_EQ(location(s, 0).first, QTX_LEB_NONE);
    const std::vector<u8> second = image_pattern(91);
    ASSERT_EQ(set_map(s, second), kOk);
    c.reset();

    ASSERT_NE(replug(), nullptr);
    EXPECT_EQ(dev_->attach_disabled, 0) << "the map was found";
    EXPECT_EQ(stored_image(), second);
    auto c2 = open_client();
    session s2{*c2};
    s2.clear();
    EXPECT_EQ(s2.send(kPresent), kOk);
    EXPECT_EQ(s2.r32(4), 1u);
}

// Erase counts and counters: the header carries the LEB count, min(asked, LEB count) entries
// follow, nothing is written past them and no allocation is larger than that answer, whatever
// the count asked for. The counts are written back around a format only while attach is
// disabled, over a range of LEBs checked against the count.
TEST_F(LebControlTest, EraseCountsAndCountersForCountsAtBelowAndFarPastTheLebCount) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    ASSERT_EQ(dev_->attach_disabled, 1);
    auto c = open_client();
    session s{*c};
    const u32 n = lebs();

    EXPECT_EQ(set_counts(s, 0xFFFF, 0xFFFF, 9), kOk) << "every LEB";
    for (u32 l = 0; l < n; l++) EXPECT_EQ(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count, 9u) << l;
    const std::vector<u32> own = {0, 1, 2, n / 2, n - 2, n - 1};
    for (u32 l : own) ASSERT_EQ(set_counts(s, static_cast<u16>(l), static_cast<u16>(l), 100 + l), kOk) << l;
    auto count_of = [&](u32 l) { return std::find(own.begin(), own.end(), l) != own.end() ? 100 + l : 9u; };
    const struct {
        u32 first, last;
    } refused[] = {{3, 2}, {0, n}, {n, n}, {n, 0xFFFF}};
    for (const auto &r : refused) {
        EXPECT_EQ(set_counts(s, static_cast<u16>(r.first), static_cast<u16>(r.last), 1), failed_with(EINVAL))
            << r.first << "-" << r.last;
    }
    for (u32 l = 0; l < n; l++) ASSERT_EQ(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count, count_of(l)) << l;
    for (u32 l = 0; l < n; l++)
        for (u32 b = 0; b < 8; b++)
            __atomic_store_n(&qtx_chan_eb_info(chan(), static_cast<u16>(l))->read_count[b], 1000 * l + b, __ATOMIC_SEQ_CST);

    const struct {
        const char *what;
        u32 code, width;
        std::function<u32(u32 leb, u32 word)> value;
    } kinds[] = {
        {"erase counts", NEXORA_IOCTL_GET_ERASE_COUNTS, 1, [&](u32 l, u32) { return count_of(l); }},
        {"counters", NEXORA_IOCTL_GET_LEB_COUNTERS, 8, [](u32 l, u32 w) { return 1000 * l + w; }},
    };
    const std::vector<u8> sentinel(64, 0xEE);
    const std::vector<u8> stale(4 * 8, 0xEE);
    // 65,536 LEBs of counters fill half of the client's buffer; 2^32 - 1 are far more than it holds.
    for (const auto &k : kinds)
        for (u32 asked : {0u, 1u, n - 1, n, n + 1, n + 2, 65536u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::string(k.what) + ", " + dec(asked) + " asked");
            const u32 entries = std::min(asked, n);
            const u32 entry_bytes = 4 * k.width;
            const u32 end = 16 + entry_bytes * entries;
            const bool fits = asked != 0xFFFFFFFFu;
            const u32 asked_end = fits ? 16 + entry_bytes * asked : 0;
            s.clear();
            s.w32(4, asked);
            s.w32(12, 0x5A5A5A5A);
            // What the caller's buffer held in the entries past the LEBs: the first, the last and
            // one between; and a sentinel past the entries it asked for.
            if (fits) {
                for (u32 e : {n, (n + asked) / 2, asked - 1})
                    if (e >= n && e < asked) s.put(16 + entry_bytes * e, {stale.begin(), stale.begin() + entry_bytes});
                s.put(asked_end, sentinel);
            }
            // Nothing the driver asks of its heap meanwhile comes near an answer for 65,536 LEBs.
            const size_t answer = 16 + size_t{4} * k.width * n;
            hostctl::heap_largest_reset();
            // A count past the caller's buffer meets its end: the entries the buffer has are
            // written all the same.
            ASSERT_EQ(s.send(k.code), fits ? kOk : failed_with(EFAULT));
            EXPECT_LE(hostctl::heap_largest_request(), std::max<size_t>(answer, 64 * 1024));
            EXPECT_EQ(s.r32(4), asked);
            EXPECT_EQ(s.r32(8), n) << "the true LEB count";
            EXPECT_EQ(s.r32(12), 0x5A5A5A5Au) << "left as passed";
            const std::vector<u8> got = from_hex(s.bytes(16, end - 16));
            ASSERT_EQ(got.size(), end - 16u);
            for (u32 l = 0; l < entries; l++)
                for (u32 w = 0; w < k.width; w++) {
                    u32 v;
                    std::memcpy(&v, got.data() + 4 * (k.width * l + w), 4);
                    ASSERT_EQ(v, k.value(l, w)) << l << "." << w;
                }
            if (!fits) continue;
            for (u32 e : {n, (n + asked) / 2, asked - 1}) {
                if (e >= n && e < asked) {
                    EXPECT_EQ(s.bytes(16 + entry_bytes * e, entry_bytes), std::string(2 * entry_bytes, '0'))
                        << "entry " << e << " past the LEBs is zero";
                }
            }
            EXPECT_EQ(s.bytes(asked_end, 64), hex_bytes(sentinel)) << "nothing past the entries asked for";
        }
    s.clear();
    s.w32(0, 1);
    EXPECT_EQ(s.send(NEXORA_IOCTL_GET_ERASE_COUNTS), failed_with(EINVAL)) << "no second channel";
}

// The page geometry of a LEB against the model's: two banks of seven data pads and a parity pad
// on two planes of 4,096-byte pages, 128 pages to a block; and the address conversions, each the
// inverse of its partner.
TEST_F(LebControlTest, LebGeometryAndAddressQueriesMatchTheModel) {
    load(false);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    const u32 n = lebs();
    constexpr u16 kLeb = 3;
    constexpr u32 kBanks = 2, kPagesPerBlock = 128, kPlanes = 2, kDataPads = 7, kPadRaw = 4096 + 224;
    // A page's raw bytes are the whole ECC chunks its data pads' pages hold on both planes.
    const u32 chunk = chan()->geom.ecc_chunk_size, chunk_raw = chan()->geom.ecc_chunk_size_raw;
    const u32 page_chunks = kPlanes * kDataPads * kPadRaw / chunk_raw;

    s.clear();
    s.w32(0, kLeb);
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_LEB_PAGES), kOk);
    const u32 pages = s.r16(2);
    const u32 usable = s.r32(4), populated = s.r32(8);
    EXPECT_EQ(pages, kBanks * kPagesPerBlock);
    s.clear();
    s.w32(0, n);
    EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_LEB_PAGES), failed_with(EINVAL));

    // Every page of a fresh LEB holds the same: it starts where the data of the pages before it
    // ends, and its data and raw bytes are split over the two planes.
    const u32 page_bytes = page_chunks * chunk;
    EXPECT_EQ(usable, pages * page_bytes);
    EXPECT_EQ(populated, pages * page_chunks * chunk_raw);
    for (u32 p : {0u, 1u, 2u, 3u, pages / 2, pages - 2, pages - 1}) {
        s.clear();
        s.w16(0, kLeb);
        s.w16(2, static_cast<u16>(p));
        ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_LEB_PHYS), kOk);
        EXPECT_EQ(s.r32(4), page_chunks * chunk_raw) << "page " << p;
        EXPECT_EQ(s.r32(8), p * page_bytes) << "page " << p;
        EXPECT_EQ(s.r32(12), page_bytes) << "page " << p;
        EXPECT_EQ(s.r32(16) + s.r32(20), page_bytes) << "page " << p;
        EXPECT_EQ(s.r32(24) + s.r32(28), page_chunks * chunk_raw) << "page " << p;
        EXPECT_GT(s.r32(16), 0u) << "plane 0";
        EXPECT_GT(s.r32(20), 0u) << "plane 1";
    }
    for (u32 leb : {n, 0xFFFFu}) {
        s.clear();
        s.w16(0, static_cast<u16>(leb));
        EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_LEB_PHYS), kOk);
        EXPECT_EQ(s.bytes(4, 28), std::string(56, 'f')) << leb;
    }

    // Log address -> page address -> log address, and the raw forms in between.
    constexpr u32 kDecode = NEXORA_IOCTL_ADDR_DECODE;
    for (u32 off : {0u, 1u, 4095u, 4096u, 57343u, 57344u, 100000u, usable - 1}) {
        SCOPED_TRACE("offset " + dec(off));
        const u64 log_addr = u64{off} | (u64{kLeb} << 32) | (u64{0x77} << 48);
        s.clear();
        s.w32(0, 1 | ZPN_DECODE_BIT_B | ZPN_DECODE_BIT_C);
        s.w64(8, log_addr);
        ASSERT_EQ(s.send(kDecode), kOk);
        const u64 page_addr = s.r64(16), raw_addr = s.r64(24);
        EXPECT_EQ(page_addr & 0xFFFF, kLeb);
        EXPECT_EQ(raw_addr & 0xFFFFFFFF, page_addr & 0xFFFFFFFF) << "same LEB and page";
        EXPECT_GE(raw_addr >> 32, page_addr >> 32) << "raw offset counts the ECC bytes too";
        s.clear();
        s.w32(0, 2 | ZPN_DECODE_BIT_A | ZPN_DECODE_BIT_C);
        s.w64(16, page_addr);
        ASSERT_EQ(s.send(kDecode), kOk);
        EXPECT_EQ(s.r64(8) & 0xFFFFFFFFFFFFull, log_addr & 0xFFFFFFFFFFFFull);
        EXPECT_EQ(s.r64(24), raw_addr);
        s.clear();
        s.w32(0, 3 | ZPN_DECODE_BIT_A | ZPN_DECODE_BIT_B);
        s.w64(24, raw_addr);
        ASSERT_EQ(s.send(kDecode), kOk);
        EXPECT_EQ(s.r64(8) & 0xFFFFFFFFFFFFull, log_addr & 0xFFFFFFFFFFFFull);
        EXPECT_EQ(s.r64(16), page_addr);
    }
    for (u32 mode : {0u, 4u}) {
        s.clear();
        s.w32(0, mode | ZPN_DECODE_BIT_A | ZPN_DECODE_BIT_B | ZPN_DECODE_BIT_C);
        s.w64(8, 0x1111);
        s.w64(16, 0x2222);
        s.w64(24, 0x3333);
        const std::string given = s.bytes(0, 32);
        EXPECT_EQ(s.send(kDecode), failed_with(EINVAL)) << mode;
        EXPECT_EQ(s.bytes(0, 32), given) << "nothing copied back";
    }

    // Advancing from the start of a page: the chip that holds the raw byte so many bytes on. The
    // bytes of a page row go round its usable pads (the parity pad among them) on plane 0, then
    // on plane 1, whose chips follow plane 0's.
    auto advance = [&](u16 leb, u32 offset, u32 count) {
        s.clear();
        s.w32(0, count);
        s.w32(8, offset);
        s.w16(12, leb);
        EXPECT_EQ(s.send(NEXORA_IOCTL_ADDR_ADVANCE), kOk);
        return std::pair<u32, u32>{s.r32(16), s.r32(20)};
    };
    s.clear();
    s.w16(0, kLeb);
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_LEB_PHYS), kOk);
    const u32 plane0_raw = s.r32(24);
    constexpr u32 kPads = kDataPads + 1;
    const struct {
        u32 count, chip;
    } steps[] = {{0, 0}, {1, 1}, {kPads - 1, kPads - 1}, {kPads, 0}, {kPads + 2, 2}, {plane0_raw, kPads}, {plane0_raw + 3, kPads + 3}};
    for (const auto &st : steps) EXPECT_EQ(advance(kLeb, 0, st.count), (std::pair<u32, u32>{st.chip, 0})) << st.count;
    EXPECT_EQ(advance(kLeb, usable, 0), (std::pair<u32, u32>{0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(advance(static_cast<u16>(n), 0, 0), (std::pair<u32, u32>{0xFFFFFFFF, 0xFFFFFFFF}));

    // Seeds: stored in the LEB's map record and read back; numbers past the records refused.
    s.clear();
    s.w16(0, kLeb);
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_SCRAMBLE_SEED), kOk);
    EXPECT_EQ(s.r16(2), qtx_lebmap_get_record(chan(), kLeb)->seed);
    s.w16(2, 0x1234);
    EXPECT_EQ(s.send(NEXORA_IOCTL_SET_SCRAMBLE_SEED), kOk);
    EXPECT_EQ(qtx_lebmap_get_record(chan(), kLeb)->seed, 0x1234);
    s.clear();
    s.w16(0, kLeb);
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_SCRAMBLE_SEED), kOk);
    EXPECT_EQ(s.r16(2), 0x1234);
    for (u32 code : {NEXORA_IOCTL_QUERY_SCRAMBLE_SEED, NEXORA_IOCTL_SET_SCRAMBLE_SEED}) {
        s.clear();
        s.w16(0, static_cast<u16>(n));
        EXPECT_EQ(s.send(code), failed_with(EINVAL)) << hex(code);
    }
}

}  // namespace
}  // namespace lebctl
