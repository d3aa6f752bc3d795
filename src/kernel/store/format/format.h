// Format: turns a channel's erase blocks into an empty log. A formatter takes the channel as its
// client for the length of a format, tests and erases every usable erase block in a thread of its
// own, records each LEB in a LEB-ready note, opens the log's first LEB and ends with the
// fresh-format marker that the next attach recognises.
//
// A format that does not finish must not leave anything an attach could take for a log: before
// it writes the log's first EB header it writes a guard header on another LEB, and it erases the
// guard only after the marker. The guard header carries the guard bit and a later format
// sequence, which the header read reports as an invalid (unsupported or interrupted) format,
// alone or beside the new log's headers.
#pragma once
#include "channel/builders.h"
#include "devkit/types.h"
#include "devkit/util.h"
#include "host/types.h"
#include "store/log/log.h"

struct nexora_channel;

// ---- the requests of the control interface ----

#define QTX_FORMAT_KIND_CACHE 2u    // request word 4
#define QTX_FORMAT_SPARSE 2u        // request byte 45

struct qtx_format_request {
    u32 sector_size;     // 0: the channel's default
    u32 kind;            // QTX_FORMAT_KIND_CACHE for a cache
    u32 format_word;     // copied into every EB header
    u32 zero_12;
    u64 capacity;        // sectors
    qtx_uuid volume_id;
    u8 quick;            // skip the chip tests
    u8 fast_rescan;      // fast-rescan level
    u8 force;            // go on when the old LEB records cannot be recovered
    u8 zero_43[2];
    u8 sparse;           // QTX_FORMAT_SPARSE
    u8 persistent_trim;
    u8 atomic_writes;
    u32 zero_48;
    u32 formatter_id;    // out
};
static_assert(sizeof(qtx_format_request) == 56, "format request");
static_assert(__builtin_offsetof(qtx_format_request, capacity) == 16 &&
                  __builtin_offsetof(qtx_format_request, volume_id) == 24 &&
                  __builtin_offsetof(qtx_format_request, quick) == 40 &&
                  __builtin_offsetof(qtx_format_request, sparse) == 45 &&
                  __builtin_offsetof(qtx_format_request, atomic_writes) == 47 &&
                  __builtin_offsetof(qtx_format_request, formatter_id) == 52,
              "format request offsets");

struct qtx_format_capacity_request {
    u32 sector_size;      // in and out; 0 in: the channel's default
    u8 zero_4[5];
    u8 limit_flag;        // asks for the sector limit at 16
    u8 zero_10[6];
    u64 sector_limit;     // out
    u64 max_bytes;        // out: the largest capacity a format may have
    u64 lba_space_bytes;  // out: sector size x 2^48
    u64 default_bytes;    // out
    u8 zero_48;           // out, 0
    u8 zero_49[7];
};
static_assert(sizeof(qtx_format_capacity_request) == 56, "capacity request");
static_assert(__builtin_offsetof(qtx_format_capacity_request, limit_flag) == 9 &&
                  __builtin_offsetof(qtx_format_capacity_request, sector_limit) == 16 &&
                  __builtin_offsetof(qtx_format_capacity_request, max_bytes) == 24 &&
                  __builtin_offsetof(qtx_format_capacity_request, default_bytes) == 40,
              "capacity request offsets");

// ---- the formatter ----

#define QTX_FORMAT_CLIENT_TAG 0xF0A3A73Au
#define QTX_FORMAT_FIRST_ID 101u
#define QTX_FORMAT_PASS_DONE 3u

// One per LEB of the channel.
struct qtx_format_leb {
    u8 erased;
    u8 used;        // it was an append LEB (or the guard)
    u8 counted;     // its test ended and the progress counted it
    u8 zero_3;
    u32 pass;       // test pass: 0 untested, 1 and 2 the passes, QTX_FORMAT_PASS_DONE
    u32 failed[QTX_CHIP_BITMAP_WORDS];  // failed chips, as the erase reported them
};
static_assert(sizeof(qtx_format_leb) == 68, "format LEB entry");

struct qtx_formatter {
    host_list link;                // in the registry
    volatile u32 lebs_to_test;     // the progress counts down from the LEB count
    u32 id;
    volatile u8 stop;              // a stop was requested
    u32 headers_built;
    nexora_channel *chan;
    u64 next_seq;                  // the sequence number of the next header built
    u16 current;                   // the append LEB, 65535 none
    u16 next;                      // the prepared next good LEB, 65535 none
    u16 cursor;
    u16 guard;                     // the guard header's LEB, 65535 none
    qtx_log_sizes sizes;           // of the format being written
    qtx_note_ctx note;
    qtx_format_request req;
    u32 format_seq;
    qtx_format_leb *lebs;          // one per channel LEB
    u32 leb_count;
    u8 *page_buf;                  // the channel's page size
    u32 page_bytes;
    u8 scrub;                      // the LEBs the erase doubts are check-read, not just marked
    // The format is the one older media wait for: the map the start wrote for them cleared the
    // channel's upgrade flag, and this says so to the thread.
    u8 upgrade;
    u32 tally[QTX_MAX_CHIPS];      // error bits per chip of the scrub test under way
};

// ---- the registry (module load and unload) ----
// qtx_format_init and qtx_format_cleanup are declared with the module's objects.

// ---- control ----
QTX_API int qtx_format_capacity(nexora_channel *chan, qtx_format_capacity_request *req);
QTX_API int qtx_format_start(nexora_channel *chan, qtx_format_request *req);
// The most sectors of `sector_size` a log over the channel's usable LEBs can hold and still keep
// its writers' reserve, the LEB its groomer copies into, one LEB-ready note per LEB and, in every
// other LEB, the part of it the groomer's victim rule leaves unfilled. A larger capacity would let
// the host fill the log until no LEB could be groomed and every writer waited for ever.
QTX_API u64 qtx_format_log_room(nexora_channel *chan, u32 sector_size);
// Stops the channel's running formatter and waits until the channel is free again: 0.
QTX_API int qtx_formatter_find(nexora_channel *chan);

// ---- the formatter's client operations ----
QTX_API int qtx_format_op_next_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes);
QTX_API int qtx_format_op_progress(nexora_channel *chan, int *percent);

// ---- the format thread and its steps ----
QTX_API int qtx_format_thread(void *formatter);
QTX_API int qtx_format_next_leb(nexora_channel *chan, u16 *leb);
QTX_API int qtx_format_first_leb(nexora_channel *chan, u16 *leb);
QTX_API int qtx_format_prepare_next(qtx_formatter *f);
QTX_API int qtx_format_find_good_leb(nexora_channel *chan, qtx_formatter *f, u16 *leb);
QTX_API int qtx_format_erase_leb(qtx_formatter *f, u16 leb);
QTX_API int qtx_format_test_leb(qtx_formatter *f, u16 leb, int second_pass);
QTX_API int qtx_format_build_header(qtx_formatter *f, void *buffer);
// The end of every format thread: gives the channel back and frees the formatter.
QTX_API void qtx_format_finish(qtx_formatter *f, int result);
// The format record the new log's headers carry.
QTX_API void qtx_format_log_format(const qtx_formatter *f, qtx_log_format *out);

// ---- what the media keep of earlier formats ----
// The erase counts and times of the LEBs from an earlier format's LEB-ready notes: 0, -ENOENT
// (no usable earlier format), -ENOMEM or an error. *format_seq is the earlier format's sequence.
QTX_API int qtx_format_recover_records(nexora_channel *chan, int force, u32 *format_seq);
QTX_API void qtx_format_average_erase_counts(nexora_channel *chan);
QTX_API void qtx_format_mark_unknown_counts(qtx_log *log);
