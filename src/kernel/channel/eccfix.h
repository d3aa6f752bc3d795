// Bits a software decode corrected while the engine does not take the positions back (any
// correction mode but 1): the engine hands such a chunk on as it was read, so the driver flips
// the bits itself in the buffer the chunk's bytes went to, once the read that carries them
// completes. A bit that cannot be placed, or no room to keep it, leaves the chunk uncorrectable:
// a chunk nobody corrected is never handed on as good data.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct pellark_request;

// Corrections the channel keeps between an ECC event and its read's completion.
#define QTX_ECC_FIX_SLOTS 1024u

struct qtx_ecc_fix {
    pellark_request *head;    // the read whose media stream holds the bit
    pellark_request *target;  // the request whose buffer holds its byte (the head or a merged member)
    u64 head_seq, target_seq; // their submissions: a request reused since is not theirs
    u32 media;                // the byte's place in the head's media stream, from its offset
    u32 offset;               // the byte's place in the target's buffer
    u8 mask;
};

struct qtx_ecc_fixes {
    qtx_ecc_fix *slot;  // QTX_ECC_FIX_SLOTS
    u32 used;
};

// Allocates (once per channel) the corrections' room: 0 or -ENOMEM. The lock is the channel's.
QTX_API int qtx_ecc_fix_alloc(nexora_channel *chan);
QTX_API void qtx_ecc_fix_free(nexora_channel *chan);
// Keeps the corrections of chunk `index` of the read `req`'s current issue: true when every data
// bit of them was placed and kept (bits of check bytes, of bytes no buffer takes, need none).
QTX_API bool qtx_ecc_fix_note(nexora_channel *chan, pellark_request *req, u32 index, const u32 *positions, u32 count);
// A read about to be issued (again) from media byte `from` of its stream: the corrections of
// the bytes it reads again go, the re-read brings its own.
QTX_API void qtx_ecc_fix_restart(nexora_channel *chan, pellark_request *head, u32 from);
// A request completes: its buffer's corrections are made (when it succeeded) and forgotten.
QTX_API void qtx_ecc_fix_apply(nexora_channel *chan, pellark_request *req);
