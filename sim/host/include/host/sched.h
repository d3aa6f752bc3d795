// Threads, processors and execution context.
#pragma once
#include "host/types.h"

struct host_thread;

#define HOST_THREAD_NAME_MAX 40  // including the terminating zero

// Creates a kernel thread owned by `module` that runs fn(arg). The thread is created stopped;
// host_thread_wake starts it. Returns 0 or a negative errno value (-ENOMEM, -EAGAIN).
HOST_API int host_thread_create(host_module_id module, int (*fn)(void *), void *arg,
                                const char *name, host_thread **out);
// Wakes a thread: starts a newly created one, or ends the sleep of a sleeping one.
HOST_API void host_thread_wake(host_thread *t);
HOST_API host_thread *host_current(void);
HOST_API const char *host_thread_name(const host_thread *t);

HOST_API uint32_t host_current_cpu(void);

// The user process a request is served for: on the thread that runs a device's operation for a
// process's call (an ioctl of its file), that process's id (its thread group's, whichever of its
// threads called); elsewhere the host's own.
HOST_API int32_t host_current_pid(void);
// Whether a process of that id still runs: while any of its threads does (one that has exited,
// reaped or not, does not).
HOST_API int host_pid_alive(int32_t pid);
HOST_API uint32_t host_num_cpus(void);
// Gives up the processor; host_cond_resched only when a reschedule is due.
HOST_API void host_schedule(void);
HOST_API void host_cond_resched(void);
// The pause of a raw spin-wait loop.
HOST_API void host_cpu_relax(void);

// Preemption and interrupts. Spin locks disable preemption while held; the host catches a thread
// that sleeps, or exits, while it holds one or has interrupts disabled.
HOST_API void host_preempt_disable(void);
HOST_API void host_preempt_enable(void);
HOST_API int host_preempt_count(void);

// Interrupt-state words: HOST_IRQ_ENABLED_FLAG when interrupts were enabled, 0 when they were not.
#define HOST_IRQ_ENABLED_FLAG 0x200UL
HOST_API unsigned long host_irq_save(void);
HOST_API void host_irq_restore(unsigned long flags);
HOST_API void host_irq_disable(void);
HOST_API void host_irq_enable(void);
HOST_API int host_irqs_disabled(void);
// True in interrupt handlers and in timer callbacks, where sleeping is not allowed.
HOST_API int host_in_interrupt(void);
HOST_API int host_in_atomic(void);

// Reports (as a host violation) a sleep from a context that may not sleep. `what` names the call.
HOST_API void host_might_sleep(const char *what);

// Whether the host asks for a load fence after a lock is taken.
HOST_API int host_atomic_fence(void);
