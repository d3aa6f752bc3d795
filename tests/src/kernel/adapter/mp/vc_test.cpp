// The Controller section rewritten for one or several virtual controllers, through the board
// model's management processor and back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter/mid/mid.h"
#include "adapter/mp/vc.h"
#include "mid_board.h"
#include "mp_board.h"
#include "support/host_test.h"

namespace {

using namespace mpboard;
using qtxtest::log_matching;

const std::vector<u8> kController = {1, 3};
const std::vector<u8> kAdapter = {1};

// The model's processor, the driver's node with its address, and the record view with the
// board's cache as bring-up sets them up.
struct VcBoard : MpBoard {
    explicit VcBoard(const board_desc &d = mp_desc()) : MpBoard(d) {
        EXPECT_EQ(qtx_pmp_init(&pmp), 0);
        pipe = qtx_mid_pipeline{"zpn0", port(), &cache, &locks, addrs, 0, 1, &pmp};
        qtx_mid_cache_init(&pipe);
    }
    ~VcBoard() { qtx_mid_cache_destroy(&pipe); }
    int configure(bool multiple, u32 count, qtx_vc_geometry g = {24, 1, 25}) {
        return qtx_vc_configure(&pipe, &g, multiple ? 1 : 0, count);
    }
    // The Controller section's fields of a node's stored record, by id (-1: absent).
    std::vector<i64> controller(const std::vector<u8> &node, std::vector<u8> ids) {
        std::vector<u8> raw = mp().record(node, 0);
        qtx_mid_image img{};
        memcpy(img.data, raw.data(), 1024);
        std::vector<i64> out;
        qtx_mid_cursor c;
        if (!qtx_mid_section_find(&img, QTX_MID_CONTROLLER, &c)) return out;
        for (u8 id : ids) {
            qtx_mid_cursor f = c;
            u8 *field = qtx_mid_field_find(&f, id);
            out.push_back(field ? i64{qtx_mid_field_get_u32(field)} : -1);
        }
        return out;
    }
    qtx_mid_cache cache{};
    i32 locks = 0;
    qtx_mid_location addrs[10] = {};
    qtx_mid_pipeline pipe{};
};

class VcTest : public I2cTest {};

// The controller record of the model: 1,200,000 MB shipped, 1,600,000 MB at most, 17,000 TB endurance.
TEST_F(VcTest, ARewriteToSeveralControllersRoundTripsThroughTheRecords) {
    VcBoard b;
    const std::vector<u8> adapter_before = b.mp().record(kAdapter, 0);
    // Load the cache so that its clearing shows.
    qtx_mid_location ctl_loc{};
    ctl_loc.at.pmp.len = 2;
    ctl_loc.at.pmp.addr[0] = 1;
    ctl_loc.at.pmp.addr[1] = 3;
    ctl_loc.via_pmp = 1;
    qtx_mid_cache_entry *e = nullptr;
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &ctl_loc, &e), 0);

    // 24 data pads, 1 parity pad, 25 in all, two controllers: 11 data pads each.
    ASSERT_EQ(b.configure(true, 2), 0);
    EXPECT_EQ(log_matching("Configuring for multiple virtual controllers.").size(), 1u);
    EXPECT_EQ(b.controller(kController, {1, 3, 23, 24, 2}), (std::vector<i64>{550000, 7791, 733333, 2, 512}));
    EXPECT_EQ(b.mp().record(kAdapter, 0), adapter_before);  // no Controller section: not written
    EXPECT_EQ(b.cache.entries.next, &b.cache.entries);       // the cache was emptied

    hostctl::log_clear();
    EXPECT_EQ(b.configure(true, 2), 0);
    EXPECT_EQ(log_matching("Already configured for multiple virtual controllers.").size(), 1u);

    ASSERT_EQ(b.configure(false, 2), 0);
    EXPECT_EQ(log_matching("Configuring for single virtual controller.").size(), 1u);
    // Back to the whole controller, rounded up to a multiple of 100.
    EXPECT_EQ(b.controller(kController, {1, 3, 23, 24, 2}), (std::vector<i64>{1200000, 17000, 1600000, -1, 512}));
    hostctl::log_clear();
    EXPECT_EQ(b.configure(false, 2), 0);
    EXPECT_EQ(log_matching("Already configured for single virtual controller.").size(), 1u);
}

TEST_F(VcTest, TheScalingOfTheFieldsFollowsThePads) {
    board_desc d = mp_desc();
    d.mgmt.nodes = default_mgmt_nodes();
    midboard::builder rec;
    rec.begin(3).u32v(1, 2400).u32v(23, 4800).u32v(3, 100).bytes(19, {7}).end();
    std::vector<u8> img = rec.done();
    img.resize(1024, 0xFF);
    d.mgmt.nodes[0].records[0] = img;
    VcBoard b(d);
    ASSERT_EQ(b.configure(true, 2), 0);
    EXPECT_EQ(b.controller(kController, {1, 23, 3, 19, 24}), (std::vector<i64>{1100, 2200, 45, 7, 2}));
    ASSERT_EQ(b.configure(false, 2), 0);
    EXPECT_EQ(b.controller(kController, {1, 23, 3, 19, 24}), (std::vector<i64>{2400, 4800, 100, 7, -1}));
}

// Counts that cannot split the pads are refused before any record is read or written.
TEST_F(VcTest, ACountThatCannotDivideThePadsIsRefused) {
    VcBoard b;
    const std::vector<u8> before = b.mp().record(kController, 0);
    struct Case {
        bool multiple;
        u32 count;
        qtx_vc_geometry g;
    };
    for (const Case &c : std::vector<Case>{{true, 0, {24, 1, 25}},
                                           {false, 0, {24, 1, 25}},
                                           {true, 25, {24, 1, 25}},   // one pad each: none for data
                                           {true, 300, {24, 1, 25}},  // beyond field 24's byte
                                           {true, 2, {0, 1, 25}}}) {
        b.mp().clear_log();
        hostctl::log_clear();
        EXPECT_EQ(b.configure(c.multiple, c.count, c.g), 1) << c.count;
        EXPECT_TRUE(b.mp().received().empty()) << c.count;
        EXPECT_EQ(log_matching("cannot divide").size(), 1u) << c.count;
    }
    EXPECT_EQ(b.mp().record(kController, 0), before);
}

TEST_F(VcTest, WithoutAProcessorNothingIsDone) {
    VcBoard b(mp_desc(false));
    EXPECT_EQ(b.configure(true, 2), 1);
    EXPECT_EQ(log_matching("Unable to find address for virtual controller mid rewrite.").size(), 1u);
}

TEST_F(VcTest, AControllerSectionWithoutScaledFieldsIsNotWritten) {
    board_desc d = mp_desc();
    d.mgmt.nodes = default_mgmt_nodes();
    midboard::builder rec;
    rec.begin(3).bytes(19, {7}).end();
    std::vector<u8> img = rec.done();
    img.resize(1024, 0xFF);
    d.mgmt.nodes[0].records[0] = img;
    VcBoard b(d);
    EXPECT_EQ(b.configure(true, 2), 1);
    EXPECT_EQ(b.mp().record(kController, 0), img);
}

}  // namespace
