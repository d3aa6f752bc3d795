// The driver's printer: every message goes to the kernel log whole, level and tag included.
#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "host/log.h"

namespace {

// Most messages fit here; longer ones get a buffer of their own so that no line is cut.
constexpr size_t kLineBuffer = 1024;

}  // namespace

QTX_API int kqtx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    return host_vsnprintf(buf, size, fmt, ap);
}

QTX_API int kqtx_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = host_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

QTX_API int kqtx_vprint(const char *fmt, va_list ap) {
    char line[kLineBuffer];
    va_list again;
    va_copy(again, ap);
    int n = host_vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) {
        va_end(again);
        return -EINVAL;
    }
    if ((size_t)n < sizeof line) {
        va_end(again);
        host_log_write(line);
        return n;
    }

    // The printer may run where sleeping is not allowed, so the long form never sleeps either.
    size_t size = (size_t)n + 1;
    char *big = static_cast<char *>(kqtx_malloc_atomic(size));
    if (big) {
        host_vsnprintf(big, size, fmt, again);
        va_end(again);
        host_log_write(big);
        kqtx_free(big, size);
        return n;
    }
    va_end(again);

    // No memory for the whole text: log what fits, and keep the line end the message asked for
    // so that the next message does not run on into this one.
    size_t len = sizeof line - 1;
    size_t flen = strlen(fmt);
    if (flen && fmt[flen - 1] == '\n') line[len - 1] = '\n';
    host_log_write(line);
    return (int)len;
}

QTX_API int kqtx_print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kqtx_vprint(fmt, ap);
    va_end(ap);
    return n;
}

QTX_API void kqtx_dump_stack(void) { host_dump_stack(); }
