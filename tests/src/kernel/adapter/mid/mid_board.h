// The record's fixture: a model board with the pipeline's record context as bring-up fills it,
// and the tagged images a record's maker would write.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/device.h"
#include "adapter/mid/mid.h"
#include "channel/chan_helpers.h"
#include "devkit/params.h"
#include "i2c_board.h"

namespace midboard {

using namespace i2cboard;

// The record's places as bring-up fills the master's address table when the board has no
// management processor: 0xA8, 0xB0 and 0xA0, then none.
struct MidBoard : I2cBoard {
    explicit MidBoard(const board_desc &d = board_desc{}) : I2cBoard(d) {
        memset(addrs, 0, sizeof addrs);
        addrs[1].at.i2c.addr = 0xA8;
        addrs[2].at.i2c.addr = 0xB0;
        addrs[3].at.i2c.addr = 0xA0;
        pipe = qtx_mid_pipeline{"zpn0", port(), &cache, &lock_count, addrs, 0, 1, nullptr};
        qtx_mid_cache_init(&pipe);
    }
    ~MidBoard() { qtx_mid_cache_destroy(&pipe); }

    int load(qtx_mid_settings *s, u32 *minimal) { return qtx_mid_load(&pipe, s, minimal, &dev); }
    // Bytes read from the three EEPROMs: read-direction address phases of any of their pages.
    int eeprom_reads() {
        int n = 0;
        for (const i2c_access &a : bus().accesses())
            if ((a.address & 1) && ((a.address & 0xF8) == 0xA8 || (a.address & 0xF8) == 0xB0 || (a.address & 0xF8) == 0xA0))
                n++;
        return n;
    }

    qtx_mid_location addrs[10];
    qtx_mid_cache cache{};
    i32 lock_count = 0;
    qtx_mid_pipeline pipe{};
    nexora_nand_device dev{};
};

// ---- images built by the test, as a record's maker would ----
struct builder {
    std::vector<u8> out;
    std::vector<u8> fields;
    u8 id = 0;
    builder &begin(u8 section) {
        id = section;
        fields.clear();
        return *this;
    }
    builder &bytes(u8 f, const std::vector<u8> &v) {
        fields.push_back(f);
        fields.push_back(static_cast<u8>(v.size()));
        for (auto b_ : v) fields.push_back(static_cast<u8>(b_));
        return *this;
    }
    builder &text(u8 f, const std::string &t) { return bytes(f, std::vector<u8>(t.begin(), t.end())); }
    builder &u16v(u8 f, u16 v) { return bytes(f, {u8(v), u8(v >> 8)}); }
    builder &u32v(u8 f, u32 v) { return bytes(f, {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}); }
    builder &end() {
        u16 len = static_cast<u16>(fields.size() + 2);
        out.insert(out.end(), {2, id, u8(len), u8(len >> 8)});
        for (auto b_ : fields) out.push_back(static_cast<u8>(b_));
        u16 crc = qtx_crc16_ccitt(fields.data(), static_cast<u16>(fields.size()));
        out.insert(out.end(), {u8(crc), u8(crc >> 8)});
        return *this;
    }
    std::vector<u8> done() {
        out.push_back(0);
        return out;
    }
};

// A controller image with the sections the load requires.
inline builder controller_image() {
    builder b;
    b.begin(3).u32v(1, 800000).u32v(2, 512).end();
    b.begin(5).u32v(2, 7).end();
    return b;
}

inline builder product_image(const std::string &min_version = "3.2.0") {
    builder b;
    b.begin(1).text(1, "Test product").text(10, "42").text(11, min_version).end();
    b.begin(2).text(1, "SER1").u16v(3, 1).end();
    return b;
}

// A board whose second adapter memory is not fitted: the tests that vary the record read two.
inline board_desc two_eeproms() {
    board_desc d;
    d.i2c.eeproms[1].present = false;
    return d;
}

class MidRecord : public I2cTest {
  protected:
    void SetUp() override {
        I2cTest::SetUp();
        saved_ = pellark_load_midprom;
        pellark_load_midprom = 1;
    }
    void TearDown() override {
        pellark_load_midprom = saved_;
        I2cTest::TearDown();
    }
    int saved_ = 1;
};

}  // namespace midboard
