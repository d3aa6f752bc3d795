// The adapter's info directory and its board summary.
#include "adapter/info/adapter_info.h"

#include <string.h>

#include "adapter/device.h"
#include "adapter/dump/dump.h"
#include "adapter/layer.h"
#include "adapter/probe.h"
#include "adapter/info/record_view.h"
#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/pci.h"

namespace {

constexpr u32 kMode = 0444;
constexpr u32 kRegInternalTemp = 0x510u;
// The core temperature clears this far below the alarm.
constexpr u32 kThermalClearMarginC = 7;

// The node's data pointer is untyped, so the type picked here has to match what
// qtx_adapter_info_create registered: "bus_id" gets the PCI device, "irqs" the nexora_nand_device,
// and the nodes that read a channel get the nexora_channel. A mismatch still compiles and reads
// the wrong memory.
nexora_nand_device *dev_of(void *data) { return static_cast<nexora_nand_device *>(data); }
nexora_channel *chan_of(void *data) { return static_cast<nexora_channel *>(data); }

// Reads a counter that other threads may be updating, in one untorn access. The relaxed order ties
// it to no other counter, so values printed side by side can come from slightly different moments.
template <typename T>
T load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// ---- data-path and media counters ----

// The channel keeps no per-direction DMA statistics record: both counters read 0.
int dma_text(const char *dir, kqtx_info_data *out) {
    kqtx_info_printf(out, "%s %d %d\n", dir, 0, 0);
    return 0;
}
int dma0_text(void *, u32, kqtx_info_data *out) { return dma_text("write", out); }
int dma1_text(void *, u32, kqtx_info_data *out) { return dma_text("read", out); }

int program_text(void *data, u32, kqtx_info_data *out) {
    // A channel without flush state reports zeros instead of failing the read.
    const qtx_flush_state *fs = chan_of(data)->flush;
    const u64 programs = fs ? load(fs->programs) : 0, pads = fs ? load(fs->syncs) : 0,
              pad_bytes = fs ? load(fs->padding_bytes) : 0;
    kqtx_info_printf(out, "programs issued: %20lu\npage pads:       %20lu\npage pad bytes:  %20lu\n",
                     (unsigned long)programs, (unsigned long)pads, (unsigned long)pad_bytes);
    return 0;
}

// Shows the revision held in the device record, while the board summary calls
// pellark_fw_revision_read for its own figure.
int firmware_version_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%d\n", (int)dev_of(chan_of(data)->device)->fw_revision);
    return 0;
}

int bus_id_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%s\n", kqtx_pci_name(static_cast<kqtx_pci_dev *>(data)));
    return 0;
}

int board_info_text(void *data, u32, kqtx_info_data *out) {
    qtx_adapter_board_summary(chan_of(data)->device, out);
    return 0;
}

// The running ECC totals, in the order the nodes print them.
constexpr u32 kEccTotals = 7;
// Entry i labels t[i] of ecc_totals, so a line added or moved here needs the same change there.
const char *const kEccLines[kEccTotals] = {
    "ecc errors: %lu\n",
    "ecc bits corrected: %lu\n",
    "total equalization retry: %lu\n",
    "total equalization retry attempts: %lu\n",
    "total parity substitutions: %lu\n",
    "total parity sub attempts: %lu\n",
    "total ecc retry attempts: %lu\n",
};

// Without retry slots the last five totals are 0, while the first two still come from the ECC
// engine's counters.
void ecc_totals(const nexora_channel *chan, u64 *t) {
    t[0] = load(chan->ecc.events);
    t[1] = load(chan->ecc.corrected_bits);
    const qtx_retry_slot *rs = chan->retry_slots;
    t[2] = rs ? load(rs->equalization_retries) : 0;
    // Retries and attempts share one counter, so the two equalization lines show the same number.
    t[3] = t[2];
    t[4] = rs ? load(rs->pad_retries) : 0;
    t[5] = rs ? load(rs->pads_tried) : 0;
    t[6] = rs ? load(rs->retries) : 0;
}

int ecc_text(void *data, u32, kqtx_info_data *out) {
    u64 t[kEccTotals];
    ecc_totals(chan_of(data), t);
    for (u32 i = 0; i < kEccTotals; i++) kqtx_info_printf(out, kEccLines[i], (unsigned long)t[i]);
    return 0;
}

// The growth since the previous reading; the info tree's lock keeps readers of the shared base
// apart. A reader's text is counted before it is rendered into a buffer: only the rendering that
// fills a buffer is a reading and moves the base.
int interval_ecc_text(void *data, u32, kqtx_info_data *out) {
    nexora_channel *chan = chan_of(data);
    u64 *base = chan->device->ecc_interval_base;
    const bool reading = kqtx_info_data_capacity(out) != 0;
    u64 t[kEccTotals];
    ecc_totals(chan, t);
    // The loop ends one short of kEccTotals: t[6], the ECC retry attempts, has no interval line
    // and no base is moved for it.
    for (u32 i = 0; i < 6; i++) {
        // The printed growth and the new base come from the same t[i], so an event counted after
        // ecc_totals ran falls into the next interval instead of being lost. With a base of 100
        // and a total of 130 the line shows 30, and the next reading shows 0 if nothing was added.
        kqtx_info_printf(out, kEccLines[i], (unsigned long)(t[i] - base[i]));
        if (reading) base[i] = t[i];
    }
    return 0;
}

int bus_enumerated_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%s\n", load(chan_of(data)->device->bus_enumerated) ? "yes" : "no");
    return 0;
}

// ---- soft-ECC correction counts ----

// What one reading of the table works on: the rows copied at its start, the totals row and the
// weighted total, and the record it is at.
struct soft_ecc_snapshot {
    // At most kEventsRow. Records 0 to pads - 1 are the pads, record pads is the totals and record
    // pads + 1 the events.
    u32 pads;
    // 0 when the channel has no soft-correction table; each record then prints only a total of 0.
    u32 levels;
    u64 record;
    // Counts times their level over all pads, equal to the sum of the pad records' own totals.
    u64 weighted_total;
    u64 *rows;    // pads + 1 rows (the events row last)
    u64 *totals;  // one row
    // Size of the whole allocation, kept because kqtx_free is given it back.
    u64 bytes;
};

// The last row of the engine's table counts events, not a pad. Pad numbers are capped at this
// value so that no pad record can show that row.
constexpr u32 kEventsRow = QTX_ECC_STAT_ROWS - 1;

void snapshot_free(soft_ecc_snapshot *s) {
    if (!s) return;
    kqtx_free(s, s->bytes);
}

// Copies the whole table before a record is shown, so the totals agree with the pad rows of the
// same copy even while corrections go on. A walk started at a later *pos takes a new copy and
// begins at that record. Returns null past the events record or when the allocation fails.
void *soft_ecc_start(void *data, u64 *pos, kqtx_info_data *) {
    const nexora_channel *chan = chan_of(data);
    const qtx_ecc_engine &e = chan->ecc;
    u32 pads = chan->geom.total_pads;
    if (pads > kEventsRow) pads = kEventsRow;
    const u32 levels = e.soft_corrections ? e.t : 0;
    if (*pos > (u64)pads + 1) return nullptr;
    // One block holds the header, pads + 1 rows and the totals row. With 2 pads and 3 levels that
    // is 12 counters after the header: pad rows at 0 and 3, events at 6, totals at 9.
    const u64 bytes = sizeof(soft_ecc_snapshot) + ((u64)pads + 2) * levels * sizeof(u64);
    auto *s = static_cast<soft_ecc_snapshot *>(kqtx_malloc(bytes));
    if (!s) return nullptr;
    s->pads = pads;
    s->levels = levels;
    s->record = *pos;
    s->bytes = bytes;
    s->rows = reinterpret_cast<u64 *>(s + 1);
    s->totals = s->rows + ((u64)pads + 1) * levels;
    s->weighted_total = 0;
    for (u32 l = 0; l < levels; l++) {
        u64 sum = 0;
        for (u32 p = 0; p < pads; p++) {
            const u64 c = load(e.soft_corrections[p * e.t + l]);
            s->rows[p * levels + l] = c;
            sum += c;
            // Column l counts corrections of l + 1, hence the weight: a pad with 5 in the first
            // column and 3 in the second adds 5 + 6 = 11.
            s->weighted_total += (u64)(l + 1) * c;
        }
        s->totals[l] = sum;
        // The events row sits at a fixed place in the source but directly behind the last pad in
        // the copy, and it stays out of both sums.
        s->rows[pads * levels + l] = load(e.soft_corrections[kEventsRow * e.t + l]);
    }
    return s;
}

void *soft_ecc_next(void *, void *item, u64 *pos) {
    auto *s = static_cast<soft_ecc_snapshot *>(item);
    *pos = ++s->record;
    // Past the events record the snapshot is freed here, because the null returned leaves
    // soft_ecc_stop nothing to free. A walk that ends earlier is freed by soft_ecc_stop, and
    // snapshot_free accepts null so both endings work.
    if (s->record > (u64)s->pads + 1) {
        snapshot_free(s);
        return nullptr;
    }
    return s;
}

void soft_ecc_stop(void *, void *item, kqtx_info_data *) { snapshot_free(static_cast<soft_ecc_snapshot *>(item)); }

// Picks the row from the record number. Pad and totals records weight each count by its level, the
// events record adds plainly: counts of 5 and 3 give total=11 on a pad record and total=8 on the
// events record.
int soft_ecc_show(void *, void *item, kqtx_info_data *out) {
    const auto *s = static_cast<const soft_ecc_snapshot *>(item);
    const u64 *row;
    u64 total = 0;
    if (s->record < s->pads) {
        kqtx_info_printf(out, "pad %u:", (unsigned)s->record);
        row = s->rows + s->record * s->levels;
        for (u32 l = 0; l < s->levels; l++) total += (u64)(l + 1) * row[l];
    } else if (s->record == s->pads) {
        kqtx_info_printf(out, "totals:");
        row = s->totals;
        total = s->weighted_total;
    } else {
        kqtx_info_printf(out, "events:");
        row = s->rows + (u64)s->pads * s->levels;
        for (u32 l = 0; l < s->levels; l++) total += row[l];
    }
    for (u32 l = 0; l < s->levels; l++) kqtx_info_printf(out, " %u=%lu", l + 1, (unsigned long)row[l]);
    kqtx_info_printf(out, " total=%lu\n", (unsigned long)total);
    return 0;
}

// The node is given this table's address, so it lives at namespace scope and not inside the
// function that creates the node.
const kqtx_info_seq_ops kSoftEccOps = {soft_ecc_start, soft_ecc_next, soft_ecc_stop, soft_ecc_show};

// ---- board monitor and pool figures ----

int fpga_upsets_text(void *data, u32, kqtx_info_data *out) {
    const u32 *u = chan_of(data)->upsets;
    kqtx_info_printf(out, "SBEU  : %d\nSBEU-F: %d\nMBEU  : %d\n", (int)load(u[0]), (int)load(u[1]), (int)load(u[2]));
    return 0;
}

// Completions are never queued for another processor on this platform: the count stays 0.
int offline_cpu_text(void *, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%u\n", 0u);
    return 0;
}

int free_requests_text(void *data, u32, kqtx_info_data *out) {
    qtx_req_pool *pool = chan_of(data)->req_pool;
    u32 current = 0, lowest = 0;
    if (pool) {
        // Both figures are taken under the pool's lock so that they belong to the same moment; the
        // text is formatted after the lock is released.
        nexora_spin_lock_irqsave(&pool->lock);
        current = pool->request_count;
        lowest = pool->request_lowest;
        nexora_spin_unlock_irqrestore(&pool->lock);
    }
    kqtx_info_printf(out, "current %u, min %u\n", current, lowest);
    return 0;
}

int alloced_bytes_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%lu\n", (unsigned long)qtx_memstat_current(&chan_of(data)->mem.memstat));
    return 0;
}

int high_bytes_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%lu\n", (unsigned long)qtx_memstat_peak(&chan_of(data)->mem.memstat));
    return 0;
}

// ---- power monitor ----
// The board's sensor readers do not exist yet: every reading answers what a failed read gives,
// 0, and the power event words of the master channel are 0.

int one_reading_text(void *, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%d\n", 0);
    return 0;
}

int two_readings_text(void *, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%d %d\n", 0, 0);
    return 0;
}

int event_counter_text(void *, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%lu\n", 0ul);
    kqtx_info_printf(out, "%ld\n", 0l);
    return 0;
}

int irqs_text(void *data, u32, kqtx_info_data *out) {
    nexora_nand_device *dev = dev_of(data);
    const auto *board = static_cast<const pellark_board *>(dev->board);
    u32 irq = 0;
    // The number is shown only when no MSI-X vectors are recorded for the board, or there is no
    // board record, and the lookup succeeds.
    if ((!board || !board->msix_vectors) && kqtx_get_irq_number(dev->pdev, &irq) == 0)
        kqtx_info_printf(out, "%u\n", irq);
    else
        kqtx_info_printf(out, "not available.\n");
    return 0;
}

// Scales 16 bits to 0..503 kelvin and shifts to Celsius. A raw 0xA000 is 40960 * 504 >> 16 = 315,
// so 42 C; the largest product, 65535 * 504, still fits in 32 bits.
int temp_c(u32 raw16) { return (int)((raw16 * 504u) >> 16) - 273; }

}  // namespace

QTX_API void qtx_adapter_board_summary(nexora_nand_device *dev, kqtx_info_data *out) {
    nexora_channel *chan = dev->channel;
    const qtx_chan_geom &g = chan->geom;
    const char *product = dev->product_name;
    // The cast comes first so that the whole product is 64-bit: 4096 blocks of 128 pages of 65536
    // bytes are 2^35 bytes, which 32 bits would cut to 0.
    const u64 raw = (u64)(g.num_erase_blocks & 0xFFFFu) * g.block_num_pages * g.page_size;
    kqtx_info_printf(out, "Nexorant %s\n", product);
    // Adding half of 2^30 before the shift rounds to the nearest unit, so 74.6 shows as 75 instead
    // of 74.
    kqtx_info_printf(out, "   Size:         %d GBytes unformatted\n", (int)((raw + 0x20000000ull) >> 30));
    kqtx_info_printf(out, "   Product:      %s\n", product);
    kqtx_info_printf(out, "   SN:           %s\n", dev->board_serial);
    kqtx_info_printf(out, "   Curr FW Ver:  %d\n", (int)pellark_fw_revision_read(chan));
    // The cell type: 0 single-level, 1 multi-level cells.
    const int cell = chan->ident.multi_level;
    // SM mode reports SLC whatever the cells are and keeps the real type in the suffix:
    // multi-level cells show "SLC (em-1)" with it and "MLC (1)" without.
    if (qtx_adapter_sm_mode(dev))
        kqtx_info_printf(out, "   NAND type:    %s (em-%d)\n", "SLC", cell);
    else
        kqtx_info_printf(out, "   NAND type:    %s (%d)\n", cell == 0 ? "SLC" : cell == 1 ? "MLC" : "unknown", cell);
    // The low half is the average and the high half the maximum; a single read keeps the two from
    // the same sample.
    const u32 t = qtx_nand_reg_read(chan->regs, kRegInternalTemp);
    const int avg = temp_c(t & 0xFFFFu), max = temp_c(t >> 16);
    kqtx_info_printf(out, "   Internal temp: %d C avg, %d C max\n", avg, max);
    if ((u32)avg >= qtx_adapter_thermal_threshold_c(dev) - kThermalClearMarginC)
        kqtx_info_printf(out, "     *** temperature over threshold, please increase your BIOS fan speed settings\n");
}

QTX_API int qtx_adapter_info_create(nexora_nand_device *dev) {
    if (!qtx_pellark_info_dir) return -ENOENT;
    nexora_channel *chan = dev->channel;
    int rc = kqtx_info_create_dir(qtx_pellark_info_dir, dev->name, &dev->adapter_dir);
    if (rc) return rc;
    kqtx_info_node *d = dev->adapter_dir;
    const struct {
        const char *name;
        kqtx_info_text_fn fn;
        void *data;
    } kFirst[] = {
        {"dma0", dma0_text, chan},
        {"dma1", dma1_text, chan},
        {"program", program_text, chan},
        {"firmware_version", firmware_version_text, chan},
        {"bus_id", bus_id_text, dev->pdev},
        {"board_info", board_info_text, chan},
        {"ecc", ecc_text, chan},
        {"interval-ecc", interval_ecc_text, chan},
        {"bus_enumerated", bus_enumerated_text, chan},
    };
    for (const auto &n : kFirst) kqtx_info_create_text(d, n.name, kMode, n.fn, n.data);
    kqtx_info_create_seqf(d, "soft_ecc_corrections", kMode, &kSoftEccOps, chan);
    kqtx_info_create_text(d, "fpga_upsets", kMode, fpga_upsets_text, chan);
    kqtx_info_create_text(d, "completions_queued_for_offline_cpu", kMode, offline_cpu_text, chan);
    kqtx_info_create_text(d, "free_requests", kMode, free_requests_text, chan);
    rc = kqtx_info_create_dir(d, "mem_stats", &dev->adapter_mem_stats);
    // Returning here leaves out the power monitor and "irqs" nodes as well, since they are made
    // later.
    if (rc) return rc;
    kqtx_info_create_text(dev->adapter_mem_stats, "alloced_bytes", kMode, alloced_bytes_text, chan);
    kqtx_info_create_text(dev->adapter_mem_stats, "high_bytes", kMode, high_bytes_text, chan);
    if (dev->power_monitor_present) {
        rc = kqtx_info_create_dir(d, "power_monitor", &dev->adapter_power_monitor);
        if (rc) return rc;
        // The power nodes belong to the master pipeline's channel; a device without a master, or
        // whose master has no channel yet, uses its own.
        nexora_channel *master = dev->master && dev->master->channel ? dev->master->channel : chan;
        const struct {
            const char *name;
            kqtx_info_text_fn fn;
        } kPower[] = {
            {"shunt_microvolts", one_reading_text},       {"bus_millivolts", one_reading_text},
            {"power_milliwatts", one_reading_text},       {"current_milliamps", one_reading_text},
            {"shunt_peaks_microvolts", two_readings_text}, {"bus_peaks_millivolts", two_readings_text},
            {"power_peak_milliwatts", one_reading_text},  {"event_counter", event_counter_text},
        };
        for (const auto &n : kPower) kqtx_info_create_text(dev->adapter_power_monitor, n.name, kMode, n.fn, master);
    }
    kqtx_info_create_text(d, "irqs", kMode, irqs_text, dev);
    return 0;
}

// The subdirectories go before their parent, since removing the parent takes its contents along
// and would leave their handles naming removed nodes. Handles that are null are skipped, so this
// also clears up after a create that stopped halfway.
QTX_API int pellark_proc_teardown(nexora_nand_device *dev) {
    if (dev->adapter_power_monitor) kqtx_info_remove_node(&dev->adapter_power_monitor);
    if (dev->adapter_mem_stats) kqtx_info_remove_node(&dev->adapter_mem_stats);
    if (dev->adapter_dir) kqtx_info_remove_node(&dev->adapter_dir);
    return 0;
}
