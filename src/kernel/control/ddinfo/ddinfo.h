// The data-device info tree: every attached block device's directory below the layer's root "qtx"
// (the status utility reads proc/nexora/qtx/<device>/...): discard counters, the forward map's
// statistics, the log's LEB counts and per-LEB statistics, request statistics, and the groomer's
// statistics and tunables.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct kqtx_info_node;
struct qtx_device;
struct qtx_log;

// The device's nodes and what its readers keep between readings.
struct qtx_dev_info {
    kqtx_info_node *dir;        // named by the device
    kqtx_info_node *discard;    // "discard", none when it could not be made
    kqtx_info_node *lrbtree;    // "lrbtree"
    kqtx_info_node *log_dir;    // named by the log
    // The request figures of the last reading of "interval_request_stats", under base_lock.
    nexora_spinlock base_lock;
    u64 base[8];
};

// Called by the attach: the device's directory and everything below it. 0, or the error of the
// directory or of "lrbtree" (nothing is left then); the nodes after "lrbtree" are best effort.
QTX_API int qtx_dev_info_create(qtx_device *dev);
// Called by the detach: removes what the create made, children first; nothing when there is none.
QTX_API void qtx_dev_info_remove(qtx_device *dev);
// The device's directory, none when it has none (the SCSI unit puts its nodes there).
QTX_API kqtx_info_node *qtx_dev_info_dir(qtx_device *dev);

// The log's directory below the device's, with the groomer's and the scanner's; its removal,
// theirs first.
QTX_API int qtx_log_info_create(qtx_log *log, kqtx_info_node *parent, kqtx_info_node **out);
QTX_API void qtx_log_info_remove(qtx_log *log, kqtx_info_node **dir);

// Figures of the log's "stats" and per-LEB lines, shared by the readers and the tests' checks.
// Packets written to the LEB: its capacity once closed, the append point's progress while it
// is the LEB being written, 0 otherwise.
QTX_API u64 qtx_log_leb_written(qtx_log *log, u16 leb);
