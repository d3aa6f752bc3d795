// Allocation and free rates of the private heap (kqtx_vmalloc, kqtx_vfree) for objects of 64 B,
// 4 KiB and 1 MiB, beside the process's plain malloc and free in the same run. Each figure is
// objects a second: "alloc" times a batch of allocations, "free" the frees of such a batch, "pair"
// an allocation followed at once by its free.
#include <benchmark/benchmark.h>

#include "library_note.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devkit/mem.h"

namespace {

struct private_heap {
    static void *alloc(size_t n) { return kqtx_vmalloc(n); }
    static void release(void *p, size_t n) { kqtx_vfree(p, n); }
};

struct process_malloc {
    static void *alloc(size_t n) { return malloc(n); }
    static void release(void *p, size_t) { free(p); }
};

// Batches stay well inside one segment of the private heap.
size_t batch_for(size_t size) { return std::min<size_t>(1024, (64u << 20) / size); }

template <class A>
void allocs(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void *> held(batch_for(size));
    for (auto _ : state) {
        for (auto &p : held) {
            p = A::alloc(size);
            benchmark::DoNotOptimize(p);
        }
        state.PauseTiming();
        for (void *p : held) {
            if (!p) state.SkipWithError("allocation failed");
            A::release(p, size);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(held.size()));
}

template <class A>
void frees(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void *> held(batch_for(size));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &p : held) {
            p = A::alloc(size);
            if (!p) state.SkipWithError("allocation failed");
        }
        state.ResumeTiming();
        for (void *p : held) A::release(p, size);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(held.size()));
}

template <class A>
void pairs(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = A::alloc(size);
        benchmark::DoNotOptimize(p);
        A::release(p, size);
    }
    state.SetItemsProcessed(state.iterations());
}

template <class A>
void register_all(const std::string &name) {
    for (long size : {64L, 4096L, 1L << 20}) {
        benchmark::RegisterBenchmark((name + "/alloc").c_str(), allocs<A>)->Arg(size);
        benchmark::RegisterBenchmark((name + "/free").c_str(), frees<A>)->Arg(size);
        benchmark::RegisterBenchmark((name + "/pair").c_str(), pairs<A>)->Arg(size);
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchrig::initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (iqtx_init_memory() != 0) {
        fprintf(stderr, "vmalloc_bench: the private heap did not start\n");
        return 1;
    }
    register_all<private_heap>("private_heap");
    register_all<process_malloc>("process_malloc");
    benchrig::run_specified();
    iqtx_cleanup_memory();
    benchmark::Shutdown();
    return 0;
}
