// The log of an attached block device: an append-only ring of logical erase blocks (LEBs) on one
// channel, the per-LEB records, the EB header page every LEB opens with, the ring and the erased
// list, and packet positions in log order.
//
// A LEB holds, from offset 0, its EB header area (H bytes: one header write unit with the EB header
// chunk, then the header record), then entries back to back: packets of P bytes (the packet header
// and one sector), fillers and the log's own records. Data packets per LEB (D) is what a LEB of the
// full geometry holds after its header area and one LEB summary record (L85).
//
// Fields that belong to mechanisms built elsewhere in the store are pointers to their own records,
// or small groups marked with the mechanism they serve; their owners fill them.
#pragma once
#include "channel/builders.h"
#include "channel/record.h"
#include "channel/types.h"
#include "devkit/state.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "host/types.h"
#include "store/log/inflight.h"

struct nexora_channel;
struct kqtx_sgl;
struct qtx_device;  // the block device that owns the log
struct qtx_log;
struct qtx_leb;

// Mechanisms of the store with records of their own.
struct qtx_vbm;              // validity bitmap
struct qtx_gc;               // garbage-collection state and the groomer
struct qtx_destager;         // destager (cache format)
struct qtx_defrag;           // read defragmenter
struct qtx_scanner;          // scanner
struct qtx_scan_selector;    // scan selector
struct qtx_mblk_cache;       // metadata block cache
struct qtx_atomic_pool;      // atomic-write contexts
struct qtx_atomic_note;      // a torn atomic write's note kept for recovery
struct qtx_rsort;            // attach-time reverse sort
struct qtx_rmap;             // attach-time reverse map
struct qtx_sparse_bitmap;    // sparse bit array of the valid bits

// ---- packet positions ----

// A packet's place in log order: LEB x (D + 1) + packet + 16. Values below 16 are no positions.
typedef u64 qtx_log_position;
#define QTX_LOG_POSITION_BASE 16ull
#define QTX_LOG_POSITION_NONE (~0ull)

// ---- sequence numbers ----

// LEBs opened one after another get sequence numbers this far apart. Everything that opens a LEB
// (the running log's append switch, and format when it writes its LEBs one after another) takes
// the next number from qtx_leb_seq_after, and every successor check compares against it, so a
// freshly formatted log passes the same checks as a running one.
#define QTX_LEB_SEQ_STEP 64ull
// The sequence number of the first LEB a format opens.
#define QTX_LEB_SEQ_FIRST 0ull
static inline u64 qtx_leb_seq_after(u64 seq) { return seq + QTX_LEB_SEQ_STEP; }

// ---- the format a log was made with ----

// Copied into the log at init and carried in every EB header. The attach scan counts corrupt EBs in
// the last word; as a log-info entry (qtx_log_info) the first entry counts unreadable headers there.
struct qtx_log_format {
    u8 fast_rescan;       // fast-rescan level
    u8 cache;             // nonzero: the device is a cache
    u8 sparse;
    u16 log_id;           // always 1; 0 marks a free log-info entry
    u32 format_seq;       // grows with every format
    qtx_uuid volume_id;
    u32 sector_size;      // S in bytes; 0: the channel's default
    u64 capacity;         // sectors
    u32 format_word;      // copied into every header
    u8 persistent_trim;
    u8 atomic_writes;
    u32 corrupt_count;
};
static_assert(sizeof(qtx_log_format) == 56, "format record");
static_assert(__builtin_offsetof(qtx_log_format, log_id) == 4 && __builtin_offsetof(qtx_log_format, volume_id) == 12 &&
                  __builtin_offsetof(qtx_log_format, capacity) == 32 &&
                  __builtin_offsetof(qtx_log_format, persistent_trim) == 44 &&
                  __builtin_offsetof(qtx_log_format, corrupt_count) == 48,
              "format record layout");

// What the EB headers of a channel say about the logs on it, one entry per log id.
typedef qtx_log_format qtx_log_info;

// ---- the device's hooks ----

#define QTX_LOG_FAIL_MBLK_ALLOC 3  // a metadata block could not be allocated
#define QTX_LOG_FAIL_META_WRITE 7  // a metadata write of the store failed
#define QTX_LOG_FAIL_CHANNEL_BAD 9 // the channel went bad

// Any slot may be empty.
struct qtx_log_callbacks {
    void (*failed)(qtx_log *log, int reason, u64 a, u64 b);
    void (*stopped)(qtx_log *log);
    void (*reserve_low)(qtx_log *log);
    void (*reserve_restored)(qtx_log *log);
};

// ---- size figures ----

// From the channel geometry: X the header write unit (the EB header chunk, one ECC chunk of data),
// h the packet header, Y the LEB size, S the sector size.
struct qtx_log_sizes {
    u32 header_bytes;     // H = X + X x ceil(16584 / X)
    u32 summary_bytes;    // L85 = P x ceil(10016 / P): one LEB summary record
    u32 sector_size;      // S
    u32 packet_size;      // P = S + h
    u32 header_bytes2;    // H again
    u32 summary_bytes2;   // L85 again
    u32 mblk_bytes;       // 4096: one metadata block
    u32 mblk_entry_bytes; // 4096 + h: a metadata block entry in the log
};
static_assert(sizeof(qtx_log_sizes) == 32, "eight figures");

#define QTX_EB_HEADER_RECORD_BYTES 16584u
#define QTX_LEB_SUMMARY_MIN_BYTES 10016u
#define QTX_LOG_MBLK_BYTES 4096u

// ---- flags word (atomic bit operations) ----
#define QTX_LOG_FLAG_RESERVE_LOW_BIT 1u  // erased space is down to what a checkpoint needs
#define QTX_LOG_FLAG_POWERCUT_BIT 5u     // the last scan found the stream ended by a power cut
#define QTX_LOG_FLAG_RESERVE_LOW (1u << QTX_LOG_FLAG_RESERVE_LOW_BIT)
#define QTX_LOG_FLAG_POWERCUT (1u << QTX_LOG_FLAG_POWERCUT_BIT)

// ---- the LEB record ----

// A read held while its LEB is being recovered: the read path embeds this in its own context and
// is resumed with the status once the hold ends.
struct qtx_held_read {
    host_list link;
    void (*resume)(qtx_held_read *held, int status);
};

// An unfinished atomic write's byte range in the LEB, and the matching packet indexes; the scan
// steps over it. All zero when there is none.
struct qtx_leb_skip {
    u32 start_offset;
    u32 end_offset;
    u32 start_packet;
    u32 end_packet;
};

// The LEB's validity-bitmap note: positions are (sequence mod 2^40) x 2^24 + packet.
struct qtx_leb_vbm_note {
    u64 persisted_pos;    // of the newest completed note
    u64 prepared_pos;     // of a note being written, else the persisted one
    qtx_log_addr at;      // where the note is; LEB 65535: none
    host_list link;       // in the log's note list
};

struct qtx_leb {
    u64 sequence;
    u32 version;                  // header format version
    qtx_state proc_state;         // "qtx_leb_process_state", QTX_LEB_PROC_*
    qtx_state func_state;         // "qtx_leb_functional_state", QTX_LEB_FUNC_*
    u16 next;                     // the same links serve the ring and the erased list
    u16 prev;
    volatile u32 in_use;          // reads in flight and pending note writes
    nexora_spinlock bitmap_lock;  // "bitmap_data_lock": the LEB's bits in cache format
    nexora_spinlock freeze_lock;  // "freeze_data_lock": the held reads
    host_list gc_link;            // on one gc work list at a time, under "qtx_eb_maintainence"
    u32 groom_reason;             // why it was queued for grooming (QTX_GROOM_REASON_*), 0 none
    host_list held_reads;         // of qtx_held_read
    qtx_log_position note_pos;    // newest LEB note, all ones until one is written
    volatile u32 valid;           // valid packets
    u32 valid_at_close;           // valid packets when it stopped being the append LEB
    u8 digest[128];               // cache format
    u8 hold_reads;
    u32 format_seq;               // of its header
    qtx_leb_skip skip;
    qtx_leb_vbm_note vbm_note;
};

// ---- the log record ----

// The validity-bitmap note writer's state.
struct qtx_log_vbm_writer {
    u16 cursor_leb;     // 65535 none
    u32 cursor_index;   // its ring index
    u32 per_pass;       // notes per pass
    u64 target;         // target position
    host_list notes;    // registered LEBs, ascending by persisted position
    host_list free_reqs;
    u8 reqs_ready;
    struct qtx_vbm_note_slot *slots;  // the writer's notes in flight, QTX_VBM_NOTE_SLOTS of them
    volatile u32 pending;             // notes submitted and not yet completed
};

#define QTX_LOG_NAME_BYTES 32u
#define QTX_LOG_DIGEST_BUCKETS 16u

struct qtx_log {
    nexora_channel *channel;
    qtx_device *device;
    const qtx_log_callbacks *callbacks;
    volatile u32 flags;              // QTX_LOG_FLAG_*
    qtx_state state;                 // "qtx_log_state", QTX_LOG_*
    char name[QTX_LOG_NAME_BYTES];
    qtx_log_format format;

    qtx_note_ctx note;               // the channel and (H, L85), (S, P) for note writers
    qtx_log_sizes sizes;

    u16 first_leb;                   // the log's LEB range on its channel
    u16 leb_count;

    u32 ring_count;                  // LEBs in the ring
    u64 ring_packets;                // sum of their capacities
    u16 head;                        // oldest LEB, 65535 none
    u16 tail;                        // append LEB, 65535 none
    u32 erased_count;
    u64 erased_packets;
    u16 erased_head;
    u16 erased_tail;

    qtx_log_vbm_writer vbm_writer;

    u64 groomed_bytes;
    u32 reclaimed_count;
    u64 reclaimed_bytes;
    u16 groom_leb;                   // the groomer's active LEB, 65535 none
    u32 wear_warned;

    // In packets.
    u64 warn_threshold;
    u64 reduced_write_threshold;
    u64 readonly_threshold;

    u16 reclaim_leb;                 // LEB under reclaim, 65535 none; written into each header built

    qtx_vbm *vbm;

    nexora_spinlock leb_lock;        // "qtx_leb": ring, erased list, counters, sequences, links
    qtx_leb *lebs;                   // indexed by LEB number, all channel LEBs

    u32 data_packets;                // D
    u32 stride;                      // D + 1
    qtx_log_position last_position;  // D - 1 + (D + 1) x last LEB + 16

    nexora_spinlock cachebits_lock;  // "cachebits": the per-LEB digests
    u64 digest_histogram[QTX_LOG_DIGEST_BUCKETS];

    qtx_gc *gc;
    qtx_destager *destager;
    qtx_defrag *defrag;
    qtx_scanner *scanner;
    qtx_scan_selector *scan_selector;

    qtx_inflight inflight;           // LBA ranges in flight, sized at init

    nexora_condvar leb_avail;        // "qtx_leb_avail_cv": a LEB joined the erased list

    u8 *page_buf;                    // raw reads of EB headers and notes
    u32 page_buf_bytes;
    kqtx_sgl *sgl;

    nexora_spinlock eb_maint_lock;   // "qtx_eb_maintainence"

    // What the attach scans report through the progress operation.
    u32 progress_count;
    u32 progress_target;

    u16 last_mblk_leb;               // LEB of the newest metadata block

    qtx_mblk_cache *mblk;
    qtx_atomic_pool *atomic;
    qtx_atomic_note *kept_atomic_note;
    qtx_rsort *rsort;
    qtx_rmap *rmap;
    qtx_sparse_bitmap *valid_bits;
    u8 rmap_active;
    u8 rsort_active;

    // Log order: order[i] the LEB at ring position i, order_index[L] the ring position of LEB L.
    u16 *order;
    u16 *order_index;
    u32 order_entries;               // entries of each array

    void *vbm_pad_page;              // one zeroed page
    u64 vbm_pad_pfn;

    // Calls of the failure path under way. The device's failure hooks may start a detach that
    // frees the log; that detach waits until none is left, and the failure path touches the log
    // no more once it has counted itself out.
    volatile u32 failing;

    // Metadata block writes submitted and not yet completed: their completions use the log, so
    // a detach waits until none is left before it frees it.
    volatile u32 mblk_writes;

    // Packet states (cache format): the digests of what removals took, one per removal reason;
    // kept for the destager, allocated before it starts.
    struct qtx_ebcount_removed *removed_digests;
};

// ---- log and LEBs ----

QTX_API int qtx_leb_array_alloc(nexora_channel *chan, qtx_leb **array);
QTX_API void qtx_leb_array_free(nexora_channel *chan, qtx_leb **array);

QTX_API int qtx_log_init(qtx_log *log, const char *name, nexora_channel *chan, qtx_leb *lebs,
                         const qtx_log_format *format, qtx_device *device);
QTX_API void qtx_log_destroy(qtx_log *log);
QTX_API void qtx_log_set_callbacks(qtx_log *log, const qtx_log_callbacks *table);
QTX_API int qtx_log_fail(qtx_log *log, int reason, u64 a, u64 b);
QTX_API void qtx_log_print_geometry(const void *old_geom, const void *new_geom, const char *dev_name,
                                    const char *text);

// The size figures of a sector size (0: the channel default) on a channel; format uses them too.
QTX_API void qtx_log_compute_sizes(nexora_channel *chan, u32 sector_size, qtx_log_sizes *out);
// Data packets a LEB of the full geometry holds with these figures: (Y - H - L85) / P.
QTX_API u32 qtx_log_data_packets(nexora_channel *chan, const qtx_log_sizes *sizes);

QTX_API u32 qtx_log_free_lebs(qtx_log *log);
QTX_API u32 qtx_log_used_lebs(qtx_log *log);
QTX_API void qtx_log_leb_counts(qtx_log *log, u32 *usable, u32 *in_use, u32 *ring);
QTX_API u64 qtx_log_leb_capacity(qtx_log *log, u16 leb);
QTX_API u64 qtx_log_scaled_capacity(qtx_log *log);
QTX_API u64 qtx_log_reserve_lebs(nexora_channel *chan, u32 sector_size);
QTX_API void qtx_log_check_reserve(qtx_log *log);

QTX_API bool qtx_leb_is_valid(qtx_log *log, u16 leb);

// The name the log's messages give its device. The block device record is not built yet, so its
// pipeline's name stands in for it ("zpn??" for a log without a channel).
static inline const char *qtx_log_dev_name(const qtx_log *log) {
    const char *n = log->channel ? qtx_chan_name(log->channel) : nullptr;
    return n && *n ? n : "zpn??";
}
// The log's own name in messages, "zpn??" before it has one.
static inline const char *qtx_log_name(const qtx_log *log) { return log->name[0] ? log->name : "zpn??"; }
QTX_API int qtx_leb_func_transition(qtx_leb *leb, qtx_log *log, u32 new_state, int count, ...);
QTX_API bool qtx_leb_is_successor(qtx_log *log, u16 a, u16 b);
// Forces a LEB's functional or processing state, with a broadcast.
QTX_API void qtx_leb_set_func_state(qtx_leb *leb, u32 state);
QTX_API void qtx_leb_set_proc_state(qtx_leb *leb, u32 state);
QTX_API u32 qtx_leb_func_state(const qtx_leb *leb);
QTX_API u32 qtx_leb_proc_state(const qtx_leb *leb);

// The client operations the log registers on its channel; each reaches the log through the
// channel's client pointer.
extern "C" const qtx_client_ops qtx_log_client_ops;
QTX_API qtx_log *qtx_chan_log(nexora_channel *chan);
QTX_API int qtx_log_next_leb(nexora_channel *chan, u16 *leb, u32 *header_bytes);
QTX_API int qtx_log_op_next_leb(nexora_channel *chan, u16 *leb, qtx_log_addr *pos, u32 span, u32 left);
QTX_API int qtx_log_op_request_scan(nexora_channel *chan, u16 leb, u32 bank, u16 sub_leb);
QTX_API int qtx_log_op_leb_action(nexora_channel *chan, u16 leb, int hold);
QTX_API void qtx_log_op_event(nexora_channel *chan, int severe, int reason);
QTX_API void qtx_log_op_channel_bad(nexora_channel *chan, u64 now_usec);
QTX_API int qtx_log_op_progress(nexora_channel *chan, int *percent);
QTX_API void qtx_log_op_flush_vbm(nexora_channel *chan);

// ---- EB header page ----

// The header record at offset X of a LEB's header area; little-endian, bytes not named are zero.
#define QTX_EB_OPENER 0x84u
#define QTX_EB_ERASED_BYTE 0xFFu
#define QTX_EB_FILLER_BYTE 0xFAu
#define QTX_EB_HEADER_VERSION 1280u
#define QTX_EB_HEADER_VERSION_MIN 5u
#define QTX_EB_HEADER_VERSION_MAX 1535u
#define QTX_EB_NVDATA_MIN_VERSION 4u
#define QTX_EB_LEB_FIELD_BIAS 0x20000u  // the LEB field is LEB - bias: the opener's note address
#define QTX_EB_SHORT 0x1u               // in the kind byte
#define QTX_EB_FEATURE_TRIM 0x1u
#define QTX_EB_FEATURE_ATOMIC 0x2u
#define QTX_EB_FORMAT_CACHE 0x1u
#define QTX_EB_FORMAT_SPARSE 0x4u
#define QTX_EB_FORMAT_GUARD 0x2u  // an unfinished format's guard header: never a log
#define QTX_EB_NVDATA_BYTES 16028u
#define QTX_EB_MAP_BYTES 64u

struct qtx_eb_header_record {
    u8 type;               // QTX_EB_OPENER; erased EBs read 0xFF
    u8 addr_48;            // 0xFF
    u16 addr_32;           // 0xFFFF
    u32 leb_field;         // LEB - 0x20000 (mod 2^32)
    u8 one_8;              // 1
    u8 kind;               // 2, QTX_EB_SHORT for a short EB
    u16 version;
    u32 header_bytes;      // H
    u32 erase_count;
    u32 time;              // wall-clock seconds when built
    u32 reclaim_leb;       // LEB under reclaim then, 65535 none
    u8 map[QTX_EB_MAP_BYTES];  // bytes 4 to 67 of the EB's LEB-map image record
    u8 zero_92[12];
    u8 one_104;            // 1
    u8 fast_rescan;
    u16 features;          // QTX_EB_FEATURE_*
    u32 format_seq;
    qtx_uuid volume_id;
    u32 sector_size;
    u32 summary_bytes;     // L85
    u64 capacity;
    u32 format_word;
    u8 zero_148[20];
    u8 one_168;            // 1
    u8 format_bits;        // QTX_EB_FORMAT_*
    u16 log_id;
    u32 zero_172;
    u64 sequence;
    u8 zero_184[16];
    u8 nvdata[QTX_EB_NVDATA_BYTES];
    u8 zero_tail[356];
};
static_assert(sizeof(qtx_eb_header_record) == QTX_EB_HEADER_RECORD_BYTES, "header record");
static_assert(__builtin_offsetof(qtx_eb_header_record, leb_field) == 4 &&
                  __builtin_offsetof(qtx_eb_header_record, version) == 10 &&
                  __builtin_offsetof(qtx_eb_header_record, erase_count) == 16 &&
                  __builtin_offsetof(qtx_eb_header_record, reclaim_leb) == 24 &&
                  __builtin_offsetof(qtx_eb_header_record, map) == 28 &&
                  __builtin_offsetof(qtx_eb_header_record, one_104) == 104 &&
                  __builtin_offsetof(qtx_eb_header_record, features) == 106 &&
                  __builtin_offsetof(qtx_eb_header_record, format_seq) == 108 &&
                  __builtin_offsetof(qtx_eb_header_record, volume_id) == 112 &&
                  __builtin_offsetof(qtx_eb_header_record, sector_size) == 128 &&
                  __builtin_offsetof(qtx_eb_header_record, summary_bytes) == 132 &&
                  __builtin_offsetof(qtx_eb_header_record, capacity) == 136 &&
                  __builtin_offsetof(qtx_eb_header_record, format_word) == 144 &&
                  __builtin_offsetof(qtx_eb_header_record, one_168) == 168 &&
                  __builtin_offsetof(qtx_eb_header_record, log_id) == 170 &&
                  __builtin_offsetof(qtx_eb_header_record, sequence) == 176 &&
                  __builtin_offsetof(qtx_eb_header_record, nvdata) == 200,
              "header record offsets");

// The header write unit X of a channel: the area's first unit holds the EB header chunk.
QTX_API u32 qtx_eb_header_unit(nexora_channel *chan);
// Fills H bytes of the buffer and points *record at the record inside it: 0, or the chunk
// encoder's error.
QTX_API int qtx_eb_header_build(nexora_channel *chan, void *buffer, u16 leb, const qtx_log_sizes *sizes,
                                qtx_eb_header_record **record);
// Fills what the log knows of a built record: the format's fields, the LEB's sequence number and
// the LEB under reclaim. Every writer of headers (the append switch, format) fills them here.
QTX_API void qtx_eb_header_set_format(qtx_eb_header_record *record, const qtx_log_format *format, u64 sequence,
                                      u16 reclaim_leb);
// Reads the header area of a LEB into a buffer of the channel's page-buffer size and points
// *record at the record: 0, -1024 (unreadable) or the read's error.
QTX_API int qtx_eb_header_read(nexora_channel *chan, void *buffer, u16 leb, qtx_eb_header_record **record,
                               int raw);
// The LEB number an opener record names.
static inline u16 qtx_eb_header_leb(const qtx_eb_header_record *r) {
    return (u16)(r->leb_field + QTX_EB_LEB_FIELD_BIAS);
}

// ---- ring and erased list ----

QTX_API int qtx_log_read_eb_headers(nexora_channel *chan, qtx_leb *lebs, qtx_log_info *table, u32 n, int raw);
QTX_API void qtx_log_info_fill(qtx_log_info *entry, const qtx_eb_header_record *record);
QTX_API int qtx_log_attach_relink(qtx_log *log);
QTX_API int qtx_relink_leb_headers(qtx_log *log, int quiet);
QTX_API int qtx_log_attach_link(qtx_log *log);
QTX_API int qtx_link_erased_lebs(qtx_log *log);
QTX_API void qtx_log_link_erased_leb(qtx_log *log, u16 leb);
QTX_API u16 qtx_log_alloc_erased_leb(qtx_log *log);
QTX_API int qtx_log_switch_append_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes);
QTX_API int qtx_log_unlink_leb(qtx_log *log, u16 leb);
QTX_API int qtx_log_check_meta_seq(qtx_log *log, u16 start, u16 end, u64 expected);
QTX_API void qtx_log_restore_append_point(qtx_log *log, qtx_log_addr addr);

QTX_API void qtx_leb_hold_reads(qtx_log *log, u16 leb);
QTX_API void qtx_leb_release_hold(qtx_log *log, u16 leb);
QTX_API void qtx_log_release_all_held_reads(qtx_log *log, int status);
QTX_API void qtx_leb_release_held_reads(qtx_leb *leb, int status);
// Holds a read of the LEB when its hold-reads flag is set: true when it was put on the list.
QTX_API bool qtx_leb_hold_read(qtx_leb *leb, qtx_held_read *held);

// ---- log order and positions ----

QTX_API void qtx_log_order_init(qtx_note_ctx *note, nexora_channel *chan, const qtx_log_sizes *sizes);
static inline qtx_log_position qtx_log_position_make(const qtx_log *log, u16 leb, u32 packet) {
    return (u64)leb * log->stride + packet + QTX_LOG_POSITION_BASE;
}
static inline u16 qtx_log_position_leb(const qtx_log *log, qtx_log_position pos) {
    return (u16)((pos - QTX_LOG_POSITION_BASE) / log->stride);
}
static inline u32 qtx_log_position_packet(const qtx_log *log, qtx_log_position pos) {
    return (u32)((pos - QTX_LOG_POSITION_BASE) % log->stride);
}
// Packets of a LEB as positions count them (no cache-format overhead).
QTX_API u32 qtx_log_leb_packets(qtx_log *log, u16 leb);
QTX_API qtx_log_position qtx_log_position_advance(qtx_log *log, qtx_log_position pos, u64 n);
QTX_API int qtx_log_order_build(qtx_log *log);
QTX_API void qtx_log_order_set(qtx_log *log, u16 leb, u32 position);
QTX_API u32 qtx_log_order_find_seq(qtx_log *log, u64 sequence, u64 *found);
QTX_API void qtx_log_order_free(qtx_log *log);
QTX_API void qtx_leb_dump_contents(qtx_log *log, u16 leb);
// Which LBAs of [lba, lba + length) the forward map places in a LEB: each such range goes to the
// context's callback (a nonzero result ends the walk with it). Window 0 is the LEB's whole
// packet range; with `windows` above 1, window 1 is also searched: the last `windows` packets of
// the LEB's successor in the ring. 0, -EINVAL for a LEB outside the log or a log without a map,
// or the walk's first failure.
struct qtx_leb_ranges_ctx {
    qtx_log *log;
    u16 leb;
    int (*on_range)(u64 lba, u64 count, qtx_leb_ranges_ctx *ctx);
    void *arg;
};
QTX_API int qtx_leb_collect_ranges(qtx_log *log, u16 leb, u64 lba, u64 length, u32 windows, qtx_leb_ranges_ctx *ctx);
// The listing's callback: one line per range.
QTX_API int qtx_leb_print_range(u64 lba, u64 count, qtx_leb_ranges_ctx *ctx);
