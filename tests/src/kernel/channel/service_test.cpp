// The completion-ring service as bring-up uses it, against the board model's completion ring:
// bank counts, command failure records (captured, harmless, or unclaimed), a record whose marker
// never comes, an unknown entry; failing a channel, deferred or at once; and the board's events
// on both pipelines of a dual-pipeline board.
#include <memory>
#include <string>
#include <vector>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "board/regmap.h"
#include "board/sensors.h"
#include "chan_fixture.h"
#include "channel/fail.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/service.h"
#include "ctl/hostctl.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "qtx/pci_ids.h"
#include "support/kthread.h"

namespace {

using namespace qtxboard;

class ServiceTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        slot_ = std::make_unique<chanboard::board_slot>(board_desc{});
        ASSERT_TRUE(slot_->ok());
        chan_ = std::make_unique<nexora_channel>();
        slot_->attach(c());
        qtx_state_init(&c()->chan_state, NEXORA_CHANNEL_RUNNING, "qtx_chan_state");
        ASSERT_EQ(qtx_chan_intr_init(c()), 0);
        ASSERT_EQ(qtx_chan_rings_alloc(c(), slot_->pci()), 0);
        qtx_chan_rings_program(c());
        qtx_chan_intr_reset(c());
        c()->geom.total_pads = 5;
        c()->geom.planes = 2;
        c()->geom.banks = 2;
    }
    void TearDown() override {
        hostctl::clock_set_scale(1.0);
        qtx_chan_hw_reset_sequence(c());
        c()->rings->held = 0;
        EXPECT_EQ(qtx_chan_rings_free(c()), 0);
        qtx_chan_intr_destroy(c());
        qtx_state_down(&c()->chan_state);
        chan_.reset();
        slot_.reset();
        ChannelTest::TearDown();
    }

    nexora_channel *c() { return chan_.get(); }
    board &m() { return slot_->model(); }
    bool bad() { return qtx_chan_is_bad(c()); }
    // A failure record of bank 1: status bytes of both planes, each plane padded to 8 bytes.
    std::vector<uint32_t> record(uint32_t seq, std::vector<uint8_t> plane0, std::vector<uint8_t> plane1) {
        std::vector<uint8_t> bytes(16, 0xE0);
        for (size_t i = 0; i < plane0.size(); ++i) bytes[i] = plane0[i];
        for (size_t i = 0; i < plane1.size(); ++i) bytes[8 + i] = plane1[i];
        std::vector<uint32_t> out{seq};
        for (size_t i = 0; i < 16; i += 4)
            out.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | uint32_t{bytes[i + 3]} << 24);
        return out;
    }
    static bool bit(const u8 *map, u32 i) { return map[i / 8] >> (i % 8) & 1u; }

    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<nexora_channel> chan_;
};

TEST_F(ServiceTest, BankCountsAndHarmlessFailureRecordsAreConsumed) {
    // Statuses 0xE0 and 0xC0 are a chip that did its work: nothing to record.
    m().post(0, 16 + 1, record(7, {0xE0, 0xC0, 0xE0, 0xE0, 0xC0}, {0xC0}));
    m().post(0, (32 + 1) | 7u << 8);
    EXPECT_TRUE(qtx_chan_service(c()));
    EXPECT_EQ(c()->nand.bank[1].completed, 7u);
    EXPECT_FALSE(bad());
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
    EXPECT_FALSE(qtx_chan_service(c()));  // nothing more on the ring
    EXPECT_TRUE(m().errors().empty());
}

TEST_F(ServiceTest, CapturedFailuresMarkTheirChipsAndUnclaimedOnesFailTheChannel) {
    __atomic_or_fetch(&c()->sw_flags, QTX_SW_CAPTURE_FAILURES, __ATOMIC_SEQ_CST);
    m().post(0, 16 + 1, record(3, {0xE0, 0x00, 0xE0, 0xE0, 0xE1}, {0x60}));
    qtx_chan_service(c());
    // Chip = pad + 5 x (plane + 2 x bank).
    const u8 *map = c()->config.failed_pads;
    for (u32 i = 0; i < 20; ++i) EXPECT_EQ(bit(map, i), i == 11 || i == 14 || i == 15) << i;
    EXPECT_FALSE(bad());

    __atomic_and_fetch(&c()->sw_flags, ~QTX_SW_CAPTURE_FAILURES, __ATOMIC_SEQ_CST);
    // Bit 30 of the entry: a failure the controller reports for information only.
    m().post(0, (16 + 1) | 0x40000000u, record(4, {0x00}, {}));
    qtx_chan_service(c());
    EXPECT_FALSE(bad());
    m().post(0, 16 + 1, record(5, {0x00}, {}));
    qtx_chan_service(c());
    EXPECT_TRUE(bad());
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Failing channel.").size(), 1u);
}

TEST_F(ServiceTest, ARecordWhoseMarkerNeverComesFailsTheChannel) {
    hostctl::clock_set_scale(50.0);
    // The entry is there, the record's words and marker are not.
    c()->rings->cpl[0] = 16 + 1;
    qtx_chan_service(c());
    EXPECT_TRUE(bad());
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: Failed to read command failure record size = 20  cr=0x00000011",
                                           "<3>qtxerr zpn0: Failing channel."}));
}

TEST_F(ServiceTest, AnUnknownEntryFailsTheChannelAndShowsTheFifo) {
    m().post(0, 0x77);
    qtx_chan_service(c());
    EXPECT_TRUE(bad());
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: unknown interrupt: val[0]: 00000077",
                                           "<3>qtxerr zpn0: Failing channel.",
                                           "<3>qtxerr zpn0: intr_status: pending: "}));
}

TEST_F(ServiceTest, ParityErrorsFailTheChannelAtOnce) {
    struct Case {
        uint32_t code;
        const char *line;
        bool disarms;
    } cases[] = {
        {92, "<3>qtxerr zpn0: Write Path Parity Error Detected-  interrupt: val[0]: 0000125c", true},
        {93, "<3>qtxerr zpn0: Read Path Parity Error Detected-  interrupt: val[0]: 0000125d", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        qtx_state_init(&c()->chan_state, NEXORA_CHANNEL_RUNNING, "qtx_chan_state");
        m().poke(0, window::controller, QTX_POWERCUT_ARM, 0xFFFFFFFFu);
        m().poke(0, window::controller, QTX_POWERCUT_ENABLE, 1);
        hostctl::log_clear();
        m().post(0, k.code | 0x12u << 8);
        qtx_chan_service(c());
        EXPECT_TRUE(bad());
        EXPECT_EQ(qtxtest::log_matching(k.line).size(), 1u);
        EXPECT_EQ(m().peek(0, window::controller, QTX_POWERCUT_ENABLE), k.disarms ? 0u : 1u);
        qtx_state_down(&c()->chan_state);
    }
    qtx_state_init(&c()->chan_state, NEXORA_CHANNEL_RUNNING, "qtx_chan_state");
}

// The write hold-off: its registers, strict write flushing and the hold-off interrupt, which
// minimal mode leaves alone; a channel with power-cut flushing arms the cut as well.
TEST_F(ServiceTest, TheWriteHoldOffSetsItsRegistersFlushingAndInterrupt) {
    auto reg = [&](uint32_t r) { return m().peek(0, window::controller, r); };
    const int saved = strict_sync;
    struct mode_case {
        u32 state;
        int param;
        u32 cap;
        u8 flush;
        u32 strict;   // after the enable
        bool masks;   // the interrupt follows the hold-off
    } const cases[] = {
        {NEXORA_CHANNEL_RUNNING, -1, 1, 0, 1, true},
        {NEXORA_CHANNEL_RUNNING, -1, 2, 1, 0, true},
        {NEXORA_CHANNEL_RUNNING, 0, 1, 1, 0, true},
        {NEXORA_CHANNEL_MINIMAL_MODE, -1, 2, 0, 7, false},
    };
    for (const mode_case &k : cases) {
        SCOPED_TRACE(k.state * 100 + k.cap * 10 + k.flush);
        qtx_state_init(&c()->chan_state, k.state, "qtx_chan_state");
        strict_sync = k.param;
        c()->powercut_cap = k.cap;
        c()->powercut_flush = k.flush;
        c()->strict_sync = 7;
        m().poke(0, window::controller, QTX_POWERCUT_ARM, 0);
        m().poke(0, window::controller, QTX_NAND_INTR_MASK, 0xFFFFFFFFu);
        qtx_write_holdoff_enable(c());
        EXPECT_EQ(reg(QTX_WRITE_HOLDOFF), 1u);
        EXPECT_EQ(reg(QTX_POWERCUT_ENABLE), 1u);
        EXPECT_EQ(reg(QTX_POWERCUT_ARM), k.flush ? 1u : 0u);
        EXPECT_EQ(c()->strict_sync, k.strict);
        EXPECT_EQ(reg(QTX_NAND_INTR_MASK) & QTX_INTR_HOLDOFF, k.masks ? 0u : QTX_INTR_HOLDOFF);
        EXPECT_EQ(reg(QTX_NAND_INTR_MASK) | QTX_INTR_HOLDOFF, 0xFFFFFFFFu) << "no other source unmasked";
        qtx_write_holdoff_clear(c());
        EXPECT_EQ(reg(QTX_POWERCUT_ARM), 0u);
        EXPECT_EQ(reg(QTX_POWERCUT_ENABLE), 2u);
        EXPECT_EQ(c()->strict_sync, k.masks ? 1u : 7u);
        EXPECT_EQ(reg(QTX_NAND_INTR_MASK), 0xFFFFFFFFu);
        qtx_state_down(&c()->chan_state);
    }
    strict_sync = saved;
    qtx_state_init(&c()->chan_state, NEXORA_CHANNEL_RUNNING, "qtx_chan_state");
}

TEST_F(ServiceTest, AHeaderMismatchOfNoReadInFlightFailsTheChannel) {
    // Depacketizer command 5, packet 2 of its word: no read in flight owns it.
    m().post(0, 44 | 2u << 8 | 5u << 16, {0x11, 0x22, 0x33, 0x44});
    qtx_chan_service(c());
    EXPECT_TRUE(bad());
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: magic mismatch tag 5 slipped by us -  magic expected: "
                                           "44:33 received: 22:11 cycle: 2"}));
}

TEST_F(ServiceTest, CorrectableUpsetsMaskTheSeuInterruptForTenSeconds) {
    auto mask = [&] { return m().peek(0, window::controller, QTX_NAND_INTR_MASK); };
    m().poke(0, window::controller, QTX_NAND_INTR_MASK, 0);
    m().post(0, 100);
    qtx_chan_service(c());
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Single Bit Event Upset Error Detected - interrupt: val[0]: 00000064")
                  .size(),
              1u);
    EXPECT_EQ(mask() & QTX_INTR_SEU, QTX_INTR_SEU);
    EXPECT_EQ(m().peek(0, window::controller, QTX_NAND_SEU_CLEAR), 1u);
    EXPECT_EQ(c()->intr->seu_single, 1u);
    // While masked the controller holds its upsets back; one that gets through all the same is
    // ignored until the time is up.
    m().post(0, 100 | 0x200);
    m().poke(0, window::controller, QTX_NAND_INTR_MASK, 0);
    m().post(0, 100 | 0x200);
    m().poke(0, window::controller, QTX_NAND_INTR_MASK, QTX_INTR_SEU);
    qtx_chan_service(c());
    EXPECT_EQ(c()->intr->seu_fatal, 0u);
    hostctl::clock_advance_usec(9900000);
    qtx_chan_service(c());
    EXPECT_EQ(mask() & QTX_INTR_SEU, QTX_INTR_SEU);
    hostctl::clock_advance_usec(200000);
    qtx_chan_service(c());
    EXPECT_EQ(mask() & QTX_INTR_SEU, 0u);
    EXPECT_EQ(c()->intr->seu_deadline, 0u);
    // A fatal one masks again; a multi-bit one stays masked with no time set to unmask it.
    m().post(0, 100 | 0x200);
    qtx_chan_service(c());
    EXPECT_EQ(c()->intr->seu_fatal, 1u);
    EXPECT_NE(c()->intr->seu_deadline, 0u);
    hostctl::clock_advance_usec(10100000);
    qtx_chan_service(c());
    m().post(0, 100 | 0x400);
    qtx_chan_service(c());
    EXPECT_EQ(c()->intr->seu_multi, 1u);
    EXPECT_EQ(mask() & QTX_INTR_SEU, QTX_INTR_SEU);
    EXPECT_EQ(c()->intr->seu_deadline, 0u);
    EXPECT_TRUE(qtxtest::log_has_in_order({"SEU Fatal Error Detected - interrupt: val[0]: 00000264",
                                           "Multi Bit Event Upset Error Detected - interrupt: val[0]: 00000464"}));
    EXPECT_FALSE(bad());
}

TEST_F(ServiceTest, BoardEventsReachEveryPipelineFromTheMaster) {
    // A second pipeline of the same board, without rings of its own: the events only act on it.
    nexora_channel second{};
    nexora_nand_device dev2{"zpn1", 1, slot_->pci(), 0};
    second.device = &dev2;
    second.regs = slot_->regs();
    qtx_state_init(&second.chan_state, NEXORA_CHANNEL_RUNNING, "qtx_chan_state");
    ASSERT_EQ(qtx_chan_intr_init(&second), 0);
    c()->next_pipeline = &second;
    second.master = c();
    // Bits 20-31 of a page-buffer event make it a single-bit upset; without them it is a
    // write-path parity error that fails the channel.
    m().post(0, 99 | 0x100000u);
    qtx_chan_service(c());
    EXPECT_EQ(c()->intr->seu_single, 1u);
    EXPECT_EQ(second.intr->seu_single, 1u);
    EXPECT_FALSE(bad());
    m().post(0, 99);
    qtx_chan_service(c());
    EXPECT_TRUE(bad());
    EXPECT_TRUE(qtx_chan_is_bad(&second));
    EXPECT_EQ(qtxtest::log_matching("Write Path Page Buffer Parity Error Detected - interrupt: val[0]: 00000063").size(), 2u);
    c()->next_pipeline = nullptr;
    qtx_chan_intr_destroy(&second);
    qtx_state_down(&second.chan_state);
}

TEST_F(ServiceTest, FailingAChannel) {
    // Deferred (bring-up): only queued, the immediate wish remembered.
    c()->fail_ctl = QTX_FAIL_DEFER;
    qtx_chan_fail(c());
    EXPECT_FALSE(bad());
    EXPECT_EQ(c()->fail_ctl, QTX_FAIL_DEFER | QTX_FAIL_QUEUED);
    qtx_chan_fail_now(c(), 1);
    EXPECT_EQ(c()->fail_ctl, QTX_FAIL_DEFER | QTX_FAIL_QUEUED | QTX_FAIL_IMMEDIATE);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: queueing channel failure.").size(), 2u);
    // At once, and once only.
    c()->fail_ctl = 0;
    qtx_chan_fail(c());
    EXPECT_TRUE(bad());
    hostctl::log_clear();
    qtx_chan_fail_now(c(), 1);
    EXPECT_TRUE(bad());
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

// ---- the pipelines of a dual-pipeline board ----

// Both pipelines of a dual-pipeline model board, each with its rings and interrupt state; pipeline
// 0 is the board's master.
class TwoPipelineTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        slot_ = std::make_unique<chanboard::board_slot>(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN3_DUAL});
        ASSERT_TRUE(slot_->ok());
        ASSERT_TRUE(slot_->add_pipeline(1));
        for (u32 p = 0; p < 2; p++) {
            nexora_channel *c = &chan_[p];
            slot_->attach(c, p);
            qtx_state_init(&c->chan_state, NEXORA_CHANNEL_RUNNING, "qtx_chan_state");
            ASSERT_EQ(qtx_chan_intr_init(c), 0);
            ASSERT_EQ(qtx_chan_rings_alloc(c, slot_->pci()), 0);
            qtx_chan_rings_program(c);
            qtx_chan_intr_reset(c);
            c->geom.total_pads = 5;
            c->geom.planes = 2;
            c->geom.banks = 2;
        }
        chan_[0].next_pipeline = &chan_[1];
        chan_[1].master = &chan_[0];
    }
    void TearDown() override {
        for (nexora_channel &c : chan_) {
            qtx_chan_hw_reset_sequence(&c);
            c.rings->held = 0;
            EXPECT_EQ(qtx_chan_rings_free(&c), 0);
            qtx_chan_intr_destroy(&c);
            qtx_state_down(&c.chan_state);
        }
        slot_.reset();
        ChannelTest::TearDown();
    }

    nexora_channel *c(int p) { return &chan_[p]; }
    board &m() { return slot_->model(); }

    std::unique_ptr<chanboard::board_slot> slot_;
    nexora_channel chan_[2]{};
};

// The system monitor's alarms come on any pipeline, the power status on the master: both are
// consumed quietly there and handed to board management, whose alarm service judges the alarms
// and whose power status read latches the alert the controller shows; a power status on the
// other pipeline is unexpected and latches nothing.
TEST_F(TwoPipelineTest, BoardManagementEntriesAreConsumedWhereTheyBelong) {
    const struct {
        u32 code;
        int pipeline;
        bool unexpected;
    } cases[] = {{94, 0, false}, {94, 1, false}, {98, 0, false}, {98, 1, true}};
    // The system monitor's service (its alarms here are spurious: the readings are in their
    // windows) raises events under the device's poll lock, which bring-up makes.
    for (int p = 0; p < 2; p++) {
        nexora_init_spin(&c(p)->device->poll_lock, "qtx_poll");
        kqtx_poll_init(&c(p)->device->poll_queue);
    }
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " on pipeline " + std::to_string(k.pipeline));
        hostctl::log_clear();
        for (int p = 0; p < 2; p++) c(p)->watch.power.alarm = 0;
        if (k.code == 98) m().poke(k.pipeline, window::controller, kCtlPowerClock, kPowerAlert);
        m().post(k.pipeline, k.code | 0x5u << 8);
        EXPECT_TRUE(qtx_chan_service(c(k.pipeline)));
        // The entry's value is the alarm service's status: here the aux supply's alarm, in its
        // window on the model, so spurious.
        const std::string aux = "<6>qtxinf zpn" + std::to_string(k.pipeline) + ": Warning: Voltage 'aux' spurious intr.";
        EXPECT_EQ(qtxtest::log_matching(aux).size(), k.code == 94 ? 1u : 0u);
        EXPECT_EQ(c(k.pipeline)->watch.power.alarm, k.code == 98 && !k.unexpected ? 1u : 0u);
        const std::string line = std::string("<3>qtxerr zpn") + std::to_string(k.pipeline) +
                                 ": Unexpected interrupt on pipeline: 000005" + (k.code == 94 ? "5e" : "62");
        EXPECT_EQ(qtxtest::log_matching(line).size(), k.unexpected ? 1u : 0u);
        EXPECT_EQ(qtxtest::log_matching("qtxerr").size(), k.unexpected ? 1u : 0u);
        EXPECT_FALSE(qtx_chan_is_bad(c(0)));
        EXPECT_FALSE(qtx_chan_is_bad(c(1)));
        EXPECT_FALSE(qtx_chan_service(c(k.pipeline)));  // the entry was taken
    }
    EXPECT_TRUE(m().errors().empty());
    for (int p = 0; p < 2; p++) nexora_destroy_spin(&c(p)->device->poll_lock);
}

// The master hands a board event to every pipeline of the board: one whose interrupt state is
// gone (torn down) is left alone, the others still count it.
TEST_F(TwoPipelineTest, ABoardEventLeavesAPipelineWithoutInterruptStateAlone) {
    qtx_chan_intr_destroy(c(1));
    ASSERT_EQ(c(1)->intr, nullptr);
    m().post(0, 99 | 0x100000u);
    m().post(0, 100);
    qtx_chan_service(c(0));
    EXPECT_EQ(c(0)->intr->seu_single, 2u);
    EXPECT_NE(c(0)->intr->seu_deadline, 0u);
    EXPECT_FALSE(qtx_chan_is_bad(c(0)));
    EXPECT_FALSE(qtx_chan_is_bad(c(1)));
    // The teardown expects a record.
    ASSERT_EQ(qtx_chan_intr_init(c(1)), 0);
}

// Upsets of the board reach pipeline 1 from both services at once: its own (events posted on it)
// and the master's. Every one is counted, and the SEU deadline the master sets on pipeline 1
// stands while pipeline 1's own service looks at it.
TEST_F(TwoPipelineTest, UpsetsFromBothServicesAtOnceAreAllCounted) {
    constexpr int kEvents = 200, kFatalEvery = 10;
    c(0)->intr->seu_masking = 0;
    c(1)->intr->seu_masking = 1;
    // Each service thread posts on its own pipeline, as the controller would before the interrupt.
    auto run = [&](int pipeline) {
        for (int i = 0; i < kEvents; i++) {
            m().post(pipeline, 99 | 0x100000u);
            if (pipeline == 0 && i % kFatalEvery == 0) m().post(pipeline, 100 | 0x200u);
            qtx_chan_service(c(pipeline));
        }
        while (qtx_chan_service(c(pipeline))) {
        }
    };
    {
        qtxtest::KThread master([&] { run(0); }, "qtx-master");
        qtxtest::KThread other([&] { run(1); }, "qtx-other");
    }
    for (nexora_channel *p : {c(0), c(1)}) {
        nexora_spin_lock_irqsave(&p->intr->lock);
        EXPECT_EQ(p->intr->seu_single, 2u * kEvents) << qtx_chan_name(p);
        nexora_spin_unlock_irqrestore(&p->intr->lock);
    }
    // Unmasked on the master, every fatal upset counts; on pipeline 1 the first masks the rest.
    EXPECT_EQ(c(0)->intr->seu_fatal, static_cast<u32>(kEvents / kFatalEvery));
    EXPECT_EQ(c(1)->intr->seu_fatal, 1u);
    EXPECT_NE(c(1)->intr->seu_deadline, 0u);
    EXPECT_EQ(m().peek(1, window::controller, QTX_NAND_INTR_MASK) & QTX_INTR_SEU, QTX_INTR_SEU);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn1: Unexpected interrupt on pipeline: 00100063").size(),
              static_cast<size_t>(kEvents));
    EXPECT_FALSE(qtx_chan_is_bad(c(0)));
    EXPECT_FALSE(qtx_chan_is_bad(c(1)));
    EXPECT_TRUE(m().errors().empty());
}

}  // namespace
