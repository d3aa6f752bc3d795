// Request completion: the done tests of every counter window at its width and the order the rings
// are reaped in, the lookups by counter value, chains with their callbacks, resources and the
// erase-block reports of a completing request; and against the board model, completion from the
// controller's own counters, a synchronous waiter woken after the callback, durable page
// programs that wait for their page's program (also once the flush ring has drained), and read
// retry over pads rebuilt from parity, to success and to exhaustion.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "board/media.h"
#include "board/plug.h"
#include "board/regmap.h"
#include "channel/builders.h"
#include "channel/cmdfail.h"
#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/packetize.h"
#include "channel/service.h"
#include "ctl/hostctl.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "board_pipe.h"

namespace {

using namespace qtxboard;
using reqtest::KThread;
using reqtest::queue_contents;
using reqtest::until;

const qtx_lebio_fn *const kValidators = chanboard::stand_in_validators<chanboard::kCompletionStandIn>;

// ---- what the client and the callbacks were told ----

struct ClientLog {
    std::vector<std::pair<u16, int>> errors;               // slot 4: LEB, hold
    std::vector<std::tuple<u16, u32, u16>> clean;          // slot 3: LEB, bank, substitute LEB
    int released = 0;                                      // slot 8
};
ClientLog g_client;
int on_errors(nexora_channel *, u16 leb, int hold) {
    g_client.errors.push_back({leb, hold});
    return 0;
}
int on_clean(nexora_channel *, u16 leb, u32 bank, u16 sub) {
    g_client.clean.push_back({leb, bank, sub});
    return 0;
}
void on_released(nexora_channel *) { g_client.released++; }
const qtx_client_ops kClient = [] {
    qtx_client_ops ops{};
    ops.eb_has_errors = on_errors;
    ops.eb_checked_clean = on_clean;
    ops.ioc_released = on_released;
    return ops;
}();

struct Done {
    pellark_request *head;
    int status;
    int chain_error;
    u32 waiter_done;  // the I/O context's done bit when the callback ran
};
std::vector<Done> g_done;
void note_done(pellark_request *h, qtx_req_list *, u64, u16) {
    g_done.push_back({h, h->status, h->chain_error, h->ioctx ? h->ioctx->done : 0u});
}
std::vector<pellark_request *> done_heads() {
    std::vector<pellark_request *> v;
    for (const Done &d : g_done) v.push_back(d.head);
    return v;
}

bool has_sw(nexora_channel *chan, u32 bit) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST) & bit; }
void clear_sw(nexora_channel *chan, u32 bit) { __atomic_fetch_and(&chan->sw_flags, ~bit, __ATOMIC_SEQ_CST); }

class CompletionTest : public reqtest::RequestTest {
  protected:
    void SetUp() override {
        RequestTest::SetUp();
        g_client = ClientLog{};
        g_done.clear();
        saved_retire_ = retire_on_psub;
    }
    void TearDown() override {
        retire_on_psub = saved_retire_;
        RequestTest::TearDown();
    }

  private:
    int saved_retire_ = 1;
};

// ---- rings filled by hand, counters set by hand ----

// A channel with its rings, flush state, counters and read-retry slots, but no controller: the
// tests place issued requests in the rings and move the counters themselves.
class Rings : public reqtest::Pipe {
  public:
    explicit Rings(int requests = 12) : Pipe(requests) {
        EXPECT_EQ(qtx_inflight_rings_init(get()), 0);
        EXPECT_EQ(qtx_flush_init(get()), 0);
        EXPECT_EQ(qtx_chan_intr_init(get()), 0);
        EXPECT_EQ(qtx_rr_slots_alloc(get()), 0);
        queues()->lebio_ops = kValidators;
        set_state(NEXORA_CHANNEL_RUNNING);
    }
    ~Rings() {
        drain();
        qtx_rr_slots_free(get());
        qtx_chan_intr_destroy(get());
        qtx_flush_destroy(get());
        qtx_inflight_rings_destroy(get());
    }
    qtx_inflight_rings *in() { return get()->inflight; }
    qtx_intr_state *intr() { return get()->intr; }

    // An issued request of its own chain with every window empty at 0.
    pellark_request *issued(i32 type, u64 flags = 0) {
        nexora_ioctx *ctx = qtx_request_get(get(), 0);
        EXPECT_NE(ctx, nullptr);
        pellark_request *r = ctx->request;
        r->type = type;
        r->leb = 1;
        r->flags |= flags | QTX_REQF_HEAD | QTX_REQF_TAIL | QTX_REQF_ISSUED | QTX_REQF_QUEUED;
        r->head = r;
        r->callback = note_done;
        clear_windows(r);
        return r;
    }
    static void clear_windows(pellark_request *r) {
        for (qtx_req_window *w : {&r->win_cmd, &r->win_cmd_done, &r->win_packetizer, &r->win_ecc, &r->win_depacketizer,
                                  &r->win_flush, &r->win_report})
            *w = qtx_req_window{0, 0};
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) r->bank_first[b] = r->bank_end[b] = 0;
        r->bank_mask = 0;
        r->res_state = 0;
    }
    void push_read(pellark_request *r) {
        qtx_inflight_rings *i = in();
        i->reads[i->read_producer] = r;
        i->read_producer = (i->read_producer + 1) & QTX_INFLIGHT_MASK;
    }
    void push_ordered(pellark_request *r) {
        qtx_inflight_rings *i = in();
        i->ordered[i->ordered_producer] = r;
        i->ordered_producer = (i->ordered_producer + 1) % i->ordered_slots;
    }
    // Completes whatever the rings and the fail queue still hold, done or not.
    void drain() {
        qtx_inflight_rings *i = in();
        if (!i) return;
        qtx_req_list list;
        qtx_req_list_init(&list);
        auto take = [&](pellark_request **slots, volatile u32 *consumer, u32 producer, u32 size) {
            for (u32 c = *consumer; c != producer; c = (c + 1) % size)
                if (pellark_request *r = slots[c]) {
                    slots[c] = nullptr;
                    qtx_req_list_add_before(&r->queue_link, &list);
                }
            *consumer = producer;
        };
        take(i->reads, &i->read_consumer, i->read_producer, QTX_INFLIGHT_SLOTS);
        take(i->ordered, &i->ordered_consumer, i->ordered_producer, i->ordered_slots);
        while (pellark_request *r = qtx_req_queue_pop(&queues()->fail)) qtx_req_list_add_before(&r->queue_link, &list);
        qtx_req_complete_list(get(), &list, 1);
    }
};

struct WindowCase {
    const char *name;
    bool ordered;  // the ordered ring, else the in-flight ring
    std::function<void(pellark_request *)> windows;
    std::function<void(nexora_channel *)> counters;
    bool done;
};

// Each window is done when its counter has reached the window's end, compared in the counter's
// own width: the command-completion, bank and report counters in 24 bits, the packetizer's in 23;
// the driver's running counts are wider and only their low bits count.
TEST_F(CompletionTest, EachWindowIsDoneWhenItsCounterReachesItsEndAtTheCountersWidth) {
    auto cmd = [](u32 first, u32 end) { return [=](pellark_request *r) { r->win_cmd_done = {first, end}; }; };
    auto pkt = [](u32 first, u32 end) { return [=](pellark_request *r) { r->win_packetizer = {first, end}; }; };
    auto bank3 = [](u32 first, u32 end) {
        return [=](pellark_request *r) {
            r->bank_first[3] = first;
            r->bank_end[3] = end;
        };
    };
    auto cmd_at = [](u32 v) { return [=](nexora_channel *c) { c->intr->cmd_counter = v; }; };
    auto pkt_at = [](u32 v) { return [=](nexora_channel *c) { c->intr->packetizer_counter = v; }; };
    auto bank3_at = [](u32 v) { return [=](nexora_channel *c) { c->nand.bank[3].completed = v; }; };
    const WindowCase cases[] = {
        {"read, command counter at the end", false, cmd(4, 5), cmd_at(5), true},
        {"read, command counter one short", false, cmd(4, 5), cmd_at(4), false},
        {"read, the end past 24 bits", false, cmd(0x01000001, 0x01000002), cmd_at(2), true},
        {"read, one short across the 24-bit wrap", false, cmd(0x00FFFFFF, 0x01000001), cmd_at(0xFFFFFF), false},
        {"read, a report still to come", false,
         [](pellark_request *r) { r->win_report = {7, 8}; },
         [](nexora_channel *c) { c->intr->report_counter = 6; }, false},
        {"read, its report in", false,
         [](pellark_request *r) { r->win_report = {7, 8}; },
         [](nexora_channel *c) { c->intr->report_counter = 7; }, true},
        {"read, no report expected", false,
         [](pellark_request *r) {
             r->win_report = {9, 9};
             r->win_cmd_done = {2, 3};
         },
         [](nexora_channel *c) {
             c->intr->report_counter = 8;
             c->intr->cmd_counter = 3;
         },
         true},
        {"ordered, packetizer counter at the end", true, pkt(2, 3), pkt_at(3), true},
        {"ordered, packetizer counter in 23 bits", true, pkt(0x00800000, 0x00800001), pkt_at(1), true},
        {"ordered, packetizer counter one short in 23 bits", true, pkt(0x007FFFFF, 0x00800001), pkt_at(0), false},
        {"ordered, bank one short across the wrap", true, bank3(0x00FFFFFF, 0x01000000), bank3_at(0xFFFFFF), false},
        {"ordered, bank at the end across the wrap", true, bank3(0x00FFFFFF, 0x01000000), bank3_at(0), true},
        {"ordered, a bank window that did not move", true, bank3(6, 6), bank3_at(0), true},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_done.clear();
        Rings rings;
        pellark_request *r = rings.issued(c.ordered ? QTX_REQ_ERASE : QTX_REQ_READ);
        c.windows(r);
        c.counters(rings.get());
        if (c.ordered)
            rings.push_ordered(r);
        else
            rings.push_read(r);
        EXPECT_EQ(qtx_chan_reap(rings.get()), c.done && c.ordered);
        EXPECT_EQ(done_heads(), c.done ? std::vector<pellark_request *>{r} : std::vector<pellark_request *>{});
        if (c.done) {
            EXPECT_EQ(qtx_sched_inflight_reads(rings.get()) + qtx_sched_inflight_ordered(rings.get()), 0u);
        }
    }
}

// The rings are reaped from their oldest request on, and the first that is not done holds back
// the rest; a read merged with others waits for the last of them, and for it to be issued.
TEST_F(CompletionTest, TheRingsAreReapedInIssueOrder) {
    Rings rings;
    nexora_channel *chan = rings.get();
    pellark_request *a = rings.issued(QTX_REQ_READ);
    pellark_request *b = rings.issued(QTX_REQ_READ);
    a->win_cmd_done = {0, 2};
    b->win_cmd_done = {0, 1};
    rings.push_read(a);
    rings.push_read(b);
    chan->intr->cmd_counter = 1;
    EXPECT_FALSE(qtx_chan_reap(chan));
    EXPECT_TRUE(g_done.empty()) << "the younger read is done, but the older one is not";
    chan->intr->cmd_counter = 2;
    qtx_chan_reap(chan);
    EXPECT_EQ(done_heads(), (std::vector<pellark_request *>{a, b}));

    g_done.clear();
    pellark_request *erase = rings.issued(QTX_REQ_ERASE);
    erase->bank_first[0] = 0;
    erase->bank_end[0] = 1;
    pellark_request *barrier = rings.issued(QTX_REQ_BARRIER);
    rings.push_ordered(erase);
    rings.push_ordered(barrier);
    EXPECT_FALSE(qtx_chan_reap(chan));
    EXPECT_TRUE(g_done.empty()) << "nothing of the barrier's is in flight, but it comes after the erase";
    chan->nand.bank[0].completed = 1;
    EXPECT_TRUE(qtx_chan_reap(chan));
    EXPECT_EQ(done_heads(), (std::vector<pellark_request *>{erase, barrier}));

    g_done.clear();
    pellark_request *head = rings.issued(QTX_REQ_READ);
    pellark_request *member = rings.issued(QTX_REQ_READ);
    head->win_cmd_done = {2, 3};
    member->win_cmd_done = {3, 5};
    head->merge_next = member;
    member->merge_head = head;
    member->flags &= ~QTX_REQF_ISSUED;
    rings.push_read(head);
    rings.push_read(member);
    chan->intr->cmd_counter = 5;
    qtx_chan_reap(chan);
    EXPECT_TRUE(g_done.empty()) << "the member is not issued yet";
    member->flags |= QTX_REQF_ISSUED;
    chan->intr->cmd_counter = 4;
    qtx_chan_reap(chan);
    EXPECT_TRUE(g_done.empty()) << "the head's own descriptors are done, the member's not";
    chan->intr->cmd_counter = 5;
    qtx_chan_reap(chan);
    EXPECT_EQ(done_heads(), (std::vector<pellark_request *>{head, member}));

    // A failed request completes from the fail queue with its error.
    g_done.clear();
    nexora_ioctx *ctx = qtx_request_get(chan, 0);
    ctx->request->type = QTX_REQ_ERASE;
    ctx->request->callback = note_done;
    qtx_req_fail(chan, ctx->request);
    qtx_chan_reap(chan);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].status, -EIO);
    EXPECT_EQ(chan->inflight->read_bytes_done, 0u);
}

struct LookupCase {
    const char *name;
    char kind;  // 'e' ECC chunk, 'd' depacketizer command, 'r' report, 'b' bank count
    u32 first, end, value;
    bool found;
};

// Each lookup finds the issued request whose window holds the value, in the counter's width;
// ECC chunks and depacketizer commands that nothing owns are logged.
TEST_F(CompletionTest, EachLookupFindsTheOwnerOfACounterValueAtTheCountersWidth) {
    const LookupCase cases[] = {
        {"ECC chunk across the 24-bit wrap", 'e', 0x00FFFFFE, 0x01000002, 0x000001, true},
        {"ECC chunk at the window's end", 'e', 0x00FFFFFE, 0x01000002, 0x000002, false},
        {"ECC chunk before the window", 'e', 0x00FFFFFE, 0x01000002, 0xFFFFFD, false},
        {"depacketizer command across the 16-bit wrap", 'd', 0x0000FFFE, 0x00010002, 0x0001, true},
        {"depacketizer command in 16 bits only", 'd', 0x0001FFFE, 0x00020002, 0xFFFF, true},
        {"depacketizer command at the window's end", 'd', 0x0000FFFE, 0x00010002, 0x0002, false},
        {"report at the window's first", 'r', 0x00FFFFFF, 0x01000000, 0xFFFFFF, true},
        {"report at the window's end", 'r', 0x00FFFFFF, 0x01000000, 0x000000, false},
        {"bank count at the window's end", 'b', 0x00FFFFFE, 0x01000001, 0x000001, true},
        {"bank count at the window's first", 'b', 0x00FFFFFE, 0x01000001, 0xFFFFFE, false},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        Rings rings;
        nexora_channel *chan = rings.get();
        // A request that is not issued yet is passed over, even with the same window.
        pellark_request *early = rings.issued(c.kind == 'b' ? QTX_REQ_ERASE : QTX_REQ_READ);
        pellark_request *r = rings.issued(c.kind == 'b' ? QTX_REQ_ERASE : QTX_REQ_READ);
        early->flags &= ~QTX_REQF_ISSUED;
        for (pellark_request *q : {early, r}) {
            qtx_req_window w{c.first, c.end};
            if (c.kind == 'e') q->win_ecc = w;
            if (c.kind == 'd') q->win_depacketizer = w;
            if (c.kind == 'r') q->win_report = w;
            if (c.kind == 'b') {
                q->bank_first[2] = c.first;
                q->bank_end[2] = c.end;
                rings.push_ordered(q);
            } else {
                rings.push_read(q);
            }
        }
        pellark_request *got = c.kind == 'e'   ? qtx_req_find_by_ecc_chunk(chan, c.value)
                               : c.kind == 'd' ? qtx_req_find_by_depacketizer_cmd(chan, c.value)
                               : c.kind == 'r' ? qtx_req_find_in_completion_ring(chan, c.value)
                                               : qtx_req_find_ordered_by_bank(chan, 2, c.value);
        EXPECT_EQ(got, c.found ? r : nullptr);
        std::string missing = c.kind == 'e' ? "<3>qtxerr zpn0: no request found for ECC chunk " + std::to_string(c.value) + "."
                              : c.kind == 'd'
                                  ? "<3>qtxerr zpn0: no request found for depacketizer cmd " + std::to_string(c.value) + "."
                                  : "no request found";
        EXPECT_EQ(qtxtest::log_matching(missing).size(), !c.found && (c.kind == 'e' || c.kind == 'd') ? 1u : 0u);
        if (c.kind == 'b') {
            EXPECT_EQ(qtx_req_find_ordered_by_bank(chan, 3, c.value), nullptr) << "another bank";
        }
    }
}

// The flush-window walk goes through the ordered ring's slots in index order and gives each
// issued request whose window holds the sequence (first < sequence <= end, in 32 bits) once.
TEST_F(CompletionTest, TheFlushWindowWalkGivesEachRequestWhoseWindowHoldsTheSequence) {
    Rings rings;
    nexora_channel *chan = rings.get();
    pellark_request *a = rings.issued(QTX_REQ_PAGE_PROGRAM);
    pellark_request *b = rings.issued(QTX_REQ_PAGE_PROGRAM);
    pellark_request *c = rings.issued(QTX_REQ_PAGE_PROGRAM);
    pellark_request *d = rings.issued(QTX_REQ_PAGE_PROGRAM);
    a->win_flush = {0, 3};
    b->win_flush = {3, 5};  // 3 is not in it
    c->win_flush = {2, 4};
    c->flags &= ~QTX_REQF_ISSUED;
    d->win_flush = {0xFFFFFFFE, 4};
    for (pellark_request *r : {a, b, c, d}) rings.push_ordered(r);
    std::vector<pellark_request *> got;
    u32 cursor = 0;
    pellark_request *r = nullptr;
    while (qtx_req_next_in_flush_window(chan, 3, &cursor, &r)) got.push_back(r);
    EXPECT_EQ(got, (std::vector<pellark_request *>{a, d}));
    EXPECT_EQ(cursor, rings.in()->ordered_slots);
    got.clear();
    cursor = 0;
    while (qtx_req_next_in_flush_window(chan, 0, &cursor, &r)) got.push_back(r);
    EXPECT_EQ(got, std::vector<pellark_request *>{d}) << "across the 32-bit wrap";
}

// A chain calls back once, after its last part, with the first error of any part; its parts'
// bytes are counted once, and the chain goes back to the pool unless its last part keeps it.
TEST_F(CompletionTest, AChainCallsBackOnceAfterItsLastPartAndGoesBackUnlessKept) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "returned");
        g_done.clear();
        Rings rings;
        nexora_channel *chan = rings.get();
        pellark_request *head = nullptr;
        std::vector<pellark_request *> parts;
        for (u32 i = 0; i < 3; i++) {
            pellark_request *p = qtx_request_get_chain(chan, 0, &head);
            p->type = QTX_REQ_ERASE;
            p->leb = (u16)(1 + i);
            parts.push_back(p);
        }
        head->callback = note_done;
        if (keep) parts[2]->flags |= QTX_REQF_KEEP;
        ASSERT_EQ(qtx_req_validate_chain(head), 0);
        const u32 free_before = rings.pool()->request_count;
        for (u32 i = 0; i < 3; i++) {
            pellark_request *p = parts[i];
            Rings::clear_windows(p);
            p->flags |= QTX_REQF_ISSUED;
            p->media_bytes = 100 * (i + 1);
            p->bank_first[0] = i;
            p->bank_end[0] = i + 1;
            rings.push_ordered(p);
        }
        parts[1]->status = -EIO;
        parts[2]->status = -ENOSPC;
        chan->nand.bank[0].completed = 2;
        EXPECT_TRUE(qtx_chan_reap(chan));
        EXPECT_TRUE(g_done.empty());
        EXPECT_EQ(head->outstanding, 1u);
        EXPECT_TRUE(parts[1]->flags & QTX_REQF_COMPLETED);
        chan->nand.bank[0].completed = 3;
        EXPECT_TRUE(qtx_chan_reap(chan));
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].head, head);
        EXPECT_EQ(g_done[0].chain_error, -EIO);
        const qtx_req_type_stats &st = chan->type_stats[QTX_REQ_ERASE];
        EXPECT_EQ(st.completed, 1u);
        EXPECT_EQ(st.bytes, 600u);
        EXPECT_EQ(st.host_bytes, 600u);
        EXPECT_EQ(rings.pool()->request_count, keep ? free_before : free_before + 3);
        if (keep) {
            // Completed, so a failure found later does not queue it again.
            qtx_req_fail(chan, head);
            EXPECT_EQ(rings.queues()->fail.count, 0u);
            qtx_request_put_list(head);
        }
    }
}

// Completion gives back what the requests still hold of the controller, and a pass that waited
// for it is due; the I/O-context buffers come back, and the client hears of the LEBs a request
// touched (at most two, the first time each): errors to slot 4, a clean read to slot 3, or the
// EB-info flags without a client. A copy of the LEB map is not the client's. A completed set
// append point moves the channel's append completion position.
TEST_F(CompletionTest, ACompletingRequestGivesItsResourcesAndBuffersBackAndReportsItsLebs) {
    for (bool client : {true, false}) {
        SCOPED_TRACE(client ? "with a client" : "without a client");
        g_client = ClientLog{};
        g_done.clear();
        Rings rings;
        nexora_channel *chan = rings.get();
        qtx_issue_queues *iq = rings.queues();
        if (client) chan->client_ops = &kClient;
        qtx_ioc_set *set_a = &rings.pool()->ioc[QTX_IOC_SET_A];
        ASSERT_EQ(qtx_ioc_alloc(set_a, 2, 4096, nullptr, nullptr, "zpn0"), 0);

        pellark_request *r = rings.issued(QTX_REQ_READ);
        r->res_state = 2;
        r->reserved_res[QTX_RES_DMA_READ] = 3;
        r->reserved_res[QTX_RES_BANK_CMD + 1] = 2;
        iq->res_awaited = 1;
        r->ioc_a_slot = (u32)qtx_ioc_take(set_a);
        r->flags |= QTX_REQF_IOC_A;
        ASSERT_EQ(qtx_ioc_take(set_a), 1);
        for (u16 leb : {5, 5, 6, 7, 8}) qtx_req_note_leb(chan, r, leb);
        EXPECT_EQ(r->touched_count, 2);
        EXPECT_EQ(r->touched_leb[0], 5);
        EXPECT_EQ(r->touched_leb[1], 6);
        qtx_chip_bitmap_set(qtx_chan_eb_info(chan, 5)->chip_errors, 12);
        // Another request whose LEB lost a chip, another whose LEB holds a map copy.
        pellark_request *flagged = rings.issued(QTX_REQ_READ);
        __atomic_fetch_or(&qtx_chan_eb_info(chan, 9)->flags, QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
        qtx_req_note_leb(chan, flagged, 9);
        pellark_request *map_copy = rings.issued(QTX_REQ_READ);
        chan->lebmap->copy_pos[0].leb = 10;
        qtx_req_note_leb(chan, map_copy, 10);
        // And a set append point, whose address becomes the channel's append completion position.
        pellark_request *point = rings.issued(QTX_REQ_SET_APPEND_POINT);
        point->append_done = qtx_log_addr{4096, 7, 3};
        clear_sw(chan, QTX_SW_NEEDS_ISSUE);
        for (pellark_request *q : {r, flagged, map_copy}) rings.push_read(q);
        rings.push_ordered(point);
        qtx_chan_reap(chan);

        EXPECT_EQ(g_done.size(), 4u);
        qtx_log_addr appended{};
        qtx_flush_state_snapshot(chan, &appended);
        EXPECT_EQ(qtx_log_addr_pack(appended), qtx_log_addr_pack(qtx_log_addr{4096, 7, 3}));
        EXPECT_EQ(iq->res_returned[QTX_RES_DMA_READ], 3u);
        EXPECT_EQ(iq->res_returned[QTX_RES_BANK_CMD + 1], 2u);
        EXPECT_EQ(iq->res_awaited, 0);
        EXPECT_EQ(iq->reissue_wanted, 0);
        EXPECT_TRUE(has_sw(chan, QTX_SW_NEEDS_ISSUE));
        EXPECT_EQ(qtx_ioc_take(set_a), 0) << "set A's slot is free again";
        auto flags_of = [&](u16 leb) { return qtx_chan_eb_info(chan, leb)->flags & (QTX_EBI_GROOM_PENDING | QTX_EBI_SCAN_PENDING); };
        if (client) {
            EXPECT_EQ(g_client.errors, (std::vector<std::pair<u16, int>>{{5, 0}, {9, 0}}));
            EXPECT_EQ(g_client.clean, (std::vector<std::tuple<u16, u32, u16>>{{6, QTX_MAX_BANKS, QTX_LEB_NONE}}));
            EXPECT_EQ(g_client.released, 1);
            for (u16 leb : {5, 6, 9}) EXPECT_EQ(flags_of(leb), 0u) << leb;
        } else {
            EXPECT_EQ(flags_of(5), QTX_EBI_GROOM_PENDING);
            EXPECT_EQ(flags_of(6), QTX_EBI_SCAN_PENDING);
            EXPECT_EQ(flags_of(9), QTX_EBI_GROOM_PENDING);
        }
        EXPECT_EQ(flags_of(7), 0u);
        EXPECT_EQ(flags_of(10), 0u);
        chan->client_ops = nullptr;
    }
}

// ---- on the board model ----

std::vector<u8> pattern(size_t n, u32 salt) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 29 + salt * 101) ^ (i >> 7));
    return v;
}

using chantest::go_bad;

// A channel on a model board with its rings programmed, request pool, issue queues, in-flight
// rings, flush records, completion counters and read-retry slots; its requests report to
// note_done.
class BoardPipe : public chantest::BoardPipe {
  public:
    explicit BoardPipe(int requests = 16)
        : chantest::BoardPipe(chantest::BoardPipeVariant{
              .requests = requests, .read_retry = true, .validators = kValidators, .callback = note_done}) {}

    // A raw read into a buffer of its own, mapped for the controller.
    pellark_request *read(u16 leb, u32 offset, u32 length, u8 **out = nullptr) {
        pellark_request *r = single(QTX_REQ_READ);
        r->leb = leb;
        r->offset = offset;
        r->length = length;
        r->data_format = QTX_FMT_RAW;
        u8 *b = buffer(length);
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, b, length), 0);
        if (out) *out = b;
        return r;
    }
    // A page program of host data; durable with sync mode 1 when asked.
    pellark_request *program(u16 leb, u32 offset, const std::vector<u8> &data, bool durable) {
        pellark_request *r = single(QTX_REQ_PAGE_PROGRAM);
        r->leb = leb;
        r->offset = offset;
        r->length = static_cast<u32>(data.size());
        r->data_format = QTX_FMT_RAW;
        if (durable) {
            r->flags |= QTX_REQF_SYNC_SET;
            r->sync_mode = 1;
        }
        u8 *b = buffer(r->length);
        std::memcpy(b, data.data(), data.size());
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, b, r->length), 0);
        return r;
    }
    pellark_request *erase(u16 leb) {
        pellark_request *r = single(QTX_REQ_ERASE);
        r->leb = leb;
        return r;
    }
};

// Requests the controller carried out complete from the counters it posts, each ring in issue
// order; before the service has taken the counters in, nothing is done.
TEST_F(CompletionTest, TheControllersCountersCompleteRequestsInIssueOrder) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    const u32 page = chan->geom.page_size;
    std::vector<pellark_request *> reads, ordered;
    ordered.push_back(b.submitted(b.erase(1)));
    for (u32 bank : {2, 0, 3, 1}) reads.push_back(b.submitted(b.read(3, bank * page + 1024, 2048)));
    ordered.push_back(b.submitted(b.program(4, 0, pattern(4096, 1), false)));
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 6u);
    // The scheduler serves the banks' reads round robin: the ring holds them in issue order.
    std::vector<pellark_request *> issued_reads(b.in()->reads, b.in()->reads + 4);
    std::vector<pellark_request *> sorted = issued_reads, submitted = reads;
    std::sort(sorted.begin(), sorted.end());
    std::sort(submitted.begin(), submitted.end());
    ASSERT_EQ(sorted, submitted);
    EXPECT_FALSE(qtx_chan_reap(chan));
    EXPECT_TRUE(g_done.empty());

    b.serve();
    EXPECT_EQ(chan->intr->cmd_counter, chan->rings->pipe[QTX_DMA_PIPE_READ].queued & 0xFFFFFF);
    EXPECT_TRUE(qtx_chan_reap(chan));
    std::vector<pellark_request *> got = done_heads();
    ASSERT_EQ(got.size(), 6u);
    std::vector<pellark_request *> got_reads, got_ordered;
    for (pellark_request *r : got) (r->type == QTX_REQ_READ ? got_reads : got_ordered).push_back(r);
    EXPECT_EQ(got_reads, issued_reads);
    EXPECT_EQ(got_ordered, ordered);
    for (const Done &d : g_done) EXPECT_EQ(d.status, 0);
    EXPECT_EQ(chan->inflight->read_bytes_done, 4u * 2048);
    EXPECT_EQ(chan->inflight->ordered_bytes_done, 4096u);
    for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++) EXPECT_EQ(chan->inflight->bank_inflight[bank], 0u) << bank;
    EXPECT_EQ(chan->type_stats[QTX_REQ_READ].completed, 4u);
    // Nothing holds descriptors any more.
    for (u32 t : {QTX_RES_DMA_READ, QTX_RES_DMA_WRITE})
        EXPECT_EQ(b.queues()->res_avail[t] + b.queues()->res_returned[t], b.queues()->res_max[t]) << t;
    b.finish();
}

// A synchronous caller sleeps until its request completes; the callback runs first and the caller
// is woken after it.
TEST_F(CompletionTest, ASynchronousCallerIsWokenAfterTheCallback) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    std::atomic<int> rc{1};
    std::atomic<size_t> callbacks_at_wake{99};
    {
        KThread caller([&] {
            nexora_ioctx *ctx = qtx_request_get(chan, QTX_REQ_WAIT);
            ctx->request->type = QTX_REQ_ERASE;
            ctx->request->leb = 2;
            u8 status[QTX_REQ_STATUS_BYTES];
            rc = qtx_ll_issue_sync(ctx, nullptr, status, note_done);
            callbacks_at_wake = g_done.size();
        });
        ASSERT_TRUE(until([&] { return b.queues()->ordered.count == 1; }));
        b.round();
    }
    EXPECT_EQ(rc.load(), 0);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].waiter_done, 0u) << "the caller was not woken before the callback";
    EXPECT_EQ(callbacks_at_wake.load(), 1u);
    b.finish();
}

// A plain page program is done once its data is in the page buffer; a durable one waits for its
// page's program, which a partly filled page only gets at its sync deadline. A durable program
// that fills its page completes with the program, also when that leaves no flush record
// outstanding.
TEST_F(CompletionTest, ADurablePageProgramWaitsForItsPagesProgramAndAPlainOneDoesNot) {
    struct Case {
        const char *name;
        bool durable;
        bool full_page;
        bool done_at_once;
    } cases[] = {
        {"plain, part of a page", false, false, true},
        {"durable, part of a page", true, false, false},
        {"durable, a whole page", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_done.clear();
        BoardPipe b;
        nexora_channel *chan = b.chan();
        const u32 bytes = c.full_page ? chan->geom.page_size : 4096;
        pellark_request *p = b.submitted(b.program(2, 0, pattern(bytes, 2), c.durable));
        b.round();
        EXPECT_EQ(qtx_flush_has_open(chan), !c.full_page);
        EXPECT_EQ(g_done.size(), c.done_at_once ? 1u : 0u);
        if (c.full_page) {
            EXPECT_TRUE(qtx_chan_idle(chan)) << "no record is outstanding";
            EXPECT_EQ(qtx_flush_oldest_incomplete(chan), qtx_flush_sequence_now(chan) + 1);
        }
        if (!c.done_at_once) {
            // Nothing programs the page before its sync deadline; once it has passed (host time
            // runs in 10 ms ticks) the next pass pads and programs it.
            b.round();
            EXPECT_TRUE(g_done.empty());
            hostctl::clock_advance_usec(20000);
            qtx_flush_timer(chan, nexora_getmicrotime());
            EXPECT_TRUE(has_sw(chan, QTX_SW_NEEDS_SYNC));
            b.round();
            EXPECT_FALSE(qtx_flush_has_open(chan));
            ASSERT_EQ(g_done.size(), 1u);
        }
        EXPECT_EQ(g_done.at(0).head, p);
        EXPECT_EQ(g_done.at(0).status, 0);
        b.finish();
    }
}

// A durable request depends on the flush records up to its own: one opened after it, still open,
// does not hold it back.
TEST_F(CompletionTest, ADurableProgramIsNotHeldBackByAPageOpenedAfterIt) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    const u32 page = chan->geom.page_size;
    pellark_request *durable = b.submitted(b.program(2, 0, pattern(page, 3), true));
    pellark_request *plain = b.submitted(b.program(2, page, pattern(4096, 4), false));
    b.round();
    EXPECT_TRUE(qtx_flush_has_open(chan));
    EXPECT_EQ(done_heads(), (std::vector<pellark_request *>{durable, plain}));
    b.finish();
}

// A read that comes back uncorrectable because one pad gives bad data is retried: once as it
// was, then with each usable pad in turn rebuilt from parity, until the bad pad is the one
// rebuilt. The pad is remembered for the bank and retired, and the client hears of the LEB. A
// second read of the same page waits for the slot, and then finds the pad at its first pad retry.
TEST_F(CompletionTest, AnUncorrectableReadSucceedsOnceTheBadPadIsRebuiltFromParity) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    chan->client_ops = &kClient;
    const std::vector<u8> data = pattern(chan->geom.page_size, 5);
    b.submitted(b.program(2, 0, data, false));
    b.round(true);
    ASSERT_EQ(g_done.size(), 1u);
    g_done.clear();
    const u32 parity = qtx_lebmap_parity_pad(chan, 2, 0);
    ASSERT_EQ(parity, 8u);
    nand_fault f{nand_fault::read_bits, 0, 3, -1, 2, 0};
    f.bits = 500;  // every chunk's share of the pad has more errors than the code corrects
    b.model().add_nand_fault(0, f);

    u8 *first_buf = nullptr, *second_buf = nullptr;
    pellark_request *first = b.submitted(b.read(2, 0, 4096, &first_buf));
    pellark_request *second = b.submitted(b.read(2, 1024, 2048, &second_buf));
    b.round(true);
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(first->status, 0) << "sent again";
    EXPECT_TRUE(first->flags & QTX_REQF_RETRIED);
    EXPECT_EQ(queue_contents(&b.queues()->retry), std::vector<pellark_request *>{second});
    qtx_rr_slot *slot = qtx_rr_slot_of(chan, 2, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->owner, first);
    EXPECT_EQ(slot->state, QTX_RR_FIRST);

    for (int i = 0; i < 12 && g_done.size() < 2; i++) b.round(true);
    ASSERT_EQ(done_heads(), (std::vector<pellark_request *>{first, second}));
    for (const Done &d : g_done) EXPECT_EQ(d.status, 0);
    EXPECT_EQ(std::memcmp(first_buf, data.data(), 4096), 0);
    EXPECT_EQ(std::memcmp(second_buf, data.data() + 1024, 2048), 0);

    const qtx_retry_slot *rs = chan->retry_slots;
    EXPECT_EQ(rs->retries, 2u);
    EXPECT_EQ(rs->pad_retries, 2u);
    EXPECT_EQ(rs->pads_tried, 4u + 1u) << "pads 0 to 3 for the first, pad 3 for the second";
    EXPECT_EQ(rs->last_good_pad[0], 3u);
    EXPECT_EQ(slot->owner, nullptr);
    EXPECT_EQ(slot->leb, QTX_LEB_NONE);
    EXPECT_TRUE(queue_contents(&b.queues()->retry).empty());
    qtx_eb_info *ei = qtx_chan_eb_info(chan, 2);
    EXPECT_EQ(ei->substitute_pad[0], 3u);
    EXPECT_EQ(ei->error_level[3], QTX_CHIP_LEVEL_PAD_RETIRED);
    EXPECT_TRUE(qtx_chip_bitmap_test(ei->chip_errors, 3));
    EXPECT_EQ(chan->chip_error_count[0][3], 2u);
    EXPECT_EQ(g_client.errors, (std::vector<std::pair<u16, int>>{{2, 0}, {2, 0}}));
    EXPECT_TRUE(qtxtest::log_matching("read failed").empty());
    EXPECT_EQ(b.unclaimed_failures(), 0u);
    chan->client_ops = nullptr;
    b.finish();
}

// A read that no single rebuilt pad repairs is retried over every usable pad, then fails: the
// failure is logged with the EB's read count, counted, and reported to the client.
TEST_F(CompletionTest, AReadThatNoPadRetryRepairsCompletesWithItsError) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    const std::vector<u8> data = pattern(chan->geom.page_size, 6);
    b.submitted(b.program(2, 0, data, false));
    b.round(true);
    g_done.clear();
    for (int pad : {3, 5}) {
        nand_fault f{nand_fault::read_bits, 0, pad, -1, 2, 0};
        f.bits = 500;
        b.model().add_nand_fault(0, f);
    }
    pellark_request *r = b.submitted(b.read(2, 0, 2048));
    for (int i = 0; i < 16 && g_done.empty(); i++) b.round(true);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].head, r);
    EXPECT_EQ(g_done[0].status, QTX_ERR_UNCORRECTABLE);
    const qtx_retry_slot *rs = chan->retry_slots;
    EXPECT_EQ(rs->retries, 1u);
    EXPECT_EQ(rs->pads_tried, 9u) << "eight data pads and the parity pad";
    qtx_eb_info *ei = qtx_chan_eb_info(chan, 2);
    u32 reads = 0;
    for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++) reads = std::max(reads, ei->read_count[bank]);
    EXPECT_EQ(reads, 11u) << "the read, its first retry and nine pad retries";
    char line[160];
    std::snprintf(line, sizeof line, "<3>qtxerr zpn0: Read request %p read failed (2:0 - 2048). EB read count = 11.",
                  static_cast<void *>(r));
    EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
    EXPECT_EQ(ei->read_failures[0], 1u);
    EXPECT_TRUE(ei->flags & QTX_EBI_GROOM_PENDING);
    EXPECT_EQ(ei->error_level[3], 0u) << "no pad was found";
    qtx_rr_slot *slot = qtx_rr_slot_of(chan, 2, 0);
    EXPECT_EQ(slot->owner, nullptr);
    b.finish();
}

// A read without read retry, or whose failure is not the client's, completes with its error at
// once and quietly.
TEST_F(CompletionTest, AReadWithoutRetryCompletesWithItsErrorAtOnce) {
    for (u64 flags : {QTX_REQF_NO_RETRY, 0ull}) {
        SCOPED_TRACE(flags ? "no retry" : "no slots");
        g_done.clear();
        hostctl::log_clear();
        BoardPipe b;
        nexora_channel *chan = b.chan();
        if (!flags) qtx_rr_slots_free(chan);
        b.submitted(b.program(2, 0, pattern(chan->geom.page_size, 7), false));
        b.round(true);
        g_done.clear();
        nand_fault f{nand_fault::read_bits, 0, 1, -1, 2, 0};
        f.bits = 500;
        b.model().add_nand_fault(0, f);
        pellark_request *r = b.read(2, 0, 2048);
        r->flags |= flags;
        b.submitted(r);
        b.round(true);
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].status, QTX_ERR_UNCORRECTABLE);
        EXPECT_EQ(qtxtest::log_matching("read failed").size(), flags ? 0u : 1u);
        b.finish();
    }
}

}  // namespace
