// Packet states in their blocks, the digest arithmetic, and the recording, removal and reset of a
// log's states.
#include "store/validity/pstate.h"

#include "agents/destage/destager.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

// qtx_ebcount_leb_digest casts these raw bytes to u64 counters, so the record has to reserve
// exactly 16 x 8 = 128 bytes for them, and the next assertion keeps them on an 8-byte boundary.
static_assert(sizeof(((qtx_leb *)nullptr)->digest) == QTX_EBCOUNT_DIGEST_BYTES, "a LEB's digest");
static_assert(__builtin_offsetof(qtx_leb, digest) % 8 == 0, "a LEB's digest holds u64 counters");
static_assert(sizeof(qtx_ebcount_removed) == QTX_EBCOUNT_REMOVED_DIGESTS * QTX_EBCOUNT_DIGEST_BYTES, "four digests");

namespace {

// Multiplying a 4-bit value by this repeats it in every state of a word without a carry, since no
// product exceeds 15 per state: 7 becomes 0x7777777777777777.
constexpr u64 kNibbles = 0x1111111111111111ull;  // bit 0 of each of the 16 states of a word
constexpr u32 kWordStates = 16;

const char kMsgNotZero[] = QTX_ERR "eb %d,(%d) val %d != 0 (%ld)\n";
const char kMsgNegative[] = QTX_ERR "eb %d,(%d) val %d -ve (%ld)\n";
const char kMsgOutside[] = QTX_ERR "%s: packet states of LEB %u packets %u+%u outside the log\n";

// An odd index selects the high half of the byte: state 5 is bits 4 to 7 of data[2].
inline u32 get(const u8 *data, u32 i) { return (data[i >> 1] >> ((i & 1) * 4)) & 15u; }

// Rewrites the whole byte, so the neighbouring state is read and written back too. Two writers of
// one byte need a common lock, which the callers on a log's blocks take as the LEB's bitmap_lock.
inline void put(u8 *data, u32 i, u32 v) {
    const u32 shift = (i & 1) * 4;
    data[i >> 1] = (u8)((data[i >> 1] & ~(15u << shift)) | ((v & 15u) << shift));
}

// i must be even, or the word would start half a byte early; callers pass multiples of 16. The
// copy through memcpy avoids any alignment or aliasing demand on data.
inline u64 load_word(const u8 *data, u32 i) {
    u64 w;
    __builtin_memcpy(&w, data + (i >> 1), 8);
    return w;
}

inline void store_word(u8 *data, u32 i, u64 w) { __builtin_memcpy(data + (i >> 1), &w, 8); }

// Moves one count for each of the 16 states that differ between two words.
inline void move_word(u64 old, u64 now, u64 *digest) {
    for (u64 diff = old ^ now; diff;) {
        // The lowest differing bit, divided by 4, names the state it belongs to. With old 0x71 and
        // now 0x61 the difference is 0x10, so k is 1, and one count moves from digest[7] to
        // digest[6].
        const u32 k = (u32)__builtin_ctzll(diff) / 4;
        digest[(old >> (4 * k)) & 15u]--;
        digest[(now >> (4 * k)) & 15u]++;
        // Drops all four bits of the state at once, because a state that changed in several bits
        // must still move only one count.
        diff &= ~(0xFull << (4 * k));
    }
}

// Applies a change of every state of a run, a whole word of 16 states where the run covers one
// and a state at a time at its ends; `state_fn` and `word_fn` make the same change.
template <class StateFn, class WordFn>
void change_run(u8 *data, u32 offset, u32 count, u64 *digest, StateFn state_fn, WordFn word_fn) {
    // With offset 14 and count 20, states 14 and 15 go singly, 16 to 31 as one word, and 32 and 33
    // singly again. Unchanged words and states are not written back.
    const u32 end = offset + count;
    for (u32 i = offset; i < end;) {
        if (i % kWordStates == 0 && end - i >= kWordStates) {
            const u64 old = load_word(data, i);
            const u64 now = word_fn(old);
            if (now != old) {
                move_word(old, now, digest);
                store_word(data, i, now);
            }
            i += kWordStates;
            continue;
        }
        const u32 old = get(data, i);
        const u32 now = state_fn(old) & 15u;
        if (now != old) {
            digest[old]--;
            digest[now]++;
            put(data, i, now);
        }
        i++;
    }
}

u32 leb_count(const qtx_log *log) { return log->channel->geom.num_erase_blocks; }


// Packets of a LEB, 0 for a number that names no LEB of the channel.
u32 packets_of(qtx_log *log, u16 leb) { return leb && leb < leb_count(log) ? qtx_log_leb_packets(log, leb) : 0; }

// The LEB and the run must lie inside the channel's LEBs and the LEB's packets: positions come
// from the media, and a packet past its LEB would land in the blocks of the next one.
int check_run(qtx_log *log, u16 leb, u32 packet, u32 count, u32 packets, bool whole_run) {
    // The order matters: packet < packets is tested first, so packets - packet cannot wrap, and
    // comparing count with that remainder avoids the overflow that packet + count could have.
    // Without whole_run only the start must lie in the LEB, for runs that go on into the next one.
    const bool ok = leb < leb_count(log) && leb != 0 && packet < packets && (!whole_run || count <= packets - packet);
    if (ok)
        return 0;
    kqtx_print(kMsgOutside, qtx_log_name(log), leb, packet, count);
    return -ERANGE;
}

// The destager's digest for a removal reason, or none for reasons it does not count.
u64 *removed_digest(qtx_log *log, u32 reason) {
    qtx_ebcount_removed *r = log->removed_digests;
    if (!r)
        return nullptr;
    switch (reason) {
    case QTX_EBCOUNT_RM_OVERWRITE:
        return r->digest[0];
    case QTX_EBCOUNT_RM_DISCARD:
        return r->digest[1];
    case QTX_EBCOUNT_RM_GROOM:
        return r->digest[2];
    case QTX_EBCOUNT_RM_DROP:
    case QTX_EBCOUNT_RM_DESTAGED:
        return r->digest[3];
    default:
        return nullptr;
    }
}

}  // namespace

// Rounds up, so 10000 data packets take 2 blocks. The 0 for a log that is no cache doubles as the
// test by which the functions on a log's states return early.
QTX_API u32 qtx_ebcount_blocks_per_leb(const qtx_log *log) {
    if (!log->format.cache)
        return 0;
    return (log->data_packets + QTX_EBCOUNT_PER_BLOCK - 1) / QTX_EBCOUNT_PER_BLOCK;
}

QTX_API u64 qtx_ebcount_addr(qtx_log *log, u16 leb, u32 chunk) {
    // The blocks of a LEB are consecutive: with 2 blocks per LEB, chunk 1 of LEB 3 is at the base
    // + 7. Widening leb first keeps the product in 64 bits.
    return QTX_MBLK_PSTATES + (u64)leb * qtx_ebcount_blocks_per_leb(log) + chunk;
}

QTX_API int qtx_ebcount_block(qtx_mblk **out, qtx_log *log, u16 leb, u32 chunk, int mode) {
    return qtx_mblk_alloc(out, log, QTX_MBLK_CAT_PSTATE, qtx_ebcount_addr(log, leb, chunk), mode);
}

QTX_API void qtx_ebcount_split_chunk(u32 packet, u32 leb_packets, u32 *count, u32 *offset, u32 *chunk,
                                     u32 *chunk_base) {
    *chunk = packet / QTX_EBCOUNT_PER_BLOCK;
    *offset = packet % QTX_EBCOUNT_PER_BLOCK;
    *chunk_base = *chunk * QTX_EBCOUNT_PER_BLOCK;
    // The last chunk may be partial, and a chunk starting past the LEB's end holds 0 states
    // instead of a wrapped difference. Packet 9000 of 10000 gives chunk 1, offset 808, first
    // packet 8192 and count 1808.
    const u32 left = leb_packets > *chunk_base ? leb_packets - *chunk_base : 0;
    *count = left <= QTX_EBCOUNT_PER_BLOCK ? left : QTX_EBCOUNT_PER_BLOCK;
}

QTX_API u32 qtx_ebcount_nibble_test(const u8 *data, u32 offset, u32 *state, u32 count, u32 mask, int first) {
    mask &= 15u;
    // The state at offset is read before count is looked at, so offset must be valid even for a
    // count of 0.
    const u32 s = get(data, offset) & mask;
    if (first)
        *state = s;
    else if (s != *state)
        return 0;
    const u64 want = (u64)*state * kNibbles, wmask = (u64)mask * kNibbles;
    u32 n = 0;
    while (n < count) {
        const u32 i = offset + n;
        // A word that does not match as a whole is not the end of the run: the loop then walks it
        // state by state to find how many of its leading states still match.
        if (i % kWordStates == 0 && count - n >= kWordStates && (load_word(data, i) & wmask) == want) {
            n += kWordStates;
            continue;
        }
        if ((get(data, i) & mask) != *state)
            break;
        n++;
    }
    return n;
}

QTX_API u32 qtx_ebcount_run_hist(const u8 *data, u32 offset, u32 *state, u32 count, u32 mask, int first,
                                 u64 *digest) {
    const u32 n = qtx_ebcount_nibble_test(data, offset, state, count, mask, first);
    // Counts the unmasked values: with mask 1, states 7 and 3 form one run but go into digest[7]
    // and digest[3].
    for (u32 i = offset; i < offset + n; i++) digest[get(data, i)]++;
    return n;
}

// Overwrites without reading, so the digest only gains count and the old states are not taken out.
// Callers pass a fresh local digest, or account for the old states themselves.
QTX_API void qtx_ebcount_set_run(u8 *data, u32 offset, u32 value, u32 count, u64 *digest) {
    value &= 15u;
    const u64 word = (u64)value * kNibbles;
    const u32 end = offset + count;
    for (u32 i = offset; i < end;) {
        if (i % kWordStates == 0 && end - i >= kWordStates) {
            store_word(data, i, word);
            i += kWordStates;
        } else {
            put(data, i, value);
            i++;
        }
    }
    digest[value] += count;
}

QTX_API void qtx_ebcount_clear_run(u8 *data, u32 offset, u32 count, u64 *digest) {
    qtx_ebcount_clear_bits(data, offset, QTX_EBCOUNT_DIRTY, count, digest);
}

QTX_API void qtx_ebcount_clear_bits(u8 *data, u32 offset, u32 mask, u32 count, u64 *digest) {
    mask &= 15u;
    const u64 wmask = (u64)mask * kNibbles;
    // Both lambdas must clear the same bits. With mask 1, state 7 becomes 6 and one count moves
    // from digest[7] to digest[6]; state 2 stays and moves nothing.
    change_run(data, offset, count, digest, [mask](u32 s) { return s & ~mask; }, [wmask](u64 w) { return w & ~wmask; });
}

QTX_API void qtx_ebcount_promote(u8 *data, u32 offset, u32 count, u64 *digest) {
    // State 1 becomes 5, then 13, and stays there; state 8 becomes 4, because bit 3 is replaced
    // rather than kept. In the word form the shift moves bit 2 to bit 3 of the same state, so
    // nothing spills into the next one.
    change_run(
        data, offset, count, digest, [](u32 s) { return (s & 3u) | ((s & 4u) << 1) | 4u; },
        [](u64 w) { return (w & (3 * kNibbles)) | ((w & (4 * kNibbles)) << 1) | (4 * kNibbles); });
}

QTX_API void qtx_ebcount_hist_add(const u64 *source, u64 *target) {
    for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) target[s] += source[s];
}

// The counters are unsigned and wrap below zero; qtx_ebcount_check_nonneg finds this by reading
// them as signed.
QTX_API void qtx_ebcount_hist_sub(const u64 *source, u64 *target) {
    for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) target[s] -= source[s];
}

QTX_API void qtx_ebcount_hist_clear(void *, void *, u64 *digest) {
    for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) digest[s] = 0;
}

// With mask 1 and value 1 this counts the packets still to be destaged, whatever their age. A
// value with bits outside the mask matches no state.
QTX_API u64 qtx_ebcount_hist_sum(const u64 *digest, u32 mask, u32 value) {
    u64 sum = 0;
    for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++)
        if ((s & mask) == value)
            sum += digest[s];
    return sum;
}

QTX_API int qtx_ebcount_even(void *, u32 state) { return (state & QTX_EBCOUNT_DIRTY) ? 0 : 1; }

QTX_API int qtx_ebcount_check_zero(const u64 *digest, u16 leb, int tag) {
    for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++)
        if (digest[s]) {
            kqtx_print(kMsgNotZero, (int)leb, tag, (int)s, (long)digest[s]);
            return 0;
        }
    return 1;
}

QTX_API int qtx_ebcount_check_nonneg(const u64 *digest, u16 leb, int tag) {
    for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++)
        if ((i64)digest[s] < 0) {
            kqtx_print(kMsgNegative, (int)leb, tag, (int)s, (long)digest[s]);
            return 0;
        }
    return 1;
}

QTX_API int qtx_ebcount_noop(void *) { return 0; }

// Indexes the LEB array unchecked, so leb must have been checked before; changes to the counters
// are made under the LEB's bitmap_lock.
QTX_API u64 *qtx_ebcount_leb_digest(qtx_log *log, u16 leb) {
    return reinterpret_cast<u64 *>(log->lebs[leb].digest);
}

QTX_API int qtx_ebcount_update(qtx_log *log, u16 leb, u32 packet, u32 count, u32 kind) {
    if (kind != QTX_EBCOUNT_KIND_WRITE && kind != QTX_EBCOUNT_KIND_SCAN && kind != QTX_EBCOUNT_KIND_CACHE)
        return 0;
    // The two states differ in the dirty bit: 7 leaves work for the destager, 2 does not.
    const u32 value = kind == QTX_EBCOUNT_KIND_CACHE ? QTX_EBCOUNT_STATE_CACHE : QTX_EBCOUNT_STATE_WRITE;
    return qtx_ebcount_set_states(log, leb, packet, count, value);
}

QTX_API int qtx_ebcount_state_of(qtx_log *log, u16 leb, u32 packet, u32 *state) {
    *state = 0;
    if (!qtx_ebcount_blocks_per_leb(log))
        return 0;
    const u32 packets = packets_of(log, leb);
    if (int rc = check_run(log, leb, packet, 1, packets, true))
        return rc;
    u32 in_chunk, offset, chunk, base;
    qtx_ebcount_split_chunk(packet, packets, &in_chunk, &offset, &chunk, &base);
    qtx_mblk *block = nullptr;
    // A chunk whose states were never recorded holds none but 0.
    if (qtx_ebcount_block(&block, log, leb, chunk, QTX_MBLK_LOOKUP))
        return 0;
    u8 *data = qtx_mblk_get(block);
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&l->bitmap_lock);
    // With a full mask, a count of 1 and first set, this simply reads the state into *state.
    qtx_ebcount_nibble_test(data, offset, state, 1, 0xFu, 1);
    nexora_spin_unlock(&l->bitmap_lock);
    qtx_mblk_release(log, block, &data);
    qtx_mblk_put(log, block);
    return 0;
}

// Adds to the LEB's digest and the log's histogram without subtracting what was there, so the
// packets must no longer be counted, or they count twice. An error part way leaves the chunks
// already done recorded and counted.
QTX_API int qtx_ebcount_set_states(qtx_log *log, u16 leb, u32 packet, u32 count, u32 value) {
    // A log that is no cache keeps no states.
    if (!qtx_ebcount_blocks_per_leb(log))
        return 0;
    value &= 0xFu;
    u32 packets = packets_of(log, leb);
    while (count) {
        // Repeated for each chunk and each LEB, so a LEB number returned by next_leb is checked as
        // well before its blocks are touched.
        if (int rc = check_run(log, leb, packet, count, packets, false))
            return rc;
        u32 in_chunk, offset, chunk, base;
        qtx_ebcount_split_chunk(packet, packets, &in_chunk, &offset, &chunk, &base);
        qtx_mblk *block = nullptr;
        if (int rc = qtx_ebcount_block(&block, log, leb, chunk, QTX_MBLK_GET_OR_CREATE))
            return rc;
        // Stops at the end of the chunk. For packet 8190 and count 10 in a LEB of 10000 packets,
        // the first turn records 2 states in chunk 0 and the second 8 in chunk 1.
        const u32 m = count < in_chunk - offset ? count : in_chunk - offset;
        // Collects this chunk's counts so that they can be added to the log's histogram after the
        // LEB's lock is dropped; the two spin locks are never nested here.
        u64 local[QTX_EBCOUNT_STATES] = {};
        u8 *data = qtx_mblk_get(block);
        qtx_leb *l = &log->lebs[leb];
        if (log->format.cache)
            nexora_spin_lock(&l->bitmap_lock);
        qtx_ebcount_set_run(data, offset, value, m, local);
        qtx_ebcount_hist_add(local, qtx_ebcount_leb_digest(log, leb));
        if (log->format.cache)
            nexora_spin_unlock(&l->bitmap_lock);
        qtx_mblk_mark_dirty(block);
        qtx_mblk_release(log, block, &data);
        nexora_spin_lock(&log->cachebits_lock);
        qtx_ebcount_hist_add(local, log->digest_histogram);
        nexora_spin_unlock(&log->cachebits_lock);
        qtx_mblk_put(log, block);

        count -= m;
        if (!count)
            return 0;
        packet += m;
        if (packet < packets)
            continue;
        // The run goes on at the start of the next LEB of the ring.
        nexora_channel *chan = log->channel;
        if (!chan->client_ops || !chan->client_ops->next_leb)
            return -ENOTTY;
        qtx_log_addr pos{0, leb, 0};
        if (int rc = chan->client_ops->next_leb(chan, &leb, &pos, 0, 0))
            return rc;
        // A number that names no LEB gets 0 packets here, and the check at the top of the loop
        // then ends the run with -ERANGE.
        packet = 0;
        packets = packets_of(log, leb);
    }
    return 0;
}

// Only the digests change, so removing the same packets twice would subtract them twice. The whole
// run is checked before anything is counted, but a cache error at a later chunk leaves the earlier
// ones removed.
QTX_API int qtx_ebcount_remove(qtx_log *log, u16 leb, u32 packet, u32 count, const qtx_ebcount_reason *reason) {
    const u32 why = reason ? reason->reason : QTX_EBCOUNT_RM_OVERWRITE;
    if (why == QTX_EBCOUNT_RM_KEEP_A || why == QTX_EBCOUNT_RM_KEEP_B || count == 0 || !qtx_ebcount_blocks_per_leb(log))
        return 0;
    const u32 packets = packets_of(log, leb);
    if (int rc = check_run(log, leb, packet, count, packets, true))
        return rc;
    qtx_mblk *block = nullptr;
    u32 held_chunk = 0;
    u64 held_seq = 0;
    int rc = 0;
    while (count) {
        u32 in_chunk, offset, chunk, base;
        qtx_ebcount_split_chunk(packet, packets, &in_chunk, &offset, &chunk, &base);
        const u64 seq = log->lebs[leb].sequence;
        // The block is kept between turns and fetched again when the chunk or the LEB's sequence
        // number changes. The old reference is put first and the pointer cleared, so a failed
        // fetch returns with nothing held.
        if (!block || held_chunk != chunk || held_seq != seq) {
            if (block)
                qtx_mblk_put(log, block);
            block = nullptr;
            rc = qtx_ebcount_block(&block, log, leb, chunk, QTX_MBLK_GET_OR_CREATE);
            if (rc)
                return rc;
            held_chunk = chunk;
            held_seq = seq;
        }
        const u32 m = in_chunk - offset < count ? in_chunk - offset : count;
        u64 local[QTX_EBCOUNT_STATES] = {};
        u8 *data = qtx_mblk_get(block);
        // The destager clears states and books them into the LEB's digest under the LEB's lock:
        // the states are read and the digest changed under it here too.
        qtx_leb *l = &log->lebs[leb];
        nexora_spin_lock(&l->bitmap_lock);
        // Splits the chunk into runs of equal dirty bit. States 7, 3, 2, 2 give a dirty run of 2,
        // noted to the destager, and a clean run of 2. A run holds at least its own first state,
        // so the loop always advances.
        for (u32 done = 0; done < m;) {
            u32 state = 0;
            const u32 run = qtx_ebcount_run_hist(data, offset + done, &state, m - done, QTX_EBCOUNT_DIRTY, 1, local);
            // The range is given in packets of the LEB, hence base, and the call runs with the
            // LEB's spin lock held. Packets removed as destaged are not noted again.
            if ((state & QTX_EBCOUNT_DIRTY) && why != QTX_EBCOUNT_RM_DESTAGED)
                qtx_destage_note_range(log, leb, base + offset + done, run);
            done += run;
        }
        qtx_ebcount_hist_sub(local, qtx_ebcount_leb_digest(log, leb));
        nexora_spin_unlock(&l->bitmap_lock);
        qtx_mblk_release(log, block, &data);
        nexora_spin_lock(&log->cachebits_lock);
        if (u64 *d = removed_digest(log, why))
            qtx_ebcount_hist_add(local, d);
        if (why == QTX_EBCOUNT_RM_OVERWRITE && reason && reason->extra)
            qtx_ebcount_hist_add(local, reason->extra);
        // Done for every reason that gets this far, including those with no removal digest, so
        // that the log's histogram stays the sum of the LEBs' digests.
        qtx_ebcount_hist_sub(local, log->digest_histogram);
        nexora_spin_unlock(&log->cachebits_lock);
        count -= m;
        packet += m;
    }
    if (block)
        qtx_mblk_put(log, block);
    return 0;
}

// Works on the state blocks alone and leaves the LEB's digest and the log's histogram as they are.
// It stops at the first error, with earlier blocks already reset.
QTX_API int qtx_ebcount_reset_leb(qtx_log *log, u16 leb) {
    const u32 blocks = qtx_ebcount_blocks_per_leb(log);
    if (!blocks)
        return 0;
    if (leb >= leb_count(log))
        return -ERANGE;
    for (u32 c = 0; c < blocks; c++) {
        const u64 address = qtx_ebcount_addr(log, leb, c);
        if (qtx_leb_is_unusable(log->channel, leb)) {
            const int rc = qtx_mblk_evict_key(log, address);
            // A block that is not in the cache needs no eviction, so -ENOENT counts as success
            // here.
            if (rc && rc != -ENOENT)
                return rc;
        } else if (const int rc = qtx_mblk_clear(log, QTX_MBLK_CAT_PSTATE, address)) {
            return rc;
        }
    }
    return 0;
}
