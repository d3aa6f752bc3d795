// The data-device info tree of a device attached over a formatted model board, read and written
// as the status utility and management programs reach it: through the host's files under
// proc/nexora/qtx/<device>. Every node's text against the store's own figures, the request
// statistics and their interval base, the tunables taking and refusing writes, readings that
// change nothing the store keeps, the persistent-trim figures, and the directory's life from
// attach to detach.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "attach_fixture.h"
#include "control/ddinfo/ddinfo.h"
#include "ctl/hostctl_fs.h"
#include "store/io/discard.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// Splits on newlines, dropping them. A text that ends in a newline gives no empty last element,
// and an empty text gives an empty vector, so size() counts the lines a node printed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Splits on runs of whitespace, so column padding makes no difference. Tests that care about exact
// widths must compare the raw line instead.
std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// Tests here call attach_with_traffic() first, or format() and attach() themselves, and then use
// the node helpers. The helpers need an attached device because dir() takes its name from
// device().
class DataDeviceInfoTest : public FormattedTest {
  protected:
    // The order matters: the host file tree has to be running at root_ before the device and block
    // layers start, since they publish their directories in it. A failed ASSERT leaves SetUp
    // early; gtest then skips the test body but still runs TearDown.
    void SetUp() override {
        FormattedTest::SetUp();
        char tmpl[] = "/tmp/qtx-ddinfo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The canonical path resolves symbolic links, so root_ stays one fixed absolute path even
        // where /tmp is itself a link.
        root_ = std::filesystem::canonical(tmpl).string();
        std::string error;
        ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
        // The device layer with its info root and host files, and the block layer's "qtx".
        ASSERT_EQ(init_qtx_dev(), 0);
        ASSERT_EQ(init_qtx_blk(), 0);
        ASSERT_NE(qtx_blk_info_dir(), nullptr);
    }
    // Undoes SetUp in reverse. A device that a test left attached goes first, while the layers it
    // is published through still exist; then the block layer, the device layer, the host files and
    // finally the directory. The board is tested before device() because SetUp or a test may have
    // stopped before there was one.
    void TearDown() override {
        if (board_ && device()) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        cleanup_qtx_blk();
        cleanup_qtx_dev();
        hostctl::fs_stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        FormattedTest::TearDown();
    }

    // A formatted board with its device attached, exported, and a few writes and reads done.
    void attach_with_traffic() {
        // Exporting is what makes the device's directory appear, so the flag is needed for every
        // node read that follows. The traffic is fixed because tests count on it: two writes of 16
        // + 8 = 24 blocks and one read of 4.
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
        ASSERT_NE(device(), nullptr);
        ASSERT_EQ(write(0, 16), 0);
        ASSERT_EQ(write(100, 8), 0);
        dbuf b(4 * kSector);
        qtx_device *d = device();
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, 0, 4, b.p); }), 0);
    }

    // Goes by the name of the attached device, so it cannot be used after a detach; a test that
    // looks then has to spell the path out.
    std::string dir() { return root_ + "/proc/nexora/qtx/" + device()->name; }
    std::string path(const std::string &node) { return dir() + "/" + node; }
    // A node that cannot be opened records a failure and reads as an empty string, so the test
    // goes on. An existing but empty node also gives "", without a failure.
    std::string read(const std::string &node) {
        std::ifstream in(path(node));
        EXPECT_TRUE(in.good()) << node;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // stoull stops at the newline after the digits. Text that does not start with a number makes
    // it throw, which gtest reports as a failure of the test.
    u64 number(const std::string &node) { return std::stoull(read(node)); }
    // A write of the text through the node's file: 0 or the errno of the open or the write.
    int write_node(const std::string &node, const std::string &text) {
        // Opened without O_CREAT, so a misspelt node comes back as an errno instead of making a
        // new file.
        const int fd = open(path(node).c_str(), O_WRONLY);
        if (fd < 0) return errno;
        // The global qualifier is needed: inside the fixture, plain write is the helper that
        // writes blocks to the device.
        const ssize_t n = ::write(fd, text.data(), text.size());
        // errno is saved before close, which could overwrite it.
        const int err = n < 0 ? errno : 0;
        close(fd);
        return err;
    }

    qtx_log *dl() { return &device()->log; }

    std::string root_;
};

TEST_F(DataDeviceInfoTest, EveryNodeReadsTheDevicesFigures) {
    attach_with_traffic();
    qtx_device *d = device();
    qtx_log *l = dl();

    EXPECT_EQ(read("data_device"), std::string(pipeline()->name) + ":0\n");
    EXPECT_EQ(number("discard/enable"), static_cast<u64>(enable_discard));
    EXPECT_EQ(number("discard/count"), 0u);
    EXPECT_EQ(number("discard/sectors"), 0u);
    EXPECT_EQ(read("discard/phys_usage"), std::to_string(qtx_mdtree_sum_subtrees(d->mdtree)) + "\n");
    EXPECT_TRUE(std::filesystem::exists(path("lrbtree/stats")));
    EXPECT_TRUE(std::filesystem::is_directory(path("SCSI"))) << "the logical unit's nodes go into the device's directory";

    // Reads: 1 of 4 blocks; writes: 2 of 24 blocks (and whatever the store wrote of its own).
    const std::string stats = read("request_stats");
    // The groups are reads in 1 to 3 and writes in 4 to 6: requests, requests done, bytes. The
    // fourth figure of each half is a literal 0 in the pattern, and the three spaces between the
    // halves are part of the format.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stats, m, std::regex(R"((\d+) (\d+) (\d+) 0   (\d+) (\d+) (\d+) 0\n)"))) << stats;
    EXPECT_EQ(std::stoull(m[1]), d->stats.reads);
    EXPECT_EQ(std::stoull(m[2]), d->stats.reads) << "every read is done";
    EXPECT_EQ(std::stoull(m[3]), d->stats.bytes_read);
    EXPECT_EQ(std::stoull(m[4]), d->stats.writes);
    EXPECT_EQ(std::stoull(m[6]), d->stats.bytes_written);
    // Lower bounds only, since the store may add requests of its own to the 24 blocks written by
    // the test.
    EXPECT_GE(d->stats.reads, 1u);
    EXPECT_GE(d->stats.bytes_written, 24u * kSector);

    // The log's directory.
    const std::string ld = l->name;
    EXPECT_EQ(number(ld + "/used_lebs"), l->ring_count);
    EXPECT_EQ(number(ld + "/free_lebs"), l->erased_count);
    EXPECT_EQ(number(ld + "/total_lebs"), l->ring_count + l->erased_count);
    const u32 P = l->sizes.packet_size, S = l->sizes.sector_size;
    EXPECT_EQ(read(ld + "/stats_static"), std::to_string(P) + " " + std::to_string(S) + " " + std::to_string(P - S) + "\n");
    EXPECT_EQ(read(ld + "/leb_stats_hdr"), "");
    EXPECT_EQ(number(ld + "/prealloc_unused"), qtx_mblk_cache_stats(l));

    const std::vector<std::string> st = lines_of(read(ld + "/stats"));
    ASSERT_EQ(st.size(), 2u);
    const std::vector<std::string> f = fields_of(st[0]);
    ASSERT_EQ(f.size(), 9u) << st[0];
    EXPECT_EQ(f[0], "0.1");
    EXPECT_EQ(std::stoull(f[1]), l->ring_packets + l->erased_packets);
    EXPECT_EQ(std::stoull(f[3]), l->ring_packets);
    EXPECT_GE(std::stoull(f[4]), l->erased_packets) << "the erased packets and the append LEB's room";
    EXPECT_EQ(f[6], "0") << "the marks are what was written";
    EXPECT_GT(std::stoull(f[7]), 0u) << "packets written over the window";
    EXPECT_TRUE(std::regex_match(st[1], std::regex(R"(groomEB \d+ state \d+ flags 0x[0-9a-f]+\.)"))) << st[1];
    // The whole line is rebuilt from the log's live fields. The flags need snprintf because
    // std::to_string prints decimal only.
    EXPECT_EQ(st[1], "groomEB " + std::to_string(l->groom_leb) + " state " + std::to_string(l->state.state) +
                         " flags 0x" + [&] {
                             char b[16];
                             snprintf(b, sizeof b, "%x", l->flags);
                             return std::string(b);
                         }() + ".");

    // One line per LEB of the window by number, and the ring's LEBs in log order.
    const std::regex full(R"(0\.1 +(\d+) +(\d+)( +\d+){12} +[01])");
    // Two row shapes: a LEB of unknown function prints dashes, any other prints 16 fields. In the
    // full row field 0 is "0.1", field 1 the LEB, field 2 the sequence, fields 3 to 14 the twelve
    // repeated numbers and field 15 a 0 or 1. The checks below index by that count. Both patterns
    // capture the LEB number as group 1.
    const std::regex dashes(R"( *(\d+) ----- ----- -------- -------- -------- -------- ---------- ---------- ----- ----------)");
    const std::vector<std::string> by_number = lines_of(read(ld + "/leb_stats"));
    ASSERT_EQ(by_number.size(), l->leb_count);
    for (u32 i = 0; i < l->leb_count; i++) {
        // Row i belongs to LEB first_leb + i; the window need not start at LEB 0.
        const u32 leb = l->first_leb + i;
        std::smatch lm;
        if (qtx_leb_func_state(&l->lebs[leb]) == QTX_LEB_FUNC_UNKNOWN) {
            ASSERT_TRUE(std::regex_match(by_number[i], lm, dashes)) << by_number[i];
        } else {
            ASSERT_TRUE(std::regex_match(by_number[i], lm, full)) << by_number[i];
            const std::vector<std::string> lf = fields_of(by_number[i]);
            EXPECT_EQ(std::stoull(lf[2]), l->lebs[leb].sequence) << by_number[i];
            EXPECT_EQ(std::stoul(lf[13]), qtx_leb_func_state(&l->lebs[leb])) << by_number[i];
            EXPECT_EQ(std::stoul(lf[14]), l->lebs[leb].valid) << by_number[i];
            EXPECT_EQ(std::stoull(lf[10]), qtx_log_leb_written(l, static_cast<u16>(leb))) << by_number[i];
        }
        // Serves both branches, as group 1 is the LEB number in either pattern.
        EXPECT_EQ(std::stoul(lm[1]), leb);
    }
    const std::vector<std::string> by_seq = lines_of(read(ld + "/leb_stats_by_seq"));
    ASSERT_EQ(by_seq.size(), l->ring_count);
    // Follows the ring's own links beside the listing: each row must name the LEB reached so far.
    // After ring_count rows the chain must have ended, so a listing that is too short or out of
    // order fails.
    u16 at = l->head;
    for (const std::string &line : by_seq) {
        EXPECT_EQ(std::stoul(fields_of(line)[1]), at) << line;
        at = l->lebs[at].next;
    }
    EXPECT_EQ(at, QTX_LEB_NONE);

    for (const char *node : {"groomer/internals", "groomer/stats", "groomer/state", "groomer/effectiveness",
                             "groomer/low-water-delta", "groomer/max-vbm-ranges"})
        EXPECT_TRUE(std::filesystem::exists(path(ld + "/" + node))) << node;
    EXPECT_TRUE(std::filesystem::is_directory(path(ld + "/scanner")));
    EXPECT_FALSE(std::filesystem::exists(path(ld + "/ptrim_stats"))) << "a log without persistent trim keeps no such data";
}

// With persistent trim the log's LEBs are listed by the time of their newest validity-bitmap
// note, and the writer's mid mark sits in the middle of the ring, its "<===" on the first LEB
// that is not older than the mark.
TEST_F(DataDeviceInfoTest, PtrimStatsListTheNoteTimesAndTheMidMark) {
    // Has to be set before attach_with_traffic(), which does the formatting; the options have no
    // effect on a log already formatted.
    format_options = [](qtx_format_request &r) {
        r.fast_rescan = 1;
        r.persistent_trim = 1;
    };
    attach_with_traffic();
    qtx_log *l = dl();
    l->gc->idle_groom_rate = 0;
    // Reads the count under leb_lock, because the store's own threads can change the ring while
    // the test is writing.
    const auto ring = [&] {
        nexora_spin_lock(&l->leb_lock);
        const u32 n = l->ring_count;
        nexora_spin_unlock(&l->leb_lock);
        return n;
    };
    // Six LEBs and more in the ring: the mid mark is away from both ends.
    for (u32 gen = 2; ring() < 6; gen++) {
        // Bounds the loop, so a ring that stays short fails the test instead of hanging it.
        ASSERT_LT(gen, 5000u) << "the ring grows";
        // Rewrites the same 64 blocks with a new generation each time. The log takes every rewrite
        // as new packets, so the ring grows although the device holds no more data.
        ASSERT_EQ(write(400, 64, gen), 0);
    }

    // The store's own account, taken under its lock: ring order from the head, each LEB's
    // sequence and note time, and the writer's cursor and target.
    struct view {
        // Two ways of indexing: order is by ring position, while sequence and time are by LEB
        // number. A ring position must go through order first, as in sequence[order[mid]].
        std::vector<u16> order;
        std::vector<u64> sequence, time;  // by LEB number
        u32 cursor_index;
        u16 cursor_leb;
        u64 target;
        bool operator==(const view &) const = default;
    };
    // Copies everything under one hold of leb_lock, so the parts belong to the same moment. The
    // walk ends at the first link that is not a LEB number below lebs, and the size test stops it
    // even if the links formed a loop.
    const auto account = [&] {
        view v;
        const u32 lebs = l->channel->geom.num_erase_blocks & 0xFFFFu;
        nexora_spin_lock(&l->leb_lock);
        for (u16 at = l->head; at < lebs && v.order.size() <= lebs; at = l->lebs[at].next) v.order.push_back(at);
        for (u32 i = 0; i < lebs; i++) {
            v.sequence.push_back(l->lebs[i].sequence);
            v.time.push_back(l->lebs[i].vbm_note.persisted_pos);
        }
        v.cursor_index = l->vbm_writer.cursor_index;
        v.cursor_leb = l->vbm_writer.cursor_leb;
        v.target = l->vbm_writer.target;
        nexora_spin_unlock(&l->leb_lock);
        return v;
    };
    const std::string node = std::string(l->name) + "/ptrim_stats";
    view v;
    std::string text;
    // The text is read between two accounts and kept only if they agree, so it can be compared
    // with v. Otherwise the whole round is repeated; v and text hold the last round for the checks
    // below.
    ASSERT_TRUE(qtxtest::until([&] {
        v = account();
        text = read(node);
        return account() == v;
    })) << "the store settles after the writes";

    const std::vector<std::string> lines = lines_of(text);
    const size_t n = v.order.size();
    ASSERT_GE(n, 6u);
    // One line for each ring LEB, then the log size line and the mid mark line.
    ASSERT_EQ(lines.size(), n + 2) << text;
    const std::regex entry(R"( *(\d+) +(\d+) 0x([0-9a-f]+) *0x([0-9a-f]+) *(<===)?)");
    std::vector<u16> listed;
    std::vector<u64> times;
    int marks = 0;
    for (size_t i = 0; i < n; i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, entry)) << lines[i];
        // The mark "<===" adds four characters to the 39 of a plain row, giving 43.
        EXPECT_EQ(lines[i].size(), m[5].matched ? 43u : 39u) << "fixed widths: '" << lines[i] << "'";
        EXPECT_EQ(std::stoul(m[1]), i);
        const u16 leb = static_cast<u16>(std::stoul(m[2]));
        // Guards the lookups by LEB number below against a number outside the vectors.
        ASSERT_LT(leb, v.sequence.size());
        EXPECT_EQ(std::stoull(m[3], nullptr, 16), v.sequence[leb]) << lines[i];
        const u64 t = std::stoull(m[4], nullptr, 16);
        EXPECT_EQ(t, v.time[leb]) << lines[i];
        if (!times.empty()) {
            EXPECT_GE(t, times.back()) << "ascending by time: " << lines[i];
        }
        // The mark is on the first LEB whose note is not older than the mid mark.
        const bool first_not_older = t >= v.target && (times.empty() || times.back() < v.target);
        // With a target of 50 and times 30, 50, 70, only the row of 50 is marked: 30 is older, and
        // 70 follows a row that already reached the target. If the first row is not older it takes
        // the mark itself.
        EXPECT_EQ(m[5].matched, first_not_older) << lines[i] << " target " << std::hex << v.target;
        marks += m[5].matched;
        listed.push_back(leb);
        times.push_back(t);
    }
    // There may be no mark at all, when every note is older than the target.
    EXPECT_LE(marks, 1);
    // The listing is in time order and the ring in log order, so both are sorted before comparing.
    // A missing LEB and a repeated one both show up as a difference.
    std::vector<u16> ring_lebs = v.order;
    std::sort(ring_lebs.begin(), ring_lebs.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, ring_lebs) << "every ring LEB once";

    char want[128];
    // The times are left-aligned in 12 columns, so 0xabc is followed by nine spaces, and the
    // padding at the line's end is compared too. Front and back are the minimum and maximum
    // because the rows were checked to ascend.
    snprintf(want, sizeof want, "Log size: %zu, min 0x%-12lxmax 0x%-12lx", n, (unsigned long)times.front(),
             (unsigned long)times.back());
    EXPECT_EQ(lines[n], want);
    // Two notes a pass: the mark is n - ceil(n / 2) LEBs from the head (one fewer for an odd ring).
    const size_t mid = n % 2 ? n - n / 2 - 1 : n - n / 2;
    // Worked through: 6 LEBs give 6 - 3 = 3 and 7 LEBs give 7 - 3 - 1 = 3, so both sit at
    // order[3], counting the head as 0.
    EXPECT_EQ(v.cursor_index, mid);
    EXPECT_EQ(v.cursor_leb, v.order[mid]);
    snprintf(want, sizeof want, "Mid mark pos: %zu, within LEB %u time 0x%-12lx", mid, (unsigned)v.order[mid],
             (unsigned long)v.target);
    EXPECT_EQ(lines[n + 1], want);
    // A time carries the LEB's sequence, cut to 40 bits, above a 24-bit position. For sequence 5
    // the times run from 0x5000000 to 0x5ffffff, and shifting right by 24 gives 5 back.
    EXPECT_EQ(v.target >> 24, v.sequence[v.order[mid]] & ((1ull << 40) - 1)) << "the mark's time lies in its LEB";
}

TEST_F(DataDeviceInfoTest, IntervalStatisticsStartFromTheLastReading) {
    attach_with_traffic();
    qtx_device *d = device();
    EXPECT_EQ(read("interval_request_stats"), read("request_stats")) << "the first reading counts from the attach";
    // Reading the node moves its base, so a second reading with no traffic between is all zeros.
    EXPECT_EQ(read("interval_request_stats"), "0 0 0 0   0 0 0 0\n");
    ASSERT_EQ(write(300, 2), 0);
    // Read once and kept: asking the node again for each field would find the interval already
    // restarted. Fields 0 to 3 are the reads, 4 to 7 the writes.
    const std::vector<std::string> f = fields_of(read("interval_request_stats"));
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[4], "1") << "one write since";
    EXPECT_EQ(f[6], std::to_string(2 * kSector));
    EXPECT_EQ(f[0], "0");
    EXPECT_EQ(read("interval_request_stats"), "0 0 0 0   0 0 0 0\n");

    // Discards are counted as the discard path counts them.
    ASSERT_EQ(on_driver_thread([&] { return qtx_discard_range(d, nullptr, 0, 8, 1); }), 0);
    // These count from the attach and are not reset by reading, unlike the interval node. One
    // discard of 8 sectors therefore gives 1 and 8.
    EXPECT_EQ(number("discard/count"), 1u);
    EXPECT_EQ(number("discard/sectors"), 8u);
}

TEST_F(DataDeviceInfoTest, TunablesTakeTheirWritesAndRefuseTheOthers) {
    attach_with_traffic();
    qtx_log *l = dl();
    const std::string g = std::string(l->name) + "/groomer/";
    // Taken before any write, since the refused deltas must leave exactly these values in place.
    const u64 low = number(g + "low-water-delta"), high = number(g + "high-water-delta");
    const u32 D = l->data_packets;

    // The cases run in order on one log and build on each other. The threshold asked to be 150 is
    // held at 98, then set to 40, which is checked again further down. D is the smallest delta
    // taken: D - 1 is refused, and D + 3 comes last because the low-water check after the loop
    // relies on it.
    const struct {
        const char *node;
        std::string text;
        std::string reads;  // afterwards
        std::string line;   // logged, empty for none
    } cases[] = {
        {"groom-harder-threshold", "150", "98\n", ""},
        {"groom-harder-threshold", "40", "40\n", ""},
        {"consider-idle-rate", "77", "77\n", ""},
        {"idle-groom-rate", "5", "5\n", ""},
        {"groom-oldest-leb-interval", "5000", "5000\n", "set groom oldest leb interval to 5000ms for log data"},
        {"groom-oldest-leb-count", "0", "0\n", "disable oldest groomer for log data"},
        {"groom-cache-threshold-2", "33", "33\n", "set groom ditch threshold 2 to 33 for log data"},
        {"low-water-delta", std::to_string(D - 1), std::to_string(low) + "\n",
         "low water delta " + std::to_string(D - 1) + " too small (minimum " + std::to_string(D) + ") for log data"},
        {"high-water-delta", std::to_string(D - 1), std::to_string(high) + "\n", "high water delta " + std::to_string(D - 1) + " too small"},
        {"low-water-delta", std::to_string(D + 3), std::to_string(D + 3) + "\n",
         "set low water delta to " + std::to_string(D + 3) + " packets for log data"},
    };
    for (const auto &k : cases) {
        // The log may already hold the same line, so the check is for exactly one more and not for
        // a total.
        const size_t before = k.line.empty() ? 0 : log_matching(k.line).size();
        // Holds for the refused deltas too: the write itself succeeds, and the refusal shows only
        // in the log line and in the value read back.
        EXPECT_EQ(write_node(g + k.node, k.text), 0) << k.node << " " << k.text;
        EXPECT_EQ(read(g + k.node), k.reads) << k.node << " " << k.text;
        if (!k.line.empty()) {
            EXPECT_EQ(log_matching(k.line).size(), before + 1) << k.line;
        }
    }
    EXPECT_EQ(number(g + "low-water"), number(g + "runway") + D + 3);

    // Text that is no number changes nothing; read-only nodes take no write at all.
    EXPECT_NE(write_node(g + "groom-harder-threshold", "lots"), 0);
    EXPECT_EQ(read(g + "groom-harder-threshold"), "40\n");
    for (const char *ro : {"groomer/runway", "groomer/low-water", "groomer/active-eb", "used_lebs", "stats"})
        EXPECT_EQ(write_node(std::string(l->name) + "/" + ro, "1"), EACCES) << ro;
    EXPECT_EQ(write_node("discard/enable", "1"), EACCES);
    EXPECT_EQ(write_node("request_stats", "1"), EACCES);
}

// Readings only look: the LEB records and the log's counters are the same before and after.
TEST_F(DataDeviceInfoTest, ReadingTheNodesChangesNothingTheStoreKeeps) {
    attach_with_traffic();
    qtx_log *l = dl();
    // Copies of the fields, not pointers to the live records, so that an earlier snapshot keeps
    // its values when the store changes.
    struct leb_view {
        u64 sequence;
        u32 valid, func, proc;
        u16 next, prev;
        bool operator==(const leb_view &) const = default;
    };
    auto snapshot = [&] {
        std::vector<leb_view> v;
        // Covers every LEB number of the channel, not just the log's window, so a stray change
        // outside the window would show as well.
        for (u32 i = 0; i < (l->channel->geom.num_erase_blocks & 0xFFFFu); i++) {
            const qtx_leb &r = l->lebs[i];
            v.push_back({r.sequence, r.valid, qtx_leb_func_state(&r), qtx_leb_proc_state(&r), r.next, r.prev});
        }
        return std::make_tuple(v, l->ring_packets, l->erased_packets, l->ring_count, l->erased_count);
    };
    // The agents settle after the writes: two snapshots a moment apart agree first.
    ASSERT_TRUE(qtxtest::until([&] {
        auto a = snapshot();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return a == snapshot();
    }));
    const auto before = snapshot();
    const std::string ld = l->name;
    std::string first;
    for (int i = 0; i < 3; i++) {
        const std::string s = read(ld + "/stats") + read(ld + "/leb_stats") + read(ld + "/leb_stats_by_seq");
        // The first round sets the text that the later rounds are held to, and compares it with
        // itself.
        if (i == 0) first = s;
        EXPECT_EQ(s, first) << "a reading reads what the one before it read";
    }
    EXPECT_TRUE(snapshot() == before);
}

TEST_F(DataDeviceInfoTest, TheDirectoryLivesFromAttachToDetach) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(0, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/proc/nexora/qtx/qtxqel0")) << "a device not exported publishes nothing";
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
    // Spelt out in full, because the path is also looked up after the detach, when there is no
    // device to ask for its name.
    const std::string d = root_ + "/proc/nexora/qtx/qtxqel0";
    EXPECT_TRUE(std::filesystem::exists(d + "/data/groomer/runway"));
    ASSERT_EQ(detach(), 0);
    EXPECT_FALSE(std::filesystem::exists(d));
    // Only the device's own directory goes; the parent belongs to the layers started in SetUp and
    // stays until they are cleaned up.
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/proc/nexora/qtx"));
    // The same name must be publishable again, which shows that the detach left nothing behind to
    // stand in its way. TearDown detaches this last one.
    ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
    EXPECT_TRUE(std::filesystem::exists(d + "/data/leb_stats"));
}

}  // namespace
