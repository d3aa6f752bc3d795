// Module parameters: the loader's side of a module's parameter table.
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "ctl/hostctl_module.h"

namespace {

// Binds a module's parameter table and turns text into values stored in the module's own
// variables. A bind checks the table and installs it; after that, assignments can be applied in
// bulk and single parameters listed, read or written by name. Both writing routes run the text
// through check_value, which fills a pending, and then through store, which copies it to the
// variable's address. The table pointer and its count are shared under one mutex. The table is not
// copied, so it and the variables it names must stay alive until another bind replaces it.
struct param_state {
    std::mutex m;
    const host_module_param *table = nullptr;
    size_t count = 0;
};

param_state &ps() {
    // Allocated once and never freed, so calls made while static objects are being destroyed still
    // find it.
    static param_state *p = new param_state;
    return *p;
}

// The caller holds ps().m, which is not recursive, so this must not lock it. The result points
// into the bound table and goes stale with it.
const host_module_param *find_param(const std::string &name) {
    for (size_t i = 0; i < ps().count; ++i)
        if (name == ps().table[i].name) return &ps().table[i];
    return nullptr;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// A parameter's value, checked and ready to be stored.
struct pending {
    const host_module_param *p = nullptr;
    int number = 0;
    std::string text;
};

// Accepts an optional sign, then decimal or 0x digits, and drops one trailing newline, so "5\n"
// gives 5. A leading zero does not mean octal: "010" is 10. A bare "0x" is too short for the
// hexadecimal branch and fails on the 'x'. The error quotes the text as it was given, and *out is
// written only on success.
bool parse_int(const std::string &name, std::string s, int *out, std::string *error) {
    std::string given = s;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    unsigned base = 10;
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == s.size()) {
        *error = "parameter " + quoted(name) + ": " + quoted(given) + " is not a number";
        return false;
    }
    // Kept just above the largest magnitude of an int once it is out of range.
    const uint64_t cap = uint64_t(1) << 32;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else {
            *error = "parameter " + quoted(name) + ": " + quoted(given) + " is not a number";
            return false;
        }
        v = v * base + d;
        // With v at most 2^32 the next step reaches at most 2^32 * 16 + 15, far from overflowing
        // 64 bits, and a clamped value still fails the range check with either sign.
        if (v > cap) v = cap;
    }
    int64_t value = negative ? -int64_t(v) : int64_t(v);
    if (value < INT_MIN || value > INT_MAX) {
        *error = "parameter " + quoted(name) + ": " + quoted(given) + " is out of range (" +
                 std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) + ")";
        return false;
    }
    *out = int(value);
    return true;
}

bool check_value(const host_module_param *p, const std::string &value, pending *out, std::string *error) {
    out->p = p;
    switch (p->type) {
    case HOST_PARAM_INT:
        return parse_int(p->name, value, &out->number, error);
    case HOST_PARAM_STRING:
        if (value.find('\0') != std::string::npos) {
            *error = "parameter " + quoted(p->name) + ": the value holds a zero byte";
            return false;
        }
        // The terminating zero needs a byte too: a buffer of 16 holds at most 15 characters. The
        // bind has refused string parameters of size 0, so size - 1 in the message cannot wrap.
        if (value.size() + 1 > p->size) {
            *error = "parameter " + quoted(p->name) + ": a value of " + std::to_string(value.size()) +
                     " characters is too long (at most " + std::to_string(p->size - 1) + ")";
            return false;
        }
        out->text = value;
        return true;
    }
    *error = "parameter " + quoted(p->name) + " has a type the loader does not know";
    return false;
}

void store(const pending &v) {
    if (v.p->type == HOST_PARAM_INT) {
        __atomic_store_n(static_cast<int *>(v.p->address), v.number, __ATOMIC_RELAXED);
        return;
    }
    char *buf = static_cast<char *>(v.p->address);
    // Clearing the whole buffer first removes the tail of a longer old value and leaves the
    // terminating zero that check_value made room for.
    memset(buf, 0, v.p->size);
    memcpy(buf, v.text.data(), v.text.size());
}

}  // namespace

namespace hostctl {

// The table is checked before the lock is taken, and a faulty one leaves the earlier binding in
// place. A null table unbinds: the count is forced to 0, so lookups find nothing.
bool module_params_bind(const host_module_param *table, size_t count, std::string *error) {
    if (table) {
        std::set<std::string> names;
        for (size_t i = 0; i < count; ++i) {
            const host_module_param &p = table[i];
            std::string what;
            if (!p.name || !*p.name)
                what = "has no name";
            else if (!names.insert(p.name).second)
                what = "is declared twice";
            else if (!p.address)
                what = "has no variable";
            else if (p.type != HOST_PARAM_INT && p.type != HOST_PARAM_STRING)
                what = "has an unknown type " + std::to_string(p.type);
            else if (p.type == HOST_PARAM_STRING && p.size == 0)
                what = "is a string without a buffer";
            if (!what.empty()) {
                *error = "module parameter " + std::to_string(i) +
                         (p.name ? " (" + quoted(p.name) + ")" : std::string()) + " " + what;
                return false;
            }
        }
    } else {
        count = 0;
    }
    std::lock_guard<std::mutex> g(ps().m);
    ps().table = table;
    ps().count = count;
    return true;
}

// All or nothing: each assignment is checked before the first one is stored, so an error changes
// no variable. When a name is repeated, the stores run in order and the last one wins. The
// writable flag is not consulted here; it restricts module_param_write only.
bool module_params_set(const std::vector<std::string> &assignments, std::string *error) {
    std::lock_guard<std::mutex> g(ps().m);
    std::vector<pending> values;
    for (const std::string &a : assignments) {
        // Only the first '=' splits, so "a=b=c" gives a the value "b=c". Without any '=', substr
        // takes the whole text as the name, and an unknown name is reported before a missing
        // value.
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const host_module_param *p = find_param(name);
        if (!p) {
            *error = "unknown parameter " + quoted(name);
            return false;
        }
        if (eq == std::string::npos) {
            *error = "parameter " + quoted(name) + " is given no value (name=value)";
            return false;
        }
        pending v;
        if (!check_value(p, a.substr(eq + 1), &v, error)) return false;
        values.push_back(std::move(v));
    }
    for (const pending &v : values) store(v);
    return true;
}

std::vector<module_param_info> module_params_list() {
    std::lock_guard<std::mutex> g(ps().m);
    std::vector<module_param_info> out;
    for (size_t i = 0; i < ps().count; ++i)
        out.push_back({ps().table[i].name, (ps().table[i].flags & HOST_PARAM_WRITABLE) != 0});
    return out;
}

bool module_param_read(const std::string &name, std::string *text, std::string *error) {
    std::lock_guard<std::mutex> g(ps().m);
    const host_module_param *p = find_param(name);
    if (!p) {
        *error = "unknown parameter " + quoted(name);
        return false;
    }
    if (p->type == HOST_PARAM_INT) {
        *text = std::to_string(__atomic_load_n(static_cast<const int *>(p->address), __ATOMIC_RELAXED)) + "\n";
    } else {
        // strnlen keeps the read inside the buffer even if the module has filled it without a
        // terminating zero.
        const char *buf = static_cast<const char *>(p->address);
        *text = std::string(buf, strnlen(buf, p->size)) + "\n";
    }
    return true;
}

bool module_param_write(const std::string &name, const std::string &value, std::string *error) {
    std::lock_guard<std::mutex> g(ps().m);
    const host_module_param *p = find_param(name);
    if (!p) {
        *error = "unknown parameter " + quoted(name);
        return false;
    }
    if (!(p->flags & HOST_PARAM_WRITABLE)) {
        *error = "parameter " + quoted(name) + " is read-only";
        return false;
    }
    pending v;
    if (!check_value(p, value, &v, error)) return false;
    store(v);
    return true;
}

}  // namespace hostctl
