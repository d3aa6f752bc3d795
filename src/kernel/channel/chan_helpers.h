// Small services of the channel layer: the PCI identity record of a pipeline, and the two
// checksums of the board's manufacturing information record.
#pragma once
#include "devkit/types.h"

struct nexora_nand_device;

#define QTX_PCI_IDENTITY_BYTES 24u

// Fills the 24-byte identity record of the pipeline's PCI device: 0.
QTX_API int qtx_pci_identity(nexora_nand_device *dev, u8 *out);

// CRC-16, polynomial 0x1021, initial 0xFFFF, most significant bit first, no final XOR.
QTX_API u16 qtx_crc16_ccitt(const void *buf, u16 length);
// CRC-8, polynomial 0x07, most significant bit first, from the seed, no final XOR.
QTX_API u8 qtx_crc8(u8 seed, const void *buf, u16 length);
