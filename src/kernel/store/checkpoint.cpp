// The metadata checkpoint's writer and loader.
#include "store/checkpoint.h"

#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/log/log.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/validity/vbm.h"

namespace {

// Saves a device's cached metadata blocks into its log and loads them back at attach. The writer
// has the VBM and the forward map save their state first, then appends a header, the cached blocks
// and an end record. The loader starts from that end record, checks it against the ring, and runs
// a log scan whose callbacks fill the block cache; the map and the VBM are attached to the blocks
// after that. Both directions share the little-endian record layout, and a load that fails returns
// an error so that the attach can scan the log instead.
const char kMsgInconsistent[] = QTX_ERR "%s: metadata is not in a consistent state -- refusing to checkpoint.\n";
const char kMsgWriting[] = QTX_INF "%s: Writing metadata starting at EB %d (%d free %d used)...\n";
const char kMsgWriteFailed[] = QTX_ERR "%s: checkpoint write failed. (%d)  Reattach will require log scan\n";
const char kMsgStartEb[] = QTX_INF "%s: Invalid start eb: %d\n";
const char kMsgFound[] = QTX_INF "%s: Found metadata in EBs %d-%d, loading...\n";
const char kMsgScanFailed[] = QTX_INF "%s: Metadata scan log returned error %d\n";
const char kMsgNoBlock[] = QTX_ERR "%s: failed to get appropriate block: %d block: %lu\n";
const char kMsgVersion[] = QTX_INF "%s: Unable to use metadata version %x, %x. Rebuilding.\n";
const char kMsgTrimNote[] = QTX_INF "%s: found trim note in metadata\n";
const char kMsgStartNote[] = QTX_INF "%s: found checkpoint note in metadata log\n";
const char kMsgDataPacket[] = QTX_INF "%s: found data packet in metadata log\n";

// Stores byte by byte, low byte first, so the records depend neither on the host's byte order nor
// on alignment.
void put_u16(u8 *p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
void put_u32(u8 *p, u32 v) {
    for (u32 i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}
void put_u64(u8 *p, u64 v) {
    for (u32 i = 0; i < 8; i++)
        p[i] = (u8)(v >> (8 * i));
}
u16 get_u16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
// Each byte is widened to u32 before its shift. As a plain int, a top byte of 0x80 or more shifted
// by 24 would run into the sign bit.
u32 get_u32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u64 get_u64(const u8 *p) { return (u64)get_u32(p) | (u64)get_u32(p + 4) << 32; }

// Byte 0 the type, bytes 1 to 7 the 56-bit address as every packet header carries it.
void put_header(u8 *r, u8 type, u64 address) {
    r[0] = type;
    // The top address byte comes first and the rest is little-endian. For 0xFFFFFFFFFBC000 byte 1
    // is FF, bytes 2 and 3 are FF FF, and bytes 4 to 7 are 00 C0 FB FF.
    r[1] = (u8)(address >> 48);
    put_u16(r + 2, (u16)(address >> 32));
    put_u32(r + 4, (u32)address);
}

// Fits qtx_mblk_write to the callback that qtx_mblk_for_each takes; the context and the last
// argument are not needed.
int write_block(qtx_log *log, qtx_mblk *block, void *, int) { return qtx_mblk_write(log, block); }

qtx_log *log_of(qtx_log_scan_cursor *cursor) { return cursor->reader->log; }

void set_log_state(qtx_log *log, u32 state) {
    qtx_state *s = &log->state;
    nexora_spin_lock_irqsave(&s->lock);
    // Waiters are woken only on a real change. Storing and broadcasting under the lock keeps a
    // waiter that checks the state under it from missing the wakeup.
    if (s->state != state) {
        __atomic_store_n(&s->state, state, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&s->cv);
    }
    nexora_spin_unlock_irqrestore(&s->lock);
}

// Runs steps 2 to 10, step 1 being the caller's check. An error before step 9 returns without an
// end record, so nothing marks the partial checkpoint as complete.
int write_steps(qtx_device *dev) {
    qtx_log *log = &dev->log;
    nexora_channel *chan = log->channel;
    const char *name = qtx_log_dev_name(log);
    // 2.
    u8 start[QTX_LOG_CKPT_START_BYTES] = {};
    put_header(start, QTX_LOG_ENTRY_CKPT_START, QTX_CKPT_START_ADDRESS);
    put_u32(start + QTX_CKPT_TIME_OFFSET, (u32)kqtx_get_seconds());
    qtx_log_addr at = qtx_log_addr_make(QTX_LEB_NONE, 0);
    int rc = qtx_ll_append_note(&log->note, start, sizeof start, 0, &at, nullptr);
    if (rc)
        return rc;
    // The LEB that took the start note is kept for the end record and tells the next step which
    // append point to move on from.
    const u16 note_leb = at.leb;
    // 3.
    u16 start_eb = QTX_LEB_NONE;
    // Moving on here separates the start note from the rest. The loader scans from the beginning
    // of the start EB and refuses a start note, so the note must stay in the LEB before it.
    rc = qtx_ll_advance_append_point(chan, &log->note.geom, note_leb, &start_eb);
    if (rc)
        return rc;
    // Checked before step 9 uses it as an index into the LEB records.
    if (!qtx_leb_is_valid(log, start_eb))
        return -EIO;
    // 4.
    kqtx_print(kMsgWriting, name, (int)start_eb, (int)log->erased_count, (int)qtx_log_free_lebs(log));
    // 5. A block that cannot be had fails the log already; the checkpoint would miss its records.
    if (qtx_vbm_save_leb_info(log->vbm))
        return -ENOMEM;
    // 6.
    if (dev->mdtree) {
        // The saves come before the blocks are written in step 8. Blocks changed after that would
        // be missing from the checkpoint or stale in it.
        rc = qtx_mdtree_save(dev->mdtree);
        if (rc)
            return rc;
    }
    // 7.
    u8 header[QTX_LOG_CKPT_HEADER_BYTES] = {};
    put_header(header, QTX_LOG_ENTRY_CKPT_HEADER, QTX_CKPT_HEADER_ADDRESS);
    put_u32(header + QTX_CKPT_VERSION_OFFSET, QTX_CKPT_VERSION);
    // The header goes ahead of the blocks, so the loader can refuse a foreign version before it
    // takes in any block.
    rc = qtx_ll_append_note(&log->note, header, sizeof header, 0, nullptr, nullptr);
    if (rc)
        return rc;
    // 8.
    rc = qtx_mblk_for_each(log, write_block, nullptr);
    if (rc)
        return rc;
    // 9.
    nexora_spin_lock(&log->leb_lock);
    // The sequence number ties the end record to this use of the start EB. The loader hands it to
    // qtx_log_check_meta_seq before it trusts the LEBs.
    const u64 seq = log->lebs[start_eb].sequence;
    nexora_spin_unlock(&log->leb_lock);
    u8 end[QTX_LOG_CKPT_END_BYTES] = {};
    put_header(end, QTX_LOG_ENTRY_CKPT_END, QTX_CKPT_END_ADDRESS);
    put_u16(end + QTX_CKPT_END_START_OFFSET, start_eb);
    put_u16(end + QTX_CKPT_END_NOTE_OFFSET, note_leb);
    put_u64(end + QTX_CKPT_END_SEQ_OFFSET, seq);
    // Reset because `at` still names the note LEB. An append that fails without setting it then
    // leaves nothing to close.
    at = qtx_log_addr_make(QTX_LEB_NONE, 0);
    // The error is not returned at once, because the LEB the end went into still has to be closed.
    rc = qtx_ll_append_note(&log->note, end, sizeof end, 0, &at, nullptr);
    // 10. The LEB the end went into is closed, which programs its last page; a checkpoint longer
    // than one LEB no longer ends in its start EB.
    if (at.leb != QTX_LEB_NONE)
        qtx_ll_close_append_point(chan, &log->note.geom, at.leb, nullptr);
    return rc;
}

}  // namespace

QTX_API int qtx_checkpoint_write(qtx_device *dev) {
    qtx_log *log = &dev->log;
    const char *name = qtx_log_dev_name(log);
    // 1.
    if (dev->mdtree && qtx_mdtree_error(dev->mdtree)) {
        // Refused before anything is appended, so the log is left as it was. A device without a
        // forward map skips this check.
        kqtx_print(kMsgInconsistent, name);
        return -EINVAL;
    }
    const int rc = write_steps(dev);
    if (rc)
        kqtx_print(kMsgWriteFailed, name, rc);
    return rc;
}

QTX_API int qtx_checkpoint_load(qtx_device *dev, qtx_logf *reader, const void *end_record, u16 end_leb) {
    qtx_log *log = &dev->log;
    nexora_channel *chan = log->channel;
    const char *name = qtx_log_dev_name(log);
    const u8 *end = static_cast<const u8 *>(end_record);
    // The end record must be readable up to its last field, the sequence number.
    const u16 start = get_u16(end + QTX_CKPT_END_START_OFFSET);
    const u64 seq = get_u64(end + QTX_CKPT_END_SEQ_OFFSET);
    // 1. An end that names no start EB cannot be checked against the ring: the attach scans.
    if (start == QTX_LEB_NONE) {
        kqtx_print(kMsgStartEb, name, (int)start);
        return -EINVAL;
    }
    // Comes before any state changes, so a mismatch leaves the client state and the log state
    // untouched.
    int rc = qtx_log_check_meta_seq(log, start, end_leb, seq);
    if (rc)
        return rc;
    // 2.
    if (!qtx_transition_state(&chan->client_state, QTX_CLIENT_SCANNING_METADATA, 1, (u32)QTX_CLIENT_ATTACHING))
        return -EINVAL;
    // 3.
    qtx_log_scan_cursor cursor;
    qtx_log_scan_cursor_init(&cursor, reader, &qtx_checkpoint_scan_callbacks);
    cursor.context = dev;
    set_log_state(log, QTX_LOG_SCANNING);
    // 4.
    kqtx_print(kMsgFound, name, (int)start, (int)end_leb);
    // 5.
    rc = qtx_log_scan_log(&cursor, qtx_log_addr_make(start, log->sizes.header_bytes),
                          qtx_log_addr_make(QTX_LEB_NONE, 0), 0);
    // Blocks loaded before the error stay cached here. The client state stays at scanning
    // metadata, which is one of the states the final transition of the attach accepts.
    if (rc) {
        kqtx_print(kMsgScanFailed, name, rc);
        return rc;
    }
    // 6.
    if (dev->mdtree)
        rc = qtx_mdtree_attach(dev->mdtree);
    // Each step runs only if the one before succeeded, and all of them need the blocks that the
    // scan has put in the cache.
    if (!rc)
        rc = qtx_vbm_reset_hook(log->vbm);
    if (!rc)
        rc = qtx_vbm_load_leb_info(log->vbm);
    // A record block the checkpoint did not hold.
    return rc > 0 ? -ENOENT : rc;
}

QTX_API u64 qtx_device_metadata_bytes(qtx_device *dev) { return qtx_mblk_count(&dev->log) * QTX_MBLK_BYTES; }

QTX_API u64 qtx_log_checkpoint_packets(qtx_log *log) {
    // With 10 cached blocks of 8 sectors and 2000 data packets per LEB this gives 80 + 4000 =
    // 4080.
    return qtx_mblk_count(log) * qtx_mblk_sectors_per_block(log) + 2ull * log->data_packets;
}

// ---- the loader's entries ----

QTX_API int qtx_ckpt_on_block(qtx_log_scan_cursor *cursor, const u8 *h, qtx_log_addr) {
    qtx_log *log = log_of(cursor);
    qtx_logf *r = cursor->reader;
    const u64 key = qtx_log_packet_address(h);
    qtx_mblk *block = nullptr;
    // The block is found or created by the address in its packet header, so an address already
    // cached is filled again rather than duplicated.
    int rc = qtx_mblk_alloc(&block, log, QTX_MBLK_CAT_BY_ADDRESS, key, QTX_MBLK_GET_OR_CREATE);
    if (rc) {
        kqtx_print(kMsgNoBlock, qtx_log_dev_name(log), rc, (unsigned long)key);
        return rc;
    }
    u8 *data = qtx_mblk_get(block);
    // The reader stands at the packet header. It is moved past the header, the block is copied
    // out, and then it is moved past the block too; otherwise the scan would take the block's
    // contents for the next entry.
    rc = qtx_logf_advance(r, QTX_LOG_PACKET_HEADER_BYTES);
    if (!rc)
        rc = qtx_logf_copy_out(r, data, log->sizes.mblk_bytes);
    if (!rc)
        rc = qtx_logf_advance(r, log->sizes.mblk_bytes);
    // A block whose copy or advance failed is not marked dirty.
    if (!rc)
        qtx_mblk_mark_dirty(block);
    // Both releases run on success and on failure: first the data pointer from qtx_mblk_get, then
    // the reference from qtx_mblk_alloc.
    qtx_mblk_release(log, block, &data);
    qtx_mblk_put(log, block);
    return rc;
}

QTX_API int qtx_ckpt_on_header(qtx_log_scan_cursor *cursor, const u8 *rec, qtx_log_addr) {
    const u32 version = get_u32(rec + QTX_CKPT_VERSION_OFFSET);
    // Only an exact match is accepted, so a newer version is refused just like an older one.
    if (version == QTX_CKPT_VERSION)
        return 0;
    kqtx_print(kMsgVersion, qtx_log_dev_name(log_of(cursor)), version, QTX_CKPT_VERSION);
    return -EINVAL;
}

// From the start EB on, the writer appends only the header, the blocks and the end. A trim note
// there means the log holds something else, and the error ends the load.
QTX_API int qtx_ckpt_on_trim_note(qtx_log_scan_cursor *cursor, const u8 *, qtx_log_addr) {
    kqtx_print(kMsgTrimNote, qtx_log_dev_name(log_of(cursor)));
    return -EINVAL;
}

// The checkpoint's own start note lies in the LEB before the start EB, so one met during the scan
// does not belong to this checkpoint.
QTX_API int qtx_ckpt_on_start_note(qtx_log_scan_cursor *cursor, const u8 *, qtx_log_addr) {
    kqtx_print(kMsgStartNote, qtx_log_dev_name(log_of(cursor)));
    return -EINVAL;
}

// Data packets are refused for the same reason as trim notes: loading metadata over them would
// miss what they changed.
QTX_API int qtx_ckpt_on_data(qtx_log_scan_cursor *cursor, const u8 *, qtx_log_addr) {
    kqtx_print(kMsgDataPacket, qtx_log_dev_name(log_of(cursor)));
    return -EINVAL;
}

// The entries are matched by position, so their order must follow the fields of
// qtx_log_scan_callbacks. The null slots have no handler here.
extern "C" const qtx_log_scan_callbacks qtx_checkpoint_scan_callbacks = {
    qtx_ckpt_on_trim_note, qtx_ckpt_on_start_note, qtx_ckpt_on_data, nullptr, qtx_ckpt_on_header,
    qtx_ckpt_on_block,     nullptr,                nullptr,          nullptr,
};
