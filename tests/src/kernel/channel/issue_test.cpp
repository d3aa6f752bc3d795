// The I/O scheduler and the issue pass: the scheduler table over its 64 states, the ordered
// preference, reservation and the resources-awaited flag, read coalescing and where it stops, the
// barrier, a submitter's pass while another thread issues, and, against the board model, whole
// passes: the doorbell across a ring wrap, the hold-offs, read-before-write, requests without a
// packetizer, and the bad-channel sweep that resets the controller and fails everything once.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/plug.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "ctl/hostctl.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "host/sched.h"
#include "board_pipe.h"

namespace {

using reqtest::Completer;
using reqtest::KThread;
using reqtest::Pipe;
using reqtest::queue_contents;
using reqtest::until;

constexpr qtx_pkt_geom kGeom{0, 512, 520};
constexpr u32 kSpan = 4 * 520;  // four packets as stored

const qtx_lebio_fn *const kValidators = chanboard::stand_in_validators<chanboard::kIssueStandIn>;

// ---- the client's groomer credit and issue notes ----

std::atomic<i32> g_credit{0};
std::vector<std::pair<pellark_request *, int>> g_issued;  // slot 9's calls
i32 credit_of(void *) { return g_credit; }
void note_issued(void *, pellark_request *r, int more) { g_issued.push_back({r, more}); }
const qtx_client_ops kClient = [] {
    qtx_client_ops ops{};
    ops.groomer_credit = credit_of;
    ops.request_issued = note_issued;
    return ops;
}();

std::atomic<int> g_callbacks{0};
void count_callback(pellark_request *, qtx_req_list *, u64, u16) { g_callbacks++; }

class IssueTest : public reqtest::RequestTest {
  protected:
    void SetUp() override {
        RequestTest::SetUp();
        saved_new_sched_ = use_new_io_sched;
        g_credit = 0;
        g_issued.clear();
        g_callbacks = 0;
    }
    void TearDown() override {
        use_new_io_sched = saved_new_sched_;
        RequestTest::TearDown();
    }

  private:
    int saved_new_sched_ = 1;
};

// A pipe with its in-flight rings and the test validators.
class Sched : public Pipe {
  public:
    explicit Sched(int requests = 16) : Pipe(requests) {
        EXPECT_EQ(qtx_inflight_rings_init(get()), 0);
        EXPECT_EQ(qtx_flush_init(get()), 0);
        queues()->lebio_ops = kValidators;
    }
    ~Sched() {
        qtx_flush_destroy(get());
        qtx_inflight_rings_destroy(get());
    }
    qtx_inflight_rings *in() { return get()->inflight; }
};

bool has_sw(nexora_channel *chan, u32 bit) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST) & bit; }
void set_sw(nexora_channel *chan, u32 bit) { __atomic_fetch_or(&chan->sw_flags, bit, __ATOMIC_SEQ_CST); }
void clear_sw(nexora_channel *chan, u32 bit) { __atomic_fetch_and(&chan->sw_flags, ~bit, __ATOMIC_SEQ_CST); }

pellark_request *single(nexora_channel *chan, i32 type, u64 flags = 0) {
    nexora_ioctx *ctx = qtx_request_get(chan, 0);
    EXPECT_NE(ctx, nullptr);
    ctx->request->type = type;
    ctx->request->flags |= flags;
    return ctx->request;
}

pellark_request *raw_read(nexora_channel *chan, u16 leb, u32 offset, u32 length = 512, u64 flags = 0) {
    pellark_request *r = single(chan, QTX_REQ_READ, flags);
    r->leb = leb;
    r->offset = offset;
    r->length = length;
    r->data_format = QTX_FMT_RAW;
    return r;
}

pellark_request *packet_read(nexora_channel *chan, u16 leb, u32 offset, u64 packet_addr, u64 packets = 4) {
    pellark_request *r = single(chan, QTX_REQ_READ);
    r->leb = leb;
    r->offset = offset;
    r->length = (u32)(packets * kGeom.packet_size);
    r->data_format = QTX_FMT_PACKETS;
    r->packet_count = packets;
    r->packet_addr = packet_addr;
    r->geom = kGeom;
    return r;
}

pellark_request *submitted(pellark_request *r) {
    EXPECT_EQ(qtx_req_submit(r), 0);
    return r;
}

// The heads the pass would find.
qtx_sched_candidates heads(nexora_channel *chan, i32 credit = 0) {
    qtx_issue_queues *iq = chan->issue;
    qtx_sched_candidates c{};
    c.credit = credit;
    c.ordered = qtx_req_queue_first(&iq->ordered);
    c.groomer_ordered = qtx_req_queue_first(&iq->groomer_ordered);
    c.zero = qtx_req_queue_first(&iq->zero);
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        if (!c.read) c.read = qtx_req_queue_first(&iq->host_read[b]);
        if (!c.groomer_read) c.groomer_read = qtx_req_queue_first(&iq->groomer_read[b]);
    }
    return c;
}

// One slot call under the locks the pass holds.
pellark_request *pick(nexora_channel *chan, qtx_sched_fn slot, u32 state, qtx_sched_candidates c) {
    qtx_issue_queues *iq = chan->issue;
    nexora_spin_lock_irqsave(&iq->issue_lock);
    nexora_spin_lock_irqsave(&iq->orq_lock);
    pellark_request *r = slot ? slot(chan, state, &c) : nullptr;
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
    return r;
}

// Puts a picked request back at the front of its queue with its reservation, as if it had not
// been taken.
void put_back(nexora_channel *chan, pellark_request *r, qtx_req_queue *q) {
    qtx_issue_queues *iq = chan->issue;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    for (u32 t = 0; t < QTX_RES_TYPES; t++) iq->res_avail[t] += r->reserved_res[t];
    r->res_state = 0;
    qtx_req_queue_add_head(q, r);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
}

std::vector<pellark_request *> merge_chain(pellark_request *head) {
    std::vector<pellark_request *> v;
    for (pellark_request *r = head; r; r = r->merge_next) v.push_back(r);
    return v;
}

// ---- the table ----

// Which slot each state calls, row by row (bits 5-4), column = bits 3-0.
const char *const kTable[4][16] = {
    {"-", "GO", "GR", "GR", "O", "O", "O", "O", "R", "R", "R", "R", "R", "R", "R", "R"},
    {"-", "GO", "GR", "GO", "O", "O", "O", "O", "R", "R", "R", "R", "O", "O", "O", "O"},
    {"-", "GO", "GR", "GR", "O", "GO", "GR", "GR", "R", "GO", "GR", "GR", "R", "GO", "GR", "GR"},
    {"-", "GO", "GR", "GO", "O", "GO", "GR", "GO", "R", "GO", "GR", "GO", "O", "GO", "GR", "GO"},
};

// Every state, with the work its bits describe queued: the request the table's slot issues is the
// one of the kind the table names.
TEST_F(IssueTest, EachOfTheSixtyFourStatesIssuesTheWorkItsSlotNames) {
    for (u32 state = 0; state < QTX_SCHED_STATES; state++) {
        SCOPED_TRACE(state);
        Sched s(8);
        nexora_channel *chan = s.get();
        // The host's ordered head is the older one, so the ordered slot takes it.
        pellark_request *o = state & QTX_SCHED_ORDERED ? submitted(single(chan, QTX_REQ_ERASE)) : nullptr;
        pellark_request *go =
            state & QTX_SCHED_GROOMER_ORDERED ? submitted(single(chan, QTX_REQ_ERASE, QTX_REQF_GROOMER)) : nullptr;
        pellark_request *r = state & QTX_SCHED_READ ? submitted(raw_read(chan, 1, 1 * chan->geom.page_size)) : nullptr;
        pellark_request *gr = state & QTX_SCHED_GROOMER_READ
                                  ? submitted(raw_read(chan, 1, 2 * chan->geom.page_size, 512, QTX_REQF_GROOMER))
                                  : nullptr;
        i32 credit = state & QTX_SCHED_GROOMER_PRIORITY ? 100 : -100;
        std::string want = kTable[state >> 4][state & 15];
        pellark_request *expected = want == "O" ? o : want == "GO" ? go : want == "R" ? r : want == "GR" ? gr : nullptr;
        if (want != "-") {
            ASSERT_NE(expected, nullptr) << want;
        }
        pellark_request *got = pick(chan, qtx_io_sched_table[state], state, heads(chan, credit));
        EXPECT_EQ(got, expected) << want;
        if (got) {
            EXPECT_EQ(got->queue, nullptr);
            EXPECT_EQ(got->res_state, 1u);
            qtx_request_put(got);
        }
        Completer(chan).drain();
    }
    // The seventh bit travels with the state: the read slot then takes the zero queue's head.
    Sched s(8);
    nexora_channel *chan = s.get();
    pellark_request *zero = raw_read(chan, 1, 0);
    zero->data_format = QTX_FMT_ZEROS;
    submitted(zero);
    EXPECT_EQ(pick(chan, qtx_io_sched_table[QTX_SCHED_READ], QTX_SCHED_READ | QTX_SCHED_ZERO, heads(chan)), zero);
    EXPECT_EQ(s.queues()->zero.count, 0u);
    qtx_request_put(zero);
}

// 51 reads in a row turn the ordered preference on, 51 ordered issues in a row turn it off; each
// kind of issue restarts the other's run.
TEST_F(IssueTest, LongRunsOfOneKindFlipTheOrderedPreference) {
    Sched s(4);
    nexora_channel *chan = s.get();
    qtx_issue_queues *iq = s.queues();
    pellark_request *erase = submitted(single(chan, QTX_REQ_ERASE));
    pellark_request *read = submitted(raw_read(chan, 1, 0));
    const u32 both = QTX_SCHED_ORDERED | QTX_SCHED_READ;
    clear_sw(chan, QTX_SW_ORDERED_PREFERRED);
    for (int i = 1; i <= 51; i++) {
        ASSERT_EQ(qtx_io_sched_table[both], qtx_sched_read);
        ASSERT_EQ(pick(chan, qtx_sched_read, both, heads(chan)), read);
        EXPECT_EQ(has_sw(chan, QTX_SW_ORDERED_PREFERRED), i == 51) << i;
        put_back(chan, read, &iq->host_read[0]);
    }
    // With the preference the same queues go to the ordered slot.
    const u32 preferred = both | QTX_SCHED_PREFER_ORDERED;
    for (int i = 1; i <= 51; i++) {
        ASSERT_EQ(qtx_io_sched_table[preferred], qtx_sched_ordered);
        ASSERT_EQ(pick(chan, qtx_sched_ordered, preferred, heads(chan)), erase);
        EXPECT_EQ(has_sw(chan, QTX_SW_ORDERED_PREFERRED), i != 51) << i;
        put_back(chan, erase, &iq->ordered);
    }
    // A read restarts the ordered run: 50 more ordered issues keep a new preference.
    ASSERT_EQ(pick(chan, qtx_sched_read, both, heads(chan)), read);
    put_back(chan, read, &iq->host_read[0]);
    set_sw(chan, QTX_SW_ORDERED_PREFERRED);
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(pick(chan, qtx_sched_ordered, preferred, heads(chan)), erase);
        put_back(chan, erase, &iq->ordered);
    }
    EXPECT_TRUE(has_sw(chan, QTX_SW_ORDERED_PREFERRED));
    // A read with the preference and no ordered head drops it; ordered work with nothing else
    // waiting takes it.
    ASSERT_EQ(pick(chan, qtx_sched_read, QTX_SCHED_READ | QTX_SCHED_PREFER_ORDERED, heads(chan)), read);
    EXPECT_FALSE(has_sw(chan, QTX_SW_ORDERED_PREFERRED));
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), erase);
    EXPECT_TRUE(has_sw(chan, QTX_SW_ORDERED_PREFERRED));
    qtx_request_put(read);
    qtx_request_put(erase);
}

// A reservation folds in what finished work returned only when it falls short, and not while
// resources are awaited already; a return through the channel ends the wait.
TEST_F(IssueTest, AReservationFoldsReturnsOnlyWhenShortAndNotWhileAwaited) {
    Sched s(4);
    nexora_channel *chan = s.get();
    qtx_issue_queues *iq = s.queues();
    const u32 t = QTX_RES_DMA_WRITE;
    pellark_request *a = single(chan, QTX_REQ_ERASE);
    pellark_request *b = single(chan, QTX_REQ_ERASE);
    a->reserved_res[t] = 300;
    b->reserved_res[t] = 300;
    iq->res_avail[t] = 200;
    iq->res_returned[t] = 150;
    EXPECT_EQ(qtx_sched_reserve(chan, a), 0);
    EXPECT_EQ(a->res_state, 1u);
    EXPECT_EQ(iq->res_avail[t], 50u);
    EXPECT_EQ(iq->res_returned[t], 0u);
    EXPECT_EQ(iq->res_awaited, 0);

    EXPECT_EQ(qtx_sched_reserve(chan, b), -EAGAIN);
    EXPECT_EQ(b->res_state, 0u);
    EXPECT_EQ(iq->res_awaited, 1);
    EXPECT_EQ(iq->res_avail[t], 50u);
    // Returned meanwhile, but nobody said so: still waiting, nothing folded.
    iq->res_returned[t] = 400;
    EXPECT_EQ(qtx_sched_reserve(chan, b), -EAGAIN);
    EXPECT_EQ(iq->res_returned[t], 400u);
    u32 back[QTX_RES_TYPES] = {};
    back[t] = 100;
    qtx_res_return(chan, back);
    EXPECT_EQ(iq->res_awaited, 0);
    EXPECT_EQ(qtx_sched_reserve(chan, b), 0);
    EXPECT_EQ(iq->res_avail[t], 250u);
    EXPECT_EQ(iq->res_returned[t], 0u);
    // Enough available: nothing is folded.
    iq->res_returned[t] = 7;
    a->res_state = 0;
    a->reserved_res[t] = 250;
    EXPECT_EQ(qtx_sched_reserve(chan, a), 0);
    EXPECT_EQ(iq->res_avail[t], 0u);
    EXPECT_EQ(iq->res_returned[t], 7u);

    // A read slot that cannot reserve leaves the read queued and counts the failure.
    iq->res_avail[QTX_RES_DMA_READ] = 0;
    iq->res_returned[QTX_RES_DMA_READ] = 0;
    pellark_request *r = submitted(raw_read(chan, 1, 0));
    EXPECT_EQ(pick(chan, qtx_sched_read, QTX_SCHED_READ, heads(chan)), nullptr);
    EXPECT_EQ(r->queue, &iq->host_read[0]);
    EXPECT_EQ(s.in()->failed_read_issues, 1u);
    EXPECT_EQ(iq->res_awaited, 1);
    qtx_request_put(a);
    qtx_request_put(b);
    Completer(chan).drain();
}

struct MergeCase {
    const char *name;
    // Changes the third of four contiguous reads (or adds to the queue).
    std::function<void(nexora_channel *, pellark_request *)> third;
    size_t merged;  // requests in the head's chain
};

// Four contiguous packet reads of one LEB and bank become one chain; a read of another LEB, not
// at the end, with a gap in its packet addresses, or carrying a flag that keeps it alone ends it.
TEST_F(IssueTest, ContiguousPacketReadsOfOneBankMerge) {
    const MergeCase cases[] = {
        {"four contiguous reads", nullptr, 4},
        {"another LEB", [](nexora_channel *, pellark_request *r) { r->leb = 3; }, 2},
        {"not at the end", [](nexora_channel *, pellark_request *r) { r->offset += 520; }, 2},
        {"a packet address gap", [](nexora_channel *, pellark_request *r) { r->packet_addr += 1; }, 2},
        {"another tag", [](nexora_channel *, pellark_request *r) { r->tag = 9; }, 2},
        {"an internal read", [](nexora_channel *, pellark_request *r) { r->flags |= QTX_REQF_INTERNAL_READ; }, 2},
        {"raw data", [](nexora_channel *, pellark_request *r) { r->data_format = QTX_FMT_RAW; }, 2},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sched s(8);
        nexora_channel *chan = s.get();
        qtx_issue_queues *iq = s.queues();
        std::vector<pellark_request *> reads;
        for (u32 i = 0; i < 4; i++) {
            pellark_request *r = packet_read(chan, 2, i * kSpan, 100 + 4 * i);
            if (i == 2 && c.third) c.third(chan, r);
            reads.push_back(submitted(r));
        }
        ASSERT_EQ(iq->host_read[0].count, 4u);
        pellark_request *head = pick(chan, qtx_sched_read, QTX_SCHED_READ, heads(chan));
        ASSERT_EQ(head, reads[0]);
        std::vector<pellark_request *> chain = merge_chain(head);
        EXPECT_EQ(chain, std::vector<pellark_request *>(reads.begin(), reads.begin() + c.merged));
        EXPECT_EQ(iq->host_read[0].count, 4 - c.merged);
        EXPECT_EQ(s.in()->merges, c.merged - 1);
        // The head's read covers the members' NAND and depacketizer work; each keeps its DMA.
        EXPECT_EQ(head->reserved_res[QTX_RES_BANK_CMD], 2 * c.merged);
        EXPECT_EQ(head->reserved_res[QTX_RES_BANK_PARAM], 8 * c.merged);
        EXPECT_EQ(head->reserved_res[QTX_RES_DEPACKETIZER], 4 * c.merged);
        for (size_t i = 1; i < chain.size(); i++) {
            EXPECT_EQ(chain[i]->merge_head, head);
            EXPECT_EQ(chain[i]->queue, nullptr);
            EXPECT_EQ(chain[i]->res_state, 1u);
            EXPECT_EQ(chain[i]->reserved_res[QTX_RES_BANK_CMD], 0u);
            EXPECT_EQ(chain[i]->reserved_res[QTX_RES_DEPACKETIZER], 0u);
            EXPECT_EQ(chain[i]->reserved_res[QTX_RES_DMA_READ], 1u);
        }
        EXPECT_EQ(iq->res_avail[QTX_RES_DMA_READ], iq->res_max[QTX_RES_DMA_READ] - c.merged);
        EXPECT_EQ(iq->res_avail[QTX_RES_DEPACKETIZER], iq->res_max[QTX_RES_DEPACKETIZER] - 4 * c.merged);
        for (pellark_request *r : chain) qtx_request_put(r);
        Completer(chan).drain();
    }
}

// A chain follows its packets onto the next bank's queue, and stops at 32 merged requests.
TEST_F(IssueTest, AMergedReadFollowsItsPacketsAcrossBanksUpToThirtyTwoMembers) {
    {
        Sched s(4);
        nexora_channel *chan = s.get();
        const u32 page = chan->geom.page_size;
        pellark_request *a = submitted(packet_read(chan, 2, page - kSpan, 40));
        pellark_request *b = submitted(packet_read(chan, 2, page, 44));
        ASSERT_EQ(a->bank, 0u);
        ASSERT_EQ(b->bank, 1u);
        pellark_request *head = pick(chan, qtx_sched_read, QTX_SCHED_READ, heads(chan));
        EXPECT_EQ(merge_chain(head), (std::vector<pellark_request *>{a, b}));
        EXPECT_EQ(head->reserved_res[QTX_RES_BANK_CMD + 1], 2u);
        qtx_request_put(a);
        qtx_request_put(b);
    }
    Sched s(40);
    nexora_channel *chan = s.get();
    std::vector<pellark_request *> reads;
    for (u32 i = 0; i < 34; i++) reads.push_back(submitted(packet_read(chan, 2, i * kSpan, 4 * i)));
    pellark_request *head = pick(chan, qtx_sched_read, QTX_SCHED_READ, heads(chan));
    std::vector<pellark_request *> chain = merge_chain(head);
    EXPECT_EQ(chain.size(), 1u + QTX_COALESCE_MAX);
    EXPECT_EQ(chain.back(), reads[QTX_COALESCE_MAX]);
    for (pellark_request *r : chain) qtx_request_put(r);
    Completer(chan).drain();
}

// When the next member cannot be reserved the head waits to be merged while work in flight will
// return resources; with nothing in flight it is read alone rather than waiting for ever.
TEST_F(IssueTest, AHeadWaitsForItsMemberOnlyWhileResourcesWillComeBack) {
    for (bool inflight : {true, false}) {
        SCOPED_TRACE(inflight);
        Sched s(4);
        nexora_channel *chan = s.get();
        qtx_issue_queues *iq = s.queues();
        qtx_inflight_rings *in = s.in();
        pellark_request *a = submitted(packet_read(chan, 2, 0, 0));
        pellark_request *b = submitted(packet_read(chan, 2, kSpan, 4));
        pellark_request *busy = single(chan, QTX_REQ_ERASE);
        if (inflight) {
            in->ordered[0] = busy;
            in->ordered_producer = 1;
        }
        iq->res_avail[QTX_RES_DMA_READ] = 1;
        pellark_request *got = pick(chan, qtx_sched_read, QTX_SCHED_READ, heads(chan));
        EXPECT_EQ(iq->res_awaited, 1);
        EXPECT_EQ(in->failed_read_issues, inflight ? 1u : 0u);
        if (inflight) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(a->queue, &iq->host_read[0]);
            EXPECT_EQ(a->res_state, 0u);
            EXPECT_EQ(a->merge_next, nullptr);
            EXPECT_EQ(iq->res_returned[QTX_RES_DMA_READ], 1u);
            EXPECT_EQ(iq->res_returned[QTX_RES_DEPACKETIZER], 4u);
            in->ordered[0] = nullptr;
            in->ordered_consumer = 1;
        } else {
            EXPECT_EQ(got, a);
            EXPECT_EQ(merge_chain(a), (std::vector<pellark_request *>{a}));
            EXPECT_EQ(b->queue, &iq->host_read[0]);
            qtx_request_put(a);
        }
        qtx_request_put(busy);
        Completer(chan).drain();
    }
}

// A barrier chain holds the ordered queue: head inserts wait behind its tail, which ends the
// barrier; while it lasts the host's head goes before an older groomer head.
TEST_F(IssueTest, ABarrierChainKeepsTheOrderedQueueUntilItsTailIsIssued) {
    Sched s(8);
    nexora_channel *chan = s.get();
    qtx_issue_queues *iq = s.queues();
    pellark_request *head = nullptr;
    for (int i = 0; i < 3; i++) {
        pellark_request *p = qtx_request_get_chain(chan, 0, &head);
        p->type = QTX_REQ_ERASE;
        p->flags |= QTX_REQF_BARRIER;
    }
    std::vector<pellark_request *> parts = reqtest::chain_of(head);
    submitted(head);
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), parts[0]);
    EXPECT_EQ(iq->ordered_barrier, 1);
    pellark_request *insert = submitted(single(chan, QTX_REQ_ERASE, QTX_REQF_HEAD_INSERT));
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{parts[1], parts[2], insert}));
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), parts[1]);
    EXPECT_EQ(iq->ordered_barrier, 1);
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), parts[2]);
    EXPECT_EQ(iq->ordered_barrier, 0);
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), insert);
    qtx_request_put_list(head);
    qtx_request_put(insert);

    pellark_request *older = submitted(single(chan, QTX_REQ_ERASE, QTX_REQF_GROOMER));
    pellark_request *host = submitted(single(chan, QTX_REQ_ERASE));
    ASSERT_LT(older->sequence, host->sequence);
    const u32 both = QTX_SCHED_ORDERED | QTX_SCHED_GROOMER_ORDERED;
    iq->ordered_barrier = 1;
    EXPECT_EQ(pick(chan, qtx_sched_ordered, both, heads(chan)), host);
    iq->ordered_barrier = 0;
    put_back(chan, host, &iq->ordered);
    EXPECT_EQ(pick(chan, qtx_sched_ordered, both, heads(chan)), older);
    qtx_request_put(older);
    Completer(chan).drain();
}

// Any ordered head marking a barrier opens it, the groomer's too, and its chain's tail closes it.
// The mark takes effect before the reservation: a barrier chain whose head waits for resources
// already keeps head inserts behind it, and a tail that waits keeps the barrier open.
TEST_F(IssueTest, AnOrderedHeadMarkingABarrierOpensItBeforeItsReservation) {
    Sched s(8);
    nexora_channel *chan = s.get();
    qtx_issue_queues *iq = s.queues();
    const u32 both = QTX_SCHED_ORDERED | QTX_SCHED_GROOMER_ORDERED;
    auto barrier_chain = [&](u64 flags) {
        pellark_request *head = nullptr;
        for (int i = 0; i < 2; i++) {
            pellark_request *p = qtx_request_get_chain(chan, 0, &head);
            p->type = QTX_REQ_ERASE;
            p->flags |= QTX_REQF_BARRIER | flags;
        }
        submitted(head);
        return reqtest::chain_of(head);
    };

    // The groomer's chain is older, so the ordered slot takes its head: the barrier opens, the
    // host's work goes first while it lasts, and the groomer's tail closes it.
    std::vector<pellark_request *> groomer = barrier_chain(QTX_REQF_GROOMER);
    pellark_request *host = submitted(single(chan, QTX_REQ_ERASE));
    ASSERT_EQ(pick(chan, qtx_sched_ordered, both, heads(chan)), groomer[0]);
    EXPECT_EQ(iq->ordered_barrier, 1);
    EXPECT_EQ(pick(chan, qtx_sched_ordered, both, heads(chan)), host);
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_GROOMER_ORDERED, heads(chan)), groomer[1]);
    EXPECT_EQ(iq->ordered_barrier, 0);
    qtx_request_put_list(groomer[0]);
    qtx_request_put(host);

    // The host's chain finds too few packetizer commands: it stays queued with the barrier open,
    // and a head insert lines up behind it.
    std::vector<pellark_request *> chain = barrier_chain(0);
    const u32 packetizer = iq->res_avail[QTX_RES_PACKETIZER];
    iq->res_avail[QTX_RES_PACKETIZER] = 0;
    EXPECT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), nullptr);
    EXPECT_EQ(iq->ordered_barrier, 1);
    pellark_request *insert = submitted(single(chan, QTX_REQ_ERASE, QTX_REQF_HEAD_INSERT));
    EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{chain[0], chain[1], insert}));
    iq->res_avail[QTX_RES_PACKETIZER] = packetizer;
    iq->res_awaited = 0;
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), chain[0]);
    // Now the tail waits: its chain is not done.
    iq->res_avail[QTX_RES_PACKETIZER] = 0;
    EXPECT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), nullptr);
    EXPECT_EQ(iq->ordered_barrier, 1);
    iq->res_avail[QTX_RES_PACKETIZER] = packetizer;
    iq->res_awaited = 0;
    ASSERT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), chain[1]);
    EXPECT_EQ(iq->ordered_barrier, 0);
    EXPECT_EQ(pick(chan, qtx_sched_ordered, QTX_SCHED_ORDERED, heads(chan)), insert);
    qtx_request_put_list(chain[0]);
    qtx_request_put(insert);
    Completer(chan).drain();
}

// A submitter's pass while another thread holds the issue lock leaves the work to the worker and
// returns at once.
TEST_F(IssueTest, ASubmittersPassWhileAnotherThreadIssuesReturnsAtOnce) {
    Sched s(4);
    nexora_channel *chan = s.get();
    qtx_issue_queues *iq = s.queues();
    pellark_request *erase = submitted(single(chan, QTX_REQ_ERASE));
    std::atomic<bool> held{false}, release{false};
    KThread holder([&] {
        nexora_spin_lock_irqsave(&iq->issue_lock);
        held = true;
        while (!release) std::this_thread::yield();
        nexora_spin_unlock_irqrestore(&iq->issue_lock);
    });
    ASSERT_TRUE(until([&] { return held.load(); }));
    clear_sw(chan, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(qtx_chan_issue(chan, 0, nullptr), 0u);
    EXPECT_TRUE(has_sw(chan, QTX_SW_NEEDS_ISSUE));
    EXPECT_EQ(s.in()->passes, 0u);
    EXPECT_EQ(erase->queue, &iq->ordered);
    EXPECT_EQ(qtx_sched_inflight_ordered(chan), 0u);
    release = true;
    holder.join();
    Completer(chan).drain();
}

// Nothing queued and nothing asked: no pass at all.
TEST_F(IssueTest, APassWithNothingToDoDoesNotTakeTheLock) {
    Sched s(4);
    nexora_channel *chan = s.get();
    clear_sw(chan, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_EQ(s.in()->passes, 0u);
    // Asked, but nothing queued: one empty pass.
    set_sw(chan, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_EQ(s.in()->passes, 1u);
    EXPECT_FALSE(has_sw(chan, QTX_SW_NEEDS_ISSUE));
}

// ---- whole passes on the board model ----

using namespace qtxboard;

using chantest::go_bad;

// A channel on a model board with its rings programmed, request pool, issue queues, in-flight
// rings and flush records, and no completion side: the end of a test completes what is left as
// the worker would.
class BoardPipe : public chantest::BoardPipe {
  public:
    explicit BoardPipe(int requests = 16)
        : chantest::BoardPipe(chantest::BoardPipeVariant{
              .requests = requests, .completion = false, .validators = kValidators, .no_errors_logged = true}) {}

    // A raw read into a buffer of its own, mapped for the controller.
    pellark_request *read(u16 leb, u32 offset, u32 length = 512, u64 flags = 0) {
        pellark_request *r = raw_read(chan(), leb, offset, length, flags);
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buffer(length), length), 0);
        return r;
    }
};

pellark_request *erase_with_callback(nexora_channel *chan, u16 leb) {
    pellark_request *r = single(chan, QTX_REQ_ERASE);
    r->leb = leb;
    r->callback = count_callback;
    return r;
}

// A bad channel: the pass takes every queued and in-flight request off, resets the controller with
// the issue lock free and before it fails anything, and fails each request once.
TEST_F(IssueTest, ABadChannelFailsEveryQueuedAndInFlightRequestOnce) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    qtx_issue_queues *iq = b.queues();
    std::vector<pellark_request *> all;
    for (u16 leb : {1, 2}) all.push_back(submitted(erase_with_callback(chan, leb)));
    ASSERT_EQ(qtx_chan_issue(chan, 1, nullptr), 2u);
    ASSERT_EQ(qtx_sched_inflight_ordered(chan), 2u);
    for (u16 leb : {3, 4, 5}) all.push_back(submitted(erase_with_callback(chan, leb)));
    ASSERT_EQ(iq->ordered.count, 3u);

    // What the reset finds when it restarts the completion queue.
    struct {
        bool called = false, lock_held = true, atomic = true;
        u32 failed_already = 99;
    } at_reset;
    b.model().on_write(0, window::queue, QTX_QUEUE_KICK, [&](uint32_t v, uint32_t &stored) {
        stored = v;
        at_reset.called = true;
        at_reset.lock_held = nexora_spin_is_locked(&iq->issue_lock);
        at_reset.atomic = host_in_atomic();
        at_reset.failed_already = iq->fail.count;
    });
    go_bad(chan);
    hostctl::log_clear();
    u64 timeout = 0;
    EXPECT_EQ(qtx_chan_issue(chan, 0, &timeout), 5u);
    EXPECT_EQ(timeout, 1000000u);
    EXPECT_TRUE(at_reset.called);
    EXPECT_FALSE(at_reset.lock_held);
    EXPECT_FALSE(at_reset.atomic);
    EXPECT_EQ(at_reset.failed_already, 0u);
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf zpn0: failed 5 requests from bad state").size(), 1u);
    EXPECT_TRUE(has_sw(chan, QTX_SW_NEEDS_COMPLETION));
    EXPECT_EQ(qtx_sched_inflight_ordered(chan), 0u);
    EXPECT_EQ(iq->ordered.count, 0u);
    EXPECT_EQ(iq->queued, 0u);
    EXPECT_EQ(queue_contents(&iq->fail).size(), 5u);
    for (pellark_request *r : all) {
        EXPECT_EQ(r->queue, &iq->fail);
        EXPECT_EQ(r->status, -EIO);
    }
    // A second pass finds nothing more to fail.
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_EQ(qtxtest::log_matching("failed").size(), 1u);

    Completer done(chan);
    EXPECT_EQ(done.drain(), 5);
    EXPECT_EQ(done.doubles(), 0);
    EXPECT_EQ(g_callbacks.load(), 5);
    std::vector<std::string> errors = b.model().errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// A groomer barrier chain opens the barrier through whichever slot takes its head, and the issue
// pass goes on offering the rest of that chain from the groomer's queue until its tail closes it;
// the host's ordered work still goes ahead of it meanwhile, and host head inserts are not held
// behind a host chain that is not there.
TEST_F(IssueTest, AGroomerBarrierChainIsIssuedToItsTailThroughThePass) {
    struct Case {
        const char *name;
        bool host;  // a host erase queued behind the chain: the ordered slot takes the groomer head
    };
    for (const Case &k : {Case{"ordered slot", true}, Case{"groomer ordered slot", false}}) {
        SCOPED_TRACE(k.name);
        BoardPipe b;
        nexora_channel *chan = b.chan();
        qtx_issue_queues *iq = b.queues();
        pellark_request *head = nullptr;
        for (u16 leb : {1, 2}) {
            pellark_request *p = qtx_request_get_chain(chan, 0, &head);
            p->type = QTX_REQ_ERASE;
            p->leb = leb;
            p->flags |= QTX_REQF_BARRIER | QTX_REQF_GROOMER;
        }
        head->callback = count_callback;
        submitted(head);
        if (k.host)
            submitted(erase_with_callback(chan, 3));
        const u32 all = k.host ? 3u : 2u;

        // The tail asks for one packetizer command more than there are: the head (and the host's
        // erase) go, and the barrier stays open for the groomer's chain.
        const u32 packetizer = iq->res_avail[QTX_RES_PACKETIZER];
        iq->res_avail[QTX_RES_PACKETIZER] = 16;
        qtx_req_chain_next(head)->reserved_res[QTX_RES_PACKETIZER] = 17;
        u32 issued = qtx_chan_issue(chan, 1, nullptr);
        EXPECT_EQ(issued, all - 1);
        EXPECT_EQ(iq->ordered_barrier, 1);
        EXPECT_EQ(iq->ordered_barrier_groomer, 1);
        iq->res_avail[QTX_RES_PACKETIZER] = packetizer;
        iq->res_awaited = 0;
        // No host chain is in progress: a host head insert goes before the host's other work.
        pellark_request *plain = single(chan, QTX_REQ_ERASE);
        pellark_request *insert = single(chan, QTX_REQ_ERASE, QTX_REQF_HEAD_INSERT);
        plain->leb = 4;
        insert->leb = 5;
        submitted(plain);
        submitted(insert);
        EXPECT_EQ(queue_contents(&iq->ordered), (std::vector<pellark_request *>{insert, plain}));

        for (int i = 0; i < 5; i++) {
            set_sw(chan, QTX_SW_NEEDS_ISSUE);
            issued += qtx_chan_issue(chan, 1, nullptr);
        }
        EXPECT_EQ(issued, all + 2);
        EXPECT_EQ(qtx_sched_inflight_ordered(chan), all + 2);
        EXPECT_EQ(iq->ordered_barrier, 0);
        EXPECT_EQ(iq->ordered_barrier_groomer, 0);
        EXPECT_EQ(iq->groomer_ordered.count, 0u);
        EXPECT_EQ(iq->ordered.count, 0u);
        b.finish();
        EXPECT_EQ(g_callbacks.load(), k.host ? 2 : 1);
        g_callbacks = 0;
    }
}

// Each request is filed in its ring with the counter windows its commands consumed; what moved no
// hardware counter, or failed, is for completion to find done at once.
TEST_F(IssueTest, APassFilesEachRequestWithItsWindows) {
    struct Case {
        const char *name;
        i32 type;
        u32 format;
        bool ordered;           // the ordered ring, else the in-flight ring
        bool needs_completion;
        int status;
    } cases[] = {
        {"erase", QTX_REQ_ERASE, QTX_FMT_NONE, true, false, 0},
        {"barrier", QTX_REQ_BARRIER, QTX_FMT_NONE, true, true, 0},
        {"append with no append point", QTX_REQ_APPEND, QTX_FMT_RAW, true, true, -ENOSPC},
        {"read of zeros", QTX_REQ_READ, QTX_FMT_ZEROS, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoardPipe b;
        nexora_channel *chan = b.chan();
        qtx_issue_queues *iq = b.queues();
        pellark_request *r = c.type == QTX_REQ_READ ? b.read(1, 0, 4096) : single(chan, c.type);
        r->leb = 1;
        if (c.type != QTX_REQ_READ) r->length = 512;
        r->data_format = c.format;
        u32 issued[QTX_MAX_BANKS];
        for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++) issued[bank] = chan->nand.bank[bank].issued;
        const u32 depkt = chan->xfer.depkt_cmd;
        submitted(r);
        clear_sw(chan, QTX_SW_NEEDS_COMPLETION);
        EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
        EXPECT_EQ(qtx_sched_inflight_ordered(chan), c.ordered ? 1u : 0u);
        EXPECT_EQ(qtx_sched_inflight_reads(chan), c.ordered ? 0u : 1u);
        EXPECT_EQ(c.ordered ? b.in()->ordered[0] : b.in()->reads[0], r);
        EXPECT_EQ(has_sw(chan, QTX_SW_NEEDS_COMPLETION), c.needs_completion);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->flags & QTX_REQF_ISSUED);
        EXPECT_EQ(r->res_state, 2u);
        EXPECT_EQ(iq->queued, 0u);
        EXPECT_FALSE(has_sw(chan, QTX_SW_ISSUING_APPEND));
        for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++) {
            EXPECT_EQ(r->bank_first[bank], issued[bank]);
            EXPECT_EQ(r->bank_end[bank], c.type == QTX_REQ_ERASE ? issued[bank] + 1 : issued[bank]);
        }
        EXPECT_EQ(r->win_depacketizer.first, depkt);
        EXPECT_EQ(r->win_depacketizer.end, chan->xfer.depkt_cmd);
        EXPECT_EQ(c.format == QTX_FMT_ZEROS, chan->xfer.depkt_cmd != depkt);
        // What it reserved beyond its use is available again; its use stays held.
        for (u32 t = 0; t < QTX_RES_TYPES; t++) {
            EXPECT_EQ(r->reserved_res[t], r->used_res[t]) << t;
            EXPECT_EQ(iq->res_avail[t], iq->res_max[t] - r->used_res[t]) << t;
        }
        EXPECT_EQ(b.in()->issued, 1u);
        b.finish();
    }
}

// One doorbell write per pass covers every entry its requests queued; across the ring's end it
// takes two writes whose sum is the new entries x 8.
TEST_F(IssueTest, APassRingsTheDoorbellOnceForAllItsEntriesAndTwiceAcrossTheRingsEnd) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    qtx_chan_rings *rings = chan->rings;
    u32 before = rings->producer;
    for (u16 leb : {1, 2, 3}) submitted(erase_with_callback(chan, leb));
    ASSERT_EQ(qtx_chan_issue(chan, 1, nullptr), 3u);
    u32 entries = rings->producer - before;
    EXPECT_EQ(entries, 3u * 8 * 5);  // per bank: three row cycles, the mask and the command
    EXPECT_EQ(b.doorbells(), std::vector<u32>{entries * 8});

    // Up to ten entries short of the ring's end, with writes the controller runs as they are.
    nexora_spin_lock_irqsave(&b.queues()->issue_lock);
    while (rings->producer != QTX_CMD_RING_ENTRIES - 10) qtx_cmd_ring_queue(chan, chan->regs->nand, 0x1000, 0);
    qtx_cmd_ring_doorbell(chan);
    nexora_spin_unlock_irqrestore(&b.queues()->issue_lock);
    b.model().trace_clear();
    before = rings->producer;
    submitted(erase_with_callback(chan, 4));
    ASSERT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
    entries = (rings->producer - before) & (QTX_CMD_RING_ENTRIES - 1);
    ASSERT_LT(rings->producer, before);
    std::vector<u32> rung = b.doorbells();
    ASSERT_EQ(rung.size(), 2u);
    EXPECT_EQ(rung[0], 10u * 8);
    EXPECT_EQ(rung[0] + rung[1], entries * 8);
    EXPECT_EQ(rings->posted, rings->producer);
    EXPECT_EQ(b.model().fetch_index(0), rings->producer);
    // A pass that queues nothing rings nothing.
    b.model().trace_clear();
    set_sw(chan, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_TRUE(b.doorbells().empty());
    b.finish();
    EXPECT_EQ(g_callbacks.load(), 4);
}

// A read of data still in the open page waits on the flush queue and asks for a sync; a read of
// another LEB goes on. The page is padded and programmed once no append chain is half issued, and
// the read goes to the controller after the program.
TEST_F(IssueTest, AReadOfTheOpenPageWaitsForItsProgram) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    qtx_issue_queues *iq = b.queues();
    pellark_request *prog = single(chan, QTX_REQ_PAGE_PROGRAM);
    prog->leb = 2;
    prog->length = 4096;
    prog->data_format = QTX_FMT_ZEROS;
    submitted(prog);
    ASSERT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
    ASSERT_TRUE(qtx_flush_has_open(chan));

    set_sw(chan, QTX_SW_ISSUING_APPEND);
    clear_sw(chan, QTX_SW_NEEDS_SYNC);
    pellark_request *waits = submitted(b.read(2, 1024));
    pellark_request *other = submitted(b.read(3, 1024));
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
    EXPECT_EQ(queue_contents(&iq->flush), std::vector<pellark_request *>{waits});
    EXPECT_EQ(waits->sync_mode, 2u);
    EXPECT_EQ(waits->res_state, 0u);
    EXPECT_FALSE(waits->flags & QTX_REQF_ISSUED);
    EXPECT_TRUE(has_sw(chan, QTX_SW_NEEDS_SYNC));
    EXPECT_TRUE(qtx_flush_has_open(chan));
    EXPECT_EQ(qtx_sched_inflight_reads(chan), 1u);
    EXPECT_EQ(b.in()->reads[0], other);
    EXPECT_EQ(iq->queued, 0u);
    EXPECT_EQ(iq->res_returned[QTX_RES_DMA_READ], 1u);

    // The chain is done: the next pass pads the page, programs it and releases the read.
    clear_sw(chan, QTX_SW_ISSUING_APPEND);
    b.model().trace_clear();
    set_sw(chan, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_FALSE(has_sw(chan, QTX_SW_NEEDS_SYNC));
    EXPECT_FALSE(qtx_flush_has_open(chan));
    EXPECT_EQ(waits->queue, &iq->host_read[waits->bank]);
    EXPECT_TRUE(has_sw(chan, QTX_SW_NEEDS_ISSUE));
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
    EXPECT_EQ(qtx_sched_inflight_reads(chan), 2u);
    int marker = -1, read_cmd = -1, i = 0;
    for (auto &e : b.model().trace()) {
        if (e.op != trace_entry::ring) continue;
        if (e.reg == QTX_NAND_PROGRAM_MARK && marker < 0) marker = i;
        if (e.reg == QTX_NAND_BANK_CMD && marker >= 0 && read_cmd < 0) read_cmd = i;
        i++;
    }
    EXPECT_GE(marker, 0);
    EXPECT_GT(read_cmd, marker);
    b.finish();
}

// The whole path of a read right behind the write it needs: the write's page is still open, so
// the read waits; the next pass pads and programs the page and releases the read, which the
// controller runs after the program and which brings the written bytes back.
TEST_F(IssueTest, AReadRightAfterAWriteWaitsForTheProgramAndReturnsTheWrittenData) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    pellark_request *prog = single(chan, QTX_REQ_PAGE_PROGRAM);
    prog->leb = 2;
    prog->length = 4096;
    prog->data_format = QTX_FMT_RAW;
    std::vector<u8> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13 + 7);
    void *src = kqtx_vmalloc(data.size());
    std::memcpy(src, data.data(), data.size());
    ASSERT_EQ(qtx_sgl_map_buffer(chan, &prog->sgl, src, static_cast<u32>(data.size())), 0);
    submitted(prog);
    ASSERT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
    ASSERT_TRUE(qtx_flush_has_open(chan));

    pellark_request *rd = raw_read(chan, 2, 1024, 2048, 0);
    void *dst = kqtx_vmalloc(2048);
    std::memset(dst, 0, 2048);
    ASSERT_EQ(qtx_sgl_map_buffer(chan, &rd->sgl, dst, 2048), 0);
    submitted(rd);
    // The pass parks the read behind the open page and, with nothing else partly issued, pads
    // and programs that page at its end, which lets the read go again; the next pass issues it.
    // The model runs what each doorbell gives it: the program, then the read.
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_FALSE(qtx_flush_has_open(chan));
    EXPECT_FALSE(rd->flags & QTX_REQF_ISSUED);
    EXPECT_EQ(rd->queue, &chan->issue->host_read[rd->bank]);
    set_sw(chan, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 1u);
    ASSERT_TRUE(rd->flags & QTX_REQF_ISSUED);
    EXPECT_EQ(std::memcmp(dst, data.data() + 1024, 2048), 0);
    b.finish();
    kqtx_vfree(src, data.size());
    kqtx_vfree(dst, 2048);
}

struct HoldCase {
    const char *name;
    i32 credit;
    int inflight;   // host erases issued before
    int held;       // passes the groomer's erase waits (-1: it keeps waiting)
};

// Groomer work alone waits while the host's work is in flight: for a small credit up to four
// passes while anything is in flight, for a large one while much is in flight.
TEST_F(IssueTest, GroomerWorkWaitsForTheHostsWorkInFlight) {
    const HoldCase cases[] = {
        {"small credit, one in flight", -500, 1, 4},
        {"small credit, nothing in flight", -500, 0, 0},
        {"large credit, one in flight", -5000, 1, 0},
        {"large credit, eleven in flight", -5000, 11, -1},
        {"groomer priority", 500, 1, 0},
    };
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(c.name);
        BoardPipe b(16);
        nexora_channel *chan = b.chan();
        chan->client_ops = &kClient;
        g_credit = c.credit;
        for (int i = 0; i < c.inflight; i++) {
            pellark_request *e = single(chan, QTX_REQ_ERASE);
            e->leb = 1;
            submitted(e);
        }
        ASSERT_EQ(qtx_chan_issue(chan, 1, nullptr), (u32)c.inflight);
        pellark_request *g = single(chan, QTX_REQ_ERASE, QTX_REQF_GROOMER);
        g->leb = 2;
        submitted(g);
        g_issued.clear();
        int passes = 0;
        const int limit = c.held < 0 ? 8 : c.held + 1;
        while (passes < limit && g->queue) {
            __atomic_store_n(&b.queues()->reissue_wanted, 0, __ATOMIC_SEQ_CST);
            qtx_chan_issue(chan, 1, nullptr);
            passes++;
            if (g->queue) {
                EXPECT_EQ(b.queues()->reissue_wanted, 1);
            }
        }
        if (c.held < 0) {
            EXPECT_NE(g->queue, nullptr);
            EXPECT_EQ(b.in()->groomer_holdoffs, 8u);
        } else {
            EXPECT_EQ(g->queue, nullptr);
            EXPECT_EQ(passes, c.held + 1);
            EXPECT_EQ(b.in()->groomer_holdoffs, (u64)c.held);
            ASSERT_EQ(g_issued.size(), 1u);
            EXPECT_EQ(g_issued[0].first, g);
            EXPECT_EQ(g_issued[0].second, 0);
        }
        chan->client_ops = nullptr;
        b.finish();
    }
}

// The new scheduler leaves the other banks' reads queued for up to five passes while few parts
// wait and every bank is busy, and longer while the queue grows; the next bank's own read goes.
TEST_F(IssueTest, TheNewSchedulerHoldsOtherBanksReadsWhileEveryBankIsBusy) {
    struct Case {
        const char *name;
        int new_sched;
        u32 bank;
        bool grow;  // a second read arrives after the fifth pass
        int held;
    } cases[] = {
        {"another bank", 1, 3, false, 5},
        {"another bank, the queue growing", 1, 3, true, 6},
        {"the next bank", 1, 1, false, 0},
        {"the old scheduler", 0, 3, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use_new_io_sched = c.new_sched;
        BoardPipe b;
        nexora_channel *chan = b.chan();
        for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++) b.in()->bank_inflight[bank] = 1;
        pellark_request *r = submitted(b.read(1, c.bank * chan->geom.page_size));
        ASSERT_EQ(r->bank, c.bank);
        int passes = 0;
        while (r->queue && passes < 10) {
            qtx_chan_issue(chan, 1, nullptr);
            passes++;
            if (c.grow && passes == 5) submitted(b.read(1, c.bank * chan->geom.page_size + 1024));
        }
        EXPECT_EQ(r->queue, nullptr);
        EXPECT_EQ(passes, c.held + 1);
        EXPECT_GE(b.in()->new_holdoffs, (u64)c.held);
        b.finish();
    }
}

// The hold-off is weighed before the other banks are scanned, read or no read: a pass while every
// bank is busy counts a hold-off and asks for another pass, a pass with a bank idle ends the run.
TEST_F(IssueTest, TheNewSchedulersHoldOffIsWeighedBeforeTheScan) {
    struct Case {
        const char *name;
        u32 idle_bank;  // QTX_MAX_BANKS: none
        u32 run_before;
        u32 run_after;
        bool reissue;
    } cases[] = {
        {"every bank busy", QTX_MAX_BANKS, 2, 3, true},
        {"a bank idle", 5, 3, 0, false},
    };
    use_new_io_sched = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoardPipe b;
        nexora_channel *chan = b.chan();
        for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++) b.in()->bank_inflight[bank] = bank == c.idle_bank ? 0 : 1;
        b.in()->new_holdoff = c.run_before;
        const u64 holdoffs = b.in()->new_holdoffs;
        set_sw(chan, QTX_SW_NEEDS_ISSUE);
        EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
        EXPECT_EQ(b.in()->new_holdoff, c.run_after);
        EXPECT_EQ(b.in()->new_holdoffs, holdoffs + (c.reissue ? 1 : 0));
        EXPECT_EQ(b.queues()->reissue_wanted, c.reissue ? 1 : 0);
        b.finish();
    }
}

// Merged reads go to the controller as one read: the head and each member take their own slots
// of the in-flight ring, in order, and the bank counts one read in flight for each.
TEST_F(IssueTest, APassIssuesAMergedReadAsOneControllerRead) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    std::vector<pellark_request *> reads;
    std::vector<void *> bufs;
    for (u32 i = 0; i < 4; i++) {
        pellark_request *r = packet_read(chan, 2, i * kSpan, 100 + 4 * i);
        void *buf = kqtx_vmalloc(r->length);
        bufs.push_back(buf);
        ASSERT_EQ(qtx_sgl_map_buffer(chan, &r->sgl, buf, r->length), 0);
        reads.push_back(submitted(r));
    }
    const u32 banks_before = chan->nand.bank[0].issued;
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 4u);
    ASSERT_EQ(qtx_sched_inflight_reads(chan), 4u);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(b.in()->reads[i], reads[i]);
    EXPECT_EQ(merge_chain(reads[0]), reads);
    EXPECT_EQ(b.in()->merges, 3u);
    EXPECT_EQ(b.in()->bank_inflight[0], 1u);
    EXPECT_EQ(b.in()->single_bank, 1u);
    // One NAND read of bank 0 for the four.
    EXPECT_EQ(chan->nand.bank[0].issued, banks_before + 1);
    for (pellark_request *r : reads) EXPECT_TRUE(r->flags & QTX_REQF_ISSUED);
    EXPECT_EQ(b.in()->read_bytes_issued, 4u * reads[0]->length);
    b.finish();
    for (size_t i = 0; i < bufs.size(); i++) kqtx_vfree(bufs[i], reads[0]->length);
}

// A full in-flight ring takes no more work: the pass waits for completion to reap.
TEST_F(IssueTest, AFullInFlightRingHoldsThePassBack) {
    Sched s(4);
    nexora_channel *chan = s.get();
    pellark_request *r = submitted(raw_read(chan, 1, 0));
    s.in()->read_producer = QTX_INFLIGHT_SLOTS - QTX_COALESCE_MAX - 1;
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 0u);
    EXPECT_EQ(r->queue, &s.queues()->host_read[0]);
    EXPECT_EQ(s.queues()->reissue_wanted, 1);
    EXPECT_EQ(r->res_state, 0u);
    s.in()->read_producer = 0;
    Completer(chan).drain();
}

// With QoS and no QoS work waiting, the groomer read slot serves the host's reads first.
TEST_F(IssueTest, WithQosTheGroomerReadSlotServesHostReadsFirst) {
    Sched s(4);
    nexora_channel *chan = s.get();
    chan->qos_enable = 1;
    pellark_request *host = submitted(raw_read(chan, 1, 0));
    pellark_request *groomer = submitted(raw_read(chan, 1, 0, 512, QTX_REQF_GROOMER));
    const u32 state = QTX_SCHED_READ | QTX_SCHED_GROOMER_READ | QTX_SCHED_GROOMER_PRIORITY;
    ASSERT_EQ(qtx_io_sched_table[state], qtx_sched_groomer_read);
    EXPECT_EQ(pick(chan, qtx_sched_groomer_read, state, heads(chan, 100)), host);
    EXPECT_EQ(pick(chan, qtx_sched_groomer_read, state & ~QTX_SCHED_READ, heads(chan, 100)), groomer);
    qtx_request_put(host);
    qtx_request_put(groomer);
    // QoS work waiting: the groomer's read goes.
    submitted(raw_read(chan, 1, 0, 512, QTX_REQF_QOS));
    pellark_request *g2 = submitted(raw_read(chan, 1, 0, 512, QTX_REQF_GROOMER));
    ASSERT_EQ(s.queues()->qos_queued, 1u);
    EXPECT_EQ(pick(chan, qtx_sched_groomer_read, state, heads(chan, 100)), g2);
    qtx_request_put(g2);
    Completer(chan).drain();
}

// A chain parked by an issue hold waits by its head alone; on a bad channel all its parts fail,
// so that it completes.
TEST_F(IssueTest, ABadChannelFailsEveryPartOfAHeldChain) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    qtx_req_hold_issue(chan);
    pellark_request *head = nullptr;
    for (int i = 0; i < 3; i++) qtx_request_get_chain(chan, 0, &head)->type = QTX_REQ_ERASE;
    head->callback = count_callback;
    ASSERT_EQ(qtx_req_submit_deferred(head), 0);
    ASSERT_EQ(b.queues()->hold.count, 1u);
    go_bad(chan);
    hostctl::log_clear();
    EXPECT_EQ(qtx_chan_issue(chan, 1, nullptr), 3u);
    EXPECT_EQ(qtxtest::log_matching("<6>qtxinf zpn0: failed 3 requests from bad state").size(), 1u);
    Completer done(chan);
    EXPECT_EQ(done.drain(), 3);
    EXPECT_EQ(g_callbacks.load(), 1);
    qtx_req_release_hold(chan);
}

}  // namespace
