// The low-level request pass-through: the record is checked whole before anything is taken, the
// data is staged in the channel's preallocated buffer (or, while another request holds it, in
// memory of its own), the request runs on the channel's pipeline and its status, counters,
// address and read data go back to the caller. Every path gives back what it took: the claim,
// the buffer and its busy bit, the counters, the request and the record.
#include "control/ll/ll_request.h"

#include "adapter/device.h"
#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/submit.h"
#include "control/device.h"
#include "devkit/mem.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

const char kMsgChannel[] = QTX_ERR "%s Channel number %d too high (max %d)\n";
const char kMsgType[] = QTX_ERR "%s Invalid request type %d\n";
const char kMsgFormat[] = QTX_ERR "%s Invalid request op %d\n";
const char kMsgNoRequest[] = QTX_ERR "%s Could not get request\n";
const char kMsgCopyIn[] = QTX_ERR "%s: failed to copy in buffer\n";
const char kMsgPacketMultiple[] = QTX_ERR "%s Invalid request size: not multiple of packet size\n";
const char kMsgPacketZero[] = QTX_ERR "%s Invalid request size: packet size 0\n";
const char kMsgMap[] = QTX_ERR "%s Unable to map memory for request: %d (bytes: %d)\n";
const char kMsgCopyStatus[] = QTX_ERR "%s: failed to copy out failure mask\n";
const char kMsgCopyData[] = QTX_ERR "%s: failed to copy out data\n";
const char kMsgLength[] = QTX_ERR "%s Invalid request size %u (max %u)\n";
const char kMsgAttached[] = QTX_ERR "%s Request type %d refused: the channel serves a block device\n";
const char kMsgHandler[] = "nexora_do_ll_request";

static_assert(ZPN_LL_STATUS_SIZE == QTX_REQ_STATUS_BYTES, "the request's status fills the record's");
static_assert(ZPN_LL_COUNTERS == QTX_MAX_CHIPS, "one counter per chip of the channel");

constexpr u32 kMaxType = QTX_REQ_MASKED_READ;
constexpr u32 kMaxFormat = QTX_FMT_CHECK_READ;
constexpr u32 kChipMaskNone = 0xFFFFFFFFu;
constexpr u32 kCheckReadBytes = 8;
constexpr u8 kPacketKind = 0x90;
// What one block request of the store may carry: its most blocks of the channel's sector size.
constexpr u32 kStoreMaxBlocks = 2048;
constexpr u32 kDefaultSector = 512;
constexpr u32 kPage = 4096;

constexpr u32 kFlagCounters = 0x1u;
constexpr u32 kFlagNoRetry = 0x2u;
constexpr u32 kFlagCached = 0x4u;

// Words of the request's counter buffer: the first word, a word not copied, then two arrays.
constexpr u32 kCounterFirst = 0;
constexpr u32 kCounterA = 2;
constexpr u32 kCounterB = 2 + QTX_MAX_CHIPS;
static_assert((kCounterB + QTX_MAX_CHIPS) * 4 <= QTX_REQ_CHECK_COUNTER_BYTES, "the counter buffer's layout");

const char *bus(nexora_nand_device *dev) { return nexora_nand_get_bus_name(dev); }

u32 channel_lebs(const nexora_channel *chan) { return chan->geom.num_erase_blocks & 0xFFFFu; }

// Staging by type and data format.
bool has_buffer(u32 type, u32 format) {
    switch (type) {
    case QTX_REQ_APPEND: return true;
    case QTX_REQ_READ: return format != QTX_FMT_CHECK_READ;
    case QTX_REQ_PAGE_PROGRAM: return format != QTX_FMT_ZEROS;
    default: return false;
    }
}
bool copies_in(u32 type) { return type == QTX_REQ_APPEND || type == QTX_REQ_PAGE_PROGRAM; }

// The record's address against the channel's geometry: every type that names a LEB names one the
// channel has, and a place inside it. The append point's moves may name none (65535).
bool address_ok(nexora_channel *chan, const zpn_ll_req &r) {
    const u16 leb = r.addr.leb;
    const bool none = leb == QTX_LEB_NONE;
    switch (r.type) {
    case QTX_REQ_APPEND:
    case QTX_REQ_BARRIER:
    case QTX_REQ_NOOP: return true;
    case QTX_REQ_ADVANCE_APPEND_POINT:
    case QTX_REQ_CLOSE_APPEND_POINT: return none || leb < channel_lebs(chan);
    case QTX_REQ_ERASE: return leb < channel_lebs(chan);
    default: break;
    }
    if (none && r.type == QTX_REQ_SET_APPEND_POINT) return true;
    if (leb >= channel_lebs(chan)) return false;
    const u64 bytes = qtx_chan_leb_pages(chan, leb);
    if (r.addr.offset > bytes) return false;
    // A check-read moves no data to the host: its length is what it reads of the media.
    const bool spans = r.type == QTX_REQ_READ || r.type == QTX_REQ_PAGE_PROGRAM || r.type == QTX_REQ_MASKED_READ;
    return !spans || (u64)r.addr.offset + r.length <= bytes;
}

// The claim of a request that changes the media, under the channel's claim mutex: refused while
// the channel is held exclusively or serves a block device (attached, attaching or formatting).
int take_claim(nexora_nand_device *dev, nexora_channel *chan, u32 type) {
    int rc = 0;
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_holder) {
        rc = -EBUSY;
    } else if (__atomic_load_n(&chan->attached, __ATOMIC_SEQ_CST) || chan->client_kind != QTX_CLIENT_KIND_NONE ||
               __atomic_load_n(&chan->client_state.state, __ATOMIC_SEQ_CST) != QTX_CLIENT_DETACHED) {
        kqtx_print(kMsgAttached, bus(dev), (int)type);
        rc = -EBUSY;
    } else {
        chan->claim_count++;
    }
    nexora_mutex_unlock(&chan->claim_lock);
    return rc;
}

void drop_claim(nexora_channel *chan) {
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_count) chan->claim_count--;
    nexora_mutex_unlock(&chan->claim_lock);
}

// Where the data is staged.
struct staging {
    void *buffer = nullptr;
    kqtx_sgl *list = nullptr;
    u32 bytes = 0;
    bool shared = false;  // the channel's preallocated buffer and list
};

int stage(nexora_nand_device *dev, nexora_channel *chan, u32 length, staging *s) {
    if (chan->bounce && chan->bounce_sgl && length <= chan->bounce_size &&
        __atomic_exchange_n(&chan->bounce_busy, 1u, __ATOMIC_ACQUIRE) == 0) {
        kqtx_sgl_reset(chan->bounce_sgl);
        s->buffer = chan->bounce;
        s->list = chan->bounce_sgl;
        s->shared = true;
        return 0;
    }
    s->buffer = kqtx_vmalloc(length ? length : 1);
    if (!s->buffer) return -ENOMEM;
    s->bytes = length ? length : 1;
    kqtx_pci_dev *pci = dev->pdev;
    const int node = pci ? kqtx_pci_get_node(pci) : -1;
    if (kqtx_sgl_alloc_nvec(pci, node, &s->list, length / kPage + 2)) {
        kqtx_vfree(s->buffer, s->bytes);
        s->buffer = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void unstage(nexora_channel *chan, staging *s) {
    if (!s->buffer) return;
    if (s->shared) {
        kqtx_sgl_reset(s->list);
        __atomic_store_n(&chan->bounce_busy, 0u, __ATOMIC_RELEASE);
    } else {
        kqtx_sgl_destroy(s->list);
        kqtx_vfree(s->buffer, s->bytes);
    }
    s->buffer = nullptr;
    s->list = nullptr;
}

// The record's checks that need nothing but the record and the channel, before anything is
// taken: index, type, data format, address, length and packet sizes (defaults filled in).
int check_record(nexora_nand_device *dev, nexora_channel *chan, zpn_ll_req &r, bool *defaults_used) {
    const u32 channels = dev->channel ? 1 : 0;
    if (r.channel >= channels) {
        kqtx_print(kMsgChannel, bus(dev), (int)r.channel, (int)channels);
        return -EINVAL;
    }
    if (r.type > kMaxType) {
        kqtx_print(kMsgType, bus(dev), (int)r.type);
        return -EINVAL;
    }
    if (r.format == QTX_FMT_NONE || r.format > kMaxFormat) {
        kqtx_print(kMsgFormat, bus(dev), (int)r.format);
        return -EINVAL;
    }
    if (!address_ok(chan, r)) return -EINVAL;
    const u32 max = qtx_ctl_ll_max_length(chan);
    if (r.length > max) {
        kqtx_print(kMsgLength, bus(dev), r.length, max);
        return -EINVAL;
    }
    *defaults_used = false;
    if (r.format == QTX_FMT_PACKETS || r.format == QTX_FMT_RAW_PACKETS) {
        if (r.format == QTX_FMT_PACKETS && !r.packet_size) {
            r.packet_size = chan->geom.sector_size;
            *defaults_used = true;
        }
        if (r.format == QTX_FMT_PACKETS && !r.packet_overhead) {
            r.packet_overhead = chan->geom.packet_overhead;
            *defaults_used = true;
        }
        if (!r.packet_size) {
            kqtx_print(kMsgPacketZero, bus(dev));
            return -EINVAL;
        }
        if (r.format == QTX_FMT_PACKETS && r.length % r.packet_size) {
            kqtx_print(kMsgPacketMultiple, bus(dev));
            return -EINVAL;
        }
    }
    return 0;
}

void fill_request(pellark_request *req, const zpn_ll_req &r, u32 *counters) {
    if (r.type == QTX_REQ_APPEND) {
        qtx_ll_request_init_append(req, r.sync);
        if (r.format == QTX_FMT_PACKETS) req->packet_type = kPacketKind;
    } else {
        qtx_ll_request_set_sync_mode(req, r.sync);
    }
    req->type = (i32)r.type;
    if (r.flags & kFlagNoRetry) req->flags |= QTX_REQF_NO_RETRY;
    if (counters) {
        req->flags |= QTX_REQF_CHECK_READ;
        req->check_counters = counters;
    }
    if (r.flags & kFlagCached) req->flags |= QTX_REQF_CACHED_PROGRAM;
    req->offset = r.addr.offset;
    req->leb = r.addr.leb;
    req->tag = r.addr.tag;
    req->length = r.length;
    req->data_format = r.format;
    req->packet_addr = r.packet_header;
    if (r.format == QTX_FMT_PACKETS || r.format == QTX_FMT_RAW_PACKETS) {
        req->geom.packet_size = r.packet_size;
        req->geom.raw_packet_size = r.packet_size + r.packet_overhead;
        if (r.format == QTX_FMT_PACKETS) req->packet_count = r.length / r.packet_size;
    }
    if (r.chip_mask != kChipMaskNone) {
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) req->sub_pad[b] = r.chip_mask;
        req->flags |= QTX_REQF_SUB_PAD | QTX_REQF_INTERNAL_READ;
    }
    req->flags |= QTX_REQF_WAITER | QTX_REQF_KEEP;
}

void copy_counters(nexora_channel *chan, zpn_ll_req &r, const u32 *c) {
    const qtx_chan_geom &g = chan->geom;
    u64 n = (u64)g.planes * g.total_pads * g.banks;
    if (n > ZPN_LL_COUNTERS) n = ZPN_LL_COUNTERS;
    r.counter0 = c[kCounterFirst];
    for (u32 i = 0; i < n; i++) {
        r.counters_a[i] = c[kCounterA + i];
        r.counters_b[i] = c[kCounterB + i];
    }
}

}  // namespace

QTX_API bool qtx_ctl_ll_type_needs_claim(u32 type) {
    switch (type) {
    case QTX_REQ_ERASE:
    case QTX_REQ_APPEND:
    case QTX_REQ_SET_APPEND_POINT:
    case QTX_REQ_PAGE_PROGRAM:
    case QTX_REQ_ADVANCE_APPEND_POINT:
    case QTX_REQ_CLOSE_APPEND_POINT: return true;
    default: return false;
    }
}

QTX_API u32 qtx_ctl_ll_max_length(const nexora_channel *chan) {
    const u32 sector = chan->geom.sector_size ? chan->geom.sector_size : kDefaultSector;
    return kStoreMaxBlocks * sector;
}

QTX_API int nexora_do_ll_request(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *,
                                 nexora_channel *chan) {
    void *user = reinterpret_cast<void *>(arg);
    u8 *user_data = static_cast<u8 *>(user) + sizeof(zpn_ll_req);
    // The cache's objects are the record's size.
    if (qtx_ctl_ll_record_size() < sizeof(zpn_ll_req)) return -EINVAL;
    auto *r = static_cast<zpn_ll_req *>(qtx_ctl_ll_record_alloc());
    if (!r) return -ENOMEM;
    int rc = 0;
    bool defaults_used = false, claimed = false, copy_record = false;
    staging data;
    u32 *counters = nullptr;
    nexora_ioctx *ctx = nullptr;
    pellark_request *req = nullptr;

    if (kqtx_copy_from_user(r, user, sizeof *r)) {
        rc = -EFAULT;
        goto free_record;
    }
    if (!chan) {
        rc = -ENODEV;
        goto free_record;
    }
    rc = check_record(dev, chan, *r, &defaults_used);
    if (rc) goto free_record;

    if (has_buffer(r->type, r->format)) {
        rc = stage(dev, chan, r->length, &data);
        if (rc) goto free_record;
    }
    if (r->flags & kFlagCounters) {
        counters = static_cast<u32 *>(kqtx_malloc(QTX_REQ_CHECK_COUNTER_BYTES));
        if (!counters) {
            rc = -ENOMEM;
            goto unstage;
        }
        kqtx_memset(counters, 0, QTX_REQ_CHECK_COUNTER_BYTES);
    }
    if (qtx_ctl_ll_type_needs_claim(r->type)) {
        rc = take_claim(dev, chan, r->type);
        if (rc) goto free_counters;
        claimed = true;
    }
    ctx = qtx_request_get(chan, QTX_REQ_WAIT);
    if (!ctx) {
        if (!qtx_chan_is_bad(chan)) kqtx_print(kMsgNoRequest, bus(dev));
        rc = -ENOMEM;
        goto drop;
    }
    req = ctx->request;
    fill_request(req, *r, counters);

    if (data.buffer) {
        if (copies_in(r->type) && kqtx_copy_from_user(data.buffer, user_data, r->length)) {
            kqtx_print(kMsgCopyIn, kMsgHandler);
            rc = -EFAULT;
            goto put;
        }
        rc = qtx_sgl_map_buffer(chan, &data.list, data.buffer, r->length);
        if (rc) {
            kqtx_print(kMsgMap, bus(dev), rc, (int)r->length);
            goto put;
        }
        req->sgl = data.list;
    } else if (r->type == QTX_REQ_READ && r->format == QTX_FMT_CHECK_READ) {
        rc = qtx_sgl_map_buffer(chan, &req->sgl, req->inline_buf, kCheckReadBytes);
        if (rc) {
            kqtx_print(kMsgMap, bus(dev), rc, (int)kCheckReadBytes);
            goto put;
        }
    }

    if (!chan->issue) {
        rc = -EIO;
        goto put;
    }
    // A request that fails validation still completes, with its error as its result.
    qtx_req_submit(req);
    qtx_request_wait(ctx);
    rc = req->status;

    if (rc && kqtx_copy_to_user(user, req->status_area, QTX_REQ_STATUS_BYTES)) {
        kqtx_print(kMsgCopyStatus, bus(dev));
        rc = -EFAULT;
    }
    if (counters) {
        copy_counters(chan, *r, counters);
        copy_record = true;
    }
    if (r->type == QTX_REQ_SET_APPEND_POINT) {
        r->addr.offset = req->offset;
        r->addr.leb = req->leb;
        r->addr.tag = req->tag;
        copy_record = true;
    }
    if (defaults_used) copy_record = true;
    if (copy_record) {
        // The status area stays as the caller now has it.
        if (rc) kqtx_memcpy(r->status, req->status_area, QTX_REQ_STATUS_BYTES);
        if (kqtx_copy_to_user(user, r, sizeof *r)) rc = -EFAULT;
    }
    if (r->type == QTX_REQ_READ && r->format != QTX_FMT_CHECK_READ &&
        kqtx_copy_to_user(user_data, data.buffer, r->length)) {
        kqtx_print(kMsgCopyData, bus(dev));
        rc = -EFAULT;
    }

put:
    // The list the request carries is the staging's or the context's; the context's own goes back
    // with the context, emptied.
    if (req->sgl && req->sgl != data.list) qtx_sgl_put(&req->sgl, 0);
    req->sgl = nullptr;
    qtx_request_put(req);
drop:
    if (claimed) drop_claim(chan);
free_counters:
    if (counters) kqtx_free(counters, QTX_REQ_CHECK_COUNTER_BYTES);
unstage:
    unstage(chan, &data);
free_record:
    qtx_ctl_ll_record_free(r);
    return rc;
}
