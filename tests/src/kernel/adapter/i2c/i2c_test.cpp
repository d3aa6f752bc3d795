// The board I2C bus through the real master over the model's I2C register.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "devkit/ktime.h"
#include "i2c_board.h"

namespace {

using namespace i2cboard;

std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 7 * i);
    return v;
}

using I2cBus = I2cTest;

TEST_F(I2cBus, EepromPagesAreSeparateDeviceAddresses) {
    I2cBoard b;
    b.model().i2c().set_eeprom(0, pattern(kEepromBytes, 3));
    std::vector<u8> buf(kEepromBytes);
    ASSERT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_read(p, 0xA8, 0, buf.data(), kEepromBytes); }), 0);
    EXPECT_EQ(buf, pattern(kEepromBytes, 3));

    // Offset 300 is register 44 of the second page, at the EEPROM's address + 2.
    b.bus().accesses_clear();
    u8 v = 0;
    ASSERT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_read(p, 0xA8, 300, &v, 1); }), 0);
    EXPECT_EQ(v, pattern(kEepromBytes, 3)[300]);
    EXPECT_EQ(b.accesses_of(0xAA), 2);  // the register write, then the read
    EXPECT_EQ(b.accesses_of(0xA8), 0);

    const std::vector<u8> bytes{0x11, 0x22, 0x33};
    ASSERT_EQ(b.held(0, [&](qtx_i2c_port *p) {
        qtx_eeprom_write_protect(p, 0);
        return qtx_eeprom_write(p, 0xA8, 766, bytes.data(), 3);
    }), 0);
    std::vector<u8> now = b.bus().eeprom(0);
    EXPECT_EQ(std::vector<u8>(now.begin() + 766, now.begin() + 769), bytes);  // across a page boundary
}

TEST_F(I2cBus, RangesNeverLeaveTheEeprom) {
    I2cBoard b;
    const std::vector<u8> next_before = b.bus().eeprom(1);
    std::vector<u8> buf(16, 0x5A);
    b.held(0, [&](qtx_i2c_port *p) {
        qtx_eeprom_write_protect(p, 0);
        return 0;
    });
    struct range {
        u32 offset, count;
        int write_rc, read_rc;
    } cases[] = {
        {1020, 8, -1, -1},  // runs past the end: its tail would be the next EEPROM's first page
        {1024, 1, -1, -1},
        {1025, 0, -1, -1},
        {1016, 8, 0, 0},
        {1024, 0, -1, 0},  // nothing to write is refused; nothing to read is read
    };
    for (const range &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_write(p, 0xA8, c.offset, buf.data(), c.count); }),
                  c.write_rc);
        EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_read(p, 0xA8, c.offset, buf.data(), c.count); }),
                  c.read_rc);
    }
    EXPECT_EQ(b.bus().eeprom(1), next_before);
}

TEST_F(I2cBus, WriteProtectionAndWriteCycle) {
    // A write cycle far longer than a transaction, so that a thread held up between the two writes
    // still lands the second inside the first's cycle.
    board_desc d;
    d.i2c.eeprom_write_cycle_usec = 300000;
    I2cBoard b(d);
    const std::vector<u8> before = b.bus().eeprom(2);
    u8 v = 0x42;
    // Protected (as the board starts): the data byte is refused and nothing lands.
    EXPECT_TRUE(qtx_eeprom_protected(b.port()));
    EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_write(p, 0xA0, 5, &v, 1); }), -1);
    EXPECT_EQ(b.bus().eeprom(2), before);

    qtx_eeprom_write_protect(b.port(), 0);
    EXPECT_FALSE(qtx_eeprom_protected(b.port()));
    // At the host's own pace, so that the write cycle outlasts the next transaction. A write straight after another falls in its write cycle: the EEPROM does not answer.
    hostctl::clock_set_scale(1.0);
    EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_i2c_write_reg(p, 0xA0, 5, 0x42); }), 0);
    EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_i2c_write_reg(p, 0xA0, 6, 0x43); }), -1);
    kqtx_msleep(310);
    EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_i2c_write_reg(p, 0xA0, 6, 0x43); }), 0);
    std::vector<u8> now = b.bus().eeprom(2);
    EXPECT_EQ(now[5], 0x42);
    EXPECT_EQ(now[6], 0x43);
    qtx_eeprom_write_protect(b.port(), 1);
    EXPECT_TRUE(qtx_eeprom_protected(b.port()));
}

// Every state of the selector's control bits, as master 0 reads them: the take-over writes only
// where the bus is not already on and master 0's, and leaves it so.
TEST_F(I2cBus, SelectorTakeOverFromEveryState) {
    for (int state = 0; state < 16; ++state) {
        SCOPED_TRACE(state);
        I2cBoard b;
        b.bus().set_selector_bits(state & 1, (state >> 1) & 1, (state >> 2) & 1, (state >> 3) & 1);
        const bool already = state == 4 || state == 7 || state == 8 || state == 11;
        b.held(0, [](qtx_i2c_port *) { return 0; });
        EXPECT_EQ(b.bus().selector_writes(), already ? 0 : 1);
        EXPECT_EQ(b.bus().selector_owner(), 0);
        EXPECT_TRUE(b.bus().selector_on());
    }
}

TEST_F(I2cBus, MuxQueryAnswers) {
    struct {
        int state, answer;
    } cases[] = {{4, 0}, {7, 0}, {9, 0}, {10, 0}, {5, 1}, {6, 1}, {8, 1}, {11, 1}, {0, -1}, {3, -1}, {12, -1}, {15, -1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.state);
        I2cBoard b;
        b.bus().set_selector_bits(c.state & 1, (c.state >> 1) & 1, (c.state >> 2) & 1, (c.state >> 3) & 1);
        EXPECT_EQ(qtx_i2c_mux_query(b.port()), c.answer);
    }
}

TEST_F(I2cBus, PipelinesTakeTheSelectorFromEachOther) {
    board_desc d;
    d.pipelines = 2;
    I2cBoard b(d);
    // The other master owns the bus: pipeline 0 must take it before the EEPROM answers.
    b.bus().set_selector_bits(0, 1, 0, 1);
    ASSERT_EQ(b.bus().selector_owner(), 1);
    EXPECT_EQ(qtx_i2c_read_reg(b.port(0), 0xA8, 0, nullptr), -1);

    u8 v = 0;
    EXPECT_EQ(qtx_i2c_dev_read_reg(b.port(0), 0xA8, 0, &v), 0);
    EXPECT_EQ(v, b.bus().eeprom(0)[0]);
    EXPECT_EQ(b.bus().selector_owner(), 0);
    EXPECT_EQ(b.selection(), 1u);
    EXPECT_EQ(b.bus().selector_writes(), 1);

    // The same pipeline again: the selector is left alone.
    b.bus().accesses_clear();
    EXPECT_EQ(qtx_i2c_dev_read_reg(b.port(0), 0xA8, 1, &v), 0);
    EXPECT_EQ(b.accesses_of(kI2cSelector), 0);

    // The other pipeline: read, write, read back, then its transaction.
    EXPECT_EQ(qtx_i2c_dev_read_reg(b.port(1), 0xA8, 0, &v), 0);
    EXPECT_EQ(b.bus().selector_owner(), 1);
    EXPECT_TRUE(b.bus().selector_on());
    EXPECT_EQ(b.selection(), 0u);
    EXPECT_EQ(b.bus().selector_writes(), 2);
    EXPECT_EQ(b.accesses_of(kI2cSelector), 5);  // read (two address phases), write, read back

    // And back.
    EXPECT_EQ(qtx_i2c_dev_read_reg(b.port(0), 0xA8, 0, &v), 0);
    EXPECT_EQ(b.bus().selector_owner(), 0);
}

TEST_F(I2cBus, DeviceTransactions) {
    board_desc d;
    d.i2c.switch_power_word = 0x12345604u;
    I2cBoard b(d);
    EXPECT_EQ(qtx_i2c_probe(b.port(), 0xA8), 1);
    EXPECT_EQ(qtx_i2c_probe(b.port(), 0xA2), 1);  // the second page of the controller's EEPROM
    EXPECT_EQ(qtx_i2c_probe(b.port(), 0x88), 0);
    EXPECT_FALSE(qtx_smp_in_bootloader(b.port()));

    u32 word = 0;
    EXPECT_EQ(qtx_switch_read_reg(b.port(), 0x63C, &word), 0);
    EXPECT_EQ(word, 0x12345604u);  // the first byte on the wire is the most significant
    EXPECT_EQ(qtx_switch_read_reg(b.port(), 0x63C, nullptr), -1);

    u8 block[4] = {};
    b.bus().set_eeprom(0, {9, 8, 7, 6, 5});
    EXPECT_EQ(qtx_i2c_dev_read_block(b.port(), 0xA8, 1, 4, block), 0);
    EXPECT_EQ(std::vector<u8>(block, block + 4), (std::vector<u8>{8, 7, 6, 5}));
    EXPECT_EQ(qtx_i2c_dev_read_block(b.port(), 0xA8, 1, 0, nullptr), 0);
    EXPECT_EQ(qtx_i2c_dev_read_block_retry(b.port(), 0x70, 0, 4, block), -ENODEV);
    EXPECT_EQ(qtx_i2c_dev_read_byte_retry(b.port(), 0xA8, 2), 7);
    EXPECT_EQ(qtx_i2c_dev_read_byte_retry(b.port(), 0x70, 2), 0);

    board_desc none;
    none.i2c.pcie_switch = false;
    I2cBoard nb(none);
    EXPECT_EQ(qtx_switch_read_reg(nb.port(), 0x63C, &word), -2);
}

TEST_F(I2cBus, ClockStretching) {
    board_desc d;
    d.i2c.stretch_reads = 30;  // within the master's patience
    I2cBoard b(d);
    b.bus().set_eeprom(0, pattern(16, 1));
    std::vector<u8> buf(16);
    ASSERT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_read(p, 0xA8, 0, buf.data(), 16); }), 0);
    EXPECT_EQ(buf, pattern(16, 1));

    // A clock held past the polls: the master goes on and every byte is unanswered.
    b.bus().set_stretch(1000);
    EXPECT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_i2c_read_reg(p, 0xA8, 0, &buf[0]); }), -1);
    EXPECT_EQ(qtx_i2c_probe(b.port(), 0xA8), 0);
    b.bus().set_stretch(0);
    EXPECT_EQ(qtx_i2c_probe(b.port(), 0xA8), 1);
}

TEST_F(I2cBus, AdapterPosition) {
    I2cBoard b;
    // From the management address record, without the bus.
    qtx_i2c_port *p = b.port();
    p->smp_address[0] = 2;
    p->smp_address[1] = 3;
    p->smp_address[2] = 1;
    b.bus().accesses_clear();
    EXPECT_EQ(qtx_adapter_position_read(p, 1), 2);
    EXPECT_TRUE(b.bus().accesses().empty());
    // Without one: the selector tells (owned by master 0 and on: 0).
    p->smp_address[0] = 0;
    EXPECT_EQ(qtx_adapter_position_read(p, 1), 0);
    // Kind 4 asks the management processor, which this board does not have.
    EXPECT_EQ(qtx_adapter_position_read(p, 4), 0);
}

// The EEPROMs live in the state directory: what was written is there after a power cycle.
TEST_F(I2cBus, EepromsSurvivePowerCycles) {
    char dir[] = "/tmp/qtx-i2c-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    board_desc d;
    d.state_dir = dir;
    const std::vector<u8> first = qtxboard::default_mid_images()[0];
    {
        I2cBoard b(d);
        const std::vector<u8> held = b.bus().eeprom(0);
        EXPECT_EQ(std::vector<u8>(held.begin(), held.begin() + first.size()), first);
        u8 v = 0x99;
        qtx_eeprom_write_protect(b.port(), 0);
        ASSERT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_write(p, 0xB0, 513, &v, 1); }), 0);
    }
    {
        I2cBoard b(d);
        u8 v = 0;
        ASSERT_EQ(b.held(0, [&](qtx_i2c_port *p) { return qtx_eeprom_read(p, 0xB0, 513, &v, 1); }), 0);
        EXPECT_EQ(v, 0x99);
        EXPECT_EQ(b.bus().eeprom(0)[0], first[0]);
    }
    for (const char *name : {"eeprom-a8.bin", "eeprom-b0.bin", "eeprom-a0.bin"})
        EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(dir) / name), kEepromBytes) << name;
    std::filesystem::remove_all(dir);
}

TEST_F(I2cBus, IndirectBoard) {
    board_desc d;
    d.indirect_decode = true;
    I2cBoard b(d);
    u8 v = 0;
    EXPECT_EQ(qtx_i2c_dev_read_reg(b.port(), 0xA8, 0, &v), 0);
    EXPECT_EQ(v, b.bus().eeprom(0)[0]);
    EXPECT_TRUE(qtx_eeprom_protected(b.port()));
    qtx_eeprom_write_protect(b.port(), 0);
    EXPECT_FALSE(qtx_eeprom_protected(b.port()));
}

}  // namespace
