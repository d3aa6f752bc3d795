// Discards: a block range leaves the forward map and its packets become garbage for the groomer.
// On a format with persistent trim the removal is first written into the log as a trim note, a
// one-packet note in the trim notes' address range, so that the attach scan can replay it after a
// power loss; a range that holds no data and has no write on the way needs no note and goes
// through as a no-op request, and so does every discard of a format without trim notes. The map
// changes only once the note (or the no-op) has completed, which orders the discard behind the
// writes submitted before it.
//
// Only the device's own blocks are ever trimmed: a range past the device's capacity, into the
// addresses the store keeps for its notes, or wrapping the block numbers, is refused.
#pragma once
#include "channel/requests.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/io/bio.h"
#include "store/log/inflight.h"

struct qtx_device;
struct qtx_log;

// ---- the trim note (little-endian), the payload of one append ----
#define QTX_TRIM_NOTE_TYPE 0xA0u         // a discard
#define QTX_TRIM_NOTE_TYPE_ATOMIC 0xA8u  // a trim inside an atomic write
#define QTX_TRIM_NOTE_ADDRESS 0xFFFFFFFFFF79E0ull
struct qtx_trim_note {
    u8 type;
    u8 addr_48;    // address bits 48 to 55
    u16 addr_32;   // bits 32 to 47
    u32 addr_0;    // bits 0 to 31
    u16 zero_8;
    u16 one_10;    // 1
    u32 zero_12;
    u64 count;
    u64 first;
    u64 zero_32;
};
static_assert(sizeof(qtx_trim_note) == 40, "trim note");
static_assert(__builtin_offsetof(qtx_trim_note, one_10) == 10 && __builtin_offsetof(qtx_trim_note, count) == 16 &&
                  __builtin_offsetof(qtx_trim_note, first) == 24,
              "trim note layout");

// ---- the trim state of a media request ----
// Kept in the request itself, so that a trim that is one part of a chain (which has no I/O
// context) carries it too: the note at the start of the inline area, this state behind it, and
// the request's in-flight entry in the area's last bytes.
struct qtx_trim_state {
    qtx_log *log;
    u64 first;
    u64 count;  // 0: nothing to take out of the map
};
#define QTX_TRIM_STATE_OFFSET 40u
static_assert(QTX_TRIM_STATE_OFFSET >= sizeof(qtx_trim_note) && QTX_TRIM_STATE_OFFSET % 8 == 0 &&
                  QTX_TRIM_STATE_OFFSET + sizeof(qtx_trim_state) <= QTX_INFLIGHT_INLINE_BYTES,
              "the trim state lies between the note and the in-flight entry");
static inline qtx_trim_state *qtx_trim_state_of(pellark_request *req) {
    return reinterpret_cast<qtx_trim_state *>(req->inline_buf + QTX_TRIM_STATE_OFFSET);
}

// ---- the trim command's record (24 bytes, from user space) ----
struct qtx_trim_record {
    u64 first;
    u64 count;
    u32 wait;  // nonzero: return once the range is out of the map
    u32 unused;
};
static_assert(sizeof(qtx_trim_record) == 24, "trim record");

// Whether [first, first + count) lies inside the device's blocks: false past the capacity and for
// a range that wraps.
QTX_API bool qtx_trim_range_ok(const qtx_device *dev, u64 first, u64 count);

// The discard path: 0 once accepted (the request completes later); -EROFS, -EIO or -EINVAL (a
// range outside the device) after completing the request with it.
QTX_API int qtx_handle_discard_bio(qtx_device *dev, kqtx_bio *bio);
// Makes the media request the trim note's append or a no-op, and fills its trim state and its
// in-flight entry. `atomic`: a trim inside an atomic write (its note's type says so); `overlap`:
// the trim overlaps an earlier write of the same atomic batch, and always gets its note. 0, or
// the error of mapping the note.
QTX_API int qtx_trim_prepare(qtx_log *log, pellark_request *req, u64 first, u64 count, bool atomic, bool overlap);
// The completion callback of a discard's media request. It never waits for the forward map: the
// range leaves the map through an ordered step, behind every write that completed before it, and
// the block request completes in the step's finish.
QTX_API void qtx_trim_complete(pellark_request *req, qtx_req_list *returned, u64 submit_usec, u16 append_leb);
// What a completed trim leaves behind, with the map's semaphore held: the range out of the
// forward map (the invalidate callback clears the old packets' validity) and the note's packet
// valid; *trimmed receives the sectors that left the map. A nonzero status comes back unchanged;
// a failure of the map or the bitmap fails the log and is returned.
QTX_API int qtx_trim_update_held(pellark_request *req, int status, u64 *trimmed);
// The rest once the map is let go: the storage unit's usage. 0 or the error.
QTX_API int qtx_trim_update_finish(pellark_request *req, u64 trimmed);

// Issues a discard, in the given block request or one taken here. With wait, completes it and returns
// its status; without, returns 0 once submitted. -ENOMEM when no request could be had; -EINVAL
// for a range outside the device (a given request is completed with it).
QTX_API int qtx_discard_blocks(qtx_device *dev, kqtx_bio *bio, u64 first, u64 count, kqtx_bio_done_fn done,
                               void *arg, int wait);
QTX_API int qtx_discard_range(qtx_device *dev, kqtx_bio *bio, u64 first, u64 count, int wait);
// The block device's trim command over a user record: -EFAULT, -EROFS, -EIO, or the discard's
// result.
QTX_API int qtx_device_ioctl_trim(qtx_device *dev, void *user_record);

// The data-range callback of a walk that asks whether any block of a range is mapped: stops the
// walk with -EAGAIN at the first mapped run.
QTX_API int qtx_range_mapped_stop(u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *copy);
