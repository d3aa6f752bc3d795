// The LEB records of a channel and their states.
#include <stdarg.h>

#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/util.h"
#include "store/log/log.h"

namespace {

// Builds and tears down the array of LEB records, one per erase block of the channel, and gives
// access to the two states each record carries. A state is either forced to a value or moved by a
// transition that may decline. Both the allocation and the free take the array's size from the
// channel geometry, so that count must not change in between.
u32 channel_lebs(const nexora_channel *chan) { return chan->geom.num_erase_blocks & 0xFFFFu; }

void list_init(host_list *l) { l->next = l->prev = l; }

void state_destroy(qtx_state *s) {
    nexora_condvar_destroy(&s->cv);
    nexora_destroy_spin(&s->lock);
}

// Sets the state whatever it was before; waiters are woken only when the value really changes.
void force_state(qtx_state *s, u32 v) {
    nexora_spin_lock_irqsave(&s->lock);
    if (__atomic_load_n(&s->state, __ATOMIC_RELAXED) != v) {
        __atomic_store_n(&s->state, v, __ATOMIC_RELAXED);
        nexora_condvar_broadcast(&s->cv);
    }
    nexora_spin_unlock_irqrestore(&s->lock);
}

}  // namespace

QTX_API int qtx_leb_array_alloc(nexora_channel *chan, qtx_leb **array) {
    const u32 n = channel_lebs(chan);
    *array = nullptr;
    // The 16-bit mask turns a count of 65536 into 0, which is refused here too.
    if (!n)
        return -EINVAL;
    qtx_leb *lebs = static_cast<qtx_leb *>(kqtx_vmalloc((size_t)n * sizeof(qtx_leb)));
    if (!lebs)
        return -ENOMEM;
    kqtx_memset(lebs, 0, (size_t)n * sizeof(qtx_leb));
    for (u32 i = 0; i < n; i++) {
        qtx_leb *l = &lebs[i];
        // Zero from the memset would name LEB 0, so the unlinked value is set explicitly.
        l->next = l->prev = QTX_LEB_NONE;
        qtx_state_init(&l->proc_state, 0, "qtx_leb_process_state");
        qtx_state_init(&l->func_state, 0, "qtx_leb_functional_state");
        nexora_init_spin(&l->bitmap_lock, "bitmap_data_lock");
        nexora_init_spin(&l->freeze_lock, "freeze_data_lock");
        // List heads point at themselves, so the array must stay at this address.
        list_init(&l->gc_link);
        list_init(&l->held_reads);
        l->note_pos = QTX_LOG_POSITION_NONE;
        l->vbm_note.at = qtx_log_addr_make(QTX_LEB_NONE, 0);
        list_init(&l->vbm_note.link);
    }
    *array = lebs;
    return 0;
}

QTX_API void qtx_leb_array_free(nexora_channel *chan, qtx_leb **array) {
    qtx_leb *lebs = *array;
    if (!lebs)
        return;
    const u32 n = channel_lebs(chan);
    for (u32 i = 0; i < n; i++) {
        state_destroy(&lebs[i].proc_state);
        state_destroy(&lebs[i].func_state);
        nexora_destroy_spin(&lebs[i].bitmap_lock);
        nexora_destroy_spin(&lebs[i].freeze_lock);
    }
    kqtx_vfree(lebs, (size_t)n * sizeof(qtx_leb));
    *array = nullptr;
}

QTX_API bool qtx_leb_is_valid(qtx_log *log, u16 leb) {
    // With first_leb 10 and leb_count 5, LEBs 10 to 14 pass; LEB 0 fails even when first_leb is 0.
    return leb != 0 && leb != QTX_LEB_NONE && leb >= log->first_leb && (u32)leb < (u32)log->first_leb + log->leb_count;
}

QTX_API int qtx_leb_func_transition(qtx_leb *leb, qtx_log *, u32 new_state, int count, ...) {
    va_list ap;
    va_start(ap, count);
    // count must match the number of states passed after it.
    bool done = qtx_transition_state_va(&leb->func_state, nullptr, new_state, count, ap);
    va_end(ap);
    return done ? 1 : 0;
}

QTX_API bool qtx_leb_is_successor(qtx_log *log, u16 a, u16 b) {
    const u32 n = channel_lebs(log->channel);
    // Bounded by the array's size, not the log's range, to keep both lookups inside it.
    if (a >= n || b >= n)
        return false;
    return log->lebs[b].sequence == qtx_leb_seq_after(log->lebs[a].sequence);
}

QTX_API void qtx_leb_set_func_state(qtx_leb *leb, u32 state) { force_state(&leb->func_state, state); }
QTX_API void qtx_leb_set_proc_state(qtx_leb *leb, u32 state) { force_state(&leb->proc_state, state); }
// Read without the lock, so the state may have changed by the time the caller acts.
QTX_API u32 qtx_leb_func_state(const qtx_leb *leb) { return __atomic_load_n(&leb->func_state.state, __ATOMIC_RELAXED); }
QTX_API u32 qtx_leb_proc_state(const qtx_leb *leb) { return __atomic_load_n(&leb->proc_state.state, __ATOMIC_RELAXED); }
