// Rendering handles of the info tree: text and sequence handlers print into them, and a handle
// without a buffer only counts what would be printed.
#include <string.h>

#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/print.h"

QTX_API int kqtx_info_alloc_data_handle(kqtx_info_node *node, void *buf, u64 capacity, kqtx_info_data **out) {
    if (!out) return -EINVAL;
    auto *h = static_cast<kqtx_info_data *>(kqtx_malloc(sizeof(kqtx_info_data)));
    if (!h) return -ENOMEM;
    h->node = node;
    h->buf = static_cast<char *>(buf);
    h->capacity = buf ? capacity : 0;
    h->fill = 0;
    h->written = 0;
    h->eof = 1;
    *out = h;
    return 0;
}

QTX_API void kqtx_info_free_data_handle(kqtx_info_data *h) {
    if (h) kqtx_free(h, sizeof(*h));
}

namespace {

// Places the first `room` bytes of a text that fills the room exactly or overflows it. The
// formatter always ends what it writes with a zero, which would take the place of the text's
// last byte in the room, so the text is formatted once more where that zero has space.
void place_cut_text(kqtx_info_data *h, u64 room, const char *fmt, va_list ap) {
    char *dst = h->buf + h->fill;
    char small[257];
    if (room < sizeof(small)) {
        kqtx_vsnprintf(small, room + 1, fmt, ap);
        memcpy(dst, small, room);
        return;
    }
    // May run under a spin lock (handlers that print a consistent snapshot), so it must not sleep.
    char *scratch = static_cast<char *>(kqtx_malloc_atomic(room + 1));
    if (scratch) {
        kqtx_vsnprintf(scratch, room + 1, fmt, ap);
        memcpy(dst, scratch, room);
        kqtx_free(scratch, room + 1);
        return;
    }
    // Without memory the cut text loses its last byte to the terminator; it is cut anyway.
    kqtx_vsnprintf(dst, room, fmt, ap);
}

}  // namespace

QTX_API int kqtx_info_printf(kqtx_info_data *h, const char *fmt, ...) {
    u64 room = h->capacity - h->fill;
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    char probe;
    int n = room ? kqtx_vsnprintf(h->buf + h->fill, room, fmt, ap) : kqtx_vsnprintf(&probe, 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return 0;
    }
    if ((u64)n < room) {
        h->fill += (u64)n;
    } else {
        if (room) place_cut_text(h, room, fmt, again);
        h->fill = h->capacity;
    }
    va_end(again);
    h->written += (u64)n;
    return n;
}

QTX_API int kqtx_info_write(kqtx_info_data *h, const void *bytes, u64 len) {
    u64 room = h->capacity - h->fill;
    u64 m = len < room ? len : room;
    if (m) memcpy(h->buf + h->fill, bytes, m);
    h->fill += m;
    h->written += len;
    return (int)m;
}

QTX_API kqtx_info_node *kqtx_info_data_node(const kqtx_info_data *h) { return h->node; }
QTX_API u64 kqtx_info_data_size_valid(const kqtx_info_data *h) { return h->fill; }
QTX_API u64 kqtx_info_data_size_written(const kqtx_info_data *h) { return h->written; }
QTX_API u64 kqtx_info_data_capacity(const kqtx_info_data *h) { return h->capacity; }
QTX_API u64 kqtx_info_data_room(const kqtx_info_data *h) { return h->capacity - h->fill; }
QTX_API bool kqtx_info_data_overflowed(const kqtx_info_data *h) { return h->written > h->capacity; }
QTX_API u32 kqtx_info_data_get_eof(const kqtx_info_data *h) { return h->eof; }
QTX_API void kqtx_info_data_set_eof(kqtx_info_data *h, u32 eof) { h->eof = eof; }
