// The adapter's info directory on a channel brought up on a model board: every node read through
// the info tree's key request, as a management program reads it, with its exact text; the
// interval node's base; the soft-correction sequence's records; the board summary's temperature
// warning; the power monitor directory only on a board that has one; and the teardown.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/info/adapter_info.h"
#include "adapter/layer.h"
#include "board_channel.h"
#include "channel/completion.h"
#include "control/device.h"
#include "devkit/info.h"

namespace {

using namespace chanboard;

// The text of a text or sequence node, or the error of the request.
struct node_read {
    int rc;
    std::string text;
};

node_read read_node(const std::string &path) {
    zpn_key_req meta{};
    memcpy(meta.path, path.data(), std::min(path.size(), sizeof meta.path));
    int rc = info_ioctl_proc(&meta, nullptr);
    if (rc) return {rc, {}};
    zpn_key_req req = meta;
    req.size = 1 << 16;
    req.mode = KQTX_INFO_MODE_READ;
    std::vector<char> area(req.size);
    rc = info_ioctl_proc(&req, area.data());
    return {rc, rc ? std::string() : std::string(area.data(), req.size)};
}

// 0 when the node is there (its metadata), else the request's error.
int lookup(const std::string &path) {
    zpn_key_req meta{};
    memcpy(meta.path, path.data(), std::min(path.size(), sizeof meta.path));
    return info_ioctl_proc(&meta, nullptr);
}

std::string text_of(const std::string &node) {
    node_read r = read_node("nexora.pellark.zpn0." + node);
    EXPECT_EQ(r.rc, 0) << node;
    return r.text;
}

std::string fmt(const char *f, auto... args) {
    char buf[512];
    snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// A raw temperature word half that reads back as `c` degrees.
u32 raw_temp(int c) { return (u32)(((u64)(c + 273) * 65536 + 503) / 504); }

class AdapterInfoTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        ASSERT_EQ(qtx_info_root_create(), 0);
        ASSERT_EQ(kqtx_info_create_dir(nexora_info_root, "pellark", &qtx_pellark_info_dir), 0);
    }
    void TearDown() override {
        if (qtx_pellark_info_dir) kqtx_info_remove_node(&qtx_pellark_info_dir);
        qtx_info_root_remove();
        BoardChannelTest::TearDown();
    }
    // A running channel whose device record holds what the bring-up would have stored.
    static void describe(BoardChannel &b) {
        nexora_nand_device *d = b.dev();
        d->fw_revision = 110000;
        d->bus_enumerated = 1;
        strcpy(d->product_name, "Model 1.2TB");
        strcpy(d->board_serial, "SN-1234");
    }
    static void set_temp(BoardChannel &b, int avg, int max) {
        qtx_nand_reg_write(b.chan()->regs, 0x510, raw_temp(avg) | raw_temp(max) << 16);
    }
};

TEST_F(AdapterInfoTest, EveryNodeShowsItsExactText) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    describe(b);
    set_temp(b, 40, 50);
    nexora_channel *c = b.chan();
    c->upsets[0] = 1;
    c->upsets[1] = 2;
    c->upsets[2] = 3;
    c->ecc.events = 5;
    c->ecc.corrected_bits = 9;
    c->retry_slots->equalization_retries = 2;
    c->retry_slots->pad_retries = 3;
    c->retry_slots->pads_tried = 4;
    c->retry_slots->retries = 6;
    c->flush->programs = 11;
    c->flush->syncs = 7;
    c->flush->padding_bytes = 4096;
    ASSERT_EQ(qtx_adapter_info_create(b.dev()), 0);

    const qtx_chan_geom &g = c->geom;
    const u64 raw = (u64)g.num_erase_blocks * g.block_num_pages * g.page_size;
    const int cell = c->ident.multi_level;
    u32 irq = 0;
    const std::string irqs = kqtx_get_irq_number(b.dev()->pdev, &irq) == 0 ? fmt("%u\n", irq) : "not available.\n";
    const std::string ecc = "ecc errors: 5\necc bits corrected: 9\ntotal equalization retry: 2\n"
                            "total equalization retry attempts: 2\ntotal parity substitutions: 3\n"
                            "total parity sub attempts: 4\ntotal ecc retry attempts: 6\n";
    const struct {
        const char *node;
        std::string text;
    } cases[] = {
        {"dma0", "write 0 0\n"},
        {"dma1", "read 0 0\n"},
        {"program", fmt("programs issued: %20lu\npage pads:       %20lu\npage pad bytes:  %20lu\n", 11ul, 7ul, 4096ul)},
        {"firmware_version", "110000\n"},
        {"bus_id", std::string(kqtx_pci_name(b.dev()->pdev)) + "\n"},
        {"board_info", fmt("Nexorant Model 1.2TB\n   Size:         %d GBytes unformatted\n   Product:      Model 1.2TB\n"
                           "   SN:           SN-1234\n   Curr FW Ver:  110000\n   NAND type:    %s (%d)\n"
                           "   Internal temp: 40 C avg, 50 C max\n",
                           (int)((raw + 0x20000000ull) >> 30), cell == 0 ? "SLC" : cell == 1 ? "MLC" : "unknown", cell)},
        {"ecc", ecc},
        {"bus_enumerated", "yes\n"},
        {"fpga_upsets", "SBEU  : 1\nSBEU-F: 2\nMBEU  : 3\n"},
        {"completions_queued_for_offline_cpu", "0\n"},
        {"free_requests", fmt("current %u, min %u\n", c->req_pool->request_count, c->req_pool->request_lowest)},
        {"mem_stats.alloced_bytes", fmt("%lu\n", (unsigned long)qtx_memstat_current(&c->mem.memstat))},
        {"mem_stats.high_bytes", fmt("%lu\n", (unsigned long)qtx_memstat_peak(&c->mem.memstat))},
        {"irqs", irqs},
    };
    for (const auto &k : cases) EXPECT_EQ(text_of(k.node), k.text) << k.node;
    EXPECT_EQ(text_of("free_requests"), "current 32, min 32\n") << "a pool nobody took from";
    // Without a power monitor there is no directory for it.
    EXPECT_EQ(lookup("nexora.pellark.zpn0.power_monitor"), -ENOENT);
    EXPECT_EQ(lookup("nexora.pellark.zpn0.mem_stats"), 0);
    EXPECT_EQ(pellark_proc_teardown(b.dev()), 0);
}

TEST_F(AdapterInfoTest, IntervalEccShowsTheGrowthSinceTheLastReading) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    describe(b);
    nexora_channel *c = b.chan();
    c->ecc.events = 5;
    c->retry_slots->pads_tried = 4;
    ASSERT_EQ(qtx_adapter_info_create(b.dev()), 0);
    auto lines = [](u64 e, u64 bits, u64 eq, u64 pads, u64 tried) {
        return fmt("ecc errors: %lu\necc bits corrected: %lu\ntotal equalization retry: %lu\n"
                   "total equalization retry attempts: %lu\ntotal parity substitutions: %lu\n"
                   "total parity sub attempts: %lu\n",
                   e, bits, eq, eq, pads, tried);
    };
    EXPECT_EQ(text_of("interval-ecc"), lines(5, 0, 0, 0, 4));
    EXPECT_EQ(text_of("interval-ecc"), lines(0, 0, 0, 0, 0)) << "no media activity in between";
    c->ecc.events += 2;
    c->ecc.corrected_bits += 3;
    EXPECT_EQ(text_of("interval-ecc"), lines(2, 3, 0, 0, 0));
    // A size query alone is not a reading.
    c->ecc.events += 1;
    zpn_key_req meta{};
    strcpy(meta.path, "nexora.pellark.zpn0.interval-ecc");
    ASSERT_EQ(info_ioctl_proc(&meta, nullptr), 0);
    EXPECT_EQ(text_of("interval-ecc"), lines(1, 0, 0, 0, 0));
    // The running totals are not moved by it.
    EXPECT_NE(text_of("ecc").find("ecc errors: 8\n"), std::string::npos);
    pellark_proc_teardown(b.dev());
}

// The pipeline's request statistics since the last look share the interval rule: a reader sees
// the growth since the previous reader, not since the counting pass of its own reading.
TEST_F(AdapterInfoTest, IntervalStatsShowTheGrowthSinceTheLastReading) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    // The statistics lock the registration's device set-up makes.
    nexora_init_spin(&b.dev()->stats_lock, "qtx_nand_stats");
    ASSERT_EQ(qtx_nand_dev_info_create(b.dev()), 0);
    auto row1 = [](const std::string &text) {
        const size_t at = text.find("\n1 ");
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    auto read = [] {
        node_read r = read_node("nexora.zpn0.channels.0.interval-stats");
        EXPECT_EQ(r.rc, 0);
        return r.text;
    };
    const auto line = [](u64 completed, u64 latency, u64 bytes) {
        return fmt("1 %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu", (unsigned long)completed, (unsigned long)latency,
                   0ul, 0ul, (unsigned long)bytes, 0ul, 0ul);
    };
    c->type_stats[1].completed = 5;
    c->type_stats[1].latency_usec = 70;
    c->type_stats[1].bytes = 4096;
    EXPECT_EQ(row1(read()), line(5, 70, 4096));
    EXPECT_EQ(row1(read()), line(0, 0, 0));
    c->type_stats[1].completed += 2;
    EXPECT_EQ(row1(read()), line(2, 0, 0));
    qtx_nand_dev_info_remove(b.dev());
    nexora_destroy_spin(&b.dev()->stats_lock);
}

TEST_F(AdapterInfoTest, SoftEccSequenceHasARecordPerPadThenTotalsAndEvents) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    describe(b);
    nexora_channel *c = b.chan();
    const u32 L = c->ecc.t;
    ASSERT_GT(L, 1u);
    ASSERT_NE(c->ecc.soft_corrections, nullptr);
    u64 *t = c->ecc.soft_corrections;
    t[0 * L + 0] = 4;       // pad 0: 4 chunks with one bit
    t[0 * L + 1] = 1;       // and one with two
    t[2 * L + (L - 1)] = 2;  // pad 2: two at the strongest level
    t[32 * L + 0] = 3;      // events
    t[32 * L + 1] = 5;
    ASSERT_EQ(qtx_adapter_info_create(b.dev()), 0);

    auto row = [L](const std::string &head, std::vector<u64> counts, u64 total) {
        counts.resize(L);
        std::string s = head;
        for (u32 l = 0; l < L; l++) s += fmt(" %u=%lu", l + 1, (unsigned long)counts[l]);
        return s + fmt(" total=%lu\n", (unsigned long)total);
    };
    const u32 pads = c->geom.total_pads;
    std::string want;
    for (u32 p = 0; p < pads; p++) {
        std::vector<u64> counts(L, 0);
        u64 total = 0;
        if (p == 0) counts[0] = 4, counts[1] = 1, total = 4 + 2;
        if (p == 2) counts[L - 1] = 2, total = 2 * L;
        want += row(fmt("pad %u:", p), counts, total);
    }
    std::vector<u64> totals(L, 0);
    totals[0] = 4, totals[1] = 1, totals[L - 1] += 2;
    want += row("totals:", totals, 6 + 2 * L);
    want += row("events:", {3, 5}, 8);
    EXPECT_EQ(text_of("soft_ecc_corrections"), want);

    // 25 pads: pads 0 to 24, totals, events.
    c->geom.total_pads = 25;
    const std::string many = text_of("soft_ecc_corrections");
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 27);
    EXPECT_EQ(many.find("pad 24:"), many.rfind("pad ")) << many;
    c->geom.total_pads = pads;
    pellark_proc_teardown(b.dev());
}

TEST_F(AdapterInfoTest, BoardSummaryWarnsFromTheClearLevelAndNamesTheCellType) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    describe(b);
    ASSERT_EQ(qtx_adapter_info_create(b.dev()), 0);
    const std::string warning = "     *** temperature over threshold, please increase your BIOS fan speed settings\n";
    // The clear level of the default 85 C alarm is 78 C.
    const struct {
        int avg;
        bool warns;
    } temps[] = {{40, false}, {77, false}, {78, true}, {95, true}};
    for (const auto &k : temps) {
        set_temp(b, k.avg, k.avg + 1);
        const std::string s = text_of("board_info");
        EXPECT_NE(s.find(fmt("   Internal temp: %d C avg, %d C max\n", k.avg, k.avg + 1)), std::string::npos) << s;
        EXPECT_EQ(s.size() >= warning.size() && s.compare(s.size() - warning.size(), warning.size(), warning) == 0,
                  k.warns)
            << k.avg;
    }
    const struct {
        u8 cell;
        const char *line;
    } cells[] = {{0, "   NAND type:    SLC (0)\n"}, {1, "   NAND type:    MLC (1)\n"}, {3, "   NAND type:    unknown (3)\n"}};
    for (const auto &k : cells) {
        b.chan()->ident.multi_level = k.cell;
        EXPECT_NE(text_of("board_info").find(k.line), std::string::npos) << k.line;
    }
    // The revision read now, not the one stored at start: 105900 means the revision word plus
    // 100000.
    b.model().poke(0, qtxboard::window::controller, 0xD0, 105900);
    EXPECT_NE(text_of("board_info").find("   Curr FW Ver:  210000\n"), std::string::npos);
    EXPECT_EQ(text_of("firmware_version"), "110000\n");
    b.dev()->bus_enumerated = 0;
    EXPECT_EQ(text_of("bus_enumerated"), "no\n");
    pellark_proc_teardown(b.dev());
}

TEST_F(AdapterInfoTest, PowerMonitorDirectoryOnlyOnABoardWithOneAndTeardownRemovesAll) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    describe(b);
    b.dev()->power_monitor_present = 1;
    ASSERT_EQ(qtx_adapter_info_create(b.dev()), 0);
    ASSERT_NE(b.dev()->adapter_power_monitor, nullptr);
    // The sensor readers answer as a failed read does until the board's sensors are read.
    const struct {
        const char *node;
        const char *text;
    } cases[] = {
        {"shunt_microvolts", "0\n"},        {"bus_millivolts", "0\n"},         {"power_milliwatts", "0\n"},
        {"current_milliamps", "0\n"},       {"shunt_peaks_microvolts", "0 0\n"}, {"bus_peaks_millivolts", "0 0\n"},
        {"power_peak_milliwatts", "0\n"},   {"event_counter", "0\n0\n"},
    };
    for (const auto &k : cases) EXPECT_EQ(text_of(std::string("power_monitor.") + k.node), k.text) << k.node;
    // A second creation finds the directory there.
    EXPECT_EQ(qtx_adapter_info_create(b.dev()), -EEXIST);

    EXPECT_EQ(pellark_proc_teardown(b.dev()), 0);
    EXPECT_EQ(b.dev()->adapter_dir, nullptr);
    EXPECT_EQ(b.dev()->adapter_mem_stats, nullptr);
    EXPECT_EQ(b.dev()->adapter_power_monitor, nullptr);
    EXPECT_EQ(lookup("nexora.pellark.zpn0"), -ENOENT);
    EXPECT_EQ(lookup("nexora.pellark"), 0) << "the layer's directory stays";
    // Without the layer's directory there is nowhere to put it.
    kqtx_info_remove_node(&qtx_pellark_info_dir);
    EXPECT_EQ(qtx_adapter_info_create(b.dev()), -ENOENT);
}

}  // namespace
