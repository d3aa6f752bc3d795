// The block device's own face on a device over the board model: the state changes of the SCSI
// front end and their lines, the write-mode table with its lines, the write-mode command that
// replaces a failure's read-only mode only with a warning, the command set with its records and
// its failed user copies, and the names and flags.
#include "channel/flush.h"
#include "channel/chan_helpers.h"
#include "device_fixture.h"
#include "devkit/info.h"
#include "store/bdev/bdev.h"
#include "store/bdev/ioctl.h"
#include "store/map/mblk.h"
#include "store/map/rangeq.h"

namespace {

using namespace devicetest;
using qtxtest::log_matching;

// The fixture of this file's tests. Each test calls start_device itself before it touches dev(),
// wrapped in ASSERT_NO_FATAL_FAILURE so that a device that did not start ends the test there
// instead of being used.
class BdevTest : public DeviceTest {
  protected:
    // The name the driver puts in its log lines. The tests compare whole lines, so the expected
    // text is the level and prefix, then this name, then the message.
    std::string bus() { return qtx_log_dev_name(&dev()->log); }
    // Calls the driver's handler directly on a driver thread. The result is the handler's own
    // return value, such as -EINVAL or -252, and not the -1 with errno that the system call of the
    // same name gives.
    int ioctl(u32 cmd, void *arg) {
        return on_driver_thread([&] { return qtx_ioctl(dev(), cmd, arg); });
    }
    // The lines of the write-mode changes logged since the last clear.
    static std::vector<std::string> mode_lines() {
        // The lines come grouped by pattern, not in the order they were logged. That is enough for
        // the table test, which expects one line or none.
        std::vector<std::string> out;
        // The third pattern is the warning of the write-mode command. The table test sets modes
        // without that command, so such a line there would raise the count and fail the row.
        for (const char *k : {": WARNING: Entering", ": exiting", "replaced by request"})
            for (const std::string &l : log_matching(k)) out.push_back(l);
        return out;
    }
};

// Quiescing is entered from running and running from attaching; the other starting states tried
// here are refused and stay as they were.
TEST_F(BdevTest, DeviceStatesChangeOnlyFromTheirOwnState) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    struct row {
        const char *what;
        u32 from;
        bool to_running;  // else to quiescing
        int rc;
        u32 after;
        const char *line;  // none: nothing logged
    };
    // A refusal takes two forms. A wrong state gives -EINVAL and one line with the number of the
    // state found, while a device in QTX_DEV_UNRECOVERABLE_ERROR gives the positive 9 and logs
    // nothing. A caller that tests only for negative results would take the 9 for success.
    const row rows[] = {
        {"running to quiescing", QTX_DEV_RUNNING, false, 0, QTX_DEV_QUIESCING_BDEV, nullptr},
        {"attaching to quiescing", QTX_DEV_ATTACHING, false, -EINVAL, QTX_DEV_ATTACHING,
         ": unable to set block device state to quiescing. (original state 2)"},
        {"failed to quiescing", QTX_DEV_UNRECOVERABLE_ERROR, false, 9, QTX_DEV_UNRECOVERABLE_ERROR, nullptr},
        {"attaching to running", QTX_DEV_ATTACHING, true, 0, QTX_DEV_RUNNING, nullptr},
        {"running to running", QTX_DEV_RUNNING, true, -EINVAL, QTX_DEV_RUNNING,
         ": unable to set block device state to running. (original state 3)"},
        {"quiescing to running", QTX_DEV_QUIESCING_BDEV, true, -EINVAL, QTX_DEV_QUIESCING_BDEV,
         ": unable to set block device state to running. (original state 4)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hostctl::log_clear();
        // The state is written directly, so each row starts from its own state whatever the row
        // before left behind.
        dev()->state.state = r.from;
        const int rc = r.to_running ? kqtx_set_dev_state_running(dev()) : kqtx_set_dev_state_quiescing(dev());
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(dev()->state.state, r.after);
        const std::vector<std::string> lines = log_matching("unable to set block device state");
        if (r.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "<3>qtxerr " + bus() + r.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // The last row leaves the device quiescing, so the running state is put back before the
    // fixture tears it down.
    dev()->state.state = QTX_DEV_RUNNING;
}

// Each row changes the mode left by the row before it.
TEST_F(BdevTest, TheWriteModeTable) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    struct row {
        u32 mode, reason;
        int rc;
        u32 mode_after, reason_after;
        const char *line;
    };
    // A line is logged when the mode changes, not when only the reason does: {1, 8} after {1, 2}
    // stores reason 8 silently. Going from one restricted mode to the other logs just the entry
    // line, with no exit line first. Mode 0 drops the reason it is given, so {0, 7} leaves reason
    // 0. The unknown mode 5 is refused and leaves 2 and 5 in place. Since the rows build on each
    // other, inserting or moving one changes what the later ones must expect.
    const row rows[] = {
        {2, 1, 0, 2, 1, "<3>qtxerr %s: WARNING: Entering read-only mode."},
        {2, 1, 0, 2, 1, nullptr},
        {0, 7, 0, 0, 0, "<6>qtxinf %s: exiting read-only mode."},
        {1, 2, 0, 1, 2, "<3>qtxerr %s: WARNING: Entering reduced-write mode."},
        {1, 8, 0, 1, 8, nullptr},
        {2, 5, 0, 2, 5, "<3>qtxerr %s: WARNING: Entering read-only mode."},
        {5, 1, -EINVAL, 2, 5, nullptr},
        {1, 2, 0, 1, 2, "<3>qtxerr %s: WARNING: Entering reduced-write mode."},
        {0, 0, 0, 0, 0, "<6>qtxinf %s: exiting reduced write mode."},
        {0, 3, 0, 0, 0, nullptr},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const row &r = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << ": mode " << r.mode << " reason " << r.reason);
        hostctl::log_clear();
        EXPECT_EQ(qtx_device_set_write_mode(dev(), r.mode, r.reason), r.rc);
        EXPECT_EQ(qtx_device_write_mode(dev()), r.mode_after);
        EXPECT_EQ(qtx_device_write_mode_reason(dev()), r.reason_after);
        const std::vector<std::string> lines = mode_lines();
        if (r.line) {
            char want[160];
            // The row's line is itself the format string, and its single %s takes the device's log
            // name. A new row must therefore hold one %s and no other conversion.
            std::snprintf(want, sizeof want, r.line, bus().c_str());
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], want);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // Without a device both getters answer 0, the same as a device in normal mode with no reason.
    EXPECT_EQ(qtx_device_write_mode(nullptr), 0u);
    EXPECT_EQ(qtx_device_write_mode_reason(nullptr), 0u);
}

// The driver makes a device read-only to keep a failure from costing data. The command may lift
// or re-label that mode only with a warning that names the failure; a mode a user asked for, or
// a reduced mode, changes as the table above says.
TEST_F(BdevTest, TheWriteModeCommandWarnsWhenItReplacesAFailuresReadOnlyMode) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    struct row {
        const char *what;
        u32 mode, reason;          // set by the driver
        u32 cmd_mode, cmd_reason;  // asked by the command
        int rc;
        u32 mode_after, reason_after;
        const char *warning;  // none: no warning
    };
    // The warning needs three things at once: the old mode is read-only (2), its reason is not the
    // user's (1), and the command really changes the mode or the reason. Going from {2, 5} to {2,
    // 1} warns although the device stays read-only, because the failure would no longer be
    // visible. Repeating {2, 5} changes nothing, and mode 5 is refused with -EINVAL, so neither
    // warns.
    const row rows[] = {
        {"lifting a failure's read-only mode", 2, 4, 0, 0, 0, 0, 0,
         "read-only mode entered for failed die replaced by request with normal mode (reason none)."},
        {"lowering it to reduced write", 2, 9, 1, 1, 0, 1, 1,
         "read-only mode entered for hardware failure replaced by request with reduced write mode (reason user "
         "request)."},
        {"hiding the failure behind a user reason", 2, 5, 2, 1, 0, 2, 1,
         "read-only mode entered for failed blocks replaced by request with read-only mode (reason user request)."},
        {"the same mode and reason", 2, 5, 2, 5, 0, 2, 5, nullptr},
        {"an unknown mode", 2, 4, 5, 0, -EINVAL, 2, 4, nullptr},
        {"lifting a user's read-only mode", 2, 1, 0, 0, 0, 0, 0, nullptr},
        {"lifting a failure's reduced mode", 1, 2, 0, 0, 0, 0, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The starting mode is set past the command, as the driver would do it, and before the log
        // is cleared, so that its own line is not among those examined.
        ASSERT_EQ(qtx_device_set_write_mode(dev(), r.mode, r.reason), 0);
        hostctl::log_clear();
        qtx_blk_write_mode in{};
        in.mode = r.cmd_mode;
        in.reason = r.cmd_reason;
        EXPECT_EQ(ioctl(QTX_BLK_CMD_SET_WRITE_MODE, &in), r.rc);
        qtx_blk_write_mode out;
        // The record is filled with 0xEE so that the zero bytes checked below must have been
        // written by the command and cannot be left over from the caller.
        std::memset(&out, 0xEE, sizeof out);
        ASSERT_EQ(ioctl(QTX_BLK_CMD_GET_WRITE_MODE, &out), 0);
        EXPECT_EQ(out.mode, r.mode_after);
        EXPECT_EQ(out.reason, r.reason_after);
        for (u8 b : out.zero) EXPECT_EQ(b, 0);
        const std::vector<std::string> warnings = log_matching("replaced by request");
        if (r.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "<3>qtxerr " + bus() + ": WARNING: " + r.warning);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // Back to normal mode, so that no row inherits a restriction and the device is not left
        // read-only after the last one.
        ASSERT_EQ(qtx_device_set_write_mode(dev(), 0, 0), 0);
    }
}

TEST_F(BdevTest, TheCommandSet) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    nexora_channel *c = chan();
    qtx_device_set_name(dev(), "qtxqel0");
    // A second pipeline of the board behind the first.
    auto second = std::make_unique<nexora_channel>();
    // Members not set below stay zero. In particular the second channel has no client name, which
    // its device information row relies on.
    std::memset(static_cast<void *>(second.get()), 0, sizeof *second);
    nexora_nand_device second_dev{"zpn1", 1, nullptr, 0};
    second->device = &second_dev;
    second->master = c;
    c->next_pipeline = second.get();
    // Takes the second channel off the list when the test ends, also when an ASSERT returns early.
    // It is declared after the channel and its board, so it is destroyed before them and the first
    // channel is never left pointing at freed memory.
    struct unlink {
        nexora_channel *c;
        ~unlink() { c->next_pipeline = nullptr; }
    } unlink_second{c};

    // Read before any command runs; the append LEB rows compare the command's answer with this
    // value.
    const u16 append_leb = c->flush->write_pos.leb;
    const u64 root = QTX_MBLK_TREE_ROOTS;
    // The metadata block command answers -ENOENT for a block that is not in the cache, so the root
    // must be there before the row that reads it can mean anything.
    ASSERT_EQ(qtx_mblk_exists(dlog(), root), 1) << "the forward map's first root";

    using bytes = std::vector<u8>;
    // Goes through memcpy because the record is a plain byte buffer, with no u32 object or
    // alignment promised at the offset.
    auto u32_at = [](const bytes &b, size_t o) {
        u32 v;
        std::memcpy(&v, b.data() + o, 4);
        return v;
    };
    auto put_u32 = [](bytes &b, size_t o, u32 v) { std::memcpy(b.data() + o, &v, 4); };
    auto put_u64 = [](bytes &b, size_t o, u64 v) { std::memcpy(b.data() + o, &v, 8); };
    // One command: its record size, how to fill the input, the expected result and what to check
    // in the record afterwards. An empty in leaves the record at 0xEE, and an empty check looks at
    // the result alone.
    struct row {
        const char *what;
        u32 cmd;
        size_t size;
        std::function<void(bytes &)> in;
        int rc;
        std::function<void(const bytes &)> check;
        // Set for the rows that are run a second time with user copies failing.
        bool copies;  // a failed user copy answers -EFAULT
    };
    const std::vector<row> rows = {
        {"channel count", QTX_BLK_CMD_CHANNEL_COUNT, 4, {}, 0, [&](const bytes &b) { EXPECT_EQ(u32_at(b, 0), 2u); },
         true},
        {"geometry", QTX_BLK_CMD_GEOMETRY, 16, {}, 0,
         [&](const bytes &b) {
             qtx_blk_geometry g;
             std::memcpy(&g, b.data(), sizeof g);
             EXPECT_EQ(g.block_count, 4096u);
             EXPECT_EQ(g.sector_size, 512u);
             EXPECT_EQ(g.zero, 0u);
         },
         true},
        {"version", QTX_BLK_CMD_VERSION, 1024, {}, 0,
         [&](const bytes &b) {
             const std::string text = qtx_driver_version_text();
             // The text is 34 characters and its terminator makes 35 bytes. The record size of
             // 1024 is only the room given: byte 34 must be 0 and byte 35 still 0xEE.
             EXPECT_EQ(text.size() + 1, QTX_BLK_VERSION_BYTES);
             EXPECT_EQ(text.rfind("3.2.15.1699 glenwater@", 0), 0u) << text;
             EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data())), text);
             EXPECT_EQ(b[QTX_BLK_VERSION_BYTES - 1], 0);
             EXPECT_EQ(b[QTX_BLK_VERSION_BYTES], 0xEE) << "35 bytes and no more";
         },
         true},
        {"beacon: the board has no such operation", QTX_BLK_CMD_BEACON, 8, {}, -ENOTTY, {}, false},
        {"PCI identity", QTX_BLK_CMD_PCI_IDENTITY, 24, {}, 0,
         [&](const bytes &b) {
             u8 want[QTX_PCI_IDENTITY_BYTES];
             qtx_pci_identity(c->device, want);
             EXPECT_EQ(std::memcmp(b.data(), want, sizeof want), 0);
             EXPECT_EQ(u32_at(b, 4), 0x1e5au) << "the vendor";
         },
         true},
        {"device information of the first channel", QTX_BLK_CMD_DEVICE_INFO, 88, [&](bytes &b) { put_u32(b, 0, 0); },
         0,
         [&](const bytes &b) {
             EXPECT_EQ(u32_at(b, 0), 0u);
             EXPECT_EQ(u32_at(b, 4), 3u);
             EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 8), "qtxqel0");
             EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 41), "zpn0");
             // The two names take 33 bytes each, at 8 to 40 and 41 to 73. The six bytes up to the
             // next number at 80 must be cleared, or the caller would see 0xEE here.
             for (size_t i = 74; i < 80; i++) EXPECT_EQ(b[i], 0) << i;
             EXPECT_EQ(u32_at(b, 80), 63u);
             EXPECT_EQ(u32_at(b, 84), 5u);
         },
         true},
        {"device information of the second channel", QTX_BLK_CMD_DEVICE_INFO, 88,
         [&](bytes &b) { put_u32(b, 0, 1); }, 0,
         [&](const bytes &b) {
             for (size_t i = 8; i < 41; i++) EXPECT_EQ(b[i], 0) << "no client";
             EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 41), "zpn1");
         },
         true},
        {"device information past the board's channels", QTX_BLK_CMD_DEVICE_INFO, 88,
         [&](bytes &b) { put_u32(b, 0, 2); }, -EINVAL, [&](const bytes &b) { EXPECT_EQ(b[4], 0xEE); }, true},
        {"metadata block", QTX_BLK_CMD_MBLK_READ, 4104, [&](bytes &b) { put_u64(b, 0, root); }, 0,
         [&](const bytes &b) {
             qtx_mblk *m = nullptr;
             // The lookup takes a reference that the put below gives back. A failing ASSERT leaves
             // only this lambda, and the remaining rows still run.
             ASSERT_EQ(qtx_mblk_alloc(&m, dlog(), QTX_MBLK_CAT_BY_ADDRESS, root, QTX_MBLK_LOOKUP), 0);
             EXPECT_EQ(std::memcmp(b.data() + 8, qtx_mblk_data(m), 4096), 0);
             qtx_mblk_put(dlog(), m);
         },
         true},
        {"metadata block not in the cache", QTX_BLK_CMD_MBLK_READ, 4104,
         [&](bytes &b) { put_u64(b, 0, root + 8 * 1000); }, -ENOENT, {}, true},
        {"run listing reset", QTX_BLK_CMD_RANGE_LIST, QTX_RANGE_LIST_HEAD_BYTES,
         [&](bytes &b) {
             // A reset sets the cursor to the start of the range and the remainder to its length,
             // so first 10 and count 90 must come back as cursor 10 and left 90.
             qtx_range_list_record h{};
             h.capacity = 1;
             h.flags = QTX_RANGE_LIST_MAPPED;
             h.first = 10;
             h.count = 90;
             h.reset = 1;
             std::memcpy(b.data(), &h, sizeof h);
         },
         0,
         [&](const bytes &b) {
             qtx_range_list_record h;
             std::memcpy(&h, b.data(), sizeof h);
             EXPECT_EQ(h.cursor, 10u);
             EXPECT_EQ(h.left, 90u);
         },
         true},
        {"append LEB", QTX_BLK_CMD_CHAN_APPEND_LEB, 2, {}, 0,
         [&](const bytes &b) { EXPECT_EQ(b[0] | b[1] << 8, append_leb); }, true},
        {"groom request for LEB 3", QTX_BLK_CMD_CHAN_LEB_GROOM, 2,
         [&](bytes &b) {
             // The LEB number is two bytes, low byte first, so 3 and 0 mean LEB 3. The refused row
             // below uses 0xFF twice, which is 65535.
             b[0] = 3;
             b[1] = 0;
         },
         0, [&](const bytes &) { EXPECT_TRUE(qtx_chan_eb_info(c, 3)->flags & QTX_EBI_GROOM_PENDING); }, true},
        {"groom request for a LEB the channel lacks", QTX_BLK_CMD_CHAN_LEB_GROOM, 2,
         [&](bytes &b) { b[0] = b[1] = 0xFF; }, -EINVAL, {}, true},
        {"groom request for the append LEB", QTX_BLK_CMD_CHAN_APPEND_GROOM, 2, {}, 0,
         [&](const bytes &b) {
             EXPECT_EQ(b[0] | b[1] << 8, append_leb);
             EXPECT_TRUE(qtx_chan_eb_info(c, append_leb)->flags & QTX_EBI_GROOM_PENDING);
         },
         true},
        {"the channel command it does not offer", QTX_BLK_CMD_CHAN_NOT_SUPPORTED, 2, {}, -1, {}, false},
        {"atomic write: refused, nothing written", QTX_BLK_CMD_ATOMIC_WRITE, 32,
         [&](bytes &b) {
             // Only the 32 bytes of the record are cleared; the 8 guard bytes behind it keep their
             // 0xEE.
             std::fill(b.begin(), b.begin() + 32, 0);
             b[0] = 1;  // one vector
             // A non-zero start value, so that the 0 found afterwards shows that the command
             // stored its count of written bytes even though it refused the write.
             b[4] = 0x55;
         },
         -252, [&](const bytes &b) { EXPECT_EQ(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24, 0) << "bytes written"; },
         false},
        {"an unknown command", 0x80046899u, 4, {}, -ENOTTY, {}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Eight bytes more than the record, all 0xEE, to catch a command that writes past its end.
        bytes b(r.size + 8, 0xEE);
        if (r.in) r.in(b);
        // Kept from before the call, both to compare the guard bytes and to give the second run
        // the same input, since the first run may have overwritten the record.
        const bytes given = b;
        EXPECT_EQ(ioctl(r.cmd, b.data()), r.rc);
        if (r.check) r.check(b);
        EXPECT_TRUE(std::equal(b.begin() + r.size, b.end(), given.begin() + r.size)) << "nothing past the record";
        if (r.copies) {
            bytes again = given;
            hostctl::uaccess_fail(1);
            EXPECT_EQ(ioctl(r.cmd, again.data()), -EFAULT);
            // Must be switched off again before the next row, whose first run expects its copies
            // to work.
            hostctl::uaccess_fail(0);
        }
    }
    // A cache device reports the block count of its sparse space.
    dev()->cache = 1;
    qtx_blk_geometry g{};
    EXPECT_EQ(ioctl(QTX_BLK_CMD_GEOMETRY, &g), 0);
    // With the cache flag set, the count is 2^48 in place of the 4096 blocks the geometry row saw
    // on the same device.
    EXPECT_EQ(g.block_count, 1ull << 48);
    dev()->cache = 0;
}

TEST_F(BdevTest, NamesOpensAndFlags) {
    ASSERT_NO_FATAL_FAILURE(start_device(small_format()));
    nexora_channel *c = chan();
    // The name has 40 characters and 31 are kept, so a longer name is cut and still ends with a
    // terminator.
    qtx_device_set_name(dev(), "a-name-of-forty-characters-0123456789abc");
    EXPECT_STREQ(dev()->name, "a-name-of-forty-characters-0123");
    // Compares addresses, not text: the channel points at the device's own name buffer, so it sees
    // a later rename but must not use the pointer once the device is gone.
    EXPECT_EQ(c->client_name, dev()->name);

    EXPECT_EQ(qtx_open(dev()), 0);
    EXPECT_EQ(qtx_open(dev()), 0);
    EXPECT_EQ(qtx_release(dev()), 0);
    // Two opens and one release leave a count of 1.
    EXPECT_EQ(dev()->open_count, 1u);

    // The answer follows trim_notes, read at each call: 0 before the flag is set and 1 right
    // after.
    EXPECT_EQ(qtx_device_ptrim_available(dev()), 0);
    dev()->trim_notes = 1;
    EXPECT_EQ(qtx_device_ptrim_available(dev()), 1);
    EXPECT_EQ(qtx_device_prealloc_enabled(dev()), c->mem.preallocated);
    EXPECT_EQ(qtx_device_prealloc_enabled(nullptr), 0);

    nexora_nand_device *board = c->device;
    EXPECT_EQ(kqtx_qtx_device_from_nand_dev(board), dev());
    // A board that no device was attached to: the lookup must answer null for it, just as it does
    // for a null board.
    nexora_nand_device bare{"zpn9", 9, nullptr, 0};
    EXPECT_EQ(kqtx_qtx_device_from_nand_dev(&bare), nullptr);
    EXPECT_EQ(kqtx_qtx_device_from_nand_dev(nullptr), nullptr);
}

}  // namespace
