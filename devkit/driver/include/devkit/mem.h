// Driver memory.
#pragma once
#include "devkit/types.h"

// Module heap. kqtx_malloc may sleep; the atomic forms never do. The size given to kqtx_free is
// not used.
QTX_API void *kqtx_malloc(size_t size);
QTX_API void *kqtx_malloc_node(size_t size, int node);
QTX_API void *kqtx_malloc_atomic(size_t size);
QTX_API void *kqtx_malloc_atomic_node(size_t size, int node);
QTX_API void kqtx_free(void *p, size_t size);
