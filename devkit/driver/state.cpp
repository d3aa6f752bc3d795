// State words: a state, the spin lock that guards it and the condition variable every change
// is broadcast on.
#include "devkit/state.h"

namespace {

// The state is written under the lock but read without it by qtx_state_not_in_one_of, so every
// access is an atomic one (plain moves on this processor).
inline u32 get(const qtx_state *s) { return __atomic_load_n(&s->state, __ATOMIC_RELAXED); }

inline void set(qtx_state *s, u32 v) { __atomic_store_n(&s->state, v, __ATOMIC_RELAXED); }

// Both fields must match. A row with a zero mask and another result is not the end: it matches no
// state and the scan goes past it.
inline bool is_end(const qtx_state_transition_entry *e) { return e->from_mask == 0 && e->result == -1; }

// Reads all count values even after a match, which uses up the list, so a caller needs a fresh
// va_start to scan again. A count of 0 gives false.
bool listed(u32 state, int count, va_list ap) {
    bool found = false;
    for (int i = 0; i < count; i++)
        if (va_arg(ap, u32) == state) found = true;
    return found;
}

// Called with the lock held. Only a real change wakes the waiters.
inline void change(qtx_state *s, u32 v) {
    if (get(s) == v) return;
    set(s, v);
    nexora_condvar_broadcast(&s->cv);
}

}  // namespace

// Writes the state without the lock, which is itself set up last, so no other thread may use the
// object until this returns.
QTX_API void qtx_state_init(qtx_state *s, u32 initial, const char *name) {
    s->state = initial;
    nexora_condvar_init(&s->cv, name);
    nexora_init_spin(&s->lock, name);
}

// The first row whose mask has the current state's bit wins: state 3 matches a from_mask of 0x8.
// With no match the state stays and the result is -1. The callback runs in either case, still
// under the spin lock, so it must not sleep or take this lock again. What it returns replaces the
// result.
QTX_API int qtx_state_transition(qtx_state *s, const qtx_state_transition_entry *table,
                                 int (*callback)(int result, void *arg), void *arg) {
    nexora_spin_lock_irqsave(&s->lock);
    u32 cur = get(s);
    int result = -1;
    for (const qtx_state_transition_entry *e = table; !is_end(e); e++) {
        if (!(e->from_mask & (1u << (cur % 32)))) continue;
        result = e->result;
        // A KEEP row gives its result but neither changes the state nor wakes a waiter.
        if (e->to_state != QTX_STATE_KEEP) change(s, static_cast<u16>(e->to_state));
        break;
    }
    if (callback) result = callback(result, arg);
    nexora_spin_unlock_irqrestore(&s->lock);
    return result;
}

// With a list, the current state must be in it; with a count of 0, any state except new_state may
// move. In state 2, a list of 1 and 2 allows a move to 3. The old state is reported even when the
// move is refused.
QTX_API bool qtx_transition_state_va(qtx_state *s, u32 *old_state, u32 new_state, int count, va_list ap) {
    nexora_spin_lock_irqsave(&s->lock);
    u32 cur = get(s);
    if (old_state) *old_state = cur;
    bool allowed = count > 0 ? listed(cur, count, ap) : cur != new_state;
    if (allowed) change(s, new_state);
    nexora_spin_unlock_irqrestore(&s->lock);
    return allowed;
}

QTX_API bool qtx_transition_state(qtx_state *s, u32 new_state, int count, ...) {
    va_list ap;
    va_start(ap, count);
    bool done = qtx_transition_state_va(s, nullptr, new_state, count, ap);
    va_end(ap);
    return done;
}

// Takes no lock itself; both callers in this file already hold it.
QTX_API bool __qtx_state_in_one_of(qtx_state *s, int count, va_list ap) { return listed(get(s), count, ap); }

QTX_API bool qtx_state_in_one_of(qtx_state *s, int count, ...) {
    va_list ap;
    va_start(ap, count);
    nexora_spin_lock_irqsave(&s->lock);
    bool in = __qtx_state_in_one_of(s, count, ap);
    nexora_spin_unlock_irqrestore(&s->lock);
    va_end(ap);
    return in;
}

// Without the lock the answer can be out of date by the time the caller acts on it.
QTX_API bool qtx_state_not_in_one_of(qtx_state *s, int count, ...) {
    va_list ap;
    va_start(ap, count);
    bool in = listed(get(s), count, ap);
    va_end(ap);
    return !in;
}

// Returns with the lock still held, so the state cannot leave the set before the caller acts; the
// caller must unlock. The argument list is restarted on each pass because a scan uses it up.
QTX_API int __qtx_wait_on_states(qtx_state *s, int count, const char *names, ...) {
    nexora_spin_lock_irqsave(&s->lock);
    for (;;) {
        va_list ap;
        va_start(ap, names);
        bool in = __qtx_state_in_one_of(s, count, ap);
        va_end(ap);
        if (in) return 1;
        nexora_condvar_wait(&s->cv, &s->lock);
    }
}

QTX_API void qtx_state_up(qtx_state *s) {
    nexora_spin_lock_irqsave(&s->lock);
    set(s, get(s) + 1);
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

QTX_API void qtx_state_down(qtx_state *s) {
    nexora_spin_lock_irqsave(&s->lock);
    set(s, get(s) - 1);
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

// An index past the end or a null slot falls back to entry 0, so the table needs at least that
// entry even when n is 0.
QTX_API const char *qtx_state_name(const char *const *table, u32 n, u32 v) {
    if (v >= n || !table[v]) return table[0];
    return table[v];
}
