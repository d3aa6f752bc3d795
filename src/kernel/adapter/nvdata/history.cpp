// The NV data record's history tables as the control commands read them: the range a time window
// covers, and pages of records copied to user space.
#include "adapter/device.h"
#include "adapter/nvdata/nvdata.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

// Answers two questions about the history tables: how much a time window covers, and what its
// entries hold. Both go through one window search over the record body, made under the record's
// lock, and count only entries the table limits allow. The copy builds its records in a kernel
// buffer under the lock and hands them to user space after releasing it. When a page does not hold
// the whole window, the caller's start time is moved to the first entry left out, so the next call
// can go on from there.
const char kMsgUnknownType[] = QTX_ERR "%s: Unknown history type %d\n";

// Overlays the body on the record's raw bytes without copying, so what it points to can change
// once nv->lock is dropped; both callers use it only while holding that lock.
qtx_nvdata_body *body_of(qtx_nvdata *nv) { return reinterpret_cast<qtx_nvdata_body *>(nv->record + QTX_NVDATA_BODY_OFFSET); }

bool usage_type(u32 type) { return type <= QTX_NVDATA_HIST_LOGICAL_WRITTEN; }

// Entries of a table that may be read: never more than its capacity or the room in the body.
u32 usage_count(const qtx_nvdata_body *b) {
    // The capacity is itself read from the record, so it is cut to the array's size first. A count
    // above it is not clamped but makes the table read as empty: count 70 with capacity 60 gives
    // 0.
    u32 n = b->usage_count, cap = b->usage_capacity;
    if (cap > QTX_NVDATA_USAGE_CAPACITY) cap = QTX_NVDATA_USAGE_CAPACITY;
    return n > cap ? 0 : n;
}
u32 temp_count(const qtx_nvdata_body *b) {
    u32 n = b->temp_count, cap = b->temp_capacity;
    if (cap > QTX_NVDATA_TEMP_CAPACITY) cap = QTX_NVDATA_TEMP_CAPACITY;
    return n > cap ? 0 : n;
}

// One entry's place in time: usage entries are instants, temperature entries periods.
u64 entry_start(const qtx_nvdata_body *b, bool usage, u32 i) {
    if (usage) return b->origin + b->usage[i].t;
    // With origin 1000, t 50 and period 10, a temperature entry runs from 1040 to 1050, while a
    // usage entry with t 50 starts and ends at 1050.
    return b->origin + b->temp[i].t - b->temp[i].period;
}
u64 entry_end(const qtx_nvdata_body *b, bool usage, u32 i) {
    return b->origin + (usage ? b->usage[i].t : b->temp[i].t);
}

// All zero stands for an empty answer. total counts the whole table, whatever the window; first
// may equal total when every entry starts too early, so it is an index only while count is not 0.
struct window {
    u32 total;
    u32 first;  // index of the first entry in the window
    u32 count;  // entries in the window
};

// The entries of [start, end] (0: open); an open end combines with a given start.
window find_window(const qtx_nvdata_body *b, bool usage, u64 start, u64 end) {
    window w{};
    w.total = usage ? usage_count(b) : temp_count(b);
    if (!w.total) return w;
    if (!start) {
        start = entry_start(b, usage, 0);
        if (!usage) {
            // A period longer than the time before it makes the unsigned start wrap to a value
            // above the end. The end is then used as the lower bound, so the first entry still
            // passes the scan below.
            const u64 t0 = entry_end(b, usage, 0);
            if (t0 < start) start = t0;
        }
    }
    if (!end) end = entry_end(b, usage, w.total - 1);
    if (start > end) return w;
    // Both scans stop at the first entry that fails, so they rely on entries being stored in time
    // order. A temperature period must lie wholly inside: for periods 0-10, 10-20 and 20-30, a
    // window from 5 to 30 gives first 1 and count 2.
    u32 i = 0;
    while (i < w.total && entry_start(b, usage, i) < start) i++;
    // Starting at i keeps j - i from going below zero.
    u32 j = i;
    while (j < w.total && entry_end(b, usage, j) <= end) j++;
    w.first = i;
    w.count = j - i;
    return w;
}

// The index must lie below the table's count, which holds when it comes from find_window under the
// same lock. Usage records leave max and avg at zero.
qtx_nvdata_history_rec record_of(const qtx_nvdata_body *b, u32 type, u32 i) {
    qtx_nvdata_history_rec r{};
    if (usage_type(type)) {
        const qtx_nvdata_usage_entry &e = b->usage[i];
        r.a = b->origin + e.t;
        r.b = type == QTX_NVDATA_HIST_PHYS_READ      ? e.phys_read
              : type == QTX_NVDATA_HIST_PHYS_WRITTEN ? e.phys_written
                                                     : e.logical_written;
    } else {
        const qtx_nvdata_temp_entry &e = b->temp[i];
        r.a = b->origin + e.t - e.period;
        r.b = b->origin + e.t;
        r.max = type == QTX_NVDATA_HIST_FPGA_TEMP ? e.fpga_max : e.board_max;
        r.avg = type == QTX_NVDATA_HIST_FPGA_TEMP ? e.fpga_avg : e.board_avg;
    }
    return r;
}

}  // namespace

QTX_API int qtx_nvdata_history_get(nexora_nand_device *dev, qtx_nvdata_history_req *req) {
    // Types here run from 1 to 5, one above those of the copy functions, hence the subtraction
    // below. A bad type leaves the request's outputs untouched.
    if (req->type < 1 || req->type > 5) {
        kqtx_print(kMsgUnknownType, nexora_nand_get_dev_name(dev), (int)req->type);
        return -EINVAL;
    }
    req->total = 0;
    req->first_start = req->last_end = 0;
    req->in_window = req->in_window2 = 0;
    // A record that is not ready is no error here: the caller gets success with every output zero.
    // The copy answers -ERANGE in the same case.
    if (!qtx_nvdata_ready(dev)) return 0;
    qtx_nvdata *nv = dev->nvdata;
    const bool usage = usage_type(req->type - 1);
    nexora_spin_lock_irqsave(&nv->lock);
    const qtx_nvdata_body *b = body_of(nv);
    const window w = find_window(b, usage, req->start, req->end);
    req->total = w.total;
    // The first start and last end describe the whole table, even when the window selects nothing.
    if (w.total) {
        req->first_start = entry_start(b, usage, 0);
        req->last_end = entry_end(b, usage, w.total - 1);
    }
    req->in_window = req->in_window2 = w.count;
    nexora_spin_unlock_irqrestore(&nv->lock);
    return 0;
}

QTX_API int qtx_nvdata_history_copy(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining, void *user_buf,
                                    u32 max, u32 type) {
    if (type > QTX_NVDATA_HIST_BOARD_TEMP) return -EINVAL;
    if (remaining) *remaining = 0;
    if (!qtx_nvdata_ready(dev)) return -ERANGE;
    // No window holds more entries than the larger table: a caller's maximum beyond that sizes
    // nothing.
    const u32 room = max < QTX_NVDATA_USAGE_CAPACITY ? max : QTX_NVDATA_USAGE_CAPACITY;
    // A maximum of 0 still allocates one record, so the request goes through: nothing is copied,
    // the result is 0 and *remaining receives the window's full count. The size is kept because
    // the free needs it again.
    const size_t bytes = (size_t)(room ? room : 1) * sizeof(qtx_nvdata_history_rec);
    auto *staging = static_cast<qtx_nvdata_history_rec *>(kqtx_malloc(bytes));
    if (!staging) return -ENOMEM;
    qtx_nvdata *nv = dev->nvdata;
    const bool usage = usage_type(type);
    nexora_spin_lock_irqsave(&nv->lock);
    const qtx_nvdata_body *b = body_of(nv);
    const window w = find_window(b, usage, *start, end);
    const u32 n = w.count < room ? w.count : room;
    // Filled in kernel memory because copying to user space may fault and sleep, which a spinlock
    // held with interrupts off does not allow.
    for (u32 k = 0; k < n; k++) staging[k] = record_of(b, type, w.first + k);
    const u32 left = w.count - n;
    // With 10 entries in the window and room for 4, n is 4, left is 6 and *start becomes the start
    // of the fifth. On the last page *start stays as it was, so *remaining tells the caller to
    // stop.
    if (left) *start = entry_start(b, usage, w.first + n);
    nexora_spin_unlock_irqrestore(&nv->lock);
    int rc;
    if (!w.count) {
        rc = -ERANGE;
    } else if (n && kqtx_copy_to_user(user_buf, staging, (size_t)n * sizeof *staging)) {
        rc = -EFAULT;
    } else {
        if (remaining) *remaining = left;
        rc = (int)n;
    }
    kqtx_free(staging, bytes);
    return rc;
}

// This and the next four fix the type, numbered from 0, and pass on the rest, so paging and error
// codes are those of the general copy.
QTX_API int qtx_nvdata_history_copy_type0(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max) {
    return qtx_nvdata_history_copy(dev, start, end, remaining, user_buf, max, 0);
}
QTX_API int qtx_nvdata_history_copy_type1(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max) {
    return qtx_nvdata_history_copy(dev, start, end, remaining, user_buf, max, 1);
}
QTX_API int qtx_nvdata_history_copy_type2(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max) {
    return qtx_nvdata_history_copy(dev, start, end, remaining, user_buf, max, 2);
}
QTX_API int qtx_nvdata_history_copy_type3(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max) {
    return qtx_nvdata_history_copy(dev, start, end, remaining, user_buf, max, 3);
}
// Type 4 here is the table and value that qtx_nvdata_history_get knows as type 5.
QTX_API int qtx_nvdata_history_copy_type4(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max) {
    return qtx_nvdata_history_copy(dev, start, end, remaining, user_buf, max, 4);
}
