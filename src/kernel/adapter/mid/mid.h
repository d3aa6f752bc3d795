// The board's manufacturing record: the image format (tagged, checksummed sections of fields),
// its walkers, getters and builders; the board's cache of images with the reading and writing
// of a location; the conversion of version-1 images; and the board configuration the record
// gives a pipeline, with the minimal-mode reasons it finds.
#pragma once
#include "adapter/i2c/i2c.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "qtx/zpn_ioctl.h"

struct nexora_nand_device;
struct qtx_pmp_board;

// The in-memory image (used length for the builders and the writer, then the location's 1 KiB)
// and where an image is reached, as the control protocol copies them out.
typedef zpn_mid_image qtx_mid_image;
typedef zpn_mid_location qtx_mid_location;
#define QTX_MID_DATA_SIZE 1024u
#define QTX_MID_SECTION_MARKER 2u

// Section ids.
#define QTX_MID_PRODUCT 1u
#define QTX_MID_BOARD 2u
#define QTX_MID_CONTROLLER 3u
#define QTX_MID_EXT_POWER 4u
#define QTX_MID_NAND 5u

// ---- format: walking and reading ----
// A section or field is a pointer to its first byte in the image's data area.
struct qtx_mid_cursor {
    qtx_mid_image *image;
    u16 section;  // data offset of the current section
    u16 field;    // content offset of the current field
};

QTX_API void qtx_mid_image_init(qtx_mid_image *image);
QTX_API void qtx_mid_cursor_init(qtx_mid_image *image, qtx_mid_cursor *cursor);
// Whether the section at this data offset is whole, inside the data area and checksummed.
QTX_API bool qtx_mid_section_valid(const qtx_mid_image *image, u32 offset);
QTX_API u8 *qtx_mid_section_first(qtx_mid_image *image, qtx_mid_cursor *cursor);
QTX_API u8 *qtx_mid_section_next(qtx_mid_cursor *cursor);
QTX_API u8 *qtx_mid_section_find(qtx_mid_image *image, u8 id, qtx_mid_cursor *cursor);
QTX_API u8 *qtx_mid_cursor_section(qtx_mid_cursor *cursor);
QTX_API u8 *qtx_mid_cursor_check(qtx_mid_cursor *cursor);
QTX_API u8 qtx_mid_section_id(const u8 *section);
// Fields lie wholly before the section's checksum; one that would run into it ends the walk.
QTX_API u8 *qtx_mid_field_first(qtx_mid_cursor *cursor);
QTX_API u8 *qtx_mid_field_next(qtx_mid_cursor *cursor);
QTX_API u8 *qtx_mid_field_find(qtx_mid_cursor *cursor, u8 id);
QTX_API u8 qtx_mid_field_id(const u8 *field);
QTX_API u8 qtx_mid_field_len(const u8 *field);
QTX_API bool qtx_mid_field_get_flag(const u8 *field);
QTX_API u8 qtx_mid_field_get_u8(const u8 *field);
QTX_API u16 qtx_mid_field_get_u16(const u8 *field);
QTX_API u32 qtx_mid_field_get_u32(const u8 *field);
// The value cut to size - 1 bytes and terminated; size 0 writes nothing.
QTX_API void qtx_mid_field_get_string(const u8 *field, char *buf, u32 size);
// V when the whole value fits (copied), else 0 and nothing copied.
QTX_API u32 qtx_mid_field_get_blob(const u8 *field, void *buf, u32 size);

// ---- format: building (0, or -1 with nothing written) ----
QTX_API u8 *qtx_mid_section_begin(qtx_mid_image *image, u8 id);
QTX_API int qtx_mid_field_copy(qtx_mid_image *image, u8 *section, const u8 *field);
QTX_API int qtx_mid_field_add_bytes(qtx_mid_image *image, u8 *section, u8 id, const void *data, u32 len);
QTX_API int qtx_mid_field_add_string(qtx_mid_image *image, u8 *section, u8 id, const char *text);
QTX_API int qtx_mid_field_add_u32(qtx_mid_image *image, u8 *section, u8 id, u32 value);
QTX_API int qtx_mid_field_add_u16(qtx_mid_image *image, u8 *section, u8 id, u16 value);
QTX_API int qtx_mid_field_add_u8(qtx_mid_image *image, u8 *section, u8 id, u8 value);
QTX_API int qtx_mid_field_add_flag(qtx_mid_image *image, u8 *section, u8 id, bool value);
QTX_API int qtx_mid_section_end(qtx_mid_image *image, u8 *section);
QTX_API int qtx_mid_image_terminate(qtx_mid_image *image);

// ---- the board's cache ----
struct qtx_mid_cache_entry {
    host_list link;
    qtx_mid_location location;
    u8 converted;  // the image was built from a version-1 image
    qtx_mid_image image;
};

// Lives with the board's master pipeline; "MID Cache List Lock" guards the list.
struct qtx_mid_cache {
    host_list entries;
    nexora_rwsem lock;
};

// What the record mechanisms need of a pipeline, filled by bring-up: its device name (the
// prefix of its messages), its bus port, the board's cache (the master's), the master's
// control-lock count (the cache is read-only while it is non-zero; none: never), the master's
// board device address table (ten locations: 0 the management processor, 1 to 6 the record's
// places), the NAND present mask of the master's sensor node descriptor (0: not known) and the
// board's management processor, through which its locations of that form are read (none: they
// answer nothing).
struct qtx_mid_pipeline {
    const char *name;
    qtx_i2c_port *i2c;
    qtx_mid_cache *cache;
    const i32 *ctl_lock_count;
    const qtx_mid_location *addrs;
    u8 nand_present_mask;
    u8 is_master;
    qtx_pmp_board *pmp;
};

QTX_API bool qtx_mid_location_compare(const qtx_mid_location *a, const qtx_mid_location *b);
// Master only (others share the master's).
QTX_API void qtx_mid_cache_init(qtx_mid_pipeline *p);
QTX_API void qtx_mid_cache_clear(qtx_mid_pipeline *p);
QTX_API void qtx_mid_cache_destroy(qtx_mid_pipeline *p);
// 0 with the entry (found, or read now), -22 in lock mode for a location not cached, 1 when
// memory or the read fails. A refresh or a clear may replace or free the entry: a caller that
// reads the entry holds the cache's lock for writing and uses the _locked form.
QTX_API int qtx_mid_cache_get(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_cache_entry **entry);
QTX_API int qtx_mid_cache_get_locked(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_cache_entry **entry);
// After the location was written: its entry, when there is one, holds what the board holds now,
// or is gone when the board cannot be read.
QTX_API void qtx_mid_cache_refresh(qtx_mid_pipeline *p, const qtx_mid_location *loc);
QTX_API int qtx_mid_read_image(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_image *out);
QTX_API int qtx_mid_read_location(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_image *image);
QTX_API int qtx_mid_write_bytes(qtx_mid_pipeline *p, const qtx_mid_location *loc, const qtx_mid_image *image);

// ---- version-1 images ----
// Replaces a version-1 image (first data byte 0 or 1) of an I2C location with its tagged form:
// 0, -22 for a management-processor location, -12 without memory, -14 for another address.
QTX_API int qtx_mid1_convert(qtx_mid_image *image, const qtx_mid_location *loc);
// The board kind of a version-1 part number; 0 (logged) for a part the driver does not know.
QTX_API u32 qtx_mid1_board_kind(u32 part);

// ---- the board configuration ----
#define QTX_MID_NAME_LEN 129u
#define QTX_MID_EQ_MAX 128u
#define QTX_MID_NAND_VALUES 4u

// Minimal-mode reasons the record gives (bit 0 set with each).
#define QTX_MINIMAL_DRIVER_TOO_OLD 0x801u
#define QTX_MINIMAL_NAND_MISMATCH 0x401u

// Found-section mask of one load.
#define QTX_MID_FOUND_PRODUCT 0x1u
#define QTX_MID_FOUND_CONTROLLER 0x2u
#define QTX_MID_FOUND_EXT_POWER 0x4u
#define QTX_MID_FOUND_NAND 0x8u
#define QTX_MID_FOUND_REFUSED 0x10u

// What the record sets for a pipeline. The channel's settings first, then the device's.
struct qtx_mid_settings {
    char product_name[QTX_MID_NAME_LEN];
    char qtx_serial_number[QTX_MID_NAME_LEN];  // the maker's serial number
    char board_serial[QTX_MID_NAME_LEN];
    u64 board_serial_hash;
    u32 board_kind;
    u32 powercut_holdup_type;
    u16 min_fan_rpm;
    u32 shipped_capacity_mb;
    u32 sector_size;
    u32 rated_endurance_tb;
    u32 lifetime_target_gb;
    u32 dual_plane;
    u32 sm_mode;
    u8 lifetime_ext_capable, lifetime_ext_allow_disable, lifetime_ext_allow_enable, lifetime_ext_allow_config;
    u16 rated_lifespan_days;
    u16 restricted_range_base, restricted_range_extent;
    u32 restricted_range_word;
    u32 thermal_threshold_c;
    u8 board_temp_addr;
    u16 nand_if_a, nand_if_b;
    u8 nand_if_c;
    u8 nand_timing_byte;
    u32 max_capacity_mb;
    u32 nand_media_word;
    u16 nand_values[QTX_MID_NAND_VALUES];
    u32 nand_value_count;
    u8 equalization1[QTX_MID_EQ_MAX], equalization2[QTX_MID_EQ_MAX];
    u32 equalization1_len, equalization2_len;
    u32 retention[3];
    u32 capacity_fraction4;
    u32 nand_flag;
    u32 aging_factor;
    u32 version1_seen;

    char adapter_serial[QTX_MID_NAME_LEN];
    u64 adapter_serial_number;
    u32 board_power_kind;
    i32 adapter_position;
    u8 power_kind_known;
    u8 external_power_override;
};

// The load bring-up runs: the settings reset and then filled from the record's places (entries
// 1, 2 and 3 of the address table each, then the first of 4, 5 and 6 that parses). 0, or -1
// when the Product, Controller or NAND section is missing or a NAND value was refused. The
// reasons an older driver or a NAND module mismatch give are ORed into *minimal_mode (when
// given). With a device, its board kind and capacities are filled as well.
QTX_API int qtx_mid_load(qtx_mid_pipeline *p, qtx_mid_settings *s, u32 *minimal_mode, nexora_nand_device *dev);
QTX_API void qtx_mid_defaults(qtx_mid_pipeline *p, qtx_mid_settings *s);
// 0 when the image was read and had a valid first section.
QTX_API int qtx_mid_parse_location(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_settings *s,
                                   u32 *found, u32 *minimal_mode);
