// The validity bitmap: its figures and regions, bit updates along the ring with the valid counts,
// the per-LEB reset, and the LEB information records.
#include "store/validity/vbm.h"

#include "channel/media/bank_cache.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "store/map/mblk.h"
#include "store/validity/bitarray.h"
#include "store/validity/pstate.h"

// Keeps a valid bit per packet and a valid count per LEB in step, and carries the counts over a
// checkpoint in fixed-size records. Init derives the figures that the other functions use to turn
// a LEB and packet into a bit or block address, so it comes before the bitmap is created. Updates
// let the sparse array check and change the bits first and move the atomic count after that. Save
// and load find a record through the same address function. In cache format a per-LEB spin lock
// keeps bit updates and record copies apart.
static_assert(QTX_LEB_INFO_CACHE_BYTES - QTX_LEB_INFO_BYTES == sizeof(((qtx_leb *)nullptr)->digest),
              "the digest closes a cache-format record");

namespace {

const char kMsgBadPosition[] = QTX_ERR "%s: position %lu names no packet of the log\n";
const char kMsgBadMagic[] = QTX_ERR "%s: LEB %u information record has magic 0x%08x\n";
const char kMsgNoRecord[] = QTX_ERR "%s: no information block for LEB %u\n";

// Rounds up, with b above 0: 40000 packets in blocks of 32768 bits give (40000 + 32767) / 32768 =
// 2.
u64 div_up(u64 a, u64 b) { return (a + b - 1) / b; }

// Cut to 16 bits like the LEB numbers it is compared with, so the number 65535, which stands for
// no LEB, is never below it.
u32 channel_lebs(const qtx_log *log) { return log->channel->geom.num_erase_blocks & 0xFFFFu; }


// Packets of a LEB, 0 for a number that names no LEB of the log, so that the array's check
// refuses every packet of it.
u32 packets_of(qtx_log *log, u16 leb) { return qtx_leb_is_valid(log, leb) ? qtx_log_leb_packets(log, leb) : 0; }

qtx_leb_info_record *record_at(u8 *data, u32 offset) { return reinterpret_cast<qtx_leb_info_record *>(data + offset); }

void fill_record(qtx_vbm *vbm, u16 leb, u8 *data, u32 offset) {
    qtx_log *log = vbm->log;
    qtx_leb *l = &log->lebs[leb];
    qtx_leb_info_record *r = record_at(data, offset);
    // Clearing first leaves the erase count, times and read counts at 0 for a LEB without an
    // EB-info entry.
    kqtx_memset(r, 0, QTX_LEB_INFO_BYTES);
    r->magic = QTX_LEB_INFO_MAGIC;
    // One load serves both fields: with a second load a concurrent update could leave valid_max
    // below valid. A count of 90 with 120 at close is stored as valid 90 and valid_max 120.
    const u32 valid = __atomic_load_n(&l->valid, __ATOMIC_SEQ_CST);
    r->valid_max = valid > l->valid_at_close ? valid : l->valid_at_close;
    r->valid = valid;
    if (const qtx_eb_info *ei = qtx_chan_eb_info(log->channel, leb)) {
        r->erase_count = ei->erase_count;
        r->header_time = ei->write_time;
        r->word_a = ei->word_a;
        for (u32 b = 0; b < QTX_LEB_INFO_BANKS; b++)
            r->read_count[b] = __atomic_load_n(&ei->read_count[b], __ATOMIC_RELAXED);
    }
    r->note_pos = l->note_pos;
    r->vbm_note_pos = l->vbm_note.persisted_pos;
    if (log->format.cache)
        kqtx_memcpy(data + offset + QTX_LEB_INFO_BYTES, l->digest, sizeof l->digest);
}

void restore_record(qtx_vbm *vbm, u16 leb, const u8 *data, u32 offset) {
    qtx_log *log = vbm->log;
    qtx_leb *l = &log->lebs[leb];
    const qtx_leb_info_record *r = reinterpret_cast<const qtx_leb_info_record *>(data + offset);
    l->note_pos = r->note_pos;
    __atomic_store_n(&l->valid, r->valid, __ATOMIC_SEQ_CST);
    // The count at close comes back as the larger of the two saved counts, not as the exact value
    // it had.
    l->valid_at_close = r->valid_max;
    if (qtx_eb_info *ei = qtx_chan_eb_info(log->channel, leb)) {
        ei->erase_count = r->erase_count;
        ei->write_time = r->header_time;
        ei->word_a = r->word_a;
        // Added, not stored, so reads counted before the load are kept: 5 here and 100 in the
        // record give 105.
        for (u32 b = 0; b < QTX_LEB_INFO_BANKS; b++)
            __atomic_add_fetch(&ei->read_count[b], r->read_count[b], __ATOMIC_SEQ_CST);
        qtx_bank_cache_event0(log->channel, leb);
    }
    // Equal positions mean that no note of this LEB is being prepared.
    l->vbm_note.persisted_pos = l->vbm_note.prepared_pos = r->vbm_note_pos;
    if (log->format.cache) {
        kqtx_memcpy(l->digest, data + offset + QTX_LEB_INFO_BYTES, sizeof l->digest);
        // The histogram belongs to the whole log, so the LEB's own bitmap lock, held by the
        // caller, does not guard it. The digest must be copied in before it is counted.
        nexora_spin_lock(&log->cachebits_lock);
        qtx_ebcount_hist_add(qtx_ebcount_leb_digest(log, leb), log->digest_histogram);
        nexora_spin_unlock(&log->cachebits_lock);
    }
}

}  // namespace

// With 40000 data packets a LEB gets 2 bitmap blocks and a stride of 65536 bits. In cache format
// it also gets 5 state blocks, and its 200-byte records lie 20 to a block.
QTX_API int qtx_vbm_init(qtx_vbm *vbm, qtx_log *log, u16 first_leb, u16 leb_count) {
    kqtx_memset(vbm, 0, sizeof *vbm);
    vbm->first_leb = first_leb;
    vbm->leb_count = leb_count;
    const u64 d = log->data_packets;
    vbm->blocks_per_leb = (u32)div_up(d, QTX_VBM_BLOCK_BITS);
    vbm->bit_stride = (u64)vbm->blocks_per_leb * QTX_VBM_BLOCK_BITS;
    vbm->cache_blocks_per_leb = log->format.cache ? (u32)div_up(d, QTX_VBM_CACHE_BITS_PER_BLOCK) : 0;
    vbm->record_bytes = log->format.cache ? QTX_LEB_INFO_CACHE_BYTES : QTX_LEB_INFO_BYTES;
    vbm->records_per_block = QTX_MBLK_BYTES / vbm->record_bytes;
    const u32 s = log->sizes.sector_size;
    // The bitmap's sectors plus two: one for the note's header and one address left unused between
    // notes. Two blocks with 4096-byte sectors give 2 + 2 = 4. A sector size of 0 gives 0, which
    // turns notes off.
    vbm->note_packets = s ? (u32)div_up((u64)vbm->blocks_per_leb * QTX_VBM_BLOCK_BYTES, s) + 2 : 0;

    // Widened before the addition so that the end, which is exclusive, cannot wrap at 16 bits.
    const u64 first = first_leb, end = (u64)first_leb + leb_count;
    const u32 option = log->channel->mem.preallocated ? QTX_VBM_REGION_OPTION_PREALLOC : QTX_VBM_REGION_OPTION;
    int rc = 0;
    // The regions take inclusive last blocks, so with no LEBs `end - 1` would fall before the
    // first block, or wrap when first_leb is 0.
    if (leb_count) {
        rc = qtx_mblk_prealloc(log, QTX_VBM_REGION_RECORDS, first / vbm->records_per_block,
                               (end - 1) / vbm->records_per_block, QTX_MBLK_LEB_RECORDS, 0);
        if (!rc && vbm->blocks_per_leb)
            rc = qtx_mblk_prealloc(log, QTX_VBM_REGION_BITMAP, first * vbm->blocks_per_leb,
                                   end * vbm->blocks_per_leb - 1, QTX_MBLK_VBM_LEAVES, option);
        if (!rc && vbm->cache_blocks_per_leb)
            rc = qtx_mblk_prealloc(log, QTX_VBM_REGION_CACHE_BITS, first * vbm->cache_blocks_per_leb,
                                   end * vbm->cache_blocks_per_leb - 1, QTX_MBLK_PSTATES, option);
    }
    if (rc)
        return rc;
    vbm->log = log;
    return 0;
}

QTX_API int qtx_vbm_destroy(qtx_vbm *) { return 0; }

QTX_API int qtx_vbm_create_bitmap(qtx_log *log) {
    if (!log->vbm)
        return -EINVAL;
    // The array spans the channel's LEBs from 0, not just this vbm's range, because bits are
    // indexed by the absolute LEB number.
    return qtx_sparse_bitmap_create(&log->valid_bits, (u64)channel_lebs(log) * log->vbm->bit_stride,
                                    QTX_MBLK_GET_OR_CREATE, 0, log, QTX_MBLK_CAT_VBM, QTX_MBLK_VBM_LEAVES);
}

QTX_API int qtx_vbm_position_split(qtx_log *log, qtx_log_position pos, u16 *leb, u32 *packet) {
    // The order matters: the base test keeps the subtraction from wrapping, and the stride test
    // keeps the division from a zero divisor. The quotient is compared at full width, before it is
    // narrowed to a LEB number.
    if (pos < QTX_LOG_POSITION_BASE || !log->stride ||
        (pos - QTX_LOG_POSITION_BASE) / log->stride >= channel_lebs(log)) {
        kqtx_print(kMsgBadPosition, qtx_log_name(log), (unsigned long)pos);
        return -ERANGE;
    }
    *leb = qtx_log_position_leb(log, pos);
    *packet = qtx_log_position_packet(log, pos);
    return 0;
}

// Each turn handles the part of the run that fits in the current LEB. With 1000 packets per LEB,
// 30 bits from packet 990 become 10 here and 20 from packet 0 of the next LEB. LEBs finished
// before a failing part keep their changes.
QTX_API int qtx_vbm_update(qtx_log *log, int mode, u16 leb, u32 packet, u32 n) {
    qtx_vbm *vbm = log->vbm;
    qtx_sparse_bitmap *bits = log->valid_bits;
    if (!vbm || !bits)
        return -EINVAL;
    const u32 value = mode == QTX_VBM_SET ? 1u : 0u;
    while (n) {
        const u32 c = packets_of(log, leb);
        // A packet at or past its LEB's end would put a run of nothing on this LEB and the rest
        // on the next: it names no packet at all.
        const u32 m = packet < c ? (c - packet <= n ? c - packet : n) : 1;
        // A LEB number outside the channel gets no pointer and no lock. The array then refuses the
        // run, so the count below is not reached with a null pointer.
        qtx_leb *l = leb < channel_lebs(log) ? &log->lebs[leb] : nullptr;
        const bool lock = l && log->format.cache;
        if (lock)
            nexora_spin_lock(&l->bitmap_lock);
        const int rc = qtx_sparse_bitmap_assign_leb_run(bits, vbm->bit_stride, leb, packet, m, c, value);
        if (lock)
            nexora_spin_unlock(&l->bitmap_lock);
        if (rc)
            return rc;
        // The count moves by the length of the part, not by the number of bits that flipped, so
        // callers must pass packets whose state really changes.
        if (value)
            __atomic_add_fetch(&l->valid, m, __ATOMIC_SEQ_CST);
        else
            __atomic_sub_fetch(&l->valid, m, __ATOMIC_SEQ_CST);
        n -= m;
        // Leaving here keeps a run that ends on a LEB's last packet from stepping to the next LEB.
        if (!n)
            break;
        if (qtx_log_next_leb(log->channel, &leb, nullptr))
            break;
        packet = 0;
    }
    return 0;
}

QTX_API int qtx_vbm_set_bits(qtx_log *log, u16 leb, u32 packet, u32 n) {
    return qtx_vbm_update(log, QTX_VBM_SET, leb, packet, n);
}

QTX_API int qtx_vbm_clear_bits(qtx_log *log, u16 leb, u32 packet, u32 n) {
    return qtx_vbm_update(log, QTX_VBM_CLEAR, leb, packet, n);
}

QTX_API int qtx_vbm_test_bit(qtx_log *log, u16 leb, u32 packet) {
    if (!log->vbm || !log->valid_bits)
        return -EINVAL;
    return qtx_sparse_bitmap_test_leb(log->valid_bits, log->vbm->bit_stride, leb, packet, packets_of(log, leb));
}

QTX_API int qtx_vbm_add_valid_run(qtx_log *log, u16 leb, u32 packet, u32 n) {
    if (!log->vbm || !log->valid_bits)
        return -EINVAL;
    const u32 c = packets_of(log, leb);
    // The run is not split, so it must fit in this LEB. The check also comes before the LEB's
    // array entry is touched below.
    if (int rc = qtx_sparse_bitmap_assign_leb_run(log->valid_bits, log->vbm->bit_stride, leb, packet, n, c, 1))
        return rc;
    __atomic_add_fetch(&log->lebs[leb].valid, n, __ATOMIC_SEQ_CST);
    return 0;
}

QTX_API u32 qtx_vbm_find_run(qtx_log *log, u16 leb, u32 *packet, u32 end, u32 max) {
    if (!log->vbm || !log->valid_bits)
        return 0;
    const u32 c = packets_of(log, leb);
    // A LEB that is none of the log's has 0 packets, which makes end 0 and ends the search at the
    // next test.
    if (end > c)
        end = c;
    if (*packet >= end)
        return 0;
    u64 first = 0;
    if (qtx_sparse_bitmap_leb_bit(log->valid_bits, log->vbm->bit_stride, leb, *packet, end - *packet, c, &first))
        return 0;
    // The result is a distance from the start, and one that reaches the window's length means no
    // valid packet. With packets 3 to 7 valid, a search from 0 with end 6 and max 10 skips 3 and
    // returns a run of 3.
    const u64 skip = qtx_sparse_bitmap_find_next(log->valid_bits, first, end - *packet);
    if (skip >= end - *packet)
        return 0;
    *packet += (u32)skip;
    // The packet found is known to be valid, so a limit of 1 needs no further look at the bits.
    if (max < 2)
        return max;
    const u32 room = end - *packet;
    const u32 limit = room < max ? room : max;
    return (u32)qtx_sparse_bitmap_run_length(log->valid_bits, first + skip, limit);
}

QTX_API int qtx_vbm_word_ptr(qtx_log *log, u16 leb, u32 k, u32 **pointer) {
    if (!log->vbm || !log->valid_bits)
        return -EINVAL;
    const qtx_vbm *vbm = log->vbm;
    // With a stride of 65536, block 1 of LEB 3 starts at bit 196608 + 32768 = 229376. It must also
    // lie inside the array as created.
    const u64 bit = (u64)leb * vbm->bit_stride + (u64)k * QTX_VBM_BLOCK_BITS;
    if (k >= vbm->blocks_per_leb || leb >= channel_lebs(log) || bit >= qtx_sparse_bitmap_bits(log->valid_bits))
        return -ERANGE;
    return qtx_sparse_bitmap_word(log->valid_bits, bit, pointer);
}

// Touches the bits alone. The valid count is the caller's to reset.
QTX_API int qtx_vbm_drop_leb_blocks(qtx_log *log, u16 leb) {
    const u32 k = log->vbm->blocks_per_leb;
    for (u32 i = 0; i < k; i++)
        if (int rc = qtx_mblk_clear(log, QTX_MBLK_CAT_VBM, QTX_MBLK_VBM_LEAVES + (u64)leb * k + i))
            return rc;
    return 0;
}

QTX_API int qtx_vbm_reset_leb(qtx_vbm *vbm, u16 leb) {
    qtx_log *log = vbm->log;
    if (leb >= channel_lebs(log))
        return -ERANGE;
    qtx_leb *l = &log->lebs[leb];
    // The counts and the digest are cleared before the steps that can fail, so they are gone even
    // when an error is returned.
    __atomic_store_n(&l->valid, 0u, __ATOMIC_SEQ_CST);
    l->valid_at_close = 0;
    nexora_spin_lock(&log->cachebits_lock);
    kqtx_memset(l->digest, 0, sizeof l->digest);
    nexora_spin_unlock(&log->cachebits_lock);
    // Before the attach scan builds the array there are no bits to forget.
    if (log->valid_bits)
        if (int rc = qtx_vbm_drop_leb_blocks(log, leb))
            return rc;
    // A LEB whose states were never recorded has none to zero.
    if (log->format.cache) {
        const int rc = qtx_ebcount_reset_leb(log, leb);
        return rc == -ENOENT ? 0 : rc;
    }
    return 0;
}

QTX_API int qtx_vbm_reset_hook(qtx_vbm *) { return 0; }

QTX_API int qtx_vbm_reset_all(qtx_vbm *vbm) {
    if (int rc = qtx_vbm_reset_hook(vbm))
        return rc;
    int first_error = 0;
    // A failing LEB does not stop the loop: the rest are still reset, and the first error is the
    // one reported.
    for (u32 i = 0; i < vbm->leb_count; i++) {
        const int rc = qtx_vbm_reset_leb(vbm, (u16)(vbm->first_leb + i));
        if (rc && !first_error)
            first_error = rc;
    }
    return first_error;
}

// Uses the absolute LEB number. With 200-byte records, 20 to a block, LEB 45 lies in block 2 at
// offset 5 x 200 = 1000.
QTX_API int qtx_vbm_leb_info_addr(qtx_vbm *vbm, u16 leb, u64 *address, u32 *offset) {
    *address = QTX_MBLK_LEB_RECORDS + leb / vbm->records_per_block;
    *offset = (leb % vbm->records_per_block) * vbm->record_bytes;
    return 0;
}

QTX_API int qtx_vbm_save_leb_info(qtx_vbm *vbm) {
    qtx_log *log = vbm->log;
    for (u32 i = 0; i < vbm->leb_count; i++) {
        const u16 leb = (u16)(vbm->first_leb + i);
        u64 address = 0;
        u32 offset = 0;
        qtx_vbm_leb_info_addr(vbm, leb, &address, &offset);
        qtx_mblk *block = nullptr;
        // Leaving here keeps the records already written for earlier LEBs.
        if (qtx_mblk_alloc(&block, log, QTX_MBLK_CAT_BY_ADDRESS, address, QTX_MBLK_GET_OR_CREATE))
            return 1;
        u8 *data = qtx_mblk_get(block);
        qtx_leb *l = &log->lebs[leb];
        if (log->format.cache)
            nexora_spin_lock(&l->bitmap_lock);
        // Neighbouring LEBs share the block, so just this LEB's bytes may be written.
        fill_record(vbm, leb, data, offset);
        qtx_mblk_mark_dirty(block);
        qtx_mblk_release(log, block, &data);
        qtx_mblk_put(log, block);
        if (log->format.cache)
            nexora_spin_unlock(&l->bitmap_lock);
    }
    return 0;
}

QTX_API int qtx_vbm_load_leb_info(qtx_vbm *vbm) {
    qtx_log *log = vbm->log;
    // Every record is checked before any is taken in: a load that fails leaves every LEB as it
    // was, so the rescan that follows starts from nothing restored.
    for (int pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < vbm->leb_count; i++) {
            const u16 leb = (u16)(vbm->first_leb + i);
            u64 address = 0;
            u32 offset = 0;
            qtx_vbm_leb_info_addr(vbm, leb, &address, &offset);
            qtx_mblk *block = nullptr;
            // Looks up without creating: a new block would hold no record to restore.
            if (qtx_mblk_alloc(&block, log, QTX_MBLK_CAT_BY_ADDRESS, address, QTX_MBLK_LOOKUP)) {
                kqtx_print(kMsgNoRecord, qtx_log_name(log), (unsigned)leb);
                return 1;
            }
            u8 *data = qtx_mblk_get(block);
            const u32 magic = record_at(data, offset)->magic;
            int rc = 0;
            if (magic != QTX_LEB_INFO_MAGIC) {
                kqtx_print(kMsgBadMagic, qtx_log_name(log), (unsigned)leb, magic);
                rc = -EIO;
            } else if (pass == 1) {
                qtx_leb *l = &log->lebs[leb];
                if (log->format.cache)
                    nexora_spin_lock(&l->bitmap_lock);
                restore_record(vbm, leb, data, offset);
                if (log->format.cache)
                    nexora_spin_unlock(&l->bitmap_lock);
            }
            // The block is given back before the error is returned, so a bad record leaves no
            // reference behind.
            qtx_mblk_release(log, block, &data);
            qtx_mblk_put(log, block);
            if (rc)
                return rc;
        }
    }
    return 0;
}
