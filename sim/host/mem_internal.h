// Shared internals of the host's memory services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/mem.h"

namespace hostimpl {

// A refusal set by a test: `after` more calls succeed, then `count` are refused. Guarded by the
// lock of the service that owns it.
struct refusal {
    int after = 0;
    int count = 0;
    void set(int a, int c) {
        after = a;
        count = c;
    }
    bool fire() {
        if (count <= 0) return false;
        if (after > 0) {
            after--;
            return false;
        }
        count--;
        return true;
    }
};

// ---- machine memory (mempool.cpp) ----
// Whether the page is held by some pool now.
bool page_held(host_pfn pfn);
// The file that backs machine memory, and the page's offset in it, for mapping it elsewhere.
int machine_fd();
uint64_t page_file_offset(host_pfn pfn);

// ---- mappings (pages.cpp) ----
// The page behind an address inside a live mapping, 0 when none holds it.
host_pfn mapping_page_of(const void *addr);

// ---- DMA bus addresses (dma.cpp) ----
// The one registry of what devices reach by bus address. Registers [va, va + len) for the device
// at a bus address inside its DMA mask that keeps va's offset in its page; 0 when the bus space
// below the mask is full.
uint64_t dma_bus_register(host_pci_dev *dev, void *va, size_t len);
// Forgets the registration made at `bus`; false when there is none.
bool dma_bus_unregister(uint64_t bus);

void mem_fail_clear_pools();
void mem_fail_clear_maps();
void mem_fail_clear_dma();
void heap_fail_clear();

}  // namespace hostimpl
