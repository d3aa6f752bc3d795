// NAND part identification against the board model, whose chips answer the driver's SET and GET
// FEATURES on the direct-access path: the preset identities, the generic decoding, the refusals
// and their messages, features and SLC mode, the clock generator.
#include <cstring>
#include <memory>
#include <vector>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "chan_fixture.h"
#include "channel/hw.h"
#include "channel/ident.h"
#include "channel/nand.h"
#include "channel/record.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;
using chantest::Channel;

// A test passes five ID bytes straight to the identification, so the modelled chips need not carry
// that ID themselves. The driver stores what it decodes in chan()->ident and sets features on the
// chips of the board, where feature() reads them back. One board serves a whole test unless the
// test plugs a new one, so feature values last from case to case, while inputs() gives each case a
// clean ident.
class IdentTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        // The channel has to exist before plug(), which stores the board's registers in it;
        // inputs() then fills the ident of that same channel.
        ch_ = std::make_unique<Channel>();
        ASSERT_EQ(ch_->build(chantest::Layout{}), 0);
        plug();
        chan()->nand.cs_boundary = kBanks;
        inputs();
    }
    void TearDown() override {
        ch_.reset();
        unplug();
        ChannelTest::TearDown();
    }
    // A new board: every chip's features as they power up.
    void plug() {
        // On the first call there is no slot and this does nothing. Later it also collects the old
        // board's errors before the board is lost.
        unplug();
        board_desc d{};
        d.nand.banks = kBanks;
        slot_ = std::make_unique<chanboard::board_slot>(d);
        ASSERT_TRUE(slot_->ok());
        chan()->regs = slot_->regs();
    }
    void unplug() {
        if (!slot_) return;
        // Identification drives the chips on the direct path; the model names what it found wrong.
        for (const std::string &e : m().errors()) ADD_FAILURE() << e;
        slot_.reset();
    }
    // A board that allows two planes and has room for them; no SLC option, no clock words.
    void inputs() {
        qtx_nand_ident &d = chan()->ident;
        // Clears the results along with the inputs, so planes, flags or a part pointer from an
        // earlier case cannot make a later one pass.
        d = qtx_nand_ident{};
        d.slc_option = QTX_OPTION_NONE;
        d.two_plane_option = 1;
        d.two_plane_tunable = 1;
        // 1 MiB is ample: the largest part used here needs (8192 + 640) * 2 * 9 = 158,976 bytes
        // for two planes.
        d.page_buffer_bytes = 1u << 20;
        d.pad_count = 9;
        d.turbo_boost = QTX_OPTION_NONE;
        d.board_divider = QTX_OPTION_NONE;
        d.tune_period_ps = QTX_OPTION_NONE;
        d.tune_phase_ps = QTX_OPTION_NONE;
    }
    int identify(std::vector<uint8_t> id) { return qtx_nand_identify(chan(), id.data()); }

    // The first parameter byte of a feature, which the driver sets alike on every chip of every bank.
    uint8_t feature(uint8_t addr) {
        // The chip at bank 0, pad 0 supplies the answer, and every other chip is compared with it.
        // A feature that reached only some of the banks is reported here, whatever value the
        // caller expects.
        uint8_t v = m().nand_feature(0, 0, 0, addr)[0];
        for (int bank = 0; bank < kBanks; ++bank)
            for (int pad = 0; pad < m().desc().nand.pads(); ++pad)
                EXPECT_EQ(m().nand_feature(0, bank, pad, addr)[0], v) << "bank " << bank << " pad " << pad;
        return v;
    }
    // Every chip found with a feature already set; or with a feature that takes no new value.
    void preset(uint8_t addr, uint8_t v) {
        // Writes the value into the model directly, without a command from the driver, so a test
        // can tell whether the driver changes it or leaves it alone.
        for (int bank = 0; bank < kBanks; ++bank)
            for (int pad = 0; pad < m().desc().nand.pads(); ++pad) m().set_nand_feature(0, bank, pad, addr, {v, 0, 0, 0});
    }
    // A stuck feature keeps the value it has when the driver sets it, so the driver can notice
    // only by reading it back.
    void stick(uint8_t addr) {
        for (int bank = 0; bank < kBanks; ++bank)
            for (int pad = 0; pad < m().desc().nand.pads(); ++pad)
                m().add_nand_fault(0, {.kind = nand_fault::feature_stuck, .bank = bank, .pad = pad, .feature = addr});
    }

    nexora_channel *chan() { return ch_->get(); }
    board &m() { return slot_->model(); }

    static constexpr int kBanks = 4;  // the chip-select boundary: SET FEATURES goes to each of them
    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<Channel> ch_;
};

// The cases are filled in by position, so the order of the fields here is part of the table below.
struct part_case {
    std::vector<uint8_t> id;
    int rc;
    uint32_t page, spare, page_bits, block_bits, dies, planes, plane_mode, blocks_per_plane, row;
    int timing_row;  // row of the part table
    uint32_t bus_mode;
};

TEST_F(IdentTest, PresetIdentitiesGiveTheirParameters) {
    // block_bits covers the blocks of one die, rounded up to a power of two. 2048 blocks in each
    // of 2 planes make 4096 and need 12 bits, but 2082 in each of 2 make 4164 and need 13.
    // page_bits is the same for the pages of a block: 7 stands for 128.
    const part_case cases[] = {
        {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 0, 4096, 224, 7, 12, 2, 2, 1, 2048, 0, 20, 1},
        {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 0, 8192, 448, 8, 12, 1, 2, 1, 2048, 1, 22, 1},
        {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 0, 4096, 224, 8, 12, 2, 2, 1, 2048, 1, 18, 1},
        {{0x89, 0x88, 0x24, 0x4b, 0xa9}, 0, 8192, 448, 8, 12, 1, 2, 1, 2048, 1, 29, 3},
        {{0x89, 0x68, 0x20, 0x27, 0xa9}, 0, 8192, 448, 7, 12, 1, 2, 1, 2048, 0, 32, 3},
        {{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 0, 8192, 640, 8, 13, 2, 2, 3, 2082, 1, 10, 0},
        {{0x98, 0xde, 0x95, 0x32, 0x7a}, 0, 8192, 448, 7, 14, 1, 2, 3, 4100, 1, 8, 0},
        {{0xec, 0xd7, 0x51, 0x6a, 0x58}, 0, 8192, 640, 6, 13, 2, 2, 3, 2076, 0, 13, 0},
        {{0xec, 0xd5, 0x51, 0xa6, 0x68}, 0, 4096, 128, 6, 12, 2, 2, 2, 2048, 0, 5, 0},
        {{0xec, 0xd3, 0x51, 0x95, 0x58}, 0, 2048, 64, 6, 12, 2, 1, 0, 4096, 0, 3, 0},
        {{0xec, 0xde, 0x00, 0x15, 0x10}, 0, 2048, 64, 6, 7, 1, 1, 0, 128, 0, 0, 0},
        // Parameters set, part refused.
        {{0x45, 0x58, 0x95, 0x32, 0x7a}, -1024, 8192, 448, 7, 13, 1, 1, 0, 8192, 1, 34, 0},
        {{0xec, 0xd7, 0xd5, 0x29, 0x38}, -1024, 0, 0, 0, 12, 2, 1, 0, 4096, 1, 2, 0},
        // Generic rules.
        {{0x98, 0xd5, 0x91, 0x26, 0x76}, 0, 4096, 224, 6, 13, 1, 2, 3, 4096, 0, 9, 0},
        {{0xad, 0xde, 0x95, 0x9a, 0x78}, -1024, 8192, 448, 8, 12, 1, 2, 2, 2048, 1, 35, 0},
    };
    for (const part_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.id[0]) << " " << int(c.id[1]) << " " << int(c.id[2])
                                          << " " << int(c.id[3]) << " " << int(c.id[4]));
        inputs();
        // The register starts with a value that no case expects, so a bus mode that was never
        // written cannot pass. The refused parts are checked too: their mode is set even though
        // the call fails.
        m().poke(0, window::controller, QTX_NAND_BUS_MODE, 0xEE);
        EXPECT_EQ(identify(c.id), c.rc);
        const qtx_nand_ident &d = chan()->ident;
        EXPECT_EQ(d.maker, c.id[0]);
        EXPECT_EQ(d.page_size, c.page);
        EXPECT_EQ(d.spare_size, c.spare);
        EXPECT_EQ(d.page_bits, c.page_bits);
        EXPECT_EQ(d.block_bits, c.block_bits);
        EXPECT_EQ(d.dies, c.dies);
        EXPECT_EQ(d.planes, c.planes);
        EXPECT_EQ(d.plane_mode, c.plane_mode);
        EXPECT_EQ(d.blocks_per_plane, c.blocks_per_plane);
        EXPECT_EQ(d.default_row, c.row);
        // Compares addresses: the ident points into the shared part table and does not hold a copy
        // of the entry.
        EXPECT_EQ(d.part, &qtx_nand_parts[c.timing_row]);
        EXPECT_EQ(m().peek(0, window::controller, QTX_NAND_BUS_MODE), c.bus_mode);
        EXPECT_EQ(d.nand_clock_hz, 125000000u);
        EXPECT_EQ(d.ctl_clock_hz, 200000000u);
    }
    // This covers the three refused parts as well. They return -1024 without an error line, so a
    // caller must go by the return value and not by the log.
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

TEST_F(IdentTest, UnknownMakersAndUnknownPartsAreRefusedWithTheirMessages) {
    struct refusal {
        std::vector<uint8_t> id;
        const char *line;  // none for an unknown Micron part
    };
    // The wording differs by maker, down to the full stop, comma or colon after "unsupported
    // part", and each form is pinned. The return value is -1024 for all of them.
    const refusal cases[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x9a}, "<3>qtxerr zpn0: unknown NAND manufacturer ID 0x12."},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, "<3>qtxerr zpn0: unknown NAND manufacturer ID 0x0."},
        {{0x89, 0x01, 0x02, 0x03, 0x04}, "<3>qtxerr zpn0: unsupported part. ID = 0x89 0x01 0x02 0x03 0x04."},
        {{0x98, 0x01, 0x02, 0x03, 0x04}, "<3>qtxerr zpn0: unsupported part, ID = 0x98 0x01 0x02 0x03 0x04."},
        {{0x45, 0x01, 0x02, 0x03, 0x04}, "<3>qtxerr zpn0: unsupported part: ID = 0x45 0x01 0x02 0x03 0x04."},
        {{0x2c, 0x01, 0x02, 0x03, 0x04}, nullptr},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.line ? c.line : "micron");
        // Needed for the count below, which must see only the lines of this case.
        hostctl::log_clear();
        inputs();
        EXPECT_EQ(identify(c.id), -1024);
        auto lines = qtxtest::log_matching("qtxerr");
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(IdentTest, GenericSamsungAndHynixDecodingRefusesBadEncodings) {
    // Spare code 6 (640 bytes) is capped.
    EXPECT_EQ(identify({0xec, 0xd7, 0x94, 0x7a, 0x54}), -1024);
    EXPECT_EQ(chan()->ident.spare_size, 448u);
    EXPECT_EQ(chan()->ident.block_bits, 11u);
    EXPECT_EQ(chan()->ident.dies, 1u);
    EXPECT_TRUE(qtxtest::log_has_in_order(
        {"<3>qtxerr zpn0: spare area size (640) too large for firmware.  Setting to 448."}));
    hostctl::log_clear();
    // Spare code 0 has no size.
    inputs();
    EXPECT_EQ(identify({0xec, 0xd7, 0x80, 0x00, 0x00}), -1024);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: unsupported spare area size encoding (0x0)"}));
    // A die shift below zero gives no dies.
    inputs();
    EXPECT_EQ(identify({0xec, 0x12, 0x30, 0x00, 0x00}), -1024);
    EXPECT_EQ(chan()->ident.dies, 0u);
    hostctl::log_clear();
    // Hynix block code 3 and spare code 3.
    inputs();
    // Both Hynix cases differ from an otherwise zero fourth byte in two bits only, 0x30 for the
    // block size and 0x0c for the spare size, so each message can be traced to one field.
    EXPECT_EQ(identify({0xad, 0xde, 0x00, 0x30, 0x00}), -1024);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: unsupported block size encoding (0x3)"}));
    hostctl::log_clear();
    inputs();
    EXPECT_EQ(identify({0xad, 0xde, 0x00, 0x0c, 0x00}), -1024);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: unsupported spare area size encoding (0x3)"}));
}

TEST_F(IdentTest, TwoPlanesNeedRoomTheTunableAndTheBoardOption) {
    const std::vector<uint8_t> micron = {0x2c, 0x68, 0x01, 0xa6, 0x89};
    inputs();
    // Two planes need a page with its spare area, twice, for each of the nine pads: (4096 + 224) *
    // 2 * 9 = 77,760 bytes. One byte less drops the part to a single plane, and identification
    // still succeeds.
    chan()->ident.page_buffer_bytes = (4096 + 224) * 2 * 9 - 1;
    ASSERT_EQ(identify(micron), 0);
    EXPECT_EQ(chan()->ident.planes, 1u);
    inputs();
    chan()->ident.page_buffer_bytes = (4096 + 224) * 2 * 9;
    ASSERT_EQ(identify(micron), 0);
    EXPECT_EQ(chan()->ident.planes, 2u);
    inputs();
    chan()->ident.two_plane_tunable = 0;
    ASSERT_EQ(identify(micron), 0);
    EXPECT_EQ(chan()->ident.planes, 1u);
    // Toshiba: option 2 only for its multi-level part; Samsung: option 2 only for row-1 parts.
    struct opt {
        std::vector<uint8_t> id;
        uint32_t option, planes;
    };
    // Each maker gets one part that option 2 lets use two planes and one that it holds to a single
    // plane. The Micron case shows that option 0 turns two planes off.
    for (const opt &o : {opt{{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 2, 2}, opt{{0x98, 0xd7, 0xd1, 0x22, 0x7a}, 2, 1},
                         opt{{0xec, 0xde, 0xd5, 0x7a, 0x58}, 2, 2}, opt{{0xec, 0xd7, 0x51, 0x6a, 0x58}, 2, 1},
                         opt{{0x2c, 0x68, 0x01, 0xa6, 0x89}, 0, 1}}) {
        SCOPED_TRACE(int(o.id[1]));
        inputs();
        chan()->ident.two_plane_option = o.option;
        // The return value is left aside here, as only the number of planes is of interest.
        identify(o.id);
        EXPECT_EQ(chan()->ident.planes, o.planes);
    }
}

TEST_F(IdentTest, FeaturesAndTheSlcOption) {
    const std::vector<uint8_t> slc_part = {0x2c, 0x88, 0x04, 0x4b, 0xa9};
    {
        SCOPED_TRACE("SLC option 1 on a part with SLC mode");
        inputs();
        // Starting from 7 shows that the 0 found afterwards was written by the driver and is not
        // the power-up value.
        preset(0x92, 7);
        chan()->ident.slc_option = 1;
        ASSERT_EQ(identify(slc_part), 0);
        EXPECT_EQ(chan()->ident.page_bits, 7u);  // 256 pages become 128
        // SLC mode replaces the part entry as well: without the option this ID uses row 22 of the
        // table, here row 0, so the timing follows the mode and not just the ID.
        EXPECT_EQ(chan()->ident.part, &qtx_nand_parts[0]);
        EXPECT_EQ(chan()->ident.default_row, 0u);
        EXPECT_EQ(chan()->ident.multi_level, 0);
        EXPECT_EQ(chan()->ident.sync_mode, 0);
        EXPECT_EQ(feature(0x91), 0);
        EXPECT_EQ(feature(0x92), 0);
        EXPECT_EQ(feature(0x01), 4);  // asynchronous ONFi timing mode
    }
    {
        SCOPED_TRACE("SLC option 0");
        inputs();
        chan()->ident.slc_option = 0;
        ASSERT_EQ(identify(slc_part), 0);
        EXPECT_EQ(chan()->ident.page_bits, 8u);
        // The same part without SLC mode gets 2 in feature 0x91 and runs synchronously, where
        // option 1 above gave 0 for both.
        EXPECT_EQ(feature(0x91), 2);
        EXPECT_EQ(chan()->ident.sync_mode, 1);
    }
    {
        SCOPED_TRACE("raw map recovery leaves feature 0x92");
        inputs();
        preset(0x92, 7);
        chan()->ident.raw_map_recovery = 1;
        ASSERT_EQ(identify(slc_part), 0);
        EXPECT_EQ(feature(0x92), 7);
    }
    {
        SCOPED_TRACE("controller 19 sets feature 0x10");
        inputs();
        // The controller version is read from the board, so the test plants it there. It is set
        // back to 0 below because the board stays in place after this block.
        m().poke(0, window::controller, QTX_NAND_CTL_VERSION, 19);
        ASSERT_EQ(identify({0x2c, 0x68, 0x01, 0xa6, 0x89}), 0);
        EXPECT_EQ(feature(0x10), 1);
        m().poke(0, window::controller, QTX_NAND_CTL_VERSION, 0);
    }
    struct refusal {
        std::vector<uint8_t> id;
        uint32_t slc;
        int stuck;  // a feature that does not read back, or -1
    };
    // The first five ask for an SLC setting that the part does not take. The last asks for
    // nothing, but its feature 0x92 cannot be cleared. All end in the same refusal.
    for (const refusal &r : {refusal{{0x2c, 0x68, 0x01, 0xa6, 0x89}, 1, -1}, refusal{{0x89, 0x88, 0x24, 0x4b, 0xa9}, 0, -1},
                             refusal{{0x89, 0x68, 0x20, 0x27, 0xa9}, 1, -1}, refusal{{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 1, -1},
                             refusal{{0xec, 0xd3, 0x51, 0x95, 0x58}, 1, -1}, refusal{{0x2c, 0x68, 0x00, 0x27, 0xa9}, QTX_OPTION_NONE, 0x92}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(r.id[0]) << " " << int(r.id[1]) << " slc " << r.slc);
        // A new board for each case, since a stuck feature and the preset values would otherwise
        // stay on the chips. The preset comes before the fault, so 3 is the value that sticks.
        plug();
        inputs();
        preset(0x92, 3);
        if (r.stuck >= 0) stick(static_cast<uint8_t>(r.stuck));
        chan()->ident.slc_option = r.slc;
        EXPECT_EQ(identify(r.id), -1024);
        // Unknown parts return -1024 as well; this flag is what tells a failed feature from an
        // unknown ID.
        EXPECT_NE(chan()->ident.flags & QTX_IDENT_FEATURE_FAILED, 0u);
        if (r.stuck >= 0) {
            EXPECT_EQ(feature(static_cast<uint8_t>(r.stuck)), 3);
        }
    }
}

TEST_F(IdentTest, OnfiTimingModeFollowsTheClockPeriod) {
    struct step {
        uint32_t period;
        uint8_t mode;
    };
    // The low digit is the timing mode and 0x10 selects the synchronous interface. Each limit
    // belongs to the slower mode: 11,999 ps still gets mode 5, 12,000 ps already mode 4. From
    // 50,000 ps on the driver complains but still sets mode 0 and returns 1.
    for (step s : {step{11999, 0x15}, step{12000, 0x14}, step{14999, 0x14}, step{15000, 0x13}, step{29999, 0x12},
                   step{49999, 0x11}, step{50000, 0x10}}) {
        SCOPED_TRACE(s.period);
        hostctl::log_clear();
        inputs();
        // The set-up is called without identification here, so the test supplies by hand the two
        // fields it goes by.
        chan()->ident.sync_capable = 1;
        chan()->ident.period_ps = s.period;
        EXPECT_EQ(qtx_nand_onfi_setup(chan()), 1);
        EXPECT_EQ(feature(0x01), s.mode);
        EXPECT_EQ(chan()->ident.iface_mode, 2u);
        EXPECT_EQ(chan()->ident.width[0], 2u);
        EXPECT_EQ(qtxtest::log_matching("Unsupported ONFi timing").size(), s.mode == 0x10 ? 1u : 0u);
    }
}

TEST_F(IdentTest, TurboBoostChoosesTheClockOfItsPart) {
    struct step {
        uint32_t setting, period, phase;
        bool complains;
    };
    // An unset option behaves like 1. A value that is not known, such as 7, is reported and then
    // treated like 0, and the part is accepted all the same.
    for (step s : {step{QTX_OPTION_NONE, 14000, 1000, false}, step{1, 14000, 1000, false}, step{2, 13000, 1500, false},
                   step{0, 15000, 0, false}, step{7, 15000, 0, true}}) {
        SCOPED_TRACE(s.setting);
        hostctl::log_clear();
        inputs();
        chan()->ident.turbo_boost = s.setting;
        EXPECT_EQ(identify({0x98, 0xd7, 0xd1, 0x22, 0x7a}), 0);
        EXPECT_EQ(chan()->ident.period_ps, s.period);
        EXPECT_EQ(chan()->ident.phase_ps, s.phase);
        EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: bad pellark_turbo_boost setting 7.").size(), s.complains ? 1u : 0u);
    }
    // Uses the part identified last in the loop. Its die ends after 4,148 blocks, so block 4,147
    // keeps its number and the next one goes to 8,192, the next power of two, where the following
    // die starts.
    EXPECT_EQ(qtx_nand_block_remap(chan(), 4147), 4147u);
    EXPECT_EQ(qtx_nand_block_remap(chan(), 4148), 8192u);
}

TEST_F(IdentTest, PairedPagesBlockGapsAndSyncCycles) {
    ASSERT_EQ(identify({0xec, 0xd7, 0x51, 0x6a, 0x58}), 0);
    // This part has 2 planes of 2,076 blocks, 4,152 in a die. Its block number takes 13 bits, so
    // the second die starts at 8,192 and the numbers between are not used.
    EXPECT_EQ(qtx_nand_block_remap(chan(), 4151), 4151u);
    EXPECT_EQ(qtx_nand_block_remap(chan(), 4152), 8192u);
    // which clear: the first four pages map to themselves.
    EXPECT_EQ(qtx_nand_paired_page(3, 256, 0), 3u);
    EXPECT_EQ(qtx_nand_paired_page(4, 256, 0), 6u);
    EXPECT_EQ(qtx_nand_paired_page(5, 256, 0), 7u);
    EXPECT_EQ(qtx_nand_paired_page(3, 256, 1), 9u);
    EXPECT_EQ(qtx_nand_paired_page(254, 256, 1), 4u * 127 + 4);
    EXPECT_EQ(qtx_nand_paired_page(255, 256, 1), 383u);
    // The time is rounded up to whole ticks of 8 ns and 6 ticks are taken off: 800 ns are 100
    // ticks and give 94. Five or six ticks still give 1 rather than 0, while 30 ns, 4 ticks, give
    // 0.
    EXPECT_EQ(qtx_nand_sync_cycles(800, 125000000), 94u);
    EXPECT_EQ(qtx_nand_sync_cycles(30, 125000000), 0u);
    EXPECT_EQ(qtx_nand_sync_cycles(40, 125000000), 1u);  // 5 ticks
    EXPECT_EQ(qtx_nand_sync_cycles(48, 125000000), 1u);  // 6 ticks
    EXPECT_EQ(qtx_nand_sync_cycles(49, 125000000), 1u);  // 7 ticks less 6
    EXPECT_EQ(qtx_nand_sync_cycles(57, 125000000), 2u);
}

TEST_F(IdentTest, ClockProgrammingRefusesBadPeriodsAndDelays) {
    // This function returns 1 for success and 0 for a refusal, unlike identification, where 0 is
    // success. The refused values are a period that is not a whole number of nanoseconds, a period
    // of zero and a delay that is not a multiple of 125 ps.
    EXPECT_EQ(qtx_nand_clock_program(chan(), 12500, 0, 4, 0, nullptr), 0);
    EXPECT_EQ(qtx_nand_clock_program(chan(), 0, 0, 4, 0, nullptr), 0);
    EXPECT_EQ(qtx_nand_clock_program(chan(), 13000, 100, 4, 0, nullptr), 0);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: MMCM Period invalid - 12500",
                                           "<3>qtxerr zpn0: Invalid NAND clock period - 0",
                                           "<3>qtxerr zpn0: MMCM Delay invalid - 100"}));

    qtx_clock_settings s{};
    chan()->ident.iface_mode = 2;
    // 13 ns split into 7 high and 6 low, with the odd flag for the uneven halves. The quarter
    // point is 13,000 / 4 = 3,250 ps, or 3 ns and 2 eighths; the delay of 1,750 ps is 1 ns and 6
    // eighths.
    ASSERT_EQ(qtx_nand_clock_program(chan(), 13000, 1750, 4, 0, &s), 1);
    EXPECT_EQ(s.high, 7u);
    EXPECT_EQ(s.low, 6u);
    EXPECT_EQ(s.odd, 1u);
    EXPECT_EQ(s.q_ns, 3u);       // 3250 ps
    EXPECT_EQ(s.q_eighths, 2u);
    EXPECT_EQ(s.d_ns, 1u);
    EXPECT_EQ(s.d_eighths, 6u);
    EXPECT_EQ(m().peek(0, window::controller, QTX_NAND_CLOCK_MODE), 0x41u);
    // With the half-phase flag a delay outside the middle half moves the quarter point.
    chan()->ident.iface_mode = 1;
    // A quarter of 12 ns is 3 ns, so the middle half runs from 3,000 to 9,000 ps. The delay of
    // 1,375 ps lies outside and half a period is added, 3 + 6 = 9; the 4,000 ps used below lie
    // inside and leave it at 3.
    ASSERT_EQ(qtx_nand_clock_program(chan(), 12000, 1375, 0xFF, 1, &s), 1);
    EXPECT_EQ(s.q_ns, 9u);
    EXPECT_EQ(m().peek(0, window::controller, QTX_NAND_CLOCK_MODE), 0x6u);
    ASSERT_EQ(qtx_nand_clock_program(chan(), 12000, 4000, 0xFF, 1, &s), 1);
    EXPECT_EQ(s.q_ns, 3u);
}

TEST_F(IdentTest, TheClockGeneratorIsProgrammedThroughItsPort) {
    // A port that keeps its registers and answers ready, and locks unless told otherwise.
    uint16_t drp[128] = {};
    // All ones show which bits the driver keeps when it changes these two registers: afterwards
    // only bit 12 of register 10 and the top six bits of register 11 are left of them.
    drp[10] = 0xFFFF;
    drp[11] = 0xFFFF;
    uint32_t last = 0;
    bool lock = true, ready = true;
    // Bit 24 starts an access, bit 25 makes it a write, bits 16 to 22 name the register and the
    // low 16 bits carry the data. A read only records the register, whose content the status
    // handler then returns.
    m().on_write(0, window::controller, QTX_NAND_DRP_CMD, [&](uint32_t v, uint32_t &st) {
        st = v;
        if ((v & 0x1000000u) && (v & 0x2000000u)) drp[(v >> 16) & 0x7F] = static_cast<uint16_t>(v);
        if (v & 0x1000000u) last = (v >> 16) & 0x7F;
    });
    m().on_read(0, window::controller, QTX_NAND_DRP_STATUS, [&](uint32_t &) {
        return (ready ? 1u << 16 : 0) | (lock ? 1u << 17 : 0) | drp[last];
    });
    ASSERT_EQ(qtx_nand_clock_program(chan(), 13000, 1750, 4, 0, nullptr), 1);
    EXPECT_EQ(drp[40], 0xFFFF);
    // The high time sits in the low bits and the low time from bit 6 up. Registers 12 and 14
    // follow the same layout, with the eighths of the quarter point and of the delay from bit 13
    // up.
    EXPECT_EQ(drp[10], 0x1000 | 7 | 6 << 6);  // bit 12 kept
    EXPECT_EQ(drp[11], 0xFC00 | 1 << 7);
    EXPECT_EQ(drp[12], 2 << 13 | 6 << 6 | 7);
    EXPECT_EQ(drp[13], 3 | 1 << 7);
    EXPECT_EQ(drp[14], 7 | 6 << 6 | 6 << 13);
    EXPECT_EQ(drp[15], 1 << 7 | 1);
    // 10^12 / 13,000 ps = 76,923,076.9 Hz, cut to a whole number. Both clocks change, so tick
    // counts worked out earlier no longer hold.
    EXPECT_EQ(chan()->ident.nand_clock_hz, 76923076u);
    EXPECT_EQ(chan()->ident.ctl_clock_hz, 76923076u);

    lock = false;
    // A generator that takes its settings but does not lock is a failure too, without a port
    // message. The lock is restored before ready is dropped, so each cause is tried alone.
    EXPECT_EQ(qtx_nand_clock_program(chan(), 13000, 1750, 4, 0, nullptr), 0);
    EXPECT_TRUE(qtxtest::log_matching("DRP").empty());
    lock = true;
    ready = false;
    EXPECT_EQ(qtx_nand_clock_program(chan(), 13000, 1750, 4, 0, nullptr), 0);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: Failed to set DRP clock"}));
    // The handlers refer to local variables of this test, so they must be off the board before the
    // test returns; the board itself lives on until TearDown.
    m().on_write(0, window::controller, QTX_NAND_DRP_CMD, {});
    m().on_read(0, window::controller, QTX_NAND_DRP_STATUS, {});
}

}  // namespace

namespace {

TEST_F(IdentTest, TimingOfTheInterfaceModeAndThePartIsProgrammed) {
    // The defaults have to be in place before identification, which then adjusts the asynchronous
    // record for the part; the other way round the adjustment would be overwritten.
    qtx_nand_timing_defaults(chan());
    ASSERT_EQ(identify({0x89, 0x68, 0x20, 0x27, 0xa9}), 0);  // asynchronous record adjusted
    EXPECT_EQ(chan()->ident.timing[0].twrite_hi, 3);
    EXPECT_EQ(chan()->ident.timing[0].taddr_lo, 5);
    EXPECT_EQ(chan()->ident.timing[2].twrite_hi, 2);
    // Without command time-outs the last three of the eight times checked below would have nothing
    // to be compared with.
    chan()->ident.command_timeouts = 1;
    qtx_nand_timing_apply(chan());
    auto reg = [&](uint32_t r) { return m().peek(0, window::controller, r); };
    EXPECT_EQ(reg(192), 3u);
    EXPECT_EQ(reg(204), 5u);
    EXPECT_EQ(reg(176), 2u);
    EXPECT_EQ(reg(140), 0x104u);
    EXPECT_EQ(reg(296), 0x010005u);
    EXPECT_EQ(reg(412), 8192u);
    // The delay registers hold the ticks less 6: 63 gives 57, 9 gives 3, and 20 and 15 give the 14
    // and 9 that share register 6168.
    EXPECT_EQ(reg(6156), 57u);            // 500 ns at 125 MHz: 63 ticks
    EXPECT_EQ(reg(6164), 3u);             // 70 ns: 9 ticks
    EXPECT_EQ(reg(6168), 14u | 9u << 8);  // 156 and 120 ns: 20 and 15 ticks
    // Row 32: 32,000 / 325,000 / 1,200,000 / 3,000 / 1,000 ns, then the command time-outs.
    const uint32_t want[8] = {4000, 40625, 150000, 375, 125, 68750, 605000, 2750000};
    // The row's times are plain ticks of 8 ns with nothing taken off: 32,000 ns are 4,000 and
    // 325,000 ns are 40,625. They fill consecutive registers from 144 to 172.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(reg(144 + 4 * i), want[i]) << i;

    // Applying uses the record of the current interface mode, so after this change the same call
    // writes record 2 in place of record 0.
    chan()->ident.iface_mode = 2;
    chan()->ident.sync_mode = 1;
    qtx_nand_timing_apply(chan());
    EXPECT_EQ(reg(268), 7u);
    EXPECT_EQ(reg(276), 6u);
    hostctl::log_clear();
    // A pair in brackets lasts its sum plus one, in 5 ns periods of the 200 MHz controller clock:
    // (4,4) is 9 periods or 45 ns, hence 22 MHz, and twice that in MB/s. A pair of zeros is
    // printed without a rate.
    qtx_nand_timing_print(chan(), 2);
    EXPECT_TRUE(qtxtest::log_has_in_order({
        "<6>qtxinf zpn0: tcmd   (4,4) 45ns 22Mhz 44MBps",
        "<6>qtxinf zpn0: tread  (3,1) 25ns 40Mhz 80MBps",
        "<6>qtxinf zpn0: tce    (0,0)",
        "<6>qtxinf zpn0: tsel (0x00000103)",
        "<6>qtxinf zpn0: bus_hold (8192)",
        "<6>qtxinf zpn0: tcmd00 (0)  tread00(0)",
        "<6>qtxinf zpn0: tccs   (7)",
        "<6>qtxinf zpn0: tadl (6) tdbsy(10) tcad(0)",
        "<6>qtxinf zpn0: tmisc  (0x00050302)",
        "<6>qtxinf zpn0: tdelay1  (57) tfeat (57) tadl (3) twrite0 (14) twrite1 (9)",
        "<6>qtxinf zpn0: tREAD  ticks (4000) ns (32000)",
        "<6>qtxinf zpn0: tSTAT  ticks (125) ns (1000)",
    }));
}

// The timing tunables: a field that is set replaces the active record's value or the row's time;
// one left all ones changes nothing, and the table's row itself stays as it is.
TEST_F(IdentTest, TimingTunablesOverrideTheActiveRecordAndTheRow) {
    qtx_nand_timing_defaults(chan());
    ASSERT_EQ(identify({0x89, 0x68, 0x20, 0x27, 0xa9}), 0);
    // The tunables are global. The destructor clears them even when an ASSERT leaves the test
    // early, so later tests do not inherit them.
    struct restore {
        ~restore() { qtx_nand_timing_tune_clear(); }
    } r;
    qtx_nand_timing_tune_clear();
    qtx_nand_timing_tune.record.tcmd_hi = 7;
    qtx_nand_timing_tune.record.tsel[2] = 2;
    qtx_nand_timing_tune.record.tdelay1_ns = 1000;
    qtx_nand_timing_tune.record.bus_hold = 4096;
    qtx_nand_timing_tune.row[0] = 40000;  // tREAD
    qtx_nand_timing_tune.row[4] = 2000;   // tSTAT
    const qtx_nand_timing before = chan()->ident.timing[0];
    const qtx_nand_part table_row = qtx_nand_parts[32];
    // Overriding changes only the records in memory; the board sees the new values when they are
    // applied, so this call has to come first.
    qtx_nand_timing_overrides(chan());
    qtx_nand_timing_apply(chan());
    auto reg = [&](uint32_t g) { return m().peek(0, window::controller, g); };
    EXPECT_EQ(reg(176), 7u);
    EXPECT_EQ(reg(140), 0x204u);
    // As with every delay register 6 ticks come off: 125 - 6 = 119.
    EXPECT_EQ(reg(6156), 119u);  // 1,000 ns at 125 MHz: 125 ticks
    EXPECT_EQ(reg(412), 4096u);
    // Row entries sit 4 apart from register 144: entry 0 gives 40,000 / 8 = 5,000 here, and entry
    // 4 lands in register 160 with 2,000 / 8 = 250. Entry 1 was not tuned and keeps 325,000 / 8.
    EXPECT_EQ(reg(144), 5000u);
    EXPECT_EQ(reg(148), 40625u) << "tPROG not tuned";
    EXPECT_EQ(reg(160), 250u);
    // Untuned fields keep the record's values.
    EXPECT_EQ(reg(192), 3u);
    EXPECT_EQ(reg(204), 5u);
    EXPECT_EQ(chan()->ident.timing[0].tread_hi, before.tread_hi);
    // The override works on the channel's own copy of the row. The table is shared by all
    // channels, so a change there would reach every later identification of this part.
    EXPECT_EQ(std::memcmp(&qtx_nand_parts[32], &table_row, sizeof table_row), 0);
    // Only the active interface mode's record is touched.
    EXPECT_EQ(chan()->ident.timing[2].tcmd_hi, 4);
    // Nothing set: nothing changes.
    qtx_nand_timing_tune_clear();
    // The records still carry the overrides from above, so they are built afresh before the
    // comparison.
    qtx_nand_timing_defaults(chan());
    ASSERT_EQ(identify({0x89, 0x68, 0x20, 0x27, 0xa9}), 0);
    const qtx_nand_ident copy = chan()->ident;
    qtx_nand_timing_overrides(chan());
    // Compares whole records, so even a field that no register check above looks at must come
    // through unchanged.
    EXPECT_EQ(std::memcmp(&copy.timing, &chan()->ident.timing, sizeof copy.timing), 0);
    EXPECT_EQ(std::memcmp(&copy.row, &chan()->ident.row, sizeof copy.row), 0);
}

}  // namespace
