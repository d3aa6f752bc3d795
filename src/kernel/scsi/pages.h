// The byte layouts a unit answers with: INQUIRY standard data and the vital product data pages,
// the mode pages, READ CAPACITY (10) and (16), REPORT LUNS, and fixed-format sense data.
// Multi-byte fields are big-endian.
#pragma once
#include "devkit/types.h"

struct qtx_scsi_lu;

#define QTX_SCSI_CHECK_CONDITION 2

// Sense keys and additional sense codes (code << 8 | qualifier).
#define QTX_SCSI_KEY_HARDWARE_ERROR 0x4
#define QTX_SCSI_KEY_ILLEGAL_REQUEST 0x5
#define QTX_SCSI_KEY_ABORTED_COMMAND 0xB
#define QTX_SCSI_ASC_INVALID_OPCODE 0x2000
#define QTX_SCSI_ASC_LBA_OUT_OF_RANGE 0x2100
#define QTX_SCSI_ASC_INVALID_FIELD_IN_CDB 0x2400
#define QTX_SCSI_ASC_PARAM_LIST_LENGTH 0x1A00
#define QTX_SCSI_ASC_UNRECOVERED_READ 0x1100
#define QTX_SCSI_ASC_WRITE_ERROR 0x0C02
#define QTX_SCSI_ASC_SELF_TEST_FAILED 0x3E03

#define QTX_SCSI_SENSE_FIXED_BYTES 18u
#define QTX_SCSI_PAGE_MAX 256u
#define QTX_SCSI_REPORT_LUNS_BYTES 2056u
// The maker's IEEE company identifier of the device identification page.
#define QTX_SCSI_IEEE_COMPANY_ID 0xACDE48u

static inline u64 qtx_get_be(const u8 *p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}
static inline void qtx_put_be(u8 *p, u64 v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (u8)v;
}

// Why a page cannot be answered: an invalid CDB field (its byte and bit), or another code with
// field_byte 0xFFFF.
struct qtx_scsi_page_error {
    u16 asc;
    u16 field_byte;
    u8 field_bit;
};

// Fixed-format sense data in a buffer of `size` bytes (cut when shorter); `field`, when given,
// is the three sense-key specific bytes.
QTX_API void qtx_scsi_build_sense(u8 *buf, u32 size, u8 key, u16 asc, const u8 *field);
// The allocation length of a CDB that has one (READ CAPACITY(10): 8).
QTX_API u32 qtx_scsi_alloc_len(const u8 *cdb);
// Each builds the whole answer in buf (QTX_SCSI_PAGE_MAX bytes) and its length: 0, or 1 with
// the error filled.
QTX_API int qtx_scsi_build_inquiry(qtx_scsi_lu *lu, const u8 *cdb, u8 *buf, u32 *len, qtx_scsi_page_error *e);
QTX_API int qtx_scsi_build_mode_sense(qtx_scsi_lu *lu, const u8 *cdb, u8 *buf, u32 *len, qtx_scsi_page_error *e);
QTX_API int qtx_scsi_build_read_capacity(qtx_scsi_lu *lu, const u8 *cdb, u8 *buf, u32 *len,
                                         qtx_scsi_page_error *e);
// The LUN list of the unit's target into a zeroed buffer of QTX_SCSI_REPORT_LUNS_BYTES: its length.
QTX_API u32 qtx_scsi_build_report_luns(qtx_scsi_lu *lu, u8 *buf);
