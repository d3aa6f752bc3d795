// The read path: a read walks the forward map over its blocks and turns every mapped run into a
// media read of the packets that hold it and every unmapped run into a media read of zeros, each
// carrying its slice of the block request's list. The media reads of one batch form one chain.
// When the pool has too few requests the read goes on in batches, the next one built from the
// cursor when the last completes. A read that meets a LEB whose reads are held is parked on that
// LEB and built again from its cursor once the LEB lets reads through.
//
// Later batches are built in thread context by a work item, never in the channel worker's
// completion: a caller may hold the forward map while it waits for the worker, and a worker
// waiting for the map would then never come back to it.
#pragma once
#include "channel/requests.h"
#include "devkit/ktime.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/io/bio.h"
#include "store/log/log.h"

struct qtx_device;

// Access modes passed to the erase-block counters' read hook.
#define QTX_READ_ACCESS_PLAIN 10u
#define QTX_READ_ACCESS_CACHE 11u

// The read context, in the work area of the block request's I/O context.
struct qtx_read_ctx {
    kqtx_bio *bio;
    u64 first_block;
    u64 block_count;
    u64 next_block;   // the cursor of what is not yet built into media reads
    u64 blocks_left;
    qtx_req_list spare;  // requests of a completed batch kept for the next, by their queue links
    kqtx_sgl *sgl;
    u64 ones;
    qtx_held_read held;  // while parked on a LEB
    nexora_work work;    // builds the next batch
    // While a build is past its submission: a completion that comes meanwhile is left to the
    // build, which ends touching nothing once the block request is completed.
    volatile u32 build_state;  // 0 none, 1 submitting, 2 the read finished meanwhile
    i32 done_status;
};

static inline qtx_read_ctx *qtx_read_ctx_of(nexora_ioctx *ctx) {
    return reinterpret_cast<qtx_read_ctx *>(kqtx_bio_work(kqtx_bio_of(ctx)));
}

// One walk of the forward map.
struct qtx_read_walk {
    qtx_read_ctx *rctx;
    qtx_device *dev;
    kqtx_bio *bio;
    pellark_request *cur;    // the last request built, none before the first
    pellark_request *first;  // the chain head this walk fills
    u32 access;
    u64 read_first;
    bool parked;             // the context went onto a LEB's held reads
};

// One part of a mapped run inside one LEB.
struct qtx_read_part {
    u32 offset;
    u16 leb;
    u16 tag;
    u64 first_block;
    u64 count;
};

// 0 (the request completes later) or -EBUSY (the request must not sleep and the map was busy; it
// holds that status and the submission completes it).
QTX_API int qtx_read_bio(qtx_device *dev, kqtx_bio *bio);
QTX_API int qtx_read_build(qtx_read_ctx *rctx, pellark_request *head, qtx_req_list *unused);
QTX_API int qtx_read_mapped_range(u64 first, u64 count, void *walk, u64 position, qtx_lrbtree_entry_copy *copy);
QTX_API int qtx_read_unmapped_range(u64 first, u64 count, void *walk);
QTX_API int qtx_read_add_request(qtx_log *log, qtx_read_walk *walk, const qtx_read_part *part);
QTX_API void qtx_read_complete(pellark_request *head, qtx_req_list *returned, u64 submit_usec, u16 append_leb);
QTX_API void qtx_read_finish(qtx_read_ctx *rctx, pellark_request *head, int status, qtx_req_list *unused);
QTX_API void qtx_leb_reader_put(qtx_log *log, u16 leb);
// Restarts a read parked on a LEB's held reads with the status the hold ended with.
QTX_API void qtx_read_resume(kqtx_bio *bio, int status);
