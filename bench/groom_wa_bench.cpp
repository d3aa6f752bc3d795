// Write amplification of the groomer under uniform random single-block overwrites over the whole
// logical space of a device on a model board of small geometry, at spare fractions of 10%, 20%
// and 28% of the data packets of the LEBs the log fills (those it keeps erased above its high
// water mark left out, see probe): after three device capacities of warm-up, the host writes
// another capacity while the groomer's copies are counted, and the amplification is
// 1 + packets copied / packets written by the host. Beside each figure, computed in the same run,
// the greedy reference: a simulation over the same LEB and packet counts with one append point
// that, whenever no erased LEB is left, empties the LEB with the fewest valid packets.
//
// The geometry: 100 erase blocks of 8 pages. The log keeps a fixed reserve erased (a runway of
// five LEBs and the map blocks it may have to write, then one LEB each for the two water-mark
// deltas at the least), and a LEB may be chosen only while it holds less than its capacity less
// half a page of packets. On a real board both are small beside the spare: thousands of LEBs of
// hundreds of pages. With the 24 blocks of 4 pages this bench had, 8 of 23 LEBs were kept erased
// and a victim had to leave an eighth of its packets free: the spare of 10% was one and a half
// LEBs, so the one LEB the log holds while it copies a victim (greedy compacts in place) weighed
// as much as the whole spare and the two greedy figures below lay 75% apart. With 100 blocks of 8
// the spare is 9 LEBs at 10%, the high-water delta is its share of the capacity (above its
// one-LEB floor), the half page is 7% of a LEB, and the run still takes minutes.
//
// The driver's reserve is known only in the run (its map blocks grow as the map fills), so the
// greedy reference is computed over the LEBs the log really kept for data: all usable ones less
// those above the highest high water mark seen while measuring. A second greedy figure, over one
// LEB more, is printed as well: while it grooms a victim, the log holds data in one LEB more than
// at rest, the one the copies (and the host's writes meanwhile) land in.
//
// The host here is busy: each write follows the last at once. On the model, with the driver's
// clock running 20 times fast, that is still far below the 1 MiB/s under which the device counts
// as idle, and an idle device grooms ahead until half of its LEBs are erased, copying victims that
// hold far more valid data; so the bench tells the device, through its consider-idle-rate
// tunable, that no rate is idle. QTX_WA_IDLE=1 leaves the tunable as it is, to see that.
//
// Also printed per spare: the erased packets over the measured run (least and most) against the
// low and high water marks, and the longest a host write waited (its whole latency, the wait at
// the runway for log space included). Figures only: the goal (within 5% of greedy) is read off
// the output. QTX_WA_CAPACITIES=<n> changes the measured capacities (1 by default);
// QTX_WA_BLOCKS and QTX_WA_LEB_PAGES change the geometry (24 and 4 give the old one).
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
#include "model_device.h"

namespace {

using namespace benchrig;

u32 kBlocks = 100;
u32 kLebPages = 8;
// The board's record allows a capacity far larger than the benchmark's, in MiB.
constexpr u32 kMaxCapacityMib = 1024;
constexpr u32 kSector = 512;
constexpr u32 kWarmUpCapacities = 3;

// The host's LBA sequence at a spare fraction; the greedy reference replays the same one.
u64 load_seed(double spare) { return 0x5eed + static_cast<u64>(spare * 100 + 0.5); }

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
    // LEBs reclaimed over the measured run; at a steady state as many were filled, so these LEBs'
    // packets less the host's and the copies are what else the log wrote (map blocks, notes).
    u64 reclaimed = 0;
    u64 erased_min = ~0ull, erased_max = 0, low_water = 0, high_water = 0, high_max = 0;
    double longest_write_ms = 0;
    u32 lebs = 0, per_leb = 0, usable = 0;
    u64 capacity = 0;
};

// The log grooms while its erased packets are at or below high water and stops once they are
// above it: at rest it keeps this many LEBs erased.
u32 kept_lebs(u64 high_water, u32 per_leb) { return per_leb ? static_cast<u32>(high_water / per_leb + 1) : 0; }

// The LEBs that hold data: the usable ones less those the log keeps erased at its high water
// mark (the writers' reserve, the metadata's runway and the groomer's two deltas). The log never
// fills those, so a spare counted over all LEBs would leave less room for data than the capacity
// asks for once the reserve is larger than the spare: the writers would then wait for ever for
// space that no victim can give. The probe's log is nearly empty, so its map blocks (and the
// reserve) are smaller than the run's: the run's own figure decides the greedy reference.
int probe(const fs::path &dir, u32 *lebs, u32 *per_leb, u32 *kept, u32 *usable_out) {
    auto b = std::make_unique<Board>(dir, kBlocks, kLebPages);
    if (!b->ok()) return -1;
    b->chan()->device->mfg_max_mb = kMaxCapacityMib;
    if (b->format(2048) != 0 || b->attach() != 0) return -1;
    qtx_device *d = b->device();
    // LEB 0 is never a LEB of a log, though the log's range may start there.
    u32 usable = 0;
    for (u32 i = 0; i < d->log.leb_count; i++) {
        const u32 n = d->log.first_leb + i;
        const u32 s = qtx_leb_func_state(&d->log.lebs[n]);
        if (n && s != QTX_LEB_FUNC_RETIRED && s != QTX_LEB_FUNC_USELESS)
            usable++;
    }
    *per_leb = d->log.data_packets;
    *usable_out = usable;
    *kept = kept_lebs(qtx_gc_high_water(&d->log), *per_leb);
    *lebs = usable > *kept ? usable - *kept : 0;
    on_kthread([&] { return qtx_detach(d, QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT); });
    return 0;
}

int run_spare(const fs::path &dir, u32 lebs, u32 per_leb, double spare, u64 measured_caps, run_figures *f) {
    if (!lebs) return -1;
    f->lebs = lebs;
    f->per_leb = per_leb;
    f->capacity = static_cast<u64>((1.0 - spare) * lebs * per_leb);
    auto b = std::make_unique<Board>(dir, kBlocks, kLebPages);
    if (!b->ok()) return -1;
    b->chan()->device->mfg_max_mb = kMaxCapacityMib;
    if (b->format(f->capacity) != 0 || b->attach() != 0) return -1;
    qtx_device *d = b->device();
    qtx_log *log = &d->log;
    const u32 p = log->sizes.packet_size;
    if (!getenv("QTX_WA_IDLE") && log->gc) __atomic_store_n(&log->gc->consider_idle_rate, 0u, __ATOMIC_SEQ_CST);
    std::atomic<bool> measuring{false}, sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            if (measuring) {
                nexora_spin_lock(&log->leb_lock);
                const u64 e = log->erased_packets;
                nexora_spin_unlock(&log->leb_lock);
                f->erased_min = std::min(f->erased_min, e);
                f->erased_max = std::max(f->erased_max, e);
                f->high_max = std::max(f->high_max, qtx_gc_high_water(log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    u64 copied0 = 0, reclaimed0 = 0;
    const int rc = on_kthread([&] {
        std::mt19937_64 rng(load_seed(spare));
        u8 *buf = static_cast<u8 *>(kqtx_vmalloc(kSector));
        if (!buf) return -ENOMEM;
        const u64 warm = kWarmUpCapacities * f->capacity, total = warm + measured_caps * f->capacity;
        int e = 0;
        for (u64 i = 0; i < total && !e; i++) {
            if (i == warm) {
                copied0 = __atomic_load_n(&log->groomed_bytes, __ATOMIC_SEQ_CST) / p;
                reclaimed0 = __atomic_load_n(&log->reclaimed_count, __ATOMIC_SEQ_CST);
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
    f->reclaimed = __atomic_load_n(&log->reclaimed_count, __ATOMIC_SEQ_CST) - reclaimed0;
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
    if (const char *b = getenv("QTX_WA_BLOCKS")) kBlocks = static_cast<u32>(atoi(b));
    if (const char *b = getenv("QTX_WA_LEB_PAGES")) kLebPages = static_cast<u32>(atoi(b));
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
        u32 lebs = 0, per_leb = 0, kept = 0, usable = 0;
        run_figures f;
        std::error_code made_ec;
        fs::create_directories(dir / "probe", made_ec);
        fs::create_directories(dir / "run", made_ec);
        int rc = probe(dir / "probe", &lebs, &per_leb, &kept, &usable);
        if (!rc) {
            printf("spare %2.0f%%: %u LEBs of %u packets for data, %u more kept erased\n", spare * 100, lebs,
                   per_leb, kept);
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
        // The LEBs the log kept for data while measuring: at or below the probe's count.
        const u32 kept_run = std::max(kept, kept_lebs(f.high_max, per_leb));
        const u32 data_lebs = usable > kept_run ? usable - kept_run : 0;
        const double greedy = greedy_wa(data_lebs, per_leb, f.capacity, kWarmUpCapacities * f.capacity,
                                        caps * f.capacity, load_seed(spare));
        const double greedy_more = greedy_wa(data_lebs + 1, per_leb, f.capacity, kWarmUpCapacities * f.capacity,
                                             caps * f.capacity, load_seed(spare));
        const double real_spare = data_lebs ? 1.0 - static_cast<double>(f.capacity) / (1.0 * data_lebs * per_leb) : 0;
        state.counters["wa"] = f.wa;
        state.counters["greedy_wa"] = greedy;
        state.counters["wa_over_greedy"] = greedy > 0 ? f.wa / greedy : 0;
        state.counters["greedy_wa_one_more_leb"] = greedy_more;
        state.counters["host_packets"] = static_cast<double>(f.host);
        state.counters["copied_packets"] = static_cast<double>(f.copied);
        state.counters["erased_min"] = static_cast<double>(f.erased_min);
        state.counters["erased_max"] = static_cast<double>(f.erased_max);
        state.counters["low_water"] = static_cast<double>(f.low_water);
        state.counters["high_water"] = static_cast<double>(f.high_water);
        state.counters["data_lebs"] = static_cast<double>(data_lebs);
        state.counters["longest_write_ms"] = f.longest_write_ms;
        const double filled = static_cast<double>(f.reclaimed) * per_leb;
        const double other = filled - static_cast<double>(f.host + f.copied);
        state.counters["lebs_reclaimed"] = static_cast<double>(f.reclaimed);
        state.counters["other_packets"] = other;
        printf("spare %2.0f%%: write amplification %.3f, greedy %.3f (%.1f%% over), greedy over one more LEB %.3f "
               "(%.1f%% over); %u LEBs of %u packets held data (%u kept erased, spare %.1f%% over them), %llu "
               "sectors; erased packets %llu..%llu against low water %llu, high water %llu (at most %llu); longest "
               "host write %.1f ms\n",
               spare * 100, f.wa, greedy, greedy > 0 ? (f.wa / greedy - 1) * 100 : 0.0, greedy_more,
               greedy_more > 0 ? (f.wa / greedy_more - 1) * 100 : 0.0, data_lebs, per_leb, kept_run, real_spare * 100,
               (unsigned long long)f.capacity, (unsigned long long)f.erased_min, (unsigned long long)f.erased_max,
               (unsigned long long)f.low_water, (unsigned long long)f.high_water, (unsigned long long)f.high_max,
               f.longest_write_ms);
        printf("spare %2.0f%%: %llu LEBs reclaimed (%.0f packets) for %llu host packets and %llu copies: %.0f other "
               "packets (%.1f%% of the log's writes)\n",
               spare * 100, (unsigned long long)f.reclaimed, filled, (unsigned long long)f.host,
               (unsigned long long)f.copied, other, filled > 0 ? other * 100 / filled : 0.0);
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

int main(int argc, char **argv) { return benchrig::bench_main(argc, argv); }
