// The in-flight table: how a capacity is cut into buckets (at least one, at least a block wide),
// the overlap query's clipped length and offset against ranges in one bucket, reaching back from
// the previous one, past the last bucket, on the large list and at the end of the block space,
// removals that must leave the table alone; then writes and chains submitted through a channel
// on the model board, in the table from before their submission until their completion removes
// them; last, threads entering, removing and querying ranges at once.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "board_channel.h"
#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/lebio.h"
#include "store/log/inflight.h"
#include "support/kthread.h"

namespace {

using namespace chanboard;
using qtxtest::KThread;
using qtxtest::until;

// The smallest device whose table has every bucket: 4096 buckets of 8188 blocks.
constexpr u64 kWidest = 8188ull * 4096;
constexpr u64 kNone = ~0ull;

struct hit {
    u64 length;
    u64 offset;  // kNone when nothing overlaps
    bool operator==(const hit &o) const { return length == o.length && offset == o.offset; }
};
std::ostream &operator<<(std::ostream &os, const hit &h) {
    return os << "{length " << h.length << ", offset " << (h.offset == kNone ? -1 : (long long)h.offset) << "}";
}

hit query(qtx_inflight *t, u64 first, u64 count) {
    u64 offset = kNone;
    const u64 length = qtx_inflight_find_overlap(t, first, count, &offset);
    return {length, length ? offset : kNone};
}

class InflightTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        qtx_inflight_destroy(&t_);
        BoardChannelTest::TearDown();
    }
    void build(u64 capacity) { ASSERT_EQ(qtx_inflight_init(&t_, capacity), 0); }
    qtx_inflight_entry *enter(u64 first, u64 count) {
        entries_.push_back(std::make_unique<qtx_inflight_entry>());
        qtx_inflight_entry *e = entries_.back().get();
        qtx_inflight_entry_set(e, first, count);
        qtx_inflight_insert(&t_, e);
        return e;
    }
    hit find(u64 first, u64 count) { return query(&t_, first, count); }
    u32 large() { return __atomic_load_n(&t_.large_count, __ATOMIC_SEQ_CST); }

    qtx_inflight t_{};
    std::vector<std::unique_ptr<qtx_inflight_entry>> entries_;
};

// ---- buckets ----

TEST_F(InflightTest, ACapacityGivesUpTo4096BucketsOfAtLeast8188BlocksAndAnyDeviceAtLeastOneBlockWide) {
    struct Case {
        u64 capacity;
        u32 buckets;
        u64 width;
    } cases[] = {
        {1ull << 48, 4096, 1ull << 36},
        {kWidest, 4096, 8188},
        {kWidest - 1, 2048, (kWidest - 1) / 2048},
        {8188ull * 2, 2, 8188},
        {8188ull * 2 - 1, 1, 8188ull * 2 - 1},
        {8188, 1, 8188},
        {100, 1, 100},
        {1, 1, 1},
        {0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        qtx_inflight t{};
        ASSERT_EQ(qtx_inflight_init(&t, c.capacity), 0);
        EXPECT_EQ(t.nbuckets, c.buckets);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.large_count, 0u);
        // Ranges anywhere, past the capacity too, are kept and found.
        qtx_inflight_entry at_start, inside, beyond;
        qtx_inflight_entry_set(&at_start, 0, 3);
        qtx_inflight_entry_set(&inside, c.capacity / 2 + 10, 7);
        qtx_inflight_entry_set(&beyond, c.capacity + 1000000, 2);
        for (qtx_inflight_entry *e : {&at_start, &inside, &beyond}) qtx_inflight_insert(&t, e);
        EXPECT_EQ(query(&t, 0, 1), (hit{1, 0}));
        EXPECT_EQ(query(&t, c.capacity / 2 + 12, 100), (hit{5, 0}));
        EXPECT_EQ(query(&t, c.capacity + 999990, 20), (hit{2, 10}));
        for (qtx_inflight_entry *e : {&at_start, &inside, &beyond}) qtx_inflight_remove(&t, e);
        EXPECT_EQ(query(&t, 0, kNone), (hit{0, kNone}));
        qtx_inflight_destroy(&t);
        EXPECT_EQ(t.buckets, nullptr);
        qtx_inflight_destroy(&t);  // a second destroy finds nothing to free
    }
}

// ---- the overlap query ----

TEST_F(InflightTest, AQueryGetsTheFirstOverlappingRangeClippedToItWithWhereTheOverlapBegins) {
    build(kWidest);
    enter(1000, 100);
    enter(1020, 10);   // inside the first: the lower start counts
    enter(3000, 50);
    enter(3000, 80);   // the same start: the longer counts
    enter(8188 - 2000, 2048);  // the longest a bucket holds, reaching into the next bucket
    enter(1ull << 40, 10);     // far past the capacity: the last bucket
    enter(kNone - 10, 10);     // up to the end of the block space
    struct Case {
        const char *what;
        u64 first, count;
        hit want;
    } cases[] = {
        {"a query inside a write", 1050, 10, {10, 0}},
        {"a query around a write", 900, 300, {100, 100}},
        {"a write starting inside the query and running past it", 950, 100, {50, 50}},
        {"the write's last block", 1099, 5, {1, 0}},
        {"the block after the write", 1100, 10, {0, kNone}},
        {"the blocks just before the write", 990, 10, {0, kNone}},
        {"two overlapping writes: the lower start", 1025, 20, {20, 0}},
        {"two writes of one start: the longer", 3040, 100, {40, 0}},
        {"a write of the previous bucket reaching in", 8188, 10, {10, 0}},
        {"the block after that write", 8188 + 48, 5, {0, kNone}},
        {"past the last bucket", (1ull << 40) - 5, 100, {10, 5}},
        {"a query running past the end of the block space", kNone - 5, 100, {5, 0}},
        {"a query of no blocks", 1000, 0, {0, kNone}},
    };
    for (const Case &c : cases) EXPECT_EQ(find(c.first, c.count), c.want) << c.what;
}

TEST_F(InflightTest, ALongWriteIsFoundThroughTheLargeListFromAnywhereInsideIt) {
    build(kWidest);
    qtx_inflight_entry *w = enter(100000, 5000);
    EXPECT_EQ(large(), 1u);
    struct Case {
        u64 first, count;
        hit want;
    } cases[] = {
        {100000, 1, {1, 0}},       {102500, 10, {10, 0}},        {104999, 10, {1, 0}},
        {105000, 10, {0, kNone}},  {99000, 2000, {1000, 1000}},  {90000, 20000, {5000, 10000}},
        {99999, 1, {0, kNone}},    {0, kNone, {5000, 100000}},
    };
    for (const Case &c : cases) EXPECT_EQ(find(c.first, c.count), c.want) << c.first << "+" << c.count;
    qtx_inflight_remove(&t_, w);
    EXPECT_EQ(large(), 0u);
    EXPECT_EQ(find(102500, 10), (hit{0, kNone}));
}

// A long write found on the large list first must not hide a write that starts lower in a bucket
// the query reaches only later.
TEST_F(InflightTest, ALongWriteStartingFurtherOnDoesNotHideAnEarlierWriteOfALaterBucket) {
    build(kWidest);
    enter(20000, 5000);                      // bucket 2's blocks, on the large list
    qtx_inflight_entry *early = enter(17000, 10);  // bucket 2
    EXPECT_EQ(find(8188, 30000), (hit{10, 17000 - 8188}));
    qtx_inflight_remove(&t_, early);
    EXPECT_EQ(find(8188, 30000), (hit{5000, 20000 - 8188}));
}

TEST_F(InflightTest, RemovingARangeOfNoBlocksOrOneNotInTheTableLeavesTheTableAlone) {
    build(kWidest);
    qtx_inflight_entry *small = enter(5000, 8);
    qtx_inflight_entry *big1 = enter(50000, 3000);
    qtx_inflight_entry *big2 = enter(60000, 3000);

    // A range of no blocks is never entered, and its removal touches not even its link.
    qtx_inflight_entry none;
    qtx_inflight_entry_set(&none, 5000, 0);
    qtx_inflight_insert(&t_, &none);
    EXPECT_TRUE(qtx_req_list_empty(&none.link));
    qtx_req_list poison{reinterpret_cast<qtx_req_list *>(0x10), reinterpret_cast<qtx_req_list *>(0x20)};
    none.link = poison;
    qtx_inflight_remove(&t_, &none);
    qtx_inflight_remove_entry(&t_, &none);
    EXPECT_EQ(none.link.next, poison.next);
    EXPECT_EQ(none.link.prev, poison.prev);

    // A range removed twice, or never entered, counts nothing down.
    qtx_inflight_remove(&t_, big1);
    qtx_inflight_remove(&t_, big1);
    qtx_inflight_entry stray;
    qtx_inflight_entry_set(&stray, 70000, 4000);
    qtx_inflight_remove(&t_, &stray);
    EXPECT_EQ(large(), 1u);
    qtx_inflight_remove(&t_, small);
    qtx_inflight_remove(&t_, small);

    EXPECT_EQ(find(5000, 8), (hit{0, kNone}));
    EXPECT_EQ(find(50000, 10), (hit{0, kNone}));
    EXPECT_EQ(find(61000, 10), (hit{10, 0}));
    qtx_inflight_remove(&t_, big2);
    EXPECT_EQ(large(), 0u);
    EXPECT_EQ(find(0, kNone), (hit{0, kNone}));
}

// ---- entering and submitting through a channel on the model board ----

constexpr u32 kSector = 512;
constexpr u32 kPacket = kSector + 8;
constexpr u32 kHeaderBytes = 512;
constexpr u8 kDataType = 0x90;
constexpr u16 kFirstLeb = 1;
constexpr u16 kLebs = 2;

std::atomic<u16> g_next_leb{kFirstLeb};
int open_append_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes) {
    const u16 l = g_next_leb++;
    if (l >= kFirstLeb + kLebs) return -ENOSPC;
    *leb = l;
    std::memset(header, 0, kHeaderBytes);
    *header_bytes = kHeaderBytes;
    return qtx_eb_header_encode(chan, header, l);
}
const qtx_client_ops kClient = [] {
    qtx_client_ops ops{};
    ops.open_append_leb = open_append_leb;
    return ops;
}();

// The LEB-level validators, the append's first looking at the table when it meets the watched
// write: what the channel's submission found there.
qtx_inflight *g_table = nullptr;
std::pair<u64, u64> g_watched;
std::vector<hit> g_at_validation;
int validate_append(nexora_channel *chan, pellark_request *r) {
    if (g_table && r->packet_addr == g_watched.first)
        g_at_validation.push_back(query(g_table, g_watched.first, g_watched.second));
    return qtx_lebio_ops[QTX_REQ_APPEND](chan, r);
}
const std::array<qtx_lebio_fn, QTX_REQ_TYPES> kWatchingValidators = [] {
    std::array<qtx_lebio_fn, QTX_REQ_TYPES> ops{};
    for (u32 t = 0; t < QTX_REQ_TYPES; t++) ops[t] = qtx_lebio_ops[t];
    ops[QTX_REQ_APPEND] = validate_append;
    return ops;
}();

// What a completion saw of the table before it removed its ranges.
struct done_state {
    qtx_inflight *table = nullptr;
    qtx_inflight_entry *entry = nullptr;  // the range of a request on its own
    std::vector<std::pair<u64, u64>> ranges;  // the ranges expected in the table
    std::vector<hit> seen;
    std::atomic<int> done{0};
    int status = 1;
};

void one_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *d = static_cast<done_state *>(head->cb_arg);
    for (auto &r : d->ranges) d->seen.push_back(query(d->table, r.first, r.second));
    qtx_inflight_remove_entry(d->table, d->entry);
    d->status = head->status;
    d->done = 1;
}

void chain_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *d = static_cast<done_state *>(head->cb_arg);
    for (auto &r : d->ranges) d->seen.push_back(query(d->table, r.first, r.second));
    qtx_inflight_remove_chain(d->table, head);
    d->status = head->status;
    d->done = 1;
}

class InflightChannelTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        pellark_load_eb_map = 0;
        g_next_leb = kFirstLeb;
        g_table = nullptr;
        g_at_validation.clear();
        ASSERT_EQ(qtx_inflight_init(&t_, 1ull << 20), 0);
    }
    void TearDown() override {
        if (b_) b_->finish();
        b_.reset();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        qtx_inflight_destroy(&t_);
        BoardChannelTest::TearDown();
    }

    // A running channel with the LEB-level validators and an open append LEB.
    nexora_channel *start() {
        b_ = std::make_unique<BoardChannel>();
        EXPECT_EQ(b_->init(), 0);
        nexora_channel *c = b_->chan();
        c->issue->lebio_ops = kWatchingValidators.data();
        c->geom.block_num_pages = 8;
        for (u32 l = 0; l < c->geom.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
        c->client_ops = &kClient;
        qtx_append_state &a = c->append;
        a.data_start = kHeaderBytes;
        a.footer_bytes = 4096;
        a.sector_size = kSector;
        a.packet_size = kPacket;
        a.footer_mode = QTX_FOOTER_MODE_ALL;
        EXPECT_EQ(qtx_adapter_start_worker(c), 0);
        for (u16 l = kFirstLeb; l < kFirstLeb + kLebs; l++)
            EXPECT_EQ(sync([&] { return qtx_ll_erase_leb(c, l, nullptr, 0); }), 0);
        u16 opened = 0;
        EXPECT_EQ(sync([&] { return qtx_ll_advance_append_point(c, &geom_, QTX_LEB_NONE, &opened); }), 0);
        EXPECT_EQ(opened, kFirstLeb);
        return c;
    }
    template <class F>
    int sync(F f) {
        std::atomic<int> rc{1};
        {
            KThread t([&] { rc = f(); }, "qtx-inflight");
        }
        return rc.load();
    }
    // Makes the request an append of `packets` packets from `addr`, with data of its own.
    void packets(pellark_request *r, u32 n, u64 addr) {
        qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
        qtx_ll_request_set_packets(r, &geom_, kDataType, n, addr);
        void *buf = kqtx_vmalloc(r->length);
        std::memset(buf, static_cast<int>(addr), r->length);
        buffers_.push_back({buf, r->length});
        ASSERT_EQ(qtx_sgl_map_buffer(r->channel, &r->sgl, buf, r->length), 0);
    }
    hit find_in(u64 first, u64 count) { return query(&t_, first, count); }
    bool done(done_state &d) {
        qtx_worker_kick(b_->chan());
        return until([&] { return d.done.load() == 1; });
    }

    std::unique_ptr<BoardChannel> b_;
    std::vector<std::pair<void *, size_t>> buffers_;
    qtx_inflight t_{};
    qtx_pkt_geom geom_{0, kSector, kPacket};
};

// A write holds its range from before its submission, here while an issue hold keeps it from
// the queues, until its completion takes it out.
TEST_F(InflightChannelTest, AWriteIsInTheTableBeforeItIsSubmittedAndItsCompletionRemovesIt) {
    nexora_channel *c = start();
    qtx_req_hold_issue(c);
    nexora_ioctx *ctx = qtx_request_get(c, 0);
    ASSERT_NE(ctx, nullptr);
    pellark_request *r = ctx->request;
    packets(r, 4, 5000);
    done_state d;
    d.table = &t_;
    d.entry = qtx_inflight_ioctx_entry(ctx);
    d.ranges = {{5000, 4}};
    qtx_inflight_entry_set(d.entry, 5000, 4);
    r->callback = one_done;
    r->cb_arg = &d;

    g_watched = {5000, 4};
    g_table = &t_;
    ASSERT_EQ(qtx_inflight_insert_one(&t_, r), 0);
    g_table = nullptr;
    EXPECT_EQ(g_at_validation, (std::vector<hit>{{4, 0}})) << "entered before the channel saw the request";
    EXPECT_EQ(c->issue->hold.count, 1u) << "the submission waits for the hold";
    EXPECT_EQ(find_in(5001, 100), (hit{3, 0}));
    EXPECT_EQ(d.done.load(), 0);

    qtx_req_release_hold(c);
    ASSERT_TRUE(done(d));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.seen, (std::vector<hit>{{4, 0}}));
    EXPECT_EQ(find_in(0, kNone), (hit{0, kNone}));
}

// The ranges of a chain like an atomic write's: a write, a long trim carried by an inline note
// and a trim of nothing on a no-op. Each part's entry rides in its own request through the
// channel and is still whole when the chain completes.
TEST_F(InflightChannelTest, AChainEntersTheRangeOfEveryPartAndItsCompletionRemovesThemAll) {
    nexora_channel *c = start();
    pellark_request *head = nullptr;
    pellark_request *write = qtx_request_get_chain(c, 0, &head);
    pellark_request *note = qtx_request_get_chain(c, 0, &head);
    pellark_request *noop = qtx_request_get_chain(c, 0, &head);
    ASSERT_TRUE(write && note && noop);
    packets(write, 2, 7000);
    qtx_inflight_entry_set(qtx_inflight_req_entry(write), 7000, 2);
    std::vector<u8> rec(40, 0x5A);
    rec[0] = 0xA0;
    const u32 low = 100000;
    std::memset(&rec[1], 0, 3);
    std::memcpy(&rec[4], &low, 4);
    qtx_inflight_entry_set(qtx_inflight_req_entry(note), 100000, 5000);
    const qtx_note_ctx log{c, geom_};
    ASSERT_EQ(qtx_ll_prepare_append_inline(note, &log, rec.data(), 40, 0), 0);
    noop->type = QTX_REQ_NOOP;
    qtx_ll_request_set_sync_mode(noop, QTX_SYNC_MODE_KEEP);
    qtx_inflight_entry_set(qtx_inflight_req_entry(noop), 9000, 0);
    for (pellark_request *r : {write, note, noop}) r->flags |= QTX_REQF_KEEP | QTX_REQF_BARRIER;
    done_state d;
    d.table = &t_;
    d.ranges = {{7000, 2}, {100000, 5000}, {9000, 1}};
    head->callback = chain_done;
    head->cb_arg = &d;

    ASSERT_EQ(qtx_inflight_insert_chain(&t_, head), 0);
    ASSERT_TRUE(done(d));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.seen, (std::vector<hit>{{2, 0}, {5000, 0}, {0, kNone}}));
    EXPECT_EQ(find_in(0, kNone), (hit{0, kNone}));
    EXPECT_EQ(t_.large_count, 0u);
    EXPECT_TRUE(b_->model().errors().empty()) << b_->model().errors().front();
    for (pellark_request *r : {write, note}) qtx_sgl_put(&r->sgl, 1);
    qtx_request_put_list(head);
}

// A request the channel refuses at validation completes all the same, with the error, and its
// completion finds its range entered.
TEST_F(InflightChannelTest, ARequestThatFailsValidationCompletesWithItsErrorAndItsRangeIsRemovedThere) {
    nexora_channel *c = start();
    nexora_ioctx *ctx = qtx_request_get(c, 0);
    ASSERT_NE(ctx, nullptr);
    pellark_request *r = ctx->request;
    r->type = QTX_REQ_ERASE;
    r->leb = 0xFFF0;  // no LEB of the channel
    done_state d;
    d.table = &t_;
    d.entry = qtx_inflight_ioctx_entry(ctx);
    d.ranges = {{9000, 16}};
    qtx_inflight_entry_set(d.entry, 9000, 16);
    r->callback = one_done;
    r->cb_arg = &d;
    EXPECT_EQ(qtx_inflight_insert_one(&t_, r), -EINVAL);
    ASSERT_TRUE(done(d));
    EXPECT_EQ(d.status, -EINVAL);
    EXPECT_EQ(d.seen, (std::vector<hit>{{16, 0}}));
    EXPECT_EQ(find_in(0, kNone), (hit{0, kNone}));
}

// What is refused enters nothing and stays with the caller.
TEST_F(InflightChannelTest, ARefusedRequestEntersNothingAndIsNotSubmitted) {
    nexora_channel *c = start();
    pellark_request *head = nullptr;
    pellark_request *r = qtx_request_get_chain(c, 0, &head);
    ASSERT_NE(r, nullptr);
    r->type = QTX_REQ_NOOP;
    qtx_inflight_entry_set(qtx_inflight_req_entry(r), 100, 10);
    EXPECT_EQ(qtx_inflight_insert_one(&t_, r), -EINVAL) << "a request without an I/O context";
    // An inline record reaching into the entry would overwrite the range it carries.
    r->flags |= QTX_REQF_INLINE;
    r->length = QTX_INFLIGHT_INLINE_BYTES + 8;
    EXPECT_EQ(qtx_inflight_insert_chain(&t_, head), -EINVAL);
    EXPECT_EQ(find_in(0, kNone), (hit{0, kNone}));
    EXPECT_EQ(r->flags & QTX_REQF_QUEUED, 0u);
    qtx_request_put(r);

    // A channel without issue queues could never complete what it was given.
    auto bare = std::make_unique<nexora_channel>();
    auto req = std::make_unique<pellark_request>();
    nexora_ioctx ctx{};
    req->channel = bare.get();
    req->ioctx = &ctx;
    qtx_req_list_init(&req->chain);
    qtx_inflight_entry_set(qtx_inflight_ioctx_entry(&ctx), 100, 10);
    qtx_inflight_entry_set(qtx_inflight_req_entry(req.get()), 200, 10);
    EXPECT_EQ(qtx_inflight_insert_one(&t_, req.get()), -EIO);
    EXPECT_EQ(qtx_inflight_insert_chain(&t_, req.get()), -EIO);
    EXPECT_EQ(find_in(0, kNone), (hit{0, kNone}));
}

// ---- threads ----

// Four threads each enter, check and remove ranges of their own stripe of blocks (the stripes
// share buckets, and every tenth range is long), while a fifth queries two ranges that stay in
// the table throughout.
TEST_F(InflightTest, RangesEnteredRemovedAndQueriedByManyThreadsAtOnceAreFoundExactly) {
    build(8188ull * 8);
    constexpr int kThreads = 4;
    constexpr u64 kStripe = 5000;
    constexpr int kRounds = 3000;
    enter(30000, 50);
    enter(40000, 3000);
    std::atomic<int> wrong{0};
    std::atomic<int> running{kThreads};
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int k = 0; k < kThreads; k++) {
            threads.push_back(std::make_unique<KThread>(
                [&, k] {
                    const u64 base = k * kStripe;
                    qtx_inflight_entry e;
                    for (int i = 0; i < kRounds; i++) {
                        const bool longer = i % 10 == 0;
                        const u64 first = base + (longer ? 100 : i % 2000);
                        const u64 count = longer ? 4000 : 1 + i % 1000;
                        qtx_inflight_entry_set(&e, first, count);
                        qtx_inflight_insert(&t_, &e);
                        if (!(query(&t_, base, kStripe) == hit{count, first - base})) wrong++;
                        qtx_inflight_remove(&t_, &e);
                        if (query(&t_, base, kStripe).length) wrong++;
                    }
                    running--;
                },
                "qtx-inflight"));
        }
        threads.push_back(std::make_unique<KThread>(
            [&] {
                while (running.load()) {
                    if (!(query(&t_, 30010, 100) == hit{40, 0})) wrong++;
                    if (!(query(&t_, 39000, 2000) == hit{1000, 1000})) wrong++;
                }
            },
            "qtx-inflight-q"));
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(large(), 1u);
    EXPECT_EQ(find(0, 4 * kStripe), (hit{0, kNone}));
    EXPECT_EQ(find(0, kNone), (hit{50, 30000}));
}

}  // namespace
