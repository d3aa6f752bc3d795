// Shared internals of the driver's memory: the private heap's start and teardown, which the
// load and unload of memory run.
#pragma once
#include "devkit/types.h"

// 0, or -1 when the heap cannot start (then everything it set up is undone). Returns 0 at once
// when the heap runs already.
QTX_API int iqtx_init_vmalloc(void);
// Takes the heap down; also undoes a partial start.
QTX_API void iqtx_cleanup_vmalloc(void);
// Makes a new segment and puts it at the head of the list; with "vmem_mtx" held. 0 or -1.
QTX_API int iqtx_new_heap(void);
