// The request pool: its sizes and low-water mark, its refusals, waiting and non-waiting gets,
// chains, reset, names and dumps, the list wrappers, the I/O-context buffer sets, the
// synchronous wait and the destruction of a pool with requests still out.
#include <cstring>

#include "ctl/hostctl.h"
#include "req_fixture.h"

namespace {

using reqtest::KThread;
using reqtest::Pipe;
using reqtest::until;

// Exercises the request pool from creation to destruction, together with the helpers around it:
// names, dumps, buffer lists, buffer sets and the completion wait. Most tests take a ready pool
// from Pipe, whose destructor also fails a test that left a request or context out; those that
// check creation or destruction itself set max_requests and build the channel by hand. There the
// memory statistics must be initialised before the pool and destroyed after it, because the pool
// accounts its memory in them. A plain get takes a request and a context as a pair, a chain get
// takes only a request, and the counts checked throughout follow from that.
class RequestPoolTest : public reqtest::RequestTest {};

// Rounds up to the next 4096 boundary and leaves an aligned address as it is. Up to 4095 bytes are
// skipped, so the caller must allocate about a page more than it uses.
char *page_aligned(void *p) { return reinterpret_cast<char *>(((uintptr_t)p + 4095) & ~(uintptr_t)4095); }

TEST_F(RequestPoolTest, APoolHoldsMaxRequestsAndRemembersItsLowWaterMark) {
    Pipe p(5000);
    qtx_req_pool *pool = p.pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->request_count, 5000u);
    EXPECT_EQ(pool->ioctx_count, 5000u);
    EXPECT_EQ(pool->request_lowest, 5000u);
    // One request with its context is accounted as 2048 + 408 = 2456 bytes; the pool record itself
    // is not in the sum.
    EXPECT_EQ(qtx_memstat_current(&p->mem.memstat), 5000u * (2048 + 408));

    std::vector<nexora_ioctx *> taken;
    for (int i = 0; i < 7; i++) taken.push_back(qtx_request_get(p.get(), 0));
    pellark_request *head = nullptr;
    // Chain parts take no context, so the 7 gets and 3 parts leave 5000 - 10 = 4990 requests but
    // 5000 - 7 = 4993 contexts.
    for (int i = 0; i < 3; i++) ASSERT_NE(qtx_request_get_chain(p.get(), 0, &head), nullptr);
    EXPECT_EQ(pool->request_count, 4990u);
    EXPECT_EQ(pool->ioctx_count, 4993u);
    EXPECT_EQ(pool->request_lowest, 4990u);
    for (nexora_ioctx *c : taken) qtx_request_put(c->request);
    qtx_request_put_list(head);
    EXPECT_EQ(pool->request_count, 5000u);
    EXPECT_EQ(pool->ioctx_count, 5000u);
    // The mark records the lowest level reached and does not rise again when requests come back.
    EXPECT_EQ(pool->request_lowest, 4990u);
}

// Each context's list holds a whole page of the channel, and never fewer than 257 vectors.
TEST_F(RequestPoolTest, ContextListsCoverAPage) {
    // The count is the pages of the channel page, rounded up, plus 2, but at least 257. 16384
    // bytes give 4 + 2 = 6, raised to 257; 4096 * 255 gives exactly 257; one byte more starts
    // another page and gives 258; 300 pages give 302.
    struct {
        u32 page_size;
        u32 vecs;
    } cases[] = {{16384, 257}, {4096 * 255, 257}, {4096 * 255 + 1, 258}, {4096 * 300, 302}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.page_size);
        max_requests = 2;
        chantest::Channel ch;
        ASSERT_EQ(ch.build(chantest::Layout{}), 0);
        // Changed after the build and before the pool is made, since the pool sizes its lists from
        // this value when it is created.
        ch->geom.page_size = c.page_size;
        qtx_memstat_init(&ch->mem.memstat);
        ASSERT_EQ(pellark_initialize_request_allocator(ch.get()), 0);
        EXPECT_EQ(ch->req_pool->page_vecs, c.vecs);
        nexora_ioctx *ctx = qtx_request_get(ch.get(), 0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->sgl->max_entries, c.vecs);
        EXPECT_EQ(ctx->request->sgl, ctx->sgl);
        qtx_request_put(ctx->request);
        qtx_req_pool_destroy(ch.get());
        qtx_memstat_destroy(&ch->mem.memstat);
    }
}

// An empty pool would make every waiting caller sleep for ever, so it is never built.
TEST_F(RequestPoolTest, APoolOfNoRequestsIsRefused) {
    for (int wanted : {0, -3}) {
        SCOPED_TRACE(wanted);
        hostctl::log_clear();
        max_requests = wanted;
        chantest::Channel ch;
        ASSERT_EQ(ch.build(chantest::Layout{}), 0);
        qtx_memstat_init(&ch->mem.memstat);
        EXPECT_EQ(pellark_initialize_request_allocator(ch.get()), -EINVAL);
        EXPECT_EQ(ch->req_pool, nullptr);
        // Without a pool even a waiting get returns at once; nothing could ever wake it.
        EXPECT_EQ(qtx_request_get(ch.get(), QTX_REQ_WAIT), nullptr);
        std::string line = "nexora: zpn0: unable to allocate " + std::to_string(wanted) +
                           " requests. Try using the max_requests module parameter.";
        EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
        EXPECT_EQ(qtx_memstat_current(&ch->mem.memstat), 0u);
        qtx_memstat_destroy(&ch->mem.memstat);
    }
}

// A request that cannot be allocated undoes the pool: the message, -ENOMEM, nothing counted.
TEST_F(RequestPoolTest, AnAllocationFailureUndoesThePool) {
    max_requests = 4;
    chantest::Channel ch;
    ASSERT_EQ(ch.build(chantest::Layout{}), 0);
    qtx_memstat_init(&ch->mem.memstat);
    // The module heap gives the pool record and the first request's view, then refuses.
    hostctl::heap_fail(2, 1);
    EXPECT_EQ(pellark_initialize_request_allocator(ch.get()), -ENOMEM);
    // Ends the refusal before the checks, so that nothing later in the test meets it.
    hostctl::heap_fail(0, 0);
    EXPECT_EQ(ch->req_pool, nullptr);
    EXPECT_EQ(qtxtest::log_matching("nexora: zpn0: unable to allocate 4 requests. Try using the max_requests module "
                                    "parameter.")
                  .size(),
              1u);
    EXPECT_EQ(qtx_memstat_current(&ch->mem.memstat), 0u);
    // The peak keeps the one request that was counted before the failure, which shows that the
    // zero above was reached by undoing and not by never counting.
    EXPECT_EQ(qtx_memstat_peak(&ch->mem.memstat), 2048u + 408u);
    qtx_memstat_destroy(&ch->mem.memstat);
}

TEST_F(RequestPoolTest, ABadChannelGetsNothingEvenWithRequestsFree) {
    Pipe p(4);
    p.set_bad();
    EXPECT_EQ(qtx_request_get(p.get(), 0), nullptr);
    // The wait flag makes no difference on a BAD channel: the get returns empty-handed instead of
    // sleeping.
    EXPECT_EQ(qtx_request_get(p.get(), QTX_REQ_WAIT), nullptr);
    pellark_request *head = nullptr;
    EXPECT_EQ(qtx_request_get_chain(p.get(), QTX_REQ_WAIT, &head), nullptr);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(p.pool()->request_count, 4u);
}

// Without the wait flag a get needs both a context and a request at once.
TEST_F(RequestPoolTest, AGetWithoutWaitingNeedsAContextAndARequest) {
    Pipe p(2);
    nexora_ioctx *a = qtx_request_get(p.get(), 0);
    nexora_ioctx *b = qtx_request_get(p.get(), 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(qtx_request_get(p.get(), 0), nullptr);
    // Give the requests back but keep the contexts: requests are free, contexts are not.
    for (nexora_ioctx *c : {a, b}) {
        pellark_request *r = c->request;
        // Putting a request also returns the context linked to it. Cutting the link in both
        // directions first keeps the context out while the request goes back.
        r->ioctx = nullptr;
        c->request = nullptr;
        qtx_request_put(r);
    }
    EXPECT_EQ(p.pool()->request_count, 2u);
    // Two requests are free but no context is. The failed get must not keep a request either, or
    // the counts would be short when Pipe checks them at the end.
    EXPECT_EQ(qtx_request_get(p.get(), 0), nullptr);
    pellark_request *head = nullptr;
    // A chain part needs no context, so this succeeds where the plain get above did not.
    EXPECT_NE(qtx_request_get_chain(p.get(), 0, &head), nullptr);
    qtx_request_put(head);
    // A context cut from its request has to be returned by its own call.
    qtx_request_put_ioctx(a);
    qtx_request_put_ioctx(b);
    EXPECT_EQ(p.pool()->ioctx_count, 2u);
    nexora_ioctx *c = qtx_request_get(p.get(), 0);
    ASSERT_NE(c, nullptr);
    qtx_request_put(c->request);
}

TEST_F(RequestPoolTest, AWaitingGetSleepsUntilARequestComesBack) {
    Pipe p(1);
    nexora_ioctx *held = qtx_request_get(p.get(), 0);
    ASSERT_NE(held, nullptr);
    std::atomic<nexora_ioctx *> got{nullptr};
    std::atomic<bool> asking{false};
    {
        KThread waiter([&] {
            asking = true;
            got = qtx_request_get(p.get(), QTX_REQ_WAIT);
        });
        // The flag shows that the getter found the pool empty and is registered as waiting; only
        // then is the held request returned, so that the put has a sleeper to wake.
        ASSERT_TRUE(until(
            [&] { return asking && (__atomic_load_n(&p->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_REQUEST_WAITER); }));
        EXPECT_EQ(got.load(), nullptr);
        qtx_request_put(held->request);
    }
    // Read after the block, whose end waits for the thread, so the getter has finished and its
    // result is settled.
    ASSERT_NE(got.load(), nullptr);
    // The last waiter has been served, so the flag must be down again.
    EXPECT_EQ(__atomic_load_n(&p->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_REQUEST_WAITER, 0u);
    EXPECT_EQ(got.load()->request->outstanding, 1u);
    qtx_request_put(got.load()->request);
}

TEST_F(RequestPoolTest, AChainIsTakenAndReturnedWhole) {
    Pipe p(4);
    pellark_request *head = nullptr;
    std::vector<pellark_request *> parts;
    for (int i = 0; i < 3; i++) {
        pellark_request *r = qtx_request_get_chain(p.get(), 0, &head);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ioctx, nullptr);
        EXPECT_EQ(r->channel, p.get());
        parts.push_back(r);
    }
    // The first get finds a null head and makes its own request the head; the later ones join at
    // the end of the ring.
    EXPECT_EQ(head, parts[0]);
    // The head counts the parts of the whole chain that are still to complete.
    EXPECT_EQ(head->outstanding, 3u);
    EXPECT_EQ(reqtest::chain_of(head), parts);
    EXPECT_EQ(qtx_req_chain_last(head), parts[2]);
    // Takes an extra hold on the chain. Completion acts on the chain only when the count reaches
    // zero, so this puts it off until the hold is dropped too.
    qtx_req_ref_get(head);
    EXPECT_EQ(head->outstanding, 4u);

    // One request is left; a second chain takes it and then finds the pool empty.
    pellark_request *other = nullptr;
    ASSERT_NE(qtx_request_get_chain(p.get(), 0, &other), nullptr);
    EXPECT_EQ(qtx_request_get_chain(p.get(), 0, &other), nullptr);
    // The refused get has changed nothing in the chain it was to extend.
    EXPECT_EQ(other->outstanding, 1u);

    // Returns the three parts although the head's count still stands at 4: the list is given back
    // by its links, not by the count. The other chain keeps its request, hence 3 free.
    qtx_request_put_list(head);
    EXPECT_EQ(p.pool()->request_count, 3u);
    qtx_request_put_list(other);
    EXPECT_EQ(p.pool()->request_count, 4u);
    EXPECT_EQ(p.pool()->ioctx_count, 4u);
}

TEST_F(RequestPoolTest, ResetLeavesNothingOfTheLastUse) {
    Pipe p(1);
    nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
    ASSERT_NE(ctx, nullptr);
    pellark_request *r = ctx->request;
    // The request's own map lasts from one use to the next. It is remembered here because the
    // reset must drop mapped_map, set to the same map below, and still keep own_map.
    kqtx_dma_map *own = r->own_map;
    ASSERT_NE(own, nullptr);
    r->type = QTX_REQ_APPEND;
    // From here the fields get values that differ from their reset values, so that one the reset
    // misses shows up in the checks.
    r->flags = ~0ull;
    r->status = -5;
    memset(r->status_area, 0xAB, sizeof r->status_area);
    r->chain_error = -5;
    r->sequence = 9;
    r->sync_mode = 2;
    r->leb = 4;
    r->offset = 100;
    r->tag = 3;
    r->length = 512;
    r->data_format = QTX_FMT_PACKETS;
    r->packet_addr = 77;
    r->packet_type = 0xA0;
    r->mapped_map = own;
    r->cb_arg = r;
    r->cb_arg2 = 5;
    r->callback = [](pellark_request *, qtx_req_list *, u64, u16) {};
    r->submit_usec = 1;
    r->media_bytes = 2;
    r->packet_count = 3;
    r->merge_head = r;
    r->merge_next = r;
    r->rr_slot = r;
    r->reset_word = 3;  // the chunks a restarted read delivered
    r->touched_count = 2;
    r->ioc_c_mask = 0xF;
    r->ioc_c_word = 1;

    EXPECT_EQ(qtx_request_reset(r), &r->chain);
    EXPECT_EQ(r->type, QTX_REQ_NONE);
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->status, 0);
    for (u8 b : r->status_area) EXPECT_EQ(b, 0);
    // A request on its own is a ring of one, linked to itself; walks along a chain end when they
    // meet the head again.
    EXPECT_EQ(r->chain.next, &r->chain);
    EXPECT_EQ(r->chain_error, 0);
    EXPECT_EQ(r->sequence, 0u);
    // The sync mode goes back to 1, not to 0, so clearing the record with zeros would not be
    // enough.
    EXPECT_EQ(r->sync_mode, 1u);
    EXPECT_EQ(r->leb, QTX_LEB_NONE);
    EXPECT_EQ(r->offset, 0u);
    EXPECT_EQ(r->tag, 0u);
    EXPECT_EQ(r->length, 0u);
    EXPECT_EQ(r->data_format, QTX_FMT_NONE);
    EXPECT_EQ(r->packet_addr, 0u);
    EXPECT_EQ(r->packet_type, 0u);
    EXPECT_EQ(r->mapped_map, nullptr);
    EXPECT_EQ(r->own_map, own);
    // The list belongs to the context. The reset only drops the pointer, and the next get sets it
    // again.
    EXPECT_EQ(r->sgl, nullptr);
    EXPECT_EQ(r->cb_arg, nullptr);
    EXPECT_EQ(r->callback, nullptr);
    EXPECT_EQ(r->submit_usec, 0u);
    EXPECT_EQ(r->media_bytes, 0u);
    EXPECT_EQ(r->packet_count, 0u);
    EXPECT_EQ(r->outstanding, 0u);
    EXPECT_EQ(r->merge_head, nullptr);
    EXPECT_EQ(r->rr_slot, nullptr);
    EXPECT_EQ(r->reset_word, 0u) << "the next read starts at its own first chunk";
    EXPECT_EQ(r->touched_count, 0);
    EXPECT_EQ(r->ioc_c_mask, 0u);
    EXPECT_EQ(r->ioc_c_word, 0u);
    // The reset keeps the link to the context. In a pool of one, a context lost here would make
    // the next get fail.
    qtx_request_put(r);

    // The next user gets it with its context's list, one outstanding part and a clear done word.
    ctx->done = 1;
    nexora_ioctx *again = qtx_request_get(p.get(), 0);
    ASSERT_EQ(again, ctx);
    EXPECT_EQ(again->done, 0u);
    EXPECT_EQ(again->request->sgl, again->sgl);
    EXPECT_EQ(again->request->outstanding, 1u);
    EXPECT_EQ(again->request->ioctx, again);
    qtx_request_put(again->request);
}

TEST_F(RequestPoolTest, NamesOfTypesAndFormats) {
    struct {
        i32 type;
        // Types are signed and -1 has a name of its own; -2 and everything from 10 upwards get the
        // common invalid name.
        const char *name;
    } types[] = {{-1, "uninitialized"},
                 {0, "erase"},
                 {1, "append"},
                 {2, "read"},
                 {3, "set append point"},
                 {4, "barrier"},
                 {5, "noop"},
                 {6, "page program"},
                 {7, "advance append point"},
                 {8, "close append_point"},
                 {9, "masked_page read"},
                 {10, "invalid_request_type"},
                 {1000, "invalid_request_type"},
                 {-2, "invalid_request_type"}};
    for (auto &t : types) EXPECT_STREQ(qtx_request_type_name(t.type), t.name) << t.type;
    struct {
        u32 format;
        const char *name;
    } formats[] = {{0, "uninitialized"}, {1, "raw data"}, {2, "packets"},  {3, "zeros"},      {4, "raw-packets"},
                   {5, "dont-care"},     {6, "check-read"}, {7, "invalid-op"}, {99, "invalid-op"}};
    for (auto &f : formats) EXPECT_STREQ(qtx_request_data_format_name(f.format), f.name) << f.format;
    // Only some indices are sampled. The names are looked up by number, so a type inserted or
    // moved without its name shifts those after it.
    EXPECT_STREQ(qtx_res_type_name(0), "bank NAND command");
    EXPECT_STREQ(qtx_res_type_name(15), "bank NAND param");
    EXPECT_STREQ(qtx_res_type_name(16), "bank equalization data queue");
    EXPECT_STREQ(qtx_res_type_name(24), "NAND busy");
    EXPECT_STREQ(qtx_res_type_name(29), "dma read descriptors");
}

TEST_F(RequestPoolTest, TheBusNameIsTheDevicesName) {
    Pipe p(1);
    nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
    EXPECT_STREQ(nexora_request_get_bus_name(ctx->request), "zpn0");
    EXPECT_STREQ(nexora_request_get_bus_name(nullptr), "zpn??");
    // The name is reached through the request's channel, so a null request and a request without a
    // channel both get the placeholder.
    pellark_request bare{};
    EXPECT_STREQ(nexora_request_get_bus_name(&bare), "zpn??");
    qtx_request_put(ctx->request);
}

TEST_F(RequestPoolTest, ADumpShowsTheRequestAndItsList) {
    Pipe p(1);
    nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
    pellark_request *r = ctx->request;
    void *mem = kqtx_vmalloc(16384);
    ASSERT_NE(mem, nullptr);
    char *buf = page_aligned(mem);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_RAW;
    r->leb = 7;
    r->offset = 4096;
    r->length = 6000;
    r->flags = 0x480;
    // From byte 100 of an aligned page, 6000 bytes end at 6100, past the boundary at 4096, so the
    // list has two vectors. With an unaligned start the count could differ.
    ASSERT_EQ(qtx_sgl_map_buffer(p.get(), &r->sgl, static_cast<char *>(buf) + 100, 6000), 0);
    // Cleared after the mapping, so that the first captured line is the first line of the dump.
    hostctl::log_clear();
    qtx_request_dump(r, "TEST:", 0);
    char first[64];
    snprintf(first, sizeof first, "<6>qtxinf TEST: read request %p", (void *)r);
    auto lines = hostctl::log_lines();
    // Three lines for the request, one for the list and one for each of its two vectors; more may
    // follow.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], "<6>qtxinf TEST:    raw data leb 7 offset 4096 length 6000 flags 0x480");
    EXPECT_EQ(lines[2], "<6>qtxinf TEST:    scatter/gather list:");
    EXPECT_NE(lines[3].find("TEST: sglist"), std::string::npos);
    EXPECT_NE(lines[3].find("num 2"), std::string::npos);
    EXPECT_NE(lines[4].find("mvec 0:"), std::string::npos);
    EXPECT_NE(lines[5].find("mvec 1:"), std::string::npos);
    qtx_request_put(r);
    kqtx_vfree(mem, 16384);
}

// A list made for a buffer has one vector per page the buffer touches; a buffer without machine
// pages is refused and leaves the slot empty.
TEST_F(RequestPoolTest, MappingABufferMakesAListOfItsPages) {
    Pipe p(1);
    void *mem = kqtx_vmalloc(5 * 4096);
    ASSERT_NE(mem, nullptr);
    char *buf = page_aligned(mem);
    struct {
        u32 offset;
        u32 length;
        u32 vecs;
    } cases[] = {{0, 4096, 1}, {4095, 1, 1}, {4095, 2, 2}, {100, 10000, 3}, {8, 0, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        // A null slot asks for a new list.
        kqtx_sgl *sgl = nullptr;
        ASSERT_EQ(qtx_sgl_map_buffer(p.get(), &sgl, buf + c.offset, c.length), 0);
        ASSERT_NE(sgl, nullptr);
        EXPECT_EQ(sgl->max_entries, c.vecs);
        EXPECT_EQ(kqtx_sgl_size(sgl), c.length);
        // With 0 the list is emptied but stays in the slot for reuse; with 1 it is freed and the
        // slot cleared.
        qtx_sgl_put(&sgl, 0);
        EXPECT_EQ(kqtx_sgl_size(sgl), 0u);
        qtx_sgl_put(&sgl, 1);
        EXPECT_EQ(sgl, nullptr);
    }
    // Ordinary process memory, not from the kernel allocator, so there are no machine pages to be
    // found for it.
    std::vector<char> unbacked(64);
    kqtx_sgl *sgl = nullptr;
    EXPECT_EQ(qtx_sgl_map_buffer(p.get(), &sgl, unbacked.data(), 64), -EFAULT);
    EXPECT_EQ(sgl, nullptr);
    kqtx_vfree(mem, 5 * 4096);
}

TEST_F(RequestPoolTest, BufferSetsHandOutEachSlotOnce) {
    qtx_ioc_set set;
    ASSERT_EQ(qtx_ioc_alloc(&set, 32, 5000, nullptr, nullptr, "zpn0"), 0);
    EXPECT_EQ(set.id, -1);
    EXPECT_EQ(set.count, 32u);
    // 5000 bytes fill two pages, and two vectors are added to that.
    EXPECT_EQ(qtx_ioc_nvec(&set), 4u);
    for (u32 i = 0; i < 32; i++) {
        ASSERT_NE(set.buffers[i], nullptr);
        EXPECT_EQ(kqtx_sgl_size(set.lists[i]), 5000u);
        EXPECT_NE(set.maps[i], nullptr);
    }
    // The lowest free slot goes out first, which makes the order below predictable too.
    for (int i = 0; i < 32; i++) EXPECT_EQ(qtx_ioc_take(&set), i);
    EXPECT_EQ(qtx_ioc_take(&set), -1);
    qtx_ioc_release(&set, 5);
    // Numbers outside the set, below 0 or past slot 31, are ignored, so a caller may release the
    // -1 of a failed take.
    qtx_ioc_release(&set, -1);
    qtx_ioc_release(&set, 40);
    EXPECT_EQ(qtx_ioc_take(&set), 5);
    // Bits 0, 1 and 31 name the slots to give back, and they come out again in that order.
    qtx_ioc_release_mask(&set, 0x80000003u);
    EXPECT_EQ(qtx_ioc_take(&set), 0);
    EXPECT_EQ(qtx_ioc_take(&set), 1);
    EXPECT_EQ(qtx_ioc_take(&set), 31);
    EXPECT_EQ(qtx_ioc_take(&set), -1);
    qtx_ioc_free(&set);
    EXPECT_EQ(set.id, -1);
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(set.size, 0u);
    EXPECT_EQ(qtx_ioc_take(&set), -1);

    // No slots or no size: an empty set. More slots than a set has: refused.
    ASSERT_EQ(qtx_ioc_alloc(&set, 0, 4096, nullptr, nullptr, "zpn0"), 0);
    EXPECT_EQ(qtx_ioc_take(&set), -1);
    ASSERT_EQ(qtx_ioc_alloc(&set, 4, 0, nullptr, nullptr, "zpn0"), 0);
    EXPECT_EQ(qtx_ioc_take(&set), -1);
    // The release mask has a bit for each of the slots 0 to 31; a 33rd would have none.
    EXPECT_EQ(qtx_ioc_alloc(&set, 33, 4096, nullptr, nullptr, "zpn0"), -EINVAL);
    EXPECT_EQ(set.count, 0u);
}

TEST_F(RequestPoolTest, CompletionWakesTheWaiter) {
    Pipe p(1);
    nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
    std::atomic<bool> woke{false};
    {
        KThread waiter([&] {
            qtx_request_wait(ctx);
            woke = true;
        });
        // May run before the waiter sleeps or after. The done word stays set, so the wait ends in
        // either order.
        qtx_request_complete(ctx);
    }
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(ctx->done & 1u, 1u);
    // Done already: the wait returns at once.
    qtx_request_wait(ctx);
    qtx_request_put(ctx->request);
}

// Destruction hands nothing more out, releases waiting getters empty-handed, and frees the pool
// only once every request and context is back.
TEST_F(RequestPoolTest, DestructionWaitsForTheRequestsStillOut) {
    max_requests = 2;
    chantest::Channel ch;
    ASSERT_EQ(ch.build(chantest::Layout{}), 0);
    qtx_memstat_init(&ch->mem.memstat);
    ASSERT_EQ(pellark_initialize_request_allocator(ch.get()), 0);
    nexora_ioctx *a = qtx_request_get(ch.get(), 0);
    nexora_ioctx *b = qtx_request_get(ch.get(), 0);
    pellark_request *member = nullptr;
    ASSERT_TRUE(a && b);

    std::atomic<bool> getter_back{false};
    // Starts as a non-null pointer, so that the null checked later must have been stored by the
    // getter. It is not atomic: getter_back is set after it and read before it.
    nexora_ioctx *got = a;
    KThread getter([&] {
        got = qtx_request_get(ch.get(), QTX_REQ_WAIT);
        getter_back = true;
    });
    // The getter must be asleep on the empty pool before the destruction starts, or its release
    // would not be tested.
    ASSERT_TRUE(until([&] { return __atomic_load_n(&ch->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_REQUEST_WAITER; }));

    std::atomic<bool> destroyed{false};
    KThread destroyer([&] {
        qtx_req_pool_destroy(ch.get());
        destroyed = true;
    });
    ASSERT_TRUE(until([&] { return getter_back.load(); }));
    EXPECT_EQ(got, nullptr);
    // Time for a destruction that does not wait to show itself; one that waits never ends here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());
    EXPECT_EQ(qtx_request_get_chain(ch.get(), 0, &member), nullptr);

    qtx_request_put(a->request);
    // One of the two requests is still out, so the destruction cannot have finished, however the
    // threads are scheduled.
    EXPECT_FALSE(destroyed.load());
    qtx_request_put(b->request);
    // Returns only because the last request is back; with one lost the test would hang here.
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(ch->req_pool, nullptr);
    EXPECT_EQ(qtx_memstat_current(&ch->mem.memstat), 0u);
    // The channel no longer has a pool, and a late get is refused instead of touching freed
    // memory.
    EXPECT_EQ(qtx_request_get(ch.get(), 0), nullptr);
    qtx_memstat_destroy(&ch->mem.memstat);
}

}  // namespace
