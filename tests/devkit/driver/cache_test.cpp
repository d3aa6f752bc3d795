// Object caches: geometry, bookkeeping pages, reuse order, refusals and messages, and use from
// several threads at once.
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctl/hostctl_mem.h"
#include "devkit/cache.h"
#include "devkit/mem.h"
#include "devkit/sync.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;

// Gives each test an initialised memory layer and an empty cache, then checks that nothing leaked.
// TearDown destroys a cache that is still live, so a test may simply leave its objects allocated.
class ObjectCache : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        // Taken after iqtx_init_memory, so the layer's own allocations are part of the baseline;
        // TearDown has to compare before iqtx_cleanup_memory for the same reason.
        heap_before = hostctl::heap_bytes_in_use();
    }
    void TearDown() override {
        // A null internal marks a cache that was never made or is already destroyed.
        if (cache.internal) kqtx_cache_destroy(&cache);
        hostctl::mem_fail_clear();
        // A destroyed cache has given every page back.
        EXPECT_EQ(pages(), 0u);
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before);
        iqtx_cleanup_memory();
        EXPECT_EQ(hostctl::mempools_live(), 0);
        EXPECT_EQ(hostctl::pages_held(), 0u);
        HostTest::TearDown();
    }
    // Pages of the page pool now held.
    static uint64_t pages() { return hostctl::mempool_find("qtx")->pages; }

    kqtx_cache cache{};
    size_t heap_before = 0;
};

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A cache request and the layout expected from it. The stride is the size rounded up to the
// alignment, and per_page is how many strides fit in 4096 bytes: 100 aligned 64 gives 128, and
// 4096 / 128 = 32.
struct geometry {
    uint32_t size;
    uint32_t align;
    uint32_t stride;
    uint32_t per_page;
};

TEST_F(ObjectCache, ObjectsAreCutFromWholePagesByTheirGeometry) {
    // Alignments 0 and 1 both leave the size as it is. Rounding can use up the whole page: 4000
    // aligned 128 becomes 4096, so one object fits.
    const geometry cases[] = {
        {100, 64, 128, 32}, {100, 0, 100, 40}, {100, 1, 100, 40},    {24, 8, 24, 170},
        {3960, 8, 3960, 1}, {4096, 0, 4096, 1}, {4000, 128, 4096, 1}, {1, 2, 2, 2048},
    };
    for (const auto &g : cases) {
        SCOPED_TRACE(std::to_string(g.size) + " aligned " + std::to_string(g.align));
        ASSERT_EQ(__kqtx_create_cache(&cache, "geometry", g.size, g.align), 0);
        // A bookkeeping page for the page list, one data page, and bookkeeping pages of 170
        // free-list entries each for its objects.
        const uint64_t made = 2 + (g.per_page + 169) / 170;
        EXPECT_EQ(pages(), made);
        std::vector<void *> objs;
        for (uint32_t i = 0; i < g.per_page; ++i) objs.push_back(kqtx_cache_alloc(&cache, true));
        for (uint32_t i = 0; i < g.per_page; ++i) {
            ASSERT_NE(objs[i], nullptr);
            EXPECT_EQ(addr(objs[i]) - addr(objs[0]), uint64_t{i} * g.stride);
        }
        EXPECT_EQ(addr(objs[0]) % QTX_PAGE_SIZE, 0u);
        EXPECT_EQ(pages(), made);
        // The first data page is used up, so this object has to come from a new one.
        void *next = kqtx_cache_alloc(&cache, false);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(addr(next) % QTX_PAGE_SIZE, 0u);
        EXPECT_NE(kqtx_page_from_virt(next), kqtx_page_from_virt(objs[0]));
        // The entries of the objects handed out came back: only the data page is new.
        EXPECT_EQ(pages(), made + 1);
        // The next case creates its cache in the same structure, so this one has to go first.
        kqtx_cache_destroy(&cache);
        EXPECT_EQ(cache.internal, nullptr);
        EXPECT_EQ(pages(), 0u);
    }
}

TEST_F(ObjectCache, APageListBookkeepingPageRecordsItselfAnd169Pages) {
    ASSERT_EQ(__kqtx_create_cache(&cache, "pages", 4096, 0), 0);
    // The first bookkeeping page's 169 spare entries record the entries page and 168 data pages.
    for (int i = 1; i < 168; ++i) ASSERT_NE(kqtx_cache_alloc(&cache, true), nullptr);
    // Each object fills a page and creation already made the first, so the 168th object sits on
    // data page 168: 170 pages with the two bookkeeping pages.
    void *last_of_first = kqtx_cache_alloc(&cache, true);
    ASSERT_NE(last_of_first, nullptr);
    EXPECT_EQ(pages(), 1u + 1u + 168u);
    // Data page 169 finds no spare entry in the first bookkeeping page, so a second one is taken
    // along with it and 170 pages become 172.
    ASSERT_NE(kqtx_cache_alloc(&cache, true), nullptr);
    EXPECT_EQ(pages(), 1u + 1u + 169u + 1u);
    kqtx_cache_destroy(&cache);
    EXPECT_EQ(pages(), 0u);
}

TEST_F(ObjectCache, FreedObjectsComeBackOldestFirstWithTheirContents) {
    ASSERT_EQ(__kqtx_create_cache(&cache, "reuse", 100, 64), 0);
    std::vector<void *> objs;
    // 100 aligned 64 puts 32 objects on a page, so taking all 32 leaves the free list empty and
    // the three objects freed below are the only ones on it.
    for (int i = 0; i < 32; ++i) objs.push_back(kqtx_cache_alloc(&cache, true));
    memset(objs[7], 0x77, 100);
    kqtx_cache_free(&cache, objs[7]);
    kqtx_cache_free(&cache, objs[3]);
    kqtx_cache_free(&cache, objs[20]);
    EXPECT_EQ(kqtx_cache_alloc(&cache, true), objs[7]);
    // Byte 99 is the last one of the object: neither freeing nor handing out again has written
    // over it.
    EXPECT_EQ(static_cast<unsigned char *>(objs[7])[99], 0x77);
    EXPECT_EQ(kqtx_cache_alloc_node(&cache, true, 1), objs[3]);
    EXPECT_EQ(kqtx_cache_alloc(&cache, false), objs[20]);
    // A null object or a null cache makes the free do nothing, and a null cache yields no object.
    kqtx_cache_free(&cache, nullptr);
    kqtx_cache_free(nullptr, objs[0]);
    EXPECT_EQ(kqtx_cache_alloc(nullptr, true), nullptr);
}

TEST_F(ObjectCache, AGeometryThatFitsNoObjectOnAPageIsRefusedAtCreation) {
    // In turn: larger than a page, no size at all, an alignment that is not a power of two, and an
    // alignment that rounds 100 up to 8192, past the page. The last two fields play no part here.
    const geometry refused[] = {{4097, 0, 0, 0}, {0, 8, 0, 0}, {100, 3, 0, 0}, {100, 8192, 0, 0}};
    for (const auto &g : refused) {
        SCOPED_TRACE(std::to_string(g.size) + " aligned " + std::to_string(g.align));
        hostctl::log_clear();
        EXPECT_EQ(__kqtx_create_cache(&cache, "too big", g.size, g.align), -EINVAL);
        EXPECT_EQ(cache.internal, nullptr);
        // The name is stored even though creation is refused.
        EXPECT_STREQ(cache.name, "too big");
        EXPECT_EQ(pages(), 0u);
        EXPECT_EQ(kqtx_cache_alloc(&cache, true), nullptr);
        EXPECT_EQ(log_matching("uninitialized"),
                  std::vector<std::string>{"<6>qtxinf kqtx_cache_alloc() called with uninitialized cache."});
        EXPECT_EQ(pages(), 0u);
    }
}

TEST_F(ObjectCache, CreationThatCannotGetMemoryLeavesNoCache) {
    // The first number is how many requests still succeed and the second how many then fail, so
    // here the very first heap request fails.
    hostctl::heap_fail(0, 1);
    EXPECT_EQ(__kqtx_create_cache(&cache, "no heap", 64, 8), -ENOMEM);
    EXPECT_EQ(cache.internal, nullptr);
    // The bookkeeping page is had, the data page not: the bookkeeping page goes back too.
    hostctl::page_fail(1, 1);
    EXPECT_EQ(__kqtx_create_cache(&cache, "no page", 64, 8), -ENOMEM);
    EXPECT_EQ(cache.internal, nullptr);
    EXPECT_EQ(pages(), 0u);
    hostctl::log_clear();
    // Destroying a cache without internals logs its first line only; the closing "cache destroyed"
    // comes just for a live one.
    kqtx_cache_destroy(&cache);
    EXPECT_EQ(hostctl::log_lines(), std::vector<std::string>{"destroying cache no page..."});
}

TEST_F(ObjectCache, AnExhaustedCacheWithoutPagesSaysWhy) {
    // Two objects of 2048 bytes fill the data page made at creation, so the third allocation must
    // ask for a page, and that request is the one made to fail.
    ASSERT_EQ(__kqtx_create_cache(&cache, "exhausted", 2048, 0), 0);
    ASSERT_NE(kqtx_cache_alloc(&cache, true), nullptr);
    ASSERT_NE(kqtx_cache_alloc(&cache, true), nullptr);
    hostctl::log_clear();
    hostctl::page_fail(0, 1);
    EXPECT_EQ(kqtx_cache_alloc(&cache, false), nullptr);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr pop_free_list() error from expand_free_list()!",
                                  "<6>qtxinf kqtx_cache_alloc() pop_free_list() returned NULL."}));
    // Once pages are to be had again, so are objects.
    EXPECT_NE(kqtx_cache_alloc(&cache, false), nullptr);
}

TEST_F(ObjectCache, DestroyGivesEveryPageBackAndSaysSo) {
    ASSERT_EQ(__kqtx_create_cache(&cache, "a name longer than thirty-nine characters is cut", 512, 16), 0);
    EXPECT_STREQ(cache.name, "a name longer than thirty-nine characte");
    for (int i = 0; i < 1000; ++i) ASSERT_NE(kqtx_cache_alloc(&cache, true), nullptr);
    // At 8 objects of 512 bytes to a page, 1000 objects take 125 data pages, and the bookkeeping
    // pages come on top.
    EXPECT_GT(pages(), 125u);
    hostctl::log_clear();
    kqtx_cache_destroy(&cache);
    EXPECT_EQ(hostctl::log_lines(),
              (std::vector<std::string>{"destroying cache a name longer than thirty-nine characte...", "cache destroyed"}));
    EXPECT_EQ(cache.internal, nullptr);
    EXPECT_EQ(pages(), 0u);
    kqtx_cache_destroy(nullptr);
}

TEST_F(ObjectCache, ACallerHoldingASpinLockTakesPagesWithoutWaiting) {
    ASSERT_EQ(__kqtx_create_cache(&cache, "atomic", 4096, 0), 0);
    // Uses up the data page made at creation, so that the allocation under the lock really has to
    // get a page.
    ASSERT_NE(kqtx_cache_alloc(&cache, true), nullptr);
    nexora_spinlock lock;
    nexora_init_spin(&lock, "caller");
    nexora_spin_lock(&lock);
    void *p = kqtx_cache_alloc(&cache, false);
    nexora_spin_unlock(&lock);
    EXPECT_NE(p, nullptr);
    // A caller that may sleep waits for its data page with the cache's lock released.
    EXPECT_NE(kqtx_cache_alloc(&cache, true), nullptr);
}

// Each thread fills its objects with its own number, t + 1, and checks it before freeing. An
// object handed to two threads at once would show the other's number.
TEST_F(ObjectCache, ThreadsShareACacheWithoutSharingAnObject) {
    ASSERT_EQ(__kqtx_create_cache(&cache, "shared", 96, 32), 0);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &bad] {
            std::vector<unsigned char *> mine;
            for (int i = 0; i < 2000; ++i) {
                // Every third step frees the newest object, so in 2000 steps a thread allocates
                // 1334 times, frees 666 times and keeps 668 objects for the final loop.
                if (i % 3 == 2 && !mine.empty()) {
                    unsigned char *o = mine.back();
                    mine.pop_back();
                    if (o[0] != t + 1 || o[95] != t + 1) bad++;
                    kqtx_cache_free(&cache, o);
                    continue;
                }
                // Alternates between callers that may sleep and callers that may not, so both ways
                // of getting a page run against each other.
                auto *o = static_cast<unsigned char *>(kqtx_cache_alloc(&cache, i % 2 == 0));
                if (!o) {
                    bad++;
                    continue;
                }
                memset(o, t + 1, 96);
                mine.push_back(o);
            }
            for (unsigned char *o : mine) {
                if (o[0] != t + 1) bad++;
                kqtx_cache_free(&cache, o);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // An object that the threads had left on the free list twice would be handed out twice here
    // and make the set smaller than 500.
    std::set<void *> distinct;
    for (int i = 0; i < 500; ++i) distinct.insert(kqtx_cache_alloc(&cache, true));
    EXPECT_EQ(distinct.size(), 500u);
}

}  // namespace
