// The EB header chunk: the first ECC chunk of page row 0 of every written EB carries a small
// record naming the scrambler seed and mode the EB was written with and the pads of bank 0 in
// use. It is read raw, before anything else of the EB, so it is protected by a software BCH code
// of its own (the erase-block map's MAC codec) and repeated on every data pad of bank 0: with d
// the stride, codeword byte j fills chunk bytes j x d to j x d + d - 1, so that bytes p, p + d,
// p + 2d, ... are the copy that pad p holds. The rest of the chunk is random filler.
//
// Bytes 2 to 7 of the record are whitened with the keystream of its seed. The seed bytes stay
// clear: a reader needs the seed to undo the whitening.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct pellark_request;
struct qtx_chan_geom;
struct qtx_lebmap_record;
struct qtx_swecc;

// ---- the keystream: a 15-bit register, shifted right, the feedback mask XORed in when the bit
// shifted out was 1, each step putting out that bit. The mask is part of the media format: the
// header whitening and the descrambling of old media both use it. x^15 + x^14 + 1 puts every
// nonzero state on one cycle of 32767 steps.
#define QTX_KEYSTREAM_FEEDBACK 0x6000u
#define QTX_KEYSTREAM_STATE_MASK 0x7FFFu

// Runs the register `bits` steps (at most 64) from *state, which is left where it stopped: output
// k is bit k of the result.
QTX_API u64 qtx_keystream_run(u32 *state, u32 bits);
// Block b of a seed's keystream: 64 steps from state (seed + b) mod 2^15, taken as 8 bytes in
// little-endian order.
QTX_API u64 qtx_keystream_block(u32 seed, u32 block);

// ---- the record ----
#define QTX_EBHDR_SEED_ERASED 0xFFFFu  // what the seed of an erased EB reads
#define QTX_EBHDR_PAD_BITS 0x3FFFFFFFu  // pads 0 to 29; bits 30 and 31 are 0

struct qtx_eb_header {
    u16 seed;          // the EB's scrambler seed
    u16 kind;          // the EB's scrambling mode (0, 1 or 2) plus one
    u8 pad_mask[4];    // bank 0's pads in use: pad i is bit i mod 8 of byte i / 8
};
static_assert(sizeof(qtx_eb_header) == 8, "the header is the codec's 64 data bits");
static_assert(__builtin_offsetof(qtx_eb_header, kind) == 2 && __builtin_offsetof(qtx_eb_header, pad_mask) == 4,
              "header layout");

static inline u32 qtx_eb_header_pads(const qtx_eb_header *h) {
    return (u32)h->pad_mask[0] | (u32)h->pad_mask[1] << 8 | (u32)h->pad_mask[2] << 16 | (u32)h->pad_mask[3] << 24;
}
static inline void qtx_eb_header_set_pads(qtx_eb_header *h, u32 mask) {
    for (u32 i = 0; i < 4; i++)
        h->pad_mask[i] = (u8)(mask >> (8 * i));
}

// ---- encoding ----
// Gives the EB a new seed (scrambling mode 2 asked for), resets its statistics and writes its
// header chunk into the start of the page buffer, which holds at least `ecc_chunk_size` bytes.
// The stride is the count of bank 0's usable data pads. 0; -EINVAL for an EB without a map record,
// a channel without the codec, or a codeword that does not fit the chunk at that stride.
QTX_API int qtx_eb_header_encode(nexora_channel *chan, void *page, u16 eb);
// The encoding step alone: whitens (when asked), encodes, repeats each codeword byte `stride`
// times and fills the rest of the chunk's `chunk_bytes` with one byte per step of the random
// state. 0, or -EINVAL when the codeword does not fit.
QTX_API int qtx_mac_header_encode(qtx_swecc *codec, const qtx_eb_header *record, u8 *chunk, u32 stride,
                                  u32 chunk_bytes, u64 *random_state, int whiten);

// ---- decoding ----
// Decodes a header chunk pad copy after pad copy, with the stride the EB was written with: from
// the EB's record (its bank-0, plane-0 chip mask less the parity pads, as the encoder counts it),
// or the geometry's data pad count without a record. Without mask outputs the first good copy
// ends the decode with 0; with them every copy is decoded, each good copy's pad mask ORed into
// *or_mask and ANDed into *and_mask. When no copy is good and as many copies read as erased as a
// bank keeps good data pads at least (the geometry's `min_good_data_pads`; every copy when it is
// 0) the record holds seed 0xFFFF and the result is 0 without masks, -2 with them: erased copies
// beside a good one are pads its writer did not use. -22 when no copy is good, -EINVAL for a
// stride or codeword the chunk cannot hold.
QTX_API int qtx_mac_header_decode(qtx_swecc *codec, const u8 *chunk, qtx_eb_header *record,
                                  const qtx_lebmap_record *eb, const qtx_chan_geom *geom, int skip_ecc, int whiten,
                                  u32 *or_mask, u32 *and_mask);
// The same with the channel's codec, geometry and the EB's record: with masks and whitening, or
// without masks.
QTX_API int qtx_mac_header_decode_masks(nexora_channel *chan, const u8 *chunk, u16 eb, int skip_ecc, u32 *or_mask,
                                        u32 *and_mask);
QTX_API int qtx_mac_header_decode_first(nexora_channel *chan, const u8 *chunk, qtx_eb_header *record, u16 eb,
                                        int skip_ecc, int whiten);

// ---- reading ----
// Reads the EB's header chunk (raw, into `buffer`: `ecc_chunk_size` bytes of the private heap) into
// its map record: seed, scrambling mode, bank 0's chip masks (of the pads the geometry has) and
// every bank's figures for the seed. 0; -2 for an erased EB (the record untouched); otherwise the
// read's or the decode's error, or -22 for a header that does not match (a kind or mode the
// channel cannot take, or a pad mask with too few pads to hold data beside the parity pads), with
// the record's header-bad flag set.
QTX_API int qtx_lebmap_read_block(nexora_channel *chan, void *buffer, u16 eb);
// 1 when the first chunk of a finished read's data decodes as an EB header (with ECC, whitened
// unless old media are being recovered raw), else 0. Allocates nothing: it runs in completion.
QTX_API int qtx_eb_header_check_request(nexora_channel *chan, pellark_request *req);

// ---- the virtual-controller check ----
#define QTX_ERR_VC_TRANSITION (-1026)  // a virtual-controller split or merge is half done
// How the channel uses its controller's pads: all of them, one half of them (split), or the pads
// of two halves joined (merged).
enum qtx_vc_mode : u32 {
    QTX_VC_WHOLE = 0,
    QTX_VC_SPLIT = 1,
    QTX_VC_MERGED = 2,
};

// 1 when headers with these combined masks fit the mode; 0, logged, when the media were written
// for the whole controller in split mode, or for half of the pads in merged mode.
QTX_API int qtx_lebmap_vc_masks_ok(nexora_channel *chan, u32 mode, u32 or_mask, u32 and_mask);
// The first three headers found from EB 0 on, tested against the mode: 0, -1026 when a split or
// merge is half done, -12 without memory, or a read or decode error.
QTX_API int qtx_lebmap_vc_check(nexora_channel *chan, u32 mode);
// The check in the channel's own mode. The channel records no virtual-controller mode yet, so it
// runs as one that uses all its pads.
QTX_API int qtx_lebmap_vc_transition_check(nexora_channel *chan);

// ---- debug printers ----
// The 8 record bytes and their byte sum, on one line.
QTX_API void qtx_dump_mac_hdr(const char *label, const qtx_eb_header *record);
// A header chunk pad by pad, one line per pad copy of a codeword of `codeword_bytes` at the
// stride; a copy longer than a line shows its first bytes.
QTX_API void qtx_dump_mac_header(const char *label, const u8 *chunk, u32 stride, u32 codeword_bytes);
