// Corrections of chunks the engine handed on as read: kept from the ECC event to the completion
// of the read whose buffer holds the bytes, then made there.
#include "channel/eccfix.h"

#include <string.h>

#include "channel/ecc.h"
#include "channel/packetize.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/sgl.h"

namespace {

constexpr u32 kBytes = QTX_ECC_FIX_SLOTS * (u32)sizeof(qtx_ecc_fix);

// Where a media byte of the head's stream lands: the request whose buffer takes it and the
// offset there. False for a byte no buffer takes (a packet header, the round-up behind the data).
bool place(const pellark_request *head, u64 media, pellark_request **target, u32 *offset) {
    u64 host = media;
    if (head->data_format == QTX_FMT_PACKETS && !bypass_ecc) {
        const u32 psize = head->geom.packet_size;
        if (!psize)
            return false;
        const u64 unit = (u64)psize + QTX_PACKET_HEADER_BYTES;
        const u64 in = media % unit;
        if (in < QTX_PACKET_HEADER_BYTES)
            return false;
        host = media / unit * psize + (in - QTX_PACKET_HEADER_BYTES);
    }
    for (pellark_request *m = const_cast<pellark_request *>(head); m; m = m->merge_next) {
        if (host < m->length) {
            *target = m;
            *offset = (u32)host;
            return true;
        }
        host -= m->length;
    }
    return false;
}

// The byte at `offset` of a request's buffer as the device wrote it (a bounced fragment's bytes
// are in its bounce page until the list is unmapped).
u8 *buffer_byte(pellark_request *req, u32 offset) {
    const kqtx_sgl *sgl = req->sgl;
    if (!sgl)
        return nullptr;
    for (u32 i = 0; i < sgl->num_used; i++) {
        const kqtx_sgl_entry &e = sgl->entries[i];
        if (offset >= e.length) {
            offset -= e.length;
            continue;
        }
        u8 *base = e.page ? static_cast<u8 *>(kqtx_page_address(e.page)) : nullptr;
        return base ? base + e.offset + offset : nullptr;
    }
    return nullptr;
}

bool live(const qtx_ecc_fix &f) { return f.head != nullptr; }

}  // namespace

// Bring-up and teardown run with no read under way: they take no lock (bring-up runs before
// the channel's locks are made).
QTX_API int qtx_ecc_fix_alloc(nexora_channel *chan) {
    qtx_ecc_fixes &x = chan->ecc_fixes;
    if (!x.slot) {
        x.slot = static_cast<qtx_ecc_fix *>(kqtx_vmalloc(kBytes));
        if (!x.slot)
            return -ENOMEM;
    }
    // A bring-up again: no read of before it completes any more.
    memset(x.slot, 0, kBytes);
    __atomic_store_n(&x.used, 0u, __ATOMIC_RELEASE);
    return 0;
}

QTX_API void qtx_ecc_fix_free(nexora_channel *chan) {
    qtx_ecc_fixes &x = chan->ecc_fixes;
    if (x.slot)
        kqtx_vfree(x.slot, kBytes);
    x.slot = nullptr;
    __atomic_store_n(&x.used, 0u, __ATOMIC_RELEASE);
}

QTX_API bool qtx_ecc_fix_note(nexora_channel *chan, pellark_request *req, u32 index, const u32 *positions, u32 count) {
    const u32 chunk = chan->geom.ecc_chunk_size;
    // A check-read hands on no data of the chunk; only a plain read's bytes can be placed.
    if (req->data_format == QTX_FMT_CHECK_READ)
        return true;
    if (!chunk || req->type != QTX_REQ_READ || (req->merge_head && req->merge_head != req) ||
        (req->data_format != QTX_FMT_RAW && req->data_format != QTX_FMT_PACKETS))
        return false;
    // The chunk's first byte in the media stream from the read's offset: the issue started at the
    // chunk boundary below the offset, moved on by the chunks a restart had delivered already.
    const u64 first = ((u64)qtx_req_delivered_chunks(req) + index) * chunk;
    const u32 lead = req->offset % chunk;
    // The correction of bit i, when a buffer takes its byte.
    auto fix_of = [&](u32 i, qtx_ecc_fix *out) {
        const u32 byte = positions[i] / 8;
        const u64 at = first + byte;
        // A check byte is not handed on; a byte ahead of the read's offset is discarded.
        if (byte >= chunk || at < lead || at - lead > 0xFFFFFFFFull)
            return false;
        pellark_request *target = nullptr;
        u32 offset = 0;
        if (!place(req, at - lead, &target, &offset))
            return false;
        *out = qtx_ecc_fix{req, target, req->sequence, target->sequence, (u32)(at - lead), offset,
                           (u8)(1u << (positions[i] % 8))};
        return true;
    };
    u32 n = 0;
    qtx_ecc_fix f;
    for (u32 i = 0; i < count; i++) n += fix_of(i, &f) ? 1 : 0;
    if (!n)
        return true;
    qtx_ecc_fixes &x = chan->ecc_fixes;
    nexora_spin_lock_irqsave(&chan->ecc_fix_lock);
    const u32 used = __atomic_load_n(&x.used, __ATOMIC_RELAXED);
    const bool kept = x.slot && QTX_ECC_FIX_SLOTS - used >= n;
    if (kept) {
        u32 s = 0;
        for (u32 i = 0; i < count; i++) {
            if (!fix_of(i, &f))
                continue;
            while (live(x.slot[s])) s++;
            x.slot[s] = f;
        }
        __atomic_store_n(&x.used, used + n, __ATOMIC_RELEASE);
    }
    nexora_spin_unlock_irqrestore(&chan->ecc_fix_lock);
    return kept;
}

QTX_API void qtx_ecc_fix_restart(nexora_channel *chan, pellark_request *head, u32 from) {
    qtx_ecc_fixes &x = chan->ecc_fixes;
    if (!__atomic_load_n(&x.used, __ATOMIC_ACQUIRE))
        return;
    nexora_spin_lock_irqsave(&chan->ecc_fix_lock);
    for (u32 s = 0; x.slot && x.used && s < QTX_ECC_FIX_SLOTS; s++) {
        qtx_ecc_fix &f = x.slot[s];
        // A request reused since its read holds nothing of it: its corrections go too.
        if (live(f) && f.head == head && (f.media >= from || f.head_seq != head->sequence)) {
            f = qtx_ecc_fix{};
            __atomic_store_n(&x.used, x.used - 1, __ATOMIC_RELEASE);
        }
    }
    nexora_spin_unlock_irqrestore(&chan->ecc_fix_lock);
}

QTX_API void qtx_ecc_fix_apply(nexora_channel *chan, pellark_request *req) {
    qtx_ecc_fixes &x = chan->ecc_fixes;
    // Nearly every completion finds none kept.
    if (!__atomic_load_n(&x.used, __ATOMIC_ACQUIRE))
        return;
    nexora_spin_lock_irqsave(&chan->ecc_fix_lock);
    for (u32 s = 0; x.slot && x.used && s < QTX_ECC_FIX_SLOTS; s++) {
        qtx_ecc_fix &f = x.slot[s];
        if (!live(f) || f.target != req)
            continue;
        if (f.target_seq == req->sequence && req->status == 0)
            if (u8 *p = buffer_byte(req, f.offset))
                *p ^= f.mask;
        f = qtx_ecc_fix{};
        __atomic_store_n(&x.used, x.used - 1, __ATOMIC_RELEASE);
    }
    nexora_spin_unlock_irqrestore(&chan->ecc_fix_lock);
}
