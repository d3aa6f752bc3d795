// Wait queues and sleeping.
#pragma once
#include "host/types.h"
#include "host/sched.h"

#define HOST_TASK_RUNNING 0
#define HOST_TASK_INTERRUPTIBLE 1
#define HOST_TASK_UNINTERRUPTIBLE 2

// Sleep without a time-out.
#define HOST_MAX_SCHEDULE_TIMEOUT ((long)0x7FFFFFFFFFFFFFFFL)

#define HOST_WAITQ_NAME_MAX 32

struct host_waitq {
    int lock;                      // host-internal spin word
    host_list head;                // waiting entries
    char name[HOST_WAITQ_NAME_MAX];
};

#define HOST_WAIT_EXCLUSIVE 0x1

// One waiter's entry, on the waiter's stack; it removes itself from the queue when woken. Start it
// zeroed (link.next null): that marks it as not queued.
struct host_wait_entry {
    host_list link;
    host_thread *task;
    uint32_t flags;
};

HOST_API void host_waitq_init(host_waitq *q, const char *name);
HOST_API int host_waitq_active(host_waitq *q);

// Enqueues the entry for the current thread (exclusive or not) and sets the thread's state.
HOST_API void host_prepare_to_wait(host_waitq *q, host_wait_entry *e, int state);
HOST_API void host_prepare_to_wait_exclusive(host_waitq *q, host_wait_entry *e, int state);
// Dequeues the entry (if still queued) and sets the thread running.
HOST_API void host_finish_wait(host_waitq *q, host_wait_entry *e);

// Sets the current thread's state; a later host_schedule_timeout sleeps unless the thread has
// been woken since.
HOST_API void host_set_current_state(int state);
// Sleeps in the state set before for at most `ticks`; returns the ticks left (0 on time-out).
// A thread in HOST_TASK_RUNNING state returns at once with `ticks`.
HOST_API long host_schedule_timeout(long ticks);

// Wakes every non-exclusive waiter and one exclusive waiter / every waiter.
HOST_API void host_wake_up(host_waitq *q);
HOST_API void host_wake_up_all(host_waitq *q);
