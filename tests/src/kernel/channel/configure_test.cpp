// The whole channel bring-up on model boards: from a freshly programmed controller to the
// channel's geometry, through the bank probe on the command and completion rings, part
// identification and the geometry steps; every refusal with its message; and what the bank
// engine programs through a brought-up channel surviving a power cycle of the model.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/plug.h"
#include "../adapter/model_board.h"
#include "chan_fixture.h"
#include "plugged_channel.h"
#include "channel/bringup.h"
#include "channel/hw.h"
#include "channel/lebmap.h"
#include "channel/nand.h"
#include "channel/record.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "e2e/e2e_support.h"
#include "support/kthread.h"

namespace {

using namespace qtxboard;

// A board of 8 banks of 24 data pads and a parity pad, two planes of 4096 + 224-byte pages, 128
// pages per block: what the first Micron identity describes.
board_desc preset(int data_pads = 24, int parity = 1, int banks = 8) {
    return chanboard::model_board(banks, data_pads, parity);
}

// The board values a board bring-up stores before the channel is configured.
struct board_inputs {
    u32 module_config = 1;
    u32 block_count = 16;
    u32 block_base = 0;
    u32 bank_limit = 0;
    u32 powercut = 2;
    u32 two_plane_option = 2;  // free
    std::vector<u16> lwl;
};

class ConfigureTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        saved_use_modules_ = use_modules;
        saved_bypass_ = bypass_ecc;
        saved_enable_ = enable_ecc;
        saved_force_ = force_soft_ecc;
        saved_timeouts_ = use_command_timeouts;
    }
    void TearDown() override {
        use_modules = saved_use_modules_;
        bypass_ecc = saved_bypass_;
        enable_ecc = saved_enable_;
        force_soft_ecc = saved_force_;
        use_command_timeouts = saved_timeouts_;
        unplug();
        ChannelTest::TearDown();
    }

    void plug(const board_desc &d, const board_inputs &in = {}) {
        unplug();
        desc_ = d;
        pc_ = std::make_unique<chantest::PluggedChannel>(d, in.two_plane_option);
        ASSERT_TRUE(pc_->ok());
        nexora_channel *c = chan();
        lwl_ = in.lwl;
        c->board.module_config = in.module_config;
        c->board.block_count = in.block_count;
        c->board.block_base = in.block_base;
        c->board.bank_limit = in.bank_limit;
        c->board.lwl_pages = lwl_.empty() ? nullptr : lwl_.data();
        c->board.lwl_count = static_cast<u32>(lwl_.size());
        c->powercut_cap = in.powercut;
    }
    void unplug() { pc_.reset(); }
    int configure() { return qtx_chan_reset_and_configure(chan()); }
    // The core and the erase-block map on the brought-up geometry.
    void build_core() { ASSERT_EQ(pc_->build_core(), 0); }

    nexora_channel *chan() { return pc_ ? pc_->chan() : nullptr; }
    board &m() { return pc_->model(); }
    u32 reg(u32 r) { return m().peek(0, window::controller, r); }
    bool has(const char *line) { return !qtxtest::log_matching(line).empty(); }

    int saved_use_modules_ = -1, saved_bypass_ = 0, saved_enable_ = 1, saved_force_ = 0, saved_timeouts_ = 1;
    board_desc desc_;
    std::unique_ptr<chantest::PluggedChannel> pc_;
    std::vector<u16> lwl_;
};

struct geometry_case {
    const char *what;
    board_desc desc;
    board_inputs in;
    u32 banks, planes, data, parity, total, lanes, stride, code, page_size, min_good, lebs, cs_boundary, cs_bit;
    std::vector<const char *> lines;
};

TEST_F(ConfigureTest, PresetsReachTheirGeometry) {
    board_desc two_modules = preset(8, 0);
    board_desc thirty = preset(30, 0);
    board_desc four_banks = preset();
    four_banks.four_bank_wiring = true;
    four_banks.chip_select_bit = 1u << 19;
    four_banks.chip_select_from = 4;
    board_inputs two_in;
    two_in.module_config = 2;
    board_inputs single_plane_in;
    single_plane_in.two_plane_option = 0;
    // p = 4320 x planes; chunks of 512 data bytes in 528.
    const geometry_case cases[] = {
        {"24+1", preset(), {}, 8, 2, 24, 1, 25, 24, 24, 0, 392 * 512, 14, 16, 8, 0, {}},
        {"30 pads", thirty, {}, 8, 2, 29, 1, 30, 30, 30, 3, 474 * 512, 16, 16, 8, 0, {}},
        {"one plane", preset(), single_plane_in, 8, 1, 24, 1, 25, 24, 24, 0, 196 * 512, 14, 16, 8, 0, {}},
        {"two modules", two_modules, two_in, 8, 2, 7, 1, 8, 8, 8, 2, 114 * 512, 5, 16, 8, 0,
         {"<6>qtxinf zpn0: Configuring for two modules"}},
        {"four-bank wiring", four_banks, {}, 8, 2, 24, 1, 25, 24, 24, 0, 392 * 512, 14, 16, 4, 1u << 19, {}},
    };
    for (const geometry_case &c : cases) {
        SCOPED_TRACE(c.what);
        hostctl::log_clear();
        plug(c.desc, c.in);
        ASSERT_EQ(configure(), 0);
        const qtx_chan_geom &g = chan()->geom;
        EXPECT_EQ(g.banks, c.banks);
        EXPECT_EQ(g.planes, c.planes);
        EXPECT_EQ(g.data_pads, c.data);
        EXPECT_EQ(g.parity_pads, c.parity);
        EXPECT_EQ(g.total_pads, c.total);
        EXPECT_EQ(chan()->config.lane_count, c.lanes);
        EXPECT_EQ(chan()->config.pad_stride, c.stride);
        if (c.code) {
            EXPECT_EQ(reg(0x153c), c.code);
        }
        EXPECT_EQ(reg(0x1538), c.total);
        EXPECT_EQ(g.page_size, c.page_size);
        EXPECT_EQ(g.min_good_pads, c.min_good);
        EXPECT_EQ(g.num_erase_blocks, c.lebs);
        EXPECT_EQ(chan()->nand.cs_boundary, c.cs_boundary);
        EXPECT_EQ(chan()->nand.cs_bit, c.cs_bit);
        EXPECT_EQ(g.ecc_chunk_size, 512u);
        EXPECT_EQ(g.ecc_chunk_size_raw, 528u);
        EXPECT_EQ(g.block_num_pages, c.banks << 7);
        EXPECT_EQ(g.page_size_raw, g.page_size / 512 * 528);
        EXPECT_EQ(g.block_max_bytes, u64{g.page_size} * g.block_num_pages);
        EXPECT_EQ(chan()->nand.page_shift, 3u);
        EXPECT_EQ(chan()->nand.page_addr_bits, 7u);
        EXPECT_EQ(0, std::memcmp(chan()->config.canonical_id, chanboard::kMicron4k.data(), 5));
        EXPECT_EQ(reg(0x124), (1u << c.banks) - 1);
        for (const char *l : c.lines) EXPECT_TRUE(has(l)) << l;
        EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
        EXPECT_TRUE(m().errors().empty()) << m().errors().front();
        // The tables of the rest of the channel can be sized from what bring-up left.
        build_core();
        unplug();
    }
}

TEST_F(ConfigureTest, EveryPowercutVariantIsReported) {
    struct Case {
        u32 cap;
        u32 raw;
        u8 flush;
        const char *line;
    } cases[] = {
        {0, 0, 0, "<6>qtxinf zpn0: Powercut flush: Not Supported."},
        {1, 24000, 1, "<6>qtxinf zpn0: Powercut flush: Supported and Enabled"},
        {1, 20927, 0, "<6>qtxinf zpn0: Powercut flush: Supported but Disabled (319 mV)."},
        {2, 0, 1, "<6>qtxinf zpn0: Powercut flush: Enabled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        board_inputs in;
        in.powercut = c.cap;
        plug(preset(), in);
        m().poke(0, window::controller, 0x550, c.raw);
        ASSERT_EQ(configure(), 0);
        EXPECT_EQ(chan()->powercut_flush, c.flush);
        EXPECT_EQ(qtxtest::log_matching(c.line).size(), 1u);
        unplug();
    }
}

std::vector<nand_fault> absent_bank(int bank) {
    std::vector<nand_fault> out;
    for (int p = 0; p < 25; ++p) out.push_back(nand_fault{nand_fault::absent, bank, p});
    return out;
}

struct refusal_case {
    const char *what;
    board_desc desc;
    board_inputs in;
    int use_modules;
    int rc;
    std::vector<const char *> lines;
    std::vector<nand_fault> faults{};
};

TEST_F(ConfigureTest, RefusalsGiveTheirCodeAndMessage) {
    board_desc bad_id = preset();
    bad_id.identities.push_back({0, 1, 5, {0x2c, 0x68, 0x01, 0xa6, 0x88}});
    board_desc unknown = preset();
    unknown.identity = {0x12, 0x34, 0x56, 0x78, 0x9a};
    board_desc no_power = preset();
    no_power.power_good = false;
    board_desc no_clock = preset();
    no_clock.clock_locks = false;
    board_desc three_banks = preset(24, 1, 3);
    board_desc odd_pads = preset(20, 1);
    board_inputs nine_blocks;
    nine_blocks.block_count = 9;
    board_inputs past_end;
    past_end.block_base = 4096;
    board_desc bad_engine = preset();
    bad_engine.ecc.polynomial = 0x3;  // a field of degree 1 holds no code
    board_inputs three_modules_wired;
    three_modules_wired.module_config = 3;
    board_desc two_modules = preset(8, 0);
    board_inputs two_in;
    two_in.module_config = 2;
    // Every pad of bank 0 answers with an identity of its own: no pad has four others like it.
    board_desc no_canonical = preset();
    for (int p = 0; p < 25; ++p)
        no_canonical.identities.push_back({0, 0, p, {0x2c, 0x68, 0x01, 0xa6, static_cast<uint8_t>(0x10 + p)}});
    board_desc paired = preset();
    paired.nand.page_bits = 8;
    paired.identity = {0x2c, 0x88, 0x05, 0xc6, 0x89};
    board_inputs lwl;
    lwl.lwl = {255};
    const refusal_case cases[] = {
        {"a write-protected pad", preset(), {}, -1, QTX_BRINGUP_FAULT,
         {"<3>qtxerr zpn0: Some pads are write protected:", "<6>qtxinf zpn0:   pad 7 is write protected"},
         {nand_fault{nand_fault::write_protect, 2, 7}}},
        {"an absent bank", preset(), {}, -1, QTX_BRINGUP_FAULT,
         {"<6>qtxinf zpn0: Physical bank 3 absent: reset failed.", "<3>qtxerr zpn0: Not all banks initialized"},
         absent_bank(3)},
        {"a pad with another identity", bad_id, {}, -1, -EPERM,
         {"<3>qtxerr zpn0: bad pad found: pad 5 bank 1 byte 4 exp: 0x89 act: 0x88"}},
        {"an unknown maker", unknown, {}, -1, -1024, {"<3>qtxerr zpn0: unknown NAND manufacturer ID 0x12."}},
        {"no power good", no_power, {}, -1, QTX_BRINGUP_FAULT,
         {"<3>qtxerr zpn0: Power Good signal invalid : PG=0x00000000 PGR1=0x00010000"}},
        {"no clock lock", no_clock, {}, -1, QTX_BRINGUP_FAULT, {"<6>qtxinf zpn0: Nand DCM not locked (0)...exiting"}},
        {"three banks", three_banks, {}, -1, -EINVAL, {"<3>qtxerr zpn0: Number of banks 3 is not an even power of 2"}},
        {"21 pads", odd_pads, {}, -1, QTX_BRINGUP_FAULT, {"<3>qtxerr zpn0: UNKNOWN PAD CONFIGURATION -- pads = 21"}},
        {"nine blocks", preset(), nine_blocks, -1, -EINVAL,
         {"<3>qtxerr zpn0: Block range num 9 less than minimum 10"}},
        {"a base past the end", preset(), past_end, -1, -EPERM,
         {"<3>qtxerr zpn0: block range base greater than num blocks 4096 > 4096"}},
        {"four modules", preset(), {}, 4, -EINVAL, {"<3>qtxerr zpn0: Requested module count value (4) is invalid"}},
        {"an engine with no code", bad_engine, {}, -1, -EINVAL, {"<3>qtxerr zpn0: cannot initialize ECC."}},
        {"a wiring no table knows", preset(), three_modules_wired, -1, QTX_BRINGUP_FAULT,
         {"<3>qtxerr zpn0: Unsupported firmware configuration"}},
        {"more modules than installed", two_modules, two_in, 3, -EINVAL,
         {"<3>qtxerr zpn0: Requested 3 nand modules, only 2 nand modules installed."}},
        {"no canonical identity", no_canonical, {}, -1, QTX_BRINGUP_FAULT,
         {"<3>qtxerr zpn0: could not find canonical value across 25 pads"}},
        {"paired pages and a short erase block", paired, lwl, -1, -EINVAL,
         {"<3>qtxerr zpn0: SLC emulation mode and incompatible mid option"}},
        {"no modules", preset(), {}, 0, -EINVAL, {"<3>qtxerr zpn0: Requested module count value (0) is invalid"}},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        hostctl::log_clear();
        use_modules = c.use_modules;
        plug(c.desc, c.in);
        for (const nand_fault &f : c.faults) m().add_nand_fault(0, f);
        EXPECT_EQ(configure(), c.rc);
        for (const char *l : c.lines) EXPECT_EQ(qtxtest::log_matching(l).size(), 1u) << l;
        // A refusal leaves nothing of bring-up's own behind.
        EXPECT_EQ(chan()->config.probe == nullptr, c.rc != 0);
        EXPECT_EQ(chan()->ecc.soft_corrections == nullptr, c.rc != 0);
        if (c.rc) {
            EXPECT_EQ(chan()->ecc.antilog, nullptr);
            EXPECT_EQ(chan()->ecc.log, nullptr);
            EXPECT_EQ(chan()->ecc.work, nullptr);
            EXPECT_EQ(chan()->config.page_remap, nullptr);
        }
        EXPECT_EQ(chan()->sw_flags & QTX_SW_CAPTURE_FAILURES, 0u);
        unplug();
    }
}

TEST_F(ConfigureTest, PadsMissingFromEveryBankAreLeftOut) {
    // The parity pad is missing on every bank: the probe finds 24 pads, and the layout becomes
    // that of 24 pads with the parity pad kept.
    plug(preset());
    for (int b = 0; b < 8; ++b) m().add_nand_fault(0, nand_fault{nand_fault::absent, b, 24});
    ASSERT_EQ(configure(), 0);
    EXPECT_EQ(chan()->geom.total_pads, 24u);
    EXPECT_EQ(chan()->geom.data_pads, 23u);
    EXPECT_EQ(chan()->geom.parity_pads, 1u);
    EXPECT_EQ(chan()->config.pad_stride, 24u);
    EXPECT_EQ(reg(0x153c), 3u);
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

TEST_F(ConfigureTest, TwoPlanesTheBoardRequiresButThePartCannotGiveAreRefused) {
    board_inputs in;
    in.two_plane_option = 1;
    plug(preset(), in);
    // Two planes of every pad no longer fit the controller's page buffer.
    chan()->ident.page_buffer_bytes = 4320 * 2 * 25 - 1;
    EXPECT_EQ(configure(), -EINTR);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Failed to enable two plane mode").size(), 1u);
}

TEST_F(ConfigureTest, EccModeRegistersFollowTheParametersAndTheModeValue) {
    struct Case {
        int enable, force, timeouts;
        u32 mode;  // the engine corrects 4 bits by itself
        u32 hw_on, word, timeout_word;
    } cases[] = {
        {0, 0, 1, 100, 0, 0xe000000a, 0xFFFFFFF8}, {1, 0, 1, 3, 0, 0xe000000a, 0xFFFFFFF8},
        {1, 1, 1, 100, 0, 0xe0000008, 0xFFFFFFF8}, {1, 0, 1, 4, 1, 0xe000000a, 0xFFFFFFF8},
        {1, 0, 0, 100, 1, 0xe0000008, 0xFFFFFFFA}, {1, 1, 0, 2, 0, 0xe000000a, 0xFFFFFFFA},
        {1, 1, 1, 4, 0, 0xe0000008, 0xFFFFFFF8},
    };
    plug(preset());
    ASSERT_EQ(configure(), 0);
    EXPECT_EQ(chan()->config.ecc_mode, 100u);
    EXPECT_EQ(chan()->geom.ecc_hw_correction, 4u);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.enable << c.force << c.timeouts << " mode " << c.mode);
        enable_ecc = c.enable;
        force_soft_ecc = c.force;
        use_command_timeouts = c.timeouts;
        chan()->config.ecc_mode = c.mode;
        qtx_ecc_mode_setup(chan());
        EXPECT_EQ(reg(0x420), c.hw_on);
        EXPECT_EQ(reg(0x500), c.word);
        EXPECT_EQ(reg(0x508), c.timeout_word);
    }
}

TEST_F(ConfigureTest, TheEccEngineGivesTheFieldAndTheChunkGeometry) {
    board_desc d = preset();
    d.ecc.polynomial = 0x402B;  // x^14 + ...: m = 14
    d.ecc.t = 12;
    d.ecc.codeword_bits = 4096 + 14 * 12;
    plug(d);
    ASSERT_EQ(configure(), 0);
    const qtx_ecc_engine &e = chan()->ecc;
    EXPECT_EQ(e.m, 14u);
    EXPECT_EQ(e.n, 16383u);
    EXPECT_EQ(e.syndrome_bytes, 24u);  // 168 bits in 21 bytes, rounded up to 8
    ASSERT_NE(e.antilog, nullptr);
    // The tables invert each other over the whole field, and log(0) is none.
    EXPECT_EQ(e.log[0], 0xFFFF);
    for (u32 i = 0; i < e.n; ++i) ASSERT_EQ(e.log[e.antilog[i]], i);
    EXPECT_EQ(e.soft_count, 33u * 12);
    EXPECT_EQ(chan()->geom.ecc_correctable, 12u);
    EXPECT_EQ(chan()->geom.ecc_field_m, 14u);
    EXPECT_EQ(chan()->geom.ecc_parity_bytes, 24u);
    EXPECT_EQ(chan()->geom.ecc_chunk_size_raw, 536u);
    EXPECT_EQ(chan()->geom.ecc_expected_bits, 3u);  // 12 / 3 - 1
    EXPECT_EQ(reg(0x41c), 4u);
}

TEST_F(ConfigureTest, AnEngineWithoutCorrectionPutsTheChannelInBypass) {
    board_desc d = preset();
    d.ecc.t = 0;
    plug(d);
    ASSERT_EQ(configure(), 0);
    EXPECT_EQ(bypass_ecc, 1);
    EXPECT_EQ(chan()->ecc.antilog, nullptr);
    EXPECT_EQ(chan()->ecc_bypass, 1u);
    EXPECT_EQ(chan()->geom.ecc_chunk_size, 8u);
    EXPECT_EQ(chan()->geom.ecc_chunk_size_raw, 8u);
    EXPECT_EQ(chan()->geom.page_size, 4320u * 2 * 24);
    EXPECT_EQ(reg(0x41c), 3u);
    EXPECT_EQ(reg(0x424), 3u);
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf zpn0: ECC bypass mode.").size(), 1u);
}

// A pad bit of the 60-byte map: pad + pads x (plane + planes x bank).
bool bit(const u8 *map, u32 i) { return map[i / 8] >> (i % 8) & 1u; }
void set(u8 *map, u32 i) { map[i / 8] |= static_cast<u8>(1u << (i % 8)); }

TEST_F(ConfigureTest, PadGroupMasks) {
    plug(preset(30, 0));
    ASSERT_EQ(configure(), 0);
    ASSERT_EQ(chan()->config.pad_group_size, 10u);
    u8 map[QTX_CHIP_BITMAP_BYTES];
    // All groups on: nothing disabled, whatever the bitmap held.
    std::memset(map, 0xFF, sizeof map);
    m().poke(0, window::controller, 0x1038, 0xFFFFFFFFu);
    qtx_bank_read_presence(chan(), map);
    EXPECT_EQ(std::vector<u8>(map, map + sizeof map), std::vector<u8>(sizeof map, 0));
    // Disabling the group of pad 12 disables pads 10 to 19.
    std::memset(map, 0, sizeof map);
    set(map, 12);
    qtx_bank_mask_apply(chan(), map);
    EXPECT_EQ(reg(0x1038) & 0x7u, 0x5u);
    for (u32 p = 0; p < 30; ++p) EXPECT_EQ(bit(map, p), p >= 10 && p < 20) << p;
    // Clearing disabled pads from a failure set, on every bank and plane.
    u8 fail[QTX_CHIP_BITMAP_BYTES] = {};
    set(fail, 15 + 30 * (1 + 2 * 3));  // bank 3, plane 1, pad 15
    EXPECT_EQ(qtx_bank_mask_clear_disabled(chan(), fail), 1);
    set(fail, 15 + 30 * (1 + 2 * 3));
    set(fail, 4 + 30 * (0 + 2 * 5));  // bank 5, plane 0, pad 4
    EXPECT_EQ(qtx_bank_mask_clear_disabled(chan(), fail), 0);
    EXPECT_FALSE(bit(fail, 15 + 30 * 7));
    EXPECT_TRUE(bit(fail, 4 + 30 * 10));
}

TEST_F(ConfigureTest, TheLastGroupEndsAtTheLastPad) {
    plug(preset());
    ASSERT_EQ(configure(), 0);
    u8 map[QTX_CHIP_BITMAP_BYTES];
    m().poke(0, window::controller, 0x1038, ~(1u << 6));  // pads 24 to 27 of 25
    qtx_bank_read_presence(chan(), map);
    for (u32 p = 0; p < 32; ++p) EXPECT_EQ(bit(map, p), p == 24) << p;
}

TEST_F(ConfigureTest, LastWordLinePagesAreMappedOut) {
    board_inputs in;
    in.lwl = {127, 5, 127};
    plug(preset(), in);
    ASSERT_EQ(configure(), 0);
    const qtx_chan_config &c = chan()->config;
    ASSERT_NE(c.page_remap, nullptr);
    EXPECT_EQ(chan()->geom.short_eb_pages, 16u);
    // Page rows 5 and 127 of every bank are gone: the rows after 5 move down, the table ends at
    // the row before 127.
    EXPECT_EQ(c.page_remap[39], 39u);
    EXPECT_EQ(c.page_remap[40], 48u);
    EXPECT_EQ(c.page_remap[1024 - 16 - 1], 127u * 8 - 1);
    EXPECT_EQ(c.close_fill_pages, 1024u - (127u * 8 - 1) - 1);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Page 127 already mapped out for last word line").size(), 1u);
    // Configured again without the list (a shutdown's reconfiguration): no stale table is left.
    chan()->board.lwl_count = 0;
    ASSERT_EQ(configure(), 0);
    EXPECT_EQ(chan()->config.page_remap, nullptr);
    EXPECT_EQ(chan()->geom.short_eb_pages, 0u);
    EXPECT_EQ(chan()->config.close_fill_pages, 0u);
}

// An unknown firmware only logs. The channel's bank limit lowers the controller's maximum bank
// count before anything is probed: the banks above it are never reset or enabled, so no more banks
// are found than the limit and there is nothing left to limit afterwards.
TEST_F(ConfigureTest, UnknownFirmwareOnlyLogsAndTheBankLimitBoundsTheProbe) {
    board_desc d = preset();
    d.generation = 7;
    board_inputs in;
    in.bank_limit = 4;
    plug(d, in);
    ASSERT_EQ(configure(), 0);
    EXPECT_EQ(chan()->geom.banks, 4u);
    EXPECT_EQ(chan()->config.max_banks, 4u);
    EXPECT_EQ(chan()->config.physical_banks, 4u);
    ASSERT_NE(chan()->config.probe, nullptr);
    EXPECT_EQ(chan()->config.probe->header[QTX_PROBE_BANKS], 4u) << "banks probed";
    EXPECT_EQ(reg(0x124), 0xFu);
    EXPECT_EQ(chan()->nand.cached_reads, 0u);
    EXPECT_EQ(chan()->second_gen, 0u);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Identified unknown firmware").size(), 1u);
    EXPECT_TRUE(qtxtest::log_matching("limiting to").empty());
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
}

// A top pad that answers its reset but not its identification on every bank is trimmed: 8 data
// pads and a parity pad configure as the 8 pads of one module, without a module count asked for.
// With one asked for that is more than the pads left, the board is refused.
TEST_F(ConfigureTest, ATrimmedTopPadLeavesABoardOfTheModulesLeft) {
    board_desc d = preset(8, 1, 2);
    for (int b = 0; b < 2; ++b) d.identities.push_back({0, b, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    struct Case {
        int use_modules;
        int rc;
    } cases[] = {{-1, 0}, {1, 0}, {2, -EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.use_modules);
        hostctl::log_clear();
        use_modules = c.use_modules;
        plug(d);
        ASSERT_EQ(configure(), c.rc);
        if (c.rc) {
            EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Requested 2 nand modules, only 1 nand modules installed.")
                          .size(),
                      1u);
            unplug();
            continue;
        }
        EXPECT_EQ(chan()->geom.total_pads, 8u);
        EXPECT_EQ(chan()->geom.data_pads, 7u);
        EXPECT_EQ(chan()->geom.parity_pads, 1u);
        EXPECT_EQ(chan()->config.pad_stride, 8u);
        EXPECT_EQ(reg(0x153c), 1u);
        EXPECT_EQ(reg(0x1538), 8u);
        EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty()) << qtxtest::log_matching("qtxerr").front();
        EXPECT_TRUE(m().errors().empty()) << m().errors().front();
        build_core();
        unplug();
    }
}

TEST_F(ConfigureTest, AnEccModeSetSinceSurvivesReconfiguring) {
    plug(preset());
    ASSERT_EQ(configure(), 0);
    chan()->config.ecc_mode = 0;
    ASSERT_EQ(configure(), 0);
    EXPECT_EQ(chan()->config.ecc_mode, 0u);
    EXPECT_EQ(reg(0x420), 0u);
}

TEST_F(ConfigureTest, ProgrammedPagesSurviveAPowerCycleOfTheModel) {
    e2e::temp_root root;
    board_desc d = preset();
    d.state_dir = root.dir.string();
    plug(d);
    ASSERT_EQ(configure(), 0);
    build_core();
    // Erase LEB 3 on every bank, then program page 9 (bank 1, page row 1) from page registers
    // filled as the data path would leave them.
    qtx_nand_erase_build(chan(), nullptr, 3);
    const u32 raw = 4096 + 224;
    std::vector<std::vector<uint8_t>> pages;
    for (int plane = 0; plane < 2; ++plane)
        for (int pad = 0; pad < 25; ++pad) {
            std::vector<uint8_t> data(raw);
            for (u32 i = 0; i < raw; ++i) data[i] = static_cast<uint8_t>(i * 7 + pad * 31 + plane);
            m().page_register_fill(0, 1, plane, pad, data);
            pages.push_back(data);
        }
    qtx_flush_res rec{};
    rec.allowed_cmd = 1;
    rec.allowed_param = 6;
    ASSERT_EQ(qtx_nand_program_build(chan(), &rec, 9u << 16 | 3), 0);
    qtx_program_sequence_mark(chan(), &rec);
    qtx_cmd_ring_doorbell(chan());
    ASSERT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return chan()->nand.bank[1].completed == chan()->nand.bank[1].issued;
    }));
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    unplug();

    // Power cycle: a fresh model over the same state directory.
    plugged_board again(d);
    nand_array &a = again.model().nand(0);
    // LEB 3 pairs blocks 6 and 7 of the chip; page row 1.
    for (int plane = 0; plane < 2; ++plane)
        for (int pad = 0; pad < 25; ++pad) {
            std::vector<uint8_t> got(raw);
            ASSERT_EQ(a.read(1, plane, pad, 3, 1, got.data()), nand_result::ok);
            EXPECT_EQ(got, pages[plane * 25 + pad]) << "plane " << plane << " pad " << pad;
        }
    std::vector<uint8_t> erased(raw);
    ASSERT_EQ(a.read(1, 0, 0, 3, 2, erased.data()), nand_result::ok);
    EXPECT_EQ(erased, std::vector<uint8_t>(raw, 0xFF));
}

}  // namespace
