// The info nodes of a registered pipeline: its directory under the info root with the bus name,
// and per channel the client, the request statistics since load and since the last look, and
// the geometry words.
#include "adapter/device.h"
#include "channel/record.h"
#include "control/device.h"
#include "devkit/info.h"
#include "devkit/print.h"

namespace {

constexpr u32 kMode = 0444;
constexpr u32 kRows = QTX_REQ_TYPES;

nexora_nand_device *device_of(void *data) { return static_cast<nexora_nand_device *>(data); }

int bus_id_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%s\n", nexora_nand_get_bus_name(device_of(data)));
    return 0;
}

int client_text(void *data, u32, kqtx_info_data *out) {
    const nexora_channel *chan = device_of(data)->channel;
    // The name is loaded once, so the null test and the print use the same pointer; without a
    // channel or a name the node reads as an empty line.
    const char *name = chan ? __atomic_load_n(&chan->client_name, __ATOMIC_ACQUIRE) : nullptr;
    kqtx_info_printf(out, "%s\n", name ? name : "");
    return 0;
}

// Treats the statistics as an array of u64 that starts at submitted, so index 0 is submitted and
// the callers' indexes up to 6 rely on the field order: moving or inserting a field there changes
// what the columns show. Each load is atomic by itself, but a row is not one consistent cut.
u64 counter(const qtx_req_type_stats &s, u32 i) {
    const u64 *c = &s.submitted;
    return __atomic_load_n(&c[i], __ATOMIC_RELAXED);
}

// The channel is used untested because the node is made only when the device has one.
int stats_text(void *data, u32, kqtx_info_data *out) {
    const nexora_channel *chan = device_of(data)->channel;
    for (u32 r = 0; r < kRows; r++) {
        const qtx_req_type_stats &s = chan->type_stats[r];
        // The second figure is a difference: with counter 0 at 10 and counter 3 at 7 it prints 3.
        // The literal zeros keep their columns in place for readers that split the row by
        // position.
        kqtx_info_printf(out, "%d %20.lu %5.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", (int)r,
                         (unsigned long)counter(s, 3), (unsigned long)(counter(s, 0) - counter(s, 3)),
                         (unsigned long)counter(s, 2), 0ul, 0ul, (unsigned long)counter(s, 4),
                         (unsigned long)counter(s, 6), (unsigned long)counter(s, 5));
    }
    return 0;
}

// A reader's text is counted before it is rendered into a buffer: only the rendering that fills
// a buffer is a reading and moves the snapshot.
int interval_stats_text(void *data, u32, kqtx_info_data *out) {
    nexora_nand_device *dev = device_of(data);
    const nexora_channel *chan = dev->channel;
    const bool reading = kqtx_info_data_capacity(out) != 0;
    // Held over all rows, so two readers cannot mix their use of the snapshot and report the same
    // increase twice.
    nexora_spin_lock_irqsave(&dev->stats_lock);
    for (u32 r = 0; r < kRows; r++) {
        const qtx_req_type_stats &s = chan->type_stats[r];
        // The row is printed and saved from this one set of values; loading again for the snapshot
        // would lose whatever was counted in between. If counter 3 reads 120 over a saved 100, the
        // row shows 20 and 120 is saved, so a later 125 shows 5.
        u64 c[7];
        for (u32 i = 0; i < 7; i++) c[i] = counter(s, i);
        u64 *snap = dev->stats_snapshot[r];  // counters 2 to 6
        kqtx_info_printf(out, "%d %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", (int)r,
                         (unsigned long)(c[3] - snap[1]), (unsigned long)(c[2] - snap[0]), 0ul, 0ul,
                         (unsigned long)(c[4] - snap[2]), (unsigned long)(c[5] - snap[3]),
                         (unsigned long)(c[6] - snap[4]));
        if (reading)
            for (u32 i = 0; i < 5; i++) snap[i] = c[2 + i];
    }
    nexora_spin_unlock_irqrestore(&dev->stats_lock);
    return 0;
}

// The nodes are given the addresses of the words in g, not their values, so g has to outlive them.
// The first failure ends the loop and leaves the earlier nodes in place.
int geom_nodes(kqtx_info_node *dir, qtx_chan_geom *g) {
    const struct {
        const char *name;
        u32 *value;
    } kWords[] = {
        {"num-erase-blocks", &g->num_erase_blocks}, {"block-num-pages", &g->block_num_pages},
        {"page-size", &g->page_size},               {"planes", &g->planes},
        {"data-pads", &g->data_pads},               {"total-pads", &g->total_pads},
        {"banks", &g->banks},                       {"ecc_correctable", &g->ecc_correctable},
        {"ecc_chunk_size", &g->ecc_chunk_size},     {"ecc_chunk_size_raw", &g->ecc_chunk_size_raw},
        {"ecc_expected_bits", &g->ecc_expected_bits}, {"ecc_hw_correction", &g->ecc_hw_correction},
    };
    for (const auto &w : kWords) {
        int rc = qtx_info_create_value_node(dir, w.name, KQTX_INFO_U32, kMode, w.value, 0);
        if (rc) return rc;
    }
    return 0;
}

}  // namespace

// Builds from the parent down, keeping each directory's handle in the device for the removal. An
// error returns at once without undoing what was made; only directories and geometry nodes can
// fail the call.
QTX_API int qtx_nand_dev_info_create(nexora_nand_device *dev) {
    if (!nexora_info_root) return -ENOENT;
    int rc = kqtx_info_create_dir(nexora_info_root, dev->name, &dev->info_dir);
    if (rc) return rc;
    kqtx_info_create_text(dev->info_dir, "bus_id", kMode, bus_id_text, dev);
    rc = kqtx_info_create_dir(dev->info_dir, "channels", &dev->info_channels);
    // A device without a channel still succeeds, with its bus_id and an empty channels directory.
    if (rc || !dev->channel) return rc;
    // One channel on this system.
    rc = kqtx_info_create_dir(dev->info_channels, "0", &dev->info_chan_dir);
    if (rc) return rc;
    kqtx_info_create_text(dev->info_chan_dir, "client", kMode, client_text, dev);
    kqtx_info_create_text(dev->info_chan_dir, "stats", kMode, stats_text, dev);
    kqtx_info_create_text(dev->info_chan_dir, "interval-stats", kMode, interval_stats_text, dev);
    rc = kqtx_info_create_dir(dev->info_chan_dir, "geom", &dev->info_chan_geom);
    if (rc) return rc;
    return geom_nodes(dev->info_chan_geom, &dev->channel->geom);
}

// Goes from the innermost directory outwards, so no parent is removed before its child. The handle
// tests let it take down a tree that was only partly built, provided handles never filled in are
// null.
QTX_API int qtx_nand_dev_info_remove(nexora_nand_device *dev) {
    if (dev->info_chan_geom) kqtx_info_remove_node(&dev->info_chan_geom);
    if (dev->info_chan_dir) kqtx_info_remove_node(&dev->info_chan_dir);
    if (dev->info_channels) kqtx_info_remove_node(&dev->info_channels);
    if (dev->info_dir) kqtx_info_remove_node(&dev->info_dir);
    return 0;
}
