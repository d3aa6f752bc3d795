// A model board in a slot with pipeline 0's device record, its bus place and its channel, as
// bring-up leaves them for the sensor readers: the power monitor and the board temperature
// sensor are reached over the board bus, and the channel's sensor table is made. The host clock
// runs fast, so the bus's bit timing costs little real time.
#pragma once
#include <memory>
#include <vector>

#include "../board_slot.h"
#include "adapter/bringup.h"
#include "adapter/sensors/sensors.h"
#include "board/board.h"
#include "channel/record.h"
#include "ctl/hostctl.h"
#include "devkit/mem.h"
#include "support/host_test.h"

namespace sensorboard {

class SensorTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        qtxtest::HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        hostctl::clock_set_scale(1000.0);
    }
    void TearDown() override {
        hostctl::clock_set_scale(1.0);
        iqtx_cleanup_memory();
        qtxtest::HostTest::TearDown();
    }
};

class SensorBoard {
  public:
    explicit SensorBoard(const qtxboard::board_desc &d = qtxboard::board_desc{}) : slot_(d) {
        nexora_mutex_init(&bus_, "qtx_i2s_adapter");
        nexora_nand_device *dev = slot_.dev();
        dev->regs = *slot_.regs();
        chan_ = std::make_unique<nexora_channel>();
        chan_->device = dev;
        chan_->regs = &dev->regs;
        dev->channel = chan_.get();
        EXPECT_EQ(qtx_adapter_record_create(dev, &bus_), 0);
        qtx_sensor_table_init(chan_.get());
    }
    ~SensorBoard() {
        qtx_sensor_table_destroy(chan_.get());
        qtx_adapter_record_destroy(slot_.dev());
        nexora_mutex_destroy(&bus_);
    }
    SensorBoard(const SensorBoard &) = delete;
    SensorBoard &operator=(const SensorBoard &) = delete;

    nexora_channel *chan() { return chan_.get(); }
    qtxboard::board &model() { return slot_.model(); }

    // Gives a node a cache of a kind holding these readings (the monitor's start-up makes the
    // caches; its refresh fills them).
    struct reading {
        u8 id;
        u32 value;
    };
    void fill(u32 kind, u32 node, const std::vector<reading> &readings, u8 node_kind) {
        qtx_sensor_table &t = chan_->watch.sensors;
        if (!t.cache[kind][node]) {
            t.cache[kind][node] = static_cast<qtx_sensor_entry *>(kqtx_malloc(1024));
            ASSERT_NE(t.cache[kind][node], nullptr);
        }
        t.nodes[node][1] = node_kind;
        std::vector<u8> recs;
        for (const reading &r : readings) {
            recs.push_back(r.id);
            for (int b = 0; b < 4; ++b) recs.push_back(static_cast<u8>(r.value >> (8 * b)));
        }
        const u32 n = static_cast<u32>(readings.size());
        if (kind == QTX_SENSOR_TEMP) qtx_sensor_set_temps(chan(), node, recs.data(), n);
        else if (kind == QTX_SENSOR_POWER) qtx_sensor_set_power(chan(), node, recs.data(), n);
        else qtx_sensor_set_tach(chan(), node, recs.data(), n);
    }

  private:
    chanboard::board_slot slot_;
    nexora_mutex bus_;
    std::unique_ptr<nexora_channel> chan_;
};

}  // namespace sensorboard
