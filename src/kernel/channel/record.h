// The channel record: the media side of one board pipeline, embedded in the pipeline's device
// record and living as long as it. The fields of one mechanism are grouped here and described by
// that mechanism's own header.
#pragma once
#include "adapter/monitor/state.h"
#include "channel/append.h"
#include "channel/bringup.h"
#include "channel/ecc.h"
#include "channel/eccfix.h"
#include "channel/geom.h"
#include "channel/hw.h"
#include "channel/ident.h"
#include "channel/media/eq_state.h"
#include "channel/nand.h"
#include "channel/types.h"
#include "channel/xfer.h"
#include "devkit/mem.h"
#include "devkit/state.h"
#include "devkit/sync.h"

struct nexora_channel;
struct nexora_nand_device;  // the pipeline's device record (adapter layer)
struct kqtx_sgl;
struct qtx_device;          // the attached block device (block store)
struct pellark_request;
struct qtx_lebmap;
struct qtx_swecc;
struct qtx_lifetime;  // the lifetime extender (adapter/lifetime)
struct qtx_led;       // the activity LEDs (adapter/led)

// Mechanisms of the request pipeline, each owned by its own component.
struct qtx_req_pool;
struct qtx_chan_rings;
struct qtx_issue_queues;
struct qtx_inflight_rings;
struct qtx_flush_state;
struct qtx_intr_state;
struct qtx_reg_windows;
struct qtx_retry_slot;
struct qtx_worker;

// What the channel needs of its device record. A channel without a device is named "zpn??".
QTX_API const char *nexora_nand_get_dev_name(nexora_nand_device *dev);

// The client's operation table. The channel calls a slot only when the table and the slot are
// set; where a fallback exists it applies when either is missing.
struct qtx_client_ops {
    // 0: move the position to the next LEB of the log (its LEB field, the position itself, the
    // last usable span, the bytes left); 0 or a negative errno. Without it an advance fails -25.
    int (*next_leb)(nexora_channel *chan, u16 *leb, qtx_log_addr *pos, u32 span, u32 left);
    // 1: choose and open the next append LEB, filling its header; 0 or a negative errno.
    int (*open_append_leb)(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes);
    // 2: not called by the channel.
    int (*unused)(nexora_channel *chan);
    // 3: the EB read back without chip errors, or (bank below QTX_MAX_BANKS) a pad of that bank
    // was substituted. Fallback: EB-info flag 4.
    int (*eb_checked_clean)(nexora_channel *chan, u16 leb, u32 bank, u16 sub_leb);
    // 4: the EB's reads failed or it has chip errors. Fallback (completion only): EB-info flag 8.
    int (*eb_has_errors)(nexora_channel *chan, u16 leb, int hold);
    // 5: a channel event; reason 7 (severe 0): the LEB map could not be written.
    void (*event)(nexora_channel *chan, int severe, int reason);
    // 6: the channel state changed (now in microseconds).
    void (*state_changed)(nexora_channel *chan, u64 now_usec);
    // 7: attach progress in percent, -1 when none.
    int (*progress)(nexora_channel *chan, int *percent);
    // 8: freed I/O-context buffers may be used again.
    void (*ioc_released)(nexora_channel *chan);
    // 9: a request was issued; more tells whether work of the same side remains.
    void (*request_issued)(void *client, pellark_request *req, int more);
    // 10: signed groomer credit: positive asks for groomer priority, its magnitude the urgency.
    int (*groomer_credit)(void *client);
};
static_assert(sizeof(qtx_client_ops) == 11 * sizeof(void *), "eleven slots");

// Client kinds.
#define QTX_CLIENT_KIND_NONE 0u
#define QTX_CLIENT_KIND_DEVICE 1u     // an attached block device
#define QTX_CLIENT_KIND_FORMATTER 2u  // a format in progress

// The software status word (changed only with locked bit operations, read without a lock).
#define QTX_SW_STOP_WORKER 0x10000u
#define QTX_SW_WORKER_EXITED 0x20000u
#define QTX_SW_NEEDS_ISSUE 0x40000u
#define QTX_SW_NEEDS_SYNC 0x80000u
#define QTX_SW_ISSUING_APPEND 0x100000u
#define QTX_SW_NEEDS_COMPLETION 0x200000u
#define QTX_SW_ORDERED_PREFERRED 0x400000u
#define QTX_SW_CAPTURE_FAILURES 0x800000u
#define QTX_SW_SYNC_DEADLINE 0x1000000u
#define QTX_SW_REQUEST_WAITER 0x2000000u
#define QTX_SW_MONITOR_RUNNING 0x4000000u
#define QTX_SW_POKE_GSELECT 0x8000000u
#define QTX_SW_COMPLETION_ARMED 0x10000000u
#define QTX_SW_WORKER_AWAKE 0x20000000u

// Channel-failure control word.
#define QTX_FAIL_DEFER 0x1u
#define QTX_FAIL_QUEUED 0x2u
#define QTX_FAIL_IMMEDIATE 0x4u

// EB-info flags (atomic OR).
#define QTX_EBI_SHORT 0x1u
#define QTX_EBI_ERROR_SEEN 0x2u
#define QTX_EBI_SCAN_PENDING 0x4u
#define QTX_EBI_GROOM_PENDING 0x8u
#define QTX_EBI_OPENED_FOR_APPEND 0x10u

// Error levels of a chip; a level only rises.
#define QTX_CHIP_LEVEL_FLUSH_FAILED 145
#define QTX_CHIP_LEVEL_PAD_RETIRED 176

#define QTX_NO_SUBSTITUTE_PAD 0xFFFFFFFFu

// One entry per LEB of the channel.
struct qtx_eb_info {
    u8 error_level[QTX_MAX_CHIPS];          // per chip of the EB
    u32 chip_errors[QTX_CHIP_BITMAP_WORDS];  // chips whose level was raised
    u32 read_failures[QTX_MAX_BANKS];        // reads that exhausted their retries
    u32 read_count[QTX_MAX_BANKS];
    u32 erase_count;                         // copied from the EB header page when it is read
    u32 flags;                               // QTX_EBI_*
    u32 substitute_pad[QTX_MAX_BANKS];       // QTX_NO_SUBSTITUTE_PAD when none
    u32 write_time;                          // wall-clock seconds
    u32 word_a;
    u32 error_stats;                         // erase-block error statistics
    u32 cached_bytes;                        // usable data bytes of the LEB, 0 until computed
    union {
        u32 cached_aux;                      // cleared together with cached_bytes
        u32 footer_start;                    // derived from cached_bytes (channel/append.h), 0 until computed
    };
    u32 footer_sectors;                      // footer pages x sectors per page of the LEB's footer
};
static_assert(sizeof(qtx_eb_info) == 668, "EB-info entry");

// Per request type: submitted, (reserved), latency sum in microseconds, completed, bytes,
// groomer bytes, host bytes.
struct qtx_req_type_stats {
    u64 submitted;
    u64 reserved;
    u64 latency_usec;
    u64 completed;
    u64 bytes;
    u64 groomer_bytes;
    u64 host_bytes;
};
#define QTX_REQ_TYPES 10

#define QTX_CHAN_BOUNCE_BYTES 0x100000u

struct nexora_channel {
    // 1. Back pointers.
    qtx_device *client_device;
    nexora_nand_device *device;

    // 2. Channel state (nexora_channel_state).
    qtx_state chan_state;

    // 3. Coarse lock and its counters.
    nexora_mutex coarse_lock;
    u32 coarse_count[2];
    u64 coarse_word;

    // 4. Geometry and the log's range words.
    qtx_chan_geom geom;

    // 5. Client.
    const qtx_client_ops *client_ops;
    void *client;
    // Calls into the client from outside the issue pass that are under way (qtx_chan_client_enter).
    volatile u32 client_calls;
    u64 client_word;
    // What the control interface reports of the client: its kind (QTX_CLIENT_KIND_*), its name,
    // and a formatter's tag, id and, once its thread ended, result.
    u32 client_kind;
    const char *client_name;
    u32 client_tag;
    u32 client_id;
    i32 client_result;
    // The claim the control interface holds on the channel: an attach or a format takes the
    // channel only while nobody else holds it.
    nexora_mutex claim_lock;  // "qtx_claim"
    void *claim_holder;       // an exclusive holder
    u32 claim_count;
    // The control lock: held while the count is not 0 (changed only atomically), with the
    // owner's key (-1 when free). While it is held the control dispatcher lets through only the
    // commands of its lock-mode list and the owner's register accesses.
    i32 ctl_lock_count;
    i32 ctl_lock_owner;
    // The throttle registers 0x0A0, 0x090, 0x094 and 0x098 as they were before the timer command
    // put its fixed values in, kept (timer_saved set) until it restores them.
    u32 timer_saved_regs[4];
    u8 timer_saved;

    // 6. Client state (qtx_client_state).
    qtx_state client_state;
    u32 client_state_word;
    // Raised when the EB headers read at attach or format show a format other than the one the
    // client knows (another format sequence, a cache format, LEBs of another format).
    u8 format_changed;

    // The block device attached over the channel: set while one is (attach to detach), the
    // format's fast-rescan level, and the figures the probe gives it (MiB of metadata to
    // preallocate, the expected I/O size in bytes).
    u32 attached;
    u32 geom_mode;
    u32 prealloc_mb;
    u32 expected_io_size;

    // 7. Request-done wait: every synchronous request waits here.
    nexora_condvar req_cv;
    nexora_spinlock req_lock;

    // 8, 9. EB-info table and the lock of its error bytes and the chip error counters.
    qtx_eb_info *eb_info;
    u32 eb_info_count;  // entries allocated
    nexora_spinlock ecc_count_lock;

    // 10. Chip error counters: one saturating count per chip of a bank.
    u8 chip_error_count[QTX_MAX_BANKS][QTX_MAX_CHIPS_PER_BANK];

    // 11. Per-type statistics.
    qtx_req_type_stats type_stats[QTX_REQ_TYPES];
    qtx_req_type_stats type_stats2[QTX_REQ_TYPES];

    // 12. Bounce buffer for low-level requests.
    void *bounce;
    u64 bounce_size;
    kqtx_sgl *bounce_sgl;
    u32 bounce_busy;

    // 13. Software status word (QTX_SW_*) and the last channel state the pipeline poll saw.
    volatile u32 sw_flags;
    u32 last_seen_state;

    // 14. Channel-failure control word (QTX_FAIL_*).
    volatile u32 fail_ctl;

    // 15. Power-cut flushing.
    u32 powercut_cap;    // 0 none, 1 when the hold-up voltage is in range, 2 supported
    u8 powercut_flush;   // power-cut safe: durable appends need no forced sync
    u32 strict_sync;

    // Channel words of the address layout.
    u32 pad_planes;       // both planes of a pad are padded: pad slots are reserved
    u32 plane_factor;     // pages programmed together (1 or 2)
    u32 span_round;       // rounding quantum of read spans
    u32 span_round_mode;  // 1 or 2 enable it
    u32 report_seq;       // bit-flip reports expected from the completion ring
    u8 map_dirty;         // the next LEB map write rewrites both copies
    u8 map_never_written; // the last map load found every EB it searched erased: a board never written

    // Controller features found at bring-up, scrambling (channel/scramble.h) and the PCIe link
    // error counter snapshots (channel/hw.h).
    u8 second_gen;           // second-generation controller
    u8 ecc_bypass;           // ECC bypass mode: no ECC engine, no scrambling
    u8 scramble_mode1;       // the controller offers scrambler mode 1
    u8 scramble_mode2;       // and mode 2
    u8 scramble_default_on;  // the default mode was switched on since bring-up
    u32 raw_first_unit;      // set while an old page is read: its leading unit is one count unit
    u64 random_state;
    qtx_pcie_counters pcie;

    // NAND bank commands and their counters (channel/nand.h), and the identified part
    // (channel/ident.h).
    qtx_nand_chan nand;
    qtx_nand_ident ident;

    // Read equalisation and bank caching (channel/media/bank_cache.h), and the FPGA die
    // temperature in degrees Celsius that the board monitor keeps (0 until it reads one).
    qtx_eq_state eq;
    u32 fpga_temp_c;

    // Board values, what bring-up set up (channel/bringup.h) and the ECC engine (channel/ecc.h).
    qtx_board_values board;
    qtx_chan_config config;
    qtx_ecc_engine ecc;
    // Corrections a software decode made that the engine does not take back (channel/eccfix.h),
    // under "qtx_ecc_fix".
    qtx_ecc_fixes ecc_fixes;
    nexora_spinlock ecc_fix_lock;

    // The data-path engines' counters (channel/xfer.h).
    qtx_xfer_state xfer;

    // The append point's footer geometry and the footer in the making (channel/append.h).
    qtx_append_state append;

    // The board's serial number as the media event log's copy-out header carries it, the board
    // monitor's upset totals (SBEU, SBEU-F, MBEU; atomic additions, read without a lock), and the
    // older-format words the map load reads (channel/mapstore).
    char serial[129];
    u32 upsets[3];
    u32 upgrade_mode;
    u8 upgrade_pending;
    // What the upgrade found of older media (channel/upgrade): the old media mode (0 not probed,
    // 1 controller ECC, 2 the 11-bit software ECC), the old map's revision and the chips it had
    // retired, one chip bitmap per EB (none outside a recovery and its format).
    u32 old_media_mode;
    u32 old_map_revision;
    u32 *preserved_chips;

    // Memory accounting and the preallocation flag (the erase-block map then takes its log
    // blocks from a pool of its own).
    qtx_mem_owner mem;

    // 16. The request pipeline and its neighbours.
    qtx_req_pool *req_pool;
    qtx_chan_rings *rings;
    qtx_issue_queues *issue;
    qtx_inflight_rings *inflight;
    qtx_flush_state *flush;
    qtx_intr_state *intr;
    qtx_reg_windows *regs;
    qtx_retry_slot *retry_slots;
    u64 last_completion_usec;  // when the last completion pass ran (the watchdog's quiet time)
    qtx_worker *worker;
    qtx_lebmap *lebmap;
    qtx_swecc *swecc;
    u8 qos_enable;
    nexora_channel *master;
    nexora_channel *next_pipeline;

    // Board management that rides on the channel: the lifetime extender, from initialisation to
    // teardown, and the activity LEDs' state.
    qtx_lifetime *lifetime;
    qtx_led *led;
    // Watching the board: sensors, thermal and power throttling, the monitor thread
    // (adapter/monitor/state.h).
    qtx_board_watch watch;
};

// The client's table as the media path calls it. The client installs its table (after its
// context) while the worker runs, so the table is published and read as one atomic pointer, and
// the context is read only after a table was seen. Removing the table leaves the context: a call
// that saw the table before it went still finds its context.
static inline const qtx_client_ops *qtx_chan_client_ops(const nexora_channel *chan) {
    return __atomic_load_n(&chan->client_ops, __ATOMIC_ACQUIRE);
}
// The table and its context change under the issue pass's lock, which reads them as a pair: no
// pass calls one client's table with another's context, and once the table is removed no pass
// still calls it, so the client may go when this returns.
QTX_API void qtx_chan_set_client(nexora_channel *chan, const qtx_client_ops *ops, void *client);
// A call into the client from outside the issue pass (the worker's poke of the groom selector and
// its report of a state change, a completion's report of a LEB's errors or of freed buffers, a
// control command's groom request or progress query) runs between these two: the removal of the
// client's table waits for every such call to leave, so the client may go once the removal
// returns. Enter before the table is read; the calls nest. Nothing between them may wait for
// whoever removes the table.
QTX_API void qtx_chan_client_enter(nexora_channel *chan);
QTX_API void qtx_chan_client_leave(nexora_channel *chan);

// The name that prefixes the channel's messages.
QTX_API const char *qtx_chan_name(const nexora_channel *chan);

// Builds the record's core once the geometry is known: 0, -ENOMEM, or -EINVAL for a geometry out
// of range.
QTX_API int qtx_chan_core_init(nexora_channel *chan);
// Tears the core down; safe on a partly built core.
QTX_API void qtx_chan_core_destroy(nexora_channel *chan);

// The EB-info entry of a LEB, or null for a LEB without one.
QTX_API qtx_eb_info *qtx_chan_eb_info(nexora_channel *chan, u16 leb);
