// The module's load and unload in process: the order of the load's log lines, the settings that
// shape the load, failed loads that leave nothing behind, boards on the bus, the assertion
// reporter and the export table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/layer.h"
#include "board/plug.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_module.h"
#include "ctl/hostctl_pci.h"
#include "devkit/config.h"
#include "devkit/info.h"
#include "devkit/ktime.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "store/device/attach.h"
#include "support/host_test.h"
#include "support/param_snapshot.h"

namespace {

// What the host holds for the module; a clean unload gives all of it back.
struct host_holdings {
    // The numbers are absolute counts at one moment, so a single reading proves nothing. Tests
    // compare two readings, and whatever the host or the fixture already held cancels out.
    uint64_t pages;
    int pools, mappings, dma, threads, windows;
    size_t heap_allocations;
    std::vector<std::string> semaphores;

    static host_holdings now() {
        host_holdings h;
        h.pages = hostctl::pages_held();
        h.pools = hostctl::mempools_live();
        h.mappings = hostctl::mappings_live();
        h.dma = hostctl::dma_buffers_live();
        h.threads = hostctl::live_threads();
        h.windows = hostctl::mmio_windows();
        h.heap_allocations = hostctl::heap_allocations_in_use();
        h.semaphores = hostctl::live_semaphores();
        // The host may list the same semaphores in another order after a load and unload. Sorting
        // makes the vector comparison in same_holdings depend on the names alone.
        std::sort(h.semaphores.begin(), h.semaphores.end());
        return h;
    }
};

::testing::AssertionResult same_holdings(const host_holdings &a, const host_holdings &b) {
    // Differences are gathered into one text instead of stopping at the first, so one failed run
    // shows the whole set of leaked kinds, for example "pages 3 -> 5; threads 1 -> 2; ".
    std::string diff;
    auto cmp = [&](const char *what, long long x, long long y) {
        if (x != y) diff += std::string(what) + " " + std::to_string(x) + " -> " + std::to_string(y) + "; ";
    };
    cmp("pages", (long long)a.pages, (long long)b.pages);
    cmp("pools", a.pools, b.pools);
    cmp("mappings", a.mappings, b.mappings);
    cmp("dma buffers", a.dma, b.dma);
    cmp("threads", a.threads, b.threads);
    cmp("register windows", a.windows, b.windows);
    cmp("heap allocations", (long long)a.heap_allocations, (long long)b.heap_allocations);
    // Names are compared, not just the count, so one semaphore swapped for another also counts as
    // a difference. The message lists the names of the second reading, which is where a leaked one
    // shows up.
    if (a.semaphores != b.semaphores) {
        diff += "semaphores:";
        for (auto &s : b.semaphores) diff += " " + s;
    }
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff;
}


// Reads the current value through the registry's own get request and returns it as decimal text. A
// missing key gives "<no entry>", which cannot equal a number, so the comparison in the caller
// fails with a readable reason. The key must fit the request's fixed array, as strcpy does not
// check.
std::string config_current_text(const char *key) {
    zpn_cfg_get_req req;
    memset(&req, 0, sizeof req);
    strcpy(req.key, key);
    if (qtxcfg_get(&req) != 0) return "<no entry>";
    i32 v;
    // The value field is raw storage. Copying the bytes into an i32 reads it without aliasing or
    // alignment trouble, and is right for integer entries such as AUTO_ATTACH.
    memcpy(&v, &req.value, sizeof v);
    return std::to_string(v);
}

// The type of the node at a dotted path, 0 when there is none.
u32 node_type(const char *path) {
    // Asks about the node through the same request path as an info query. Just the type is taken
    // from the answer, which is why a one-byte data buffer is passed.
    zpn_key_req req;
    memset(&req, 0, sizeof req);
    strcpy(req.path, path);
    char data[1];
    if (info_ioctl_proc(&req, data) != 0) return 0;
    return req.type;
}

// Holds the state that makes loads repeatable: a snapshot of the parameters, a reading of the
// host's holdings and whether the module is loaded. Tests normally go through load() and unload(),
// which keep loaded_ true to fact for TearDown.
class ModuleTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // The snapshot comes before any setting is applied, so that restore() brings back the
        // values the parameters had before the test.
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
        // The reading is taken last, so what the base fixture and the parameter binding hold
        // belongs to the baseline. TearDown compares before it unbinds, for the same reason.
        before_ = host_holdings::now();
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early with the module still loaded. Unloading here
        // keeps the leak check meaningful and lets the next test start from an unloaded module.
        if (loaded_) unload();
        hostctl::heap_fail(0, 0);
        EXPECT_TRUE(same_holdings(before_, host_holdings::now())) << "the module left something behind";
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }
    // Goes back to the snapshot before applying the settings, so nothing carries over between
    // loads in one test: after a load with use_workqueue=2, a plain load() runs with the earlier
    // value again. It returns init_module's status, 0 for success. After a failure loaded_ stays
    // false, because a module that did not load must not be given to cleanup_module.
    int load(const std::vector<std::string> &settings = {}) {
        params_.restore();
        std::string error;
        EXPECT_TRUE(hostctl::module_params_set(settings, &error)) << error;
        int rc = init_module();
        loaded_ = rc == 0;
        return rc;
    }
    void unload() {
        cleanup_module();
        loaded_ = false;
    }
    ::testing::AssertionResult nothing_left() {
        // Looks at the info tree first, then the registry, then the host's counts, and reports the
        // first that fails. The first two are the module's own globals, which the host's counts
        // would not name.
        if (nexora_info_root) return ::testing::AssertionFailure() << "the info tree is still there";
        zpn_cfg_enum_size size;
        qtxcfg_enum_get_size(&size);
        if (size.count) return ::testing::AssertionFailure() << "the registry still has " << size.count << " entries";
        return same_holdings(before_, host_holdings::now());
    }

    param_snapshot params_;
    host_holdings before_{};
    bool loaded_ = false;
};

// <6> is the kernel's informational level. The digest must be exactly 40 lowercase hexadecimal
// digits with nothing after it, since regex_match covers the whole line.
const std::regex kHashLine("<6>qtxinf ZORB configuration hash: [0-9a-f]{40}");

TEST_F(ModuleTest, LoadsWithDefaultsAndUnloadsLeavingNothing) {
    ASSERT_EQ(load(), 0);
    std::vector<std::string> lines;
    // Keeps the lines that carry a level prefix; text logged without one would shift the indexes
    // used below.
    for (auto &l : hostctl::log_lines())
        if (l.rfind("<", 0) == 0) lines.push_back(l);
    // The scheduler line, the digest, then the adapter layer's banner, before anything else.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<6>qtxinf Using Linux I/O Scheduler");
    size_t hash = 1;
    while (hash < lines.size() && lines[hash].find("configuration hash") == std::string::npos) hash++;
    // Covers two failures at once: no digest line, where hash ends equal to the size, and a digest
    // line with nothing after it. Either would make the accesses below run past the vector.
    ASSERT_LT(hash + 1, lines.size());
    EXPECT_TRUE(std::regex_match(lines[hash], kHashLine)) << lines[hash];
    EXPECT_EQ(lines[hash + 1], std::string("<6>qtxinf Pellark driver ") + qtx_driver_version_text() + " loading...");
    EXPECT_TRUE(qtxtest::log_matching("Failed").empty());
    // The text after the last space is the digest itself, so the logged value and the one the
    // module reports are held to be the same.
    EXPECT_EQ(std::string(qtx_build_digest()), lines[hash].substr(lines[hash].rfind(' ') + 1));

    // What the layers made: the registry from the parameters, the info tree with each layer's
    // directory, and the module's identity.
    zpn_cfg_enum_size size;
    qtxcfg_enum_get_size(&size);
    EXPECT_EQ(size.count, (u32)QTXCFG_ENTRY_COUNT);
    EXPECT_EQ(node_type("nexora.version"), (u32)KQTX_INFO_TEXT);
    EXPECT_EQ(node_type("nexora.pellark"), (u32)KQTX_INFO_DIR);
    EXPECT_EQ(node_type("nexora.qtx"), (u32)KQTX_INFO_DIR);
    EXPECT_EQ(nexora_get_this_module()->id, host_module_self());
    EXPECT_STREQ(nexora_get_this_module()->name, "qelmora-zorb");
    // A list head whose next points to itself is an empty circular list: with no board plugged in,
    // the load must add no device.
    EXPECT_EQ(nexora_nand_device_list.next, &nexora_nand_device_list);

    hostctl::log_clear();
    unload();
    EXPECT_TRUE(qtxtest::log_has_in_order({"<6>qtxinf Pellark driver unloading...", "<6>qtxinf Pellark driver unloaded..."}));
    EXPECT_TRUE(nothing_left());
}

TEST_F(ModuleTest, SettingsShapeTheLoad) {
    struct setting_case {
        std::vector<std::string> settings;
        // Whether the scheduler line is expected. The value 2 suppresses it, while 3, written as
        // 0x3 to show that hexadecimal is accepted, leaves it as the default does.
        bool scheduler_line;
        const char *auto_attach;  // AUTO_ATTACH as the registry reads it
        bool waits_for_attaches;
    } cases[] = {
        {{}, true, "1", false},
        {{"use_workqueue=2"}, false, "1", false},
        {{"use_workqueue=0x3"}, true, "1", false},
        // No automatic attach without the erase-block map, whatever auto_attach says.
        {{"pellark_load_eb_map=0", "auto_attach=1"}, true, "0", false},
        {{"pellark_load_eb_map=1", "auto_attach=0"}, true, "0", false},
        {{"background_attach=0"}, true, "1", true},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.settings));
        hostctl::log_clear();
        ASSERT_EQ(load(c.settings), 0);
        // Counting the matches, not just looking for one, also fails a load that logs the line
        // twice.
        EXPECT_EQ(qtxtest::log_matching("Using Linux I/O Scheduler").size(), c.scheduler_line ? 1u : 0u);
        EXPECT_EQ(config_current_text("AUTO_ATTACH"), c.auto_attach);
        // The registry entry and the module variable are read by different code, so both must show
        // the value that was settled on, not the one that was asked for.
        EXPECT_EQ(std::to_string(auto_attach), c.auto_attach);
        EXPECT_EQ(qtxtest::log_matching("<6>qtxinf Background-attach disabled; waiting for all devices...").size(),
                  c.waits_for_attaches ? 1u : 0u);
        unload();
        EXPECT_TRUE(nothing_left());
    }
}

// With background_attach 0 the load returns only once no automatic attach is pending.
TEST_F(ModuleTest, ForegroundAttachWaitsForPendingAttaches) {
    // load() is not used here, because init_module has to run on another thread and the pending
    // count must be set beforehand. The test therefore restores the parameters and sets loaded_
    // itself.
    params_.restore();
    std::string error;
    ASSERT_TRUE(hostctl::module_params_set({"background_attach=0"}, &error)) << error;
    // As a probe would have left it: one automatic attach under way.
    qtx_auto_attach_pending = 1;
    // Atomic because this thread reads it while the loader may still be running. rc can stay a
    // plain int, as it is read after join().
    std::atomic<bool> returned{false};
    int rc = -1;
    std::thread loader([&] {
        rc = init_module();
        returned = true;
    });
    while (qtxtest::log_matching("waiting for all devices").empty()) std::this_thread::yield();
    // The message has been logged and the pending count is still 1, so a load that honours the
    // count cannot have returned yet.
    EXPECT_FALSE(returned.load()) << "the load did not wait for the pending attach";
    // The attach ends as the block store ends one.
    nexora_spin_lock(&qtx_attach_lk);
    // The count changes and the broadcast goes out under the lock. A waiter that tests the count
    // under the same lock then cannot check it, miss the wake and sleep on.
    qtx_auto_attach_pending = 0;
    nexora_condvar_broadcast(&qtx_attach_cv);
    nexora_spin_unlock(&qtx_attach_lk);
    loader.join();
    ASSERT_EQ(rc, 0);
    loaded_ = true;
    unload();
    EXPECT_TRUE(nothing_left());
}

// Every allocation of the load refused in turn: each failed load reports its step as it should
// and leaves nothing behind, and the next load starts from a clean state.
TEST_F(ModuleTest, FailedLoadsUndoEveryStepThatCompleted) {
    // Tallies where each failed load stopped: "chain" with its error code when the failure line
    // was logged, "before the chain" when it was not.
    std::map<std::string, int> outcomes;
    int k = 0;
    for (;; ++k) {
        ASSERT_LT(k, 1000) << "the load never got through";
        SCOPED_TRACE("allocations allowed: " + std::to_string(k));
        hostctl::log_clear();
        // Lets k allocations succeed and refuses those that follow, for a run of 1 << 30, far more
        // than a load makes. With k at 0 the first is refused, and each round gets one allocation
        // further.
        hostctl::heap_fail(k, 1 << 30);
        int rc = load();
        // Refusal ends right after the load, so the unload and the checks below do not run short
        // of memory themselves.
        hostctl::heap_fail(0, 0);
        if (rc == 0) {
            unload();
            EXPECT_TRUE(nothing_left());
            break;
        }
        auto failed = qtxtest::log_matching("Failed to load qelmora-zorb");
        if (!failed.empty()) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_LT(rc, 0);
            EXPECT_EQ(failed[0], "<3>qtxerr Failed to load qelmora-zorb error " + std::to_string(rc) + ": " + iqtx_strerror(rc));
            outcomes["chain " + std::to_string(rc)]++;
        } else {
            outcomes["before the chain"]++;
        }
        // No unload() comes before this check: a failed init_module has to take down by itself
        // whatever it had set up.
        EXPECT_TRUE(nothing_left());
    }
    EXPECT_GT(outcomes["before the chain"], 0);
    // -12 is -ENOMEM. Together with the check above it shows that the sweep reached both kinds of
    // failure; without these, a load that failed in one place alone would still pass.
    EXPECT_GT(outcomes["chain -12"], 0) << "no step of the chain failed for want of memory";

    hostctl::log_clear();
    ASSERT_EQ(load(), 0);
    // Exactly one line, the loading banner. An unloading line would match the same text, so a load
    // that undid itself would be counted here too.
    EXPECT_EQ(qtxtest::log_matching("Pellark driver").size(), 1u);
}

TEST_F(ModuleTest, ARefusedPciRegistrationFailsWithNoSuchDevice) {
    // The host refuses a driver record without an id table.
    const kqtx_pci_device_id *ids = pellark_pci_driver.id_table;
    pellark_pci_driver.id_table = nullptr;
    int rc = load();
    // Put back before the checks, so that a failing assertion cannot leave the shared driver
    // record without its table for later tests.
    pellark_pci_driver.id_table = ids;
    EXPECT_EQ(rc, -ENODEV);
    EXPECT_TRUE(qtxtest::log_matching("Failed to load").empty());
    // The completed steps were taken down again.
    EXPECT_TRUE(qtxtest::log_has_in_order({"Pellark driver unloading...", "Pellark driver unloaded..."}));
    EXPECT_TRUE(nothing_left());
    ASSERT_EQ(load(), 0);
}

TEST_F(ModuleTest, BoardsAreFilteredOrBound) {
    qtxboard::plugged_board board;
    std::string bdf = host_pci_name(board.pci());
    // Names are matched whole. For a board at 0000:03:00.0, excluding 0000:03:00.00 or 000:03:00.0
    // leaves it bound. Empty entries made by stray commas are skipped, and an include list that
    // lacks the board shuts it out.
    struct filter_case {
        std::vector<std::string> settings;
        bool ignored;
    } cases[] = {
        {{}, false},
        {{"exclude_devices=" + bdf}, true},
        {{"exclude_devices=0000:77:00.0," + bdf + ","}, true},
        {{"exclude_devices=" + bdf + "0"}, false},
        {{"exclude_devices=" + bdf.substr(1)}, false},
        {{"include_devices=0000:77:00.0"}, true},
        {{"include_devices=0000:77:00.0,,," + bdf}, false},
        // The exclusion wins.
        {{"include_devices=" + bdf, "exclude_devices=" + bdf}, true},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.settings));
        hostctl::log_clear();
        ASSERT_EQ(load(c.settings), 0);
        EXPECT_EQ(qtxtest::log_matching("<6>qtxinf ignoring device " + bdf).size(), c.ignored ? 1u : 0u);
        // A board taken is brought up and bound; one left is not touched.
        EXPECT_EQ(hostctl::pci_bound(board.pci()), !c.ignored);
        // The binding flag alone would not show a board that was touched and then dropped, so the
        // enable count, bus mastering, regions and handlers are checked as well.
        hostctl::pci_device_state s = hostctl::pci_state(board.pci());
        EXPECT_EQ(s.enable_count, c.ignored ? 0 : 1);
        EXPECT_EQ(s.master, !c.ignored);
        EXPECT_EQ(s.regions_claimed, !c.ignored);
        EXPECT_EQ(s.handlers, c.ignored ? 0 : 1);
        unload();
        // The unload removed the board's driver and gave everything back.
        EXPECT_FALSE(hostctl::pci_bound(board.pci()));
        EXPECT_EQ(hostctl::pci_state(board.pci()).enable_count, 0);
        EXPECT_TRUE(nothing_left());
    }
    // A board plugged into a loaded module is probed at once.
    ASSERT_EQ(load({"exclude_devices=" + bdf}), 0);
    hostctl::log_clear();
    // The new board must take the address the old one gave up, or the exclusion would not apply to
    // it; the assertion below makes sure of that. The log was cleared after the load, so the line
    // counted can come just from this plug.
    board.unplug();
    qtxboard::plugged_board again;
    ASSERT_EQ(host_pci_name(again.pci()), bdf);
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf ignoring device " + bdf).size(), 1u);
    EXPECT_FALSE(hostctl::pci_bound(again.pci()));
}

TEST_F(ModuleTest, UnloadRemovesTheDebugFlagDirectory) {
    EXPECT_STREQ(_dbgset.name, "debug");
    // A null name ends the flag list, so the set holds no flags, and the load below leaves its
    // directory pointer null.
    EXPECT_EQ(_dbgset.flags[0].name, nullptr);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(_dbgset.dir, nullptr);
    // The test makes the directory itself and stores it where the set keeps it. The unload must
    // then both remove the node and clear the pointer, or a later load would start with a stale
    // one.
    ASSERT_EQ(kqtx_info_create_dir(nexora_info_root, "debug", &_dbgset.dir), 0);
    unload();
    EXPECT_EQ(_dbgset.dir, nullptr);
    EXPECT_TRUE(nothing_left());
}

TEST_F(ModuleTest, AssertionReporterGoesOnOrStopsTheHost) {
    struct seen_panic {
        host_module_id module;
        std::string text;
    };
    std::vector<seen_panic> panics;
    auto previous = hostctl::set_panic_handler([&](host_module_id m, const std::string &t) { panics.push_back({m, t}); });

    make_assert_nonfatal = 1;
    // The last two arguments are the good and bad counts, in that order: 7 and 3 come out as "3
    // bad, 7 good".
    __kassert_fail("page != NULL", "devkit/driver/kscatter", 168, "kqtx_sgl_map_bytes", 7, 3);
    EXPECT_TRUE(panics.empty());
    auto lines = hostctl::log_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<3>qtxerr pellark: assertion failed devkit/driver/kscatter:168:kqtx_sgl_map_bytes: page != NULL");
    EXPECT_EQ(lines[1], "<3>qtxerr ASSERT STATISTICS: 3 bad, 7 good");
    EXPECT_EQ(lines[2], "Call Trace:");

    hostctl::log_clear();
    make_assert_nonfatal = 0;
    __kassert_fail("x == 1", "f.c", 9, "fn", 0, 1);
    // The handler refers to the local vector, so it is replaced before the assertions below can
    // leave the function.
    hostctl::set_panic_handler(previous);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].module, host_module_self());
    // The text carries the source line of the stop in kassert.cpp. Moving that statement in the
    // file changes what is expected here and in the log below.
    EXPECT_EQ(panics[0].text, "BUG: kassert.cpp:111");
    // The whole log is compared, which also shows that the fatal path logs neither the statistics
    // line nor a call trace.
    EXPECT_EQ(hostctl::log_lines(), (std::vector<std::string>{
                                        "<3>qtxerr pellark: assertion failed f.c:9:fn: x == 1",
                                        "BUG: failure at kassert.cpp:111/__kassert_fail()! (inside vmklinux)",
                                        "PANIC (qelmora-zorb): BUG: kassert.cpp:111",
                                    }));
}

TEST_F(ModuleTest, ExportTableOffersItsFunctionsInOrder) {
    // Position matters: the table is compared index by index, so a reordered export fails even if
    // its name and address are right.
    const std::pair<const char *, const void *> expected[] = {
        {"nexora_cond_resched", (const void *)&nexora_cond_resched},
        {"nexora_condvar_timedwait_noload_elapsed", (const void *)&nexora_condvar_timedwait_noload_elapsed},
        {"nexora_condvar_timedwait_noload", (const void *)&nexora_condvar_timedwait_noload},
        {"nexora_condvar_timedwait", (const void *)&nexora_condvar_timedwait},
        {"nexora_condvar_wait", (const void *)&nexora_condvar_wait},
        {"nexora_condvar_broadcast", (const void *)&nexora_condvar_broadcast},
        {"nexora_condvar_signal", (const void *)&nexora_condvar_signal},
        {"nexora_condvar_destroy", (const void *)&nexora_condvar_destroy},
        {"nexora_condvar_init", (const void *)&nexora_condvar_init},
        {"nexora_schedule_yield", (const void *)&nexora_schedule_yield},
        {"nexora_del_timer", (const void *)&nexora_del_timer},
        {"nexora_set_relative_timer", (const void *)&nexora_set_relative_timer},
        {"nexora_set_timer_data", (const void *)&nexora_set_timer_data},
        {"nexora_set_timer_function", (const void *)&nexora_set_timer_function},
        {"nexora_init_timer", (const void *)&nexora_init_timer},
        {"nexora_usectohz", (const void *)&nexora_usectohz},
        {"nexora_getmicrotime", (const void *)&nexora_getmicrotime},
        {"nexora_get_lbolt", (const void *)&nexora_get_lbolt},
        {"kqtx_msleep_noload", (const void *)&kqtx_msleep_noload},
        {"kqtx_msleep", (const void *)&kqtx_msleep},
        {"kqtx_udelay", (const void *)&kqtx_udelay},
        {"__kassert_fail", (const void *)&__kassert_fail},
        {"nexora_might_sleep", (const void *)&nexora_might_sleep},
        {"nexora_destroy_delayed_work", (const void *)&nexora_destroy_delayed_work},
        {"nexora_init_delayed_work", (const void *)&nexora_init_delayed_work},
        {"nexora_schedule_work", (const void *)&nexora_schedule_work},
        {"nexora_destroy_work", (const void *)&nexora_destroy_work},
        {"nexora_init_work", (const void *)&nexora_init_work},
    };
    ASSERT_EQ(qtx_module_export_count, 28u);
    // The expected list must be as long as the table, or the loop below would read past the end of
    // it.
    ASSERT_EQ(std::size(expected), (size_t)qtx_module_export_count);
    for (u32 i = 0; i < qtx_module_export_count; ++i) {
        EXPECT_STREQ(qtx_module_exports[i].name, expected[i].first) << i;
        EXPECT_EQ(qtx_module_exports[i].address, expected[i].second) << i;
    }
}

}  // namespace
