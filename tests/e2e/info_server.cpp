// info_server --root DIR: a host with the driver loaded in process and a set of test nodes in its
// info tree, for the tests of the info tree as files. It prints "ready" once the tree is mounted,
// then answers one line for each command line on its standard input:
//   list             the key listing: its paths joined by blanks
//   key PATH         the key request's result and, for a text, its bytes in hexadecimal
//   set NAME VALUE   sets a test variable (u32, items)     -> ok
//   get NAME         a test variable (u32, s32, guarded, guarded_sets)
//   remove NAME      removes a test directory (t, w, gone, odd, race)  -> ok
//   log TEXT         how many kernel log lines hold TEXT
//   unload           cleanup_module                        -> ok
// It stops at the end of its input or on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/hostctl.h"
#include "ctl/hostctl_fs.h"
#include "ctl/hostctl_module.h"
#include "devkit/info.h"
#include "devkit/module.h"
#include "devkit/params.h"

namespace {

constexpr u32 R = KQTX_INFO_MODE_READ;

// The text itself is the node's data pointer, printed through "%s" so that a percent sign in it is
// not taken as a format.
int text_show(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%s", static_cast<const char *>(data));
    return 0;
}

// A sequence of `count` items.
struct items {
    // Must not exceed the eight slots, since seq_start and seq_next use it as the bound for
    // addresses into them.
    int count = 3;
    // The contents are never read; a slot's address alone stands for an item, and its distance
    // from the start is the item's number.
    int slots[8];
} g_items;
// Positions count from 0, and null ends the sequence: with a count of 3, positions 0 to 2 give a
// slot and 3 gives null.
void *seq_start(void *, u64 *pos, kqtx_info_data *) { return *pos < (u64)g_items.count ? &g_items.slots[*pos] : nullptr; }
void *seq_next(void *, void *, u64 *pos) {
    ++*pos;
    return *pos < (u64)g_items.count ? &g_items.slots[*pos] : nullptr;
}
void seq_stop(void *, void *, kqtx_info_data *) {}
int seq_show(void *, void *item, kqtx_info_data *out) {
    kqtx_info_printf(out, "item %d\n", (int)(static_cast<int *>(item) - g_items.slots));
    return 0;
}

// A value with a handler of its own: it keeps the value and refuses anything above 100.
struct guarded {
    u32 value = 5;
    int sets = 0;
} g_guarded;
// Any command other than a set is answered as a read. Values are copied with memcpy because the
// buffers carry plain addresses.
int guarded_handler(void *, u32 cmd, kqtx_info_buf *get, kqtx_info_buf *set, u32) {
    if (cmd == KQTX_INFO_CMD_SET) {
        // Counted before the range check, so refused values count too: setting 50 and then 101
        // leaves sets at 2 and value at 50.
        g_guarded.sets++;
        u32 v;
        memcpy(&v, set->addr, sizeof v);
        if (v > 100) return -EINVAL;
        g_guarded.value = v;
        return 0;
    }
    memcpy(get->addr, &g_guarded.value, sizeof g_guarded.value);
    return 0;
}

u32 g_u32 = 7;
i32 g_s32 = -3;
// 1099511627776, which needs more than 32 bits, so a reading cut to 32 bits would show 0.
u64 g_u64 = 1ull << 40;
// The zero byte in the middle shows whether a reading goes by size: treated as a string, it would
// end after "ab".
char g_blob[6] = {'a', 'b', 0, 'c', 'd', 'e'};
u32 g_w_u32 = 1;
i32 g_w_s32 = 0;
u64 g_w_ro = 4;
char g_w_blob[4] = {'w', 'x', 'y', 'z'};

// Directory handles for the remove command, under keys that may differ from the node's name: "odd"
// stands for "a/b".
std::map<std::string, kqtx_info_node *> g_dirs;

// Ends the process on failure, so callers use the result unchecked. With a null key the directory
// gets no entry in g_dirs and cannot be removed by command.
kqtx_info_node *dir(kqtx_info_node *parent, const char *name, const char *key) {
    kqtx_info_node *d = nullptr;
    if (kqtx_info_create_dir(parent, name, &d) != 0) {
        fprintf(stderr, "info_server: cannot make %s\n", name);
        exit(1);
    }
    if (key) g_dirs[key] = d;
    return d;
}

bool make_nodes() {
    // Static, so the table stays valid after this function returns.
    static const kqtx_info_seq_ops ops = {seq_start, seq_next, seq_stop, seq_show};
    kqtx_info_node *t = dir(nexora_info_root, "t", "t");
    kqtx_info_node *sub = dir(t, "sub", nullptr);
    kqtx_info_node *w = dir(nexora_info_root, "w", "w");
    kqtx_info_node *gone = dir(nexora_info_root, "gone", "gone");
    kqtx_info_node *odd = dir(nexora_info_root, "a/b", "odd");
    kqtx_info_node *race = dir(nexora_info_root, "race", "race");
    // The chain stops at the first node that fails, and main then gives up. The texts are string
    // literals, which live as long as the process; text_show only reads them, so casting away
    // const does no harm.
    return kqtx_info_create_text(t, "greeting", 0444, text_show, (void *)"hello\nthere\n") == 0 &&
           kqtx_info_create_seqf(t, "items", 0444, &ops, nullptr) == 0 &&
           qtx_info_create_value_node(t, "u32", KQTX_INFO_U32, 0644, &g_u32, 0) == 0 &&
           qtx_info_create_value_node(t, "s32", KQTX_INFO_S32, 0444, &g_s32, 0) == 0 &&
           qtx_info_create_value_node(t, "u64", KQTX_INFO_U64, 0444, &g_u64, 0) == 0 &&
           qtx_info_create_value_node(t, "blob", KQTX_INFO_SIZED, 0444, g_blob, sizeof g_blob) == 0 &&
           kqtx_info_create_text(sub, "deep", 0444, text_show, (void *)"down here\n") == 0 &&
           qtx_info_create_value_node(w, "u32", KQTX_INFO_U32, 0644, &g_w_u32, 0) == 0 &&
           qtx_info_create_value_node(w, "s32", KQTX_INFO_S32, 0644, &g_w_s32, 0) == 0 &&
           qtx_info_create_value_node(w, "ro", KQTX_INFO_U64, 0444, &g_w_ro, 0) == 0 &&
           qtx_info_create_value_node(w, "blob", KQTX_INFO_SIZED, 0644, g_w_blob, sizeof g_w_blob) == 0 &&
           kqtx_info_create_proc(w, "guarded", KQTX_INFO_U32, 0644, guarded_handler, nullptr, 0) == 0 &&
           kqtx_info_create_text(w, "text", 0644, text_show, (void *)"fixed\n") == 0 &&
           kqtx_info_create_text(gone, "text", 0444, text_show, (void *)"soon gone\n") == 0 &&
           kqtx_info_create_text(odd, "inside", 0444, text_show, (void *)"only by key\n") == 0 &&
           kqtx_info_create_text(race, "text", 0444, text_show, (void *)"stable text\n") == 0;
}

// Hexadecimal keeps newlines and zero bytes out of the one-line answers: "a\n" becomes "610a".
std::string hex(const char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned cast, a byte above 127 could be negative and index outside the
        // digits.
        out.push_back(digits[(unsigned char)p[i] >> 4]);
        out.push_back(digits[(unsigned char)p[i] & 15]);
    }
    return out;
}

int key_request(const std::string &path, u32 size, u32 type, u32 mode, zpn_key_req *rec, std::vector<char> *data) {
    memset(rec, 0, sizeof *rec);
    // The record was zeroed first, so a path shorter than the field ends in a zero byte; a longer
    // one is cut to the field's size.
    memcpy(rec->path, path.data(), std::min(path.size(), sizeof rec->path));
    rec->size = size;
    rec->type = type;
    rec->mode = mode;
    // At least one byte, so that the call gets a real buffer even when size is 0.
    data->assign(size ? size : 1, 0);
    return info_ioctl_proc(rec, data->data());
}

std::string answer(const std::string &line) {
    std::istringstream in(line);
    std::string cmd, arg, value;
    in >> cmd >> arg >> value;
    zpn_key_req rec;
    std::vector<char> data;
    if (cmd == "list") {
        // A request of size 0 learns the total length, and a second one with a buffer of that
        // length fetches the listing.
        if (key_request("", 0, 0, 0, &rec, &data) != 0) return "error";
        u32 total = rec.size;
        if (key_request("", total, KQTX_INFO_SIZED, R, &rec, &data) != 0) return "error";
        std::string out;
        // The listing is a run of zero-terminated paths. For "ab", 0, "c", 0 the total is 5, and p
        // goes 0, 3, 5. strnlen keeps a last path without its terminator inside the buffer.
        for (size_t p = 0; p < total;) {
            size_t len = strnlen(data.data() + p, total - p);
            out += (out.empty() ? "" : " ") + std::string(data.data() + p, len);
            p += len + 1;
        }
        return out;
    }
    if (cmd == "key") {
        int rc = key_request(arg, 0, 0, 0, &rec, &data);
        if (rc != 0) return std::to_string(rc);
        if (rec.type != KQTX_INFO_TEXT && rec.type != KQTX_INFO_SEQ) return "0 type " + std::to_string(rec.type);
        if (!rec.size) return "0 ";
        // Size and type are passed by value, so they survive key_request clearing the same record.
        rc = key_request(arg, rec.size, rec.type, R, &rec, &data);
        return std::to_string(rc) + " " + (rc ? "" : hex(data.data(), rec.size));
    }
    if (cmd == "set") {
        // Base 0 takes decimal, 0x and octal forms: "0x10" is 16 and "010" is 8. A missing or
        // unreadable value gives 0.
        long v = strtol(value.c_str(), nullptr, 0);
        if (arg == "u32")
            __atomic_store_n(&g_u32, (u32)v, __ATOMIC_RELAXED);
        else if (arg == "items")
            __atomic_store_n(&g_items.count, (int)v, __ATOMIC_RELAXED);
        else
            return "unknown";
        return "ok";
    }
    if (cmd == "get") {
        // The variable behind the node in w, whereas "set u32" changes the one in t, so a get does
        // not return what a set stored.
        if (arg == "u32") return std::to_string(__atomic_load_n(&g_w_u32, __ATOMIC_RELAXED));
        if (arg == "s32") return std::to_string(__atomic_load_n(&g_w_s32, __ATOMIC_RELAXED));
        if (arg == "guarded") return std::to_string(__atomic_load_n(&g_guarded.value, __ATOMIC_RELAXED));
        if (arg == "guarded_sets") return std::to_string(__atomic_load_n(&g_guarded.sets, __ATOMIC_RELAXED));
        return "unknown";
    }
    if (cmd == "remove") {
        auto it = g_dirs.find(arg);
        if (it == g_dirs.end() || !it->second) return "unknown";
        // The call gets the address of the stored handle and so can change it; the check above
        // turns away an entry whose handle is null.
        kqtx_info_remove_node(&it->second);
        return "ok";
    }
    if (cmd == "log") {
        // Taken from the whole line, because arg would stop at the first blank of the text.
        std::string needle = line.substr(line.find(' ') + 1);
        int n = 0;
        for (auto &l : hostctl::log_lines()) n += l.find(needle) != std::string::npos;
        return std::to_string(n);
    }
    if (cmd == "unload") {
        cleanup_module();
        // The handles belong to the tree just taken down; once cleared, a later remove answers
        // "unknown" instead of using one.
        g_dirs.clear();
        return "ok";
    }
    return "unknown";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "--root") != 0) {
        fprintf(stderr, "usage: %s --root DIR\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!hostctl::fs_start(argv[2], &error) ||
        !hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) {
        fprintf(stderr, "info_server: %s\n", error.c_str());
        return 1;
    }
    // The nodes hang below nexora_info_root, so they are made only after init_module has
    // succeeded.
    if (init_module() != 0 || !make_nodes()) {
        fprintf(stderr, "info_server: the module did not load\n");
        hostctl::fs_stop();
        return 1;
    }
    bool loaded = true;
    printf("ready\n");
    // Output to a pipe is buffered in blocks; unflushed, the line would stay here while the test
    // waits for it.
    fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string reply = answer(line);
        // Keeps cleanup_module from running a second time at the end.
        if (line == "unload") loaded = false;
        printf("%s\n", reply.c_str());
        fflush(stdout);
    }
    if (loaded) cleanup_module();
    hostctl::fs_stop();
    return 0;
}
