// The software BCH codec: a binary BCH encoder and decoder for the places where the controller's
// ECC engine is not used (the EB header chunk, media written in the older 11-bit format).
//
// A codec is built from a code parameter record and two pipelines of stages, one that encodes
// and one that decodes. Everything a run needs is allocated when the codec is made; encoding and
// decoding allocate nothing.
//
// The codeword in memory: the k data bits in bytes 0 to (k + 7) / 8 - 1, then the parity area of
// (n - k + pad + 7) / 8 bytes; bit i of a byte area is bit (i mod 8) of byte i / 8. Parity bit j
// has degree j, data bit i degree (n - k) + i. With the word-reversed layout the whole codeword
// is a run of 64-bit words in reverse order: logical position q (pad bits first, then parity,
// then data) is stored at (q mod 64) + 64 x (W - 1 - q / 64).
#pragma once
#include "devkit/types.h"

struct nexora_channel;

// A code: n bits of codeword, k of data, t correctable, over GF(2^m) given by its polynomial;
// pad bits fill the parity area and the codeword to whole bytes. terms lists the nonzero terms
// of the generator polynomial in ascending order, the last being n - k.
struct qtx_swecc_params {
    u32 n;
    u32 k;
    u32 t;
    u32 poly;
    u32 pad;
    u32 count;
    const u16 *terms;
};

#define QTX_SWECC_CODES 6
extern "C" const qtx_swecc_params qtx_swecc_codes[QTX_SWECC_CODES];

enum qtx_swecc_layout : u32 {
    QTX_SWECC_LAYOUT_PLAIN = 0,
    QTX_SWECC_LAYOUT_WORD_REVERSED = 1,
};

// A typed buffer passed between stages.
struct qtx_swecc_buf {
    void *ptr;
    u32 width;  // bytes per element
    u32 count;
};

struct qtx_swecc;
struct qtx_swecc_stage;

struct qtx_swecc_stage_ops {
    const char *name;
    int (*create)(qtx_swecc *codec, qtx_swecc_stage *stage);
    int (*run)(const qtx_swecc *codec, qtx_swecc_stage *stage, const void *in, void *out);
    void (*destroy)(qtx_swecc *codec, qtx_swecc_stage *stage);
};

struct qtx_swecc_stage {
    u64 elapsed;         // time of the last run
    qtx_swecc_buf in;    // the previous stage's output; none for the first stage
    qtx_swecc_buf out;   // the stage's own buffer (the caller's takes its place for the last stage)
    void *priv;          // private state
    const qtx_swecc_stage_ops *ops;
};

#define QTX_SWECC_MAX_STAGES 5

struct qtx_swecc_pipeline {
    u32 count;
    qtx_swecc_stage stage[QTX_SWECC_MAX_STAGES];
};

struct qtx_gf {
    u32 m;
    u32 order;  // 2^m - 1
    u32 poly;
    u16 *log;   // 2^m entries; log 0 = 0xFFFF
    u16 *alog;  // 2^m entries
};

struct qtx_swecc {
    u32 n;
    u32 k;
    u32 t;
    u32 pad;
    u32 shortening;  // 2^m - n
    u32 word_bits;   // 64
    i32 layout[3];   // 0, or -64 and -64 x the words of the whole codeword and of the parity area
    qtx_gf gf;
    u8 *gen;         // g_0 .. g_(n-k-1), (n - k + pad + 7) / 8 bytes; the leading term is implicit
    u32 gen_bytes;
    qtx_swecc_pipeline encode;
    qtx_swecc_pipeline decode;

    // Derived sizes and the shift register form of the generator.
    u32 data_bytes;    // (k + 7) / 8
    u32 parity_bytes;  // (n - k + pad + 7) / 8
    u32 cw_bytes;      // (n + pad + 7) / 8
    u32 reg_words;     // 64-bit words of the parity shift register
    u64 reg_top_mask;
    u64 *gen_words;
};

// The creators. Each returns null when an allocation or a stage fails, or the code cannot be
// used with its layout; whatever was made is destroyed again.
QTX_API qtx_swecc *qtx_swecc_create(const qtx_swecc_params *params, const qtx_swecc_stage_ops *const *encode,
                                    u32 encode_count, const qtx_swecc_stage_ops *const *decode, u32 decode_count,
                                    qtx_swecc_layout layout);
QTX_API qtx_swecc *qtx_swecc_create_header(const qtx_swecc_params *params);
QTX_API qtx_swecc *qtx_swecc_create_channel(const qtx_swecc_params *params);
QTX_API qtx_swecc *qtx_swecc_create_plain(const qtx_swecc_params *params);
QTX_API qtx_swecc *qtx_swecc_create_raw(const qtx_swecc_params *params);
QTX_API void qtx_swecc_destroy(qtx_swecc *codec);

// The first code of the table matching n, k and t (0 matches any), or null.
QTX_API const qtx_swecc_params *qtx_swecc_find_params(u32 n, u32 k, u32 t);

// Encodes the data in the first bytes of in into the codeword out ((n + pad + 7) / 8 bytes each;
// they may be the same buffer). The last stage's result; -2 without a codec.
QTX_API int qtx_swecc_encode(qtx_swecc *codec, const void *in, void *out);

// Decodes a codeword: the number of errors found (0 when none) with their bit positions in the
// codeword's memory layout (room for t), or a negative value when the word cannot be corrected
// (-2 without a codec). The caller corrects by flipping bit (pos mod 8) of byte pos / 8.
QTX_API int qtx_swecc_decode(qtx_swecc *codec, const void *codeword, u32 *positions);

// The stage library.
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_parity;
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_parity_invert;
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_syndromes;
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_packed_syndromes;
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_error_locator;
extern "C" const qtx_swecc_stage_ops qtx_swecc_stage_root_search;

// The channel's own codec: the 11-bit code with the channel creator. 0 or -1.
QTX_API int qtx_chan_swecc_create(nexora_channel *chan);
QTX_API void qtx_chan_swecc_destroy(nexora_channel *chan);
