// Write amplification of the groomer under uniform random single-block overwrites over the whole
// logical space of a device on a model board of small geometry, at spare fractions of 10%, 20%
// and 28% of the log's data packets: after three device capacities of warm-up, the host writes
// another capacity while the groomer's copies are counted, and the amplification is
// 1 + packets copied / packets written by the host. Beside each figure, computed in the same run,
// the greedy reference: a simulation over the same LEB and packet counts with one append point
// that, whenever no erased LEB is left, empties the LEB with the fewest valid packets.
//
// Also printed per spare: the erased packets over the measured run (least and most) against the
// low and high water marks, and the longest a host write waited (its whole latency, the wait at
// the runway for log space included). Figures only: the goal (within 5% of greedy) is read off
// the output. QTX_WA_CAPACITIES=<n> changes the measured capacities (1 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapter/chan_start.h"
#include "adapter/layer.h"
#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "board/plug.h"
#include "board_inputs.h"
#include "model_board.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "channel/lebio.h"
#include "channel/requests.h"
#include "channel/worker.h"
#include "ctl/hostctl.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "qtx-lrbtree/path.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/format/format.h"
#include "store/io/bio.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

using namespace qtxboard;
namespace fs = std::filesystem;

constexpr u32 kBlocks = 24;
constexpr u32 kLebPages = 4;
constexpr u32 kSector = 512;
constexpr u32 kWarmUpCapacities = 3;

template <class F>
int on_kthread(F body) {
    struct job {
        F *f;
        int rc = 0;
        std::atomic<bool> done{false};
    } j{&body};
    auto entry = [](void *p) -> int {
        auto *jj = static_cast<job *>(p);
        jj->rc = (*jj->f)();
        jj->done = true;
        return 0;
    };
    if (nexora_create_kthread(entry, &j, nullptr, "%s", "qtx-bench") != 0) return -1;
    while (!j.done) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return j.rc;
}

template <class P>
bool until(P pred, int ms = 20000) {
    for (int i = 0; i < ms; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The driver's module-wide pieces, once for the process.
struct Module {
    Module() {
        iqtx_init_memory();
        qtx_request_caches_create();
        pellark_load_eb_map = 0;
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        // The pipeline's polls and flush timers wait whole ticks: a faster clock keeps the run short.
        hostctl::clock_set_scale(20.0);
        ok = qtx_mblk_cache_create() == 0 && qtx_format_init() == 0 && qtx_lrbtree_init_tables() == 0;
        nexora_condvar_init(&qtx_attach_cv, "qtx_attach_cv");
        nexora_init_spin(&qtx_attach_lk, "qtx_attach_lk");
        qtx_device_list_init();
        qtx_auto_attach_pending = 0;
    }
    bool ok = false;
};

// A board over a state directory and its channel, its worker running and kicked as a busy host
// would; dropping it without a detach is a power loss.
class Board {
  public:
    explicit Board(const fs::path &dir) {
        desc_ = chanboard::model_board(2, 7);
        desc_.nand.blocks = kBlocks;
        desc_.state_dir = dir.string();
        board_ = std::make_unique<plugged_board>(desc_);
        pdev_ = reinterpret_cast<kqtx_pci_dev *>(board_->pci());
        bar_ = kqtx_ioremap_nocache(kqtx_pci_resource_start(pdev_, desc_.bar), kqtx_pci_resource_len(pdev_, desc_.bar));
        qtx_reg_windows_setup(&regs_, bar_, 0, desc_.indirect_decode);
        dev_ = nexora_nand_device{"zpn0", 0, pdev_, 0};
        chan_ = std::make_unique<nexora_channel>();
        nexora_channel *c = chan_.get();
        c->device = &dev_;
        dev_.channel = c;
        c->regs = &regs_;
        chanboard::board_inputs(c, 2, kBlocks);
        if (qtx_chan_init(c, &dev_) != 0) return;
        inited_ = true;
        c->issue->lebio_ops = qtx_lebio_ops;
        qtx_chan_geom &g = c->geom;
        g.block_num_pages = kLebPages;
        g.block_max_bytes = (u64)g.page_size * kLebPages;
        for (u32 l = 0; l < g.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
        g.reduced_write_margin = 300;
        g.readonly_margin = 100;
        g.warning_threshold = 1000;
        g.raw_allowance = 200;
        c->map_dirty = 0;
        c->device->mfg_default_mb = 16;
        c->device->mfg_max_mb = 32;
        if (qtx_adapter_start_worker(c) != 0) return;
        ok_ = until([&] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) ==
                   __atomic_load_n(&c->chan_state.state, __ATOMIC_SEQ_CST);
        });
        kicking_ = true;
        kicker_ = std::thread([this, c] {
            while (kicking_) {
                qtx_worker_kick(c);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Board() {
        kicking_ = false;
        if (kicker_.joinable()) kicker_.join();
        if (qtx_device *d = device()) {
            // The host forgets a device the power took: it leaves the list, its memory is left.
            nexora_spin_lock(&qtx_attach_lk);
            host_list *n = reinterpret_cast<host_list *>(d);
            n->prev->next = n->next;
            n->next->prev = n->prev;
            nexora_spin_unlock(&qtx_attach_lk);
        }
        if (inited_) {
            qtx_chan_stop(chan(), &dev_);
            qtx_chan_teardown(chan());
        }
        if (bar_) kqtx_iounmap(bar_);
        board_.reset();
    }
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    bool ok() const { return ok_; }
    nexora_channel *chan() { return chan_.get(); }
    qtx_device *device() { return inited_ ? qtx_chan_device(chan()) : nullptr; }

    int format(u64 capacity) {
        qtx_format_request r{};
        r.sector_size = kSector;
        r.capacity = capacity;
        r.quick = 1;
        const int threads = hostctl::live_threads();
        int rc = on_kthread([&] { return qtx_format_start(chan(), &r); });
        if (rc) return rc;
        if (!until([&] {
                return __atomic_load_n(&chan()->client_state.state, __ATOMIC_SEQ_CST) == QTX_CLIENT_DETACHED &&
                       hostctl::live_threads() <= threads;
            }, 120000))
            return -ETIMEDOUT;
        return (int)chan()->client_result;
    }
    int attach() {
        return on_kthread([&] { return qtx_attach(chan(), 0, 0); });
    }

  private:
    board_desc desc_;
    std::unique_ptr<plugged_board> board_;
    kqtx_pci_dev *pdev_ = nullptr;
    void *bar_ = nullptr;
    qtx_reg_windows regs_{};
    nexora_nand_device dev_{};
    std::unique_ptr<nexora_channel> chan_;
    bool inited_ = false, ok_ = false;
    std::atomic<bool> kicking_{false};
    std::thread kicker_;
};

// ---- the greedy reference ----

// `lebs` LEBs of `per_leb` packets, `blocks` logical blocks, one append point; a LEB is emptied
// (the one with the fewest valid packets, its valid packets appended again) whenever the append
// point needs a LEB and none is erased. Returns 1 + copied / host writes over `measured` writes
// after `warm` writes.
double greedy_wa(u32 lebs, u32 per_leb, u64 blocks, u64 warm, u64 measured, u64 seed) {
    std::vector<std::vector<u32>> content(lebs);  // LBAs appended, in order
    std::vector<u32> valid(lebs, 0);
    std::vector<u32> where(blocks, ~0u);          // LEB of each LBA's copy
    std::vector<u32> free;
    for (u32 i = 1; i < lebs; i++) free.push_back(i);
    u32 cur = 0;
    u64 copied = 0, host = 0;
    bool counting = false;
    auto append = [&](u32 lba, bool copy) {
        if (content[cur].size() == per_leb) {
            if (free.empty()) return false;
            cur = free.back();
            free.pop_back();
        }
        if (where[lba] != ~0u) valid[where[lba]]--;
        content[cur].push_back(lba);
        valid[cur]++;
        where[lba] = cur;
        if (copy && counting) copied++;
        return true;
    };
    auto groom = [&] {
        while (free.empty()) {
            u32 victim = ~0u;
            for (u32 i = 0; i < lebs; i++)
                if (i != cur && (victim == ~0u || valid[i] < valid[victim])) victim = i;
            std::vector<u32> live;
            for (u32 lba : content[victim])
                if (where[lba] == victim) live.push_back(lba);
            // The victim's packets stop counting there; they are appended again.
            for (u32 lba : live) where[lba] = ~0u;
            valid[victim] = 0;
            content[victim].clear();
            free.push_back(victim);
            for (u32 lba : live)
                if (!append(lba, true)) return;
        }
    };
    std::mt19937_64 rng(seed);
    for (u64 i = 0; i < warm + measured; i++) {
        counting = i >= warm;
        const u32 lba = static_cast<u32>(rng() % blocks);
        if (content[cur].size() == per_leb && free.empty()) groom();
        append(lba, false);
        if (counting) host++;
    }
    return host ? 1.0 + static_cast<double>(copied) / static_cast<double>(host) : 0;
}

// ---- the driver under the same load ----

struct run_figures {
    double wa = 0;
    u64 host = 0, copied = 0;
    u64 erased_min = ~0ull, erased_max = 0, low_water = 0, high_water = 0;
    double longest_write_ms = 0;
    u32 lebs = 0, per_leb = 0;
    u64 capacity = 0;
};

int probe(const fs::path &dir, u32 *lebs, u32 *per_leb) {
    auto b = std::make_unique<Board>(dir);
    if (!b->ok() || b->format(2048) != 0 || b->attach() != 0) return -1;
    qtx_device *d = b->device();
    u32 usable = 0;
    qtx_log_leb_counts(&d->log, &usable, nullptr, nullptr);
    *lebs = usable;
    *per_leb = d->log.data_packets;
    on_kthread([&] { return qtx_detach(d, QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT); });
    return 0;
}

int run_spare(const fs::path &dir, u32 lebs, u32 per_leb, double spare, u64 measured_caps, run_figures *f) {
    f->lebs = lebs;
    f->per_leb = per_leb;
    f->capacity = static_cast<u64>((1.0 - spare) * lebs * per_leb);
    auto b = std::make_unique<Board>(dir);
    if (!b->ok() || b->format(f->capacity) != 0 || b->attach() != 0) return -1;
    qtx_device *d = b->device();
    qtx_log *log = &d->log;
    const u32 p = log->sizes.packet_size;
    std::atomic<bool> measuring{false}, sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            if (measuring) {
                nexora_spin_lock(&log->leb_lock);
                const u64 e = log->erased_packets;
                nexora_spin_unlock(&log->leb_lock);
                f->erased_min = std::min(f->erased_min, e);
                f->erased_max = std::max(f->erased_max, e);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    u64 copied0 = 0;
    const int rc = on_kthread([&] {
        std::mt19937_64 rng(0x5eed + static_cast<u64>(spare * 100));
        u8 *buf = static_cast<u8 *>(kqtx_vmalloc(kSector));
        if (!buf) return -ENOMEM;
        const u64 warm = kWarmUpCapacities * f->capacity, total = warm + measured_caps * f->capacity;
        int e = 0;
        for (u64 i = 0; i < total && !e; i++) {
            if (i == warm) {
                copied0 = __atomic_load_n(&log->groomed_bytes, __ATOMIC_SEQ_CST) / p;
                measuring = true;
            }
            const u64 lba = rng() % f->capacity;
            std::memcpy(buf, &lba, sizeof lba);
            std::memcpy(buf + 8, &i, sizeof i);
            const auto t0 = std::chrono::steady_clock::now();
            e = qtx_blk_write_blocks(d, lba, 1, buf);
            if (i >= warm) {
                f->longest_write_ms = std::max(f->longest_write_ms, ms_since(t0));
                f->host++;
            }
        }
        kqtx_vfree(buf, kSector);
        return e;
    });
    f->copied = __atomic_load_n(&log->groomed_bytes, __ATOMIC_SEQ_CST) / p - copied0;
    sampling = false;
    sampler.join();
    f->low_water = qtx_gc_low_water(log);
    f->high_water = qtx_gc_high_water(log);
    f->wa = f->host ? 1.0 + static_cast<double>(f->copied) / static_cast<double>(f->host) : 0;
    on_kthread([&] { return qtx_detach(d, QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT); });
    return rc;
}

void BM_GroomWriteAmplification(benchmark::State &state) {
    const double spare = static_cast<double>(state.range(0)) / 100.0;
    const char *env = getenv("QTX_WA_CAPACITIES");
    const u64 caps = env && atoi(env) > 0 ? static_cast<u64>(atoi(env)) : 1;
    for (auto _ : state) {
        char tmpl[] = "/tmp/qtx-wa-XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made) {
            state.SkipWithError("no state directory");
            return;
        }
        const fs::path dir(made);
        u32 lebs = 0, per_leb = 0;
        run_figures f;
        std::error_code made_ec;
        fs::create_directories(dir / "probe", made_ec);
        fs::create_directories(dir / "run", made_ec);
        int rc = probe(dir / "probe", &lebs, &per_leb);
        if (!rc) {
            printf("spare %2.0f%%: %u LEBs of %u packets\n", spare * 100, lebs, per_leb);
            fflush(stdout);
            rc = run_spare(dir / "run", lebs, per_leb, spare, caps, &f);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (rc) {
            for (const std::string &l : hostctl::log_lines()) fprintf(stderr, "%s\n", l.c_str());
            state.SkipWithError("the run failed");
            return;
        }
        const double greedy = greedy_wa(lebs, per_leb, f.capacity, kWarmUpCapacities * f.capacity,
                                        caps * f.capacity, 0x5eed);
        state.counters["wa"] = f.wa;
        state.counters["greedy_wa"] = greedy;
        state.counters["wa_over_greedy"] = greedy > 0 ? f.wa / greedy : 0;
        state.counters["host_packets"] = static_cast<double>(f.host);
        state.counters["copied_packets"] = static_cast<double>(f.copied);
        state.counters["erased_min"] = static_cast<double>(f.erased_min);
        state.counters["erased_max"] = static_cast<double>(f.erased_max);
        state.counters["low_water"] = static_cast<double>(f.low_water);
        state.counters["high_water"] = static_cast<double>(f.high_water);
        state.counters["longest_write_ms"] = f.longest_write_ms;
        printf("spare %2.0f%%: write amplification %.3f, greedy %.3f (%.1f%% over); %u LEBs of %u packets, "
               "%llu sectors; erased packets %llu..%llu against low water %llu, high water %llu; longest host "
               "write %.1f ms\n",
               spare * 100, f.wa, greedy, greedy > 0 ? (f.wa / greedy - 1) * 100 : 0.0, lebs, per_leb,
               (unsigned long long)f.capacity, (unsigned long long)f.erased_min, (unsigned long long)f.erased_max,
               (unsigned long long)f.low_water, (unsigned long long)f.high_water, f.longest_write_ms);
        fflush(stdout);
    }
}
BENCHMARK(BM_GroomWriteAmplification)
    ->ArgName("spare_pct")
    ->Arg(10)
    ->Arg(20)
    ->Arg(28)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Module m;
    if (!m.ok) {
        fprintf(stderr, "the driver's module pieces did not come up\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
