// Proc-style files: directories and files under proc/ of the host's file tree whose contents a
// driver produces on demand and whose writes it takes.
#pragma once
#include "host/types.h"

struct host_proc_entry;   // a directory or file under proc/
struct host_proc_output;  // the content of one reading

#define HOST_PROC_NAME_MAX 256  // including the terminating zero

// Produces the whole content of the file with host_proc_emit. Called when a reader starts at
// offset 0 (or first reads an open file elsewhere); the rest of that reading is served from the
// same content, so one pass of a reader sees one consistent text. Returns 0 or a negative errno
// value, which the reader gets.
typedef int (*host_proc_read_fn)(void *data, host_proc_output *out);
// Takes the bytes of one write, at byte offset `pos` of the file; `bytes` is the host's copy and
// is valid during the call. Returns the number of bytes taken (at most `len`) or a negative errno.
typedef long (*host_proc_write_fn)(void *data, const char *bytes, size_t len, uint64_t pos);

// Creates a directory under `parent` (nullptr: proc/ itself). Returns 0, -EINVAL (a name that is
// empty, too long, ".", ".." or holds a '/'; a parent that is not a directory or was removed),
// -EEXIST or -ENOMEM.
HOST_API int host_proc_mkdir(host_proc_entry *parent, const char *name, host_proc_entry **out);

// Creates a file under `parent` (nullptr: proc/ itself). `mode` holds the permission bits (0444,
// 0644, ...): a file opens for reading when it has a read callback and its owner may read, for
// writing when it has a write callback and its owner may write; otherwise the open fails with
// -EACCES. `out` may be nullptr. Errors as for host_proc_mkdir.
HOST_API int host_proc_create(host_proc_entry *parent, const char *name, uint32_t mode, host_proc_read_fn read,
                              host_proc_write_fn write, void *data, host_proc_entry **out);

// Removes the entry and everything below it, and waits until none of their callbacks runs any
// more (other than one on the calling thread). Files still open then fail with -EIO. nullptr does
// nothing.
HOST_API void host_proc_remove(host_proc_entry *entry);

// Appends bytes to the content being produced. Returns 0 or -ENOMEM.
HOST_API int host_proc_emit(host_proc_output *out, const void *bytes, size_t len);
