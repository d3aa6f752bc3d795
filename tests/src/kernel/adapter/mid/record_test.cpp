// The manufacturing record on the board model: the cache and its reads of the EEPROMs through
// the real I2C master, the write back with its protection, the version-1 conversion, and the
// load bring-up runs with the settings and minimal-mode reasons it gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mid_board.h"

namespace {

using namespace midboard;

// Bring-up on the model's default board: the three EEPROMs read once, the settings filled, no
// reason recorded; a second load (the reload command) is served from the cache.
TEST_F(MidRecord, BringUpReadsTheThreeEepromsOnceAndFillsTheSettings) {
    MidBoard b;
    qtx_mid_settings s;
    u32 minimal = 0;
    ASSERT_EQ(b.load(&s, &minimal), 0);
    EXPECT_EQ(minimal, 0u);
    EXPECT_STREQ(s.product_name, "Pellark Model 1.2TB");
    EXPECT_STREQ(s.qtx_serial_number, "1190000042");
    EXPECT_EQ(s.board_kind, 1u);
    EXPECT_STREQ(s.adapter_serial, "MB4200017");
    // The expected number is rebuilt here from the serial text: each byte is folded in as hash *
    // 257 + byte, so "MB" gives 77 * 257 + 66 = 19855. Nine characters overflow 64 bits, and the
    // unsigned arithmetic wraps.
    u64 hash = 0;
    for (char ch : std::string("MB4200017")) hash = hash * 257 + static_cast<u8>(ch);
    EXPECT_EQ(s.adapter_serial_number, hash);
    EXPECT_EQ(s.board_serial[0], 0);  // kind 1 has no board serial
    EXPECT_EQ(s.board_power_kind, 1u);
    EXPECT_EQ(s.power_kind_known, 1);
    EXPECT_EQ(s.powercut_holdup_type, 2u);
    EXPECT_EQ(s.min_fan_rpm, 2400);
    EXPECT_EQ(s.shipped_capacity_mb, 1200000u);
    EXPECT_EQ(s.max_capacity_mb, 1600000u);
    EXPECT_EQ(s.sector_size, 512u);
    EXPECT_EQ(s.rated_endurance_tb, 17000u);
    // This is the rated endurance in another unit: 17,000 TB is 17,000,000 GB. In the same way the
    // 1825 days below are the 5 years of the log line.
    EXPECT_EQ(s.lifetime_target_gb, 17000000u);
    EXPECT_EQ(s.rated_lifespan_days, 1825);
    EXPECT_EQ(s.lifetime_ext_capable, 1);
    EXPECT_EQ(s.thermal_threshold_c, 85u);
    EXPECT_EQ(s.board_temp_addr, 0x98);
    EXPECT_EQ(s.nand_media_word, 0x00010002u);
    EXPECT_EQ(s.aging_factor, 100u);
    EXPECT_EQ(s.dual_plane, 2u);
    EXPECT_EQ(s.restricted_range_extent, 0xFFFF);
    EXPECT_EQ(s.nand_flag, 0xFFFFFFFFu);
    EXPECT_EQ(s.version1_seen, 0u);
    EXPECT_EQ(b.dev.board_kind, 1u);
    EXPECT_EQ(b.dev.mfg_default_mb, 1200000u);
    EXPECT_EQ(b.dev.mfg_max_mb, 1600000u);
    EXPECT_TRUE(qtxtest::log_has_in_order({"Required PCIE bandwidth 1.500 GBytes per sec", "Adapter serial number is MB4200017",
                                           "Default capacity        1200.000 GBytes", "Rated endurance         17.00 PBytes",
                                           "Rated Lifespan          5 years", "85C temp range hardware found"}));
    // Every byte of every EEPROM was read, one register read each.
    EXPECT_EQ(b.eeprom_reads(), 3 * 1024);

    // eeprom_reads() counts from the bus's access log, so the log is emptied here to leave only
    // what the second load does.
    b.bus().accesses_clear();
    qtx_mid_settings again;
    ASSERT_EQ(b.load(&again, &minimal), 0);
    EXPECT_EQ(b.eeprom_reads(), 0);
    // memcmp also compares padding and the unused tails of the strings, so the load must leave
    // those bytes alike both times.
    EXPECT_EQ(memcmp(&again, &s, sizeof s), 0);
}

// What the load refuses, and the minimal-mode reasons it gives.
TEST_F(MidRecord, LoadReasons) {
    auto corrupt = [](std::vector<u8> im) {
        // Bytes 0 to 3 are the section header, 4 the field's id, 5 its length and 6 its first
        // value byte. The section length stays intact, yet the NAND section behind the bad one is
        // expected to be missing too, although its own checksum still holds.
        im[6] ^= 0x40;  // inside the first section's fields: its checksum no longer holds
        return im;
    };
    auto truncated = [](std::vector<u8> im) {
        // The length is little-endian, so these bytes make 0x03FF = 1023. With the 4-byte header
        // the section would end at 1027, beyond the EEPROM's 1024 bytes.
        im[2] = 0xFF;  // a length past the data area
        im[3] = 0x03;
        return im;
    };
    // The return code and the minimal-mode word are separate results: a record asking for a newer
    // driver loads with 0 and still gives a reason. A section without fields has length 2, its
    // checksum alone, and counts as missing.
    struct {
        const char *name;
        std::vector<u8> a8, a0;
        int rc;
        u32 minimal;
        std::vector<std::string> messages;
    } cases[] = {
        {"complete", product_image().done(), controller_image().done(), 0, 0, {}},
        {"no controller image", product_image().done(), {}, -1, 0,
         {"MID missing Controller section.", "MID missing NAND section."}},
        {"bad checksum", product_image().done(), corrupt(controller_image().done()), -1, 0,
         {"MID missing Controller section.", "MID missing NAND section."}},
        {"truncated product", truncated(product_image().done()), controller_image().done(), -1, 0,
         {"MID missing Product section."}},
        {"newer record", product_image("3.2.16").done(), controller_image().done(), 0, 0x801,
         {"zpn0 MINIMAL MODE DRIVER: Driver version 3.2.15 less than minimum 3.2.16"}},
        {"empty sections count as missing", builder().begin(1).end().done(), builder().begin(3).end().begin(5).end().done(),
         -1, 0, {"MID missing Product section.", "MID missing Controller section.", "MID missing NAND section."}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log outlives a case, so without this a message from an earlier case could satisfy
        // the checks of a later one.
        hostctl::log_clear();
        MidBoard b(two_eeproms());
        // EEPROM 0 answers at 0xA8 and EEPROM 2 at 0xA0; the one between them, at 0xB0, is absent
        // on this board. The images must be in place before the first load, because later loads
        // are served from the cache.
        b.bus().set_eeprom(0, c.a8);
        b.bus().set_eeprom(2, c.a0);
        qtx_mid_settings s;
        u32 minimal = 0;
        EXPECT_EQ(b.load(&s, &minimal), c.rc);
        EXPECT_EQ(minimal, c.minimal);
        if (!c.messages.empty()) {
            EXPECT_TRUE(qtxtest::log_has_in_order(c.messages));
        }
        // A load that succeeds must not complain of a missing section, whatever other messages the
        // case expects.
        if (c.rc == 0) {
            EXPECT_TRUE(qtxtest::log_matching("MID missing").empty());
        }
    }
}

// The driver is version 3.2.15, and the first component that differs decides: 3.1.99 is accepted
// although 99 exceeds 15, while 3.3 and 4 are too new. An equal version and the shorter 3.2 are
// accepted. A version that is too new sets the reason but does not fail the load.
TEST_F(MidRecord, MinimumDriverVersion) {
    struct {
        const char *version;
        u32 minimal;
    } cases[] = {{"3.2.15", 0}, {"3.1.99", 0}, {"3.2", 0}, {"2.9.99", 0}, {"3.2.16", 0x801}, {"4", 0x801}, {"3.3", 0x801}};
    for (auto c : cases) {
        SCOPED_TRACE(c.version);
        // Each version needs a board of its own, since a board's cache would go on serving the
        // first image.
        MidBoard b(two_eeproms());
        b.bus().set_eeprom(0, product_image(c.version).done());
        b.bus().set_eeprom(2, controller_image().done());
        qtx_mid_settings s;
        u32 minimal = 0;
        EXPECT_EQ(b.load(&s, &minimal), 0);
        EXPECT_EQ(minimal, c.minimal);
    }
}

// Board, controller and NAND fields with rules of their own.
TEST_F(MidRecord, SettingRules) {
    {
        SCOPED_TRACE("sector size, equalization and aging");
        MidBoard b;
        b.bus().set_eeprom(0, product_image().done());
        builder ctl;
        ctl.begin(3).u32v(2, 4096).end();
        // The values sit on either side of their limits: 128 bytes of equalization are taken and
        // 129 are not, which leaves that length at 0, and an aging factor of 2001 is one above the
        // highest accepted.
        ctl.begin(5).bytes(7, std::vector<u8>(128, 0x33)).bytes(8, std::vector<u8>(129, 0x44)).u16v(16, 2001).u16v(9, 5).u16v(10, 7).u16v(5, 9).end();
        b.bus().set_eeprom(2, ctl.done());
        qtx_mid_settings s;
        // A failed load still leaves the settings it decoded in the structure, which the checks
        // below rely on. The caller may pass null when it does not want the minimal-mode reasons.
        EXPECT_EQ(b.load(&s, nullptr), -1);
        EXPECT_EQ(s.sector_size, 512u);
        EXPECT_EQ(s.equalization1_len, 128u);
        EXPECT_EQ(s.equalization1[127], 0x33);
        EXPECT_EQ(s.equalization2_len, 0u);
        EXPECT_EQ(s.aging_factor, 2001u);  // kept, and refused
        // The record's retention values are scaled by 1000: 5 becomes 5000 and 7 becomes 7000.
        EXPECT_EQ(s.retention[0], 5000u);
        EXPECT_EQ(s.retention[1], 7000u);
        // Field 5 lands at index 2, so the count of 3 also covers the slots before it.
        EXPECT_EQ(s.nand_values[2], 9);
        EXPECT_EQ(s.nand_value_count, 3u);
        EXPECT_TRUE(qtxtest::log_has_in_order({"Default sector size     4096 bytes", "       but limited by OS to 512 bytes",
                                               "equalization 2 blob is too long",
                                               "Aging Factor (x100) of 2001 outside of expected range of 100 and 2000."}));
    }
    {
        SCOPED_TRACE("kind 5");
        MidBoard b;
        builder p;
        // In section 2, field 1 holds the serial text and field 3 the board kind. end() returns
        // the builder, so the next begin() appends a second section to the same image.
        p.begin(1).text(1, "P").end().begin(2).text(1, "K5SER").u16v(3, 5).end();
        b.bus().set_eeprom(0, p.done());
        b.bus().set_eeprom(2, controller_image().done());
        qtx_mid_settings s;
        EXPECT_EQ(b.load(&s, nullptr), 0);
        EXPECT_EQ(s.board_power_kind, 4u);
        EXPECT_STREQ(s.adapter_serial, "K5SER");
        EXPECT_EQ(s.power_kind_known, 1);
        EXPECT_FALSE(qtxtest::log_matching("adapter serial number is K5SER").empty());
    }
    {
        SCOPED_TRACE("kind 14 and a later image overriding an earlier one");
        MidBoard b;
        // For kind 14 the board serial is put together from the serial text and this two-byte
        // processor address: "A1", a dash, then 1 and 12 in decimal give "A1-112".
        b.addrs[0].via_pmp = 1;
        b.addrs[0].at.pmp.len = 2;
        b.addrs[0].at.pmp.addr[0] = 1;
        b.addrs[0].at.pmp.addr[1] = 12;
        builder p;
        p.begin(1).text(1, "First").end().begin(2).text(1, "A1").u16v(3, 14).end();
        b.bus().set_eeprom(0, p.done());
        // This image carries a product name and nothing else. It is read after the one at 0xA8, so
        // it replaces the name while the serial and kind from the first image stay.
        builder q;
        q.begin(1).text(1, "Second").end();
        b.bus().set_eeprom(1, q.done());
        b.bus().set_eeprom(2, controller_image().done());
        qtx_mid_settings s;
        EXPECT_EQ(b.load(&s, nullptr), 0);
        EXPECT_STREQ(s.board_serial, "A1-112");
        EXPECT_STREQ(s.adapter_serial, "A1");
        EXPECT_STREQ(s.product_name, "Second");
    }
    {
        SCOPED_TRACE("NAND module mask");
        MidBoard b;
        // The pipeline has modules 0 and 1 present, but the record's field 15 below names only bit
        // 0. The mismatch gives a minimal-mode reason, and the load still returns 0.
        b.pipe.nand_present_mask = 0x3;
        b.bus().set_eeprom(0, product_image().done());
        builder ctl;
        ctl.begin(3).bytes(15, {0x1}).end().begin(5).u32v(2, 1).end();
        b.bus().set_eeprom(2, ctl.done());
        qtx_mid_settings s;
        u32 minimal = 0;
        EXPECT_EQ(b.load(&s, &minimal), 0);
        EXPECT_EQ(minimal, 0x401u);
    }
    {
        SCOPED_TRACE("loading switched off");
        // With loading off, the load returns 0 with default settings and never touches the bus.
        // The parameter is global, so it is set back to 1 at the end of this block.
        pellark_load_midprom = 0;
        MidBoard b;
        qtx_mid_settings s;
        EXPECT_EQ(b.load(&s, nullptr), 0);
        EXPECT_EQ(s.product_name[0], 0);
        EXPECT_EQ(s.sector_size, 512u);
        EXPECT_EQ(b.eeprom_reads(), 0);
        EXPECT_FALSE(qtxtest::log_matching("zpn0: pellark_load_midprom disabled!").empty());
        pellark_load_midprom = 1;
    }
}

TEST_F(MidRecord, Cache) {
    board_desc d;
    d.i2c.eeproms[1].present = false;
    MidBoard b(d);
    b.bus().set_eeprom(2, std::vector<u8>(1024, 0xFF));
    qtx_mid_cache_entry *first = nullptr, *second = nullptr;
    // This must succeed for the test to go on, because the entry is dereferenced further down.
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[1], &first), 0);
    // An unchanged count after the second request shows that it came from the cache.
    const int reads = b.eeprom_reads();
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[1], &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(b.eeprom_reads(), reads);

    // An absent EEPROM leaves no entry: the next request tries the board again.
    EXPECT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[2], &second), 1);
    // With the log emptied, accesses to 0xB0 found below can only come from the second attempt.
    b.bus().accesses_clear();
    EXPECT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[2], &second), 1);
    EXPECT_GT(b.accesses_of(0xB0), 0);

    // A blank EEPROM is cached as read, without sections and not converted.
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[3], &second), 0);
    EXPECT_EQ(second->converted, 0);
    qtx_mid_cursor c;
    EXPECT_EQ(qtx_mid_section_first(&second->image, &c), nullptr);

    // Lock mode: what is cached is served, nothing else is read.
    b.lock_count = 1;
    qtx_mid_location other{};
    other.at.i2c.addr = 0xA4;
    EXPECT_EQ(qtx_mid_cache_get(&b.pipe, &other, &second), -22);
    EXPECT_FALSE(qtxtest::log_matching("Cannot read non-cached MID in lock mode.").empty());
    qtx_mid_image copy;
    // Reading an image copies it out to the caller. For a place that is not cached it gives -14
    // here, where the cache request above gave -22.
    EXPECT_EQ(qtx_mid_read_image(&b.pipe, &b.addrs[1], &copy), 0);
    EXPECT_EQ(memcmp(&copy, &first->image, sizeof copy), 0);
    EXPECT_EQ(qtx_mid_read_image(&b.pipe, &other, &copy), -14);

    // Locations: by address, or by processor address and selector.
    qtx_mid_location p1{}, p2{};
    p1.via_pmp = p2.via_pmp = 1;
    p1.at.pmp.len = p2.at.pmp.len = 2;
    // The second address byte stays zero from the initialisation, so the two places match until
    // the selector alone is changed.
    p1.at.pmp.addr[0] = p2.at.pmp.addr[0] = 3;
    EXPECT_TRUE(qtx_mid_location_compare(&p1, &p2));
    p2.at.pmp.selector = 1;
    EXPECT_FALSE(qtx_mid_location_compare(&p1, &p2));
    EXPECT_FALSE(qtx_mid_location_compare(&p1, &b.addrs[1]));
}

TEST_F(MidRecord, WriteBack) {
    struct {
        i2c_desc::protect_line line;
        int rc;
        bool written;
    } cases[] = {
        {i2c_desc::protect_line::follows, 0, true},
        {i2c_desc::protect_line::stuck_protected, -1, false},  // protection never lifts
        {i2c_desc::protect_line::stuck_open, -2, true},        // protection never comes back
    };
    for (auto c : cases) {
        SCOPED_TRACE(static_cast<int>(c.line));
        board_desc d;
        d.i2c.protect = c.line;
        MidBoard b(d);
        // EEPROM 1 is the one at 0xB0, which addrs[2] names.
        const std::vector<u8> before = b.bus().eeprom(1);
        qtx_mid_image im;
        qtx_mid_image_init(&im);
        u8 *s = qtx_mid_section_begin(&im, 4);
        qtx_mid_field_add_flag(&im, s, 1, true);
        qtx_mid_section_end(&im, s);
        qtx_mid_image_terminate(&im);
        // A negative result does not mean that nothing was written: -1 leaves the EEPROM as it
        // was, but -2 comes after the data has gone in.
        EXPECT_EQ(qtx_mid_write_bytes(&b.pipe, &b.addrs[2], &im), c.rc);
        std::vector<u8> after = b.bus().eeprom(1);
        if (c.written) {
            // Only the used bytes are written; everything behind them must keep its former
            // contents.
            EXPECT_EQ(std::vector<u8>(after.begin(), after.begin() + im.used), std::vector<u8>(im.data, im.data + im.used));
            EXPECT_EQ(std::vector<u8>(after.begin() + im.used, after.end()), std::vector<u8>(before.begin() + im.used, before.end()));
        } else {
            EXPECT_EQ(after, before);
        }
        if (c.line == i2c_desc::protect_line::follows) {
            EXPECT_TRUE(b.bus().eeprom_protected());
        }
    }
    // A used length past the EEPROM is refused before a byte is written.
    MidBoard b;
    qtx_mid_image im;
    qtx_mid_image_init(&im);
    // The length is set by hand, without any contents, to exceed the EEPROM's 1024 bytes.
    im.used = 1100;
    const std::vector<u8> before = b.bus().eeprom(1);
    EXPECT_EQ(qtx_mid_write_bytes(&b.pipe, &b.addrs[2], &im), -1);
    EXPECT_EQ(b.bus().eeprom(1), before);
}

}  // namespace
