// Logging and the error-code table.
#pragma once
#include "devkit/types.h"

// The digit in angle brackets is a Linux kernel log level: 3 error, 6 information, 7 debug. Being
// literals, these prefixes join a literal format at compile time.
#define QTX_ERR "<3>qtxerr "
#define QTX_INF "<6>qtxinf "
#define QTX_DBG "<7>qtxdbg"

QTX_API int kqtx_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Without a format attribute, mismatched arguments here are not diagnosed as in kqtx_print.
QTX_API int kqtx_vprint(const char *fmt, va_list ap);
QTX_API int kqtx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
QTX_API int kqtx_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
QTX_API void kqtx_dump_stack(void);

struct qtx_strerror_entry {
    i32 code;
    const char *sym;
    const char *msg;
};

#define QTX_STRERROR_ROWS 1029
// The bound is part of the type, so the definition must agree.
extern "C" const qtx_strerror_entry qtx_strerror_entries[QTX_STRERROR_ROWS];

QTX_API int get_strerror_entries_index(int err);
QTX_API const char *iqtx_strerror(int err);
QTX_API const char *iqtx_strerror_sym(int err);
