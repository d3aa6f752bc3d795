// The info tree: the driver's named tree of inspectable and settable values, reached from user
// space by dotted path through one control command.
#pragma once
#include "devkit/types.h"
#include "host/types.h"
#include "qtx/zpn_ioctl.h"

// Node types; a key request names the type it expects with the same numbers.
#define KQTX_INFO_DIR 1
#define KQTX_INFO_S32 2
#define KQTX_INFO_U32 3
#define KQTX_INFO_U64 4
#define KQTX_INFO_SIZED 5
#define KQTX_INFO_TEXT 6
#define KQTX_INFO_SEQ 7

// Access bits, both of a node's mode and of a request.
#define KQTX_INFO_MODE_READ 0x100   // 0400
#define KQTX_INFO_MODE_WRITE 0x080  // 0200

// Handler commands.
#define KQTX_INFO_CMD_GET 0x100  // read the value into the get buffer
#define KQTX_INFO_CMD_SET 0x080  // write the value from the set buffer

// The largest data area a caller's request may ask for; larger requests are refused before
// anything is allocated for them.
#define KQTX_INFO_MAX_REQUEST (1u << 20)

struct kqtx_info_node;
struct kqtx_info_data;

struct kqtx_info_buf {
    u32 flags;  // not used by the tree; handlers get it as 0
    u64 size;   // bytes to move
    void *addr;
};

typedef int (*kqtx_info_text_fn)(void *data, u32 cmd, kqtx_info_data *out);
typedef int (*kqtx_info_value_fn)(void *data, u32 cmd, kqtx_info_buf *get, kqtx_info_buf *set, u32 cmd2);

// Rendering calls start, then show and next for each item while show returns 0 and next
// returns an item, then stop (with the last item, or none).
struct kqtx_info_seq_ops {
    void *(*start)(void *data, u64 *pos, kqtx_info_data *out);
    void *(*next)(void *data, void *item, u64 *pos);
    void (*stop)(void *data, void *item, kqtx_info_data *out);
    int (*show)(void *data, void *item, kqtx_info_data *out);
};

struct kqtx_info_node {
    kqtx_info_node *parent;  // none for the root
    void *data;              // handler argument; for a value node without handler, the value
    u32 type;
    u64 size;  // 4 for types 2 and 3, 8 for type 4, as given for type 5, 0 otherwise
    u32 mode;
    void *os_private;  // the host glue's word
    host_list sibling;  // in the parent's children
    host_list ring;     // every node of the tree; an added node goes just before its parent
    union {
        host_list children;     // directory
        kqtx_info_text_fn text;  // text node
        kqtx_info_seq_ops seq;   // sequence node
        kqtx_info_value_fn value;  // value node, none for a plain value
    } u;
    char name[];
};

// Output of one rendering. `buf` may be none: then only the bytes written are counted.
struct kqtx_info_data {
    kqtx_info_node *node;
    char *buf;
    u64 capacity;
    u64 fill;     // bytes placed in buf
    u64 written;  // bytes produced, also those past the capacity
    u32 eof;      // 1 at creation
};

// The key request is the control protocol's zpn_key_req: the caller's data area follows it in
// user memory, and the path need not end in a zero when it fills its field.
static_assert(KQTX_INFO_DIR == ZPN_KEY_DIR && KQTX_INFO_S32 == ZPN_KEY_INT32 && KQTX_INFO_U32 == ZPN_KEY_UINT32 &&
              KQTX_INFO_U64 == ZPN_KEY_UINT64 && KQTX_INFO_SIZED == ZPN_KEY_BLOB && KQTX_INFO_TEXT == ZPN_KEY_TEXT &&
              KQTX_INFO_SEQ == ZPN_KEY_SEQUENCE);
static_assert(KQTX_INFO_MODE_READ == ZPN_KEY_READ && KQTX_INFO_MODE_WRITE == ZPN_KEY_WRITE);

// The root "nexora"; set by qtx_info_root_create.
extern "C" kqtx_info_node *nexora_info_root;

// Creation. Each takes the tree's mutex and returns 0, -EINVAL (no parent, a parent that is no
// directory, a bad type), -ENOMEM or -EEXIST (the parent has a child of that name).
// A directory without a parent is a root: it also creates the tree's mutex.
QTX_API int kqtx_info_create_dir(kqtx_info_node *parent, const char *name, kqtx_info_node **out);
QTX_API int kqtx_info_create_text(kqtx_info_node *parent, const char *name, u32 mode, kqtx_info_text_fn fn,
                                  void *data);
QTX_API int kqtx_info_create_seqf(kqtx_info_node *parent, const char *name, u32 mode,
                                  const kqtx_info_seq_ops *ops, void *data);
QTX_API int kqtx_info_create_proc(kqtx_info_node *parent, const char *name, u32 type, u32 mode,
                                  kqtx_info_value_fn fn, void *data, u64 size);
// A value node read and written in place at `value`.
QTX_API int qtx_info_create_value_node(kqtx_info_node *parent, const char *name, u32 type, u32 mode, void *value,
                                       u64 size);
// Removes the node and everything below it and clears *where; removing the root also destroys
// the tree's mutex.
QTX_API void kqtx_info_remove_node(kqtx_info_node **where);

QTX_API const char *kqtx_info_node_get_name(const kqtx_info_node *node);
QTX_API u32 kqtx_info_node_get_type(const kqtx_info_node *node);
QTX_API u64 kqtx_info_node_get_size(const kqtx_info_node *node);
QTX_API u32 kqtx_info_node_get_mode(const kqtx_info_node *node);
QTX_API void *kqtx_info_node_get_data(const kqtx_info_node *node);
QTX_API kqtx_info_node *kqtx_info_node_get_parent(const kqtx_info_node *node);
QTX_API void kqtx_info_node_set_os_private(kqtx_info_node *node, void *word);
QTX_API void *kqtx_info_node_get_os_private(const kqtx_info_node *node);

// Rendering.
QTX_API int kqtx_info_alloc_data_handle(kqtx_info_node *node, void *buf, u64 capacity, kqtx_info_data **out);
QTX_API void kqtx_info_free_data_handle(kqtx_info_data *h);
// Returns the full length of the formatted text (0 when formatting fails); what does not fit
// is cut and fills the buffer.
QTX_API int kqtx_info_printf(kqtx_info_data *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Copies bytes as they stand; returns the number placed in the buffer.
QTX_API int kqtx_info_write(kqtx_info_data *h, const void *bytes, u64 len);
QTX_API kqtx_info_node *kqtx_info_data_node(const kqtx_info_data *h);
QTX_API u64 kqtx_info_data_size_valid(const kqtx_info_data *h);
QTX_API u64 kqtx_info_data_size_written(const kqtx_info_data *h);
QTX_API u64 kqtx_info_data_capacity(const kqtx_info_data *h);
QTX_API u64 kqtx_info_data_room(const kqtx_info_data *h);
QTX_API bool kqtx_info_data_overflowed(const kqtx_info_data *h);
QTX_API u32 kqtx_info_data_get_eof(const kqtx_info_data *h);
QTX_API void kqtx_info_data_set_eof(kqtx_info_data *h, u32 eof);

QTX_API int kqtx_info_generic_text_handler(kqtx_info_node *node, kqtx_info_data *h);
QTX_API int kqtx_info_generic_type_handler(kqtx_info_node *node, u32 cmd, kqtx_info_buf *get, kqtx_info_buf *set);
// Serves a plain value: copies get->size bytes of the value out, set->size bytes in.
QTX_API int kqtx_info_handle_cmd(u32 cmd, kqtx_info_buf *get, kqtx_info_buf *set, void *value);

// Serves one key request (kernel copy of the record, user address of the data area).
QTX_API int info_ioctl_proc(zpn_key_req *req, void *user_data);

// The driver's version text, as the "version" node shows it (without the line end).
QTX_API const char *qtx_driver_version_text(void);

// The root with its "version" node.
QTX_API int qtx_info_root_create(void);
QTX_API void qtx_info_root_remove(void);
