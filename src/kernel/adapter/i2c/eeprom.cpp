// The EEPROMs of the manufacturing record: byte access through their four 256-byte pages, each
// at its own bus address, and the board's write protection of them.
#include "adapter/i2c/i2c.h"

#include "devkit/ktime.h"

namespace {

// The page's bus address of a byte: each 256 bytes move the address up by 2.
u8 page_address(u8 address, u32 at) { return (u8)(address + ((at >> 7) & ~1u)); }

// A range must stay inside the EEPROM it starts in: past its end the page addresses are those of
// the next EEPROM on the bus.
bool in_eeprom(u32 offset, u32 count) { return offset <= QTX_EEPROM_BYTES && count <= QTX_EEPROM_BYTES - offset; }

}  // namespace

QTX_API int qtx_eeprom_read(qtx_i2c_port *port, u8 address, u32 offset, u8 *buf, u32 count) {
    if (!in_eeprom(offset, count) || (count && !buf)) return -1;
    for (u32 i = 0; i < count; i++) {
        u32 at = offset + i;
        int rc = qtx_i2c_read_reg(port, page_address(address, at), (u8)(at & 0xFF), &buf[i]);
        if (rc) return rc;
    }
    return 0;
}

QTX_API int qtx_eeprom_write(qtx_i2c_port *port, u8 address, u32 offset, const u8 *buf, u32 count) {
    if (!count || !buf || !in_eeprom(offset, count)) return -1;
    for (u32 i = 0; i < count; i++) {
        u32 at = offset + i;
        int rc = qtx_i2c_write_reg(port, page_address(address, at), (u8)(at & 0xFF), buf[i]);
        if (rc) return rc;
        kqtx_msleep(5);  // the write cycle
    }
    return 0;
}

QTX_API void qtx_eeprom_write_protect(qtx_i2c_port *port, int on) {
    qtx_nand_reg_write(port->regs, QTX_EEPROM_PROTECT_REG, on ? 1u : 0u);
}

QTX_API bool qtx_eeprom_protected(qtx_i2c_port *port) {
    return (qtx_nand_reg_read(port->regs, QTX_EEPROM_PROTECT_REG) & QTX_EEPROM_PROTECTED) != 0;
}
