// The failure path of a device attached over the board model: a failure with a reason makes a
// running device read-only with that reason, as the write-mode command reads it back, and leaves
// it attached and readable; a second failure, or one on a device that is not running, fails the
// device, its log and its channel, names the reason's text, and starts the forced detach. A
// channel that goes bad under a running device takes that path as a hardware failure.
#include "attach_fixture.h"
#include "channel/fail.h"
#include "store/bdev/bdev.h"
#include "store/bdev/ioctl.h"
#include "store/failure/failure.h"

namespace {

using namespace storetest;

class FailureTest : public FormattedTest {
  protected:
    // A formatted board with a few sectors written, attached and running as the SCSI unit leaves
    // it.
    void SetUp() override {
        FormattedTest::SetUp();
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(write(0, 16), 0);
        ASSERT_EQ(write(300, 4), 0);
        ASSERT_EQ(kqtx_set_dev_state_running(device()), 0);
        hostctl::log_clear();
    }
    void TearDown() override {
        release_detach();
        FormattedTest::TearDown();
    }

    // The forced detach that a failure starts waits while a failure call is counted on the log:
    // the test holds one so that it can look at the record before the detach frees it.
    void hold_detach() {
        held_ = device();
        __atomic_add_fetch(&held_->log.failing, 1u, __ATOMIC_SEQ_CST);
    }
    void release_detach() {
        if (!held_) return;
        __atomic_sub_fetch(&held_->log.failing, 1u, __ATOMIC_SEQ_CST);
        held_ = nullptr;
        EXPECT_TRUE(qtxtest::until([&] { return client_state() == QTX_CLIENT_DETACHED && !chan()->attached; }));
        expect_released();
    }

    int fail(u32 reason) {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_device_fail_reason(d, reason); });
    }
    // The write-mode command's record.
    qtx_blk_write_mode mode_record() {
        qtx_blk_write_mode m;
        std::memset(&m, 0xEE, sizeof m);
        qtx_device *d = device();
        EXPECT_EQ(on_driver_thread([&] { return qtx_ioctl(d, QTX_BLK_CMD_GET_WRITE_MODE, &m); }), 0);
        return m;
    }
    u32 dev_state() { return __atomic_load_n(&device()->state.state, __ATOMIC_SEQ_CST); }
    u32 log_state() { return __atomic_load_n(&device()->log.state.state, __ATOMIC_SEQ_CST); }
    u32 chan_state() { return __atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST); }
    // The worker reports a channel gone bad to the log on a poll of its own, some time after the
    // failure: the log fails the device from there, as a hardware failure. True once that report
    // has been made.
    bool bad_channel_reported() {
        return __atomic_load_n(&chan()->last_seen_state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
    }

    qtx_device *held_ = nullptr;
};

TEST_F(FailureTest, ARunningDeviceGoesReadOnlyAndASecondFailureFailsIt) {
    ASSERT_EQ(fail(QTX_DEV_REASON_NO_BLOCKS), 0);
    EXPECT_TRUE(qtxtest::log_has_in_order(
        {"<3>qtxerr zpn0: Switching qtxqel0 to read only mode", "<3>qtxerr zpn0: WARNING: Entering read-only mode."}));
    EXPECT_TRUE(log_matching("Failing device").empty());
    qtx_blk_write_mode m = mode_record();
    EXPECT_EQ(m.mode, QTX_WRITE_MODE_READ_ONLY);
    EXPECT_EQ(m.reason, QTX_DEV_REASON_NO_BLOCKS);
    // Still attached and running: what it holds reads back, nothing more is written.
    EXPECT_EQ(dev_state(), (u32)QTX_DEV_RUNNING);
    EXPECT_EQ(client_state(), (u32)QTX_CLIENT_ATTACHED);
    EXPECT_EQ(write(100, 2), -EROFS);
    expect_sectors();

    // A request taken while the device was healthy, submitted after it failed.
    qtx_device *d = device();
    kqtx_bio *late = nullptr;
    on_driver_thread([&] {
        late = kqtx_bio_alloc(d);
        return 0;
    });
    ASSERT_NE(late, nullptr);
    hold_detach();
    hostctl::log_clear();
    ASSERT_EQ(fail(QTX_DEV_REASON_FAILED_DIE), 0);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing device qtxqel0 (failed die)").size(), 1u);
    EXPECT_TRUE(log_matching("Switching").empty());
    EXPECT_EQ(dev_state(), (u32)QTX_DEV_UNRECOVERABLE_ERROR);
    EXPECT_EQ(log_state(), (u32)QTX_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(chan_state(), (u32)NEXORA_CHANNEL_BAD);
    m = mode_record();
    EXPECT_EQ(m.reason, QTX_DEV_REASON_NO_BLOCKS) << "the read-only mode keeps the first failure's reason";

    dbuf b(kSector);
    late->op = KQTX_BIO_READ;
    late->first_block = 0;
    late->length = kSector;
    late->flags = KQTX_BIO_KEEP;
    ASSERT_EQ(kqtx_sgl_map_bytes(late->sgl, b.p, kSector), 0);
    const int status = on_driver_thread([&] {
        kqtx_bio_submit(late);
        const int st = kqtx_bio_wait(late);
        kqtx_bio_free(late);
        return st;
    });
    EXPECT_EQ(status, -EIO);
    release_detach();
    EXPECT_TRUE(log_matching("may not have shut down properly").empty());
}

// The reason's text as the failure line shows it, for every code and past the table.
TEST_F(FailureTest, TheFailureLineNamesTheReason) {
    struct row {
        u32 reason;
        const char *text;
    };
    const row rows[] = {
        {0, "none"},          {1, "user request"},  {2, "no blocks"},         {3, "out of memory"},
        {4, "failed die"},    {5, "failed blocks"}, {6, "power adapter"},     {7, "assert"},
        {8, "power limit"},   {9, "hardware failure"}, {10, "excess failures"}, {11, "unknown"},
        {0xFFFFFFFFu, "unknown"},
    };
    hold_detach();
    qtx_device *d = device();
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // Each row starts from a running device in normal mode: the first row's failure has
        // failed the log and the channel already, which later rows find done. The channel's
        // worker tells the log of its failed state on a later pass, failing the device as a
        // hardware failure: that must be over before the row starts.
        ASSERT_TRUE(qtxtest::until([&] {
            return __atomic_load_n(&chan()->last_seen_state, __ATOMIC_ACQUIRE) == chan_state();
        }));
        __atomic_store_n(&d->state.state, (u32)QTX_DEV_RUNNING, __ATOMIC_SEQ_CST);
        ASSERT_EQ(qtx_device_set_write_mode(d, QTX_WRITE_MODE_NORMAL, 0), 0);
        hostctl::log_clear();
        ASSERT_EQ(fail(r.reason), 0);
        const qtx_blk_write_mode m = mode_record();
        EXPECT_EQ(m.mode, QTX_WRITE_MODE_READ_ONLY);
        EXPECT_EQ(m.reason, r.reason);
        ASSERT_EQ(fail(r.reason), 0);
        EXPECT_EQ(log_matching(std::string("<3>qtxerr zpn0: Failing device qtxqel0 (") + r.text + ")").size(), 1u);
        EXPECT_EQ(dev_state(), (u32)QTX_DEV_UNRECOVERABLE_ERROR);
        // The first row failed the channel: its report must be over before the next row sets the
        // device running again, or the report would fail it under that row.
        ASSERT_TRUE(qtxtest::until([&] { return bad_channel_reported(); }));
    }
}

// A device that is still starting, or has failed already, is left as it is.
TEST_F(FailureTest, AStartingOrFailedDeviceIsLeftAlone) {
    qtx_device *d = device();
    for (u32 state : {(u32)QTX_DEV_STARTING, (u32)QTX_DEV_UNRECOVERABLE_ERROR}) {
        SCOPED_TRACE(state);
        __atomic_store_n(&d->state.state, state, __ATOMIC_SEQ_CST);
        hostctl::log_clear();
        ASSERT_EQ(fail(QTX_DEV_REASON_FAILED_BLOCKS), 0);
        ASSERT_EQ(on_driver_thread([&] { return qtx_device_fail(d, "%s", "test"); }), 0);
        EXPECT_TRUE(log_matching("qtxerr").empty());
        EXPECT_EQ(dev_state(), state);
        EXPECT_EQ(qtx_device_write_mode(d), (u32)QTX_WRITE_MODE_NORMAL);
        EXPECT_EQ(log_state(), (u32)QTX_LOG_RUNNING);
        EXPECT_NE(chan_state(), (u32)NEXORA_CHANNEL_BAD);
    }
    __atomic_store_n(&d->state.state, (u32)QTX_DEV_RUNNING, __ATOMIC_SEQ_CST);
    expect_sectors();
}

// The channel failing under a running device: the log fails for the bad channel, the device goes
// read-only for it and is then failed as a hardware failure, and the forced detach follows.
TEST_F(FailureTest, AChannelGoingBadIsAHardwareFailure) {
    hold_detach();
    nexora_channel *c = chan();
    on_driver_thread([&] { return qtx_chan_fail(c); });
    // The line of the failure comes before the device's state moves: the test waits for the
    // whole report.
    ASSERT_TRUE(qtxtest::until([&] { return bad_channel_reported(); }));
    // The worker's report logs its lines and then moves the device's state.
    const std::vector<std::string> lines = {"<3>qtxerr zpn0: Failing channel.",
                                            "<3>qtxerr zpn0: Switching qtxqel0 to read only mode",
                                            "<3>qtxerr zpn0: Failing device qtxqel0 (hardware failure)"};
    EXPECT_TRUE(qtxtest::until(
        [&] { return qtxtest::log_has_in_order(lines) && dev_state() == (u32)QTX_DEV_UNRECOVERABLE_ERROR; }))
        << qtxtest::log_has_in_order(lines).message() << "device state " << dev_state();
    const qtx_blk_write_mode m = mode_record();
    EXPECT_EQ(m.mode, QTX_WRITE_MODE_READ_ONLY);
    EXPECT_EQ(m.reason, QTX_DEV_REASON_HARDWARE);
    EXPECT_EQ(dev_state(), (u32)QTX_DEV_UNRECOVERABLE_ERROR);
    release_detach();
}

}  // namespace
