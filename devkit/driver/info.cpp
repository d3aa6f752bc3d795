// The info tree: creation and removal of nodes, the ring of all nodes, the generic handlers, the
// key-request resolver with the listing, and the root with its version node.
#include <string.h>

#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "info_host.h"

kqtx_info_node *nexora_info_root = nullptr;

namespace {

nexora_mutex g_kinfo;
bool g_kinfo_live;  // the mutex exists: a root was made and not yet removed

void list_init(host_list *l) { l->next = l->prev = l; }

void list_add_before(host_list *n, host_list *at) {
    n->next = at;
    n->prev = at->prev;
    at->prev->next = n;
    at->prev = n;
}

void list_del(host_list *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    list_init(n);
}

kqtx_info_node *sibling_node(host_list *l) {
    return reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, sibling));
}

kqtx_info_node *ring_node(host_list *l) {
    return reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, ring));
}

void info_lock(void) { nexora_mutex_lock(&g_kinfo); }
void info_unlock(void) { nexora_mutex_unlock(&g_kinfo); }
bool info_live(void) { return __atomic_load_n(&g_kinfo_live, __ATOMIC_ACQUIRE); }

kqtx_info_node *info_find_child(kqtx_info_node *dir, const char *name, size_t len) {
    for (host_list *l = dir->u.children.next; l != &dir->u.children; l = l->next) {
        kqtx_info_node *c = sibling_node(l);
        if (strlen(c->name) == len && memcmp(c->name, name, len) == 0) return c;
    }
    return nullptr;
}

kqtx_info_node *node_alloc(const char *name, u32 type, u32 mode, void *data, u64 size) {
    size_t len = strlen(name);
    auto *n = static_cast<kqtx_info_node *>(kqtx_malloc(sizeof(kqtx_info_node) + len + 1));
    if (!n) return nullptr;
    memset(n, 0, sizeof(*n));
    n->data = data;
    n->type = type;
    n->size = size;
    n->mode = mode;
    list_init(&n->sibling);
    list_init(&n->ring);
    if (type == KQTX_INFO_DIR) list_init(&n->u.children);
    memcpy(n->name, name, len + 1);
    return n;
}

void node_free(kqtx_info_node *n) { kqtx_free(n, sizeof(*n) + strlen(n->name) + 1); }

// Takes the node out of its parent's children and out of the ring, and frees it.
void unlink_free(kqtx_info_node *n) {
    if (n->parent) list_del(&n->sibling);
    list_del(&n->ring);
    node_free(n);
}

// Links a new node under its parent, or frees it when the parent cannot take it.
int node_link(kqtx_info_node *parent, kqtx_info_node *n, kqtx_info_node **out) {
    info_lock();
    int rc = 0;
    if (parent->type != KQTX_INFO_DIR) {
        rc = -EINVAL;
    } else if (info_find_child(parent, n->name, strlen(n->name))) {
        rc = -EEXIST;
    } else {
        n->parent = parent;
        list_add_before(&n->sibling, &parent->u.children);
        // Just before the parent: a walk forward from the root meets every node before its
        // ancestors, and siblings in the order they were made.
        list_add_before(&n->ring, &parent->ring);
        qtx_info_host_add(n);
        if (out) *out = n;
    }
    info_unlock();
    if (rc) node_free(n);
    return rc;
}

int create_root(const char *name, kqtx_info_node **out) {
    if (info_live()) return -EEXIST;  // one tree, one mutex
    nexora_mutex_init(&g_kinfo, "qtx_kinfo");
    kqtx_info_node *root = node_alloc(name, KQTX_INFO_DIR, 0, nullptr, 0);
    if (!root) {
        nexora_mutex_destroy(&g_kinfo);
        return -ENOMEM;
    }
    __atomic_store_n(&g_kinfo_live, true, __ATOMIC_RELEASE);
    qtx_info_host_add(root);
    if (out) *out = root;
    return 0;
}

int create_leaf(kqtx_info_node *parent, const char *name, u32 type, u32 mode, void *data, u64 size,
                kqtx_info_node **made) {
    if (!parent || !name) return -EINVAL;
    kqtx_info_node *n = node_alloc(name, type, mode, data, size);
    if (!n) return -ENOMEM;
    *made = n;
    return 0;
}

}  // namespace

QTX_API int kqtx_info_create_dir(kqtx_info_node *parent, const char *name, kqtx_info_node **out) {
    if (!name) return -EINVAL;
    if (!parent) return create_root(name, out);
    kqtx_info_node *n = node_alloc(name, KQTX_INFO_DIR, 0, nullptr, 0);
    if (!n) return -ENOMEM;
    return node_link(parent, n, out);
}

QTX_API int kqtx_info_create_text(kqtx_info_node *parent, const char *name, u32 mode, kqtx_info_text_fn fn,
                                  void *data) {
    kqtx_info_node *n;
    int rc = create_leaf(parent, name, KQTX_INFO_TEXT, mode, data, 0, &n);
    if (rc) return rc;
    n->u.text = fn;
    return node_link(parent, n, nullptr);
}

QTX_API int kqtx_info_create_seqf(kqtx_info_node *parent, const char *name, u32 mode,
                                  const kqtx_info_seq_ops *ops, void *data) {
    if (!ops || !ops->start || !ops->next || !ops->stop || !ops->show) return -EINVAL;
    kqtx_info_node *n;
    int rc = create_leaf(parent, name, KQTX_INFO_SEQ, mode, data, 0, &n);
    if (rc) return rc;
    n->u.seq = *ops;
    return node_link(parent, n, nullptr);
}

QTX_API int kqtx_info_create_proc(kqtx_info_node *parent, const char *name, u32 type, u32 mode,
                                  kqtx_info_value_fn fn, void *data, u64 size) {
    switch (type) {
    case KQTX_INFO_S32:
    case KQTX_INFO_U32:
        size = 4;
        break;
    case KQTX_INFO_U64:
        size = 8;
        break;
    case KQTX_INFO_SIZED:
        break;
    default:
        return -EINVAL;
    }
    // A plain value is read and written in place: it needs somewhere to live.
    if (!fn && !data) return -EINVAL;
    kqtx_info_node *n;
    int rc = create_leaf(parent, name, type, mode, data, size, &n);
    if (rc) return rc;
    n->u.value = fn;
    return node_link(parent, n, nullptr);
}

QTX_API int qtx_info_create_value_node(kqtx_info_node *parent, const char *name, u32 type, u32 mode, void *value,
                                       u64 size) {
    return kqtx_info_create_proc(parent, name, type, mode, nullptr, value, size);
}

QTX_API void kqtx_info_remove_node(kqtx_info_node **where) {
    if (!where || !*where) return;
    kqtx_info_node *node = *where;
    bool root = node->parent == nullptr;
    qtx_info_host_remove(node);
    info_lock();
    if (node->type != KQTX_INFO_DIR) {
        unlink_free(node);
    } else {
        // Depth first without recursion: descend into the first child directory, free leaves,
        // and free each directory once it is empty.
        kqtx_info_node *cur = node;
        for (;;) {
            if (cur->u.children.next != &cur->u.children) {
                kqtx_info_node *child = sibling_node(cur->u.children.next);
                if (child->type == KQTX_INFO_DIR)
                    cur = child;
                else
                    unlink_free(child);
                continue;
            }
            kqtx_info_node *up = cur->parent;
            bool last = cur == node;
            unlink_free(cur);
            if (last) break;
            cur = up;
        }
    }
    *where = nullptr;
    if (root && nexora_info_root == node) nexora_info_root = nullptr;
    info_unlock();
    if (root) {
        __atomic_store_n(&g_kinfo_live, false, __ATOMIC_RELEASE);
        nexora_mutex_destroy(&g_kinfo);
    }
}

QTX_API void qtx_info_tree_lock(void) { info_lock(); }
QTX_API void qtx_info_tree_unlock(void) { info_unlock(); }

QTX_API const char *kqtx_info_node_get_name(const kqtx_info_node *node) { return node->name; }
QTX_API u32 kqtx_info_node_get_type(const kqtx_info_node *node) { return node->type; }
QTX_API u64 kqtx_info_node_get_size(const kqtx_info_node *node) { return node->size; }
QTX_API u32 kqtx_info_node_get_mode(const kqtx_info_node *node) { return node->mode; }
QTX_API void *kqtx_info_node_get_data(const kqtx_info_node *node) { return node->data; }
QTX_API kqtx_info_node *kqtx_info_node_get_parent(const kqtx_info_node *node) { return node->parent; }
QTX_API void kqtx_info_node_set_os_private(kqtx_info_node *node, void *word) { node->os_private = word; }
QTX_API void *kqtx_info_node_get_os_private(const kqtx_info_node *node) { return node->os_private; }

QTX_API int kqtx_info_generic_text_handler(kqtx_info_node *node, kqtx_info_data *h) {
    if (!node || node->type != KQTX_INFO_TEXT || !node->u.text) return -EIO;
    return node->u.text(node->data, KQTX_INFO_CMD_GET, h);
}

QTX_API int kqtx_info_generic_type_handler(kqtx_info_node *node, u32 cmd, kqtx_info_buf *get, kqtx_info_buf *set) {
    if (!node || node->type < KQTX_INFO_S32 || node->type > KQTX_INFO_SIZED) return -EIO;
    if (node->u.value) return node->u.value(node->data, cmd, get, set, cmd);
    return kqtx_info_handle_cmd(cmd, get, set, node->data);
}

QTX_API int kqtx_info_handle_cmd(u32, kqtx_info_buf *get, kqtx_info_buf *set, void *value) {
    if (get && get->size) {
        if (!value || !get->addr) return -EINVAL;
        memcpy(get->addr, value, get->size);
    }
    if (set && set->size) {
        if (!value || !set->addr) return -EINVAL;
        memcpy(value, set->addr, set->size);
    }
    return 0;
}

namespace {

int info_render(kqtx_info_node *node, kqtx_info_data *h) {
    if (node->type == KQTX_INFO_TEXT) return kqtx_info_generic_text_handler(node, h);
    if (node->type != KQTX_INFO_SEQ) return -EIO;
    const kqtx_info_seq_ops &ops = node->u.seq;
    u64 pos = 0;
    int rc = 0;
    void *item = ops.start(node->data, &pos, h);
    while (item) {
        rc = ops.show(node->data, item, h);
        if (rc) break;
        item = ops.next(node->data, item, &pos);
    }
    ops.stop(node->data, item, h);
    return rc;
}

}  // namespace

QTX_API int qtx_info_render(kqtx_info_node *node, kqtx_info_data *h) { return info_render(node, h); }

// ---- key requests ----

namespace {

// Buffers sized by a caller's request.
// Text and value buffers can be large: they come from the private heap.
void *scratch_alloc(size_t size) { return kqtx_vmalloc(size); }
void scratch_free(void *p, size_t size) { kqtx_vfree(p, size); }

int neg_abs(int rc) { return rc > 0 ? -rc : rc; }

bool name_is(const kqtx_info_node *n, const char *name, size_t len) {
    return strlen(n->name) == len && memcmp(n->name, name, len) == 0;
}

// Runs of dots count as one, leading dots are skipped; every name after the root's must be a
// child of a directory. Called with the mutex held.
kqtx_info_node *resolve(const char *path) {
    kqtx_info_node *cur = nullptr;
    const char *p = path;
    for (;;) {
        while (*p == '.') p++;
        if (!*p) return cur;
        const char *end = p;
        while (*end && *end != '.') end++;
        size_t len = (size_t)(end - p);
        if (!cur) {
            if (!nexora_info_root || !name_is(nexora_info_root, p, len)) return nullptr;
            cur = nexora_info_root;
        } else {
            if (cur->type != KQTX_INFO_DIR) return nullptr;
            cur = info_find_child(cur, p, len);
            if (!cur) return nullptr;
        }
        p = end;
    }
}

void put_metadata(zpn_key_req *req, const kqtx_info_node *node, u64 size) {
    req->size = (u32)size;
    req->type = node->type;
    req->mode = node->mode;
}

// Text and sequence nodes: rendered once to learn the length, and again into a buffer of the
// size asked for; what fits is what is copied.
int serve_text(kqtx_info_node *node, zpn_key_req *req, void *user_data) {
    u32 size = req->size;
    if (size > KQTX_INFO_MAX_REQUEST) return -ENOMEM;
    kqtx_info_data *h;
    if (kqtx_info_alloc_data_handle(node, nullptr, 0, &h)) return -ENOMEM;
    int rc = neg_abs(info_render(node, h));
    if (rc || !size) {
        if (!rc) put_metadata(req, node, h->written);
        kqtx_info_free_data_handle(h);
        return rc;
    }
    char *buf = static_cast<char *>(scratch_alloc(size));
    if (!buf) {
        kqtx_info_free_data_handle(h);
        return -ENOMEM;
    }
    h->buf = buf;
    h->capacity = size;
    h->fill = 0;
    h->written = 0;
    h->eof = 1;
    rc = neg_abs(info_render(node, h));
    if (!rc) {
        u64 n = h->fill < size ? h->fill : size;
        if (kqtx_copy_to_user(user_data, buf, n))
            rc = -EFAULT;
        else
            req->size = (u32)n;
    }
    scratch_free(buf, size);
    kqtx_info_free_data_handle(h);
    return rc;
}

// Value nodes: a write (from the value field, or for a sized value from the data area) and then
// a read, each through the node's handler.
int serve_value(kqtx_info_node *node, zpn_key_req *req, void *user_data) {
    u32 size = req->size;
    if (!size) {
        put_metadata(req, node, node->size);
        return 0;
    }
    void *area = &req->value;
    char *buf = nullptr;
    if (node->type == KQTX_INFO_SIZED) {
        if (size > KQTX_INFO_MAX_REQUEST) return -ENOMEM;
        buf = static_cast<char *>(scratch_alloc(size));
        if (!buf) return -ENOMEM;
        // A handler may deliver fewer bytes than it is asked for; none of the heap's old bytes
        // may reach the caller.
        memset(buf, 0, size);
        if ((req->mode & KQTX_INFO_MODE_WRITE) && kqtx_copy_from_user(buf, user_data, size)) {
            scratch_free(buf, size);
            return -EFAULT;
        }
        area = buf;
    }
    int rc = 0;
    if (req->mode & KQTX_INFO_MODE_WRITE) {
        if (size > node->size) {
            rc = -ENOMEM;
        } else {
            kqtx_info_buf set = {0, size, area};
            rc = kqtx_info_generic_type_handler(node, KQTX_INFO_CMD_SET, nullptr, &set);
        }
    }
    if (!rc && (req->mode & KQTX_INFO_MODE_READ)) {
        if (size < node->size) {
            rc = -ENOMEM;
        } else {
            kqtx_info_buf get = {0, node->size, area};
            rc = kqtx_info_generic_type_handler(node, KQTX_INFO_CMD_GET, &get, nullptr);
            if (!rc && buf && kqtx_copy_to_user(user_data, buf, node->size)) rc = -EFAULT;
        }
    }
    if (buf) scratch_free(buf, size);
    return neg_abs(rc);
}

// Writes the node's full path (".nexora.a.b" and its zero) at offset pos of the listing; what
// lies past the buffer is only counted. Returns the path's length.
u64 put_path(char *buf, u64 cap, u64 pos, const kqtx_info_node *node) {
    u64 len = 1;
    for (const kqtx_info_node *p = node; p; p = p->parent) len += strlen(p->name) + 1;
    if (!buf) return len;
    auto put = [&](u64 off, const char *src, u64 n) {
        if (off >= cap) return;
        memcpy(buf + off, src, n < cap - off ? n : cap - off);
    };
    u64 cursor = pos + len - 1;
    put(cursor, "", 1);
    for (const kqtx_info_node *p = node; p; p = p->parent) {
        u64 n = strlen(p->name);
        cursor -= n;
        put(cursor, p->name, n);
        cursor -= 1;
        put(cursor, ".", 1);
    }
    return len;
}

// Every path that names a value, in ring order, into a buffer of cap bytes (none: only counted);
// returns the length of the whole listing, whatever fits.
u64 walk_paths(char *buf, u64 cap) {
    u64 total = 0;
    if (!info_live()) return 0;
    info_lock();
    kqtx_info_node *root = nexora_info_root;
    if (root) {
        for (host_list *l = root->ring.next; l != &root->ring; l = l->next) {
            kqtx_info_node *n = ring_node(l);
            if (n->type != KQTX_INFO_DIR) total += put_path(buf, cap, total, n);
        }
    }
    info_unlock();
    return total;
}

// The listing is counted first and its buffer is no larger than the listing, whatever size the
// caller names: the size is the caller's word, not a measure of what the driver should take.
int list_paths(zpn_key_req *req, void *user_data) {
    req->type = KQTX_INFO_SIZED;
    req->mode = KQTX_INFO_MODE_READ;
    const u32 size = req->size;
    u64 total = walk_paths(nullptr, 0);
    if (!size) {
        req->size = (u32)total;
        return 0;
    }
    const u64 cap = total < size ? total : size;
    int rc = 0;
    if (cap) {
        char *buf = static_cast<char *>(kqtx_malloc(cap));
        if (!buf) return -ENOMEM;
        // Nodes made meanwhile are counted; what no longer fits is cut as for a short buffer.
        total = walk_paths(buf, cap);
        if (kqtx_copy_to_user(user_data, buf, total < cap ? total : cap)) rc = -ENOMEM;
        kqtx_free(buf, cap);
    }
    req->size = (u32)total;
    return rc;
}

}  // namespace

QTX_API int info_ioctl_proc(zpn_key_req *req, void *user_data) {
    if (!req) return -EINVAL;
    // The path field need not end in a zero: never read past it.
    char path[ZPN_KEY_PATH_SIZE + 1];
    size_t len = strnlen(req->path, ZPN_KEY_PATH_SIZE);
    memcpy(path, req->path, len);
    path[len] = '\0';
    if (!len) return list_paths(req, user_data);

    kqtx_info_node *node = nullptr;
    bool live = info_live();
    if (live) {
        info_lock();
        node = resolve(path);
    }
    if (!node) {
        if (live) info_unlock();
        kqtx_print(QTX_INF "Cannot find node %s.\n", path);
        return -ENOENT;
    }
    int rc;
    if (req->size && (!req->type || !req->mode)) {
        rc = -EINVAL;
    } else if (req->size && (req->mode & ~node->mode)) {
        // Every access asked for must be one the node allows.
        rc = -EACCES;
    } else if (req->size && req->type != node->type) {
        rc = -EINVAL;
    } else if (node->type == KQTX_INFO_TEXT || node->type == KQTX_INFO_SEQ) {
        rc = serve_text(node, req, user_data);
    } else if (node->type >= KQTX_INFO_S32 && node->type <= KQTX_INFO_SIZED) {
        rc = serve_value(node, req, user_data);
    } else if (!req->size) {
        put_metadata(req, node, node->size);
        rc = 0;
    } else {
        rc = -EACCES;  // a directory answers only the metadata form
    }
    info_unlock();
    return rc;
}

// ---- the root and its version node ----

// The build identifier comes from the build (QTX_BUILD_ID=<12 hex digits>, given without quotes);
// a build that does not give one reports the fixed identifier below.
#define QTX_STR_(x) #x
#define QTX_STR(x) QTX_STR_(x)
#ifdef QTX_BUILD_ID
#define QTX_BUILD_ID_TEXT QTX_STR(QTX_BUILD_ID)
#else
#define QTX_BUILD_ID_TEXT "000000000000"
#endif

namespace {

constexpr bool is_build_id(const char *s) {
    int n = 0;
    for (; s[n]; n++) {
        char c = s[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return n == 12;
}
static_assert(is_build_id(QTX_BUILD_ID_TEXT), "the build identifier is 12 lower-case hexadecimal digits");

constexpr char kVersionText[] = "3.2.15.1699 glenwater@" QTX_BUILD_ID_TEXT;
constexpr char kRootName[] = "nexora";

}  // namespace

QTX_API const char *qtx_driver_version_text(void) { return kVersionText; }

namespace {

int version_show(void *, u32, kqtx_info_data *h) {
    kqtx_info_printf(h, "%s\n", kVersionText);
    return 0;
}

}  // namespace

QTX_API int qtx_info_root_create(void) {
    int rc = kqtx_info_create_dir(nullptr, kRootName, &nexora_info_root);
    if (!rc) {
        rc = kqtx_info_create_text(nexora_info_root, "version", 0444, version_show, nullptr);
        if (rc) kqtx_info_remove_node(&nexora_info_root);
    }
    if (rc) kqtx_print(QTX_ERR "failed to create kinfo root (%s).\n", kRootName);
    return rc;
}

QTX_API void qtx_info_root_remove(void) {
    if (nexora_info_root) kqtx_info_remove_node(&nexora_info_root);
}
