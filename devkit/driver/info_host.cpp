// The info tree as host files: each node's entry under the host's proc/, and the callbacks that
// read and write a node's file through the node's own handlers, under the tree's mutex as every
// key request runs.
//
// Files: a text or sequence node reads as its rendered text; a 32- or 64-bit value as its decimal
// number and a line end; a sized value as its bytes. Value nodes whose mode lets the owner write
// take a write: a number (an optional sign for signed values, decimal or 0x hexadecimal, one
// trailing line end) for the numeric types, the bytes themselves (at most the node's size) for a
// sized value.
#include "info_host.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "host/procfs.h"

namespace {

bool g_enabled;

// A reading is never larger than the largest request a caller may make.
constexpr u64 kMaxFile = KQTX_INFO_MAX_REQUEST;
constexpr u32 kOwnerRead = 0400;
constexpr u32 kOwnerWrite = 0200;
// The longest number a value file takes, line end included ("-2147483648", "0x" and 16 digits).
constexpr size_t kMaxNumberText = 24;

bool is_value(const kqtx_info_node *n) { return n->type >= KQTX_INFO_S32 && n->type <= KQTX_INFO_SIZED; }

void *buffer_alloc(size_t size) { return size > QTX_PAGE_SIZE ? kqtx_vmalloc(size) : kqtx_malloc(size); }
void buffer_free(void *p, size_t size) {
    if (size > QTX_PAGE_SIZE)
        kqtx_vfree(p, size);
    else
        kqtx_free(p, size);
}

int neg_abs(int rc) { return rc > 0 ? -rc : rc; }

// Text and sequence nodes: counted once, then rendered into a buffer of that size. A second
// rendering that comes out longer is cut where the first one ended.
int read_text(kqtx_info_node *node, host_proc_output *out) {
    kqtx_info_data *h;
    if (kqtx_info_alloc_data_handle(node, nullptr, 0, &h)) return -ENOMEM;
    int rc = neg_abs(qtx_info_render(node, h));
    u64 size = h->written < kMaxFile ? h->written : kMaxFile;
    if (rc || !size) {
        kqtx_info_free_data_handle(h);
        return rc;
    }
    char *buf = static_cast<char *>(buffer_alloc(size));
    if (!buf) {
        kqtx_info_free_data_handle(h);
        return -ENOMEM;
    }
    h->buf = buf;
    h->capacity = size;
    h->fill = 0;
    h->written = 0;
    h->eof = 1;
    rc = neg_abs(qtx_info_render(node, h));
    if (!rc) rc = host_proc_emit(out, buf, h->fill);
    buffer_free(buf, size);
    kqtx_info_free_data_handle(h);
    return rc;
}

int read_value(kqtx_info_node *node, host_proc_output *out) {
    if (node->type != KQTX_INFO_SIZED) {
        u64 v = 0;
        kqtx_info_buf get = {0, node->size, &v};
        int rc = neg_abs(kqtx_info_generic_type_handler(node, KQTX_INFO_CMD_GET, &get, nullptr));
        if (rc) return rc;
        char text[kMaxNumberText];
        int n;
        if (node->type == KQTX_INFO_S32) {
            i32 s;
            memcpy(&s, &v, sizeof s);
            n = kqtx_snprintf(text, sizeof text, "%d\n", s);
        } else if (node->type == KQTX_INFO_U32) {
            u32 u;
            memcpy(&u, &v, sizeof u);
            n = kqtx_snprintf(text, sizeof text, "%u\n", u);
        } else {
            n = kqtx_snprintf(text, sizeof text, "%llu\n", (unsigned long long)v);
        }
        return host_proc_emit(out, text, (size_t)n);
    }
    if (node->size > kMaxFile) return -EFBIG;
    size_t size = (size_t)node->size;
    if (!size) return 0;
    char *buf = static_cast<char *>(buffer_alloc(size));
    if (!buf) return -ENOMEM;
    // A handler may deliver fewer bytes than asked for; none of the heap's old bytes may show.
    memset(buf, 0, size);
    kqtx_info_buf get = {0, size, buf};
    int rc = neg_abs(kqtx_info_generic_type_handler(node, KQTX_INFO_CMD_GET, &get, nullptr));
    if (!rc) rc = host_proc_emit(out, buf, size);
    buffer_free(buf, size);
    return rc;
}

int node_read(void *data, host_proc_output *out) {
    auto *node = static_cast<kqtx_info_node *>(data);
    qtx_info_tree_lock();
    int rc = is_value(node) ? read_value(node, out) : read_text(node, out);
    qtx_info_tree_unlock();
    return rc;
}

// Parses the text of a write to a numeric value; false when it is no number of that type.
bool parse_number(const char *bytes, size_t len, u32 type, u64 *out) {
    if (len && bytes[len - 1] == '\n') len--;
    size_t i = 0;
    bool negative = false;
    if (i < len && (bytes[i] == '-' || bytes[i] == '+')) {
        negative = bytes[i] == '-';
        i++;
    }
    if (negative && type != KQTX_INFO_S32) return false;
    u64 base = 10;
    if (len - i > 2 && bytes[i] == '0' && (bytes[i + 1] == 'x' || bytes[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == len) return false;
    u64 limit = type == KQTX_INFO_U64 ? ~(u64)0 : type == KQTX_INFO_U32 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    u64 v = 0;
    for (; i < len; i++) {
        char c = bytes[i];
        u64 d;
        if (c >= '0' && c <= '9')
            d = (u64)(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = (u64)(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = (u64)(c - 'A' + 10);
        else
            return false;
        if (v > (limit - d) / base) return false;
        v = v * base + d;
    }
    if (negative) v = (u64)(0 - v);
    *out = v;
    return true;
}

long write_value(kqtx_info_node *node, const char *bytes, size_t len) {
    if (node->type == KQTX_INFO_SIZED) {
        // As a key request: the bytes given, never more than the node holds.
        if (len > node->size) return -ENOMEM;
        kqtx_info_buf set = {0, len, const_cast<char *>(bytes)};
        int rc = neg_abs(kqtx_info_generic_type_handler(node, KQTX_INFO_CMD_SET, nullptr, &set));
        return rc ? rc : (long)len;
    }
    if (len > kMaxNumberText) return -EINVAL;
    u64 v;
    if (!parse_number(bytes, len, node->type, &v)) return -EINVAL;
    u32 word = (u32)v;
    kqtx_info_buf set = {0, node->size, node->type == KQTX_INFO_U64 ? static_cast<void *>(&v) : &word};
    int rc = neg_abs(kqtx_info_generic_type_handler(node, KQTX_INFO_CMD_SET, nullptr, &set));
    return rc ? rc : (long)len;
}

long node_write(void *data, const char *bytes, size_t len, uint64_t pos) {
    auto *node = static_cast<kqtx_info_node *>(data);
    // A value is written whole, from its start.
    if (pos != 0) return -EINVAL;
    qtx_info_tree_lock();
    long rc = write_value(node, bytes, len);
    qtx_info_tree_unlock();
    return rc;
}

}  // namespace

QTX_API void qtx_info_host_enable(void) { __atomic_store_n(&g_enabled, true, __ATOMIC_RELEASE); }
QTX_API void qtx_info_host_disable(void) { __atomic_store_n(&g_enabled, false, __ATOMIC_RELEASE); }

QTX_API void qtx_info_host_add(kqtx_info_node *node) {
    if (!__atomic_load_n(&g_enabled, __ATOMIC_ACQUIRE)) return;
    host_proc_entry *parent = nullptr;
    if (node->parent) {
        parent = static_cast<host_proc_entry *>(node->parent->os_private);
        if (!parent) return;
    }
    host_proc_entry *entry = nullptr;
    int rc;
    if (node->type == KQTX_INFO_DIR) {
        rc = host_proc_mkdir(parent, node->name, &entry);
    } else {
        bool writable = is_value(node) && (node->mode & kOwnerWrite);
        u32 mode = node->mode & (writable ? 0666u : 0444u);
        rc = host_proc_create(parent, node->name, mode, (node->mode & kOwnerRead) ? node_read : nullptr,
                              writable ? node_write : nullptr, node, &entry);
    }
    node->os_private = rc ? nullptr : entry;
}

QTX_API void qtx_info_host_remove(kqtx_info_node *node) {
    if (!__atomic_load_n(&g_enabled, __ATOMIC_ACQUIRE) || !node->os_private) return;
    // The host takes the entries below it with it.
    host_proc_remove(static_cast<host_proc_entry *>(node->os_private));
    node->os_private = nullptr;
}
