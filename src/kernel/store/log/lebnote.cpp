// The LEB notes: erase notes and LEB-ready notes, and the tracking of each LEB's newest
// LEB-ready note.
#include "store/log/lebnote.h"

#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/util.h"
#include "store/log/entries.h"
#include "store/validity/vbm.h"

static_assert(sizeof(((qtx_lebmap_record *)nullptr)->chip_mask) == QTX_ERASE_NOTE_MAP_BYTES,
              "an erase note carries the chip masks of the map record");
static_assert(QTX_ERASE_NOTE_MAP_OFFSET + QTX_ERASE_NOTE_MAP_BYTES <= QTX_LEB_NOTE_BYTES, "erase note layout");

namespace {

void put_u32(u8 *p, u32 v) {
    for (u32 i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

// The packet header's address bytes of a note.
void put_note_address(u8 *n, u64 a) {
    n[0] = QTX_LOG_ENTRY_NOTE;
    n[1] = (u8)(a >> 48);
    n[2] = (u8)(a >> 32);
    n[3] = (u8)(a >> 40);
    put_u32(n + 4, (u32)a);
}

}  // namespace

QTX_API void qtx_leb_ready_note_fill(nexora_channel *chan, u16 leb, int erased_again, u8 *n) {
    kqtx_memset(n, 0, QTX_LEB_NOTE_BYTES);
    put_note_address(n, QTX_NOTE_LEB_READY_BASE + leb);
    const qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    if (ei) {
        put_u32(n + QTX_LEB_NOTE_COUNT_OFFSET, ei->erase_count + (erased_again ? 1u : 0u));
        put_u32(n + QTX_LEB_NOTE_TIME_OFFSET, ei->write_time);
    }
    const qtx_lebmap_record *m = qtx_lebmap_get_record(chan, leb);
    if (m)
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            put_u32(n + QTX_LEB_NOTE_BANKS_OFFSET + 8 * b, m->usable_mask[b]);
            put_u32(n + QTX_LEB_NOTE_BANKS_OFFSET + 8 * b + 4, m->usable_mask[b]);
        }
}

QTX_API int qtx_leb_write_ready_note(const qtx_note_ctx *note, u16 leb, int erased_again, u32 options) {
    u8 n[QTX_LEB_NOTE_BYTES];
    qtx_leb_ready_note_fill(note->chan, leb, erased_again, n);
    qtx_log_addr at{};
    const int rc = qtx_ll_append_note(note, n, sizeof n, options, &at, nullptr);
    if (rc)
        return rc;
    nexora_channel *chan = note->chan;
    if (chan->client_kind != QTX_CLIENT_KIND_DEVICE)
        return 0;
    qtx_log *log = qtx_chan_log(chan);
    if (!log || at.offset < log->sizes.header_bytes || !log->sizes.packet_size)
        return 0;
    return qtx_leb_note_track(log, leb, at.leb, (at.offset - log->sizes.header_bytes) / log->sizes.packet_size,
                              QTX_LEB_READY_NOTES_VALID);
}

QTX_API void qtx_leb_erase_note_fill(nexora_channel *chan, u16 leb, int started, u8 *n) {
    kqtx_memset(n, 0, QTX_LEB_NOTE_BYTES);
    put_note_address(n, QTX_NOTE_ERASE_BASE);
    n[QTX_ERASE_NOTE_PHASE_OFFSET] = started ? (u8)QTX_ERASE_NOTE_STARTED : 0;
    n[QTX_ERASE_NOTE_LEB_OFFSET] = (u8)leb;
    n[QTX_ERASE_NOTE_LEB_OFFSET + 1] = (u8)(leb >> 8);
    if (const qtx_eb_info *ei = qtx_chan_eb_info(chan, leb)) {
        put_u32(n + QTX_ERASE_NOTE_COUNT_OFFSET, ei->erase_count);
        put_u32(n + QTX_ERASE_NOTE_TIME_OFFSET, ei->write_time);
    }
    if (started)
        if (const qtx_lebmap_record *m = qtx_lebmap_get_record(chan, leb))
            kqtx_memcpy(n + QTX_ERASE_NOTE_MAP_OFFSET, m->chip_mask, QTX_ERASE_NOTE_MAP_BYTES);
}

QTX_API int qtx_leb_erase_note_write(const qtx_note_ctx *note, u16 leb, int started, u32 options) {
    u8 n[QTX_LEB_NOTE_BYTES];
    qtx_leb_erase_note_fill(note->chan, leb, started, n);
    return qtx_ll_append_note(note, n, sizeof n, options, nullptr, nullptr);
}

QTX_API int qtx_leb_note_track(qtx_log *log, u16 leb, u16 note_leb, u32 packet, int set) {
    const u32 lebs = log->channel->geom.num_erase_blocks & 0xFFFFu;
    if (leb >= lebs || !qtx_leb_is_valid(log, note_leb) || packet >= qtx_log_leb_packets(log, note_leb))
        return -ERANGE;
    qtx_leb *l = &log->lebs[leb];
    const qtx_log_position pos = qtx_log_position_make(log, note_leb, packet);
    // The groomer's reclaim and the attach scan write it; a checkpoint may read it meanwhile.
    const qtx_log_position old = __atomic_load_n(&l->note_pos, __ATOMIC_SEQ_CST);
    if (set) {
        // The same note met again (a rescan after a checkpoint's records were loaded) keeps one
        // bit and one count.
        if (qtx_vbm_test_bit(log, note_leb, packet) != 1)
            if (int rc = qtx_vbm_set_bits(log, note_leb, packet, 1))
                return rc;
        if (old == pos)
            return 0;
        // An earlier note's position may come from the media (a checkpoint's record): it is
        // checked before its bit is touched, and a bit already clear stays as it is, so that the
        // LEB's valid count never loses a packet it does not hold.
        u16 old_leb = 0;
        u32 old_packet = 0;
        if (old != QTX_LOG_POSITION_NONE && old >= QTX_LOG_POSITION_BASE &&
            qtx_vbm_position_split(log, old, &old_leb, &old_packet) == 0 &&
            qtx_leb_is_valid(log, old_leb) && old_packet < qtx_log_leb_packets(log, old_leb) &&
            qtx_vbm_test_bit(log, old_leb, old_packet) == 1)
            if (int rc = qtx_vbm_clear_bits(log, old_leb, old_packet, 1))
                return rc;
    }
    __atomic_store_n(&l->note_pos, pos, __ATOMIC_SEQ_CST);
    return 0;
}
