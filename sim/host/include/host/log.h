// The kernel log.
#pragma once
#include "host/types.h"

// Appends one message to the kernel log. The text carries its own level prefix ("<3>" ...);
// the log takes no separate level.
HOST_API void host_log_write(const char *text);

// Bounded formatter; returns the length the full text would have.
HOST_API int host_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

// Writes a backtrace of the calling thread to the kernel log.
HOST_API void host_dump_stack(void);
