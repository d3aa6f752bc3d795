// Boards whose media an older generation of the driver wrote: the map load in upgrade mode finds
// the old map image in each of its forms, replays the old log into the chips to preserve and ends
// without a map; damaged or impossible logs preserve nothing; boards not in upgrade mode, or
// already upgraded, load as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "old_media.h"
#include "channel/scramble.h"
#include "devkit/params.h"
#include "channel/upgrade/upgrade.h"
#include "channel/worker.h"
#include "map_fixture.h"

namespace maptest {
namespace {

constexpr u16 kOldEb = 5;
using namespace oldmedia;

class UpgradeTest : public MapTest {
  protected:
    std::pair<u32, std::optional<u16>> page_layout(u16 eb, u32 page, u16 seed) {
        return oldmedia::page_layout(chan(), eb, page, seed);
    }
    // A fresh board, on once so that the layouts of its pages are known.
    void fresh_board() {
        fresh_state();
        EXPECT_EQ(power_on(), -2);
    }
    std::vector<std::vector<u8>> paged(const std::vector<u8> &stream) {
        auto pages = oldmedia::paged(chan(), kOldEb, stream);
        EXPECT_FALSE(pages.empty()) << "the stream fits the EB";
        return pages;
    }
    void write_old(board &m, u16 eb, const old_eb &o) { ASSERT_TRUE(oldmedia::write_old(m, chan(), eb, o)); }
    // Powers on in upgrade mode over the old EB: the load's result.
    int power_on_old(const old_eb &o, bool upgrade = true) {
        return restart([&](board &m) {
            chan()->upgrade_mode = upgrade ? 1 : 0;
            write_old(m, kOldEb, o);
        });
    }
    // Bank `bank`'s row `row` of the old EB, plane 0, no longer matches its check bytes on any
    // data pad; the block's other pages are kept.
    static void damage_row(board &m, int bank, int row) {
        nand_array &a = m.nand(0);
        const nand_geometry &g = a.geometry();
        for (int pad = 0; pad < g.data_pads; pad++) {
            std::vector<std::vector<u8>> kept(g.pages());
            std::vector<bool> parity(g.pages(), false);
            for (int p = 0; p < g.pages(); p++) {
                if (!a.programmed(bank, 0, pad, kOldEb, p)) continue;
                kept[p].resize(g.raw_bytes());
                bool par = false;
                ASSERT_EQ(a.read_stored(bank, 0, pad, kOldEb, p, kept[p].data(), &par), nand_result::ok);
                parity[p] = par;
            }
            ASSERT_EQ(a.erase(bank, 0, pad, kOldEb), nand_result::ok);
            for (int p = 0; p < g.pages(); p++) {
                if (kept[p].empty()) continue;
                if (p == row) kept[p][100] ^= 0xFF;
                ASSERT_EQ(a.program(bank, 0, pad, kOldEb, p, kept[p].data(), parity[p]), nand_result::ok);
            }
        }
    }
    // Every preserved (EB, chip).
    std::set<std::pair<u32, u32>> preserved() {
        std::set<std::pair<u32, u32>> s;
        for (u32 eb = 0; eb < map()->eb_count; eb++)
            for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++)
                if (qtx_upgrade_is_preserved(chan(), eb, chip)) s.insert({eb, chip});
        return s;
    }
};

// Chips of the small board: bank x 16 + plane x 8 + pad; plane blocks EB x 2 + plane.
std::set<std::pair<u32, u32>> sample_expected(u32 ebs) {
    std::set<std::pair<u32, u32>> s = {{kOldEb, 3}, {1, 9}, {7, 20}};
    for (u32 eb = 0; eb < ebs; eb++) {
        s.insert({eb, 16 + 2});
        s.insert({eb, 16 + 8 + 2});
    }
    return s;
}

TEST_F(UpgradeTest, AnOldMapInEachFormIsFoundAndItsRetiredChipsPreserved) {
    struct form {
        const char *what;
        old_map_image image;
    };
    const form forms[] = {
        {"image at byte 0", {false, 0, false, 11, kOldEb, 9}},
        {"prefix without a seed, second magic", {true, 0, true, 12, 2, kOldEb}},
        {"prefix with a seed", {true, 0x12345678, false, 13, kOldEb, 6}},
        {"prefix with a seed, second magic", {true, 0xFFFF0001, true, 14, 3, kOldEb}},
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.what);
        fresh_board();
        old_eb o{f.image, {}};
        // Page 1 ends after the page-end marker; page 2 goes on with an entity that runs into
        // page 3.
        std::vector<u8> page1;
        append(page1, replacement({{3, 2 * kOldEb + 1}, {480, 2}, {481, 2}, {9, 2 * 40 + 1}, {9, 2 * 1}}));
        append(page1, filler(40, 0x00000001));
        append(page1, old_entity(kAction | 4, {1, 2, 3, 4}));
        append(page1, marker(QTX_OLD_MEL_PAGE_END));
        append(page1, chip_action({{33, 2 * 3}}));
        o.pages.push_back(page1);
        std::vector<u8> stream = filler(2048);
        while (stream.size() + 2048 < page_layout(kOldEb, 2, 0).first) append(stream, filler(2048));
        append(stream, filler(static_cast<u32>(page_layout(kOldEb, 2, 0).first - stream.size() - 24)));
        append(stream, chip_action({{20, 2 * 7}, {21, 2 * 16}, {600, 2 * 7}}));
        append(stream, pad_action({{2, 0x2}, {9, 0x1}}));
        append(stream, marker(QTX_OLD_MEL_END));
        append(stream, replacement({{4, 2 * 8}}));
        const u32 p2 = page_layout(kOldEb, 2, 0).first;
        ASSERT_GT(stream.size(), p2) << "the chip action runs on into page 3";
        o.pages.emplace_back(stream.begin(), stream.begin() + p2);
        o.pages.emplace_back(stream.begin() + p2, stream.end());

        hostctl::log_clear();
        EXPECT_EQ(power_on_old(o), -22);
        EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_MINIMAL_MODE);
        EXPECT_TRUE(log_has_in_order(
            {"<6>qtxinf zpn0: Upgrade: Found old LEB map revision " + std::to_string(f.image.revision) + " in EB 5.",
             "<3>qtxerr zpn0: invalid chip 480 in replacement action record.",
             "<3>qtxerr zpn0: invalid chip 481 in replacement action record.",
             "<6>qtxinf zpn0: old LEB map recovered successfully.",
             "<3>qtxerr zpn0: Unable to read LEB map.  Disabling attach.",
             "<6>qtxinf zpn0: Upgrade: attach disabled."}));
        EXPECT_EQ(chan()->upgrade_pending, 1);
        EXPECT_EQ(chan()->old_map_revision, f.image.revision);
        EXPECT_EQ(chan()->old_media_mode, (u32)QTX_OLD_MEDIA_NORMAL);
        EXPECT_EQ(preserved(), sample_expected(map()->eb_count));
        // The seed the probe used is not left on the EB.
        EXPECT_EQ(qtx_leb_scramble_seed(chan(), kOldEb), 0);
    }
}

// What ends a recovery, and what does not.
TEST_F(UpgradeTest, ARecoveryThatCannotReadTheWholeLogPreservesNothing) {
    fresh_board();
    struct step {
        const char *what;
        std::vector<u8> stream;
        bool damage_page2;
        const char *message;  // the failure's, or none for a success
    };
    std::vector<u8> exact = replacement({{3, 2 * kOldEb}});
    append(exact, filler(2048));
    append(exact, marker(QTX_OLD_MEL_END));
    std::vector<u8> large = replacement({{3, 2 * kOldEb}});
    append(large, old_entity(0x00000002, std::vector<u8>(2049 - 8, 1)));
    std::vector<u8> small = replacement({{3, 2 * kOldEb}});
    append(small, marker(0x00000003));
    // No end marker: entities up to the EB's last page.
    std::vector<u8> endless = replacement({{3, 2 * kOldEb}});
    size_t room = 0;
    for (u32 p = 1; p < kLebPages; p++) room += page_layout(kOldEb, p, 0).first;
    while (endless.size() + 2048 <= room) append(endless, filler(2048));
    std::vector<u8> readable = replacement({{3, 2 * kOldEb}});
    while (readable.size() < 3 * page_layout(kOldEb, 1, 0).first) append(readable, filler(2048));
    const step steps[] = {
        {"an entity of 2048 bytes", exact, false, nullptr},
        {"no end marker", endless, false, nullptr},
        {"an entity of 2049 bytes", large, false, "<3>qtxerr zpn0: old media event log contains impossibly large entity."},
        {"an entity shorter than its header", small, false,
         "<3>qtxerr zpn0: old media event log contains impossibly small entity."},
        {"a page that cannot be read", readable, true,
         "<3>qtxerr zpn0: upgrade_process_old_leb_map: cannot read page 2 of old LEB map: -1024."},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        fresh_board();
        old_eb o{{false, 0, false, 3, kOldEb, 9}, paged(s.stream)};
        hostctl::log_clear();
        EXPECT_EQ(restart([&](board &m) {
                      chan()->upgrade_mode = 1;
                      write_old(m, kOldEb, o);
                      if (s.damage_page2) damage_row(m, 0, 1);
                  }),
                  -22);
        EXPECT_EQ(chan()->upgrade_pending, 1) << "the old map was found";
        if (!s.message) {
            EXPECT_TRUE(log_has_in_order({"<6>qtxinf zpn0: old LEB map recovered successfully."}));
            EXPECT_EQ(preserved(), (std::set<std::pair<u32, u32>>{{kOldEb, 3}}));
        } else {
            EXPECT_TRUE(log_has_in_order(
                {s.message, "<3>qtxerr zpn0: could not recover old LEB map. Formatting may result in unusable device."}));
            EXPECT_EQ(chan()->preserved_chips, nullptr) << "nothing retired from a partly read log";
        }
    }
}

// Without upgrade mode an old map is no map; in upgrade mode a board that holds a map of today
// loads it, and an erased board is not taken for 11-bit media.
TEST_F(UpgradeTest, OnlyUpgradeModeLooksForOldMapsAndAMapOfTodayStillLoads) {
    fresh_board();
    old_eb o{{true, 0x777, false, 4, kOldEb, 9}, paged(replacement({{3, 2 * kOldEb}}))};
    hostctl::log_clear();
    EXPECT_EQ(power_on_old(o, false), -2);
    EXPECT_TRUE(log_matching("Upgrade").empty());
    EXPECT_EQ(chan()->upgrade_pending, 0);

    fresh_state();
    power_on();
    ASSERT_EQ(write_map(), 0);
    ASSERT_EQ(ecc_event(kind1(6, {2})), 0);
    const map_snapshot before = snapshot();
    hostctl::log_clear();
    EXPECT_EQ(restart([&](board &) { chan()->upgrade_mode = 1; }), 0);
    EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_RUNNING);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(chan()->upgrade_pending, 0);
    EXPECT_EQ(chan()->old_media_mode, (u32)QTX_OLD_MEDIA_NORMAL) << "EB 0's header chunk is not an 11-bit chunk";
    EXPECT_TRUE(log_matching("Upgrade: Found").empty());
}

// Media of the 11-bit software ECC: the first old page read tells them by a chunk of that code,
// the old map's log is read in raw mode chunk by chunk with a few bit errors corrected, and the
// channel comes back from raw mode as bring-up left it, its maps written and loaded again. A
// chunk beyond the code's strength ends the recovery with nothing preserved.
TEST_F(UpgradeTest, ElevenBitMediaAreReadInRawModeAndTheChannelComesBackFromIt) {
    fresh_board();
    const qtx_chan_geom before = chan()->geom;
    old_11bit_media media(chan());
    ASSERT_NE(media.codec, nullptr);
    {
        // The writer's chunks keep their data bytes where the reader takes them from.
        std::vector<u8> data(media.page_data());
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 7 + 1);
        const std::vector<u8> raw = media.page(data);
        ASSERT_EQ(raw.size(), (size_t)media.chunks * 240);
        for (u32 k = 0; k < media.chunks; k++)
            ASSERT_TRUE(std::equal(raw.begin() + k * 240, raw.begin() + k * 240 + 224, data.begin() + k * 224)) << k;
    }
    // The log runs from page 1 into page 2, where the chip action lies after the chunk a step
    // damages.
    std::vector<u8> stream = replacement({{3, 2 * kOldEb + 1}});
    while (stream.size() < media.page_data() + 1000) append(stream, filler(2048));
    append(stream, chip_action({{20, 2 * 7}}));
    append(stream, marker(QTX_OLD_MEL_END));
    ASSERT_LT(stream.size(), 2u * media.page_data());
    std::vector<u8> header(248, 0x11);
    header[64] = 20;

    struct step {
        const char *what;
        u32 flips;            // bits flipped in chunk 2 of page 2
        const char *message;  // the failure's, or none
    };
    const step steps[] = {
        {"clean", 0, nullptr},
        {"bit errors the code corrects", 11, nullptr},
        {"more errors than the code corrects", 60, "<3>qtxerr zpn0: old LEB map page 5:2 uncorrectable @ offset 480."},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        fresh_board();
        hostctl::log_clear();
        const old_map_image image{true, 0x4321, false, 7, kOldEb, 9};
        EXPECT_EQ(restart([&](board &m) {
                      chan()->upgrade_mode = 1;
                      ASSERT_TRUE(qtxboard::write_old_raw_page(m, 0, 0, 0, media.page(header)));
                      ASSERT_TRUE(media.write(m, kOldEb, image, stream, [&](u32 page, std::vector<u8> &raw) {
                          if (page != 2) return;
                          for (u32 i = 0; i < st.flips; i++) raw[480 + i * 3] ^= static_cast<u8>(1u << (i % 8));
                      }));
                  }),
                  -22);
        EXPECT_EQ(chan()->old_media_mode, (u32)QTX_OLD_MEDIA_11BIT);
        EXPECT_EQ(chan()->upgrade_pending, 1);
        EXPECT_EQ(chan()->old_map_revision, 7u);
        std::vector<std::string> lines = {"<6>qtxinf zpn0: Upgrade: Detected 11bit ECC media via probe of EB 0.",
                                          "<6>qtxinf zpn0: Upgrade: Found old LEB map revision 7 in EB 5.",
                                          "<6>qtxinf zpn0: entering raw mode for LEB map recovery. This may take several minutes.",
                                          "<6>qtxinf zpn0: reading old LEB map page 1/8...",
                                          "<6>qtxinf zpn0: reading old LEB map page 2/8..."};
        if (st.message) {
            lines.push_back(st.message);
            lines.push_back("<6>qtxinf zpn0: resetting after LEB map recovery...");
            lines.push_back("<3>qtxerr zpn0: could not recover old LEB map. Formatting may result in unusable device.");
        } else {
            lines.push_back("<6>qtxinf zpn0: resetting after LEB map recovery...");
            lines.push_back("<6>qtxinf zpn0: old LEB map recovered successfully.");
        }
        EXPECT_TRUE(log_has_in_order(lines));
        EXPECT_TRUE(log_matching("reading old LEB map page 3/").empty()) << "the log ended in page 2";
        if (st.message)
            EXPECT_EQ(chan()->preserved_chips, nullptr);
        else
            EXPECT_EQ(preserved(), (std::set<std::pair<u32, u32>>{{kOldEb, 3}, {7, 20}}));

        // Raw mode is over: the engine, the scrambler's seeds and the geometry are bring-up's.
        EXPECT_NE(model().peek(0, window::controller, 0x41C) & 3u, 3u);
        EXPECT_EQ(qtx_raw_recovery, 0u);
        EXPECT_EQ(bypass_ecc, 0);
        EXPECT_EQ(chan()->geom.ecc_chunk_size, before.ecc_chunk_size);
        EXPECT_EQ(chan()->geom.ecc_chunk_size_raw, before.ecc_chunk_size_raw);
        EXPECT_EQ(chan()->geom.ecc_parity_bytes, before.ecc_parity_bytes);
        EXPECT_EQ(chan()->geom.page_size, before.page_size);
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
    }
    // The channel programs and reads through its engine again: a map written now loads.
    chan()->map_dirty = 1;
    ASSERT_EQ(write_map(), 0);
    const map_snapshot written = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), written);
}


// The write pipeline's flush at the worker start: with every pad group disabled its programs
// reach no chip, and the registers and the worker's mode are as they were afterwards. On a board
// that let them through (the mask write ignored), what they would program is an EB that holds
// nothing, with zeros: the map's copies and the EBs that hold data are left alone.
TEST_F(UpgradeTest, ThePipelineFlushProgramsNothingAndWouldOnlyEverTouchAnEmptyEbWithZeros) {
    fresh_board();
    ASSERT_EQ(write_map(), 0);
    nexora_channel *c = chan();
    ASSERT_GT(c->ident.page_buffer_bytes, 0u);
    nand_array &a = model().nand(0);
    const nand_geometry &g = a.geometry();
    // What the flash holds, page by page.
    auto programmed = [&] {
        std::set<std::vector<int>> out;
        for (int bank = 0; bank < g.banks; bank++)
            for (int plane = 0; plane < g.planes; plane++)
                for (int pad = 0; pad < g.data_pads + g.parity_pads; pad++)
                    for (int b = 0; b < g.blocks; b++)
                        for (int p = 0; p < g.pages(); p++)
                            if (a.programmed(bank, plane, pad, b, p)) out.insert({bank, plane, pad, b, p});
        return out;
    };
    std::vector<u32> mask_writes;
    auto watch = [&](bool ignore) {
        model().on_write(0, window::controller, 0x1038, [&, ignore](uint32_t v, uint32_t &stored) {
            mask_writes.push_back(v);
            if (!ignore) stored = v;
        });
    };
    const u32 groups = model().peek(0, window::controller, 0x1038);
    const auto before = programmed();
    ASSERT_FALSE(before.empty()) << "the map's copies are on the flash";

    watch(false);
    EXPECT_EQ(on_driver_thread([&] { return qtx_chan_scan_mapped_ebs(c); }), 0);
    EXPECT_EQ(mask_writes, (std::vector<u32>{0, groups}));
    EXPECT_EQ(programmed(), before) << "nothing reached the NAND";
    EXPECT_EQ(model().peek(0, window::controller, 0x500) & (1u << 22), 0u);
    EXPECT_EQ(c->worker->pipeline_flush, 0);

    // The same flush on a board that ignores the mask.
    mask_writes.clear();
    watch(true);
    EXPECT_EQ(on_driver_thread([&] { return qtx_chan_scan_mapped_ebs(c); }), 0);
    model().on_write(0, window::controller, 0x1038, {});
    const auto after = programmed();
    std::set<int> touched;
    u32 pages = 0;
    for (const auto &k : after) {
        if (before.count(k)) continue;
        touched.insert(k[3]);
        pages++;
    }
    ASSERT_EQ(touched.size(), 1u) << "one EB";
    const u16 eb = static_cast<u16>(*touched.begin());
    for (const auto &k : before) EXPECT_NE(k[3], eb) << "an EB that held nothing";
    EXPECT_NE(eb, map()->copy_pos[0].leb);
    EXPECT_NE(eb, map()->copy_pos[1].leb);
    EXPECT_GT(pages, 0u);
    const std::vector<u8> row = read_row(eb, 0);
    EXPECT_EQ(std::count(row.begin(), row.end(), 0), static_cast<long>(row.size())) << "zeros";
}

}  // namespace
}  // namespace maptest
