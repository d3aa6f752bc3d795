// The shared work queue.
#pragma once
#include "host/types.h"
#include "host/timer.h"

struct host_work;
typedef void (*host_work_fn)(host_work *);

struct host_work {
    unsigned long data;      // bit 0: queued (host-internal)
    host_list entry;
    host_work_fn func;
    uint32_t cpu;
};

struct host_delayed_work {
    host_work work;
    host_timer timer;
};

HOST_API void host_init_work(host_work *w, host_work_fn fn);
// Queues the item on the shared work queue; returns 0 when it was already queued.
HOST_API int host_schedule_work(host_work *w);
HOST_API void host_init_delayed_work(host_delayed_work *w, host_work_fn fn);
// Queues the item after `ticks`; returns 0 when it was already pending.
HOST_API int host_schedule_delayed_work(host_delayed_work *w, uint64_t ticks);
