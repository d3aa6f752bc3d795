// The board I2C bus as one pipeline drives it: the bit-banged master in the pipeline's I2C
// register, register transactions on the open bus, the module-wide bus lock, the bus selector
// that routes the board's devices to this pipeline's master, the locked device transactions other
// mechanisms use directly, the EEPROM page access of the manufacturing record and its write
// protection. Everything here sleeps and runs only in thread context.
#pragma once
#include "channel/hw.h"
#include "devkit/sync.h"
#include "devkit/types.h"

// The I2C register of the controller block and its bits.
#define QTX_I2C_REG 0x1010u
#define QTX_I2C_SOFTWARE 0x1u
#define QTX_I2C_SCL_OUT 0x2u
#define QTX_I2C_SDA_OUT 0x4u
#define QTX_I2C_SCL_IN 0x8u
#define QTX_I2C_SDA_IN 0x10u
// The EEPROM write-protect register: write 1 protects, 0 allows; bit 31 reads the state.
#define QTX_EEPROM_PROTECT_REG 0x100Cu
#define QTX_EEPROM_PROTECTED 0x80000000u

// Devices (8-bit write addresses).
#define QTX_I2C_SELECTOR 0xE0u
#define QTX_I2C_SMP_RUN 0x88u
#define QTX_I2C_SMP_BOOT 0x8Au
#define QTX_I2C_SWITCH 0xDEu

// An EEPROM: four 256-byte pages at its address, +2, +4 and +6.
#define QTX_EEPROM_BYTES 1024u

// Polls of SCL while a device stretches the clock, and their spacing.
#define QTX_I2C_STRETCH_POLLS 100u
#define QTX_I2C_STRETCH_POLL_USEC 2u

// One pipeline's place on its board's bus. Bring-up fills it before the first transaction: the
// register view, the module-wide bus mutex, the selection word of the board's registry entry
// (shared by the board's pipelines; none without an entry), the registry owner flag, and the
// board's master pipeline's port with the management processor's address record (a length
// byte and up to eight address bytes; length 0 when the board has none).
struct qtx_i2c_port {
    const qtx_reg_windows *regs;
    nexora_mutex *bus_lock;
    u32 *selection;
    u32 owner_flag;
    qtx_i2c_port *master;  // this port itself on the master pipeline
    u8 smp_address[9];
};

// ---- bit-level primitives (the caller holds the bus and has taken the selector) ----
QTX_API void qtx_i2c_sw_enable(qtx_i2c_port *port);
QTX_API void qtx_i2c_sw_disable(qtx_i2c_port *port);
QTX_API void qtx_i2c_start(qtx_i2c_port *port);
QTX_API void qtx_i2c_stop(qtx_i2c_port *port);
// 1 when the byte was acknowledged.
QTX_API int qtx_i2c_write_byte(qtx_i2c_port *port, u8 byte);
// 0, or -1 without a place for the byte (then nothing is clocked). nack: the last byte of a read.
QTX_API int qtx_i2c_read_byte(qtx_i2c_port *port, u8 *byte, int nack);

// ---- register transactions on the open bus: 0, or -1 when a byte is not acknowledged ----
QTX_API int qtx_i2c_read_reg(qtx_i2c_port *port, u8 address, u8 reg, u8 *value);
QTX_API int qtx_i2c_write_reg(qtx_i2c_port *port, u8 address, u8 reg, u8 value);

// ---- bus lock and selector ----
QTX_API void qtx_i2c_bus_lock(qtx_i2c_port *port);
QTX_API void qtx_i2c_bus_unlock(qtx_i2c_port *port);
// Routes the board's devices to this pipeline's master (bus held); always 0.
QTX_API int qtx_i2c_mux_select(qtx_i2c_port *port);
// 0 or 1 from the selector's state, -1 when it cannot be read or tells neither.
QTX_API int qtx_i2c_mux_query(qtx_i2c_port *port);

// ---- locked device transactions (each takes and releases the bus) ----
QTX_API int qtx_i2c_probe(qtx_i2c_port *port, u8 address);
QTX_API int qtx_i2c_dev_read_reg(qtx_i2c_port *port, u8 address, u8 reg, u8 *value);
QTX_API int qtx_i2c_dev_read_block(qtx_i2c_port *port, u8 address, u8 reg, u32 count, u8 *buf);
QTX_API int qtx_i2c_dev_read_block_retry(qtx_i2c_port *port, u8 address, u8 reg, u32 count, u8 *buf);
QTX_API u8 qtx_i2c_dev_read_byte_retry(qtx_i2c_port *port, u8 address, u8 reg);
// 0, -1 (a command byte not acknowledged, or no place for the value) or -2 (an address not
// acknowledged).
QTX_API int qtx_switch_read_reg(qtx_i2c_port *port, u32 reg, u32 *value);
QTX_API bool qtx_smp_in_bootloader(qtx_i2c_port *port);
QTX_API i32 qtx_adapter_position_read(qtx_i2c_port *port, u32 board_kind);

// ---- EEPROM page access (bus held, selector taken) ----
// 0, the first failing register read's result, or -1 for a range that leaves the EEPROM.
QTX_API int qtx_eeprom_read(qtx_i2c_port *port, u8 address, u32 offset, u8 *buf, u32 count);
// 0, the failing register write's result, or -1 for an empty write or one that leaves the EEPROM.
QTX_API int qtx_eeprom_write(qtx_i2c_port *port, u8 address, u32 offset, const u8 *buf, u32 count);
QTX_API void qtx_eeprom_write_protect(qtx_i2c_port *port, int on);
QTX_API bool qtx_eeprom_protected(qtx_i2c_port *port);
