// INQUIRY, VPD, mode pages, READ CAPACITY, REPORT LUNS and sense data of a unit.
#include "scsi/pages.h"

#include "devkit/params.h"
#include "devkit/util.h"
#include "scsi/scsi.h"

namespace {

// Builds the answers to INQUIRY, MODE SENSE, READ CAPACITY and REPORT LUNS, plus sense data, as
// raw bytes in a buffer of the caller. Each page builder zeroes the bytes it needs, sets the
// nonzero ones and reports the length it built; cutting that to the allocation length is left to
// the caller, who can get it from qtx_scsi_alloc_len. A refused page leaves its reason in the
// error record and returns 1. What is advertised about UNMAP hangs on enable_unmap, so the pages
// that mention it have to change together.
const char kVendor[] = "NEXORANT";
const char kProduct[] = "PELLARK         ";
const char kRevision[] = "v1.0";

// Returns 1 so that a builder can refuse a page in a single return statement. The bit is the
// highest one of the offending field.
int field_error(qtx_scsi_page_error *e, u16 byte, u8 bit) {
    e->asc = QTX_SCSI_ASC_INVALID_FIELD_IN_CDB;
    e->field_byte = byte;
    e->field_bit = bit;
    return 1;
}

void vpd_header(u8 *buf, u8 page, u8 length) {
    buf[0] = 0;
    buf[1] = page;
    buf[2] = 0;
    buf[3] = length;
}

int vpd(qtx_scsi_lu *lu, u8 page, u8 *buf, u32 *len, qtx_scsi_page_error *e) {
    kqtx_memset(buf, 0, QTX_SCSI_PAGE_MAX);
    switch (page) {
    case 0x00: {
        const u8 pages[] = {0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2};
        // 0xB2 stands last so that dropping one from the count hides it, matching the refusal of
        // that page below when UNMAP is off.
        const u8 n = enable_unmap ? 7 : 6;
        vpd_header(buf, page, n);
        kqtx_memcpy(buf + 4, pages, n);
        *len = 4u + n;
        return 0;
    }
    case 0x80: {
        u32 n = (u32)kqtx_strlen(lu->serial);
        // With the 4-byte header the page is at most 135 bytes, well inside the page buffer.
        if (n > 131) n = 131;
        vpd_header(buf, page, (u8)n);
        kqtx_memcpy(buf + 4, lu->serial, n);
        *len = 4 + n;
        return 0;
    }
    case 0x83: {
        vpd_header(buf, page, 20);
        // One binary designator of EUI-64 type, 16 bytes long: 8 identifier bytes, the 3-byte
        // company id, then identifier bytes 11 to 15. Identifier bytes 8 to 10 are not sent.
        buf[4] = 0x01;
        buf[5] = 0x02;
        buf[7] = 0x10;
        kqtx_memcpy(buf + 8, lu->identifier, 8);
        qtx_put_be(buf + 16, QTX_SCSI_IEEE_COMPANY_ID, 3);
        kqtx_memcpy(buf + 19, lu->identifier + 11, 5);
        *len = 24;
        return 0;
    }
    case 0x86:
        vpd_header(buf, page, 60);
        buf[5] = 0x01;
        *len = 64;
        return 0;
    case 0xB0:
        vpd_header(buf, page, 60);
        // No transfer length limit of the unit's own: a transfer is bounded by what the host
        // port carries, which the host knows from the port itself.
        if (enable_unmap) {
            // All ones means no limit, here for the blocks and then for the descriptors of one
            // UNMAP.
            qtx_put_be(buf + 20, 0xFFFFFFFFu, 4);
            qtx_put_be(buf + 24, 0xFFFFFFFFu, 4);
        }
        *len = 64;
        return 0;
    case 0xB1:
        vpd_header(buf, page, 60);
        // Rotation rate 1 declares a non-rotating medium.
        buf[5] = 0x01;
        *len = 64;
        return 0;
    case 0xB2:
        if (!enable_unmap) break;
        vpd_header(buf, page, 4);
        // UNMAP only (LBPU): no anchored state is kept, so UNMAP refuses ANCHOR and the page
        // does not offer it.
        buf[5] = 0x80;
        buf[6] = lu->thin ? 0x01 : 0x00;
        *len = 8;
        return 0;
    default:
        break;
    }
    return field_error(e, 2, 7);
}

// The three mode pages, for a page control.
u32 caching_page(u8 *p) {
    // The write cache bit stays clear, and nothing is changeable, so the page is the same for
    // every page control.
    kqtx_memset(p, 0, 20);
    p[0] = 0x08;
    p[1] = 0x12;
    return 20;
}
u32 control_page(u8 *p, u8 pc) {
    kqtx_memset(p, 0, 12);
    p[0] = 0x0A;
    p[1] = 0x0A;
    // Page control 1 asks for the mask of changeable bits; leaving it zero says that none can be
    // changed.
    if (pc != 1) {
        p[2] = 0x02;
        p[3] = 0x10;
        p[8] = 0xFF;
        p[9] = 0xFF;
    }
    return 12;
}
u32 provisioning_page(u8 *p, u8 pc) {
    kqtx_memset(p, 0, 16);
    p[0] = 0x5C;
    p[1] = 0x02;
    p[3] = 0x0C;
    p[4] = pc != 1 ? 0x01 : 0x00;
    return 16;
}

int unit_count(qtx_scsi_lu *lu, void *arg) {
    auto *a = static_cast<u32 *>(arg);
    // The cap keeps the list within its buffer: 8 + 8 * 256 = 2056 bytes.
    if (lu->target_id == a[0] && a[1] < 256) a[1]++;
    return 0;
}

}  // namespace

QTX_API void qtx_scsi_build_sense(u8 *buf, u32 size, u8 key, u16 asc, const u8 *field) {
    u8 s[QTX_SCSI_SENSE_FIXED_BYTES] = {};
    s[0] = 0x70;
    s[2] = key;
    // Counts the bytes after byte 7: 18 - 8 = 10.
    s[7] = 10;
    s[12] = (u8)(asc >> 8);
    s[13] = (u8)asc;
    if (field) kqtx_memcpy(s + 15, field, 3);
    kqtx_memcpy(buf, s, size < sizeof s ? size : sizeof s);
}

QTX_API u32 qtx_scsi_alloc_len(const u8 *cdb) {
    switch (cdb[0]) {
    case 0x12:
        return (u32)qtx_get_be(cdb + 3, 2);
    case 0x1A:
        return cdb[4];
    case 0x5A:
        return (u32)qtx_get_be(cdb + 7, 2);
    case 0x25:
        return 8;
    case 0x9E:
        return (u32)qtx_get_be(cdb + 10, 4);
    default:
        return 0;
    }
}

QTX_API int qtx_scsi_build_inquiry(qtx_scsi_lu *lu, const u8 *cdb, u8 *buf, u32 *len, qtx_scsi_page_error *e) {
    if (cdb[1]) return vpd(lu, cdb[2], buf, len, e);
    // Without EVPD there is no page to name.
    if (cdb[2]) return field_error(e, 2, 7);
    kqtx_memset(buf, 0, 36);
    buf[2] = 0x05;
    buf[3] = 0x02;  // response data format 2
    buf[4] = 0x1F;
    // Announces command queuing.
    buf[7] = 0x02;
    kqtx_memcpy(buf + 8, kVendor, 8);
    kqtx_memcpy(buf + 16, kProduct, 16);
    kqtx_memcpy(buf + 32, kRevision, 4);
    *len = 36;
    return 0;
}

QTX_API int qtx_scsi_build_mode_sense(qtx_scsi_lu *, const u8 *cdb, u8 *buf, u32 *len, qtx_scsi_page_error *e) {
    const bool ten = cdb[0] == 0x5A;
    const u8 page = cdb[2] & 0x3F;
    const u8 pc = cdb[2] >> 6;
    const u8 sub = cdb[3];
    const u32 head = ten ? 8 : 4;
    kqtx_memset(buf, 0, QTX_SCSI_PAGE_MAX);
    u32 n = head;
    // Page 0 is answered with the header alone.
    if (page == 0x00 && sub == 0x00) {
    } else if (page == 0x08 && sub == 0x00) {
        n += caching_page(buf + n);
    } else if (page == 0x0A && sub == 0x00) {
        n += control_page(buf + n, pc);
    } else if (page == 0x1C && sub == 0x02) {
        n += provisioning_page(buf + n, pc);
    } else if (page == 0x3F && sub == 0x00) {
        n += caching_page(buf + n);
        n += control_page(buf + n, pc);
        n += provisioning_page(buf + n, pc);
    } else {
        return field_error(e, 2, 5);
    }
    // Writes with FUA are durable when they complete: the device-specific parameter says so.
    const u8 dpofua = 0x10;
    if (ten) {
        // The length field leaves itself out: all pages give 8 + 20 + 12 + 16 = 56 bytes, so 54 is
        // stored. The short form stores 52 - 1 = 51.
        qtx_put_be(buf, n - 2, 2);
        buf[3] = dpofua;
    } else {
        buf[0] = (u8)(n - 1);
        buf[2] = dpofua;
    }
    *len = n;
    return 0;
}

QTX_API int qtx_scsi_build_read_capacity(qtx_scsi_lu *lu, const u8 *cdb, u8 *buf, u32 *len, qtx_scsi_page_error *) {
    // The answer names the last block, not the count; the test keeps a zero capacity from wrapping
    // round.
    const u64 last = lu->capacity ? lu->capacity - 1 : 0;
    if (cdb[0] == 0x25) {
        kqtx_memset(buf, 0, 8);
        // All ones tells the host to ask again with READ CAPACITY (16).
        qtx_put_be(buf, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        qtx_put_be(buf + 4, lu->sector_size, 4);
        *len = 8;
        return 0;
    }
    kqtx_memset(buf, 0, 32);
    qtx_put_be(buf, last, 8);
    qtx_put_be(buf + 8, lu->sector_size, 4);
    buf[14] = enable_unmap ? 0x80 : 0x00;
    *len = 16;
    return 0;
}

QTX_API u32 qtx_scsi_build_report_luns(qtx_scsi_lu *lu, u8 *buf) {
    u32 a[2] = {lu->target_id, 0};
    kqtx_scsi_lu_for_each(unit_count, a);
    kqtx_memset(buf, 0, QTX_SCSI_REPORT_LUNS_BYTES);
    // The length field excludes the 8-byte header: one unit gives 8 here and 16 as the result.
    qtx_put_be(buf, 8ull * a[1], 4);
    return 8 + 8 * a[1];
}
