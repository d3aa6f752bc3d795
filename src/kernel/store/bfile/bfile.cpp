// Block files over a device's forward map and its synchronous block transfers.
#include "store/bfile/bfile.h"

#include <string.h>

#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/io/bio.h"
#include "store/io/io_common.h"
#include "store/map/mdtree.h"

namespace {

// Presents a range of device blocks as a sequential file. Writes collect in the file's staging
// buffer and flush_locked sends them to the device at the position, so read, seek and close flush
// first to work on settled state. Open measures the existing data by walking the forward map, then
// puts the file on the device's registry, whose lock guards the list, the count and the overlap
// check. Each file's own lock guards its buffer, position and size. Calls fail with negative error
// codes, and a failed flush keeps the buffered data for another try.
const char kMsgNoMemory[] = QTX_ERR "%s: Out of memory\n";
const char kMsgTooMany[] = QTX_ERR "%s: Too many open qtx_blk_files\n";
const char kMsgOverlap[] = QTX_ERR "%s: LBA Ranges overlap for request qtx_blk_file\n";
const char kMsgEnumerate[] = QTX_ERR "%s: Failed to md_tree_enumerate the new" " qtx_blk_file\n";
const char kMsgWriteFailed[] = QTX_ERR "%s: Failed to write blocks for a qtx_blk_file\n";
const char kMsgReadFailed[] = QTX_ERR "%s: Failed to read blocks for a qtx_blk_file\n";
const char kMsgWriteUnit[] = QTX_ERR "%s: qtx_blk_file writes must be multiples of the block_size\n";
const char kMsgReadUnit[] = QTX_ERR "%s: qtx_blk_file reads must be multiples of the block_size\n";
const char kMsgSeekUnit[] = QTX_ERR "%s: qtx_blk_file must seek to multiples of the block_size\n";

const char *name_of(const qtx_device *dev) { return qtx_device_get_bus_name(dev); }
u32 sector_of(const qtx_blk_file *f) { return qtx_io_sector_size(f->device); }

// The list is circular with the head as sentinel, so an empty list needs no special case. The old
// tail is read from head->prev before that pointer is overwritten.
void list_add_tail(host_list *head, host_list *n) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}
void list_del(host_list *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    // Left pointing at itself, a removed node no longer refers to its old neighbours.
    n->next = n->prev = n;
}
qtx_blk_file *file_of(host_list *n) {
    // Steps back from the embedded link to the file around it. The list head must not be passed:
    // it lies in the registry, not in a file.
    return reinterpret_cast<qtx_blk_file *>(reinterpret_cast<u8 *>(n) - offsetof(qtx_blk_file, link));
}

qtx_blk_file_registry *registry_of(qtx_device *dev) {
    // The acquire load pairs with the exchange that publishes the registry, so whoever sees the
    // pointer also sees its list and mutex initialised.
    return __atomic_load_n(&dev->blk_files, __ATOMIC_ACQUIRE);
}

bool channel_bad(const qtx_device *dev) {
    const nexora_channel *chan = dev->log.channel;
    return !chan || __atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
}

void free_file(qtx_blk_file *f) {
    nexora_mutex_destroy(&f->lock);
    kqtx_vfree(f, sizeof *f);
}

// The size of a file being opened: the blocks mapped without a gap from its first block. The
// walk reports runs that are contiguous in the log as one, so a file written in several pieces
// comes as several runs, each starting where the one before ended.
int size_run(u64 first, u64 count, void *arg, u64, qtx_lrbtree_entry_copy *) {
    // Example: with first_block 1000, runs 1000+8 and 1008+4 give size 12. A following run at 1020
    // is not at 1012, so -EAGAIN ends the walk and the size stays 12.
    qtx_blk_file *f = static_cast<qtx_blk_file *>(arg);
    if (first != f->first_block + f->size)
        return -EAGAIN;
    f->size += count;
    return 0;
}
// An unmapped stretch ends the file. At the very first block it leaves the size at 0. Open takes
// -EAGAIN as a normal end, not as an error.
int size_gap(u64, u64, void *) { return -EAGAIN; }
const qtx_lrbtree_ops kSizeOps = {size_run, size_gap, nullptr};

// The staging buffer's whole blocks go to the device at the position. Under the file's lock.
int flush_locked(qtx_blk_file *f) {
    const u32 s = sector_of(f);
    // With 512-byte sectors, 8192 buffered bytes are 16 blocks. At position 40 they go to
    // first_block + 40 and the position becomes 56.
    const u64 n = f->buffered / s;
    if (n) {
        const int rc = qtx_blk_write_blocks(f->device, f->first_block + f->position, n, f->staging);
        // On failure neither position nor buffer changes, so a later flush sends the same blocks
        // to the same place.
        if (rc) {
            kqtx_print(kMsgWriteFailed, name_of(f->device));
            return rc;
        }
        f->position += n;
        f->buffered = 0;
    }
    // The size only grows. Rewriting the first 4 blocks of a 10-block file leaves it at 10.
    if (f->position > f->size)
        f->size = f->position;
    return 0;
}

}  // namespace

QTX_API int qtx_blk_file_registry_create(qtx_device *dev) {
    if (registry_of(dev))
        return 0;
    auto *r = static_cast<qtx_blk_file_registry *>(kqtx_malloc(sizeof(qtx_blk_file_registry)));
    if (!r) {
        kqtx_print(kMsgNoMemory, name_of(dev));
        return -ENOMEM;
    }
    // The registry is complete before it is published, because other threads may use it as soon as
    // the exchange succeeds.
    r->files.next = r->files.prev = &r->files;
    r->open_count = 0;
    nexora_mutex_init(&r->lock, "qtx_blk_file_list_access_mutex");
    qtx_blk_file_registry *none = nullptr;
    // Two first opens may race to make it: the one that loses frees its own.
    if (!__atomic_compare_exchange_n(&dev->blk_files, &none, r, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        nexora_mutex_destroy(&r->lock);
        kqtx_free(r, sizeof *r);
    }
    return 0;
}

QTX_API int qtx_blk_file_open(qtx_device *dev, qtx_blk_file **out, u32 *sector_size, u64 first, u64 count) {
    if (!dev || !out || !sector_size || !count || channel_bad(dev))
        return -EINVAL;
    // The write path refuses blocks outside the device; a file over them could never be written.
    if (!qtx_io_range_ok(dev, first, count))
        return -EINVAL;
    int rc = qtx_blk_file_registry_create(dev);
    if (rc)
        return rc;
    // Read again from the device, since the registry in place may be one that another open made.
    qtx_blk_file_registry *r = registry_of(dev);

    // The registry stays locked until the file is on it, so that no other open can take an
    // overlapping range meanwhile.
    nexora_mutex_lock(&r->lock);
    if (r->open_count >= QTX_BLK_FILE_MAX) {
        nexora_mutex_unlock(&r->lock);
        kqtx_print(kMsgTooMany, name_of(dev));
        return -EMFILE;
    }
    for (host_list *n = r->files.next; n != &r->files; n = n->next) {
        const qtx_blk_file *o = file_of(n);
        // Both ranges are half-open. With [100, 110) open, a request from 110 passes because 110 <
        // 110 is false, while one from 109 is refused. The whole reserved range counts, not just
        // the part already written.
        if (first < o->first_block + o->block_count && o->first_block < first + count) {
            nexora_mutex_unlock(&r->lock);
            kqtx_print(kMsgOverlap, name_of(dev));
            return -EINVAL;
        }
    }
    auto *f = static_cast<qtx_blk_file *>(kqtx_vmalloc(sizeof(qtx_blk_file)));
    if (!f) {
        nexora_mutex_unlock(&r->lock);
        kqtx_print(kMsgNoMemory, name_of(dev));
        return -ENOMEM;
    }
    // Size must be 0 before the walk, because size_run adds to it and uses it to find the expected
    // next block.
    f->first_block = first;
    f->block_count = count;
    f->buffered = 0;
    f->position = 0;
    f->size = 0;
    f->device = dev;
    f->link.next = f->link.prev = &f->link;
    nexora_mutex_init(&f->lock, "qtx_blk_file_access_mutex");

    rc = dev->mdtree ? qtx_mdtree_for_each_range(dev->mdtree, first, count, &kSizeOps, f, QTX_MDTREE_WALK_MERGE)
                     : -ENODEV;
    // These two results mean that the mapped data ended early or that there was none. The file
    // opens with the size counted so far, possibly 0.
    if (rc == -EAGAIN || rc == -ENOENT)
        rc = 0;
    if (rc < 0) {
        // The file is not on the list yet, so nobody else can reach it and it can be freed after
        // the unlock.
        nexora_mutex_unlock(&r->lock);
        kqtx_print(kMsgEnumerate, name_of(dev));
        free_file(f);
        return rc;
    }
    list_add_tail(&r->files, &f->link);
    r->open_count++;
    nexora_mutex_unlock(&r->lock);
    *sector_size = qtx_io_sector_size(dev);
    *out = f;
    return 0;
}

QTX_API int qtx_blk_file_flush(qtx_blk_file *f) {
    if (!f)
        return -EINVAL;
    nexora_mutex_lock(&f->lock);
    const int rc = flush_locked(f);
    nexora_mutex_unlock(&f->lock);
    return rc;
}

QTX_API int qtx_blk_file_write(qtx_blk_file *f, const void *buf, u64 length, u64 *accepted, int flush, int) {
    if (!f || (!buf && length))
        return -EINVAL;
    const u32 s = sector_of(f);
    // A length of 0 passes, even with a null buffer. Together with `flush` such a call is a plain
    // flush.
    if (length % s) {
        kqtx_print(kMsgWriteUnit, name_of(f->device));
        return -EINVAL;
    }
    nexora_mutex_lock(&f->lock);
    // Buffered bytes already use up part of the range. With 100 blocks of 512 bytes, position 90
    // and 1024 bytes buffered, the room is 10 * 512 - 1024 = 4096. A longer write is cut without
    // an error, so callers must compare the accepted bytes.
    const u64 room = (f->block_count - f->position) * s - f->buffered;
    if (length > room)
        length = room;
    const u8 *src = static_cast<const u8 *>(buf);
    u64 taken = 0;
    int rc = 0;
    // A full buffer goes out only when more is to come: what fits stays until a flush.
    while (taken < length) {
        // Writing 40960 bytes into an empty buffer copies 16384, flushes, copies 16384, flushes,
        // and leaves 8192 buffered. If a flush fails, `taken` still counts what was copied before,
        // and those bytes stay in the buffer.
        if (f->buffered == QTX_BLK_FILE_STAGING_BYTES && (rc = flush_locked(f)))
            break;
        const u64 free = QTX_BLK_FILE_STAGING_BYTES - f->buffered;
        const u64 n = length - taken < free ? length - taken : free;
        memcpy(f->staging + f->buffered, src + taken, n);
        f->buffered += (u32)n;
        taken += n;
    }
    if (!rc && flush)
        rc = flush_locked(f);
    if (f->position > f->size)
        f->size = f->position;
    nexora_mutex_unlock(&f->lock);
    if (accepted)
        *accepted += taken;
    return rc;
}

QTX_API int qtx_blk_file_read(qtx_blk_file *f, void *buf, u64 length, u64 *done) {
    if (!f || (!buf && length))
        return -EINVAL;
    const u32 s = sector_of(f);
    if (length % s) {
        kqtx_print(kMsgReadUnit, name_of(f->device));
        return -EINVAL;
    }
    nexora_mutex_lock(&f->lock);
    // Flushing first moves the position past buffered writes and brings the size up to date, so
    // reading goes on behind what was just written.
    int rc = flush_locked(f);
    u64 got = 0;
    if (!rc) {
        const u64 want = length / s;
        // The subtraction cannot wrap: seek stops at the size and a flush raises the size to the
        // position.
        const u64 n = f->size - f->position < want ? f->size - f->position : want;
        u8 *dst = static_cast<u8 *>(buf);
        while (got < n) {
            // 5000 blocks are read as 2048, 2048 and 904. The position moves after each piece, so
            // after an error it stands at the piece that failed and `got` holds the blocks read
            // before it.
            const u64 piece = n - got < QTX_BLK_FILE_READ_PIECE ? n - got : QTX_BLK_FILE_READ_PIECE;
            rc = qtx_blk_read_blocks(f->device, f->first_block + f->position, piece, dst + got * s);
            if (rc) {
                kqtx_print(kMsgReadFailed, name_of(f->device));
                break;
            }
            f->position += piece;
            got += piece;
        }
    }
    nexora_mutex_unlock(&f->lock);
    if (done)
        *done = got * s;
    return rc;
}

QTX_API int qtx_blk_file_seek(qtx_blk_file *f, u64 offset) {
    if (!f)
        return -EINVAL;
    const u32 s = sector_of(f);
    if (offset % s) {
        kqtx_print(kMsgSeekUnit, name_of(f->device));
        return -EINVAL;
    }
    nexora_mutex_lock(&f->lock);
    // The buffered bytes belong at the old position and may extend the size that limits the new
    // one, so they go out before the position changes. If that fails, the position stays.
    const int rc = flush_locked(f);
    if (!rc)
        f->position = offset / s < f->size ? offset / s : f->size;
    nexora_mutex_unlock(&f->lock);
    return rc;
}

QTX_API int qtx_blk_file_size(qtx_blk_file *f, u64 *bytes) {
    if (!f || !bytes)
        return -EINVAL;
    nexora_mutex_lock(&f->lock);
    *bytes = f->size * sector_of(f) + f->buffered;
    nexora_mutex_unlock(&f->lock);
    return 0;
}

QTX_API int qtx_blk_file_tell(qtx_blk_file *f, u64 *bytes) {
    if (!f || !bytes)
        return -EINVAL;
    // The next byte written goes behind the buffered ones: position 4 with 1024 bytes buffered and
    // 512-byte sectors tells 3072.
    nexora_mutex_lock(&f->lock);
    *bytes = f->position * sector_of(f) + f->buffered;
    nexora_mutex_unlock(&f->lock);
    return 0;
}

QTX_API int qtx_blk_file_close(qtx_blk_file *f) {
    if (!f)
        return -EINVAL;
    nexora_mutex_lock(&f->lock);
    const int rc = flush_locked(f);
    nexora_mutex_unlock(&f->lock);
    // The file stays on the list with its range reserved, and the caller still owns the handle.
    if (rc)
        return rc;
    qtx_blk_file_registry *r = registry_of(f->device);
    nexora_mutex_lock(&r->lock);
    // Unlinked under the registry lock before it is freed, so that an open checking for overlaps
    // cannot walk into freed memory. The file's lock is released by then, so the two locks are not
    // nested.
    list_del(&f->link);
    r->open_count--;
    nexora_mutex_unlock(&r->lock);
    free_file(f);
    return 0;
}

QTX_API void qtx_blk_file_close_all(qtx_device *dev) {
    // Taking the pointer out in one step leaves the registry to a single caller. A second call
    // finds null and returns, and a later open would create a new registry.
    qtx_blk_file_registry *r = __atomic_exchange_n(&dev->blk_files, nullptr, __ATOMIC_ACQ_REL);
    if (!r)
        return;
    nexora_mutex_lock(&r->lock);
    while (r->files.next != &r->files) {
        qtx_blk_file *f = file_of(r->files.next);
        // Unlinking reads the node's own pointers, so it comes before the free. Handles that
        // callers still hold are dead afterwards.
        list_del(&f->link);
        free_file(f);
    }
    r->open_count = 0;
    nexora_mutex_unlock(&r->lock);
    nexora_mutex_destroy(&r->lock);
    kqtx_free(r, sizeof *r);
}
