// PCI identity record and checksums.
#include "channel/chan_helpers.h"

#include <string.h>

#include "adapter/device.h"
#include "devkit/pci.h"
#include "devkit/util.h"

// The record is cleared before the device lookup, so a device without a PCI handle still returns
// 0, with an all-zero record. The fields end at byte 17; the last six bytes stay zero.
QTX_API int qtx_pci_identity(nexora_nand_device *dev, u8 *out) {
    memset(out, 0, QTX_PCI_IDENTITY_BYTES);
    kqtx_pci_dev *pdev = nexora_nand_get_pci_dev(dev);
    if (!pdev) return 0;
    out[0] = kqtx_pci_get_bus(pdev);
    out[1] = kqtx_pci_get_devicenum(pdev);
    out[2] = kqtx_pci_get_function(pdev);
    out[3] = kqtx_pci_get_slot(pdev);
    kqtx_put_le32(out + 4, kqtx_pci_get_vendor(pdev));
    kqtx_put_le32(out + 8, kqtx_pci_get_devnum(pdev));
    kqtx_put_le16(out + 12, kqtx_pci_get_subsystem_vendor(pdev));
    kqtx_put_le16(out + 14, kqtx_pci_get_subsystem_device(pdev));
    kqtx_put_le16(out + 16, kqtx_pci_get_domain(pdev));
    return 0;
}

QTX_API u16 qtx_crc16_ccitt(const void *buf, u16 length) {
    const u8 *p = (const u8 *)buf;
    u16 crc = 0xFFFF;
    for (u16 i = 0; i < length; i++) {
        // The byte enters at the top of the register, so its most significant bit is tested first.
        // A zero length returns 0xFFFF.
        crc ^= (u16)(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? (u16)(crc << 1 ^ 0x1021) : (u16)(crc << 1);
    }
    return crc;
}

// Passing one call's result as the next seed continues the checksum over split data. With seed 0,
// the byte 0x01 shifts up to 0x80 in seven steps, and the eighth gives 0x07.
QTX_API u8 qtx_crc8(u8 seed, const void *buf, u16 length) {
    const u8 *p = (const u8 *)buf;
    u8 crc = seed;
    for (u16 i = 0; i < length; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc & 0x80) ? (u8)(crc << 1 ^ 0x07) : (u8)(crc << 1);
    }
    return crc;
}
