// Counting semaphores.
#pragma once
#include "host/types.h"
#include "host/wait.h"

struct host_sema {
    int32_t count;
    int32_t sleepers;
    host_waitq wait;
};

// A semaphore is live from its init to its destroy; the host counts the live ones.
HOST_API void host_sema_init(host_sema *s, int count, const char *name);
HOST_API void host_sema_destroy(host_sema *s);
// Takes one count, sleeping while none is free.
HOST_API void host_sema_down(host_sema *s);
// Takes one count if one is free; returns 0 when taken, 1 when not.
HOST_API int host_sema_trydown(host_sema *s);
HOST_API void host_sema_up(host_sema *s);
