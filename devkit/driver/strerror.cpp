// The error-code table: one row per code, indexed by the code itself, and its lookups.
#include "devkit/print.h"

#define QTX_NOROW {0, nullptr, nullptr}
#define QTX_NOROW_10 QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, \
                     QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW
#define QTX_NOROW_100 QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, \
                      QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10

// The terminator: the scan stops here, and it is the answer for every code without a row.
#define QTX_UNKNOWN_CODE (-1)
#define QTX_UNKNOWN_ROW (QTX_STRERROR_ROWS - 1)

extern "C" constexpr qtx_strerror_entry qtx_strerror_entries[QTX_STRERROR_ROWS] = {
    {0, "ENONE", "No error"},
    {EPERM, "EPERM", "Operation not permitted"},
    {ENOENT, "ENOENT", "No such file or directory"},
    {ESRCH, "ESRCH", "No such process"},
    {EINTR, "EINTR", "Interrupted system call"},
    {EIO, "EIO", "I/O error"},
    {ENXIO, "ENXIO", "No such device or address"},
    {E2BIG, "E2BIG", "Argument list too long"},
    {ENOEXEC, "ENOEXEC", "Exec format error"},
    {EBADF, "EBADF", "Bad file number"},
    {ECHILD, "ECHILD", "No child processes"},
    {EAGAIN, "EAGAIN", "Try again"},
    {ENOMEM, "ENOMEM", "Out of memory"},
    {EACCES, "EACCES", "Permission denied"},
    {EFAULT, "EFAULT", "Bad address"},
    QTX_NOROW,  // 15
    {EBUSY, "EBUSY", "Device or resource busy"},
    {EEXIST, "EEXIST", "File exists"},
    {EXDEV, "EXDEV", "Cross-device link"},
    {ENODEV, "ENODEV", "No such device"},
    {ENOTDIR, "ENOTDIR", "Not a directory"},
    {EISDIR, "EISDIR", "Is a directory"},
    {EINVAL, "EINVAL", "Invalid argument"},
    {ENFILE, "ENFILE", "File table overflow"},
    {EMFILE, "EMFILE", "Too many open files"},
    {ENOTTY, "ENOTTY", "Not a typewriter"},
    QTX_NOROW,  // 26
    {EFBIG, "EFBIG", "File too large"},
    {ENOSPC, "ENOSPC", "No space left on device"},
    {ESPIPE, "ESPIPE", "Illegal seek"},
    {EROFS, "EROFS", "Read-only file system"},
    {EMLINK, "EMLINK", "Too many links"},
    {EPIPE, "EPIPE", "Broken pipe"},
    {EDOM, "EDOM", "Math argument out of domain of func"},
    {ERANGE, "ERANGE", "Math result not representable"},
    // 35 to 1023: 989 codes without a row
    QTX_NOROW_100, QTX_NOROW_100, QTX_NOROW_100, QTX_NOROW_100, QTX_NOROW_100,
    QTX_NOROW_100, QTX_NOROW_100, QTX_NOROW_100, QTX_NOROW_100,
    QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10,
    QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10, QTX_NOROW_10,
    QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW, QTX_NOROW,
    {QTX_EUNCORRECTABLEECC, "EUNCORRECTABLEECC", "Uncorrectable ECC error"},
    {QTX_EUECC_BMOK, "EUECC_BMOK", "Uncorrectable ECC error"},
    QTX_NOROW,  // 1026
    {QTX_EECC_VALIDATION_FAIL, "EECC_VALIDATION_FAIL", "ECC validation failure"},
    {QTX_UNKNOWN_CODE, "EUNKNOWN", "Unknown error"},
};

namespace {

// The lookup relies on the table being indexed by code and ending in the terminator; a misplaced
// row would silently translate codes wrongly, so the build refuses it.
constexpr bool table_is_indexed_by_code() {
    for (int i = 0; i < QTX_UNKNOWN_ROW; ++i) {
        const qtx_strerror_entry &e = qtx_strerror_entries[i];
        bool has_text = e.sym != nullptr && e.msg != nullptr;
        if (has_text != (e.sym != nullptr || e.msg != nullptr)) return false;
        if (e.code != (has_text ? i : 0)) return false;
    }
    const qtx_strerror_entry &last = qtx_strerror_entries[QTX_UNKNOWN_ROW];
    return last.code == QTX_UNKNOWN_CODE && last.sym && last.msg;
}
static_assert(table_is_indexed_by_code());

}  // namespace

QTX_API int get_strerror_entries_index(int err) {
    // Negated through unsigned arithmetic: the most negative int has no positive counterpart.
    int c = (int)(0u - (unsigned)err);
    if (err > 0) c = 0;
    if (c == 0) return 0;
    for (int i = 1; qtx_strerror_entries[i].code != QTX_UNKNOWN_CODE; ++i)
        if (qtx_strerror_entries[i].code == c) return i;
    kqtx_print(QTX_ERR "Unable to find translation for errno %d\n", c);
    return QTX_UNKNOWN_ROW;
}

QTX_API const char *iqtx_strerror(int err) { return qtx_strerror_entries[get_strerror_entries_index(err)].msg; }

QTX_API const char *iqtx_strerror_sym(int err) { return qtx_strerror_entries[get_strerror_entries_index(err)].sym; }
