// The configuration registry and info-key commands as a user process issues them: the driver
// loaded over the host's file tree with a model board's pipeline registered, and zpn_client
// processes that fill the records through dev/zpn0, send the codes and read back what came.
// What they get is held against the registry and the tree read in this process.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "ctl/hostctl.h"
#include "devkit/config.h"
#include "devkit/info.h"
#include "qtx/zpn_ioctl.h"
#include "session.h"
#include "support/param_snapshot.h"

namespace {

using ctltest::client;
using ctltest::failed_with;
using lebctl::hex_bytes;
using lebctl::kOk;
using lebctl::session;

// Two digits make a byte, so "0aff" gives 0x0a and 0xff. Empty input gives an empty vector, which
// is why callers compare sizes before they copy the bytes into a record.
std::vector<u8> from_hex(const std::string &h) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The terminator is part of the bytes, so even an empty text gives one zero byte and set() still
// writes a value for it.
std::vector<u8> text_bytes(const std::string &t) {
    std::vector<u8> b(t.begin(), t.end());
    b.push_back(0);
    return b;
}

bool logged(const std::string &text) { return !qtxtest::log_matching(text).empty(); }

constexpr u32 kGetSize = sizeof(zpn_cfg_get_req);
constexpr u32 kSetSize = sizeof(zpn_cfg_set_req);
constexpr u32 kSetByAt = offsetof(zpn_cfg_set_req, set_by);
constexpr u32 kSetValueAt = offsetof(zpn_cfg_set_req, value);
constexpr u32 kKeyData = sizeof(zpn_key_req);

// The helpers build a request in the client's memory, send one code and hand back the "R E"
// answer; records come back as hex. The driver runs in the test process, so the same state is also
// within reach of direct calls and the settings variables, and the tests compare the two views.
class ConfigCommandsTest : public ctltest::ControlTest {
  protected:
    void SetUp() override {
        // Taken before the base class sets include_devices and loads the module, so the values
        // held are the ones from before both.
        params_.take();
        ControlTest::SetUp();
        pipe_ = &add(0);
        c_ = open_client(*pipe_);
    }
    void TearDown() override {
        // The client goes first: its destructor kills and reaps the process before the pipeline is
        // unregistered and the module unloaded. The parameters are restored last, once the driver
        // is down.
        c_.reset();
        ControlTest::TearDown();
        params_.restore();
    }

    // Sessions are throwaway views of one client. The request memory outlives them, which lets
    // key_record() read through a new session what key() received, and is why the helpers clear it
    // before they fill it.
    session s() { return session{*c_}; }

    // The registry's keys as this process reads them.
    static std::vector<std::string> keys() {
        zpn_cfg_enum_size n{};
        qtxcfg_enum_get_size(&n);
        std::vector<char> buf(n.bytes + 1);
        u32 used = 0;
        EXPECT_EQ(qtxcfg_enumerate(&used, buf.data()), 0);
        std::vector<std::string> out;
        // Keys lie packed with their terminators, and `used` counts those too: "AB" and "CDE" take
        // 7 bytes, so the walk visits 0 and 3 and stops at 7.
        for (u32 at = 0; at < used; at += u32(strlen(&buf[at])) + 1) out.push_back(&buf[at]);
        return out;
    }
    // The entry as this process reads it, from a record filled with `fill` as the client's is.
    static std::vector<u8> local_get(const std::string &key, u8 fill, int *rc) {
        auto r = std::make_unique<zpn_cfg_get_req>();
        memset(r.get(), fill, sizeof *r);
        // The key field is cleared whole after the fill because get() sends its key padded with
        // zeros; leftover fill bytes would make the two records differ. The key must be no longer
        // than the field.
        memset(r->key, 0, sizeof r->key);
        memcpy(r->key, key.data(), key.size());
        *rc = qtxcfg_get(r.get());
        const u8 *b = reinterpret_cast<const u8 *>(r.get());
        return std::vector<u8>(b, b + sizeof *r);
    }

    // CFG_GET through the client, the record prefilled with `fill`: the answer, the record in *out.
    std::string get(const std::string &key, std::vector<u8> *out = nullptr, u8 fill = 0) {
        session x = s();
        x.clear();
        if (fill) x.put(0, std::vector<u8>(kGetSize, fill));
        std::vector<u8> k(ZPN_CFG_KEY_SIZE, 0);
        memcpy(k.data(), key.data(), std::min(key.size(), k.size()));
        x.put(0, k);
        const std::string rc = x.send(NEXORA_IOCTL_CFG_GET);
        if (out) *out = from_hex(x.bytes(0, kGetSize));
        return rc;
    }
    zpn_cfg_get_req get_ok(const std::string &key) {
        std::vector<u8> b;
        EXPECT_EQ(get(key, &b), kOk) << key;
        zpn_cfg_get_req r{};
        if (b.size() == sizeof r) memcpy(&r, b.data(), sizeof r);
        return r;
    }
    // CFG_SET through the client with the value bytes at offset 88.
    std::string set(const std::string &key, const std::vector<u8> &value, u64 tag = 0, u32 list_form = 0) {
        session x = s();
        x.clear();
        x.put(0, text_bytes(key));
        x.w32(offsetof(zpn_cfg_set_req, list_form), list_form);
        // An empty vector leaves the value area as clear() left it; to store an empty text, pass
        // text_bytes("").
        if (!value.empty()) x.put(kSetValueAt, value);
        x.w64(kSetByAt, tag);
        return x.send(NEXORA_IOCTL_CFG_SET);
    }
    std::string set_int(const std::string &key, i32 v, u64 tag = 0) {
        std::vector<u8> b(4);
        memcpy(b.data(), &v, 4);
        return set(key, b, tag);
    }

    // INFO_KEY through the client; the data area, of `size` bytes, in *data when asked for.
    std::string key(const std::string &path, u32 size, u32 type, u32 mode, u64 value = 0,
                    std::vector<u8> *data = nullptr, u32 data_read = 0) {
        session x = s();
        x.clear();
        // With no path the field stays as cleared, which is how the listing is asked for.
        if (!path.empty()) x.put(0, text_bytes(path));
        x.w32(offsetof(zpn_key_req, size), size);
        x.w32(offsetof(zpn_key_req, type), type);
        x.w32(offsetof(zpn_key_req, mode), mode);
        x.w64(offsetof(zpn_key_req, value), value);
        const std::string rc = x.send(NEXORA_IOCTL_INFO_KEY);
        if (data) *data = from_hex(x.bytes(kKeyData, data_read ? data_read : size));
        return rc;
    }
    // Meant to be called straight after a request, because the next helper that clears the
    // client's memory takes the record with it.
    zpn_key_req key_record() {
        zpn_key_req r{};
        const std::vector<u8> b = from_hex(s().bytes(0, kKeyData));
        if (b.size() == sizeof r) memcpy(&r, b.data(), sizeof r);
        return r;
    }

    param_snapshot params_;
    // Owned by pipes_ in the base class and destroyed when that list is cleared, so it must not be
    // used after ControlTest::TearDown().
    ctltest::pipeline *pipe_ = nullptr;
    std::unique_ptr<client> c_;
};

TEST_F(ConfigCommandsTest, TheSizeAndTheKeysOfEveryEntry) {
    session x = s();
    x.clear();
    ASSERT_EQ(x.send(NEXORA_IOCTL_CFG_ENUM_SIZE), kOk);
    const u32 n = x.r32(0);
    EXPECT_EQ(n, 56u);
    // The reported size reserves 81 bytes per entry, 56 * 81 = 4536 in all.
    EXPECT_EQ(x.r32(4), n * 81);

    zpn_cfg_enum_size local{};
    qtxcfg_enum_get_size(&local);
    std::vector<char> expect(local.bytes + 1);
    u32 used = 0;
    ASSERT_EQ(qtxcfg_enumerate(&used, expect.data()), 0);
    ASSERT_GT(used, 0u);
    ASSERT_LT(used, n * 81);

    // Sixteen bytes longer than the key area, so a write past its end shows up too.
    const std::vector<u8> sentinel(n * 81 + 16, 0xEE);
    // Only 4536 is accepted; 4537, 4535 and 0 are refused, so a roomier size is no better than a
    // short one.
    for (u32 asked : {n * 81, n * 81 + 1, n * 81 - 1, 0u}) {
        SCOPED_TRACE(asked);
        const bool exact = asked == n * 81;
        x.clear();
        x.put(8, sentinel);
        x.w32(0, asked);
        x.w32(4, 0x5A5A5A5A);
        EXPECT_EQ(x.send(NEXORA_IOCTL_CFG_ENUMERATE), exact ? kOk : failed_with(ENOMEM));
        EXPECT_EQ(x.r32(0), asked) << "the size word is left as it was";
        EXPECT_EQ(x.r32(4), 0x5A5A5A5Au);
        const std::vector<u8> got = from_hex(x.bytes(8, u32(sentinel.size())));
        ASSERT_EQ(got.size(), sentinel.size());
        if (!exact) {
            EXPECT_EQ(got, sentinel) << "a refused size writes nothing";
            continue;
        }
        // Only the packed keys: the rest of the key area keeps what the caller had there.
        EXPECT_EQ(std::string(got.begin(), got.begin() + used), std::string(expect.data(), used));
        EXPECT_EQ(std::vector<u8>(got.begin() + used, got.end()), std::vector<u8>(sentinel.size() - used, 0xEE));
    }
    EXPECT_EQ(c_->ask("bad " + ctltest::hex(NEXORA_IOCTL_CFG_ENUMERATE)), failed_with(EFAULT));
    EXPECT_EQ(c_->ask("bad " + ctltest::hex(NEXORA_IOCTL_CFG_ENUM_SIZE)), failed_with(EFAULT));
}

// Every entry the enumeration names is read whole, as the registry reads it here, and changed at
// its limits, with each refusal and the tag of every attempt.
TEST_F(ConfigCommandsTest, EveryEntryIsReadAndSetWithItsRefusals) {
    const std::vector<std::string> all = keys();
    ASSERT_EQ(all.size(), 56u);
    // Raised before the attempts whose tag is checked, so set_by tells which attempt the entry saw
    // last, even when that one was refused.
    u64 tag = 0x1000;
    int ints = 0, texts = 0, read_only = 0;
    for (const std::string &k : all) {
        SCOPED_TRACE(k);
        // The whole record: the fields the entry fills, and the caller's bytes where it fills none.
        std::vector<u8> got;
        ASSERT_EQ(get(k, &got, 0x5A), kOk);
        int rc = 1;
        // Both readings start from 0x5A bytes, so a byte that neither side fills still matches,
        // while one that only one side fills shows as a difference.
        EXPECT_EQ(got, local_get(k, 0x5A, &rc));
        ASSERT_EQ(rc, 0);
        zpn_cfg_get_req r{};
        memcpy(&r, got.data(), sizeof r);

        if (r.read_only) {
            read_only++;
            // The entry is offered its own default, which leaves read_only as the reason for the
            // refusal rather than an unusual value.
            EXPECT_EQ(set_int(k, r.default_value.integer.value, ++tag), failed_with(EACCES));
            EXPECT_EQ(get_ok(k).set_by, tag) << "a refused change records its tag";
            EXPECT_EQ(get_ok(k).value.integer.value, r.value.integer.value);
            continue;
        }
        if (r.type == ZPN_CFG_TYPE_TEXT) {
            texts++;
            EXPECT_EQ(set(k, text_bytes("0000:0a:00.0,x"), ++tag), kOk);
            zpn_cfg_get_req after = get_ok(k);
            EXPECT_STREQ(after.value.text, "0000:0a:00.0,x");
            EXPECT_EQ(after.set_by, tag);
            // No room for the terminator: refused, the text stays.
            EXPECT_EQ(set(k, std::vector<u8>(ZPN_CFG_VALUE_SIZE, 'q'), ++tag), failed_with(EACCES));
            after = get_ok(k);
            EXPECT_STREQ(after.value.text, "0000:0a:00.0,x");
            EXPECT_EQ(after.set_by, tag);
            EXPECT_EQ(set(k, text_bytes("")), kOk);
            EXPECT_EQ(get_ok(k).value.text[0], 0);
            continue;
        }
        ASSERT_TRUE(r.type == ZPN_CFG_TYPE_INT0 || r.type == ZPN_CFG_TYPE_INT) << r.type;
        ints++;
        struct step {
            i64 v;
            bool taken;
        };
        // Both limits are inclusive. For a range of 0 to 1 the steps are 1 and 0 taken, -1 and 2
        // refused, then the default.
        std::vector<step> steps = {{r.maximum, true}, {r.minimum, true}};
        // The neighbours are computed in 64 bits, and a limit at the end of the i32 range gets no
        // such step: one past INT_MAX would wrap when narrowed for set_int and could land back
        // inside the range.
        if (r.minimum > INT_MIN) steps.push_back({i64(r.minimum) - 1, false});
        if (r.maximum < INT_MAX) steps.push_back({i64(r.maximum) + 1, false});
        steps.push_back({r.default_value.integer.value, true});
        for (const step &st : steps) {
            // Read afresh at each step, since a refusal must leave the value of the step before
            // it, not the default.
            const i32 before = get_ok(k).value.integer.value;
            EXPECT_EQ(set_int(k, i32(st.v), ++tag), st.taken ? kOk : failed_with(EACCES)) << st.v;
            const zpn_cfg_get_req after = get_ok(k);
            EXPECT_EQ(after.value.integer.value, st.taken ? i32(st.v) : before) << st.v;
            EXPECT_EQ(after.set_by, tag);
        }
    }
    EXPECT_EQ(read_only, 7);
    EXPECT_EQ(texts, 5);
    // 7 + 5 + 44 make up the 56 entries, so adding an entry to the registry changes the total and
    // one of these counts.
    EXPECT_EQ(ints, 44);
}

TEST_F(ConfigCommandsTest, AChangeReachesTheSettingsVariable) {
    EXPECT_EQ(set_int("KQTX_SCSI_QUEUE_DEPTH", 64, 7), kOk);
    // The driver is loaded in this process, so the variable the client's request changed can be
    // read here directly.
    EXPECT_EQ(scsi_queue_depth, 64);
    EXPECT_EQ(set_int("KQTX_SCSI_QUEUE_DEPTH", 1025, 8), failed_with(EACCES));
    EXPECT_EQ(scsi_queue_depth, 64);
    EXPECT_EQ(set("EXCLUDE_DEVICES", text_bytes("0000:0b:00.0")), kOk);
    EXPECT_STREQ(exclude_devices, "0000:0b:00.0");
    // The key is compared exactly: neither the parameter's name nor another case finds it.
    for (const char *k : {"scsi_queue_depth", "kqtx_scsi_queue_depth", "KQTX_SCSI_QUEUE_DEPT", ""}) {
        EXPECT_EQ(set_int(k, 32), failed_with(ENOTTY)) << k;
        EXPECT_EQ(get(k), failed_with(ENOTTY)) << k;
    }
    EXPECT_EQ(scsi_queue_depth, 64);
    // Records that cannot be read change nothing.
    EXPECT_EQ(c_->ask("bad " + ctltest::hex(NEXORA_IOCTL_CFG_SET)), failed_with(EFAULT));
    EXPECT_EQ(c_->ask("bad " + ctltest::hex(NEXORA_IOCTL_CFG_GET)), failed_with(EFAULT));
}

TEST_F(ConfigCommandsTest, AllocationFailuresAreRefused) {
    for (u32 code : {NEXORA_IOCTL_CFG_ENUMERATE, NEXORA_IOCTL_CFG_GET, NEXORA_IOCTL_CFG_SET, NEXORA_IOCTL_INFO_KEY}) {
        SCOPED_TRACE(ctltest::hex(code));
        session x = s();
        x.clear();
        // One record serves all four codes: CFG_GET and CFG_SET take the text as a key, INFO_KEY
        // as a path. It need not name an info node, since the allocation is expected to fail
        // before a lookup could answer ENOENT.
        x.put(0, text_bytes("STRICT_SYNC"));
        // Armed once the record is in place and disarmed right after the answer, so the failure
        // falls on the command and not on the calls around it.
        hostctl::heap_fail(0, 1);
        EXPECT_EQ(x.send(code), failed_with(ENOMEM));
        hostctl::heap_fail(0, 0);
    }
    EXPECT_EQ(get_ok("STRICT_SYNC").value.integer.value, strict_sync);
}

// The commands come through whatever mode the pipeline is in, except that only the info key
// passes the control lock.
TEST_F(ConfigCommandsTest, MinimalModeAndTheControlLock) {
    struct row {
        const char *what;
        bool minimal, locked;
        bool cfg_served, key_served;
    } const rows[] = {
        {"minimal mode", true, false, true, true},
        {"control lock held", false, true, false, true},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        pipe_->set_minimal(w.minimal);
        if (w.locked) pipe_->hold_lock(4242);
        session x = s();
        x.clear();
        EXPECT_EQ(x.send(NEXORA_IOCTL_CFG_ENUM_SIZE), w.cfg_served ? kOk : failed_with(EINVAL));
        EXPECT_EQ(get("STRICT_SYNC"), w.cfg_served ? kOk : failed_with(EINVAL));
        EXPECT_EQ(set_int("STRICT_SYNC", 0), w.cfg_served ? kOk : failed_with(EINVAL));
        EXPECT_EQ(key("nexora.version", 0, 0, 0), w.key_served ? kOk : failed_with(EINVAL));
        // Both states are undone whichever one the row set, so no row inherits from another.
        pipe_->free_lock();
        pipe_->set_minimal(false);
    }
}

TEST_F(ConfigCommandsTest, InfoKeysByPathWithTheirRefusals) {
    // Leading dots and runs of dots: the root's metadata. A size asks for access the root has not.
    EXPECT_EQ(key("..nexora", 0, 0, 0), kOk);
    zpn_key_req r = key_record();
    EXPECT_EQ(r.type, ZPN_KEY_DIR);
    EXPECT_EQ(r.mode, 0u);
    // Emptied first, so the line looked for below can only come from the next request; its -13 is
    // EACCES.
    hostctl::log_clear();
    EXPECT_EQ(key("..nexora", 4, ZPN_KEY_DIR, ZPN_KEY_READ), failed_with(EACCES));
    const std::string bus = pipe_->dev->bus_name;
    EXPECT_TRUE(logged("<6>qtxinf " + bus + ": Error from info_ioctl_proc -13"));

    // The version text: its length first, then the text.
    ASSERT_EQ(key(".nexora..version", 0, 0, 0), kOk);
    r = key_record();
    EXPECT_EQ(r.type, ZPN_KEY_TEXT);
    EXPECT_EQ(r.mode, 0x124u);
    const u32 len = r.size;
    const std::string version = std::string(qtx_driver_version_text()) + "\n";
    EXPECT_EQ(len, version.size());
    std::vector<u8> data;
    ASSERT_EQ(key("nexora.version", len + 10, ZPN_KEY_TEXT, ZPN_KEY_READ, 0, &data), kOk);
    EXPECT_EQ(key_record().size, len) << "what was rendered, not what was asked for";
    EXPECT_EQ(std::string(data.begin(), data.begin() + len), version);

    // The first three paths fail in the lookup. The rest name an existing node: a missing or
    // different type, or no mode, gives EINVAL, and asking to write gives EACCES even when read is
    // asked for as well.
    struct refusal {
        const char *path;
        u32 size, type, mode;
        int err;
    } const refusals[] = {
        {"nexora.nothing", 0, 0, 0, ENOENT},
        {"nexora.version.below", 0, 0, 0, ENOENT},
        {"other.version", 0, 0, 0, ENOENT},
        {"nexora.version", 8, 0, ZPN_KEY_READ, EINVAL},             // no type
        {"nexora.version", 8, ZPN_KEY_TEXT, 0, EINVAL},             // no mode
        {"nexora.version", 8, ZPN_KEY_UINT32, ZPN_KEY_READ, EINVAL},  // another type
        {"nexora.version", 8, ZPN_KEY_TEXT, ZPN_KEY_WRITE, EACCES},
        {"nexora.version", 8, ZPN_KEY_TEXT, ZPN_KEY_READ | ZPN_KEY_WRITE, EACCES},
    };
    for (const refusal &f : refusals) {
        SCOPED_TRACE(std::string(f.path) + " " + std::to_string(f.size) + " " + std::to_string(f.type) + " " +
                     std::to_string(f.mode));
        hostctl::log_clear();
        session x = s();
        x.clear();
        x.put(0, text_bytes(f.path));
        // Offsets 256, 260 and 264 are the size, type and mode words that key() reaches with
        // offsetof.
        x.w32(256, f.size);
        x.w32(260, f.type);
        x.w32(264, f.mode);
        EXPECT_EQ(x.send(NEXORA_IOCTL_INFO_KEY), failed_with(f.err));
        EXPECT_EQ(x.r32(256), f.size) << "a failure copies nothing back";
        EXPECT_EQ(x.r32(260), f.type);
        EXPECT_TRUE(logged("Error from info_ioctl_proc -" + std::to_string(f.err)));
        // A failed lookup also logs the path as the caller wrote it.
        if (f.err == ENOENT) {
            EXPECT_TRUE(logged(std::string("<6>qtxinf Cannot find node ") + f.path + "."));
        }
    }
    EXPECT_EQ(c_->ask("bad " + ctltest::hex(NEXORA_IOCTL_INFO_KEY)), failed_with(EFAULT));
}

// The listing through the client is this process's listing, and its buffer is no larger than the
// listing whatever size the caller names.
TEST_F(ConfigCommandsTest, TheListingOfEveryPath) {
    zpn_key_req local{};
    // Size 0 with no buffer asks how long the listing is; the second call then fills a buffer of
    // just that length.
    ASSERT_EQ(info_ioctl_proc(&local, nullptr), 0);
    const u32 total = local.size;
    std::vector<char> expect(total);
    local.size = total;
    ASSERT_EQ(info_ioctl_proc(&local, expect.data()), 0);
    const std::string listing(expect.data(), total);
    EXPECT_NE(listing.find(".nexora.version"), std::string::npos);
    EXPECT_NE(listing.find(std::string(".nexora.") + pipe_->dev->name + "."), std::string::npos)
        << "the registered pipeline's nodes";

    ASSERT_EQ(key("", 0, 0, 0), kOk);
    zpn_key_req r = key_record();
    EXPECT_EQ(r.size, total);
    EXPECT_EQ(r.type, ZPN_KEY_BLOB);
    EXPECT_EQ(r.mode, ZPN_KEY_READ);

    // What arrives is the smaller of the asked size and the total: total - 3 brings all but the
    // last three bytes, and 0xFFFFFFFF brings just the total. The size word reports the total each
    // time.
    for (u32 asked : {total, total - 3, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(asked);
        const u32 copied = std::min(asked, total);
        session x = s();
        x.clear();
        // The guard starts where the copy should end, so for a short request it lies where the
        // rest of the listing would go.
        x.put(kKeyData + copied, std::vector<u8>(16, 0xEE));
        x.w32(256, asked);
        // Reset after the request is built, so the peak covers the send alone.
        hostctl::heap_largest_reset();
        ASSERT_EQ(x.send(NEXORA_IOCTL_INFO_KEY), kOk);
        // The 64 KiB floor leaves room for unrelated allocations when the listing is small; a
        // buffer sized from 0xFFFFFFFF would be far above either bound.
        EXPECT_LE(hostctl::heap_largest_request(), std::max<size_t>(total, 64 * 1024));
        EXPECT_EQ(x.r32(256), total) << "the size of the whole listing";
        EXPECT_EQ(x.r32(260), ZPN_KEY_BLOB);
        const std::vector<u8> got = from_hex(x.bytes(kKeyData, copied + 16));
        ASSERT_EQ(got.size(), copied + 16u);
        EXPECT_EQ(std::string(got.begin(), got.begin() + copied), listing.substr(0, copied));
        EXPECT_EQ(std::vector<u8>(got.begin() + copied, got.end()), std::vector<u8>(16, 0xEE)) << "nothing past it";
    }
}

}  // namespace
