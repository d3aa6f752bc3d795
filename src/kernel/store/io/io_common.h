// What the block request paths share: the device's figures and names as they read them, and the
// submission of a media request that the worker is told about at once.
#pragma once
#include "channel/requests.h"
#include "channel/worker.h"
#include "store/device.h"

// The device's sector size; the log's own before attach has filled the device's.
static inline u32 qtx_io_sector_size(const qtx_device *dev) {
    return dev->sector_size ? dev->sector_size : dev->log.sizes.sector_size;
}

// The name messages give the device: its own once it has one, else its log's.
static inline const char *qtx_io_dev_name(const qtx_device *dev) {
    return dev->name[0] ? dev->name : qtx_log_dev_name(&dev->log);
}

static inline nexora_channel *qtx_io_chan(const qtx_device *dev) { return dev->log.channel; }

// Writes and discards change the media and the map: both are refused while the device is
// read-only, whether attach made it so or its write mode does.
static inline bool qtx_io_read_only(const qtx_device *dev) {
    return (__atomic_load_n(&dev->flags, __ATOMIC_ACQUIRE) & QTX_DEV_FLAG_READ_ONLY) ||
           __atomic_load_n(&dev->write_mode, __ATOMIC_ACQUIRE) == QTX_WRITE_MODE_READ_ONLY;
}

// A completion whose bookkeeping failed fails the log, unless it has failed already.
static inline void qtx_io_fail_log(qtx_log *log) {
    if (__atomic_load_n(&log->state.state, __ATOMIC_ACQUIRE) != QTX_LOG_UNRECOVERABLE_ERROR)
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
}

// A media status byte from this value up marks the block request (KQTX_BIO_MEDIA_FAULT).
#define QTX_IO_MEDIA_FAULT_STATUS 128u

// Submission leaves the queued work for the worker's next poll; a sleeping worker is woken so
// that a block request does not wait for its time-out. Harmless from the worker itself.
static inline void qtx_io_kick(nexora_channel *chan) { qtx_worker_kick(chan); }

// Most blocks one block request may carry.
#define QTX_IO_MAX_BLOCKS 2048u

// The channel-derived bound of a request's blocks: 2048 sectors of the device measured in the
// channel's own sector unit.
static inline u64 qtx_io_block_limit(const qtx_device *dev) {
    const nexora_channel *chan = qtx_io_chan(dev);
    const u32 unit = chan && chan->geom.sector_size ? chan->geom.sector_size : qtx_io_sector_size(dev);
    return unit ? (u64)QTX_IO_MAX_BLOCKS * qtx_io_sector_size(dev) / unit : QTX_IO_MAX_BLOCKS;
}

// Sector addresses from here up are the store's own notes.
#define QTX_IO_NOTE_FIRST 0xFFFFFF00000000ull
#define QTX_IO_NOTE_END (1ull << 56)
// A first block above this is written as a note packet.
#define QTX_IO_NOTE_KIND_ABOVE 0xFFFFFEFFFFFFFFull
#define QTX_IO_PACKET_DATA 144u
#define QTX_IO_PACKET_NOTE 160u

// Whether [first, first + count) lies inside the device's blocks or inside the note space.
static inline bool qtx_io_range_ok(const qtx_device *dev, u64 first, u64 count) {
    const u64 end = first + count;
    if (end < first)
        return false;
    if (first >= QTX_IO_NOTE_FIRST)
        return end <= QTX_IO_NOTE_END;
    return !dev->block_count || end <= dev->block_count;
}
