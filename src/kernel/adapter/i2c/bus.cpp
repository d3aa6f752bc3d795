// The bit-banged master, the register transactions on the open bus, the bus lock and the
// selector. Every change of the I2C register is a read-modify-write of the whole word, read
// directly: the indirect window's settle time would stretch every bit.
#include "adapter/i2c/i2c.h"

#include "devkit/ktime.h"
#include "devkit/pci.h"

namespace {

volatile u32 *i2c_reg(qtx_i2c_port *port) { return (volatile u32 *)(port->regs->nand + QTX_I2C_REG); }

u32 reg_get(qtx_i2c_port *port) { return kqtx_csr_read_direct(i2c_reg(port)); }

void reg_bits(qtx_i2c_port *port, u32 set, u32 clear) {
    u32 v = reg_get(port);
    kqtx_csr_write((v & ~clear) | set, i2c_reg(port));
}

void scl(qtx_i2c_port *port, int high) { high ? reg_bits(port, QTX_I2C_SCL_OUT, 0) : reg_bits(port, 0, QTX_I2C_SCL_OUT); }
void sda(qtx_i2c_port *port, int high) { high ? reg_bits(port, QTX_I2C_SDA_OUT, 0) : reg_bits(port, 0, QTX_I2C_SDA_OUT); }

// A device may hold the clock low; past the polls the transfer goes on regardless.
void wait_scl_high(qtx_i2c_port *port) {
    for (u32 i = 0; i < QTX_I2C_STRETCH_POLLS; i++) {
        if (reg_get(port) & QTX_I2C_SCL_IN) return;
        kqtx_udelay(QTX_I2C_STRETCH_POLL_USEC);
    }
}

// Table of the values that take the selector for the reading master, by the low four bits of
// its control register; 255: already on and owned by the reader, nothing to write.
const u8 kTakeOver[16] = {4, 4, 5, 5, 255, 4, 5, 255, 255, 0, 1, 255, 0, 0, 1, 1};

}  // namespace

QTX_API void qtx_i2c_sw_enable(qtx_i2c_port *port) {
    reg_bits(port, QTX_I2C_SOFTWARE, 0);
    reg_bits(port, QTX_I2C_SCL_OUT | QTX_I2C_SDA_OUT, 0);
}

QTX_API void qtx_i2c_sw_disable(qtx_i2c_port *port) { reg_bits(port, 0, QTX_I2C_SOFTWARE); }

QTX_API void qtx_i2c_start(qtx_i2c_port *port) {
    sda(port, 1);
    scl(port, 1);
    kqtx_udelay(7);
    sda(port, 0);
    kqtx_udelay(10);
    scl(port, 0);
    kqtx_udelay(10);
}

QTX_API void qtx_i2c_stop(qtx_i2c_port *port) {
    kqtx_udelay(10);
    sda(port, 0);
    kqtx_udelay(7);
    scl(port, 1);
    kqtx_udelay(7);
    sda(port, 1);
    kqtx_udelay(10);
}

QTX_API int qtx_i2c_write_byte(qtx_i2c_port *port, u8 byte) {
    for (int bit = 7; bit >= 0; bit--) {
        sda(port, (byte >> bit) & 1);
        kqtx_udelay(3);
        scl(port, 1);
        kqtx_udelay(7);
        wait_scl_high(port);
        scl(port, 0);
        kqtx_udelay(3);
    }
    sda(port, 1);
    kqtx_udelay(3);
    scl(port, 1);
    kqtx_udelay(3);
    wait_scl_high(port);
    u32 sample = reg_get(port);
    kqtx_udelay(3);
    scl(port, 0);
    kqtx_udelay(3);
    return (sample & QTX_I2C_SDA_IN) ? 0 : 1;
}

QTX_API int qtx_i2c_read_byte(qtx_i2c_port *port, u8 *byte, int nack) {
    if (!byte) return -1;
    u8 v = 0;
    sda(port, 1);
    for (int bit = 7; bit >= 0; bit--) {
        sda(port, 1);
        kqtx_udelay(3);
        scl(port, 1);
        kqtx_udelay(3);
        wait_scl_high(port);
        if (reg_get(port) & QTX_I2C_SDA_IN) v |= (u8)(1u << bit);
        kqtx_udelay(3);
        scl(port, 0);
        kqtx_udelay(3);
    }
    sda(port, nack ? 1 : 0);
    kqtx_udelay(3);
    scl(port, 1);
    kqtx_udelay(7);
    wait_scl_high(port);
    scl(port, 0);
    kqtx_udelay(3);
    *byte = v;
    return 0;
}

namespace {

int end_failed(qtx_i2c_port *port) {
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    return -1;
}

}  // namespace

QTX_API int qtx_i2c_read_reg(qtx_i2c_port *port, u8 address, u8 reg, u8 *value) {
    nexora_might_sleep();
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    if (!qtx_i2c_write_byte(port, address)) return end_failed(port);
    if (!qtx_i2c_write_byte(port, reg)) return end_failed(port);
    qtx_i2c_stop(port);
    qtx_i2c_start(port);
    if (!qtx_i2c_write_byte(port, (u8)(address | 1))) return end_failed(port);
    u8 v = 0;
    qtx_i2c_read_byte(port, &v, 1);
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    if (value) *value = v;
    nexora_might_sleep();
    return 0;
}

QTX_API int qtx_i2c_write_reg(qtx_i2c_port *port, u8 address, u8 reg, u8 value) {
    nexora_might_sleep();
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    if (!qtx_i2c_write_byte(port, address) || !qtx_i2c_write_byte(port, reg) || !qtx_i2c_write_byte(port, value))
        return end_failed(port);
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    nexora_might_sleep();
    return 0;
}

QTX_API void qtx_i2c_bus_lock(qtx_i2c_port *port) { nexora_mutex_lock(port->bus_lock); }

QTX_API void qtx_i2c_bus_unlock(qtx_i2c_port *port) { nexora_mutex_unlock(port->bus_lock); }

QTX_API int qtx_i2c_mux_select(qtx_i2c_port *port) {
    if (port->selection && *port->selection == port->owner_flag) return 0;
    // Noted before the selector is touched: a failed take-over is not retried on every
    // transaction.
    if (port->selection) *port->selection = port->owner_flag;
    u8 state = 0;
    if (qtx_i2c_read_reg(port, QTX_I2C_SELECTOR, 1, &state)) return 0;
    u8 value = kTakeOver[state & 0xF];
    if (value & 0x80) return 0;
    qtx_i2c_write_reg(port, QTX_I2C_SELECTOR, 1, value);
    qtx_i2c_read_reg(port, QTX_I2C_SELECTOR, 1, &state);
    return 0;
}

QTX_API int qtx_i2c_mux_query(qtx_i2c_port *port) {
    u8 state = 0;
    if (qtx_i2c_read_reg(port, QTX_I2C_SELECTOR, 1, &state)) return -1;
    switch (state & 0xF) {
        case 4: case 7: case 9: case 10: return 0;
        case 5: case 6: case 8: case 11: return 1;
        default: return -1;
    }
}
