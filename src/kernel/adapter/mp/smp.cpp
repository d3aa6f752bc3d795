// What bring-up learns from the management processor: the places of the board's management
// devices and records, as the descriptors of the nodes above the board name them, and the
// processor's firmware versions.
#include <string.h>

#include "adapter/mp/pmp.h"
#include "devkit/print.h"

namespace {

// Takes the board's own address, asks the management processor to describe the node at each
// shorter prefix of it, and turns the descriptors into address table entries and firmware version
// bytes. A node that gives no full descriptor is skipped without failing the whole. Bits of a
// descriptor's status word fill further entries or raise an error message.
constexpr u32 kEntryBytes = 16;
constexpr u32 kTableBytes = 164;
constexpr u32 kVersionBytes = 18;
constexpr u32 kViaWordAt = 12;
constexpr u32 kSelectorAt = 9;
constexpr u8 kKindController = 0, kKindAdapter = 2;
constexpr u32 kStatusLed = 1u << 13, kStatusPowerMonitor = 1u << 14, kStatusBist = 1u << 21;

void set_entry(u8 *table, u32 entry, const qtx_pmp_addr *a, u8 selector) {
    u8 *e = table + entry * kEntryBytes;
    // Clears bytes 0 to 11 only, so the word at byte 12, written before any entry is set,
    // survives. An address of 8 bytes ends at byte 8, just before the selector.
    memset(e, 0, kViaWordAt);
    e[0] = a->len;
    memcpy(e + 1, a->bytes, a->len);
    e[kSelectorAt] = selector;
}

u32 get32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

}  // namespace

QTX_API int qtx_smp_address_table(qtx_pmp_board *b, u8 *table, u8 *versions, u8 (*nodes)[QTX_PMP_INFO_LEN]) {
    qtx_pmp_addr own;
    if (!qtx_pmp_get_address(b, &own)) return -1;
    memset(table, 0, kTableBytes);
    memset(versions, 0, kVersionBytes);
    const u32 one = 1;
    static const u8 kViaEntries[] = {0, 1, 2, 3, 4, 5, 6, 8, 9};
    for (u8 e : kViaEntries) memcpy(table + e * kEntryBytes + kViaWordAt, &one, sizeof one);
    set_entry(table, 0, &own, 0);
    // An own length of 4 asks for lengths 3, 2 and 1. Where two nodes claim the same entry or
    // version bytes, the shorter prefix comes later and wins.
    for (u8 len = (u8)(own.len - 1); len >= 1; len--) {
        qtx_pmp_addr a;
        qtx_pmp_addr_set(&a, own.bytes, len);
        u8 d[QTX_PMP_INFO_LEN];
        if (qtx_pmp_read_info(b, &a, d)) continue;
        if (nodes) memcpy(nodes[len], d, sizeof d);
        if (d[1] == kKindController) {
            if (d[12]) set_entry(table, 3, &a, 0);
            // With d[12] = 3 this gives 2, so bits 0 and 1 of d[14] decide entries 4 and 5, with
            // selectors 1 and 2. The cap of 3 stops at entry 6.
            const u32 more = d[12] > 1 ? (d[12] - 1u < 3u ? d[12] - 1u : 3u) : 0u;
            for (u32 bit = 0; bit < more; bit++)
                if (d[14] & (1u << bit)) set_entry(table, 4 + bit, &a, (u8)(bit + 1));
            memcpy(versions + 2, d + 15, 4);
            memcpy(versions + 6, d + 19, 4);
            versions[0] = 1;
        } else if (d[1] == kKindAdapter) {
            if (d[12]) set_entry(table, 1, &a, 0);
            memcpy(versions + 10, d + 15, 4);
            memcpy(versions + 14, d + 19, 4);
            versions[1] = 1;
        }
        const u32 status = get32(d + 3);
        if (status & kStatusLed) set_entry(table, 8, &a, 0);
        if (status & kStatusPowerMonitor) set_entry(table, 9, &a, 0);
        if (status & kStatusBist) kqtx_print(QTX_ERR "%s: SMP Controller in BIST Mode\n", b->name);
    }
    return 0;
}
