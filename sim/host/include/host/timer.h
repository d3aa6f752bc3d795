// Timers. Callbacks run on the host's timer thread, in a context that may not sleep.
#pragma once
#include "host/types.h"

struct host_timer {
    uint64_t expires;                // tick at which it fires
    void (*function)(unsigned long);
    unsigned long data;
    host_list link;                  // host-internal
    int pending;                     // host-internal
    int deleting;                    // host-internal: a delete is waiting for the callback
};

HOST_API void host_timer_init(host_timer *t);
// Arms or re-arms the timer to fire at tick `expires`. Returns 1 when it was already armed.
HOST_API int host_mod_timer(host_timer *t, uint64_t expires);
// Disarms the timer and waits for a running callback to finish. Returns 1 when it was armed.
HOST_API int host_del_timer_sync(host_timer *t);
HOST_API int host_timer_pending(const host_timer *t);
