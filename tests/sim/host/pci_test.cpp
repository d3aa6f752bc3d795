// The host's PCI bus and interrupts, against a small function of the test's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ctl/hostctl_pci.h"
#include "host/irq.h"
#include "host/pci.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

// Waits (a bounded while, so a fault fails instead of hanging) until pred holds.
template <class P>
bool eventually(P pred) {
    // The steady clock keeps the limit at 20 seconds even if the system's time is changed
    // meanwhile.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        // The time is looked at only after pred has failed, so a condition that already holds
        // succeeds at once. Callers have to check the result, since running out of time only
        // returns false.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// One access to the BAR as the function saw it. The offset counts from the start of the BAR, not
// of the window used, and value is what was written or what the read returned.
struct access {
    bool write;
    uint64_t offset;
    int width;
    uint64_t value;
};

// A function with a plain configuration space (everything writable above the header's ids), an
// optional MSI capability and one 4 KiB memory BAR 0 of plain storage that logs its accesses.
class test_function : public hostctl::pci_function {
  public:
    // Fills the standard header fields. The class takes the upper three bytes of the dword at
    // 0x08, above the revision, so 0x018000 is stored as 0x01800000. Only an ordinary header (type
    // 0) gets an interrupt pin.
    test_function(uint16_t vendor, uint16_t device, uint8_t header = 0, bool msi = false, uint32_t cls = 0x018000) {
        put(0x00, 2, vendor);
        put(0x02, 2, device);
        put(0x08, 4, cls << 8);
        put(0x0E, 1, header);
        put(0x2C, 2, 0x1111);
        put(0x2E, 2, 0x2222);
        if (header == 0) put(0x3D, 1, 1);
        // Status bit 4 announces a capability list, 0x34 points to its first entry at 0x50, and id
        // 5 there is MSI. Control value 0x0080 marks 64-bit addresses, which places the message
        // data at 0x5C, where the MSI test looks for it.
        if (msi) {
            put(0x06, 2, 0x10);
            put(0x34, 1, 0x50);
            put(0x50, 1, 0x05);
            put(0x52, 2, 0x0080);
        }
    }
    // Puts the value together from the highest byte down, as the space is little-endian: bytes D4
    // C3 B2 A1 at 0x40 read as 0xA1B2 with width 2 at 0x42. The offset is not checked here, so the
    // caller must keep off + width within the 4096 bytes.
    uint32_t config_read(uint32_t off, int width) override {
        std::lock_guard<std::mutex> g(m);
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | cfg[off + i];
        return v;
    }
    void config_write(uint32_t off, int width, uint32_t v) override {
        std::lock_guard<std::mutex> g(m);
        if (off < 4) return;  // ids are read-only
        // The low 12 bits of a 4 KiB BAR's address are fixed at zero. Writing all ones therefore
        // reads back as 0xFFFFF000, the usual way to find out a BAR's size.
        if (off == 0x10 && bar_sized) v &= ~0xFFFu;
        put(off, width, v);
    }
    // A bridge (header type 1) reports no BAR at all, and an ordinary function only BAR 0. This is
    // why the two accessors below can ignore the BAR number.
    uint64_t bar_size(int bar) const override { return bar == 0 && cfg[0x0E] == 0 ? 0x1000 : 0; }
    uint64_t bar_read(int, uint64_t off, int width) override {
        std::lock_guard<std::mutex> g(m);
        uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | mem[off + i];
        // The entry is added under the same lock as the access itself, so the order of the log is
        // the order in which the accesses took effect.
        log.push_back({false, off, width, v});
        return v;
    }
    void bar_write(int, uint64_t off, int width, uint64_t v) override {
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; i < width; ++i) mem[off + i] = static_cast<uint8_t>(v >> (8 * i));
        log.push_back({true, off, width, v});
    }
    // Sets the level of the interrupt line. Tests call it from their own thread and handlers from
    // the interrupt thread; it does not take m.
    void raise(bool on) { set_irq_line(on); }
    // Returns a copy, so a test can compare it without holding the lock while accesses go on.
    std::vector<access> accesses() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }

  private:
    // Stores the low byte first and does not lock. config_write calls it with m held, and m is not
    // recursive; the constructor needs no lock because nobody else knows the object yet.
    void put(uint32_t off, int width, uint32_t v) {
        for (int i = 0; i < width; ++i) cfg[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::mutex m;
    uint8_t cfg[4096] = {};
    uint8_t mem[0x1000] = {};
    bool bar_sized = true;
    std::vector<access> log;
};

// A test driver whose callbacks record what they saw.
struct seen_call {
    // One driver callback as it happened. row is the matching id row's driver_data for a probe,
    // the channel state for an error, and 0 for the others.
    std::string what;
    host_pci_dev *dev;
    std::string thread;
    int in_interrupt;
    unsigned long row;
};

// The callbacks run on the host's PCI thread while the test reads from its own, so the list is
// locked and handed out as a copy.
struct recorder {
    std::mutex m;
    std::vector<seen_call> calls;
    int probe_result = 0;
    void add(const char *what, host_pci_dev *dev, unsigned long row = 0) {
        std::lock_guard<std::mutex> g(m);
        // The thread's name and the interrupt state are taken here, inside the callback, because
        // they describe whoever is calling.
        calls.push_back({what, dev, host_thread_name(host_current()), host_in_interrupt(), row});
    }
    std::vector<seen_call> all() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};
// Global because the driver's callbacks get no pointer of the test's. SetUp clears it for each
// test.
recorder rec;

// Returns whatever the test put into probe_result, and sets the driver data only on success. The
// address of rec serves as a value that is easy to recognise.
int rec_probe(host_pci_dev *dev, const host_pci_device_id *id) {
    rec.add("probe", dev, id->driver_data);
    host_might_sleep("probe");  // thread context: sleeping is allowed here
    if (rec.probe_result == 0) host_pci_set_drvdata(dev, &rec);
    return rec.probe_result;
}
void rec_remove(host_pci_dev *dev) { rec.add("remove", dev); }
void rec_shutdown(host_pci_dev *dev) { rec.add("shutdown", dev); }
// This callback and rec_link give different answers, so a test can tell that each answer comes
// back from the right call.
int rec_error(host_pci_dev *dev, int state) {
    rec.add("error", dev, static_cast<unsigned long>(state));
    return HOST_PCI_ERS_RESULT_DISCONNECT;
}
int rec_link(host_pci_dev *dev) {
    rec.add("link", dev);
    return HOST_PCI_ERS_RESULT_NEED_RESET;
}

// A null entry is a callback the driver does not offer; pci_slot_reset then answers
// HOST_PCI_ERS_RESULT_NONE.
const host_pci_error_handlers rec_errors = {rec_error, nullptr, rec_link, nullptr, nullptr};

// The columns are vendor, device, the two subsystem ids, class, class mask and driver_data. The
// first row that matches wins: 1234:0001 of class 0x018000 fits rows 1 and 2 and is probed with 1.
// The mask 0xFFFF00 leaves the lowest class byte out of the comparison. The row of zeros ends the
// table.
const host_pci_device_id test_ids[] = {
    {0x1234, 0x0001, HOST_PCI_ANY_ID, HOST_PCI_ANY_ID, 0, 0, 1},
    {0x1234, HOST_PCI_ANY_ID, 0x1111, 0x2222, 0x018000, 0xFFFF00, 2},  // any device, storage class
    {HOST_PCI_ANY_ID, 0x0003, HOST_PCI_ANY_ID, 0x3333, 0, 0, 3},
    {0, 0, 0, 0, 0, 0, 0},
};

class HostPci : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        {
            // The lock is held only for the reset, since the callbacks take it themselves.
            std::lock_guard<std::mutex> g(rec.m);
            rec.calls.clear();
            rec.probe_result = 0;
        }
        drv = host_pci_driver{"testdrv", test_ids, rec_probe, rec_remove, rec_shutdown, &rec_errors, nullptr};
    }
    void TearDown() override {
        // Devices go before the driver, so bound ones still get their remove callback. The list
        // also holds devices the test has removed itself, and the driver may never have been
        // registered, so both calls have to cope with that.
        for (auto *d : added) hostctl::pci_remove_device(d);
        host_pci_unregister_driver(&drv);
        hostctl::bios_clear();
        hostctl::bios_refuse_mapping(false);
        // Windows are not closed by removing their device, so each test must unmap what it mapped
        // or it fails here.
        EXPECT_EQ(hostctl::mmio_windows(), 0);
        HostTest::TearDown();
    }
    // Without a bus the device goes on the root bus. Only devices added through here are removed
    // by TearDown; one added with pci_add_device directly has to go by another way, such as with
    // the bridge above it.
    host_pci_dev *add(std::shared_ptr<hostctl::pci_function> fn, host_pci_bus *bus = nullptr) {
        host_pci_dev *d = hostctl::pci_add_device(std::move(fn), bus ? bus : hostctl::pci_root_bus());
        if (d) added.push_back(d);
        return d;
    }
    host_pci_driver drv{};
    std::vector<host_pci_dev *> added;
};

TEST_F(HostPci, DriverIsProbedAndRemovedOnThePciThread) {
    auto before = std::make_shared<test_function>(0x1234, 0x0001);
    host_pci_dev *early = add(before);
    ASSERT_NE(early, nullptr);
    EXPECT_FALSE(hostctl::pci_bound(early));

    // Registration probes what is already there, and returns once it has.
    ASSERT_EQ(host_pci_register_driver(1, &drv), 0);
    // Registering the same driver again is refused and leaves the first registration as it was.
    EXPECT_EQ(host_pci_register_driver(1, &drv), -EBUSY);
    EXPECT_TRUE(hostctl::pci_bound(early));
    EXPECT_EQ(host_pci_get_drvdata(early), &rec);

    // A device that arrives later is probed before pci_add_device returns; one that does not
    // match is left alone.
    host_pci_dev *late = add(std::make_shared<test_function>(0x1234, 0x0001));
    host_pci_dev *other = add(std::make_shared<test_function>(0x4321, 0x0001));
    EXPECT_TRUE(hostctl::pci_bound(late));
    EXPECT_FALSE(hostctl::pci_bound(other));

    hostctl::pci_remove_device(late);
    // rec_remove does not touch the driver data, so it is the host that clears it. The pointer can
    // still be used for such queries after the removal.
    EXPECT_EQ(host_pci_get_drvdata(late), nullptr);
    host_pci_unregister_driver(&drv);
    EXPECT_FALSE(hostctl::pci_bound(early));

    auto calls = rec.all();
    // Two probes and two removes. late goes first because it was taken off by hand, then early
    // when the driver is unregistered. other matched no row and does not appear.
    ASSERT_EQ(calls.size(), 4u);
    const char *want[] = {"probe", "probe", "remove", "remove"};
    host_pci_dev *devs[] = {early, late, late, early};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].what, want[i]) << i;
        EXPECT_EQ(calls[i].dev, devs[i]) << i;
        EXPECT_EQ(calls[i].thread, "pci") << i;
        EXPECT_EQ(calls[i].in_interrupt, 0) << i;
    }
}

TEST_F(HostPci, FailedProbeLeavesTheDeviceUnbound) {
    // Set before registration, so every probe of this test fails. Registration itself still
    // returns 0: a failed probe is the device's affair, not the driver's.
    rec.probe_result = -ENOMEM;
    ASSERT_EQ(host_pci_register_driver(1, &drv), 0);
    host_pci_dev *d = add(std::make_shared<test_function>(0x1234, 0x0001));
    EXPECT_FALSE(hostctl::pci_bound(d));
    EXPECT_EQ(qtxtest::log_matching("testdrv " + std::string(host_pci_name(d)) + ": probe failed with error -12").size(),
              1u);
    hostctl::pci_remove_device(d);
    auto calls = rec.all();
    ASSERT_EQ(calls.size(), 1u);  // no remove for a device that was never bound
    EXPECT_EQ(calls[0].what, "probe");
}

TEST_F(HostPci, IdTableRowsMatchByIdsAndClass) {
    // With the driver registered first, each device added below is probed before add returns, so
    // the recorded calls are complete when they are read.
    ASSERT_EQ(host_pci_register_driver(1, &drv), 0);
    struct {
        uint16_t vendor, device;
        uint32_t cls;
        unsigned long row;  // 0: not probed
    } cases[] = {
        {0x1234, 0x0001, 0x018000, 1},  // exact row first
        {0x1234, 0x0007, 0x018000, 2},  // any device of the vendor with the storage class
        {0x1234, 0x0007, 0x020000, 0},  // ... but not another class
        {0x9999, 0x0003, 0x018000, 0},  // any vendor, but the subsystem device differs
    };
    // The records are cleared for each case because the devices of earlier cases stay on the bus
    // until TearDown.
    for (auto &c : cases) {
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.calls.clear();
        }
        host_pci_dev *d = add(std::make_shared<test_function>(c.vendor, c.device, 0, false, c.cls));
        auto calls = rec.all();
        if (c.row == 0) {
            EXPECT_TRUE(calls.empty()) << std::hex << c.vendor << ":" << c.device;
        } else {
            ASSERT_EQ(calls.size(), 1u) << std::hex << c.vendor << ":" << c.device;
            EXPECT_EQ(calls[0].row, c.row);
        }
        // The ids are checked for unprobed devices too, since the host reads them whether or not a
        // driver matches.
        EXPECT_EQ(host_pci_vendor(d), c.vendor);
        EXPECT_EQ(host_pci_device(d), c.device);
        EXPECT_EQ(host_pci_class(d), c.cls);
        EXPECT_EQ(host_pci_subsystem_vendor(d), 0x1111);
        EXPECT_EQ(host_pci_subsystem_device(d), 0x2222);
    }
}

TEST_F(HostPci, ConfigSpaceAccessChecksOffsetAndWidth) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    // Leaves the bytes D4 C3 B2 A1 at 0x40 to 0x43; the smaller reads below pick out parts of
    // them.
    ASSERT_EQ(host_pci_write_config_dword(d, 0x40, 0xA1B2C3D4), 0);
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t dw = 0;
    EXPECT_EQ(host_pci_read_config_byte(d, 0x41, &b), 0);
    EXPECT_EQ(b, 0xC3);  // little-endian
    EXPECT_EQ(host_pci_read_config_word(d, 0x42, &w), 0);
    EXPECT_EQ(w, 0xA1B2);
    EXPECT_EQ(host_pci_read_config_dword(d, 0x00, &dw), 0);
    EXPECT_EQ(dw, 0x00421234u);

    // Reads and writes go through the same table and must give the same result for an offset and
    // width. The last permitted offset depends on the width: 0xFFC + 4 ends exactly at 4096.
    struct {
        int where, width, rc;
    } cases[] = {
        {0xFFF, 1, 0}, {0xFFE, 2, 0}, {0xFFC, 4, 0},  // the last of the 4096 bytes
        {0x1000, 1, -EINVAL}, {-1, 1, -EINVAL},       // outside
        {0x41, 2, -EINVAL}, {0x42, 4, -EINVAL},       // not aligned to the width
    };
    for (auto &c : cases) {
        int rc = c.width == 1 ? host_pci_read_config_byte(d, c.where, &b)
                 : c.width == 2 ? host_pci_read_config_word(d, c.where, &w)
                                : host_pci_read_config_dword(d, c.where, &dw);
        EXPECT_EQ(rc, c.rc) << "read " << c.where << "/" << c.width;
        rc = c.width == 1 ? host_pci_write_config_byte(d, c.where, 0)
             : c.width == 2 ? host_pci_write_config_word(d, c.where, 0)
                            : host_pci_write_config_dword(d, c.where, 0);
        EXPECT_EQ(rc, c.rc) << "write " << c.where << "/" << c.width;
    }
    EXPECT_EQ(host_pci_read_config_word(d, 0x41, &w), -EINVAL);
    // A refused read still sets its output, to all ones, just as a read from an absent device
    // does. The dword read after the removal below shows the same with -ENODEV.
    EXPECT_EQ(w, 0xFFFF);

    hostctl::pci_remove_device(d);
    EXPECT_EQ(host_pci_read_config_dword(d, 0x00, &dw), -ENODEV);
    EXPECT_EQ(dw, 0xFFFFFFFFu);
}

TEST_F(HostPci, WindowAccessesReachTheFunctionInOrder) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    uint64_t start = host_pci_resource_start(d, 0);
    EXPECT_GE(start, 0xC0000000u);
    EXPECT_EQ(start % 0x1000, 0u);
    // The end is inclusive: 0x1000 bytes end at start + 0xFFF.
    EXPECT_EQ(host_pci_resource_end(d, 0), start + 0xFFF);
    EXPECT_EQ(host_pci_resource_flags(d, 0), HOST_PCI_RESOURCE_MEM);
    EXPECT_EQ(host_pci_resource_start(d, 1), 0u);
    EXPECT_EQ(host_pci_resource_end(d, 1), 0u);
    EXPECT_EQ(fn->config_read(0x10, 4), start);  // what firmware would have programmed

    EXPECT_EQ(host_ioremap_nocache(start + 0x800, 0x1000), nullptr);  // runs past the BAR
    // Two windows overlap: upper starts 0x800 into the BAR, so upper + 0x8 and win + 0x808 are the
    // same byte.
    auto *win = static_cast<volatile uint8_t *>(host_ioremap_nocache(start, 0x1000));
    auto *upper = static_cast<volatile uint8_t *>(host_ioremap_nocache(start + 0x800, 0x800));
    ASSERT_NE(win, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(hostctl::mmio_windows(), 2);

    // The first three writes leave 44 33 22 11 55 00 77 66 from 0x10 on, so the 64-bit read gives
    // 0x6677005511223344, with 00 for the untouched byte at 0x15. The read at 0x80C takes the
    // upper half of the 64-bit value at 0x808.
    host_mmio_write32(0x11223344, win + 0x10);
    host_mmio_write8(0x55, win + 0x14);
    host_mmio_write16(0x6677, win + 0x16);
    host_mmio_write64(0x8899AABBCCDDEEFFull, upper + 0x8);
    EXPECT_EQ(host_mmio_read64(win + 0x10), 0x6677005511223344ull);
    EXPECT_EQ(host_mmio_read32(win + 0x80C), 0x8899AABBu);
    EXPECT_EQ(host_mmio_read8(upper + 0x8), 0xFF);

    // Each access must arrive once, with its own width, neither split nor merged nor reordered.
    // Those through upper appear with offsets from the start of the BAR.
    std::vector<access> want = {
        {true, 0x10, 4, 0x11223344},     {true, 0x14, 1, 0x55},
        {true, 0x16, 2, 0x6677},         {true, 0x808, 8, 0x8899AABBCCDDEEFFull},
        {false, 0x10, 8, 0x6677005511223344ull}, {false, 0x80C, 4, 0x8899AABB},
        {false, 0x808, 1, 0xFF},
    };
    auto got = fn->accesses();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].write, want[i].write) << i;
        EXPECT_EQ(got[i].offset, want[i].offset) << i;
        EXPECT_EQ(got[i].width, want[i].width) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
    }

    {
        // Bad accesses are reported as violations instead of crashing, and a bad read gives all
        // ones. Offset 0x2 is no multiple of the 4 bytes read.
        qtxtest::ExpectViolations v;
        EXPECT_EQ(host_mmio_read32(win + 0x2), 0xFFFFFFFFu);  // unaligned
        host_mmio_write32(1, win + 0x1000);                   // past the window
        EXPECT_EQ(v.seen().size(), 2u);
    }
    EXPECT_EQ(fn->accesses().size(), want.size());  // neither reached the function

    // A window outlives the device's removal; it then reads all ones and drops writes.
    hostctl::pci_remove_device(d);
    EXPECT_EQ(host_mmio_read32(win + 0x10), 0xFFFFFFFFu);
    host_mmio_write32(0, win + 0x10);
    EXPECT_EQ(fn->accesses().size(), want.size());

    // Both windows are unmapped, as TearDown expects none left. After that the address is no
    // longer known, so the read and the second unmap are reported once each.
    host_iounmap(upper);
    host_iounmap(win);
    {
        qtxtest::ExpectViolations v;
        host_mmio_read32(win + 0x10);
        host_iounmap(win);
        EXPECT_EQ(v.seen().size(), 2u);
    }
}

TEST_F(HostPci, DeviceControlReachesTheCommandRegister) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    // Two enables need two disables. In the command register 0x2 is memory decoding and 0x4 bus
    // mastering: 0x6 survives the first disable, and the second takes off only bus mastering and
    // leaves 0x2.
    ASSERT_EQ(host_pci_enable_device(d), 0);
    ASSERT_EQ(host_pci_enable_device(d), 0);
    EXPECT_EQ(fn->config_read(4, 2) & 0x7, 0x2u);  // memory decoding for the memory BAR
    host_pci_set_master(d);
    EXPECT_EQ(fn->config_read(4, 2) & 0x7, 0x6u);
    host_pci_disable_device(d);
    EXPECT_EQ(fn->config_read(4, 2) & 0x7, 0x6u);  // enables nest
    host_pci_disable_device(d);
    EXPECT_EQ(fn->config_read(4, 2) & 0x7, 0x2u);  // bus mastering off
    EXPECT_EQ(hostctl::pci_state(d).enable_count, 0);
    {
        qtxtest::ExpectViolations v;
        // One disable more than there were enables is reported.
        host_pci_disable_device(d);
        EXPECT_EQ(v.seen().size(), 1u);
    }

    // The claim belongs to the whole device, so a second request fails until the first is
    // released, whatever name it gives.
    EXPECT_EQ(host_pci_request_regions(d, "one"), 0);
    EXPECT_EQ(host_pci_request_regions(d, "two"), -EBUSY);
    EXPECT_TRUE(hostctl::pci_state(d).regions_claimed);
    host_pci_release_regions(d);
    EXPECT_EQ(host_pci_request_regions(d, "two"), 0);
    host_pci_release_regions(d);

    // A device starts with a 32-bit mask. A 24-bit mask is refused and the old one stays in force,
    // while a 64-bit mask is accepted.
    EXPECT_EQ(host_pci_dma_mask(d), 0xFFFFFFFFull);
    EXPECT_EQ(host_pci_set_dma_mask(d, 0x00FFFFFF), -EIO);
    EXPECT_EQ(host_pci_dma_mask(d), 0xFFFFFFFFull);
    EXPECT_EQ(host_pci_set_dma_mask(d, ~0ull), 0);
    EXPECT_EQ(host_pci_dma_mask(d), ~0ull);
}

TEST_F(HostPci, BridgesMakeBusesThatLeadBackUp) {
    ASSERT_EQ(host_pci_register_driver(1, &drv), 0);
    // Header type 1 makes the host create a bus behind the device. Vendor 0x7777 matches no row of
    // the driver's table, so in this test only the leaf is probed.
    auto rp = std::make_shared<test_function>(0x7777, 0x0001, 1);
    host_pci_dev *port = add(rp);
    host_pci_bus *below = hostctl::pci_secondary_bus(port);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(rp->config_read(0x18, 1), 0u);  // primary
    EXPECT_EQ(rp->config_read(0x19, 1), host_pci_bus_number(below));
    EXPECT_EQ(rp->config_read(0x1A, 1), host_pci_bus_number(below));
    auto sw = std::make_shared<test_function>(0x7777, 0x0002, 1);
    // Added directly rather than through add: this bridge and the leaf go away with the port above
    // them and need no removal of their own.
    host_pci_dev *swport = hostctl::pci_add_device(sw, below);
    host_pci_bus *deeper = hostctl::pci_secondary_bus(swport);
    ASSERT_NE(deeper, nullptr);
    // The subordinate number is the highest bus behind a bridge. It was the port's own secondary
    // bus at first and moves up when the switch brings a deeper one.
    EXPECT_EQ(rp->config_read(0x1A, 1), host_pci_bus_number(deeper));  // subordinate grows
    host_pci_dev *leaf = hostctl::pci_add_device(std::make_shared<test_function>(0x1234, 0x0001), deeper);

    host_pci_bus *b = host_pci_dev_bus(leaf);
    EXPECT_EQ(b, deeper);
    EXPECT_EQ(host_pci_bus_self(b), swport);
    EXPECT_EQ(host_pci_bus_parent(b), below);
    EXPECT_EQ(host_pci_bus_self(below), port);
    EXPECT_EQ(host_pci_bus_parent(below), hostctl::pci_root_bus());
    EXPECT_EQ(host_pci_bus_self(hostctl::pci_root_bus()), nullptr);
    EXPECT_EQ(host_pci_bus_parent(hostctl::pci_root_bus()), nullptr);
    EXPECT_EQ(host_pci_devfn(leaf), 0);
    EXPECT_EQ(host_pci_domain(leaf), 0);
    char name[16];
    snprintf(name, sizeof name, "0000:%02x:00.0", host_pci_bus_number(deeper));
    EXPECT_STREQ(host_pci_name(leaf), name);
    EXPECT_NE(host_pci_devfn(port) >> 3, 0);  // 00:00.0 is the host bridge's

    // Iteration by ids, with references.
    host_pci_dev *it = host_pci_get_device(0x7777, HOST_PCI_ANY_ID, nullptr);
    EXPECT_EQ(it, port);
    // Each call takes a reference on the device it returns and drops the one on the device passed
    // in. After the call that returns null nothing is held any more, so the extra put below is
    // reported.
    it = host_pci_get_device(0x7777, HOST_PCI_ANY_ID, it);
    EXPECT_EQ(it, swport);
    EXPECT_EQ(host_pci_get_device(0x7777, HOST_PCI_ANY_ID, it), nullptr);
    {
        qtxtest::ExpectViolations v;
        host_pci_dev_put(swport);  // the last call dropped it already
        EXPECT_EQ(v.seen().size(), 1u);
    }

    // Taking the port away takes everything behind it, deepest first; the bus numbers come free.
    uint8_t first = host_pci_bus_number(below);
    hostctl::pci_remove_device(port);
    auto calls = rec.all();
    // calls[0] is the leaf's probe from when it was added, and calls[1] its remove. The bridges
    // had no driver and add nothing.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].what, "remove");
    EXPECT_EQ(calls[1].dev, leaf);
    EXPECT_EQ(host_pci_get_device(0x7777, HOST_PCI_ANY_ID, nullptr), nullptr);
    host_pci_dev *again = add(std::make_shared<test_function>(0x7777, 0x0003, 1));
    EXPECT_EQ(host_pci_bus_number(hostctl::pci_secondary_bus(again)), first);
}

// ---- interrupts ----

struct irq_probe {
    // The handler runs on the interrupt thread while the test polls, so everything that either may
    // change during a run is atomic.
    std::atomic<int> calls{0};
    std::atomic<int> lower_at{0};  // the handler lowers the line on this call (0: never)
    std::atomic<int> answer{HOST_IRQ_HANDLED};
    std::atomic<int> last_irq{-1};
    // This and atomic_ctx start true and are only ever turned false, so a single call in the wrong
    // place shows at the end, however many good ones follow.
    std::atomic<bool> in_irq_thread{true};
    std::atomic<bool> atomic_ctx{true};
    std::atomic<bool> sleep{false};
    // Needed only when lower_at is used. It must be set before the line is raised.
    test_function *fn = nullptr;
};

int probe_handler(int irq, void *data) {
    auto *p = static_cast<irq_probe *>(data);
    p->last_irq = irq;
    if (std::string(host_thread_name(host_current())) != "irq") p->in_irq_thread = false;
    if (!host_in_interrupt() || !host_irqs_disabled()) p->atomic_ctx = false;
    // The host is only asked whether sleeping is allowed here; the name given turns up in the
    // violation's text.
    if (p->sleep) host_might_sleep("msleep");
    // The line is lowered before the call is counted: a test that sees the count may raise the
    // line again at once, and a late lowering would swallow that.
    int n = p->calls + 1;  // only the interrupt thread counts
    // Compares for equality, so the line goes down on exactly that call. With 0 it never does,
    // because n starts at 1.
    if (n == p->lower_at) p->fn->raise(false);
    p->calls = n;
    return p->answer;
}

// Adds a second device whose interrupt shows that the interrupt thread has been round, which lets
// a test state that something did not happen without waiting for a fixed time.
class HostIrq : public HostPci {
  protected:
    // Returns once every interrupt that was due when it started has been served at least once:
    // the interrupt thread serves due lines round-robin, so the barrier's line comes round a
    // second time only after them.
    void barrier() {
        // The device and its handler are made on first use and kept, so a test can call this
        // several times.
        if (!bar_dev) {
            bar_fn = std::make_shared<test_function>(0x5555, 0x0001);
            bar_dev = add(bar_fn);
            bar_probe.fn = bar_fn.get();
            ASSERT_EQ(host_request_irq(host_pci_irq(bar_dev), probe_handler, 0, "barrier", &bar_probe), 0);
        }
        int base = bar_probe.calls;
        // Set before the line is raised, or the handler might miss it. The count runs on from
        // earlier barriers: with base 2 the line goes down on call 4 and is ready to rise again.
        bar_probe.lower_at = base + 2;
        bar_fn->raise(true);
        ASSERT_TRUE(eventually([&] { return bar_probe.calls >= base + 2; }));
    }
    void TearDown() override {
        // The handler goes before the device, since removing a device with a handler installed is
        // reported as a violation.
        if (bar_dev) host_free_irq(host_pci_irq(bar_dev), &bar_probe);
        HostPci::TearDown();
    }
    std::shared_ptr<test_function> bar_fn;
    host_pci_dev *bar_dev = nullptr;
    irq_probe bar_probe;
};

TEST_F(HostIrq, LegacyLineIsLevelTriggeredInInterruptContext) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    int irq = host_pci_irq(d);
    // The numbers below 16 are left free for the classic interrupts.
    ASSERT_GE(irq, 16);
    EXPECT_EQ(fn->config_read(0x3C, 1), static_cast<uint32_t>(irq));  // the interrupt line register
    irq_probe p;
    p.fn = fn.get();
    // The line is raised once and the handler called three times: a level calls again for as long
    // as it is up. The barrier afterwards shows that no fourth call follows.
    p.lower_at = 3;  // the device keeps its level up for three services
    ASSERT_EQ(host_request_irq(irq, probe_handler, 0, "legacy", &p), 0);
    fn->raise(true);
    ASSERT_TRUE(eventually([&] { return p.calls >= 3; }));
    barrier();
    EXPECT_EQ(p.calls, 3);
    EXPECT_EQ(p.last_irq, irq);
    EXPECT_TRUE(p.in_irq_thread);
    EXPECT_TRUE(p.atomic_ctx);

    // The command register's interrupt-disable bit holds a raised line back until it is cleared.
    ASSERT_EQ(host_pci_write_config_word(d, 4, 0x0400), 0);
    // Since calls is 3, the next call lowers the line. The bit 0x0400 holds that call back through
    // a whole barrier, and clearing it delivers the waiting interrupt without a new raise.
    p.lower_at = 4;
    fn->raise(true);
    barrier();
    EXPECT_EQ(p.calls, 3);
    ASSERT_EQ(host_pci_write_config_word(d, 4, 0), 0);
    ASSERT_TRUE(eventually([&] { return p.calls == 4; }));

    // p is a local of the test, so its handler has to be gone before the test returns.
    host_free_irq(irq, &p);
    EXPECT_EQ(hostctl::pci_state(d).handlers, 0);
}

TEST_F(HostIrq, SleepingInAHandlerIsCaught) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    irq_probe p;
    p.fn = fn.get();
    p.lower_at = 1;
    p.sleep = true;
    // In place before the handler can run, so the report from the interrupt thread is collected as
    // expected.
    qtxtest::ExpectViolations v;
    ASSERT_EQ(host_request_irq(host_pci_irq(d), probe_handler, 0, "sleeper", &p), 0);
    fn->raise(true);
    ASSERT_TRUE(eventually([&] { return p.calls >= 1; }));
    // Returns only after a running handler has finished, so nothing more can be reported when the
    // list is read.
    host_free_irq(host_pci_irq(d), &p);
    auto seen = v.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("sleeping function called from invalid context: msleep in thread irq"), std::string::npos)
        << seen[0];
}

TEST_F(HostIrq, SharedHandlersAndWhatRequestRefuses) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    int irq = host_pci_irq(d);
    irq_probe a, b;
    // Both handlers serve the same line. a answers that the interrupt was not its own and leaves
    // the line up; b lowers it on its first call, so one interrupt gives exactly one call to each.
    a.fn = b.fn = fn.get();
    a.answer = HOST_IRQ_NONE;
    b.lower_at = 1;
    EXPECT_EQ(host_request_irq(irq, nullptr, HOST_IRQF_SHARED, "x", &a), -EINVAL);
    EXPECT_EQ(host_request_irq(9999, probe_handler, HOST_IRQF_SHARED, "x", &a), -EINVAL);
    ASSERT_EQ(host_request_irq(irq, probe_handler, HOST_IRQF_SHARED, "a", &a), 0);
    // Sharing needs the flag from both sides: a was installed with it, yet b is refused without
    // it.
    EXPECT_EQ(host_request_irq(irq, probe_handler, 0, "b", &b), -EBUSY);
    ASSERT_EQ(host_request_irq(irq, probe_handler, HOST_IRQF_SHARED, "b", &b), 0);
    EXPECT_EQ(hostctl::pci_state(d).handlers, 2);
    fn->raise(true);
    ASSERT_TRUE(eventually([&] { return b.calls >= 1; }));
    barrier();
    EXPECT_EQ(a.calls, 1);  // both handlers of the line ran for the one interrupt
    EXPECT_EQ(b.calls, 1);
    // The data pointer tells the handlers of a line apart, since both use the same function. Once
    // a is gone, freeing it again is reported.
    host_free_irq(irq, &a);
    host_free_irq(irq, &b);
    {
        qtxtest::ExpectViolations v;
        host_free_irq(irq, &a);
        EXPECT_EQ(v.seen().size(), 1u);
    }
}

// These let a test hold a handler inside its call: it sets hold_entered, spins until hold_release,
// and sets hold_done as its last act. Every test that uses them must reset them first.
std::atomic<bool> hold_entered;
std::atomic<bool> hold_release;
std::atomic<bool> hold_done;
int holding_handler(int, void *data) {
    hold_entered = true;
    while (!hold_release) host_cpu_relax();
    // The line goes down before the return, otherwise the level would call the handler again.
    static_cast<test_function *>(data)->raise(false);
    hold_done = true;
    return HOST_IRQ_HANDLED;
}

TEST_F(HostIrq, FreeIrqWaitsForTheRunningHandler) {
    hold_entered = hold_release = hold_done = false;
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    ASSERT_EQ(host_request_irq(host_pci_irq(d), holding_handler, 0, "hold", fn.get()), 0);
    fn->raise(true);
    ASSERT_TRUE(eventually([] { return hold_entered.load(); }));
    std::atomic<bool> freed{false};
    std::atomic<bool> done_when_freed{false};
    std::thread t([&] {
        host_free_irq(host_pci_irq(d), fn.get());
        // Taken right after the free returns and before freed is set, so it shows whether the
        // handler had really finished by then.
        done_when_freed = hold_done.load();
        freed = true;
    });
    // Gives the other thread time to reach its wait. The handler is held until hold_release, so a
    // correct free cannot have returned by the check, however slowly the thread starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(freed);
    hold_release = true;
    t.join();
    EXPECT_TRUE(done_when_freed);
}

// The wait a driver makes before it frees what its handler uses, the handler left installed: it
// returns only after a running handler has, at once when none runs, and a handler that waits for
// itself is caught.
TEST_F(HostIrq, SynchronizeIrqWaitsForTheRunningHandlerOnly) {
    hold_entered = hold_release = hold_done = false;
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    const int irq = host_pci_irq(d);
    // Shared, so that the second handler further down can join the same line.
    ASSERT_EQ(host_request_irq(irq, holding_handler, HOST_IRQF_SHARED, "hold", fn.get()), 0);
    fn->raise(true);
    ASSERT_TRUE(eventually([] { return hold_entered.load(); }));
    std::atomic<bool> synced{false};
    std::atomic<bool> done_when_synced{false};
    std::thread t([&] {
        host_synchronize_irq(irq);
        // Read before synced is set, so it is the handler's state at the moment the wait ended.
        done_when_synced = hold_done.load();
        synced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(synced);
    hold_release = true;
    t.join();
    EXPECT_TRUE(done_when_synced);
    EXPECT_EQ(hostctl::pci_state(d).handlers, 1) << "the handler stays installed";
    // Nothing runs now: the wait is none.
    host_synchronize_irq(irq);

    // From a handler of the same line.
    static std::atomic<int> self_calls;
    self_calls = 0;
    // A handler is a plain function pointer, so the lambda captures nothing and self_calls has to
    // be static.
    auto self = [](int line, void *data) -> int {
        host_synchronize_irq(line);
        static_cast<test_function *>(data)->raise(false);
        self_calls++;
        return HOST_IRQ_HANDLED;
    };
    {
        qtxtest::ExpectViolations v;
        ASSERT_EQ(host_request_irq(irq, self, HOST_IRQF_SHARED, "self", fn.get()), 0);
        // holding_handler is still installed and is called on this rise too; hold_release is still
        // true, so it passes straight through.
        fn->raise(true);
        ASSERT_TRUE(eventually([] { return self_calls.load() >= 1; }));
        // Both handlers were installed with the same data pointer, so each call removes one of
        // them.
        host_free_irq(irq, fn.get());
        host_free_irq(irq, fn.get());
        // It may sleep, and it would wait for itself.
        const std::vector<std::string> seen = v.seen();
        const std::string own = "synchronize_irq of irq " + std::to_string(irq) + " from its own handler";
        // Waiting from interrupt context can be reported for more than one reason, so the message
        // is looked for among all that were seen.
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string &m) { return m.find(own) != std::string::npos; }))
            << testing::PrintToString(seen);
    }
}

TEST_F(HostIrq, MsiSendsOneMessagePerRise) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042, 0, true);
    host_pci_dev *d = add(fn);
    // Kept now, because after MSI is enabled host_pci_irq returns the message's number instead.
    int legacy = host_pci_irq(d);
    EXPECT_EQ(host_pci_enable_msi(add(std::make_shared<test_function>(0x1234, 0x0043))), -EINVAL);  // no capability
    ASSERT_EQ(host_pci_enable_msi(d), 0);
    EXPECT_EQ(host_pci_enable_msi(d), -EINVAL);
    int vec = host_pci_irq(d);
    EXPECT_GE(vec, 64);
    // The host programs the capability as firmware or a kernel would: the enable bit, the address
    // 4 bytes in, and the vector as data at 0x5C, the place for 64-bit addresses.
    EXPECT_EQ(fn->config_read(0x52, 2) & 1, 1u);  // enabled in the capability
    EXPECT_EQ(fn->config_read(0x54, 4), 0xFEE00000u);
    EXPECT_EQ(fn->config_read(0x5C, 2), static_cast<uint32_t>(vec));
    EXPECT_EQ(host_request_irq(legacy, probe_handler, 0, "old", nullptr), 0);  // the line is still there
    host_free_irq(legacy, nullptr);

    irq_probe p;
    // lower_at stays 0, so the handler never lowers the line. A level-triggered interrupt would
    // keep calling it; here the count stays at 1.
    p.fn = fn.get();
    ASSERT_EQ(host_request_irq(vec, probe_handler, 0, "msi", &p), 0);
    fn->raise(true);  // a level that stays up sends one message, not a stream
    ASSERT_TRUE(eventually([&] { return p.calls >= 1; }));
    barrier();
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.last_irq, vec);
    // A new message needs a new rising edge, so the line has to fall first.
    fn->raise(false);
    fn->raise(true);
    ASSERT_TRUE(eventually([&] { return p.calls >= 2; }));
    barrier();
    EXPECT_EQ(p.calls, 2);

    {
        qtxtest::ExpectViolations v;  // the handler must go before MSI does
        host_pci_disable_msi(d);
        EXPECT_EQ(v.seen().size(), 1u);
    }
    // In spite of the report MSI is turned off: the device has its old line's number back and the
    // enable bit is clear.
    EXPECT_EQ(host_pci_irq(d), legacy);
    EXPECT_EQ(fn->config_read(0x52, 2) & 1, 0u);
    fn->raise(false);
}

TEST_F(HostIrq, RemovingADeviceWithAHandlerInstalledIsCaught) {
    auto fn = std::make_shared<test_function>(0x1234, 0x0042);
    host_pci_dev *d = add(fn);
    irq_probe p;
    ASSERT_EQ(host_request_irq(host_pci_irq(d), probe_handler, 0, "left", &p), 0);
    qtxtest::ExpectViolations v;
    // The removal is carried out even though it is reported, and the device has no interrupt
    // number afterwards.
    hostctl::pci_remove_device(d);
    ASSERT_EQ(v.seen().size(), 1u);
    EXPECT_NE(v.seen()[0].find("left the bus with a handler still installed"), std::string::npos);
    EXPECT_EQ(host_pci_irq(d), -1);
}

// ---- error recovery and shutdown ----

TEST_F(HostPci, ErrorEventsAndShutdownReachTheBoundDriver) {
    // Its vendor matches no row, so it stays without a driver. An error event for it then finds no
    // callback and gives HOST_PCI_ERS_RESULT_NONE.
    host_pci_dev *unbound = add(std::make_shared<test_function>(0x4321, 0x0001));
    ASSERT_EQ(host_pci_register_driver(1, &drv), 0);
    host_pci_dev *d = add(std::make_shared<test_function>(0x1234, 0x0001));
    EXPECT_EQ(hostctl::pci_error_detected(d, HOST_PCI_CHANNEL_FROZEN), HOST_PCI_ERS_RESULT_DISCONNECT);
    EXPECT_EQ(hostctl::pci_link_reset(d), HOST_PCI_ERS_RESULT_NEED_RESET);
    EXPECT_EQ(hostctl::pci_slot_reset(d), HOST_PCI_ERS_RESULT_NONE);  // the driver has no such callback
    EXPECT_EQ(hostctl::pci_error_detected(unbound, HOST_PCI_CHANNEL_FROZEN), HOST_PCI_ERS_RESULT_NONE);
    hostctl::pci_system_shutdown();
    auto calls = rec.all();
    // The four are probe, error, link and shutdown, all for d. The slot reset and the unbound
    // device leave no record.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].what, "error");
    EXPECT_EQ(calls[1].row, static_cast<unsigned long>(HOST_PCI_CHANNEL_FROZEN));
    EXPECT_EQ(calls[2].what, "link");
    EXPECT_EQ(calls[3].what, "shutdown");
    for (auto &c : calls) {
        EXPECT_EQ(c.dev, d);
        EXPECT_EQ(c.thread, "pci");
    }
}

int locked_probe(host_pci_dev *, const host_pci_device_id *) {
    // Left disabled on purpose when the function returns, which is what the host is to notice
    // after the callback.
    host_preempt_disable();  // as a spin lock would
    return -ENODEV;
}

TEST_F(HostPci, ACallbackReturningWithASpinLockHeldIsCaught) {
    // Changed before registration. No device is there yet, so registering returns 0 and the one
    // violation comes from the device added next.
    drv.probe = locked_probe;
    qtxtest::ExpectViolations v;
    ASSERT_EQ(host_pci_register_driver(1, &drv), 0);
    add(std::make_shared<test_function>(0x1234, 0x0001));
    ASSERT_EQ(v.seen().size(), 1u);
    EXPECT_NE(v.seen()[0].find("PCI probe of"), std::string::npos);
}

// ---- BIOS image area ----

TEST_F(HostPci, BiosAreaHoldsTheRoutingTable) {
    // Two slots of 16 bytes after a header of 32 give the size of 64 read at offset 6. The second
    // slot starts at 48 and holds its bus at byte 0, its device number at 1 and its slot number at
    // 14: 4, 0x08 and 6.
    hostctl::bios_set_slot_table({{3, 0x00, 5}, {4, 0x08, 6}}, 0xF0000);
    auto *bios = static_cast<volatile uint8_t *>(host_ioremap_nocache(HOST_BIOS_BASE, HOST_BIOS_SIZE));
    ASSERT_NE(bios, nullptr);
    volatile uint8_t *t = bios + (0xF0000 - HOST_BIOS_BASE);
    EXPECT_EQ(host_mmio_read32(t), 0x52495024u);  // "$PIR"
    EXPECT_EQ(host_mmio_read16(t + 4), 0x0100);
    EXPECT_EQ(host_mmio_read16(t + 6), 64);
    uint8_t sum = 0;
    // The sum is kept to one byte: the table's checksum is chosen so that all 64 bytes add up to a
    // multiple of 256.
    for (int i = 0; i < 64; ++i) sum = static_cast<uint8_t>(sum + host_mmio_read8(t + i));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(host_mmio_read8(t + 32 + 16 + 0), 4);
    EXPECT_EQ(host_mmio_read8(t + 32 + 16 + 1), 0x08);
    EXPECT_EQ(host_mmio_read8(t + 32 + 16 + 14), 6);
    {
        qtxtest::ExpectViolations v;
        // One byte past the last valid one, which is reported just as for a device's window.
        host_mmio_read8(bios + HOST_BIOS_SIZE);
        EXPECT_EQ(v.seen().size(), 1u);
    }
    host_iounmap(bios);

    EXPECT_EQ(host_ioremap_nocache(HOST_BIOS_BASE + 0x10000, 0x20000), nullptr);  // past the area
    // The refusal stays in force until it is lifted, which TearDown does for the tests that
    // follow.
    hostctl::bios_refuse_mapping(true);
    EXPECT_EQ(host_ioremap_nocache(HOST_BIOS_BASE, HOST_BIOS_SIZE), nullptr);
}

}  // namespace
