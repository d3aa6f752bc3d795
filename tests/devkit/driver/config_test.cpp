// The configuration registry and the module parameters it mirrors.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "devkit/mem.h"
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devkit/config.h"
#include "devkit/params.h"
#include "support/host_test.h"

namespace {

// Every variable the registry can change, kept so that each test starts from the defaults.
struct variable_snapshot {
    // The address of each variable with a copy of its bytes.
    std::vector<std::pair<void *, std::vector<unsigned char>>> saved;

    void keep(void *p, size_t n) {
        auto *b = static_cast<unsigned char *>(p);
        saved.emplace_back(p, std::vector<unsigned char>(b, b + n));
    }
    void take() {
        saved.clear();
        // A text parameter is kept over its whole declared size, so that restoring it also removes
        // what a longer text left behind its terminator.
        for (const host_module_param &p : qtx_module_params)
            keep(p.address, p.type == HOST_PARAM_STRING ? p.size : sizeof(int));
        // These four have a registry entry but no module parameter, so the loop above misses them.
        // The other registry keys without a parameter are read-only.
        keep(&force_enable_pcie_device_control_fix, sizeof(int));
        keep(&port_supports_numa_node_cache_allocations, sizeof(int));
        keep(&enable_pcie_device_control_fix, sizeof(int));
        keep(qtx_affinity, sizeof qtx_affinity);
    }
    // Writes straight into the variables, past the registry, so no other thread may be reading
    // them.
    void restore() {
        for (auto &[p, bytes] : saved) memcpy(p, bytes.data(), bytes.size());
    }
};

// A value area of a record as the bytes it holds.
const unsigned char *bytes(const zpn_cfg_value &v) { return reinterpret_cast<const unsigned char *>(&v); }

// Null when the loader has no parameter of that name, which the tests use to tell mirrored
// registry entries from internal ones.
const host_module_param *module_param(const std::string &name) {
    for (const host_module_param &p : qtx_module_params)
        if (name == p.name) return &p;
    return nullptr;
}

// Builds a fresh table for each test and puts the variables behind it back afterwards. The helpers
// wrap the registry's request records, so a test can work with keys and plain values.
class ConfigRegistry : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        vars_.take();
        ASSERT_EQ(iqtx_init_memory(), 0);
        // Measured between the memory layer's start and the table's creation, so that TearDown can
        // tell whether freeing the table returned all of it.
        heap_before_ = hostctl::heap_bytes_in_use();
        ASSERT_EQ(qtx_config_table_init(), 0);
    }
    void TearDown() override {
        qtxcfg_table_free();
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before_);
        iqtx_cleanup_memory();
        vars_.restore();
        HostTest::TearDown();
    }

    // The record starts zeroed and the copy stops one byte short of the key field, so the key is
    // always terminated, even when it is cut.
    static std::unique_ptr<zpn_cfg_get_req> get(const std::string &key, int *rc) {
        auto r = std::make_unique<zpn_cfg_get_req>();
        strncpy(r->key, key.c_str(), sizeof r->key - 1);
        *rc = qtxcfg_get(r.get());
        return r;
    }
    static std::unique_ptr<zpn_cfg_get_req> get_ok(const std::string &key) {
        int rc = 0;
        auto r = get(key, &rc);
        EXPECT_EQ(rc, 0) << key;
        return r;
    }
    // An integer occupies the first four bytes of the value area. The record is a temporary that
    // lives until the end of the memcpy statement, so the pointer into it is good for the copy.
    static i32 current_int(const std::string &key) {
        i32 v;
        memcpy(&v, &get_ok(key)->value, sizeof v);
        return v;
    }
    static i32 default_int(const std::string &key) {
        i32 v;
        memcpy(&v, &get_ok(key)->default_value, sizeof v);
        return v;
    }
    // Zeroed like the get record, so a text copied into the value without its terminator is still
    // terminated, provided it is shorter than the value area.
    static std::unique_ptr<zpn_cfg_set_req> set_req(const std::string &key, u64 tag = 0) {
        auto r = std::make_unique<zpn_cfg_set_req>();
        strncpy(r->key, key.c_str(), sizeof r->key - 1);
        r->set_by = tag;
        return r;
    }
    // With by_name set, the key is matched against the parameter names instead of the registry
    // keys.
    static int set_int(const std::string &key, i32 v, u64 tag = 0, int by_name = 0) {
        auto r = set_req(key, tag);
        memcpy(&r->value, &v, sizeof v);
        return qtxcfg_set_entry(r.get(), by_name);
    }
    static int set_text(const std::string &key, const std::string &text) {
        auto r = set_req(key);
        // A text as long as the value area or longer fills it to the last byte and leaves no
        // terminator, which the tests of overlong texts rely on.
        memcpy(&r->value, text.data(), std::min(text.size(), sizeof r->value));
        return qtxcfg_set(r.get());
    }
    // Asks for the size first, then splits the buffer, in which the keys lie back to back, each
    // with its NUL: "STRICT_SYNC" moves the position on by 12.
    static std::vector<std::string> keys() {
        zpn_cfg_enum_size n{};
        EXPECT_EQ(qtxcfg_enum_get_size(&n), 0);
        std::vector<char> buf(n.bytes);
        u32 used = 0;
        EXPECT_EQ(qtxcfg_enumerate(&used, buf.data()), 0);
        std::vector<std::string> out;
        for (u32 at = 0; at < used; at += u32(strlen(&buf[at])) + 1) out.push_back(&buf[at]);
        return out;
    }
    // Points into the live table, so a test can alter an entry in place. A missing key fails the
    // test and gives null.
    static qtx_config_entry *entry(const std::string &key) {
        for (u32 i = 0; i < qtx_cfg_table.count; i++)
            if (key == qtx_cfg_table.entries[i].key) return &qtx_cfg_table.entries[i];
        ADD_FAILURE() << "no entry " << key;
        return nullptr;
    }

    variable_snapshot vars_;
    size_t heap_before_ = 0;
};

TEST_F(ConfigRegistry, EnumeratesEveryKeyInTableOrder) {
    zpn_cfg_enum_size n{};
    ASSERT_EQ(qtxcfg_enum_get_size(&n), 0);
    EXPECT_EQ(n.count, 56u);
    // 4536 is 56 times 81, a fixed allowance for each key; the packed names need less, and the
    // loop at the end checks that the remainder is cleared.
    EXPECT_EQ(n.bytes, 4536u);

    // Exactly the room the size asks for, dirty, so that a write past it or a missed clear shows.
    std::vector<char> buf(n.bytes, char(0xAA));
    u32 used = 0;
    ASSERT_EQ(qtxcfg_enumerate(&used, buf.data()), 0);
    std::vector<std::string> got;
    u32 at = 0;
    while (at < used) {
        got.push_back(&buf[at]);
        at += u32(got.back().size()) + 1;
    }
    // Stepping from name to name must land exactly on the reported length, which shows that it
    // counts the last terminator too.
    EXPECT_EQ(at, used);
    ASSERT_EQ(got.size(), 56u);
    EXPECT_EQ(got.front(), "STRICT_SYNC");
    EXPECT_EQ(got.back(), "KQTX_SCSI_QUEUE_DEPTH");
    // A set drops duplicates, so 56 members mean that no key occurs twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 56u);
    for (u32 i = used; i < n.bytes; i++) ASSERT_EQ(buf[i], 0) << "byte " << i;

    EXPECT_EQ(qtxcfg_enumerate(&used, nullptr), -ENOMEM);
}

// Sorts the keys by whether the loader has a parameter of the same name, compares both
// descriptions of the shared ones, and checks the leftovers on either side against fixed lists. A
// setting added to one table alone therefore fails here.
TEST_F(ConfigRegistry, EntriesMirrorTheModuleParameters) {
    const std::set<std::string> read_only_keys = {
        "PORT_SUPPORTS_PCI_NUMA_INFO", "PORT_SUPPORTS_NUMA_NODE_OVERRIDE", "PORT_SUPPORTS_USER_PAGES",
        "PORT_SUPPORTS_SGLIST_COPY",   "PORT_SUPPORTS_PER_CPU",            "LOG_SCAN_YIELD_INTERVAL_MSECS",
        "PELLARK_MAX_EBMAP_PROBE"};
    // Keys whose parameter name the loader does not know: the seven read-only ones and four that
    // can be written.
    const std::set<std::string> internal_keys = {
        "PORT_SUPPORTS_PCI_NUMA_INFO", "PORT_SUPPORTS_NUMA_NODE_OVERRIDE", "PORT_SUPPORTS_USER_PAGES",
        "PORT_SUPPORTS_SGLIST_COPY",   "PORT_SUPPORTS_PER_CPU",            "LOG_SCAN_YIELD_INTERVAL_MSECS",
        "PELLARK_MAX_EBMAP_PROBE",     "FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX",
        "PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS", "ENABLE_PCIE_DEVICE_CONTROL_FIX", "QTX_AFFINITY"};
    const std::set<std::string> strings = {"QTX_AFFINITY", "EXCLUDE_DEVICES", "QTX_EXTERNAL_POWER_OVERRIDE",
                                           "INCLUDE_DEVICES", "QTX_PREALLOCATE_MEMORY"};

    std::set<std::string> mirrored, read_only, internal;
    for (const std::string &key : keys()) {
        SCOPED_TRACE(key);
        auto r = get_ok(key);
        const qtx_config_entry *e = entry(key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(r->visible, 1u);
        EXPECT_EQ(r->set_by, 0u);
        ASSERT_NE(r->param[0], 0);
        if (r->read_only) read_only.insert(key);
        EXPECT_EQ(r->type, strings.count(key) ? u32(QTXCFG_TYPE_STRING) : u32(QTXCFG_TYPE_INT));
        // At load the live value is the default.
        EXPECT_EQ(memcmp(&r->default_value, &r->value, r->type == QTXCFG_TYPE_STRING ? QTXCFG_VALUE_LEN : 4), 0);

        const host_module_param *p = module_param(r->param);
        if (!p) {
            internal.insert(key);
            continue;
        }
        mirrored.insert(p->name);
        // The registry and the loader's table are written apart: they must agree.
        EXPECT_EQ(e->variable, p->address);
        EXPECT_EQ(p->flags, 0u) << "module parameters change through the registry only";
        ASSERT_NE(p->description, nullptr);
        EXPECT_STREQ(e->description, p->description);
        if (r->type == QTXCFG_TYPE_STRING) {
            EXPECT_EQ(p->type, u32(HOST_PARAM_STRING));
            EXPECT_EQ(p->size, 4224u);
        } else {
            EXPECT_EQ(p->type, u32(HOST_PARAM_INT));
            EXPECT_EQ(p->size, 0u);
        }
    }
    EXPECT_EQ(read_only, read_only_keys);
    EXPECT_EQ(internal, internal_keys);
    // 56 keys less the 11 internal ones.
    EXPECT_EQ(mirrored.size(), 45u);

    // The 45 mirrored parameters and the four listed below, which have no registry entry.
    ASSERT_EQ(qtx_module_param_count, 49u);
    std::set<std::string> unmirrored;
    for (const host_module_param &p : qtx_module_params)
        if (!mirrored.count(p.name)) unmirrored.insert(p.name);
    EXPECT_EQ(unmirrored, (std::set<std::string>{"use_workqueue", "numa_node_forced_local", "heap_initial", "heap_max"}));
}

TEST_F(ConfigRegistry, KnownDefaultsAndLimits) {
    struct row {
        const char *key;
        i32 def, min, max;
        bool read_only;
    };
    // Samples of the different kinds of limits, including a maximum of INT_MAX, a default of -1
    // and read-only entries. The minimum and maximum are themselves allowed values.
    const row rows[] = {
        {"STRICT_SYNC", -1, -1, 1, false},
        {"PORT_SUPPORTS_PCI_NUMA_INFO", 1, 0, 1, true},
        {"GROOMER_HIGH_WATER_DELTA_HPCNT", 160, 1, 10000, false},
        {"LOG_SCAN_YIELD_INTERVAL_MSECS", 2000, 0, INT_MAX, true},
        {"USE_MODULES", -1, -1, 3, false},
        {"PELLARK_NUM_REQUEST_STRUCTURES", 5000, 1024, 16384, false},
        {"PCIe_GLOBAL_SLOT_POWER_LIMIT", 24750, 10000, 99999, false},
        {"COMPACTION_TIMEOUT_MS", 600000, 0, INT_MAX, false},
        {"PELLARK_MAX_EBMAP_PROBE", 100, 0, INT_MAX, true},
        {"KQTX_SCSI_QUEUE_DEPTH", 256, 1, 1024, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.key);
        auto r = get_ok(w.key);
        i32 def;
        memcpy(&def, &r->default_value, 4);
        EXPECT_EQ(def, w.def);
        EXPECT_EQ(r->minimum, w.min);
        EXPECT_EQ(r->maximum, w.max);
        EXPECT_EQ(r->read_only != 0, w.read_only);
    }
    // These three have no registry entry, so their defaults can only be read from the variables.
    EXPECT_EQ(heap_max, 536870912);
    EXPECT_EQ(heap_initial, 102400);
    EXPECT_EQ(use_workqueue, 3);
    // A parameter may come without a description; only the mirrored ones are required to have one.
    EXPECT_EQ(module_param("use_workqueue")->description, nullptr);
    EXPECT_STREQ(module_param("heap_max")->description, "Maximum attainable heap size for the driver.");
}

TEST_F(ConfigRegistry, GetCopiesNamesAndBoundsTheDescription) {
    auto r = std::make_unique<zpn_cfg_get_req>();
    // Fills the record with a recognisable byte, so that the fields the call leaves alone can be
    // told from those it writes.
    memset(r.get(), 0x5A, sizeof *r);
    strcpy(r->key, "AUTO_ATTACH");
    ASSERT_EQ(qtxcfg_get(r.get()), 0);
    EXPECT_STREQ(r->param, "auto_attach");
    // The description is longer than its field: cut to 255 characters and terminated.
    const std::string full = entry("AUTO_ATTACH")->description;
    ASSERT_GT(full.size(), 255u);
    EXPECT_EQ(std::string(r->description), full.substr(0, 255));
    // An integer fills the first word of each value; the caller's other bytes are left alone.
    EXPECT_EQ(bytes(r->default_value)[4], 0x5A);
    EXPECT_EQ(bytes(r->value)[4], 0x5A);
    EXPECT_EQ(r->caller[0], 0x5A);
}

TEST_F(ConfigRegistry, QueueDepthLimitAndDefault) {
    // One past the maximum of 1024: refused, and the variable keeps its 256.
    EXPECT_EQ(set_int("KQTX_SCSI_QUEUE_DEPTH", 1025), -EACCES);
    EXPECT_EQ(scsi_queue_depth, 256);
    EXPECT_EQ(set_int("KQTX_SCSI_QUEUE_DEPTH", 1024), 0);
    EXPECT_EQ(scsi_queue_depth, 1024);
    EXPECT_EQ(current_int("KQTX_SCSI_QUEUE_DEPTH"), 1024);
    // The default is held apart from the variable, so changing the live value does not move it.
    EXPECT_EQ(default_int("KQTX_SCSI_QUEUE_DEPTH"), 256);
}

TEST_F(ConfigRegistry, ReadOnlyRefusalStillRecordsTheSetter) {
    // The tag is stored before the value is judged, so a refused attempt still shows who made it.
    EXPECT_EQ(set_int("PORT_SUPPORTS_PER_CPU", 1, 0x1122334455667788ull), -EACCES);
    auto r = get_ok("PORT_SUPPORTS_PER_CPU");
    EXPECT_EQ(r->set_by, 0x1122334455667788ull);
    EXPECT_EQ(r->read_only, 1u);
    EXPECT_EQ(current_int("PORT_SUPPORTS_PER_CPU"), 0);
    EXPECT_EQ(port_supports_per_cpu, 0);

    // A refused value records its setter too, and an accepted one replaces it.
    EXPECT_EQ(set_int("STRICT_SYNC", 5, 7), -EACCES);
    EXPECT_EQ(get_ok("STRICT_SYNC")->set_by, 7u);
    EXPECT_EQ(set_int("STRICT_SYNC", 0, 8), 0);
    EXPECT_EQ(get_ok("STRICT_SYNC")->set_by, 8u);
}

TEST_F(ConfigRegistry, StrictSyncTakesAutoOffAndOn) {
    for (i32 v : {-1, 0, 1}) {
        EXPECT_EQ(set_int("STRICT_SYNC", v), 0) << v;
        EXPECT_EQ(strict_sync, v);
    }
    EXPECT_EQ(set_int("STRICT_SYNC", -2), -EACCES);
    EXPECT_EQ(set_int("STRICT_SYNC", 2), -EACCES);
    // The two refused values leave the last accepted one, 1, in place.
    EXPECT_EQ(strict_sync, 1);
}

// Every integer entry at and just past its limits, from the table itself.
TEST_F(ConfigRegistry, EveryIntegerAtAndPastItsLimits) {
    int checked = 0;
    for (const std::string &key : keys()) {
        auto r = get_ok(key);
        if (r->type != QTXCFG_TYPE_INT && r->type != QTXCFG_TYPE_INT_ALT) continue;
        SCOPED_TRACE(key);
        const i32 min = r->minimum, max = r->maximum, def = default_int(key);
        const host_module_param *p = module_param(r->param);
        if (r->read_only) {
            // Even the value it already has is refused for a read-only entry.
            for (i32 v : {def, min, max}) EXPECT_EQ(set_int(key, v), -EACCES) << v;
            EXPECT_EQ(current_int(key), def);
            continue;
        }
        struct step {
            i64 value;
            bool accepted;
        };
        // The default comes last of the accepted values, so the refused steps that follow must
        // leave it standing. For KQTX_SCSI_QUEUE_DEPTH, 1, 1024 and 256 are taken, then 0, 1025
        // and INT_MIN refused.
        std::vector<step> steps = {{min, true}, {max, true}, {def, true}};
        // A limit at the end of the 32-bit range has no neighbour beyond it, and without this test
        // the neighbour would wrap round on conversion to a value inside the limits.
        if (min > INT_MIN) steps.push_back({i64(min) - 1, false});
        if (max < INT_MAX) steps.push_back({i64(max) + 1, false});
        steps.push_back({INT_MIN, min == INT_MIN});
        for (const step &s : steps) {
            const i32 before = current_int(key);
            const i32 v = i32(s.value);
            EXPECT_EQ(set_int(key, v), s.accepted ? 0 : -EACCES) << v;
            const i32 now = current_int(key);
            EXPECT_EQ(now, s.accepted ? v : before) << v;
            // The change lands in the parameter's own variable.
            if (p) {
                EXPECT_EQ(*static_cast<int *>(p->address), now);
            }
        }
        checked++;
    }
    // 56 keys less the 5 texts are 51 integers, of which 7 are read-only and left the loop early.
    EXPECT_EQ(checked, 51 - 7);
}

TEST_F(ConfigRegistry, TextsAreBoundedByTheirValue) {
    // 4223 characters and the terminator fill the 4224 bytes exactly.
    EXPECT_EQ(set_text("EXCLUDE_DEVICES", std::string(4223, 'd')), 0);
    EXPECT_EQ(strlen(exclude_devices), 4223u);
    auto r = get_ok("EXCLUDE_DEVICES");
    EXPECT_EQ(std::string(r->value.text), std::string(4223, 'd'));
    EXPECT_EQ(bytes(r->default_value)[0], 0);

    // 4,224 characters leave no room for the terminator.
    EXPECT_EQ(set_text("EXCLUDE_DEVICES", std::string(4224, 'e')), -EACCES);
    // Still the previous text: a refused one is not even partly copied.
    EXPECT_EQ(exclude_devices[0], 'd');

    // A shorter text replaces all of the longer one.
    EXPECT_EQ(set_text("EXCLUDE_DEVICES", "0000:03:00.0"), 0);
    EXPECT_STREQ(exclude_devices, "0000:03:00.0");
    // Everything behind the new text is cleared, so none of the 4223 old characters remain in the
    // variable.
    for (size_t i = strlen(exclude_devices); i < sizeof exclude_devices; i++) ASSERT_EQ(exclude_devices[i], 0) << i;

    EXPECT_EQ(set_text("QTX_AFFINITY", "cpu0"), 0);
    EXPECT_STREQ(qtx_affinity, "cpu0");
}

// Requests from a caller hold whatever the caller put there: nothing may be read past them.
TEST_F(ConfigRegistry, UnterminatedCallerTextsStayInsideTheRecord) {
    // Exactly the record's size on the heap, so that a read past it is caught.
    auto set = std::make_unique<zpn_cfg_set_req>();
    // Key and value alike are left without a terminator, so the lookup has to stop at the end of
    // the key field by itself.
    memset(set.get(), 'A', sizeof *set);
    EXPECT_EQ(qtxcfg_set(set.get()), -ENOTTY);
    EXPECT_EQ(qtxcfg_set_entry(set.get(), 1), -ENOTTY);

    auto get = std::make_unique<zpn_cfg_get_req>();
    memset(get.get(), 'A', sizeof *get);
    EXPECT_EQ(qtxcfg_get(get.get()), -ENOTTY);

    // A known key run on into the rest of its field is not that key.
    memset(get->key, 0, sizeof get->key);
    memset(get->key, 'A', sizeof get->key);
    // Copied without its terminator, so the 11 characters run straight on into the A's behind
    // them.
    memcpy(get->key, "STRICT_SYNC", 11);
    EXPECT_EQ(qtxcfg_get(get.get()), -ENOTTY);

    // A text value that fills the rest of the record without a terminator.
    memset(set.get(), 'x', sizeof *set);
    // Only the key is made valid again; the value stays full of x and is what gets the request
    // refused.
    memset(set->key, 0, sizeof set->key);
    strcpy(set->key, "EXCLUDE_DEVICES");
    EXPECT_EQ(qtxcfg_set(set.get()), -EACCES);
    EXPECT_EQ(exclude_devices[0], 0);
}

TEST_F(ConfigRegistry, UnknownKeysAndNames) {
    // One character short, one too many, the wrong case and no text at all: a key must match
    // exactly.
    for (const char *key : {"NO_SUCH_KEY", "STRICT_SYN", "STRICT_SYNC_", "strict_sync", ""}) {
        int rc = 0;
        get(key, &rc);
        EXPECT_EQ(rc, -ENOTTY) << key;
        EXPECT_EQ(set_int(key, 0), -ENOTTY) << key;
    }
    // The by-name variant looks at parameter names only.
    EXPECT_EQ(set_int("scsi_queue_depth", 64, 0, 1), 0);
    EXPECT_EQ(scsi_queue_depth, 64);
    EXPECT_EQ(set_int("KQTX_SCSI_QUEUE_DEPTH", 65, 0, 1), -ENOTTY);
    // Works although the loader has no such parameter, because the names are those held by the
    // registry's entries.
    EXPECT_EQ(set_int("port_supports_numa_node_cache_allocations", 0, 0, 1), 0);
    EXPECT_EQ(port_supports_numa_node_cache_allocations, 0);
}

TEST_F(ConfigRegistry, EmptyTableAndAllocationFailure) {
    qtxcfg_table_free();
    // Freeing a table that is already gone does nothing.
    qtxcfg_table_free();
    EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before_);
    int rc = 0;
    get("STRICT_SYNC", &rc);
    EXPECT_EQ(rc, -ENOTTY);
    EXPECT_EQ(set_int("STRICT_SYNC", 0), -ENOTTY);
    // Starts from 9s, so the zeros below must have been written by the call.
    zpn_cfg_enum_size n{9, 9};
    EXPECT_EQ(qtxcfg_enum_get_size(&n), 0);
    EXPECT_EQ(n.count, 0u);
    EXPECT_EQ(n.bytes, 0u);
    // No entries: no room at all, and nothing is written.
    char canary = 'c';
    u32 used = 99;
    EXPECT_EQ(qtxcfg_enumerate(&used, &canary), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(canary, 'c');

    iqtx_cleanup_memory();  // without the private heap the table cannot be allocated
    EXPECT_EQ(qtx_config_table_init(), -1);
    EXPECT_EQ(qtx_cfg_table.count, 0u);
    get("STRICT_SYNC", &rc);
    EXPECT_EQ(rc, -ENOTTY);
    // Needed again for the table built next and for the cleanup in TearDown.
    ASSERT_EQ(iqtx_init_memory(), 0);

    ASSERT_EQ(qtx_config_table_init(), 0);
    EXPECT_EQ(keys().size(), 56u);
    // A second build keeps the table and starts every entry over.
    EXPECT_EQ(set_int("STRICT_SYNC", 0, 3), 0);
    // Kept to show that the rebuild reuses the same array instead of allocating another; the
    // setter recorded as 3 is forgotten while the variable stays as it was set.
    qtx_config_entry *before = qtx_cfg_table.entries;
    ASSERT_EQ(qtx_config_table_init(), 0);
    EXPECT_EQ(qtx_cfg_table.entries, before);
    EXPECT_EQ(get_ok("STRICT_SYNC")->set_by, 0u);
    EXPECT_EQ(current_int("STRICT_SYNC"), 0) << "the variable keeps its value";
}

TEST_F(ConfigRegistry, EntriesOfOtherKindsAndWithoutVariables) {
    // An entry of a type the registry does not know: the common fields are filled, then refused.
    qtx_config_entry *e = entry("DISABLE_MSI");
    // Changed directly in the table, which TearDown frees, so the next test does not see it.
    e->type = 7;
    auto r = std::make_unique<zpn_cfg_get_req>();
    memset(r.get(), 0x5A, sizeof *r);
    strcpy(r->key, "DISABLE_MSI");
    EXPECT_EQ(qtxcfg_get(r.get()), -EACCES);
    EXPECT_EQ(r->type, 7u);
    EXPECT_EQ(r->visible, 1u);
    EXPECT_EQ(r->minimum, 0);
    EXPECT_EQ(r->maximum, 1);
    EXPECT_EQ(r->read_only, 0u);
    // The refusal comes before the description is copied, so the caller's bytes are still there.
    EXPECT_EQ(r->description[0], 0x5A);
    EXPECT_EQ(set_int("DISABLE_MSI", 1), -EACCES);
    EXPECT_EQ(disable_msi, 0);

    // Without a variable the default is the live value, and nothing can change it.
    e = entry("BYPASS_ECC");
    e->variable = nullptr;
    // Set to differ from the default, so that a result of 0 shows the entry no longer looks at
    // this variable.
    bypass_ecc = 1;
    EXPECT_EQ(current_int("BYPASS_ECC"), 0);
    // Refused although 1 is an allowed value, since there is nowhere to store it; the setter is
    // recorded all the same.
    EXPECT_EQ(set_int("BYPASS_ECC", 1, 42), -EACCES);
    EXPECT_EQ(get_ok("BYPASS_ECC")->set_by, 42u);
    e = entry("INCLUDE_DEVICES");
    e->variable = nullptr;
    // Written into the entry's own storage, which a get returns as the current value once there is
    // no variable.
    strcpy(reinterpret_cast<char *>(e->value), "0000:01:00.0");
    EXPECT_STREQ(get_ok("INCLUDE_DEVICES")->value.text, "0000:01:00.0");
}

// No entry of the table holds a list: one is put in place to show how lists are set.
class ConfigList : public ConfigRegistry {
  protected:
    // Turns the text entry QTX_AFFINITY into a list kept in held_. Nothing has to be undone, as
    // the entry goes with the table in TearDown.
    void SetUp() override {
        ConfigRegistry::SetUp();
        memset(&held_, 0, sizeof held_);
        qtx_config_entry *e = entry("QTX_AFFINITY");
        ASSERT_NE(e, nullptr);
        e->type = QTXCFG_TYPE_LIST;
        e->variable = &held_.list;
    }
    int set_list_text(const std::string &text) {
        auto r = set_req("QTX_AFFINITY");
        r->list_form = QTXCFG_LIST_FORM_TEXT;
        memcpy(&r->value, text.data(), std::min(text.size(), sizeof r->value));
        return qtxcfg_set(r.get());
    }
    std::vector<u32> values() const {
        return std::vector<u32>(held_.list.elements, held_.list.elements + held_.list.count);
    }
    // Known contents that a refused request must leave behind.
    void prefill() {
        held_.list.count = 2;
        held_.list.elements[0] = 11;
        held_.list.elements[1] = 22;
    }

    struct {
        qtx_config_list list;
        u32 guard[4];  // nothing is written past the list
    } held_;
};

// Sets lists from comma-separated text. Each row starts from the list 11, 22, so a refusal shows
// as that list unchanged and a success as its complete replacement.
TEST_F(ConfigList, TextForm) {
    struct row {
        std::string text;
        int rc;
        std::vector<u32> stored;  // count and values after the call
        std::vector<u32> first;   // the first elements of the stored list
    };
    // A list holds 256 elements: many fills it exactly, its trailing comma adding none, and
    // too_many goes one over.
    std::string many, too_many;
    for (int i = 1; i <= 256; i++) many += std::to_string(i) + ",";
    too_many = many + "257";
    std::vector<u32> upto256;
    for (u32 i = 1; i <= 256; i++) upto256.push_back(i);
    // Empty pieces are skipped, so ",,5,,7," gives 5 and 7 and ",,," an empty list, yet a text
    // with nothing in it is refused. A piece counts by its leading digits, "12abc" as 12. A piece
    // of 0 or without digits refuses the whole text.
    const row rows[] = {
        {"1,2,3", 0, {1, 2, 3}, {}},
        {",,5,,7,", 0, {5, 7}, {}},
        {",,,", 0, {}, {}},
        {"12abc,4", 0, {12, 4}, {}},
        {many, 0, upto256, {}},
        // A refusal, also one part way through the text, leaves the previous list whole: none
        // of the pieces read before the bad one is stored.
        {"", -EACCES, {11, 22}, {11, 22, 0}},
        {"1,0,3", -EACCES, {11, 22}, {11, 22, 0}},
        {"7,x,3", -EACCES, {11, 22}, {11, 22, 0}},
        {too_many, -EACCES, {11, 22}, {11, 22, 0}},
        {std::string(4224, '1'), -EACCES, {11, 22}, {11, 22, 0}},  // no terminator inside the value
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.text.substr(0, 40));
        // Clears the elements as well as the count, since the row of 256 would otherwise leave its
        // numbers behind the next row's list.
        memset(&held_, 0, sizeof held_);
        prefill();
        EXPECT_EQ(set_list_text(w.text), w.rc);
        EXPECT_EQ(values(), w.stored);
        // Looks one element past the count: a 0 there shows that no piece read before the bad one
        // was stored.
        for (size_t i = 0; i < w.first.size(); i++) EXPECT_EQ(held_.list.elements[i], w.first[i]) << i;
        for (u32 g : held_.guard) EXPECT_EQ(g, 0u);
    }
}

TEST_F(ConfigList, BinaryFormAndOtherForms) {
    auto r = set_req("QTX_AFFINITY");
    r->list_form = QTXCFG_LIST_FORM_BINARY;
    qtx_config_list in{};
    in.count = 3;
    in.elements[0] = 9;
    in.elements[1] = 8;
    in.elements[2] = 7;
    // The binary form carries the list structure itself in the value area, count and elements
    // together.
    memcpy(&r->value, &in, sizeof in);
    EXPECT_EQ(qtxcfg_set(r.get()), 0);
    EXPECT_EQ(values(), (std::vector<u32>{9, 8, 7}));

    // A count beyond what the list holds would send readers past it.
    in.count = 257;
    // The first three elements are still valid; only the count of 257 is wrong, and the stored
    // list keeps its 3.
    memcpy(&r->value, &in, sizeof in);
    EXPECT_EQ(qtxcfg_set(r.get()), -EACCES);
    EXPECT_EQ(held_.list.count, 3u);

    // The text would be acceptable in the text form, so it is the unknown form number that is
    // refused.
    for (u32 form : {0u, 1u, 4u}) {
        r->list_form = form;
        strcpy(r->value.text, "1,2");
        EXPECT_EQ(qtxcfg_set(r.get()), -EACCES) << form;
    }
    EXPECT_EQ(held_.list.count, 3u);

    // Reading gives the whole list as the current value; the default area is the caller's.
    auto g = std::make_unique<zpn_cfg_get_req>();
    memset(g.get(), 0x5A, sizeof *g);
    strcpy(g->key, "QTX_AFFINITY");
    ASSERT_EQ(qtxcfg_get(g.get()), 0);
    EXPECT_EQ(g->type, u32(QTXCFG_TYPE_LIST));
    EXPECT_EQ(memcmp(&g->value, &held_.list, sizeof held_.list), 0);
    // The first byte behind the list is untouched: a get copies the size of the list and not the
    // whole value area.
    EXPECT_EQ(bytes(g->value)[sizeof held_.list], 0x5A);
    EXPECT_EQ(bytes(g->default_value)[0], 0x5A);
}

// A text setting is read while it is rewritten, through the registry and by the driver's own
// readers: every reading sees one whole text, never an empty or a mixed one.
TEST_F(ConfigRegistry, TextsReadWhileTheyChangeAreWhole) {
    // Texts of 3000 and 12 characters, so a cut or mixed reading equals neither of them.
    const std::string longer(3000, 'a'), shorter = "0000:03:00.0";
    // Set before the threads start, as the readers would otherwise meet the empty default and
    // count it as torn.
    ASSERT_EQ(set_text("EXCLUDE_DEVICES", shorter), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, torn{0}, readings{0};
    auto whole = [&](const char *t) { return t == longer || t == shorter; };
    std::thread writer([&] {
        for (int i = 0; i < 4000; i++) {
            auto r = set_req("EXCLUDE_DEVICES");
            // Odd rounds write the shorter text, so the last one, 3999, leaves it in place for the
            // checks at the end.
            const std::string &text = i % 2 ? shorter : longer;
            memcpy(r->value.text, text.data(), text.size());
            if (qtxcfg_set(r.get()) != 0) refused++;
        }
        stop = true;
    });
    std::thread through_registry([&] {
        while (!stop) {
            auto r = std::make_unique<zpn_cfg_get_req>();
            strcpy(r->key, "EXCLUDE_DEVICES");
            if (qtxcfg_get(r.get()) != 0 || !whole(r->value.text)) torn++;
            readings++;
        }
    });
    std::thread by_driver([&] {
        while (!stop) {
            struct seen {
                const std::string *a, *b;
            } s{&longer, &shorter};
            // The callback sees the text inside the call. It is a lambda without captures, which
            // converts to a plain function pointer, so the two texts to compare with travel
            // through the argument.
            const int ok = qtxcfg_read_text(
                exclude_devices,
                [](const char *t, void *arg) {
                    auto *w = static_cast<seen *>(arg);
                    return int(t == *w->a || t == *w->b);
                },
                &s);
            if (!ok) torn++;
            // The answer depends on which text is in place at that moment, so it is ignored; the
            // call is here to run against the writer.
            qtxcfg_text_lists(exclude_devices, shorter.c_str(), false);
            readings++;
        }
    });
    writer.join();
    through_registry.join();
    by_driver.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(readings.load(), 0);
    EXPECT_STREQ(exclude_devices, shorter.c_str());
    EXPECT_TRUE(qtxcfg_text_lists(exclude_devices, shorter.c_str(), false));
}

// An element is listed only when it equals a whole piece between commas: neither a part of a
// piece, "0000:01:00", nor a piece that merely starts with it, "0000:01:00.01", will do. The flag
// matters for an empty text alone, as the last row shows.
TEST_F(ConfigRegistry, TextListsNameWholeElementsOnly) {
    struct row {
        const char *text, *element;
        bool empty_lists_all, listed;
    } const rows[] = {
        {"0000:01:00.0,0000:02:00.0", "0000:02:00.0", false, true},
        {"0000:01:00.0,0000:02:00.0", "0000:01:00.0", false, true},
        {"0000:01:00.0,0000:02:00.0", "0000:01:00", false, false},
        {"0000:01:00.01", "0000:01:00.0", false, false},
        {",0000:01:00.0,", "0000:01:00.0", false, true},
        {"0000:01:00.0", "", false, false},
        {"", "0000:01:00.0", false, false},
        {"", "0000:01:00.0", true, true},
        {"0000:02:00.0", "0000:01:00.0", true, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.text) + " / " + w.element);
        // Put in place through the registry, because the lookup reads the variable behind the
        // setting.
        ASSERT_EQ(set_text("INCLUDE_DEVICES", w.text), 0);
        EXPECT_EQ(qtxcfg_text_lists(include_devices, w.element, w.empty_lists_all), w.listed);
    }
}

}  // namespace
