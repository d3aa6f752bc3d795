// Block requests: the refusal table of submission with completion exactly once, kept requests
// that the submitter frees, the pool left as it was, and the dump line.
#include "device_fixture.h"

namespace {

using namespace devicetest;

class BioTest : public DeviceTest {
  protected:
    // Counts the contexts now in the channel's pool, read under the pool lock because completions
    // may change it from other threads. The tests take this figure before submitting and compare
    // it afterwards, so a leaked request shows as a lower count and one returned twice as a higher
    // one.
    u32 free_contexts() {
        qtx_req_pool *p = chan()->req_pool;
        nexora_spin_lock_irqsave(&p->lock);
        const u32 n = p->ioctx_count;
        nexora_spin_unlock_irqrestore(&p->lock);
        return n;
    }
};

TEST_F(BioTest, SubmissionRefusesWhatNoPathTakesAndCompletesEachRequestOnce) {
    // LEBs that hold a write of the most blocks a request may carry.
    ASSERT_NO_FATAL_FAILURE(start_device(small_format(), {1}, 32));
    // The table tests both sides of this bound: 2048 blocks must complete with 0, 2049 must be
    // refused with -E2BIG.
    const u64 limit = 2048;
    dbuf big(limit * sector());
    struct row {
        const char *what;
        u8 op;
        u64 count;
        u64 length;  // ~0: count blocks
        int submit;  // what the submission answers
        // Kept apart from the submission's answer because they differ for an empty read, write or
        // discard: the submitter gets -EIO while the callback sees 0. done_rec starts its status
        // at 1, so an expected 0 cannot be a leftover.
        int status;  // what the callback sees
        bool unknown;
    };
    const row rows[] = {
        {"read of nothing", KQTX_BIO_READ, 0, ~0ull, -EIO, 0, false},
        {"write of nothing", KQTX_BIO_WRITE, 0, ~0ull, -EIO, 0, false},
        {"discard of nothing", KQTX_BIO_DISCARD, 0, ~0ull, -EIO, 0, false},
        {"flush with a length", KQTX_BIO_FLUSH, 1, ~0ull, -EINVAL, -EINVAL, true},
        {"operation 5", 5, 1, ~0ull, -EINVAL, -EINVAL, true},
        {"operation 5 of nothing", 5, 0, ~0ull, -EINVAL, -EINVAL, true},
        {"operation 0", 0, 1, ~0ull, -EINVAL, -EINVAL, true},
        {"write past the block bound", KQTX_BIO_WRITE, limit + 1, ~0ull, -E2BIG, -E2BIG, false},
        {"write at the block bound", KQTX_BIO_WRITE, limit, ~0ull, 0, 0, false},
    };
    const u32 idle = free_contexts();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared for each row, so that the message counts below cover this row's request alone.
        hostctl::log_clear();
        done_rec rec;
        // What is refused before any transfer needs no buffer (one past the bound may not fit a
        // list).
        void *buf = r.count && r.count <= limit ? big.p : nullptr;
        EXPECT_EQ(submit(r.op, 10, r.count, buf, 0, &rec, r.length), r.submit);
        EXPECT_EQ(wait_done(rec), r.status);
        EXPECT_EQ(qtxtest::log_matching("qtxqel0: Unknown bio").size(), r.unknown ? 1u : 0u);
        if (r.unknown) {
            char dump[160];
            // The request names block 10 through first_block and leaves its byte offset unset,
            // hence offset 0 in the dump. The size is the count in bytes, so operation 5 of
            // nothing prints 0.
            std::snprintf(dump, sizeof dump, "qtxqel0: bio - cmd: %d, flags: 0x0, size: %lu, offset: 0, cpu: -1",
                          (int)r.op, (unsigned long)(r.count * sector()));
            EXPECT_EQ(qtxtest::log_matching(dump).size(), 1u) << dump;
        }
        // Every request goes back to the pool, once.
        EXPECT_TRUE(qtxtest::until([&] { return free_contexts() == idle; }));
        // Checked only once the context is back in the pool, so that a second callback made before
        // its return would be counted too.
        EXPECT_EQ(rec.calls.load(), 1);
    }
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_F(BioTest, AKeptRequestWaitsForItsSubmitterAndAFailedLogRefusesEverything) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    dbuf w(4 * sector());
    fill_block(w.p, 4 * sector(), 1, 1);
    const u32 idle = free_contexts();
    done_rec rec;
    // Starts nonzero, so the 0 expected below can only come from the wait.
    int waited = 1;
    u32 free_before_free = 0;
    ASSERT_EQ(on_driver_thread([&] {
                  kqtx_bio *bio = kqtx_bio_alloc(dev());
                  if (!bio) return -ENOMEM;
                  bio->op = KQTX_BIO_WRITE;
                  bio->flags = KQTX_BIO_KEEP;
                  // Only the byte offset is set and first_block keeps its unset value; submission
                  // has to derive the block, 12 * sector / sector = 12.
                  bio->offset = 12 * sector();
                  bio->length = 4 * sector();
                  bio->done = on_done;
                  bio->arg = &rec;
                  kqtx_sgl_map_bytes(bio->sgl, w.p, 4 * sector());
                  kqtx_sgl_dma_map(bio->sgl, bio->dma, KQTX_DMA_TO_DEVICE);
                  int rc = kqtx_bio_submit(bio);
                  // The request must not be freed before this returns. Because it is kept, its
                  // fields can still be read afterwards, as the first_block check does.
                  waited = kqtx_bio_wait(bio);
                  // The first block came from the offset.
                  if (bio->first_block != 12) rc = -EFAULT;
                  // Sampled between completion and free: one context must still be out, idle - 1.
                  free_before_free = free_contexts();
                  kqtx_bio_free(bio);
                  return rc;
              }),
              0);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(free_before_free, idle - 1) << "the completion left the kept request to its submitter";
    EXPECT_EQ(free_contexts(), idle);
    dbuf r(4 * sector());
    ASSERT_EQ(read_blocks(12, 4, r.p), 0);
    EXPECT_EQ(std::memcmp(w.p, r.p, 4 * sector()), 0);

    // Comes after the write and its read back, since from here on every operation is expected to
    // end in -EIO.
    qtx_log_fail(dlog(), QTX_LOG_FAIL_META_WRITE, 0, 0);
    for (u8 op : {KQTX_BIO_READ, KQTX_BIO_WRITE, KQTX_BIO_DISCARD, KQTX_BIO_FLUSH}) {
        SCOPED_TRACE(int(op));
        done_rec after;
        // Each request is otherwise well formed, so that -EIO can be put down to the failed log: a
        // flush carries no length, which would give -EINVAL, and the others carry one block, as
        // empty ones give -EIO anyway.
        EXPECT_EQ(submit(op, 12, op == KQTX_BIO_FLUSH ? 0 : 1, op == KQTX_BIO_FLUSH ? nullptr : r.p, 0, &after),
                  -EIO);
        EXPECT_EQ(wait_done(after), -EIO);
        EXPECT_EQ(after.calls.load(), 1);
    }
    EXPECT_EQ(read_blocks(12, 4, r.p), -EIO);
    EXPECT_EQ(free_contexts(), idle);
}

TEST_F(BioTest, AllocationWithoutWaitingMeetsAnEmptyPool) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    std::vector<kqtx_bio *> held;
    on_driver_thread([&] {
        while (kqtx_bio *b = kqtx_bio_try_alloc(dev())) held.push_back(b);
        return 0;
    });
    // With nothing else in flight, draining the pool must yield every context built for it, and
    // then null instead of a wait.
    EXPECT_EQ(held.size(), chan()->req_pool->ioctx_built);
    for (kqtx_bio *b : held) {
        // The state a submitter may rely on in a new request: no block chosen, no CPU chosen, and
        // a scatter list that is the context's own.
        EXPECT_EQ(b->first_block, KQTX_BIO_NO_BLOCK);
        EXPECT_EQ(b->cpu, -1);
        EXPECT_EQ(b->sgl, b->ctx->sgl);
        EXPECT_TRUE(b->ctx->request->flags & QTX_REQF_KEEP);
        kqtx_bio_free(b);
    }
    // Requests that were never submitted go back through the same free, which leaves the pool full
    // again.
    EXPECT_EQ(free_contexts(), chan()->req_pool->ioctx_built);
}

}  // namespace
