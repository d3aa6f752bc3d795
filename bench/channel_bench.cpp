// The media path in one process: a channel initialised on a model board, its worker thread
// running, appends at the append point and reads of what they wrote, 4 KiB and 64 KiB each, one
// request at a time or several in flight. Each benchmark reports MB/s of payload, requests per
// second and the process's CPU microseconds per request (the submitting thread, the worker and
// the model together), beside a plain memcpy of the same bytes in the same run and the ratio of
// the two rates. The CPU is also split by thread (per-thread CPU clocks): the submitting thread,
// the worker, and the host stand-in's threads (its interrupt thread runs the driver's handler).
// The model has no thread of its own: it runs inside the register accesses of those threads.
// The time spent there is counted on the steady clock (model_wall_us/req; a thread's CPU clock
// costs a system call an access): it is an upper bound of the model's share of the threads' CPU,
// and a loose one on a loaded machine, where a thread preempted inside the model counts its wait.
// The threads' CPU less that time (nonmodel_cpu_us/req) is what the driver and the stand-in's
// services it calls took, at least: the figure the driver's own cost is bounded by from below.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/board.h"

#include "kthread_run.h"
#include "model_channel.h"
#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/requests.h"
#include "channel/submit.h"
#include "channel/worker.h"
#include "ctl/hostctl.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/ktime.h"

namespace {

using namespace qtxboard;
using benchrig::on_kthread;

// Two banks of 7 data pads and a parity pad, two planes of 4096 + 224-byte pages, 128 pages to a
// block as the part has them: LEBs of about 14 MB, 10 of them (the fewest a channel takes).
board_desc bench_board() {
    board_desc d = chanboard::model_board(2, 7);
    d.nand.blocks = 10;
    return d;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A thread's CPU clock from its id (the kernel's per-thread clock encoding), so that any thread
// of the process can be read, not only those with a handle.
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

double thread_cpu_seconds(pid_t tid) {
    timespec ts{};
    if (clock_gettime(thread_clock(tid), &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The process's threads by role: the submitting thread (this one), the channel's worker, and the
// rest (the host stand-in's interrupt and bus threads).
struct thread_roles {
    pid_t submitter = 0, worker = 0;
    std::vector<pid_t> others;

    static thread_roles find() {
        thread_roles r;
        r.submitter = static_cast<pid_t>(gettid());
        DIR *d = opendir("/proc/self/task");
        if (!d) return r;
        while (dirent *e = readdir(d)) {
            const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
            if (tid <= 0 || tid == r.submitter) continue;
            char path[64], name[32] = {};
            snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
            if (FILE *f = fopen(path, "r")) {
                if (!fgets(name, sizeof name, f)) name[0] = 0;
                fclose(f);
            }
            const std::string n(name);
            if (n.find("-worker") != std::string::npos) r.worker = tid;
            else r.others.push_back(tid);
        }
        closedir(d);
        return r;
    }
    double others_cpu() const {
        double sum = 0;
        for (pid_t t : others) sum += thread_cpu_seconds(t);
        return sum;
    }
};

// CPU seconds of each role and the model's time, at one moment.
struct cpu_split {
    double submitter = 0, worker = 0, others = 0, model = 0;
    static cpu_split now(const thread_roles &r) {
        cpu_split c;
        c.submitter = thread_cpu_seconds(r.submitter);
        c.worker = r.worker ? thread_cpu_seconds(r.worker) : 0;
        c.others = r.others_cpu();
        c.model = static_cast<double>(qtxboard::model_time_ns()) / 1e9;
        return c;
    }
    void add_since(const cpu_split &then, const cpu_split &now) {
        submitter += now.submitter - then.submitter;
        worker += now.worker - then.worker;
        others += now.others - then.others;
        model += now.model - then.model;
    }
};

class Rig;
Rig *g_rig = nullptr;

// The client: each next append LEB is the next erased one, its header the EB header chunk.
int open_append_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes);
const qtx_client_ops kClient = [] {
    qtx_client_ops ops{};
    ops.open_append_leb = open_append_leb;
    return ops;
}();

class Rig {
  public:
    Rig() : board_(bench_board(), &kClient) {}
    bool ok() const { return board_.ok(); }
    nexora_channel *chan() { return board_.chan(); }

    // Every LEB erased and the append point at the start of the first, past its header.
    bool fresh_log() {
        nexora_channel *c = chan();
        next_leb_ = 0;
        for (u16 leb = 0; leb < board_.desc().nand.blocks; leb++)
            if (on_kthread([&] { return qtx_ll_erase_leb(c, leb, nullptr, 0); }) != 0) return false;
        u16 opened = 0;
        return on_kthread([&] { return qtx_ll_advance_append_point(c, &geom_, QTX_LEB_NONE, &opened); }) == 0;
    }
    u16 take_leb() { return next_leb_ < board_.desc().nand.blocks ? next_leb_++ : QTX_LEB_NONE; }

  private:
    benchrig::ModelChannel board_;
    qtx_pkt_geom geom_{};
    u16 next_leb_ = 0;
};

int open_append_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes) {
    const u16 next = g_rig->take_leb();
    if (next == QTX_LEB_NONE) return -ENOSPC;
    *leb = next;
    const u32 bytes = chan->geom.ecc_chunk_size;
    std::memset(header, 0, bytes);
    qtx_eb_header_encode(chan, header, next);
    *header_bytes = bytes;
    return 0;
}

// One request in flight per slot: its buffer, its completion and where an append wrote.
struct slot {
    explicit slot(u32 n, uint8_t fill) : bytes(n), data(static_cast<uint8_t *>(kqtx_vmalloc(n))) {
        if (data) std::memset(data, fill, n);
    }
    ~slot() {
        if (data) kqtx_vfree(data, bytes);
    }
    slot(const slot &) = delete;
    slot &operator=(const slot &) = delete;
    u32 bytes;
    uint8_t *data;  // driver memory: the channel maps it for the controller
    std::atomic<int> done{0};
    int status = 0;
    qtx_log_addr at{};
};

void slot_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *s = static_cast<slot *>(head->cb_arg);
    s->status = head->status;
    s->at = qtx_log_addr{head->offset, head->leb, head->tag};
    s->done.store(1, std::memory_order_release);
    s->done.notify_one();
}

bool submit(nexora_channel *chan, slot *s, bool append, u32 bytes) {
    nexora_ioctx *ctx = nullptr;
    while (!(ctx = qtx_request_get(chan, 0))) std::this_thread::yield();
    pellark_request *r = ctx->request;
    if (append) {
        qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
        qtx_ll_request_set_raw(r, bytes);
    } else {
        qtx_ll_request_mark_read(r);
        qtx_ll_request_set_addr(r, s->at, bytes);
    }
    r->callback = slot_done;
    r->cb_arg = s;
    s->done.store(0, std::memory_order_relaxed);
    if (!s->data || qtx_sgl_map_buffer(chan, &r->sgl, s->data, bytes) != 0) {
        qtx_request_put(r);
        return false;
    }
    if (qtx_req_submit(r) != 0) return false;
    qtx_worker_kick(chan);
    return true;
}

// Sleeps until the completion (no spinning: the CPU figure is the work's).
bool wait(slot *s) {
    s->done.wait(0, std::memory_order_acquire);
    return s->status == 0;
}

// Appends (and then reads back) `bytes` per request with `depth` requests in flight.
void BM_Channel(benchmark::State &state, bool reads) {
    const u32 bytes = static_cast<u32>(state.range(0));
    const int depth = static_cast<int>(state.range(1));
    if (!g_rig || !g_rig->ok()) {
        state.SkipWithError("the channel did not come up");
        return;
    }
    if (!g_rig->fresh_log()) {
        state.SkipWithError("the LEBs could not be erased or the append point opened");
        return;
    }
    nexora_channel *chan = g_rig->chan();
    // What a round appends fits in the erased LEBs with room to spare: 24 MB.
    const u64 requests = (24ull << 20) / bytes;
    std::vector<std::unique_ptr<slot>> slots;
    for (u64 i = 0; i < requests; i++) slots.push_back(std::make_unique<slot>(bytes, static_cast<uint8_t>(i * 13 + 1)));
    std::vector<uint8_t> copy_from(bytes, 0x5A), copy_to(bytes);
    const thread_roles roles = thread_roles::find();
    cpu_split split;
    qtxboard::count_model_time(true);
    u64 done = 0, memcpy_bytes = 0;
    double cpu = 0, wall = 0, memcpy_seconds = 0;
    bool failed = false, written = false;
    for (auto _ : state) {
        if (done + depth > requests) {
            // Appends start again on an empty log; reads go over what was written once more.
            state.PauseTiming();
            if (!reads) failed = !g_rig->fresh_log();
            done = 0;
            state.ResumeTiming();
        }
        if (reads && !written) {
            state.PauseTiming();
            for (u64 i = 0; i < requests && !failed; i++)
                failed = !submit(chan, slots[i].get(), true, bytes) || !wait(slots[i].get());
            written = true;
            state.ResumeTiming();
        }
        if (failed) break;
        const cpu_split s0 = cpu_split::now(roles);
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        int sent = 0;
        while (sent < depth && submit(chan, slots[done + sent].get(), !reads, bytes)) sent++;
        for (int k = 0; k < sent; k++) failed = !wait(slots[done + k].get()) || failed;
        failed = failed || sent < depth;
        cpu += cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        split.add_since(s0, cpu_split::now(roles));
        done += depth;
        state.PauseTiming();
        // The same bytes through a plain memcpy, in the same run.
        const auto m0 = std::chrono::steady_clock::now();
        for (int k = 0; k < depth; k++) {
            std::memcpy(copy_to.data(), slots[done - depth + k]->data, bytes);
            benchmark::DoNotOptimize(copy_to.data());
            benchmark::ClobberMemory();
        }
        memcpy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
        memcpy_bytes += u64{bytes} * depth;
        state.ResumeTiming();
    }
    qtxboard::count_model_time(false);
    if (failed) {
        state.SkipWithError("a request failed");
        return;
    }
    // Rates from the time the requests took (the pauses for erasing and for the memcpy left out).
    const double total = static_cast<double>(state.iterations()) * depth;
    const double mbs = wall > 0 ? total * bytes / 1e6 / wall : 0;
    const double memcpy_mbs = memcpy_seconds > 0 ? memcpy_bytes / 1e6 / memcpy_seconds : 0;
    state.SetBytesProcessed(static_cast<int64_t>(total * bytes));
    state.counters["MB/s"] = mbs;
    state.counters["req/s"] = wall > 0 ? total / wall : 0;
    state.counters["cpu_us/req"] = total ? cpu * 1e6 / total : 0;
    const auto per_req = [&](double seconds) { return total ? seconds * 1e6 / total : 0; };
    state.counters["submit_cpu_us/req"] = per_req(split.submitter);
    state.counters["worker_cpu_us/req"] = per_req(split.worker);
    state.counters["host_cpu_us/req"] = per_req(split.others);
    state.counters["model_wall_us/req"] = per_req(split.model);
    state.counters["nonmodel_cpu_us/req"] =
        per_req(std::max(0.0, split.submitter + split.worker + split.others - split.model));
    state.counters["memcpy_MB/s"] = memcpy_mbs;
    state.counters["ratio_to_memcpy"] = memcpy_mbs ? mbs / memcpy_mbs : 0;
}

BENCHMARK_CAPTURE(BM_Channel, append, false)->ArgsProduct({{4096, 65536}, {1, 8}})->UseRealTime();
BENCHMARK_CAPTURE(BM_Channel, read, true)->ArgsProduct({{4096, 65536}, {1, 8}})->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return benchrig::run_benchmarks(argc, argv, &g_rig); }
