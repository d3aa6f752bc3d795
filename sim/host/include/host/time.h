// The host clock. Ticks run at HOST_HZ; every reading follows one clock that tests may scale.
#pragma once
#include "host/types.h"

#define HOST_HZ 100

// The tick counter.
HOST_API uint64_t host_ticks(void);
// Microseconds since the clock started, at microsecond resolution.
HOST_API uint64_t host_usec(void);
// Time of day.
HOST_API void host_wallclock(int64_t *sec, int64_t *nsec);
// Busy-waits at least `usec` microseconds of host time; never sleeps.
HOST_API void host_udelay(uint64_t usec);
