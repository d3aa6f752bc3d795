// Erase-block error statistics: how many raw bit errors each chip of an EB produces, measured by
// check-reads, and which chips misbehave enough to be marked failing. The format's scrub test reads
// a freshly erased LEB back and then a programmed pattern; the scanner samples one ECC chunk of
// every page into a statistics record and asks whether chips must be marked or the LEB needs
// attention.
//
// Marking a chip (everywhere here): under the ECC-count lock its error level rises to 160 and its
// bit is set in the EB's chip error bitmap; its bank's error counter for its pad grows, saturating.
#pragma once
#include "channel/types.h"

struct nexora_channel;
struct pellark_request;

#define QTX_EBSTAT_MARK_LEVEL 160u
#define QTX_EBSTAT_ATTEMPTS 10u

// Flags of the check-reads.
#define QTX_EBSTAT_RAW_FLAGS 0x60000ull    // count errors per chip, no read retry
#define QTX_EBSTAT_PROBE_FLAGS 0x40020ull  // no read retry, failure not reported

// Check-read counters (a request's 3,856-byte buffer): largest chunk total, its chip, error bits
// per chip, first counts per chip, and the statistics record a scanner read feeds.
#define QTX_EBSTAT_CC_LARGEST 0u
#define QTX_EBSTAT_CC_CHIP 1u
#define QTX_EBSTAT_CC_BITS 2u
#define QTX_EBSTAT_CC_FIRST (2u + QTX_MAX_CHIPS)
#define QTX_EBSTAT_CC_RECORD (2u + 2u * QTX_MAX_CHIPS)  // u32 index where the record pointer is kept

// The statistics record of one LEB under test, zeroed by its owner.
struct qtx_ebstat_chip {
    u32 bits;     // data bits covered by the reads (0 once marked)
    u32 sum;      // sum of its error counts
    u32 squares;  // sum of their squares
    u32 samples;  // reads that counted it
    u32 unused;
    u32 marked;   // times it was marked
};
struct qtx_ebstat {
    u32 uncorrectable;  // reads that ended -1024
    u32 bits_added;     // grows with every chip entry a prepared read adds to
    u32 sum;            // sum of the per-read error totals
    u32 squares;
    u32 reads;
    u32 unused[2];
    u32 largest;        // largest single-chunk error total seen
    qtx_ebstat_chip chip[QTX_MAX_CHIPS];
};
static_assert(sizeof(qtx_ebstat) == 11552, "statistics record");

// The two error-rate limits in errors per million bits: aged data and fresh data.
QTX_API void qtx_ebstat_limits(nexora_channel *chan, u32 *fresh, u32 *aged);
QTX_API void qtx_ebstat_mark_chip(nexora_channel *chan, u16 eb, u32 chip);

QTX_API u32 qtx_ebstat_first_data_pad(nexora_channel *chan, u64 page_addr);
QTX_API int qtx_ebstat_bank_suspect(nexora_channel *chan, u16 leb, u32 bank, const u32 *bitmap);
QTX_API int qtx_ebstat_parity_suspect(nexora_channel *chan, u16 leb, u32 bank, const u32 *bitmap);
// Reads each bank's first page raw; a bank whose read fails has all its chips set in the bitmap.
QTX_API void qtx_ebstat_probe_banks(nexora_channel *chan, u16 leb, u8 *buffer, u32 *bitmap);
// Reads `length` bytes of the page at its data offset and checks them: per-chip error bits are
// added to `counts`, chips over the expected errors are set in `failed`. 0, -11 (a chip failed
// with stop early), -12 after ten attempts without a request or counters, or the read's error.
QTX_API int qtx_ebstat_check_range(nexora_channel *chan, u8 *buffer, u64 page_addr, u32 length, int parity_suspect,
                                   u8 expected, u32 *counts, u32 *failed, int stop_early);
QTX_API int qtx_ebstat_scan_leb(nexora_channel *chan, u8 *buffer, u16 leb, const u32 *suspect, u32 *counts,
                                u32 *failed);
QTX_API int qtx_ebstat_verify_leb(nexora_channel *chan, u8 *buffer, u16 leb, const u32 *suspect, u32 *counts,
                                  u32 *failed);

// Set a taken request up as a check-read: the result of mapping its inline buffer.
QTX_API int qtx_ebstat_prep_check_read_page(pellark_request *req, u64 page_addr, u32 *counters);
QTX_API int qtx_ebstat_prep_check_read(pellark_request *req, u64 page_addr, u32 chunks, u32 *counters, u32 unused);
// The scanner's one-chunk check-read of a page, whose bits are accounted in the statistics record
// the counters name.
QTX_API int qtx_ebstat_prep_chunk_check_read(nexora_channel *chan, pellark_request *req, u64 page_addr, u32 length,
                                             int use_substitute);
// The scanner's completion hook: the read's error total, added to its statistics record.
QTX_API u32 qtx_ebstat_record(pellark_request *req);
// 1 when a chip was marked or the LEB needs attention (check only: would be), else 0.
QTX_API int qtx_ebstat_evaluate(nexora_channel *chan, u16 leb, qtx_ebstat *stats, i64 age_limit, int check_only);

// The statistics record a check-read's counters feed.
static inline qtx_ebstat *qtx_ebstat_of(const u32 *counters) {
    qtx_ebstat *s;
    __builtin_memcpy(&s, counters + QTX_EBSTAT_CC_RECORD, sizeof s);
    return s;
}
static inline void qtx_ebstat_set_record(u32 *counters, qtx_ebstat *s) {
    __builtin_memcpy(counters + QTX_EBSTAT_CC_RECORD, &s, sizeof s);
}
