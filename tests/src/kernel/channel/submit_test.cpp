// Submission: chain validation and its refusals, placement on the issue queues (order, head
// inserts, barriers, banks, the zero and fail queues), sequence numbers, issue holds,
// re-queueing, the fail queue, and failed requests completing exactly once, also with many
// submitters at once and a channel that goes bad under them.
#include <cstring>

#include "ctl/hostctl.h"
#include "req_fixture.h"

namespace {

using reqtest::Completer;
using reqtest::KThread;
using reqtest::Pipe;
using reqtest::queue_contents;
using reqtest::until;

class SubmitTest : public reqtest::RequestTest {};

bool has_sw(Pipe &p, u32 bit) { return __atomic_load_n(&p->sw_flags, __ATOMIC_SEQ_CST) & bit; }
void clear_sw(Pipe &p, u32 bit) { __atomic_fetch_and(&p->sw_flags, ~bit, __ATOMIC_SEQ_CST); }

// A single request with its context.
pellark_request *single(Pipe &p, i32 type, u64 flags = 0) {
    nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
    EXPECT_NE(ctx, nullptr);
    ctx->request->type = type;
    ctx->request->flags |= flags;
    return ctx->request;
}

// A chain of the given types; the head gets `head_flags`.
pellark_request *chain(Pipe &p, std::vector<i32> types, u64 head_flags = 0) {
    pellark_request *head = nullptr;
    for (i32 t : types) {
        pellark_request *r = qtx_request_get_chain(p.get(), 0, &head);
        EXPECT_NE(r, nullptr);
        r->type = t;
    }
    head->flags |= head_flags;
    return head;
}

// A read of `bytes` at the start of `bank`'s page in row 0 of the LEB.
pellark_request *read_at(Pipe &p, u16 leb, u32 bank, u64 flags = 0) {
    pellark_request *r = single(p, QTX_REQ_READ, flags);
    r->leb = leb;
    r->offset = bank * p->geom.page_size;
    r->length = 512;
    r->data_format = QTX_FMT_RAW;
    return r;
}

int g_refuse_erase_with = 0;
u32 g_reserve_bank_commands = 0;
int refusing_erase(nexora_channel *, pellark_request *r) {
    r->reserved_res[QTX_RES_BANK_CMD] = g_reserve_bank_commands;
    return g_refuse_erase_with;
}
const qtx_lebio_fn kErase[QTX_REQ_TYPES] = {refusing_erase};

std::atomic<int> g_callbacks;
std::atomic<int> g_last_error;
void count_callback(pellark_request *head, qtx_req_list *, u64, u16) {
    g_last_error = head->chain_error;
    g_callbacks++;
}

struct RefusalCase {
    const char *name;
    std::vector<i32> types;
    u64 head_flags;
    std::function<void(Pipe &, std::vector<pellark_request *> &)> setup;
    int rc;
    std::vector<std::string> lines;  // in order
};

// Every refusal completes the whole chain as failed no-ops, through its callback, once.
TEST_F(SubmitTest, RefusedChainsCompleteAsFailedNoops) {
    const RefusalCase cases[] = {
        {"append head with no-op parts", {1, 5, 5}, 0, nullptr, -EINVAL, {}},
        {"append head with no-op parts in a barrier", {1, 5, 5}, QTX_REQF_BARRIER, nullptr, 0, {}},
        {"no-op head with an append in a barrier", {5, 1}, QTX_REQF_BARRIER, nullptr, 0, {}},
        {"no-op head with an erase in a barrier", {5, 0}, QTX_REQF_BARRIER, nullptr, -EINVAL, {}},
        {"append head with an erase in a barrier", {1, 0}, QTX_REQF_BARRIER, nullptr, -EINVAL, {}},
        {"erase head with a read in a barrier", {0, 2}, QTX_REQF_BARRIER, nullptr, 0, {}},
        {"erase head with a read, no barrier", {0, 2}, 0, nullptr, -EINVAL, {}},
        {"subordinate with a callback",
         {0, 0},
         0,
         [](Pipe &, std::vector<pellark_request *> &parts) { parts[1]->callback = count_callback; },
         -EINVAL,
         {"<3>qtxerr zpn0: subordinate request should not have callback function"}},
        {"type 10", {10}, 0, nullptr, -EINVAL, {"<3>qtxerr zpn0: request failed bad type 10"}},
        {"empty request", {-1}, 0, nullptr, -EINVAL, {"<3>qtxerr zpn0: request failed bad type -1"}},
        {"validator refuses",
         {0},
         0,
         [](Pipe &p, std::vector<pellark_request *> &) {
             p.queues()->lebio_ops = kErase;
             g_refuse_erase_with = -EIO;
         },
         -EIO,
         {"<3>qtxerr zpn0: request erase "}},
        {"a bad channel", {0, 0}, 0, [](Pipe &p, std::vector<pellark_request *> &) { p.set_bad(); }, -EIO, {}},
        {"a stopping worker",
         {0},
         0,
         [](Pipe &p, std::vector<pellark_request *> &) {
             __atomic_fetch_or(&p->sw_flags, QTX_SW_STOP_WORKER, __ATOMIC_SEQ_CST);
         },
         -EIO,
         {}},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        g_refuse_erase_with = 0;
        g_reserve_bank_commands = 0;
        g_callbacks = 0;
        Pipe p(4);
        pellark_request *head = chain(p, c.types, c.head_flags);
        head->callback = count_callback;
        std::vector<pellark_request *> parts = reqtest::chain_of(head);
        if (c.setup) c.setup(p, parts);
        EXPECT_EQ(qtx_req_submit(head), c.rc);
        EXPECT_TRUE(qtxtest::log_has_in_order(c.lines));
        EXPECT_TRUE(head->flags & QTX_REQF_HEAD);
        EXPECT_TRUE(parts.back()->flags & QTX_REQF_TAIL);
        for (pellark_request *r : parts) {
            EXPECT_EQ(r->head, head);
            EXPECT_EQ(r->queue, &p.queues()->ordered);
            if (c.rc) {
                EXPECT_EQ(r->type, QTX_REQ_NOOP);
                EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
                EXPECT_EQ(r->status, c.rc);
            } else {
                EXPECT_FALSE(r->flags & QTX_REQF_FAILED);
            }
        }
        // The other parts of a refused chain are shown beside it.
        size_t shown = 0;
        for (const std::string &l : qtxtest::log_matching("<6>qtxinf related: "))
            if (l.find(" request 0x") != std::string::npos) shown++;
        EXPECT_EQ(shown, c.rc ? parts.size() - 1 : 0u);
        // Completion delivers the error once, and the chain goes back whole.
        p.set_state(NEXORA_CHANNEL_RUNNING);
        Completer done(p.get());
        EXPECT_EQ(done.drain(), (int)parts.size());
        EXPECT_EQ(g_callbacks.load(), 1);
        EXPECT_EQ(g_last_error.load(), c.rc);
        EXPECT_EQ(done.doubles(), 0);
        EXPECT_EQ(p.pool()->request_count, 4u);
    }
}

TEST_F(SubmitTest, ARequestTakingTooManyResourcesIsListedAndRefused) {
    Pipe p(2);
    p.queues()->lebio_ops = kErase;
    g_refuse_erase_with = 0;
    g_reserve_bank_commands = 463;
    pellark_request *r = single(p, QTX_REQ_ERASE);
    hostctl::log_clear();
    EXPECT_EQ(qtx_req_submit(r), -EINVAL);
    char last[128];
    snprintf(last, sizeof last, "<3>qtxerr zpn0: request erase %p failed (takes too many resources)", (void *)r);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr pellark: too many (463) bank NAND command resources requested "
                                           "(462 max)",
                                           "<6>qtxinf req: 463 bank NAND command",
                                           "<6>qtxinf req: 0 dma read descriptors",
                                           "<6>qtxinf chan: 462 bank NAND command",
                                           "<6>qtxinf chan: 126 flush pages",
                                           "<6>qtxinf chan: 510 dma read descriptors",
                                           last}));
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf req: ").size(), 30u);
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf chan: ").size(), 30u);
    for (u32 t = 0; t < QTX_RES_TYPES; t++) EXPECT_EQ(r->reserved_res[t], 0u);
    EXPECT_EQ(r->status, -EINVAL);
    // 462 is within the maximum.
    g_reserve_bank_commands = 462;
    pellark_request *ok = single(p, QTX_REQ_ERASE);
    EXPECT_EQ(qtx_req_submit(ok), 0);
    EXPECT_EQ(ok->reserved_res[0], 462u);
    Completer(p.get()).drain();
}

// Plain work joins the tail; a head insert goes first; the needs-issue bit is set when work lands
// on an empty queue.
TEST_F(SubmitTest, OrderedWorkQueuesInOrderAndHeadInsertsGoFirst) {
    Pipe p(4);
    qtx_issue_queues *iq = p.queues();
    pellark_request *a = single(p, QTX_REQ_ERASE);
    pellark_request *b = single(p, QTX_REQ_APPEND);
    pellark_request *c = single(p, QTX_REQ_BARRIER, QTX_REQF_HEAD_INSERT);
    clear_sw(p, QTX_SW_NEEDS_ISSUE);
    ASSERT_EQ(qtx_req_submit(a), 0);
    EXPECT_TRUE(has_sw(p, QTX_SW_NEEDS_ISSUE));
    clear_sw(p, QTX_SW_NEEDS_ISSUE);
    ASSERT_EQ(qtx_req_submit(b), 0);
    ASSERT_EQ(qtx_req_submit(c), 0);
    EXPECT_FALSE(has_sw(p, QTX_SW_NEEDS_ISSUE));
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{c, a, b}));
    EXPECT_EQ(iq->ordered.count, 3u);
    EXPECT_EQ(iq->queued, 3u);
    for (pellark_request *r : {a, b, c}) EXPECT_TRUE(r->flags & QTX_REQF_QUEUED);
    // Without QoS the ordered heads are numbered as they are queued.
    EXPECT_EQ(a->sequence, 0u);
    EXPECT_EQ(b->sequence, 1u);
    EXPECT_EQ(c->sequence, 2u);
    EXPECT_EQ(p->type_stats[QTX_REQ_ERASE].submitted, 1u);
    EXPECT_EQ(p->type_stats[QTX_REQ_APPEND].submitted, 1u);
    EXPECT_EQ(p->type_stats[QTX_REQ_BARRIER].submitted, 1u);
    // A groomer request has a queue of its own.
    pellark_request *g = single(p, QTX_REQ_ERASE, QTX_REQF_GROOMER);
    ASSERT_EQ(qtx_req_submit(g), 0);
    EXPECT_EQ(queue_contents(&iq->groomer_ordered), (std::vector<pellark_request *>{g}));
    Completer(p.get()).drain();
}

// While the issue pass works through a barrier chain at the front, a head insert waits behind the
// chain's last part instead of splitting it; groomer head inserts are not held back.
TEST_F(SubmitTest, AHeadInsertDoesNotSplitTheBarrierChainInProgress) {
    Pipe p(12);
    qtx_issue_queues *iq = p.queues();
    pellark_request *x = chain(p, {QTX_REQ_APPEND, QTX_REQ_NOOP, QTX_REQ_NOOP}, QTX_REQF_BARRIER);
    std::vector<pellark_request *> xs = reqtest::chain_of(x);
    pellark_request *after = single(p, QTX_REQ_ERASE);
    ASSERT_EQ(qtx_req_submit(x), 0);
    ASSERT_EQ(qtx_req_submit(after), 0);
    iq->ordered_barrier = 1;
    pellark_request *h = single(p, QTX_REQ_ERASE, QTX_REQF_HEAD_INSERT);
    ASSERT_EQ(qtx_req_submit(h), 0);
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{xs[0], xs[1], xs[2], h, after}));

    // The issue pass took the chain's first part already: the rest still stays together.
    nexora_spin_lock_irqsave(&iq->orq_lock);
    qtx_req_queue_remove(xs[0]);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    pellark_request *h2 = single(p, QTX_REQ_ERASE, QTX_REQF_HEAD_INSERT);
    ASSERT_EQ(qtx_req_submit(h2), 0);
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{xs[1], xs[2], h2, h, after}));

    pellark_request *g1 = single(p, QTX_REQ_ERASE, QTX_REQF_GROOMER);
    pellark_request *g2 = single(p, QTX_REQ_ERASE, QTX_REQF_GROOMER | QTX_REQF_HEAD_INSERT);
    ASSERT_EQ(qtx_req_submit(g1), 0);
    ASSERT_EQ(qtx_req_submit(g2), 0);
    EXPECT_EQ(queue_contents(&iq->groomer_ordered), (std::vector<pellark_request *>{g2, g1}));

    // With no barrier in progress a head insert goes to the very front.
    iq->ordered_barrier = 0;
    pellark_request *h3 = single(p, QTX_REQ_ERASE, QTX_REQF_HEAD_INSERT);
    ASSERT_EQ(qtx_req_submit(h3), 0);
    EXPECT_EQ(queue_contents(&iq->ordered).front(), h3);

    nexora_spin_lock_irqsave(&iq->orq_lock);
    qtx_req_queue_add_head(&iq->ordered, xs[0]);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    Completer done(p.get());
    done.drain();
    EXPECT_EQ(done.doubles(), 0);
    EXPECT_EQ(p.pool()->request_count, 12u);
}

// Reads go to the queue of their bank, groomer reads to the groomer's, zeros to the zero queue; a
// read chain whose part fails goes to the fail queue whole.
TEST_F(SubmitTest, ReadsQueueByBank) {
    Pipe p(8);
    qtx_issue_queues *iq = p.queues();
    iq->lebio_ops = reqtest::kTestValidators;
    pellark_request *r3 = read_at(p, 1, 3);
    pellark_request *g5 = read_at(p, 1, 5, QTX_REQF_GROOMER);
    pellark_request *z = read_at(p, 1, 0);
    z->data_format = QTX_FMT_ZEROS;
    clear_sw(p, QTX_SW_NEEDS_ISSUE);
    ASSERT_EQ(qtx_req_submit(r3), 0);
    EXPECT_TRUE(has_sw(p, QTX_SW_NEEDS_ISSUE));
    ASSERT_EQ(qtx_req_submit(g5), 0);
    ASSERT_EQ(qtx_req_submit(z), 0);
    EXPECT_EQ(queue_contents(&iq->host_read[3]), (std::vector<pellark_request *>{r3}));
    EXPECT_EQ(queue_contents(&iq->groomer_read[5]), (std::vector<pellark_request *>{g5}));
    EXPECT_EQ(queue_contents(&iq->zero), (std::vector<pellark_request *>{z}));
    EXPECT_TRUE(iq->ordered.count == 0 && iq->host_read[5].count == 0);
    EXPECT_EQ(iq->queued, 3u);
    // Reads are numbered only with QoS.
    EXPECT_EQ(r3->sequence, 0u);
    EXPECT_EQ(iq->sequence, 0u);

    // A chain over banks 1 and 2; then the same with its second part on a retired LEB.
    pellark_request *head = nullptr;
    for (u32 bank : {1u, 2u}) {
        pellark_request *r = qtx_request_get_chain(p.get(), 0, &head);
        r->type = QTX_REQ_READ;
        r->leb = 1;
        r->offset = bank * p->geom.page_size;
        r->length = 512;
        r->data_format = QTX_FMT_RAW;
    }
    ASSERT_EQ(qtx_req_submit(head), 0);
    EXPECT_EQ(iq->host_read[1].count, 1u);
    EXPECT_EQ(iq->host_read[2].count, 1u);

    pellark_request *bad = nullptr;
    for (u16 leb : {1, 2}) {
        pellark_request *r = qtx_request_get_chain(p.get(), 0, &bad);
        r->type = QTX_REQ_READ;
        r->leb = leb;
        r->length = 512;
        r->data_format = QTX_FMT_RAW;
    }
    p.channel().rec(2)->state = QTX_LEB_RETIRED;
    clear_sw(p, QTX_SW_NEEDS_COMPLETION);
    EXPECT_EQ(qtx_req_submit(bad), -EIO);
    EXPECT_EQ(queue_contents(&iq->fail), reqtest::chain_of(bad));
    EXPECT_TRUE(has_sw(p, QTX_SW_NEEDS_COMPLETION));
    EXPECT_EQ(iq->host_read[0].count, 0u);
    EXPECT_EQ(iq->queued, 5u);
    Completer done(p.get());
    EXPECT_EQ(done.drain(), 7);
    EXPECT_EQ(p.pool()->request_count, 8u);
}

TEST_F(SubmitTest, WithQosEverySubmissionIsNumbered) {
    Pipe p(4);
    p->qos_enable = 1;
    qtx_issue_queues *iq = p.queues();
    iq->lebio_ops = reqtest::kTestValidators;
    pellark_request *a = read_at(p, 1, 0, QTX_REQF_QOS);
    pellark_request *b = single(p, QTX_REQ_ERASE, QTX_REQF_QOS);
    pellark_request *c = single(p, QTX_REQ_ERASE);
    for (pellark_request *r : {a, b, c}) ASSERT_EQ(qtx_req_submit(r), 0);
    EXPECT_EQ(a->sequence, 0u);
    EXPECT_EQ(b->sequence, 1u);
    EXPECT_EQ(c->sequence, 2u);
    EXPECT_EQ(iq->qos_queued, 2u);
    EXPECT_EQ(iq->queued, 3u);
    Completer(p.get()).drain();
}

// With two holds taken, deferred chains wait on the hold queue; the first release queues nothing,
// the last queues them all in order.
TEST_F(SubmitTest, DeferredChainsWaitForTheLastHold) {
    Pipe p(8);
    qtx_issue_queues *iq = p.queues();
    qtx_req_hold_issue(p.get());
    qtx_req_hold_issue(p.get());
    pellark_request *a = chain(p, {QTX_REQ_APPEND, QTX_REQ_APPEND});
    pellark_request *b = single(p, QTX_REQ_ERASE);
    pellark_request *now = single(p, QTX_REQ_BARRIER);
    ASSERT_EQ(qtx_req_submit_deferred(a), 0);
    ASSERT_EQ(qtx_req_submit_deferred(b), 0);
    ASSERT_EQ(qtx_req_submit(now), 0);
    EXPECT_EQ(queue_contents(&iq->hold), (std::vector<pellark_request *>{a, b}));
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{now}));
    EXPECT_EQ(p->type_stats[QTX_REQ_APPEND].submitted, 1u);

    qtx_req_release_hold(p.get());
    EXPECT_EQ(iq->holds, 1u);
    EXPECT_EQ(iq->hold.count, 2u);
    EXPECT_EQ(iq->ordered.count, 1u);
    qtx_req_release_hold(p.get());
    EXPECT_EQ(iq->holds, 0u);
    EXPECT_EQ(iq->hold.count, 0u);
    std::vector<pellark_request *> as = reqtest::chain_of(a);
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{now, as[0], as[1], b}));
    EXPECT_EQ(iq->queued, 4u);
    EXPECT_TRUE(has_sw(p, QTX_SW_NEEDS_ISSUE));
    // A release with no hold taken changes nothing.
    qtx_req_release_hold(p.get());
    EXPECT_EQ(iq->holds, 0u);
    // Without a hold a deferred submission queues at once.
    pellark_request *c = single(p, QTX_REQ_ERASE);
    ASSERT_EQ(qtx_req_submit_deferred(c), 0);
    EXPECT_EQ(queue_contents(&iq->ordered).back(), c);
    Completer(p.get()).drain();
}

TEST_F(SubmitTest, RequeuedReadsGoBackToTheirQueue) {
    Pipe p(4);
    qtx_issue_queues *iq = p.queues();
    iq->lebio_ops = reqtest::kTestValidators;
    pellark_request *a = read_at(p, 1, 2);
    pellark_request *b = read_at(p, 1, 2);
    ASSERT_EQ(qtx_req_submit(a), 0);
    ASSERT_EQ(qtx_req_submit(b), 0);
    nexora_spin_lock_irqsave(&iq->orq_lock);
    EXPECT_EQ(qtx_req_queue_pop(&iq->host_read[2]), a);
    EXPECT_EQ(qtx_req_queue_pop(&iq->host_read[2]), b);
    __atomic_sub_fetch(&iq->queued, 2, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    EXPECT_EQ(qtx_req_validate_one(a), 0);
    qtx_req_requeue(p.get(), a);
    qtx_req_requeue_front(p.get(), b);
    EXPECT_EQ(queue_contents(&iq->host_read[2]), (std::vector<pellark_request *>{b, a}));
    EXPECT_EQ(iq->queued, 2u);
    // A read that failed its new validation goes to the fail queue.
    nexora_spin_lock_irqsave(&iq->orq_lock);
    qtx_req_queue_remove(a);
    __atomic_sub_fetch(&iq->queued, 1, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    a->leb = 200;
    int e = qtx_req_validate_one(a);
    EXPECT_EQ(e, -EIO);
    a->flags |= QTX_REQF_FAILED;
    a->status = e;
    qtx_req_requeue(p.get(), a);
    EXPECT_EQ(queue_contents(&iq->fail), (std::vector<pellark_request *>{a}));
    EXPECT_EQ(iq->queued, 1u);
    Completer(p.get()).drain();
}

// Failing a request moves it to the fail queue once, whatever queue it was on and however often
// it is failed; an earlier error is kept.
TEST_F(SubmitTest, AFailedRequestReachesTheFailQueueOnce) {
    Pipe p(4);
    qtx_issue_queues *iq = p.queues();
    iq->lebio_ops = reqtest::kTestValidators;
    pellark_request *r = read_at(p, 1, 4);
    ASSERT_EQ(qtx_req_submit(r), 0);
    memset(r->status_area, 0x11, sizeof r->status_area);
    __atomic_and_fetch(&p.get()->sw_flags, ~QTX_SW_NEEDS_COMPLETION, __ATOMIC_SEQ_CST);
    qtx_req_fail(p.get(), r);
    qtx_req_fail(p.get(), r);
    EXPECT_TRUE(p.get()->sw_flags & QTX_SW_NEEDS_COMPLETION) << "the next pass completes it";
    EXPECT_EQ(queue_contents(&iq->fail), (std::vector<pellark_request *>{r}));
    EXPECT_EQ(iq->host_read[4].count, 0u);
    EXPECT_EQ(iq->queued, 0u);
    EXPECT_EQ(r->status, -EIO);
    EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
    for (u8 b : r->status_area) EXPECT_EQ(b, 0);

    // Refused at validation and still on the ordered queue: failing it keeps its own error.
    pellark_request *t = single(p, 42);
    EXPECT_EQ(qtx_req_submit(t), -EINVAL);
    qtx_req_fail(p.get(), t);
    EXPECT_EQ(t->status, -EINVAL);
    EXPECT_EQ(iq->ordered.count, 0u);
    EXPECT_EQ(queue_contents(&iq->fail), (std::vector<pellark_request *>{r, t}));

    // A request already completed is left alone.
    pellark_request *done = single(p, QTX_REQ_ERASE);
    done->flags |= QTX_REQF_COMPLETED;
    qtx_req_fail(p.get(), done);
    EXPECT_EQ(done->queue, nullptr);
    EXPECT_EQ(done->status, 0);
    qtx_request_put(done);

    Completer c(p.get());
    EXPECT_EQ(c.drain(), 2);
    EXPECT_EQ(c.doubles(), 0);
    EXPECT_EQ(p.pool()->request_count, 4u);
}

// The bad-channel sweep takes everything off the queues and fails it: a chain refused at
// validation, which is failed already, still reaches the fail queue and completes once.
TEST_F(SubmitTest, TheBadChannelSweepCompletesRefusedChainsOnce) {
    Pipe p(8);
    g_callbacks = 0;
    pellark_request *refused = chain(p, {QTX_REQ_APPEND, QTX_REQ_NOOP});
    refused->callback = count_callback;
    pellark_request *fine = chain(p, {QTX_REQ_ERASE, QTX_REQ_ERASE});
    fine->callback = count_callback;
    nexora_ioctx *waiter = qtx_request_get(p.get(), 0);
    waiter->request->type = QTX_REQ_ERASE;
    waiter->request->flags |= QTX_REQF_WAITER | QTX_REQF_KEEP;
    EXPECT_EQ(qtx_req_submit(refused), -EINVAL);
    EXPECT_EQ(qtx_req_submit(fine), 0);
    EXPECT_EQ(qtx_req_submit(waiter->request), 0);
    p.set_bad();
    Completer c(p.get());
    EXPECT_EQ(c.drain(), 5);
    EXPECT_EQ(c.doubles(), 0);
    EXPECT_EQ(g_callbacks.load(), 2);
    qtx_request_wait(waiter);
    EXPECT_EQ(waiter->request->status, -EIO);
    qtx_request_put(waiter->request);
    EXPECT_EQ(p.pool()->request_count, 8u);
    EXPECT_EQ(p.queues()->queued, 0u);
}

// Many submitters, synchronous and asynchronous, chains and deferred chains under issue holds,
// refusals among them: every operation ends with its own result and every callback runs once.
TEST_F(SubmitTest, ConcurrentSubmittersCompleteEverythingOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 120;
    Pipe p(12);
    p.queues()->lebio_ops = reqtest::kTestValidators;
    Completer c(p.get());
    c.start();
    static std::atomic<int> callbacks;
    callbacks = 0;
    auto cb = [](pellark_request *, qtx_req_list *, u64, u16) { callbacks++; };
    u8 *buf = static_cast<u8 *>(kqtx_vmalloc(kThreads * 4096));
    qtx_note_ctx log{p.get(), qtx_pkt_geom{0, 512, 520}};
    std::atomic<int> wrong{0};
    std::atomic<int> async_sent{0};
    std::atomic<bool> submitting{true};
    {
        KThread holder([&] {
            while (submitting) {
                qtx_req_hold_issue(p.get());
                std::this_thread::sleep_for(std::chrono::microseconds(30));
                qtx_req_release_hold(p.get());
                std::this_thread::yield();
            }
        });
        std::vector<std::unique_ptr<KThread>> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.push_back(std::make_unique<KThread>([&, t] {
                u8 *mine = buf + t * 4096;
                for (int i = 0; i < kRounds; i++) {
                    switch (i % 5) {
                    case 0:
                        if (qtx_ll_erase_leb(p.get(), 1, nullptr, 0) != 0) wrong++;
                        break;
                    case 1:
                        if (qtx_ll_read_raw(p.get(), qtx_log_addr{0, 200, 0}, mine, 64, 0) != -EIO) wrong++;
                        break;
                    case 2:
                        if (qtx_ll_read_packets_async(p.get(), qtx_log_addr{(u32)t * 16384, 1, 0}, &log.geom, mine,
                                                      1, 1, 0x90, cb, nullptr, 0) != 0)
                            wrong++;
                        else
                            async_sent++;
                        break;
                    case 3: {
                        pellark_request *head = nullptr;
                        for (int k = 0; k < 3; k++)
                            qtx_request_get_chain(p.get(), QTX_REQ_WAIT, &head)->type =
                                k ? QTX_REQ_NOOP : QTX_REQ_APPEND;
                        head->flags |= (i / 5) % 2 ? QTX_REQF_BARRIER : 0;
                        head->callback = cb;
                        async_sent++;
                        int e = qtx_req_submit_deferred(head);
                        if (e != ((i / 5) % 2 ? 0 : -EINVAL)) wrong++;
                        break;
                    }
                    default:
                        if (qtx_ll_barrier(&log, QTX_LL_DURABLE) != 0) wrong++;
                    }
                }
            }));
        }
        threads.clear();
        submitting = false;
    }
    EXPECT_TRUE(until([&] { return callbacks == async_sent; }));
    c.stop();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(callbacks.load(), async_sent.load());
    EXPECT_EQ(c.doubles(), 0);
    EXPECT_EQ(p.pool()->request_count, 12u);
    EXPECT_EQ(p.pool()->ioctx_count, 12u);
    EXPECT_EQ(p.queues()->holds, 0u);
    EXPECT_EQ(p.queues()->queued, 0u);
    kqtx_vfree(buf, kThreads * 4096);
}

// The channel goes bad while submitters run: work already queued fails through the sweep, later
// work is refused at once; nothing hangs and nothing completes twice.
TEST_F(SubmitTest, AChannelGoingBadUnderSubmittersFailsEverythingOnce) {
    constexpr int kThreads = 4;
    Pipe p(6);
    Completer c(p.get());
    c.start();
    static std::atomic<int> callbacks;
    callbacks = 0;
    auto cb = [](pellark_request *, qtx_req_list *, u64, u16) { callbacks++; };
    qtx_note_ctx log{p.get(), qtx_pkt_geom{0, 512, 520}};
    std::atomic<int> ok{0}, eio{0}, other{0}, sent{0};  // results of the operations
    std::atomic<bool> go_bad{false};
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.push_back(std::make_unique<KThread>([&] {
                for (int i = 0; !go_bad || i % 50; i++) {
                    int e;
                    if (i % 2) {
                        e = qtx_ll_barrier(&log, 0);
                    } else {
                        pellark_request *head = nullptr;
                        if (!qtx_request_get_chain(p.get(), QTX_REQ_WAIT, &head)) {
                            e = -EIO;
                        } else {
                            head->type = QTX_REQ_ERASE;
                            head->callback = cb;
                            sent++;
                            e = qtx_req_submit(head);
                        }
                    }
                    (e == 0 ? ok : e == -EIO ? eio : other)++;
                }
            }));
        }
        until([&] { return ok > 200; });
        p.set_bad();
        go_bad = true;
    }
    EXPECT_TRUE(until([&] { return callbacks == sent; }));
    c.stop();
    EXPECT_EQ(qtx_ll_barrier(&log, 0), -EIO);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(callbacks.load(), sent.load());
    EXPECT_EQ(c.doubles(), 0);
    EXPECT_EQ(p.pool()->request_count, 6u);
    EXPECT_EQ(p.queues()->queued, 0u);
    EXPECT_EQ(qtx_request_get(p.get(), 0), nullptr);
}

}  // namespace
