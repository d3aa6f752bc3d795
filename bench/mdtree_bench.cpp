// The forward map's memory and speed: a map over the block cache of a log on a channel on the
// model board takes the ranges of a run of writes on 512-byte sectors (4 KiB writes in sequence
// and in random order, and 32 KiB writes in sequence, whose ranges fill whole leaf entries), then
// each range is looked up once by a walk of its sectors. Reported per run: the map's memory per
// range and per mapped sector as its "stats" node counts it (nodes x 4096), insert and lookup
// rates, and the same figures for a std::map keyed by start sector holding the same ranges in the
// same run (its memory is the bytes its allocator was asked for, without the heap's own overhead).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ctl/hostctl.h"
#include "devkit/info.h"
#include "model_channel.h"
#include "qtx-lrbtree/path.h"
#include "store/log/log.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"

namespace {

using namespace qtxboard;

constexpr u32 kSectorSize = 512;

// A log over the channel whose metadata block cache holds the map's trees.
class Rig {
  public:
    Rig() : board_(bench_board()) {
        qtx_mblk_cache_create();
        qtx_lrbtree_init_tables();
        nexora_channel *c = board_.chan();
        if (!board_.ok()) return;
        // The worker has told the channel's first state before the log becomes its client.
        for (int i = 0; i < 10000 && __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) !=
                                         __atomic_load_n(&c->chan_state.state, __ATOMIC_ACQUIRE);
             i++)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (qtx_leb_array_alloc(c, &lebs_)) return;
        qtx_log_format f{};
        f.log_id = 1;
        f.format_seq = 1;
        f.sector_size = kSectorSize;
        f.capacity = 1ull << 24;
        log_up_ = qtx_log_init(&log_, "data", c, lebs_, &f, nullptr) == 0;
    }
    ~Rig() {
        if (log_up_) qtx_log_destroy(&log_);
        if (lebs_) qtx_leb_array_free(board_.chan(), &lebs_);
        qtx_mblk_cache_destroy();
    }
    bool ok() const { return log_up_ && log_.mblk; }
    qtx_log *log() { return &log_; }

  private:
    // Ten blocks of two banks of 7 data pads and a parity pad.
    static board_desc bench_board() {
        board_desc d = chanboard::model_board(2, 7);
        d.nand.blocks = 10;
        return d;
    }
    benchrig::ModelChannel board_;
    qtx_leb *lebs_ = nullptr;
    qtx_log log_{};
    bool log_up_ = false;
};

Rig *g_rig = nullptr;

// What the std::map holds for a range, and an allocator that counts what the map asks for.
struct range {
    u32 length;
    u64 position;
};
u64 g_map_bytes = 0;
template <class T>
struct counting {
    using value_type = T;
    counting() = default;
    template <class U>
    counting(const counting<U> &) {}
    T *allocate(size_t n) {
        g_map_bytes += n * sizeof(T);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n) {
        g_map_bytes -= n * sizeof(T);
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const counting &) const { return true; }
};
using ordered = std::map<u64, range, std::less<u64>, counting<std::pair<const u64, range>>>;

// The map's node count as its "stats" node prints it.
u64 stats_nodes(qtx_mdtree *m) {
    kqtx_info_node *dir = nullptr;
    if (kqtx_info_create_dir(nullptr, "fm", &dir)) return 0;
    u64 nodes = 0;
    if (!qtx_mdtree_info_create(dir, m)) {
        for (host_list *l = dir->u.children.next; l != &dir->u.children; l = l->next) {
            auto *n = reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, sibling));
            if (std::strcmp(kqtx_info_node_get_name(n), "stats")) continue;
            std::string text(1 << 14, '\0');
            kqtx_info_data *h = nullptr;
            if (kqtx_info_alloc_data_handle(n, text.data(), text.size() - 1, &h)) break;
            n->u.text(n->data, 0, h);
            text.resize(kqtx_info_data_size_valid(h));
            kqtx_info_free_data_handle(h);
            unsigned long leaf = 0, index = 0, cap = 0;
            const size_t a = text.find("\nleaf nodes: "), b = text.find("\nindex nodes: ");
            if (a != std::string::npos && b != std::string::npos &&
                std::sscanf(text.c_str() + a, "\nleaf nodes: %lu (%lu)", &leaf, &cap) == 2 &&
                std::sscanf(text.c_str() + b, "\nindex nodes: %lu (%lu)", &index, &cap) == 2)
                nodes = leaf + index;
        }
    }
    kqtx_info_remove_node(&dir);
    return nodes;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `writes` writes of `sectors` sectors each, at consecutive start sectors, in that order or in a
// random one; their packets follow each other along the log in the order they are written.
void BM_ForwardMap(benchmark::State &state, u32 sectors, bool random) {
    const u64 writes = static_cast<u64>(state.range(0));
    if (!g_rig || !g_rig->ok()) {
        state.SkipWithError("the channel and its log did not come up");
        return;
    }
    qtx_log *lg = g_rig->log();
    std::vector<u64> order(writes);
    std::iota(order.begin(), order.end(), 0);
    if (random) std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    const u32 per_leb = lg->data_packets / sectors;
    std::vector<u64> positions(writes);
    for (u64 i = 0; i < writes; i++)
        positions[i] = qtx_log_position_make(lg, (u16)(lg->first_leb + (i / per_leb) % lg->leb_count),
                                             (u32)(i % per_leb) * sectors);
    double map_insert = 0, map_lookup = 0, ord_insert = 0, ord_lookup = 0;
    u64 nodes = 0, ord_bytes = 0, entries = 0, mapped = 0;
    bool failed = false;
    for (auto _ : state) {
        qtx_mdtree *m = nullptr;
        failed = qtx_mdtree_create(&m, lg, writes * sectors, writes * sectors) || qtx_mdtree_format(m);
        if (failed) break;
        auto t0 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < writes && !failed; i++)
            failed = qtx_mdtree_add_range(m, order[i] * sectors, sectors, positions[i], nullptr, nullptr) != 0;
        map_insert += seconds_since(t0);
        // Each range looked up once, in a random order of its own.
        u64 found = 0;
        const qtx_lrbtree_ops ops{[](u64, u64, void *a, u64 p, qtx_lrbtree_entry_copy *) {
                                      *static_cast<u64 *>(a) += p;
                                      return 0;
                                  },
                                  nullptr, nullptr};
        t0 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < writes && !failed; i++)
            failed = qtx_mdtree_for_each_range(m, order[writes - 1 - i] * sectors, sectors, &ops, &found, 0) != 0;
        map_lookup += seconds_since(t0);
        benchmark::DoNotOptimize(found);
        nodes = stats_nodes(m);
        entries = qtx_mdtree_leaf_entries(m);
        mapped = qtx_mdtree_sum_subtrees(m);
        qtx_mdtree_destroy(&m);
        qtx_mblk_drop_all(lg);

        g_map_bytes = 0;
        {
            ordered o;
            t0 = std::chrono::steady_clock::now();
            for (u64 i = 0; i < writes; i++) o[order[i] * sectors] = {sectors, positions[i]};
            ord_insert += seconds_since(t0);
            u64 sum = 0;
            t0 = std::chrono::steady_clock::now();
            for (u64 i = 0; i < writes; i++) {
                const u64 s = order[writes - 1 - i] * sectors;
                auto it = o.upper_bound(s);
                if (it != o.begin() && (--it)->first + it->second.length > s) sum += it->second.position;
            }
            ord_lookup += seconds_since(t0);
            benchmark::DoNotOptimize(sum);
            ord_bytes = g_map_bytes;
        }
    }
    if (failed || entries != writes || mapped != writes * sectors) {
        state.SkipWithError("an add or a lookup failed, or the map does not hold every range");
        return;
    }
    const double runs = static_cast<double>(state.iterations()) * writes;
    const double bytes = static_cast<double>(nodes) * QTX_MBLK_BYTES;
    state.counters["ranges"] = static_cast<double>(writes);
    state.counters["map_B/range"] = bytes / writes;
    state.counters["map_B/sector"] = bytes / (writes * sectors);
    state.counters["map_inserts/s"] = map_insert > 0 ? runs / map_insert : 0;
    state.counters["map_lookups/s"] = map_lookup > 0 ? runs / map_lookup : 0;
    state.counters["std_map_B/range"] = static_cast<double>(ord_bytes) / writes;
    state.counters["std_map_B/sector"] = static_cast<double>(ord_bytes) / (writes * sectors);
    state.counters["std_map_inserts/s"] = ord_insert > 0 ? runs / ord_insert : 0;
    state.counters["std_map_lookups/s"] = ord_lookup > 0 ? runs / ord_lookup : 0;
    state.counters["B/range_ratio_to_std_map"] = ord_bytes ? bytes / ord_bytes : 0;
}

BENCHMARK_CAPTURE(BM_ForwardMap, seq_4k, 8, false)->Arg(1 << 16)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ForwardMap, random_4k, 8, true)->Arg(1 << 16)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ForwardMap, seq_32k, 64, false)->Arg(1 << 16)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return benchrig::run_benchmarks(argc, argv, &g_rig); }
