// The read defragmenter: LBA ranges whose data it holds in memory are rewritten as one contiguous
// append, so that later reads of those ranges find them together. Its state hangs off the log:
// 32 slots of 16 KiB for range data, claimed by atomic bit operations, a defragger thread that
// issues the rewrites of the slots made ready and a selector thread. The state exists only when
// one of the three driver-wide switches is on; they are all off, so an attached log runs without
// one, and nothing here starts the threads or claims slots on its own.
#pragma once
#include "channel/requests.h"
#include "devkit/state.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct qtx_log;

#define QTX_DEFRAG_SLOTS 32u
#define QTX_DEFRAG_SLOT_BYTES 16384u
#define QTX_DEFRAG_BUFFER_BYTES (QTX_DEFRAG_SLOTS * QTX_DEFRAG_SLOT_BYTES)
#define QTX_DEFRAG_NO_SLOT 0xFFFFFFFFu

// The three driver-wide switches, each 0 or 1. Nothing in the driver sets them.
#define QTX_DEFRAG_SWITCHES 3u
extern "C" u32 qtx_defrag_switch[QTX_DEFRAG_SWITCHES];

// Control states (QTX_DCS_*) and thread states (QTX_DF_*) are the state words of devkit/state.h.
#define QTX_DF_STOP 0x1u       // stop requested
#define QTX_DF_NOT_RUN 0x2u    // ended without running

// How long each thread sleeps when nothing wakes it.
#define QTX_DEFRAGGER_SLEEP_USEC 28000000ull
#define QTX_DEFRAG_SELECTOR_SLEEP_USEC 32000000ull

struct qtx_defrag;

struct qtx_defrag_thread {
    qtx_defrag *df;
    qtx_state state;        // "qtx_dfe_state" or "qtx_df_selector_state", QTX_DF_*
    nexora_spinlock lock;   // "qtx_dfe" or "qtx_dfs"
    nexora_condvar cv;      // "qtx_dfe_cv" or "qtx_dfs_cv"
    u32 running;            // 0 while the thread sleeps
    u32 flags;              // QTX_DF_STOP, QTX_DF_NOT_RUN
};

struct qtx_defrag_slot {
    u64 lba;
    u64 sectors;
    kqtx_sgl *sgl;          // the slot's 16 KiB
    kqtx_dma_map *dma;
    u8 cancelled;
    u8 ready;
    u32 packets;
};

struct qtx_defrag_stats {
    u64 rewrites;
    u64 sectors;
    u64 packets;
    u64 dropped;
    u64 cancelled;
};

struct qtx_defrag {
    qtx_log *log;
    qtx_state control;      // "qtx_df_state", QTX_DCS_*
    nexora_spinlock lock;   // "qtx_df": the kick-pending flag and the thread records' pointers
    qtx_req_list work[2];   // two work lists; nothing queues on them
    u32 switches[QTX_DEFRAG_SWITCHES];
    u32 kick_pending;
    qtx_defrag_thread *defragger;
    qtx_defrag_thread *selector;
    u8 *buffer;             // QTX_DEFRAG_BUFFER_BYTES, slot s at s x QTX_DEFRAG_SLOT_BYTES
    u32 buffer_sectors;     // sectors of the buffer, of a page and of a slot
    u32 page_sectors;
    u32 slot_sectors;
    volatile u32 claimed_bits;  // atomic
    volatile u32 claimed;       // atomic
    qtx_defrag_slot slots[QTX_DEFRAG_SLOTS];
    qtx_defrag_stats stats;     // atomic additions
};

// The log's state when a switch is on: 0 (none built with every switch off) or -ENOMEM, with
// whatever was built freed.
QTX_API int qtx_defrag_init(qtx_log *log);
QTX_API void qtx_defrag_destroy(qtx_log *log);
QTX_API int qtx_defrag_attach_stub(qtx_log *log);

// The lowest free slot, claimed atomically, or QTX_DEFRAG_NO_SLOT when all are claimed.
QTX_API u32 qtx_defrag_claim_slot(qtx_defrag *df);
QTX_API u8 *qtx_defrag_slot_buffer(qtx_defrag *df, u32 slot);
// Gives a claimed slot back and wakes a defragger waiting for the claims to drain.
QTX_API void qtx_defrag_release_slot(qtx_defrag *df, u32 slot);
// A write of [lba, lba + count) makes the data of the first claimed slot over it stale.
QTX_API void qtx_defrag_cancel_overlap(qtx_defrag *df, u64 lba, u64 count);
QTX_API u32 qtx_defrag_pending(qtx_log *log);
QTX_API bool qtx_defrag_stopping(qtx_log *log);
QTX_API void qtx_defrag_kick(qtx_defrag *df);
QTX_API void qtx_defrag_request_kick(qtx_defrag *df);

// One pass over the slots: each claimed and ready slot is rewritten, or dropped when it was
// cancelled or its range is being written.
QTX_API void qtx_defrag_issue(qtx_defrag *df);
// The rewrite's completion: its packets become valid, the forward map takes the location written and
// the slot is released.
QTX_API void qtx_defrag_done(pellark_request *req, qtx_req_list *returned, u64 submit_usec, u16 append_leb);

QTX_API int qtx_defragger_start(qtx_log *log);
QTX_API int qtx_defrag_selector_start(qtx_log *log);
QTX_API void qtx_defragger_stop(qtx_log *log);
QTX_API void qtx_defrag_selector_stop(qtx_log *log);
QTX_API void qtx_defragger_kick(qtx_log *log);
QTX_API void qtx_defrag_selector_kick(qtx_log *log);
