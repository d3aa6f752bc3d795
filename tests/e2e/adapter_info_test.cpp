// The adapter info tree seen from another process: hostsim brings a model board up and this
// process reads the adapter directories under proc/nexora/pellark. A pipeline in minimal mode
// has no directory; every other pipeline has each node, read-only, in its exact format.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::spawn;
using e2e::temp_root;
using e2e::wait_for_text;

// The formats of the adapter's nodes, whole-text patterns.
const char *const kLevels = R"(( [0-9]+=[0-9]+)*)";
// `path` is relative to the adapter's directory and may name a file one level down. `pattern` has
// to cover the complete text of the node, because expect_node uses regex_match and not a search,
// so each newline is spelled out.
struct node_format {
    const char *path;
    std::string pattern;
};

// Builds the patterns from three pieces: `n` allows a minus sign, `u` does not, and `levels` is
// zero or more groups such as " 3=17". The text "pad 4: 1=7 2=0 total=7" is thus a valid line of
// soft_ecc_corrections, and so is one without any level group.
std::vector<node_format> formats() {
    const std::string n = R"(-?[0-9]+)";
    const std::string u = R"([0-9]+)";
    const std::string levels = kLevels;
    return {
        {"dma0", "write " + n + " " + n + "\n"},
        {"dma1", "read " + n + " " + n + "\n"},
        {"program", "programs issued: [ 0-9]{20}\npage pads:       [ 0-9]{20}\npage pad bytes:  [ 0-9]{20}\n"},
        {"firmware_version", n + "\n"},
        {"bus_id", "0000:03:00\\.0\n"},
        {"board_info", "Nexorant .*\n   Size:         " + n + " GBytes unformatted\n   Product:      .*\n"
                       "   SN:           .*\n   Curr FW Ver:  " + n + "\n   NAND type:    (SLC|MLC|unknown) \\((em-)?" + n +
                           "\\)\n   Internal temp: " + n + " C avg, " + n + " C max\n"
                           "(     \\*\\*\\* temperature over threshold, please increase your BIOS fan speed settings\n)?"},
        {"ecc", "ecc errors: " + u + "\necc bits corrected: " + u + "\ntotal equalization retry: " + u +
                    "\ntotal equalization retry attempts: " + u + "\ntotal parity substitutions: " + u +
                    "\ntotal parity sub attempts: " + u + "\ntotal ecc retry attempts: " + u + "\n"},
        {"interval-ecc", "ecc errors: " + u + "\necc bits corrected: " + u + "\ntotal equalization retry: " + u +
                             "\ntotal equalization retry attempts: " + u + "\ntotal parity substitutions: " + u +
                             "\ntotal parity sub attempts: " + u + "\n"},
        {"bus_enumerated", "(yes|no)\n"},
        {"soft_ecc_corrections", "(pad " + u + ":" + levels + " total=" + u + "\n)*totals:" + levels + " total=" + u +
                                     "\nevents:" + levels + " total=" + u + "\n"},
        {"fpga_upsets", "SBEU  : " + n + "\nSBEU-F: " + n + "\nMBEU  : " + n + "\n"},
        {"completions_queued_for_offline_cpu", u + "\n"},
        {"free_requests", "current " + u + ", min " + u + "\n"},
        {"mem_stats/alloced_bytes", u + "\n"},
        {"mem_stats/high_bytes", u + "\n"},
        {"irqs", "(" + u + "|not available\\.)\n"},
    };
}

// Kept apart from formats() because the test asks for these nodes only where the adapter has a
// power_monitor directory.
std::vector<node_format> power_formats() {
    const std::string n = R"(-?[0-9]+)";
    return {
        {"power_monitor/shunt_microvolts", n + "\n"},       {"power_monitor/bus_millivolts", n + "\n"},
        {"power_monitor/power_milliwatts", n + "\n"},       {"power_monitor/current_milliamps", n + "\n"},
        {"power_monitor/shunt_peaks_microvolts", n + " " + n + "\n"},
        {"power_monitor/bus_peaks_millivolts", n + " " + n + "\n"},
        {"power_monitor/power_peak_milliwatts", n + "\n"},
        {"power_monitor/event_counter", "[0-9]+\n" + n + "\n"},
    };
}

// The assertion on stat leaves only this helper, so the caller's loop still goes on to the next
// node after a missing one.
void expect_node(const fs::path &dir, const node_format &f) {
    const fs::path p = dir / f.path;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    // 0222 is the write bits of owner, group and others: mode 0444 gives 0 here, while 0644 leaves
    // 0200 and fails.
    EXPECT_EQ(st.st_mode & 0222, 0u) << p << " is read-only";
    const std::string text = read_file(p);
    // In this regex grammar a dot does not match a newline, so a ".*" inside a pattern stays on
    // its own line of the text.
    EXPECT_TRUE(std::regex_match(text, std::regex(f.pattern))) << p << ":\n" << text;
}

TEST(AdapterInfoFiles, EachPipelineOutsideMinimalModeShowsItsNodes) {
    temp_root root;
    pid_t pid = spawn({QTX_HOSTSIM, "--root", root.dir.string(), "--board", "gen3,pipelines=2,nomsi"});
    // A positive pid proves only that the fork worked. When the exec fails, the child exits with
    // 127 and the start line never comes.
    ASSERT_GT(pid, 0);
    const fs::path log = root.dir / "var/log/vmkernel.log";
    // A board reads every erase block's header of both pipelines at start: seconds, more under load.
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", e2e::kStartWaitMs)) << read_file(log);
    // One snapshot, taken after the start line, decides below which pipelines were found and which
    // are in minimal mode.
    const std::string text = read_file(log);
    const fs::path layer = root.dir / "proc/nexora/pellark";
    EXPECT_TRUE(fs::is_directory(layer)) << text;
    int shown = 0;
    for (const char *name : {"zpn0", "zpn1"}) {
        ASSERT_NE(text.find(std::string("Found device ") + name), std::string::npos) << text;
        const bool minimal = text.find(std::string(name) + ": minimal mode ") != std::string::npos;
        const fs::path dir = layer / name;
        // Checks both directions: a directory must exist for a normal pipeline and must be absent
        // for a minimal one.
        EXPECT_EQ(fs::exists(dir), !minimal) << name;
        if (minimal) continue;
        shown++;
        for (const auto &f : formats()) expect_node(dir, f);
        // Once the directory exists, its nodes are all required; a partial set fails.
        if (fs::exists(dir / "power_monitor")) {
            for (const auto &f : power_formats()) expect_node(dir, f);
        }
        // A second reading of the interval node without media activity shows no growth.
        const std::string again = read_file(dir / "interval-ecc");
        // Relies on the formats() loop above having read this node once already. The text is
        // compared exactly, since the pattern would accept other counts too.
        EXPECT_EQ(again, "ecc errors: 0\necc bits corrected: 0\ntotal equalization retry: 0\n"
                         "total equalization retry attempts: 0\ntotal parity substitutions: 0\n"
                         "total parity sub attempts: 0\n");
    }
    // The minimal-mode pipelines of this board have no directory.
    if (!shown) {
        // Only checked when no pipeline was shown, as a single normal one already puts its
        // directory here.
        EXPECT_TRUE(fs::is_empty(layer));
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    // Waiting for the child's end first means the log read below holds its last lines. WIFEXITED
    // comes before WEXITSTATUS, which has a meaning only after a normal exit.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Reads the log again, because `text` dates from the start.
    EXPECT_NE(read_file(log).find("hostsim: stopped"), std::string::npos);
}

}  // namespace
