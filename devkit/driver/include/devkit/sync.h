// Locks, condition variables and atomic operations.
#pragma once
#include "devkit/types.h"
#include "host/sema.h"
#include "host/wait.h"

#define NEXORA_SPIN_FREE_OWNER 0xBADC0DEDu
#define NEXORA_SPIN_NOT_SAVED (~(u64)0)

struct nexora_spinlock {
    i32 count;          // 1 when free
    u32 owner_cpu;      // NEXORA_SPIN_FREE_OWNER when free
    u64 owner_addr;     // return address of the taker
    u64 irq_flags;      // saved by _irq and _irqsave
    u64 irqsave_flags;  // saved by _irqsave and trylock_irqsave; all ones when taken without saving
};

struct nexora_rwspin {
    i32 count;  // 0x1000000 when free
    u32 owner_cpu;
    u64 owner_addr;
    u64 irq_flags;
    u64 irqsave_flags;
};

struct nexora_condvar {
    host_waitq wq;
};

// Counting semaphores of count 1: readers of an rwsem exclude each other too.
typedef host_sema nexora_mutex;
typedef host_sema nexora_rwsem;

QTX_API void nexora_init_spin(nexora_spinlock *l, const char *name);
QTX_API void nexora_destroy_spin(nexora_spinlock *l);
QTX_API void nexora_spin_lock(nexora_spinlock *l);
QTX_API void nexora_spin_lock_irqdisabled(nexora_spinlock *l);
QTX_API void nexora_spin_lock_irq(nexora_spinlock *l);
QTX_API void nexora_spin_lock_irqsave(nexora_spinlock *l);
QTX_API void nexora_spin_lock_irqsave_nested(nexora_spinlock *l, int subclass);
QTX_API int nexora_spin_trylock(nexora_spinlock *l);
QTX_API int nexora_spin_trylock_irqsave(nexora_spinlock *l);
QTX_API void nexora_spin_unlock(nexora_spinlock *l);
QTX_API void nexora_spin_unlock_irq(nexora_spinlock *l);
QTX_API void nexora_spin_unlock_irqrestore(nexora_spinlock *l);
QTX_API bool nexora_spin_is_locked(nexora_spinlock *l);
QTX_API bool nexora_spin_is_irqsaved(nexora_spinlock *l);

QTX_API void nexora_init_rw_spin(nexora_rwspin *l, const char *name);
QTX_API void nexora_destroy_rw_spin(nexora_rwspin *l);
QTX_API void nexora_spin_read_lock(nexora_rwspin *l);
QTX_API void nexora_spin_read_unlock(nexora_rwspin *l);
QTX_API void nexora_spin_write_lock(nexora_rwspin *l);
QTX_API void nexora_spin_write_unlock(nexora_rwspin *l);

QTX_API void nexora_mutex_init(nexora_mutex *m, const char *name);
QTX_API void nexora_mutex_destroy(nexora_mutex *m);
QTX_API void nexora_mutex_lock(nexora_mutex *m);
QTX_API void nexora_mutex_unlock(nexora_mutex *m);
QTX_API int nexora_mutex_trylock(nexora_mutex *m);

QTX_API void nexora_rwsem_init(nexora_rwsem *s, const char *name);
QTX_API void nexora_rwsem_delete(nexora_rwsem *s);
QTX_API void nexora_rwsem_down_read(nexora_rwsem *s);
QTX_API void nexora_rwsem_up_read(nexora_rwsem *s);
// Takes the semaphore for reading only when that needs no wait: true when taken.
QTX_API bool nexora_rwsem_try_down_read(nexora_rwsem *s);
QTX_API void nexora_rwsem_down_write(nexora_rwsem *s);
// Takes the semaphore for writing only when that needs no wait: true when taken.
QTX_API bool nexora_rwsem_try_down_write(nexora_rwsem *s);
QTX_API void nexora_rwsem_up_write(nexora_rwsem *s);

QTX_API void nexora_condvar_init(nexora_condvar *cv, const char *name);
QTX_API void nexora_condvar_destroy(nexora_condvar *cv);
QTX_API void nexora_condvar_wait(nexora_condvar *cv, nexora_spinlock *lock);
QTX_API int nexora_condvar_timedwait(nexora_condvar *cv, nexora_spinlock *lock, u64 usecs);
QTX_API int nexora_condvar_timedwait_noload(nexora_condvar *cv, nexora_spinlock *lock, u64 usecs);
QTX_API u64 nexora_condvar_timedwait_noload_elapsed(nexora_condvar *cv, nexora_spinlock *lock, u64 usecs);
QTX_API void nexora_condvar_signal(nexora_condvar *cv);
QTX_API void nexora_condvar_broadcast(nexora_condvar *cv);
QTX_API void nexora_cond_resched(void);
QTX_API void nexora_schedule_yield(void);

QTX_API u32 kqtx_atomic_add(u32 n, volatile u32 *counter);
QTX_API u32 kqtx_atomic_sub(u32 n, volatile u32 *counter);
QTX_API void kqtx_set_bit(u32 n, volatile u32 *bits);
QTX_API void kqtx_clear_bit(u32 n, volatile u32 *bits);
QTX_API u8 kqtx_test_and_set_bit(u32 n, volatile u32 *bits);
QTX_API u8 kqtx_test_and_clear_bit(u32 n, volatile u32 *bits);
QTX_API int kqtx_test_bit(u32 n, const volatile u32 *bits);
QTX_API u32 kqtx_current_cpu(void);
// The process the current request is served for (the caller of a control device's command), or
// the host's own outside a request; and whether a process of that id still runs.
QTX_API i32 kqtx_current_pid(void);
QTX_API bool kqtx_pid_alive(i32 pid);
