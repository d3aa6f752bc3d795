// Model boards plugged into the loaded module: each comes up normal or in minimal mode with the
// exact word and messages, gets its device numbers, control devices and running channel, and
// leaves nothing behind when it is removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/bringup.h"
#include "adapter/layer.h"
#include "adapter/probe.h"
#include "board/plug.h"
#include "channel/chan_helpers.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "control/device.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_module.h"
#include "ctl/hostctl_pci.h"
#include "ctl/hostctl_pci.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "host/irq.h"
#include "host/module.h"
#include "host/sched.h"
#include "model_board.h"
#include "support/host_test.h"
#include "support/kthread.h"
#include "support/param_snapshot.h"

namespace {

using qtxboard::board_desc;
using qtxboard::plugged_board;
using qtxtest::log_matching;

board_desc model(int generation = 3, int pipelines = 1) {
    board_desc d = chanboard::model_board(2, 7);
    d.generation = generation;
    d.pipelines = pipelines;
    d.device = static_cast<uint16_t>(generation << 4 | pipelines);
    return d;
}

// The default record whose Product section asks for a driver newer than this one.
std::vector<uint8_t> newer_product_image() {
    std::vector<uint8_t> img = qtxboard::default_mid_images()[0];
    const std::string from = "3.2.0";
    auto at = std::search(img.begin(), img.end(), from.begin(), from.end());
    EXPECT_NE(at, img.end());
    if (at == img.end()) return img;
    at[2] = '3';
    // The Product section comes first: its checksum follows its fields.
    const size_t len = img[2] | img[3] << 8;
    const u16 crc = qtx_crc16_ccitt(img.data() + 4, static_cast<u16>(len - 2));
    img[4 + len - 2] = static_cast<uint8_t>(crc);
    img[4 + len - 1] = static_cast<uint8_t>(crc >> 8);
    return img;
}


// The registered devices, first registered first.
std::vector<nexora_nand_device *> devices() {
    std::vector<nexora_nand_device *> out;
    for (nexora_nand_device *d = nexora_nand_get_first(); d; d = nexora_nand_get_next(d)) out.push_back(d);
    std::reverse(out.begin(), out.end());
    return out;
}

u32 chan_state(nexora_nand_device *d) { return __atomic_load_n(&d->channel->chan_state.state, __ATOMIC_SEQ_CST); }

class ProbeTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
        threads_ = hostctl::live_threads();
        heap_ = hostctl::heap_allocations_in_use();
    }
    void TearDown() override {
        boards_.clear();
        if (loaded_) cleanup_module();
        qtx_adapter_record_loader = qtx_adapter_record_load;
        EXPECT_EQ(hostctl::live_threads(), threads_);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), heap_);
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }
    // Loads the module with a small request pool and no stored map to look for, the settings
    // added; the record is read from the model board's EEPROMs.
    void load(const std::vector<std::string> &settings = {}) {
        params_.restore();
        std::vector<std::string> all = {"max_requests=32", "pellark_load_eb_map=0"};
        all.insert(all.end(), settings.begin(), settings.end());
        std::string error;
        ASSERT_TRUE(hostctl::module_params_set(all, &error)) << error;
        ASSERT_EQ(init_module(), 0);
        loaded_ = true;
    }
    plugged_board &plug(const board_desc &d) {
        boards_.push_back(std::make_unique<plugged_board>(d));
        return *boards_.back();
    }

    param_snapshot params_;
    std::vector<std::unique_ptr<plugged_board>> boards_;
    bool loaded_ = false;
    int threads_ = 0;
    size_t heap_ = 0;
};

// Each model board comes up with its minimal-mode word and messages; the ones that come up whole
// run their channel with its worker.
struct board_case {
    const char *name;
    board_desc desc;
    u32 word;  // of pipeline 0
    std::vector<std::string> messages;
};

const std::vector<board_case> &board_cases() {
    auto with = [](board_desc d, auto change) {
        change(d);
        return d;
    };
    static const std::vector<board_case> cases = {
        {"gen1", model(1), 0, {"mapping controller on BAR 5", "using MSI interrupts", "probed zpn0"}},
        {"gen2", model(2), 0, {"probed zpn0"}},
        {"gen3", model(3), 0, {"probed zpn0"}},
        {"gen4", model(4), 0, {"probed zpn0"}},
        {"gen5", model(5), 0, {"probed zpn0"}},
        {"bar0", with(model(), [](board_desc &d) { d.bar = 0; }), 0, {"mapping controller on BAR 0", "probed zpn0"}},
        {"indirect", with(model(), [](board_desc &d) { d.indirect_decode = true; }), 0, {"probed zpn0"}},
        {"no record", with(model(), [](board_desc &d) {
             for (auto &e : d.i2c.eeproms) e.present = false;
         }),
         0x201,
         {"MID missing Product section.", "MID missing Controller section.", "MID missing NAND section.",
          "zpn0: MINIMAL MODE DRIVER: failed to load midprom data", "zpn0: minimal mode 0x201"}},
        {"bad record", with(model(), [](board_desc &d) { d.i2c.eeproms[2].data[6] ^= 0xFF; }), 0x201,
         {"MID missing Controller section.", "MID missing NAND section.", "zpn0: MINIMAL MODE DRIVER: failed to load midprom data",
          "zpn0: minimal mode 0x201"}},
        {"newer record", with(model(), [](board_desc &d) { d.i2c.eeproms[0] = {true, newer_product_image()}; }), 0x801,
         {"zpn0 MINIMAL MODE DRIVER: Driver version 3.2.15 less than minimum 3.3.0", "zpn0: minimal mode 0x801"}},
        {"old revision", with(model(), [](board_desc &d) { d.firmware_revision = 109321; }), 0x3,
         {"Firmware version 109322 or greater is required. Current firmware version is 109321.",
          "zpn0: MINIMAL MODE DRIVER: firmware is incompatible."}},
        {"revision through 0xD0", with(model(), [](board_desc &d) {
             d.revision_register = 105900;
             d.firmware_revision = 9321;
         }),
         0x3, {"Current firmware version is 109321."}},
        {"poisoned", with(model(), [](board_desc &d) { d.firmware_revision = 0x40000000u | 110000; }), 0x3,
         {"ERROR: The QTX firmware is a poisoned version - Internal use only! ver = 0x4001ADB0."}},
        {"controller 7.1.12", with(model(), [](board_desc &d) { d.firmware_version = 0x70040C; }), 0x3,
         {"Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12."}},
        {"controller 7.1.13", with(model(), [](board_desc &d) { d.firmware_version = 0x70040D; }), 0, {"probed zpn0"}},
        {"controller 7.1.1023", with(model(), [](board_desc &d) { d.firmware_version = 0x7007FF; }), 0, {"probed zpn0"}},
        {"controller 7.2.0", with(model(), [](board_desc &d) { d.firmware_version = 0x700800; }), 0x3,
         {"Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0."}},
        {"core voltage low", with(model(), [](board_desc &d) { d.core_voltage_raw = 20753; }), 0x1001,
         {"zpn0: Invalid FPGA core voltage: 949mV", "zpn0: MINIMAL MODE DRIVER: hardware failure."}},
        {"aux voltage high", with(model(), [](board_desc &d) { d.aux_voltage_raw = 57344; }), 0x1001,
         {"zpn0: Invalid FPGA aux voltage: 2625mV", "zpn0: MINIMAL MODE DRIVER: hardware failure."}},
        {"reset incomplete", with(model(), [](board_desc &d) { d.reset_incomplete = true; }), 0,
         {"incomplete reset detected - flushing.", "probed zpn0"}},
        {"tools holding", with(model(), [](board_desc &d) { d.tools_busy_reads = 3; }), 0,
         {"waiting for userspace tool(s)", "done waiting for userspace tool(s)", "probed zpn0"}},
    };
    return cases;
}

// One case per test: each board's bring-up reads its record over the bit-banged bus, which takes
// seconds, so the table is not run as one long test.
class ProbeBoards : public ProbeTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ProbeBoards, ComeUpWithTheirWord) {
    {
        const board_case &c = board_cases()[GetParam()];
        hostctl::log_clear();
        load();
        plugged_board &b = plug(c.desc);
        ASSERT_TRUE(hostctl::pci_bound(b.pci()));
        EXPECT_TRUE(qtxtest::log_has_in_order(c.messages));
        std::vector<nexora_nand_device *> devs = devices();
        ASSERT_EQ(devs.size(), 1u);
        nexora_nand_device *d = devs[0];
        EXPECT_STREQ(d->name, "zpn0");
        EXPECT_EQ(d->minimal_mode, c.word);
        EXPECT_EQ(d->attach_disabled, c.word ? 1 : 0);
        if (c.word == 0) {
            EXPECT_EQ(chan_state(d), (u32)NEXORA_CHANNEL_RUNNING);
            EXPECT_FALSE(__atomic_load_n(&d->channel->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_WORKER_EXITED);
            EXPECT_EQ(d->intr_enabled, 1);
            EXPECT_TRUE(log_matching("minimal mode").empty());
            // The record named the product and the adapter.
            EXPECT_STREQ(d->product_name, "Pellark Model 1.2TB");
            EXPECT_STREQ(d->adapter_serial_text, "MB4200017");
            EXPECT_EQ(d->channel->powercut_cap, 2u);
        } else {
            EXPECT_EQ(d->channel->worker, nullptr) << "a pipeline in minimal mode has no channel";
            EXPECT_EQ(d->intr_enabled, 0);
        }
        boards_.clear();
        EXPECT_TRUE(devices().empty());
        cleanup_module();
        loaded_ = false;
        EXPECT_EQ(hostctl::live_threads(), threads_);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), heap_);
    }
}

std::string board_case_name(const ::testing::TestParamInfo<size_t> &info) {
    std::string n;
    for (const char *p = board_cases()[info.param].name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Models, ProbeBoards, ::testing::Range<size_t>(0, board_cases().size()), board_case_name);

// Two pipelines get consecutive numbers and control devices; pipeline 1 follows pipeline 0 into
// minimal mode. A dual board of another layout gives one device.
TEST_F(ProbeTest, PipelinesGetConsecutiveNumbers) {
    load();
    plug(model(3, 2));
    std::vector<nexora_nand_device *> devs = devices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_STREQ(devs[0]->name, "zpn0");
    EXPECT_STREQ(devs[1]->name, "zpn1");
    EXPECT_EQ(devs[1]->pipeline, 1u);
    for (nexora_nand_device *d : devs) {
        EXPECT_EQ(d->minimal_mode, 0u);
        EXPECT_EQ(chan_state(d), (u32)NEXORA_CHANNEL_RUNNING);
    }
    EXPECT_EQ(devs[0]->channel->next_pipeline, devs[1]->channel);
    EXPECT_EQ(devs[1]->channel->master, devs[0]->channel);
    // The host runs a controller's pipelines together, as a real host does: the firmware's count
    // stands and nothing warns.
    EXPECT_TRUE(log_matching("This firmware indicates support for dual pipeline").empty());
    EXPECT_EQ(devs[0]->pipelines_per_ctl, 2u);
    // The next board's number follows.
    plug(model(4, 2));
    devs = devices();
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_STREQ(devs[2]->name, "zpn2");
    boards_.clear();
    cleanup_module();
    loaded_ = false;

    // A host that cannot run them together says so for each pipeline, which works on its own.
    hostctl::log_clear();
    hostctl::pci_set_dual_pipeline_supported(false);
    load();
    plug(model(3, 2));
    devs = devices();
    hostctl::pci_set_dual_pipeline_supported(true);
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(log_matching("This firmware indicates support for dual pipeline, but this platform does not. Expect "
                           "one half the normal capacity.")
                  .size(),
              2u);
    for (nexora_nand_device *d : devs) {
        EXPECT_EQ(d->pipelines_per_ctl, 1u);
        EXPECT_EQ(chan_state(d), (u32)NEXORA_CHANNEL_RUNNING);
    }
    boards_.clear();
    cleanup_module();
    loaded_ = false;

    hostctl::log_clear();
    load({"force_minimal_mode=1"});
    plug(model(3, 2));
    devs = devices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0]->minimal_mode, 0x11u);
    EXPECT_EQ(devs[1]->minimal_mode, 0x11u);
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: MINIMAL MODE DRIVER: forced by module parameter.",
                                           "zpn1: MINIMAL MODE DRIVER: forced by module parameter.",
                                           "zpn1: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode."}));
}

// A second handler on the board's shared line that holds the interrupt's delivery until it is
// released: the board's handler ran in the same delivery just before it.
std::atomic<bool> g_hold_entered{false}, g_hold_release{false};
int hold_delivery(int, void *board) {
    g_hold_entered = true;
    while (!g_hold_release) host_cpu_relax();
    static_cast<qtxboard::board *>(board)->set_irq(false);
    return HOST_IRQ_HANDLED;
}

// The module leaves while an interrupt of the board is being delivered: the detach waits for the
// delivery to end before the pipeline is unregistered and its record freed.
TEST_F(ProbeTest, DetachWaitsForTheBoardsInterruptToBeServed) {
    g_hold_entered = g_hold_release = false;
    load();
    board_desc d = model();
    d.msi = false;
    plugged_board &b = plug(d);
    ASSERT_EQ(devices().size(), 1u);
    const int irq = host_pci_irq(b.pci());
    ASSERT_EQ(host_request_irq(irq, hold_delivery, HOST_IRQF_SHARED, "hold", &b.model()), 0);
    b.model().set_irq(true);
    ASSERT_TRUE(qtxtest::until([] { return g_hold_entered.load(); }));
    hostctl::log_clear();
    std::thread unload([&] { cleanup_module(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(log_matching("destroying device 0").empty()) << "unregistered while its interrupt was served";
    g_hold_release = true;
    unload.join();
    loaded_ = false;
    EXPECT_EQ(log_matching("destroying device 0").size(), 1u);
    host_free_irq(irq, &b.model());
    EXPECT_FALSE(hostctl::pci_bound(b.pci()));
}

// A board whose card does not answer is refused whole, and its number is not given again.
TEST_F(ProbeTest, SilentCardIsRefused) {
    load();
    board_desc silent = model();
    silent.firmware_revision = 0;
    plugged_board &b = plug(silent);
    EXPECT_FALSE(hostctl::pci_bound(b.pci()));
    EXPECT_TRUE(qtxtest::log_has_in_order(
        {"Pellark " + std::string(host_pci_name(b.pci())) + ".0: Failed to communicate with the card. This may be due "
         "to incompatible firmware or a hardware failure. Please contact Customer Support.",
         "Driver probe on pipeline 0 failed with error -22", "Master pipeline failed",
         "Driver probe failed on all pipelines"}));
    hostctl::pci_device_state s = hostctl::pci_state(b.pci());
    EXPECT_EQ(s.enable_count, 0);
    EXPECT_FALSE(s.regions_claimed);
    EXPECT_FALSE(s.msi_enabled);
    EXPECT_EQ(s.handlers, 0);
    EXPECT_EQ(hostctl::mmio_windows(), 0);
    plug(model());
    std::vector<nexora_nand_device *> devs = devices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_STREQ(devs[0]->name, "zpn1");
}

// A worker that cannot be started is reported and the registration undone without waiting for
// it; the board is then refused whole, leaving nothing behind.
TEST_F(ProbeTest, WorkerThatCannotStartIsUndone) {
    load();
    hostctl::fail_thread_create(1, -ENOMEM);
    plugged_board &b = plug(model());
    EXPECT_FALSE(hostctl::pci_bound(b.pci()));
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: cannot start the worker thread (-12)",
                                           "zpn0: Failed to complete post data channel registration",
                                           "Driver probe on pipeline 0 failed with error -12", "Master pipeline failed"}));
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(hostctl::pci_state(b.pci()).handlers, 0);
    EXPECT_EQ(hostctl::mmio_windows(), 0);
}

// A pipeline count the board record cannot hold is refused: the board runs on its master.
TEST_F(ProbeTest, PipelineCountAboveTwoIsRefused) {
    load();
    board_desc d = model(3, 2);
    d.pipeline_count = 3;
    plug(d);
    EXPECT_EQ(log_matching("pipeline count 3 refused: a board carries at most 2 pipelines").size(), 1u);
    std::vector<nexora_nand_device *> devs = devices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0]->pipeline, 0u);
    // A count that is no count gives one device too.
    d.pipeline_count = 0xCAFECAFE;
    plug(d);
    EXPECT_EQ(devices().size(), 2u);
}

// MSI where the board and the settings allow it, legacy interrupts otherwise, with the legacy
// register written after the reset; the board's interrupts reach its pipeline either way.
TEST_F(ProbeTest, InterruptModes) {
    struct mode_case {
        const char *name;
        bool board_msi;
        std::vector<std::string> settings;
        bool msi;
    } cases[] = {
        {"msi", true, {}, true},
        {"disable_msi", true, {"disable_msi=1"}, false},
        {"no msi on the board", false, {}, false},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        load(c.settings);
        board_desc d = model();
        d.msi = c.board_msi;
        plugged_board &b = plug(d);
        ASSERT_TRUE(hostctl::pci_bound(b.pci()));
        hostctl::pci_device_state s = hostctl::pci_state(b.pci());
        EXPECT_EQ(s.msi_enabled, c.msi);
        EXPECT_EQ(s.handlers, 1);
        EXPECT_EQ(log_matching("MSI enabled").size(), c.msi ? 1u : 0u);
        EXPECT_EQ(log_matching(c.msi ? "using MSI interrupts" : "using legacy interrupts").size(), 1u);
        u16 command = 0;
        host_pci_read_config_word(b.pci(), 0x04, &command);
        EXPECT_EQ((command & 0x400) != 0, c.msi) << "INTx is held back under MSI only";
        bool legacy_written = false;
        for (const qtxboard::trace_entry &e : b.model().trace())
            if (e.op == qtxboard::trace_entry::write && e.win == qtxboard::window::controller && e.reg == 0xFC)
                legacy_written = true;
        EXPECT_EQ(legacy_written, !c.msi);
        // The channel's completions come through the board's interrupt.
        nexora_nand_device *dev = devices().at(0);
        EXPECT_EQ(pellark_intr_fast(0, dev->board), 0) << "nothing waits";
        boards_.clear();
        cleanup_module();
        loaded_ = false;
    }
}

// The include and exclude lists choose the boards; the exclusion wins.
TEST_F(ProbeTest, ListsFilterBoards) {
    load();
    plugged_board &first = plug(model());
    const std::string bdf = host_pci_name(first.pci());
    boards_.clear();
    cleanup_module();
    loaded_ = false;
    struct filter_case {
        std::vector<std::string> settings;
        bool bound;
        bool precedence_note;
    } cases[] = {
        {{"include_devices=" + bdf}, true, false},
        {{"include_devices=0000:77:00.0"}, false, false},
        {{"include_devices=" + bdf.substr(0, bdf.size() - 1)}, false, false},
        {{"exclude_devices=" + bdf}, false, false},
        {{"include_devices=" + bdf, "exclude_devices=0000:77:00.0"}, true, true},
        {{"include_devices=" + bdf, "exclude_devices=" + bdf}, false, false},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.settings));
        hostctl::log_clear();
        load(c.settings);
        plugged_board &b = plug(model());
        ASSERT_EQ(host_pci_name(b.pci()), bdf);
        EXPECT_EQ(hostctl::pci_bound(b.pci()), c.bound);
        EXPECT_EQ(log_matching("ignoring device " + bdf).size(), c.bound ? 0u : 1u);
        EXPECT_EQ(log_matching("Parameter 'exclude_devices' takes precedence over 'include_devices' when both are "
                               "specified.").size(),
                  c.precedence_note ? 1u : 0u);
        boards_.clear();
        cleanup_module();
        loaded_ = false;
    }
}

// The power goes during the probe, after a chosen command ring entry of the board's bring-up and
// its erase-block map load: the requests the dead board never answers fail after the channel's own
// time limit, the load returns with the pipeline registered and marked failed (its attach
// disabled), and the module unloads leaving nothing behind.
TEST_F(ProbeTest, APowerCutDuringTheProbeFailsThePipelineAndTheModuleUnloads) {
    hostctl::clock_set_scale(100.0);
    for (const uint64_t after : {6u, 400u}) {
        SCOPED_TRACE("cut after ring entry " + std::to_string(after));
        hostctl::log_clear();
        plugged_board &b = plug(model());
        qtxboard::power_cut cut;
        cut.after = after;
        b.model().power_mark();
        b.model().arm_power_cut(cut);
        load({"pellark_load_eb_map=1"});
        EXPECT_TRUE(b.model().power().cut);
        std::vector<nexora_nand_device *> devs = devices();
        ASSERT_EQ(devs.size(), 1u);
        EXPECT_TRUE(qtx_chan_is_bad(devs[0]->channel));
        EXPECT_EQ(__atomic_load_n(&devs[0]->attach_disabled, __ATOMIC_ACQUIRE), 1);
        EXPECT_EQ(log_matching("Failing channel.").size(), 1u);
        boards_.clear();
        cleanup_module();
        loaded_ = false;
        EXPECT_TRUE(devices().empty());
        EXPECT_EQ(hostctl::live_threads(), threads_);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), heap_);
    }
}

}  // namespace
