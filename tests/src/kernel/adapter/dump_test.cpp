// The diagnostic dumps on a channel brought up on a model board: the full dump's sections in
// order, the firmware identity, the bank counters, the software state and the configuration
// space; a channel whose bus enumeration was lost or that has no device; the dump command's
// levels; the request dump; and the dumps the channel's failure paths write: a failing channel,
// a failure queued during bring-up, a poisoned packet and a data magic mismatch no read owns.
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "adapter/dump/dump.h"
#include "board_channel.h"
#include "channel/fail.h"

namespace {

using namespace chanboard;
using qtxboard::window;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;

// The result is cut at 511 characters, because snprintf is bounded by the buffer. An expected line
// longer than that would be compared in shortened form.
std::string fmt(const char *f, auto... args) {
    char buf[512];
    snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// The log lines from the first that contains `from` on.
std::vector<std::string> lines_from(const std::string &from) {
    std::vector<std::string> all = log_matching("");
    size_t i = 0;
    while (i < all.size() && all[i].find(from) == std::string::npos) i++;
    // If no line contains the text, i stops at the log's size and the result is empty, so callers
    // must check the size before they loop over it. The matching line itself is included, at index
    // 0.
    return {all.begin() + (long)i, all.end()};
}

// Counts lines and not occurrences: a line that contains the needle twice still adds one.
size_t count_of(const std::vector<std::string> &lines, const std::string &needle) {
    size_t n = 0;
    for (const auto &l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// Fixture for the dump tests. A channel fresh from init() still defers its failures, so tests that
// expect an immediate effect call end_deferral() first, while the test of queued failures relies
// on the deferral still being in force.
class DumpTest : public BoardChannelTest {
  protected:
    // Failures take effect at once, as after the worker start.
    static void end_deferral(nexora_channel *chan) { __atomic_fetch_and(&chan->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST); }
    // Reads four bytes straight from the board model, so the expected rows do not depend on the
    // code that writes the dump.
    static u32 config(BoardChannel &b, u32 at) { return b.model().config_peek(at, 4); }
};

// The sections of the full dump and a line of each that shows where it is.
const char *const kSections[] = {
    "<3>qtxerr zpn0: the reason",
    "<6>qtxinf zpn0: Firmware version 7.1.32 110000 (0x700420 0xcafecafe)",
    "<6>qtxinf zpn0: Platform version 0 ",
    "<6>qtxinf zpn0: Firmware VCS version 110000 [0x1adb0]",
    "<6>qtxinf zpn0: Firmware VCS uid 0x",
    "<6>qtxinf zpn0: PCIE Link: 0x",
    "<6>qtxinf zpn0: MSI adr hi: 0x",
    "<6>qtxinf zpn0: trn_shim_rx: 0x",
    "<6>qtxinf zpn0: Powercut ",
    "<6>qtxinf zpn0: Brownout ",
    "<6>qtxinf zpn0: Nand Ctl: bus_status: 0x",
    "<6>qtxinf zpn0: Nand Ctl: bank_arb_status: 0x",
    "<6>qtxinf zpn0: NAND timing: ",
    "<6>qtxinf zpn0: tPROG: 0x",
    "<6>qtxinf zpn0: nand_mode: 0x",
    "<6>qtxinf zpn0: WQ: 0x",
    "<6>qtxinf zpn0: P completions: complete ",
    "<6>qtxinf zpn0: PQ: 0x",
    "<6>qtxinf zpn0: AS mask status: 0x",
    "<6>qtxinf zpn0: previous cmd: 0x",
    "<6>qtxinf zpn0: bank0: complete HW ",
    "<6>qtxinf zpn0: bank0 status: 0x",
    "<6>qtxinf zpn0: cmd fifo bank3 status: 0x",
    "<6>qtxinf zpn0: fast_comp: 0x",
    "<6>qtxinf zpn0: jf_check: 0x",
    "<6>qtxinf zpn0: address queue bank0 status: 0x",
    "<6>qtxinf zpn0: interrupt status: 0x",
    "<6>qtxinf zpn0: CMD/CMPL queue: status 0x",
    "<6>qtxinf zpn0: CMPL queue: write address 0x",
    "<6>qtxinf zpn0: DMA WRITE s2c capabilities: 0x",
    "<6>qtxinf zpn0: DMA READ c2s descriptor overflow: ",
    "<6>qtxinf zpn0: SEU csr: 0x",
    "<6>qtxinf zpn0: e_offset: 0x",
    "<6>qtxinf zpn0: completed RBER reports: ",
    "<6>qtxinf zpn0: == software status 0x",
    "<6>qtxinf zpn0: total jf errors: 0",
    "<6>qtxinf zpn0: command_tags:",
    "<6>qtxinf zpn0: nand_last_addr_b:",
    "<6>qtxinf zpn0: append_point:  65535:",
    "<6>qtxinf zpn0: flush_sequence=",
    "<6>qtxinf zpn0: flushes reserved 0:",
    "<6>qtxinf zpn0: flushes pending completion 0:",
    "<6>qtxinf Max resources: 462 ",
    "<6>qtxinf Resources: 0 ",
    " requests total inserted: ",
    "<6>qtxinf zpn0: HCQ:",
    "<6>qtxinf zpn0:   -8: ",
    "<6>qtxinf PCI Status Counters",
    "<6>qtxinf time (sec)          :",
    "<6>qtxinf zpn0: Dumping PCIe configuration space:",
    "<6>qtxinf zpn0: 0x0000: 0x",
};

// Checks the full dump twice over: first that a known line of each section appears in the right
// order, then that the repeating sections have the right number of lines. A new section, resource
// or counter row means changing both kSections and the counts here.
TEST_F(DumpTest, FullDumpWritesEverySectionInOrder) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    // The second argument picks the level of the header line: 1 writes the reason as an error, as
    // here, while 0 writes it as information, as the test of the lost enumeration expects.
    pellark_dump_adapter_state(c, 1, "the reason", 1);
    // The entries are only landmarks. The dump has far more lines than this list, so further lines
    // may stand between two neighbours as long as the order holds.
    EXPECT_TRUE(log_has_in_order({std::begin(kSections), std::end(kSections)}));
    const std::vector<std::string> dump = lines_from("the reason");
    // This guards the loop below. Had the header been missing, lines_from() would have returned an
    // empty vector and the loop would have passed without checking a line.
    ASSERT_GT(dump.size(), 200u);
    // The header is the one error line; the rest is information.
    for (size_t i = 1; i < dump.size(); i++) EXPECT_EQ(dump[i].rfind("<6>qtxinf ", 0), 0u) << dump[i];
    // 30 resources with their maxima, then their counts; 10 request types; 8 command ring entries.
    EXPECT_EQ(count_of(dump, "<6>qtxinf Max resources: "), 30u);
    EXPECT_EQ(count_of(dump, "<6>qtxinf Resources: "), 30u);
    EXPECT_EQ(count_of(dump, " requests total inserted: "), 10u);
    // One ring line gives the offset from -1 to -8, the register and the value in hex, and the
    // same value again as a signed decimal, hence the optional minus sign.
    const std::regex hcq(R"(<6>qtxinf zpn0: +-[1-8]: [0-9a-f]{8} <- [0-9a-f]{8} \( *-?[0-9]+\))");
    size_t entries = 0;
    for (const auto &l : dump) entries += std::regex_search(l, hcq);
    EXPECT_EQ(entries, 8u);
    // The command ring's newest entry is the first shown.
    const qtx_cmd_ring_entry &e = c->rings->cmd[(c->rings->producer + QTX_CMD_RING_ENTRIES - 1) % QTX_CMD_RING_ENTRIES];
    // The producer is the next slot to be written, so the newest entry lies one before it. Adding
    // the ring size before the modulo keeps the index in range: with the producer at 0 it gives
    // the last slot. The value is printed twice, so a word of 0xffffffff would read ffffffff and
    // then -1.
    EXPECT_EQ(count_of(dump, fmt("zpn0:   -1: %08x <- %08x (%10d)", e.reg, e.value, (int)e.value)), 1u);
    // 13 PCI status counter rows: name, total, three snapshots (none taken yet are zero) and now.
    const std::regex row(R"(<6>qtxinf .+: *-?[0-9]+(, *-?[0-9]+){4})");
    size_t rows = 0;
    // The pattern wants a number followed by four more, each after a comma. It is searched for
    // within the line, so another dump line of the same shape would be counted too and upset the
    // 13.
    for (const auto &l : dump) rows += std::regex_search(l, row);
    EXPECT_EQ(rows, 13u);
    // The flush queues and the bank counters of an idle channel show nothing outstanding.
    EXPECT_EQ(count_of(dump, "PENDING"), 0u);
    // The message is evaluated only when the expectation fails, which means the list has an entry,
    // so front() is not called on an empty list.
    EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
}

// Derives each expected row from the model's own configuration space and checks that it is present
// exactly once or not at all. The rows checked run past the dump's last one, 0x170, so that rows
// beyond it are tested for absence.
TEST_F(DumpTest, ConfigurationSpaceRowsOfZerosAndPastTheEndAreLeftOut) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    pellark_dump_adapter_state(b.chan(), 0, nullptr, 0);
    for (u32 r = 0; r < 0x200; r += 0x10) {
        const u32 w[4] = {config(b, r), config(b, r + 4), config(b, r + 8), config(b, r + 12)};
        // A row is shown when at least one of its four words is nonzero: words 0, 0, 0, 1 combine
        // to 1 and are shown, four zeros combine to 0 and are left out. Above 0x170 the content
        // does not matter.
        const bool shown = r <= 0x170 && (w[0] | w[1] | w[2] | w[3]);
        const std::string line = fmt("<6>qtxinf zpn0: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x", r, w[0], w[1], w[2], w[3]);
        EXPECT_EQ(log_matching(line).size(), shown ? 1u : 0u) << line;
        // The check above only rules out the row with exactly these values. This one looks for the
        // offset alone, so an all-zero row may not appear with other values either.
        if (!(w[0] | w[1] | w[2] | w[3])) {
            EXPECT_TRUE(log_matching(fmt("zpn0: 0x%04x: ", r)).empty());
        }
    }
    EXPECT_TRUE(log_matching("zpn0: 0x0180: ").empty());
}

// Runs the identity dump alone and compares its whole output line by line for each register value,
// so an added, missing or reordered line fails the test.
TEST_F(DumpTest, FirmwareIdentityFollowsTheRevisionRegister) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    auto &m = b.model();
    m.poke(0, window::controller, 0x1224, 3);
    // Five consecutive words hold 0x10 to 0x14. The uid is printed with the last word first, so
    // the expected string starts with 00000014 and ends with 00000010.
    for (u32 i = 0; i < 5; i++) m.poke(0, window::controller, 0x1210 + 4 * i, 0x10 + i);
    // Two register values are replaced: 0xCAFECAFE is shown as 110000 and 105900 as 210000.
    // Otherwise bit 31 means out of sync, bit 30 means uncommitted changes and the low 30 bits are
    // the revision, so 0xC0000007 gives revision 7 with both complaints. 0xCAFECAFE has both top
    // bits set as well but must not be called poisoned, so the replacement takes precedence over
    // the flags.
    const struct {
        u32 reg;
        u32 revision;
        std::vector<std::string> poisoned;
    } cases[] = {
        {0xCAFECAFEu, 110000, {}},
        {105900, 210000, {}},
        {123456, 123456, {}},
        {0x80000007u, 7, {"Firmware POISONED", "    * Repository out of sync"}},
        {0x40000007u, 7, {"Firmware POISONED", "    * Uncommitted source changes"}},
        {0xC0000007u, 7, {"Firmware POISONED", "    * Repository out of sync", "    * Uncommitted source changes"}},
    };
    for (const auto &k : cases) {
        m.poke(0, window::controller, 0xD0, k.reg);
        // Clearing per case leaves only this call's lines in the log, which the exact count below
        // depends on.
        hostctl::log_clear();
        pellark_dump_fw_version(b.chan());
        std::vector<std::string> want = {
            fmt("<6>qtxinf zpn0: Firmware version 7.1.32 %u (0x700420 0x%x)", k.revision & 0x3FFFFFFFu, k.reg),
            "<6>qtxinf zpn0: Platform version 3 "};
        // The poison lines come between the platform version and the VCS lines, with the heading
        // first and then one line for each flag set.
        for (const auto &p : k.poisoned) want.push_back("<6>qtxinf zpn0: " + p);
        want.push_back("<6>qtxinf zpn0: Firmware VCS version 110000 [0x1adb0]");
        want.push_back("<6>qtxinf zpn0: Firmware VCS uid 0x00000014000000130000001200000011" "00000010");
        const std::vector<std::string> got = log_matching("");
        // An ASSERT, because the loop below indexes both vectors with the same i and would run
        // past the end of a shorter log.
        ASSERT_EQ(got.size(), want.size()) << k.reg;
        // rfind with position 0 can only match at the start of the line, so this is a prefix test.
        // Text after the expected part, such as what follows the platform version, is left open.
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i] << " / " << want[i];
        EXPECT_EQ(log_matching("POISONED").size(), k.poisoned.empty() ? 0u : 1u);
    }
}

// Sets one bank with equal software counters and one with unequal ones, then checks which line
// carries the pending mark. The eight-bank board also brings out registers that the dump writes
// only for such channels.
TEST_F(DumpTest, BankCountersArePendingOnlyWhileTheyDiffer) {
    BoardChannel b(model_board(8, 7));
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    ASSERT_EQ(c->geom.banks, 8u);
    c->nand.bank[0].issued = c->nand.bank[0].completed = 5;
    c->nand.bank[1].issued = 7;
    c->nand.bank[1].completed = 5;
    // Each bank has one 32-bit word from 0x200 on, so bank 1 is at 0x204. The low half is the
    // completed count and the high half the submitted count: 3 << 16 | 2 is printed as complete HW
    // 2 and submitted HW 3.
    b.model().poke(0, window::controller, 0x200 + 4, 3u << 16 | 2u);
    // Bank 0's hardware word is left as bring-up made it, so the expected line is built from what
    // the model holds and not from a constant.
    const u32 hw0 = b.model().peek(0, window::controller, 0x200);
    pellark_dump_adapter_state(c, 0, nullptr, 1);
    EXPECT_EQ(log_matching(fmt("<6>qtxinf zpn0: bank0: complete HW %u SW 5 submitted HW %u SW 5", hw0 & 0xFFFFu, hw0 >> 16)).size(), 1u);
    EXPECT_TRUE(log_matching("bank0: complete HW 0 SW 5 submitted HW 0 SW 5 ***PENDING***").empty());
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: bank1: complete HW 2 SW 5 submitted HW 3 SW 7 ***PENDING***").size(), 1u);
    // Eight banks: eight of each per-bank line and the registers only such channels have.
    const std::vector<std::string> dump = log_matching("");
    EXPECT_EQ(count_of(dump, ": complete HW "), 8u);
    EXPECT_EQ(count_of(dump, " status_st2: 0x"), 8u);
    EXPECT_EQ(count_of(dump, "zpn0: Nand Ctl: bank_arb_status9: 0x"), 1u);
    EXPECT_EQ(count_of(dump, "zpn0: data queue bank7 status: 0x"), 1u);
    EXPECT_EQ(count_of(dump, "zpn0: address queue bank7 status: 0x"), 1u);
    // The decoders' fields come from the bank's register.
    b.model().poke(0, window::controller, 0x760, 0xAB | 1u << 8 | 3u << 12 | 9u << 17);
    hostctl::log_clear();
    pellark_dump_adapter_state(c, 0, nullptr, 0);
    // The poked word is 0x001231ab. Its low byte 0xAB is printed as 171, bit 8 gives bank_rtr=1,
    // the 3 placed at bit 12 is bank_cmd and the 9 placed at bit 17 is bank_cmd_cnt. Two log lines
    // decode the same word, and both start with it in hex.
    EXPECT_EQ(log_matching(fmt("zpn0: bank1 status: 0x%08x nand_statusR=171 bank_rtr=1 cmd_async_full=0 cmd_async_empty=0",
                               0xAB | 1u << 8 | 3u << 12 | 9u << 17))
                  .size(),
              1u);
    EXPECT_EQ(log_matching("zpn0: bank1 status: 0x001231ab bank_latch=0 bank_cmd=3 bank_cmd_cnt=9").size(), 1u);
}

// Sets chosen status bits and a hand-made flush ring, and expects the bits by name and the ring
// split into its three queues. Both are put back at the end, before the channel is taken down.
TEST_F(DumpTest, SoftwareStateNamesTheStatusBitsAndTheFlushQueues) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    const u32 sw = b.sw();
    // Not every name stands for a set bit: smp_worker_exited is also printed for a status of 0, as
    // the test of a channel without device shows. The bits left over from bring-up therefore have
    // to be cleared for the expected text to hold.
    b.clear_sw(QTX_SW_MONITOR_RUNNING | QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_COMPLETION);
    b.set_sw(QTX_SW_WORKER_EXITED | QTX_SW_NEEDS_ISSUE);
    // Two records programmed, one waiting for its program, one open.
    qtx_flush_state *fs = c->flush;
    for (u32 i = 0; i < 4; i++) {
        fs->rec[i].leb = (u16)(10 + i);
        fs->rec[i].page = (u16)i;
        fs->rec[i].length = 4096;
        fs->rec[i].bank = 1;
        fs->rec[i].tag = 20 + i;
        fs->rec[i].sequence = 30 + i;
    }
    // The four indices cut the ring into half-open ranges: records 0 and 1 from oldest to
    // next_program await completion, record 2 up to open_boundary awaits its request, and record 3
    // up to producer is reserved. Each index must not exceed the next. In the summary line the
    // number in brackets is the sequence of the record at that index, so the unused slot 4 shows
    // 0.
    fs->oldest = 0, fs->next_program = 2, fs->open_boundary = 3, fs->producer = 4, fs->sequence = 33;
    pellark_dump_sw_state(c, 1);
    const u32 now = b.sw();
    EXPECT_EQ(log_matching(fmt("<6>qtxinf zpn0: == software status 0x%x  worker1_exited smp_worker_exited needs_issue==", now))
                  .size(),
              1u);
    // The queues are written from the newest to the oldest, and within a queue the newest record
    // also comes first: index 1 before index 0.
    EXPECT_TRUE(log_has_in_order({
        "zpn0: flush_sequence=33 flush_reserved=4(0) flush_needed=3(33) flush_requested=2(32) flush_completed=0(30) max=128",
        "zpn0: flushes reserved 1:",
        "zpn0:    13:3(4096) failed=0 completed=0 bank=1 tag=23 seq=33 index=3",
        "zpn0: flushes pending request 1:",
        "zpn0:    12:2(4096) failed=0 completed=0 bank=1 tag=22 seq=32 index=2",
        "zpn0: flushes pending completion 2:",
        "zpn0:    11:1(4096) failed=0 completed=0 bank=1 tag=21 seq=31 index=1",
        "zpn0:    10:0(4096) failed=0 completed=0 bank=1 tag=20 seq=30 index=0",
    }));
    // Without the lock flag the flush queues are left out.
    hostctl::log_clear();
    pellark_dump_sw_state(c, 0);
    EXPECT_TRUE(log_matching("flush_sequence=").empty());
    EXPECT_EQ(log_matching("zpn0: HCQ:").size(), 1u);
    fs->oldest = fs->next_program = fs->open_boundary = fs->producer = 0;
    fs->sequence = 0;
    // Setting bits only adds them, so everything is cleared first. Together the two calls bring
    // back exactly the saved status.
    b.clear_sw(~0u);
    b.set_sw(sw);
}

// With the enumeration lost, sections read from device registers must be missing, while the
// software state, the command ring, the status counters and the configuration space are still
// written.
TEST_F(DumpTest, LostBusEnumerationLeavesTheRegistersOut) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    b.worker()->bus_enum_check = 0;
    pellark_dump_adapter_state(b.chan(), 0, "lost", 1);
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: lost").size(), 1u);
    for (const char *absent : {"Firmware version", "PCIE Link", "Nand Ctl", "bank0 status", "DMA WRITE", "SEU csr"})
        EXPECT_TRUE(log_matching(absent).empty()) << absent;
    EXPECT_TRUE(log_has_in_order({"zpn0: == software status", "zpn0: HCQ:", "<6>qtxinf PCI Status Counters",
                                  "zpn0: Dumping PCIe configuration space:", "zpn0: 0x0000: "}));
    // Put back before the channel goes out of scope, so that teardown sees the device as present
    // again.
    b.worker()->bus_enum_check = 1;
}

TEST_F(DumpTest, AChannelWithoutDeviceIsNamedAsSuch) {
    nexora_channel bare{};
    pellark_dump_adapter_state(&bare, 1, "no device", 1);
    EXPECT_EQ(log_matching("<3>qtxerr zpn??: no device").size(), 1u);
    EXPECT_EQ(log_matching("<6>qtxinf zpn??: == software status 0x0  smp_worker_exited==").size(), 1u);
    EXPECT_EQ(log_matching("<6>qtxinf zpn??: append_point:  65535:0 ").size(), 1u);
    EXPECT_EQ(log_matching("<6>qtxinf zpn??: HCQ:").size(), 1u);
    EXPECT_TRUE(log_matching("PCIE Link").empty());
    EXPECT_TRUE(log_matching("zpn??: 0x0000:").empty());
}

// The dump command's levels: 0 or bit 0 the full dump, bit 1 the PCIe error counters.
TEST_F(DumpTest, DumpCommandLevels) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    // First-generation counters at 0x104 and 0x108.
    b.model().config_poke(0x104, 4, 0x80000000u | 4u << 24 | 0x020105u);
    // The first word is 0x84020105: its bytes from the lowest are 5, 1 and 2, the 4 placed at bit
    // 24 is the device status and bit 31 is the reset flag. In the second word the low bytes are
    // 1, 2 and 3, and the top byte 0x0A has bits 25 and 27 set, which read as LINK UPR and clock
    // lock.
    b.model().config_poke(0x108, 4, 0x0A030201u);
    // Level 3 asks for both parts. Level 4 has neither known bit and is refused with -EINVAL
    // before either part is written.
    const struct {
        u32 levels;
        int rc;
        bool state, counters;
    } cases[] = {
        {0, 0, true, false}, {1, 0, true, false}, {2, 0, false, true}, {3, 0, true, true}, {4, -EINVAL, false, false},
    };
    for (const auto &k : cases) {
        hostctl::log_clear();
        EXPECT_EQ(qtx_dump_state_levels(b.chan(), k.levels), k.rc) << k.levels;
        EXPECT_EQ(!log_matching("zpn0: == software status").empty(), k.state) << k.levels;
        EXPECT_EQ(!log_matching("zpn0: Firmware version").empty(), k.state) << k.levels;
        EXPECT_EQ(!log_matching("zpn0: Aggregate Count 0").empty(), k.counters) << k.levels;
    }
    hostctl::log_clear();
    qtx_pcie_counters_dump(b.chan());
    EXPECT_TRUE(log_has_in_order({
        "zpn0: Aggregate Count 0: 0x84020105",
        "zpn0:   clock lock count: 5",
        "zpn0:   pll lock count: 1",
        "zpn0:   link up count: 2",
        "zpn0:   device status: 0x4",
        "zpn0:   bar got reset: 1",
        "zpn0: Aggregate Count 1: 0x0a030201",
        "zpn0:   replay TLP: 1",
        "zpn0:   naked TLP: 2",
        "zpn0:   malformed TLP: 3",
        "zpn0:   trn_lnk_up_n: 0",
        "zpn0:   LINK UPR: 1",
        "zpn0:   pll lock: 0",
        "zpn0:   clock lock: 1",
    }));
    // Second-generation controllers keep them at 0x14C and 0x150, with flags in place of the
    // device status.
    b.chan()->second_gen = 1;
    b.model().config_poke(0x14C, 4, 0x22000000u | 0x030201u);
    // The first word's top byte 0x22 sets bits 25 and 29, shown as ecrc error and poisoned tlp.
    // The second word has another layout here too: its bytes from the lowest are replay rollover
    // 3, replay timeout 2 and bad dllp count 1.
    b.model().config_poke(0x150, 4, 0x00010203u);
    hostctl::log_clear();
    qtx_pcie_counters_dump(b.chan());
    EXPECT_TRUE(log_has_in_order({"zpn0: Aggregate Count 0: 0x22030201", "zpn0:   clock lock count: 1",
                                  "zpn0:   unsupported request: 0", "zpn0:   ecrc error: 1", "zpn0:   malformed tlp: 0",
                                  "zpn0:   flow control proto error: 0", "zpn0:   poisoned tlp: 1", "zpn0:   fatal error: 0",
                                  "zpn0:   bar got reset: 0", "zpn0: Aggregate Count 1: 0x00010203",
                                  "zpn0:   replay rollover: 3", "zpn0:   replay timeout: 2", "zpn0:   bad dllp count: 1"}));
    EXPECT_TRUE(log_matching("device status").empty());
    b.chan()->second_gen = 0;
    // Level 1 is valid, so it is the null channel that causes the refusal.
    EXPECT_EQ(qtx_dump_state_levels(nullptr, 1), -EINVAL);
}

// Builds a chain of two requests by hand, gives the head windows on both sides of the completion
// counters, and checks which are marked pending. The counters are then moved to turn two of the
// marks around.
TEST_F(DumpTest, RequestDumpShowsChainPositionAndOutstandingWindows) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    pellark_request *head = nullptr;
    ASSERT_NE(qtx_request_get_chain(c, 0, &head), nullptr);
    // Passing the same head again adds to the chain that the first call began. The dump shows this
    // as subs(1) for the head and subs(0) for the tail.
    pellark_request *tail = qtx_request_get_chain(c, 0, &head);
    ASSERT_NE(tail, nullptr);
    head->head = tail->head = head;
    head->flags |= QTX_REQF_HEAD;
    tail->flags |= QTX_REQF_TAIL;
    // Bank 1's commands 3 to 6 against a bank that completed 4 of them; bank 0's are done.
    head->bank_first[0] = 1, head->bank_end[0] = 2;
    head->bank_first[1] = 3, head->bank_end[1] = 6;
    // A bank's window is done once its completed count reaches the window's end: bank 0 has 2 of 2
    // and is plain, bank 1 has 4 of 6 and is marked.
    c->nand.bank[0].completed = 2;
    c->nand.bank[1].completed = 4;
    // Read descriptors 2 to 4 done, packetizer words 1 to 5 of which 3 done, the reports up
    // to 3 of which the first came.
    head->win_cmd_done = {2, 4};
    head->win_packetizer = {1, 5};
    // The report window counts differently from the other two. With the end at 3, a counter of 2
    // is enough to finish it, while the descriptor window ending at 4 is still pending at 3.
    head->win_report = {1, 3};
    c->intr->cmd_counter = 4;
    c->intr->packetizer_counter = 3;
    c->intr->report_counter = 1;
    head->merge_head = head;
    // The contiguous size is summed over the merged requests: 4096 from the head and 512 from the
    // tail give 4608.
    head->merge_next = tail;
    head->length = 4096;
    tail->length = 512;
    tail->merge_head = head;
    pellark_dump_request(head, "pfx");
    EXPECT_TRUE(log_has_in_order({
        "<6>qtxinf pfx    head first subs(1)",
        fmt("<6>qtxinf pfx  contiguous_head = %p contiguous_next = %p.", (void *)head, (void *)tail),
        "<6>qtxinf pfx  contiguous read size = 4608.",
        "<6>qtxinf pfx    commands  (1-2,3-6**Pending**,0-0,0-0,0-0,0-0,0-0,0-0)",
        "<6>qtxinf pfx    DMA writes(0-0)",
        "<6>qtxinf pfx    DMA reads (2-4)",
        "<6>qtxinf pfx    P completions(1-5)**pending**",
        "<6>qtxinf pfx    DP completions(0-0)",
        "<6>qtxinf pfx    flushes   (0)",
        "<6>qtxinf pfx    JF chunks(0-0)",
        "<6>qtxinf pfx    RB reports(1-3)**pending**",
        "<6>qtxinf pfx    IOC bufs ebo: -1 ebf: -1 ebi: 0x0",
        "<6>qtxinf pfx    AGC 0.",
    }));
    EXPECT_TRUE(log_matching("retry state").empty());
    // The expected text above would also be found in a line that goes on with the pending mark, so
    // the mark's absence needs a check of its own.
    EXPECT_TRUE(log_matching("DMA reads (2-4)**pending**").empty());
    // The last report come, the reads' descriptors not all done.
    c->intr->report_counter = 2;
    c->intr->cmd_counter = 3;
    hostctl::log_clear();
    pellark_dump_request(head, "pfx");
    EXPECT_EQ(log_matching("<6>qtxinf pfx    RB reports(1-3)").size(), 1u);
    EXPECT_TRUE(log_matching("RB reports(1-3)**pending**").empty());
    EXPECT_EQ(log_matching("<6>qtxinf pfx    DMA reads (2-4)**pending**").size(), 1u);
    hostctl::log_clear();
    pellark_dump_request(tail, "pfx");
    EXPECT_EQ(log_matching("<6>qtxinf pfx    tail last subs(0)").size(), 1u);
    // The tail belongs to the head's merge, and its own dump gives 0, which is neither its 512
    // bytes nor the total of 4608.
    EXPECT_EQ(log_matching("<6>qtxinf pfx  contiguous read size = 0.").size(), 1u);
    // The merge links were set by hand and are removed before the chain is given back through its
    // head.
    head->merge_head = head->merge_next = tail->merge_head = nullptr;
    qtx_request_put_list(head);
}

// ---- the failure paths ----

TEST_F(DumpTest, AChannelFailedAtOnceIsDumpedAndAQueuedOneOnlyLogged) {
    {
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        // Without this the failure would only be queued, and neither the state nor the log would
        // change yet.
        end_deferral(b.chan());
        qtx_chan_fail_now(b.chan(), 1);
        EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
        EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: Failing channel.", "<6>qtxinf zpn0: Firmware version",
                                      "<6>qtxinf zpn0: == software status", "<6>qtxinf zpn0: flush_sequence=",
                                      "<6>qtxinf zpn0: Dumping PCIe configuration space:"}));
        // Once bad, nothing more is dumped.
        hostctl::log_clear();
        // The channel is already bad, so a second failure must leave the log empty, without even
        // the failing line.
        qtx_chan_fail_now(b.chan(), 1);
        EXPECT_TRUE(log_matching("").empty());
    }
    // The first channel's dump is still in the log and would break the check below that no
    // software status was written.
    hostctl::log_clear();
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    end_deferral(b.chan());
    qtx_chan_fail(b.chan());
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing channel.").size(), 1u);
    EXPECT_TRUE(log_matching("software status").empty());
}

// While failures are deferred a request to fail is only recorded. Ending the deferral carries it
// out, and the flag given with the request decides whether a dump comes with it.
TEST_F(DumpTest, AFailureQueuedDuringBringUpIsDumpedWithItsReasonAtItsEnd) {
    const struct {
        int immediate;
        bool dumped;
    } cases[] = {{1, true}, {0, false}};
    for (const auto &k : cases) {
        hostctl::log_clear();
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        ASSERT_TRUE(b.chan()->fail_ctl & QTX_FAIL_DEFER);
        qtx_chan_fail_now(b.chan(), k.immediate);
        EXPECT_TRUE(log_matching("software status").empty()) << "queued, not carried out";
        // The result 1 tells that a failure was waiting. The channel goes bad within this call,
        // not at the time of the request.
        EXPECT_EQ(qtx_chan_fail_deferral_end(b.chan()), 1);
        EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
        const std::string reason = "<3>qtxerr zpn0: Failing Channel due to error interrupt during initialization.";
        EXPECT_EQ(log_matching(reason).size(), k.dumped ? 1u : 0u);
        EXPECT_EQ(log_matching("zpn0: == software status").size(), k.dumped ? 1u : 0u);
        EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing channel.").size(), 1u);
        if (k.dumped) {
            // The order is the reverse of an immediate failure: here the dump comes first and the
            // failing line after it.
            EXPECT_TRUE(log_has_in_order({reason, "zpn0: == software status", "zpn0: Failing channel."}));
        }
    }
}

TEST_F(DumpTest, AMagicMismatchNoReadOwnsIsDumpedBeforeTheChannelFails) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    end_deferral(b.chan());
    // Depacketizer command 5, packet 2 of its word: no read in flight owns it.
    b.model().post(0, 44 | 2u << 8 | 5u << 16, {0x11, 0x22, 0x33, 0x44});
    // The rounds are limited, so a channel that does not go bad ends in a failed expectation and
    // not in an endless loop.
    for (int i = 0; i < 50 && b.state() != NEXORA_CHANNEL_BAD; i++) qtx_chan_service(b.chan());
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    // The posted word is taken apart into type 44, cycle 2 from bit 8 and tag 5 from bit 16. Of
    // the four data words the last two are the expected magic and the first two the received one,
    // each pair printed with its second word first, hence 44:33 and 22:11.
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: magic mismatch tag 5 slipped by us -  magic expected: 44:33 received: 22:11 cycle: 2",
                                  "<6>qtxinf zpn0: Firmware version", "<6>qtxinf zpn0: == software status",
                                  "<6>qtxinf zpn0: flush_sequence=", "<6>qtxinf zpn0: Dumping PCIe configuration space:",
                                  "<3>qtxerr zpn0: Failing channel."}));
    // The dump has no header of its own, and the failure that follows is not dumped again.
    EXPECT_EQ(log_matching("zpn0: == software status").size(), 1u);
}

// Unlike the magic mismatch, this path writes the software state twice: once under the poison
// reason and once more after the failing line.
TEST_F(DumpTest, APoisonedPacketIsDumpedWithItsReason) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    end_deferral(b.chan());
    b.model().post(0, 96);
    for (int i = 0; i < 50 && b.state() != NEXORA_CHANNEL_BAD; i++) qtx_chan_service(b.chan());
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: Poison Pkt detected from host...channel shutdown",
                                  "<6>qtxinf zpn0: == software status", "<3>qtxerr zpn0: Failing channel.",
                                  "<6>qtxinf zpn0: == software status"}));
}

}  // namespace
