// Packet positions along the log ring, and the log order: the ring's LEBs by ring position and
// back, searched by sequence number.
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "channel/record.h"
#include "devkit/sync.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/device.h"
#include "store/map/mdtree.h"

namespace {

// One entry more than the channel has erase blocks, so the last valid LEB number is always two
// below this value: 1000 erase blocks give 1001 entries and LEBs 0 to 999.
u32 order_entries(const qtx_log *log) { return (log->channel->geom.num_erase_blocks & 0xFFFFu) + 1; }

}  // namespace

QTX_API void qtx_log_order_init(qtx_note_ctx *note, nexora_channel *chan, const qtx_log_sizes *sizes) {
    note->chan = chan;
    // Two sizes share one word, the header in the low 32 bits and the summary in the high 32. The
    // cast comes before the shift, so the summary is not cut off.
    note->geom.desc = (u64)sizes->header_bytes | (u64)sizes->summary_bytes << 32;
    note->geom.packet_size = sizes->sector_size;
    note->geom.raw_packet_size = sizes->packet_size;
}

// Carries what is left of n from LEB to LEB along the ring. From packet 90 of a 100-packet LEB, n
// = 25 lands on packet 15 of the next one, if that holds more than 15. Running out of ring gives
// QTX_LOG_POSITION_NONE.
QTX_API qtx_log_position qtx_log_position_advance(qtx_log *log, qtx_log_position pos, u64 n) {
    if (pos < QTX_LOG_POSITION_BASE)
        return pos;
    u16 leb = qtx_log_position_leb(log, pos);
    const u64 p = qtx_log_position_packet(log, pos);
    u64 c = qtx_log_leb_packets(log, leb);
    if (c > p + n)
        return pos + n;
    // Cannot wrap, since c <= p + n here. A move ending exactly behind the LEB leaves 0, the next
    // LEB's first packet.
    u64 r = n + p - c;
    for (;;) {
        // Takes leb_lock on each step, so the caller must not hold it.
        if (qtx_log_next_leb(log->channel, &leb, nullptr))
            return QTX_LOG_POSITION_NONE;
        c = qtx_log_leb_packets(log, leb);
        if (r < c)
            return qtx_log_position_make(log, leb, (u32)r);
        r -= c;
    }
}

QTX_API int qtx_log_order_build(qtx_log *log) {
    const u32 n = order_entries(log);
    if (!log->order) {
        log->order = static_cast<u16 *>(kqtx_vmalloc((size_t)n * sizeof(u16)));
        log->order_index = static_cast<u16 *>(kqtx_vmalloc((size_t)n * sizeof(u16)));
        // Set before the allocations are checked, because qtx_log_order_free derives the byte
        // counts from it.
        log->order_entries = n;
        if (!log->order || !log->order_index) {
            qtx_log_order_free(log);
            return -ENOMEM;
        }
    }
    // Each u16 becomes 0xFFFF, so a rebuild over a shorter ring keeps no stale entries.
    kqtx_memset(log->order, 0xFF, (size_t)n * sizeof(u16));
    kqtx_memset(log->order_index, 0xFF, (size_t)n * sizeof(u16));
    nexora_spin_lock(&log->leb_lock);
    u16 leb = log->head;
    // The ring count bounds the walk even if the links form a circle, and n - 1 is the erase block
    // count, which keeps the lebs index in range.
    for (u32 i = 0; i < log->ring_count && leb != QTX_LEB_NONE && leb < n - 1; i++) {
        qtx_log_order_set(log, leb, i);
        leb = log->lebs[leb].next;
    }
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}

// Writes both directions of the mapping but does not clear the LEB's former position. Out-of-range
// arguments are ignored.
QTX_API void qtx_log_order_set(qtx_log *log, u16 leb, u32 position) {
    if (!log->order || leb >= log->order_entries || position >= log->order_entries)
        return;
    log->order_index[leb] = (u16)position;
    log->order[position] = leb;
}

// Relies on sequences rising with ring position. With 10, 20, 30, a search for 25 returns position
// 2 and found = 30; a search for 99 returns the same, so the caller must compare found with its
// value. An empty ring gives 0 for both.
QTX_API u32 qtx_log_order_find_seq(qtx_log *log, u64 sequence, u64 *found) {
    const u32 count = log->ring_count;
    if (!log->order || !count) {
        if (found)
            *found = 0;
        return 0;
    }
    // The lowest ring position whose LEB's sequence is at least the value, else the last one.
    u32 lo = 0, hi = count - 1;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        const u16 leb = log->order[mid];
        if (leb != QTX_LEB_NONE && log->lebs[leb].sequence < sequence)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (found) {
        const u16 leb = log->order[lo];
        *found = leb != QTX_LEB_NONE ? log->lebs[leb].sequence : 0;
    }
    return lo;
}

// Also serves a half-finished build, and a repeated call does nothing.
QTX_API void qtx_log_order_free(qtx_log *log) {
    const size_t bytes = (size_t)log->order_entries * sizeof(u16);
    if (log->order)
        kqtx_vfree(log->order, bytes);
    if (log->order_index)
        kqtx_vfree(log->order_index, bytes);
    log->order = log->order_index = nullptr;
    log->order_entries = 0;
}

namespace {

constexpr u64 kDumpWindow = 50000000ull;

const char kMsgOneSector[] = QTX_INF "%s: LEB %4u contains data from LBA %lu (device: %s).\n";
const char kMsgSectors[] = QTX_INF "%s: LEB %4u contains data from LBA %lu through LBA %lu (device: %s).\n";

// Handed through the tree walk to collect_one. Window 0 is the LEB itself, window 1 the tail of
// its ring successor.
struct collect_walk {
    qtx_leb_ranges_ctx *ctx;
    qtx_log_position lo[2], hi[2];  // position windows, [lo, hi)
    u32 windows;
};

// A mapped range, LEB by LEB along the ring: the part of each piece inside a window goes out.
int collect_one(u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
    auto *w = static_cast<collect_walk *>(arg);
    qtx_log *log = w->ctx->log;
    for (u64 done = 0; done < count && position >= QTX_LOG_POSITION_BASE && position != QTX_LOG_POSITION_NONE;) {
        const u16 leb = qtx_log_position_leb(log, position);
        const u32 packet = qtx_log_position_packet(log, position);
        // An invalid LEB counts as empty, which ends this range without an error.
        const u32 packets = qtx_leb_is_valid(log, leb) ? qtx_log_leb_packets(log, leb) : 0;
        if (packet >= packets)
            break;
        const u64 n = count - done < packets - packet ? count - done : packets - packet;
        for (u32 k = 0; k < w->windows; k++) {
            // Clips the piece to the window. A 20-packet piece at position 990 against [1000,
            // 1100) gives a = 1000 and b = 1010, reported as 10 blocks starting 10 LBAs into the
            // piece.
            const qtx_log_position a = position > w->lo[k] ? position : w->lo[k];
            const qtx_log_position b = position + n < w->hi[k] ? position + n : w->hi[k];
            if (a < b)
                if (int rc = w->ctx->on_range(first + done + (a - position), b - a, w->ctx))
                    return rc;
        }
        done += n;
        position = qtx_log_position_advance(log, position, n);
    }
    return 0;
}

}  // namespace

// Walks the mappings of the LBA range and reports those parts that lie in the LEB. A windows value
// above 1 is a packet count: that many last packets of the next ring LEB are reported too. The
// context's log and leb are overwritten.
QTX_API int qtx_leb_collect_ranges(qtx_log *log, u16 leb, u64 lba, u64 length, u32 windows, qtx_leb_ranges_ctx *ctx) {
    if (!qtx_leb_is_valid(log, leb) || !log->device || !log->device->mdtree || !ctx || !ctx->on_range)
        return -EINVAL;
    ctx->log = log;
    ctx->leb = leb;
    collect_walk w{ctx, {}, {}, 1};
    w.lo[0] = qtx_log_position_make(log, leb, 0);
    w.hi[0] = w.lo[0] + qtx_log_leb_packets(log, leb);
    if (windows > 1) {
        nexora_spin_lock(&log->leb_lock);
        const u16 next = log->lebs[leb].next;
        nexora_spin_unlock(&log->leb_lock);
        if (next != QTX_LEB_NONE && qtx_leb_is_valid(log, next)) {
            const u32 packets = qtx_log_leb_packets(log, next);
            // With 100 packets and windows = 8 this starts at packet 92; a LEB no larger than
            // windows is taken whole.
            const u32 from = packets > windows ? packets - windows : 0;
            w.lo[1] = qtx_log_position_make(log, next, from);
            w.hi[1] = qtx_log_position_make(log, next, 0) + packets;
            w.windows = 2;
        }
    }
    qtx_lrbtree_ops ops{};
    ops.on_data_range = collect_one;
    return qtx_mdtree_for_each_range(log->device->mdtree, lba, length, &ops, &w, 0);
}

// The printed end is inclusive: LBA 100 with count 8 prints 100 through 107. Returning 0 keeps the
// walk going.
QTX_API int qtx_leb_print_range(u64 lba, u64 count, qtx_leb_ranges_ctx *ctx) {
    qtx_log *log = ctx->log;
    const char *dev = log->device ? log->device->name : "";
    if (count == 1)
        kqtx_print(kMsgOneSector, qtx_log_dev_name(log), (unsigned)ctx->leb, (unsigned long)lba, dev);
    else
        kqtx_print(kMsgSectors, qtx_log_dev_name(log), (unsigned)ctx->leb, (unsigned long)lba,
                   (unsigned long)(lba + count - 1), dev);
    return 0;
}

QTX_API void qtx_leb_dump_contents(qtx_log *log, u16 leb) {
    if (!log->device || !log->device->mdtree)
        return;
    const u64 limit = log->device->mdtree->lba_limit;
    qtx_leb_ranges_ctx ctx{log, leb, qtx_leb_print_range, nullptr};
    for (u64 lba = 0; lba < limit; lba += kDumpWindow) {
        // The last window is shortened to the limit: 120000000 LBAs are walked as 50000000,
        // 50000000 and 20000000.
        const u64 n = limit - lba < kDumpWindow ? limit - lba : kDumpWindow;
        if (qtx_leb_collect_ranges(log, leb, lba, n, 1, &ctx))
            return;
        // Yields between windows, so the caller must be able to sleep and hold no spinlock.
        nexora_cond_resched();
    }
}
