// The module-options file as the library writes it from the driver's registry: a registry that a
// stand-in driver answers through the control transport, and the file under a private root. The
// live driver's side (its own registry, a restart that reads the file) is the e2e test's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctldev/host_paths.h"
#include "ctldev/transport.h"
#include "ctldev/uzpn.h"
#include "handles/qel_handle.h"

namespace fs = std::filesystem;

namespace {

// One entry of the stand-in registry.
struct entry {
    std::string key, param;
    uint32_t type = ZPN_CFG_TYPE_INT;
    uint32_t read_only = 0;
    int32_t value = 0, default_value = 0;
    std::string text, default_text;
    std::vector<uint32_t> list, default_list;
};

std::vector<entry> registry;
std::vector<unsigned long> commands;

entry *find(const char *key) {
    for (entry &e : registry)
        if (strncmp(e.key.c_str(), key, ZPN_CFG_KEY_SIZE) == 0) return &e;
    return nullptr;
}

void fill_list(zpn_cfg_value *v, const std::vector<uint32_t> &list) {
    v->list.list.count = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) v->list.list.values[i] = list[i];
}

// The registry's commands and the version questions every open and check asks.
int stand_in_driver(int, unsigned long code, void *arg) {
    commands.push_back(code);
    switch (code) {
        case NEXORA_IOCTL_GET_API_VERSION: {
            auto *v = static_cast<zpn_api_version *>(arg);
            v->major = ZPN_API_MAJOR;
            v->minor = ZPN_API_MINOR;
            return 0;
        }
        case NEXORA_IOCTL_GET_DRIVER_INFO: {
            auto *d = static_cast<zpn_driver_info *>(arg);
            d->api_major = ZPN_API_MAJOR;
            d->api_minor = ZPN_API_MINOR;
            d->version_major = uzpn_release_major;
            d->version_minor = uzpn_release_minor;
            d->version_micro = uzpn_release_micro;
            return 0;
        }
        case NEXORA_IOCTL_CFG_ENUM_SIZE: {
            auto *s = static_cast<zpn_cfg_enum_size *>(arg);
            s->count = static_cast<uint32_t>(registry.size());
            s->bytes = s->count * ZPN_CFG_KEY_SIZE;
            return 0;
        }
        case NEXORA_IOCTL_CFG_ENUMERATE: {
            char *out = static_cast<char *>(arg) + sizeof(zpn_cfg_enum);
            for (const entry &e : registry) {
                std::memcpy(out, e.key.c_str(), e.key.size() + 1);
                out += e.key.size() + 1;
            }
            return 0;
        }
        case NEXORA_IOCTL_CFG_GET: {
            auto *r = static_cast<zpn_cfg_get_req *>(arg);
            const entry *e = find(r->key);
            if (e == nullptr) {
                errno = ENOTTY;
                return -1;
            }
            std::strncpy(r->param, e->param.c_str(), sizeof r->param - 1);
            r->read_only = e->read_only;
            r->type = e->type;
            if (e->type == ZPN_CFG_TYPE_TEXT) {
                std::strncpy(r->value.text, e->text.c_str(), sizeof r->value.text - 1);
                std::strncpy(r->default_value.text, e->default_text.c_str(), sizeof r->default_value.text - 1);
            } else if (e->type == ZPN_CFG_TYPE_LIST) {
                fill_list(&r->value, e->list);
                fill_list(&r->default_value, e->default_list);
            } else {
                r->value.integer.value = e->value;
                r->default_value.integer.value = e->default_value;
            }
            return 0;
        }
        case NEXORA_IOCTL_CFG_SET: {
            auto *r = static_cast<zpn_cfg_set_req *>(arg);
            entry *e = find(r->key);
            if (e == nullptr || e->read_only) {
                errno = e == nullptr ? ENOTTY : EACCES;
                return -1;
            }
            if (e->type == ZPN_CFG_TYPE_TEXT) e->text = r->value.text;
            else e->value = r->value.integer.value;
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
    }
}

std::string file_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class OptionsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zorb-options-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "etc/modprobe.d");
        // A node that opens: the stand-in driver answers behind it.
        std::ofstream(root_ / "dev/zpn0").put('\0');
        setenv("QTX_ROOT", root_.c_str(), 1);
        previous_ = zorb::set_control_transport(stand_in_driver);
        registry = {
            {"AUTO_ATTACH", "auto_attach", ZPN_CFG_TYPE_INT, 0, 1, 1, "", "", {}, {}},
            {"READ_PIPE_DEPTH", "read_pipe_depth", ZPN_CFG_TYPE_INT, 0, 32, 32, "", "", {}, {}},
            {"QTX_AFFINITY", "qtx_affinity", ZPN_CFG_TYPE_TEXT, 0, 0, 0, "", "", {}, {}},
            {"QTX_PREALLOCATE_MEMORY", "preallocate_memory", ZPN_CFG_TYPE_TEXT, 0, 0, 0, "", "", {}, {}},
        };
        commands.clear();
        int error_number = 0;
        device_ = uzpn_open_index(0, &error_number);
        ASSERT_NE(device_, nullptr) << error_number;
    }
    void TearDown() override {
        if (device_ != nullptr) uzpn_release(device_);
        zorb::set_control_transport(previous_);
        unsetenv("QTX_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path file() const { return root_ / "etc/modprobe.d/qelmora-zorb.conf"; }
    int fd() const { return device_->descriptor; }
    // What the folder holds besides the file: a temporary left behind would show here.
    size_t files_in_folder() const {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(root_ / "etc/modprobe.d")) n += e.is_regular_file() ? 1 : 0;
        return n;
    }
    int set_text(const char *key, const std::string &value, uint32_t flags) {
        zpn_cfg_set_req change{};
        std::strncpy(change.key, key, sizeof change.key - 1);
        change.list_form = ZPN_CFG_TYPE_TEXT;
        std::memcpy(change.value.text, value.data(), value.size());
        return uzpn_cfg_set(fd(), &change, flags);
    }

    fs::path root_;
    uzpn_device *device_ = nullptr;
    zorb::control_transport_fn previous_ = nullptr;
};

TEST_F(OptionsFile, OneLineOfTheWritableParametersThatDifferFromTheirDefaults) {
    // All at their defaults: the bare line.
    ASSERT_EQ(uzpn_cfg_persist(fd()), 0);
    EXPECT_EQ(file_text(file()), "options qelmora-zorb \n");

    registry[0].value = 0;
    registry.push_back({"FIXED", "fixed_thing", ZPN_CFG_TYPE_INT, 1, 7, 3, "", "", {}, {}});       // read-only
    registry.push_back({"NO_PARAM", "", ZPN_CFG_TYPE_INT, 0, 7, 3, "", "", {}, {}});                // no parameter
    registry.push_back({"LIST_EMPTY", "list_empty", ZPN_CFG_TYPE_LIST, 0, 0, 0, "", "", {}, {4}});  // empty list
    registry.push_back({"LIST", "some_list", ZPN_CFG_TYPE_LIST, 0, 0, 0, "", "", {5, 6, 70}, {5}});
    registry[2].text = "node0";
    ASSERT_EQ(uzpn_cfg_persist(fd()), 0);
    EXPECT_EQ(file_text(file()), "options qelmora-zorb auto_attach=0 qtx_affinity=node0 some_list=5,6,70 \n");

    // A text back at its default leaves the line; so does a list back at its default.
    registry[2].text = "";
    registry.back().list = {5};
    ASSERT_EQ(uzpn_cfg_persist(fd()), 0);
    EXPECT_EQ(file_text(file()), "options qelmora-zorb auto_attach=0 \n");
    EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(OptionsFile, AChangeWithPersistenceRewritesTheFile) {
    ASSERT_EQ(set_text("QTX_PREALLOCATE_MEMORY", ",1234", UZPN_CFG_PERSIST), 0);
    EXPECT_EQ(registry[3].text, ",1234");
    EXPECT_EQ(file_text(file()), "options qelmora-zorb preallocate_memory=,1234 \n");
    // Without persistence the driver changes and the file stays.
    ASSERT_EQ(set_text("QTX_AFFINITY", "n1", 0), 0);
    EXPECT_EQ(file_text(file()), "options qelmora-zorb preallocate_memory=,1234 \n");
}

// A value the options line cannot carry as one value would add options of its own to a file the
// module loader reads as root: it is refused, the driver keeps its value and the file its bytes.
TEST_F(OptionsFile, ValuesThatWouldAddOptionsAreRefusedAndTheFileKept) {
    ASSERT_EQ(set_text("QTX_AFFINITY", "n0", UZPN_CFG_PERSIST), 0);
    const std::string before = file_text(file());
    ASSERT_EQ(before, "options qelmora-zorb qtx_affinity=n0 \n");
    const std::string bad[] = {"x make_assert_nonfatal=1", "x\noptions other a=1", "a=b", "x\tdisable_msi=1",
                               std::string("x\x01y"), "x\"", "x\x7f"};
    for (const std::string &value : bad) {
        SCOPED_TRACE(value);
        commands.clear();
        errno = 0;
        EXPECT_EQ(set_text("QTX_AFFINITY", value, UZPN_CFG_PERSIST), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), NEXORA_IOCTL_CFG_SET), 0) << "the driver never sees it";
        EXPECT_EQ(registry[2].text, "n0");
        EXPECT_EQ(file_text(file()), before);
    }
    // Set without persistence, the driver holds it; a later rewrite for another change refuses to
    // write it and leaves the file as it was.
    ASSERT_EQ(set_text("QTX_AFFINITY", "x auto_attach=0", 0), 0);
    EXPECT_EQ(set_text("QTX_PREALLOCATE_MEMORY", ",9", UZPN_CFG_PERSIST), 0) << "the driver's change stands";
    EXPECT_EQ(uzpn_cfg_persist(fd()), 1);
    EXPECT_EQ(file_text(file()), before);
    EXPECT_EQ(files_in_folder(), 1u);
}

// A write that stops part way (here the file-size limit of the process) must leave the old file
// whole: the new text goes to a file of its own beside it and only a complete one replaces it.
TEST_F(OptionsFile, AWriteThatStopsPartWayLeavesTheOldFileWhole) {
    registry[2].text = "n0";
    ASSERT_EQ(uzpn_cfg_persist(fd()), 0);
    const std::string before = file_text(file());
    registry[2].text = std::string(3000, 'a');
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = uzpn_cfg_persist(fd());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(file_text(file()), before);
    EXPECT_EQ(files_in_folder(), 1u) << "no half-written file is left beside it";
}

// Without a driver nothing is sent and the file is not touched.
TEST_F(OptionsFile, WithoutADriverNothingIsSentOrWritten) {
    uzpn_release(device_);
    device_ = nullptr;
    fs::remove(root_ / "dev/zpn0");
    zpn_cfg_get_req e{};
    std::strcpy(e.key, "AUTO_ATTACH");
    EXPECT_EQ(uzpn_cfg_get(-1, &e), 22);
    EXPECT_STREQ(e.key, "AUTO_ATTACH");
    zpn_cfg_set_req change{};
    std::strcpy(change.key, "AUTO_ATTACH");
    EXPECT_EQ(uzpn_cfg_set(-1, &change, UZPN_CFG_PERSIST), 22);
    EXPECT_EQ(uzpn_cfg_set(-1, &change, UZPN_CFG_PERSIST | UZPN_CFG_WITHOUT_DRIVER), 0);
    EXPECT_FALSE(fs::exists(file()));
}

// The preallocation list: whole items only, and a '*' names no board, as the driver reads it.
TEST(PreallocList, ItemsMatchWholeAndAStarNamesNoBoard) {
    const struct {
        const char *list, *serial;
        bool names;
    } names[] = {
        {"", "123", false},       {"123", "123", true},      {"1234", "123", false}, {"12,123", "123", true},
        {",123", "123", true},    {"123,*", "123", false},   {"*", "123", false},    {"123", "", false},
        {"0123,12", "123", false},
    };
    for (const auto &c : names) EXPECT_EQ(zorb::prealloc_list_names(c.list, c.serial), c.names) << c.list;

    const struct {
        const char *list;
        bool enable;
        const char *after;
    } changes[] = {
        {"", true, ",123"},           {"123", false, ""},         {"7,123", false, "7"},
        {"123,7", false, "7"},        {"7,123,8", false, "7,8"},  {"123,7,123", false, "7"},
        {"7", true, "7,123"},         {"123", true, "123"},       {"7", false, "7"},
        // A list holding '*': disabling leaves it, enabling adds the serial without naming the board.
        {"*", false, "*"},            {"*,123", false, "*,123"},  {"*", true, "*,123"},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(std::string(c.list) + (c.enable ? " +" : " -"));
        EXPECT_EQ(zorb::prealloc_list_changed(c.list, "123", c.enable), c.after);
    }
    EXPECT_FALSE(zorb::prealloc_list_names(zorb::prealloc_list_changed("*", "123", true), "123"));
}

}  // namespace
