// The destager's removal digests and the notes it is given about dirty packets.
#include "agents/destager.h"

#include "devkit/mem.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/validity/pstate.h"

QTX_API int qtx_destage_alloc_buffer(qtx_log *log) {
    if (log->removed_digests)
        return 0;
    auto *r = static_cast<qtx_ebcount_removed *>(kqtx_malloc(sizeof(qtx_ebcount_removed)));
    if (!r)
        return -ENOMEM;
    kqtx_memset(r, 0, sizeof *r);
    log->removed_digests = r;
    return 0;
}

QTX_API void qtx_destage_free_buffer(qtx_log *log) {
    if (!log->removed_digests)
        return;
    kqtx_free(log->removed_digests, sizeof(qtx_ebcount_removed));
    log->removed_digests = nullptr;
}

// The destager's range buffers are not built yet: no log holds packets for write-back, so there
// is nothing to drop.
QTX_API void qtx_destage_note_range(qtx_log *, u16, u32, u32) {}
