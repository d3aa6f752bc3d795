// The channel layer's small services: the checksums and the PCI identity record.
#include <cstring>
#include <memory>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "chan_fixture.h"
#include "channel/chan_helpers.h"
#include "devkit/pci.h"

namespace {

// Both checksums are pinned to their published check values for the nine digits; the length 9
// leaves out the terminating zero. With length 0 the CRC-16 returns its start value 0xFFFF, and
// the CRC-8 returns the seed it was given.
TEST(ChannelChecksums, KnownValues) {
    const char digits[] = "123456789";
    EXPECT_EQ(qtx_crc16_ccitt(digits, 9), 0x29B1);
    EXPECT_EQ(qtx_crc16_ccitt(digits, 0), 0xFFFF);
    EXPECT_EQ(qtx_crc8(0, digits, 9), 0xF4);
    EXPECT_EQ(qtx_crc8(0x5A, digits, 0), 0x5A);
}

class PciIdentity : public chantest::ChannelTest {};

TEST_F(PciIdentity, TheRecordOfAPipelineDevice) {
    qtxboard::board_desc d;
    d.subsystem_device = 0x0099;
    chanboard::board_slot slot(d);
    ASSERT_TRUE(slot.ok());
    kqtx_pci_dev *pdev = slot.pci();
    u8 rec[QTX_PCI_IDENTITY_BYTES];
    // The 0xAA fill makes a byte that the call leaves unwritten fail the zero checks further down.
    std::memset(rec, 0xAA, sizeof rec);
    ASSERT_EQ(qtx_pci_identity(slot.dev(), rec), 0);
    EXPECT_EQ(rec[0], kqtx_pci_get_bus(pdev));
    EXPECT_EQ(rec[1], kqtx_pci_get_devicenum(pdev));
    EXPECT_EQ(rec[2], kqtx_pci_get_function(pdev));
    // The 16-bit IDs lie low byte first, so the subsystem device 0x0099 set above ends up as 0x99,
    // 0x00.
    const u8 ids[] = {0x5a, 0x1e, 0, 0, 0x31, 0x00, 0, 0, 0x5a, 0x1e, 0x99, 0x00};
    EXPECT_EQ(std::memcmp(rec + 4, ids, sizeof ids), 0);
    for (u32 i = 18; i < QTX_PCI_IDENTITY_BYTES; ++i) EXPECT_EQ(rec[i], 0) << i;
    // Without a device the record is all zeros.
    ASSERT_EQ(qtx_pci_identity(nullptr, rec), 0);
    for (u8 v : rec) EXPECT_EQ(v, 0);
}

}  // namespace
