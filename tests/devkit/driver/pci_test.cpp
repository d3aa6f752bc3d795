// The platform layer's PCI, interrupt and register access, against model boards on the host's bus.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/plug.h"
#include "devkit/ktime.h"
#include "devkit/pci.h"
#include "host/irq.h"
#include "qtx/pci_ids.h"
#include "support/host_test.h"

using namespace qtxboard;
using qtxtest::HostTest;

// ---- what the adapter and control layers give the platform layer, as this test needs them ----

namespace {

// Records the driver callbacks. They run on a host thread while the test reads from its own, hence
// the mutex. calls and threads grow together, so the same index in both describes one callback.
struct seen {
    std::mutex m;
    std::vector<std::pair<std::string, kqtx_pci_dev *>> calls;  // what, device
    std::vector<std::string> threads;
    void add(const char *what, kqtx_pci_dev *dev) {
        std::lock_guard<std::mutex> g(m);
        calls.emplace_back(what, dev);
        threads.push_back(host_thread_name(host_current()));
    }
    // Returns a copy, so the caller can look through it without the lock while further callbacks
    // arrive.
    std::vector<std::pair<std::string, kqtx_pci_dev *>> all() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        calls.clear();
        threads.clear();
    }
};
seen driver_calls;
// Counts the runs of nexora_do_shutdown below. SetUp sets it back to 0 for each test.
std::atomic<int> shutdowns{0};

// A probe that takes the board as the adapter layer's does, and a remove that gives it back.
int test_probe(kqtx_pci_dev *dev, const kqtx_pci_device_id *) {
    // Recorded before the first step that can fail, so a probe that gives up is still seen by the
    // test.
    driver_calls.add("probe", dev);
    int rc = kqtx_pci_enable_device(dev);
    if (rc) return rc;
    kqtx_pci_set_master(dev);
    rc = kqtx_pci_request_regions(dev, "pellark");
    // Each failure from here on undoes what was taken before it, in reverse order: the device is
    // disabled here, and after a refused DMA mask the regions are released first.
    if (rc) {
        kqtx_pci_disable_device(dev);
        return rc;
    }
    rc = kqtx_pci_set_dma_mask(dev, ~0ull);
    if (rc) {
        kqtx_pci_release_regions(dev);
        kqtx_pci_disable_device(dev);
        return rc;
    }
    // The address serves as a recognisable value: the test reads it back with kqtx_pci_get_drvdata
    // and compares the pointer.
    kqtx_pci_set_drvdata(dev, &driver_calls);
    return 0;
}

// Gives back in the opposite order of the probe, regions before the enable. The tests then expect
// an enable count of 0 and no claimed regions.
void test_remove(kqtx_pci_dev *dev) {
    driver_calls.add("remove", dev);
    kqtx_pci_release_regions(dev);
    kqtx_pci_disable_device(dev);
}

// Makes one table row per device id, matching any subsystem. The comma inside the macro lets the
// rows run straight into the all-zero row that ends the table.
#define QTX_TEST_ID_ROW(id) {QTX_PCI_VENDOR_ID, id, KQTX_PCI_ANY_ID, KQTX_PCI_ANY_ID, 0, 0, 0},
const kqtx_pci_device_id test_pellark_ids[] = {QTX_PCI_FOR_EACH_DEVICE(QTX_TEST_ID_ROW){0, 0, 0, 0, 0, 0, 0}};

// Filled by position. The null places are callbacks the driver does not offer.
const kqtx_pci_error_handlers test_error_handlers = {pellark_pci_error_detected, nullptr, pellark_pcie_link_reset,
                                                     pellark_pci_slot_reset, nullptr};

// The board's interrupt handler: records where it ran and acknowledges the board.
struct irq_seen {
    std::atomic<int> calls{0};
    std::atomic<int> irq{-1};
    // This flag and the next start true and can just be cleared, so a single call in the wrong
    // context stays visible however many good ones follow.
    std::atomic<bool> irq_thread{true};
    std::atomic<bool> in_interrupt{true};
    std::atomic<bool> sleep{false};
    // Must be set before the interrupt is requested, because the handler uses it without a check.
    board *model = nullptr;
};

}  // namespace

// Defined outside the unnamed namespace so that it has external linkage and the platform layer can
// refer to it by name. The same holds for the two functions below.
kqtx_pci_driver pellark_pci_driver = {"pellark", test_pellark_ids, test_probe, test_remove,
                                         pellark_pci_on_shutdown, &test_error_handlers};

// Notes the context, optionally sleeps, lowers the board's line and counts the call last. A test
// that sees calls rise can therefore rely on the other fields being written and the line being
// down, and may raise it again.
extern "C" int pellark_intr_fast(int irq, void *data) {
    auto *s = static_cast<irq_seen *>(data);
    s->irq = irq;
    if (std::string(host_thread_name(host_current())) != "irq") s->irq_thread = false;
    if (!host_in_interrupt()) s->in_interrupt = false;
    if (s->sleep) kqtx_msleep(1);
    // The line is a level: left raised, it would bring the handler back again after it returns.
    s->model->set_irq(false);
    ++s->calls;
    return 1;
}

extern "C" int nexora_do_shutdown(void) {
    ++shutdowns;
    return 0;
}

namespace {

// The platform layer's device pointer is the host's own under another type, so the cast changes no
// address and the pointers can be compared directly.
kqtx_pci_dev *K(host_pci_dev *d) { return reinterpret_cast<kqtx_pci_dev *>(d); }

// Polls the predicate until it holds, for at most 20 seconds, and returns false when the time runs
// out. The steady clock keeps the limit unaffected by changes to the wall clock. Yielding between
// tries lets the interrupt thread run.
template <class P>
bool eventually(P pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

class PlatformPci : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        driver_calls.clear();
        shutdowns = 0;
        // Success is 1 here, not 0. The record is cleared beforehand so that callbacks from an
        // earlier test are not counted.
        ASSERT_EQ(kqtx_pci_register_driver(), 1);
    }
    void TearDown() override {
        // Also runs after the test that has already unregistered the driver, so a second call has
        // to do no harm.
        kqtx_pci_unregister_driver();
        hostctl::bios_clear();
        hostctl::bios_refuse_mapping(false);
        // A register or BIOS window that a test, or the code under test, mapped and did not unmap
        // shows up here.
        EXPECT_EQ(hostctl::mmio_windows(), 0);
        HostTest::TearDown();
    }
};

TEST_F(PlatformPci, BoardsOfTheTableAreProbedAndRemoved) {
    // The fixture has registered the driver already. A second registration is refused and leaves
    // the first in force, as the probes below show.
    EXPECT_EQ(kqtx_pci_register_driver(), -EBUSY);
    // Built from the same list macro as the probe table, so a new id is covered without changing
    // the test. The check against QTX_PCI_DEVICE_COUNT catches a count that was not kept in step.
    const uint16_t ids[] = {
#define QTX_TEST_ID(id) id,
        QTX_PCI_FOR_EACH_DEVICE(QTX_TEST_ID)
    };
    ASSERT_EQ(sizeof ids / sizeof ids[0], static_cast<size_t>(QTX_PCI_DEVICE_COUNT));
    for (uint16_t id : ids) {
        SCOPED_TRACE(id);
        driver_calls.clear();
        plugged_board b(board_desc{.device = id, .subsystem_vendor = 0x1234, .subsystem_device = 0x5678});
        kqtx_pci_dev *dev = K(b.pci());
        // Read without waiting: the probe must have finished by the time the board's constructor
        // returns.
        auto calls = driver_calls.all();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, "probe");
        EXPECT_EQ(calls[0].second, dev);
        // The probe runs on the host's "pci" thread, not on the one that plugged the board in.
        EXPECT_EQ(driver_calls.threads[0], "pci");

        EXPECT_STREQ(kqtx_pci_name(dev), host_pci_name(b.pci()));
        EXPECT_EQ(kqtx_pci_get_vendor(dev), QTX_PCI_VENDOR_ID);
        EXPECT_EQ(kqtx_pci_get_devnum(dev), id);
        EXPECT_EQ(kqtx_pci_get_subsystem_vendor(dev), 0x1234);
        EXPECT_EQ(kqtx_pci_get_subsystem_device(dev), 0x5678);
        EXPECT_EQ(kqtx_pci_get_domain(dev), 0);
        EXPECT_EQ(kqtx_pci_get_bus(dev), host_pci_bus_number(host_pci_dev_bus(b.pci())));
        EXPECT_EQ(kqtx_pci_get_devicenum(dev), 0);
        EXPECT_EQ(kqtx_pci_get_function(dev), 0);
        // -1 means that the device belongs to no particular NUMA node.
        EXPECT_EQ(kqtx_pci_get_node(dev), -1);
        EXPECT_EQ(kqtx_pci_get_drvdata(dev), &driver_calls);
        hostctl::pci_device_state st = hostctl::pci_state(b.pci());
        EXPECT_EQ(st.enable_count, 1);
        EXPECT_TRUE(st.master);
        EXPECT_TRUE(st.regions_claimed);
        EXPECT_EQ(st.dma_mask, ~0ull);

        b.unplug();
        calls = driver_calls.all();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].first, "remove");
        // The state can still be read after the unplug, which is how the test sees that remove
        // gave back the enable and the regions.
        st = hostctl::pci_state(b.pci());
        EXPECT_EQ(st.enable_count, 0);
        EXPECT_FALSE(st.regions_claimed);
    }

    // Not one of the family's ids, or another vendor: left alone.
    driver_calls.clear();
    plugged_board foreign(board_desc{.device = 0x00FF});
    // One of the family's device ids under a foreign vendor, where the board above has the usual
    // vendor with an unknown id. Both parts have to match for a probe.
    plugged_board other(board_desc{.vendor = 0x1e5b, .device = QTX_PCI_DEVICE_GEN3_SINGLE});
    EXPECT_TRUE(driver_calls.all().empty());

    // Unregistering removes what is bound.
    plugged_board bound;
    kqtx_pci_unregister_driver();
    auto calls = driver_calls.all();
    // Index 0 is the probe of the last board and index 1 its removal. The two boards that were not
    // bound get no remove call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, "remove");
    EXPECT_EQ(calls[1].second, K(bound.pci()));
    EXPECT_FALSE(hostctl::pci_bound(bound.pci()));
}

TEST_F(PlatformPci, TopologyLeadsUpToATopBus) {
    // The dual board sits behind a switch, which puts three bridges between it and the top bus and
    // gives the walk something to climb.
    plugged_board b(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN4_DUAL});
    kqtx_pci_dev *dev = K(b.pci());
    kqtx_pci_bus *bus = kqtx_bus_from_pci_dev(dev);
    EXPECT_EQ(kqtx_pci_bus_number(bus), kqtx_pci_get_bus(dev));
    kqtx_pci_dev *chain[] = {K(b.switch_downstream()), K(b.switch_upstream()), K(b.root_port())};
    for (kqtx_pci_dev *bridge : chain) {
        // Each turn checks that the bus is not a top one and hangs below the expected bridge, then
        // moves up. The parent's number must be that of the bus the bridge itself sits on.
        EXPECT_FALSE(kqtx_pci_bus_istop(bus));
        EXPECT_EQ(kqtx_pci_bus_self(bus), bridge);
        bus = kqtx_pci_bus_parent(bus);
        EXPECT_EQ(kqtx_pci_bus_number(bus), kqtx_pci_get_bus(bridge));
    }
    EXPECT_TRUE(kqtx_pci_bus_istop(bus));
    EXPECT_EQ(kqtx_pci_bus_self(bus), nullptr);
    EXPECT_EQ(kqtx_pci_bus_number(bus), 0);

    // Iteration over the host's devices by ids.
    plugged_board second(board_desc{.device = QTX_PCI_DEVICE_GEN2_SINGLE});
    // A null start begins the search and the previous device continues it. As with Linux's
    // pci_get_device, passing a device back in gives up the reference to it.
    kqtx_pci_dev *it = kqtx_pci_get_device(QTX_PCI_VENDOR_ID, KQTX_PCI_ANY_ID, nullptr);
    EXPECT_EQ(it, dev);
    it = kqtx_pci_get_device(QTX_PCI_VENDOR_ID, KQTX_PCI_ANY_ID, it);
    EXPECT_EQ(it, K(second.pci()));
    kqtx_pci_dev *by_id = kqtx_pci_get_device(QTX_PCI_VENDOR_ID, QTX_PCI_DEVICE_GEN4_DUAL, nullptr);
    EXPECT_EQ(by_id, dev);
    // This device is not passed to a further search, so its reference is dropped by hand. The walk
    // with `it` needs no such call, because it runs on to the null result.
    kqtx_pci_dev_put(by_id);
    EXPECT_EQ(kqtx_pci_get_device(QTX_PCI_VENDOR_ID, KQTX_PCI_ANY_ID, it), nullptr);
}

TEST_F(PlatformPci, ResourceLengthOfUsedAndUnusedBars) {
    for (int bar : {5, 0}) {
        SCOPED_TRACE(bar);
        plugged_board b(board_desc{.bar = bar});
        kqtx_pci_dev *dev = K(b.pci());
        // The other of the two BARs: a board with its registers in BAR 5 leaves 0 unused, and the
        // other way round.
        int unused = bar == 5 ? 0 : 5;
        EXPECT_NE(kqtx_pci_resource_start(dev, bar), 0u);
        EXPECT_EQ(kqtx_pci_resource_len(dev, bar), kBarSize);
        EXPECT_EQ(kqtx_pci_resource_start(dev, unused), 0u);
        // An empty BAR has to be a special case: with start and end both 0, the usual end - start
        // + 1 would give a length of 1.
        EXPECT_EQ(kqtx_pci_resource_len(dev, unused), 0u);
    }
}

TEST_F(PlatformPci, ConfigurationSpaceAndTheCapabilityList) {
    plugged_board b;
    kqtx_pci_dev *dev = K(b.pci());
    // Walk the list to the PCI Express capability and clear the errors the board reports.
    u16 status = 0;
    ASSERT_EQ(kqtx_pci_read_config_word(dev, 0x06, &status), 0);
    // Bit 4 of the status register says that the device has a capability list. Without it the
    // pointer at 0x34 means nothing.
    ASSERT_TRUE(status & 0x10);
    u8 ptr = 0;
    ASSERT_EQ(kqtx_pci_read_config_byte(dev, 0x34, &ptr), 0);
    std::vector<u8> ids;
    u8 pcie = 0;
    // A next pointer of 0 ends the list. The limit of 48 is the most capabilities that fit, (256 -
    // 64) / 4, and stops the walk if the pointers form a loop.
    while (ptr && ids.size() < 48) {
        u8 id = 0;
        ASSERT_EQ(kqtx_pci_read_config_byte(dev, ptr, &id), 0);
        ids.push_back(id);
        if (id == 0x10) pcie = ptr;
        // The byte after the id holds the offset of the next capability. ptr + 1 is worked out
        // before the call, so writing the result into ptr is fine.
        ASSERT_EQ(kqtx_pci_read_config_byte(dev, ptr + 1, &ptr), 0);
    }
    // MSI (0x05) comes first and PCI Express (0x10) second, so the walk has to follow a link and
    // not just read the head.
    EXPECT_EQ(ids, (std::vector<u8>{0x05, 0x10}));
    ASSERT_NE(pcie, 0);
    // Sets bits 0, 1 and 3 of the device status behind the driver's back, as if the board had
    // found errors.
    b.model().config_poke(pcie + kPcieDevStatus, 2, 0x000B);
    u16 devsta = 0;
    ASSERT_EQ(kqtx_pci_read_config_word(dev, pcie + 0x0A, &devsta), 0);
    EXPECT_EQ(devsta & 0xF, 0xB);
    ASSERT_EQ(kqtx_pci_write_config_word(dev, pcie + 0x0A, devsta), 0);  // write one to clear
    // Writing 0xB back must leave 0. A plain storage register would return 0xB here.
    ASSERT_EQ(kqtx_pci_read_config_word(dev, pcie + 0x0A, &devsta), 0);
    EXPECT_EQ(devsta & 0xF, 0);

    u32 dw = 0;
    ASSERT_EQ(kqtx_pci_write_config_dword(dev, pcie + 0x08, 0x00005010), 0);
    ASSERT_EQ(kqtx_pci_read_config_dword(dev, pcie + 0x08, &dw), 0);
    // The dword at this offset holds device control in its low half and the write-one-to-clear
    // status in its high half, so just the low 16 bits are expected to read back as written.
    EXPECT_EQ(dw & 0xFFFF, 0x5010u);
    ASSERT_EQ(kqtx_pci_write_config_byte(dev, 0x3C, 0x5A), 0);
    u8 b8 = 0;
    ASSERT_EQ(kqtx_pci_read_config_byte(dev, 0x3C, &b8), 0);
    EXPECT_EQ(b8, 0x5A);
    // A dword access needs an offset divisible by 4, and 0x3E is not. The host refuses it and the
    // wrapper must return that status unchanged.
    EXPECT_EQ(kqtx_pci_read_config_dword(dev, 0x3E, &dw), -EINVAL);  // the host's status passes through
}

TEST_F(PlatformPci, LegacySwitchWritesTheCommandRegisterOnlyOnAChange) {
    // Bit 0x400 of the command register disables the legacy interrupt, so its sense is opposite to
    // the enable argument. Enabling with the bit already clear costs no write; disabling from
    // there takes one write and sets it.
    struct {
        bool disabled_before;
        int enable;
        int writes;
        bool disabled_after;
    } cases[] = {
        {false, 1, 0, false},
        {false, 0, 1, true},
        {true, 1, 1, false},
        {true, 0, 0, true},
    };
    plugged_board b;
    kqtx_pci_dev *dev = K(b.pci());
    for (auto &c : cases) {
        SCOPED_TRACE(c.enable);
        u16 cmd = 0;
        ASSERT_EQ(kqtx_pci_read_config_word(dev, 4, &cmd), 0);
        cmd = c.disabled_before ? (cmd | 0x400) : (cmd & ~0x400);
        ASSERT_EQ(kqtx_pci_write_config_word(dev, 4, cmd), 0);
        // The preparation above may have written the same register, so the trace is emptied for
        // the count to cover the switch alone.
        b.model().trace_clear();
        kqtx_pellark_intx(dev, c.enable);
        int writes = 0;
        // Reads are not counted: the switch has to read the register to know whether a change is
        // needed.
        for (auto &e : b.model().trace())
            if (e.space == trace_entry::config && e.op == trace_entry::write && e.offset == 4) ++writes;
        EXPECT_EQ(writes, c.writes);
        u16 after = 0;
        ASSERT_EQ(kqtx_pci_read_config_word(dev, 4, &after), 0);
        EXPECT_EQ((after & 0x400) != 0, c.disabled_after);
        EXPECT_EQ(after & ~0x400, cmd & ~0x400);  // the other bits are kept
    }
}

TEST_F(PlatformPci, RegisterAccessesReachTheBoardInProgramOrder) {
    plugged_board b(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN5_DUAL});
    kqtx_pci_dev *dev = K(b.pci());
    auto *bar = static_cast<volatile u8 *>(kqtx_ioremap_nocache(kqtx_pci_resource_start(dev, 5), kqtx_pci_resource_len(dev, 5)));
    ASSERT_NE(bar, nullptr);
    board &m = b.model();
    // Puts a value in pipeline 1's controller register for the read at bar + 0x10504, which is
    // 0x504 in that pipeline's part of the BAR.
    m.poke(1, window::controller, 0x504, 0x2);
    m.trace_clear();

    kqtx_csr_write(0xF903, bar + 0x0004);
    // The two writes without a barrier go to neighbouring registers, so a swap or a merge of them
    // would show in the trace.
    kqtx_csr_write_nobarrier(1, bar + 0x4010);
    kqtx_csr_write_nobarrier(1, bar + 0x4014);
    kqtx_csr_write_64(0x0000000123456000ull, bar + 0x0120);
    u32 status = kqtx_csr_read_direct(bar + 0x10504);
    u64 ring = kqtx_csr_read_direct_64(bar + 0x0120);
    kqtx_csr_write(0, bar + 0x10504);

    EXPECT_EQ(status, 0x2u);
    EXPECT_EQ(ring, 0x0000000123456000ull);
    // The accesses expected, in program order. A 64-bit access must appear as one entry of width
    // 8, not as two halves, and offset 0x10504 must resolve to pipeline 1.
    struct {
        trace_entry::op_kind op;
        uint64_t offset;
        int width;
        uint64_t value;
        int pipeline;
        window win;
    } want[] = {
        {trace_entry::write, 0x0004, 4, 0xF903, 0, window::write_dma},
        {trace_entry::write, 0x4010, 4, 1, 0, window::queue},
        {trace_entry::write, 0x4014, 4, 1, 0, window::queue},
        {trace_entry::write, 0x0120, 8, 0x0000000123456000ull, 0, window::write_dma},
        {trace_entry::read, 0x10504, 4, 2, 1, window::controller},
        {trace_entry::read, 0x0120, 8, 0x0000000123456000ull, 0, window::write_dma},
        {trace_entry::write, 0x10504, 4, 0, 1, window::controller},
    };
    auto tr = m.trace();
    // Has to stop the test on a mismatch, since the loop indexes want by the trace's length. It
    // also rules out extra accesses.
    ASSERT_EQ(tr.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < tr.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tr[i].space, trace_entry::bar);
        EXPECT_EQ(tr[i].op, want[i].op);
        EXPECT_EQ(tr[i].offset, want[i].offset);
        EXPECT_EQ(tr[i].width, want[i].width);
        EXPECT_EQ(tr[i].value, want[i].value);
        EXPECT_EQ(tr[i].pipeline, want[i].pipeline);
        EXPECT_EQ(tr[i].win, want[i].win);
    }
    EXPECT_EQ(m.peek(0, window::write_dma, 0x124), 0x1u);  // the high word of the 64-bit write
    kqtx_iounmap(bar);
}

TEST_F(PlatformPci, InterruptsReachTheHandlerOnTheInterruptThread) {
    plugged_board b;
    kqtx_pci_dev *dev = K(b.pci());
    // The handler is given the address of this local, so the interrupt must be freed before the
    // function returns.
    irq_seen s;
    s.model = &b.model();
    u32 legacy = 0;
    ASSERT_EQ(kqtx_get_irq_number(dev, &legacy), 0);
    ASSERT_EQ(kqtx_request_irq(dev, "pellark-test-0", &s, 0), 0);
    EXPECT_EQ(hostctl::pci_state(b.pci()).handlers, 1);
    b.model().set_irq(true);
    ASSERT_TRUE(eventually([&] { return s.calls >= 1; }));
    // The handler must see the same number that was read from the device before the request.
    EXPECT_EQ(s.irq, static_cast<int>(legacy));
    EXPECT_TRUE(s.irq_thread);
    EXPECT_TRUE(s.in_interrupt);

    // Held back and let through again, the legacy line still brings the raised interrupt.
    kqtx_pellark_intx(dev, 0);
    // Raised while the legacy interrupt is switched off. The line stays up, so switching it on
    // again has to deliver the interrupt instead of losing it.
    b.model().set_irq(true);
    kqtx_pellark_intx(dev, 1);
    ASSERT_TRUE(eventually([&] { return s.calls >= 2; }));
    kqtx_free_irq(dev, &s);
    EXPECT_EQ(hostctl::pci_state(b.pci()).handlers, 0);

    // MSI: the interrupt number changes to the vector and the handler follows it.
    ASSERT_EQ(kqtx_pci_enable_msi(dev), 0);
    // With MSI in use the legacy line is switched off. The number is read again below because
    // enabling MSI changed it, and the handler has to be requested after that.
    kqtx_pellark_intx(dev, 0);
    u32 vec = 0;
    ASSERT_EQ(kqtx_get_irq_number(dev, &vec), 0);
    EXPECT_NE(vec, legacy);
    ASSERT_EQ(kqtx_request_irq(dev, "pellark-test-0", &s, 0), 0);
    b.model().set_irq(true);
    ASSERT_TRUE(eventually([&] { return s.calls >= 3; }));
    EXPECT_EQ(s.irq, static_cast<int>(vec));
    kqtx_free_irq(dev, &s);
    // Done after the handler is freed: Linux does not allow MSI to be disabled while a handler is
    // still attached to the vector.
    kqtx_pci_disable_msi(dev);
    EXPECT_FALSE(hostctl::pci_state(b.pci()).msi_enabled);
}

TEST_F(PlatformPci, SleepingInTheInterruptHandlerIsCaught) {
    plugged_board b;
    kqtx_pci_dev *dev = K(b.pci());
    irq_seen s;
    s.model = &b.model();
    s.sleep = true;
    // Collects the violations that the host reports, so the test can examine the one it provokes
    // on purpose.
    qtxtest::ExpectViolations v;
    ASSERT_EQ(kqtx_request_irq(dev, "pellark-test-0", &s, 0), 0);
    b.model().set_irq(true);
    ASSERT_TRUE(eventually([&] { return s.calls >= 1; }));
    kqtx_free_irq(dev, &s);
    // The handler sleeps before it counts the call, so once calls reaches 1 the violation has
    // already been reported.
    ASSERT_FALSE(v.seen().empty());
    EXPECT_NE(v.seen()[0].find("sleeping function called from invalid context"), std::string::npos) << v.seen()[0];
    EXPECT_NE(v.seen()[0].find("thread irq"), std::string::npos) << v.seen()[0];
}

// ---- slot lookup ----

enum class who { board, bus_bridge, upper_bridge, root_port };

// One row to be written to the routing table. The device is given by its role because its bus
// number is known only after the board is plugged in.
struct pir_entry {
    who dev;
    uint8_t slot;
};

class SlotLookup : public PlatformPci {
  protected:
    host_pci_dev *of(plugged_board &b, who w) {
        switch (w) {
            case who::board: return b.pci();
            // The bridge directly above the board. For a board without a switch this is the root
            // port; behind a switch it is the switch's downstream port, and the case below gives
            // the upstream one.
            case who::bus_bridge: return host_pci_bus_self(host_pci_dev_bus(b.pci()));
            case who::upper_bridge: return host_pci_bus_self(host_pci_bus_parent(host_pci_dev_bus(b.pci())));
            case who::root_port: return b.root_port();
        }
        return nullptr;
    }
    // A routing table at `phys` with entries for the devices named; size and version can be forced.
    void write_table(plugged_board &b, const std::vector<pir_entry> &entries, uint64_t phys, int size = -1,
                     uint16_t version = 0x0100) {
        // A 32-byte header followed by 16 bytes per entry, zeroed so that fields not set here read
        // as 0. One entry makes a table of 48 bytes.
        std::vector<uint8_t> t(32 + 16 * entries.size(), 0);
        memcpy(t.data(), "$PIR", 4);
        // Stored low byte first: version 0x0100 becomes the bytes 0 and 1. The size below is laid
        // out the same way.
        t[4] = static_cast<uint8_t>(version);
        t[5] = static_cast<uint8_t>(version >> 8);
        // A forced size changes just the header field. The entries are still written, so a lookup
        // that ignored the field would find them and give the wrong slot.
        uint16_t sz = size < 0 ? static_cast<uint16_t>(t.size()) : static_cast<uint16_t>(size);
        t[6] = static_cast<uint8_t>(sz);
        t[7] = static_cast<uint8_t>(sz >> 8);
        for (size_t i = 0; i < entries.size(); ++i) {
            host_pci_dev *d = of(b, entries[i].dev);
            // In an entry, byte 0 is the bus, byte 1 the device and function, and byte 14 the slot
            // number.
            t[32 + 16 * i] = host_pci_bus_number(host_pci_dev_bus(d));
            t[32 + 16 * i + 1] = host_pci_devfn(d);
            t[32 + 16 * i + 14] = entries[i].slot;
        }
        hostctl::bios_write(phys, t.data(), t.size());
    }
};

TEST_F(SlotLookup, TableOfCases) {
    // The first address past the BIOS area. A table of one entry at kEnd - 48 ends exactly there,
    // while at kEnd - 32 just its header lies inside.
    const uint64_t kEnd = HOST_BIOS_BASE + HOST_BIOS_SIZE;
    struct {
        const char *name;
        // 2 picks a dual board, which sits behind a switch and so has more bridges above it to
        // try.
        int pipelines;
        std::vector<pir_entry> entries;
        // 0 means that no table is written for the case.
        uint64_t at;
        // The entry count follows from it as (size - 32) / 16: 48 gives one entry, 32 gives none,
        // and 0x1000 claims 254, far beyond the end of the area.
        int size;  // -1: the table's own size
        uint16_t version;
        // 0 stands for no slot found, which is why an entry that carries slot 0 does not end the
        // search.
        uint8_t want;
    } cases[] = {
        {"own entry", 1, {{who::root_port, 3}, {who::board, 7}}, 0xF0000, -1, 0x0100, 7},
        {"own entry wins over the bridge's", 2, {{who::bus_bridge, 9}, {who::board, 7}}, 0xF0000, -1, 0x0100, 7},
        {"own entry with slot 0 is passed over", 1, {{who::board, 0}, {who::root_port, 4}}, 0xE0000, -1, 0x0100, 4},
        {"behind a switch: the bridge above the board", 2, {{who::bus_bridge, 9}}, 0xF0000, -1, 0x0100, 9},
        {"behind a switch: the bridge above that", 2, {{who::upper_bridge, 11}}, 0xF0000, -1, 0x0100, 11},
        {"the walk goes two bridges up, no further", 2, {{who::root_port, 12}}, 0xF0000, -1, 0x0100, 0},
        {"table of size 32", 1, {{who::board, 7}}, 0xF0000, 32, 0x0100, 0},
        {"size not a multiple of 16", 1, {{who::board, 7}}, 0xF0000, 40, 0x0100, 0},
        {"another version", 1, {{who::board, 7}}, 0xF0000, -1, 0x0200, 0},
        {"no table", 1, {}, 0, 0, 0, 0},
        // The header's size reaches past the area: the entries inside it are still read...
        {"size past the area, entry inside", 1, {{who::board, 7}}, kEnd - 48, 0x1000, 0x0100, 7},
        // ... and nothing beyond it.
        {"size past the area, entry outside", 1, {{who::board, 7}}, kEnd - 32, 0x1000, 0x0100, 0},
        {"signature in the last 16 bytes", 1, {}, kEnd - 16, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::bios_clear();
        plugged_board b(board_desc{.pipelines = c.pipelines,
                                   .device = c.pipelines == 2 ? uint16_t{QTX_PCI_DEVICE_GEN3_DUAL}
                                                              : uint16_t{QTX_PCI_DEVICE_GEN3_SINGLE}});
        // Just the signature and the version are written. The 32-byte header would cross the end
        // of the area, so the lookup has to give up before reading the rest of it.
        if (c.at == kEnd - 16) {
            hostctl::bios_write(c.at, "$PIR\0\1", 6);
        } else if (c.at) {
            write_table(b, c.entries, c.at, c.size, c.version);
        }
        // Any read outside the mapped area would be a host violation and fail the test.
        EXPECT_EQ(kqtx_pci_get_slot(K(b.pci())), c.want);
        EXPECT_EQ(hostctl::mmio_windows(), 0);  // the area is unmapped again
        // Makes sure that a wanted 0 comes from what the table says and not from a mapping that
        // failed.
        EXPECT_TRUE(qtxtest::log_matching("could not map bios").empty());
    }
}

TEST_F(SlotLookup, RefusedBiosMappingGivesSlotZero) {
    plugged_board b;
    // The table holds a good entry for the board, so the 0 below can come just from the refused
    // mapping, and the last check finds slot 7 once mapping is allowed.
    hostctl::bios_set_slot_table({{kqtx_pci_get_bus(K(b.pci())), 0, 7}});
    hostctl::bios_refuse_mapping(true);
    hostctl::log_clear();
    // The lookup carries on to the bridge after the board's own attempt fails, and a device that
    // is tried logs its own line.
    EXPECT_EQ(kqtx_pci_get_slot(K(b.pci())), 0);
    // The board, then the bridge above it; the root bus has no bridge to try.
    auto lines = hostctl::log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("<3>qtxerr ") + host_pci_name(b.pci()) + ": could not map bios");
    EXPECT_EQ(lines[1], std::string("<3>qtxerr ") + host_pci_name(b.root_port()) + ": could not map bios");
    hostctl::bios_refuse_mapping(false);
    EXPECT_EQ(kqtx_pci_get_slot(K(b.pci())), 7);
}

// ---- error callbacks and shutdown ----

TEST_F(PlatformPci, ErrorCallbacksAnswerDisconnectWithTheirMessages) {
    plugged_board b;
    std::string name = host_pci_name(b.pci());
    hostctl::log_clear();
    // 4 is the disconnect answer of Linux's PCI error recovery: the driver gives the device up and
    // asks for no reset. The channel states appear in the messages as 2 for frozen and 3 for
    // permanent failure.
    EXPECT_EQ(hostctl::pci_error_detected(b.pci(), HOST_PCI_CHANNEL_FROZEN), 4);
    EXPECT_EQ(hostctl::pci_error_detected(b.pci(), HOST_PCI_CHANNEL_PERM_FAILURE), 4);
    EXPECT_EQ(hostctl::pci_link_reset(b.pci()), 4);
    EXPECT_EQ(hostctl::pci_slot_reset(b.pci()), 4);
    std::vector<std::string> want = {
        "<3>qtxerr " + name + " pellark: PCI Error detected: 2",
        "<3>qtxerr " + name + " pellark: PCI Error detected: 3",
        "<3>qtxerr " + name + " pellark: PCIe link reset",
        "<3>qtxerr " + name + " pellark: PCI slot reset",
    };
    EXPECT_EQ(hostctl::log_lines(), want);
    // Answering an error must not shut the devices down; that is left to the system shutdown
    // below.
    EXPECT_EQ(shutdowns, 0);

    // Plugged in after the errors. The first board is still bound, so the shutdown reaches two.
    plugged_board second;
    hostctl::pci_system_shutdown();
    EXPECT_EQ(shutdowns, 2);  // the hook of each bound board runs the device list's shutdown
}

// ---- NUMA overrides ----

TEST_F(PlatformPci, NumaOverrideEntries) {
    struct {
        std::vector<const char *> list;
        int rc;
        // What the output holds afterwards. It starts at -1 and has to stay so when the lookup
        // fails.
        int node;
        // Whether the matching entry draws the log message. A malformed match ends the search:
        // with "1x" first, the good ":2" entry after it is not used. 99999999999 is refused
        // because it exceeds the largest int, 2147483647.
        bool malformed;
    } cases[] = {
        {{}, -ENOENT, -1, false},
        {{"0000:03:00.0:1"}, 0, 1, false},
        {{"0000:04:00.0:1", "0000:03:00.0:12"}, 0, 12, false},
        {{"0000:03:00.00:1"}, -ENOENT, -1, false},           // a longer name is another device
        {{"0000:03:00.0"}, -ENOENT, -1, false},              // no colon after the name
        {{"0000:03:00.0:"}, -ENOENT, -1, true},              // no digits
        {{"0000:03:00.0:1x", "0000:03:00.0:2"}, -ENOENT, -1, true},  // the first match decides
        {{"0000:03:00.0:-1"}, -ENOENT, -1, true},
        {{"0000:03:00.0:99999999999"}, -ENOENT, -1, true},  // does not fit a node number
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.list.empty() ? "empty" : c.list[0]);
        hostctl::log_clear();
        // The array takes the pointers, not copies of the text. The entries are string literals,
        // so they outlive the test.
        for (size_t i = 0; i < c.list.size(); ++i) kqtx_numa_node_override[i] = c.list[i];
        kqtx_numa_node_override_count = static_cast<u32>(c.list.size());
        int node = -1;
        // The device pointer is null, so the match has to work from the name alone.
        EXPECT_EQ(kqtx_get_numa_node_override(nullptr, "0000:03:00.0", &node), c.rc);
        EXPECT_EQ(node, c.node);
        auto lines = hostctl::log_lines();
        if (c.malformed) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "<3>qtxerr 0000:03:00.0: malformed numa_node_override parameter ignored.");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // The overrides are global, so the count goes back to 0 to keep the last case from affecting
    // later lookups.
    kqtx_numa_node_override_count = 0;
}

}  // namespace
