// The board's register map as the model decodes it: the BAR, the windows of each pipeline, the
// indirect register window, and the configuration-space layout of the board and its bridges.
#pragma once
#include <cstdint>

namespace qtxboard {

constexpr uint64_t kBarSize = 0x20000;  // power of two holding both pipelines' windows (0x18000)

// The register blocks of a pipeline. A, B and C are the DMA windows.
enum class window : uint8_t {
    write_dma,   // A
    read_dma,    // B
    queue,       // C
    controller,  // the NAND controller block
    none,        // an offset of the BAR that no window decodes
};
const char *window_name(window w);

struct window_layout {
    uint32_t base;  // offset in the BAR
    uint32_t size;
};

// [pipeline][window]: pipeline 1's windows sit right after pipeline 0's, except the controller.
constexpr window_layout kWindows[2][4] = {
    {{0x0000, 0x200}, {0x2000, 0x100}, {0x4000, 0x100}, {0x08000, 0x8000}},
    {{0x0200, 0x200}, {0x2100, 0x100}, {0x4100, 0x100}, {0x10000, 0x8000}},
};

// The indirect window in the controller block: write a register's offset to the index register,
// read its value from the data register. Writes never go through it.
constexpr uint32_t kIndirectIndex = 0xFFC;
constexpr uint32_t kIndirectData = 0x03C;
// What a direct read of a controller register answers on a board that decodes them only
// indirectly; the controller's firmware version register is where the driver looks for it.
constexpr uint32_t kNotDecoded = 0xCAFECAFE;
constexpr uint32_t kFirmwareVersion = 0x1208;

// ---- configuration space ----
constexpr uint32_t kCfgVendor = 0x00;
constexpr uint32_t kCfgCommand = 0x04;
constexpr uint32_t kCfgStatus = 0x06;
constexpr uint32_t kCfgRevision = 0x08;
constexpr uint32_t kCfgHeaderType = 0x0E;
constexpr uint32_t kCfgBar0 = 0x10;
constexpr uint32_t kCfgSubsystem = 0x2C;
constexpr uint32_t kCfgCapPtr = 0x34;
constexpr uint32_t kCfgIntLine = 0x3C;
constexpr uint32_t kCfgIntPin = 0x3D;
// Bridges (header type 1).
constexpr uint32_t kCfgPrimaryBus = 0x18;
constexpr uint32_t kCfgSecondaryBus = 0x19;
constexpr uint32_t kCfgSubordinateBus = 0x1A;
constexpr uint32_t kCfgBridgeControl = 0x3E;

constexpr uint16_t kCommandIntxDisable = 0x400;
constexpr uint16_t kStatusInterrupt = 0x0008;
constexpr uint16_t kStatusCapList = 0x0010;
constexpr uint16_t kStatusErrors = 0xF900;  // parity, aborts, system error: write one to clear

constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapPcie = 0x10;
// Where the board puts its capabilities.
constexpr uint8_t kBoardMsiCap = 0x40;
constexpr uint8_t kBoardPcieCap = 0x60;
constexpr uint8_t kBridgePcieCap = 0x40;

// Registers of the PCI Express capability, from its start.
constexpr uint32_t kPcieCaps = 0x02;
constexpr uint32_t kPcieDevCaps = 0x04;
constexpr uint32_t kPcieDevControl = 0x08;
constexpr uint32_t kPcieDevStatus = 0x0A;  // bits 0-3 (correctable, non-fatal, fatal, unsupported): write one to clear
constexpr uint32_t kPcieLinkCaps = 0x0C;
constexpr uint32_t kPcieLinkControl = 0x10;
constexpr uint32_t kPcieLinkStatus = 0x12;
constexpr uint32_t kPcieSize = 0x3C;

// Device/port types of the PCI Express capability.
constexpr uint8_t kPcieEndpoint = 0;
constexpr uint8_t kPcieRootPort = 4;
constexpr uint8_t kPcieSwitchUpstream = 5;
constexpr uint8_t kPcieSwitchDownstream = 6;

// Ids of the bridges the model puts above a board.
constexpr uint16_t kRootPortVendor = 0x1e58;  // the host chipset in the model
constexpr uint16_t kRootPortDevice = 0x0a01;
constexpr uint16_t kSwitchVendor = 0x10b5;
constexpr uint16_t kSwitchUpstreamDevice = 0x7e01;
constexpr uint16_t kSwitchDownstreamDevice = 0x7e02;

}  // namespace qtxboard
