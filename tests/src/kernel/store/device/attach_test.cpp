// Attach and detach of the block device over a channel on the model board: the refusals of
// attach with their messages, what a failed attach leaves, the rescan of a written log, detach
// and its options, the abort of an attach by a forced detach, the automatic attach, the shutdown
// paths and the forced detach a log failure starts.
#include <atomic>
#include <functional>
#include <thread>

#include "agents/groom/selector.h"
#include "attach_fixture.h"
#include "channel/fail.h"
#include "control/chan_cmds.h"
#include "devkit/module.h"
#include "devkit/print.h"

namespace {

using namespace storetest;

// The image most tests attach: runs over a few LEBs, some LBAs written twice.
class AttachImageTest : public AttachTest {
  protected:
    void write_image(u32 lebs_of_data = 2) {
        if (board_) LogImageTest::power_off();
        newest.clear();
        start_writing();
        const u32 per_leb = (leb_bytes() - H()) / P();
        write_runs({{100, 3}, {0, 5}});
        // Inside the format's capacity, as the write path keeps every write.
        write_runs({{200, per_leb * lebs_of_data}});
        write_runs({{2, 2}, {101, 1}});  // overwrites: the newest packets win
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        finish_image();
    }
};

TEST_F(AttachImageTest, RefusesWhatItCannotAttachAndLeavesTheChannelAsItWas) {
    struct row {
        const char *name;
        std::function<void()> setup;
        std::function<void()> undo;
        u32 index;
        int rc;
        std::vector<std::string> lines;
        bool recorded;  // the record was made: the failure is logged and kept for the pipeline
    };
    auto nothing = [] {};
    auto image = [this] { write_image(1); };
    const std::vector<row> rows = {
        {"attach disabled", [this] { pipeline()->attach_disabled = 1; },
         [this] { pipeline()->attach_disabled = 0; }, 0, -EINVAL,
         {"zpn0: Attaching explicitly disabled"}, false},
        {"no stored EB map", [this] { chan()->map_dirty = 1; },
         [this] { chan()->map_dirty = 0; }, 0, -EINVAL, {"zpn0: No EB map available, attach failed"},
         false},
        {"channel claimed", [this] { chan()->claim_holder = this; },
         [this] { chan()->claim_holder = nullptr; }, 0, -EBUSY,
         {"zpn0: cannot attach -- channel already locked"}, false},
        {"index past the last", image, nothing, 1025, -EBUSY, {"zpn0: invalid device index 1025."}, true},
        {"index with the top bit set", nothing, nothing, 0x80000000u, -EBUSY, {"zpn0: invalid device index 2147483648."},
         true},
        {"unformatted",
         [this] {
             for (u32 l = 0; l < (chan()->geom.num_erase_blocks & 0xFFFFu); l++)
                 ASSERT_EQ(erase(static_cast<u16>(l)), 0);
         },
         nothing, 0, -EINVAL, {"zpn0: Attempt to attach uninitialized Nexorant device.  Please run qtx-format."}, true},
        {"4096-byte sectors",
         [this] {
             qtx_log_format f = small_format();
             f.sector_size = 4096;
             ASSERT_EQ(write_openers({1, 2, 3}, f), 0);
         },
         nothing, 0, -EIO,
         {"zpn0: sector_size=4096", "zpn0: *** Unable to attach device formatted with 4096 byte sectors.",
          "zpn0: *** Please reformat this device with supported sector size instead."},
         true},
    };
    board_on();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.setup();
        if (!board_) board_on();
        pipeline()->last_attach_error = 99;
        hostctl::log_clear();
        EXPECT_EQ(attach(r.index), r.rc);
        EXPECT_TRUE(qtxtest::log_has_in_order(r.lines));
        EXPECT_EQ(log_matching("Failed to create device").size(), r.recorded ? 1u : 0u);
        EXPECT_EQ(pipeline()->last_attach_error, r.recorded ? r.rc : 99);
        EXPECT_TRUE(log_matching("Attach succeeded").empty());
        expect_released();
        r.undo();
    }
    // Nothing was left behind: the written image attaches.
    write_image(1);
    EXPECT_EQ(attach(), 0);
    EXPECT_EQ(pipeline()->last_attach_error, 0);
}

TEST_F(AttachImageTest, RescansAWrittenLogIntoTheMapAndDetaches) {
    write_image();
    hostctl::log_clear();
    ASSERT_EQ(attach(3), 0);
    qtx_device *d = device();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "qtxqel3");
    EXPECT_EQ(chan()->client_name, d->name);
    EXPECT_EQ(client_state(), (u32)QTX_CLIENT_ATTACHED);
    EXPECT_EQ(chan()->claim_count, 1u);
    EXPECT_EQ(d->open_count, 0u);
    EXPECT_EQ(qtx_device_list.next, reinterpret_cast<host_list *>(d));
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: sector_size=512", "*** unclean shutdown detected, re-scanning log. ***",
                                           "zpn0: Successfully reattached after unclean shutdown.",
                                           "zpn0: Creating device of size 2097152 bytes with 4096 sectors of 512 bytes",
                                           "zpn0: Attach succeeded."}));
    expect_map_matches();
    // The append point is behind the newest LEB: nothing more goes into a LEB the stop may have
    // left half written. The parameter store the attach created went into a LEB of its own.
    EXPECT_EQ(write_pos().leb, d->log.tail);
    for (auto &[lba, at] : newest) EXPECT_NE(at.leb, d->log.tail) << "LBA " << lba;

    EXPECT_EQ(detach(QTX_DETACH_SKIP_CHECKPOINT), 0);
    expect_released();
    // Without a checkpoint the next attach rescans and finds the same.
    hostctl::log_clear();
    ASSERT_EQ(attach(3), 0);
    EXPECT_EQ(log_matching("unclean shutdown detected").size(), 1u);
    expect_map_matches();
}

TEST_F(AttachImageTest, DetachRefusesAnOpenDeviceUnlessForced) {
    write_image(1);
    ASSERT_EQ(attach(), 0);
    qtx_device *d = device();
    int can = -1;
    EXPECT_EQ(qtx_device_can_detach(d, &can), 0);
    EXPECT_EQ(can, 1);
    kqtx_atomic_add(1, &d->open_count);
    EXPECT_EQ(detach(), -EBUSY);
    EXPECT_EQ(client_state(), (u32)QTX_CLIENT_ATTACHED) << "a refused detach changes nothing";
    EXPECT_EQ(d->flags & QTX_DEV_FLAG_DETACHING, 0u);
    EXPECT_EQ(qtx_device_can_detach(d, &can), -EBUSY);
    EXPECT_EQ(can, 0);
    EXPECT_EQ(qtx_device_can_detach(nullptr, &can), -EINVAL);
    EXPECT_EQ(qtx_device_can_detach(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
    expect_released();
}

// A forced detach that finds the attach scanning the log aborts it: the attach fails at its next
// step, releases everything, and the detach returns once it has. A second detach meanwhile is
// refused, and the media is untouched: the next attach finds the same log.
TEST_F(AttachImageTest, ForcedDetachDuringTheAttachScanAbortsTheAttach) {
    write_image(6);
    hostctl::log_clear();
    // Completions held, the attach stops at its next read; let it step on until it scans.
    model().hold_completions(0, true);
    std::atomic<int> attach_rc{1};
    qtxtest::KThread attacher([&] { attach_rc = qtx_attach(chan(), 0, 0); }, "qtx-attach");
    while (client_state() != QTX_CLIENT_SCANNING_DATA && attach_rc == 1) {
        model().hold_completions(0, false);
        kqtx_udelay(50);
        model().hold_completions(0, true);
        kqtx_udelay(2000);
    }
    ASSERT_EQ(client_state(), (u32)QTX_CLIENT_SCANNING_DATA) << "the attach ended before it was caught scanning";
    qtx_device *d = chan()->client_device;
    ASSERT_NE(d, nullptr);
    std::atomic<int> detach_rc{1};
    qtxtest::KThread detacher([&] { detach_rc = qtx_detach(d, QTX_DETACH_FORCE); }, "qtx-detach");
    ASSERT_TRUE(qtxtest::until([&] { return client_state() == QTX_CLIENT_ABORT_ATTACH; }));
    EXPECT_EQ(on_driver_thread([&] { return qtx_detach(d, QTX_DETACH_FORCE); }), -EBUSY);
    EXPECT_EQ(detach_rc.load(), 1) << "the detach waits for the attach to end";
    model().hold_completions(0, false);
    ASSERT_TRUE(qtxtest::until([&] { return detach_rc != 1 && attach_rc != 1; }));
    EXPECT_EQ(detach_rc.load(), 0);
    EXPECT_EQ(attach_rc.load(), -EINTR) << "the scan stops";
    EXPECT_EQ(log_matching("Failed to create device").size(), 1u);
    expect_released();
    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    expect_map_matches();
}

TEST_F(AttachImageTest, AutomaticAttach) {
    write_image(1);
    // Switched off: nothing happens and nothing is pending.
    auto_attach = 0;
    hostctl::log_clear();
    EXPECT_EQ(on_driver_thread([&] { return qtx_auto_attach(pipeline()); }), 0);
    EXPECT_EQ(log_matching("zpn0: not auto attaching device zpn0.").size(), 1u);
    EXPECT_EQ(qtx_auto_attach_pending, 0);
    EXPECT_EQ(device(), nullptr);

    // Inline: the attach's result, the device exported.
    auto_attach = 1;
    parallel_attach = 0;
    EXPECT_EQ(on_driver_thread([&] { return qtx_auto_attach(pipeline()); }), 0);
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->export_lu, 1u);
    EXPECT_EQ(qtx_auto_attach_pending, 0);
    EXPECT_EQ(detach(QTX_DETACH_SKIP_CHECKPOINT), 0);

    // On a thread of its own; the wait returns once it ended.
    parallel_attach = 1;
    EXPECT_EQ(on_driver_thread([&] { return qtx_auto_attach(pipeline()); }), 0);
    on_driver_thread([] {
        qtx_auto_attach_wait();
        return 0;
    });
    EXPECT_EQ(qtx_auto_attach_pending, 0);
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(detach(QTX_DETACH_SKIP_CHECKPOINT), 0);

    // A failure is logged with its error; a checkpoint-only refusal would not be.
    parallel_attach = 0;
    pipeline()->attach_disabled = 1;
    hostctl::log_clear();
    EXPECT_EQ(on_driver_thread([&] { return qtx_auto_attach(pipeline()); }), -EINVAL);
    EXPECT_EQ(log_matching("zpn0: auto attach failed with error").size(), 1u);
    EXPECT_TRUE(log_matching("fresh board").empty());
    EXPECT_EQ(qtx_auto_attach_pending, 0);

    // The same refusal on a board whose map search found only erased EBs is a new board's first load:
    // said in plain words, and no failure.
    chan()->map_never_written = 1;
    hostctl::log_clear();
    EXPECT_EQ(on_driver_thread([&] { return qtx_auto_attach(pipeline()); }), -EINVAL);
    EXPECT_TRUE(log_matching("auto attach failed").empty());
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: fresh board, not provisioned yet: no erase-block map is stored on it").size(),
              1u);
    EXPECT_EQ(qtx_auto_attach_pending, 0);
    chan()->map_never_written = 0;
    pipeline()->attach_disabled = 0;
}

TEST_F(AttachImageTest, ShutdownAndDetachAll) {
    write_image(1);
    ASSERT_EQ(attach(), 0);
    qtx_device *d = device();
    // Module unload detaches every device it may; an open one stays.
    kqtx_atomic_add(1, &d->open_count);
    hostctl::log_clear();
    EXPECT_EQ(on_driver_thread([] { return qtx_detach_all(); }), 1);
    EXPECT_EQ(log_matching("zpn0: failed to detach: EBUSY").size(), 1u);
    EXPECT_EQ(device(), d);
    EXPECT_EQ(d->flags & QTX_DEV_FLAG_DETACHING, 0u);
    // System shutdown sets it read-only first, then detaches it however open it is.
    hostctl::log_clear();
    on_driver_thread([] {
        qtx_shutdown_all();
        return 0;
    });
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: setting device qtxqel0 to read-only"}));
    EXPECT_TRUE(log_matching("failed to shutdown").empty());
    expect_released();
    // With nothing attached there is nothing to fail.
    EXPECT_EQ(on_driver_thread([] { return qtx_detach_all(); }), 0);
}

// A failed log detaches its device by force on a thread of its own, once, however often the log
// reports; the channel is free again afterwards. A device that is not running yet cannot go
// read-only: it is failed, and its channel with it, so only a power cycle brings the board back.
TEST_F(AttachImageTest, ALogFailureDetachesTheDeviceOnce) {
    write_image(1);
    ASSERT_EQ(attach(), 0);
    qtx_device *d = device();
    hostctl::log_clear();
    on_driver_thread([&] {
        qtx_log_fail(&d->log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return 0;
    });
    ASSERT_TRUE(qtxtest::until([&] { return client_state() == QTX_CLIENT_DETACHED && !chan()->attached; }));
    expect_released();
    EXPECT_TRUE(log_matching("may not have shut down properly").empty());
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing device qtxqel0 (assert)").size(), 1u);
    EXPECT_EQ(__atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST), (u32)NEXORA_CHANNEL_BAD);
    power_cut();
    ASSERT_EQ(attach(), 0);
    expect_map_matches();
}

// A call that reaches the log from outside the issue pass may still be on its way when a detach
// takes the log off the channel; the detach frees the log and its groom control right after.
// Each call is held in the log with a lock it takes there: the removal of the log's table waits
// until the call has left, and a call that comes after it finds no log.
TEST_F(AttachImageTest, TheLogLeavesTheChannelOnlyOnceTheCallsIntoItHaveLeft) {
    write_image(1);
    ASSERT_EQ(attach(), 0);
    qtx_device *d = device();
    nexora_channel *c = chan();
    qtx_log *log = &d->log;
    u16 closed = QTX_LEB_NONE;
    for (u16 l = log->first_leb; l < log->first_leb + log->leb_count && closed == QTX_LEB_NONE; l++)
        if (qtx_leb_func_state(&log->lebs[l]) == QTX_LEB_FUNC_CLOSED) closed = l;
    ASSERT_NE(closed, QTX_LEB_NONE);
    struct Case {
        const char *name;
        nexora_spinlock *held;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"the worker's poke of the groom selector", &qtx_gc_of(log)->gc_lock, [&] { qtx_groom_selector_poke(c); }},
        {"a control command's groom request", &log->eb_maint_lock,
         [&] {
             u16 leb = closed;
             qtx_chan_request_leb_groom(c, &leb);
         }},
    };
    const qtx_client_ops *ops = qtx_chan_client_ops(c);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> removed{false};
        nexora_spin_lock(k.held);
        {
            qtxtest::KThread call(k.call);
            if (!qtxtest::until([&] { return __atomic_load_n(&c->client_calls, __ATOMIC_SEQ_CST) != 0; }, 5)) {
                nexora_spin_unlock(k.held);
                FAIL() << "the call never counted itself into the log";
            }
            qtxtest::KThread removal([&] {
                qtx_chan_set_client(c, nullptr, nullptr);
                removed = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(removed.load()) << "the log left the channel under a call still in it";
            nexora_spin_unlock(k.held);
        }
        EXPECT_TRUE(removed.load());
        EXPECT_EQ(qtx_chan_log(c), nullptr);
        k.call();  // finds no log
        qtx_chan_set_client(c, ops, log);
    }
}

// The channel fails while a detach is under way and writes are still with it: the detach keeps
// the device to itself (the failure detach the log starts finds it taken and leaves the record
// alone) and returns only once the failed channel has completed every write, whose completions
// still use the forward map and the in-flight table.
class ChannelFailureTest : public FormattedTest {};

TEST_F(ChannelFailureTest, ADetachUnderWayOutlastsTheWritesTheFailedChannelLetsGo) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    qtx_device *d = device();
    constexpr u32 kWrites = 24, kBlocks = 8;
    dbuf data(size_t{kWrites} * kBlocks * kSector);
    std::atomic<u32> completed{0};
    std::vector<kqtx_bio *> bios;
    // The board stops taking commands at once: the writes stay in flight until the channel fails.
    model().power_mark();
    qtxboard::power_cut cut;
    cut.after = 1;
    model().arm_power_cut(cut);
    hostctl::log_clear();
    ASSERT_EQ(on_driver_thread([&] {
                  for (u32 i = 0; i < kWrites; i++) {
                      kqtx_bio *bio = kqtx_bio_alloc(d);
                      if (!bio) return -ENOMEM;
                      bio->op = KQTX_BIO_WRITE;
                      bio->flags = KQTX_BIO_KEEP;
                      bio->first_block = u64{i} * kBlocks;
                      bio->length = u64{kBlocks} * kSector;
                      bio->arg = &completed;
                      bio->done = [](kqtx_bio *b, u64, int) {
                          static_cast<std::atomic<u32> *>(b->arg)->fetch_add(1);
                      };
                      u8 *p = data.p + size_t{i} * kBlocks * kSector;
                      int rc = kqtx_sgl_map_bytes(bio->sgl, p, static_cast<u32>(bio->length));
                      if (!rc) {
                          const int m = kqtx_sgl_dma_map(bio->sgl, bio->dma, KQTX_DMA_TO_DEVICE);
                          rc = m < 0 ? m : 0;
                      }
                      if (rc) return rc;
                      kqtx_bio_submit(bio);
                      bios.push_back(bio);
                  }
                  return 0;
              }),
              0);
    std::atomic<int> detach_rc{1};
    std::atomic<u32> completed_at_return{0};
    const int threads = hostctl::live_threads();
    {
        qtxtest::KThread detacher(
            [&] {
                detach_rc = qtx_detach(d, QTX_DETACH_FORCE);
                completed_at_return = completed.load();
            },
            "qtx-detach");
        ASSERT_TRUE(qtxtest::until([&] { return client_state() == QTX_CLIENT_DETACHING; }));
        on_driver_thread([&] { return qtx_chan_fail(chan()); });
    }
    EXPECT_EQ(detach_rc.load(), 0);
    EXPECT_EQ(completed_at_return.load(), kWrites) << "every write completed before the device went";
    for (kqtx_bio *bio : bios) {
        EXPECT_NE(kqtx_bio_wait(bio), 0) << "nothing reached the board";
        kqtx_sgl_dma_unmap(bio->sgl);
        kqtx_bio_free(bio);
    }
    ASSERT_TRUE(qtxtest::until([&] { return hostctl::live_threads() <= threads; }));
    EXPECT_TRUE(log_matching("may not have shut down properly").empty()) << "the failure detach stood aside";
    expect_released();
}

}  // namespace
