// The board model's PCI face, seen as the driver sees it: through the host's PCI calls.
#include <atomic>
#include <chrono>
#include <thread>

#include "board/plug.h"
#include "host/irq.h"
#include "host/pci.h"
#include "support/host_test.h"

namespace {

using namespace qtxboard;
using qtxtest::HostTest;

// Sets the PCI-facing side of the model against its inside. A test plugs a board, reaches it
// through the host's config calls or a mapping from map(), and compares what comes back with the
// description, the model's stored registers or its access trace. The mappings pile up in maps, so
// a test can plug several boards in a loop. TearDown releases them after the boards local to the
// test body are gone.
class BoardPci : public HostTest {
  protected:
    // Maps the board's register BAR through the host, as the driver would.
    volatile uint8_t *map(plugged_board &b) {
        int bar = b.model().desc().bar;
        uint64_t start = host_pci_resource_start(b.pci(), bar);
        // The end address is inclusive, hence the + 1: a start of 0x100000 with an end of 0x13FFFF
        // is 0x40000 bytes.
        uint64_t len = host_pci_resource_end(b.pci(), bar) - start + 1;
        void *p = host_ioremap_nocache(start, len);
        // A failed mapping is not recorded, so TearDown has no null to unmap; the caller gets the
        // null and must check it before any access.
        if (p) maps.push_back(p);
        return static_cast<volatile uint8_t *>(p);
    }
    void TearDown() override {
        for (void *p : maps) host_iounmap(p);
        HostTest::TearDown();
    }
    std::vector<void *> maps;
};

// The three readers use EXPECT because an ASSERT cannot be used in a function that returns a
// value. A failed read is reported and the test goes on, with v starting from 0 rather than
// garbage.
uint32_t cfg32(host_pci_dev *d, int where) {
    uint32_t v = 0;
    EXPECT_EQ(host_pci_read_config_dword(d, where, &v), 0);
    return v;
}
uint16_t cfg16(host_pci_dev *d, int where) {
    uint16_t v = 0;
    EXPECT_EQ(host_pci_read_config_word(d, where, &v), 0);
    return v;
}
uint8_t cfg8(host_pci_dev *d, int where) {
    uint8_t v = 0;
    EXPECT_EQ(host_pci_read_config_byte(d, where, &v), 0);
    return v;
}

// The capability ids of a function, walking the list as a driver does.
std::vector<std::pair<uint8_t, uint8_t>> capabilities(host_pci_dev *d) {
    std::vector<std::pair<uint8_t, uint8_t>> caps;
    if (!(cfg16(d, kCfgStatus) & kStatusCapList)) return caps;
    // Each pair is an id and its offset in config space. The byte after the id holds the next
    // offset, and 0 ends the list. The limit of 48 is the number of 4-byte slots between 0x40 and
    // 0xFF, so a list that loops still ends.
    for (uint8_t p = cfg8(d, kCfgCapPtr); p && caps.size() < 48; p = cfg8(d, p + 1)) caps.emplace_back(cfg8(d, p), p);
    return caps;
}

TEST_F(BoardPci, IdentityBarsAndCapabilitiesFollowTheDescription) {
    // The rows vary the BAR number, the pipeline count and the subsystem ids separately from the
    // device id, so a value fixed in the model instead of taken from the description would show.
    struct {
        int pipelines, bar;
        uint16_t device, subvendor, subdevice;
    } cases[] = {
        {1, 5, QTX_PCI_DEVICE_GEN3_SINGLE, QTX_PCI_VENDOR_ID, 0x0101},
        {2, 5, QTX_PCI_DEVICE_GEN4_DUAL, 0x1234, 0x5678},
        {1, 0, QTX_PCI_DEVICE_GEN1_SINGLE, QTX_PCI_VENDOR_ID, QTX_PCI_DEVICE_GEN1_SINGLE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.device);
        board_desc desc;
        desc.pipelines = c.pipelines;
        desc.bar = c.bar;
        desc.device = c.device;
        desc.subsystem_vendor = c.subvendor;
        desc.subsystem_device = c.subdevice;
        plugged_board b(desc);
        host_pci_dev *d = b.pci();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(host_pci_vendor(d), QTX_PCI_VENDOR_ID);
        EXPECT_EQ(host_pci_device(d), c.device);
        EXPECT_EQ(host_pci_subsystem_vendor(d), c.subvendor);
        EXPECT_EQ(host_pci_subsystem_device(d), c.subdevice);
        EXPECT_EQ(cfg8(d, kCfgHeaderType), 0);
        EXPECT_EQ(cfg8(d, kCfgIntPin), 1);
        for (int bar = 0; bar < HOST_PCI_NUM_BARS; ++bar) {
            bool used = bar == c.bar;
            // A start address of 0 stands for an unused BAR, so this checks both that the
            // described BAR is there and that the others are absent.
            EXPECT_EQ(host_pci_resource_start(d, bar) != 0, used) << bar;
            // The raw register can equal the start address only because the low type bits are 0,
            // which means a 32-bit, non-prefetchable memory BAR.
            EXPECT_EQ(cfg32(d, kCfgBar0 + 4 * bar), used ? host_pci_resource_start(d, bar) : 0) << bar;
        }
        EXPECT_EQ(host_pci_resource_end(d, c.bar) - host_pci_resource_start(d, c.bar) + 1, kBarSize);
        // 0x18000 is where the second pipeline's controller window ends, so a smaller BAR would
        // cut it off.
        EXPECT_GE(kBarSize, 0x18000u);

        auto caps = capabilities(d);
        // This must stop the test on a mismatch, since the next lines index both entries. The
        // order matters too: MSI first, then PCI Express.
        ASSERT_EQ(caps.size(), 2u);
        EXPECT_EQ(caps[0].first, kCapMsi);
        EXPECT_EQ(caps[1].first, kCapPcie);
        uint8_t pcie = caps[1].second;
        // The low four bits of this register are the capability version and the next four the port
        // type: 0x0062 would be version 2, type 6.
        EXPECT_EQ((cfg16(d, pcie + kPcieCaps) >> 4) & 0xF, kPcieEndpoint);
        EXPECT_EQ(cfg16(d, pcie + kPcieCaps) & 0xF, 2);  // version 2
    }
}

TEST_F(BoardPci, ConfigRegistersKeepTheirKinds) {
    plugged_board b;
    host_pci_dev *d = b.pci();
    // Entry 1 is the PCI Express capability, because the list starts with MSI.
    uint8_t pcie = capabilities(d)[1].second;

    // Errors the device raised clear only where a one is written.
    b.model().config_poke(pcie + kPcieDevStatus, 2, 0x0F);
    ASSERT_EQ(host_pci_write_config_word(d, pcie + kPcieDevStatus, 0x06), 0);  // non-fatal and fatal
    // 0x0F with bits 0x06 cleared leaves 0x09, the correctable error and unsupported request bits,
    // whose written bits were zero.
    EXPECT_EQ(cfg16(d, pcie + kPcieDevStatus), 0x09);
    ASSERT_EQ(host_pci_write_config_word(d, pcie + kPcieDevStatus, 0x09), 0);
    EXPECT_EQ(cfg16(d, pcie + kPcieDevStatus), 0x00);
    // The current value is merged in because the poke replaces the whole word and would otherwise
    // drop the capability list bit.
    b.model().config_poke(kCfgStatus, 2, cfg16(d, kCfgStatus) | 0x2000);  // received master abort
    ASSERT_EQ(host_pci_write_config_word(d, kCfgStatus, 0x2000), 0);
    // The capability list bit was written as 0 and stays set, so it is neither writable nor
    // cleared with the error bits.
    EXPECT_EQ(cfg16(d, kCfgStatus), kStatusCapList);

    // Identity is read-only; settings are settable.
    ASSERT_EQ(host_pci_write_config_dword(d, kCfgVendor, 0), 0);
    EXPECT_EQ(host_pci_vendor(d), QTX_PCI_VENDOR_ID);
    EXPECT_EQ(cfg16(d, kCfgVendor), QTX_PCI_VENDOR_ID);
    // Bits 14 to 12 hold the read request size as 128 shifted left by their value: 5 gives 4096.
    ASSERT_EQ(host_pci_write_config_word(d, pcie + kPcieDevControl, 0x5000), 0);  // 4096-byte read requests
    EXPECT_EQ(cfg16(d, pcie + kPcieDevControl), 0x5000);
    uint16_t link = cfg16(d, pcie + kPcieLinkStatus);
    ASSERT_EQ(host_pci_write_config_word(d, pcie + kPcieLinkStatus, 0), 0);
    EXPECT_EQ(cfg16(d, pcie + kPcieLinkStatus), link);

    // The BAR sizes itself the usual way.
    uint32_t bar = cfg32(d, kCfgBar0 + 20);
    ASSERT_EQ(host_pci_write_config_dword(d, kCfgBar0 + 20, 0xFFFFFFFF), 0);
    // Only address bits above the size hold ones: a size of 0x40000 would read back 0xFFFC0000.
    // This needs kBarSize to be a power of two.
    EXPECT_EQ(cfg32(d, kCfgBar0 + 20), static_cast<uint32_t>(~(kBarSize - 1)));
    ASSERT_EQ(host_pci_write_config_dword(d, kCfgBar0 + 20, bar), 0);
}

TEST_F(BoardPci, BridgesAboveTheBoardLeadToTheRootBus) {
    {
        // The inner scope unplugs this board before the two-pipeline one is plugged.
        plugged_board single;
        host_pci_bus *bus = host_pci_dev_bus(single.pci());
        host_pci_dev *port = host_pci_bus_self(bus);
        EXPECT_EQ(port, single.root_port());
        EXPECT_EQ(single.switch_upstream(), nullptr);
        EXPECT_EQ(host_pci_vendor(port), kRootPortVendor);
        EXPECT_EQ(cfg8(port, kCfgHeaderType), 1);
        EXPECT_EQ(host_pci_bus_parent(bus), hostctl::pci_root_bus());
        // The root bus has no bridge above it, and this null is what ends an upward walk.
        EXPECT_EQ(host_pci_bus_self(host_pci_bus_parent(bus)), nullptr);
    }
    plugged_board dual(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN5_DUAL});
    struct {
        host_pci_dev *want;
        uint16_t vendor;
        uint8_t type;
    } chain[] = {
        {dual.switch_downstream(), kSwitchVendor, kPcieSwitchDownstream},
        {dual.switch_upstream(), kSwitchVendor, kPcieSwitchUpstream},
        {dual.root_port(), kRootPortVendor, kPcieRootPort},
    };
    // The walk starts at the board's own bus and goes up one bridge per row, so the rows must run
    // from the nearest bridge to the farthest.
    host_pci_bus *bus = host_pci_dev_bus(dual.pci());
    for (auto &c : chain) {
        host_pci_dev *self = host_pci_bus_self(bus);
        ASSERT_EQ(self, c.want);
        EXPECT_EQ(host_pci_vendor(self), c.vendor);
        // A bridge's secondary bus is the one directly below it, which is the bus the walk has
        // just come from.
        EXPECT_EQ(cfg8(self, kCfgSecondaryBus), host_pci_bus_number(bus));
        auto caps = capabilities(self);
        ASSERT_EQ(caps.size(), 1u);
        EXPECT_EQ(caps[0].first, kCapPcie);
        EXPECT_EQ((cfg16(self, caps[0].second + kPcieCaps) >> 4) & 0xF, c.type);
        bus = host_pci_bus_parent(bus);
    }
    EXPECT_EQ(bus, hostctl::pci_root_bus());

    // A bridge's error bits clear the same way as the board's.
    uint8_t pcie = capabilities(dual.switch_upstream())[0].second;
    ASSERT_EQ(host_pci_write_config_word(dual.switch_upstream(), pcie + kPcieDevStatus, 0x0F), 0);
    EXPECT_EQ(cfg16(dual.switch_upstream(), pcie + kPcieDevStatus), 0);
}

TEST_F(BoardPci, EachPipelinesWindowsDecodeWhereTheyShould) {
    struct where {
        // The offset counts from the start of the BAR and reg from the start of the window: 0x9208
        // in the controller window at 0x8000 is register 0x1208. A pipeline of -1 goes with an
        // offset outside the windows.
        uint64_t offset;
        int pipeline;
        window win;
        uint32_t reg;
    };
    const window N = window::none;
    struct {
        int pipelines;
        std::vector<where> at;
    } cases[] = {
        {2,
         {{0x0000, 0, window::write_dma, 0}, {0x01FC, 0, window::write_dma, 0x1FC}, {0x0200, 1, window::write_dma, 0},
          {0x03FC, 1, window::write_dma, 0x1FC}, {0x0400, -1, N, 0}, {0x2000, 0, window::read_dma, 0},
          {0x2100, 1, window::read_dma, 0}, {0x2200, -1, N, 0}, {0x4000, 0, window::queue, 0},
          {0x40FC, 0, window::queue, 0xFC}, {0x4100, 1, window::queue, 0}, {0x8000, 0, window::controller, 0},
          {0x9208, 0, window::controller, 0x1208}, {0xFFFC, 0, window::controller, 0x7FFC},
          {0x10000, 1, window::controller, 0}, {0x17FFC, 1, window::controller, 0x7FFC}, {0x18000, -1, N, 0}}},
        {1,
         {{0x0000, 0, window::write_dma, 0}, {0x0200, -1, N, 0}, {0x2100, -1, N, 0}, {0x4100, -1, N, 0},
          {0x8000, 0, window::controller, 0}, {0x10000, -1, N, 0}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pipelines);
        plugged_board b(board_desc{.pipelines = c.pipelines});
        volatile uint8_t *bar = map(b);
        ASSERT_NE(bar, nullptr);
        // Plugging and mapping may leave entries of their own, and the checks below rely on exact
        // counts and positions.
        b.model().trace_clear();
        // Every offset gets its own nonzero value, and the writes all come before the reads. If
        // two offsets shared storage, the earlier one would read back the later one's value.
        for (size_t i = 0; i < c.at.size(); ++i) host_mmio_write32(0x100 + static_cast<uint32_t>(i), bar + c.at[i].offset);
        for (auto &w : c.at) host_mmio_read32(bar + w.offset);
        auto tr = b.model().trace();
        // Accesses outside the windows are traced too: 17 offsets give 34 entries, with the read
        // of offset i at 17 + i.
        ASSERT_EQ(tr.size(), 2 * c.at.size());
        for (size_t i = 0; i < c.at.size(); ++i) {
            const where &w = c.at[i];
            SCOPED_TRACE(w.offset);
            for (const trace_entry &e : {tr[i], tr[c.at.size() + i]}) {
                EXPECT_EQ(e.space, trace_entry::bar);
                EXPECT_EQ(e.offset, w.offset);
                EXPECT_EQ(e.width, 4);
                EXPECT_EQ(e.pipeline, w.pipeline);
                EXPECT_EQ(e.win, w.win);
                EXPECT_EQ(e.reg, w.reg);
            }
            EXPECT_EQ(tr[i].op, trace_entry::write);
            EXPECT_EQ(tr[c.at.size() + i].op, trace_entry::read);
            // A window keeps what was written; outside every window nothing answers.
            uint32_t want = w.win == N ? 0 : 0x100 + static_cast<uint32_t>(i);
            EXPECT_EQ(tr[c.at.size() + i].value, want);
            // With no window there is no pipeline or register to peek at.
            if (w.win != N) {
                EXPECT_EQ(b.model().peek(w.pipeline, w.win, w.reg), want);
            }
        }
    }
}

TEST_F(BoardPci, RegisterBehaviourRunsOnEachAccess) {
    plugged_board b;
    volatile uint8_t *bar = map(b);
    ASSERT_NE(bar, nullptr);
    board &m = b.model();
    // A read-to-clear status, a write-one-to-clear mask, and a register whose write sets another.
    m.poke(0, window::queue, 0x30, 0x5);
    // The value returned is what the host reads, while the reference changes what stays stored, so
    // the first read gives 5 and the next 0.
    m.on_read(0, window::queue, 0x30, [](uint32_t &stored) {
        uint32_t v = stored;
        stored = 0;
        return v;
    });
    m.poke(0, window::controller, 0x500, 0xFF);
    // Storing is left to the behaviour: writing 0x0F over 0xFF keeps 0xF0.
    m.on_write(0, window::controller, 0x500, [](uint32_t v, uint32_t &stored) { stored &= ~v; });
    m.on_write(0, window::write_dma, 0x118, [&m](uint32_t v, uint32_t &stored) {
        stored = v;
        m.poke(0, window::write_dma, 0x11C, v * 2);  // behaviours may use the board again
    });

    EXPECT_EQ(host_mmio_read32(bar + 0x4030), 0x5u);
    EXPECT_EQ(host_mmio_read32(bar + 0x4030), 0x0u);
    host_mmio_write32(0x0F, bar + 0x8500);
    EXPECT_EQ(host_mmio_read32(bar + 0x8500), 0xF0u);
    host_mmio_write32(21, bar + 0x0118);
    EXPECT_EQ(host_mmio_read32(bar + 0x011C), 42u);

    // Narrow and wide accesses work on the 32-bit registers they cover.
    host_mmio_write32(0x11223344, bar + 0x8100);
    host_mmio_write8(0xAA, bar + 0x8101);
    host_mmio_write16(0xBBCC, bar + 0x8102);
    // Bytes are little-endian: 0x11223344 becomes 0x1122AA44 after the byte at offset 1, then
    // 0xBBCCAA44 after the upper half.
    EXPECT_EQ(m.peek(0, window::controller, 0x100), 0xBBCCAA44u);
    EXPECT_EQ(host_mmio_read8(bar + 0x8103), 0xBB);
    host_mmio_write64(0x0102030405060708ull, bar + 0x8200);
    // A 64-bit write puts its low half at the lower address.
    EXPECT_EQ(m.peek(0, window::controller, 0x200), 0x05060708u);
    EXPECT_EQ(m.peek(0, window::controller, 0x204), 0x01020304u);
    EXPECT_EQ(host_mmio_read64(bar + 0x8200), 0x0102030405060708ull);

    m.on_read(0, window::queue, 0x30, nullptr);  // back to plain storage
    m.poke(0, window::queue, 0x30, 7);
    EXPECT_EQ(host_mmio_read32(bar + 0x4030), 7u);
    // The second read matters: with the read-to-clear behaviour still in place it would give 0.
    EXPECT_EQ(host_mmio_read32(bar + 0x4030), 7u);
}

TEST_F(BoardPci, IndirectWindowAndIndirectDecode) {
    for (bool indirect : {false, true}) {
        SCOPED_TRACE(indirect);
        plugged_board b(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN2_DUAL, .indirect_decode = indirect});
        volatile uint8_t *bar = map(b);
        ASSERT_NE(bar, nullptr);
        board &m = b.model();
        int hook_reads = 0;
        m.poke(1, window::controller, kFirmwareVersion, 0x00601005);
        m.on_read(1, window::controller, 0x504, [&](uint32_t &stored) {
            ++hook_reads;
            return stored;
        });
        // The second index follows the window enumeration, so 3 is the controller and 2, used
        // further down, the queue.
        volatile uint8_t *ctl = bar + kWindows[1][3].base;

        // Writes are always direct.
        host_mmio_write32(0x3, ctl + 0x504);
        EXPECT_EQ(m.peek(1, window::controller, 0x504), 0x3u);

        // Directly, a board that decodes only indirectly answers the marker.
        uint32_t want_version = indirect ? kNotDecoded : 0x00601005u;
        uint32_t want_status = indirect ? kNotDecoded : 0x3u;
        EXPECT_EQ(host_mmio_read32(ctl + kFirmwareVersion), want_version);
        EXPECT_EQ(host_mmio_read32(ctl + 0x504), want_status);
        // A read answered with the marker must not run the behaviour, or a read-to-clear register
        // would lose its value unseen.
        EXPECT_EQ(hook_reads, indirect ? 0 : 1);

        // The indirect window works on either kind of board, and reads through the behaviour.
        m.trace_clear();
        host_mmio_write32(0x504, ctl + kIndirectIndex);
        EXPECT_EQ(host_mmio_read32(ctl + kIndirectData), 0x3u);
        EXPECT_EQ(hook_reads, indirect ? 1 : 2);
        host_mmio_write32(kFirmwareVersion, ctl + kIndirectIndex);
        EXPECT_EQ(host_mmio_read32(ctl + kIndirectData), 0x00601005u);
        EXPECT_EQ(host_mmio_read32(ctl + kIndirectIndex), kFirmwareVersion);
        auto tr = m.trace();
        // The five entries are index write, data read, index write, data read and index read. The
        // data reads also carry the register they reached through the window; the index read
        // carries -1.
        ASSERT_EQ(tr.size(), 5u);
        EXPECT_EQ(tr[1].reg, kIndirectData);
        EXPECT_EQ(tr[1].indirect_reg, 0x504);
        EXPECT_EQ(tr[3].indirect_reg, static_cast<int32_t>(kFirmwareVersion));
        EXPECT_EQ(tr[4].indirect_reg, -1);

        // Pipeline 0's window has an index register of its own; other blocks are always direct.
        EXPECT_EQ(host_mmio_read32(bar + kWindows[0][3].base + kIndirectIndex), 0u);
        m.poke(1, window::queue, 0x10, 0x77);
        EXPECT_EQ(host_mmio_read32(bar + kWindows[1][2].base + 0x10), 0x77u);
    }
}

// The line is lowered before the count goes up, so a test that sees the count also sees the line
// low. In the other order its check of irq() could run too early.
int count_irq(int, void *data) {
    auto *b = static_cast<std::pair<board *, std::atomic<int> *> *>(data);
    b->first->set_irq(false);  // as a handler that acknowledges the board
    ++*b->second;
    return HOST_IRQ_HANDLED;
}

TEST_F(BoardPci, InterruptLineReachesTheHost) {
    plugged_board b;
    host_pci_dev *d = b.pci();
    std::atomic<int> calls{0};
    // The handler gets this address, and the same address identifies it on the shared line when it
    // is freed, so it must live until host_free_irq.
    std::pair<board *, std::atomic<int> *> ctx{&b.model(), &calls};
    ASSERT_EQ(host_request_irq(host_pci_irq(d), count_irq, HOST_IRQF_SHARED, "board", &ctx), 0);
    EXPECT_EQ(cfg16(d, kCfgStatus) & kStatusInterrupt, 0);
    // The handler may run (and lower the line) before set_irq returns: only its call is certain.
    b.model().set_irq(true);
    // The deadline turns an interrupt that never arrives into a failed check instead of a hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(b.model().irq());
    EXPECT_EQ(cfg16(d, kCfgStatus) & kStatusInterrupt, 0);
    // The handler must be gone before the line is raised again, or it would lower it before the
    // status register is read.
    host_free_irq(host_pci_irq(d), &ctx);

    b.model().set_irq(true);  // no handler: the level shows in the status register
    EXPECT_EQ(cfg16(d, kCfgStatus) & kStatusInterrupt, kStatusInterrupt);
    b.model().set_irq(false);
}

TEST_F(BoardPci, TraceHoldsConfigAndRegisterAccessesInOrder) {
    plugged_board b;
    volatile uint8_t *bar = map(b);
    ASSERT_NE(bar, nullptr);
    b.model().trace_clear();
    host_mmio_write32(0xF903, bar + 0x0004);
    // 0x0406 keeps memory decoding (bit 1) and bus mastering (bit 2) on while disabling the
    // interrupt line (bit 10), so the register accesses that follow still reach the board.
    ASSERT_EQ(host_pci_write_config_word(b.pci(), kCfgCommand, 0x0406), 0);
    host_mmio_read32(bar + 0x8504);
    host_mmio_write16(0xABCD, bar + 0x4012);
    auto tr = b.model().trace();
    ASSERT_EQ(tr.size(), 5u);  // the host reads the command register back after writing it
    EXPECT_EQ(tr[0].op, trace_entry::write);
    EXPECT_EQ(tr[0].value, 0xF903u);
    EXPECT_EQ(tr[0].win, window::write_dma);
    EXPECT_EQ(tr[1].space, trace_entry::config);
    EXPECT_EQ(tr[1].op, trace_entry::write);
    EXPECT_EQ(tr[1].offset, kCfgCommand);
    EXPECT_EQ(tr[1].value, 0x0406u);
    EXPECT_EQ(tr[2].space, trace_entry::config);
    EXPECT_EQ(tr[2].op, trace_entry::read);
    EXPECT_EQ(tr[3].offset, 0x8504u);
    EXPECT_EQ(tr[3].reg, 0x504u);
    // A narrow access is traced as issued: two bytes at register 0x12 (0x4012 less the queue
    // window's 0x4000), with the value not shifted into the upper half of the 32-bit register at
    // 0x10.
    EXPECT_EQ(tr[4].width, 2);
    EXPECT_EQ(tr[4].reg, 0x12u);
    EXPECT_EQ(tr[4].value, 0xABCDu);
}

}  // namespace
