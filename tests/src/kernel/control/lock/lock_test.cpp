// The control lock, register and configuration-space access, the PCI Express queries, timers,
// dumps and channel claims as management processes meet them through dev/zpn<N> of a model board
// the driver brought up: the lock's effects on every pipeline in the board's register trace, the
// gate it puts on other processes, and every access checked against the space it addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adapter/led/led.h"
#include "adapter/monitor/monitor.h"
#include "board/i2c.h"
#include "board/led.h"
#include "board_control.h"
#include "host/pci.h"
#include "qtx/zpn_ioctl.h"

namespace boardctl {
namespace {

using ctltest::failed_with;
using ctltest::hex;
using qtxboard::trace_entry;
using qtxboard::window;

constexpr u32 kRegWriteThrottle = 0x94;
constexpr u32 kRegPowercutEnable = 0xC10;  // 1: write hold-off on, 2: off
constexpr u32 kCtlBase = 0x8000;            // pipeline 0's controller window in the BAR
constexpr u32 kRegFwVersion = 0x1208;

i32 pid_of(ctltest::client &c) { return std::stoi(c.ask("pid")); }

// The controller-register writes of the trace to one register, as (pipeline, value).
std::vector<std::pair<int, u64>> writes_to(qtxboard::board &m, u32 reg) {
    std::vector<std::pair<int, u64>> out;
    for (const trace_entry &e : m.trace())
        if (e.op == trace_entry::write && e.space == trace_entry::bar && e.win == window::controller && e.reg == reg)
            out.emplace_back(e.pipeline, e.value);
    return out;
}

class LockTest : public BoardControlTest {
  protected:
    // Sends the lock command from the client: "R E" and the key written back.
    static std::string lock(ctltest::client &c, u32 op, i32 key, std::string *owner) {
        EXPECT_EQ(c.ask("clear"), "0");
        EXPECT_EQ(c.ask("putw 0 " + std::to_string(op)), "0");
        EXPECT_EQ(c.ask("putw 4 " + std::to_string(static_cast<u32>(key))), "0");
        const std::string rc = c.ask("send " + hex(NEXORA_IOCTL_LOCK));
        *owner = std::to_string(static_cast<i32>(std::stoul(c.ask("word 4"))));
        return rc;
    }
    // A register access record sent from the client: "R E".
    static std::string access(ctltest::client &c, u32 code, u32 offset, u32 width, i32 key, u64 value = 0,
                              u32 count = 1) {
        EXPECT_EQ(c.ask("clear"), "0");
        EXPECT_EQ(c.ask("putw 16 " + std::to_string(offset)), "0");
        EXPECT_EQ(c.ask("putw 20 " + std::to_string(width)), "0");
        EXPECT_EQ(c.ask("putw 24 " + std::to_string(count)), "0");
        EXPECT_EQ(c.ask("putw 28 " + std::to_string(static_cast<u32>(key))), "0");
        EXPECT_EQ(c.ask("putq 32 " + std::to_string(value)), "0");
        return c.ask("send " + hex(code));
    }
};

// The first holder puts the lock's value in the write throttle of every pipeline of the board and
// turns the write hold-off off; while it holds the lock other processes get only the lock-mode
// list, its register accesses pass, another process cannot release it, and clear frees it.
TEST_F(LockTest, CycleHoldsEveryPipelinesThrottleAndGatesOtherProcesses) {
    qtxboard::plugged_board &b = plug(model(2));
    nexora_nand_device *d0 = device("zpn0"), *d1 = device("zpn1");
    ASSERT_NE(d0, nullptr);
    ASSERT_NE(d1, nullptr);
    auto a = open_client("zpn0"), other = open_client("zpn0");
    const i32 pa = pid_of(*a);
    const std::string owner_a = std::to_string(pa);
    std::string owner;

    b.model().trace_clear();
    // The key the caller writes is not the owner: its process is.
    EXPECT_EQ(lock(*a, ZPN_LOCK_ACQUIRE, 4242, &owner), "0 0");
    EXPECT_EQ(owner, owner_a);
    const auto throttle = writes_to(b.model(), kRegWriteThrottle);
    EXPECT_EQ(throttle, (std::vector<std::pair<int, u64>>{{0, 1000000}, {1, 1000000}}));
    EXPECT_EQ(writes_to(b.model(), kRegPowercutEnable), (std::vector<std::pair<int, u64>>{{0, 2}}));
    EXPECT_EQ(b.model().peek(1, window::controller, kRegWriteThrottle), 1000000u);
    EXPECT_EQ(__atomic_load_n(&d0->channel->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_THERMAL], __ATOMIC_SEQ_CST), 1000000u);
    EXPECT_EQ(__atomic_load_n(&d1->channel->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_THERMAL], __ATOMIC_SEQ_CST), 1000000u);

    // Held: a second acquire, the owner's included, is busy and names the owner.
    EXPECT_EQ(lock(*other, ZPN_LOCK_ACQUIRE, pid_of(*other), &owner), failed_with(EBUSY));
    EXPECT_EQ(owner, owner_a);
    EXPECT_EQ(lock(*a, ZPN_LOCK_ACQUIRE, pa, &owner), failed_with(EBUSY));
    EXPECT_EQ(lock(*other, ZPN_LOCK_QUERY, 0, &owner), failed_with(EBUSY));
    EXPECT_EQ(owner, owner_a);

    // The gate: the lock-mode list passes for anyone, the register accesses for the owner only,
    // even when another process writes the owner's key.
    const std::string bus = d0->bus_name;
    EXPECT_EQ(other->ask("ioctl " + hex(NEXORA_IOCTL_GET_API_VERSION)), "0 0");
    EXPECT_EQ(other->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_TIMERS)), failed_with(EINVAL));
    EXPECT_EQ(access(*other, NEXORA_IOCTL_REG_READ, kCtlBase + kRegFwVersion, ZPN_REG_WIDTH_32, pa), failed_with(EINVAL));
    EXPECT_EQ(qtxtest::log_matching(bus + ": IOCTL 0xc028682f unsupported in lock mode").size(), 1u);
    EXPECT_EQ(access(*a, NEXORA_IOCTL_REG_READ, kCtlBase + kRegFwVersion, ZPN_REG_WIDTH_32, pa), "0 0");
    EXPECT_EQ(a->ask("quad 32"), std::to_string(0x00700420));
    EXPECT_EQ(access(*a, NEXORA_IOCTL_REG_READ, kCtlBase + kRegFwVersion, ZPN_REG_WIDTH_32, pa + 1), failed_with(EINVAL));
    // The lock is the pipeline's: the other pipeline's device serves everything.
    auto on1 = open_client("zpn1");
    EXPECT_EQ(on1->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_CTRL_REGS)), "0 0");

    // Only the owner releases.
    EXPECT_EQ(lock(*other, ZPN_LOCK_RELEASE, 0, &owner), failed_with(EPERM));
    EXPECT_EQ(owner, owner_a);
    EXPECT_EQ(lock(*other, ZPN_LOCK_QUERY, 0, &owner), failed_with(EBUSY));
    b.model().trace_clear();
    EXPECT_EQ(lock(*a, ZPN_LOCK_RELEASE, 0, &owner), "0 0");
    EXPECT_EQ(owner, "-1");
    EXPECT_EQ(writes_to(b.model(), kRegPowercutEnable), (std::vector<std::pair<int, u64>>{{0, 1}}));
    EXPECT_EQ(other->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_CTRL_REGS)), "0 0");
    // Without a holder a release is refused and leaves the lock free.
    EXPECT_EQ(lock(*a, ZPN_LOCK_RELEASE, 0, &owner), failed_with(EINVAL));
    EXPECT_EQ(lock(*a, ZPN_LOCK_QUERY, 0, &owner), "0 0");
    EXPECT_EQ(__atomic_load_n(&d0->channel->ctl_lock_count, __ATOMIC_SEQ_CST), 0);

    // Clear is every process's way out.
    EXPECT_EQ(lock(*other, ZPN_LOCK_ACQUIRE, 0, &owner), "0 0");
    EXPECT_EQ(owner, std::to_string(pid_of(*other)));
    EXPECT_EQ(lock(*a, ZPN_LOCK_CLEAR, 0, &owner), "0 0");
    EXPECT_EQ(owner, "-1");
    EXPECT_EQ(lock(*other, ZPN_LOCK_QUERY, 0, &owner), "0 0");
    // An operation the lock does not know changes nothing and copies nothing back.
    EXPECT_EQ(lock(*a, 7, 99, &owner), failed_with(EINVAL));
    EXPECT_EQ(owner, "99");
}

// A lock whose owner has ended is taken over by the next acquire, with a message.
TEST_F(LockTest, ADeadOwnersLockIsTakenOver) {
    plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    auto a = open_client("zpn0");
    auto b = open_client("zpn0");
    const i32 pa = pid_of(*a);
    std::string owner;
    ASSERT_EQ(lock(*a, ZPN_LOCK_ACQUIRE, pa, &owner), "0 0");
    a.reset();  // killed and reaped
    EXPECT_EQ(lock(*b, ZPN_LOCK_ACQUIRE, 0, &owner), "0 0");
    EXPECT_EQ(owner, std::to_string(pid_of(*b)));
    EXPECT_EQ(qtxtest::log_matching("zpn0: control lock of process " + std::to_string(pa) +
                                    " taken over: the process no longer runs")
                  .size(),
              1u);
    // The new owner's accesses pass, and it releases.
    EXPECT_EQ(access(*b, NEXORA_IOCTL_REG_READ, kCtlBase + kRegFwVersion, ZPN_REG_WIDTH_32, pid_of(*b)), "0 0");
    EXPECT_EQ(lock(*b, ZPN_LOCK_RELEASE, 0, &owner), "0 0");
}

// Register reads and writes land in the BAR at the offset asked, in their width; an access that
// would reach past the BAR, or is not aligned to its width, is refused and copies nothing back.
TEST_F(LockTest, RegisterAccessInAndOutOfTheBar) {
    qtxboard::plugged_board &b = plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    auto c = open_client("zpn0");
    const i32 key = pid_of(*c);
    host_pci_dev *pci = b.pci();
    const u64 bar_len = host_pci_resource_end(pci, 5) - host_pci_resource_start(pci, 5) + 1;

    // Writes: the value lands in the register the model decodes.
    EXPECT_EQ(access(*c, NEXORA_IOCTL_REG_WRITE, kCtlBase + kRegWriteThrottle, ZPN_REG_WIDTH_32, key, 0xABCD00001234ull),
              "0 0");
    EXPECT_EQ(b.model().peek(0, window::controller, kRegWriteThrottle), 0x1234u) << "the low 32 bits";
    EXPECT_EQ(access(*c, NEXORA_IOCTL_REG_READ, kCtlBase + kRegWriteThrottle, ZPN_REG_WIDTH_32, key), "0 0");
    EXPECT_EQ(c->ask("quad 32"), std::to_string(0x1234));

    const struct {
        const char *name;
        u64 offset;
        u32 width;
        bool ok;
    } cases[] = {
        {"the last word", bar_len - 4, ZPN_REG_WIDTH_32, true},
        {"the last double word", bar_len - 8, ZPN_REG_WIDTH_64, true},
        {"a word past the end", bar_len, ZPN_REG_WIDTH_32, false},
        {"a double word over the end", bar_len - 4, ZPN_REG_WIDTH_64, false},
        {"an offset that wraps", 0xFFFFFFFCull, ZPN_REG_WIDTH_64, false},
        {"a byte width", kCtlBase + kRegFwVersion, 0, false},
        {"a width of 1", kCtlBase + kRegFwVersion, 1, false},
        {"a width of 4", kCtlBase + kRegFwVersion, 4, false},
        {"a word not aligned", kCtlBase + kRegFwVersion + 2, ZPN_REG_WIDTH_32, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        for (u32 code : {NEXORA_IOCTL_REG_READ, NEXORA_IOCTL_REG_WRITE}) {
            const std::string rc = access(*c, code, static_cast<u32>(k.offset), k.width, key, 0x5555);
            EXPECT_EQ(rc, k.ok ? "0 0" : failed_with(EINVAL)) << hex(code);
            if (!k.ok) {
                EXPECT_EQ(c->ask("quad 32"), std::to_string(0x5555)) << "nothing copied back";
            }
        }
    }
    EXPECT_EQ(b.model().errors(), std::vector<std::string>{});
}

// Configuration-space access of the adapter by width, bounded by the 4,096-byte space; the count
// says whether the access happened.
TEST_F(LockTest, ConfigurationAccessInAndOutOfTheSpace) {
    qtxboard::plugged_board &b = plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    auto c = open_client("zpn0");
    const u32 vendor_device = b.model().config_peek(0, 4);
    const struct {
        const char *name;
        u32 offset, width;
        std::string rc;
        std::string count;
        u64 value;  // read back into the low bytes of the value
    } reads[] = {
        {"vendor word", 0, ZPN_CFG_WIDTH_16, "0 0", "1", vendor_device & 0xFFFFu},
        {"device byte", 2, ZPN_CFG_WIDTH_8, "0 0", "1", (vendor_device >> 16) & 0xFFu},
        {"identity dword", 0, ZPN_CFG_WIDTH_32, "0 0", "1", vendor_device},
        {"the last dword", 4092, ZPN_CFG_WIDTH_32, "0 0", "1", b.model().config_peek(4092, 4)},
        {"a dword over the end", 4094, ZPN_CFG_WIDTH_32, failed_with(EINVAL), "0", 0},
        {"past the end", 4096, ZPN_CFG_WIDTH_8, failed_with(EINVAL), "0", 0},
        {"an offset that wraps", 0xFFFFFFFFu, ZPN_CFG_WIDTH_16, failed_with(EINVAL), "0", 0},
        {"width 3", 0, 3, failed_with(EINVAL), "0", 0},
    };
    for (const auto &k : reads) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(access(*c, NEXORA_IOCTL_PCI_CONFIG_READ, k.offset, k.width, 0), k.rc);
        EXPECT_EQ(c->ask("word 24"), k.count);
        EXPECT_EQ(c->ask("quad 32"), std::to_string(k.value));
    }
    // A count other than 1 is refused before anything, and nothing is copied back.
    EXPECT_EQ(access(*c, NEXORA_IOCTL_PCI_CONFIG_READ, 0, ZPN_CFG_WIDTH_16, 0, 0, 2), failed_with(EINVAL));
    EXPECT_EQ(c->ask("word 24"), "2");
    // A write reaches the board's configuration space (the interrupt line is writable).
    EXPECT_EQ(access(*c, NEXORA_IOCTL_PCI_CONFIG_WRITE, 0x3C, ZPN_CFG_WIDTH_8, 0, 0x5A), "0 0");
    EXPECT_EQ(c->ask("word 24"), "1");
    EXPECT_EQ(b.model().config_peek(0x3C, 1), 0x5Au);
    EXPECT_EQ(access(*c, NEXORA_IOCTL_PCI_CONFIG_WRITE, 4095, ZPN_CFG_WIDTH_16, 0, 0x5A), failed_with(EINVAL));
    EXPECT_EQ(c->ask("word 24"), "0");
}

// The link figures of the adapter and of the port above it as the model's topology has them: a
// single-pipeline board sits on a root port, a dual-pipeline board behind its switch, whose
// upstream port is the one reported. The error bits are the ports' Device Status bits.
TEST_F(LockTest, PcieLinkFiguresFromTheModelsTopology) {
    qtxboard::plugged_board &single = plug(model(1));
    qtxboard::plugged_board &dual = plug(model(2));
    ASSERT_NE(device("zpn0"), nullptr);
    ASSERT_NE(device("zpn1"), nullptr);

    const struct {
        const char *name;
        const char *dev;
        host_pci_dev *board, *port;
        u32 port_vendor, port_device, port_slot_mw;
    } cases[] = {
        // The root port leads to a slot whose capabilities give no power limit.
        {"single", "zpn0", single.pci(), single.root_port(), 0x1e58, 0x0a01, 0},
        // The switch's upstream port has no slot: its device capabilities give 25 W.
        {"dual", "zpn1", dual.pci(), dual.switch_upstream(), 0x10b5, 0x7e01, 25000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = open_client(k.dev);
        zpn_pcie_link want{};
        want.bus = host_pci_bus_number(host_pci_dev_bus(k.board));
        want.device = host_pci_devfn(k.board) >> 3;
        want.function = host_pci_devfn(k.board) & 7;
        // 5 GT/s (speed code 2) on four lanes, trained at both; the board's own 25 W limit.
        want.adapter = {0, 2, 4, 2, 4, 25000};
        want.upstream_found = 1;
        want.upstream_id.bus = host_pci_bus_number(host_pci_dev_bus(k.port));
        want.upstream_id.device = host_pci_devfn(k.port) >> 3;
        want.upstream_id.function = host_pci_devfn(k.port) & 7;
        want.upstream_id.vendor_id = k.port_vendor;
        want.upstream_id.device_id = k.port_device;
        want.upstream_id.subsys_vendor_id = host_pci_subsystem_vendor(k.port);
        want.upstream_id.subsys_device_id = host_pci_subsystem_device(k.port);
        want.upstream = {0, 2, 4, 2, 4, k.port_slot_mw};
        zpn_pcie_link in;
        memset(&in, 0xCC, sizeof in);  // the record is cleared first
        put(*c, in);
        EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_PCIE_LINK)), "0 0");
        EXPECT_EQ(c->ask("bytes 0 104"), hex_of(want));
    }

    // Error bits: the board's and its upstream port's (write-one-to-clear bits, raised by poking).
    single.model().config_poke(qtxboard::kBoardPcieCap + qtxboard::kPcieDevStatus, 2, 0x9);
    single.root_port_model().config_poke(qtxboard::kBridgePcieCap + qtxboard::kPcieDevStatus, 2, 0x6);
    auto c = open_client("zpn0");
    zpn_pcie_errors want{};
    want.bus = host_pci_bus_number(host_pci_dev_bus(single.pci()));
    want.device = host_pci_devfn(single.pci()) >> 3;
    want.function = host_pci_devfn(single.pci()) & 7;
    want.adapter_errors = 0x9;
    want.upstream_errors = 0x6;
    want.upstream_found = 1;
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_PCIE_ERRORS)), "0 0");
    EXPECT_EQ(c->ask("bytes 0 48"), hex_of(want));

    // A capability list that loops ends the walk after 2,048 steps: the queries are refused.
    single.model().config_poke(0xF0, 2, 0xF005);  // a capability whose next pointer is itself
    single.model().config_poke(0x34, 1, 0xF0);
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_PCIE_LINK)), failed_with(ENOTTY));
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_PCIE_ERRORS)), failed_with(ENOTTY));
    char bdf[16];
    snprintf(bdf, sizeof bdf, "%02x:%02x.%02x", want.bus, want.device, want.function);
    EXPECT_EQ(qtxtest::log_matching(std::string(bdf) + ": Cannot read PCIe capabilities for device, off 0xF0, cnt 0").size(),
              2u);
}

// The dump command's levels and the lines each puts in the kernel log.
TEST_F(LockTest, DumpLevelsLogTheirLines) {
    plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    auto c = open_client("zpn0");
    const std::string state = "zpn0: Firmware version 7.1.32", config = "zpn0: Dumping PCIe configuration space:",
                      counters = "zpn0: Aggregate Count 0:";
    const struct {
        u32 level;
        std::string rc;
        bool state, counters;
    } cases[] = {
        {0, "0 0", true, false},
        {1, "0 0", true, false},
        {2, "0 0", false, true},
        {3, "0 0", true, true},
        {4, failed_with(EINVAL), false, false},
        {5, failed_with(EINVAL), false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.level);
        hostctl::log_clear();
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_DUMP_STATE) + " 0 " + std::to_string(k.level)), k.rc);
        EXPECT_EQ(qtxtest::log_matching(state).size(), k.state ? 1u : 0u);
        EXPECT_EQ(qtxtest::log_matching(config).size(), k.state ? 1u : 0u);
        EXPECT_EQ(qtxtest::log_matching(counters).size(), k.counters ? 1u : 0u);
    }
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_DUMP_STATE)), failed_with(EFAULT));
}

// Bank timers convert with the controller clock in 64 bits; the write op puts the fixed throttle
// values in and later restores what they replaced; a clock of 0 is refused.
TEST_F(LockTest, TimersConvertWithTheControllerClock) {
    qtxboard::board_desc desc = model(1);
    desc.controller_clock_hz = 250000000;
    qtxboard::plugged_board &b = plug(desc);
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->channel->ident.ctl_clock_hz, 250000000u);
    qtxboard::board &m = b.model();
    auto c = open_client("zpn0");
    m.poke(0, window::controller, 0x1048, 0x80058003u);  // bit 31, high field 5, bit 15, low field 3
    m.poke(0, window::controller, 0x104C, 3);            // 12 ns
    m.poke(0, window::controller, 0x1050, 0xFFFFFFFFu);  // 17.2 s: more than the word holds

    EXPECT_EQ(c->ask("clear"), "0");
    EXPECT_EQ(c->ask("putw 8 1"), "0");
    EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_TIMERS)), "0 0");
    EXPECT_EQ(c->ask("bytes 2 6"), "030005000101");
    EXPECT_EQ(c->ask("word 16"), "12");
    EXPECT_EQ(c->ask("word 20"), std::to_string(0xFFFFFFFFu));
    EXPECT_EQ(c->ask("word 24"), "0") << "the model has two banks";

    const u32 regs[] = {0xA0, 0x90, 0x94, 0x98};
    const u32 before[] = {11, 22, 33, 44};
    for (u32 i = 0; i < 4; i++) m.poke(0, window::controller, regs[i], before[i]);
    EXPECT_EQ(c->ask("putw 8 0"), "0");
    EXPECT_EQ(c->ask("putw 12 1"), "0");
    EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_TIMERS)), "0 0");
    EXPECT_EQ(m.peek(0, window::controller, 0xA0), 1u);
    EXPECT_EQ(m.peek(0, window::controller, 0x90), 1u);
    EXPECT_EQ(m.peek(0, window::controller, 0x94), 1u);
    EXPECT_EQ(m.peek(0, window::controller, 0x98), 125000u) << "500 us of the clock";
    EXPECT_EQ(m.peek(0, window::controller, 0x1048), 0x80058003u) << "written back from the record's fields";
    EXPECT_EQ(c->ask("putw 12 0"), "0");
    EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_TIMERS)), "0 0");
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(m.peek(0, window::controller, regs[i]), before[i]) << hex(regs[i]);

    EXPECT_EQ(c->ask("putw 8 2"), "0");
    EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_TIMERS)), failed_with(EINVAL));
    const u32 clock = dev->channel->ident.ctl_clock_hz;
    __atomic_store_n(&dev->channel->ident.ctl_clock_hz, 0u, __ATOMIC_SEQ_CST);
    EXPECT_EQ(c->ask("putw 8 1"), "0");
    EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_TIMERS)), failed_with(EINVAL));
    __atomic_store_n(&dev->channel->ident.ctl_clock_hz, clock, __ATOMIC_SEQ_CST);
}

// The fixed controller registers: the write throttle and register 0x98 written only when given,
// the status registers reported only when the status word says they mean something.
TEST_F(LockTest, FixedControllerRegisters) {
    qtxboard::plugged_board &b = plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    qtxboard::board &m = b.model();
    auto c = open_client("zpn0");
    m.poke(0, window::controller, 0x94, 5);
    m.poke(0, window::controller, 0x98, 6);
    const struct {
        u32 throttle, reg98, want94, want98;
    } sets[] = {{0, 0, 5, 6}, {7, 0, 7, 6}, {0, 9, 7, 9}, {3, 4, 3, 4}};
    for (const auto &k : sets) {
        m.trace_clear();
        EXPECT_EQ(c->ask("clear"), "0");
        EXPECT_EQ(c->ask("putw 0 " + std::to_string(k.throttle)), "0");
        EXPECT_EQ(c->ask("putw 4 " + std::to_string(k.reg98)), "0");
        EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_SET_CTRL_REGS)), "0 0");
        EXPECT_EQ(m.peek(0, window::controller, 0x94), k.want94);
        EXPECT_EQ(m.peek(0, window::controller, 0x98), k.want98);
        EXPECT_EQ(writes_to(m, 0x94).size() + writes_to(m, 0x98).size(), (k.throttle != 0) + (k.reg98 != 0u));
    }
    m.poke(0, window::controller, 0x510, 0x12345);
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_CTRL_REGS)), "0 0");
    EXPECT_EQ(c->ask("bytes 0 16"), "03000000000000004523000000000000");

    const struct {
        u32 status;
        std::string want;
    } statuses[] = {
        {0x00001234, "34120000" + std::string(16, '0') + "55000000"},
        {0xCAFECAFE, "fecafeca" + std::string(16, '0') + "55000000"},
        {0x80000001, std::string(32, '0')},
    };
    m.poke(0, window::controller, 0x1268, 0x55);
    for (const auto &k : statuses) {
        m.poke(0, window::controller, 0x1258, k.status);
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_CTRL_STATUS)), "0 0");
        EXPECT_EQ(c->ask("bytes 0 16"), k.want) << hex(k.status);
    }
}

// Claims count users of a channel and are refused while it is held exclusively; a release without
// a claim is refused; the shutdown resets a channel nobody uses and refuses one in use.
TEST_F(LockTest, ClaimsAndShutdown) {
    plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    nexora_channel *chan = dev->channel;
    auto c = open_client("zpn0");
    auto cmd = [&](u32 code, u32 index) { return c->ask("ioctl " + hex(code) + " 0 " + std::to_string(index)); };

    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_CLAIM, 1), failed_with(EINVAL));
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_RELEASE, 1), failed_with(EINVAL));
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_SHUTDOWN, 1), failed_with(EINVAL));
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_CLAIM, 0), "0 0");
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_CLAIM, 0), "0 0");
    auto claims = [&] {
        nexora_mutex_lock(&chan->claim_lock);
        const u32 n = chan->claim_count;
        nexora_mutex_unlock(&chan->claim_lock);
        return n;
    };
    EXPECT_EQ(claims(), 2u);
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_SHUTDOWN, 0), failed_with(EBUSY)) << "claimed";
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_RELEASE, 0), "0 0");
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_RELEASE, 0), "0 0");
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_RELEASE, 0), failed_with(EINVAL)) << "no claim left";
    EXPECT_EQ(claims(), 0u);

    // An exclusive holder keeps claims out.
    int holder = 0;
    nexora_mutex_lock(&chan->claim_lock);
    chan->claim_holder = &holder;
    nexora_mutex_unlock(&chan->claim_lock);
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_CLAIM, 0), failed_with(EBUSY));
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_SHUTDOWN, 0), failed_with(EBUSY));
    nexora_mutex_lock(&chan->claim_lock);
    chan->claim_holder = nullptr;
    nexora_mutex_unlock(&chan->claim_lock);

    // Nobody uses it: it is drained, reset and runs again.
    hostctl::log_clear();
    EXPECT_EQ(cmd(NEXORA_IOCTL_CHANNEL_SHUTDOWN, 0), "0 0");
    EXPECT_EQ(__atomic_load_n(&chan->chan_state.state, __ATOMIC_SEQ_CST), (u32)NEXORA_CHANNEL_RUNNING);
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_FW_VERSION)), "0 0");
}

}  // namespace
}  // namespace boardctl

namespace boardctl {
namespace {

// The bank enable mask disables the pad groups of the pads it names and answers with what the
// controller then reports disabled; the ECC mode reprograms the correction registers.
TEST_F(LockTest, BankMaskAndEccMode) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    qtxboard::board &m = b.model();
    auto c = open_client("zpn0");
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_BANK_MAP)), "0 0");
    EXPECT_EQ(c->ask("bytes 0 60"), std::string(120, '0')) << "every pad group enabled";

    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_SET_BANK_MASK) + " 0 1"), "0 0");  // pad 0
    EXPECT_EQ(m.peek(0, window::controller, 0x1038) & 1u, 0u) << "pad 0's group is disabled";
    const std::string answered = c->ask("bytes 0 60");
    EXPECT_EQ(answered.substr(0, 2), "0f") << "the whole group of four pads reads back disabled";
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_BANK_MAP)), "0 0");
    EXPECT_EQ(c->ask("bytes 0 60"), answered);

    const u32 hw = dev->channel->geom.ecc_hw_correction;
    ASSERT_GT(hw, 0u);
    const struct {
        u32 mode, hw_correction, word;
    } cases[] = {{hw - 1, 0, 0xe000000a}, {hw, 1, 0xe000000a}, {hw + 1, 1, 0xe0000008}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode);
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_SET_ECC_MODE) + " 0 " + std::to_string(k.mode)), "0 0");
        EXPECT_EQ(m.peek(0, window::controller, 0x420), k.hw_correction);
        EXPECT_EQ(m.peek(0, window::controller, 0x500), k.word);
    }
}

}  // namespace
}  // namespace boardctl

namespace boardctl {
namespace {

// The LED query reports what the board's LED controller shows: each LED's value decoded from the
// controller's selector (LED 0 wired the other way round for off and on), the second blink rate
// reported as the first, the blink figures of LEDs 1-3, and the caller's last two bytes kept.
TEST_F(LockTest, TheLedQueryReportsWhatTheBoardShows) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    // The board monitor's LED tick would show the board's own activity in between.
    qtx_smp_thread_stop(dev->channel);
    auto c = open_client("zpn0");
    const struct {
        const char *what;
        u8 level_a, level_b;
        bool fault;
    } cases[] = {{"fault", 0, 0, true}, {"writing", 117, 0, false}, {"reading", 0, 240, false}, {"idle", 0, 0, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        qtx_led_set(dev->channel, k.level_a, k.level_b, k.fault);
        const u8 sel = b.model().i2c().led_register(qtxboard::kLedRegSelect);
        u8 shown[4];
        for (int led = 0; led < 4; led++) {
            const u8 code = qtxboard::led_code(sel, led);
            shown[led] = led == 0 && code <= 1 ? (code == 1 ? 0 : 1) : code;
        }
        EXPECT_EQ(c->ask("clear"), "0");
        EXPECT_EQ(c->ask("put 22 a5c3"), "0");
        EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_LEDS)), "0 0");
        for (int led = 0; led < 4; led++)
            EXPECT_EQ(c->ask("word " + std::to_string(4 * led)), std::to_string(shown[led] == 3 ? 2 : shown[led]))
                << "LED " << led;
        static const char *const kDuty[] = {"00", "ff", "60", "20"};
        std::string blink;
        for (int led = 1; led < 4; led++) blink += std::string("32") + kDuty[shown[led]];
        EXPECT_EQ(c->ask("bytes 16 6"), blink);
        EXPECT_EQ(c->ask("bytes 22 2"), "a5c3") << "the caller's bytes are left as passed";
    }
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_QUERY_LEDS)), failed_with(EFAULT));
}

}  // namespace
}  // namespace boardctl
