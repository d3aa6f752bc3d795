// The page pool "qtx": single zeroed pages for the object caches, bounce pages and metadata
// pages. It grows itself before it runs dry, in steps large enough that growth is rare. Also the
// load and unload of the driver's memory as a whole.
#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "host/mem.h"
#include "host/module.h"
#include "mem_internal.h"

namespace {

constexpr u64 kPoolStep = 105000;       // pages: the first size, then each growth
constexpr u64 kWaitHeadroom = 512;      // a waiting allocation grows the pool this close to its size
constexpr u64 kNoWaitHeadroom = 256;    // a no-wait allocation only this close

nexora_spinlock vm_lck;
bool memory_up;
host_mempool *qtx_pool;
u64 g_pages_reserved;
u64 g_pages_used;

}  // namespace

QTX_API int iqtx_init_memory(void) {
    int rc = iqtx_init_vmalloc();
    if (rc != 0) {
        kqtx_print(QTX_ERR "Failure %d from init_vmalloc().\n", rc);
        return -1;
    }
    nexora_init_spin(&vm_lck, "vm_lck");
    rc = host_mempool_create(host_module_self(), "qtx", kPoolStep, kPoolStep, &qtx_pool);
    if (rc != 0) {
        qtx_pool = nullptr;
        nexora_destroy_spin(&vm_lck);
        iqtx_cleanup_vmalloc();
        return rc;
    }
    g_pages_reserved = kPoolStep;
    g_pages_used = 0;
    memory_up = true;
    return 0;
}

QTX_API void iqtx_cleanup_memory(void) {
    if (memory_up) {
        nexora_spin_lock(&vm_lck);
        if (g_pages_reserved) {
            host_mempool_destroy(qtx_pool);
            qtx_pool = nullptr;
            g_pages_reserved = 0;
        }
        nexora_spin_unlock(&vm_lck);
        nexora_destroy_spin(&vm_lck);
        memory_up = false;
    }
    iqtx_cleanup_vmalloc();
}

QTX_API u64 kqtx_alloc_0_page(int flags) {
    bool nowait = (flags & KQTX_PAGE_NOWAIT) != 0;
    nexora_spin_lock(&vm_lck);
    if (g_pages_used + (nowait ? kNoWaitHeadroom : kWaitHeadroom) >= g_pages_reserved) {
        u64 want = g_pages_reserved + kPoolStep;
        if (qtx_pool && host_mempool_set_size(qtx_pool, want, want) == 0)
            g_pages_reserved = want;
        else
            kqtx_print(QTX_ERR "Failure to increase mem pool to %u, g_pages_used=%lld\n", (unsigned)want,
                       (long long)g_pages_used);
    }
    host_pfn pfn = 0;
    int rc;
    if (nowait) {
        rc = host_page_alloc(qtx_pool, HOST_PAGE_NOWAIT, &pfn);
    } else {
        // Nobody may spin on "vm_lck" while this thread sleeps for a page.
        nexora_spin_unlock(&vm_lck);
        rc = host_page_alloc(qtx_pool, HOST_PAGE_WAIT, &pfn);
        nexora_spin_lock(&vm_lck);
    }
    if (rc != 0) {
        kqtx_print(QTX_ERR "out of pages! g_pages_reserved=%lld g_pages_used=%lld\n", (long long)g_pages_reserved,
                   (long long)g_pages_used);
        nexora_spin_unlock(&vm_lck);
        return 0;
    }
    g_pages_used++;
    nexora_spin_unlock(&vm_lck);
    memset(host_page_address(pfn), 0, QTX_PAGE_SIZE);
    return pfn;
}

QTX_API void kqtx_free_page(u64 pfn) {
    if (!pfn) return;
    host_page_free(qtx_pool, pfn);
    nexora_spin_lock(&vm_lck);
    g_pages_used--;
    nexora_spin_unlock(&vm_lck);
}

QTX_API void *kqtx_page_address(u64 pfn) { return host_page_address(pfn); }

QTX_API u64 kqtx_page_from_virt(const void *addr) { return host_virt_to_page(addr); }
