// The EB header page: the header area every LEB the log opens begins with, built for the append
// path and read back by attach.
#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/util.h"
#include "store/log/log.h"

namespace {

static_assert(__builtin_offsetof(qtx_lebmap_record, chip_mask) == 4 &&
                  sizeof(((qtx_lebmap_record *)nullptr)->chip_mask) == QTX_EB_MAP_BYTES,
              "bytes 4 to 67 of a map record are its chip masks");

constexpr u8 kKindPlain = 2;
constexpr u64 kHeaderRawRead = QTX_REQF_QUIET_READ;

// The board's erase-count limit, beyond which an EB is short. The channel keeps no such limit yet
// (the manufacturing data that carries it is not read), so no EB becomes short by its count.
u32 erase_count_limit(const nexora_channel *) { return 0; }

}  // namespace

QTX_API int qtx_eb_header_build(nexora_channel *chan, void *buffer, u16 leb, const qtx_log_sizes *sizes,
                                qtx_eb_header_record **record) {
    const u32 x = qtx_eb_header_unit(chan);
    const u32 h = sizes->header_bytes;
    u8 *area = static_cast<u8 *>(buffer);
    kqtx_memset(area, QTX_EB_FILLER_BYTE, h);
    // The chunk encoder writes the whole first unit.
    kqtx_memset(area, 0, x);
    int rc = qtx_eb_header_encode(chan, area, leb);
    if (rc)
        return rc;

    auto *r = reinterpret_cast<qtx_eb_header_record *>(area + x);
    kqtx_memset(r, 0, sizeof *r);
    r->type = QTX_EB_OPENER;
    r->addr_48 = 0xFF;
    r->addr_32 = 0xFFFF;
    r->leb_field = (u32)leb - QTX_EB_LEB_FIELD_BIAS;
    r->one_8 = 1;
    r->kind = kKindPlain;
    r->version = QTX_EB_HEADER_VERSION;
    r->header_bytes = h;
    r->reclaim_leb = QTX_LEB_NONE;
    r->one_104 = 1;
    r->one_168 = 1;
    r->log_id = 1;
    r->time = (u32)kqtx_get_seconds();

    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    if (ei) {
        r->erase_count = ei->erase_count;
        const u32 limit = erase_count_limit(chan);
        const bool worn = limit && ei->erase_count >= limit;
        if (worn || (__atomic_load_n(&ei->flags, __ATOMIC_SEQ_CST) & QTX_EBI_SHORT))
            r->kind |= QTX_EB_SHORT;
        if (limit) {
            if (worn)
                __atomic_fetch_or(&ei->flags, QTX_EBI_SHORT, __ATOMIC_SEQ_CST);
            else
                __atomic_fetch_and(&ei->flags, ~QTX_EBI_SHORT, __ATOMIC_SEQ_CST);
        }
    }
    qtx_chan_leb_info_reset(chan, leb);

    const qtx_lebmap_record *m = qtx_lebmap_get_record(chan, leb);
    if (m)
        kqtx_memcpy(r->map, m->chip_mask, QTX_EB_MAP_BYTES);
    r->sector_size = sizes->sector_size;
    r->summary_bytes = sizes->summary_bytes;
    *record = r;
    return 0;
}

QTX_API void qtx_eb_header_set_format(qtx_eb_header_record *r, const qtx_log_format *f, u64 sequence,
                                      u16 reclaim_leb) {
    r->sequence = sequence;
    r->format_bits = (u8)((f->cache ? QTX_EB_FORMAT_CACHE : 0) | (f->sparse ? QTX_EB_FORMAT_SPARSE : 0));
    r->log_id = 1;
    r->capacity = f->capacity;
    r->format_word = f->format_word;
    r->volume_id = f->volume_id;
    r->format_seq = f->format_seq;
    r->fast_rescan = f->fast_rescan;
    r->features = (u16)((f->persistent_trim ? QTX_EB_FEATURE_TRIM : 0) | (f->atomic_writes ? QTX_EB_FEATURE_ATOMIC : 0));
    r->reclaim_leb = reclaim_leb;
}

QTX_API int qtx_eb_header_read(nexora_channel *chan, void *buffer, u16 leb, qtx_eb_header_record **record, int raw) {
    const u32 x = qtx_eb_header_unit(chan);
    qtx_log_sizes z;
    qtx_log_compute_sizes(chan, 0, &z);
    u8 *area = static_cast<u8 *>(buffer);
    auto *r = reinterpret_cast<qtx_eb_header_record *>(area + x);
    *record = r;
    qtx_lebmap_record *m = qtx_lebmap_get_record(chan, leb);
    if (!m || (m->flags & QTX_LEBF_HEADER_BAD))
        return -1024;
    if (z.header_bytes > chan->geom.page_size)
        return -EINVAL;
    if ((!m->seed || m->seed == QTX_EBHDR_SEED_ERASED) && !chan->ecc_bypass) {
        // A record without a seed says nothing about the EB: it is what every EB looks like before
        // its map is loaded. Taking it for erased would put a written EB on the erased list, to be
        // programmed over, so the EB's own header chunk decides: erased, or the seed it was written
        // with.
        int rc = qtx_lebmap_read_block(chan, area, leb);
        if (rc == -2) {
            r->type = QTX_EB_ERASED_BYTE;
            return 0;
        }
        if (rc)
            return -1024;
    }
    return qtx_ll_read_raw(chan, qtx_log_addr_make(leb, 0), area, z.header_bytes, raw ? kHeaderRawRead : 0);
}
