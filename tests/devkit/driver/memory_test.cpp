// Driver memory: load and unload, the private heap and its segments, the page pool and its
// growth, memory statistics, pools of preallocated pages and coherent DMA memory.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_pci.h"
#include "devkit/mem.h"
#include "devkit/sync.h"
#include "host/mem.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;

// At 4096 bytes a page this is 252 MiB, the size the driver logs for a full segment.
constexpr uint64_t kSegmentPages = 64512;
// The reservation of pool "qtx" after load, and also the step by which it grows: 105000, then
// 210000.
constexpr uint64_t kPoolPages = 105000;
constexpr uint64_t kMiB = 1u << 20;

// Whatever a test leaves, everything must be back with the host after unload.
class DriverMemory : public HostTest {
  protected:
    // The baseline is taken after the base set-up, so what the harness itself allocates is not
    // counted against the driver.
    void SetUp() override {
        HostTest::SetUp();
        heap_before = hostctl::heap_bytes_in_use();
    }
    void TearDown() override {
        // Refusals that a test left armed are lifted first, so they cannot disturb the unload. The
        // unload then runs even if the test has unloaded already or never loaded, so it must
        // accept both.
        hostctl::mem_fail_clear();
        iqtx_cleanup_memory();
        EXPECT_EQ(hostctl::mempools_live(), 0);
        EXPECT_EQ(hostctl::pages_held(), 0u);
        EXPECT_EQ(hostctl::mappings_live(), 0);
        EXPECT_EQ(hostctl::dma_buffers_live(), 0);
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before);
        HostTest::TearDown();
    }

    // Gives 0 when the pool does not exist, which no loaded driver in these tests shows.
    static uint64_t vm_reservation() {
        auto p = hostctl::mempool_find("qtxVM");
        return p ? p->reservation : 0;
    }
    static uint64_t qtx_reservation() {
        auto p = hostctl::mempool_find("qtx");
        return p ? p->reservation : 0;
    }
    // Counts log lines, so the number covers only what was logged since the log was last cleared.
    static size_t heaps_made() { return log_matching("Successfully created new heap of").size(); }

    size_t heap_before = 0;
};

// Memory that came from a segment has a machine page behind it; the process's malloc has none.
bool in_private_heap(const void *p) { return kqtx_page_from_virt(p) != 0 && kqtx_page_address(kqtx_page_from_virt(p)) != p; }

TEST_F(DriverMemory, LoadMakesOneSegmentAndBothPoolsAndUnloadGivesEverythingBack) {
    // The second round shows that unload resets the driver's own state too, so that a new load
    // behaves like the first.
    for (int round = 0; round < 2; ++round) {
        // Without this the second round would also find the line of the first, and made would hold
        // two.
        hostctl::log_clear();
        ASSERT_EQ(iqtx_init_memory(), 0);
        auto made = log_matching("Successfully created new heap");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0], "<6>qtxinf Successfully created new heap of 252 MB.");
        auto vm = hostctl::mempool_find("qtxVM");
        ASSERT_TRUE(vm.has_value());
        EXPECT_EQ(vm->reservation, kSegmentPages);
        EXPECT_EQ(vm->limit, kSegmentPages);
        // The heap takes its whole reservation at load. Pool "qtx" below only reserves, and uses
        // nothing until pages are asked for.
        EXPECT_EQ(vm->pages, kSegmentPages);
        auto pool = hostctl::mempool_find("qtx");
        ASSERT_TRUE(pool.has_value());
        EXPECT_EQ(pool->reservation, kPoolPages);
        EXPECT_EQ(pool->limit, kPoolPages);
        EXPECT_EQ(pool->pages, 0u);
        EXPECT_EQ(hostctl::mappings_live(), 1);

        for (size_t size : {size_t{64}, size_t{4096}, kMiB}) {
            auto *p = static_cast<unsigned char *>(kqtx_vmalloc(size));
            ASSERT_NE(p, nullptr) << size;
            EXPECT_TRUE(in_private_heap(p)) << size;
            // Writing every byte shows that the whole block is mapped, not just its first page.
            memset(p, 0x5A, size);
            kqtx_vfree(p, size);
        }
        iqtx_cleanup_memory();
        EXPECT_EQ(hostctl::mempools_live(), 0);
        EXPECT_EQ(hostctl::pages_held(), 0u);
        EXPECT_EQ(hostctl::mappings_live(), 0);
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before);
    }
    // With the heap gone an allocation returns null; it does not fall back to other memory.
    EXPECT_EQ(kqtx_vmalloc(64), nullptr);
}

// One way for a load to fail: refuse arms the host's refusal, result is what the load must return,
// and lines are the messages expected in this order.
struct start_failure {
    const char *what;
    std::function<void()> refuse;
    int result;
    std::vector<std::string> lines;
};

TEST_F(DriverMemory, EveryFailedStartLogsItsStepsAndLeavesNothingBehind) {
    // The rows follow the load step by step. In the refusal calls the first number is how many
    // requests still succeed and the second how many then fail: heap_fail(0, 1) hits the segment
    // record, heap_fail(1, 1) the page list that comes after it.
    const start_failure cases[] = {
        {"pool qtxVM refused", [] { hostctl::mempool_fail_create(0, 1); }, -1,
         {"<3>qtxerr Error -12 in create VM pool", "<3>qtxerr Error -1 in expand pool.",
          "<3>qtxerr Unable to create VM pool.", "<3>qtxerr Failure -1 from init_vmalloc()."}},
        {"segment record refused", [] { hostctl::heap_fail(0, 1); }, -1,
         {"<3>qtxerr Unable to create VM pool.", "<3>qtxerr Failure -1 from init_vmalloc()."}},
        {"page list refused", [] { hostctl::heap_fail(1, 1); }, -1,
         {"<3>qtxerr Unable to create VM pool.", "<3>qtxerr Failure -1 from init_vmalloc()."}},
        {"no page at all", [] { hostctl::page_fail(0, 1); }, -1,
         {"<3>qtxerr Could not allocate pages for new vm heap.", "<3>qtxerr Unable to create VM pool.",
          "<3>qtxerr Failure -1 from init_vmalloc()."}},
        {"mapping refused", [] { hostctl::map_fail(0, 1); }, -1,
         {"<3>qtxerr Error -12 from vmk_Map()", "<3>qtxerr Unable to create VM pool.",
          "<3>qtxerr Failure -1 from init_vmalloc()."}},
        // The heap had started; it is taken down again with the failed load.
        {"pool qtx refused", [] { hostctl::mempool_fail_create(1, 1); }, -ENOMEM,
         {"<6>qtxinf Successfully created new heap of 252 MB."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hostctl::log_clear();
        c.refuse();
        EXPECT_EQ(iqtx_init_memory(), c.result);
        // Lifts whatever is left of the refusal, so that the second load below meets none.
        hostctl::mem_fail_clear();
        EXPECT_TRUE(log_has_in_order(c.lines));
        // Rows with -1 fail inside the heap's own start, before a segment is complete. In the
        // -ENOMEM row the segment was made, so its success line is expected.
        if (c.result == -1) {
            EXPECT_TRUE(log_matching("Successfully created").empty());
        }
        EXPECT_EQ(hostctl::mempools_live(), 0);
        EXPECT_EQ(hostctl::pages_held(), 0u);
        EXPECT_EQ(hostctl::mappings_live(), 0);
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before);
        // The failed load must not leave a heap that still hands out memory.
        EXPECT_EQ(kqtx_vmalloc(64), nullptr);
        // A later load starts from nothing.
        ASSERT_EQ(iqtx_init_memory(), 0);
        iqtx_cleanup_memory();
    }
}

TEST_F(DriverMemory, ASegmentTheHostGivesShortIsAccepted) {
    // The host gives 2000 pages and refuses the next. That is 7.8 MiB, logged as 7 because the
    // fraction is dropped.
    hostctl::page_fail(2000, 1);
    ASSERT_EQ(iqtx_init_memory(), 0);
    EXPECT_EQ(log_matching("Successfully created new heap"),
              std::vector<std::string>{"<6>qtxinf Successfully created new heap of 7 MB."});
    // Only the pages really obtained are counted as used, not the 64512 asked for.
    EXPECT_EQ(hostctl::mempool_find("qtxVM")->pages, 2000u);
    void *p = kqtx_vmalloc(64 * 1024);
    EXPECT_TRUE(in_private_heap(p));
    kqtx_vfree(p, 64 * 1024);
}

TEST_F(DriverMemory, MoreCoreServesFromAnySegmentWithRoomAndGrowsOnlyWhenNoneHasIt) {
    EXPECT_EQ(iqtx_more_core(4096), QTX_MORE_CORE_FAIL);  // no heap yet
    ASSERT_EQ(iqtx_init_memory(), 0);

    // A request of 0 returns the current end of the heap without moving it. A positive one returns
    // the old end and moves it up, as the next two checks show.
    auto *brk = static_cast<unsigned char *>(iqtx_more_core(0));
    ASSERT_NE(brk, QTX_MORE_CORE_FAIL);
    EXPECT_EQ(iqtx_more_core(4096), brk);
    EXPECT_EQ(iqtx_more_core(0), brk + 4096);

    // The heap never shrinks through this call: a negative size is refused with a log line.
    EXPECT_EQ(iqtx_more_core(-4096), QTX_MORE_CORE_FAIL);
    EXPECT_EQ(log_matching("Cannot handle trim to morecore."),
              std::vector<std::string>{"<3>qtxerr Cannot handle trim to morecore."});

    // Larger than any segment: refused before the heap takes host memory, however often asked.
    uint64_t held = hostctl::pages_held();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(iqtx_more_core(QTX_VM_SEGMENT_BYTES + 4096), QTX_MORE_CORE_FAIL);
    EXPECT_EQ(hostctl::pages_held(), held);
    EXPECT_EQ(vm_reservation(), kSegmentPages);
    EXPECT_EQ(heaps_made(), 1u);

    // A whole segment does not fit the used one: a second segment serves it, not contiguous.
    auto *second = static_cast<unsigned char *>(iqtx_more_core(QTX_VM_SEGMENT_BYTES));
    ASSERT_NE(second, QTX_MORE_CORE_FAIL);
    EXPECT_NE(second, brk + 4096);
    EXPECT_EQ(heaps_made(), 2u);
    EXPECT_EQ(vm_reservation(), 2 * kSegmentPages);
    // The reported end belongs to the segment that served last, so it has moved to the second one.
    EXPECT_EQ(iqtx_more_core(0), second + QTX_VM_SEGMENT_BYTES);

    // The older segment still serves what fits it; once it is full and the host refuses to let
    // the pool grow, the heap has nothing more.
    hostctl::mempool_fail_resize(0, 1000);
    auto *older = static_cast<unsigned char *>(iqtx_more_core(kMiB));
    ASSERT_NE(older, QTX_MORE_CORE_FAIL);
    EXPECT_EQ(older, brk + 4096);
    // Steps of 1 MiB fill most of the older segment, and the single pages after that use up the
    // rest.
    while (iqtx_more_core(kMiB) != QTX_MORE_CORE_FAIL) {
    }
    while (iqtx_more_core(4096) != QTX_MORE_CORE_FAIL) {
    }
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr Error -12 in mod mem pool size.", "<3>qtxerr Error -1 in expand pool."}));
    EXPECT_EQ(vm_reservation(), 2 * kSegmentPages);
    EXPECT_EQ(heaps_made(), 2u);
    // Ends the refusal, since the next part needs the pool to grow.
    hostctl::mempool_fail_resize(0, 0);

    // The host gives a short segment (10 pages) that cannot hold the request; it stays, and later
    // requests that fit it are served from it before the heap grows again.
    hostctl::page_fail(10, 1);
    EXPECT_EQ(iqtx_more_core(64 * 1024), QTX_MORE_CORE_FAIL);
    EXPECT_EQ(heaps_made(), 3u);
    EXPECT_EQ(log_matching("Successfully created new heap").back(), "<6>qtxinf Successfully created new heap of 0 MB.");
    EXPECT_EQ(vm_reservation(), 3 * kSegmentPages);
    // 16 KiB and 24 KiB fill the 40 KiB exactly, without a fourth segment. Later requests
    // therefore have to grow the heap.
    auto *a = static_cast<unsigned char *>(iqtx_more_core(16 * 1024));
    ASSERT_NE(a, QTX_MORE_CORE_FAIL);
    EXPECT_EQ(iqtx_more_core(24 * 1024), a + 16 * 1024);
    EXPECT_EQ(heaps_made(), 3u);
    EXPECT_EQ(vm_reservation(), 3 * kSegmentPages);

    // A growth that fails after the pool was raised gives the raise back.
    hostctl::page_fail(0, 1);
    EXPECT_EQ(iqtx_more_core(4096), QTX_MORE_CORE_FAIL);
    EXPECT_EQ(log_matching("Could not allocate pages for new vm heap.").size(), 1u);
    EXPECT_EQ(vm_reservation(), 3 * kSegmentPages);
    hostctl::map_fail(0, 1);
    // Here the pages do arrive and only the mapping is refused, so the pages as well as the
    // reservation must go back.
    held = hostctl::pages_held();
    EXPECT_EQ(iqtx_more_core(4096), QTX_MORE_CORE_FAIL);
    EXPECT_EQ(log_matching("<3>qtxerr Error -12 from vmk_Map()").size(), 1u);
    EXPECT_EQ(hostctl::pages_held(), held);
    EXPECT_EQ(vm_reservation(), 3 * kSegmentPages);
}

TEST_F(DriverMemory, PrivateHeapRefusesOversizeWithoutGrowingAndReusesWhatWasFreed) {
    ASSERT_EQ(iqtx_init_memory(), 0);
    uint64_t held = hostctl::pages_held();
    // 300 MiB can never fit a segment of 252 MiB. Growing for it would cost host memory on every
    // try and still fail.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kqtx_vmalloc(300 * kMiB), nullptr);
    EXPECT_EQ(hostctl::pages_held(), held);
    EXPECT_EQ(vm_reservation(), kSegmentPages);

    auto *big = static_cast<unsigned char *>(kqtx_vmalloc(100 * kMiB));
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(in_private_heap(big));
    EXPECT_TRUE(in_private_heap(big + 100 * kMiB - 1));
    kqtx_vfree(big, 100 * kMiB);
    // Without reuse the five blocks would need 500 MiB and a second segment. The single heap line
    // in the log proves that the freed memory was taken again.
    for (int i = 0; i < 4; ++i) {
        void *again = kqtx_vmalloc(100 * kMiB);
        ASSERT_NE(again, nullptr);
        kqtx_vfree(again, 100 * kMiB);
    }
    EXPECT_EQ(heaps_made(), 1u);

    // Two that cannot share a segment: the first takes the memory freed above, the second makes
    // the heap grow.
    const size_t part = 100 * kMiB;
    auto *x = static_cast<unsigned char *>(kqtx_vmalloc(part));
    auto *y = static_cast<unsigned char *>(kqtx_vmalloc(part));
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(heaps_made(), 2u);
    // The first and last byte of both blocks are written while both are held, so each must be
    // mapped to its end.
    for (auto *p : {x, y}) {
        p[0] = 1;
        p[part - 1] = 2;
        EXPECT_TRUE(in_private_heap(p + part - 1));
    }
    kqtx_vfree(x, part);
    kqtx_vfree(y, part);
    // Freeing null is allowed and does nothing.
    kqtx_vfree(nullptr, 0);
}

TEST_F(DriverMemory, PrivateHeapServesManyThreadsAtOnce) {
    ASSERT_EQ(iqtx_init_memory(), 0);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    // Four threads allocate and free at the same time. Each marks the first and last byte of its
    // blocks with its own number, so a block handed to two threads, or overwritten by a neighbour,
    // can show up as a wrong mark.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            void *held[16] = {};
            size_t sizes[16] = {};
            for (int i = 0; i < 400; ++i) {
                // Each slot comes round again after 16 steps, so up to 16 blocks per thread are
                // live, and frees mix with allocations of other sizes.
                int slot = i % 16;
                if (held[slot]) {
                    auto *p = static_cast<unsigned char *>(held[slot]);
                    if (p[0] != t || p[sizes[slot] - 1] != t) bad++;
                    kqtx_vfree(held[slot], sizes[slot]);
                }
                // Sizes run from 64 bytes to 1 MiB. In thread 0, i = 2 gives 14 % 15 = 14 and 64
                // << 14 = 1 MiB; in thread 1 the same i gives 15 % 15 = 0 and 64 bytes.
                sizes[slot] = size_t{64} << ((i * 7 + t) % 15);
                auto *p = static_cast<unsigned char *>(kqtx_vmalloc(sizes[slot]));
                if (!p) {
                    bad++;
                    // The old block is already freed, so the slot must be emptied or the next
                    // round would check and free it again.
                    held[slot] = nullptr;
                    continue;
                }
                p[0] = p[sizes[slot] - 1] = static_cast<unsigned char>(t);
                held[slot] = p;
            }
            // Slots may be null here after a failed allocation, which the free accepts.
            for (int s = 0; s < 16; ++s) kqtx_vfree(held[s], sizes[s]);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(DriverMemory, PagesComeZeroedAndAreNamedBothWays) {
    ASSERT_EQ(iqtx_init_memory(), 0);
    u64 pfn = kqtx_alloc_0_page(1);
    ASSERT_NE(pfn, 0u);
    auto *page = static_cast<unsigned char *>(kqtx_page_address(pfn));
    // Any address within the page leads back to its number, not only the first.
    EXPECT_EQ(kqtx_page_from_virt(page + 4000), pfn);
    // Dirties the page, so that the zeros checked below can only come from the next allocation.
    memset(page, 0xFF, QTX_PAGE_SIZE);
    kqtx_free_page(pfn);
    // The host hands the same page out again with what was left in it.
    u64 again = kqtx_alloc_0_page(KQTX_PAGE_NOWAIT);
    // The loop below reads through the old pointer, so it proves something only if this is the
    // same page.
    ASSERT_EQ(again, pfn);
    for (size_t i = 0; i < QTX_PAGE_SIZE; ++i) ASSERT_EQ(page[i], 0) << i;
    EXPECT_EQ(hostctl::mempool_find("qtx")->pages, 1u);
    kqtx_free_page(again);
    // Page number 0 stands for no page. Freeing it must not lower the count, which has to be
    // exactly 0 afterwards.
    kqtx_free_page(0);
    EXPECT_EQ(hostctl::mempool_find("qtx")->pages, 0u);
}

// The pool's growth around its headroom: waiting allocations grow it when fewer than 512 pages
// are left, no-wait allocations when fewer than 256 are, and a refused growth still serves.
TEST_F(DriverMemory, PagePoolGrowsAheadOfNeed) {
    ASSERT_EQ(iqtx_init_memory(), 0);
    std::vector<u64> pages;
    pages.reserve(kPoolPages + 8);
    // Records every page it gets, so pages.size() equals the pool's used count and the rest of the
    // test can work out the headroom from it. A failed allocation returns 0 and is not recorded.
    auto take = [&](int flags) {
        u64 pfn = kqtx_alloc_0_page(flags);
        if (pfn) pages.push_back(pfn);
        return pfn;
    };
    while (pages.size() < kPoolPages - 513) ASSERT_NE(take(KQTX_PAGE_NOWAIT), 0u);
    // 104487 pages are out and 513 are left, and so far nothing has tried to grow the pool.
    ASSERT_TRUE(log_matching("Failure to increase").empty());
    ASSERT_EQ(qtx_reservation(), kPoolPages);

    // With growth refused every attempt logs one line and the reservation stays at 105000.
    // Attempts can then be counted, and the headroom falls by one with each page.
    hostctl::mempool_fail_resize(0, 1000);
    struct step {
        uint64_t left;  // reserved - used before the allocation
        int flags;
        bool grows;
    };
    // Each row takes a page itself, so 513 becomes 512 for the next row. The no-wait rows at 512
    // and 510 show that the higher threshold does not apply to them, and 257 against 256 marks
    // their own edge.
    const step steps[] = {
        {513, 1, false},
        {512, KQTX_PAGE_NOWAIT, false},
        {511, 2, true},
        {510, KQTX_PAGE_NOWAIT, false},
        {257, KQTX_PAGE_NOWAIT, false},
        {256, KQTX_PAGE_NOWAIT, true},
        {255, 1, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.left);
        while (kPoolPages - pages.size() > s.left) ASSERT_NE(take(KQTX_PAGE_NOWAIT), 0u);
        ASSERT_EQ(kPoolPages - pages.size(), s.left);
        size_t before = log_matching("Failure to increase").size();
        // The allocation must succeed even in rows where the growth is refused, because pages are
        // still left.
        ASSERT_NE(take(s.flags), 0u);
        size_t after = log_matching("Failure to increase").size();
        EXPECT_EQ(after - before, s.grows ? 1u : 0u);
    }
    // The first attempt comes from the row with 511 left: 105000 - 511 = 104489 pages used. The
    // size asked for is one more step of 105000.
    EXPECT_EQ(log_matching("Failure to increase").front(),
              "<3>qtxerr Failure to increase mem pool to 210000, g_pages_used=104489");
    EXPECT_EQ(qtx_reservation(), kPoolPages);

    // At the limit, with growth refused: a no-wait allocation fails at once, a waiting one sleeps
    // (without "vm_lck", which the freeing thread needs) until a page comes back.
    while (pages.size() < kPoolPages) ASSERT_NE(take(KQTX_PAGE_NOWAIT), 0u);
    EXPECT_EQ(kqtx_alloc_0_page(KQTX_PAGE_NOWAIT), 0u);
    EXPECT_EQ(log_matching("out of pages!").back(),
              "<3>qtxerr out of pages! g_pages_reserved=105000 g_pages_used=105000");
    std::atomic<u64> waited{0};
    // This allocation blocks, so it needs a thread of its own; the page that ends its wait is
    // freed from this one. The loop that follows makes sure the waiter is really asleep before
    // that.
    std::thread waiter([&] { waited = kqtx_alloc_0_page(1); });
    while (hostctl::page_waiters() == 0) std::this_thread::yield();
    u64 back = pages.back();
    // Dropped from the list before it is freed, because the waiter may get this very page and it
    // must not be listed twice.
    pages.pop_back();
    kqtx_free_page(back);
    waiter.join();
    ASSERT_NE(waited.load(), 0u);
    // The waiter's page joins the list, so the final loop frees it as well.
    pages.push_back(waited.load());

    // Growth allowed again: the next allocation takes the pool a step further.
    hostctl::mempool_fail_resize(0, 0);
    // No page is left at this point, so the allocation can only succeed by growing the pool to
    // 210000.
    ASSERT_NE(take(1), 0u);
    EXPECT_EQ(qtx_reservation(), 2 * kPoolPages);
    EXPECT_EQ(hostctl::mempool_find("qtx")->limit, 2 * kPoolPages);

    for (u64 pfn : pages) kqtx_free_page(pfn);
    EXPECT_EQ(hostctl::mempool_find("qtx")->pages, 0u);
}

TEST_F(DriverMemory, StatisticsKeepTheirPeak) {
    qtx_memstat s;
    qtx_memstat_init(&s);
    EXPECT_EQ(qtx_memstat_current(&s), 0u);
    // A null counter is accepted and ignored by both calls.
    qtx_memstat_add(nullptr, 4096);
    qtx_memstat_sub(nullptr, 4096);
    qtx_memstat_add(&s, 8192);
    qtx_memstat_sub(&s, 4096);
    EXPECT_EQ(qtx_memstat_current(&s), 4096u);
    EXPECT_EQ(qtx_memstat_peak(&s), 8192u);
    // 4096 + 2048 = 6144 stays below the peak of 8192. Another 4096 makes 10240, which is the new
    // peak.
    qtx_memstat_add(&s, 2048);
    EXPECT_EQ(qtx_memstat_peak(&s), 8192u);
    qtx_memstat_add(&s, 4096);
    EXPECT_EQ(qtx_memstat_peak(&s), 10240u);
    qtx_memstat_destroy(&s);
}

// Loads the driver and prepares an owner, but leaves the pool's initialisation to each test,
// because owner.preallocated has to be chosen before it. Pages handed out are kept in out, so that
// TearDown can return them.
class PreallocatedPages : public DriverMemory {
  protected:
    void SetUp() override {
        DriverMemory::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        owner.preallocated = 0;
        owner.name = "zpn3";
        qtx_memstat_init(&owner.memstat);
    }
    void TearDown() override {
        // The pool gives back the pages it holds, then those still out go straight to the driver.
        // Both must happen before the base class unloads and checks that no page is held. Some
        // tests have destroyed the pool already, so a second destroy must do nothing.
        qtx_fpa_destroy(&pool);
        for (void *p : out) kqtx_free_page(kqtx_page_from_virt(p));
        DriverMemory::TearDown();
    }
    // Turns an error into null and records the page on success. Tests that expect a certain error
    // code call the pool directly.
    void *get(bool may_sleep = true) {
        void *p = nullptr;
        if (qtx_fpa_get_page(&p, &pool, may_sleep) != 0) return nullptr;
        out.push_back(p);
        return p;
    }
    // The page leaves out before the pool takes it, or TearDown would free it a second time.
    void put(void *p) {
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] == p) out.erase(out.begin() + static_cast<long>(i));
        EXPECT_EQ(qtx_fpa_put_page(&pool, p), 0);
    }
    static bool zeroed(const void *p) {
        auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < QTX_PAGE_SIZE; ++i)
            if (b[i]) return false;
        return true;
    }
    // Bytes charged to the owner, for pages waiting in the pool and pages handed out alike.
    uint64_t stats() { return qtx_memstat_current(&owner.memstat); }
    // Pages in use in the driver-wide pool "qtx", which shows whether the page pool really took or
    // returned any.
    uint64_t qtx_pages() { return hostctl::mempool_find("qtx")->pages; }

    qtx_mem_owner owner{};
    qtx_fpa pool{};
    std::vector<void *> out;
};

TEST_F(PreallocatedPages, PreallocatedPoolServesItsOwnPagesThenTheSystemWithOneWarning) {
    owner.preallocated = 1;
    qtx_fpa_init(&pool, &owner, this);
    EXPECT_EQ(pool.user, this);
    // A request for no pages succeeds and adds nothing, as the totals after the next call show.
    ASSERT_EQ(qtx_fpa_prealloc(&pool, 0, true), 0);
    ASSERT_EQ(qtx_fpa_prealloc(&pool, 3, true), 0);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 3 * QTX_PAGE_SIZE);
    EXPECT_EQ(stats(), 3 * QTX_PAGE_SIZE);

    for (int i = 0; i < 3; ++i) {
        void *p = get();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(zeroed(p));
        memset(p, 0xAB, QTX_PAGE_SIZE);
    }
    // Still 3: these pages came out of the pool, and none was added from the system.
    EXPECT_EQ(qtx_pages(), 3u);
    EXPECT_TRUE(log_matching("footprint exceeded").empty());
    // The pool is empty now, so the fourth and fifth page come from the system. Only the first of
    // them logs the warning.
    ASSERT_NE(get(), nullptr);
    ASSERT_NE(get(false), nullptr);
    EXPECT_EQ(log_matching("footprint exceeded"),
              std::vector<std::string>{"<6>qtxinf zpn3: preallocated memory footprint exceeded"});
    EXPECT_EQ(stats(), 5 * QTX_PAGE_SIZE);

    // The system has none and the pool is empty: nothing to give.
    hostctl::page_fail(0, 1);
    // Called directly instead of through get(), which would hide the error code.
    void *none = nullptr;
    EXPECT_EQ(qtx_fpa_get_page(&none, &pool, true), -ENOMEM);

    // Every page given back stays in the pool, and comes out again cleared.
    std::vector<void *> all = out;
    // Goes through a copy, because put() erases from out and would upset a loop over it.
    for (void *p : all) put(p);
    // This kind of pool keeps everything it is given, even beyond the 3 pages preallocated; the
    // driver-wide count stays at 5.
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 5 * QTX_PAGE_SIZE);
    EXPECT_EQ(qtx_pages(), 5u);
    void *p = get();
    EXPECT_TRUE(zeroed(p));
    EXPECT_EQ(stats(), 5 * QTX_PAGE_SIZE);

    qtx_fpa_destroy(&pool);
    // Four of the five pages were in the pool and are given back. The fifth stays charged to the
    // owner until it is freed.
    EXPECT_EQ(stats(), QTX_PAGE_SIZE);  // the one still out
    EXPECT_EQ(qtx_pages(), 1u);
    // A second destroy finds nothing and must not touch the page still out.
    qtx_fpa_destroy(&pool);
    EXPECT_EQ(qtx_pages(), 1u);
}

TEST_F(PreallocatedPages, ThePoolOfAnUnnamedBoardSaysSo) {
    owner.preallocated = 1;
    owner.name = nullptr;
    qtx_fpa_init(&pool, &owner, nullptr);
    ASSERT_NE(get(), nullptr);
    EXPECT_EQ(log_matching("footprint exceeded"),
              std::vector<std::string>{"<6>qtxinf zpn??: preallocated memory footprint exceeded"});
}

TEST_F(PreallocatedPages, FailedPreallocationTakesNothing) {
    owner.preallocated = 1;
    qtx_fpa_init(&pool, &owner, nullptr);
    // Three pages succeed and the fourth is refused. Those three must be given back and their
    // charge taken off again: the call yields all 5 or none.
    hostctl::page_fail(3, 1);
    EXPECT_EQ(qtx_fpa_prealloc(&pool, 5, false), -ENOMEM);
    EXPECT_EQ(qtx_pages(), 0u);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 0u);
    EXPECT_EQ(stats(), 0u);
}

TEST_F(PreallocatedPages, OtherPoolsKeepAReserveOf512PagesThatServesWhenTheSystemHasNone) {
    // SetUp left preallocated at 0, which selects the kind of pool that keeps a reserve instead of
    // a fixed stock.
    qtx_fpa_init(&pool, &owner, nullptr);
    // The first page fills the reserve as well.
    void *first = get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 512 * QTX_PAGE_SIZE);
    // 512 pages in the reserve and one handed out.
    EXPECT_EQ(stats(), 513 * QTX_PAGE_SIZE);
    EXPECT_EQ(qtx_pages(), 513u);

    // A full reserve: new pages come from the system, and a page given back goes to it.
    ASSERT_NE(get(), nullptr);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 512 * QTX_PAGE_SIZE);
    // Two pages are out beside the full reserve, 514 in all. The returned one has no place in the
    // reserve and goes to the system, which leaves 513.
    put(first);
    EXPECT_EQ(qtx_pages(), 513u);
    EXPECT_EQ(stats(), 513 * QTX_PAGE_SIZE);

    // The system has none: the reserve serves, cleared.
    hostctl::page_fail(0, 2);
    void *p = get(false);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(zeroed(p));
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 511 * QTX_PAGE_SIZE);
    ASSERT_NE(get(false), nullptr);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 510 * QTX_PAGE_SIZE);

    // Below 512, a page given back is kept; and the next page tops the reserve up again.
    put(p);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 511 * QTX_PAGE_SIZE);
    ASSERT_NE(get(), nullptr);
    EXPECT_EQ(qtx_fpa_free_bytes(&pool), 512 * QTX_PAGE_SIZE);
    // Three pages are out at this point, so the charge is 515 pages.
    EXPECT_EQ(stats(), (512 + out.size()) * QTX_PAGE_SIZE);
    EXPECT_TRUE(log_matching("footprint exceeded").empty());

    // Only the 512 reserve pages go back. The three still out stay charged and in use until
    // TearDown frees them.
    qtx_fpa_destroy(&pool);
    EXPECT_EQ(stats(), out.size() * QTX_PAGE_SIZE);
    EXPECT_EQ(qtx_pages(), out.size());
}

// A function with nothing but its ids, to own DMA memory.
class plain_function : public hostctl::pci_function {
  public:
    // Serves reads of 1, 2 or 4 bytes from the first four bytes; from offset 4 on everything reads
    // as 0. Offset 2 with width 2 gives 0x00021e5a >> 16 = 0x0002. Width 4 has its own mask,
    // because shifting a 32-bit value by 32 is undefined.
    uint32_t config_read(uint32_t off, int width) override {
        uint32_t ids = 0x00021e5a;
        if (off >= 4) return 0;
        return (ids >> (8 * off)) & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
    }
    // Writes are dropped, so the function keeps no state.
    void config_write(uint32_t, int, uint32_t) override {}
};

TEST_F(DriverMemory, CoherentMemoryIsWhatTheDeviceReachesAtItsBusAddress) {
    host_pci_dev *hdev = hostctl::pci_add_device(std::make_shared<plain_function>(), hostctl::pci_root_bus());
    ASSERT_NE(hdev, nullptr);
    // The driver's device type is used here as a view of the host's device, so the pointer is cast
    // and not converted.
    auto *dev = reinterpret_cast<kqtx_pci_dev *>(hdev);
    u64 bus = 0;
    auto *ring = static_cast<unsigned char *>(kqtx_dma_alloc_coherent(dev, 8192, &bus));
    ASSERT_NE(ring, nullptr);
    // The same offset on the bus side and the CPU side must reach the same byte, so the check uses
    // 100 and not just the start.
    EXPECT_EQ(hostctl::dma_resolve(bus + 100, 8), ring + 100);
    EXPECT_EQ(kqtx_dma_sync(dev, bus, 8192, 1), 0);
    kqtx_dma_free_coherent(dev, 8192, ring, &bus);
    // After the free the bus address must no longer lead to any memory.
    EXPECT_EQ(hostctl::dma_resolve(bus, 1), nullptr);

    hostctl::dma_fail(0, 1);
    u64 bus2 = 0;
    // A refused allocation returns null and leaves no buffer behind; TearDown checks that none is
    // live.
    EXPECT_EQ(kqtx_dma_alloc_coherent(dev, 64, &bus2), nullptr);
    hostctl::pci_remove_device(hdev);
}

}  // namespace
