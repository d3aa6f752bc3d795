// Version-1 records: a header of seven record offsets and typed records guarded by CRC-8,
// rebuilt as the tagged sections the rest of the driver reads. Every offset and inner length of
// a version-1 image is checked against its record before it is followed: a record whose strings
// would run past its own end is refused.
#include <string.h>

#include "adapter/mid/mid.h"
#include "channel/chan_helpers.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

constexpr u32 kSlots = 7;
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr u8 kTypeBoard = 2, kTypeProduct = 3, kTypeKey = 4;

// ---- the key names, kept complemented ----
constexpr u32 kKeyMax = 24;
struct key_name {
    u8 len;
    u8 bytes[kKeyMax];
};
// The loop has no bound of its own, but kKeys is constexpr, so a name longer than kKeyMax
// characters fails to compile instead of overrunning bytes.
constexpr key_name complemented(const char *t) {
    key_name k{};
    while (t[k.len]) {
        k.bytes[k.len] = (u8)~(u8)t[k.len];
        k.len++;
    }
    return k;
}
// These values index kKeys, so both lists must keep the same order; kKeyRoles stays last because
// it sizes the table.
enum key_role { kOemReplacement, kExtPower, kDualPlane, kRangeBase, kRangeExtent, kSmMode, kKeyRoles };
constexpr key_name kKeys[kKeyRoles] = {
    complemented("OEM_REPLACEMENT_PN"), complemented("EXT_POWER_OVERRIDE"), complemented("DUAL_PLANE"),
    complemented("RANGE_BASE"),         complemented("RANGE_EXTENT"),       complemented("SM_MODE"),
};

// ---- product tables ----
struct kind_range {
    // Both ends are inclusive and the ranges have gaps: 102300 gives kind 3, while 104000 matches
    // nothing.
    u32 first, last, kind;
};
const kind_range kKinds[] = {
    {100000, 100999, 1}, {101000, 101999, 2}, {102000, 102999, 3}, {103000, 103999, 4},
    {106000, 106999, 6}, {107000, 107999, 7}, {109000, 109999, 9},
};
const u32 kHoldupParts[5] = {101200, 101201, 102200, 102201, 103200};
constexpr u32 kTempSensorPart = 102300;

// An offset past the data area reads as 0xFF, so offsets taken from the image can be followed
// first and the checksum left to judge the bytes.
u8 at(const qtx_mid_image *image, u32 off) { return off < QTX_MID_DATA_SIZE ? image->data[off] : 0xFF; }

struct header {
    bool valid;
    u16 slot[kSlots];
};

// With a bad header the slots are still filled in, but record_read refuses each of them, so
// conversion goes on as if the image had no records.
header header_read(const qtx_mid_image *image) {
    header h{};
    u8 raw[16];
    for (u32 i = 0; i < 16; i++) raw[i] = at(image, i);
    // The 16 bytes are the version, seven 16-bit offsets and the checksum itself; summing the
    // checksum too leaves 0 for an intact header.
    h.valid = raw[0] == 1 && qtx_crc8(0xFF, raw, 16) == 0;
    for (u32 s = 0; s < kSlots; s++) h.slot[s] = (u16)(raw[1 + 2 * s] | (raw[2 + 2 * s] << 8));
    return h;
}

// A record: its bytes (type, length n, n bytes with the CRC-8 last), or none.
struct record {
    u8 *b = nullptr;
    u32 size = 0;  // n + 2
    int type() const { return b ? b[0] : -1; }
};

// A record has no destructor, so whoever gets 0 from record_read must call this on each path.
// Clearing the pointer makes a second call do nothing.
void record_free(record *r) {
    if (r->b) kqtx_free(r->b, r->size);
    r->b = nullptr;
}

// Reads the record at a slot: 0, -1 on a bad checksum or no slot, -6 without memory.
int record_read(const qtx_mid_image *image, const header &h, u32 slot, record *r) {
    *r = record{};
    if (!h.valid || slot >= kSlots || h.slot[slot] == 0xFFFF) return -1;
    u32 p = h.slot[slot];
    // The length byte counts the checksum but not the type or itself, so a copy takes at most 257
    // bytes.
    u32 n = at(image, p + 1);
    r->size = n + 2;
    r->b = (u8 *)kqtx_malloc(r->size);
    if (!r->b) return -6;
    for (u32 i = 0; i < r->size; i++) r->b[i] = at(image, p + i);
    // The sum covers the n content bytes only, not the type and length. A length of 0 leaves no
    // room for a checksum and is refused.
    if (n == 0 || qtx_crc8(0xFF, r->b + 2, (u16)n) != 0) {
        record_free(r);
        return -1;
    }
    return 0;
}

// A length-prefixed string at *q inside the record's content (before its CRC byte).
bool take_string(const record &r, u32 *q, char *out, u32 out_size) {
    // The checksum byte is out of bounds for strings. In a record of 20 bytes end is 19: at
    // position 15 a length of 3 just fits and 4 is refused.
    u32 end = r.size - 1;
    if (*q >= end) return false;
    u32 len = r.b[*q];
    if (*q + 1 + len > end) return false;
    u32 n = len < out_size - 1 ? len : out_size - 1;
    memcpy(out, r.b + *q + 1, n);
    out[n] = 0;
    *q += 1 + len;
    return true;
}

struct board_rec {
    bool present;
    u64 serial;
    char name[256];
    char part_text[256];
    u32 part;
    u32 revision;
};

// Stops at the first non-digit, so "10A" gives 10. Callers ask for six digits at most, which
// cannot overflow 32 bits.
u32 decimal_of(const char *t, u32 n) {
    u32 v = 0;
    for (u32 i = 0; i < n && t[i] >= '0' && t[i] <= '9'; i++) v = v * 10 + (u32)(t[i] - '0');
    return v;
}

// Only slot 0 is looked at. A failure in a later string can leave an earlier one filled in, so
// callers must test present before using the rest.
void board_read(const qtx_mid_image *image, const header &h, board_rec *out) {
    memset(out, 0, sizeof *out);
    record r;
    if (record_read(image, h, 0, &r)) return;
    char unused[256];
    // The first string is read just to step over it, since the place of each string depends on the
    // length of the one before.
    u32 q = 22;
    bool ok = r.type() == kTypeBoard && r.size >= 23 && take_string(r, &q, unused, sizeof unused) &&
              take_string(r, &q, out->name, sizeof out->name) &&
              take_string(r, &q, out->part_text, sizeof out->part_text);
    if (ok) {
        out->present = true;
        // Six bytes, most significant first: 00 00 00 00 01 02 gives 258. The shifting relies on
        // the memset above for its starting 0.
        for (u32 i = 0; i < 6; i++) out->serial = (out->serial << 8) | r.b[2 + i];
        // For the text "102300-AB04" the part is 102300 and the revision 4, taken from positions 9
        // and 10; nine characters or fewer give revision 0.
        out->part = decimal_of(out->part_text, 6);
        size_t len = strlen(out->part_text);
        out->revision = len > 9 ? decimal_of(out->part_text + 9, 2) : 0;
    }
    record_free(&r);
}

struct name_value {
    char name[256];
    char value[256];
};

bool name_value_parse(const record &r, name_value *nv) {
    u32 q = 2;
    return take_string(r, &q, nv->name, sizeof nv->name) && take_string(r, &q, nv->value, sizeof nv->value);
}

// The first slot with a product record that parses wins. A failed attempt may already have written
// to nv, so it holds a result only when this returns true.
bool product_read(const qtx_mid_image *image, const header &h, name_value *nv) {
    for (u32 s = 0; s < kSlots; s++) {
        record r;
        if (record_read(image, h, s, &r)) continue;
        bool ok = r.type() == kTypeProduct && name_value_parse(r, nv);
        record_free(&r);
        if (ok) return true;
    }
    return false;
}

bool key_read(const qtx_mid_image *image, const header &h, u32 slot, name_value *nv) {
    record r;
    if (record_read(image, h, slot, &r)) return false;
    bool ok = r.type() == kTypeKey && name_value_parse(r, nv);
    record_free(&r);
    return ok;
}

// Each stored byte is complemented back as it is compared, so the plain key is not assembled in
// memory. Only the key's own length is compared.
bool key_match(const key_name &k, const char *name) {
    for (u32 i = 0; i < k.len; i++)
        if ((u8)name[i] != (u8)~k.bytes[i]) return false;  // a shorter name ends in its NUL
    return true;
}

struct controller_rec {
    bool present;
    int type;
    u64 flags;
    u32 u16s[4];  // kNone when absent
    u32 capacity, sector, endurance, bandwidth, lifespan, nand_word;
    u32 nand16[4];
};

// Reads little-endian. A value that would touch the checksum byte or lie beyond it is kNone, so a
// short record just loses its later values.
u32 get_le(const record &r, u32 off, u32 size) {
    if (off + size > r.size - 1) return kNone;
    u32 v = 0;
    for (u32 i = 0; i < size; i++) v |= (u32)r.b[off + i] << (8 * i);
    return v;
}

void controller_read(const qtx_mid_image *image, const header &h, controller_rec *c) {
    // All ones turns every u32 into kNone at once, but also sets every bit of flags, so flags may
    // be used only once present is true.
    memset(c, 0xFF, sizeof *c);
    c->present = false;
    for (u32 s = 0; s < kSlots; s++) {
        record r;
        if (record_read(image, h, s, &r)) continue;
        int t = r.type();
        // The first intact record of type 8 to 11 is taken and the search ends there.
        if (t < 8 || t > 11) {
            record_free(&r);
            continue;
        }
        // 12 is not a stored type but marks the 54-byte form of type 10. Its last value, at 51,
        // ends right before the checksum at 53. Being above 10, it also passes the t >= 9 and t >=
        // 10 tests below.
        if (t == 10 && r.size == 54) t = 12;
        c->present = true;
        c->type = t;
        u32 lo = get_le(r, 2, 4), hi = get_le(r, 6, 4);
        // A record too short for its flags has none set.
        c->flags = r.size < 11 ? 0 : ((u64)hi << 32 | lo);
        if (t >= 9)
            for (u32 i = 0; i < 4; i++) c->u16s[i] = get_le(r, 10 + 2 * i, 2);
        if (t >= 10) {
            c->capacity = get_le(r, 18, 4);
            c->sector = get_le(r, 22, 4);
        }
        if (t == 11) {
            c->endurance = get_le(r, 26, 4);
            c->bandwidth = get_le(r, 34, 4);
        }
        if (t == 12) {
            c->endurance = get_le(r, 27, 4);
            c->bandwidth = get_le(r, 35, 4);
            c->lifespan = get_le(r, 39, 2);
            c->nand_word = get_le(r, 41, 4);
            for (u32 i = 0; i < 4; i++) c->nand16[i] = get_le(r, 45 + 2 * i, 2);
        }
        // A 16-bit value of all ones is absent as well.
        for (u32 i = 0; i < 4; i++) {
            if (c->u16s[i] == 0xFFFF) c->u16s[i] = kNone;
            if (c->nand16[i] == 0xFFFF) c->nand16[i] = kNone;
        }
        if (c->lifespan == 0xFFFF) c->lifespan = kNone;
        record_free(&r);
        return;
    }
}

bool has_adapter(const controller_rec &c) { return c.present && (c.flags & 1); }

void serial_text(u64 serial, char *buf, u32 size) { kqtx_snprintf(buf, size, "%lu", (unsigned long)serial); }

int build_board(qtx_mid_image *out, const qtx_mid_image *in, const header &h) {
    board_rec b;
    controller_rec c;
    board_read(in, h, &b);
    controller_read(in, h, &c);
    u8 *s = qtx_mid_section_begin(out, QTX_MID_BOARD);
    if (!s) return -1;
    u32 holdup = 0;
    // Results are ORed together, so a single failed append still shows at the end although the
    // later calls run.
    int rc = 0;
    if (b.present) {
        char serial[32];
        serial_text(b.serial, serial, sizeof serial);
        rc |= qtx_mid_field_add_string(out, s, 1, serial);
        rc |= qtx_mid_field_add_string(out, s, 2, b.name);
        rc |= qtx_mid_field_add_u16(out, s, 3, (u16)qtx_mid1_board_kind(b.part));
        rc |= qtx_mid_field_add_string(out, s, 5, b.part_text);
        for (u32 p : kHoldupParts)
            if (p == b.part) holdup = 2;
    }
    if (c.present) {
        if (c.bandwidth != kNone) rc |= qtx_mid_field_add_u32(out, s, 6, c.bandwidth);
        // These flags override the value found from the part number, and bit 5 wins over bit 1.
        // Part 101200 starts at 2 and ends at 1 when bit 5 is set; with neither bit it stays 2.
        if (c.flags & (1u << 5)) holdup = 1;
        else if (c.flags & (1u << 1)) holdup = 2;
        rc |= qtx_mid_field_add_flag(out, s, 9, c.flags & 1);
    }
    rc |= qtx_mid_field_add_u8(out, s, 7, (u8)holdup);
    rc |= qtx_mid_section_end(out, s);
    return rc ? -1 : 0;
}

int build_product(qtx_mid_image *out, const qtx_mid_image *in, const header &h) {
    name_value product;
    bool have_product = product_read(in, h, &product);
    board_rec b;
    controller_rec c;
    board_read(in, h, &b);
    controller_read(in, h, &c);
    u8 *s = qtx_mid_section_begin(out, QTX_MID_PRODUCT);
    if (!s) return -1;
    int rc = 0;
    if (have_product) {
        rc |= qtx_mid_field_add_string(out, s, 1, product.name);
        rc |= qtx_mid_field_add_string(out, s, strncmp(product.value, "FS", 2) == 0 ? 3 : 6, product.value);
    }
    for (u32 slot = 0; slot < kSlots; slot++) {
        name_value kv;
        if (key_read(in, h, slot, &kv) && key_match(kKeys[kOemReplacement], kv.name))
            rc |= qtx_mid_field_add_string(out, s, 9, kv.value);
    }
    // An image without a controller record counts as having no adapter, so its board serial is
    // written here too.
    if (b.present && !has_adapter(c)) {
        char serial[32];
        serial_text(b.serial, serial, sizeof serial);
        rc |= qtx_mid_field_add_string(out, s, 10, serial);
    }
    rc |= qtx_mid_section_end(out, s);
    return rc ? -1 : 0;
}

void convert_adapter(qtx_mid_image *out, const qtx_mid_image *in, const header &h) {
    // Failure ends the conversion without a report: closed sections stay in out, and one left open
    // lacks the checksum the section walkers test.
    if (build_board(out, in, h) || build_product(out, in, h)) return;
    u8 *s = qtx_mid_section_begin(out, QTX_MID_EXT_POWER);
    if (!s) return;
    for (u32 slot = 0; slot < kSlots; slot++) {
        name_value kv;
        if (key_read(in, h, slot, &kv) && key_match(kKeys[kExtPower], kv.name) && strcmp(kv.value, "1") == 0)
            if (qtx_mid_field_add_flag(out, s, 1, true)) return;
    }
    qtx_mid_section_end(out, s);
}

void convert_controller(qtx_mid_image *out, const qtx_mid_image *in, const header &h) {
    if (build_board(out, in, h)) return;
    board_rec b;
    controller_rec c;
    board_read(in, h, &b);
    controller_read(in, h, &c);
    u8 *s = qtx_mid_section_begin(out, QTX_MID_CONTROLLER);
    if (!s) return;
    int rc = qtx_mid_field_add_u32(out, s, 18, 1000) | qtx_mid_field_add_u32(out, s, 16, 300) |
             qtx_mid_field_add_u32(out, s, 17, 100);
    if (c.present) {
        if (c.capacity != kNone) rc |= qtx_mid_field_add_u32(out, s, 1, c.capacity == 353000 ? 352000 : c.capacity);
        if (c.sector != kNone) rc |= qtx_mid_field_add_u32(out, s, 2, c.sector);
        if (c.endurance != kNone) rc |= qtx_mid_field_add_u32(out, s, 3, c.endurance);
        // Bits 6 to 9 go to the fields of the same numbers, and a clear bit is written as 0 rather
        // than left out.
        for (u32 bit = 6; bit <= 9; bit++) rc |= qtx_mid_field_add_flag(out, s, (u8)bit, (c.flags >> bit) & 1);
        if (c.lifespan != kNone) rc |= qtx_mid_field_add_u32(out, s, 10, c.lifespan);
        rc |= qtx_mid_field_add_u16(out, s, 13, (c.flags & (1u << 2)) ? 100 : 85);
        // Bit 3 is enough alone. Without it, part 102300 gets the field unless its revision is 1;
        // a revision of 0 from a short text qualifies.
        if ((c.flags & (1u << 3)) || (b.present && b.part == kTempSensorPart && b.revision != 1))
            rc |= qtx_mid_field_add_u8(out, s, 14, 144);
    }
    // Each key record sets one field at most. A range base of 0 and an extent of 30 or less are
    // passed over, leaving the field out.
    for (u32 slot = 0; slot < kSlots; slot++) {
        name_value kv;
        if (!key_read(in, h, slot, &kv)) continue;
        u32 digits = 0;
        u32 n = qtx_parse_decimal(kv.value, &digits);
        if (key_match(kKeys[kDualPlane], kv.name)) rc |= qtx_mid_field_add_flag(out, s, 4, strcmp(kv.value, "1") == 0);
        else if (key_match(kKeys[kRangeBase], kv.name) && digits && n > 0) rc |= qtx_mid_field_add_u16(out, s, 11, (u16)n);
        else if (key_match(kKeys[kRangeExtent], kv.name) && digits && n > 30) rc |= qtx_mid_field_add_u16(out, s, 12, (u16)n);
        else if (key_match(kKeys[kSmMode], kv.name) && digits) rc |= qtx_mid_field_add_u8(out, s, 5, (u8)n);
    }
    rc |= qtx_mid_section_end(out, s);
    if (rc) return;
    s = qtx_mid_section_begin(out, QTX_MID_NAND);
    if (!s) return;
    rc = qtx_mid_field_add_u32(out, s, 12, 1);
    if (c.present && c.type > 8 && c.u16s[3] != kNone) rc |= qtx_mid_field_add_u32(out, s, 14, c.u16s[3]);
    if (c.present && c.type == 12) {
        if (c.nand_word != kNone) rc |= qtx_mid_field_add_u32(out, s, 2, c.nand_word);
        // The field id follows the index, so an absent value leaves a gap: with nand16[1] missing,
        // fields 3, 5 and 6 are written.
        for (u32 i = 0; i < 4; i++)
            if (c.nand16[i] != kNone) rc |= qtx_mid_field_add_u32(out, s, (u8)(3 + i), c.nand16[i]);
    }
    rc |= qtx_mid_section_end(out, s);
    // With flag bit 0 set no Product section is written here; convert_adapter writes one from the
    // image at an adapter address.
    if (rc || has_adapter(c)) return;
    build_product(out, in, h);
}

}  // namespace

// A part text with no leading digit arrives here as 0, matches no range and is logged like other
// unknown parts.
QTX_API u32 qtx_mid1_board_kind(u32 part) {
    for (const kind_range &k : kKinds)
        if (part >= k.first && part <= k.last) return k.kind;
    kqtx_print(QTX_ERR "MID1 Unknown Part: %d\n", (int)part);
    return 0;
}

QTX_API int qtx_mid1_convert(qtx_mid_image *image, const qtx_mid_location *loc) {
    // Tested before at.i2c is read, since that address applies only to an I2C location.
    if (loc->via_pmp) return -22;
    qtx_mid_image *out = (qtx_mid_image *)kqtx_malloc(sizeof *out);
    if (!out) return -12;
    u32 addr = loc->at.i2c.addr;
    if (addr != 0xA0 && addr != 0xA8 && addr != 0xB0) {
        kqtx_free(out, sizeof *out);
        return -14;
    }
    qtx_mid_image_init(out);
    header h = header_read(image);
    if (addr == 0xA0) convert_controller(out, image, h);
    else convert_adapter(out, image, h);
    // The converters read records from image while they fill out, so the result is copied over
    // only at the end; building in place would overwrite records still to be read.
    memcpy(image, out, sizeof *out);
    kqtx_free(out, sizeof *out);
    return 0;
}
