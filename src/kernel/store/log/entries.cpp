// The lengths of the stream's entries, from the size figures of the reader's log.
#include "store/log/entries.h"

#include "store/log/log.h"
#include "store/log/reader.h"

// Maps an entry type byte to the number of bytes a reader steps over, taking the figures from the
// sizes of the reader's log and using fixed lengths for the checkpoint records.
QTX_API int qtx_log_entry_length(qtx_logf *reader, u32 type, u32 *length) {
    const qtx_log_sizes &z = reader->log->sizes;
    // What a packet holds beyond its sector; fillers and the erased type advance by this much, not
    // by a whole packet.
    const u32 h = z.packet_size - z.sector_size;
    // Folding drops the writer's flag bits, so 0x93 is looked up as 0x90 and gives packet_size.
    switch (qtx_log_entry_family(type)) {
    case QTX_LOG_ENTRY_OPENER:
        *length = z.header_bytes;
        return 0;
    case QTX_LOG_ENTRY_SUMMARY:
        *length = z.summary_bytes;
        return 0;
    case QTX_LOG_ENTRY_CKPT_START:
        *length = QTX_LOG_CKPT_START_BYTES;
        return 0;
    case QTX_LOG_ENTRY_CKPT_HEADER:
        *length = QTX_LOG_CKPT_HEADER_BYTES;
        return 0;
    case QTX_LOG_ENTRY_MBLK:
        *length = z.mblk_entry_bytes;
        return 0;
    case QTX_LOG_ENTRY_CKPT_END:
        *length = QTX_LOG_CKPT_END_BYTES;
        return 0;
    case QTX_LOG_ENTRY_FORMAT_MARK:
    case QTX_LOG_ENTRY_SKIP:
    case QTX_LOG_ENTRY_DATA:
    case QTX_LOG_ENTRY_NOTE:
        *length = z.packet_size;
        return 0;
    case QTX_LOG_ENTRY_POWERCUT_FILL:
    case QTX_LOG_ENTRY_FILL:
    case QTX_LOG_ENTRY_HEADER_FILL:
    case QTX_LOG_ENTRY_ERASED:
        *length = h;
        return 0;
    default:
        // *length is not written here, so callers must test the result before using it.
        return -EINVAL;
    }
}
