// The crash-point sweep's board: a formatted device with some sectors written and cleanly
// detached, saved once; then for every cut point a fresh copy of those state files, an attach, a
// workload of a few host operations on a thread of its own with the power cut armed after the
// chosen command ring entry, a restart on the same files and an attach that must succeed. Each
// sector the workload or the base touched must then read back as one of the versions the store
// may hold for it: the newest durable one or a later one, never a mix inside the sector.
//
// Durable means: acknowledged, when the channel runs with the power-cut flush; without it,
// acknowledged with force unit access under strict flushing, or acknowledged before a pause that
// ended, longer ago than the channel's longest sync deadline (with slack for the program that
// sync starts). A trim is durable as a plain write is when the format keeps trim notes, and
// without them only once a clean detach follows it; an atomic write's vectors are all or nothing.
#pragma once
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <chrono>

#include "attach_fixture.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "store/io/atomic.h"
#include "store/io/discard.h"
#include "store/map/rangeq.h"
#include "channel/lebmap.h"
#include "channel/record.h"

namespace storetest {

enum class sweep_op_kind : uint8_t { write, fua, detach, format, pause, trim, atomic, groom, reclaim };

// One vector of an atomic write: a write of `count` sectors, or their trim.
struct sweep_vec {
    u64 lba;
    u32 count;
    bool trim = false;
};

struct sweep_op {
    sweep_op_kind kind;
    u64 lba = 0;
    u32 count = 0;
    std::vector<sweep_vec> vecs{};  // of an atomic write
};

struct sweep_workload {
    const char *name;
    std::vector<sweep_op> ops;
};

inline sweep_op W(u64 lba, u32 count) { return {sweep_op_kind::write, lba, count}; }
inline sweep_op FUA(u64 lba, u32 count) { return {sweep_op_kind::fua, lba, count}; }
inline sweep_op DETACH() { return {sweep_op_kind::detach}; }
inline sweep_op FORMAT() { return {sweep_op_kind::format}; }
// No host operation: model time passes, longer than every sync deadline.
inline sweep_op PAUSE() { return {sweep_op_kind::pause}; }
inline sweep_op TRIM(u64 lba, u32 count) { return {sweep_op_kind::trim, lba, count}; }
inline sweep_op ATOMIC(std::vector<sweep_vec> vecs) { return {sweep_op_kind::atomic, 0, 0, std::move(vecs)}; }
// The groomer empties the LEB that holds `lba` (its valid packets copied forward) and reclaims it.
inline sweep_op GROOM(u64 lba) { return {sweep_op_kind::groom, lba, 0}; }
// The groomer reclaims the oldest closed LEB that holds no valid packet but LEB-ready notes.
inline sweep_op RECLAIM() { return {sweep_op_kind::reclaim}; }
inline sweep_vec AW(u64 lba, u32 count) { return {lba, count, false}; }
inline sweep_vec AT(u64 lba, u32 count) { return {lba, count, true}; }

// How the cut tears what is under way.
struct sweep_tear {
    const char *name;
    program_tear program;
    erase_tear erase;
};
inline const sweep_tear kTearPrefix{"prefix/pages-left", program_tear::prefix, erase_tear::pages_left};
inline const sweep_tear kTearUncorrectable{"uncorrectable", program_tear::uncorrectable, erase_tear::uncorrectable};

// A workload of a sweep's table, cut with or without the power-cut flush.
struct sweep_case {
    size_t workload;
    bool flush;
};
// Every workload of the table, with the flush and without it.
template <size_t N>
std::vector<sweep_case> sweep_cases(const sweep_workload (&)[N]) {
    std::vector<sweep_case> v;
    for (size_t i = 0; i < N; i++)
        for (bool f : {true, false}) v.push_back({i, f});
    return v;
}
// A case's test name: the workload's name in letters, digits and underscores, and the flush.
inline std::string sweep_case_name(const char *workload, bool flush) {
    std::string n;
    for (const char *p = workload; *p; p++) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n + (flush ? "_flush" : "_no_flush");
}
// The cut points after ring entries a sweep takes: every one in the full sweep, a dozen spread
// over the workload in the default run.
#ifdef QTX_SWEEP_FULL
constexpr u64 kSweepPoints = 0;
#else
constexpr u64 kSweepPoints = 12;
#endif

class SweepTest : public FormattedTest {
  protected:
    // The base the workloads start from: these runs written (generation 0), then a clean detach.
    static constexpr u64 kBaseRuns[][2] = {{0, 16}, {40, 8}};
    static constexpr u64 kFormatSectors = 1024;
    // The longest sync deadline, and the slack after it for the sync's program to finish.
    // (The clock runs fast: the slack is generous so that a loaded machine does not make a sync
    // still under way look overdue.)
    static constexpr u64 kDurableAfterUsec = QTX_FLUSH_DEADLINE_MODE0_USEC + 10000000ull;
    static constexpr u32 kPauseMs = 20000;

    void SetUp() override {
        FormattedTest::SetUp();
        saved_strict_ = strict_sync;
        saved_dir_ = root_.dir.string() + "-base";
    }
    void TearDown() override {
        FormattedTest::TearDown();
        strict_sync = saved_strict_;
        std::error_code ec;
        std::filesystem::remove_all(saved_dir_, ec);
    }

    // Powers the board on with or without the power-cut flush; without it, strict flushing.
    void board_on_mode() {
        board_on();
        if (!flush_) {
            nexora_channel *c = chan();
            c->powercut_flush = 0;
            c->strict_sync = 1;
            qtx_chan_powercut_disarm(c);
        }
    }
    // An unclean stop that leaves the board off: a device still attached is forgotten.
    void power_down() {
        if (board_ && device()) stop_agents();
        if (board_ && device()) {
            nexora_spin_lock(&qtx_attach_lk);
            host_list *n = reinterpret_cast<host_list *>(device());
            n->prev->next = n->next;
            n->next->prev = n->prev;
            nexora_spin_unlock(&qtx_attach_lk);
        }
        LogImageTest::power_off();
    }

    // Formats, writes the base and detaches cleanly, then keeps a copy of the state files.
    void make_base() {
        board_on_mode();
        ASSERT_EQ(format(kFormatSectors, fast_rescan_), 0) << "the base format" << driver_errors();
        ASSERT_EQ(attach(), 0);
        for (auto &r : kBaseRuns) ASSERT_EQ(write(r[0], static_cast<u32>(r[1]), 0), 0);
        ASSERT_EQ(detach(), 0);
        base_erase_counts_ = erase_counts();
        power_down();
        std::error_code ec;
        std::filesystem::remove_all(saved_dir_, ec);
        std::filesystem::copy(root_.dir, saved_dir_, std::filesystem::copy_options::recursive);
    }
    void restore_base() {
        for (auto &e : std::filesystem::directory_iterator(root_.dir)) std::filesystem::remove_all(e.path());
        std::filesystem::copy(saved_dir_, root_.dir, std::filesystem::copy_options::recursive);
    }

    // What became of each operation of a run.
    struct op_result {
        bool issued = false, acked = false;
        u64 acked_usec = 0;
    };
    struct run_result {
        std::vector<op_result> ops;
        bool cut = false;
        power_state state{};
        u64 cut_usec = 0;
        u64 entries = 0, nand_ops = 0;  // since the mark, at the end of a run without a cut
        int attach_rc = 0;              // of an attach the workload needed after a detach or format
    };

    // The workload reaches for the device's record at any moment, and a cut fails the log on
    // whatever thread meets it first: a failure detach started then would free the record under
    // the workload. The sweep's device is instead forgotten as an unclean stop forgets it (the
    // power-down stops its agents), so no failure detach may start: its once-only bit is taken
    // before the power can go.
    void keep_after_failure() {
        if (qtx_device *d = device()) kqtx_set_bit(qtx_dev::kBitFailDetach, &d->flags);
    }
    // An attach by the workload, its device kept the same way in the same driver call, before
    // anything it issues can meet a cut.
    int attach_kept() {
        return on_driver_thread([&] {
            const int rc = qtx_attach(chan(), 0, 0);
            if (!rc)
                if (qtx_device *d = qtx_chan_device(chan())) kqtx_set_bit(qtx_dev::kBitFailDetach, &d->flags);
            return rc;
        });
    }

    // A write of `count` sectors of generation `gen` in one block request.
    int write_request(u64 lba, u32 count, u32 gen, bool fua) {
        dbuf b(size_t{count} * kSector);
        for (u32 k = 0; k < count; k++) fill(b.p + size_t{k} * kSector, lba + k, gen);
        return write_bio(device(), lba, b.p, count, fua ? KQTX_BIO_FUA : 0u);
    }

    static constexpr u64 kNoCut = ~0ull;
    // Runs the workload from a mark; unless `cut_after` is kNoCut the power goes as it says.
    run_result run(const sweep_workload &w, u64 cut_after, const sweep_tear &tear, cut_unit unit = cut_unit::ring_entries) {
        run_result res;
        res.ops.resize(w.ops.size());
        restore_base();
        board_on_mode();
        EXPECT_EQ(attach(), 0) << "the base attaches";
        EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "the base was detached cleanly";
        keep_after_failure();
        std::atomic<u64> cut_usec{0};
        model().power_mark();
        if (cut_after != kNoCut) {
            qtxboard::power_cut c;
            c.unit = unit;
            c.after = cut_after;
            c.program = tear.program;
            c.erase = tear.erase;
            c.on_cut = [&cut_usec](const power_state &) { cut_usec = nexora_getmicrotime(); };
            model().arm_power_cut(c);
        }
        std::atomic<bool> done{false};
        std::atomic<bool> stop{false};
        const int threads = hostctl::live_threads();
        qtxtest::KThread runner(
            [&] {
                // Nothing is issued once the power is gone.
                for (size_t i = 0; i < w.ops.size() && !stop && !model().power().cut; i++) {
                    const sweep_op &o = w.ops[i];
                    op_result &r = res.ops[i];
                    if ((o.kind == sweep_op_kind::write || o.kind == sweep_op_kind::fua || o.kind == sweep_op_kind::trim ||
                         o.kind == sweep_op_kind::atomic || o.kind == sweep_op_kind::groom ||
                         o.kind == sweep_op_kind::reclaim) &&
                        !device()) {
                        res.attach_rc = attach_kept();
                        if (res.attach_rc) break;
                    }
                    r.issued = true;
                    int rc = 0;
                    switch (o.kind) {
                    case sweep_op_kind::write:
                    case sweep_op_kind::fua:
                        rc = write_request(o.lba, o.count, gen_of(i), o.kind == sweep_op_kind::fua);
                        break;
                    case sweep_op_kind::detach: rc = detach(); break;
                    case sweep_op_kind::format: rc = run_format(stop); break;
                    case sweep_op_kind::pause: kqtx_msleep(kPauseMs); break;
                    case sweep_op_kind::trim: rc = trim_request(o.lba, o.count); break;
                    case sweep_op_kind::atomic: rc = atomic_request(o, gen_of(i)); break;
                    case sweep_op_kind::groom: rc = groom_request(o.lba); break;
                    case sweep_op_kind::reclaim: rc = reclaim_request(stop); break;
                    }
                    if (rc) break;
                    // A detach that returns once the channel failed is the failed channel's, not a
                    // clean one.
                    if (o.kind == sweep_op_kind::detach && model().power().cut) break;
                    r.acked = true;
                    r.acked_usec = nexora_getmicrotime();
                }
                done = true;
            },
            "qtx-sweep");
        // A workload with a detach and a format runs for many seconds on a loaded machine.
        EXPECT_TRUE(qtxtest::until([&] { return done.load() || model().power().cut; }, 240));
        res.state = model().power();
        res.cut = res.state.cut;
        if (res.cut) {
            res.cut_usec = cut_usec.load();
            // The worker would find the requests stuck and fail the channel after some seconds;
            // failed now, the channel lets go of them at once.
            // The device is forgotten as an unclean stop forgets it: the channel goes without
            // its client, and the device's failure starts no detach (keep_after_failure), while
            // the workload may still reach for its record.
            qtx_chan_set_client(chan(), nullptr, nullptr);
            qtx_chan_fail(chan());
            stop = true;
            // The board stays until the workload and whatever the failed channel started are
            // done.
            // A format under way has to meet the failed channel and end first, which a loaded
            // machine can stretch well past the usual ten seconds.
            EXPECT_TRUE(qtxtest::until([&] { return done.load() && hostctl::live_threads() <= threads; }, 150));
        } else {
            res.entries = res.state.ring_entries;
            res.nand_ops = res.state.nand_ops;
        }
        runner.join();
        power_down();
        return res;
    }

    // Format of the formatted size, run to its end or until the power is gone: its result.
    int run_format(std::atomic<bool> &stop) {
        qtx_format_request r{};
        r.sector_size = kSector;
        r.capacity = kFormatSectors;
        r.quick = 1;
        r.fast_rescan = fast_rescan_;
        for (u8 i = 0; i < 16; i++) r.volume_id.b[i] = static_cast<u8>(0x30 + i);
        const int threads = hostctl::live_threads();
        const int rc = on_driver_thread([&] { return qtx_format_start(chan(), &r); });
        if (rc) return rc;
        // After a cut the format thread still has to meet the dead board and end: the board
        // and channel go away only once it has (it would touch them after they were freed).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!(client_state() == QTX_CLIENT_DETACHED && hostctl::live_threads() <= threads)) {
            if (stop && std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the format thread did not end after the cut";
                return -EIO;
            }
            kqtx_msleep(1);
        }
        return stop ? -EIO : chan()->client_result;
    }

    static u32 gen_of(size_t op) { return static_cast<u32>(op + 1); }

    // An atomic write of the op's vectors, the written sectors of generation `gen`: its result.
    int atomic_request(const sweep_op &o, u32 gen) {
        std::vector<std::unique_ptr<dbuf>> bufs;
        std::vector<qtx_atomic_vec> v;
        for (const sweep_vec &x : o.vecs) {
            bufs.push_back(std::make_unique<dbuf>(size_t{x.count} * kSector));
            u8 *p = bufs.back()->p;
            if (!x.trim)
                for (u32 k = 0; k < x.count; k++) fill(p + size_t{k} * kSector, x.lba + k, gen);
            v.push_back({reinterpret_cast<u64>(p), x.count * kSector, x.trim ? QTX_ATOMIC_VEC_TRIM : QTX_ATOMIC_VEC_WRITE,
                         x.lba});
        }
        qtx_device *d = device();
        u64 bytes = 0;
        return on_driver_thread(
            [&] { return qtx_atomic_write(d, v.data(), static_cast<u32>(v.size()), &bytes, 0); });
    }
    // Asks for a groom of the LEB holding `lba` and waits until it is erased again (or the power
    // went). It changes no sector's version.
    int groom_request(u64 lba) {
        qtx_device *d = device();
        qtx_log_addr a{};
        int rc = on_driver_thread([&] { return qtx_lba_to_log_addr(d, lba, &a); });
        if (rc) return rc;
        // Until the LEB's erase the wait watches the channel's own record of its erases; once the
        // power is gone the wait ends at its next look.
        const qtx_eb_info *ei = qtx_chan_eb_info(chan(), a.leb);
        if (!ei) return -ENOENT;
        const u32 erases = __atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST);
        rc = on_driver_thread([&] { return qtx_leb_request_groom(&d->log, a.leb); });
        if (rc) return rc;
        const bool erased = qtxtest::until([&] {
            return model().power().cut || __atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST) != erases;
        }, 30);
        if (!erased) return -ETIMEDOUT;
        const bool done = qtxtest::until([&] {
            if (model().power().cut) return true;
            qtx_leb *l = &d->log.lebs[a.leb];
            return qtx_leb_func_state(l) == QTX_LEB_FUNC_ERASED && qtx_leb_proc_state(l) == QTX_LEB_PROC_NORMAL;
        }, 30);
        return done ? 0 : -ETIMEDOUT;
    }
    // The LEB the last reclaim took, 65535 before any.
    u16 reclaimed_leb_ = QTX_LEB_NONE;
    // Hands the oldest closed LEB without a valid packet (but the LEB-ready notes it holds, which
    // the groomer moves) to the groomer and waits until it is erased and back on the erased list
    // or retired, or the power is gone: 0, or -ENOENT when there is no such LEB.
    int reclaim_request(std::atomic<bool> &stop) {
        qtx_log *l = &device()->log;
        u16 n = QTX_LEB_NONE;
        nexora_spin_lock(&l->leb_lock);
        for (u16 c = l->head; c != QTX_LEB_NONE && c != l->tail && n == QTX_LEB_NONE; c = l->lebs[c].next)
            if (qtx_leb_func_state(&l->lebs[c]) == QTX_LEB_FUNC_CLOSED &&
                __atomic_load_n(&l->lebs[c].valid, __ATOMIC_SEQ_CST) == ready_notes(c))
                n = c;
        nexora_spin_unlock(&l->leb_lock);
        if (n == QTX_LEB_NONE) return -ENOENT;
        reclaimed_leb_ = n;
        // Once the power is gone the failed channel's detach frees the log: the wait watches the
        // channel's own record of the LEB's erases instead.
        const qtx_eb_info *ei = qtx_chan_eb_info(chan(), n);
        if (!ei) return -ENOENT;
        const u32 erases = __atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST);
        const int rc = on_driver_thread([&] { return qtx_leb_request_groom(l, n); });
        if (rc) return rc;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (__atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST) == erases) {
            if (stop || model().power().cut) return -EIO;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the reclaim of LEB " << n << " did not erase it";
                return -ETIMEDOUT;
            }
            kqtx_msleep(1);
        }
        // The notes after the erase: while the power holds, the log is there to look at, and the
        // LEB ends on the erased list or retired. (The cut is looked at right before each look:
        // the detach it starts takes far longer than that to free the log.)
        auto finished = [&] {
            const u32 s = qtx_leb_func_state(&l->lebs[n]);
            if (s == QTX_LEB_FUNC_RETIRED) return true;
            nexora_spin_lock(&l->leb_lock);
            bool listed = false;
            for (u16 c = l->erased_head; c != QTX_LEB_NONE && !listed; c = l->lebs[c].next) listed = c == n;
            nexora_spin_unlock(&l->leb_lock);
            return listed;
        };
        for (;;) {
            if (stop || model().power().cut) return -EIO;
            if (finished()) return 0;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the reclaim of LEB " << n << " did not end";
                return -ETIMEDOUT;
            }
            kqtx_msleep(1);
        }
    }
    // Checks a workload adds to every attach after a run, before the device is detached.
    virtual void check_more(const sweep_workload &, const run_result &) {}

    int trim_request(u64 lba, u32 count) {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_discard_range(d, nullptr, lba, count, 1); });
    }
    // The sectors an operation touches, with the version it gives each.
    static std::vector<std::pair<u64, std::optional<u32>>> op_sectors(const sweep_op &o, u32 gen) {
        std::vector<std::pair<u64, std::optional<u32>>> v;
        auto add = [&](u64 lba, u32 count, bool trim) {
            for (u64 k = 0; k < count; k++) v.push_back({lba + k, trim ? std::nullopt : std::optional<u32>(gen)});
        };
        switch (o.kind) {
        case sweep_op_kind::write:
        case sweep_op_kind::fua: add(o.lba, o.count, false); break;
        case sweep_op_kind::trim: add(o.lba, o.count, true); break;
        case sweep_op_kind::atomic:
            for (const sweep_vec &x : o.vecs) add(x.lba, x.count, x.trim);
            break;
        default: break;
        }
        return v;
    }
    // Whether the format the base was made with keeps trim notes.
    bool trim_notes_ = false;
    // The fast-rescan level the base and the workloads' formats are made with.
    u8 fast_rescan_ = 0;

    // One version of a sector: the generation written, or none (unmapped).
    using version = std::optional<u32>;

    // The driver's error lines since the log was last cleared, for a failure's message.
    static std::string driver_errors() {
        std::string t;
        for (auto &l : log_matching("qtxerr")) t += "\n  " + l;
        return t;
    }

    // Every usable LEB's erase count as the channel holds it (none for an unusable one).
    std::vector<std::optional<u32>> erase_counts() {
        nexora_channel *c = chan();
        std::vector<std::optional<u32>> v(c->geom.num_erase_blocks & 0xFFFFu);
        for (u32 l = 0; l < v.size(); l++) {
            const qtx_eb_info *ei = qtx_chan_eb_info(c, static_cast<u16>(l));
            if (ei && !qtx_leb_is_unusable(c, static_cast<u16>(l))) v[l] = ei->erase_count;
        }
        return v;
    }

    // A format the cut came in the middle of leaves a board the attach refuses as not formatted,
    // or a whole format. Refused, it takes a new format, after which it attaches with nothing
    // mapped, and no LEB has lost erases it went through (an erase the cut tore included).
    void check_reformat() {
        const bool says_unformatted = !log_matching("Please reformat.").empty() ||
                                      !log_matching("Please run qtx-format.").empty();
        EXPECT_TRUE(says_unformatted) << "the refusal says the board wants a format";
        hostctl::log_clear();
        ASSERT_EQ(format(kFormatSectors), 0) << "a new format over the cut one" << driver_errors();
        ASSERT_EQ(attach(), 0) << "attach after the new format" << driver_errors();
        EXPECT_EQ(mapped(), 0u);
        const auto counts = erase_counts();
        for (size_t l = 0; l < counts.size() && l < base_erase_counts_.size(); l++)
            if (counts[l] && base_erase_counts_[l] && *base_erase_counts_[l] != 0xFFFFFFFFu) {
                EXPECT_GE(*counts[l], *base_erase_counts_[l]) << "erase count of LEB " << l;
            }
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        power_down();
    }

    // Restarts on the files a run left and checks every promise against what the run did.
    void check_after(const sweep_workload &w, const run_result &res) {
        board_on_mode();
        hostctl::log_clear();
        bool format_cut = false;
        for (size_t i = 0; i < w.ops.size(); i++)
            format_cut |= w.ops[i].kind == sweep_op_kind::format && res.ops[i].issued && !res.ops[i].acked;
        const int attach_rc = attach();
        if (format_cut && attach_rc == -EINVAL) {
            check_reformat();
            return;
        }
        ASSERT_EQ(attach_rc, 0) << "attach after the cut" << driver_errors();
        // Every sector either run touched, with the versions it went through in order, each
        // marked durable or not.
        struct step {
            version v;
            bool durable;
        };
        std::map<u64, std::vector<step>> history;
        for (auto &r : kBaseRuns)
            for (u64 k = 0; k < r[1]; k++) history[r[0] + k].push_back({0u, true});
        for (size_t i = 0; i < w.ops.size(); i++)
            for (auto &[lba, v] : op_sectors(w.ops[i], gen_of(i))) history[lba];
        const u64 now = res.cut ? res.cut_usec : ~0ull;
        // The last acknowledged clean detach, and whether anything was issued or made durable
        // behind it.
        bool detached = false, issued_after = false, durable_after = false;
        for (size_t i = 0; i < w.ops.size(); i++) {
            const sweep_op &o = w.ops[i];
            const op_result &r = res.ops[i];
            if (!r.issued) break;
            bool durable = r.acked;
            // Without trim notes only the checkpoint of a clean detach keeps a trim.
            bool detach_after = false;
            for (size_t j = i + 1; j < w.ops.size(); j++)
                detach_after |= w.ops[j].kind == sweep_op_kind::detach && res.ops[j].acked;
            if (o.kind == sweep_op_kind::trim && !trim_notes_) durable = r.acked && detach_after;
            // Without the flush a plain write is held durable only once a pause past the sync
            // deadlines has ended after it: short of that the sync may still be under way on a
            // loaded machine, which the clock alone cannot tell.
            if (!flush_ && (o.kind == sweep_op_kind::write || o.kind == sweep_op_kind::atomic ||
                            (o.kind == sweep_op_kind::trim && trim_notes_))) {
                bool paused = false;
                for (size_t j = i + 1; j < w.ops.size(); j++)
                    paused |= w.ops[j].kind == sweep_op_kind::pause && res.ops[j].acked;
                durable = r.acked && paused && now > r.acked_usec && now - r.acked_usec > kDurableAfterUsec;
            }
            switch (o.kind) {
            case sweep_op_kind::write:
            case sweep_op_kind::fua:
                for (u64 k = 0; k < o.count; k++) history[o.lba + k].push_back({gen_of(i), durable});
                issued_after = true;
                durable_after |= durable;
                break;
            case sweep_op_kind::format:
                for (auto &[lba, h] : history) h.push_back({std::nullopt, durable});
                issued_after = true;
                durable_after |= durable;
                break;
            case sweep_op_kind::detach:
                if (r.acked) detached = true, issued_after = durable_after = false;
                break;
            case sweep_op_kind::pause:
            case sweep_op_kind::groom: break;
            case sweep_op_kind::reclaim: break;
            case sweep_op_kind::trim:
            case sweep_op_kind::atomic:
                for (auto &[lba, v] : op_sectors(o, gen_of(i))) history[lba].push_back({v, durable});
                issued_after = true;
                durable_after |= durable;
                break;
            }
        }
        // A clean detach the cut came after, with nothing behind it, is attached from its
        // checkpoint; anything durable behind it means a rescan.
        if (detached && !issued_after) {
            EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "the checkpoint is used";
        }
        if (detached && durable_after) {
            EXPECT_EQ(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "data follows the checkpoint";
        }

        u64 mapped_seen = 0;
        dbuf b(kSector), want(kSector);
        for (auto &[lba, h] : history) {
            // The newest durable version or any later one; none too when nothing durable holds it.
            size_t from = 0;
            bool any_durable = false;
            for (size_t i = 0; i < h.size(); i++)
                if (h[i].durable) from = i, any_durable = true;
            std::vector<version> allowed;
            if (!any_durable) allowed.push_back(std::nullopt);
            for (size_t i = from; i < h.size(); i++) allowed.push_back(h[i].v);
            const bool is_mapped = lookup(lba) != 0;
            bool ok = false;
            if (!is_mapped) {
                for (auto &v : allowed) ok |= !v;
            } else {
                mapped_seen++;
                std::memset(b.p, 0xEE, kSector);
                const int rc = on_driver_thread([&] { return qtx_blk_read_blocks(device(), lba, 1, b.p); });
                EXPECT_EQ(rc, 0) << "LBA " << lba;
                for (auto &v : allowed) {
                    if (!v || ok) continue;
                    fill(want.p, lba, *v);
                    ok = std::memcmp(b.p, want.p, kSector) == 0;
                }
            }
            std::string names;
            for (auto &v : allowed) names += v ? " gen " + std::to_string(*v) : " none";
            EXPECT_TRUE(ok) << "LBA " << lba << (is_mapped ? " reads as no allowed version" : " is unmapped")
                            << "; allowed:" << names;
        }
        EXPECT_EQ(mapped(), mapped_seen) << "only sectors the runs wrote are mapped";
        check_atomic_all_or_nothing(w, res);
        check_more(w, res);
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        power_down();
    }

    // The version a sector holds now: none, or the first of the candidates it reads as; nullopt
    // in `known` when it reads as none of them.
    version current(u64 lba, const std::vector<u32> &candidates, bool *known) {
        *known = true;
        if (!lookup(lba)) return std::nullopt;
        dbuf b(kSector), want(kSector);
        const int rc = on_driver_thread([&] { return qtx_blk_read_blocks(device(), lba, 1, b.p); });
        if (!rc)
            for (u32 g : candidates) {
                fill(want.p, lba, g);
                if (std::memcmp(b.p, want.p, kSector) == 0) return g;
            }
        *known = false;
        return std::nullopt;
    }
    // Every atomic write the run issued shows all of its vectors or none: no sector holds the
    // write's version while another still holds the one before it. Sectors a later operation
    // touched tell nothing and are left out.
    void check_atomic_all_or_nothing(const sweep_workload &w, const run_result &res) {
        for (size_t i = 0; i < w.ops.size(); i++) {
            if (w.ops[i].kind != sweep_op_kind::atomic || !res.ops[i].issued) continue;
            u32 news = 0, olds = 0;
            for (auto &[lba, nv] : op_sectors(w.ops[i], gen_of(i))) {
                bool later = false;
                for (size_t j = i + 1; j < w.ops.size() && !later; j++)
                    for (auto &[l2, v2] : op_sectors(w.ops[j], gen_of(j))) later |= l2 == lba;
                if (later) continue;
                // The version before the atomic write: the base's, or an earlier operation's.
                version before = std::nullopt;
                for (auto &r : kBaseRuns)
                    if (lba >= r[0] && lba < r[0] + r[1]) before = 0u;
                for (size_t j = 0; j < i; j++)
                    for (auto &[l2, v2] : op_sectors(w.ops[j], gen_of(j)))
                        if (l2 == lba) before = v2;
                if (before == nv) continue;
                std::vector<u32> cands;
                if (nv) cands.push_back(*nv);
                if (before) cands.push_back(*before);
                bool known = false;
                const version now = current(lba, cands, &known);
                if (!known) continue;
                news += now == nv;
                olds += now == before;
            }
            EXPECT_FALSE(news && olds) << "atomic write " << i << " is torn: " << news << " sectors new, " << olds
                                       << " old";
        }
    }

    // The sweep of one workload: a run without a cut counts its ring entries and NAND operations;
    // then a cut after every ring entry, or about `points` of them spread evenly (the last always), and a cut at every NAND
    // operation, which is what tears a program or an erase, with each tear mode. Without a cut
    // the run must hold everything.
    void sweep(const sweep_workload &w, bool flush, u64 points_wanted, std::vector<sweep_tear> tears) {
        flush_ = flush;
        make_base();
        if (HasFatalFailure()) return;
        const run_result full = run(w, kNoCut, kTearPrefix);
        ASSERT_FALSE(full.cut);
        for (size_t i = 0; i < w.ops.size(); i++) ASSERT_TRUE(full.ops[i].acked) << "op " << i << " without a cut";
        check_after(w, full);
        const u64 n = full.entries;
        ASSERT_GT(n, 0u);
        struct point {
            cut_unit unit;
            u64 after;
            sweep_tear tear;
        };
        std::vector<point> points;
        const u64 stride = points_wanted && n > points_wanted ? n / points_wanted : 1;
        for (u64 p = 1; p <= n; p += stride) points.push_back({cut_unit::ring_entries, p, kTearPrefix});
        if (points.back().after != n) points.push_back({cut_unit::ring_entries, n, kTearPrefix});
        // A cut with nand_ops `after` k falls as operation k + 1 begins.
        for (const sweep_tear &t : tears)
            for (u64 p = 0; p < full.nand_ops; p++) points.push_back({cut_unit::nand_ops, p, t});
        for (const point &pt : points) {
            const bool by_ops = pt.unit == cut_unit::nand_ops;
            SCOPED_TRACE(testing::Message() << w.name << (flush ? ", flush" : ", no flush") << ", cut "
                                            << (by_ops ? "as NAND operation " : "after ring entry ")
                                            << pt.after + by_ops << " of " << (by_ops ? full.nand_ops : n)
                                            << " begins, tear " << pt.tear.name);
            // QTX_SWEEP_TRACE=1 names each case before it runs (a crash names none).
            if (getenv("QTX_SWEEP_TRACE"))
                fprintf(stderr, "sweep: %s, %s, %s %lu, tear %s\n", w.name, flush ? "flush" : "no flush",
                        by_ops ? "nand op" : "ring entry", (unsigned long)(pt.after + by_ops), pt.tear.name);
            const run_result r = run(w, pt.after, pt.tear, pt.unit);
            if (HasFatalFailure()) return;
            if (r.cut) {
                EXPECT_EQ(r.state.flush, flush) << "the channel armed the flush as the mode asks";
                erase_cuts_ += r.state.under_way == power_state::erase;
                program_cuts_ += r.state.under_way == power_state::program;
            }
            check_after(w, r);
            if (HasFatalFailure()) return;
        }
    }

    bool flush_ = true;
    u32 erase_cuts_ = 0, program_cuts_ = 0;
    std::vector<std::optional<u32>> base_erase_counts_;

  private:
    int saved_strict_ = -1;
    std::string saved_dir_;
};

}  // namespace storetest
