// The sensor table: its "sensors" text line for line, walks that pass over nodes without
// readings, the temperatures derived from it and its vocabulary.
#include <gtest/gtest.h>

#include <string>

#include "sensor_board.h"

namespace {

using namespace sensorboard;

using SensorTable = SensorTest;

// Formats into a 64 KiB buffer and shrinks the string to the returned length. The exact
// comparisons in the tests therefore also check that the length counts the text alone, without a
// terminator.
std::string text(nexora_channel *c) {
    std::string s(64 * 1024, '\0');
    s.resize(qtx_sensors_format(c, s.data(), static_cast<u32>(s.size())));
    return s;
}

const char kHeader[] = "Node       ID   Name             Units    Value\n";

// Building the board initialises the table but makes no node caches, so there is no row to print.
TEST_F(SensorTable, AnEmptyTableShowsTheHeaderOnly) {
    SensorBoard b;
    EXPECT_EQ(text(b.chan()), kHeader);
}

TEST_F(SensorTable, SensorsTextLineForLine) {
    SensorBoard b;
    // Node 0's temperature read failed (its cache is empty): the nodes after it still show.
    b.fill(QTX_SENSOR_TEMP, 0, {}, 0);
    // Temperatures are stored in tenths of a degree and read as signed: 452 prints as 45.2 and -50
    // as -5.0. An id without a name still gets its row. The last argument is the node kind, which
    // picks the name in the first column.
    b.fill(QTX_SENSOR_TEMP, 1, {{0x8C, 452}, {0x80, static_cast<u32>(-50)}, {0x70, 7}}, 1);
    // Power readings are in thousandths, and the id selects the unit: odd ids are volts and even
    // ones amps, so 29 and 30 are the voltage and current of one rail. Id 61 has no name but still
    // gets volts.
    b.fill(QTX_SENSOR_POWER, 2, {{29, 12046}, {30, 1500}, {61, 5}}, 2);
    // Node kind 7 has no name, so the node shows as unknown. Fan readings are whole rpm but still
    // print one decimal.
    b.fill(QTX_SENSOR_FAN, 3, {{0, 2400}, {1, 10}}, 7);
    EXPECT_EQ(text(b.chan()), std::string(kHeader) +
                                  "fpga       0x8c junction         deg_C    45.2  \n"
                                  "fpga       0x80 board            deg_C    -5.0  \n"
                                  "fpga       0x70 unknown          deg_C     0.7  \n"
                                  "adapter    0x1d 12.0V            volts    12.046\n"
                                  "adapter    0x1e 12.0V            amps      1.500\n"
                                  "adapter    0x3d unknown          volts     0.005\n"
                                  "unknown    0x00 fan0             rpm    2400.0  \n"
                                  "unknown    0x01 unknown          rpm      10.0  \n");
}

TEST_F(SensorTable, WalksPassOverNodesWithoutReadings) {
    SensorBoard b;
    b.fill(QTX_SENSOR_TEMP, 2, {{0x89, 400}}, 2);
    b.fill(QTX_SENSOR_TEMP, 4, {}, 4);
    b.fill(QTX_SENSOR_TEMP, 7, {{0x8A, 410}, {0x8B, 420}}, 4);
    // A zeroed iterator starts at the first record, so no reset is needed before the first walk.
    qtx_sensor_iter it{};
    u8 kind = 0, id = 0;
    u32 v = 0;
    std::vector<std::pair<u8, u32>> seen;
    while (qtx_sensor_lookup(b.chan(), &it, &kind, &id, &v)) seen.push_back({id, v});
    EXPECT_EQ(seen, (std::vector<std::pair<u8, u32>>{{0x89, 400}, {0x8A, 410}, {0x8B, 420}}));
    // Once the walk has ended the iterator stays at the end, and a further call reports nothing.
    EXPECT_FALSE(qtx_sensor_next(b.chan(), &it, nullptr, nullptr, nullptr));
    qtx_sensor_iter_reset(&it);
    // Outputs the caller does not want may be null; after the reset the walk begins again at node
    // 2's record.
    EXPECT_TRUE(qtx_sensor_lookup(b.chan(), &it, nullptr, &id, nullptr));
    EXPECT_EQ(id, 0x89);
}

TEST_F(SensorTable, DerivedTemperatures) {
    // Results are whole degrees, rounded down from tenths. In the third case the average is (400 +
    // 1600 + 420) / 3 = 806 tenths, so 80, while the maximum passes over the 160-degree reading
    // and gives 42. The average and the minimum have no such ceiling. With the board at -10 the
    // minimum is still 30.
    struct derived_case {
        const char *what;
        std::vector<SensorBoard::reading> temps;
        u8 disabled;  // 0: none
        u32 nand_avg, nand_max, min;
        int board;
    } cases[] = {
        {"zero readings are no NAND reading", {{0x89, 400}, {0x8A, 0}, {0x8B, 420}}, 0, 41, 42, 40, 0},
        {"150 degrees is never the maximum", {{0x89, 1600}}, 0, 160, 0, 160, 0},
        {"the maximum under the ceiling", {{0x89, 400}, {0x91, 1600}, {0x95, 420}}, 0, 80, 42, 40, 0},
        {"a disabled sensor is left out", {{0x89, 990}, {0x8A, 400}}, 0x89, 40, 40, 40, 0},
        {"the junction is no NAND sensor", {{0x8C, 700}, {0x80, 350}}, 0, 0, 0, 35, 35},
        {"a board below zero", {{0x80, static_cast<u32>(-100)}, {0x8D, 300}}, 0, 30, 30, 30, -10},
        {"none", {}, 0, 0, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A new board for each case keeps readings and disabled ids from carrying over.
        SensorBoard b;
        b.fill(QTX_SENSOR_TEMP, 0, k.temps, 0);
        if (k.disabled) {
            // The id is disabled after its reading was stored, so the derived values must filter
            // when they are computed, not when the cache is filled.
            b.chan()->watch.sensors.disabled[0] = k.disabled;
            b.chan()->watch.sensors.disabled_count = 1;
        }
        EXPECT_EQ(qtx_sensor_temp_master_c(b.chan()), k.nand_avg);
        EXPECT_EQ(qtx_sensor_temp_nand_max_c(b.chan()), k.nand_max);
        EXPECT_EQ(qtx_sensor_temp_min_c(b.chan()), k.min);
        // This finds the board sensor, id 0x80, wherever it stands in the cache: it is second in
        // the junction case and still gives 35. Without it the result is 0, even when other
        // sensors have readings.
        EXPECT_EQ(qtx_sensor_temp_first_c(b.chan()), k.board);
    }
}

TEST(SensorVocabulary, NamesUnitsAndScales) {
    // Ids 0x7F and 0x96 lie just outside the named temperature range. The units do not depend on
    // the id having a name; only kind 3, which is no sensor kind, has neither.
    struct name_case {
        u32 kind, id;
        const char *name, *units;
    } cases[] = {
        {0, 0x80, "board", "deg_C"},       {0, 0x95, "NAND_2_bottom", "deg_C"}, {0, 0x96, "unknown", "deg_C"},
        {0, 0x7F, "unknown", "deg_C"},     {1, 0, "0.9V", "amps"},             {1, 1, "0.9V", "volts"},
        {1, 29, "12.0V", "volts"},         {1, 30, "12.0V", "amps"},           {1, 49, "12.0V_fan", "volts"},
        {1, 51, "unknown", "volts"},       {2, 0, "fan0", "rpm"},              {2, 3, "unknown", "rpm"},
        {3, 0, "unknown", "unknown"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.kind) + "/" + std::to_string(k.id));
        EXPECT_STREQ(qtx_sensor_name(k.kind, k.id), k.name);
        EXPECT_STREQ(qtx_sensor_units(k.kind, k.id), k.units);
    }
    EXPECT_STREQ(qtx_sensor_node_name(0), "controller");
    EXPECT_STREQ(qtx_sensor_node_name(4), "mezz");
    EXPECT_STREQ(qtx_sensor_node_name(5), "unknown");
    EXPECT_EQ(qtx_sensor_scale(0), 10u);
    EXPECT_EQ(qtx_sensor_scale(1), 1000u);
    EXPECT_EQ(qtx_sensor_scale(2), 1u);
    // An unknown kind gets a scale of 1, so dividing by the scale leaves the value unchanged and
    // never divides by zero.
    EXPECT_EQ(qtx_sensor_scale(9), 1u);
}

}  // namespace
