// Block files: driver code treats a fixed range of a block device's blocks as a sequential file
// (open, seek, read, write, size, close). Writes are gathered in a staging buffer and written as
// whole blocks; lengths and offsets are whole blocks. A file's size is how far the data mapped
// from its first block reaches in the forward map, so a file reopened over the same range finds
// what was written before. A device keeps at most QTX_BLK_FILE_MAX files open, and their ranges
// never overlap.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"

struct qtx_device;

#define QTX_BLK_FILE_MAX 32u
#define QTX_BLK_FILE_STAGING_BYTES 16384u
// Blocks one read of the device carries at most.
#define QTX_BLK_FILE_READ_PIECE 2048u

struct qtx_blk_file {
    u64 first_block;
    u64 block_count;
    u8 staging[QTX_BLK_FILE_STAGING_BYTES];
    u32 buffered;   // bytes in the staging buffer, behind the position
    u64 position;   // blocks from the first block
    u64 size;       // blocks
    nexora_mutex lock;  // "qtx_blk_file_access_mutex"
    host_list link;     // in the device's open files
    qtx_device *device;
};

// The open files of a device.
struct qtx_blk_file_registry {
    host_list files;
    u32 open_count;
    nexora_mutex lock;  // "qtx_blk_file_list_access_mutex"
};

// Creates the device's registry if it has none: 0 or -ENOMEM.
QTX_API int qtx_blk_file_registry_create(qtx_device *dev);
// Opens the range [first, first + count): 0, -EINVAL (a missing argument, a bad channel, no
// blocks, a range outside the device or one that overlaps an open file), -EMFILE, -ENOMEM, or
// the forward map's error. The device's sector size is stored with the file.
QTX_API int qtx_blk_file_open(qtx_device *dev, qtx_blk_file **out, u32 *sector_size, u64 first, u64 count);
// Takes whole blocks, cut to the file's range, into the staging buffer, writing it out as it
// fills; with `flush` also what is left in it. The bytes taken are added to *accepted, also when
// a write of the device fails.
QTX_API int qtx_blk_file_write(qtx_blk_file *f, const void *buf, u64 length, u64 *accepted, int flush, int unused);
// Reads whole blocks from the position, up to the size; *done is the bytes read.
QTX_API int qtx_blk_file_read(qtx_blk_file *f, void *buf, u64 length, u64 *done);
// A whole-block offset; the position stops at the size.
QTX_API int qtx_blk_file_seek(qtx_blk_file *f, u64 offset);
// In bytes, the staging buffer included: -EINVAL without a file.
QTX_API int qtx_blk_file_size(qtx_blk_file *f, u64 *bytes);
QTX_API int qtx_blk_file_tell(qtx_blk_file *f, u64 *bytes);
QTX_API int qtx_blk_file_flush(qtx_blk_file *f);
// Flushes and, when that worked, closes: the flush's result. A file whose flush failed stays open.
QTX_API int qtx_blk_file_close(qtx_blk_file *f);
// Frees every open file of the device, unwritten staging buffers included, and the registry.
QTX_API void qtx_blk_file_close_all(qtx_device *dev);
