// The host stand-in's memory services: pools with reservation and limit, machine pages and their
// addresses, mappings of scattered pages, coherent DMA memory and its bus addresses, and the
// sizes of module heaps.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_pci.h"
#include "host/heap.h"
#include "host/mem.h"
#include "host/pci.h"
#include "host/sched.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

// Fixture for the tests of pools, pages, mappings and heaps. Tests build pools through make_pool
// or directly, fill them with take_all and empty them with give_back. TearDown then demands that
// nothing is left, so each test must free its pages before destroying the pool that holds them.
class HostMemory : public HostTest {
  protected:
    // Armed refusals are cleared first so none is left for a later test. The counts must be zero
    // before the base class tears down, so a leak is reported against the test that made it.
    void TearDown() override {
        hostctl::mem_fail_clear();
        EXPECT_EQ(hostctl::mempools_live(), 0);
        EXPECT_EQ(hostctl::pages_held(), 0u);
        EXPECT_EQ(hostctl::mappings_live(), 0);
        EXPECT_EQ(hostctl::dma_buffers_live(), 0);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        HostTest::TearDown();
    }

    // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. If creation
    // fails the test goes on with whatever the call left in p, null unless it was written. The
    // default name is the one mempool_find("test") looks up.
    host_mempool *make_pool(uint64_t reservation, uint64_t limit, const char *name = "test") {
        host_mempool *p = nullptr;
        EXPECT_EQ(host_mempool_create(1, name, reservation, limit, &p), 0);
        return p;
    }

    // Takes pages until the pool refuses one.
    static std::vector<host_pfn> take_all(host_mempool *p) {
        // The calls must not wait: at the limit a waiting call would sleep with nobody to free a
        // page. Any nonzero result ends the loop, so an armed refusal would cut the list short
        // too.
        std::vector<host_pfn> out;
        host_pfn pfn = 0;
        while (host_page_alloc(p, HOST_PAGE_NOWAIT, &pfn) == 0) out.push_back(pfn);
        return out;
    }

    // Clears the list after freeing, so a second call with the same vector frees nothing twice.
    // Every page must have come from this pool.
    static void give_back(host_mempool *p, std::vector<host_pfn> &pages) {
        for (host_pfn pfn : pages) host_page_free(p, pfn);
        pages.clear();
    }
};

TEST_F(HostMemory, PoolServesUpToItsLimitAndResizesWithinWhatItHolds) {
    host_mempool *p = make_pool(4, 8);
    auto pages = take_all(p);
    EXPECT_EQ(pages.size(), 8u);
    auto info = hostctl::mempool_find("test");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->reservation, 4u);
    EXPECT_EQ(info->limit, 8u);
    EXPECT_EQ(info->pages, 8u);
    EXPECT_EQ(hostctl::pages_held(), 8u);

    // Sizes are refused as a whole: the pool keeps what it had.
    EXPECT_EQ(host_mempool_set_size(p, 6, 4), -EINVAL);
    // A limit of 7 is well formed but lies below the 8 pages already out, hence busy and not
    // invalid as with 6 over 4.
    EXPECT_EQ(host_mempool_set_size(p, 2, 7), -EBUSY);
    EXPECT_EQ(hostctl::mempool_find("test")->limit, 8u);

    // With 8 pages still out, a limit of 10 leaves room for exactly two more.
    ASSERT_EQ(host_mempool_set_size(p, 10, 10), 0);
    auto more = take_all(p);
    EXPECT_EQ(more.size(), 2u);

    // A pool with pages out refuses to go and stays live, so p is still good for the calls below.
    EXPECT_EQ(host_mempool_destroy(p), -EBUSY);
    EXPECT_EQ(hostctl::mempools_live(), 1);
    give_back(p, pages);
    give_back(p, more);
    ASSERT_EQ(host_mempool_set_size(p, 0, 1), 0);
    EXPECT_EQ(host_mempool_destroy(p), 0);

    // More than the machine has is never reserved.
    host_mempool *huge = nullptr;
    EXPECT_EQ(host_mempool_create(1, "huge", 1ull << 40, 1ull << 40, &huge), -ENOMEM);
    EXPECT_EQ(host_mempool_create(1, "", 1, 1, &huge), -EINVAL);
    EXPECT_EQ(host_mempool_create(1, "bad", 2, 1, &huge), -EINVAL);
}

TEST_F(HostMemory, RefusalsComeAfterTheGivenNumberOfCalls) {
    // The first number is how many calls pass, the second how many are then refused: "a" is
    // created, "b" fails once, and the same call for "b" then succeeds.
    hostctl::mempool_fail_create(1, 1);
    host_mempool *a = nullptr, *b = nullptr;
    ASSERT_EQ(host_mempool_create(1, "a", 1, 4, &a), 0);
    EXPECT_EQ(host_mempool_create(1, "b", 1, 4, &b), -ENOMEM);
    ASSERT_EQ(host_mempool_create(1, "b", 1, 4, &b), 0);

    // Zero calls pass first, so the very next resize fails and its repeat works.
    hostctl::mempool_fail_resize(0, 1);
    EXPECT_EQ(host_mempool_set_size(a, 2, 4), -ENOMEM);
    EXPECT_EQ(host_mempool_set_size(a, 2, 4), 0);

    // A refused page is refused at once, waiting or not.
    hostctl::page_fail(2, 2);
    // The count runs across pools: two pages from a pass, then one call on a and one on b are
    // refused, and the fifth call succeeds. Both pools have room throughout, so the refusals come
    // from the setting alone.
    host_pfn pfn[4] = {};
    EXPECT_EQ(host_page_alloc(a, HOST_PAGE_NOWAIT, &pfn[0]), 0);
    EXPECT_EQ(host_page_alloc(a, HOST_PAGE_WAIT, &pfn[1]), 0);
    EXPECT_EQ(host_page_alloc(a, HOST_PAGE_WAIT, &pfn[2]), -ENOMEM);
    EXPECT_EQ(host_page_alloc(b, HOST_PAGE_NOWAIT, &pfn[2]), -ENOMEM);
    EXPECT_EQ(host_page_alloc(b, HOST_PAGE_NOWAIT, &pfn[2]), 0);
    host_page_free(a, pfn[0]);
    host_page_free(a, pfn[1]);
    host_page_free(b, pfn[2]);
    EXPECT_EQ(host_mempool_destroy(a), 0);
    EXPECT_EQ(host_mempool_destroy(b), 0);
}

TEST_F(HostMemory, WaitingAllocationSleepsUntilAPageComesBack) {
    host_mempool *p = make_pool(1, 1);
    host_pfn first = 0;
    ASSERT_EQ(host_page_alloc(p, HOST_PAGE_NOWAIT, &first), 0);
    host_pfn none = 0;
    EXPECT_EQ(host_page_alloc(p, HOST_PAGE_NOWAIT, &none), -ENOMEM);

    std::atomic<host_pfn> got{0};
    // Runs in its own thread because the pool's single page is taken and the call has to sleep.
    // got stays 0 unless the allocation succeeds.
    std::thread waiter([&] {
        host_pfn pfn = 0;
        if (host_page_alloc(p, HOST_PAGE_WAIT, &pfn) == 0) got = pfn;
    });
    while (hostctl::page_waiters() == 0) std::this_thread::yield();
    // Read only once the waiter has been counted, so the page is freed to a sleeping call. Freeing
    // earlier could let the allocation succeed without ever waiting.
    EXPECT_EQ(got.load(), 0u);
    host_page_free(p, first);
    waiter.join();
    ASSERT_NE(got.load(), 0u);
    host_page_free(p, got.load());
    EXPECT_EQ(host_mempool_destroy(p), 0);
}

TEST_F(HostMemory, WaitingAllocationWithASpinLockHeldIsCaught) {
    host_mempool *p = make_pool(1, 1);
    host_pfn pfn = 0;
    {
        qtxtest::ExpectViolations v;
        // The pool has a free page, so the call need not sleep and returns 0. It is reported all
        // the same, because a waiting allocation might sleep where that is not allowed.
        host_preempt_disable();
        EXPECT_EQ(host_page_alloc(p, HOST_PAGE_WAIT, &pfn), 0);
        host_preempt_enable();
        ASSERT_EQ(v.seen().size(), 1u);
        EXPECT_NE(v.seen()[0].find("host_page_alloc"), std::string::npos);
    }
    host_page_free(p, pfn);
    EXPECT_EQ(host_mempool_destroy(p), 0);
}

TEST_F(HostMemory, PageAddressesWorkBothWaysAndThroughMappings) {
    host_mempool *p = make_pool(8, 8);
    auto pages = take_all(p);
    ASSERT_EQ(pages.size(), 8u);
    for (host_pfn pfn : pages) {
        void *va = host_page_address(pfn);
        ASSERT_NE(va, nullptr);
        EXPECT_EQ(host_virt_to_page(va), pfn);
        // The last byte of a 4096-byte page must still name the same page, so the lookup has to
        // round down.
        EXPECT_EQ(host_virt_to_page(static_cast<char *>(va) + 4095), pfn);
    }
    EXPECT_EQ(host_page_address(0), nullptr);
    int local = 0;
    // An address outside the host's pages gives page 0, the same value used for "no page".
    EXPECT_EQ(host_virt_to_page(&local), 0u);

    // Scattered and out of order: each page of the range is the page asked for, and writes are
    // seen through both addresses.
    std::vector<host_pfn> order = {pages[5], pages[1], pages[2], pages[7]};
    void *range = nullptr;
    ASSERT_EQ(host_map_pages(order.data(), order.size(), &range), 0);
    EXPECT_EQ(hostctl::mappings_live(), 1);
    auto *r = static_cast<unsigned char *>(range);
    for (size_t i = 0; i < order.size(); ++i) {
        // Offset 100 shows that the lookup works inside a mapped page. At i = 1 it must give
        // pages[1], and at i = 0 pages[5], whatever their machine order.
        EXPECT_EQ(host_virt_to_page(r + i * HOST_PAGE_SIZE + 100), order[i]);
        r[i * HOST_PAGE_SIZE + 7] = static_cast<unsigned char>(0xA0 + i);
        EXPECT_EQ(static_cast<unsigned char *>(host_page_address(order[i]))[7], 0xA0 + i);
    }
    // The other direction: pages[2] sits at position 2 of order, so byte 9 of that page shows up
    // at two pages plus 9 in the range.
    static_cast<unsigned char *>(host_page_address(pages[2]))[9] = 0x5C;
    EXPECT_EQ(r[2 * HOST_PAGE_SIZE + 9], 0x5C);
    EXPECT_EQ(host_virt_to_page(r + order.size() * HOST_PAGE_SIZE), 0u);
    host_unmap_pages(range);
    EXPECT_EQ(hostctl::mappings_live(), 0);
    // r is stale here and serves only as an address to look up. It must not be read through.
    EXPECT_EQ(host_virt_to_page(r), 0u);

    // A page given back keeps what its last user left; whoever takes it next must clear it.
    host_pfn last = pages.back();
    // Taken off the list before it is freed, so that give_back at the end does not free it again.
    // The page is added back once it has been reallocated.
    pages.pop_back();
    static_cast<unsigned char *>(host_page_address(last))[0] = 0xEE;
    host_page_free(p, last);
    host_pfn again = 0;
    ASSERT_EQ(host_page_alloc(p, HOST_PAGE_NOWAIT, &again), 0);
    // The check of the old byte below means something only if the same page comes back.
    EXPECT_EQ(again, last);
    EXPECT_EQ(static_cast<unsigned char *>(host_page_address(again))[0], 0xEE);
    pages.push_back(again);

    // Only pages some pool holds can be mapped; the host may refuse.
    host_pfn freed = pages.back();
    pages.pop_back();
    host_page_free(p, freed);
    EXPECT_EQ(host_map_pages(&freed, 1, &range), -EINVAL);
    EXPECT_EQ(host_map_pages(pages.data(), 0, &range), -EINVAL);
    hostctl::map_fail(0, 1);
    EXPECT_EQ(host_map_pages(pages.data(), 2, &range), -ENOMEM);
    EXPECT_EQ(hostctl::mappings_live(), 0);

    give_back(p, pages);
    EXPECT_EQ(host_mempool_destroy(p), 0);
}

// A function with nothing but its ids, for DMA.
class plain_function : public hostctl::pci_function {
  public:
    // Shifts the wanted bytes down and masks them to the width: offset 0, width 2 gives 0x1e5a,
    // and offset 2, width 2 gives 0x0002. Offsets from 4 up read as 0, which also keeps the shift
    // below 32. Width 4 has its own mask because shifting a 32-bit 1 by 32 is undefined.
    uint32_t config_read(uint32_t off, int width) override {
        uint32_t ids = 0x00021e5a;
        if (off >= 4) return 0;
        return (ids >> (8 * off)) & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
    }
    // Writes are dropped, so what config_read returns never changes.
    void config_write(uint32_t, int, uint32_t) override {}
};

// Adds one device to the memory fixture, since the DMA calls take the device they act for. The
// leak checks of HostMemory still apply.
class HostDma : public HostMemory {
  protected:
    void SetUp() override {
        HostMemory::SetUp();
        dev = hostctl::pci_add_device(std::make_shared<plain_function>(), hostctl::pci_root_bus());
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        // The device goes first, so the base class counts DMA buffers and mappings after its
        // removal. Tests must free their DMA memory themselves while dev is still valid.
        hostctl::pci_remove_device(dev);
        HostMemory::TearDown();
    }
    host_pci_dev *dev = nullptr;
};

TEST_F(HostDma, CoherentMemoryIsFoundAgainByBusAddress) {
    uint64_t bus_a = 0, bus_b = 0;
    auto *a = static_cast<unsigned char *>(host_dma_alloc_coherent(dev, 10000, &bus_a));
    auto *b = static_cast<unsigned char *>(host_dma_alloc_coherent(dev, 4096, &bus_b));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hostctl::dma_buffers_live(), 2);
    // Zeroed, inside the 32-bit mask a device has until its driver sets one, and apart.
    for (size_t i = 0; i < 10000; ++i) ASSERT_EQ(a[i], 0) << i;
    EXPECT_NE(bus_a, 0u);
    EXPECT_LT(bus_a + 10000, 1ull << 32);
    // Either buffer may lie first in bus space, so both orders are accepted as long as they do not
    // overlap.
    EXPECT_TRUE(bus_b >= bus_a + 10000 || bus_b + 4096 <= bus_a);

    struct lookup {
        uint64_t bus;
        size_t len;
        unsigned char *want;
    };
    // A lookup succeeds only if the whole range lies in one buffer. Byte 9999 is the last of the
    // first buffer, so length 1 is found and length 2 is not: the end is the size asked for, not
    // the next page boundary.
    const lookup cases[] = {
        {bus_a, 10000, a},          {bus_a + 16, 64, a + 16},   {bus_a + 9999, 1, a + 9999},
        {bus_a + 9999, 2, nullptr}, {bus_a - 1, 2, nullptr},    {bus_b, 4096, b},
        {bus_b + 4096, 1, nullptr}, {0, 1, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hostctl::dma_resolve(c.bus, c.len), c.want) << std::hex << c.bus << " + " << std::dec << c.len;

    host_dma_free_coherent(dev, 10000, a, bus_a);
    EXPECT_EQ(hostctl::dma_resolve(bus_a, 1), nullptr);
    EXPECT_EQ(hostctl::dma_resolve(bus_b, 1), b);
    {
        qtxtest::ExpectViolations v;
        // The bus address is right but the CPU address is not. That is reported once and frees
        // nothing, so the correct free below still finds the buffer.
        host_dma_free_coherent(dev, 4096, b + 4096, bus_b);
        EXPECT_EQ(v.seen().size(), 1u);
    }
    host_dma_free_coherent(dev, 4096, b, bus_b);
    EXPECT_EQ(hostctl::dma_buffers_live(), 0);
}

TEST_F(HostDma, StreamingMappingsReachThePageUntilUnmapped) {
    host_mempool *pool = make_pool(4, 4);
    host_pfn pfn = 0;
    ASSERT_EQ(host_page_alloc(pool, HOST_PAGE_NOWAIT, &pfn), 0);
    auto *page = static_cast<unsigned char *>(host_page_address(pfn));
    // The bus address stands for byte 8 of the page, not its start, so bus + 10 below leads to
    // page + 18.
    uint64_t bus = host_dma_map_page(dev, pfn, 8, 512, HOST_DMA_TO_DEVICE);
    ASSERT_NE(bus, HOST_DMA_BAD_ADDR);
    EXPECT_EQ(hostctl::dma_resolve(bus, 512), page + 8);
    EXPECT_EQ(host_dma_bus_to_virt(bus + 10), page + 18);
    EXPECT_EQ(hostctl::dma_mappings_live(), 1);

    // Page 0, a range past the page, and a refusal never give an address.
    EXPECT_EQ(host_dma_map_page(dev, 0, 0, 8, HOST_DMA_TO_DEVICE), HOST_DMA_BAD_ADDR);
    // 4000 + 200 = 4200, which runs past the 4096 bytes of the page.
    EXPECT_EQ(host_dma_map_page(dev, pfn, 4000, 200, HOST_DMA_TO_DEVICE), HOST_DMA_BAD_ADDR);
    hostctl::dma_map_fail(0, 1);
    EXPECT_EQ(host_dma_map_page(dev, pfn, 0, 8, HOST_DMA_TO_DEVICE), HOST_DMA_BAD_ADDR);

    host_dma_unmap_page(dev, bus, 512, HOST_DMA_TO_DEVICE);
    EXPECT_EQ(hostctl::dma_resolve(bus, 512), nullptr);
    EXPECT_EQ(hostctl::dma_mappings_live(), 0);
    host_page_free(pool, pfn);
    EXPECT_EQ(host_mempool_destroy(pool), 0);
}

TEST_F(HostDma, ATransferMayRunOverMappingsBackToBackInBusSpace) {
    host_mempool *pool = make_pool(4, 4);
    host_pfn pa = 0, pb = 0;
    ASSERT_EQ(host_page_alloc(pool, HOST_PAGE_NOWAIT, &pa), 0);
    ASSERT_EQ(host_page_alloc(pool, HOST_PAGE_NOWAIT, &pb), 0);
    uint64_t a = host_dma_map_page(dev, pa, 0, HOST_PAGE_SIZE, HOST_DMA_TO_DEVICE);
    uint64_t b = host_dma_map_page(dev, pb, 0, HOST_PAGE_SIZE, HOST_DMA_TO_DEVICE);
    ASSERT_EQ(b, a + HOST_PAGE_SIZE);  // whole pages are given bus space first fit
    // The two mappings touch in bus space but belong to separate pages, so no single CPU pointer
    // is given for a range over both. dma_mapped asks only whether every byte is covered, and
    // accepts it.
    EXPECT_EQ(hostctl::dma_resolve(a, 2 * HOST_PAGE_SIZE), nullptr);
    EXPECT_TRUE(hostctl::dma_mapped(a + 8, 2 * HOST_PAGE_SIZE - 16));
    size_t n = 2 * HOST_PAGE_SIZE;
    // n goes in as the length wanted and comes out cut to what this mapping holds: from byte 8,
    // one page less 8. A caller goes on from there for the rest.
    EXPECT_EQ(hostctl::dma_resolve_part(a + 8, &n), static_cast<unsigned char *>(host_page_address(pa)) + 8);
    EXPECT_EQ(n, HOST_PAGE_SIZE - 8);
    n = 100;
    EXPECT_EQ(hostctl::dma_resolve_part(b, &n), host_page_address(pb));
    EXPECT_EQ(n, 100u);
    // A range that runs past the last mapping is not mapped.
    EXPECT_FALSE(hostctl::dma_mapped(a, 2 * HOST_PAGE_SIZE + 8));
    host_dma_unmap_page(dev, a, HOST_PAGE_SIZE, HOST_DMA_TO_DEVICE);
    // The first 8 of these 16 bytes lay in the mapping just removed. One uncovered part is enough
    // to fail the range.
    EXPECT_FALSE(hostctl::dma_mapped(b - 8, 16));
    host_dma_unmap_page(dev, b, HOST_PAGE_SIZE, HOST_DMA_TO_DEVICE);
    host_page_free(pool, pa);
    host_page_free(pool, pb);
    EXPECT_EQ(host_mempool_destroy(pool), 0);
}

TEST_F(HostDma, UnmappingWhatTheCallDidNotMapIsCaught) {
    std::vector<unsigned char> buf(256);
    uint64_t premapped = hostctl::dma_premap(dev, buf.data(), buf.size());
    ASSERT_NE(premapped, 0u);
    qtxtest::ExpectViolations v;
    // The first unmap names a mapping made by dma_premap, the second an address nobody mapped.
    // Each is reported, and the lookup below shows that the premapped buffer stays reachable until
    // dma_premap_release.
    host_dma_unmap_page(dev, premapped, 256, HOST_DMA_FROM_DEVICE);
    host_dma_unmap_page(dev, 0x12345000, 8, HOST_DMA_FROM_DEVICE);
    ASSERT_EQ(v.seen().size(), 2u);
    EXPECT_NE(v.seen()[0].find("came premapped"), std::string::npos);
    EXPECT_EQ(hostctl::dma_resolve(premapped, 256), buf.data());
    hostctl::dma_premap_release(premapped);
    EXPECT_EQ(hostctl::dma_resolve(premapped, 256), nullptr);
}

TEST_F(HostDma, CoherentMemoryCanBeRefused) {
    uint64_t bus = 0;
    hostctl::dma_fail(1, 1);
    void *a = host_dma_alloc_coherent(dev, 64, &bus);
    ASSERT_NE(a, nullptr);
    uint64_t bus2 = 0;
    EXPECT_EQ(host_dma_alloc_coherent(dev, 64, &bus2), nullptr);
    // The single armed refusal was used up by the call before, so a null device and a zero length
    // are refused on their own account.
    EXPECT_EQ(host_dma_alloc_coherent(nullptr, 64, &bus2), nullptr);
    EXPECT_EQ(host_dma_alloc_coherent(dev, 0, &bus2), nullptr);
    host_dma_free_coherent(dev, 64, a, bus);
}

TEST_F(HostMemory, ModuleHeapGrowsFromItsInitialSizeUpToItsMaximum) {
    host_module_id m = hostctl::module_register("heap-sizing");
    auto defaults = hostctl::heap_state(m);
    EXPECT_EQ(defaults.initial, 102400u);
    EXPECT_EQ(defaults.max, 536870912u);

    ASSERT_TRUE(hostctl::heap_configure(m, 4096, 16384));
    EXPECT_EQ(hostctl::heap_state(m).size, 4096u);
    void *a = host_heap_alloc(m, 3000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hostctl::heap_state(m).size, 4096u);
    // 3000 + 3000 = 6000 no longer fits in 4096, so the heap grows to 8192. The first block fitted
    // and left the size alone.
    void *b = host_heap_alloc(m, 3000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hostctl::heap_state(m).size, 8192u);
    // 6000 + 12000 = 18000 is over the maximum of 16384, so this fails. The next request of 10384
    // brings the total to exactly 16384 and succeeds, which shows that bytes counts the sizes
    // asked for with no overhead.
    EXPECT_EQ(host_heap_alloc(m, 12000), nullptr);
    void *c = host_heap_alloc(m, 10384);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(hostctl::heap_state(m).size, 16384u);
    EXPECT_EQ(hostctl::heap_state(m).bytes, 16384u);
    EXPECT_EQ(host_heap_alloc(m, 1), nullptr);

    // An initial size above the maximum is refused, and so is an initial size of 0.
    EXPECT_FALSE(hostctl::heap_configure(m, 100, 50));
    EXPECT_FALSE(hostctl::heap_configure(m, 0, 8192));
    host_heap_free(m, c);
    host_heap_free(m, b);
    host_heap_free(m, a);
    EXPECT_EQ(hostctl::heap_state(m).bytes, 0u);
    // Puts back the default sizes read at the top, once all blocks are freed.
    EXPECT_TRUE(hostctl::heap_configure(m, 102400, 536870912));
}

}  // namespace
