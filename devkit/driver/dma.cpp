// Coherent DMA memory, for the controller's rings.
#include "devkit/mem.h"
#include "host/mem.h"

namespace {

// Passes coherent DMA requests to the host layer by reinterpreting the device pointer as the
// host's type, and turns away null arguments.
host_pci_dev *host_dev(kqtx_pci_dev *dev) { return reinterpret_cast<host_pci_dev *>(dev); }

}  // namespace

QTX_API void *kqtx_dma_alloc_coherent(kqtx_pci_dev *dev, size_t size, u64 *bus) {
    if (!bus) return nullptr;
    uint64_t b = 0;
    void *p = host_dma_alloc_coherent(host_dev(dev), size, &b);
    // Stored only on success, so a failed allocation leaves the caller's bus address untouched.
    if (p) *bus = b;
    return p;
}

QTX_API void kqtx_dma_free_coherent(kqtx_pci_dev *dev, size_t size, void *addr, u64 *bus) {
    if (!addr || !bus) return;
    host_dma_free_coherent(host_dev(dev), size, addr, *bus);
}

QTX_API int kqtx_dma_sync(kqtx_pci_dev *, u64, size_t, int) { return 0; }
