// The groomer and the groom selector of a device attached over the model board: they start with
// the attach and stop in the detach, the groomer reclaims a LEB without a valid packet without
// reading it, pauses and resumes around detach compaction, serves the "groomer" info keys, and
// the selector grooms an idle device ahead on the host's scaled clock until half of it is erased.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "agents/groom/selector.h"
#include "attach_fixture.h"
#include "channel/cmdfail.h"
#include "devkit/info.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;
using qtxtest::until;

constexpr u32 R = KQTX_INFO_MODE_READ;
constexpr u32 W = KQTX_INFO_MODE_WRITE;

class GroomerTest : public FormattedTest {
  protected:
    qtx_log *dlog() { return &device()->log; }
    qtx_gc *gc() { return dlog()->gc; }
    qtx_groomer *groomer() { return qtx_gc_groomer(gc(), 0); }
    qtx_leb &L(u16 n) { return dlog()->lebs[n]; }
    u32 func(u16 n) { return qtx_leb_func_state(&L(n)); }

    // Two generations of the first `sectors` LBAs: the LEBs the first one filled hold no valid
    // packet any more.
    void write_generations(u64 sectors, u32 gens) {
        for (u32 g = 1; g <= gens; g++)
            for (u64 lba = 0; lba < sectors; lba += 64) ASSERT_EQ(write(lba, 64, g), 0);
    }
    // Reads of what the agents change under the log's "qtx_leb".
    template <class F>
    auto locked(F f) {
        nexora_spin_lock(&dlog()->leb_lock);
        auto v = f();
        nexora_spin_unlock(&dlog()->leb_lock);
        return v;
    }
    u32 erased_count() { return locked([&] { return dlog()->erased_count; }); }
    u32 reclaimed_count() { return locked([&] { return dlog()->reclaimed_count; }); }
    u32 valid(u16 n) { return __atomic_load_n(&L(n).valid, __ATOMIC_SEQ_CST); }
    // Closed LEBs of the ring with no valid packet, and with some.
    std::vector<u16> closed(bool empty) {
        return locked([&] {
            std::vector<u16> out;
            qtx_log *l = dlog();
            for (u16 n = l->head; n != QTX_LEB_NONE && n != l->tail; n = L(n).next)
                if (func(n) == QTX_LEB_FUNC_CLOSED && (valid(n) == 0) == empty) out.push_back(n);
            return out;
        });
    }
    // Bytes the channel has read from the media, and the erases it issued.
    u64 bytes_read() { return __atomic_load_n(&chan()->xfer.bytes_read, __ATOMIC_SEQ_CST); }
    u64 erases() { return __atomic_load_n(&chan()->xfer.erases, __ATOMIC_SEQ_CST); }
    int request(u16 n) {
        return on_driver_thread([&] { return qtx_leb_request_groom(dlog(), n); });
    }
    // Nothing under way: no groom queued, none held by the groomer (taken, copied or being
    // reclaimed), and the selector in its timed wait, so that whatever it does next it decides
    // afresh from the space and the idle verdict as they are now.
    bool at_rest() {
        qtx_groom_selector *s = gc()->selector;
        if (!s) return false;
        nexora_spin_lock(&s->lock);
        const bool asleep = !s->awake;
        nexora_spin_unlock(&s->lock);
        return asleep && !qtx_gc_groom_pending(gc()) && !__atomic_load_n(&gc()->groomer_busy, __ATOMIC_SEQ_CST) &&
               qtx_groomer_thread_state(groomer()) == QTX_GRM_WAITING;
    }
    // The groomer took the requested LEB and handed it back without grooming it.
    bool handed_back(u16 n) {
        return qtx_leb_proc_state(&L(n)) == QTX_LEB_PROC_NORMAL && __atomic_load_n(&L(n).groom_reason, __ATOMIC_SEQ_CST) == 0 &&
               !qtx_gc_groom_pending(gc());
    }
};

TEST_F(GroomerTest, TheAgentsRunWhileTheLogRunsAndStopInTheDetach) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(gc(), nullptr);
    EXPECT_EQ(gc()->state.state, (u32)QTX_GCS_RUNNING);
    EXPECT_NE(hostctl::find_thread("qtxqel0-groom0"), nullptr);
    EXPECT_NE(hostctl::find_thread("qtxqel0-gselect"), nullptr);
    EXPECT_TRUE(until([&] { return qtx_groomer_thread_state(groomer()) == QTX_GRM_WAITING; }));
    EXPECT_STREQ(qtx_groomer_state_name(groomer()), "QTX_GRM_WAITING");
    hostctl::log_clear();
    ASSERT_EQ(detach(), 0);
    // The selector and the groomer end before the log is stopped and freed.
    EXPECT_TRUE(qtxtest::log_has_in_order({"Groomer for data log is tearing down", "data gc halted."}));
    EXPECT_EQ(hostctl::find_thread("qtxqel0-groom0"), nullptr);
    EXPECT_EQ(hostctl::find_thread("qtxqel0-gselect"), nullptr);
    // A groomer that cannot start fails the attach and leaves no agent behind.
    EXPECT_EQ(on_driver_thread([&] {
                  hostctl::fail_thread_create(1, -ENOMEM);
                  const int rc = qtx_attach(chan(), 0, 0);
                  hostctl::fail_thread_create(0, 0);
                  return rc;
              }),
              -ENOMEM);
    expect_released();
    EXPECT_EQ(hostctl::find_thread("qtxqel0-gselect"), nullptr);
    ASSERT_EQ(attach(), 0);
}

TEST_F(GroomerTest, ALebWithoutAValidPacketIsReclaimedWithoutBeingRead) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_generations(2 * dlog()->data_packets, 2);
    const std::vector<u16> empty = closed(true), full = closed(false);
    ASSERT_FALSE(empty.empty());
    ASSERT_FALSE(full.empty());
    const u16 n = empty.front();
    const u64 read = bytes_read(), erased_before = erases();
    const u32 reclaimed = reclaimed_count(), erased = erased_count();
    const u32 erase_count = qtx_chan_eb_info(chan(), n)->erase_count;
    ASSERT_EQ(request(n), 0);
    ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n); }));
    EXPECT_EQ(bytes_read(), read) << "nothing was read";
    EXPECT_EQ(erases(), erased_before + 1);
    EXPECT_EQ(qtx_chan_eb_info(chan(), n)->erase_count, erase_count + 1);
    EXPECT_EQ(func(n), (u32)QTX_LEB_FUNC_ERASED);
    EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_NORMAL);
    EXPECT_EQ(reclaimed_count(), reclaimed + 1);
    EXPECT_EQ(erased_count(), erased + 1);
    EXPECT_TRUE(until([&] { return __atomic_load_n(&groomer()->empty_reclaims, __ATOMIC_SEQ_CST) == 1; }));
    EXPECT_EQ(gc()->effect_samples, 1u);
    EXPECT_EQ(gc()->effect[0], 0) << "an empty LEB cost nothing to groom";
    // A LEB that still holds valid packets has them copied forward before it is reclaimed.
    const u16 f = full.front();
    const u32 held = valid(f);
    const u64 copied = __atomic_load_n(&dlog()->groomed_bytes, __ATOMIC_SEQ_CST);
    ASSERT_EQ(request(f), 0);
    EXPECT_TRUE(until([&] { return on_erased_list(dlog(), f); }));
    EXPECT_EQ(valid(f), 0u);
    EXPECT_EQ(__atomic_load_n(&dlog()->groomed_bytes, __ATOMIC_SEQ_CST) - copied,
              u64{held} * dlog()->sizes.packet_size);
    expect_sectors();
    // The erased LEB serves appends again, and the device comes back whole from its checkpoint.
    write_generations(dlog()->data_packets, 1);
    expect_sectors();
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("Found metadata in EBs").size(), 1u);
    expect_sectors();
}

// A LEB the channel marks for attention reaches the groomer through the selector's replay.
TEST_F(GroomerTest, ALebTheChannelMarksIsGroomedThroughTheSelectorsReplay) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_generations(2 * dlog()->data_packets, 2);
    const std::vector<u16> empty = closed(true);
    ASSERT_FALSE(empty.empty());
    const u16 n = empty.back();
    on_driver_thread([&] {
        qtx_leb_mark_attention(chan(), n);
        return 0;
    });
    EXPECT_TRUE(until([&] { return on_erased_list(dlog(), n); }));
    EXPECT_EQ(qtx_chan_eb_info(chan(), n)->flags & QTX_EBI_GROOM_PENDING, 0u);
    expect_sectors();
}

TEST_F(GroomerTest, APausedGroomerHandsBackWhatItIsGivenUntilItResumes) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_generations(2 * dlog()->data_packets, 2);
    const std::vector<u16> empty = closed(true);
    ASSERT_FALSE(empty.empty());
    const u16 n = empty.front();
    on_driver_thread([&] {
        qtx_gc_end_compaction(gc());
        return 0;
    });
    EXPECT_EQ(gc()->paused, 1u);
    EXPECT_EQ(qtx_groomer_thread_state(groomer()), (u32)QTX_GRM_WAITING);
    // The 4000th LEB handed back says why.
    groomer()->discards = QTX_GROOMER_DISCARD_REPORT - 1;
    hostctl::log_clear();
    ASSERT_EQ(request(n), 0);
    EXPECT_TRUE(until([&] { return handed_back(n); }));
    EXPECT_EQ(func(n), (u32)QTX_LEB_FUNC_CLOSED);
    EXPECT_EQ(log_matching("discarding many requests because it is paused (count 4000)").size(), 1u);
    on_driver_thread([&] {
        qtx_gc_begin_compaction(gc());
        return 0;
    });
    EXPECT_EQ(gc()->paused, 0u);
    ASSERT_EQ(request(n), 0);
    EXPECT_TRUE(until([&] { return on_erased_list(dlog(), n); }));
}

TEST_F(GroomerTest, WithGroomingDisabledEveryLebIsHandedBack) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(0, QTX_ATTACH_NO_GROOM), 0);
    EXPECT_EQ(qtx_gc_enabled(dlog()), 0u);
    write_generations(2 * dlog()->data_packets, 2);
    const std::vector<u16> empty = closed(true);
    ASSERT_FALSE(empty.empty());
    ASSERT_EQ(request(empty.front()), 0);
    EXPECT_TRUE(until([&] { return handed_back(empty.front()); }));
    EXPECT_EQ(func(empty.front()), (u32)QTX_LEB_FUNC_CLOSED);
    EXPECT_EQ(groomer()->discards, 1u);
}

// A key request with its data area, as the control interface hands one over.
struct key {
    zpn_key_req rec{};
    std::vector<char> data;
    key(const std::string &path, u32 size, u32 type, u32 mode, u64 value = 0) : data(size ? size : 1, 0) {
        std::memcpy(rec.path, path.data(), std::min(path.size(), sizeof rec.path - 1));
        rec.size = size;
        rec.type = type;
        rec.mode = mode;
        rec.value = value;
    }
    int run() { return info_ioctl_proc(&rec, data.data()); }
};

TEST_F(GroomerTest, TheGroomerDirectoryServesItsKeysAndBoundsWhatIsWritten) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    const bool own_root = !nexora_info_root;
    if (own_root) {
        ASSERT_EQ(qtx_info_root_create(), 0);
    }
    kqtx_info_node *dir = nullptr;
    ASSERT_EQ(kqtx_info_create_dir(nexora_info_root, "gcdev", &dir), 0);
    ASSERT_EQ(qtx_gc_info_create(dlog(), dir), 0);
    EXPECT_EQ(qtx_gc_info_create(dlog(), dir), -EEXIST);
    const std::string p = "nexora.gcdev.groomer.";
    auto text = [&](const std::string &name) {
        key meta(p + name, 0, 0, 0);
        EXPECT_EQ(meta.run(), 0) << name;
        key k(p + name, meta.rec.size, KQTX_INFO_TEXT, R);
        EXPECT_EQ(k.run(), 0) << name;
        return std::string(k.data.data(), k.rec.size);
    };
    auto get = [&](const std::string &name, u32 type) {
        key k(p + name, type == KQTX_INFO_U64 ? 8 : 4, type, R);
        EXPECT_EQ(k.run(), 0) << name;
        return k.rec.value;
    };
    auto set = [&](const std::string &name, u32 type, u64 v) {
        key k(p + name, type == KQTX_INFO_U64 ? 8 : 4, type, W, v);
        return k.run();
    };
    const u32 U32 = KQTX_INFO_U32, U64 = KQTX_INFO_U64;
    EXPECT_TRUE(until([&] { return qtx_groomer_thread_state(groomer()) == QTX_GRM_WAITING; }));
    EXPECT_EQ(text("state"), "QTX_GRM_WAITING\n");
    EXPECT_EQ(text("stats"), "Blocks Erased: 0 Bytes: 0\nData copied: 0\n");
    EXPECT_EQ(text("effectiveness"),
              "last 1 sample: insufficient data\nlast 10 samples: insufficient data\n"
              "last 100 samples: insufficient data\nlast 1000 samples: insufficient data\n");
    EXPECT_EQ(text("internals").rfind("EB: -1\n", 0), 0u);
    EXPECT_EQ(get("active-eb", U32), QTX_LEB_NONE);
    const u64 D = dlog()->data_packets;
    EXPECT_EQ(get("high-water", U64), get("runway", U64) + 2 * D);
    // The read-only nodes refuse writes.
    EXPECT_EQ(set("runway", U64, 1), -EACCES);

    struct write_case {
        const char *node;
        u32 type;
        u64 value, after;
        const char *message;
    } const writes[] = {
        {"max-vbm-ranges", U32, 0, 100, "out of range 1..100, unchanged"},
        {"max-vbm-ranges", U32, 101, 100, "out of range 1..100, unchanged"},
        {"max-vbm-ranges", U32, 50, 50, "max_vbm_ranges for log data changed to 50"},
        {"groom-harder-threshold", U32, 200, 98, nullptr},
        {"idle-groom-rate", U32, 0xFFFFFFFFull, 1, "too large"},
        {"idle-groom-rate", U32, 3, 3, nullptr},
        {"consider-idle-rate", U32, 2000000, 1, "too large"},
        {"groom-oldest-leb-interval", U32, 0, 30000, "should be greater than 1/10 second"},
        {"groom-oldest-leb-interval", U32, 100, 30000, "should be greater than 1/10 second"},
        {"groom-oldest-leb-interval", U32, 5000, 5000, "set groom oldest leb interval to 5000ms"},
        {"groom-oldest-leb-count", U32, 2, 2, "set groom oldest leb count to 2"},
        {"groom-oldest-leb-count", U32, 0, 0, "disable oldest groomer"},
        {"groom-cache-threshold-3", U32, 7, 7, "set groom ditch threshold 3 to 7"},
        {"low-water-delta", U64, 0, D, "low water delta 0 too small"},
        {"low-water-delta", U64, 3 * D, 3 * D, "set low water delta to"},
        {"high-water-delta", U64, 1, D, "high water delta 1 too small"},
        {"high-water-delta", U64, ~0ull, D, "too large"},
        {"groom-buffer-size", U32, 1, groomer()->groom_buffer_kib, "set groomer buffer size too small"},
        {"groom-buffer-size", U32, 1u << 30, groomer()->groom_buffer_kib, "set groomer buffer size too large"},
    };
    for (const write_case &w : writes) {
        SCOPED_TRACE(std::string(w.node) + " <- " + std::to_string(w.value));
        hostctl::log_clear();
        EXPECT_EQ(set(w.node, w.type, w.value), 0);
        EXPECT_EQ(get(w.node, w.type), w.after);
        if (w.message) {
            EXPECT_EQ(log_matching(w.message).size(), 1u);
        }
    }
    EXPECT_EQ(get("low-water", U64), get("runway", U64) + 3 * D);
    // The device's detach takes the directory with the gc state.
    ASSERT_EQ(detach(), 0);
    key gone(p + "state", 0, 0, 0);
    EXPECT_EQ(gone.run(), -ENOENT);
    kqtx_info_remove_node(&dir);
    if (own_root) qtx_info_root_remove();
}

// Under load the selector grooms only while the erased space is at or below high water, one victim
// at a time: while the groomer holds a LEB the valid counts of the LEBs its copies land in are not
// final, and the reclaim that ends its groom may lift the log above high water, where no further
// victim is wanted. So the erased space never passes high water by more than the LEB reclaimed
// last, and once the groomer rests the high-water flag says where the space stands without a
// host write to refresh it.
TEST_F(GroomerTest, UnderLoadNothingIsErasedPastTheLebThatLiftsTheLogAboveHighWater) {
    constexpr u64 kSectors = 4096, kRun = 16;
    ASSERT_EQ(format(kSectors), 0);
    ASSERT_EQ(attach(), 0);
    qtx_log *l = dlog();
    __atomic_store_n(&gc()->idle_groom_rate, 0u, __ATOMIC_SEQ_CST);
    std::mt19937_64 rng(7);
    auto overwrite = [&](u32 gen) { return write(rng() % (kSectors / kRun) * kRun, kRun, gen); };
    auto erased = [&] { return locked([&] { return l->erased_packets; }); };
    // The log fills until its erased space comes down to high water.
    u32 gen = 1;
    while (erased() > qtx_gc_high_water(l)) {
        ASSERT_LT(gen, 100000u);
        ASSERT_EQ(overwrite(++gen), 0);
    }
    const u32 start = reclaimed_count();
    const u64 copied = __atomic_load_n(&l->groomed_bytes, __ATOMIC_SEQ_CST);
    u64 most = 0;
    for (u64 i = 0; i < 2 * kSectors / kRun; i++) {
        ASSERT_EQ(overwrite(++gen), 0);
        const u64 e = erased(), high = qtx_gc_high_water(l);
        most = std::max(most, e > high ? e - high : 0);
    }
    EXPECT_GT(reclaimed_count() - start, l->leb_count) << "the load must keep the groomer busy";
    EXPECT_GT(__atomic_load_n(&l->groomed_bytes, __ATOMIC_SEQ_CST), copied) << "victims held valid data";
    EXPECT_LE(most, (u64)l->data_packets) << "erased past the LEB that lifted the log above high water";
    ASSERT_TRUE(until([&] {
        return !qtx_gc_groom_pending(gc()) && qtx_groomer_thread_state(groomer()) == QTX_GRM_WAITING;
    }));
    EXPECT_EQ(__atomic_load_n(&gc()->below_high_water, __ATOMIC_SEQ_CST) != 0, erased() <= qtx_gc_high_water(l));
    expect_sectors();
}

// With the host clock ten times faster: a device the host leaves alone is groomed ahead, but only
// while it counts as idle and while no more than half of its LEBs are erased.
TEST_F(GroomerTest, IdleGroomingRunsBelowTheIdleRateAndStopsAboveHalfErased) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    qtx_log *l = dlog();
    // Nothing counts as idle while the writes go on.
    __atomic_store_n(&gc()->consider_idle_rate, 0u, __ATOMIC_SEQ_CST);
    write_generations(2048, 3);
    hostctl::clock_set_scale(10.0);
    // Low space grooms the empty LEBs until the erased space is above high water again. A LEB
    // still being reclaimed, a selection under way, or an idle verdict sampled before the writes
    // (it stands for a second) would each reclaim one more in the quiet seconds below: the count
    // is taken once they are over. A machine under load stretches every one of those windows.
    ASSERT_TRUE(until([&] {
        return !__atomic_load_n(&gc()->below_high_water, __ATOMIC_SEQ_CST) && !__atomic_load_n(&gc()->idle, __ATOMIC_SEQ_CST) && at_rest();
    }));
    const u32 half = l->leb_count / 2;
    ASSERT_LE(erased_count(), half) << "the test needs a device that is not half erased";
    ASSERT_GE(closed(true).size(), 2u) << "the test needs empty LEBs left over";
    const u32 before = reclaimed_count();
    // Not idle: three host seconds pass with nothing reclaimed.
    const u64 t0 = nexora_get_lbolt();
    ASSERT_TRUE(until([&] { return nexora_get_lbolt() - t0 > 3 * nexora_HZ(); }));
    EXPECT_EQ(reclaimed_count(), before);
    // Idle at once (below 1 MiB/s of host I/O): grooming ahead starts, one empty LEB after another,
    // and ends once more than half of the LEBs are erased.
    __atomic_store_n(&gc()->consider_idle_rate, 1u, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(until([&] { return erased_count() > half; }));
    // A victim chosen while the last one was still being reclaimed may follow it, and so may one
    // the selector was choosing on an idle verdict taken just before that reclaim.
    ASSERT_TRUE(until([&] { return at_rest(); }));
    const u32 stopped = reclaimed_count();
    EXPECT_GT(stopped, before);
    const u64 t1 = nexora_get_lbolt();
    ASSERT_TRUE(until([&] { return nexora_get_lbolt() - t1 > 3 * nexora_HZ(); }));
    EXPECT_EQ(reclaimed_count(), stopped) << "above half erased the device is not idle";
    EXPECT_LE(erased_count(), half + 2);
    EXPECT_FALSE(closed(true).empty()) << "empty LEBs were left for later";
    hostctl::clock_set_scale(1.0);
    expect_sectors();
}

// Every reclaim leaves a LEB-ready note, valid, at the append point; grooming the LEBs that hold
// such notes must move them, or those LEBs never empty and an idle device grooms itself out of
// space. Round after round of overwrites, idle grooming reclaims the ring several times over.
TEST_F(GroomerTest, IdleGroomingGoesOnForManyReclaimsMovingTheReadyNotesItMeets) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    qtx_log *l = dlog();
    const u32 half = l->leb_count / 2, start = reclaimed_count();
    hostctl::clock_set_scale(10.0);
    u32 gen = 1;
    for (u32 round = 0; reclaimed_count() - start < 3 * l->leb_count; round++) {
        ASSERT_LT(round, 60u) << reclaimed_count() - start << " reclaims";
        __atomic_store_n(&gc()->consider_idle_rate, 0u, __ATOMIC_SEQ_CST);
        // Overwrites spread over the device, so that victims hold data as well as notes.
        for (u64 lba = (round % 4) * 16; lba < 2048; lba += 128) ASSERT_EQ(write(lba, 64, ++gen), 0);
        __atomic_store_n(&gc()->consider_idle_rate, 1u, __ATOMIC_SEQ_CST);
        ASSERT_TRUE(until([&] {
            return erased_count() > half && !qtx_gc_groom_pending(gc()) &&
                   qtx_groomer_thread_state(groomer()) == QTX_GRM_WAITING;
        })) << "round " << round << ": " << erased_count() << " erased";
        ASSERT_NE(__atomic_load_n(&l->state.state, __ATOMIC_SEQ_CST), (u32)QTX_LOG_UNRECOVERABLE_ERROR);
    }
    __atomic_store_n(&gc()->consider_idle_rate, 0u, __ATOMIC_SEQ_CST);
    hostctl::clock_set_scale(1.0);
    // One valid packet per note a LEB keeps as its newest, and each of them valid.
    EXPECT_EQ(valid_packets(), mapped() + own_mapped() + ready_notes());
    EXPECT_GT(ready_notes(), 0u);
    for (u32 i = 0; i < (l->channel->geom.num_erase_blocks & 0xFFFFu); i++) {
        const qtx_log_position pos = L((u16)i).note_pos;
        if (pos != QTX_LOG_POSITION_NONE && pos >= QTX_LOG_POSITION_BASE) {
            EXPECT_EQ(qtx_vbm_test_bit(l, qtx_log_position_leb(l, pos), qtx_log_position_packet(l, pos)), 1)
                << "LEB " << i;
        }
    }
    expect_sectors();
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    expect_sectors();
}

}  // namespace
