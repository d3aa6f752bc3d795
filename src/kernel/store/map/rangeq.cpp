// Range queries over the forward map. Every walk here takes the map's semaphore for reading and
// lets the map report runs as they are stored (no merging by the walk).
#include "store/map/rangeq.h"

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/map/mdtree.h"
#include "store/vsu/vsu.h"

namespace {

const char kMsgOutsideLog[] = QTX_ERR "%s: LRBTree points to an erase block outside of log: %d\n";

// ---- mapped runs ----

int collect(u64 first, u64 count, void *arg, u64, qtx_lrbtree_entry_copy *) {
    // The run being built sits at runs[result_count]; result_count itself counts only the finished
    // runs before it. Runs that touch in sector numbers are joined even when their packets lie
    // apart in the log. With capacity 2, the runs 0+8, 8+8, 20+4 and 30+1 give 0+16 and 20+4; the
    // fourth raises result_count to 2, counts one overflow and ends the walk.
    auto *req = static_cast<qtx_range_map_request *>(arg);
    qtx_range_run *cur = &req->runs[req->result_count];
    if (req->result_count == 0 && cur->count == 0) {
        cur->first = first;
        cur->count = count;
        return 0;
    }
    if (cur->first + cur->count == first) {
        cur->count += count;
        return 0;
    }
    // Tested before the new run is stored, because runs[capacity] would lie past the array.
    if (++req->result_count == req->capacity) {
        req->overflow_count++;
        return -EAGAIN;
    }
    cur = &req->runs[req->result_count];
    cur->first = first;
    cur->count = count;
    return 0;
}

int skip_empty(u64, u64, void *) { return 0; }

const qtx_lrbtree_ops kCollectOps = {collect, skip_empty, nullptr};

// ---- blocks in use ----

int count_run(u64, u64 count, void *arg, u64, qtx_lrbtree_entry_copy *) {
    *static_cast<u64 *>(arg) += count;
    return 0;
}

const qtx_lrbtree_ops kCountOps = {count_run, skip_empty, nullptr};

// ---- one block ----

struct one_run {
    u64 first, count, position;
};

// Overwrites without merging: its one user walks a window of a single block, which yields at most
// one run.
int store_run(u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
    auto *r = static_cast<one_run *>(arg);
    r->first = first;
    r->count = count;
    r->position = position;
    return 0;
}

// Ends the walk with a code of its own, so that the lookup can tell an unmapped block from a
// failed walk.
int stop_empty(u64, u64, void *) { return -EAGAIN; }

const qtx_lrbtree_ops kStoreOps = {store_run, stop_empty, nullptr};

// ---- the run listing ----

// The kind of the entry being built.
enum : u32 {
    kNone = 0,          // or an unmapped entry closed
    kUnmappedOpen = 1,  // open for merging
    kMappedClosed = 2,
    kMappedOpen = 3,
};

// Lives for one call only. What must last from page to page, the cursor and the blocks left, is
// kept in the record that user space hands back.
struct listing {
    qtx_range_list_record *rec;
    u32 kind;
};

// One piece of n blocks of one kind; mapped and unmapped pieces are handled alike with their
// own flag bit, open and closed kinds.
int list_piece(listing *st, u64 n, bool mapped) {
    qtx_range_list_record *r = st->rec;
    const u32 bit = mapped ? QTX_RANGE_LIST_MAPPED : QTX_RANGE_LIST_UNMAPPED;
    const u32 other_bit = mapped ? QTX_RANGE_LIST_UNMAPPED : QTX_RANGE_LIST_MAPPED;
    const u32 open = mapped ? kMappedOpen : kUnmappedOpen;
    const u32 closed = mapped ? kMappedClosed : kNone;
    const u32 other_open = mapped ? kUnmappedOpen : kMappedOpen;
    // A kind that was not asked for makes no entry, yet it still moves the cursor and ends an open
    // entry of the other kind.
    const bool reported = r->flags & bit;

    // This return comes before the cursor moves, so the piece that did not fit is met again by the
    // next call. With capacity 1, merging and both kinds asked for, pieces of 4 mapped, 4 mapped
    // and 8 unmapped blocks give one entry of 8, and the cursor stops at the start of the unmapped
    // piece.
    if (st->kind == other_open && (r->flags & other_bit)) {
        st->kind = mapped ? kNone : kMappedClosed;
        if (++r->result_count == r->capacity) return -EAGAIN;
    }
    if (st->kind != open && reported) {
        qtx_range_list_entry *e = &r->entries[r->result_count];
        e->first = r->cursor;
        e->count = 0;
        e->mapped = mapped ? 1 : 0;
    }
    if (reported) r->entries[r->result_count].count += n;
    r->cursor += n;
    r->left -= n;
    // An entry stays open only while blocks are left, so the final piece always closes and counts
    // its own entry.
    if ((r->flags & QTX_RANGE_LIST_MERGE) && r->left) {
        st->kind = open;
        return 0;
    }
    st->kind = closed;
    // Here the cursor is already past the piece, so a full page resumes behind it.
    if (reported && ++r->result_count == r->capacity) return -EAGAIN;
    return 0;
}

int list_mapped(u64, u64 count, void *arg, u64, qtx_lrbtree_entry_copy *) {
    return list_piece(static_cast<listing *>(arg), count, true);
}

int list_unmapped(u64, u64 count, void *arg) { return list_piece(static_cast<listing *>(arg), count, false); }

const qtx_lrbtree_ops kListOps = {list_mapped, list_unmapped, nullptr};

bool capacity_ok(u32 capacity) { return capacity >= 1 && capacity <= QTX_RANGE_LIST_MAX_ENTRIES; }

// At most 48 + 100 * 24 = 2448 bytes, given a capacity that passed capacity_ok.
size_t record_bytes(u32 capacity) { return sizeof(qtx_range_list_record) + size_t{capacity} * sizeof(qtx_range_list_entry); }

}  // namespace

QTX_API int qtx_vsu_map_range(qtx_device *dev, qtx_range_map_request *req) {
    // Entry 0 is written before anything is counted: a request without room for it is refused.
    if (!dev || !dev->mdtree) return -ENODEV;
    if (req->capacity == 0) return -EINVAL;
    // A handle that names no unit is no error: the range is then taken as device blocks.
    u64 start = req->first, base = 0;
    qtx_vsu *unit = nullptr;
    if (req->vsu_handle != QTX_VSU_HANDLE_NONE && qtx_vsu_lookup_by_id(dev, req->vsu_handle, &unit) == 0) {
        qtx_vsu_info info;
        if (int rc = qtx_vsu_get_info(unit, &info, sizeof info)) return rc;
        // The map knows device blocks only: the unit's base is added for the walk and taken off
        // the results again at the end.
        base = info.base;
        start += base;
    }
    req->result_count = 0;
    req->overflow_count = 0;
    // A zero count in entry 0 is how collect recognises that no run has been stored yet.
    req->runs[0].first = 0;
    req->runs[0].count = 0;
    int rc = qtx_mdtree_for_each_range(dev->mdtree, start, req->count, &kCollectOps, req, 0);
    if (rc == -EAGAIN) {
        req->result_count = req->capacity;
        rc = 0;
    } else if (req->runs[req->result_count].count) {
        // The last run is still open when the walk ends, so it is counted here. This also happens
        // after a walk error, which keeps what was collected.
        req->result_count++;
    }
    for (u32 i = 0; unit && i < req->result_count; i++) req->runs[i].first -= base;
    return rc;
}

// The sum is cleared before the device is checked, so it reads 0 on -ENODEV; after a failed walk
// it holds the blocks counted so far.
QTX_API int qtx_count_sectors_inuse(qtx_device *dev, u64 first, u64 count, u64 *inuse) {
    *inuse = 0;
    if (!dev || !dev->mdtree) return -ENODEV;
    return qtx_mdtree_for_each_range(dev->mdtree, first, count, &kCountOps, inuse, 0);
}

QTX_API int qtx_lba_to_log_addr(qtx_device *dev, u64 block, qtx_log_addr *addr) {
    if (!dev || !dev->mdtree) return -ENODEV;
    one_run run{};
    int rc = qtx_mdtree_for_each_range(dev->mdtree, block, 1, &kStoreOps, &run, 0);
    if (rc == -EAGAIN) return -ENOENT;
    // -ENOENT from the walk does not decide by itself; whether a run was stored does.
    if (rc < 0 && rc != -ENOENT) return rc;
    if (run.count == 0) return -ENOENT;
    const qtx_log *log = &dev->log;
    // Must precede the subtraction below, which would wrap for a position under the base.
    if (run.position < QTX_LOG_POSITION_BASE || run.position == QTX_LOG_POSITION_NONE) return -EINVAL;
    const u64 rel = run.position - QTX_LOG_POSITION_BASE;
    // With a stride of 1000 packets, 512-byte packets and a 4096-byte header, relative position
    // 3007 is LEB 3, packet 7, at byte offset 7 * 512 + 4096 = 7680.
    const u64 leb = rel / log->stride;
    if (leb < log->first_leb || leb >= u64{log->first_leb} + log->leb_count) {
        kqtx_print(kMsgOutsideLog, qtx_log_dev_name(log), static_cast<int>(leb));
        return -EINVAL;
    }
    addr->leb = static_cast<u16>(leb);
    addr->offset = static_cast<u32>((rel % log->stride) * log->sizes.packet_size + log->sizes.header_bytes);
    addr->tag = 0;
    return 0;
}

QTX_API int qtx_range_list(qtx_device *dev, void *user_record) {
    if (!dev) return -ENODEV;
    if (!dev->mdtree) return -EFAULT;
    auto *head = static_cast<qtx_range_list_record *>(kqtx_malloc(QTX_RANGE_LIST_HEAD_BYTES));
    if (!head) return -ENOMEM;
    if (kqtx_copy_from_user(head, user_record, QTX_RANGE_LIST_HEAD_BYTES)) {
        kqtx_free(head, QTX_RANGE_LIST_HEAD_BYTES);
        return -EFAULT;
    }
    const u32 capacity = head->capacity;
    if (head->reset) {
        int rc = 0;
        // A reset only validates the request and rewinds the cursor; no blocks are listed until a
        // later call with reset at zero.
        if (!capacity_ok(capacity) || !(head->flags & (QTX_RANGE_LIST_MAPPED | QTX_RANGE_LIST_UNMAPPED))) {
            rc = -EINVAL;
        } else {
            head->cursor = head->first;
            head->left = head->count;
            if (kqtx_copy_to_user(user_record, head, QTX_RANGE_LIST_HEAD_BYTES)) rc = -EFAULT;
        }
        kqtx_free(head, QTX_RANGE_LIST_HEAD_BYTES);
        return rc;
    }
    kqtx_free(head, QTX_RANGE_LIST_HEAD_BYTES);
    if (!capacity_ok(capacity)) return -EINVAL;

    const size_t bytes = record_bytes(capacity);
    auto *rec = static_cast<qtx_range_list_record *>(kqtx_malloc(bytes));
    if (!rec) return -ENOMEM;
    int rc = 0;
    if (kqtx_copy_from_user(rec, user_record, bytes)) {
        rc = -EFAULT;
    } else {
        // The record is read twice from user space: only the capacity checked above sized the
        // copy, so that one is used whatever the second read found.
        rec->capacity = capacity;
        if (!(rec->flags & (QTX_RANGE_LIST_MAPPED | QTX_RANGE_LIST_UNMAPPED))) rc = -EINVAL;
    }
    if (!rc) {
        rec->result_count = 0;
        // With nothing left the call succeeds with a result count of 0, which tells the reader
        // that the listing is complete.
        if (rec->left) {
            listing st{rec, kNone};
            rc = qtx_mdtree_for_each_range(dev->mdtree, rec->cursor, rec->left, &kListOps, &st, 0);
            // A full page ends the walk with -EAGAIN, which is the normal way to stop between two
            // calls.
            if (rc == -ENOENT || rc == -EAGAIN || rc > 0) rc = 0;
        }
    }
    // After any other error nothing is copied out, so the user's cursor stays put and the same
    // page can be asked for again. Entries the walk did not fill go back as they came in.
    if (!rc && kqtx_copy_to_user(user_record, rec, bytes)) rc = -EFAULT;
    kqtx_free(rec, bytes);
    return rc;
}
