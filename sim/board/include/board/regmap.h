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

// ---- the four register blocks of a pipeline (offsets within their window) ----
// Write DMA block (A): the host-to-board data pipe and the command fetch pipe.
constexpr uint32_t kWdmaDataPipe = 0x004;
constexpr uint32_t kWdmaFetchPipe = 0x104;
constexpr uint32_t kWdmaDoorbell = 0x118;  // bytes of command ring entries that follow the last posted
constexpr uint32_t kWdmaRingLo = 0x120;
constexpr uint32_t kWdmaRingHi = 0x124;
constexpr uint32_t kWdmaRingSize = 0x128;
// Read DMA block (B): the board-to-host data pipe.
constexpr uint32_t kRdmaDataPipe = 0x004;
// A DMA descriptor of either data pipe (blocks A and B): byte length with the interrupt request,
// then the bus address; its high word is the trigger.
constexpr uint32_t kDmaLength = 0x018;
constexpr uint32_t kDmaAddrLo = 0x020;
constexpr uint32_t kDmaAddrHi = 0x024;
constexpr uint32_t kDmaIrq = 0x80000000u;
// Queue block (C): the completion ring producer.
constexpr uint32_t kQueueEnable = 0x010;
constexpr uint32_t kQueueKick = 0x014;
constexpr uint32_t kQueueRingLo = 0x018;
constexpr uint32_t kQueueRingHi = 0x01C;
constexpr uint32_t kQueueRingSize = 0x020;
constexpr uint32_t kQueueHoldoff = 0x024;
constexpr uint32_t kQueueAck = 0x028;  // entries consumed; bit 31 set: no re-arm
constexpr uint32_t kQueueAckNoRearm = 0x80000000u;
// NAND controller block.
constexpr uint32_t kCtlFifoStatus = 0x038;     // completion FIFO: pending, full, empty, bytes held
constexpr uint32_t kCtlIntrMask = 0x500;       // a set bit masks its source
constexpr uint32_t kCtlIntrStatus = 0x504;     // bits 0-1: the pipelines with completions waiting
constexpr uint32_t kCtlScrambleProgram = 0x424;
constexpr uint32_t kCtlSeedProgram = 0x428;
constexpr uint32_t kCtlScrambleRead = 0x434;
constexpr uint32_t kCtlSeedRead = 0x438;
constexpr uint32_t kCtlFirmwareIdentity = 0x1200;  // bits 0-6: the controller generation
constexpr uint32_t kCtlFeatures = 0x1204;          // bits 4-11: the pads the controller describes
constexpr uint32_t kFeaturePadsShift = 4;
constexpr uint32_t kFeaturePadsMask = 0xFF0;
// Identity, reset and supply registers that probe and bring-up read.
constexpr uint32_t kCtlRevision = 0x0D0;          // firmware revision, or how to find it
constexpr uint32_t kCtlRevisionWord = 0x120C;     // firmware revision word; 0: the card does not answer
constexpr uint32_t kCtlPipelineCount = 0x1240;
constexpr uint32_t kCtlToolsHold = 0x1264;        // non-zero while user-space tools hold the board
constexpr uint32_t kCtlResetControl = 0x084;
constexpr uint32_t kCtlResetFlush = 0xC84;        // 1 then 0 flushes an incomplete reset
constexpr uint32_t kCtlResetStatus = 0xC88;       // bit 0: a reset did not complete
constexpr uint32_t kCtlCoreVoltage = 0x514;
constexpr uint32_t kCtlAuxVoltage = 0x518;
constexpr uint32_t kCtlFirmware3Features = 0x1238;  // bit 0: a feature of third-generation firmware
constexpr uint32_t kCtlReadAllowance = 0x1524;      // the read pipeline allowance
// The ECC engine's parameters, read-only: correction mode (bits 0-15), codeword and data bits
// (bits 16-31 and 0-15), correction capability t and the hardware's own (bits 0-15 and 16-31), the
// field's primitive polynomial with its x^m term (bits 0-15).
constexpr uint32_t kCtlEccMode = 0x1100;
constexpr uint32_t kCtlEccBits = 0x1104;
constexpr uint32_t kCtlEccStrength = 0x1108;
constexpr uint32_t kCtlEccPolynomial = 0x110C;
constexpr uint32_t kCtlParamAddr = 0x1400;  // word address
constexpr uint32_t kCtlParamData = 0x1404;
constexpr uint32_t kCtlParamControl = 0x1408;
constexpr uint32_t kCtlErrorControl = 0x140C;  // 0x80000000 clears the counters and re-arms them
constexpr uint32_t kCtlErrorCounter0 = 0x1410;  // + 4 x i
constexpr int kPcieErrorCounters = 13;
constexpr uint32_t kErrorClear = 0x80000000u;
// A parameter memory read: the word address, then eight strobes, the data, and the idle word.
constexpr uint32_t kParamStrobe = 5;
constexpr uint32_t kParamIdle = 1;
constexpr int kParamStrobes = 8;
constexpr uint32_t kParamBytes = 0x10000;

// NAND controller block: the geometry the controller reports and its power and clock status.
constexpr uint32_t kCtlDataPads = 0x0D4;
constexpr uint32_t kCtlBanks = 0x0D8;          // bits 16-31 the maximum bank count, 0-15 the chip-select boundary
constexpr uint32_t kCtlBankConfig = 0x120;     // bank configuration word
constexpr uint32_t kBankConfigFourBank = 0x400;  // probe for modules wired for four banks
constexpr uint32_t kCtlBankEnable = 0x124;     // one bit per bank
constexpr uint32_t kCtlPowerClock = 0x73C;     // bit 3 power good, bit 16 second power good, bit 31 NAND clock locked
constexpr uint32_t kPowerGood = 1u << 3;
constexpr uint32_t kPowerGood2 = 1u << 16;
constexpr uint32_t kNandClockLocked = 1u << 31;
constexpr uint32_t kCtlPadGroups = 0x1038;     // a clear bit: the pad group is disabled
constexpr uint32_t kCtlControllerClock = 0x1230;
constexpr uint32_t kCtlNandClock = 0x1234;

// The bank command engine. Address cycles go to a bank's FIFO; the lengths, masks and staged
// rows are latched and taken when their trigger (the bank command word, the program marker) comes.
constexpr uint32_t kCtlReadLength0 = 0x180;
constexpr uint32_t kCtlReadLength1 = 0x184;
constexpr uint32_t kCtlMaskPlane0 = 0x18C;     // plane 0 of a two-plane bank command
constexpr uint32_t kCtlBankCommand = 0x190;
constexpr uint32_t kCtlMask = 0x194;           // a single-plane command, or plane 1 of a two-plane one
constexpr uint32_t kCtlAddrCycle0 = 0x91C;     // + 32 x bank: one address byte on all four lanes
constexpr uint32_t kCtlAddrCycleStride = 32;
constexpr uint32_t kCtlProgramCommand = 0xD00;
constexpr uint32_t kCtlProgramLength0 = 0xD04;
constexpr uint32_t kCtlProgramLength1 = 0xD08;
constexpr uint32_t kCtlProgramMarker = 0xD0C;
constexpr uint32_t kProgramMarker = 55;
constexpr uint32_t kCtlProgramMask = 0xDB8;    // single plane, or plane 1
constexpr uint32_t kCtlProgramMaskPlane0 = 0xDBC;
constexpr uint32_t kCtlProgramRow0 = 0xDC0;    // + 4 x (3 x plane + cycle)
constexpr uint32_t kCtlEqualiseBank = 0x1820;
constexpr uint32_t kCtlEqualiseValues = 0x1824;  // + 4 x (pad / 4), pad in byte lane pad mod 4
constexpr uint32_t kCtlCardTemperature = 0x1740;  // the card sensor: whole degrees Celsius

// Operations of the bank command word (bits 0-3); bit 4 asks for the count report; bits 28-31
// name the bank.
constexpr uint32_t kBankOpRead = 0x0;
constexpr uint32_t kBankOpReset = 0x2;
constexpr uint32_t kBankOpErase = 0x3;
constexpr uint32_t kBankOpTwoPlaneRead = 0x5;
constexpr uint32_t kBankOpEraseTwoPlanes = 0x7;
constexpr uint32_t kBankOpColumnRead = 0x8;    // cached read or column change
constexpr uint32_t kBankOpRowColumnRead = 0x9;
constexpr uint32_t kBankOpSequencePoint = 0xB;
constexpr uint32_t kBankOpEqualise = 0xD;
constexpr uint32_t kBankReport = 0x10;
// Operations of the program command word.
constexpr uint32_t kProgramOpPage = 0x1;
constexpr uint32_t kProgramOpTwoPlanes = 0x6;
constexpr uint32_t kProgramOpCached = 0xE;

// Completion codes of the bank engine: a bank's count report and its command failure record.
constexpr uint32_t kCodeBankCount0 = 32;     // + bank
constexpr uint32_t kCodeCmdFailure0 = 16;    // + bank
// Completion codes of the data path: the read descriptors and packetizer words completed, a
// read's bit-flip report, a chunk's check-byte record and a packet header the depacketizer did
// not expect.
constexpr uint32_t kCodeCommandCounter = 0x5B;
constexpr uint32_t kCodePacketizerCounter = 0x2D;
constexpr uint32_t kCodeBitflipReport = 0x30;
constexpr uint32_t kCodeCheckBytes = 15;
constexpr uint32_t kCodeDepacketizerMismatch = 44;

// The data path. Command words of the packetizer (host data, zeros or packets into the page
// buffers) and of the depacketizer (NAND data to the read pipe, zeros, checked packets, or
// nowhere): mode in bits 0-2, blocks in 3-17, 8-byte words per block in 18-27, bit 28 always set,
// bit 31 an interrupt request (packetizer words only). The packet address registers hold address
// bits 0-31, and bits 32-47 (in 16-31), 48-55 (in 8-15) with the packet type (in 0-7).
constexpr uint32_t kCtlPacketizer = 0x300;
constexpr uint32_t kCtlPacketAddrLo = 0x308;
constexpr uint32_t kCtlPacketAddrHi = 0x30C;
constexpr uint32_t kCtlDepacketizer = 0x340;
constexpr uint32_t kCtlExpectAddrLo = 0x348;
constexpr uint32_t kCtlExpectAddrHi = 0x34C;
constexpr uint32_t kXferAlways = 1u << 28;
constexpr uint32_t kXferIrq = 1u << 31;
constexpr uint32_t kPktHost = 0, kPktZeros = 1, kPktPackets = 2;
// The fill patterns: what the packetizer's zeros mode writes to the page buffers (a page's
// padding), and what the controller pads its open page buffers with when it flushes them at a
// power cut; each the 8 bytes of its two registers, little-endian, repeated. Registers never
// written hold 0, so padding stays zeros until bring-up sets them.
constexpr uint32_t kCtlFillPattern0 = 0x320, kCtlFillPattern1 = 0x324;
constexpr uint32_t kCtlPowercutFill0 = 0x328, kCtlPowercutFill1 = 0x32C;
// Power-cut flush: armed while its enable register holds 1 (0 off, 2 held off). 0xC00 is the
// alarm word the driver arms with it: plain storage.
constexpr uint32_t kCtlPowercutAlarm = 0xC00, kCtlPowercutEnable = 0xC10;
constexpr uint32_t kPowercutArmed = 1;
constexpr uint32_t kDepktHost = 0, kDepktZeros = 1, kDepktPackets = 2, kDepktDiscard = 3;
// The program span of each plane (span word: bytes per pad / 8 in bits 16-31, raw bytes of the
// plane row / 8 in bits 0-15; the usable pad mask; the parity pad, the trigger) and the read span
// (span word as above with the raw bytes read; the usable pad mask; the slot word, the trigger:
// bits 0-6 the first slot, bit 30 a read that counts its bit flips, bit 31 the plane that ends it).
constexpr uint32_t kCtlProgramSpan = 0x1548;
constexpr uint32_t kCtlProgramSpanMask = 0x1580;
constexpr uint32_t kCtlProgramParity = 0x1584;
constexpr uint32_t kCtlReadSpan = 0x1558;
constexpr uint32_t kCtlReadSpanMask = 0x1588;
constexpr uint32_t kCtlReadSlot = 0x158C;
constexpr uint32_t kSlotCounted = 1u << 30;
constexpr uint32_t kSlotReport = 1u << 31;
constexpr uint32_t kSeedEnable = 1u << 31;     // seed words: bits 0-14 units, 15 the unit flag, 16-30 the seed
constexpr uint32_t kSeedUnitFlag = 1u << 15;
constexpr uint32_t kScrambleDefaultMode = 0x4; // scrambler configuration: the default mode is on
constexpr uint32_t kCtlEccPosition = 0x400;      // correction mode 1: a corrected chunk bit, 0xFFFFFFFF ends the chunk
constexpr uint32_t kCtlEccHwCorrection = 0x420;  // 1: the engine corrects what it can by itself
constexpr uint32_t kCtlEccEngineMode = 0x41C;    // bits 0-1 both set: the ECC engine is bypassed (raw mode)
// Status bytes of a chip: ready, not write-protected, fail.
constexpr uint8_t kStatusReady = 0xE0;
constexpr uint8_t kStatusFail = 0x01;
constexpr uint8_t kStatusNotProtected = 0x80;
constexpr uint8_t kStatusAbsent = 0x00;      // nothing drives the bus

// Direct NAND access: strobe words bank << 28 | byte << 16 | strobes, the bank from 1.
constexpr uint32_t kCtlDirectEnable = 0x1780;
constexpr uint32_t kCtlDirectControl = 0x1784;
constexpr uint32_t kCtlDirectRead0 = 0x1788;   // + 4 x (pad / 4), pad in byte lane pad mod 4
constexpr uint32_t kStrobeChip = 0x100;
constexpr uint32_t kStrobeCommand = 0x020;
constexpr uint32_t kStrobeAddress = 0x010;
constexpr uint32_t kStrobeRead = 0x002;
constexpr uint32_t kStrobeWrite = 0x001;
// NAND commands the chips answer on the direct path.
constexpr uint8_t kNandReadStatus = 0x70;
constexpr uint8_t kNandReadLevelA = 0x5C, kNandReadLevelB = 0xC5;
constexpr uint8_t kNandReadId = 0x90;
constexpr uint8_t kNandGetFeatures = 0xEE;
constexpr uint8_t kNandSetFeatures = 0xEF;
constexpr uint8_t kNandReset = 0xFF;

// Bus timing (plain registers the controller reads), the clock mode and the clock generator's
// configuration port: a command word (address bits 16-22, data bits 0-15) and its status word.
constexpr uint32_t kCtlBusMode = 0x080;        // 128: the maker's bus mode
constexpr uint32_t kCtlClockMode = 0x1600;     // 5632
constexpr uint32_t kCtlTcad = 0x1604;          // 5636
constexpr uint32_t kCtlDrpCommand = 0x1608;    // 5640
constexpr uint32_t kCtlDrpStatus = 0x160C;     // 5644
constexpr uint32_t kDrpEnable = 0x800000;
constexpr uint32_t kDrpStart = 0x1000000;
constexpr uint32_t kDrpWrite = 0x2000000;
constexpr uint32_t kDrpReady = 1u << 16;
constexpr uint32_t kDrpLocked = 1u << 17;
constexpr uint32_t kCtlSyncTiming0 = 0x180C;   // 6156 to 6168
constexpr uint32_t kDrpAddresses = 128;

// Pipe control values and status bits.
constexpr uint32_t kPipeRun = 0x0001;           // with the rest of the run word 0xF903
constexpr uint32_t kPipeDrain = 0x0200;         // written with run clear: 0xFA02
constexpr uint32_t kPipeDrainBusy = 0x0600;     // bits 9-10 read set while the pipe drains
constexpr uint32_t kPipeReset = 0x800000;       // bit 23: written starts a reset, reads set while it runs

// Interrupt sources the mask register holds back, and the completion codes they post.
constexpr uint32_t kMaskDcm = 0x2000000;
constexpr uint32_t kMaskSeu = 0x8000000;
constexpr uint32_t kCodeDcmLost = 95;
constexpr uint32_t kCodeSeu = 100;

// Completion ring words.
constexpr uint32_t kCompletionMarker = 0x00C0FFEE;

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
