// The record's byte layout: sections (marker, id, 16-bit content length, fields, CRC-16 of the
// fields) one after another from offset 0, fields (id, length, value) one after another in a
// section. Every offset and length comes from the image, so each is checked against the data
// area and the section before it is used; nothing here reads outside the image.
#include "adapter/mid/mid.h"

#include <string.h>

#include "channel/chan_helpers.h"

namespace {

u16 le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

u8 *data_at(qtx_mid_image *image, u32 offset) { return image->data + offset; }

// The content length of the section at this offset; the caller has checked the header fits.
u16 section_len(const qtx_mid_image *image, u32 offset) { return le16(image->data + offset + 2); }

// Whether a field at content offset f of a section of content length len lies wholly before the
// section's checksum.
bool field_fits(const u8 *content, u32 len, u32 f) {
    if (len < 2 || f + 2 > len - 2) return false;
    return f + 2 + content[f + 1] <= len - 2;
}

}  // namespace

QTX_API void qtx_mid_image_init(qtx_mid_image *image) {
    image->used = 0;
    memset(image->reserved, 0, sizeof image->reserved);
    memset(image->data, 0xFF, sizeof image->data);
}

QTX_API void qtx_mid_cursor_init(qtx_mid_image *image, qtx_mid_cursor *cursor) {
    cursor->image = image;
    cursor->section = 0;
    cursor->field = 0;
}

QTX_API bool qtx_mid_section_valid(const qtx_mid_image *image, u32 offset) {
    // The header and the whole content must lie inside the data area: with the offset bounded
    // first, the length bound below cannot wrap.
    if (offset > 1017) return false;
    if (image->data[offset] != QTX_MID_SECTION_MARKER) return false;
    u32 len = section_len(image, offset);
    if (len < 2 || len >= 1020 - offset) return false;
    const u8 *content = image->data + offset + 4;
    return qtx_crc16_ccitt(content, (u16)(len - 2)) == le16(content + len - 2);
}

QTX_API u8 *qtx_mid_section_first(qtx_mid_image *image, qtx_mid_cursor *cursor) {
    qtx_mid_cursor_init(image, cursor);
    return qtx_mid_section_valid(image, 0) ? data_at(image, 0) : nullptr;
}

QTX_API u8 *qtx_mid_section_next(qtx_mid_cursor *cursor) {
    if (!qtx_mid_section_valid(cursor->image, cursor->section)) return nullptr;
    u32 next = cursor->section + 4u + section_len(cursor->image, cursor->section);
    if (!qtx_mid_section_valid(cursor->image, next)) return nullptr;
    cursor->section = (u16)next;
    cursor->field = 0;
    return data_at(cursor->image, next);
}

QTX_API u8 *qtx_mid_section_find(qtx_mid_image *image, u8 id, qtx_mid_cursor *cursor) {
    for (u8 *s = qtx_mid_section_first(image, cursor); s; s = qtx_mid_section_next(cursor))
        if (qtx_mid_section_id(s) == id) return s;
    return nullptr;
}

QTX_API u8 *qtx_mid_cursor_section(qtx_mid_cursor *cursor) { return data_at(cursor->image, cursor->section); }

QTX_API u8 *qtx_mid_cursor_check(qtx_mid_cursor *cursor) {
    return qtx_mid_section_valid(cursor->image, cursor->section) ? qtx_mid_cursor_section(cursor) : nullptr;
}

QTX_API u8 qtx_mid_section_id(const u8 *section) { return section[1]; }

namespace {

u8 *field_here(qtx_mid_cursor *cursor) {
    if (!qtx_mid_section_valid(cursor->image, cursor->section)) return nullptr;
    u8 *content = data_at(cursor->image, cursor->section + 4u);
    u32 len = section_len(cursor->image, cursor->section);
    return field_fits(content, len, cursor->field) ? content + cursor->field : nullptr;
}

}  // namespace

QTX_API u8 *qtx_mid_field_first(qtx_mid_cursor *cursor) {
    cursor->field = 0;
    return field_here(cursor);
}

QTX_API u8 *qtx_mid_field_next(qtx_mid_cursor *cursor) {
    u8 *f = field_here(cursor);
    if (!f) return nullptr;
    cursor->field = (u16)(cursor->field + 2u + f[1]);
    return field_here(cursor);
}

QTX_API u8 *qtx_mid_field_find(qtx_mid_cursor *cursor, u8 id) {
    for (u8 *f = qtx_mid_field_first(cursor); f; f = qtx_mid_field_next(cursor))
        if (f[0] == id) return f;
    return nullptr;
}

QTX_API u8 qtx_mid_field_id(const u8 *field) { return field[0]; }
QTX_API u8 qtx_mid_field_len(const u8 *field) { return field[1]; }

QTX_API bool qtx_mid_field_get_flag(const u8 *field) { return field[1] && field[2]; }

QTX_API u8 qtx_mid_field_get_u8(const u8 *field) { return field[1] ? field[2] : 0; }

QTX_API u16 qtx_mid_field_get_u16(const u8 *field) {
    u8 v = field[1];
    if (v == 0) return 0;
    if (v < 2) return field[2];
    return le16(field + 2);
}

QTX_API u32 qtx_mid_field_get_u32(const u8 *field) {
    u8 v = field[1];
    const u8 *p = field + 2;
    if (v == 0) return 0;
    if (v < 2) return p[0];
    if (v < 4) return le16(p);
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

QTX_API void qtx_mid_field_get_string(const u8 *field, char *buf, u32 size) {
    if (!size) return;
    u32 n = field[1];
    if (n > size - 1) n = size - 1;
    memcpy(buf, field + 2, n);
    buf[n] = 0;
}

QTX_API u32 qtx_mid_field_get_blob(const u8 *field, void *buf, u32 size) {
    u32 n = field[1];
    if (n > size) return 0;
    memcpy(buf, field + 2, n);
    return n;
}

// ---- builders ----

namespace {

// Appends a field to the section being built, when it fits the data area: the used length and
// the section's length grow by its whole size.
int append(qtx_mid_image *image, u8 *section, u8 id, const void *value, u32 len) {
    if (!section || len > 255 || image->used + len + 2u > QTX_MID_DATA_SIZE) return -1;
    u8 *p = image->data + image->used;
    p[0] = id;
    p[1] = (u8)len;
    if (len) memcpy(p + 2, value, len);
    image->used = (u16)(image->used + len + 2u);
    u16 sl = (u16)(le16(section + 2) + len + 2u);
    section[2] = (u8)sl;
    section[3] = (u8)(sl >> 8);
    return 0;
}

}  // namespace

QTX_API u8 *qtx_mid_section_begin(qtx_mid_image *image, u8 id) {
    if (image->used > 1017) return nullptr;
    u8 *s = image->data + image->used;
    s[0] = QTX_MID_SECTION_MARKER;
    s[1] = id;
    s[2] = 0;
    s[3] = 0;
    s[4] = 0x55;  // provisional end, overwritten by what follows
    image->used = (u16)(image->used + 4u);
    return s;
}

QTX_API int qtx_mid_field_copy(qtx_mid_image *image, u8 *section, const u8 *field) {
    return append(image, section, field[0], field + 2, field[1]);
}

QTX_API int qtx_mid_field_add_bytes(qtx_mid_image *image, u8 *section, u8 id, const void *data, u32 len) {
    return append(image, section, id, data, len);
}

QTX_API int qtx_mid_field_add_string(qtx_mid_image *image, u8 *section, u8 id, const char *text) {
    return append(image, section, id, text, (u32)strnlen(text, 256));
}

QTX_API int qtx_mid_field_add_u32(qtx_mid_image *image, u8 *section, u8 id, u32 value) {
    if (image->used > 1018) return -1;
    const u8 v[4] = {(u8)value, (u8)(value >> 8), (u8)(value >> 16), (u8)(value >> 24)};
    return append(image, section, id, v, 4);
}

QTX_API int qtx_mid_field_add_u16(qtx_mid_image *image, u8 *section, u8 id, u16 value) {
    if (image->used > 1020) return -1;
    const u8 v[2] = {(u8)value, (u8)(value >> 8)};
    return append(image, section, id, v, 2);
}

QTX_API int qtx_mid_field_add_u8(qtx_mid_image *image, u8 *section, u8 id, u8 value) {
    if (image->used > 1021) return -1;
    return append(image, section, id, &value, 1);
}

QTX_API int qtx_mid_field_add_flag(qtx_mid_image *image, u8 *section, u8 id, bool value) {
    return qtx_mid_field_add_u8(image, section, id, value ? 1 : 0);
}

QTX_API int qtx_mid_section_end(qtx_mid_image *image, u8 *section) {
    if (!section || image->used > 1022) return -1;
    u16 len = le16(section + 2);
    u16 crc = qtx_crc16_ccitt(section + 4, len);
    u8 *p = image->data + image->used;
    p[0] = (u8)crc;
    p[1] = (u8)(crc >> 8);
    image->used = (u16)(image->used + 2u);
    len = (u16)(len + 2u);
    section[2] = (u8)len;
    section[3] = (u8)(len >> 8);
    return 0;
}

QTX_API int qtx_mid_image_terminate(qtx_mid_image *image) {
    if (image->used > 1023) return -1;
    image->data[image->used] = 0;
    image->used = (u16)(image->used + 1u);
    return 0;
}
