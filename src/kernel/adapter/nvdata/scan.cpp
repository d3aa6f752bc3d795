// The media scan of the NV data record: every EB header that carries a copy is read, and the valid
// copy with the highest sequence number is adopted (the lower EB on a tie).
#include "adapter/device.h"
#include "adapter/nvdata/nvdata.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"

namespace {

const char kMsgNoBuffer[] = QTX_ERR "%s: Error allocating memory for NV data buffer\n";
const char kMsgNoMap[] =
    QTX_INF "%s: No leb map for NV data scan. Be patient; expect several parity substitution messages.\n";
const char kMsgReadFailed[] = QTX_ERR "%s: Error reading NV data\n";
const char kMsgVersion[] = QTX_ERR "%s: NV data version problem\n";

constexpr u32 kVersion1Keep = 52;

u32 version_of(u32 magic) { return magic & 0xFF; }

const qtx_nvdata_body *body_in(const qtx_eb_header_record *r) {
    return reinterpret_cast<const qtx_nvdata_body *>(r->nvdata);
}

bool carries_nvdata(const qtx_eb_header_record *r) {
    return r->type == QTX_NVDATA_HDR_MARKER && r->version >= QTX_NVDATA_HDR_MIN_VERSION &&
           r->version != QTX_NVDATA_HDR_VERSION_NONE;
}

u16 highest_mapped(nexora_channel *chan) {
    const u32 count = chan->geom.num_erase_blocks & 0xFFFFu;
    for (u32 eb = count; eb-- > 1;)
        if (qtx_leb_is_mapped(chan, (u16)eb)) return (u16)eb;
    return 0;
}

bool retired(nexora_channel *chan, u16 eb) {
    const qtx_lebmap_record *m = qtx_lebmap_get_record(chan, eb);
    return m && m->state == QTX_LEB_RETIRED;
}

}  // namespace

QTX_API int qtx_nvdata_scan(nexora_nand_device *dev, qtx_nvdata_body *body_out, u8 *record_out) {
    nexora_channel *chan = dev->channel;
    const char *name = nexora_nand_get_dev_name(dev);
    if (!chan) return -2;
    const u64 p = chan->geom.page_size;
    if (!p) return -2;
    const u64 bytes64 = p + p * ((p + QTX_NVDATA_RECORD_BYTES - 1) / p);
    const size_t bytes = (size_t)bytes64;
    u8 *buf = static_cast<u8 *>(kqtx_vmalloc(bytes));
    if (!buf) {
        kqtx_print(kMsgNoBuffer, name);
        return -ENOMEM;
    }
    // Without a loaded map every EB is taken as whole; a loaded map is left as it is (resetting
    // it would forget its retired chips).
    if (chan->lebmap && chan->map_dirty) {
        kqtx_print(kMsgNoMap, name);
        qtx_lebmap_rebuild_summary(chan);
    }
    const u16 last = highest_mapped(chan);

    bool have_best = false;
    u64 best_seq = 0;
    u16 best_eb = 0;
    u64 prefix_seq = 0;
    for (u32 eb = 0; eb <= last; eb++) {
        if (retired(chan, (u16)eb)) continue;
        qtx_eb_header_record *r = nullptr;
        if (qtx_eb_header_read(chan, buf, (u16)eb, &r, 1) || !r) continue;
        if (!carries_nvdata(r)) continue;
        const qtx_nvdata_body *b = body_in(r);
        const bool valid = qtx_nvdata_body_valid(b);
        if (!valid) continue;
        const bool candidate = version_of(b->magic) == 1 || (version_of(b->magic) > 2 && version_of(b->end_magic) > 2);
        if (candidate && (!have_best || b->sequence > best_seq)) {
            have_best = true;
            best_seq = b->sequence;
            best_eb = (u16)eb;
        }
        if (record_out && r->sequence != ~0ull && r->sequence > prefix_seq) {
            prefix_seq = r->sequence;
            kqtx_memcpy(record_out, r, QTX_NVDATA_BODY_OFFSET);
        }
    }
    int rc = -2;
    qtx_eb_header_record *r = nullptr;
    if (!have_best) goto out;
    if (qtx_eb_header_read(chan, buf, best_eb, &r, 0) || !r || !carries_nvdata(r)) {
        kqtx_print(kMsgReadFailed, name);
        goto out;
    }
    {
        qtx_nvdata_body b;
        kqtx_memcpy(&b, r->nvdata, sizeof b);
        if (version_of(b.magic) == 1) {
            kqtx_memset(reinterpret_cast<u8 *>(&b) + kVersion1Keep, 0, sizeof b - kVersion1Keep);
            // A version-1 copy has no tables: they start empty at their full size.
            b.header_size = QTX_NVDATA_HEADER_SIZE;
            b.usage_capacity = QTX_NVDATA_USAGE_CAPACITY;
            b.usage_entry_size = sizeof(qtx_nvdata_usage_entry);
            b.temp_capacity = QTX_NVDATA_TEMP_CAPACITY;
            b.temp_entry_size = sizeof(qtx_nvdata_temp_entry);
        } else if (version_of(b.magic) < 3 || version_of(b.end_magic) < 3) {
            kqtx_print(kMsgVersion, name);
            goto out;
        } else {
            b.flags &= ~QTX_NVDATA_FLAG_SCAN_SKIPPED;
        }
        // A stored capacity larger than the room the body has would let entries run past it.
        if (b.usage_capacity > QTX_NVDATA_USAGE_CAPACITY) b.usage_capacity = QTX_NVDATA_USAGE_CAPACITY;
        if (b.temp_capacity > QTX_NVDATA_TEMP_CAPACITY) b.temp_capacity = QTX_NVDATA_TEMP_CAPACITY;
        b.magic = b.end_magic = QTX_NVDATA_MAGIC;
        if (body_out) kqtx_memcpy(body_out, &b, sizeof b);
        rc = 0;
    }
out:
    kqtx_vfree(buf, bytes);
    return rc;
}
