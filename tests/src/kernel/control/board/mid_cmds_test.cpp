// The manufacturing record through dev/zpn<N> of a model board the driver brought up: its images
// read from the record's places, a place erased in the model's EEPROM with the write protection
// lifted only for the write (and a write refused by a protection that never lifts), the cached
// image following what the board holds, every location outside the record's places refused, and
// the reload that reads the board again, refused while the channel is claimed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/i2c.h"
#include "board/led.h"
#include "board/mgmt.h"
#include "adapter/monitor/monitor.h"
#include "board_control.h"
#include "ctl/hostctl.h"
#include "qtx/zpn_ioctl.h"
#include "session.h"

namespace boardctl {
namespace {

using ctltest::failed_with;
using ctltest::hex;
using lebctl::hex_bytes;
using lebctl::kOk;
using lebctl::session;
using qtxboard::i2c_desc;

constexpr u32 kImageData = 32;  // the image's data area in the request
const std::vector<u8> kErased(1024, 0xFF);

std::string not_a_place(const std::string &bus) { return bus + ": MID location refused: not one of the board's record places."; }

class MidCmdsTest : public BoardControlTest {
  protected:
    // A request naming an I2C location (or a processor's, with via_pmp), sent: "R E".
    static std::string send(session &s, u32 code, u32 addr, u32 via_pmp = 0, u16 configure = 0, u32 read_zero = 0) {
        s.clear();
        s.w32(0, addr);
        s.w32(12, via_pmp);
        s.w32(16, read_zero);
        s.w16(20, configure);
        return s.send(code);
    }
    // The image the driver gives for the place.
    static std::string image(session &s, u32 addr) {
        EXPECT_EQ(send(s, NEXORA_IOCTL_MID_IMAGE, addr), kOk);
        return s.bytes(kImageData, 1024);
    }
    static std::string eeprom(qtxboard::plugged_board &b, int index) { return hex_bytes(b.model().i2c().eeprom(index)); }
    // A reload reads every record place byte by byte over the bus: slow under a sanitizer.
    static std::string reload(ctltest::client &c) {
        c.send("ioctl " + hex(NEXORA_IOCTL_MID_RELOAD));
        return c.answer(300000);
    }
    // An erase writes 1,024 bytes with a 5 ms pause after each.
    void quicken() { hostctl::clock_set_scale(50.0); }
};

// Each of the record's places reads as the model's EEPROM holds it; any other location, a
// non-zero word at 16 and an unknown configure operation are refused.
TEST_F(MidCmdsTest, ImagesOfTheRecordPlacesAndRefusals) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    auto c = open_client("zpn0");
    session s{*c};
    const std::string bus = dev->bus_name;

    std::string held[3];
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        held[i] = eeprom(b, i);
        EXPECT_EQ(image(s, qtxboard::kEepromAddresses[i]), held[i]);
    }

    const struct {
        const char *what;
        u32 addr, via_pmp;
    } refused[] = {
        {"the power monitor", qtxboard::kI2cPowerMonitor, 0},
        {"the LED controller", qtxboard::kI2cLedController, 0},
        {"an address nothing answers", 0x50, 0},
        {"no address", 0, 0},
        {"a processor's address on a board without one", 1, 1},
    };
    size_t lines = 0;
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        for (u32 code : {NEXORA_IOCTL_MID_IMAGE, NEXORA_IOCTL_MID_ERASE}) {
            EXPECT_EQ(send(s, code, r.addr, r.via_pmp), failed_with(EINVAL)) << hex(code);
            EXPECT_EQ(qtxtest::log_matching(not_a_place(bus)).size(), ++lines);
        }
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(eeprom(b, i), held[i]) << "nothing written";

    EXPECT_EQ(send(s, NEXORA_IOCTL_MID_IMAGE, 0xA8, 0, 0, 1), failed_with(EINVAL)) << "the word at 16";
    EXPECT_EQ(send(s, NEXORA_IOCTL_MID_IMAGE, 0xA8, 0, 3), failed_with(EINVAL));
    EXPECT_EQ(qtxtest::log_matching(bus + ": MID configure operation 3 unknown.").size(), 1u);
    // A board without a management processor has no records to reconfigure.
    s.clear();
    s.w16(20, ZPN_MID_CONFIG_MULTIPLE);
    s.w16(22, 2);
    EXPECT_EQ(s.send(NEXORA_IOCTL_MID_IMAGE), "1 0");
    EXPECT_EQ(qtxtest::log_matching("Unable to find address for virtual controller mid rewrite.").size(), 1u);
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_MID_IMAGE)), failed_with(EFAULT));
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_MID_ERASE)), failed_with(EFAULT));
}

// An erase leaves the place all 0xFF in the EEPROM and protected again, the image read afterwards
// is the erased one, and the other places are untouched. A reload then finds the record
// incomplete and fails without a reset; with the image put back on the board behind the driver's
// back, the reload reads it anew and succeeds.
TEST_F(MidCmdsTest, EraseAndReload) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    // The board monitor's pass reads the record's settings with nothing ordering it against a
    // reload's rewrite of them: the commands are tested with the monitor stopped.
    qtx_smp_thread_stop(dev->channel);
    quicken();
    auto c = open_client("zpn0");
    session s{*c};
    const std::vector<u8> controller = b.model().i2c().eeprom(2);
    const std::string product = eeprom(b, 0);
    EXPECT_EQ(image(s, 0xA0), hex_bytes(controller)) << "cached before the erase";
    ASSERT_EQ(qtxtest::log_matching("Default capacity        1200.000 GBytes").size(), 1u);

    EXPECT_EQ(send(s, NEXORA_IOCTL_MID_ERASE, 0xA0), kOk);
    EXPECT_EQ(b.model().i2c().eeprom(2), kErased);
    EXPECT_TRUE(b.model().i2c().eeprom_protected());
    EXPECT_EQ(image(s, 0xA0), hex_bytes(kErased)) << "no stale image";
    EXPECT_EQ(eeprom(b, 0), product);
    EXPECT_EQ(image(s, 0xA8), product);

    hostctl::clock_set_scale(1.0);
    EXPECT_EQ(reload(*c), failed_with(EPERM));
    EXPECT_EQ(qtxtest::log_matching("MID missing Controller section.").size(), 1u);
    EXPECT_EQ(qtxtest::log_matching("MID missing NAND section.").size(), 1u);

    b.model().i2c().set_eeprom(2, controller);
    EXPECT_EQ(reload(*c), kOk);
    EXPECT_EQ(qtxtest::log_matching("Default capacity        1200.000 GBytes").size(), 2u) << "at bring-up and now";
    EXPECT_EQ(image(s, 0xA0), hex_bytes(controller));
    EXPECT_EQ(__atomic_load_n(&dev->channel->chan_state.state, __ATOMIC_SEQ_CST), NEXORA_CHANNEL_RUNNING)
        << "the reset channel runs again";
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_THERMAL)), kOk);
}

// The write protection: one that never lifts refuses the erase before a byte is written; one that
// never comes back fails it after the bytes went. Either way the cached image is what the board
// holds.
TEST_F(MidCmdsTest, EraseHonoursTheWriteProtection) {
    const struct {
        const char *what;
        i2c_desc::protect_line line;
        int rc;
        bool written;
    } cases[] = {
        {"stuck protected", i2c_desc::protect_line::stuck_protected, -1, false},
        {"stuck open", i2c_desc::protect_line::stuck_open, -2, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        boards_.clear();
        qtxboard::board_desc d = model(1);
        d.i2c.protect = k.line;
        qtxboard::plugged_board &b = plug(d);
        const std::vector<u8> before = b.model().i2c().eeprom(2);
        nexora_nand_device *dev = nullptr;
        for (nexora_nand_device *x = nexora_nand_get_first(); x; x = nexora_nand_get_next(x)) dev = x;
        ASSERT_NE(dev, nullptr);
        quicken();
        auto c = open_client(dev->name);
        session s{*c};
        EXPECT_EQ(image(s, 0xA0), hex_bytes(before));
        EXPECT_EQ(send(s, NEXORA_IOCTL_MID_ERASE, 0xA0), failed_with(-k.rc));
        EXPECT_EQ(qtxtest::log_matching(std::string(dev->bus_name) + ": MID erase failed (" + std::to_string(k.rc) + ").").size(), 1u);
        const std::vector<u8> &want = k.written ? kErased : before;
        EXPECT_EQ(b.model().i2c().eeprom(2), want);
        EXPECT_EQ(image(s, 0xA0), hex_bytes(want));
    }
}

// On a board whose record places lie behind the management processor, the same commands reach
// the processor's record images: read, rewritten for two virtual controllers (the next read is the
// rewritten image), and erased.
TEST_F(MidCmdsTest, RecordPlacesBehindTheManagementProcessor) {
    qtxboard::board_desc d = model(1);
    d.mgmt.present = true;
    qtxboard::plugged_board &b = plug(d);
    ASSERT_NE(device("zpn0"), nullptr);
    // The board monitor's pass reads the record's settings with nothing ordering it against a
    // reload's rewrite of them: the commands are tested with the monitor stopped.
    qtx_smp_thread_stop(device("zpn0")->channel);
    quicken();
    auto c = open_client("zpn0");
    session s{*c};
    const std::vector<u8> node = {1, 3};  // the controller node, the record's place 3
    auto read = [&] {
        s.clear();
        s.put(0, {2, 1, 3});
        s.w32(12, 1);
        EXPECT_EQ(s.send(NEXORA_IOCTL_MID_IMAGE), kOk);
        return s.bytes(kImageData, 1024);
    };
    const std::vector<u8> before = b.model().mgmt().record(node, 0);
    EXPECT_EQ(read(), hex_bytes(before));

    s.clear();
    s.w16(20, ZPN_MID_CONFIG_MULTIPLE);
    s.w16(22, 2);
    EXPECT_EQ(s.send(NEXORA_IOCTL_MID_IMAGE), kOk);
    const std::vector<u8> rewritten = b.model().mgmt().record(node, 0);
    EXPECT_NE(rewritten, before);
    EXPECT_EQ(read(), hex_bytes(rewritten)) << "the cache was emptied";

    s.clear();
    s.put(0, {2, 1, 3});
    s.w32(12, 1);
    EXPECT_EQ(s.send(NEXORA_IOCTL_MID_ERASE), kOk);
    EXPECT_EQ(b.model().mgmt().record(node, 0), kErased);
    EXPECT_EQ(read(), hex_bytes(kErased));
    // The processor's own address is not a record place.
    s.clear();
    s.put(0, {3, 1, 3, 5});
    s.w32(12, 1);
    EXPECT_EQ(s.send(NEXORA_IOCTL_MID_ERASE), failed_with(EINVAL));
}

// The reload ends in a reset of the first channel: refused while a claim holds the channel.
TEST_F(MidCmdsTest, ReloadRefusedWhileTheChannelIsClaimed) {
    plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    auto c = open_client("zpn0");
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_CHANNEL_CLAIM)), kOk);
    EXPECT_EQ(reload(*c), failed_with(EBUSY));
    EXPECT_EQ(qtxtest::log_matching(std::string(dev->bus_name) + ": MID reload refused: the channel is attached or claimed.").size(), 1u);
    EXPECT_TRUE(qtxtest::log_matching("MID missing").empty());
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_CHANNEL_RELEASE)), kOk);
    EXPECT_EQ(reload(*c), kOk);
}

}  // namespace
}  // namespace boardctl
