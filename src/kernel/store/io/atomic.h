// Atomic writes: up to QTX_ATOMIC_MAX_VECTORS block writes and trims applied so that after a crash
// either all or none of them are visible. Every vector becomes one media request of a single
// chain whose packets carry the chain marker (packet type bit 3); the last element (the commit
// element) is written without it, so a chain cut short by a crash leaves a trailing run of marked
// packets that the attach scan recognises. The forward map learns nothing until the whole chain
// has completed.
//
// A torn chain found at attach is described by an atomic note: the LEBs and packet ranges to
// ignore. The note is applied as skip windows of those LEBs, and appended to the log at the end
// of attach so that later scans skip the same packets while the LEBs live.
#pragma once
#include "channel/requests.h"
#include "devkit/sgl.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "store/map/mdtree.h"

struct qtx_device;
struct qtx_log;

#define QTX_ATOMIC_MAX_VECTORS 32u
#define QTX_ATOMIC_MAX_WRITE_BYTES 0x20000u  // of one write vector
#define QTX_ATOMIC_MAX_PAGES 1088u           // pages the buffers of one batch may span
#define QTX_ATOMIC_POOL_CONTEXTS 128u
#define QTX_ATOMIC_BUFFER_ALIGN 8u

// What an atomic write answers for what the store does not offer.
#define QTX_ATOMIC_NOT_OFFERED (-252)

// Vector flags: exactly one.
#define QTX_ATOMIC_VEC_WRITE 0x1u
#define QTX_ATOMIC_VEC_TRIM 0x2u

// Flags of qtx_atomic_write.
#define QTX_ATOMIC_USER 0x1u     // the vectors and their buffers are in user memory
#define QTX_ATOMIC_REFUSED 0x2u  // the caller's path offers no atomic writes
#define QTX_ATOMIC_KERNEL_VECTORS 0x4u  // with QTX_ATOMIC_USER: only the buffers are user memory

// A vector as qtx_atomic_write takes it (kernel or user memory).
struct qtx_atomic_vec {
    u64 buffer;
    u32 length;  // bytes
    u32 flags;   // QTX_ATOMIC_VEC_*
    u64 first_block;
};
static_assert(sizeof(qtx_atomic_vec) == 24 && __builtin_offsetof(qtx_atomic_vec, first_block) == 16,
              "atomic vector");

// A vector as kqtx_handle_atomic takes it.
struct qtx_atomic_caller_vec {
    u64 buffer;
    u64 length;  // must fit 32 bits
    u64 first_block;
    u32 flags;   // QTX_ATOMIC_VEC_*
    u32 unused;
};
static_assert(sizeof(qtx_atomic_caller_vec) == 32 && __builtin_offsetof(qtx_atomic_caller_vec, flags) == 24,
              "caller's vector");

// The block device command's record: the count, the bytes written (out), the vectors from 8.
struct qtx_atomic_ioctl_rec {
    u32 count;
    u32 bytes_written;
    qtx_atomic_vec first;
};
static_assert(sizeof(qtx_atomic_ioctl_rec) == 32 && __builtin_offsetof(qtx_atomic_ioctl_rec, first) == 8,
              "atomic write command record");

// ---- contexts ----

#define QTX_ATOMIC_DONE 0x1u

struct qtx_atomic_req {
    u64 start_usec;
    kqtx_sgl *sgl;                       // QTX_ATOMIC_MAX_PAGES entries
    qtx_atomic_req *next_free;
    qtx_log *log;
    qtx_atomic_vec vectors[QTX_ATOMIC_MAX_VECTORS];
    // User data copied in for the write: the device is never given a user address.
    u8 *bounce;
    u64 bounce_bytes;
    u32 flags;                           // QTX_ATOMIC_DONE
    u32 count;
    nexora_condvar cv;                   // "qtx_atomic_req"
    nexora_spinlock lock;                // "qtx_atomic_req": the done flag
    u64 bytes_written;
    // The completion's ordered step on the forward map, and what its update leaves the finish:
    // the chain's head, the vectors recorded and each one's net change of mapped sectors.
    qtx_mdtree_step step;
    pellark_request *head;
    u32 recorded;
    i64 deltas[QTX_ATOMIC_MAX_VECTORS];
};

struct qtx_atomic_pool {
    struct qtx_atomic_req *reqs;         // QTX_ATOMIC_POOL_CONTEXTS
    struct qtx_atomic_req *free;
    u32 free_count;
    nexora_condvar cv;                   // "qtx_atomic_ioctx_available_cv"
    nexora_spinlock lock;                // "qtx_atomic_ioctx_available_lk"
};

// ---- the atomic note (a 64-byte note packet; little-endian) ----

#define QTX_ATOMIC_NOTE_TYPE 0xA0u
#define QTX_ATOMIC_NOTE_ADDR_LOW 0xFFFF79F0u  // the note address 0xFFFFFFFFFF79F0
#define QTX_ATOMIC_NOTE_BYTES 64u
#define QTX_ATOMIC_NOTE_ENTRIES 2u            // entries a note packet holds

struct qtx_atomic_note_entry {
    u64 sequence;       // of the LEB when the note was built
    u32 first_packet;
    u32 last_packet;    // inclusive
    u32 zero_16;
    u16 leb;
    u16 zero_22;
};
static_assert(sizeof(qtx_atomic_note_entry) == 24 && __builtin_offsetof(qtx_atomic_note_entry, leb) == 20,
              "atomic note entry");

// As a note packet it holds at most QTX_ATOMIC_NOTE_ENTRIES entries. The note the log keeps for a
// torn write may hold more (a tear over more than two LEBs): it is sized for its entries and goes
// to the log as several note packets.
struct qtx_atomic_note {
    u8 type;            // QTX_ATOMIC_NOTE_TYPE
    u8 addr_48;         // 0xFF
    u16 addr_32;        // 0xFFFF
    u32 addr_low;       // QTX_ATOMIC_NOTE_ADDR_LOW
    u16 zero_8;
    u16 count;          // entries
    u32 zero_12;
    qtx_atomic_note_entry entries[QTX_ATOMIC_NOTE_ENTRIES];
};
static_assert(sizeof(qtx_atomic_note) == QTX_ATOMIC_NOTE_BYTES && __builtin_offsetof(qtx_atomic_note, count) == 10 &&
                  __builtin_offsetof(qtx_atomic_note, entries) == 16,
              "atomic note");

// ---- interfaces ----

// 0, or a negative errno: QTX_ATOMIC_NOT_OFFERED for a device without atomic writes, for flags
// with QTX_ATOMIC_REFUSED and for a trim on a device without trim notes; -EINVAL for a batch the
// limits refuse; -EFAULT for user memory that cannot be read; -EIO when no context can be had;
// the reservation's or the chain's error. Nothing is written unless every check passes, and the
// forward map changes only when the whole chain succeeded. *bytes_out (when given) receives the
// data bytes written, 0 on failure.
QTX_API int qtx_atomic_write(qtx_device *dev, const void *vectors, u32 count, u64 *bytes_out, u32 flags);
// Converts the caller's vectors (kernel memory) and calls qtx_atomic_write with the flags, under
// which the buffers may be user memory: -ENOMEM, -EINVAL (more vectors than a batch takes, a
// length that does not fit 32 bits, vector flags other than exactly one kind), or its result.
QTX_API int kqtx_handle_atomic(qtx_device *dev, const qtx_atomic_caller_vec *vectors, u32 count, u64 *bytes_out,
                               u32 flags);
// The block device's atomic-write command: the record at `user_arg` (user memory); its bytes
// written are copied back. -EFAULT for a failed copy, else qtx_atomic_write's result (the command
// path offers no atomic writes: QTX_ATOMIC_NOT_OFFERED).
QTX_API int qtx_device_ioctl_atomic_write(qtx_device *dev, void *user_arg);

// The chain's completion callback.
QTX_API void qtx_atomic_complete(pellark_request *head, qtx_req_list *returned, u64 submit_usec, u16 append_leb);
// Sets the type byte of the request's inline note to the plain note type.
QTX_API void qtx_request_set_commit_type(pellark_request *req);

// A free context, waiting for one; none when the log's channel is bad or the log has no pool.
QTX_API struct qtx_atomic_req *qtx_atomic_req(qtx_log *log);
QTX_API void qtx_atomic_req_put(qtx_log *log, struct qtx_atomic_req *ctx);
// The log's pool: 0, -ENOMEM or the list allocation's error (nothing is left allocated).
QTX_API int qtx_atomic_reqs_create(qtx_log *log);
QTX_API void qtx_atomic_reqs_destroy(qtx_log *log);

// Builds the note of a torn atomic write whose first packet is at `start` and last at `end`
// (log addresses: LEB and byte offset) and keeps it in the log, replacing one kept before: 0 or
// -ENOMEM. A start without a LEB gives a note without entries. The walk follows the ring from
// the start's LEB to the end's, one entry per LEB, and stops at the ring's end.
QTX_API int qtx_atomic_note_build(qtx_log *log, qtx_log_addr start, qtx_log_addr end);
// Appends the kept note to the log (as many note packets as its entries need), marks each packet
// valid and frees the note: 0 (also without a kept note) or the append's error.
QTX_API int qtx_atomic_note_flush(qtx_log *log);
// Frees the kept note.
QTX_API void qtx_atomic_note_free(qtx_log *log);
// The LEB is being written or closed and still has that sequence number.
QTX_API bool qtx_atomic_entry_live(qtx_log *log, u16 leb, u64 sequence);
// Any entry of the note is live.
QTX_API bool qtx_atomic_lebs_live(qtx_log *log, const qtx_atomic_note *note);
// For each live entry, makes its packets the LEB's skip window. A note read from the media counts
// at most QTX_ATOMIC_NOTE_ENTRIES entries; the log's kept note all of its own. Returns 0.
QTX_API int qtx_atomic_note_apply(qtx_log *log, const qtx_atomic_note *note);
