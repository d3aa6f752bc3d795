// Rewriting the Controller section of every record the board's management processor keeps on
// the path from the board's node to the root, scaled to one or several virtual controllers.
#include "adapter/mp/vc.h"

#include <string.h>

#include "adapter/mp/pmp.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

constexpr u8 kShippedCapacity = 1, kEndurance = 3, kMaxCapacity = 23, kCount = 24;
constexpr u32 kCountMax = 0xFF;  // field 24 is one byte

bool scaled_field(u8 id) { return id == kShippedCapacity || id == kEndurance || id == kMaxCapacity; }

// The value for the requested split; false when a product leaves 32 bits.
bool scale(u32 v, bool multiple, u32 d, u32 e, u32 *out) {
    if (multiple) {
        const u64 x = (u64)v * e;
        if (x > 0xFFFFFFFFull) return false;
        *out = (u32)x / d;
        return true;
    }
    const u64 x = (u64)v * d;
    if (x > 0xFFFFFFFFull) return false;
    const u64 up = ((u64)((u32)x / e) + 99) / 100 * 100;
    if (up > 0xFFFFFFFFull) return false;
    *out = (u32)up;
    return true;
}

// Whether the image's Controller section says several controllers; *has: it has the section.
bool configured_multiple(qtx_mid_image *img, bool *has) {
    qtx_mid_cursor c;
    *has = qtx_mid_section_find(img, QTX_MID_CONTROLLER, &c) != nullptr;
    if (!*has) return false;
    bool multiple = false;
    for (u8 *f = qtx_mid_field_first(&c); f; f = qtx_mid_field_next(&c))
        if (qtx_mid_field_id(f) == kCount) multiple = qtx_mid_field_get_u8(f) >= 2;
    return multiple;
}

// Builds the rewritten image: 0 with *scaled the fields scaled, -1 when it cannot be built whole.
int build(qtx_mid_image *from, qtx_mid_image *to, bool multiple, u32 count, u32 d, u32 e, u32 *scaled) {
    *scaled = 0;
    qtx_mid_image_init(to);
    qtx_mid_cursor c;
    if (!qtx_mid_section_first(from, &c)) return qtx_mid_image_terminate(to);
    do {
        u8 *sec = qtx_mid_cursor_section(&c);
        const u8 id = qtx_mid_section_id(sec);
        const bool ctl = id == QTX_MID_CONTROLLER;
        u8 *out = qtx_mid_section_begin(to, id);
        if (!out) return -1;
        for (u8 *f = qtx_mid_field_first(&c); f; f = qtx_mid_field_next(&c)) {
            const u8 fid = qtx_mid_field_id(f);
            int rc;
            if (ctl && scaled_field(fid)) {
                u32 v;
                if (!scale(qtx_mid_field_get_u32(f), multiple, d, e, &v)) return -1;
                rc = qtx_mid_field_add_u32(to, out, fid, v);
                (*scaled)++;
            } else if (ctl && fid == kCount) {
                continue;
            } else {
                rc = qtx_mid_field_copy(to, out, f);
            }
            if (rc) return -1;
        }
        if (ctl && multiple && qtx_mid_field_add_u8(to, out, kCount, (u8)count)) return -1;
        if (qtx_mid_section_end(to, out)) return -1;
    } while (qtx_mid_section_next(&c));
    return qtx_mid_image_terminate(to);
}

}  // namespace

QTX_API int qtx_vc_configure(qtx_mid_pipeline *p, const qtx_vc_geometry *g, int multiple, u32 count) {
    const char *word = multiple ? "multiple" : "single";
    const char *plural = multiple ? "s" : "";
    kqtx_print(QTX_INF "Configuring for %s virtual controller%s.\n", word, plural);
    // A count that leaves no data pad to a controller, or that field 24 cannot hold, is refused
    // before any record is read.
    const u32 n = count, t = g->total_pads, pp = g->parity_pads, d = g->data_pads;
    if (!n || (multiple && n > kCountMax) || !d || t / n <= pp) {
        kqtx_print(QTX_ERR "Virtual controller count %u cannot divide %u pads.\n", count, t);
        return 1;
    }
    const u32 e = t / n - pp;
    qtx_pmp_addr own;
    if (!p->pmp || !qtx_pmp_get_address(p->pmp, &own) || !own.len) {
        kqtx_print(QTX_ERR "Unable to find address for virtual controller mid rewrite.\n");
        return 1;
    }
    qtx_mid_image *read = (qtx_mid_image *)kqtx_malloc(sizeof *read);
    qtx_mid_image *built = (qtx_mid_image *)kqtx_malloc(sizeof *built);
    int answer = 1;
    bool attempted = false;
    if (!read || !built) goto out;
    for (u8 len = own.len; len >= 1; len--) {
        qtx_mid_location loc;
        memset(&loc, 0, sizeof loc);
        loc.at.pmp.len = len;
        memcpy(loc.at.pmp.addr, own.bytes, len);
        loc.via_pmp = 1;
        if (qtx_mid_read_location(p, &loc, read)) continue;
        bool has_ctl = false;
        const bool is_multiple = configured_multiple(read, &has_ctl);
        if (has_ctl && is_multiple == !!multiple) {
            kqtx_print(QTX_INF "Already configured for %s virtual controller%s.\n", word, plural);
            answer = 0;
            goto out;
        }
        u32 scaled = 0;
        if (build(read, built, multiple, count, d, e, &scaled)) {
            // A record that cannot be rebuilt whole is left as it is.
            kqtx_print(QTX_ERR "Virtual controller MID rewrite failed.\n");
            continue;
        }
        if (!scaled) continue;
        attempted = true;
        if (qtx_mid_write_bytes(p, &loc, built)) kqtx_print(QTX_ERR "Virtual controller MID rewrite failed.\n");
    }
    if (attempted) {
        qtx_mid_cache_clear(p);
        answer = 0;
    }
out:
    if (read) kqtx_free(read, sizeof *read);
    if (built) kqtx_free(built, sizeof *built);
    return answer;
}
