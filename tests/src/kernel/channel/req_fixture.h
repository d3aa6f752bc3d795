// A channel with its request pool and issue queues, and a small completer that stands in for the
// pipeline: it takes whatever submission queued and completes it the way the worker would, so that
// waiters wake and callbacks run once.
#pragma once
#include <atomic>
#include "support/kthread.h"
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../adapter/stand_in_validators.h"
#include "chan_fixture.h"
#include "channel/builders.h"
#include "channel/requests.h"
#include "channel/submit.h"
#include "devkit/ktime.h"
#include "devkit/params.h"

namespace reqtest {

using qtxtest::until;

using qtxtest::KThread;

// Request tests run with the module's request caches and restore the parameters they change.
class RequestTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        chantest::ChannelTest::SetUp();
        saved_max_requests_ = max_requests;
        ASSERT_EQ(qtx_request_caches_create(), 0);
    }
    void TearDown() override {
        qtx_request_caches_destroy();
        max_requests = saved_max_requests_;
        chantest::ChannelTest::TearDown();
    }

  private:
    int saved_max_requests_ = 0;
};

// A channel with core, map, memory statistics, pool of `requests` and the issue queues.
class Pipe {
  public:
    explicit Pipe(int requests = 8, const chantest::Layout &l = chantest::Layout{}) {
        max_requests = requests;
        EXPECT_EQ(ch_.build(l), 0);
        qtx_memstat_init(&ch_->mem.memstat);
        EXPECT_EQ(qtx_req_queues_init(ch_.get()), 0);
        pool_rc_ = pellark_initialize_request_allocator(ch_.get());
        EXPECT_EQ(pool_rc_, 0);
    }
    ~Pipe() {
        // Destruction waits for requests still out; a test that lost one fails instead of hanging.
        if (qtx_req_pool *pool = ch_->req_pool) {
            nexora_spin_lock_irqsave(&pool->lock);
            bool out = pool->request_count != pool->requests_built || pool->ioctx_count != pool->ioctx_built;
            nexora_spin_unlock_irqrestore(&pool->lock);
            if (out) {
                ADD_FAILURE() << "requests are still out of the pool";
                ch_->req_pool = nullptr;
            }
        }
        qtx_req_pool_destroy(ch_.get());
        qtx_req_queues_destroy(ch_.get());
        qtx_memstat_destroy(&ch_->mem.memstat);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    nexora_channel *get() { return ch_.get(); }
    nexora_channel *operator->() { return ch_.get(); }
    qtx_req_pool *pool() { return ch_->req_pool; }
    qtx_issue_queues *queues() { return ch_->issue; }
    chantest::Channel &channel() { return ch_; }
    void set_state(u32 state) { __atomic_store_n(&ch_->chan_state.state, state, __ATOMIC_SEQ_CST); }
    void set_bad() { set_state(NEXORA_CHANNEL_BAD); }

  private:
    chantest::Channel ch_;
    int pool_rc_ = 0;
};

// The requests of a queue, front first (the caller may hold no lock: tests look while nothing runs).
inline std::vector<pellark_request *> queue_contents(qtx_req_queue *q) {
    std::vector<pellark_request *> v;
    for (pellark_request *r = qtx_req_queue_first(q); r; r = qtx_req_queue_next(q, r)) v.push_back(r);
    return v;
}

inline std::vector<pellark_request *> chain_of(pellark_request *head) {
    std::vector<pellark_request *> v;
    pellark_request *r = head;
    do {
        v.push_back(r);
        r = qtx_req_chain_next(r);
    } while (r != head);
    return v;
}

// Stands in for the worker's completion: takes every request off the issue queues and completes
// it, the parts of a chain each once, the chain as a whole when its last part is done. On a BAD
// channel it first fails everything queued into the fail queue, as the issue pass does.
class Completer {
  public:
    explicit Completer(nexora_channel *chan) : chan_(chan) {}
    ~Completer() { stop(); }

    // Sees each part just before it completes (on the completing thread); may set its results.
    std::function<void(pellark_request *)> on_part;

    int drain() {
        qtx_issue_queues *iq = chan_->issue;
        std::vector<pellark_request *> taken;
        std::vector<pellark_request *> swept;
        nexora_spin_lock_irqsave(&iq->orq_lock);
        bool bad = qtx_chan_is_bad(chan_);
        auto take_all = [&](qtx_req_queue *q) {
            while (pellark_request *r = qtx_req_queue_pop(q)) {
                if (q->counted) __atomic_sub_fetch(&iq->queued, 1, __ATOMIC_SEQ_CST);
                (bad ? swept : taken).push_back(r);
            }
        };
        take_all(&iq->groomer_ordered);
        take_all(&iq->ordered);
        take_all(&iq->zero);
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            take_all(&iq->host_read[b]);
            take_all(&iq->groomer_read[b]);
        }
        if (bad) take_all(&iq->hold);
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        for (pellark_request *r : swept) qtx_req_fail(chan_, r);
        nexora_spin_lock_irqsave(&iq->orq_lock);
        while (pellark_request *r = qtx_req_queue_pop(&iq->fail)) taken.push_back(r);
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        for (pellark_request *r : taken) complete_part(r);
        return (int)taken.size();
    }

    void start() {
        stop_ = false;
        thread_ = std::make_unique<KThread>(
            [this] {
                while (!stop_) {
                    if (!drain()) std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                drain();
            },
            "qtx-completer");
    }
    void stop() {
        stop_ = true;
        thread_.reset();
    }

    int doubles() const { return doubles_; }
    int parts() const { return parts_; }

  private:
    void complete_part(pellark_request *r) {
        if (r->flags & QTX_REQF_COMPLETED) {
            doubles_++;
            return;
        }
        parts_++;
        if (on_part) on_part(r);
        r->flags |= QTX_REQF_COMPLETED;
        pellark_request *h = r->head ? r->head : r;
        if (r->status && !h->chain_error) h->chain_error = r->status;
        if (__atomic_sub_fetch(&h->outstanding, 1, __ATOMIC_SEQ_CST) != 0) return;
        pellark_request *last = qtx_req_chain_last(h);
        u64 flags = last->flags;
        nexora_ioctx *ctx = h->ioctx;
        if (h->callback) h->callback(h, nullptr, h->submit_usec, h->append_done.leb);
        if (flags & QTX_REQF_WAITER) qtx_request_complete(ctx);
        if (!(flags & QTX_REQF_KEEP)) qtx_request_put_list(h);
    }

    nexora_channel *chan_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<KThread> thread_;
    int doubles_ = 0;
    int parts_ = 0;
};

// Stand-ins for the LEB-level validators: a read of a LEB without a map record in service is
// refused with -EIO; a read goes to the queue of the bank its address decodes to, or to the zero
// queue for zeros; other types pass.
inline const qtx_lebio_fn *const kTestValidators = chanboard::stand_in_validators<chanboard::kRequestStandIn>;

}  // namespace reqtest
