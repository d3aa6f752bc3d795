// The power monitor chip and the board temperature sensor through the real bus master over the
// model: the conversions of the chip's registers, readings that follow what the board draws, the
// critical limit and the peaks, and a board without the chips.
#include <gtest/gtest.h>

#include "sensor_board.h"

namespace {

using namespace sensorboard;
using qtxboard::board_desc;

using PowerMonitor = SensorTest;

TEST(PowerMonitorConversions, RawRegistersToUnits) {
    // The expected current is raw x 40000 / 32767 rounded down, then cut to a signed 16-bit value.
    // Raw 16383 gives 19,999 mA, 30000 gives 36,622, which wraps to -28,914, and 65535 gives
    // 80,001, which wraps to 14,465.
    struct current_case {
        u16 raw;
        i32 ma;
    } currents[] = {
        {0, 0},
        {16383, 19999},
        // Above 32,767 mA the signed 16-bit reading turns negative.
        {30000, (i16)(u16)(30000u * 40000u / 32767u)},
        // The product overflows 32 bits: 65535 x 40000.
        {65535, (i16)(u16)(65535ull * 40000u / 32767u)},
    };
    for (const auto &c : currents) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(qtx_pm_current_ma_of(c.raw), c.ma);
    }
    EXPECT_LT(qtx_pm_current_ma_of(30000), 0);
    EXPECT_EQ(qtx_pm_power_mw_of(19999), 19999u * 12150u / 1000u);
    // A negative current must keep its sign through the multiply and divide: -100 x 12150 / 1000
    // is -1215, returned in an unsigned type, so callers see its two's complement form.
    EXPECT_EQ(qtx_pm_power_mw_of(-100), static_cast<u32>(-1215));
    EXPECT_EQ(qtx_pm_peak_mw_of(1000), 1000u * 480000u / 19660u);
    // The peak is cut to 16 bits as well: raw 19660 scales to 480,000, of which 21,248 is left,
    // while raw 1000 gives 24,415 and fits.
    EXPECT_EQ(qtx_pm_peak_mw_of(19660), 480000u & 0xFFFFu);
    EXPECT_EQ(qtx_pm_critical_raw_of(25000), 0x2902);
    EXPECT_EQ(qtx_pm_critical_mw_of(0x2902), 24600u);
}

TEST_F(PowerMonitor, ReadingsFollowWhatTheBoardDraws) {
    SensorBoard b;
    nexora_channel *c = b.chan();
    EXPECT_TRUE(qtx_power_monitor_present(c));
    b.model().sensors().set_power_demand(12150);  // 1,000 mA on the 12.15 V rail
    EXPECT_EQ(qtx_power_monitor_bus_mv(c), 12150u);
    // One mA is lost to rounding down: a raw reading of 819 converts to 999, and 820 would already
    // give 1,001. The power below is worked out from this rounded current, so it is 12,137 mW and
    // not 12,150.
    EXPECT_EQ(qtx_power_monitor_current_ma(c), 999);
    EXPECT_EQ(qtx_power_monitor_power_mw(c), 999u * 12150u / 1000u);
    EXPECT_EQ(qtx_power_monitor_shunt_uv(c), 2000u);  // 2 mOhm

    // The peak holds the highest draw until it is restarted.
    b.model().sensors().set_power_demand(20000);
    // One raw count of the peak is worth about 24.4 mW (480000 / 19660), so the tolerance of 30
    // allows for slightly more than one count.
    EXPECT_NEAR(qtx_power_monitor_peak_power_mw(c), 20000u, 30u);
    b.model().sensors().set_power_demand(9000);
    EXPECT_NEAR(qtx_power_monitor_peak_power_mw(c), 20000u, 30u);
    EXPECT_EQ(qtx_power_monitor_reset_peaks(c, 4), 0);
    EXPECT_NEAR(qtx_power_monitor_peak_power_mw(c), 9000u, 30u);

    u32 hi = 0, lo = 0;
    EXPECT_EQ(qtx_power_monitor_bus_peaks_mv(c, &hi, &lo), 0);
    EXPECT_EQ(hi, 12150u);
    EXPECT_EQ(lo, 12150u);
}

TEST_F(PowerMonitor, CriticalLimitAndConfiguration) {
    SensorBoard b;
    nexora_channel *c = b.chan();
    struct limit_case {
        u32 asked, critical;
        bool configure;
    } cases[] = {
        {25000, 24600, false},
        {5000, 24600, true},  // a limit of 5 W or less programs 25 W
        {30000, 30000, true},
        {24750, 24600, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.asked);
        EXPECT_EQ(k.configure ? qtx_power_monitor_configure(c, k.asked, 1) : qtx_power_monitor_set_critical(c, k.asked), 0);
        u32 mw = 0;
        ASSERT_EQ(qtx_power_monitor_critical_mw(c, &mw), 0);
        EXPECT_EQ(mw, k.critical);
    }
    u16 raw = 0;
    ASSERT_EQ(qtx_pm_read_reg(c, QTX_PM_CRITICAL, &raw), 0);
    // This relies on the order of the table: the register still holds the limit of the last case,
    // 24,750, so a case added after it changes the value expected here.
    EXPECT_EQ(raw, qtx_pm_critical_raw_of(24750));
}

TEST_F(PowerMonitor, PeakRestartsWriteOnlyWhatTheMaskNames) {
    SensorBoard b;
    nexora_channel *c = b.chan();
    // Counts every logged access to the monitor's address, whatever its direction, so an exact
    // match also shows that the reset made no extra reads.
    auto writes_to_monitor = [&] {
        int n = 0;
        for (const auto &a : b.model().i2c().accesses())
            if (a.address == QTX_PM_ADDRESS) n++;
        return n;
    };
    // Each set bit of the mask costs one access: 0x11 has two bits set and 0x1F has five, and an
    // empty mask succeeds without touching the bus.
    struct mask_case {
        u32 mask;
        int writes;
    } cases[] = {{0, 0}, {0x11, 2}, {0x1F, 5}, {0x4, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mask);
        b.model().i2c().accesses_clear();
        EXPECT_EQ(qtx_power_monitor_reset_peaks(c, k.mask), 0);
        EXPECT_EQ(writes_to_monitor(), k.writes);
    }
}

TEST_F(PowerMonitor, BoardTemperatureIsSignedWholeDegrees) {
    SensorBoard b;
    for (int t : {-10, 0, 45, 127}) {
        SCOPED_TRACE(t);
        b.model().i2c().set_board_temperature(t);
        EXPECT_EQ(qtx_board_temp_read(b.chan()), t);
    }
}

TEST_F(PowerMonitor, ABoardWithoutTheChipsReadsNothing) {
    // The description has to be changed before the board is built from it, since the constructor
    // hands it to the slot.
    board_desc d;
    d.i2c.power_monitor = false;
    d.i2c.board_temp_sensor = false;
    SensorBoard b(d);
    nexora_channel *c = b.chan();
    // With a real draw set, the zeros below come from the absent chip and not from an idle board.
    b.model().sensors().set_power_demand(20000);
    EXPECT_FALSE(qtx_power_monitor_present(c));
    EXPECT_EQ(qtx_power_monitor_current_ma(c), 0);
    EXPECT_EQ(qtx_power_monitor_power_mw(c), 0u);
    EXPECT_EQ(qtx_power_monitor_bus_mv(c), 0u);
    // The odd starting value shows that a failed read leaves the caller's output as it was.
    u32 mw = 7;
    EXPECT_EQ(qtx_power_monitor_critical_mw(c, &mw), -1);
    EXPECT_EQ(mw, 7u);
    u32 first = 3;
    EXPECT_EQ(qtx_power_monitor_bus_peaks_mv(c, &first, nullptr), -1);
    EXPECT_EQ(qtx_power_monitor_reset_peaks(c, 0x11), -1);
    // Zero is also what a fitted sensor returns at 0 degrees, so the reading alone does not tell a
    // caller that the sensor is absent.
    EXPECT_EQ(qtx_board_temp_read(c), 0);
}

}  // namespace
