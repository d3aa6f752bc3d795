// Attach after a power loss: a device formatted on a model board (its NAND kept in files) is
// written with random runs and overwrites over several LEBs, the power goes without a detach, and
// a new board over the same files attaches it, which rescans the log. Once with the scan that
// reads every entry of every LEB, once with a format that keeps LEB summaries, so that the rescan
// reads each LEB's summary and index pages instead. Beside each attach, in the same run, the time
// to read everything that scan reads of the log and nothing else: for the slow scan every packet
// header of the log (a walk of the stream over the same device), for the fast one every summary
// and index page, and the stream of the LEBs without a usable summary.
//
// Reports per scan: attach_ms, read_ms (the reads alone), attach_over_read (their ratio), LEBs
// taken from summaries and entry by entry, and the packets the log holds. Figures only.
#include <benchmark/benchmark.h>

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
#include "store/log/reader.h"
#include "store/map/mblk.h"
#include "store/recover/fastscan.h"
#include "model_device.h"

namespace {

using namespace benchrig;

// Two banks of 7 data pads and a parity pad, 16 erase blocks cut to LEBs of 32 pages (about 1.8 MB
// each, some 3,500 packets of 512-byte sectors), so that a written image takes seconds.
constexpr u32 kBlocks = 16;
constexpr u32 kLebPages = 32;
constexpr u32 kSector = 512;
constexpr u64 kCapacity = 16384;     // sectors
constexpr u32 kLebsWritten = 7;      // the image's writes fill about this many LEBs

// Random runs of 1 to 64 sectors and overwrites until the log has taken about kLebsWritten LEBs.
int write_image(qtx_device *d, u32 seed) {
    return on_kthread([&] {
        std::mt19937 rng(seed);
        const u64 packets = (u64)d->log.data_packets * kLebsWritten;
        u8 *buf = static_cast<u8 *>(kqtx_vmalloc(64 * kSector));
        if (!buf) return -ENOMEM;
        int rc = 0;
        for (u64 done = 0; done < packets && !rc;) {
            const u32 n = 1 + rng() % 64;
            const u64 lba = rng() % (kCapacity - n);
            for (u32 i = 0; i < n * kSector; i++) buf[i] = static_cast<u8>(lba + i + done);
            rc = qtx_blk_write_blocks(d, lba, n, buf);
            done += n;
        }
        kqtx_vfree(buf, 64 * kSector);
        return rc;
    });
}

// Walks the stream of one LEB (or, from the head, of the whole ring) entry by entry: every packet
// header read and stepped over, nothing recorded.
int walk_entries(qtx_logf *r, u16 leb, bool whole_ring, u64 *entries) {
    const qtx_log_addr at = qtx_log_addr_make(leb, r->log->sizes.header_bytes);
    int rc = qtx_log_file_begin(r, &at, QTX_LOGF_FORWARD);
    if (rc) return rc;
    if (!whole_ring) qtx_logf_set_budget(r, 0);
    for (;;) {
        u8 t;
        qtx_log_addr pos;
        rc = qtx_log_get_next_entry(r, &t, &pos);
        if (rc) return rc == -2 ? 0 : rc;
        rc = qtx_logf_skip_entry(r, t);
        if (rc) return rc;
        ++*entries;
    }
}

struct read_figures {
    double ms = 0;
    u32 from_summary = 0, entry_by_entry = 0;
    u64 entries = 0;
};

// What the scan reads of the attached device's log, read again and timed: for the slow scan the
// whole stream, for the fast one each LEB's summary and index pages, or its stream when it has none.
int time_reads(qtx_device *d, bool fast, read_figures *out) {
    return on_kthread([&] {
        qtx_log *l = &d->log;
        qtx_logf reader{};
        int rc = qtx_logf_init(&reader, l);
        if (rc) return rc;
        qtx_fast_rescan_work *w = nullptr;
        if (fast && (rc = qtx_fast_rescan_work_create(l, &w))) {
            qtx_logf_free(&reader);
            return rc;
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (!fast) {
            rc = walk_entries(&reader, l->head, true, &out->entries);
        } else {
            for (u16 leb = l->head; leb != QTX_LEB_NONE && !rc; leb = l->lebs[leb].next) {
                if (qtx_fast_rescan_load(w, leb, 0) == 0) {
                    out->from_summary++;
                } else {
                    out->entry_by_entry++;
                    rc = walk_entries(&reader, leb, false, &out->entries);
                }
                if (leb == l->tail) break;
            }
        }
        out->ms = ms_since(t0);
        qtx_fast_rescan_work_free(&w);
        qtx_logf_free(&reader);
        return rc;
    });
}

void BM_AttachAfterPowerLoss(benchmark::State &state) {
    const bool fast = state.range(0) != 0;
    for (auto _ : state) {
        char tmpl[] = "/tmp/qtx-rescan-XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made) {
            state.SkipWithError("no state directory");
            return;
        }
        const fs::path dir(made);
        std::string error;
        double attach_ms = 0;
        read_figures rf;
        u64 packets = 0;
        u32 lebs = 0;
        {
            auto b = std::make_unique<Board>(dir, kBlocks, kLebPages);
            if (!b->ok() || b->format(kCapacity, fast ? 1 : 0) != 0 || b->attach() != 0)
                error = "format or first attach failed";
            else if (write_image(b->device(), 7) != 0)
                error = "writes failed";
            // The power goes.
            b.reset();
            if (error.empty()) {
                b = std::make_unique<Board>(dir, kBlocks, kLebPages);
                hostctl::log_clear();
                const auto t0 = std::chrono::steady_clock::now();
                const int rc = b->ok() ? b->attach() : -1;
                attach_ms = ms_since(t0);
                if (rc != 0) {
                    error = "attach after the power loss failed: " + std::to_string(rc);
                } else {
                    qtx_device *d = b->device();
                    lebs = d->log.ring_count;
                    for (u16 leb = d->log.head; leb != QTX_LEB_NONE; leb = d->log.lebs[leb].next) {
                        packets += d->log.lebs[leb].valid;
                        if (leb == d->log.tail) break;
                    }
                    if (time_reads(d, fast, &rf) != 0) error = "reading the log again failed";
                    on_kthread([&] { return qtx_detach(d, QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT); });
                }
            }
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!error.empty()) {
            for (const std::string &l : hostctl::log_lines()) fprintf(stderr, "%s\n", l.c_str());
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(attach_ms / 1000.0);
        state.counters["attach_ms"] = attach_ms;
        state.counters["read_ms"] = rf.ms;
        state.counters["attach_over_read"] = rf.ms > 0 ? attach_ms / rf.ms : 0;
        state.counters["ring_lebs"] = lebs;
        state.counters["lebs_from_summary"] = rf.from_summary;
        state.counters["lebs_entry_by_entry"] = rf.entry_by_entry;
        state.counters["entries_walked"] = (double)rf.entries;
        state.counters["valid_packets"] = (double)packets;
        printf("%s rescan: attach %.1f ms, reads alone %.1f ms (%u LEBs in the ring, %u from summaries, %u entry by "
               "entry, %llu entries walked, %llu valid packets)\n",
               fast ? "fast" : "slow", attach_ms, rf.ms, lebs, rf.from_summary, rf.entry_by_entry,
               (unsigned long long)rf.entries, (unsigned long long)packets);
    }
}
BENCHMARK(BM_AttachAfterPowerLoss)
    ->ArgName("summaries")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return benchrig::bench_main(argc, argv); }
