// The board configuration the record gives a pipeline: identity, board and power kind,
// capacities, endurance, lifetime extender permissions, thermal limits, the sensor address and
// the NAND media parameters, with the checks whose failure puts the pipeline in minimal mode.
#include <string.h>

#include "adapter/device.h"
#include "adapter/mid/mid.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

// The driver's own release, against the record's minimum.
const u32 kDriverRelease[3] = {3, 2, 15};
// The same release as kDriverRelease, as text for the message in apply_product; the two must be
// changed together.
const char *const kDriverReleaseText[3] = {"3", "2", "15"};

constexpr u32 kSectorSize = 512;

// A polynomial in base 257 that wraps at 64 bits: "AB" gives 65 x 257 + 66 = 16771, and an empty
// text gives 0.
u64 text_hash(const char *t) {
    u64 h = 0;
    for (const u8 *p = (const u8 *)t; *p; p++) h = h * 257 + *p;
    return h;
}

// Decides where apply_board puts a section's one serial number. Kinds 7, 8, 14, 15 and 16 are in
// this list and the adapter list, so their serial is stored as both; 0, 5 and 13 are in neither,
// and 5 gets its own treatment there.
bool kind_has_board_serial(u32 k) {
    return k == 6 || k == 7 || k == 8 || k == 9 || k == 10 || k == 12 || k == 14 || k == 15 || k == 16;
}

bool kind_has_adapter_serial(u32 k) {
    return k == 1 || k == 2 || k == 3 || k == 4 || k == 7 || k == 8 || k == 11 || k == 14 || k == 15 || k == 16;
}

// A section without fields does not count as found, so qtx_mid_load still reports it missing.
bool has_field(qtx_mid_cursor *c) { return qtx_mid_field_first(c) != nullptr; }

// Whether the record's minimum release is above the driver's.
bool driver_too_old(const char *min) {
    // Compares part by part, and the first part that differs decides. Against 3.2.15 a minimum of
    // "3.2.16" is too new for the driver, while "3.1.99" is settled at its second part. A text
    // that ends early, such as "3.2", is met once its parts are equal.
    const char *p = min;
    for (int i = 0; i < 3; i++) {
        u32 digits = 0;
        u32 n = qtx_parse_decimal(p, &digits);
        if (n < kDriverRelease[i]) return false;
        if (n > kDriverRelease[i]) return true;
        p += digits;
        if (*p != '.') return false;
        p++;
    }
    return false;
}

void apply_product(qtx_mid_pipeline *p, qtx_mid_cursor *c, qtx_mid_settings *s, u32 *found, u32 *minimal) {
    if (has_field(c)) *found |= QTX_MID_FOUND_PRODUCT;
    for (u8 *f = qtx_mid_field_first(c); f; f = qtx_mid_field_next(c)) {
        switch (qtx_mid_field_id(f)) {
            case 1: qtx_mid_field_get_string(f, s->product_name, sizeof s->product_name); break;
            case 10: qtx_mid_field_get_string(f, s->qtx_serial_number, sizeof s->qtx_serial_number); break;
            case 11: {
                char min[129];
                qtx_mid_field_get_string(f, min, sizeof min);
                // Only the minimal-mode word is set, and only if the caller gave one; the record
                // itself is not refused, so the other fields still apply.
                if (driver_too_old(min)) {
                    kqtx_print(QTX_ERR "%s MINIMAL MODE DRIVER: Driver version %s.%s.%s less than minimum %s\n", p->name,
                               kDriverReleaseText[0], kDriverReleaseText[1], kDriverReleaseText[2], min);
                    if (minimal) *minimal |= QTX_MINIMAL_DRIVER_TOO_OLD;
                }
                break;
            }
            default: break;
        }
    }
}

void set_adapter_serial(qtx_mid_settings *s, const char *serial) {
    // strncpy leaves no terminator when the serial fills the buffer, hence the next line. The hash
    // is taken over the stored text, so it agrees with adapter_serial even after a cut.
    strncpy(s->adapter_serial, serial, sizeof s->adapter_serial - 1);
    s->adapter_serial[sizeof s->adapter_serial - 1] = 0;
    s->adapter_serial_number = text_hash(s->adapter_serial);
}

// The fields are gathered first and applied after the loop, because the kind decides what the
// serial means and may come after it in the section.
void apply_board(qtx_mid_pipeline *p, qtx_mid_cursor *c, qtx_mid_settings *s) {
    char serial[QTX_MID_NAME_LEN] = {};
    bool have_serial = false;
    // A section without a kind field keeps the kind an earlier location gave.
    u32 kind = s->board_kind;
    for (u8 *f = qtx_mid_field_first(c); f; f = qtx_mid_field_next(c)) {
        switch (qtx_mid_field_id(f)) {
            case 1:
                qtx_mid_field_get_string(f, serial, sizeof serial);
                have_serial = true;
                break;
            case 3: kind = qtx_mid_field_get_u16(f); break;
            case 6: {
                u32 v = qtx_mid_field_get_u32(f);
                kqtx_print(QTX_INF "Required PCIE bandwidth %u.%03u GBytes per sec\n", v / 1000, v % 1000);
                break;
            }
            case 7: {
                u32 v = qtx_mid_field_get_u8(f);
                // Only raises the value, and only up to 2: once a location has given 2, a later 1
                // changes nothing, and a 3 is passed over.
                if (v <= 2 && v > s->powercut_holdup_type) s->powercut_holdup_type = v;
                break;
            }
            case 11:
                s->min_fan_rpm = qtx_mid_field_get_u16(f);
                kqtx_print(QTX_INF "Minimum Fan Speed Threshold %u RPM\n", s->min_fan_rpm);
                break;
            default: break;
        }
    }
    s->board_kind = kind;
    // The kind is stored even when it is above 16, the highest in the lists, but the serials and
    // the power kind are then left as they were.
    if (kind > 16) return;
    if (kind_has_board_serial(kind) && have_serial) {
        // Copies the whole destination size, so the local buffer must be at least as large as
        // board_serial.
        memcpy(s->board_serial, serial, sizeof s->board_serial);
        // Kind 14 adds a dash and the address bytes of location 0 in decimal, run together: serial
        // "AB12" with bytes 0 and 2 becomes "AB12-02". A location 0 that is not reached through
        // the management processor has length 0 here and adds the dash alone.
        if (kind == 14 && p->addrs) {
            const qtx_mid_location *smp = &p->addrs[0];
            u8 len = smp->via_pmp ? smp->at.pmp.len : 0;
            size_t at = strlen(s->board_serial);
            if (at + 1 < sizeof s->board_serial) {
                s->board_serial[at++] = '-';
                s->board_serial[at] = 0;
            }
            for (u8 i = 0; i < len && i < 8; i++) {
                char num[4];
                kqtx_snprintf(num, sizeof num, "%u", smp->at.pmp.addr[i]);
                size_t n = strlen(num);
                // The number needs room for its terminator too. One that does not fit is left out
                // whole, together with those after it, so the text never ends in part of a number.
                if (at + n >= sizeof s->board_serial) break;
                memcpy(s->board_serial + at, num, n + 1);
                at += n;
            }
        }
        kqtx_print(QTX_INF "Board serial number is %s\n", s->board_serial);
        // Taken after the kind 14 suffix is added, so the address is part of the hash.
        s->board_serial_hash = text_hash(s->board_serial);
    }
    if (kind_has_adapter_serial(kind)) {
        if (have_serial) {
            kqtx_print(QTX_INF "Adapter serial number is %s\n", serial);
            set_adapter_serial(s, serial);
        }
        // Set even when the section has no serial. A later location with such a kind replaces the
        // power kind and the position again; without an I2C bus the position is 0.
        s->board_power_kind = kind;
        s->adapter_position = p->i2c ? qtx_adapter_position_read(p->i2c, kind) : 0;
        s->power_kind_known = 1;
    }
    // Kind 5 is only a fallback: it counts as power kind 4, and only when no section before it
    // settled the power kind. A later section with a kind from the adapter list still overrides
    // it.
    if (kind == 5 && !s->power_kind_known) {
        if (have_serial) {
            kqtx_print(QTX_INF "adapter serial number is %s\n", serial);
            set_adapter_serial(s, serial);
        }
        s->board_power_kind = 4;
        s->adapter_position = p->i2c ? qtx_adapter_position_read(p->i2c, 4) : 0;
        s->power_kind_known = 1;
    }
}

// The NAND present mask of the master's sensor node the record's module mask is compared with.
void check_module_mask(qtx_mid_pipeline *p, u8 mask, u32 *minimal) {
    u8 present = p->nand_present_mask;
    // A present mask of 0 gives nothing to compare with, so it passes like an equal one. A
    // mismatch sets the minimal-mode word and leaves the record's result alone.
    if (!present || present == mask) return;
    kqtx_print(QTX_ERR "%s MINIMAL MODE DRIVER: NAND Module Mask (0x%x) doesn't match NAND Present Mask (0x%x)\n", p->name,
               mask, present);
    if (minimal) *minimal |= QTX_MINIMAL_NAND_MISMATCH;
}

// Fields are assigned as they come, so where several locations carry this section, the one parsed
// last wins field by field.
void apply_controller(qtx_mid_pipeline *p, qtx_mid_cursor *c, qtx_mid_settings *s, u32 *found, u32 *minimal) {
    if (has_field(c)) *found |= QTX_MID_FOUND_CONTROLLER;
    for (u8 *f = qtx_mid_field_first(c); f; f = qtx_mid_field_next(c)) {
        switch (qtx_mid_field_id(f)) {
            case 1:
                s->shipped_capacity_mb = qtx_mid_field_get_u32(f);
                kqtx_print(QTX_INF "Default capacity        %u.%03u GBytes\n", s->shipped_capacity_mb / 1000,
                           s->shipped_capacity_mb % 1000);
                break;
            case 2: {
                u32 v = qtx_mid_field_get_u32(f);
                kqtx_print(QTX_INF "Default sector size     %u bytes\n", v);
                // The sector size stays 512 whatever the record says; a record with 4096 only adds
                // the second message.
                s->sector_size = kSectorSize;
                if (v != kSectorSize) kqtx_print(QTX_INF "       but limited by OS to %u bytes\n", kSectorSize);
                break;
            }
            case 3:
                s->rated_endurance_tb = qtx_mid_field_get_u32(f);
                // This is the budget the lifetime extender spreads over the lifespan: 2000 TB
                // become 2,000,000 GB.
                s->lifetime_target_gb = s->rated_endurance_tb * 1000;
                kqtx_print(QTX_INF "Rated endurance         %u.%02u PBytes\n", s->rated_endurance_tb / 1000,
                           s->rated_endurance_tb % 1000);
                break;
            case 4: s->dual_plane = qtx_mid_field_get_flag(f); break;
            case 5: s->sm_mode = qtx_mid_field_get_u8(f); break;
            // Without this flag configure_locked in the lifetime extender never enables it. The
            // next three let the usage record's bypass flag stop it, let a stopped extender start
            // again, and let a configured target date replace the lifespan.
            case 6: s->lifetime_ext_capable = qtx_mid_field_get_flag(f); break;
            case 7: s->lifetime_ext_allow_disable = qtx_mid_field_get_flag(f); break;
            case 8: s->lifetime_ext_allow_enable = qtx_mid_field_get_flag(f); break;
            case 9: s->lifetime_ext_allow_config = qtx_mid_field_get_flag(f); break;
            case 10:
                s->rated_lifespan_days = qtx_mid_field_get_u16(f);
                // Whole years, for the message only: 1825 days print as 5, and the extender works
                // with the days.
                kqtx_print(QTX_INF "Rated Lifespan          %u years\n", s->rated_lifespan_days / 365u);
                break;
            case 11: s->restricted_range_base = qtx_mid_field_get_u16(f); break;
            case 12: s->restricted_range_extent = qtx_mid_field_get_u16(f); break;
            case 13:
                s->thermal_threshold_c = qtx_mid_field_get_u16(f);
                kqtx_print(QTX_INF "%uC temp range hardware found\n", s->thermal_threshold_c);
                break;
            case 14: s->board_temp_addr = qtx_mid_field_get_u8(f); break;
            case 15: check_module_mask(p, qtx_mid_field_get_u8(f), minimal); break;
            case 19: s->nand_timing_byte = qtx_mid_field_get_u8(f); break;
            case 20: s->nand_if_a = qtx_mid_field_get_u16(f); break;
            case 21: s->nand_if_b = qtx_mid_field_get_u16(f); break;
            case 22: s->nand_if_c = qtx_mid_field_get_u8(f); break;
            case 23:
                s->max_capacity_mb = qtx_mid_field_get_u32(f);
                kqtx_print(QTX_INF "Maximum capacity        %u.%03u GBytes\n", s->max_capacity_mb / 1000,
                           s->max_capacity_mb % 1000);
                break;
            default: break;
        }
    }
}

void apply_ext_power(qtx_mid_cursor *c, qtx_mid_settings *s, u32 *found) {
    if (has_field(c)) *found |= QTX_MID_FOUND_EXT_POWER;
    // The field's presence is what counts; its value is not read.
    if (qtx_mid_field_find(c, 1)) {
        s->external_power_override = 1;
        kqtx_print(QTX_INF "MID: external_power_override enabled\n");
    }
}

void take_equalization(const u8 *f, u8 *buf, u32 *len, const char *which, u32 *found) {
    u32 n = qtx_mid_field_get_blob(f, buf, QTX_MID_EQ_MAX);
    *len = n;
    // A length of 0 is taken as failure and makes qtx_mid_load return -1, though the remaining
    // fields are still applied.
    if (!n) {
        kqtx_print(QTX_ERR "equalization %s blob is too long\n", which);
        *found |= QTX_MID_FOUND_REFUSED;
    }
}

void apply_nand(qtx_mid_cursor *c, qtx_mid_settings *s, u32 *found) {
    if (has_field(c)) *found |= QTX_MID_FOUND_NAND;
    for (u8 *f = qtx_mid_field_first(c); f; f = qtx_mid_field_next(c)) {
        u8 id = qtx_mid_field_id(f);
        switch (id) {
            case 2: s->nand_media_word = qtx_mid_field_get_u32(f); break;
            case 3: case 4: case 5: case 6:
                // Fields 3 to 6 fill places 0 to 3, and the count is the highest place used plus
                // one. Field 5 alone sets place 2 and a count of 3, with places 0 and 1 left at
                // their default 0.
                s->nand_values[id - 3] = qtx_mid_field_get_u16(f);
                if (s->nand_value_count < (u32)(id - 2)) s->nand_value_count = id - 2;
                break;
            case 7: take_equalization(f, s->equalization1, &s->equalization1_len, "1", found); break;
            case 8: take_equalization(f, s->equalization2, &s->equalization2_len, "2", found); break;
            case 9: {
                u32 v = qtx_mid_field_get_u16(f);
                // This field comes in two scales: a value below 1000 is taken as thousands, so 90
                // becomes 90000, while 1500 stays 1500. The two fields after it are multiplied in
                // every case.
                s->retention[0] = v < 1000 ? v * 1000 : v;
                break;
            }
            case 10: s->retention[1] = qtx_mid_field_get_u16(f) * 1000u; break;
            case 11: s->retention[2] = qtx_mid_field_get_u16(f) * 1000u; break;
            case 14: s->capacity_fraction4 = qtx_mid_field_get_u16(f); break;
            case 15: s->nand_flag = qtx_mid_field_get_flag(f); break;
            case 16:
                s->aging_factor = qtx_mid_field_get_u16(f);
                // The factor is in hundredths, so 1.00 to 20.00 is accepted, both ends included. A
                // value outside is still stored, but the record is refused.
                if (s->aging_factor < 100 || s->aging_factor > 2000) {
                    kqtx_print(QTX_ERR "Aging Factor (x100) of %d outside of expected range of 100 and 2000.\n",
                               (int)s->aging_factor);
                    *found |= QTX_MID_FOUND_REFUSED;
                }
                break;
            default: break;
        }
    }
}

}  // namespace

// Must come before the parsing, which writes only the fields it meets; what no location gives
// keeps the value set here. Clearing power_kind_known also lets a kind 5 section count again.
QTX_API void qtx_mid_defaults(qtx_mid_pipeline *p, qtx_mid_settings *s) {
    memset(s, 0, sizeof *s);
    s->sector_size = kSectorSize;
    s->dual_plane = 2;
    s->restricted_range_extent = 0xFFFF;
    s->restricted_range_word = 256;
    s->thermal_threshold_c = 85;
    // Only the master starts with a sensor address; another pipeline has one only if the record's
    // controller section gives it.
    s->board_temp_addr = p->is_master ? 0x98 : 0;
    s->capacity_fraction4 = 200;
    s->nand_flag = 0xFFFFFFFFu;
}

namespace {

// The caller holds the cache's lock, because the sections are walked inside the cached image
// itself. -1 means that the location could not be read or has no section; unknown sections are
// passed over.
int parse_entry(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_settings *s, u32 *found, u32 *minimal_mode) {
    qtx_mid_cache_entry *e = nullptr;
    if (qtx_mid_cache_get_locked(p, loc, &e)) return -1;
    qtx_mid_cursor c;
    u8 *sec = qtx_mid_section_first(&e->image, &c);
    if (!sec) return -1;
    for (; sec; sec = qtx_mid_section_next(&c)) {
        switch (qtx_mid_section_id(sec)) {
            case QTX_MID_PRODUCT: apply_product(p, &c, s, found, minimal_mode); break;
            case QTX_MID_BOARD: apply_board(p, &c, s); break;
            case QTX_MID_CONTROLLER: apply_controller(p, &c, s, found, minimal_mode); break;
            case QTX_MID_EXT_POWER: apply_ext_power(&c, s, found); break;
            case QTX_MID_NAND: apply_nand(&c, s, found); break;
            default: break;
        }
    }
    if (e->converted) s->version1_seen = 1;
    return 0;
}

}  // namespace

QTX_API int qtx_mid_parse_location(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_settings *s,
                                   u32 *found, u32 *minimal_mode) {
    // The entry is read under the cache's lock: a refresh or a clear may replace it otherwise.
    if (!p->cache) return -1;
    // Taken for writing, since a location not yet cached is read from the board and added to the
    // list under this lock.
    nexora_rwsem_down_write(&p->cache->lock);
    const int rc = parse_entry(p, loc, s, found, minimal_mode);
    nexora_rwsem_up_write(&p->cache->lock);
    return rc;
}

QTX_API int qtx_mid_load(qtx_mid_pipeline *p, qtx_mid_settings *s, u32 *minimal_mode, nexora_nand_device *dev) {
    qtx_mid_defaults(p, s);
    // With the parameter off the defaults stand and the result is 0: no location is read, and the
    // device's kind and capacities are not touched.
    if (!pellark_load_midprom) {
        kqtx_print(QTX_ERR "%s: pellark_load_midprom disabled!\n", p->name);
        return 0;
    }
    u32 found = 0;
    if (p->addrs) {
        // Locations 1 to 3 are all parsed and add to one another. Their results are not tested, as
        // a section that none of them supplied shows up in the found bits below.
        for (int i = 1; i <= 3; i++) qtx_mid_parse_location(p, &p->addrs[i], s, &found, minimal_mode);
        // Locations 4 to 6 are alternatives: the first that parses ends the search. Coming last,
        // it overrides what 1 to 3 gave for the same fields.
        for (int i = 4; i <= 6; i++)
            if (qtx_mid_parse_location(p, &p->addrs[i], s, &found, minimal_mode) == 0) break;
    }
    int rc = 0;
    // The three sections may come from different locations, as the found bits are shared. Each
    // missing one is reported before the function returns, not just the first.
    if (!(found & QTX_MID_FOUND_PRODUCT)) {
        kqtx_print(QTX_ERR "MID missing Product section.\n");
        rc = -1;
    }
    if (!(found & QTX_MID_FOUND_CONTROLLER)) {
        kqtx_print(QTX_ERR "MID missing Controller section.\n");
        rc = -1;
    }
    if (!(found & QTX_MID_FOUND_NAND)) {
        kqtx_print(QTX_ERR "MID missing NAND section.\n");
        rc = -1;
    }
    if (found & QTX_MID_FOUND_REFUSED) rc = -1;
    // Filled in even when the result is -1, so the device shows whatever the record did give, or 0
    // where it gave nothing.
    if (dev) {
        dev->board_kind = s->board_kind;
        dev->mfg_default_mb = s->shipped_capacity_mb;
        dev->mfg_max_mb = s->max_capacity_mb;
    }
    return rc;
}
