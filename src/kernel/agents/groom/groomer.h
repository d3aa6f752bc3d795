// The groomer: one thread per attached log ("<bdev>-groom0") that takes LEBs from the gc's work
// lists and empties them so that they can be erased and written again. A LEB without a valid
// packet is reclaimed at once, without reading or writing anything; one with valid packets has
// them read into the slot ring (masked page reads of the pages that hold them), appended again at
// the append point as raw packets, and the forward map pointed at the new copies wherever it still
// points at the old ones.
#pragma once
#include "channel/packetize.h"
#include "devkit/state.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "store/log/inflight.h"

struct qtx_log;
struct qtx_gc;
struct pellark_request;
struct qtx_groomer;
struct kqtx_info_data;

// One packet of the LEB on its way through the ring: its bytes are slot i's share of the data
// buffer, header first.
struct qtx_groomer_slot {
    u32 packet;   // packet index within the LEB
    u32 planned;  // bytes of it the reads issued so far bring
    u32 got;      // bytes of them accounted for (arrived, or lost to a failed read)
    u32 skip;     // 1: not to be rewritten (superseded, unreadable or dropped); atomic
    u64 lba;      // from its header
    u8 opcode;    // header byte 0, its flag nibble cleared
    u8 kind;      // QTX_GROOM_KIND_*, 0 before the header was parsed
    u8 cache_state;  // cache format: the data packet's state, which its copy takes
    u8 reserved;
};

// What a parsed packet is to the groomer.
#define QTX_GROOM_KIND_MAPPED 1u  // data, or a note the forward map maps like data
#define QTX_GROOM_KIND_TRIM 2u    // a trim note
#define QTX_GROOM_KIND_ATOMIC 3u  // a note of a torn atomic write
#define QTX_GROOM_KIND_LEB_NOTE 4u  // a LEB's newest LEB-ready note

// One media read of a page's valid packets; its bytes land in a buffer of its own and are moved
// into the slots in the order the reads were issued.
struct qtx_groomer_read_part {
    u64 slot;     // ring sequence of the slot the bytes belong to
    u32 offset;   // where in the packet they go
    u32 bytes;
};
struct qtx_groomer_read {
    qtx_groomer *g;
    u8 *buffer;
    u32 buffer_bytes;
    u32 parts;
    qtx_groomer_read_part *part;  // max_read_packets entries
    i32 status;
    u8 done;
};

// One append of parsed slots as raw packets, and what the footer and the fence learn of it.
struct qtx_groomer_write {
    qtx_groomer *g;
    u8 *buffer;
    u64 first_slot;          // ring sequence of its first slot
    u64 end_slot;            // ring sequence one past its last slot
    u32 packets;             // slots written, skipped ones left out
    u32 runs;
    u32 fences;
    u32 cursor;              // of the run source
    qtx_packet_run *run;     // max_write_slots entries
    u64 *run_slot;           // ring sequence of each run's first slot (a run's slots follow it)
    u8 *run_kind;            // QTX_GROOM_KIND_* of each run
    qtx_inflight_entry *fence;  // the copy's host-addressable ranges in the in-flight table
    i32 status;
    u16 leb;                 // where the append went
    u32 offset;
    u8 busy;
    u8 done;
};

#define QTX_GROOMER_READS 16u
#define QTX_GROOMER_WRITES 4u
#define QTX_GROOMER_RUN_MAX 2048u

#define QTX_GROOMER_STOP 0x1u    // flags: stop requested
#define QTX_GROOMER_EXITED 0x2u  // flags: the thread has ended
#define QTX_GROOMER_ATTEMPT_LAST 4
#define QTX_GROOMER_IDLE_WAIT_USEC 20000000ull
#define QTX_GROOMER_DISCARD_REPORT 4000u
#define QTX_GROOMER_VBM_RANGES_MAX 100u
#define QTX_GROOMER_BUFFER_KIB_MAX 16384u

struct qtx_groomer {
    u16 leb;                 // LEB being groomed, 65535 none
    u8 urgent;               // it came from the urgent list
    u32 rate;                // credit rate computed for it
    u32 capacity;            // its data capacity in packets
    i32 error;               // last error seen for it
    qtx_log *log;
    qtx_gc *gc;
    u32 index;
    qtx_state state;         // "qtx_groomer_state", QTX_GRM_*
    nexora_condvar cv;       // "qtx_gtd_cv"
    nexora_spinlock lock;    // "qtx_gtd": everything below
    u8 awake;                // 0 while the thread is in its timed wait
    u32 flags;               // QTX_GROOMER_STOP, QTX_GROOMER_EXITED
    u32 discards;            // LEBs discarded while grooming was disabled or paused
    u32 valid_at_start;
    u32 phase;
    u32 aborting;
    u32 preempted;
    i32 attempt;             // 1, then 3, then 4
    u8 cache_check;          // cache format: clean data of storage units past their reserve is dropped
    u32 max_vbm_ranges;      // 1 to 100
    u32 groom_buffer_kib;
    u32 max_read_packets;
    // LEBs this thread reclaimed without copying anything.
    volatile u64 empty_reclaims;

    // The slot ring. Slots are named by a sequence that only grows; slot k lives at k modulo
    // slot_count. [released, first_free) is in use: assigned, read, parsed or in a write.
    qtx_groomer_slot *slots;
    u8 *data;                // slot_count x packet bytes
    u32 slot_count;
    u32 slot_alloc;          // slots the array and the buffer were made for
    u32 max_write_slots;
    u64 first_free;
    u64 released;
    u64 next_write;          // first slot not yet in a write
    u64 incomplete;          // slot of a packet whose tail the next page holds, ~0 none
    u32 enum_pos;            // next packet of the LEB to look at
    u32 next_page;           // next page of the LEB to read
    u32 page_count;
    u8 read_done;
    i32 read_launch_error;
    // Reads and writes in flight, oldest first, each a ring of its own.
    qtx_groomer_read reads[QTX_GROOMER_READS];
    u32 read_head, read_count;
    qtx_groomer_write writes[QTX_GROOMER_WRITES];
    u32 write_head, write_count;
    // Figures of the copies: packets appended, and of them those the forward map took and those
    // it did not (written or trimmed by the host meanwhile).
    volatile u64 packets_written;
    volatile u64 packets_moved;
    volatile u64 packets_superseded;
    // Clean data packets left out in cache format: their sectors leave the cache.
    volatile u64 packets_dropped;
    volatile u64 writes_issued;
    volatile u64 writes_completed;
    // Called on the groomer thread once a copy is on the media and before the forward map learns
    // of it (tests order host work there); none in service.
    void (*on_copied)(qtx_groomer *g, void *ctx);
    void *on_copied_ctx;
    // The validity-bitmap note the LEB's packets last named (notes.cpp): the LEB being groomed
    // then, the LEB the note is of, and whether a fresh note of it went out in place of a copy.
    u16 vbm_note_groomed;
    u16 vbm_note_leb;
    u8 vbm_note_written;
};

// What the groomer does with a LEB once its attempt ends.
enum qtx_groomer_outcome : u32 {
    QTX_GROOMER_RECLAIM = 1,   // no valid packet left: reclaim it
    QTX_GROOMER_RETRY,         // try again with the next attempt
    QTX_GROOMER_REQUEUE_HEAD,  // preempted by urgent work: back to the head of the normal list
    QTX_GROOMER_RETURN,        // back to NORMAL for a later selection
    QTX_GROOMER_FAILED,        // the last attempt kept valid data after a media error
    QTX_GROOMER_LEAVE,         // the log failed: nothing more is done with it
};
// Decides the outcome from the LEB's state at the end of an attempt. Abandoned LEBs are never
// left in GROOM while the log runs: they are retried, requeued or returned.
QTX_API u32 qtx_groomer_outcome_for(u32 valid_left, bool log_failed, bool preempted, bool aborting, i32 attempt,
                                    i32 error);
QTX_API i32 qtx_groomer_next_attempt(i32 attempt);

// ---- the copy of a LEB's valid packets (ring.cpp, read.cpp, write.cpp) ----
// The ring's memory, made at start and freed at stop: 0 or -ENOMEM.
QTX_API int qtx_groomer_ring_alloc(qtx_groomer *g);
QTX_API void qtx_groomer_ring_free(qtx_groomer *g);
// Per-LEB reset of the ring's fields (LEB 65535: none). Under "qtx_gtd".
QTX_API void qtx_groomer_reset(qtx_groomer *g, u16 leb);
// Copies the active LEB's valid packets forward, one attempt: 0 when every read and write was
// done, else the first error (the LEB then keeps what was not moved).
QTX_API int qtx_groomer_copy(qtx_groomer *g);
// Free slots of the ring. Under "qtx_gtd".
QTX_API u32 qtx_groomer_free_slots(const qtx_groomer *g);
// Reads: enumerate valid packets into free slots and issue their page reads; move the bytes of
// completed reads into their slots, oldest read first, and parse the packets made whole. 0 or
// the error that ends reading for this attempt.
QTX_API int qtx_groomer_fill(qtx_groomer *g);
QTX_API int qtx_groomer_parse(qtx_groomer *g);
QTX_API void qtx_groomer_read_callback(pellark_request *head, qtx_req_list *returned, u64 submit_usec, u16 leb);
// Writes: build and submit appends of parsed slots (all of them when `flush`), record completed
// ones in the forward map. 0 or the error that ends the attempt.
QTX_API int qtx_groomer_build_writes(qtx_groomer *g, bool flush);
QTX_API int qtx_groomer_finish_writes(qtx_groomer *g);
QTX_API void qtx_groomer_write_callback(pellark_request *head, qtx_req_list *returned, u64 submit_usec, u16 leb);
// ---- the store's own packets (notes.cpp) ----
// A region of packets by type (the opcode's high nibble, 0 for any) and LBAs.
#define QTX_GROOM_REGION_JOIN 0x01u     // consecutive LBAs of the region join into one run
#define QTX_GROOM_REGION_SHARE 0x02u    // its runs may share a write with earlier runs
#define QTX_GROOM_REGION_INFLIGHT 0x04u // its runs are checked against host writes in flight
#define QTX_GROOM_REGION_DROP 0x80u     // in cache format its packets may be dropped
struct qtx_groom_region {
    u8 type;
    u8 flags;
    u64 first, end;
};
QTX_API const qtx_groom_region *qtx_groomer_region_of(u8 opcode, u64 lba);
// Whether packet b may follow packet a in one run: the same type, the next LBA, and one region
// that joins its LBAs.
QTX_API bool qtx_groomer_joins(u8 opcode_a, u64 lba_a, u8 opcode_b, u64 lba_b);
// A packet of a validity-bitmap note: true when a current note of the LEB it belongs to is on its
// way in place of the copy (the packet is then left out); false when it is to be copied.
QTX_API bool qtx_groomer_vbm_note_replaced(qtx_groomer *g, u64 lba);

// Host-side hook: packets [first, first + count) of `leb` lost their validity; the slots of the
// ring that hold them and are not yet in a write are marked not to be rewritten. Called by the
// forward map's invalidate callback, under the map's semaphore.
QTX_API void qtx_groomer_skip_superseded(qtx_log *log, u16 leb, u32 first, u32 count);

QTX_API int qtx_groomer_start(qtx_log *log, u32 index);
QTX_API void qtx_groomer_stop(qtx_log *log, u32 index);
QTX_API u32 qtx_groomer_thread_state(qtx_groomer *g);
QTX_API const char *qtx_groomer_state_name(qtx_groomer *g);
QTX_API void qtx_groomer_wait_idle(qtx_groomer *g);
QTX_API void qtx_groomer_wake(qtx_gc *gc);
// Under "qtx_gtd".
QTX_API bool qtx_groomer_has_work(qtx_groomer *g);
QTX_API bool qtx_groomer_should_stop(qtx_groomer *g);

// Info nodes: the internals text and the two tunables' handlers. The setters return 0 when the
// value was stored, -EINVAL when it was refused (logged, the value unchanged).
QTX_API int qtx_groomer_set_max_vbm_ranges(qtx_groomer *g, u32 value);
QTX_API void qtx_groomer_dump_internals(qtx_groomer *g, kqtx_info_data *out);
// The diagnostic dump to the kernel log: the stack, the ring and every pending read and write.
QTX_API void qtx_groomer_dump(qtx_groomer *g);
QTX_API int qtx_groomer_set_buffer_kib(qtx_groomer *g, u32 kib);
QTX_API u32 qtx_groomer_buffer_kib_max(qtx_log *log);
QTX_API u32 qtx_groomer_buffer_kib_min(qtx_log *log);
