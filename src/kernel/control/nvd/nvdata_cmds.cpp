// The usage record's commands: the body read whole and restored around a low-level format, its
// summary flags and format figures, its timestamps, and its history tables read in pages.
#include "adapter/nvdata/nvdata.h"
#include "channel/record.h"
#include "control/nvd/common.h"
#include "control/nvd/nvd_cmds.h"
#include "devkit/mem.h"
#include "devkit/state.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_nvd_ctl;

static_assert(ZPN_NVDATA_BODY_SIZE == QTX_NVDATA_BODY_BYTES, "the body the protocol moves is the record's");
static_assert(sizeof(zpn_history_req) == 56 && sizeof(qtx_nvdata_history_rec) == 24, "history records");

namespace {

const char kMsgSnapshotFailed[] = QTX_ERR "%s failed to read active history data\n";
const char kMsgAttached[] = QTX_ERR "%s: device attached, history data cannot be set.\n";
const char kMsgUnknownType[] = QTX_ERR "%s: Unknown history type %d\n";

typedef int (*history_copy)(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining, void *user_buf, u32 max);

// The record's types 1-5 name the tables' copies 0-4.
const history_copy kCopies[ZPN_HISTORY_TYPES] = {
    qtx_nvdata_history_copy_type0, qtx_nvdata_history_copy_type1, qtx_nvdata_history_copy_type2,
    qtx_nvdata_history_copy_type3, qtx_nvdata_history_copy_type4,
};

// No window holds more entries than the larger table.
constexpr u32 kMostRecords = QTX_NVDATA_USAGE_CAPACITY > QTX_NVDATA_TEMP_CAPACITY ? QTX_NVDATA_USAGE_CAPACITY
                                                                                   : QTX_NVDATA_TEMP_CAPACITY;

u32 client_state(const nexora_channel *chan) {
    return chan ? __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE) : (u32)QTX_CLIENT_DETACHED;
}

int copy_out(unsigned long arg, const void *rec, size_t n, int rc) {
    return kqtx_copy_to_user(user(arg), rec, n) ? -EFAULT : rc;
}

}  // namespace

QTX_API QTX_NVD_CMD(qtx_ctl_get_nvdata) {
    (void)board;
    (void)chan;
    u8 *body = static_cast<u8 *>(kqtx_malloc(QTX_NVDATA_BODY_BYTES));
    if (!body)
        return -ENOMEM;
    kqtx_memset(body, 0, QTX_NVDATA_BODY_BYTES);
    int rc = qtx_nvdata_snapshot(dev, body);
    if (rc)
        kqtx_print(kMsgSnapshotFailed, bus(dev));
    else if (kqtx_copy_to_user(user(arg), body, QTX_NVDATA_BODY_BYTES))
        rc = -EFAULT;
    kqtx_free(body, QTX_NVDATA_BODY_BYTES);
    return rc;
}

QTX_API QTX_NVD_CMD(qtx_ctl_set_nvdata) {
    (void)board;
    if (!__atomic_load_n(&dev->attach_disabled, __ATOMIC_ACQUIRE))
        return -EINVAL;
    if (client_state(chan) == QTX_CLIENT_ATTACHED) {
        kqtx_print(kMsgAttached, bus(dev));
        return -EINVAL;
    }
    u8 *body = static_cast<u8 *>(kqtx_malloc(QTX_NVDATA_BODY_BYTES));
    if (!body)
        return -ENOMEM;
    int rc = kqtx_copy_from_user(body, user(arg), QTX_NVDATA_BODY_BYTES) ? -EFAULT
                                                                         : qtx_nvdata_set_active_history(dev, body);
    kqtx_free(body, QTX_NVDATA_BODY_BYTES);
    return rc;
}

QTX_API QTX_NVD_CMD(qtx_ctl_query_nvdata_flags) {
    (void)board;
    (void)chan;
    qtx_nvdata_summary s;
    const int rc = qtx_nvdata_get_summary(dev, &s);
    zpn_nvdata_flags f;
    kqtx_memset(&f, 0, sizeof f);
    f.meter_reset = s.meter_reset;
    f.scan_skipped = s.scan_skipped;
    return copy_out(arg, &f, sizeof f, rc);
}

QTX_API QTX_NVD_CMD(qtx_ctl_query_format_info) {
    (void)board;
    (void)chan;
    qtx_nvdata_summary s;
    const int rc = qtx_nvdata_get_summary(dev, &s);
    zpn_format_info f;
    kqtx_memset(&f, 0, sizeof f);
    f.version = s.format_version;
    // The header's first format flag (byte 169, bit 0).
    f.flags = s.format_bit0;
    f.ptrim = s.ptrim;
    f.eb_index_type = s.index_type == 0 ? 1u : 2u;
    kqtx_memcpy(f.uuid, s.format_uuid, sizeof f.uuid);
    f.sector_size = s.sector_size;
    f.sectors = s.sector_count;
    f.atomic = s.atomic_writes;
    return copy_out(arg, &f, sizeof f, rc);
}

QTX_API QTX_NVD_CMD(qtx_ctl_query_timestamps) {
    (void)board;
    (void)chan;
    zpn_timestamps t;
    kqtx_memset(&t, 0, sizeof t);
    int rc = -1;
    qtx_nvdata_counters c;
    // The dispatcher keeps this code from a pipeline in minimal mode; the refusal stands here
    // for a caller that reaches the handler another way.
    if (!minimal(dev) && qtx_nvdata_update_counters(dev, &c) == 0) {
        t.origin = c.origin;
        t.first_use = c.first_use;
        rc = 0;
    }
    return copy_out(arg, &t, sizeof t, rc);
}

QTX_API QTX_NVD_CMD(qtx_ctl_query_history) {
    (void)board;
    (void)chan;
    zpn_history_req req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    if (req.length) {
        if (req.type == 0 || req.type > ZPN_HISTORY_TYPES) {
            kqtx_print(kMsgUnknownType, bus(dev), (int)req.type);
            return -EINVAL;
        }
        // The records go to the buffer after the record: never more than its length holds, and
        // never more than a table has, whatever length the caller names.
        const u32 fit = req.length / (u32)sizeof(qtx_nvdata_history_rec);
        const u32 max = fit < kMostRecords ? fit : kMostRecords;
        u64 start = req.pos_in[0];
        const u64 end = req.pos_in[1];
        u32 remaining = 0;
        void *buf = reinterpret_cast<u8 *>(arg) + sizeof req;
        const int n = kCopies[req.type - 1](dev, &start, end, &remaining, buf, max);
        if (n < 0)
            return n;
        req.pos_out[0] = start;
        req.pos_out[1] = end;
        req.entries = (u32)n;
    } else {
        // The summary of the table the type names over the window of the two position words:
        // the table's entry count in the length word, its first entry's start and its last
        // entry's end in the position words out, the window's entry count in the count word.
        qtx_nvdata_history_req q;
        kqtx_memset(&q, 0, sizeof q);
        q.type = req.type;
        q.start = req.pos_in[0];
        q.end = req.pos_in[1];
        const int rc = qtx_nvdata_history_get(dev, &q);
        if (rc)
            return rc;
        req.length = q.total;
        req.pos_out[0] = q.first_start;
        req.pos_out[1] = q.last_end;
        req.entries = q.in_window;
    }
    qtx_nvdata_counters c;
    req.counter = qtx_nvdata_update_counters(dev, &c) == 0 ? c.origin : 0;
    return copy_out(arg, &req, sizeof req, 0);
}
