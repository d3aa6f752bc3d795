// The block layer's module init and exit, with the layer's info root "qtx", and the directory every
// attached device publishes below it: discard counters, the forward map's statistics, the log's
// directory, the VSU nodes, the channel that holds the data and the request statistics.
#include "control/ddinfo/ddinfo.h"

#include "adapter/device.h"
#include "channel/record.h"
#include "control/device.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/util.h"
#include "qtx-lrbtree/path.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/map/mdtree.h"
#include "store/vsu/vsu.h"

namespace {

kqtx_info_node *qtx_info_dir;

constexpr u32 kMode = 0444;

qtx_device *dev_of(void *data) { return static_cast<qtx_device *>(data); }

// The eight request figures: reads asked, reads done, bytes read, 0, and the same for writes.
void request_figures(qtx_device *dev, u64 out[8]) {
    nexora_spin_lock(&dev->stats_lock);
    const qtx_dev_stats &s = dev->stats;
    out[0] = s.reads;
    out[1] = s.reads - s.reads_in_flight;
    out[2] = s.bytes_read;
    out[3] = 0;
    out[4] = s.writes;
    out[5] = s.writes - s.writes_in_flight;
    out[6] = s.bytes_written;
    out[7] = 0;
    nexora_spin_unlock(&dev->stats_lock);
}

void print_figures(kqtx_info_data *out, const u64 f[8]) {
    kqtx_info_printf(out, "%lu %lu %lu %lu   %lu %lu %lu %lu\n", (unsigned long)f[0], (unsigned long)f[1],
                     (unsigned long)f[2], (unsigned long)f[3], (unsigned long)f[4], (unsigned long)f[5],
                     (unsigned long)f[6], (unsigned long)f[7]);
}

int request_stats_text(void *data, u32, kqtx_info_data *out) {
    u64 f[8];
    request_figures(dev_of(data), f);
    print_figures(out, f);
    return 0;
}

// A reader's text is counted before it is rendered into a buffer: only the rendering that fills a
// buffer is a reading, and only it moves the base.
int interval_stats_text(void *data, u32, kqtx_info_data *out) {
    qtx_device *dev = dev_of(data);
    qtx_dev_info *info = dev->info;
    u64 now[8], diff[8];
    request_figures(dev, now);
    nexora_spin_lock(&info->base_lock);
    for (u32 i = 0; i < 8; i++) diff[i] = now[i] - info->base[i];
    if (kqtx_info_data_capacity(out))
        for (u32 i = 0; i < 8; i++) info->base[i] = now[i];
    nexora_spin_unlock(&info->base_lock);
    print_figures(out, diff);
    return 0;
}

int data_device_text(void *data, u32, kqtx_info_data *out) {
    nexora_channel *chan = dev_of(data)->log.channel;
    kqtx_info_printf(out, "%s:%d\n", nexora_nand_get_dev_name(chan ? chan->device : nullptr), 0);
    return 0;
}

int phys_usage_text(void *data, u32, kqtx_info_data *out) {
    qtx_device *dev = dev_of(data);
    if (dev->mdtree)
        kqtx_info_printf(out, "%lu\n", (unsigned long)qtx_mdtree_sum_subtrees(dev->mdtree));
    else
        kqtx_info_printf(out, "Unknown\n");
    return 0;
}

// The discard counters are read under the statistics lock, as the discard path counts them.
template <bool Sectors>
int discard_value(void *data, u32, kqtx_info_buf *get, kqtx_info_buf *, u32) {
    qtx_device *dev = dev_of(data);
    nexora_spin_lock(&dev->stats_lock);
    u64 v = Sectors ? dev->stats.discarded_blocks : dev->stats.discards;
    nexora_spin_unlock(&dev->stats_lock);
    return get && get->size ? kqtx_info_handle_cmd(KQTX_INFO_CMD_GET, get, nullptr, &v) : 0;
}

void discard_nodes(qtx_device *dev, qtx_dev_info *info) {
    if (kqtx_info_create_dir(info->dir, "discard", &info->discard)) return;
    kqtx_info_create_proc(info->discard, "count", KQTX_INFO_U64, kMode, discard_value<false>, dev, 0);
    kqtx_info_create_proc(info->discard, "sectors", KQTX_INFO_U64, kMode, discard_value<true>, dev, 0);
    qtx_info_create_value_node(info->discard, "enable", KQTX_INFO_U32, kMode, &enable_discard, 0);
    kqtx_info_create_text(info->discard, "phys_usage", kMode, phys_usage_text, dev);
}

void free_info(qtx_device *dev) {
    qtx_dev_info *info = dev->info;
    dev->info = nullptr;
    nexora_destroy_spin(&info->base_lock);
    kqtx_free(info, sizeof *info);
}

}  // namespace

QTX_API int init_qtx_blk(void) {
    qtx_device_list_init();
    int rc = qtx_lrbtree_init_tables();
    if (rc < 0) return rc;
    qtx_info_dir = nullptr;
    // Without the directory the devices publish nothing; the layer runs all the same.
    if (nexora_info_root) kqtx_info_create_dir(nexora_info_root, "qtx", &qtx_info_dir);
    return 0;
}

QTX_API kqtx_info_node *qtx_blk_info_dir(void) { return qtx_info_dir; }

QTX_API void cleanup_qtx_blk(void) {
    // Every device still attached is detached, with its checkpoint, before the layer goes.
    qtx_detach_all();
    if (qtx_info_dir) kqtx_info_remove_node(&qtx_info_dir);
}

QTX_API int qtx_dev_info_create(qtx_device *dev) {
    kqtx_info_node *top = qtx_blk_info_dir();
    if (!top) return -ENOENT;
    if (dev->info) return -EEXIST;
    auto *info = static_cast<qtx_dev_info *>(kqtx_malloc(sizeof(qtx_dev_info)));
    if (!info) return -ENOMEM;
    kqtx_memset(info, 0, sizeof *info);
    nexora_init_spin(&info->base_lock, "qtx_dev_info");
    dev->info = info;
    int rc = kqtx_info_create_dir(top, dev->name, &info->dir);
    if (rc) {
        free_info(dev);
        return rc;
    }
    discard_nodes(dev, info);
    rc = kqtx_info_create_dir(info->dir, "lrbtree", &info->lrbtree);
    if (rc) {
        kqtx_info_remove_node(&info->dir);
        free_info(dev);
        return rc;
    }
    if (dev->mdtree) qtx_mdtree_info_create(info->lrbtree, dev->mdtree);
    qtx_log_info_create(&dev->log, info->dir, &info->log_dir);
    qtx_vsu_info_create(dev, info->dir);
    kqtx_info_create_text(info->dir, "data_device", kMode, data_device_text, dev);
    kqtx_info_create_text(info->dir, "request_stats", kMode, request_stats_text, dev);
    kqtx_info_create_text(info->dir, "interval_request_stats", kMode, interval_stats_text, dev);
    return 0;
}

QTX_API void qtx_dev_info_remove(qtx_device *dev) {
    qtx_dev_info *info = dev->info;
    if (!info) return;
    qtx_vsu_info_remove(dev);
    qtx_log_info_remove(&dev->log, &info->log_dir);
    if (info->lrbtree) kqtx_info_remove_node(&info->lrbtree);
    if (info->discard) kqtx_info_remove_node(&info->discard);
    if (info->dir) kqtx_info_remove_node(&info->dir);
    free_info(dev);
}

QTX_API kqtx_info_node *qtx_dev_info_dir(qtx_device *dev) { return dev && dev->info ? dev->info->dir : nullptr; }
