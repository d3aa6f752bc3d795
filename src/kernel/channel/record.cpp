// Construction and teardown of the channel record's core.
#include "channel/record.h"

#include "adapter/device.h"
#include "devkit/sgl.h"

#include <string.h>

#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"

// Accepts a null channel or one without a device, so error paths can name the channel in a message
// at any stage of its life.
QTX_API const char *qtx_chan_name(const nexora_channel *chan) {
    if (!chan || !chan->device)
        return "zpn??";
    return nexora_nand_get_dev_name(chan->device);
}

namespace {

void state_destroy(qtx_state *s) {
    nexora_condvar_destroy(&s->cv);
    nexora_destroy_spin(&s->lock);
}

}  // namespace

// Bounds the index by the entries actually allocated, not by the geometry: with 2048 entries, LEB
// 2047 is the last to get a pointer and 2048 gets null. The pointer leads into the table itself,
// so it must not be used after qtx_chan_core_destroy.
QTX_API qtx_eb_info *qtx_chan_eb_info(nexora_channel *chan, u16 leb) {
    if (!chan->eb_info || leb >= chan->eb_info_count)
        return nullptr;
    return &chan->eb_info[leb];
}

// A failed call has already run qtx_chan_core_destroy, so the caller must not run it again: the
// locks and condition variables would be destroyed twice.
QTX_API int qtx_chan_core_init(nexora_channel *chan) {
    chan->coarse_word = 0;
    chan->client_ops = nullptr;
    chan->client = nullptr;
    chan->client_word = 0;
    memset(chan->type_stats, 0, sizeof(chan->type_stats));
    memset(chan->type_stats2, 0, sizeof(chan->type_stats2));
    // These pointers are cleared before the first step that can fail, because teardown reads a
    // non-null pointer as something to free.
    chan->bounce = nullptr;
    chan->bounce_sgl = nullptr;
    chan->bounce_busy = 0;
    chan->eb_info = nullptr;
    chan->eb_info_count = 0;

    qtx_state_init(&chan->chan_state, NEXORA_CHANNEL_INITIALIZING, "qtx_chan_state");
    qtx_state_init(&chan->client_state, QTX_CLIENT_DETACHED, "qtx_clnt_state");
    chan->client_state_word = 0;
    chan->format_changed = 0;
    chan->attached = 0;

    // Every lock and condition variable is set up ahead of the first jump to fail, since teardown
    // destroys them all without checking.
    nexora_mutex_init(&chan->coarse_lock, "qtx_coarse_rwlock");
    nexora_mutex_init(&chan->claim_lock, "qtx_claim");
    chan->claim_holder = nullptr;
    chan->claim_count = 0;
    chan->client_kind = QTX_CLIENT_KIND_NONE;
    chan->client_name = nullptr;
    chan->client_tag = chan->client_id = 0;
    chan->client_result = 0;
    chan->coarse_count[0] = chan->coarse_count[1] = 0;
    nexora_init_spin(&chan->ecc_count_lock, "ecc-count-lock");
    nexora_init_spin(&chan->ecc_fix_lock, "qtx_ecc_fix");
    nexora_condvar_init(&chan->req_cv, "qtx_req");
    nexora_init_spin(&chan->req_lock, "qtx_req");

    // The EB-info table is sized by the LEB count and indexed by bank; neither may be trusted
    // before it is checked.
    int rc = qtx_chan_geom_check(chan);
    if (rc)
        goto fail;

    // The size is stored first because teardown frees the buffer by it. At 0x100000 bytes it spans
    // 256 pages of 4096, so the list below gets 258 entries.
    chan->bounce_size = QTX_CHAN_BOUNCE_BYTES;
    chan->bounce = kqtx_vmalloc(chan->bounce_size);
    if (!chan->bounce) {
        rc = -ENOMEM;
        goto fail;
    }
    // Room for every page of the buffer, and two more for a start and an end inside a page.
    rc = kqtx_sgl_alloc_nvec(nexora_nand_get_pci_dev(chan->device), nexora_nand_get_node(chan->device),
                             &chan->bounce_sgl, (u32)(chan->bounce_size >> 12) + 2);
    if (rc)
        goto fail;
    {
        u32 count = chan->geom.num_erase_blocks & 0xFFFF;
        size_t bytes = (size_t)count * sizeof(qtx_eb_info);
        chan->eb_info = (qtx_eb_info *)kqtx_vmalloc(bytes ? bytes : sizeof(qtx_eb_info));
        if (!chan->eb_info) {
            kqtx_print(QTX_ERR "%s Failed to allocate EB info table\n", qtx_chan_name(chan));
            rc = -ENOMEM;
            goto fail;
        }
        // Set only once the table exists, so lookups and the sized free in teardown never count
        // entries that were not allocated.
        chan->eb_info_count = count;
        memset(chan->eb_info, 0, bytes);
        // Entries start out as if written an hour ago rather than at time 0.
        u32 written = (u32)(kqtx_get_seconds() - 3600);
        for (u32 i = 0; i < count; i++) {
            qtx_eb_info *e = &chan->eb_info[i];
            e->write_time = written;
            // The "none" value is all ones, so the zero fill above does not cover it: a 0 left
            // here would not read as "no substitute".
            for (u32 b = 0; b < QTX_MAX_BANKS; b++)
                e->substitute_pad[b] = QTX_NO_SUBSTITUTE_PAD;
        }
    }
    memset(chan->chip_error_count, 0, sizeof(chan->chip_error_count));
    return 0;

fail:
    qtx_chan_core_destroy(chan);
    return rc;
}

QTX_API void qtx_chan_core_destroy(nexora_channel *chan) {
    if (chan->eb_info) {
        kqtx_vfree(chan->eb_info, (size_t)chan->eb_info_count * sizeof(qtx_eb_info));
        chan->eb_info = nullptr;
        chan->eb_info_count = 0;
    }
    if (chan->bounce_sgl) {
        kqtx_sgl_destroy(chan->bounce_sgl);
        chan->bounce_sgl = nullptr;
    }
    if (chan->bounce) {
        kqtx_vfree(chan->bounce, chan->bounce_size);
        chan->bounce = nullptr;
    }
    nexora_condvar_destroy(&chan->req_cv);
    nexora_destroy_spin(&chan->req_lock);
    nexora_mutex_destroy(&chan->coarse_lock);
    nexora_mutex_destroy(&chan->claim_lock);
    nexora_destroy_spin(&chan->ecc_count_lock);
    nexora_destroy_spin(&chan->ecc_fix_lock);

    // The stop is published under the state's own lock, before that lock and its condition
    // variable are destroyed below. Waiters are woken only if the state really changes.
    nexora_spin_lock_irqsave(&chan->client_state.lock);
    if (chan->client_state.state != QTX_CLIENT_STOPPED) {
        chan->client_state.state = QTX_CLIENT_STOPPED;
        nexora_condvar_broadcast(&chan->client_state.cv);
    }
    nexora_spin_unlock_irqrestore(&chan->client_state.lock);
    state_destroy(&chan->chan_state);
    state_destroy(&chan->client_state);
    chan->client_state_word = 0;
}
