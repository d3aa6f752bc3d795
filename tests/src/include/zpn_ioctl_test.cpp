// The control protocol header: the code table as the dispatcher and the library read it, the
// record each code carries, and the records' layout in this build against the 32-bit build's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "channel/geom.h"
#include "store/io/atomic.h"
#include "zpn_layout.h"

namespace {

const zpn_code_info &info(uint32_t code) {
    const zpn_code_info *found = zpn_code_find(code);
    EXPECT_NE(found, nullptr) << std::hex << code;
    static const zpn_code_info none{};
    return found ? *found : none;
}

std::set<uint32_t> codes_with(uint8_t pass_bit) {
    std::set<uint32_t> out;
    for (const zpn_code_info &c : zpn_codes)
        if (c.pass & pass_bit) out.insert(c.code);
    return out;
}

// The lookup is by the whole code: the same number with another size, direction or type is a
// different command, which has no entry.
TEST(ZpnCodes, LookupTakesTheWholeCode) {
    EXPECT_EQ(zpn_lookup_faults(), 0);

    struct Case {
        uint32_t code;
        bool known;
    };
    const Case cases[] = {
        {NEXORA_IOCTL_GET_API_VERSION, true},
        {ZPN_IOC(ZPN_DIR_R, NEXORA_IOCTL_TYPE, 0x17, 4), false},   // other size
        {ZPN_IOC(ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x17, 8), false},  // other direction
        {ZPN_IOC(ZPN_DIR_R, ZPN_IOCTL_TYPE_W, 0x17, 8), false},    // other type
        {ZPN_IOC(ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xFB, 40), false}, // 'w' number under 'h'
        {NEXORA_IOCTL_UNHANDLED_FB, true},
        {zpn_codes[0].code, true},
        {zpn_codes[ZPN_CODE_COUNT - 1].code, true},
        {zpn_codes[0].code - 1, false},
        {zpn_codes[ZPN_CODE_COUNT - 1].code + 1, false},
        {0, false},
        {0xFFFFFFFFu, false},
    };
    for (const Case &c : cases) {
        const zpn_code_info *found = zpn_code_find(c.code);
        EXPECT_EQ(found != nullptr, c.known) << std::hex << c.code;
        if (found) {
            EXPECT_EQ(found->code, c.code);
        }
    }
}

// The dispatcher's lock-mode list, written out here from the list itself rather than from the
// table's modes column, so a slip in either shows.
TEST(ZpnCodes, LockModePassesExactlyItsList) {
    const std::set<uint32_t> lock = {
        0x40016860, 0x4010686E, 0x44206826, 0x80046800, 0x80086817, 0x8010689D, 0x80186810,
        0x80186820, 0x80306862, 0x80686861, 0x8080683F, 0x84006816, 0x84286832, 0xC0086833,
        0xC0286815, 0xC050681C, 0xC058681F, 0xC1186866, 0xC388681B,
    };
    const std::set<uint32_t> owner_only = {NEXORA_IOCTL_REG_READ, NEXORA_IOCTL_REG_WRITE};
    ASSERT_EQ(lock.size(), 19u);
    EXPECT_EQ(codes_with(ZPN_PASS_LOCK), lock);
    EXPECT_EQ(codes_with(ZPN_PASS_LOCK_OWNER), owner_only);
    for (const zpn_code_info &c : zpn_codes)
        EXPECT_FALSE((c.pass & ZPN_PASS_LOCK) && (c.pass & ZPN_PASS_LOCK_OWNER)) << c.name;
    EXPECT_STREQ(info(NEXORA_IOCTL_LOCK).name, "NEXORA_IOCTL_LOCK");
}

TEST(ZpnCodes, MinimalModePassesExactlyItsList) {
    const std::set<uint32_t> minimal = {
        0x40016860, 0x4008683A, 0x4010686E, 0x44206826, 0x50E06837, 0x80046800, 0x80086817,
        0x80086835, 0x8010681D, 0x8010681E, 0x8010689D, 0x80186810, 0x80186820, 0x80186892,
        0x80306862, 0x80486819, 0x80686861, 0x8080683F, 0x84006816, 0x84286832, 0xC0086811,
        0xC0086833, 0xC018682C, 0xC0286815, 0xC028682D, 0xC028682E, 0xC028682F, 0xC0286830,
        0xC02877FB, 0xC02877FC, 0xC058681F, 0xC0F06801, 0xC1186866, 0xC2086812, 0xC388681B,
        0xE2C06836,
    };
    ASSERT_EQ(minimal.size(), 36u);
    EXPECT_EQ(codes_with(ZPN_PASS_MINIMAL), minimal);
    // Passes the lock gate but not the minimal one: refused with the minimal-mode message when both hold.
    EXPECT_EQ(info(NEXORA_IOCTL_QUERY_LEB_LAYOUT).pass, ZPN_PASS_LOCK);
}

// Ten codes are answered by a handler that reads nothing, three by no handler at all; every other
// code has a handler of its own.
TEST(ZpnCodes, FixedAnswersAndUnhandledCodes) {
    struct Case {
        uint32_t code;
        uint8_t answer;
        int32_t result;
    };
    const Case cases[] = {
        {NEXORA_IOCTL_UNSUPPORTED_60, ZPN_FIXED, -22}, {NEXORA_IOCTL_UNSUPPORTED_8C, ZPN_FIXED, -22},
        {NEXORA_IOCTL_UNSUPPORTED_8E, ZPN_FIXED, -22}, {NEXORA_IOCTL_UNSUPPORTED_8A, ZPN_FIXED, -22},
        {NEXORA_IOCTL_UNSUPPORTED_94, ZPN_FIXED, -22}, {NEXORA_IOCTL_UNSUPPORTED_09, ZPN_FIXED, -25},
        {NEXORA_IOCTL_UNSUPPORTED_87, ZPN_FIXED, -25}, {NEXORA_IOCTL_UNSUPPORTED_13, ZPN_FIXED, -25},
        {NEXORA_IOCTL_UNSUPPORTED_8F, ZPN_FIXED, -25}, {NEXORA_IOCTL_UNSUPPORTED_6A, ZPN_FIXED, -1},
        {NEXORA_IOCTL_UNHANDLED_70, ZPN_UNHANDLED, -25}, {NEXORA_IOCTL_UNHANDLED_FB, ZPN_UNHANDLED, -25},
        {NEXORA_IOCTL_UNHANDLED_FC, ZPN_UNHANDLED, -25},
    };
    std::set<uint32_t> listed;
    for (const Case &c : cases) {
        const zpn_code_info &i = info(c.code);
        EXPECT_EQ(i.answer, c.answer) << i.name;
        EXPECT_EQ(i.result, c.result) << i.name;
        EXPECT_EQ(i.bytes_in + i.bytes_out, 0u) << i.name << " moves nothing";
        listed.insert(c.code);
    }
    for (const zpn_code_info &c : zpn_codes) {
        if (listed.count(c.code)) continue;
        EXPECT_EQ(c.answer, ZPN_HANDLED) << c.name;
        EXPECT_EQ(c.result, 0) << c.name;
    }
    EXPECT_EQ(ZPN_IOC_TYPE(NEXORA_IOCTL_UNHANDLED_FB), ZPN_IOCTL_TYPE_W);
}

// Where a handler moves other bytes than the code's direction and size say. Every other handled
// code copies in its nominal size when the direction has W and out when it has R.
TEST(ZpnCodes, BytesMovedWhereTheCodeMisleads) {
    struct Case {
        uint32_t code;
        uint32_t in, out;
        uint8_t tail;
    };
    const Case cases[] = {
        {NEXORA_IOCTL_DUMP_STATE, 4, 0, ZPN_TAIL_NONE},        // declares no data
        {NEXORA_IOCTL_DETACH_CHECK, 4, 4, ZPN_TAIL_NONE},      // writes back although W
        {NEXORA_IOCTL_CFG_ENUMERATE, 8, 0, ZPN_TAIL_CFG_KEYS},
        {NEXORA_IOCTL_SET_LEB_MAP, 32768, 0, ZPN_TAIL_NONE},   // declares 8
        {NEXORA_IOCTL_QUERY_RESERVE, 0, 16, ZPN_TAIL_NONE},    // W, but only writes
        {NEXORA_IOCTL_PPS_SET_VALUE, 16, 0, ZPN_TAIL_PPS_VALUE_IN},
        {NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY, 112, 112, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_MID_IMAGE, 1056, 1056, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_LEBMAP_LOCATION, 8, 8, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_LEB_PAGES, 16, 16, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_GET_ERASE_COUNTS, 16, 16, ZPN_TAIL_ERASE_COUNTS},
        {NEXORA_IOCTL_GET_LEB_COUNTERS, 16, 16, ZPN_TAIL_LEB_COUNTERS},
        {NEXORA_IOCTL_PPS_GET_VALUE, 16, 16, ZPN_TAIL_PPS_VALUE_OUT},
        {NEXORA_IOCTL_VSU_USAGE, 24, 24, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_LEB_PHYS, 32, 32, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_ADDR_ADVANCE, 24, 24, ZPN_TAIL_NONE},   // declares 32
        {NEXORA_IOCTL_ADDR_DECODE, 32, 32, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_PCIE_ERRORS, 48, 48, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_HISTORY, 56, 56, ZPN_TAIL_HISTORY},
        {NEXORA_IOCTL_QUERY_PCIE_LINK, 104, 104, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_GET_VERSION_STRING, 0, ZPN_VERSION_TEXT_LEN, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_MEL, 4, 0, ZPN_TAIL_MEL_STREAM},
        {NEXORA_IOCTL_VSU_ERASE, 8, 0, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_QUERY_FORMAT_INFO, 0, 48, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_VSU_MAP_RANGE, 48, 48, ZPN_TAIL_VSU_EXTENTS},
        {NEXORA_IOCTL_QUERY_USAGE_STATS, 0, 88, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_INFO_KEY, 280, 280, ZPN_TAIL_KEY_DATA},
        {NEXORA_IOCTL_QUERY_DEVICE_INFO, 0, 904, ZPN_TAIL_NONE},
        {NEXORA_IOCTL_LL_REQUEST, 3960, 3960, ZPN_TAIL_LL_DATA},
        {NEXORA_IOCTL_CFG_GET, 8896, 8896, ZPN_TAIL_NONE},
    };
    std::set<uint32_t> listed;
    for (const Case &c : cases) {
        const zpn_code_info &i = info(c.code);
        EXPECT_EQ(i.bytes_in, c.in) << i.name;
        EXPECT_EQ(i.bytes_out, c.out) << i.name;
        EXPECT_EQ(i.tail, c.tail) << i.name;
        listed.insert(c.code);
    }
    for (const zpn_code_info &c : zpn_codes) {
        if (listed.count(c.code) || c.answer != ZPN_HANDLED) continue;
        uint32_t dir = ZPN_IOC_DIR(c.code), size = ZPN_IOC_SIZE(c.code);
        EXPECT_EQ(c.bytes_in, (dir & ZPN_DIR_W) ? size : 0u) << c.name;
        EXPECT_EQ(c.bytes_out, (dir & ZPN_DIR_R) ? size : 0u) << c.name;
        EXPECT_EQ(c.tail, ZPN_TAIL_NONE) << c.name;
    }
}

// Every code that carries a record has exactly one, as large as the code says or as the handler
// moves; the codes without one are those that carry nothing or whose handler reads nothing.
TEST(ZpnRecords, EveryCodeHasTheRecordTheTableGives) {
    std::set<uint32_t> with_record;
    for (size_t r = 0; r < zpn_record_row_count; r++) {
        const zpn_record_row &row = zpn_record_rows[r];
        const zpn_code_info &i = info(row.code);
        EXPECT_TRUE(with_record.insert(row.code).second) << i.name << " listed twice";
        EXPECT_EQ(i.answer, ZPN_HANDLED) << i.name;
        uint32_t moved = i.bytes_in > i.bytes_out ? i.bytes_in : i.bytes_out;
        EXPECT_TRUE(row.size == ZPN_IOC_SIZE(row.code) || row.size == moved)
            << i.name << ": " << row.record << " is " << row.size << " bytes, the code says "
            << ZPN_IOC_SIZE(row.code) << ", the handler moves " << moved;
        // A caller sizing its buffer by the record gets room for every fixed byte moved.
        EXPECT_GE(row.size, moved) << i.name;
    }
    const std::set<uint32_t> without = {
        NEXORA_IOCTL_LEBMAP_REFRESH,         NEXORA_IOCTL_UNSUPPORTED_09, NEXORA_IOCTL_MEL_WRITE,
        NEXORA_IOCTL_MID_RELOAD,             NEXORA_IOCTL_UNSUPPORTED_87, NEXORA_IOCTL_LEBMAP_RESET_LOCATIONS,
        NEXORA_IOCTL_UNSUPPORTED_60,         NEXORA_IOCTL_UNSUPPORTED_8C, NEXORA_IOCTL_UNSUPPORTED_8F,
        NEXORA_IOCTL_UNSUPPORTED_8E,         NEXORA_IOCTL_UNSUPPORTED_6A, NEXORA_IOCTL_UNSUPPORTED_8A,
        NEXORA_IOCTL_UNSUPPORTED_94,         NEXORA_IOCTL_UNSUPPORTED_13, NEXORA_IOCTL_UNHANDLED_70,
        NEXORA_IOCTL_UNHANDLED_FB,           NEXORA_IOCTL_UNHANDLED_FC,
    };
    for (const zpn_code_info &c : zpn_codes)
        EXPECT_NE(with_record.count(c.code), without.count(c.code)) << c.name;
    EXPECT_EQ(with_record.size() + without.size(), ZPN_CODE_COUNT);
}

// The 32-bit program prints the layout of every record as that build sees it; it must read exactly
// as this build's.
TEST(ZpnRecords, ThirtyTwoBitBuildLaysThemOutAlike) {
#ifndef QTX_ZPN_M32_BIN
    GTEST_SKIP() << "configured without a 32-bit compiler";
#else
    static char mine[16384];
    size_t n = zpn_layout_fingerprint(mine, sizeof(mine));
    ASSERT_LT(n + 1, sizeof(mine));

    FILE *p = popen(QTX_ZPN_M32_BIN, "r");
    ASSERT_NE(p, nullptr);
    std::string theirs;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0) theirs.append(buf, got);
    int status = pclose(p);
    ASSERT_EQ(status, 0) << "the 32-bit check failed";

    // Line by line, so a difference names its record.
    std::string ours(mine, n);
    size_t a = 0, b = 0;
    while (a < ours.size() || b < theirs.size()) {
        size_t ea = ours.find('\n', a), eb = theirs.find('\n', b);
        std::string la = ours.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        std::string lb = theirs.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        ASSERT_EQ(la, lb) << "64-bit line vs 32-bit line";
        a = ea == std::string::npos ? ours.size() : ea + 1;
        b = eb == std::string::npos ? theirs.size() : eb + 1;
    }
    EXPECT_NE(theirs.find("zpn_ll_req 3960 8\n"), std::string::npos);
#endif
}

// Two records are handed over as the driver keeps them: the channel's geometry block is copied
// out whole, and the atomic-write record goes to the write path as the caller laid it out. A field
// the driver moves lands where the library reads it.
TEST(ZpnRecords, DriverRecordsCopiedWholeLandWhereTheLibraryReads) {
    qtx_chan_geom g;
    memset(&g, 0, sizeof(g));
    g.num_erase_blocks = 1;
    g.planes = 2;
    g.banks = 3;
    g.data_pads = 4;
    g.parity_pads = 5;
    g.total_pads = 6;
    g.block_num_pages = 7;
    g.block_max_bytes = 0x800000008ull;
    g.block_max_bytes_raw = 0x900000009ull;
    g.pad_page_size = 10;
    g.pad_spare_size = 11;
    g.page_size = 12;
    g.page_size_raw = 13;
    g.ecc_correctable = 14;
    g.ecc_hw_correction = 15;
    g.ecc_chunk_size = 16;
    g.ecc_chunk_size_raw = 17;
    g.ecc_expected_bits = 18;
    static_assert(sizeof(g) == sizeof(zpn_geometry));
    zpn_channel_geometry rec;
    memset(&rec, 0xEE, sizeof(rec));
    memcpy(&rec.geometry, &g, sizeof(g));
    const zpn_geometry &z = rec.geometry;
    const uint64_t seen[] = {z.leb_count,     z.planes,         z.banks,           z.data_pads,
                             z.parity_pads,   z.total_pads,     z.eb_pages,        z.eb_data_bytes,
                             z.eb_raw_bytes,  z.page_size,      z.page_spare_size, z.page_data_bytes,
                             z.page_raw_bytes, z.ecc_correctable, z.ecc_hw_correctable, z.ecc_chunk_data,
                             z.ecc_chunk_size, z.ecc_expected};
    const uint64_t want[] = {1, 2, 3, 4, 5, 6, 7, 0x800000008ull, 0x900000009ull,
                             10, 11, 12, 13, 14, 15, 16, 17, 18};
    static_assert(sizeof(seen) == sizeof(want));
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) EXPECT_EQ(seen[i], want[i]) << "field " << i;
    EXPECT_EQ(rec.channel, 0xEEEEEEEEu) << "the block stays inside its place in the record";
    EXPECT_EQ(rec.bank_config_mode, 0xEEEEEEEEu);

    zpn_atomic_write_req req;
    memset(&req, 0, sizeof(req));
    req.count = 1;
    req.vectors[0].buffer = 0x1122334455667788ull;
    req.vectors[0].length = 4096;
    req.vectors[0].flags = QTX_ATOMIC_VEC_TRIM;
    req.vectors[0].first_block = 0x0102030405060708ull;
    static_assert(sizeof(req) == sizeof(qtx_atomic_ioctl_rec));
    qtx_atomic_ioctl_rec k;
    memcpy(&k, &req, sizeof(k));
    EXPECT_EQ(k.count, 1u);
    EXPECT_EQ(k.first.buffer, 0x1122334455667788ull);
    EXPECT_EQ(k.first.length, 4096u);
    EXPECT_EQ(k.first.flags, QTX_ATOMIC_VEC_TRIM);
    EXPECT_EQ(k.first.first_block, 0x0102030405060708ull);
}

}  // namespace
