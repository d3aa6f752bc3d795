// Channel bring-up steps against the board model: power good, the NAND clock lock, power-cut flushing and its voltage
// window, and the pad layout the controller reports, with each refusal's message.
#include <memory>
#include <string>
#include <vector>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "board/regmap.h"
#include "chan_fixture.h"
#include "channel/bringup.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "devkit/params.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;
using chantest::Channel;

// Each test plugs a model board, whose description says which fault or pad count the controller
// reports, runs one bring-up step on a channel wired to that board's registers, and checks the
// return value, the channel's fields and the exact log lines. plug() may be called again within a
// test and then starts from a new board and a new channel. The power-cut test also overwrites the
// global strict_sync, so the fixture saves it and puts it back.
class BringupTest : public chantest::ChannelTest {
  protected:
    void TearDown() override {
        strict_sync = saved_strict_sync_;
        unplug();
        ChannelTest::TearDown();
    }

    void plug(board_desc d = {}) {
        // The old pair goes first, so a second plug() in one test never has two boards alive.
        unplug();
        slot_ = std::make_unique<chanboard::board_slot>(d);
        ASSERT_TRUE(slot_->ok());
        ch_ = std::make_unique<Channel>();
        // The registers belong to slot_, so the channel may be used only while that slot lives.
        chan()->regs = slot_->regs();
    }
    void unplug() {
        // The channel goes before the slot because its regs pointer leads into the slot.
        ch_.reset();
        slot_.reset();
    }
    nexora_channel *chan() { return ch_->get(); }
    // Writes the model's register directly, past the driver, which lets a test show a word that no
    // board description would give.
    void poke(u32 reg, u32 value) { slot_->model().poke(0, window::controller, reg, value); }

    // A board whose controller reports `data` data pads and describes `described` pads in all.
    static board_desc pads_desc(int data, u32 described) {
        board_desc d;
        d.nand.data_pads = data;
        d.described_pads = static_cast<int>(described);
        return d;
    }

    // Read when the fixture is constructed, before a test body can change the global.
    int saved_strict_sync_ = strict_sync;
    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<Channel> ch_;
};

TEST_F(BringupTest, PowerGoodPasses) {
    plug();
    EXPECT_EQ(qtx_chan_power_check(chan()), 0);
    EXPECT_TRUE(qtxtest::log_matching("Power Good").empty());
}

// The fault is returned whatever the second input says; that input only shows up as 0x00010000 or
// 0 in the logged PGR1.
TEST_F(BringupTest, PowerGoodMissingIsAFaultWithTheSecondInput) {
    struct Case {
        bool pg2;
        const char *line;
    } cases[] = {
        {true, "zpn0: Power Good signal invalid : PG=0x00000000 PGR1=0x00010000"},
        {false, "zpn0: Power Good signal invalid : PG=0x00000000 PGR1=0x00000000"},
    };
    for (const Case &c : cases) {
        board_desc d;
        d.power_good = false;
        d.power_good2 = c.pg2;
        plug(d);
        EXPECT_EQ(qtx_chan_power_check(chan()), QTX_BRINGUP_FAULT);
        // The two lines differ in PGR1, so the first case's line cannot pass for the second's.
        EXPECT_EQ(qtxtest::log_matching(c.line).size(), 1u) << c.line;
    }
}

TEST_F(BringupTest, NandClockLock) {
    plug();
    EXPECT_EQ(qtx_chan_clock_lock_check(chan()), 0);
    // This has to come before the second board, whose message contains DCM too.
    EXPECT_TRUE(qtxtest::log_matching("DCM").empty());
    board_desc d;
    d.clock_locks = false;
    plug(d);
    EXPECT_EQ(qtx_chan_clock_lock_check(chan()), QTX_BRINGUP_FAULT);
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf zpn0: Nand DCM not locked (0)...exiting").size(), 1u);
}

TEST_F(BringupTest, PowercutByCapabilityAndHoldupVoltage) {
    // With capability 1 the holdup reading decides: 20928 to 27136 inclusive enables the flush,
    // one step outside disables it. The logged figures fit raw * 1000 / 65536 cut to a whole
    // number: 20927 gives 319, 27137 gives 414. Capabilities 2 and 7 enable it even at a reading
    // of 0.
    struct Case {
        u32 cap;
        u32 raw;
        // -1 leaves strict sync to the capability, which gives 1 for capability 1, even with the
        // flush disabled, and 0 for 0 and 2; 0 or 1 overrides it.
        int strict_param;
        u8 flush;
        u32 strict;
        const char *line;
    } cases[] = {
        {0, 0, -1, 0, 0, "<6>qtxinf zpn0: Powercut flush: Not Supported."},
        {1, 20928, -1, 1, 1, "<6>qtxinf zpn0: Powercut flush: Supported and Enabled"},
        {1, 27136, -1, 1, 1, "<6>qtxinf zpn0: Powercut flush: Supported and Enabled"},
        {1, 20927, -1, 0, 1, "<6>qtxinf zpn0: Powercut flush: Supported but Disabled (319 mV)."},
        {1, 27137, -1, 0, 1, "<6>qtxinf zpn0: Powercut flush: Supported but Disabled (414 mV)."},
        // Only the low 16 bits are the reading.
        {1, 0xFFFF0000u | 24000u, -1, 1, 1, "<6>qtxinf zpn0: Powercut flush: Supported and Enabled"},
        {2, 0, -1, 1, 0, "<6>qtxinf zpn0: Powercut flush: Enabled"},
        {7, 0, 1, 1, 1, "<6>qtxinf zpn0: Powercut flush: Enabled"},
        {1, 24000, 0, 1, 0, "<6>qtxinf zpn0: Powercut flush: Supported and Enabled"},
    };
    plug();
    size_t seen = 0;
    for (const Case &c : cases) {
        // Several rows expect the same line, so a row must raise its count by one rather than find
        // it once.
        size_t before = qtxtest::log_matching(c.line).size();
        poke(QTX_REG_HOLDUP_VOLTAGE, c.raw);
        chan()->powercut_cap = c.cap;
        // 7 is no row's expected value, so a field the setup failed to write would show.
        chan()->powercut_flush = 7;
        chan()->strict_sync = 7;
        strict_sync = c.strict_param;
        qtx_chan_powercut_setup(chan());
        EXPECT_EQ(chan()->powercut_flush, c.flush) << c.cap << " " << c.raw;
        EXPECT_EQ(chan()->strict_sync, c.strict) << c.cap << " " << c.raw;
        // Each setup logs exactly one power-cut line, whichever way it decides.
        EXPECT_EQ(qtxtest::log_matching("Powercut flush").size(), ++seen);
        EXPECT_EQ(qtxtest::log_matching(c.line).size(), before + 1) << c.line;
    }
}

TEST_F(BringupTest, PadLayouts) {
    struct Case {
        int data;
        u32 described;
        u32 d, p, t;
    } cases[] = {
        {24, 25, 24, 1, 25},
        {30, 30, 29, 1, 30},  // no separate parity pad: one data pad carries it
        {8, 9, 8, 1, 9},
        {8, 8, 7, 1, 8},
        {25, 26, 25, 1, 26},  // rounds up to 28
    };
    for (const Case &c : cases) {
        plug(pads_desc(c.data, c.described));
        ASSERT_EQ(qtx_chan_pad_setup(chan()), 0) << c.data << "+" << c.described;
        EXPECT_EQ(chan()->geom.data_pads, c.d);
        EXPECT_EQ(chan()->geom.parity_pads, c.p);
        EXPECT_EQ(chan()->geom.total_pads, c.t);
    }
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

// The width is described minus data pads: 10 - 8 = 2 and 5 - 8 = -3 are refused. Equal counts are
// accepted at 8 and 8, as 7+1, but refused at 1 and 1.
TEST_F(BringupTest, PadLayoutRefusalsLeaveTheGeometryAlone) {
    struct Case {
        int data;
        u32 described;
        const char *line;
    } cases[] = {
        {8, 10, "<3>qtxerr zpn0: unsupported pad geometry (parity_width=2)"},
        // Fewer pads described than data pads reported.
        {8, 5, "<3>qtxerr zpn0: unsupported pad geometry (parity_width=-3)"},
        {1, 1, "<3>qtxerr zpn0: unsupported pad geometry (parity_width=0)"},
        {32, 33, "<3>qtxerr zpn0: Too many pads for driver 33 > 32"},
        // Within the rounded limit, but more than a bank's tables hold.
        {30, 31, "<3>qtxerr zpn0: Too many pads for driver 31 > 30"},
        {32, 32, "<3>qtxerr zpn0: Too many pads for driver 32 > 30"},
    };
    // The model builds no array wider than a bank's tables: these words are the controller's alone.
    plug();
    for (const Case &c : cases) {
        poke(QTX_REG_DATA_PADS, (u32)c.data);
        // The described count sits from bit 4 up, so 10 pads make the word 0xC00000A0.
        poke(QTX_REG_FEATURES, 0xC0000000u | (c.described << 4));
        // Marker values that no layout would produce, since 11 + 12 is not 13; a refusal that had
        // already stored part of its result would be seen.
        chan()->geom.data_pads = 11;
        chan()->geom.parity_pads = 12;
        chan()->geom.total_pads = 13;
        EXPECT_EQ(qtx_chan_pad_setup(chan()), -EINVAL) << c.line;
        EXPECT_EQ(qtxtest::log_matching(c.line).size(), 1u) << c.line;
        EXPECT_EQ(chan()->geom.data_pads, 11u);
        EXPECT_EQ(chan()->geom.parity_pads, 12u);
        EXPECT_EQ(chan()->geom.total_pads, 13u);
    }
}

TEST_F(BringupTest, PadLayoutOfAHugeDataPadsWordIsRefused) {
    plug(pads_desc(8, 9));
    // In 32 bits 9 - 0xFFFFFFF0 wraps to 25, so the width check is the one expected to refuse, not
    // the pad limit.
    poke(QTX_REG_DATA_PADS, 0xFFFFFFF0u);
    EXPECT_EQ(qtx_chan_pad_setup(chan()), -EINVAL);
    EXPECT_EQ(qtxtest::log_matching("unsupported pad geometry").size(), 1u);
}

}  // namespace
