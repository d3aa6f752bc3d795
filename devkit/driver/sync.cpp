// Spin locks, reader-writer spin locks, the sleeping locks and atomic operations.
#include "devkit/sync.h"

#include "host/sched.h"

#define NEXORA_RW_BIAS 0x1000000

namespace {

// The load fence the host may ask for after a lock is taken: the instruction itself, since the
// thread-sanitizer build refuses __atomic_thread_fence.
inline void load_fence() {
    if (!host_atomic_fence()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_lfence();
#else
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#endif
}

// A decrement that leaves 0 is ours; below 0 someone holds it, so wait for it to look free before
// trying again rather than hammering the line with locked decrements.
inline void raw_take(nexora_spinlock *l) {
    while (__atomic_sub_fetch(&l->count, 1, __ATOMIC_ACQUIRE) < 0) {
        while (__atomic_load_n(&l->count, __ATOMIC_RELAXED) <= 0) host_cpu_relax();
    }
    load_fence();
}

inline bool raw_try(nexora_spinlock *l) {
    i32 expected = 1;
    if (!__atomic_compare_exchange_n(&l->count, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    load_fence();
    return true;
}

inline void mark_owner(nexora_spinlock *l, void *caller) {
    l->owner_cpu = host_current_cpu();
    l->owner_addr = reinterpret_cast<u64>(caller);
}

inline void raw_release(nexora_spinlock *l) {
    l->owner_cpu = NEXORA_SPIN_FREE_OWNER;
    __atomic_store_n(&l->count, 1, __ATOMIC_RELEASE);
}

void take_irqsave(nexora_spinlock *l, void *caller) {
    unsigned long flags = host_irq_save();
    host_preempt_disable();
    raw_take(l);
    mark_owner(l, caller);
    l->irq_flags = flags;
    l->irqsave_flags = flags;
}

}  // namespace

QTX_API void nexora_init_spin(nexora_spinlock *l, const char *) {
    l->count = 1;
    l->owner_cpu = NEXORA_SPIN_FREE_OWNER;
    l->owner_addr = 0;
    l->irq_flags = 0;
    // Nothing is saved yet; a never-taken lock must not look as if it had been taken with irqsave.
    l->irqsave_flags = NEXORA_SPIN_NOT_SAVED;
}

QTX_API void nexora_destroy_spin(nexora_spinlock *) {}

QTX_API void nexora_spin_lock(nexora_spinlock *l) {
    host_preempt_disable();
    raw_take(l);
    mark_owner(l, __builtin_return_address(0));
    l->irqsave_flags = NEXORA_SPIN_NOT_SAVED;
}

QTX_API void nexora_spin_lock_irqdisabled(nexora_spinlock *l) {
    host_preempt_disable();
    raw_take(l);
    mark_owner(l, __builtin_return_address(0));
}

QTX_API void nexora_spin_lock_irq(nexora_spinlock *l) {
    unsigned long flags = host_irq_save();
    host_preempt_disable();
    raw_take(l);
    mark_owner(l, __builtin_return_address(0));
    l->irq_flags = flags;
}

QTX_API void nexora_spin_lock_irqsave(nexora_spinlock *l) { take_irqsave(l, __builtin_return_address(0)); }

QTX_API void nexora_spin_lock_irqsave_nested(nexora_spinlock *l, int) {
    take_irqsave(l, __builtin_return_address(0));
}

QTX_API int nexora_spin_trylock(nexora_spinlock *l) {
    host_preempt_disable();
    if (!raw_try(l)) {
        host_preempt_enable();
        return 0;
    }
    mark_owner(l, __builtin_return_address(0));
    l->irqsave_flags = NEXORA_SPIN_NOT_SAVED;
    return 1;
}

QTX_API int nexora_spin_trylock_irqsave(nexora_spinlock *l) {
    unsigned long flags = host_irq_save();
    host_preempt_disable();
    if (!raw_try(l)) {
        host_preempt_enable();
        host_irq_restore(flags);
        return 0;
    }
    mark_owner(l, __builtin_return_address(0));
    l->irqsave_flags = flags;
    return 1;
}

QTX_API void nexora_spin_unlock(nexora_spinlock *l) {
    raw_release(l);
    host_preempt_enable();
}

QTX_API void nexora_spin_unlock_irq(nexora_spinlock *l) {
    // Read before the release: the next holder overwrites the word.
    unsigned long flags = static_cast<unsigned long>(l->irq_flags);
    raw_release(l);
    host_irq_restore(flags);
    host_preempt_enable();
}

QTX_API void nexora_spin_unlock_irqrestore(nexora_spinlock *l) {
    unsigned long flags = static_cast<unsigned long>(l->irqsave_flags);
    raw_release(l);
    host_irq_restore(flags);
    host_preempt_enable();
}

QTX_API bool nexora_spin_is_locked(nexora_spinlock *l) { return __atomic_load_n(&l->count, __ATOMIC_RELAXED) < 1; }

QTX_API bool nexora_spin_is_irqsaved(nexora_spinlock *l) { return l->irqsave_flags != NEXORA_SPIN_NOT_SAVED; }

// ---- reader-writer spin locks ----

QTX_API void nexora_init_rw_spin(nexora_rwspin *l, const char *) {
    l->count = NEXORA_RW_BIAS;
    l->owner_cpu = NEXORA_SPIN_FREE_OWNER;
    l->owner_addr = 0;
    l->irq_flags = 0;
    l->irqsave_flags = NEXORA_SPIN_NOT_SAVED;
}

QTX_API void nexora_destroy_rw_spin(nexora_rwspin *) {}

QTX_API void nexora_spin_read_lock(nexora_rwspin *l) {
    host_preempt_disable();
    // A negative count means a writer holds it: give our share back and wait until a reader
    // could get in before trying again.
    while (__atomic_sub_fetch(&l->count, 1, __ATOMIC_ACQUIRE) < 0) {
        __atomic_add_fetch(&l->count, 1, __ATOMIC_RELAXED);
        while (__atomic_load_n(&l->count, __ATOMIC_RELAXED) < 1) host_cpu_relax();
    }
    load_fence();
}

QTX_API void nexora_spin_read_unlock(nexora_rwspin *l) {
    __atomic_add_fetch(&l->count, 1, __ATOMIC_RELEASE);
    host_preempt_enable();
}

// Readers hold the lock together and cannot share one owner record; only a writer records itself.
QTX_API void nexora_spin_write_lock(nexora_rwspin *l) {
    host_preempt_disable();
    while (__atomic_sub_fetch(&l->count, NEXORA_RW_BIAS, __ATOMIC_ACQUIRE) != 0) {
        __atomic_add_fetch(&l->count, NEXORA_RW_BIAS, __ATOMIC_RELAXED);
        while (__atomic_load_n(&l->count, __ATOMIC_RELAXED) != NEXORA_RW_BIAS) host_cpu_relax();
    }
    load_fence();
    l->owner_cpu = host_current_cpu();
    l->owner_addr = reinterpret_cast<u64>(__builtin_return_address(0));
}

QTX_API void nexora_spin_write_unlock(nexora_rwspin *l) {
    l->owner_cpu = NEXORA_SPIN_FREE_OWNER;
    __atomic_add_fetch(&l->count, NEXORA_RW_BIAS, __ATOMIC_RELEASE);
    host_preempt_enable();
}

// ---- sleeping locks: counting semaphores of count 1 ----

QTX_API void nexora_mutex_init(nexora_mutex *m, const char *name) { host_sema_init(m, 1, name); }

QTX_API void nexora_mutex_destroy(nexora_mutex *m) { host_sema_destroy(m); }

QTX_API void nexora_mutex_lock(nexora_mutex *m) { host_sema_down(m); }

QTX_API void nexora_mutex_unlock(nexora_mutex *m) { host_sema_up(m); }

QTX_API int nexora_mutex_trylock(nexora_mutex *m) { return host_sema_trydown(m) == 0 ? 1 : 0; }

QTX_API void nexora_rwsem_init(nexora_rwsem *s, const char *name) { host_sema_init(s, 1, name); }

QTX_API void nexora_rwsem_delete(nexora_rwsem *s) { host_sema_destroy(s); }

QTX_API void nexora_rwsem_down_read(nexora_rwsem *s) { host_sema_down(s); }

QTX_API void nexora_rwsem_up_read(nexora_rwsem *s) { host_sema_up(s); }

QTX_API bool nexora_rwsem_try_down_read(nexora_rwsem *s) { return host_sema_trydown(s) == 0; }

QTX_API void nexora_rwsem_down_write(nexora_rwsem *s) { host_sema_down(s); }

QTX_API bool nexora_rwsem_try_down_write(nexora_rwsem *s) { return host_sema_trydown(s) == 0; }

QTX_API void nexora_rwsem_up_write(nexora_rwsem *s) { host_sema_up(s); }

// ---- atomic counters and bit arrays ----

QTX_API u32 kqtx_atomic_add(u32 n, volatile u32 *counter) {
    u32 v = __atomic_add_fetch(counter, n, __ATOMIC_SEQ_CST);
    load_fence();
    return v;
}

QTX_API u32 kqtx_atomic_sub(u32 n, volatile u32 *counter) {
    u32 v = __atomic_sub_fetch(counter, n, __ATOMIC_SEQ_CST);
    load_fence();
    return v;
}

QTX_API void kqtx_set_bit(u32 n, volatile u32 *bits) { __atomic_fetch_or(&bits[n / 32], 1u << (n % 32), __ATOMIC_SEQ_CST); }

QTX_API void kqtx_clear_bit(u32 n, volatile u32 *bits) {
    __atomic_fetch_and(&bits[n / 32], ~(1u << (n % 32)), __ATOMIC_SEQ_CST);
}

QTX_API u8 kqtx_test_and_set_bit(u32 n, volatile u32 *bits) {
    u32 mask = 1u << (n % 32);
    return (__atomic_fetch_or(&bits[n / 32], mask, __ATOMIC_SEQ_CST) & mask) ? 0xFF : 0;
}

QTX_API u8 kqtx_test_and_clear_bit(u32 n, volatile u32 *bits) {
    u32 mask = 1u << (n % 32);
    return (__atomic_fetch_and(&bits[n / 32], ~mask, __ATOMIC_SEQ_CST) & mask) ? 0xFF : 0;
}

// A relaxed load compiles to the plain read, and tells the sanitizer the word is shared.
QTX_API int kqtx_test_bit(u32 n, const volatile u32 *bits) {
    return (__atomic_load_n(&bits[n / 32], __ATOMIC_RELAXED) & (1u << (n % 32))) ? -1 : 0;
}

QTX_API u32 kqtx_current_cpu(void) { return host_current_cpu(); }
QTX_API i32 kqtx_current_pid(void) { return host_current_pid(); }
QTX_API bool kqtx_pid_alive(i32 pid) { return host_pid_alive(pid) != 0; }
