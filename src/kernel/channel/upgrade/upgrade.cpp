// Recognising older media: the old page reads, the old map's probe, the replay of its log into
// the preserved-chip bitmaps, and the upgraded map the format writes.
#include "channel/upgrade/upgrade.h"

#include <string.h>

#include "adapter/chan_start.h"
#include "channel/bch.h"
#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/hw.h"
#include "channel/lebmap.h"
#include "channel/mapstore/mapstore.h"
#include "channel/media/bank_cache.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/scramble.h"
#include "channel/worker.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

const char kMsgDetected11[] = QTX_INF "%s: Upgrade: Detected 11bit ECC media via probe of EB %u.\n";
const char kMsgNo11Memory[] = QTX_ERR "%s: Upgrade: Error allocating memory for 11bit reads\n";
const char kMsgFound[] = QTX_INF "%s: Upgrade: Found old LEB map revision %u in EB %u.\n";
const char kMsgRawMode[] = QTX_INF "%s: entering raw mode for LEB map recovery. This may take several minutes.\n";
const char kMsgRawPage[] = QTX_INF "%s: reading old LEB map page %u/%u...\n";
const char kMsgRawUncorrectable[] = QTX_ERR "%s: old LEB map page %u:%u uncorrectable @ offset %u.\n";
const char kMsgRawReset[] = QTX_INF "%s: resetting after LEB map recovery...\n";
const char kMsgPageRead[] = QTX_ERR "%s: %s: cannot read page %u of old LEB map: %d.\n";
const char kMsgSmall[] = QTX_ERR "%s: old media event log contains impossibly small entity.\n";
const char kMsgLarge[] = QTX_ERR "%s: old media event log contains impossibly large entity.\n";
const char kMsgInvalidChip[] = QTX_ERR "%s: invalid chip %u in replacement action record.\n";
const char kMsgRecovered[] = QTX_INF "%s: old LEB map recovered successfully.\n";
const char kMsgNotRecovered[] = QTX_ERR "%s: could not recover old LEB map. Formatting may result in unusable device.\n";
const char kMsgCannotWrite[] = QTX_ERR "%s: cannot write upgraded LEB map.\n";
const char kMsgWrotePreserved[] = QTX_INF "%s: wrote preserved LEB map.\n";

const char kMsgNoMapped[] = QTX_ERR "%s: cannot find any mapped EBs\n";
const char kMsgNoPageBuffer[] = QTX_ERR "%s: out of memory (page_buffer).\n";

constexpr u32 kRegEccEngineMode = 0x41c;
constexpr u32 kEngineBypass = 3;
constexpr u32 kRegResetControl = 0x084;
constexpr u32 kResetSettleMs = 10;
constexpr u32 kRegPadGroups = 0x1038;
constexpr u32 kRegIntMask = 0x500;
constexpr u32 kIntMaskFlush = 1u << 22;

const char kTag1[8] = {'u', 'p', 'g', 'r', 'a', 'd', 'e', 0};
// Exactly eight characters with no terminating zero, so both tags are copied by their array size
// and must not be handed to a string function.
const char kTag2[8] = {'p', 'r', 'e', 's', 'e', 'r', 'v', 'e'};

constexpr u32 kMaxCorrections = 11;
// Marks an unused correction slot. Its byte index would be 65535 / 8 = 8191.
constexpr u32 kNoPosition = 65535;
// A first read of just the bytes before the record is enough to tell whether the EB carries the
// old prefix.
constexpr u32 kProbeBytes = QTX_OLD_RECORD_OFFSET;
// With a prefix the map image starts at QTX_OLD_RECORD_OFFSET, so the read grows by that much to
// bring the same amount of map. A caller's probe buffer must hold this many bytes.
constexpr u32 kPrefixedMapBytes = QTX_OLD_RECORD_OFFSET + QTX_OLD_MAP_READ_BYTES;

const char *name(nexora_channel *chan) { return qtx_chan_name(chan); }

// Without a LEB map the count is zero, which makes marking and testing preserved chips do nothing
// instead of indexing past a table.
u32 eb_count(nexora_channel *chan) { return chan->lebmap ? chan->lebmap->eb_count : 0; }

// One 60-byte bitmap per EB, so 1000 EBs take 60000 bytes. The size is worked out again when the
// table is freed, so the EB count must not change while the table exists.
u64 preserved_bytes(nexora_channel *chan) { return (u64)eb_count(chan) * QTX_CHIP_BITMAP_BYTES; }

// Whether the EB starts with the old prefix, and the seed it gives.
bool old_prefix(const u8 *p, u16 *seed) {
    // The second word must be the complement of the first, xored with the key; a zero first word
    // stands for itself instead of its complement. The seed is the low 15 bits with bit 15 set, so
    // 0x12345 gives 0xA345. A zero first word gives seed 0, which means the EB is not scrambled.
    const u64 a = kqtx_get_le64(p), b = kqtx_get_le64(p + 8);
    if (b != ((a ? ~a : 0) ^ QTX_OLD_PREFIX_KEY))
        return false;
    *seed = a ? (u16)((a & 0x7FFF) | 0x8000) : 0;
    return true;
}

// The keystream runs with the offset from the start of the EB, so p must point at the EB's first
// byte even when `from` is larger. Byte 67 takes block 8 shifted down by 24 bits. Xor undoes
// itself, so running this twice over a range scrambles it again.
void descramble(u8 *p, u32 from, u32 to, u16 seed) {
    for (u32 o = from; o < to; o++) {
        const u64 ks = qtx_keystream_block(seed, o / 8);
        p[o] ^= (u8)(ks >> (8 * (o % 8)));
    }
}

bool all_ff(const u8 *p, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

int read_start(nexora_channel *chan, u16 eb, void *buffer, u32 length, u64 flags) {
    return qtx_ll_read_raw(chan, qtx_log_addr_make(eb, 0), buffer, length, flags);
}

// The first call on the channel tells 11-bit media from the rest by its first chunk: one that
// decodes and is not erased.
void probe_media(nexora_channel *chan, u16 eb) {
    // When the allocation fails, or the read ends with another error than an uncorrectable one,
    // the mode stays unprobed and the next old page read probes again.
    u8 *chunk = (u8 *)kqtx_vmalloc(QTX_OLD_11BIT_CHUNK);
    if (!chunk)
        return;
    chan->raw_first_unit = 1;
    const int rc = read_start(chan, eb, chunk, QTX_OLD_11BIT_CHUNK, QTX_REQF_INTERNAL_READ);
    chan->raw_first_unit = 0;
    // An uncorrectable result is accepted because the controller cannot check 11-bit chunks
    // itself. The mode becomes normal first and changes to 11-bit once the software decoder
    // accepts the chunk.
    if (rc == 0 || rc == QTX_ERR_UNCORRECTABLE) {
        chan->old_media_mode = QTX_OLD_MEDIA_NORMAL;
        // An erased chunk may decode without error, so one that is all 0xFF after decoding is no
        // evidence of 11-bit media.
        if (chan->swecc && qtx_upgrade_decode_11bit(chan->swecc, chunk) == 0 && !all_ff(chunk, QTX_OLD_11BIT_CHUNK)) {
            chan->old_media_mode = QTX_OLD_MEDIA_11BIT;
            kqtx_print(kMsgDetected11, name(chan), (unsigned)eb);
        }
    }
    kqtx_vfree(chunk, QTX_OLD_11BIT_CHUNK);
}

// Serves at most the data of two chunks; bytes of the buffer past that are left as they were. The
// buffer is written when both chunks decode and is untouched on failure.
int read_11bit(nexora_channel *chan, u16 eb, u8 *buffer, u32 length) {
    u8 *raw = (u8 *)kqtx_vmalloc(2 * QTX_OLD_11BIT_CHUNK);
    if (!raw) {
        kqtx_print(kMsgNo11Memory, name(chan));
        return -ENOMEM;
    }
    chan->raw_first_unit = 1;
    int rc = read_start(chan, eb, raw, 2 * QTX_OLD_11BIT_CHUNK, QTX_REQF_NO_RETRY);
    chan->raw_first_unit = 0;
    if (rc == 0 || rc == QTX_ERR_UNCORRECTABLE) {
        const int d0 = qtx_upgrade_decode_11bit(chan->swecc, raw);
        const int d1 = qtx_upgrade_decode_11bit(chan->swecc, raw + QTX_OLD_11BIT_CHUNK);
        if (d0 == 0 && d1 == 0) {
            // The data parts of the two chunks are joined without the parity between them. A
            // length that fits in the first chunk makes the second copy zero bytes long, yet both
            // chunks still have to decode.
            const u32 first = length < QTX_OLD_11BIT_DATA ? length : QTX_OLD_11BIT_DATA;
            u32 second = length - first;
            if (second > QTX_OLD_11BIT_DATA)
                second = QTX_OLD_11BIT_DATA;
            memcpy(buffer, raw, first);
            memcpy(buffer + first, raw + QTX_OLD_11BIT_CHUNK, second);
        }
        // The controller's own check fails on every chunk of these media: what counts is the
        // software code's.
        rc = d0 ? d0 : d1;
    }
    kqtx_vfree(raw, 2 * QTX_OLD_11BIT_CHUNK);
    return rc;
}

void set_seed(nexora_channel *chan, u16 eb, u16 seed) { qtx_leb_set_scramble(chan, eb, seed, 0); }

// The old log's page reads: every page after page 0 with its data bytes as the map gives them,
// under the old seed.
struct old_log {
    nexora_channel *chan;
    u16 eb;
    u8 *buf;
    // Room for one page, the padding in front of carried bytes (less than a transfer word) and an
    // unfinished entity, which is shorter than the largest one accepted.
    u32 buf_bytes;
    u32 page_bytes;  // what one page read brings at most
    u32 data_bytes;  // of which are the log's (in raw mode the chunks' data bytes)
};

// Raw mode: the controller's engine is bypassed, and the channel's geometry reads a page's `raw`
// bytes as one run of data (the software codec's chunks, parity included).
void enter_raw_mode(nexora_channel *chan, u16 eb, u32 raw) {
    kqtx_print(kMsgRawMode, name(chan));
    const qtx_reg_windows *regs = chan->regs;
    // Read and written back so that the other bits of the register keep their values.
    qtx_nand_reg_write(regs, kRegEccEngineMode, qtx_nand_reg_read(regs, kRegEccEngineMode) | kEngineBypass);
    qtx_chan_geom &g = chan->geom;
    // The same fallback of 8 bytes is used wherever the transfer word is needed here, so the sizes
    // agree when the geometry gives none.
    const u32 word = g.xfer_word ? g.xfer_word : 8;
    g.ecc_correctable = g.ecc_hw_correction = 0;
    g.ecc_field_m = 0;
    g.ecc_parity_bytes = 0;
    g.page_size = g.page_size_raw = raw;
    // This cuts the page into as many chunks as a transfer word has bytes. With an 8-byte word and
    // 4096 raw bytes there are eight chunks of 512 bytes. The caller checks beforehand that the
    // raw size divides by the word squared, so a chunk is itself a whole number of words.
    g.ecc_chunk_size = g.ecc_chunk_size_raw = raw / word;
    qtx_scramble_regs_bypass(chan);
    // This flag and bypass_ecc are globals, not fields of the channel, so they outlast this call
    // until leave_raw_mode clears them.
    __atomic_store_n(&qtx_raw_recovery, 1u, __ATOMIC_SEQ_CST);
    bypass_ecc = 1;
    for (u32 b = 0; b < g.banks; b++)
        qtx_lebmap_update_leb(chan, b, eb);
}

// The controller reset that ends raw mode, and the channel reconfigured as bring-up left it.
void leave_raw_mode(nexora_channel *chan) {
    kqtx_print(kMsgRawReset, name(chan));
    const qtx_reg_windows *regs = chan->regs;
    // The reset bit is raised, held, dropped and given time to settle before anything else. The
    // flags are cleared ahead of the last call so that it no longer sees raw mode.
    qtx_nand_reg_write(regs, kRegResetControl, 1);
    kqtx_msleep(kResetSettleMs);
    qtx_nand_reg_write(regs, kRegResetControl, 0);
    kqtx_msleep(kResetSettleMs);
    __atomic_store_n(&qtx_raw_recovery, 0u, __ATOMIC_SEQ_CST);
    bypass_ecc = 0;
    qtx_chan_shutdown(chan);
}

// Decodes a raw page's chunks in place and moves their data bytes together at its start: 0, or
// -EFAULT at the first chunk that does not decode (its byte offset in *bad).
int decode_raw_page(nexora_channel *chan, u8 *page, u32 chunks, u32 *bad) {
    // Chunks are taken from the front because the data of chunk k moves down to k times the data
    // size, which does not reach chunk k + 1. Source and target can overlap, hence memmove. If
    // chunk 3 fails, the data of chunks 0 to 2 is already joined at the start of the page.
    for (u32 k = 0; k < chunks; k++) {
        u8 *chunk = page + (size_t)k * QTX_OLD_11BIT_CHUNK;
        if (qtx_upgrade_decode_11bit(chan->swecc, chunk)) {
            *bad = k * QTX_OLD_11BIT_CHUNK;
            return -EFAULT;
        }
        memmove(page + (size_t)k * QTX_OLD_11BIT_DATA, chunk, QTX_OLD_11BIT_DATA);
    }
    return 0;
}

// Parses [at, end) of the buffer: 1 at the end marker, 0 to go on with the next page (the bytes
// not parsed moved to the buffer's start, *carried their count and *start where they begin), or
// -22.
int parse(old_log &l, u32 start, u32 end, u32 *carried, u32 *next_start) {
    nexora_channel *chan = l.chan;
    u32 at = start;
    // An entity begins with its type and length, four bytes each. `at` cannot pass `end`, since an
    // entity longer than what is left stops the loop, so the unsigned subtraction does not wrap.
    while (end - at >= QTX_OLD_MEL_MIN_ENTITY) {
        const u32 type = kqtx_get_le32(l.buf + at), length = kqtx_get_le32(l.buf + at + 4);
        if (type == QTX_OLD_MEL_END)
            return 1;
        // The remainder of the page after this marker is filler: nothing is carried over and the
        // next page starts with a fresh entity.
        if (type == QTX_OLD_MEL_PAGE_END) {
            at = end;
            break;
        }
        // The length comes from the media. A tiny one could stop the loop from advancing, and one
        // over the maximum might never fit in the buffer, so both end the replay.
        if (length < QTX_OLD_MEL_MIN_ENTITY) {
            kqtx_print(kMsgSmall, name(chan));
            return -EINVAL;
        }
        if (length > QTX_OLD_MEL_MAX_ENTITY) {
            kqtx_print(kMsgLarge, name(chan));
            return -EINVAL;
        }
        // The entity continues on the next page. Its first part is kept and parsed again once the
        // rest has been read behind it.
        if (length > end - at)
            break;
        qtx_mel_old_entity_swab(l.buf + at, length);
        // The result of the apply step is ignored: a record with an invalid chip is reported there
        // and the replay goes on with the next entity.
        if (type >> 24 == QTX_OLD_MEL_ACTION_CLASS)
            qtx_mel_old_apply(chan, l.buf + at, length, qtx_upgrade_mark_preserved);
        at += length;
    }
    // The rest goes first in the buffer, placed so that the next read lands on a whole transfer
    // word.
    const u32 rest = end - at;
    const u32 word = chan->geom.xfer_word ? chan->geom.xfer_word : 8;
    // Padding that rounds the remainder up to a whole word. With 13 bytes left and an 8-byte word
    // it is 3, so the bytes occupy 3 to 15 and the next page lands at 16. With nothing left it is
    // 0.
    const u32 to = (rest + word - 1) / word * word - rest;
    memmove(l.buf + to, l.buf + at, rest);
    *carried = to + rest;
    *next_start = to;
    return 0;
}

}  // namespace

QTX_API void qtx_mel_old_entity_swab(u8 *, u32) {}

QTX_API int qtx_upgrade_decode_11bit(qtx_swecc *codec, u8 *chunk) {
    if (!codec)
        return -EINVAL;
    u32 positions[kMaxCorrections];
    // The slots are preset because the scan below looks at all of them instead of trusting the
    // decoder's count, which is tested just for a negative error.
    for (u32 &p : positions)
        p = kNoPosition;
    const int n = qtx_swecc_decode(codec, chunk, positions);
    if (n < 0)
        return n;
    for (u32 i = 0; i < kMaxCorrections; i++) {
        const u32 p = positions[i];
        // Positions beyond the chunk are skipped too, so a correction cannot write outside the
        // caller's buffer.
        if (p == kNoPosition || p / 8 >= QTX_OLD_11BIT_CHUNK)
            continue;
        // A position counts bits from the start of the chunk, lowest bit of a byte first: position
        // 37 flips bit 5 of byte 4.
        chunk[p / 8] ^= (u8)(1u << (p % 8));
    }
    return 0;
}

// Reads the first `length` bytes of the EB and descrambles them from `descramble_from` on with the
// seed currently set for the EB, so callers set that seed first. Passing the length itself as
// `descramble_from` leaves the bytes as read, which is how the prefix is fetched. The first call
// also settles the media mode for the channel.
QTX_API int qtx_upgrade_read_old_page(nexora_channel *chan, u16 eb, u8 *buffer, u32 length, u32 descramble_from) {
    if (chan->old_media_mode == QTX_OLD_MEDIA_UNPROBED)
        probe_media(chan, eb);
    const u16 seed = qtx_leb_scramble_seed(chan, eb);
    int rc;
    if (chan->old_media_mode == QTX_OLD_MEDIA_11BIT) {
        rc = read_11bit(chan, eb, buffer, length);
    } else {
        // The field steers just this read and is put back to zero whether or not the read
        // succeeds, so that later raw reads are not affected.
        chan->raw_first_unit = descramble_from;
        rc = read_start(chan, eb, buffer, length, QTX_REQF_NO_RETRY);
        chan->raw_first_unit = 0;
    }
    if (rc == 0 && seed && descramble_from < length)
        descramble(buffer, descramble_from, length, seed);
    return rc;
}

// Works in two reads: the prefix as stored, then the map image under the seed the prefix gave.
// Returns 0 for an old map, -EINVAL for other contents, or the read's error. The channel's upgrade
// state changes on success alone, while *seed can be set even when the probe fails later.
QTX_API int qtx_upgrade_probe_old_map(nexora_channel *chan, u16 eb, u16 *seed, u8 *buffer) {
    *seed = 0;
    int rc = qtx_upgrade_read_old_page(chan, eb, buffer, kProbeBytes, kProbeBytes);
    if (rc)
        return rc;
    u16 s = 0;
    const bool prefix = old_prefix(buffer, &s);
    if (prefix) {
        set_seed(chan, eb, s);
        *seed = s;
        rc = qtx_upgrade_read_old_page(chan, eb, buffer, kPrefixedMapBytes, QTX_OLD_RECORD_OFFSET);
    } else {
        // Without a prefix the record begins at byte 0, so the read starts over from there and the
        // bytes already fetched are replaced.
        rc = qtx_upgrade_read_old_page(chan, eb, buffer, QTX_OLD_MAP_READ_BYTES, 0);
    }
    // The seed is dropped before the result is looked at, so a failed read does not leave it on
    // the EB. The caller passes the reported seed back in for the replay.
    set_seed(chan, eb, 0);
    if (rc)
        return rc;
    const u8 *img = buffer + (prefix ? QTX_OLD_RECORD_OFFSET : 0);
    const bool magic = kqtx_get_le64(img) == QTX_OLD_MAP_MAGIC ||
                       kqtx_get_le64(img + QTX_OLD_MAP_MAGIC2_OFFSET) == QTX_OLD_MAP_MAGIC2;
    // Matching either magic is enough, but the image must also name this EB in one of its two
    // copies, so an image that belongs to another EB is refused.
    if (!magic || (kqtx_get_le32(img + QTX_OLD_MAP_COPY0_OFFSET) != eb && kqtx_get_le32(img + QTX_OLD_MAP_COPY1_OFFSET) != eb))
        return -EINVAL;
    chan->upgrade_pending = 1;
    chan->old_map_revision = kqtx_get_le32(img + QTX_OLD_MAP_REVISION_OFFSET);
    kqtx_print(kMsgFound, name(chan), (unsigned)chan->old_map_revision, (unsigned)eb);
    return 0;
}

// Replays the event log behind the old map, from page 1 on, into fresh preserved-chip bitmaps. The
// probe must have run first, since it settles the media mode. On success the bitmaps stay on the
// channel for qtx_leb_map_write_upgraded; on failure they are freed and earlier ones are gone as
// well. Reaching the last page without an end marker counts as success.
QTX_API int upgrade_process_old_leb_map(nexora_channel *chan, u16 eb, u16 seed) {
    const qtx_chan_geom &g = chan->geom;
    const u32 pad_bytes = g.pad_page_size + g.pad_spare_size;
    const u32 planes = g.planes ? g.planes : 1;
    const u32 P = g.data_pads * pad_bytes * planes;
    const u32 word = g.xfer_word ? g.xfer_word : 8;
    old_log l{chan, eb, nullptr, P + word + QTX_OLD_MEL_MAX_ENTITY, 0, 0};
    int rc = 0;
    qtx_upgrade_free_preserved(chan);
    l.buf = (u8 *)kqtx_vmalloc(l.buf_bytes);
    // At least one byte is asked for, so a channel with no EBs does not request an empty
    // allocation. qtx_upgrade_free_preserved applies the same rule to the size it gives back.
    chan->preserved_chips = (u32 *)kqtx_vmalloc(preserved_bytes(chan) ? preserved_bytes(chan) : 1);
    if (!l.buf || !chan->preserved_chips) {
        if (l.buf)
            kqtx_vfree(l.buf, l.buf_bytes);
        qtx_upgrade_free_preserved(chan);
        kqtx_print(kMsgNotRecovered, name(chan));
        return -ENOMEM;
    }
    kqtx_memset(chan->preserved_chips, 0, preserved_bytes(chan));
    const bool raw_mode = chan->old_media_mode == QTX_OLD_MEDIA_11BIT;
    const u32 chunks = raw_mode ? P / QTX_OLD_11BIT_CHUNK : 0;
    if (raw_mode) {
        l.page_bytes = chunks * QTX_OLD_11BIT_CHUNK;
        l.data_bytes = chunks * QTX_OLD_11BIT_DATA;
        // A page's raw bytes are read in whole transfer words of the raw geometry's chunks.
        if (!chan->swecc || !l.page_bytes || l.page_bytes % (word * word)) {
            kqtx_print(kMsgPageRead, name(chan), "upgrade_process_old_leb_map", 1u, -EINVAL);
            rc = -EINVAL;
        } else {
            enter_raw_mode(chan, eb, l.page_bytes);
        }
    } else {
        // Whole ECC chunks that fit in the page, counted by raw size, times the data each one
        // yields. If P were 8448 with 1056 raw and 1024 data bytes per chunk, that is 8 chunks and
        // 8192 bytes.
        const u32 c = g.ecc_chunk_size_raw ? P / g.ecc_chunk_size_raw : 0;
        l.page_bytes = l.data_bytes = c * g.ecc_chunk_size;
        // The seed is needed in this mode alone; raw mode bypasses the scrambler and leaves the
        // argument unused.
        set_seed(chan, eb, seed);
    }
    // Remembers that the controller was really switched, so the reset at the end is not run when
    // the sizes were refused above.
    const bool raw_entered = raw_mode && !rc;
    u32 carried = 0, start = 0;
    const u32 pages = g.block_num_pages;
    for (u32 page = 1; !rc && page < pages; page++) {
        qtx_log_addr addr;
        u32 bytes = 0;
        qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)page, 0)), &addr, &bytes);
        if (bytes > l.page_bytes)
            bytes = l.page_bytes;
        // A short raw page would cut a chunk in two and could not be decoded, so it is turned into
        // the error below.
        if (raw_mode && bytes != l.page_bytes)
            bytes = 0;
        if (!bytes || carried + bytes > l.buf_bytes) {
            rc = -EINVAL;
            kqtx_print(kMsgPageRead, name(chan), "upgrade_process_old_leb_map", page, rc);
            break;
        }
        // The page is appended right behind the bytes carried over, so an entity split between
        // pages becomes contiguous.
        rc = qtx_ll_read_raw(chan, addr, l.buf + carried, bytes, 0);
        if (rc) {
            kqtx_print(kMsgPageRead, name(chan), "upgrade_process_old_leb_map", page, rc);
            break;
        }
        int bad_rc = 0;
        if (raw_mode) {
            kqtx_print(kMsgRawPage, name(chan), page, pages);
            u32 bad = 0;
            bad_rc = decode_raw_page(chan, l.buf + carried, chunks, &bad);
            if (bad_rc) {
                kqtx_print(kMsgRawUncorrectable, name(chan), (unsigned)eb, page, bad);
                // What decoded before the chunk is still parsed; the recovery ends after it.
                bytes = bad / QTX_OLD_11BIT_CHUNK * QTX_OLD_11BIT_DATA;
            } else {
                bytes = l.data_bytes;
            }
        }
        // Parsing starts at `start`, past the padding, and ends with the new page's data. Both
        // variables are then set for the next page. A parse error takes precedence over a bad
        // chunk, and a bad chunk fails the recovery with -EFAULT even if the end marker came
        // before it.
        const int p = parse(l, start, carried + bytes, &carried, &start);
        if (p < 0)
            rc = p;
        else if (bad_rc)
            rc = bad_rc;
        if (p || rc)
            break;
    }
    kqtx_vfree(l.buf, l.buf_bytes);
    if (raw_entered)
        leave_raw_mode(chan);
    else if (!raw_mode)
        set_seed(chan, eb, 0);
    if (rc) {
        kqtx_print(kMsgNotRecovered, name(chan));
        qtx_upgrade_free_preserved(chan);
        return rc;
    }
    kqtx_print(kMsgRecovered, name(chan));
    return 0;
}

// Turns one entity into calls of fn with an EB and a chip. Record fields are little-endian 16-bit
// values, and a block number divided by the plane count gives the EB: with two planes, blocks 240
// and 241 both mean EB 120. Unknown action types are accepted and do nothing.
QTX_API int qtx_mel_old_apply(nexora_channel *chan, const u8 *entity, u32 length, qtx_old_chip_fn fn) {
    const u32 type = kqtx_get_le32(entity);
    if (type >> 24 != QTX_OLD_MEL_ACTION_CLASS)
        return -EINVAL;
    const qtx_chan_geom &g = chan->geom;
    const u32 planes = g.planes ? g.planes : 1;
    const u32 ebs = eb_count(chan);
    // A count read from the media covers no more records than the entity holds.
    auto records = [&](u32 count_at, u32 first, u32 size) {
        // The entity must reach past both the count and the start of the records, or the
        // subtraction below would wrap. An entity of 30 bytes with 8-byte records from byte 14 has
        // room for 2, whatever its count says.
        if (length < first || count_at + 4 > length)
            return 0u;
        const u32 count = kqtx_get_le32(entity + count_at), room = (length - first) / size;
        return count < room ? count : room;
    };
    int rc = 0;
    switch (type & 0xFFFFFF) {
    case 1: {
        const u32 n = records(10, 14, 8);
        for (u32 i = 0; i < n; i++) {
            const u8 *r = entity + 14 + 8 * i;
            const u32 chip = kqtx_get_le16(r), block = kqtx_get_le16(r + 2);
            // The chip tables end before chip 480: a record naming it or any past it is refused.
            if (chip >= QTX_MAX_CHIPS) {
                kqtx_print(kMsgInvalidChip, name(chan), chip);
                // The error is remembered, but the remaining records of the entity are still
                // applied.
                rc = -EINVAL;
                continue;
            }
            fn(chan, block / planes, chip);
        }
        break;
    }
    case 2: {
        const u32 n = records(10, 14, 4);
        for (u32 i = 0; i < n; i++) {
            const u8 *r = entity + 14 + 4 * i;
            // No chip check is made here; qtx_upgrade_mark_preserved ignores a chip or EB outside
            // its tables.
            fn(chan, kqtx_get_le16(r + 2) / planes, kqtx_get_le16(r));
        }
        break;
    }
    case 3: {
        const u32 n = records(8, 12, 6);
        for (u32 i = 0; i < n; i++) {
            const u8 *r = entity + 12 + 6 * i;
            // The low byte is a bank mask: 0x05 selects banks 0 and 2. A record names a pad on
            // those banks and so covers all EBs and planes.
            const u32 pad = kqtx_get_le16(r), banks = kqtx_get_le16(r + 2) & 0xFF;
            if (pad >= g.total_pads)
                continue;
            for (u32 b = 0; b < g.banks && b < QTX_MAX_BANKS; b++) {
                if (!(banks & (1u << b)))
                    continue;
                for (u32 eb = 0; eb < ebs; eb++)
                    for (u32 p = 0; p < planes; p++)
                        fn(chan, eb, b * g.total_pads * planes + p * g.total_pads + pad);
            }
        }
        break;
    }
    default:
        break;
    }
    return rc;
}

QTX_API void qtx_upgrade_mark_preserved(nexora_channel *chan, u32 eb, u32 chip) {
    if (!chan->preserved_chips || eb >= eb_count(chan) || chip >= QTX_MAX_CHIPS)
        return;
    // The table is a run of 15-word bitmaps. EB 2 begins at word 30, so its chip 37 is bit 5 of
    // word 31.
    qtx_chip_bitmap_set(chan->preserved_chips + (u64)eb * QTX_CHIP_BITMAP_WORDS, chip);
}

QTX_API bool qtx_upgrade_is_preserved(nexora_channel *chan, u32 eb, u32 chip) {
    if (!chan->preserved_chips || eb >= eb_count(chan) || chip >= QTX_MAX_CHIPS)
        return false;
    return qtx_chip_bitmap_test(chan->preserved_chips + (u64)eb * QTX_CHIP_BITMAP_WORDS, chip);
}

QTX_API void qtx_upgrade_free_preserved(nexora_channel *chan) {
    if (!chan->preserved_chips)
        return;
    const u64 bytes = preserved_bytes(chan);
    // The size must equal the one allocated, including the one-byte minimum. Clearing the pointer
    // afterwards makes a second call harmless.
    kqtx_vfree(chan->preserved_chips, bytes ? bytes : 1);
    chan->preserved_chips = nullptr;
}

// Writes the preserved chips as one event per affected EB, then the map itself. The return value
// is that of the map write; an event that fails is reported and withholds the closing message. The
// pending mark is cleared when the map is written, so a failed write leaves the upgrade still due.
QTX_API int qtx_leb_map_write_upgraded(nexora_channel *chan) {
    qtx_lebmap_rebuild_summary(chan);
    if (chan->preserved_chips) {
        qtx_ecc_event *ev = (qtx_ecc_event *)kqtx_vmalloc(sizeof(qtx_ecc_event));
        bool failed = ev == nullptr;
        const u32 ebs = eb_count(chan);
        for (u32 eb = 0; ev && eb < ebs; eb++) {
            const u32 *bits = chan->preserved_chips + (u64)eb * QTX_CHIP_BITMAP_WORDS;
            bool any = false;
            for (u32 w = 0; w < QTX_CHIP_BITMAP_WORDS; w++)
                any = any || bits[w];
            if (!any)
                continue;
            // One event buffer serves all EBs, so it is cleared to keep nothing from the previous
            // one.
            kqtx_memset(ev, 0, sizeof *ev);
            ev->eb = eb;
            ev->kind = 5;
            ev->erase_count = QTX_ECC_NO_ERASE_COUNT;
            memcpy(ev->tag1, kTag1, sizeof kTag1);
            memcpy(ev->tag2, kTag2, sizeof kTag2);
            for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++)
                ev->values[chip] = qtx_chip_bitmap_test(bits, chip) ? (u16)eb : (u16)QTX_ECC_NO_VALUE;
            if (qtx_leb_ecc_event(chan, ev)) {
                kqtx_print(kMsgCannotWrite, name(chan));
                failed = true;
            }
        }
        if (ev)
            kqtx_vfree(ev, sizeof *ev);
        qtx_upgrade_free_preserved(chan);
        if (!failed)
            kqtx_print(kMsgWrotePreserved, name(chan));
    }
    const int rc = qtx_lebmap_write(chan, 1);
    if (rc == 0)
        chan->upgrade_pending = 0;
    return rc;
}

namespace {

// Whether the EB holds nothing: its first page reads erased (an EB is written from page 0 on).
bool eb_empty(nexora_channel *chan, u16 eb, u8 *buffer, u32 bytes) {
    qtx_log_addr addr;
    u32 n = 0;
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, 0, 0)), &addr, &n);
    // An address that yields no bytes, or a page that cannot be read, counts as in use, so a
    // doubtful EB is not picked for programming.
    if (!n)
        return false;
    if (n > bytes)
        n = bytes;
    return qtx_ll_read_raw(chan, addr, buffer, n, QTX_REQF_NO_RETRY) == 0 && all_ff(buffer, n);
}

// Every flush record is complete: the oldest incomplete one is the open one, or none is left.
bool records_done(nexora_channel *chan) {
    const u32 oldest = qtx_flush_oldest_incomplete(chan);
    const u32 now = qtx_flush_sequence_now(chan);
    return oldest > now || (oldest == now && qtx_flush_has_open(chan));
}

}  // namespace

// Sends zero-filled programs at an empty mapped EB while the pad groups are switched off, until
// the device's page buffer size is covered or the pages run out. It sleeps while waiting, so it
// must be called where sleeping is allowed.
QTX_API int qtx_chan_scan_mapped_ebs(nexora_channel *chan) {
    const u32 ebs = eb_count(chan);
    const u32 bytes = chan->geom.page_size;
    // The buffer's bytes are what would be programmed should a pad group stay enabled: zeros,
    // never what the heap left.
    u8 *buf = bytes ? (u8 *)kqtx_vmalloc(bytes) : nullptr;
    if (!buf) {
        kqtx_print(kMsgNoPageBuffer, name(chan));
        return -ENOMEM;
    }
    // The highest mapped EB that holds nothing: no EB in use is ever programmed.
    u16 eb = 0;
    // Goes from the last EB down to 1. EB 0 is not considered, which lets 0 mean that none was
    // found.
    for (u32 e = ebs; e-- > 1;) {
        if (qtx_leb_is_mapped(chan, (u16)e) && eb_empty(chan, (u16)e, buf, bytes)) {
            eb = (u16)e;
            break;
        }
    }
    if (!eb) {
        kqtx_vfree(buf, bytes);
        kqtx_print(kMsgNoMapped, name(chan));
        return -EINVAL;
    }
    // The emptiness checks read pages into this buffer, the last of them all 0xFF, so it has to be
    // zeroed again.
    kqtx_memset(buf, 0, bytes);

    const qtx_reg_windows *regs = chan->regs;
    // The groups bring-up disabled stay disabled afterwards.
    const u32 groups = qtx_nand_reg_read(regs, kRegPadGroups);
    // The groups go off before the first program is sent; otherwise the zeros could reach the
    // media.
    qtx_nand_reg_write(regs, kRegPadGroups, 0);
    qtx_nand_reg_write(regs, kRegIntMask, qtx_nand_reg_read(regs, kRegIntMask) | kIntMaskFlush);
    if (chan->worker)
        __atomic_store_n(&chan->worker->pipeline_flush, 1, __ATOMIC_RELEASE);

    int rc = 0;
    const u32 target = chan->ident.page_buffer_bytes;
    const u32 pages = qtx_chan_leb_page_count(chan, eb);
    u32 covered = 0;
    for (u32 page = 0; covered < target && page < pages; page++) {
        qtx_log_addr addr;
        u32 n = 0;
        qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)page, 0)), &addr, &n);
        n = qtx_chan_eb_phys_index(chan, eb, page);
        if (!n)
            break;
        if (n > bytes)
            n = bytes;
        if (qtx_ll_program_page(chan, addr, buf, n, nullptr)) {
            rc = -EAGAIN;
            break;
        }
        covered += n;
    }
    // The programs must be finished before the pad groups come back on. A channel gone bad may not
    // complete its records, so it ends the wait.
    while (!records_done(chan) && !qtx_chan_is_bad(chan))
        kqtx_msleep(1);

    // Reached after a failed program too, so the registers and the worker's flag are put back on
    // both outcomes.
    qtx_nand_reg_write(regs, kRegPadGroups, groups);
    qtx_nand_reg_write(regs, kRegIntMask, qtx_nand_reg_read(regs, kRegIntMask) & ~kIntMaskFlush);
    if (chan->worker)
        __atomic_store_n(&chan->worker->pipeline_flush, 0, __ATOMIC_RELEASE);
    kqtx_vfree(buf, bytes);
    return rc;
}

// ---- the older media's usage record ----

namespace {

const char kMsgOldScan[] = QTX_INF "%s: Upgrade: Scanning for old NV data...\n";
const char kMsgOldNoMemory[] = QTX_ERR "%s: Upgrade: Error allocating memory for old NV data buffer\n";
const char kMsgOldAverage[] = QTX_INF "%s: Upgrade: Average erase count is %d\n";
const char kMsgOldNone[] = QTX_INF "%s: Upgrade: No old NV data available\n";
const char kMsgOldRetrieving[] = QTX_INF "%s: Upgrade: Retrieving old NV data from block %d\n";
const char kMsgOldReadFailed[] = QTX_ERR "%s: Upgrade: Error reading old NV data\n";
const char kMsgOldVersion[] = QTX_ERR "%s: Upgrade: Old NV data version problem\n";

constexpr u32 kOldNvBytes = QTX_OLD_NVDATA_READ_BYTES;
// Offsets count from the start of the buffer, where read_old_record puts the record at byte 64.
// From 166 on the fields lie back to back: five 8-byte counters end at 206, where the next field
// starts.
constexpr u32 kOldTypeAt = 64, kOldFormatAt = 66, kOldEbAt = 68, kOldEraseAt = 76;
constexpr u32 kOldMagicAt = 154, kOldSeqAt = 158, kOldCountersAt = 166;
constexpr u32 kOldLogicalReadAt = 206, kOldUnusedAt = 214, kOldSmallAt = 218, kOldTargetAt = 222, kOldFirstUseAt = 230;
constexpr u8 kOldHeaderType = 20;
constexpr u32 kOldMagicBase = 0xc0ffeeu;
constexpr u64 kOldCounterMax = 788400000000000000ull;

// The old record of an EB at byte 64 of the buffer: 0, or the read's error.
int read_old_record(nexora_channel *chan, u16 eb, u8 *buf) {
    int rc = qtx_upgrade_read_old_page(chan, eb, buf, kProbeBytes, kProbeBytes);
    if (rc)
        return rc;
    u16 s = 0;
    if (old_prefix(buf, &s)) {
        set_seed(chan, eb, s);
        rc = qtx_upgrade_read_old_page(chan, eb, buf, kOldNvBytes, QTX_OLD_RECORD_OFFSET);
        set_seed(chan, eb, 0);
        return rc;
    }
    rc = qtx_upgrade_read_old_page(chan, eb, buf, kOldNvBytes, 0);
    // A record without a prefix starts at byte 0 and is shifted up so that the same offsets fit
    // both forms. The ranges overlap, hence memmove, and the last 64 bytes read fall off the end.
    if (!rc)
        memmove(buf + QTX_OLD_RECORD_OFFSET, buf, kOldNvBytes - QTX_OLD_RECORD_OFFSET);
    return rc;
}

// The low byte is the version: 1 is accepted and so is 3 or more, while 0xc0ffee02 is refused.
bool old_magic_known(u32 magic) { return magic == 0xc0ffee01u || ((magic >> 8) == kOldMagicBase && (magic & 0xFF) >= 3); }

}  // namespace

// Makes two passes. The first reads the mapped EBs, collects their erase counts and finds the
// newest usage record; the second gives the average to EBs without a count. Then the newest record
// is read again into nine values at `out`, which are written on success alone. Erase counts are
// updated even when no record is found and -ENOENT is returned.
QTX_API int qtx_upgrade_old_nvdata(nexora_channel *chan, u64 *out) {
    // The mapped state is consulted below, so pending map changes are folded in first.
    if (chan->map_dirty)
        qtx_lebmap_rebuild_summary(chan);
    kqtx_print(kMsgOldScan, name(chan));
    // EB numbers are passed as 16-bit values, so the count is cut to that range.
    const u32 count = chan->geom.num_erase_blocks & 0xFFFFu;
    u16 highest = 0;
    for (u32 eb = count; eb-- > 1;)
        if (qtx_leb_is_mapped(chan, (u16)eb)) {
            highest = (u16)eb;
            break;
        }
    u8 *buf = (u8 *)kqtx_vmalloc(kOldNvBytes);
    if (!buf) {
        kqtx_print(kMsgOldNoMemory, name(chan));
        return -ENOMEM;
    }
    u64 found = 0, sum = 0, best_seq = 0;
    int best = -1;
    // The highest mapped EB is read too: it may hold the newest record.
    for (u32 eb = 0; eb <= highest; eb++) {
        if (!qtx_leb_is_mapped(chan, (u16)eb))
            continue;
        qtx_eb_info *ei = qtx_chan_eb_info(chan, (u16)eb);
        // A marker for a count not yet known. An EB that is skipped below keeps it and gets the
        // average in the second pass.
        if (ei)
            ei->erase_count = 0xFFFFFFFFu;
        if (read_old_record(chan, (u16)eb, buf))
            continue;
        const u8 type = buf[kOldTypeAt];
        // The header names another EB, so its erase count does not belong here and the EB is left
        // to the average.
        if (type == kOldHeaderType && kqtx_get_le32(buf + kOldEbAt) != eb)
            continue;
        const u32 format = kqtx_get_le16(buf + kOldFormatAt);
        const u32 magic = kqtx_get_le32(buf + kOldMagicAt);
        if (format > 3 && (magic >> 8) != kOldMagicBase)
            continue;
        const u64 seq = kqtx_get_le64(buf + kOldSeqAt);
        const bool counters_ok = kqtx_get_le64(buf + kOldCountersAt + 16) <= kOldCounterMax &&
                                 kqtx_get_le64(buf + kOldCountersAt + 24) <= kOldCounterMax &&
                                 kqtx_get_le64(buf + kOldCountersAt + 32) <= kOldCounterMax;
        // Version 1 has no further fields to check. For the other known versions the small field
        // is tested from version 4 on; version 3 passes without it.
        const bool form_ok = magic == 0xc0ffee01u ||
                             (old_magic_known(magic) && ((magic & 0xFF) < 4 || kqtx_get_le32(buf + kOldSmallAt) < 16));
        // Sequence numbers of all zeros or all ones are taken as blank. The comparison is strict,
        // so of two records with equal numbers the one in the lower EB is kept.
        if (form_ok && counters_ok && seq && seq != ~0ull && seq > best_seq) {
            best_seq = seq;
            best = (int)eb;
        }
        if (type == kOldHeaderType) {
            const u32 erases = kqtx_get_le32(buf + kOldEraseAt);
            found++;
            sum += erases;
            if (ei)
                ei->erase_count = erases;
            qtx_bank_cache_event0(chan, (u16)eb);
        }
    }
    // Whole-number division: a sum of 303 over 4 EBs gives 75. With no header found the average is
    // 0, and that is what the remaining EBs receive.
    const u32 average = found ? (u32)(sum / found) : 0;
    kqtx_print(kMsgOldAverage, name(chan), (int)average);
    for (u32 eb = 0; eb <= highest; eb++) {
        qtx_eb_info *ei = qtx_chan_eb_info(chan, (u16)eb);
        if (ei && ei->erase_count == 0xFFFFFFFFu) {
            ei->erase_count = average;
            qtx_bank_cache_event0(chan, (u16)eb);
        }
    }
    int rc = -ENOENT;
    if (best < 0) {
        kqtx_print(kMsgOldNone, name(chan));
    } else {
        kqtx_print(kMsgOldRetrieving, name(chan), best);
        // The buffer was reused for the EBs after this one, so the record has to be fetched again.
        // A failed read or an unknown version also returns -ENOENT.
        if (read_old_record(chan, (u16)best, buf)) {
            kqtx_print(kMsgOldReadFailed, name(chan));
        } else if (!old_magic_known(kqtx_get_le32(buf + kOldMagicAt))) {
            kqtx_print(kMsgOldVersion, name(chan));
        } else {
            // A version 1 record ends with the five counters, so the bytes after them mean nothing
            // and the last four values are reported as 0.
            const bool v1 = kqtx_get_le32(buf + kOldMagicAt) == 0xc0ffee01u;
            for (u32 i = 0; i < 5; i++)
                out[i] = kqtx_get_le64(buf + kOldCountersAt + 8 * i);
            out[5] = v1 ? 0 : kqtx_get_le64(buf + kOldLogicalReadAt);
            out[6] = v1 ? 0 : kqtx_get_le32(buf + kOldUnusedAt);
            out[7] = v1 ? 0 : kqtx_get_le64(buf + kOldTargetAt);
            out[8] = v1 ? 0 : kqtx_get_le64(buf + kOldFirstUseAt);
            rc = 0;
        }
    }
    kqtx_vfree(buf, kOldNvBytes);
    return rc;
}
