// The module-wide part of the metadata block cache: the descriptor cache "mblk" and the pool of
// descriptors set aside for channels that preallocate.
#include "devkit/module.h"

namespace {

constexpr u32 kDescriptorSize = 64;
constexpr u32 kDescriptorAlign = 8;

qtx_mem_cache_record mblk_descriptors;

}  // namespace

QTX_API int qtx_mblk_cache_create(void) {
    return qtx_mem_cache_record_create(&mblk_descriptors, "mblk", kDescriptorSize, kDescriptorAlign);
}

QTX_API int qtx_mblk_cache_destroy(void) {
    qtx_mem_cache_record_destroy(&mblk_descriptors);
    return 0;
}
