// Packet states and erase-block digests of a log formatted as a cache. Every data packet carries a
// 4-bit state besides its valid bit: bit 0 says its data has still to be destaged, bits 2 and 3
// age it. The states of a LEB are kept in metadata blocks of the log's cache, 8192 a block (two
// a byte, the even packet in the low half), and summed up in the LEB's digest: one u64 counter
// per state value, counting the LEB's packets in that state. The log keeps the sum of all digests
// and, for the destager, the digests of what removals took, by removal reason.
#pragma once
#include "devkit/types.h"
#include "host/types.h"

struct qtx_log;
struct qtx_mblk;

#define QTX_EBCOUNT_PER_BLOCK 8192u
#define QTX_EBCOUNT_STATES 16u
#define QTX_EBCOUNT_DIGEST_BYTES (QTX_EBCOUNT_STATES * 8u)

// State bits.
#define QTX_EBCOUNT_DIRTY 0x1u   // the destager has still to handle the data
#define QTX_EBCOUNT_AGE_LOW 0x4u
#define QTX_EBCOUNT_AGE_HIGH 0x8u

// What recording writes: kinds 0 and 7 (a write, the attach scan) and kind 9 (a cache-layer
// write); kinds 4 and 6 and all others record nothing.
#define QTX_EBCOUNT_KIND_WRITE 0u
#define QTX_EBCOUNT_KIND_SCAN 7u
#define QTX_EBCOUNT_KIND_CACHE 9u
#define QTX_EBCOUNT_STATE_WRITE 7u
#define QTX_EBCOUNT_STATE_CACHE 2u

// Removal reasons: 1 discard; 0, 2, 3 and 12 other removals the destager counts (3 and 12 share
// a digest, and 12 notes nothing to the destager); 4 and 6 leave the states alone; others (such as
// 8, the attach scan) remove without counting.
#define QTX_EBCOUNT_RM_OVERWRITE 0u
#define QTX_EBCOUNT_RM_DISCARD 1u
#define QTX_EBCOUNT_RM_GROOM 2u
#define QTX_EBCOUNT_RM_DROP 3u
#define QTX_EBCOUNT_RM_KEEP_A 4u
#define QTX_EBCOUNT_RM_KEEP_B 6u
#define QTX_EBCOUNT_RM_SCAN 8u
#define QTX_EBCOUNT_RM_DESTAGED 12u

// The invalidate argument that reaches a removal: its reason and an optional further digest that
// reason-0 removals are also counted into.
struct qtx_ebcount_reason {
    u32 reason;
    u64 *extra;
};

// The destager's digests of removed packets: [0] reason 0, [1] reason 1, [2] reason 2, [3]
// reasons 3 and 12.
#define QTX_EBCOUNT_REMOVED_DIGESTS 4u
struct qtx_ebcount_removed {
    u64 digest[QTX_EBCOUNT_REMOVED_DIGESTS][QTX_EBCOUNT_STATES];
};

// State blocks per LEB: ceil(D / 8192) in cache format, else 0 (and nothing here is called).
QTX_API u32 qtx_ebcount_blocks_per_leb(const qtx_log *log);
QTX_API u64 qtx_ebcount_addr(qtx_log *log, u16 leb, u32 chunk);
QTX_API int qtx_ebcount_block(qtx_mblk **out, qtx_log *log, u16 leb, u32 chunk, int mode);
// The chunk of a packet, its offset there, the chunk's first packet and the states the chunk holds.
QTX_API void qtx_ebcount_split_chunk(u32 packet, u32 leb_packets, u32 *count, u32 *offset, u32 *chunk,
                                     u32 *chunk_base);

// ---- states inside one block's data ----
// The run of states from offset, at most count, whose masked value equals *state (taken from the
// first state when `first` is set; otherwise 0 when the first state differs).
QTX_API u32 qtx_ebcount_nibble_test(const u8 *data, u32 offset, u32 *state, u32 count, u32 mask, int first);
// The same, counting every state of the run into the digest by its full value.
QTX_API u32 qtx_ebcount_run_hist(const u8 *data, u32 offset, u32 *state, u32 count, u32 mask, int first,
                                 u64 *digest);
QTX_API void qtx_ebcount_set_run(u8 *data, u32 offset, u32 value, u32 count, u64 *digest);
// In-place changes; each state that changes moves one count from its old to its new value.
QTX_API void qtx_ebcount_clear_run(u8 *data, u32 offset, u32 count, u64 *digest);
QTX_API void qtx_ebcount_clear_bits(u8 *data, u32 offset, u32 mask, u32 count, u64 *digest);
// Ages each state: bit 3 takes bit 2, bit 2 is set.
QTX_API void qtx_ebcount_promote(u8 *data, u32 offset, u32 count, u64 *digest);

// ---- digests ----
QTX_API void qtx_ebcount_hist_add(const u64 *source, u64 *target);
QTX_API void qtx_ebcount_hist_sub(const u64 *source, u64 *target);
QTX_API void qtx_ebcount_hist_clear(void *, void *, u64 *digest);
// The counters of the states s with (s & mask) == value.
QTX_API u64 qtx_ebcount_hist_sum(const u64 *digest, u32 mask, u32 value);
QTX_API int qtx_ebcount_even(void *, u32 state);
// 1 when every counter is 0 (non-negative); else the first failing counter is logged and 0.
QTX_API int qtx_ebcount_check_zero(const u64 *digest, u16 leb, int tag);
QTX_API int qtx_ebcount_check_nonneg(const u64 *digest, u16 leb, int tag);
QTX_API int qtx_ebcount_noop(void *);
// The LEB's digest inside its record.
QTX_API u64 *qtx_ebcount_leb_digest(qtx_log *log, u16 leb);

// ---- a log's states ----
// Records the state of a kind for n packets from a packet of a LEB, going on at packet 0 of the
// next ring LEBs. 0, the cache's error, -ENOTTY without a next-LEB operation, or -ERANGE for a
// LEB or packet outside the log's LEBs (nothing of that LEB is recorded).
QTX_API int qtx_ebcount_update(qtx_log *log, u16 leb, u32 packet, u32 count, u32 kind);
// Records `value` as the state of n packets, as qtx_ebcount_update records its kind's state.
QTX_API int qtx_ebcount_set_states(qtx_log *log, u16 leb, u32 packet, u32 count, u32 value);
// The state of one packet (0 for one never recorded): 0, or -ERANGE for a packet outside the LEB.
QTX_API int qtx_ebcount_state_of(qtx_log *log, u16 leb, u32 packet, u32 *state);
// Takes the states of n packets of one LEB out of the digests (the states themselves stay until
// the LEB is reset). 0, the cache's error, or -ERANGE for a run outside the LEB.
QTX_API int qtx_ebcount_remove(qtx_log *log, u16 leb, u32 packet, u32 count, const qtx_ebcount_reason *reason);
// Zeroes (or, for an EB no longer usable, evicts) the LEB's state blocks: 0, -EBUSY, -ENOENT.
QTX_API int qtx_ebcount_reset_leb(qtx_log *log, u16 leb);
