// The activity LEDs on the board model: the patterns the driver shows land in the LED
// controller's register log (or, on a board that routes its LEDs through the management
// processor, in the processor's LED command), with the rates set up first, the beacon, the fault
// pattern, the once-a-second tick and the one write per change.
#include <gtest/gtest.h>

#include <vector>

#include "adapter/bringup.h"
#include "adapter/led/led.h"
#include "adapter/record.h"
#include "board/led.h"
#include "board_slot.h"
#include "i2c_board.h"
#include "mp_board.h"

namespace {

using namespace qtxboard;

constexpr u64 kSecond = 1000000;

// A pipeline's device and channel record over a model board, as bring-up leaves them for the
// LEDs: the bus port of its record, its board device address table and a running channel.
class LedBoard {
  public:
    explicit LedBoard(const board_desc &d = board_desc{}) : slot_(d) {
        nexora_mutex_init(&bus_, "qtx_i2s_adapter");
        dev_ = slot_.dev();
        dev_->regs = *slot_.regs();
        dev_->channel = &chan_;
        chan_.device = dev_;
        chan_.regs = &dev_->regs;
        chan_.chan_state.state = NEXORA_CHANNEL_RUNNING;
        EXPECT_EQ(qtx_adapter_record_create(dev_, &bus_), 0);
    }
    ~LedBoard() {
        qtx_led_stop(&chan_);
        qtx_adapter_record_destroy(dev_);
        nexora_mutex_destroy(&bus_);
    }
    nexora_channel *chan() { return &chan_; }
    nexora_nand_device *dev() { return dev_; }
    board &model() { return slot_.model(); }
    std::vector<led_write> log() { return model().i2c().led_log(); }
    // The selector bytes written, in order.
    std::vector<u8> selectors() {
        std::vector<u8> out;
        for (const led_write &w : log())
            if (w.reg == kLedRegSelect) out.push_back(w.value);
        return out;
    }
    void activity(u64 written, u64 read, u64 erases) {
        chan_.xfer.bytes_packetized += written;
        chan_.xfer.bytes_read += read;
        chan_.xfer.erases += erases;
    }
    void tick() { qtx_led_tick(&chan_, now_ += kSecond + 1); }

  private:
    chanboard::board_slot slot_;
    nexora_mutex bus_{};
    nexora_nand_device *dev_ = nullptr;
    nexora_channel chan_{};
    u64 now_ = 10 * kSecond;
};

// The selector byte of a pattern: LED 0 driven the other way round for off and on.
u8 selector(u8 l0, u8 l1, u8 l2, u8 l3) {
    const u8 s0 = l0 == 0 ? 1 : l0 == 1 ? 0 : l0;
    return static_cast<u8>(s0 | l1 << 2 | l2 << 4 | l3 << 6);
}

class LedTest : public i2cboard::I2cTest {};

TEST_F(LedTest, BringUpSetsTheRatesThenShowsTheIdlePattern) {
    LedBoard b;
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    const std::vector<led_write> log = b.log();
    ASSERT_EQ(log.size(), 5u);
    const led_write want[] = {{2, 0x80}, {1, 0x60}, {4, 0x80}, {3, 0x20}, {kLedRegSelect, selector(0, 0, 1, 0)}};
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].reg, want[i].reg) << i;
        EXPECT_EQ(log[i].value, want[i].value) << i;
    }
    EXPECT_EQ(b.model().i2c().led_register(kLedRegPsc1), 0x20);
}

TEST_F(LedTest, ActivityOfASecondBecomesThePattern) {
    struct activity_case {
        const char *what;
        u64 written, read, erases;
        u8 pattern[4];
    };
    const activity_case cases[] = {
        {"150 MB written: level 117", 150000000, 0, 0, {0, 2, 1, 2}},
        {"450 MB read: level 240", 0, 450000000, 0, {0, 0, 3, 3}},
        {"600 erases: level 246", 0, 0, 600, {0, 3, 1, 3}},
        {"both, reads ahead", 10000000, 200000000, 0, {0, 2, 3, 3}},
        {"nothing", 0, 0, 0, {0, 0, 1, 0}},
    };
    LedBoard b;
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    for (const activity_case &c : cases) {
        b.activity(c.written, c.read, c.erases);
        b.tick();
        const auto sel = b.selectors();
        EXPECT_EQ(sel.back(), selector(c.pattern[0], c.pattern[1], c.pattern[2], c.pattern[3])) << c.what;
        for (int led = 0; led < 4; led++)
            if (c.pattern[led] >= 2) {
                EXPECT_EQ(led_code(sel.back(), led), c.pattern[led]) << c.what << " LED " << led;
            }
    }
    EXPECT_EQ(qtx_led_byte_level(150000000), 117);
    EXPECT_EQ(qtx_led_byte_level(450000000), 240);
    EXPECT_EQ(qtx_led_byte_level(300000000), 235);
    EXPECT_EQ(qtx_led_byte_level(600000001), 246);
    EXPECT_EQ(qtx_led_erase_level(600), 246);
    EXPECT_EQ(qtx_led_erase_level(400), 240);
}

TEST_F(LedTest, TheHardwareIsWrittenOnlyWhenThePatternChangesAndAtMostOnceASecond) {
    LedBoard b;
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    const size_t first = b.selectors().size();
    for (int i = 0; i < 3; i++) b.tick();
    EXPECT_EQ(b.selectors().size(), first) << "the same pattern again writes nothing";
    // Within the second nothing is looked at, however busy the pipeline.
    b.activity(150000000, 0, 0);
    qtx_led_tick(b.chan(), 10 * kSecond + 3 * (kSecond + 1) + 500000);
    EXPECT_EQ(b.selectors().size(), first);
    b.tick();
    EXPECT_EQ(b.selectors().size(), first + 1);
}

TEST_F(LedTest, TheBeaconShowsThroughAFaultAndTheFaultThroughNormalDisplay) {
    LedBoard b;
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    EXPECT_EQ(qtx_led_beacon_query(b.chan()), 0);
    ASSERT_EQ(qtx_led_beacon(b.chan(), 1), 0);
    EXPECT_EQ(b.selectors().back(), selector(1, 1, 1, 1)) << "no monitor runs: the beacon shows at once";
    EXPECT_EQ(qtx_led_beacon_query(b.chan()), 1);
    struct fault_case {
        const char *what;
        void (*set)(nexora_channel *, bool);
    };
    const fault_case faults[] = {
        {"failed channel",
         [](nexora_channel *c, bool on) { c->chan_state.state = on ? NEXORA_CHANNEL_BAD : NEXORA_CHANNEL_RUNNING; }},
        {"worker stopping",
         [](nexora_channel *c, bool on) {
             if (on) __atomic_fetch_or(&c->sw_flags, QTX_SW_STOP_WORKER, __ATOMIC_SEQ_CST);
             else __atomic_fetch_and(&c->sw_flags, ~QTX_SW_STOP_WORKER, __ATOMIC_SEQ_CST);
         }},
        {"minimal mode", [](nexora_channel *c, bool on) { c->device->minimal_mode = on ? NEXORA_MINIMAL_MODE : 0; }},
    };
    for (const fault_case &f : faults) {
        f.set(b.chan(), true);
        b.tick();
        EXPECT_EQ(b.selectors().back(), selector(1, 1, 1, 1)) << f.what << ": the beacon still shows";
        ASSERT_EQ(qtx_led_beacon(b.chan(), 0), 0);
        EXPECT_EQ(b.selectors().back(), selector(1, 0, 0, 0)) << f.what;
        f.set(b.chan(), false);
        b.tick();
        EXPECT_EQ(b.selectors().back(), selector(0, 0, 1, 0)) << f.what;
        ASSERT_EQ(qtx_led_beacon(b.chan(), 1), 0);
    }
    // Unregistration turns the display off.
    qtx_led_stop(b.chan());
    EXPECT_EQ(b.selectors().back(), selector(1, 0, 0, 0));
}

TEST_F(LedTest, OnlyTheBoardsPrimaryPipelineDrivesTheLeds) {
    LedBoard b;
    nexora_channel other{};
    other.device = b.dev();
    other.master = b.chan();
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    ASSERT_EQ(qtx_led_start(&other, nullptr), 0);
    const size_t n = b.selectors().size();
    other.xfer.bytes_packetized = 150000000;
    qtx_led_tick(&other, 100 * kSecond);
    EXPECT_EQ(b.selectors().size(), n);
    // The beacon asked on either pipeline is the board's.
    ASSERT_EQ(qtx_led_beacon(&other, 1), 0);
    EXPECT_EQ(b.selectors().back(), selector(1, 1, 1, 1));
    EXPECT_EQ(qtx_led_beacon_query(&other), 1);
    qtx_led_stop(&other);
}

TEST_F(LedTest, TheReportsGiveTheStoredPattern) {
    LedBoard b;
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    b.activity(0, 450000000, 0);
    b.tick();
    u8 l[4] = {9, 9, 9, 9};
    qtx_led_get_state(b.chan(), &l[0], &l[1], &l[2], nullptr);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(l[1], 0);
    EXPECT_EQ(l[2], 2) << "the second blink rate reads as blinking";
    EXPECT_EQ(l[3], 9) << "an output not asked for is left alone";
    u8 rates[6] = {};
    qtx_led_get_rates(b.chan(), rates);
    const u8 want[6] = {50, 0, 50, 32, 50, 32};
    for (int i = 0; i < 6; i++) EXPECT_EQ(rates[i], want[i]) << i;
}

// A board whose address table routes the LEDs through the management processor: LEDs 0 to 2 go
// to the processor's LED command, nothing to the LED controller.
class LedMpTest : public i2cboard::I2cTest {};

TEST_F(LedMpTest, TheProcessorGetsLedsZeroToTwo) {
    LedBoard b(mpboard::mp_desc());
    qtx_pmp_board &pmp = b.dev()->record->pmp;
    i32 lock_count = 0;
    pmp.name = "zpn0";
    pmp.regs = &b.dev()->regs;
    pmp.ctl_lock_count = &lock_count;
    ASSERT_EQ(qtx_pmp_init(&pmp), 0);
    u8 *entry = b.dev()->board_dev_addrs + 8 * 16;
    entry[0] = 1;  // the processor itself
    entry[1] = 0;
    entry[12] = 1;  // reached through the processor
    ASSERT_EQ(qtx_led_start(b.chan(), nullptr), 0);
    EXPECT_TRUE(b.log().empty()) << "the LED controller is not touched";
    std::vector<u8> leds = b.model().mgmt().led();
    ASSERT_GE(leds.size(), 4u);
    EXPECT_EQ(leds[0], 0);
    EXPECT_EQ(leds[1], 0);
    EXPECT_EQ(leds[2], 1);
    ASSERT_EQ(qtx_led_beacon(b.chan(), 1), 0);
    leds = b.model().mgmt().led();
    EXPECT_EQ(leds[0], 1);
    EXPECT_EQ(leds[1], 1);
    EXPECT_EQ(leds[2], 1);
    EXPECT_EQ(leds[3], 0) << "LED 3 is not sent";
    qtx_led_stop(b.chan());
    qtx_pmp_destroy(&pmp);
}

}  // namespace
