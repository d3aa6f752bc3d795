// Device transactions that take the bus themselves: probe, register and block reads with their
// retrying forms, the PCIe switch's register read, the management processor's boot-loader test
// and the adapter's position on its board.
#include "adapter/i2c/i2c.h"

#include "devkit/ktime.h"

namespace {

// The lock comes before the selector because the selection word is shared by the board's
// pipelines. The selector call returns 0 even when the take-over fails, so such a failure surfaces
// only as an unacknowledged byte later.
void take(qtx_i2c_port *port) {
    nexora_might_sleep();
    qtx_i2c_bus_lock(port);
    qtx_i2c_mux_select(port);
}

void give(qtx_i2c_port *port) {
    qtx_i2c_bus_unlock(port);
    nexora_might_sleep();
}

// Ends a transaction after a refused byte: stop condition first, while software mode still drives
// the lines. The bus lock stays with the caller.
int fail_open(qtx_i2c_port *port) {
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    return -1;
}

// Address, register, repeated start, read address; then count bytes, each acknowledged but the
// last. The bus is held.
int read_block_held(qtx_i2c_port *port, u8 address, u8 reg, u32 count, u8 *buf) {
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    if (!qtx_i2c_write_byte(port, address) || !qtx_i2c_write_byte(port, reg)) return fail_open(port);
    qtx_i2c_start(port);
    if (!qtx_i2c_write_byte(port, (u8)(address | 1))) return fail_open(port);
    // The final byte is refused to tell the device to stop sending. With count 0 nothing is
    // clocked after the read address.
    for (u32 i = 0; i < count; i++) qtx_i2c_read_byte(port, &buf[i], i + 1 == count);
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    return 0;
}

}  // namespace

QTX_API int qtx_i2c_probe(qtx_i2c_port *port, u8 address) {
    take(port);
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    int acked = qtx_i2c_write_byte(port, address);
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    give(port);
    return acked ? 1 : 0;
}

// The value is stored only on success, and may be null when only the result matters.
QTX_API int qtx_i2c_dev_read_reg(qtx_i2c_port *port, u8 address, u8 reg, u8 *value) {
    u8 v = 0;
    take(port);
    int rc = read_block_held(port, address, reg, 1, &v);
    give(port);
    if (!rc && value) *value = v;
    return rc;
}

QTX_API int qtx_i2c_dev_read_block(qtx_i2c_port *port, u8 address, u8 reg, u32 count, u8 *buf) {
    if (count && !buf) return -1;
    take(port);
    int rc = read_block_held(port, address, reg, count, buf);
    give(port);
    return rc;
}

// The bus is released between attempts, so other users can get in; there is no delay.
QTX_API int qtx_i2c_dev_read_block_retry(qtx_i2c_port *port, u8 address, u8 reg, u32 count, u8 *buf) {
    for (int attempt = 0; attempt < 5; attempt++)
        if (!qtx_i2c_dev_read_block(port, address, reg, count, buf)) return 0;
    return -ENODEV;
}

// A result of 0 can be the register's content or five failures. Each failure sleeps 50 ms, the
// last one included.
QTX_API u8 qtx_i2c_dev_read_byte_retry(qtx_i2c_port *port, u8 address, u8 reg) {
    for (int attempt = 0; attempt < 5; attempt++) {
        u8 v = 0;
        if (!qtx_i2c_dev_read_block(port, address, reg, 1, &v)) return v;
        kqtx_msleep(50);
    }
    return 0;
}

QTX_API int qtx_switch_read_reg(qtx_i2c_port *port, u32 reg, u32 *value) {
    if (!value) return -1;
    take(port);
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    int cmd_addr = qtx_i2c_write_byte(port, QTX_I2C_SWITCH);
    int cmd_bytes = 1;
    if (cmd_addr) {
        // The register number travels as a dword index, its low two bits dropped: 0x864 gives 4,
        // 0, 0x3E, 0x19.
        const u8 cmd[4] = {4, 0, (u8)(0x3C | ((reg >> 10) & 3)), (u8)((reg >> 2) & 0xFF)};
        for (u8 b : cmd)
            if (!qtx_i2c_write_byte(port, b)) cmd_bytes = 0;
    }
    qtx_i2c_stop(port);
    qtx_i2c_start(port);
    int read_addr = qtx_i2c_write_byte(port, QTX_I2C_SWITCH | 1);
    if (read_addr) {
        u32 v = 0;
        for (int i = 0; i < 4; i++) {
            u8 b = 0;
            qtx_i2c_read_byte(port, &b, i == 3);
            // Most significant byte first: 0x12, 0x34, 0x56, 0x78 become 0x12345678.
            v = (v << 8) | b;
        }
        *value = v;
    }
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    give(port);
    if (!read_addr || !cmd_addr) return -2;
    return cmd_bytes ? 0 : -1;
}

// True only on the master's port, when the run address is silent, the boot address answers and a
// four-byte read there succeeds; the bytes themselves are not examined.
QTX_API bool qtx_smp_in_bootloader(qtx_i2c_port *port) {
    if (port->master != port) return false;
    if (qtx_i2c_probe(port, QTX_I2C_SMP_RUN)) return false;
    if (!qtx_i2c_probe(port, QTX_I2C_SMP_BOOT)) return false;
    u8 buf[4];
    return qtx_i2c_dev_read_block(port, QTX_I2C_SMP_BOOT, 0x10, sizeof buf, buf) == 0;
}

QTX_API i32 qtx_adapter_position_read(qtx_i2c_port *port, u32 board_kind) {
    qtx_i2c_port *m = port->master ? port->master : port;
    u8 len = m->smp_address[0];
    if (len > 8) len = 8;
    i32 candidate = -1;
    for (u8 i = 0; i < len; i++) {
        // Signed, so a zero byte becomes -1 and never wins; bytes 1 and 2 give position 1.
        i32 v = (i32)(i8)(u8)(m->smp_address[1 + i] - 1);
        if (v > candidate) candidate = v;
    }
    if (board_kind != 4) {
        if (len && candidate >= 0) return candidate;
        // The selector is taken first because the query reads the state that this leaves behind.
        qtx_i2c_bus_lock(m);
        qtx_i2c_mux_select(m);
        int q = qtx_i2c_mux_query(m);
        qtx_i2c_bus_unlock(m);
        return q < 0 ? 0 : q;
    }
    u8 v = 0;
    if (qtx_i2c_dev_read_reg(m, QTX_I2C_SMP_RUN, 4, &v)) return 0;
    // Bit 4 adds four to the low two bits: 0x12 gives 6, 0x02 gives 2.
    return (v & 0x10) ? (v & 3) + 4 : (v & 3);
}
