// The EB header chunk: the keystream, encoding, decoding pad copy by pad copy, reading a header
// into the erase-block map, the virtual-controller check and the debug printers.
#include "channel/ebhdr.h"

#include <string.h>

#include "channel/bch.h"
#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/scramble.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sgl.h"

namespace {

const char kMsgSplit[] = QTX_INF "%s: Detected virtual controller split in progress, please format channel.\n";
const char kMsgMerge[] = QTX_INF "%s: Detected virtual controller merge in progress, please format channel.\n";
const char kDumpName[] = "dump_MAC_hdr";

// A header read: the uncorrectable answer is checked by decoding the header, and a pad that read
// retry finds is not retired for it.
constexpr u64 kHeaderReadFlags = QTX_REQF_EBHDR_READ | QTX_REQF_INTERNAL_READ;

// Room for the positions any header code reports (t is 27 at most).
constexpr u32 kMaxPositions = 32;
// The largest codeword of the header codes.
constexpr u32 kMaxCodeword = 64;
// Most pads a header's copies are spread over (a pad mask has 32 bits), and the bytes the copies
// of the largest codeword then take at the front of a chunk.
constexpr u32 kMaxStride = 32;
constexpr u32 kMaxGather = kMaxCodeword * kMaxStride;
// Headers the virtual-controller check looks at.
constexpr u32 kVcHeaders = 3;
// Bytes of a pad copy a dump line shows.
constexpr u32 kDumpBytes = 16;

u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }

bool raw_recovery() { return __atomic_load_n(&qtx_raw_recovery, __ATOMIC_RELAXED) != 0; }

// Bytes 2 to 7 against block 0 of the seed's keystream; its own inverse.
void whiten(u8 *record) {
    u16 seed;
    memcpy(&seed, record, sizeof seed);
    const u64 ks = qtx_keystream_block(seed, 0);
    for (u32 i = 2; i < sizeof(qtx_eb_header); i++)
        record[i] ^= (u8)(ks >> (8 * i));
}

// The writer's stride: bank 0's usable data pads, as the encoder counts them from the plane-0
// chip mask.
u32 record_stride(const qtx_lebmap_record *rec, u32 parity_pads) {
    const u32 n = popcount(rec->chip_mask[0][0]);
    return n > parity_pads ? n - parity_pads : 0;
}

u32 decode_stride(const qtx_lebmap_record *eb, const qtx_chan_geom *geom) {
    return eb ? record_stride(eb, geom->parity_pads) : geom->data_pads;
}

// Copies that must read erased for the EB to count as erased: as many as a bank must keep good
// data pads, never more than there are copies.
u32 erased_threshold(const qtx_chan_geom *geom, u32 copies) {
    const u32 n = geom->min_good_data_pads;
    return n && n < copies ? n : copies;
}

bool all_zero(const u8 *p, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

bool codeword_fits(const qtx_swecc *codec, u32 stride, u32 chunk_bytes) {
    return codec && stride && codec->cw_bytes <= kMaxCodeword && codec->data_bytes == sizeof(qtx_eb_header) &&
           codec->t <= kMaxPositions && (u64)codec->cw_bytes * stride <= chunk_bytes;
}

// Corrects the copy in place: false when the decoder gives up or names a bit outside the
// codeword (a root of a word that no correction leads back to).
bool correct(qtx_swecc *codec, u8 *cw) {
    u32 pos[kMaxPositions];
    const int n = qtx_swecc_decode(codec, cw, pos);
    if (n < 0)
        return false;
    for (int i = 0; i < n; i++)
        if (pos[i] >= codec->cw_bytes * 8)
            return false;
    for (int i = 0; i < n; i++)
        cw[pos[i] / 8] ^= (u8)(1u << (pos[i] % 8));
    return true;
}

// The first bytes of a request's data as the device wrote them (a bounced fragment's bytes are
// still in its bounce page until the list is unmapped).
u32 request_bytes(const pellark_request *req, u8 *out, u32 want) {
    const kqtx_sgl *sgl = req->sgl;
    u32 got = 0;
    if (!sgl)
        return 0;
    for (u32 i = 0; i < sgl->num_used && got < want; i++) {
        const kqtx_sgl_entry &e = sgl->entries[i];
        const u8 *base = e.page ? static_cast<const u8 *>(kqtx_page_address(e.page)) : nullptr;
        if (!base)
            break;
        const u32 n = e.length < want - got ? e.length : want - got;
        memcpy(out + got, base + e.offset, n);
        got += n;
    }
    return got;
}

int read_chunk(nexora_channel *chan, void *buffer, u16 eb) {
    return qtx_ll_read_raw(chan, qtx_log_addr_make(eb, 0), buffer, chan->geom.ecc_chunk_size, kHeaderReadFlags);
}

// Bank 0 needs data pads beside its parity pads, and no fewer than a bank may keep: with fewer,
// the EB would hold no data and its header, read back at the stride the mask gives, would never
// decode again.
bool mask_can_hold_data(const qtx_chan_geom *geom, u32 mask) {
    const u32 n = popcount(mask);
    return n > geom->parity_pads && n >= geom->min_good_data_pads + geom->parity_pads;
}

u32 pads_from(u32 first, u32 end) {
    u32 m = 0;
    for (u32 p = first; p < end && p < 32; p++)
        m |= 1u << p;
    return m;
}

}  // namespace

// ---- the keystream ----

QTX_API u64 qtx_keystream_run(u32 *state, u32 bits) {
    u32 s = *state & QTX_KEYSTREAM_STATE_MASK;
    u64 out = 0;
    for (u32 k = 0; k < bits && k < 64; k++) {
        const u32 bit = s & 1u;
        out |= (u64)bit << k;
        s >>= 1;
        if (bit)
            s ^= QTX_KEYSTREAM_FEEDBACK;
    }
    *state = s;
    return out;
}

QTX_API u64 qtx_keystream_block(u32 seed, u32 block) {
    u32 s = (seed + block) & QTX_KEYSTREAM_STATE_MASK;
    return qtx_keystream_run(&s, 64);
}

// ---- encoding ----

QTX_API int qtx_mac_header_encode(qtx_swecc *codec, const qtx_eb_header *record, u8 *chunk, u32 stride,
                                  u32 chunk_bytes, u64 *random_state, int whiten_it) {
    if (!codeword_fits(codec, stride, chunk_bytes))
        return -EINVAL;
    u8 cw[kMaxCodeword] = {};
    memcpy(cw, record, sizeof *record);
    if (whiten_it)
        whiten(cw);
    const int rc = qtx_swecc_encode(codec, cw, cw);
    if (rc < 0)
        return -EINVAL;
    for (u32 j = 0; j < codec->cw_bytes; j++)
        memset(chunk + j * stride, cw[j], stride);
    for (u32 i = codec->cw_bytes * stride; i < chunk_bytes; i++)
        chunk[i] = (u8)qtx_random_next(random_state);
    return 0;
}

QTX_API int qtx_eb_header_encode(nexora_channel *chan, void *page, u16 eb) {
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, eb);
    if (!rec || !chan->lebmap->mac)
        return -EINVAL;
    rec->flags &= (u8)~QTX_LEBF_HEADER_BAD;

    const bool raw = raw_recovery();
    qtx_eb_header h{};
    if (!raw) {
        // 0 is no seed at all and 0xFFFF is what an erased EB reads.
        u32 v;
        do
            v = qtx_chan_random_next(chan) & 0xFFFFu;
        while (v == 0 || v == QTX_EBHDR_SEED_ERASED);
        h.seed = (u16)v;
    }
    const int mode = qtx_leb_set_scramble(chan, eb, h.seed, 2);
    if (mode < 0)
        return mode;
    h.kind = (u16)(mode + 1);
    qtx_leb_reset_stats(chan, eb);
    const u32 mask = rec->chip_mask[0][0];
    qtx_eb_header_set_pads(&h, mask & QTX_EBHDR_PAD_BITS);
    return qtx_mac_header_encode(chan->lebmap->mac, &h, static_cast<u8 *>(page),
                                 record_stride(rec, chan->geom.parity_pads), chan->geom.ecc_chunk_size,
                                 &chan->random_state, !raw);
}

// ---- decoding ----

QTX_API int qtx_mac_header_decode(qtx_swecc *codec, const u8 *chunk, qtx_eb_header *record,
                                  const qtx_lebmap_record *eb, const qtx_chan_geom *geom, int skip_ecc, int whiten_it,
                                  u32 *or_mask, u32 *and_mask) {
    const u32 d = decode_stride(eb, geom);
    if (!codeword_fits(codec, d, geom->ecc_chunk_size))
        return -EINVAL;
    const bool masks = or_mask && and_mask;
    const u32 cwb = codec->cw_bytes;
    int result = -22;
    u32 erased = 0;
    for (u32 p = 0; p < d; p++) {
        u8 cw[kMaxCodeword];
        for (u32 j = 0; j < cwb; j++)
            cw[j] = chunk[p + j * d];
        // A pad that was never written.
        if (all_zero(cw, cwb))
            continue;
        if (!skip_ecc && !correct(codec, cw))
            continue;
        if (all_zero(cw, sizeof(qtx_eb_header)))
            continue;
        if (whiten_it)
            whiten(cw);
        qtx_eb_header h;
        memcpy(&h, cw, sizeof h);
        if (record)
            *record = h;
        if (h.seed == QTX_EBHDR_SEED_ERASED) {
            erased++;
            continue;
        }
        if (!masks)
            return 0;
        *or_mask |= qtx_eb_header_pads(&h);
        *and_mask &= qtx_eb_header_pads(&h);
        result = 0;
    }
    // A good copy means a header was written: copies that read erased beside it are pads the
    // writer did not use (a half-done merge leaves the upper half erased), not an erased EB.
    if (result && erased && erased >= erased_threshold(geom, d)) {
        if (record)
            record->seed = QTX_EBHDR_SEED_ERASED;
        return masks ? -2 : 0;
    }
    return result;
}

QTX_API int qtx_mac_header_decode_masks(nexora_channel *chan, const u8 *chunk, u16 eb, int skip_ecc, u32 *or_mask,
                                        u32 *and_mask) {
    qtx_eb_header h;
    return qtx_mac_header_decode(chan->lebmap ? chan->lebmap->mac : nullptr, chunk, &h,
                                 qtx_lebmap_get_record(chan, eb), &chan->geom, skip_ecc, 1, or_mask, and_mask);
}

QTX_API int qtx_mac_header_decode_first(nexora_channel *chan, const u8 *chunk, qtx_eb_header *record, u16 eb,
                                        int skip_ecc, int whiten_it) {
    return qtx_mac_header_decode(chan->lebmap ? chan->lebmap->mac : nullptr, chunk, record,
                                 qtx_lebmap_get_record(chan, eb), &chan->geom, skip_ecc, whiten_it, nullptr, nullptr);
}

// ---- reading ----

QTX_API int qtx_lebmap_read_block(nexora_channel *chan, void *buffer, u16 eb) {
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, eb);
    if (!rec)
        return -EINVAL;
    const bool raw = raw_recovery();
    int rc = read_chunk(chan, buffer, eb);
    if (rc && rc != QTX_ERR_EBHDR) {
        rec->flags |= QTX_LEBF_HEADER_BAD;
        return rc;
    }
    // Without the controller's word that the chunk failed its own ECC, the data is corrected.
    qtx_eb_header h{};
    rc = qtx_mac_header_decode_first(chan, static_cast<const u8 *>(buffer), &h, eb, rc != QTX_ERR_EBHDR, !raw);
    if (rc) {
        rec->flags |= QTX_LEBF_HEADER_BAD;
        return rc;
    }
    if (h.seed == QTX_EBHDR_SEED_ERASED)
        return -2;
    if (h.kind < 1 || h.kind > 3 || (h.seed == 0 && !raw)) {
        rec->flags |= QTX_LEBF_HEADER_BAD;
        return -22;
    }
    // Pads the geometry does not have cannot be in use, whatever the flash says.
    const u32 pads = chan->geom.total_pads < 32 ? (1u << chan->geom.total_pads) - 1 : 0xFFFFFFFFu;
    const u32 mask = qtx_eb_header_pads(&h) & pads;
    if (!mask_can_hold_data(&chan->geom, mask)) {
        rec->flags |= QTX_LEBF_HEADER_BAD;
        return -22;
    }
    const u32 wanted = h.kind - 1u;
    if (qtx_leb_set_scramble(chan, eb, h.seed, wanted) != (int)wanted) {
        rec->flags |= QTX_LEBF_HEADER_BAD;
        return -22;
    }
    for (u32 p = 0; p < QTX_MAX_PLANES; p++)
        rec->chip_mask[0][p] = mask;
    // Every bank's parity pad follows from the seed just stored, not only bank 0's.
    const u32 banks = chan->lebmap->banks < QTX_MAX_BANKS ? chan->lebmap->banks : QTX_MAX_BANKS;
    for (u32 b = 0; b < banks; b++)
        qtx_lebmap_update_leb(chan, b, eb);
    return 0;
}

QTX_API int qtx_eb_header_check_request(nexora_channel *chan, pellark_request *req) {
    qtx_lebmap *map = chan->lebmap;
    const u32 chunk_bytes = chan->geom.ecc_chunk_size;
    if (!map || !map->mac || !req || !chunk_bytes || !req->sgl || kqtx_sgl_size(req->sgl) < chunk_bytes)
        return 0;
    // Completion runs in the worker, where an allocation may fail and a good header would then
    // pass for a failed read: only the codeword copies at the front of the chunk are gathered, on
    // the stack, and the decoder reads nothing past them. The stride is taken from the record
    // once, so that the copies gathered and the decode agree on it.
    const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, req->leb);
    qtx_lebmap_record snap{};
    if (rec)
        snap.chip_mask[0][0] = __atomic_load_n(&rec->chip_mask[0][0], __ATOMIC_RELAXED);
    const u32 stride = decode_stride(rec ? &snap : nullptr, &chan->geom);
    const u64 want = (u64)map->mac->cw_bytes * stride;
    if (!want || want > kMaxGather || want > chunk_bytes)
        return 0;
    u8 copies[kMaxGather];
    if (request_bytes(req, copies, (u32)want) != want)
        return 0;
    qtx_eb_header h;
    return qtx_mac_header_decode(map->mac, copies, &h, rec ? &snap : nullptr, &chan->geom, 0, !raw_recovery(), nullptr,
                                 nullptr) == 0;
}

// ---- the virtual-controller check ----

QTX_API int qtx_lebmap_vc_masks_ok(nexora_channel *chan, u32 mode, u32 or_mask, u32 and_mask) {
    const u32 total = chan->geom.total_pads;
    if (mode == QTX_VC_SPLIT && total <= 29 && (or_mask & pads_from(total, 30))) {
        kqtx_print(kMsgSplit, qtx_chan_name(chan));
        return 0;
    }
    if (mode == QTX_VC_MERGED && !(and_mask & pads_from(total / 2, total))) {
        kqtx_print(kMsgMerge, qtx_chan_name(chan));
        return 0;
    }
    return 1;
}

QTX_API int qtx_lebmap_vc_check(nexora_channel *chan, u32 mode) {
    qtx_lebmap *map = chan->lebmap;
    const u32 bytes = chan->geom.ecc_chunk_size;
    if (!map || !bytes)
        return -EINVAL;
    u8 *buf = static_cast<u8 *>(kqtx_vmalloc(bytes));
    if (!buf)
        return -12;
    int rc = 0;
    u32 checked = 0;
    for (u32 eb = 0; eb < map->eb_count && checked < kVcHeaders; eb++) {
        const int read = read_chunk(chan, buf, (u16)eb);
        int r = read;
        u32 or_mask = 0, and_mask = 0xFFFFFFFFu;
        if (read == 0 || read == QTX_ERR_EBHDR)
            r = qtx_mac_header_decode_masks(chan, buf, (u16)eb, read != QTX_ERR_EBHDR, &or_mask, &and_mask);
        if (r == -2 || r == QTX_ERR_UNCORRECTABLE)
            continue;
        if (r) {
            rc = r;
            break;
        }
        checked++;
        if (!qtx_lebmap_vc_masks_ok(chan, mode, or_mask, and_mask)) {
            rc = QTX_ERR_VC_TRANSITION;
            break;
        }
    }
    kqtx_vfree(buf, bytes);
    return rc;
}

QTX_API int qtx_lebmap_vc_transition_check(nexora_channel *chan) { return qtx_lebmap_vc_check(chan, QTX_VC_WHOLE); }

// ---- debug printers ----

QTX_API void qtx_dump_mac_hdr(const char *label, const qtx_eb_header *record) {
    const u8 *b = reinterpret_cast<const u8 *>(record);
    char line[128];
    int n = kqtx_snprintf(line, sizeof line, "%s(%s):", kDumpName, label ? label : "");
    u8 sum = 0;
    for (u32 i = 0; i < sizeof *record && n > 0 && (size_t)n < sizeof line; i++) {
        n += kqtx_snprintf(line + n, sizeof line - (size_t)n, " %02x", (unsigned)b[i]);
        sum = (u8)(sum + b[i]);
    }
    kqtx_print("%s checksum 0x%02x\n", line, (unsigned)sum);
}

QTX_API void qtx_dump_mac_header(const char *label, const u8 *chunk, u32 stride, u32 codeword_bytes) {
    kqtx_print("mac header %s - %u pads.\n", label ? label : "", stride);
    for (u32 p = 0; p < stride; p++) {
        char line[kDumpBytes * 3 + 8];
        int n = 0;
        const u32 shown = codeword_bytes < kDumpBytes ? codeword_bytes : kDumpBytes;
        for (u32 j = 0; j < shown; j++)
            n += kqtx_snprintf(line + n, sizeof line - (size_t)n, "%02x ", (unsigned)chunk[p + j * stride]);
        if (codeword_bytes > shown)
            n += kqtx_snprintf(line + n, sizeof line - (size_t)n, ".. ");
        line[n] = 0;
        kqtx_print("%s\n", line);
    }
}
