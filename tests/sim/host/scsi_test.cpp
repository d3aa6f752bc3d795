// The SCSI mid-layer against a driver of the test's own that answers busy: the command is offered
// again until the driver takes it, and one the driver never takes ends when its time-out has
// passed, as a command that timed out does, instead of being offered for ever.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "ctl/hostctl_pci.h"
#include "ctl/hostctl_scsi.h"
#include "host/scsi.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

// A function with nothing but its ids: what the host's PCI device needs to be.
class plain_function : public hostctl::pci_function {
  public:
    uint32_t config_read(uint32_t off, int width) override {
        const uint8_t cfg[16] = {0x34, 0x12, 0x99, 0x00, 0, 0, 0, 0, 0, 0, 0x80, 0x01};
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | (off + i < sizeof cfg ? cfg[off + i] : 0);
        return v;
    }
    void config_write(uint32_t, int, uint32_t) override {}
};

constexpr int kBusyForever = -1;
std::atomic<int> g_busy_left{kBusyForever};  // busy answers still to give
std::atomic<int> g_offers{0};

// Busy while answers are left; then each command completes at once, good.
int queue(host_scsi_cmnd *c, host_scsi_done_fn done) {
    g_offers++;
    int left = g_busy_left.load();
    while (left != 0) {
        if (left == kBusyForever) return HOST_SCSI_MLQUEUE_HOST_BUSY;
        if (g_busy_left.compare_exchange_weak(left, left - 1)) return HOST_SCSI_MLQUEUE_HOST_BUSY;
    }
    c->result = 0;
    c->resid = 0;
    if (c->cmnd[0] == 0x9E) {
        // READ CAPACITY(16): 16 blocks of 512 bytes.
        const uint8_t cap[32] = {0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 2, 0};
        host_scsi_sg_copy_to(c, cap, sizeof cap);
    }
    done(c);
    return 0;
}

const host_scsi_host_template kTemplate = {
    "busy", "busy", queue, nullptr, nullptr, nullptr, nullptr, 4, -1, 16, 2, 128, 0};

class HostScsiBusy : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        g_busy_left = 0;
        pci_ = hostctl::pci_add_device(std::make_shared<plain_function>(), hostctl::pci_root_bus());
        ASSERT_NE(pci_, nullptr);
        host_ = host_scsi_host_alloc(&kTemplate, 0);
        ASSERT_NE(host_, nullptr);
        host_->max_id = 1;
        host_->max_lun = 1;
        ASSERT_EQ(host_scsi_add_host(host_, pci_), 0);
        ASSERT_EQ(host_scsi_add_device(host_, 0, 0, 0), 0);
        // The host reads the capacity of a device that appears; the test's commands come after.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!hostctl::scsi_capacity("qtxsd0", nullptr, nullptr) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(hostctl::scsi_capacity("qtxsd0", nullptr, nullptr));
    }
    void TearDown() override {
        g_busy_left = 0;
        if (host_) {
            host_scsi_remove_host(host_);
            host_scsi_host_put(host_);
        }
        if (pci_) hostctl::pci_remove_device(pci_);
        HostTest::TearDown();
    }
    // TEST UNIT READY through the mid-layer, given a minute to end (then the driver takes it).
    hostctl::scsi_io unit_ready(uint32_t timeout_ms, int retries) {
        hostctl::scsi_io io;
        io.cdb = {0, 0, 0, 0, 0, 0};
        io.timeout_ms = timeout_ms;
        io.retries = retries;
        auto run = std::async(std::launch::async, [&] { return hostctl::scsi_execute("qtxsd0", &io); });
        const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "a command the driver answers busy was offered for ever";
        g_busy_left = 0;
        EXPECT_EQ(run.get(), 0);
        return io;
    }
    host_pci_dev *pci_ = nullptr;
    host_scsi_host *host_ = nullptr;
};

TEST_F(HostScsiBusy, ACommandNeverTakenEndsWithItsTimeOut) {
    struct row {
        int retries;
        int attempts;
    };
    for (const row r : {row{0, 1}, row{2, 3}}) {
        SCOPED_TRACE(r.retries);
        g_busy_left = kBusyForever;
        const auto before = hostctl::scsi_eh_stats();
        g_offers = 0;
        const hostctl::scsi_io io = unit_ready(200, r.retries);
        EXPECT_EQ((io.result >> 16) & 0xFF, HOST_SCSI_DID_TIME_OUT);
        EXPECT_EQ(io.attempts, r.attempts);
        const auto after = hostctl::scsi_eh_stats();
        EXPECT_EQ(after.busy_expired - before.busy_expired, static_cast<uint64_t>(r.attempts));
        // Offered again and again meanwhile, never handed to the error handler: the driver
        // never held it.
        EXPECT_GT(g_offers.load(), r.attempts);
        EXPECT_EQ(after.timeouts, before.timeouts);
        EXPECT_EQ(hostctl::scsi_commands_live(), 0);
    }
}

TEST_F(HostScsiBusy, ACommandTakenAfterBusyAnswersCompletes) {
    g_busy_left = 5;
    g_offers = 0;
    const auto before = hostctl::scsi_eh_stats();
    const hostctl::scsi_io io = unit_ready(30000, 0);
    EXPECT_EQ(io.result, 0u);
    EXPECT_EQ(io.attempts, 1);
    EXPECT_EQ(g_offers.load(), 6);
    EXPECT_EQ(hostctl::scsi_eh_stats().busy_expired, before.busy_expired);
}

}  // namespace
