// Control of the host's memory services, for tests and the hostsim program: refusals that drive
// the failure paths, counts of what is held so that a test can check that everything came back,
// the sizes of module heaps, and the bus-address lookup that device models use for DMA. The
// driver never sees this.
//
// Refusals take (after, count): the next `after` calls succeed, then `count` calls are refused;
// (0, 0) stops refusing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/mem.h"
#include "host/types.h"

namespace hostctl {

// ---- memory pools and machine pages ----
struct mempool_info {
    std::string name;
    host_module_id module;
    uint64_t reservation;
    uint64_t limit;
    uint64_t pages;  // held now
};
// Live pools, oldest first.
std::vector<mempool_info> mempools();
// The oldest live pool of that name.
std::optional<mempool_info> mempool_find(const std::string &name);
int mempools_live();
// Machine pages held by all pools.
uint64_t pages_held();
// Threads now sleeping in a waiting page allocation.
int page_waiters();

void mempool_fail_create(int after, int count);
void mempool_fail_resize(int after, int count);  // both raising and lowering
void page_fail(int after, int count);            // waiting allocations are refused too

// ---- mappings of pages ----
int mappings_live();
void map_fail(int after, int count);

// ---- coherent DMA memory ----
int dma_buffers_live();
void dma_fail(int after, int count);

// Streaming mappings made by host_dma_map_page and not yet unmapped; refusal of the next ones.
int dma_mappings_live();
void dma_map_fail(int after, int count);
// Maps [va, va + len) for the device as the storage stack would before it hands a request to
// the driver (for host_sg_elem lists); 0 when refused. Released with dma_premap_release.
uint64_t dma_premap(host_pci_dev *dev, void *va, size_t len);
void dma_premap_release(uint64_t bus);

// The host memory behind [bus, bus + len) as a device reaches it: every coherent buffer and
// every other DMA mapping the host has made for a device. nullptr when the range is not wholly
// inside one of them.
void *dma_resolve(uint64_t bus, size_t len);
// A device's transfer may run over several mappings that lie back to back in bus space: the host
// memory at `bus` and, in *len, how many of the asked bytes follow it in the same mapping
// (nullptr when `bus` is not mapped); and whether every byte of [bus, bus + len) is mapped.
void *dma_resolve_part(uint64_t bus, size_t *len);
bool dma_mapped(uint64_t bus, size_t len);

// ---- module heaps ----
// A module's heap starts at `initial` bytes and grows on demand up to `max`; an allocation that
// would take it beyond `max` is refused. Without a call here a module gets the module template's
// defaults (102,400 and 536,870,912). False when initial > max or max is below what the heap now
// holds.
bool heap_configure(host_module_id module, size_t initial, size_t max);
struct heap_info {
    size_t initial;
    size_t max;
    size_t size;   // grown to so far
    size_t bytes;  // held now
};
heap_info heap_state(host_module_id module);

// Stops every refusal of memory services, the module heap's (heap_fail) included.
void mem_fail_clear();

}  // namespace hostctl
