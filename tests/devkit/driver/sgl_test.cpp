// Scatter-gather lists: how buffers, pages and premapped segments become entries, bounce pages for
// unaligned fragments and their return, mapping for the device and what it then reaches, views of
// byte ranges and their walks, and the dump.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_pci.h"
#include "devkit/mem.h"
#include "devkit/sgl.h"
#include "host/mem.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;
using qtxtest::log_has_in_order;

// Builds scatter-gather lists from buffers, single pages and premapped segments, maps them for a
// plain PCI device, and checks both the entries the driver keeps and the memory the device reaches
// through hostctl::dma_resolve(). The usual order is make_list(), a kqtx_sgl_map_* call,
// kqtx_sgl_dma_map(), a slice or walk, then unmap, reset or destroy. Bounce pages are taken while
// building, copied to or from around the mapping, and returned at unmap or with the list. The
// fixture owns one buffer and the premapped addresses, and its teardown compares the host's
// counts.
constexpr uint32_t kPage = 4096;

// A function with nothing but its ids, for the lists to map on.
class plain_function : public hostctl::pci_function {
  public:
    uint32_t config_read(uint32_t off, int width) override {
        uint32_t ids = 0x00021e5a;
        // Everything past the two ids reads as zero. The early return also keeps the shift below
        // at 24 bits or less.
        if (off >= 4) return 0;
        // Picks the addressed bytes out of the little-endian id word: offset 2 with width 2 gives
        // 0x0002, offset 0 with width 2 gives 0x1e5a. Width 4 has its own mask because shifting a
        // 32-bit value by 32 is undefined.
        return (ids >> (8 * off)) & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
    }
    void config_write(uint32_t, int, uint32_t) override {}
};

// Driver memory up and a device on the bus for each test; every page, heap byte and DMA mapping
// must be back with the host after it.
class Sgl : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // Taken before iqtx_init_memory(), so that heap memory the driver takes at start-up and
        // does not return is counted too.
        heap_before = hostctl::heap_bytes_in_use();
        // A fatal failure here skips the test body but not TearDown(), which is why that checks
        // host and buffer for null.
        ASSERT_EQ(iqtx_init_memory(), 0);
        host = hostctl::pci_add_device(std::make_shared<plain_function>(), hostctl::pci_root_bus());
        ASSERT_NE(host, nullptr);
        // The same device under the driver's type: kqtx_ calls take dev, hostctl calls take host.
        dev = reinterpret_cast<kqtx_pci_dev *>(host);
        // Start-up may log as well, and several tests compare the whole log.
        hostctl::log_clear();
    }
    void TearDown() override {
        // A test that stopped early may have left an injected failure armed.
        hostctl::mem_fail_clear();
        // The premapped addresses belong to the fixture, not to a list, and go before the buffer
        // they point into is freed.
        for (uint64_t bus : premapped) hostctl::dma_premap_release(bus);
        if (buffer) kqtx_vfree(buffer, buffer_bytes);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0) << "DMA mappings still live";
        if (host) hostctl::pci_remove_device(host);
        // pool_pages() also returns 0 when no pool is found, so the count is taken before
        // iqtx_cleanup_memory().
        EXPECT_EQ(pool_pages(), 0u) << "pages of the page pool still held";
        iqtx_cleanup_memory();
        EXPECT_EQ(hostctl::pages_held(), 0u);
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before);
        HostTest::TearDown();
    }

    // Pages held by the driver's page pool, which is where bounce pages come from. The buffer of
    // pages_of_buffer() does not show up here, so tests can expect exact counts while they hold
    // it.
    static uint64_t pool_pages() {
        auto p = hostctl::mempool_find("qtx");
        return p ? p->pages : 0;
    }

    // The caller owns the list and must end it with kqtx_sgl_destroy(). A failed allocation is
    // recorded but does not stop the test, and null is returned.
    kqtx_sgl *make_list(uint32_t max_entries) {
        kqtx_sgl *sgl = nullptr;
        EXPECT_EQ(kqtx_sgl_alloc_nvec(dev, -1, &sgl, max_entries), 0);
        return sgl;
    }

    // `pages` pages of private heap starting on a page boundary, filled with a byte pattern.
    unsigned char *pages_of_buffer(uint32_t pages) {
        // The extra page leaves room for rounding the start up to a page boundary. The fixture
        // remembers a single buffer, so a test may call this once; a second call would lose the
        // first buffer.
        buffer_bytes = (size_t)(pages + 1) * kPage;
        buffer = kqtx_vmalloc(buffer_bytes);
        EXPECT_NE(buffer, nullptr);
        // Rounds up to the next multiple of 4096: 0x5010 becomes 0x6000, and 0x6000 stays as it
        // is.
        auto at = (reinterpret_cast<uintptr_t>(buffer) + kPage - 1) & ~uintptr_t{kPage - 1};
        auto *p = reinterpret_cast<unsigned char *>(at);
        // The pattern starts 03 0a 11 18 and repeats every 256 bytes, so equal content at two page
        // offsets does not prove that the page is the right one; the tests compare addresses for
        // that.
        for (uint32_t i = 0; i < pages * kPage; i++) p[i] = (unsigned char)(i * 7 + 3);
        return p;
    }

    // What the storage stack would have mapped before handing the memory over; released after the
    // test, so a list that unmaps it is caught by the host.
    uint64_t premap(void *va, size_t len) {
        uint64_t bus = hostctl::dma_premap(host, va, len);
        EXPECT_NE(bus, 0u);
        // Bus address 0 stands for a failed mapping, so there is nothing to release later.
        if (bus) premapped.push_back(bus);
        return bus;
    }

    size_t heap_before = 0;
    host_pci_dev *host = nullptr;
    kqtx_pci_dev *dev = nullptr;
    void *buffer = nullptr;
    // The allocated size including the spare page, which kqtx_vfree() is given back along with the
    // unrounded pointer.
    size_t buffer_bytes = 0;
    std::vector<uint64_t> premapped;
};

// Position and size of an entry without its page, so equal fragments may still lie in different
// pages; tests that care compare the page as well.
struct fragment {
    uint32_t offset;
    uint32_t length;
    bool operator==(const fragment &o) const { return offset == o.offset && length == o.length; }
};

// Stops at num_used, so what a rolled-back call leaves in later slots does not matter to the
// comparison.
std::vector<fragment> fragments_of(const kqtx_sgl *sgl) {
    std::vector<fragment> out;
    for (uint32_t i = 0; i < sgl->num_used; i++) out.push_back({sgl->entries[i].offset, sgl->entries[i].length});
    return out;
}

// What the device reaches at the entry's bus address is the entry's own bytes.
void expect_device_sees_entry(const kqtx_sgl_entry &e) {
    // For entries that have a page; a premapped entry taken in place has page 0 and cannot be
    // checked this way. The ASSERT leaves this helper, not the calling test.
    ASSERT_NE(e.bus, 0u);
    EXPECT_EQ(hostctl::dma_resolve(e.bus, e.length),
              static_cast<unsigned char *>(kqtx_page_address(e.page)) + e.offset);
}

// ---- building lists ----

struct bytes_case {
    uint32_t start;  // offset of the buffer in its first page
    uint32_t length;
    std::vector<fragment> expected;
};

TEST_F(Sgl, BytesAreSpreadOverThePagesTheyCross) {
    // In the first case 4096 - 100 = 3996 bytes are left in the first page, then a full 4096, then
    // 10000 - 3996 - 4096 = 1908. A length of 0 succeeds and adds no entry. The start at offset 6
    // is taken in place, although kqtx_sgl_map_page() bounces a fragment at that offset.
    const bytes_case cases[] = {
        {100, 10000, {{100, 3996}, {0, 4096}, {0, 1908}}},
        {0, 4096, {{0, 4096}}},
        {0, 8192, {{0, 4096}, {0, 4096}}},
        {4095, 2, {{4095, 1}, {0, 1}}},
        {4092, 4, {{4092, 4}}},
        {6, 1, {{6, 1}}},
        {0, 0, {}},
    };
    unsigned char *base = pages_of_buffer(4);
    kqtx_sgl *sgl = make_list(8);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
        // One list serves every case, so the entries of the last one have to go first.
        kqtx_sgl_reset(sgl);
        ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base + c.start, c.length), 0);
        EXPECT_EQ(fragments_of(sgl), c.expected);
        EXPECT_EQ(kqtx_sgl_size(sgl), c.length);
        // Building alone maps nothing for the device.
        EXPECT_EQ(kqtx_sgl_num_mapped(sgl), 0u);
        // Each entry is the machine page behind its bytes, never a bounce page.
        const unsigned char *p = base + c.start;
        // Follows the buffer by its own addresses, p moving on by each entry's length, so a gap,
        // an overlap or a wrong order shows up as a wrong page or wrong bytes.
        for (uint32_t i = 0; i < sgl->num_used; i++) {
            const kqtx_sgl_entry &e = sgl->entries[i];
            EXPECT_EQ(e.page, kqtx_page_from_virt(p)) << i;
            EXPECT_EQ(e.flags, 0u) << i;
            EXPECT_EQ(0, memcmp(static_cast<unsigned char *>(kqtx_page_address(e.page)) + e.offset, p, e.length));
            p += e.length;
        }
    }
    EXPECT_EQ(pool_pages(), 0u);
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, BytesThatCannotBeMappedLeaveTheListAsItWas) {
    unsigned char *base = pages_of_buffer(3);
    // Room for three entries, one of which the next call uses; the later steps count on exactly
    // two being free.
    kqtx_sgl *sgl = make_list(3);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base, 512), 0);
    const auto before = fragments_of(sgl);

    // Memory without a machine page behind it: never an entry of page 0.
    std::vector<unsigned char> process_memory(2 * kPage);
    // Ordinary process memory is refused with -EFAULT, and the entry already in the list is
    // untouched.
    EXPECT_EQ(kqtx_sgl_map_bytes(sgl, process_memory.data(), 100), -EFAULT);
    EXPECT_EQ(fragments_of(sgl), before);
    EXPECT_EQ(kqtx_sgl_size(sgl), 512u);

    // A buffer whose first page is mapped and whose second is not: the entry made for the first
    // page goes again.
    const uint64_t pfn = kqtx_alloc_0_page(0);
    ASSERT_NE(pfn, 0u);
    void *range = nullptr;
    ASSERT_EQ(host_map_pages(&pfn, 1, &range), 0);
    // The first byte after the one mapped page.
    auto *edge = static_cast<unsigned char *>(range) + kPage;
    // A precondition of the next check: if a machine page followed by chance, the call would
    // rightly succeed.
    ASSERT_EQ(kqtx_page_from_virt(edge), 0u) << "nothing of machine memory right after the range";
    // The first 100 bytes lie in the mapped page and the other 100 past it, so the failure comes
    // after one entry could already be made.
    EXPECT_EQ(kqtx_sgl_map_bytes(sgl, edge - 100, 200), -EFAULT);
    EXPECT_EQ(fragments_of(sgl), before);
    EXPECT_EQ(kqtx_sgl_size(sgl), 512u);
    // The mapping has to end before the page under it is freed.
    host_unmap_pages(range);
    kqtx_free_page(pfn);

    // Three pages do not fit the two entries left.
    EXPECT_EQ(kqtx_sgl_map_bytes(sgl, base + 8, 2 * kPage), -ENOMEM);
    EXPECT_EQ(fragments_of(sgl), before);
    EXPECT_EQ(kqtx_sgl_size(sgl), 512u);

    // What does fit still goes in.
    EXPECT_EQ(kqtx_sgl_map_bytes(sgl, base + kPage, 2 * kPage), 0);
    EXPECT_EQ(sgl->num_used, 3u);
    EXPECT_EQ(kqtx_sgl_size(sgl), 512u + 2 * kPage);
    kqtx_sgl_destroy(sgl);
}

// One fragment of the caller's page, the result expected for it, and whether a bounce page takes
// its place. bounced has no meaning when result is an error.
struct page_case {
    uint32_t offset;
    uint32_t length;
    int result;
    bool bounced;
};

TEST_F(Sgl, PageFragmentsAreCheckedAndUnalignedOnesBounced) {
    // Offsets 0, 8 and 4088 are multiples of 8 and stay in place; 4, 6 and 4095 are not and are
    // bounced. 4000 + 200 = 4200 runs past the page, and offset 4097 is refused even with length
    // 0.
    const page_case cases[] = {
        {0, 4096, 0, false},  {8, 512, 0, false},     {4088, 8, 0, false},
        {6, 512, 0, true},    {4, 100, 0, true},      {4095, 1, 0, true},
        {4000, 200, -EINVAL, false}, {4097, 0, -EINVAL, false}, {0, 4097, -EINVAL, false},
        {0xFFFFFFFFu, 2, -EINVAL, false},  // offset + length wraps to a small number
    };
    unsigned char *base = pages_of_buffer(1);
    const uint64_t caller = kqtx_page_from_virt(base);
    // With a single slot the list is full after each success, which the last check of this test
    // uses.
    kqtx_sgl *sgl = make_list(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        kqtx_sgl_reset(sgl);
        // Shows that the reset returned the bounce page of the case before.
        ASSERT_EQ(pool_pages(), 0u);
        ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, c.offset, c.length), c.result);
        if (c.result) {
            EXPECT_EQ(sgl->num_used, 0u);
            EXPECT_EQ(kqtx_sgl_size(sgl), 0u);
            continue;
        }
        const kqtx_sgl_entry &e = sgl->entries[0];
        EXPECT_EQ(kqtx_sgl_size(sgl), c.length);
        EXPECT_EQ(e.length, c.length);
        if (c.bounced) {
            EXPECT_EQ(e.flags, (uint32_t)KQTX_SGL_BOUNCED);
            EXPECT_NE(e.page, caller);
            EXPECT_EQ(e.offset, 0u);
            // The entry now describes the bounce page, so the caller's page and offset are kept
            // apart for the copy around the transfer.
            EXPECT_EQ(e.caller_page, caller);
            EXPECT_EQ(e.caller_offset, c.offset);
            EXPECT_EQ(pool_pages(), 1u);
            std::vector<unsigned char> zeros(kPage);
            // Still zeroed: the caller's bytes, which are not zero, are copied when the list is
            // mapped and not when it is built.
            EXPECT_EQ(0, memcmp(kqtx_page_address(e.page), zeros.data(), kPage));
        } else {
            EXPECT_EQ(e.flags, 0u);
            EXPECT_EQ(e.page, caller);
            EXPECT_EQ(e.offset, c.offset);
            EXPECT_EQ(pool_pages(), 0u);
        }
    }
    kqtx_sgl_reset(sgl);
    EXPECT_EQ(pool_pages(), 0u) << "reset gives the bounce page back";

    // No page, and no room.
    EXPECT_EQ(kqtx_sgl_map_page(sgl, 0, 0, 512), -EINVAL);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 0, 512), 0);
    // A full list gives -EINVAL here, where kqtx_sgl_map_bytes() and kqtx_sgl_map_scatter() give
    // -ENOMEM.
    EXPECT_EQ(kqtx_sgl_map_page(sgl, caller, 512, 512), -EINVAL);
    EXPECT_EQ(sgl->num_used, 1u);
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, NoBouncePageFailsTheFragmentAndDestroyReturnsTheOnesHeld) {
    unsigned char *base = pages_of_buffer(1);
    const uint64_t caller = kqtx_page_from_virt(base);
    kqtx_sgl *sgl = make_list(4);
    // Offsets 4, 1028 and 2052 are each 4 past a multiple of 8, so every fragment needs its own
    // bounce page, even at 64 bytes.
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 4, 64), 0);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 1028, 64), 0);
    // Arms one failure for the very next page allocation, the third bounce page.
    hostctl::page_fail(0, 1);
    EXPECT_EQ(kqtx_sgl_map_page(sgl, caller, 2052, 64), -ENOMEM);
    hostctl::mem_fail_clear();
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr out of pages!"}));
    EXPECT_EQ(sgl->num_used, 2u);
    EXPECT_EQ(kqtx_sgl_size(sgl), 128u);
    EXPECT_EQ(pool_pages(), 2u);
    // Built but never mapped: the bounce pages go back with the list.
    kqtx_sgl_destroy(sgl);
    EXPECT_EQ(pool_pages(), 0u);
}

// ---- premapped memory ----

TEST_F(Sgl, ScatterElementsAreUsedWhereTheyWereMappedAndLeftMapped) {
    unsigned char *base = pages_of_buffer(3);
    // The second element starts 4 bytes into its page. kqtx_sgl_map_scatter() takes it as it is,
    // while a block request segment at such an address is bounced.
    const host_sg_elem sg[] = {{premap(base, kPage), kPage, 0}, {premap(base + kPage + 4, 100), 100, 0}};
    kqtx_sgl *sgl = make_list(4);
    // A page of the list's own comes first, so the scatter elements land at index 1 and 2 and both
    // kinds are mapped together.
    ASSERT_EQ(kqtx_sgl_map_page(sgl, kqtx_page_from_virt(base + 2 * kPage), 0, 512), 0);
    ASSERT_EQ(kqtx_sgl_map_scatter(sgl, sg, 2, 0), 0);
    ASSERT_EQ(sgl->num_used, 3u);
    EXPECT_EQ(kqtx_sgl_size(sgl), 512u + kPage + 100);
    for (uint32_t i = 0; i < 2; i++) {
        const kqtx_sgl_entry &e = sgl->entries[1 + i];
        EXPECT_EQ(e.page, 0u);
        EXPECT_EQ(e.offset, 0u);
        EXPECT_EQ(e.length, sg[i].len);
        EXPECT_EQ(e.bus, sg[i].bus);
        EXPECT_EQ(e.flags, (uint32_t)KQTX_SGL_PREMAPPED) << "an unaligned element is not bounced";
    }
    EXPECT_EQ(pool_pages(), 0u);

    // Twice over: unmapping leaves the elements' own addresses in place for the next mapping.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The result counts premapped entries too, though the list makes a mapping for the first
        // entry alone.
        ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_FROM_DEVICE), 3);
        EXPECT_EQ(hostctl::dma_mappings_live(), 1) << "only the page is mapped by the list";
        EXPECT_EQ(sgl->entries[1].bus, sg[0].bus);
        EXPECT_EQ(sgl->entries[2].bus, sg[1].bus);
        kqtx_dma_map view{};
        // Entry 0 holds 512 bytes, so offset 600 is byte 88 of entry 1. That entry gives 4096 - 88
        // = 4008 bytes, and the other 88 come from entry 2.
        ASSERT_EQ(kqtx_sgl_dma_slice(sgl, &view, 600, kPage), 0);
        kqtx_dma_seg seg{};
        ASSERT_EQ(kqtx_dma_map_first(&view, &seg), &sgl->entries[1]);
        EXPECT_EQ(hostctl::dma_resolve(seg.bus, seg.length), base + 88);
        ASSERT_EQ(kqtx_dma_map_next(&view, view.first, &seg), &sgl->entries[2]);
        EXPECT_EQ(hostctl::dma_resolve(seg.bus, seg.length), base + kPage + 4);
        // The host reports any unmap of the elements, which fails the test.
        EXPECT_EQ(kqtx_sgl_dma_unmap(sgl), 0);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        // The list's own entry loses its address, while the premapped ones keep theirs.
        EXPECT_EQ(sgl->entries[0].bus, 0u);
        EXPECT_EQ(sgl->entries[1].bus, sg[0].bus);
        EXPECT_EQ(sgl->entries[2].bus, sg[1].bus);
    }

    // Two more do not fit the one entry left; none at all always does.
    EXPECT_EQ(kqtx_sgl_map_scatter(sgl, sg, 2, 0), -ENOMEM);
    EXPECT_EQ(sgl->num_used, 3u);
    EXPECT_EQ(kqtx_sgl_map_scatter(sgl, nullptr, 0, 0), 0);
    EXPECT_EQ(sgl->num_used, 3u);
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, BlockRequestSegmentsAtAlignedAddressesAreTakenAsTheyCome) {
    unsigned char *base = pages_of_buffer(2);
    // The first segment runs 8184 bytes across a page boundary and still becomes one entry, since
    // its bus range is already contiguous. Both addresses and lengths are multiples of 8.
    const host_sg_elem segs[] = {{premap(base + 8, 2 * kPage - 8), 2 * kPage - 8, 0}, {premap(base, 8), 8, 0}};
    const host_bio_cursor bio = {segs, 2, 0};
    kqtx_sgl *sgl = make_list(2);
    ASSERT_EQ(kqtx_sgl_map_bio(sgl, &bio), 0);
    EXPECT_TRUE(hostctl::log_lines().empty());
    EXPECT_EQ(kqtx_sgl_size(sgl), 2 * kPage);
    EXPECT_EQ(pool_pages(), 0u);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(sgl->entries[i].flags, (uint32_t)KQTX_SGL_PREMAPPED);
        EXPECT_EQ(sgl->entries[i].bus, segs[i].bus);
        EXPECT_EQ(sgl->entries[i].length, segs[i].len);
    }
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), 2);
    // Mapping reports two entries but creates nothing, so unmapping has nothing of its own to end.
    EXPECT_EQ(hostctl::dma_mappings_live(), 0);
    EXPECT_EQ(kqtx_sgl_dma_unmap(sgl), 0);
    EXPECT_EQ(sgl->entries[0].bus, segs[0].bus);
    kqtx_sgl_destroy(sgl);
}

// Formats with %p, so that expected log lines match the pointers the driver prints.
std::string hex(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Bus addresses and page numbers take the same path, to be written just as the log writes them.
std::string hex(uint64_t v) { return hex(reinterpret_cast<void *>(v)); }

TEST_F(Sgl, ASegmentAtAnAddressFourPastAMultipleOfEightIsBouncedBothWays) {
    unsigned char *base = pages_of_buffer(2);
    unsigned char *va = base + kPage + 4;
    const host_sg_elem segs[] = {{premap(base, 1024), 1024, 0}, {premap(va, 512), 512, 0}};
    // Makes sure the bus address kept the 4-byte offset of va; otherwise the test would not reach
    // the bounce path.
    ASSERT_EQ(segs[1].bus % 8, 4u);
    const host_bio_cursor bio = {segs, 2, 0};
    const uint64_t caller = kqtx_page_from_virt(va);

    // Each direction builds its own list, because unmapping gives up the bounce page and leaves
    // the list unfit for another mapping.
    for (uint32_t dir : {(uint32_t)KQTX_DMA_TO_DEVICE, (uint32_t)KQTX_DMA_FROM_DEVICE}) {
        SCOPED_TRACE(dir);
        const std::vector<unsigned char> before(base, base + 2 * kPage);
        hostctl::log_clear();
        kqtx_sgl *sgl = make_list(2);
        ASSERT_EQ(kqtx_sgl_map_bio(sgl, &bio), 0);
        // The length is logged in hexadecimal: 200 is 512 bytes.
        const std::vector<std::string> fixed = {"<3>qtxerr Fixed unaligned DMA: dma_addr=" + hex(segs[1].bus) +
                                                " vaddr=" + hex(va) + " page=" + hex(caller) + " length=200"};
        EXPECT_EQ(hostctl::log_lines(), fixed);

        kqtx_sgl_entry &e = sgl->entries[1];
        EXPECT_EQ(e.flags, (uint32_t)(KQTX_SGL_PREMAPPED | KQTX_SGL_BOUNCED));
        EXPECT_EQ(e.caller_page, caller);
        EXPECT_EQ(e.caller_offset, 4u);
        // The segment's own bus address is set aside here, since e.bus holds the bounce page's
        // address while the list is mapped.
        EXPECT_EQ(e.caller_bus, segs[1].bus);
        EXPECT_NE(e.page, caller);
        EXPECT_EQ(e.offset, 0u);
        EXPECT_EQ(pool_pages(), 1u);
        // Saved now, because unmapping clears e.page, and e refers to the live entry.
        const uint64_t bounce = e.page;

        ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, dir), 2);
        EXPECT_EQ(hostctl::dma_mappings_live(), 1) << "the bounce page only";
        EXPECT_EQ(sgl->entries[0].bus, segs[0].bus);
        EXPECT_EQ(e.bus % 8, 0u);
        auto *seen = static_cast<unsigned char *>(hostctl::dma_resolve(e.bus, 512));
        ASSERT_EQ(seen, kqtx_page_address(bounce));
        std::vector<unsigned char> expected = before;
        // Towards the device the caller's bytes must be in the bounce page once mapping returns.
        // In the other direction the test plays the device and writes a pattern there, which must
        // reach the caller at unmap.
        if (dir == KQTX_DMA_TO_DEVICE) {
            EXPECT_EQ(0, memcmp(seen, va, 512));
        } else {
            for (uint32_t i = 0; i < 512; i++) seen[i] = (unsigned char)(0x5A ^ i);
            for (uint32_t i = 0; i < 512; i++) expected[kPage + 4 + i] = (unsigned char)(0x5A ^ i);
        }

        // Only the bounce mapping is ended (the host reports an unmap of the caller's address).
        EXPECT_EQ(kqtx_sgl_dma_unmap(sgl), 0);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        // Compares both pages in full, so a copy back that runs past the 512 bytes or lands at the
        // wrong offset is caught.
        EXPECT_EQ(std::vector<unsigned char>(base, base + 2 * kPage), expected);
        EXPECT_EQ(pool_pages(), 0u);
        // The entry returns to the caller's address and loses the bounced flag, but stays
        // premapped.
        EXPECT_EQ(e.bus, segs[1].bus);
        EXPECT_EQ(e.page, 0u);
        EXPECT_EQ(e.flags, (uint32_t)KQTX_SGL_PREMAPPED);
        EXPECT_EQ(sgl->entries[0].bus, segs[0].bus);

        // Its bounce page is gone, and its own address is one the controller cannot use.
        EXPECT_EQ(kqtx_sgl_dma_map(sgl, nullptr, dir), -EINVAL);
        EXPECT_EQ(kqtx_sgl_num_mapped(sgl), 0u);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        EXPECT_EQ(e.bus, segs[1].bus);
        kqtx_sgl_destroy(sgl);
    }
}

// A block request that must be refused, with its result and log output.
struct bio_refusal {
    const char *name;
    std::vector<host_sg_elem> segs;
    int result;
    std::string message;  // the one line logged, if any (for the page pool's, how it starts)
    // How many page allocations succeed before one fails; -1 arms no failure.
    int page_fail_after = -1;
};

TEST_F(Sgl, ARefusedBlockRequestAppendsNothingAndHoldsNothing) {
    unsigned char *base = pages_of_buffer(2);
    std::vector<unsigned char> process_memory(64);
    const uint64_t good = premap(base + kPage + 4, 64);    // unaligned: bounced
    const uint64_t aligned = premap(base + 512, 512);
    // 4092 + 8 = 4100 runs past the page, so the segment cannot be copied as part of one page.
    const uint64_t at_end = premap(base + kPage - 4, 16);  // 4 mod 8, 4 bytes before the page's end
    // The device has a mapping for this memory, but no machine page stands behind it to copy from.
    const uint64_t no_page = premap(process_memory.data() + 4, 32);
    // Most cases put a good segment first, so the refusal comes when an entry or a bounce page may
    // already exist and has to be undone. A size of 12 is refused for not being a multiple of 8.
    const bio_refusal cases[] = {
        {"size", {{aligned, 512, 0}, {good, 12, 0}}, -EINVAL,
         "<3>qtxerr kqtx_sgl_map_bio: Unaligned DMA size: 0xc, rejecting I/O"},
        {"past the page", {{good, 64, 0}, {at_end, 8, 0}}, -EINVAL, ""},
        {"no machine page", {{good, 64, 0}, {no_page, 32, 0}}, -EFAULT, ""},
        {"never mapped", {{aligned, 512, 0}, {0x12345004, 8, 0}}, -EFAULT, ""},
        {"no bounce page", {{good, 64, 0}, {good + 8, 8, 0}}, -ENOMEM, "<3>qtxerr out of pages!", 1},
        {"no room", {{aligned, 512, 0}, {aligned, 512, 0}, {good, 64, 0}}, -ENOMEM, ""},
    };
    kqtx_sgl *sgl = make_list(3);
    // An entry from before the calls, 256 bytes long, which each refusal must leave alone. It also
    // leaves two free slots, one too few for the last case.
    ASSERT_EQ(kqtx_sgl_map_page(sgl, kqtx_page_from_virt(base), 0, 256), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        if (c.page_fail_after >= 0) hostctl::page_fail(c.page_fail_after, 1);
        const host_bio_cursor bio = {c.segs.data(), (uint32_t)c.segs.size(), 0};
        EXPECT_EQ(kqtx_sgl_map_bio(sgl, &bio), c.result);
        // Disarms the failure in case the call returned without using it up.
        hostctl::mem_fail_clear();
        EXPECT_EQ(sgl->num_used, 1u);
        EXPECT_EQ(kqtx_sgl_size(sgl), 256u);
        EXPECT_EQ(pool_pages(), 0u);
        const auto lines = hostctl::log_lines();
        if (c.message.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            if (c.page_fail_after >= 0)
                EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << lines[0];
            else
                EXPECT_EQ(lines[0], c.message);
        }
    }
    // The same list still takes a request that fits.
    const host_sg_elem fits[] = {{good, 64, 0}, {aligned, 512, 0}};
    const host_bio_cursor bio = {fits, 2, 0};
    EXPECT_EQ(kqtx_sgl_map_bio(sgl, &bio), 0);
    EXPECT_EQ(sgl->num_used, 3u);
    // The list still holds a bounce page that was never mapped; the teardown checks that it came
    // back.
    kqtx_sgl_destroy(sgl);
}

// ---- mapping ----

TEST_F(Sgl, AFragmentAtOffsetSixReachesTheDeviceThroughItsBouncePage) {
    unsigned char *base = pages_of_buffer(1);
    const uint64_t caller = kqtx_page_from_virt(base);
    // The machine page may be seen at another address than base, and dma_resolve() is compared
    // with this one.
    auto *page = static_cast<unsigned char *>(kqtx_page_address(caller));
    kqtx_sgl *sgl = make_list(2);
    for (uint32_t dir : {(uint32_t)KQTX_DMA_TO_DEVICE, (uint32_t)KQTX_DMA_FROM_DEVICE}) {
        SCOPED_TRACE(dir);
        const std::vector<unsigned char> before(base, base + kPage);
        kqtx_sgl_reset(sgl);
        ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 6, 512), 0);
        ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 1024, 64), 0);
        // Saved before mapping, since the entry forgets the page at unmap.
        const uint64_t bounce = sgl->entries[0].page;

        kqtx_dma_map view;
        // Filled with rubbish, so a field that mapping does not set cannot pass as a zero.
        memset(&view, 0xAB, sizeof view);
        ASSERT_EQ(kqtx_sgl_dma_map(sgl, &view, dir), 2);
        EXPECT_EQ(sgl->direction, dir);
        EXPECT_EQ(view.offset, 0u);
        // 512 + 64 bytes: a view from kqtx_sgl_dma_map() covers the whole list, with nothing
        // skipped or trimmed.
        EXPECT_EQ(view.size, 576u);
        EXPECT_EQ(view.count, 2u);
        EXPECT_EQ(view.first_skip, 0u);
        EXPECT_EQ(view.last_trim, 0u);
        EXPECT_EQ(view.first, &sgl->entries[0]);
        EXPECT_EQ(view.last, &sgl->entries[1]);
        EXPECT_EQ(hostctl::dma_mappings_live(), 2);

        const kqtx_sgl_entry &e = sgl->entries[0];
        auto *seen = static_cast<unsigned char *>(hostctl::dma_resolve(e.bus, 512));
        ASSERT_EQ(seen, kqtx_page_address(bounce));
        EXPECT_EQ(hostctl::dma_resolve(sgl->entries[1].bus, 64), page + 1024) << "aligned: in place";
        std::vector<unsigned char> expected = before;
        if (dir == KQTX_DMA_TO_DEVICE) {
            EXPECT_EQ(0, memcmp(seen, base + 6, 512));
        } else {
            for (uint32_t i = 0; i < 512; i++) seen[i] = (unsigned char)(0xC3 ^ i);
            for (uint32_t i = 0; i < 512; i++) expected[6 + i] = (unsigned char)(0xC3 ^ i);
        }

        EXPECT_EQ(kqtx_sgl_dma_unmap(sgl), 0);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        EXPECT_EQ(pool_pages(), 0u) << "the bounce page is freed";
        EXPECT_EQ(std::vector<unsigned char>(base, base + kPage), expected);
        EXPECT_EQ(kqtx_sgl_num_mapped(sgl), 0u);
        // Unmapping puts the direction back to this value even after a read.
        EXPECT_EQ(sgl->direction, (uint32_t)KQTX_DMA_TO_DEVICE);
        EXPECT_EQ(e.bus, 0u);
        EXPECT_EQ(e.page, 0u);
        EXPECT_EQ(e.flags, 0u);
        EXPECT_EQ(sgl->entries[1].bus, 0u);

        // Nothing can reach the freed page through a second mapping.
        EXPECT_EQ(kqtx_sgl_dma_map(sgl, nullptr, dir), -EINVAL);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        EXPECT_EQ(sgl->entries[1].bus, 0u);
    }
    kqtx_sgl_destroy(sgl);

    // A list without bounce pages maps again as often as it likes.
    sgl = make_list(1);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 8, 64), 0);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_FROM_DEVICE), 1);
        expect_device_sees_entry(sgl->entries[0]);
        EXPECT_EQ(kqtx_sgl_dma_unmap(sgl), 0);
    }
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, ARefusedMappingLeavesTheListUnmappedAndAsBuilt) {
    unsigned char *base = pages_of_buffer(1);
    const uint64_t caller = kqtx_page_from_virt(base);
    const std::vector<unsigned char> before(base, base + kPage);
    kqtx_sgl *sgl = make_list(3);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 0, 512), 0);
    // 1030 is 6 past a multiple of 8, so the middle entry is the bounced one.
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 1030, 512), 0);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 2048, 512), 0);

    // The host refuses the first, the second or the third mapping.
    for (int after = 0; after < 3; after++) {
        SCOPED_TRACE(after);
        hostctl::dma_map_fail(after, 1);
        EXPECT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_FROM_DEVICE), -EINVAL);
        hostctl::mem_fail_clear();
        EXPECT_EQ(kqtx_sgl_num_mapped(sgl), 0u);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(sgl->entries[i].bus, 0u) << i;
        // Nothing came back from a transfer that never ran, and the bounce page stays.
        EXPECT_EQ(std::vector<unsigned char>(base, base + kPage), before);
        EXPECT_EQ(sgl->entries[1].flags, (uint32_t)KQTX_SGL_BOUNCED);
        EXPECT_EQ(pool_pages(), 1u);
    }

    // Entries that cannot be mapped as they stand are refused before anything is copied or mapped.
    kqtx_sgl_entry &last = sgl->entries[2];
    // The broken versions overwrite the last entry in place; this copy restores it afterwards.
    const kqtx_sgl_entry kept = last;
    const uint64_t second = kqtx_alloc_0_page(0);
    ASSERT_NE(second, 0u);
    struct broken {
        const char *name;
        kqtx_sgl_entry entry;
    };
    broken cases[] = {{"no page", kept}, {"caller's range past its page", {}}, {"bounce range past its page", {}}};
    // In both bounced cases 3700 + 512 = 4212 passes the end of the page, once on the caller's
    // side and once on the bounce page's.
    cases[0].entry.page = 0;
    cases[1].entry = {second, 0, 512, 0, caller, 3700, 0, KQTX_SGL_BOUNCED};
    cases[2].entry = {second, 3700, 512, 0, caller, 6, 0, KQTX_SGL_BOUNCED};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        last = c.entry;
        EXPECT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), -EINVAL);
        EXPECT_EQ(hostctl::dma_mappings_live(), 0);
        EXPECT_EQ(kqtx_sgl_num_mapped(sgl), 0u);
        std::vector<unsigned char> zeros(kPage);
        // Entry 1 is sound and comes before the broken one, so a zeroed bounce page shows that the
        // entries are checked before the first copy.
        EXPECT_EQ(0, memcmp(kqtx_page_address(sgl->entries[1].page), zeros.data(), kPage)) << "nothing copied";
        EXPECT_EQ(0, memcmp(kqtx_page_address(second), zeros.data(), kPage)) << "nothing copied";
    }
    last = kept;
    kqtx_free_page(second);

    // Without a device nothing can be mapped for one.
    kqtx_sgl *orphan = nullptr;
    // A list may be made and filled without a device; mapping is where it fails.
    ASSERT_EQ(kqtx_sgl_alloc_nvec(nullptr, -1, &orphan, 1), 0);
    ASSERT_EQ(kqtx_sgl_map_page(orphan, caller, 0, 8), 0);
    EXPECT_EQ(kqtx_sgl_dma_map(orphan, nullptr, KQTX_DMA_TO_DEVICE), -EINVAL);
    kqtx_sgl_destroy(orphan);

    // As built, the list maps.
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), 3);
    for (uint32_t i = 0; i < 3; i++) expect_device_sees_entry(sgl->entries[i]);
    EXPECT_EQ(0, memcmp(hostctl::dma_resolve(sgl->entries[1].bus, 512), base + 1030, 512));
    // Destroyed while mapped, so the destroy has to end the three mappings and return the bounce
    // page.
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, AMappedListIsNotMappedOverAndResetOrDestroyEndsItsMapping) {
    unsigned char *base = pages_of_buffer(1);
    const uint64_t caller = kqtx_page_from_virt(base);
    kqtx_sgl *sgl = make_list(2);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 4, 256), 0);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 512, 256), 0);
    // A read with one bounced and one direct entry, so the reset below has both a copy back and
    // two mappings to deal with.
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_FROM_DEVICE), 2);
    const uint64_t bus0 = sgl->entries[0].bus, bus1 = sgl->entries[1].bus;

    // A second mapping over a live one would lose the addresses the device is using.
    EXPECT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), -EINVAL);
    EXPECT_EQ(kqtx_sgl_num_mapped(sgl), 2u);
    EXPECT_EQ(sgl->direction, (uint32_t)KQTX_DMA_FROM_DEVICE);
    EXPECT_EQ(sgl->entries[0].bus, bus0);
    EXPECT_EQ(sgl->entries[1].bus, bus1);
    EXPECT_EQ(hostctl::dma_mappings_live(), 2);

    // Reset ends the read: what the device wrote reaches the caller, and the pages and mappings go.
    auto *seen = static_cast<unsigned char *>(hostctl::dma_resolve(bus0, 256));
    ASSERT_NE(seen, nullptr);
    // Stands in for the device writing its data into the bounce page.
    memset(seen, 0xEE, 256);
    kqtx_sgl_reset(sgl);
    EXPECT_EQ(hostctl::dma_mappings_live(), 0);
    EXPECT_EQ(pool_pages(), 0u);
    EXPECT_EQ(sgl->num_used, 0u);
    for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(base[4 + i], 0xEE) << i;

    // After a reset the list can be filled and mapped again, here in the other direction.
    ASSERT_EQ(kqtx_sgl_map_page(sgl, caller, 4, 256), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), 1);
    EXPECT_EQ(hostctl::dma_mappings_live(), 1);
    kqtx_sgl_destroy(sgl);
    EXPECT_EQ(hostctl::dma_mappings_live(), 0);
    EXPECT_EQ(pool_pages(), 0u);
}

// ---- views ----

struct slice_case {
    // A byte range of a list and the view expected for it.
    uint32_t offset;
    uint32_t length;
    int result;
    uint32_t first;  // entry index
    uint32_t count;
    // Bytes of the first entry that lie before the range.
    uint32_t skip;
    // Bytes of the last entry that lie after the range.
    uint32_t trim;
};

void expect_view(const kqtx_sgl *sgl, const kqtx_dma_map &map, const slice_case &c) {
    // The requested offset is stored even when the slice is refused.
    EXPECT_EQ(map.offset, c.offset);
    EXPECT_EQ(kqtx_dma_map_nvecs(&map), c.count);
    EXPECT_EQ(map.first_skip, c.skip);
    EXPECT_EQ(map.last_trim, c.trim);
    // An empty range at the end of the list has no entries. One inside an entry has a count of 1
    // and goes on to the walk, which then yields one segment of length 0.
    if (c.result || c.count == 0) {
        EXPECT_EQ(map.size, 0u);
        EXPECT_EQ(map.first, nullptr);
        EXPECT_EQ(map.last, nullptr);
        EXPECT_EQ(kqtx_dma_map_first(&map, nullptr), nullptr);
        return;
    }
    EXPECT_EQ(map.size, c.length);
    EXPECT_EQ(map.first, &sgl->entries[c.first]);
    EXPECT_EQ(map.last, &sgl->entries[c.first + c.count - 1]);

    // The walk hands out exactly the bytes of the range, in order.
    kqtx_dma_seg seg{};
    std::vector<kqtx_dma_seg> segs;
    for (kqtx_sgl_entry *e = kqtx_dma_map_first(&map, &seg); e; e = kqtx_dma_map_next(&map, e, &seg))
        segs.push_back(seg);
    // Must hold before segs is indexed by the expected count.
    ASSERT_EQ(segs.size(), c.count);
    uint64_t pos = c.offset;
    uint64_t total = 0;
    for (uint32_t i = 0; i < c.count; i++) {
        // Where byte `pos` of the list lives.
        uint64_t at = pos;
        uint32_t k = 0;
        while (at >= sgl->entries[k].length) at -= sgl->entries[k++].length;
        // The entry is found again from the lengths alone: byte 5000 of three whole pages is 5000
        // - 4096 = 904 into entry 1. A position right at an entry's end belongs to the next one.
        EXPECT_EQ(k, c.first + i);
        const kqtx_sgl_entry &e = sgl->entries[k];
        EXPECT_EQ(segs[i].bus, e.bus + at) << i;
        EXPECT_EQ(hostctl::dma_resolve(segs[i].bus, segs[i].length),
                  static_cast<unsigned char *>(kqtx_page_address(e.page)) + e.offset + at)
            << i;
        pos += segs[i].length;
        total += segs[i].length;
    }
    EXPECT_EQ(total, c.length);
    EXPECT_EQ(kqtx_dma_map_next(&map, map.last, &seg), nullptr);
}

// Range 5000+4000 starts 904 bytes into entry 1 and ends at 9000, leaving 12288 - 9000 = 3288 of
// entry 2 as trim. With offset 8192 and length 0xFFFFFFFF a 32-bit sum would wrap to 8191 and look
// valid, yet it has to be refused.
TEST_F(Sgl, SlicesCoverTheirRangeWithCountsSkipsAndTrims) {
    // Three whole pages.
    const slice_case even[] = {
        {5000, 4000, 0, 1, 2, 904, 3288},
        {0, 12288, 0, 0, 3, 0, 0},
        {0, 100, 0, 0, 1, 0, 3996},
        {4096, 4096, 0, 1, 1, 0, 0},
        {4095, 2, 0, 0, 2, 4095, 4095},
        {100, 12188, 0, 0, 3, 100, 0},
        {6000, 0, 0, 1, 1, 1904, 2192},  // empty, inside an entry
        {12288, 0, 0, 0, 0, 0, 0},       // empty, at the very end
        {12000, 500, -EINVAL, 0, 0, 0, 0},
        {12288, 1, -EINVAL, 0, 0, 0, 0},
        {20000, 10, -EINVAL, 0, 0, 0, 0},
        {8192, 0xFFFFFFFFu, -EINVAL, 0, 0, 0, 0},
    };
    unsigned char *base = pages_of_buffer(3);
    kqtx_sgl *sgl = make_list(4);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base, 3 * kPage), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), (int)sgl->num_used);
    // Shared by all cases, so a refused slice must clear what the one before left in it.
    kqtx_dma_map map{};
    for (const auto &c : even) {
        SCOPED_TRACE("even " + std::to_string(c.offset) + "+" + std::to_string(c.length));
        EXPECT_EQ(kqtx_sgl_dma_slice(sgl, &map, c.offset, c.length), c.result);
        expect_view(sgl, map, c);
    }

    // Uneven pieces: 3,996 + 4,096 + 1,908 bytes.
    const slice_case uneven[] = {
        {3000, 6000, 0, 0, 3, 3000, 1000},
        {3996, 4096, 0, 1, 1, 0, 0},
        {3995, 4098, 0, 0, 3, 3995, 1907},
        {8092, 1908, 0, 2, 1, 0, 0},
        {0, 10000, 0, 0, 3, 0, 0},
        {1, 10000, -EINVAL, 0, 0, 0, 0},
    };
    // Ends the mapping and empties the list, which is then rebuilt with pieces that do not start
    // on page boundaries.
    kqtx_sgl_reset(sgl);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base + 100, 10000), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), (int)sgl->num_used);
    for (const auto &c : uneven) {
        SCOPED_TRACE("uneven " + std::to_string(c.offset) + "+" + std::to_string(c.length));
        EXPECT_EQ(kqtx_sgl_dma_slice(sgl, &map, c.offset, c.length), c.result);
        expect_view(sgl, map, c);
    }
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, AViewOfAListThatIsNotMappedHoldsNothingFromAnEarlierOne) {
    unsigned char *base = pages_of_buffer(2);
    kqtx_sgl *sgl = make_list(2);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base, 2 * kPage), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), (int)sgl->num_used);
    kqtx_dma_map *map = kqtx_dma_map_alloc(true, -1);
    ASSERT_NE(map, nullptr);
    // The range 100 to 5100 touches two entries, so the view really holds pointers before the list
    // is reset.
    ASSERT_EQ(kqtx_sgl_dma_slice(sgl, map, 100, 5000), 0);
    ASSERT_EQ(kqtx_dma_map_nvecs(map), 2u);

    kqtx_sgl_reset(sgl);
    // The same layout as before but not mapped, so the old view would look plausible if it were
    // kept.
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base, 2 * kPage), 0);
    EXPECT_EQ(kqtx_sgl_dma_slice(sgl, map, 100, 5000), -EINVAL);
    EXPECT_EQ(map->offset, 100u);
    EXPECT_EQ(kqtx_dma_map_nvecs(map), 0u);
    EXPECT_EQ(kqtx_dma_map_first(map, nullptr), nullptr);
    // The physical walk also finds nothing while the list is unmapped.
    EXPECT_EQ(kqtx_sgl_phys_first(sgl, nullptr), nullptr);
    // Nothing is asked of an empty range.
    EXPECT_EQ(kqtx_sgl_dma_slice(sgl, map, 0, 0), 0);
    EXPECT_EQ(kqtx_dma_map_nvecs(map), 0u);
    kqtx_dma_map_free(map);
    kqtx_dma_map_free(nullptr);
    kqtx_sgl_destroy(sgl);
}

TEST_F(Sgl, AFreshViewIsZeroedWhetherOrNotItMaySleep) {
    for (bool may_sleep : {true, false}) {
        kqtx_dma_map *map = kqtx_dma_map_alloc(may_sleep, 0);
        ASSERT_NE(map, nullptr);
        kqtx_dma_map zero{};
        EXPECT_EQ(0, memcmp(map, &zero, sizeof zero));
        kqtx_dma_map_free(map);
    }
    // The next heap allocation fails, and the caller gets null instead of a view.
    hostctl::heap_fail(0, 1);
    EXPECT_EQ(kqtx_dma_map_alloc(false, 0), nullptr);
}

TEST_F(Sgl, ThePhysicalWalkGivesEveryMappedEntryWhole) {
    unsigned char *base = pages_of_buffer(3);
    kqtx_sgl *sgl = make_list(3);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base + 100, 10000), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), (int)sgl->num_used);
    std::vector<std::pair<uint64_t, uint32_t>> walked;
    kqtx_dma_seg seg{};
    // Unlike a view, this walk skips and trims nothing: each segment is a full entry.
    for (kqtx_sgl_entry *e = kqtx_sgl_phys_first(sgl, &seg); e; e = kqtx_sgl_phys_next(sgl, e, &seg))
        walked.emplace_back(seg.bus, seg.length);
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {
        {sgl->entries[0].bus, 3996}, {sgl->entries[1].bus, 4096}, {sgl->entries[2].bus, 1908}};
    EXPECT_EQ(walked, expected);
    for (uint32_t i = 0; i < 3; i++) expect_device_sees_entry(sgl->entries[i]);
    kqtx_sgl_destroy(sgl);

    // Entries built after the mapping are not part of it.
    sgl = make_list(3);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base, 2 * kPage), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_FROM_DEVICE), 2);
    // Appending to a mapped list works, but the new entry has no bus address yet, so a walk has to
    // end at the number mapped and not at num_used.
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base + 2 * kPage, 8), 0);
    EXPECT_EQ(kqtx_sgl_phys_next(sgl, &sgl->entries[1], &seg), nullptr);
    EXPECT_EQ(sgl->entries[2].bus, 0u);
    kqtx_sgl_destroy(sgl);
}

// ---- dump ----

TEST_F(Sgl, TheDumpShowsTheListTheViewAndTheBytes) {
    unsigned char *base = pages_of_buffer(1);
    // Marks the last 20 bytes of the page, 4076 to 4095, as a0 to b3, to be told apart from the
    // fill pattern at its start.
    for (int i = 0; i < 20; i++) base[4076 + i] = (unsigned char)(0xA0 + i);
    kqtx_sgl *sgl = make_list(4);
    ASSERT_EQ(kqtx_sgl_map_bytes(sgl, base + 4076, 20), 0);
    ASSERT_EQ(kqtx_sgl_map_page(sgl, kqtx_page_from_virt(base), 0, 8), 0);
    ASSERT_EQ(kqtx_sgl_dma_map(sgl, nullptr, KQTX_DMA_TO_DEVICE), (int)sgl->num_used);
    // Bytes 2 to 21 of a 28-byte list: 18 from the first entry after skipping 2, and 2 from the
    // second, leaving 6 as the trunc value.
    kqtx_dma_map map{};
    ASSERT_EQ(kqtx_sgl_dma_slice(sgl, &map, 2, 20), 0);
    hostctl::log_clear();
    kqtx_sgl_dump(sgl, &map, "tst", true);

    // The page's own address, which need not be the buffer's.
    auto *page = static_cast<unsigned char *>(kqtx_page_address(kqtx_page_from_virt(base)));
    const std::string va0 = hex(page + 4076);
    const std::string va1 = hex(page);
    // The byte rows show each entry whole, the skipped and trimmed parts included, 16 to a row
    // with decimal offsets.
    const std::vector<std::string> expected = {
        "<6>qtxinf tst sglist " + hex(sgl) + " num 2 max 4 size 28",
        "<6>qtxinf tst map " + hex(&map) + " offset 2 size 20 count 2",
        "<6>qtxinf tst        mvec 0: vaddr: " + va0 + " offset: 4076 size: 20 paddr: " +
            hex(reinterpret_cast<void *>(sgl->entries[0].bus)),
        "<6>qtxinf tst        map first skip 2",
        "",
        "0000: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af",
        "0016: b0 b1 b2 b3",
        "<6>qtxinf tst        mvec 1: vaddr: " + va1 + " offset: 0 size: 8 paddr: " +
            hex(reinterpret_cast<void *>(sgl->entries[1].bus)),
        "<6>qtxinf tst        map last trunc 6",
        "",
        "0000: 03 0a 11 18 1f 26 2d 34",
    };
    EXPECT_EQ(hostctl::log_lines(), expected);

    // Without a view or data: the list and its entries only.
    hostctl::log_clear();
    kqtx_sgl_dump(sgl, nullptr, "tst", false);
    // One line for the list and one for each of its two entries.
    EXPECT_EQ(hostctl::log_lines().size(), 3u);
    kqtx_sgl_destroy(sgl);
}

}  // namespace
