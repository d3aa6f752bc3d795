// The library's device handle, control lock handle and persistent settings against hostsim from
// several processes: hostsim serves an unformatted model board under a private root (QTX_ROOT
// points there), this process and its children use the library on it, and a second start of
// hostsim on the same root and state reads the module-options file the library wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "capi/property_table.h"
#include "ctldev/uzpn.h"
#include "e2e_support.h"
#include "handles/qel_handle.h"
#include "handles/qel_ioctl_lock_handle.h"

namespace fs = std::filesystem;

namespace {

using e2e::read_file;

// A child process running `body`; its exit status says whether every step held.
struct child {
    pid_t pid = -1;
    // One pipe for each direction; element 0 is the reading end and element 1 the writing end.
    int to_child[2] = {-1, -1};
    int to_parent[2] = {-1, -1};

    // The fork happens in the constructor, and only the parent returns from it: the child runs
    // body at once and exits there. Whatever body captured by reference is the child's own copy,
    // so changes it makes to variables never reach the parent. Results travel through the exit
    // status or the one-byte messages.
    explicit child(const std::function<bool(child &)> &body) {
        if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
        pid = fork();
        if (pid == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            // _exit skips the destructors of everything inherited from the parent, the hostsim
            // object and temp_root among them, and keeps the child from running on into the rest
            // of the test.
            _exit(body(*this) ? 0 : 1);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
    }
    // One byte each way: the parent's go-ahead and the child's word.
    bool wait_for_parent() {
        char b;
        // Blocks until the byte arrives. The child has closed its own copy of the writing end, so
        // it does not hold the pipe open itself; an end of file gives false.
        return ::read(to_child[0], &b, 1) == 1;
    }
    bool tell_parent(char b) { return ::write(to_parent[1], &b, 1) == 1; }
    char heard() {
        char b = 0;
        // Returns 0 when the pipe ends without a byte, as when the child exits before speaking.
        // That differs from both 'y' and 'n', so the waiting assertion fails and does not hang.
        return ::read(to_parent[0], &b, 1) == 1 ? b : 0;
    }
    void go() {
        const char b = 'g';
        EXPECT_EQ(::write(to_child[1], &b, 1), 1);
    }
    // Reaps the child and then closes the parent's ends, so call it once. A body that waits for
    // the parent needs go() first: the pipe is still open during waitpid, and both sides would
    // wait for each other.
    bool succeeded() {
        int status = -1;
        if (waitpid(pid, &status, 0) != pid) return false;
        ::close(to_child[1]);
        ::close(to_parent[0]);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// The caller owns the handle and deletes it. A failure is recorded with EXPECT, as gtest's ASSERT
// macros cannot be used in a function that returns a value, so callers still check for null.
zorb::qel_handle *device_zero() {
    zorb::qel_handle *h = nullptr;
    qtx_error_t record{};
    EXPECT_EQ(zorb::qel_handle::create_by_index(&h, &record, 0), 0u) << record.message;
    return h;
}

// Asks the driver through a device opened for this one question, so the answer does not come from
// anything a qel_handle has cached. The bracketed texts keep a failure apart from a setting that
// is merely empty, which several checks expect.
std::string driver_text(const char *key) {
    uzpn_device *d = uzpn_open_index(0, nullptr);
    if (d == nullptr) return "<no device>";
    zpn_cfg_get_req e{};
    // The zeroed request and the copy of one byte less than the field leave the key terminated,
    // even if it had to be cut.
    std::strncpy(e.key, key, sizeof e.key - 1);
    e.type = ZPN_CFG_TYPE_TEXT;
    const int rc = uzpn_cfg_get(d->descriptor, &e);
    uzpn_release(d);
    return rc == 0 ? std::string(e.value.text) : "<failed " + std::to_string(rc) + ">";
}

int32_t driver_int(const char *key) {
    uzpn_device *d = uzpn_open_index(0, nullptr);
    if (d == nullptr) return -999;
    zpn_cfg_get_req e{};
    std::strncpy(e.key, key, sizeof e.key - 1);
    const int rc = uzpn_cfg_get(d->descriptor, &e);
    uzpn_release(d);
    // -999 stands for a failed open or a failed read; the tests here expect 0, so it cannot pass
    // for the setting.
    return rc == 0 ? e.value.integer.value : -999;
}

// Uses either text or value, depending on type; the other argument is ignored. Returns the
// driver's result, or -999 if the device could not be opened.
int set_entry(const char *key, uint32_t type, const std::string &text, int32_t value, uint32_t flags) {
    uzpn_device *d = uzpn_open_index(0, nullptr);
    if (d == nullptr) return -999;
    zpn_cfg_set_req change{};
    std::strncpy(change.key, key, sizeof change.key - 1);
    change.list_form = type;
    if (type == ZPN_CFG_TYPE_TEXT)
        std::memcpy(change.value.text, text.data(), text.size());
    else
        change.value.integer.value = value;
    const int rc = uzpn_cfg_set(d->descriptor, &change, flags);
    // The caller looks at errno after this function returns, so the release must leave the errno
    // of a refused change as it was.
    uzpn_release(d);
    return rc;
}

// Reads the owner the handle last recorded and does not ask the driver. To learn the present
// holder, call query() first; -1 means the property gave nothing.
int32_t owner_of(zorb::qel_ioctl_lock_handle *lock) {
    int32_t pid = -1;
    lock->read_int32(zorb::property_id("owner_pid"), &pid);
    return pid;
}

TEST(SdkDevice, NestedLevelsTheControlLockAndPersistentSettingsAcrossProcesses) {
    e2e::temp_root tmp;
    const fs::path top = tmp.dir / "root", state = tmp.dir / "state";
    const fs::path options = top / "etc/modprobe.d/qelmora-zorb.conf";
    e2e::root_setting root(top);
    {
        // The host lives in a block of its own so that it is gone before the second one starts on
        // the same root and state.
        e2e::hostsim host(top, state);
        ASSERT_TRUE(host.started()) << host.text();
        ASSERT_TRUE(fs::is_directory(top / "etc/modprobe.d"));

        // ---- Nested opens, channel, claim and mapping balance ----
        zorb::qel_handle *h = device_zero();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->open_count(), 0) << "creation proves the open and gives it back";
        EXPECT_STREQ(h->device_locator(), "/dev/zpn0");
        ASSERT_EQ(h->open(nullptr), 0u);
        ASSERT_EQ(h->open(nullptr), 0u);
        int fd = -1;
        ASSERT_EQ(zorb::qel_handle::get_raw_handle(h, &fd), 0u);
        EXPECT_EQ(h->close(nullptr), 0u);
        EXPECT_TRUE(h->is_open(nullptr)) << "two opens, one close";
        uint8_t beacon = 9;
        EXPECT_EQ(uzpn_beacon_get(fd, &beacon), 0) << "the descriptor is still live";
        EXPECT_EQ(h->close(nullptr), 0u);
        EXPECT_FALSE(h->is_open(nullptr));
        // With the last open given back there is no descriptor to hand out, and status 1 says so.
        EXPECT_EQ(zorb::qel_handle::get_raw_handle(h, &fd), zorb::make_status(1));
        EXPECT_EQ(h->close(nullptr), 0u) << "a further close does nothing";

        // No open() comes first: claiming opens the device and the channel itself. The second
        // claim adds only to the claim count, which gives open 1, channel 1, claims 2.
        ASSERT_EQ(h->claim_channel(nullptr), 0u);
        ASSERT_EQ(h->claim_channel(nullptr), 0u);
        EXPECT_EQ(h->open_count(), 1);
        EXPECT_EQ(h->channel_count(), 1);
        EXPECT_EQ(h->claim_count(), 2);
        // Another process claims through a handle of its own: the driver counts claims.
        child claimer([](child &) {
            zorb::qel_handle *mine = nullptr;
            if (zorb::qel_handle::create_by_index(&mine, nullptr, 0) != 0) return false;
            // The child's handle counts 1 although the driver then holds three claims, since
            // claim_count() covers the handle's own. Releasing the last of them also gives back
            // the open that the claim had made, hence open_count() 0.
            const bool ok = mine->claim_channel(nullptr) == 0 && mine->claim_count() == 1 &&
                            mine->release_channel(nullptr) == 0 && mine->open_count() == 0;
            delete mine;
            return ok;
        });
        EXPECT_TRUE(claimer.succeeded());
        ASSERT_EQ(h->map_csr(nullptr), 0u);
        ASSERT_NE(h->csr(), nullptr);
        EXPECT_EQ(h->csr()->descriptor, h->control_device()->descriptor) << "registers go through the driver";
        EXPECT_EQ(h->csr()->bar, nullptr);
        uint32_t value = 0;
        EXPECT_EQ(csr_read32(h->csr(), 0x1200, &value), 0) << strerror(errno);
        // The mapping holds an open of its own beside that of the claims, so the count goes from 1
        // to 2.
        EXPECT_EQ(h->open_count(), 2);
        ASSERT_EQ(h->release_channel(nullptr), 0u);
        EXPECT_EQ(h->claim_count(), 1);
        // Destroyed holding a claim, the channel and a mapping: all given back, and the driver
        // holds no claim of it (a release finds none).
        delete h;
        {
            uzpn_device *d = uzpn_open_index(0, nullptr);
            ASSERT_NE(d, nullptr);
            uzpn_channel *c = uzpn_channel_open(d, 0);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(uzpn_channel_release(c), -1);
            EXPECT_EQ(errno, EINVAL);
            uzpn_channel_close(c);
            uzpn_release(d);
        }
        // A copy names the same device and holds nothing; iteration finds the one device.
        zorb::qel_handle *by_name = nullptr, *copy = nullptr, *cursor = nullptr;
        ASSERT_EQ(zorb::qel_handle::create_by_name(&by_name, nullptr, host.control().c_str()), 0u);
        ASSERT_EQ(zorb::qel_handle::create_by_copy(&copy, nullptr, by_name), 0u);
        EXPECT_EQ(copy->path(), host.control().string());
        EXPECT_EQ(copy->open_count(), 0);
        delete copy;
        delete by_name;
        // A null cursor starts the walk. The call that finds no further device returns false and
        // sets the cursor back to null.
        ASSERT_TRUE(zorb::qel_handle::iterate(&cursor, true, nullptr));
        EXPECT_EQ(cursor->device_index(), 0);
        EXPECT_FALSE(zorb::qel_handle::iterate(&cursor, true, nullptr));
        EXPECT_EQ(cursor, nullptr);

        // ---- The control lock, taken in turn by two processes ----
        zorb::qel_ioctl_lock_handle *lock = nullptr;
        ASSERT_EQ(zorb::qel_ioctl_lock_handle::create_by_name(&lock, nullptr, host.control().c_str()), 0u);
        // Takes ownership, so an ASSERT that leaves the test early still destroys the handle; lock
        // remains the plain pointer used below.
        std::unique_ptr<zorb::qel_ioctl_lock_handle> own_lock(lock);
        uint8_t flag = 9;
        qtx_error_t record{};
        child holder([&](child &me) {
            zorb::qel_ioctl_lock_handle *l = nullptr;
            zorb::qel_ioctl_lock_handle::create_by_name(&l, nullptr, host.control().c_str());
            uint8_t got = 0;
            const bool took = l->acquire(&got, nullptr) == 0 && got == 1 && owner_of(l) == getpid();
            // Reports only once the lock is held and then blocks. The parent's checks between
            // heard() and go() thus run while another process surely has the lock.
            if (!me.tell_parent(took ? 'y' : 'n') || !me.wait_for_parent()) return false;
            const bool released = l->release(nullptr) == 0;
            delete l;
            return took && released;
        });
        ASSERT_EQ(holder.heard(), 'y');
        // Status 0 alone does not mean the lock was obtained. The flag tells: 1 for taken, 0 for
        // held by someone else.
        EXPECT_EQ(lock->acquire(&flag, &record), 0u) << "another owner's lock is no error";
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(owner_of(lock), 0) << "a refused acquire records no owner";
        EXPECT_EQ(lock->query(&flag, nullptr), 0u);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(owner_of(lock), holder.pid);
        holder.go();
        ASSERT_TRUE(holder.succeeded());
        EXPECT_EQ(lock->query(&flag, nullptr), 0u);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(owner_of(lock), holder.pid) << "a free lock leaves the last observation";
        ASSERT_EQ(lock->acquire(&flag, nullptr), 0u);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(owner_of(lock), getpid());
        child second([&](child &) {
            zorb::qel_ioctl_lock_handle *l = nullptr;
            zorb::qel_ioctl_lock_handle::create_by_name(&l, nullptr, host.control().c_str());
            uint8_t got = 9, held = 0;
            // Starting from 9 and 0 makes each call prove that it wrote its answer: got must turn
            // to 0 and held to 1. getppid() is the test process, which took the lock just before.
            const bool ok = l->acquire(&got, nullptr) == 0 && got == 0 && l->query(&held, nullptr) == 0 &&
                            held == 1 && owner_of(l) == getppid();
            delete l;
            return ok;
        });
        EXPECT_TRUE(second.succeeded()) << "the second process is refused while this one holds it";
        EXPECT_EQ(lock->release(nullptr), 0u);
        EXPECT_EQ(lock->release(&record), zorb::make_status(26));
        EXPECT_STREQ(record.message, "The device is already in the requested state.");

        // Clearing frees the lock whoever holds it: the holder, still running, then finds it
        // given back.
        child cleared([&](child &me) {
            zorb::qel_ioctl_lock_handle *l = nullptr;
            zorb::qel_ioctl_lock_handle::create_by_name(&l, nullptr, host.control().c_str());
            uint8_t got = 0;
            const bool took = l->acquire(&got, nullptr) == 0 && got == 1;
            if (!me.tell_parent(took ? 'y' : 'n') || !me.wait_for_parent()) return false;
            // The parent clears the lock before it sends go(), so this release finds nothing to
            // give back and returns the same status 26 as a second release does.
            const bool gone = l->release(nullptr) == zorb::make_status(26);
            delete l;
            return took && gone;
        });
        ASSERT_EQ(cleared.heard(), 'y');
        EXPECT_EQ(lock->clear_lock(nullptr), 0u);
        EXPECT_EQ(lock->query(&flag, nullptr), 0u);
        EXPECT_EQ(flag, 0);
        cleared.go();
        EXPECT_TRUE(cleared.succeeded());

        // A holder that dies leaves the lock held in its name; the next acquirer takes it over,
        // since nobody is left to give it back.
        child dies([&](child &) {
            zorb::qel_ioctl_lock_handle *l = nullptr;
            zorb::qel_ioctl_lock_handle::create_by_name(&l, nullptr, host.control().c_str());
            uint8_t got = 0;
            l->acquire(&got, nullptr);
            // Neither released nor deleted: the body returns and the child ends by _exit, so no
            // destructor could give the lock back either.
            return got == 1;
        });
        const pid_t dead = dies.pid;
        // Waiting here also reaps the child, so its pid no longer names a process when the lock is
        // acquired below.
        ASSERT_TRUE(dies.succeeded());
        EXPECT_EQ(lock->query(&flag, nullptr), 0u);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(owner_of(lock), dead);
        EXPECT_EQ(lock->acquire(&flag, nullptr), 0u);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(owner_of(lock), getpid());
        EXPECT_TRUE(e2e::wait_for_text(host.log(), "control lock of process " + std::to_string(dead) + " taken over"));
        EXPECT_EQ(lock->release(nullptr), 0u);
        // A path that is no device: created, and every operation says the device is not found.
        zorb::qel_ioctl_lock_handle *nowhere = nullptr;
        ASSERT_EQ(zorb::qel_ioctl_lock_handle::create_by_name(&nowhere, nullptr, (top / "dev/zpn9").c_str()), 0u);
        flag = 9;
        EXPECT_EQ(nowhere->acquire(&flag, nullptr), zorb::make_status(2));
        // The failed acquire still writes the flag, turning 9 into 0, so nobody can read an old
        // value as success.
        EXPECT_EQ(flag, 0);
        delete nowhere;

        // ---- Settings: a persisted change from another process, a refused value ----
        child setter([](child &) { return set_entry("AUTO_ATTACH", ZPN_CFG_TYPE_INT, "", 0, UZPN_CFG_PERSIST) == 0; });
        ASSERT_TRUE(setter.succeeded());
        // Every option is followed by a space, the last one included, which is why one stands
        // before the newline.
        EXPECT_EQ(read_file(options), "options qelmora-zorb auto_attach=0 \n");
        EXPECT_EQ(driver_int("AUTO_ATTACH"), 0);
        const std::string kept = read_file(options);
        // Each value would upset a file made of one line of name=value pairs: a space would begin
        // another option, a newline another line, and the others hold an '=' or a control byte.
        for (const char *bad : {"n0 auto_attach=1", "n0\noptions qelmora-zorb disable_msi=1", "a=b", "n0\x01"}) {
            SCOPED_TRACE(bad);
            // Cleared so that an EINVAL left over from the previous round cannot satisfy the
            // check.
            errno = 0;
            EXPECT_EQ(set_entry("QTX_AFFINITY", ZPN_CFG_TYPE_TEXT, bad, 0, UZPN_CFG_PERSIST), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(read_file(options), kept) << "the file is left byte for byte";
            EXPECT_EQ(driver_text("QTX_AFFINITY"), "") << "the driver never took it";
        }

        // The preallocation setter: the board's serial through the driver's identity query, the
        // list changed with persistence; a '*' in the list names no board.
        zorb::qel_handle *d = device_zero();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->fetch_property(zorb::property_id("serial_number"), &record), 0u) << record.message;
        const char *serial_text = "";
        d->read_string(zorb::property_id("serial_number"), &serial_text);
        const std::string serial = serial_text;
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(d->set_bool(zorb::property_id("prealloc_enabled"), 1, &record), 0u) << record.message;
        // The serial is added with a comma in front even to an empty list, so "" becomes
        // ",<serial>" and "*" further down becomes "*,<serial>". Taking it out removes the comma
        // too, leaving "" again, and an emptied list disappears from the options file.
        EXPECT_EQ(driver_text("QTX_PREALLOCATE_MEMORY"), "," + serial);
        EXPECT_EQ(read_file(options), "options qelmora-zorb auto_attach=0 preallocate_memory=," + serial + " \n");
        ASSERT_EQ(d->set_bool(zorb::property_id("prealloc_enabled"), 0, &record), 0u) << record.message;
        EXPECT_EQ(driver_text("QTX_PREALLOCATE_MEMORY"), "");
        EXPECT_EQ(read_file(options), kept);
        // Flags of 0 change the driver's value without the persist flag. The clearing call at the
        // end does pass it, which brings the file back to what was kept.
        ASSERT_EQ(set_entry("QTX_PREALLOCATE_MEMORY", ZPN_CFG_TYPE_TEXT, "*", 0, 0), 0);
        ASSERT_EQ(d->set_bool(zorb::property_id("prealloc_enabled"), 0, &record), 0u);
        EXPECT_EQ(driver_text("QTX_PREALLOCATE_MEMORY"), "*") << "'*' names no board: nothing to take out";
        ASSERT_EQ(d->set_bool(zorb::property_id("prealloc_enabled"), 1, &record), 0u);
        EXPECT_EQ(driver_text("QTX_PREALLOCATE_MEMORY"), "*," + serial);
        // Drops what the handle remembers, so the fetch has to work the property out again from
        // the present list.
        d->clear_cache(nullptr);
        ASSERT_EQ(d->fetch_property(zorb::property_id("prealloc_enabled"), &record), 0u) << record.message;
        uint8_t enabled = 9;
        d->read_bool(zorb::property_id("prealloc_enabled"), &enabled);
        EXPECT_EQ(enabled, 0) << "the board is still not named";
        ASSERT_EQ(set_entry("QTX_PREALLOCATE_MEMORY", ZPN_CFG_TYPE_TEXT, "", 0, UZPN_CFG_PERSIST), 0);
        EXPECT_EQ(read_file(options), kept);
        delete d;
        // The first host has to end properly before its root and state are used again.
        ASSERT_TRUE(host.stop()) << host.text();
    }

    // ---- A restart on the same root and state: the module loads with the file's setting ----
    fs::remove(top / "var/log/vmkernel.log");  // so that the start waited for is the new one
    e2e::hostsim again(top, state);
    ASSERT_TRUE(again.started()) << again.text();
    // The setting is checked where it shows after loading: in the module parameter, in the
    // driver's answer and in the host's own output. The last check makes sure that loading did not
    // rewrite the file.
    EXPECT_EQ(read_file(top / "sys/module/qelmora-zorb/parameters/auto_attach"), "0\n");
    EXPECT_EQ(driver_int("AUTO_ATTACH"), 0);
    EXPECT_NE(again.text().find("hostsim: etc/modprobe.d: options auto_attach=0"), std::string::npos);
    EXPECT_EQ(read_file(options), "options qelmora-zorb auto_attach=0 \n");
}

}  // namespace
