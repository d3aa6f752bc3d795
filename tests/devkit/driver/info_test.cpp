// The info tree: nodes and their ring, rendering, key requests by dotted path, the listing.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ctl/hostctl.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "support/host_test.h"

namespace {

// Exercises the info tree through its request entry point, info_ioctl_proc, and through its
// creation, removal and rendering calls. A test builds nodes under nexora_info_root, sends a
// Request by dotted path, and checks the status, the rewritten record and the bytes in the data
// area. Nodes point at variables or handler objects owned by the test, so effects are read
// straight from those. The InfoTree fixture makes a fresh root for each test and compares the heap
// count once it is removed. Bytes preset to a known filler show where a copy stopped.
constexpr u32 R = KQTX_INFO_MODE_READ;
constexpr u32 W = KQTX_INFO_MODE_WRITE;
constexpr u32 RW = R | W;

// A request record followed by its data area, as a caller lays them out.
struct Request {
    // The record is both question and answer: run() passes it by address, and the tests read the
    // resulting type, mode, size and value from the same fields.
    zpn_key_req rec;
    std::vector<char> data;

    // A path of full field length is stored with no terminating zero; a shorter one is ended by
    // the memset. The data area is as long as the size unless area overrides it, and holds at
    // least one byte, so that data() points at real storage. The 0x5a filler marks bytes that a
    // request did not touch.
    Request(const std::string &path, u32 size = 0, u32 type = 0, u32 mode = 0, size_t area = 0) {
        memset(&rec, 0, sizeof(rec));
        memcpy(rec.path, path.data(), std::min(path.size(), sizeof(rec.path)));
        rec.size = size;
        rec.type = type;
        rec.mode = mode;
        data.assign(area ? area : (size ? size : 1), '\x5a');
    }
    int run() { return info_ioctl_proc(&rec, data.data()); }
    // Reads n bytes without comparing n to the area's length, so callers keep n within what the
    // constructor allotted.
    std::string text(size_t n) const { return std::string(data.data(), n); }
};

// Looks a node up by walking the lists directly, so a test can get at a node without relying on
// the path resolution it is testing. The root's name is skipped, not compared. For "nexora.a.b"
// start is 7, then 9, then 0, which ends the loop; a missing name gives null. Each name before the
// last must belong to a directory, because children is read without a look at the type.
kqtx_info_node *find(const std::string &dotted) {
    kqtx_info_node *cur = nexora_info_root;
    // With no dot, find gives npos and adding 1 wraps to 0, so the loop is skipped and the root is
    // returned.
    size_t start = dotted.find('.') + 1;  // past the root's name
    while (cur && start && start <= dotted.size()) {
        size_t end = dotted.find('.', start);
        std::string name = dotted.substr(start, end == std::string::npos ? std::string::npos : end - start);
        kqtx_info_node *next = nullptr;
        // The list is circular with its head inside the parent, so coming back to the head is the
        // end. Each link sits inside a child, and subtracting the offset of sibling gives the node
        // itself.
        for (host_list *l = cur->u.children.next; l != &cur->u.children; l = l->next) {
            auto *c = reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, sibling));
            if (name == c->name) next = c;
        }
        cur = next;
        start = end == std::string::npos ? 0 : end + 1;
    }
    return cur;
}

// The names met walking the ring forward from the root, the root itself last.
std::vector<std::string> ring_order() {
    std::vector<std::string> out;
    kqtx_info_node *root = nexora_info_root;
    // The root's own link serves as the head of the ring and is never visited in the loop, which
    // is why its name is added afterwards.
    for (host_list *l = root->ring.next; l != &root->ring; l = l->next)
        out.push_back(reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, ring))->name);
    out.push_back(root->name);
    return out;
}

// Cuts a listing at its zeros. A zero at the very end adds no empty entry, and a tail without a
// zero is kept as the last one: "a\0b" gives "a" and "b", and so does "a\0b\0".
std::vector<std::string> split_listing(const std::string &bytes) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < bytes.size()) {
        size_t z = bytes.find('\0', p);
        out.push_back(bytes.substr(p, z == std::string::npos ? std::string::npos : z - p));
        if (z == std::string::npos) break;
        p = z + 1;
    }
    return out;
}

// Text callback whose data is a zero-terminated string. It goes through "%s", so percent signs in
// the data are not taken as formats.
int print_text(void *data, u32 cmd, kqtx_info_data *out) {
    EXPECT_EQ(cmd, KQTX_INFO_CMD_GET);
    kqtx_info_printf(out, "%s", static_cast<const char *>(data));
    return 0;
}

// Gives each test a fresh root and checks afterwards that removing it returns every allocation.
// Tests may leave their nodes in place, since TearDown relies on the removal of the root to free
// them too.
class InfoTree : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        // Counted after the memory layer is up and before the root exists, so the difference seen
        // in TearDown belongs to the tree alone.
        allocations_ = hostctl::heap_allocations_in_use();
        ASSERT_EQ(qtx_info_root_create(), 0);
        ASSERT_NE(nexora_info_root, nullptr);
    }
    void TearDown() override {
        // The test body's locals are already gone here, so removal may free the nodes but must not
        // read the values they point to. It also has to come before the count is compared and
        // before the memory layer is shut down.
        qtx_info_root_remove();
        EXPECT_EQ(nexora_info_root, nullptr);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations_) << "the tree leaked or lost memory";
        iqtx_cleanup_memory();
        HostTest::TearDown();
    }
    // Returns null when creation fails, with the failure already reported; a caller that goes on
    // to use the pointer should assert on it first.
    kqtx_info_node *dir(kqtx_info_node *parent, const char *name) {
        kqtx_info_node *d = nullptr;
        EXPECT_EQ(kqtx_info_create_dir(parent, name, &d), 0) << name;
        return d;
    }
    size_t allocations_ = 0;
};

// The length is fixed, which lets tests expect 35 bytes: 11 for the number, 1 space, 10 for
// "glenwater@", 12 hex digits and 1 newline.
const std::regex kVersion("3\\.2\\.15\\.1699 glenwater@[0-9a-f]{12}\n");

// ---- resolution ----

TEST_F(InfoTree, DottedPathsResolveToTheVersionNode) {
    // Empty components are skipped wherever they stand: in front, doubled in the middle or
    // trailing.
    for (const char *path : {"nexora.version", "..nexora..version", ".nexora.version", "nexora.version..."}) {
        SCOPED_TRACE(path);
        // With size, type and mode all zero the request asks for metadata, and the node's type,
        // mode and size come back in the record. The size is then used for the real read below.
        Request meta(path);
        ASSERT_EQ(meta.run(), 0);
        EXPECT_EQ(meta.rec.type, (u32)KQTX_INFO_TEXT);
        EXPECT_EQ(meta.rec.mode, 0444u);
        ASSERT_EQ(meta.rec.size, 35u);  // "3.2.15.1699 glenwater@" + 12 digits + "\n"

        Request read(path, meta.rec.size, KQTX_INFO_TEXT, R);
        ASSERT_EQ(read.run(), 0);
        EXPECT_EQ(read.rec.size, 35u);
        EXPECT_TRUE(std::regex_match(read.text(35), kVersion)) << read.text(35);
    }
    EXPECT_TRUE(qtxtest::log_matching("Cannot find node").empty());
}

TEST_F(InfoTree, UnknownPathsAreNotFoundAndLogged) {
    // The near misses matter here: a name below a leaf, a prefix of a real name, a root name with
    // one letter too many, and dots with no name at all. The last is a failed lookup, whereas an
    // empty path asks for the listing.
    for (const char *path : {"nexora.nosuch", "nexora.version.x", "nexora.versio", "nexoraa.version", "other",
                             "...", "nexora.version.x.y"}) {
        SCOPED_TRACE(path);
        // Cleared for each path so that the count below proves one line per failed lookup.
        hostctl::log_clear();
        Request r(path, 35, KQTX_INFO_TEXT, R);
        EXPECT_EQ(r.run(), -ENOENT);
        auto lines = qtxtest::log_matching("Cannot find node");
        ASSERT_EQ(lines.size(), 1u);
        // The path is logged as the caller wrote it, dots included, followed by a full stop; for
        // "..." the line therefore ends in four dots.
        EXPECT_EQ(lines[0], std::string("<6>qtxinf Cannot find node ") + path + ".");
    }
}

TEST_F(InfoTree, DirectoriesAnswerOnlyTheirMetadata) {
    kqtx_info_node *sub = dir(nexora_info_root, "sub");
    ASSERT_NE(sub, nullptr);
    for (const char *path : {"..nexora", "nexora.sub"}) {
        SCOPED_TRACE(path);
        Request meta(path);
        meta.rec.size = 0;
        ASSERT_EQ(meta.run(), 0);
        EXPECT_EQ(meta.rec.type, (u32)KQTX_INFO_DIR);
        EXPECT_EQ(meta.rec.mode, 0u);
        EXPECT_EQ(meta.rec.size, 0u);
        // The type given matches the node, so the refusal comes from the mode: a directory grants
        // neither reading nor writing.
        for (u32 mode : {R, W, RW}) {
            Request r(path, 8, KQTX_INFO_DIR, mode);
            EXPECT_EQ(r.run(), -EACCES) << mode;
        }
    }
}

// ---- refusals ----

TEST_F(InfoTree, RequestsAreCheckedAgainstTheNodesModeAndType) {
    u32 ro = 7, rw = 9;
    u64 big = 11;
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "ro", KQTX_INFO_U32, 0444, &ro, 0), 0);
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "rw", KQTX_INFO_U32, 0644, &rw, 0), 0);
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "big", KQTX_INFO_U64, 0644, &big, 0), 0);
    // This node shares its variable with "rw"; only the node's mode differs, which shows that
    // access is decided per node and not per value.
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "wo", KQTX_INFO_U32, 0200, &rw, 0), 0);
    // A combined request needs both rights, so one missing right refuses it whole. Type 0 is no
    // wildcard once a mode is given, and mode 0 together with a type is an error, not a metadata
    // request.
    struct Case {
        const char *path;
        u32 size, type, mode;
        int want;
    } cases[] = {
        {"nexora.version", 35, KQTX_INFO_TEXT, W, -EACCES},
        {"nexora.version", 35, KQTX_INFO_TEXT, RW, -EACCES},  // the read alone would be allowed
        {"nexora.ro", 4, KQTX_INFO_U32, W, -EACCES},
        {"nexora.ro", 4, KQTX_INFO_U32, RW, -EACCES},
        {"nexora.wo", 4, KQTX_INFO_U32, R, -EACCES},
        {"nexora.wo", 4, KQTX_INFO_U32, RW, -EACCES},
        {"nexora.ro", 4, KQTX_INFO_U32, 0x1, -EACCES},
        {"nexora.ro", 4, 0, R, -EINVAL},
        {"nexora.ro", 4, KQTX_INFO_U32, 0, -EINVAL},
        {"nexora.big", 8, KQTX_INFO_U32, R, -EINVAL},
        {"nexora.rw", 4, KQTX_INFO_U64, R, -EINVAL},
        {"nexora.rw", 4, KQTX_INFO_TEXT, R, -EINVAL},
        {"nexora.big", 8, KQTX_INFO_U64, RW, 0},
        {"nexora.rw", 4, KQTX_INFO_U32, RW, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " mode " + std::to_string(c.mode) + " type " + std::to_string(c.type));
        Request r(c.path, c.size, c.type, c.mode);
        // Every request carries this value, so a write that slipped through to ro would show at
        // once in the check for 7.
        r.rec.value = 0xdead;
        EXPECT_EQ(r.run(), c.want);
        EXPECT_EQ(ro, 7u);
    }
    // The last two cases are the ones that succeed, and as they write before reading, both
    // variables end up with the request's value.
    EXPECT_EQ(rw, 0xdeadu);
    EXPECT_EQ(big, 0xdeadu);
}

// ---- values ----

TEST_F(InfoTree, PlainValuesAreReadAndWrittenInPlace) {
    i32 s32 = -5;
    u32 u32v = 0x11223344;
    u64 u64v = 0x0102030405060708ull;
    // Fifteen characters and the terminating zero make up the node's 16 bytes.
    char sized[16] = "fifteen chars..";
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "s32", KQTX_INFO_S32, 0644, &s32, 0), 0);
    // The size of 99 is ignored for a fixed-width type; the metadata below reports 4 bytes.
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "u32", KQTX_INFO_U32, 0644, &u32v, 99), 0);
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "u64", KQTX_INFO_U64, 0644, &u64v, 0), 0);
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "sized", KQTX_INFO_SIZED, 0644, sized, 16), 0);

    struct Meta {
        const char *path;
        u32 type, size;
    } metas[] = {{"nexora.s32", KQTX_INFO_S32, 4},
                 {"nexora.u32", KQTX_INFO_U32, 4},
                 {"nexora.u64", KQTX_INFO_U64, 8},
                 {"nexora.sized", KQTX_INFO_SIZED, 16}};
    for (const Meta &m : metas) {
        SCOPED_TRACE(m.path);
        Request r(m.path);
        ASSERT_EQ(r.run(), 0);
        EXPECT_EQ(r.rec.type, m.type);
        EXPECT_EQ(r.rec.size, m.size);
        EXPECT_EQ(r.rec.mode, 0644u);
    }

    // Reads need room for the whole value; the value field carries the numeric ones.
    Request s32_read("nexora.s32", 4, KQTX_INFO_S32, R);
    ASSERT_EQ(s32_read.run(), 0);
    // The value field is 64 bits wide and only its low half is filled by a 32-bit read, so the
    // sign is recovered by narrowing first and then casting.
    EXPECT_EQ((i32)(u32)s32_read.rec.value, -5);
    Request u32_read("nexora.u32", 8, KQTX_INFO_U32, R);
    // The upper half is preset to ones to show that a 4-byte read leaves it alone. On a
    // little-endian host the first four bytes are the low half, so 0x11223344 lands there.
    u32_read.rec.value = 0xffffffff00000000ull;
    ASSERT_EQ(u32_read.run(), 0);
    EXPECT_EQ(u32_read.rec.value, 0xffffffff11223344ull);  // the first four bytes only
    // Four bytes offered for an eight-byte value: the read is refused, not shortened.
    Request u64_short("nexora.u64", 4, KQTX_INFO_U64, R);
    EXPECT_EQ(u64_short.run(), -ENOMEM);
    Request u64_read("nexora.u64", 8, KQTX_INFO_U64, R);
    ASSERT_EQ(u64_read.run(), 0);
    EXPECT_EQ(u64_read.rec.value, 0x0102030405060708ull);

    // Writes may not exceed the node; both together write first, then read back.
    Request u32_long("nexora.u32", 8, KQTX_INFO_U32, W);
    // The value 1 would be visible in u32v if any part of the refused write were applied.
    u32_long.rec.value = 1;
    EXPECT_EQ(u32_long.run(), -ENOMEM);
    EXPECT_EQ(u32v, 0x11223344u);
    Request u64_both("nexora.u64", 8, KQTX_INFO_U64, RW);
    u64_both.rec.value = 42;
    ASSERT_EQ(u64_both.run(), 0);
    EXPECT_EQ(u64v, 42u);
    EXPECT_EQ(u64_both.rec.value, 42u);

    // A sized value: a shorter write changes only the bytes given; a read delivers exactly the
    // node's bytes into a larger area and leaves the rest of the area alone.
    Request sized_write("nexora.sized", 5, KQTX_INFO_SIZED, W);
    memcpy(sized_write.data.data(), "FIFTE", 5);
    ASSERT_EQ(sized_write.run(), 0);
    EXPECT_EQ(std::string(sized, 15), "FIFTEen chars..");
    Request sized_long("nexora.sized", 17, KQTX_INFO_SIZED, W);
    EXPECT_EQ(sized_long.run(), -ENOMEM);
    // One byte short of the node's 16 is enough to refuse a read, while for a write the limit
    // works the other way: 17 is too many and 5 is fine.
    Request sized_short("nexora.sized", 15, KQTX_INFO_SIZED, R);
    EXPECT_EQ(sized_short.run(), -ENOMEM);
    Request sized_read("nexora.sized", 32, KQTX_INFO_SIZED, R);
    ASSERT_EQ(sized_read.run(), 0);
    EXPECT_EQ(std::string(sized_read.data.data(), 16), std::string(sized, 16));
    EXPECT_EQ(std::string(sized_read.data.data() + 16, 16), std::string(16, '\x5a'));
}

// One call as the handler saw it. A size of ~0 stands for a buffer that was null.
struct Recorded {
    u32 cmd, cmd2;
    u64 get_size, set_size;
};

struct ValueHandler {
    u64 backing = 0;
    int fail = 0;  // returned instead of serving
    std::vector<Recorded> calls;
};

// Records the call before it can fail, so failed calls are counted too. The actual copy is left to
// kqtx_info_handle_cmd, which works on backing with the size found in the buffer it is given.
int value_handler(void *data, u32 cmd, kqtx_info_buf *get, kqtx_info_buf *set, u32 cmd2) {
    auto *h = static_cast<ValueHandler *>(data);
    h->calls.push_back({cmd, cmd2, get ? get->size : ~0ull, set ? set->size : ~0ull});
    if (h->fail) return h->fail;
    return kqtx_info_handle_cmd(cmd, get, set, &h->backing);
}

TEST_F(InfoTree, ValueHandlersServeWritesThenReads) {
    ValueHandler h;
    h.backing = 0x55;
    ASSERT_EQ(kqtx_info_create_proc(nexora_info_root, "handled", KQTX_INFO_U64, 0644, value_handler, &h, 0), 0);

    Request both("nexora.handled", 8, KQTX_INFO_U64, RW);
    both.rec.value = 0x77;
    ASSERT_EQ(both.run(), 0);
    EXPECT_EQ(h.backing, 0x77u);
    EXPECT_EQ(both.rec.value, 0x77u);
    // One combined request becomes two handler calls, the write first, each with only its own
    // buffer. The read therefore returns 0x77, the value just written, and not the old 0x55.
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_EQ(h.calls[0].cmd, (u32)KQTX_INFO_CMD_SET);
    EXPECT_EQ(h.calls[0].cmd2, (u32)KQTX_INFO_CMD_SET);
    EXPECT_EQ(h.calls[0].get_size, ~0ull);  // no get buffer
    EXPECT_EQ(h.calls[0].set_size, 8u);
    EXPECT_EQ(h.calls[1].cmd, (u32)KQTX_INFO_CMD_GET);
    EXPECT_EQ(h.calls[1].get_size, 8u);
    EXPECT_EQ(h.calls[1].set_size, ~0ull);

    // Size checks come before the handler is called.
    h.calls.clear();
    // The limits are those of plain values: a read needs at least the node's 8 bytes and a write
    // may bring at most 8.
    Request small("nexora.handled", 4, KQTX_INFO_U64, R);
    EXPECT_EQ(small.run(), -ENOMEM);
    Request large("nexora.handled", 9, KQTX_INFO_U64, W);
    EXPECT_EQ(large.run(), -ENOMEM);
    EXPECT_TRUE(h.calls.empty());

    // A handler's failure is the request's, as a negative value; a failed write reads nothing.
    for (int fail : {5, -EIO}) {
        h.fail = fail;
        h.calls.clear();
        Request r("nexora.handled", 8, KQTX_INFO_U64, RW);
        // Both signs are accepted from a handler: 5 becomes -5, and -EIO is passed on as it is.
        EXPECT_EQ(r.run(), fail > 0 ? -fail : fail);
        // The one call is the write; its failure stops the request before the read is tried.
        EXPECT_EQ(h.calls.size(), 1u);
    }
}

TEST_F(InfoTree, SizedValuesThroughAHandler) {
    ValueHandler h;
    // In memory on a little-endian host these are the bytes 1 to 8 in rising order, as compared
    // below.
    h.backing = 0x0807060504030201ull;
    ASSERT_EQ(kqtx_info_create_proc(nexora_info_root, "blob", KQTX_INFO_SIZED, 0644, value_handler, &h, 8), 0);
    Request read("nexora.blob", 12, KQTX_INFO_SIZED, R);
    ASSERT_EQ(read.run(), 0);
    EXPECT_EQ(memcmp(read.data.data(), "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    EXPECT_EQ(std::string(read.data.data() + 8, 4), std::string(4, '\x5a'));
    Request write("nexora.blob", 3, KQTX_INFO_SIZED, W);
    memcpy(write.data.data(), "\xaa\xbb\xcc", 3);
    ASSERT_EQ(write.run(), 0);
    // The three bytes aa bb cc replace the lowest three, 01 02 03, and the upper five stay. The
    // handler sees the caller's size of 3, not the node's 8.
    EXPECT_EQ(h.backing, 0x0807060504ccbbaaull);
    ASSERT_FALSE(h.calls.empty());
    EXPECT_EQ(h.calls.back().set_size, 3u);
}

// ---- text and sequence nodes ----

struct Growing {
    int renders = 0;
    int fail = 0;
};

// Each successful rendering is one line longer than the one before, so the length of a result
// tells which rendering it came from. A failure leaves the count unchanged.
int growing_text(void *data, u32, kqtx_info_data *out) {
    auto *g = static_cast<Growing *>(data);
    if (g->fail) return g->fail;
    g->renders++;
    for (int i = 0; i < g->renders; i++) kqtx_info_printf(out, "line %d\n", i);  // 7 bytes a line
    return 0;
}

TEST_F(InfoTree, TextIsRenderedTwiceAndWhatFitsIsCopied) {
    Growing g;
    ASSERT_EQ(kqtx_info_create_text(nexora_info_root, "grow", 0444, growing_text, &g), 0);
    Request meta("nexora.grow");
    ASSERT_EQ(meta.run(), 0);
    // Seven bytes is one line, so the reported size is that of the first rendering.
    EXPECT_EQ(meta.rec.size, 7u);
    EXPECT_EQ(meta.rec.type, (u32)KQTX_INFO_TEXT);

    // The second rendering (3 lines, then 4) is longer than the first: only the size asked for.
    g.renders = 0;
    // After the reset the read renders one line (7 bytes) and then two (14 bytes). The caller's
    // size of 7 cuts the second one after its first line.
    Request read("nexora.grow", 7, KQTX_INFO_TEXT, R);
    ASSERT_EQ(read.run(), 0);
    EXPECT_EQ(g.renders, 2);
    EXPECT_EQ(read.rec.size, 7u);
    EXPECT_EQ(read.text(7), "line 0\n");

    // More room than the text needs: the size becomes what was rendered.
    g.renders = 0;
    Request wide("nexora.grow", 100, KQTX_INFO_TEXT, R);
    ASSERT_EQ(wide.run(), 0);
    // Fourteen bytes are two lines: the size comes from the second rendering, the one that is
    // copied, and not from the first.
    EXPECT_EQ(wide.rec.size, 14u);
    EXPECT_EQ(wide.text(14), "line 0\nline 1\n");
    // The byte after the text is untouched, so no terminating zero is delivered.
    EXPECT_EQ(wide.data[14], '\x5a');

    // A cut in the middle of a line.
    g.renders = 0;
    Request cut("nexora.grow", 10, KQTX_INFO_TEXT, R);
    ASSERT_EQ(cut.run(), 0);
    EXPECT_EQ(cut.rec.size, 10u);
    // Ten of the fourteen bytes: the whole first line and three characters of the second.
    EXPECT_EQ(cut.text(10), "line 0\nlin");

    for (int fail : {3, -EIO}) {
        g.fail = fail;
        Request r("nexora.grow", 10, KQTX_INFO_TEXT, R);
        EXPECT_EQ(r.run(), fail > 0 ? -fail : fail);
        // Metadata needs a rendering to find the size, so it fails in the same way as a read.
        Request m("nexora.grow");
        EXPECT_EQ(m.run(), fail > 0 ? -fail : fail);
    }
}

// State of a sequence that runs over slots, so items may be at most 8. stopped_with starts as a
// pointer that is neither null nor a slot, which lets a null handed to stop be told from no call
// at all.
struct Seq {
    int items = 3;
    int fail_at = -1;  // show of this item fails
    int starts = 0, stops = 0;
    void *stopped_with = reinterpret_cast<void *>(1);
    int slots[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

// Returns the item at the given position, or null when it is past the end; with items at 0 the
// sequence is empty from the start.
void *seq_start(void *data, u64 *pos, kqtx_info_data *) {
    auto *s = static_cast<Seq *>(data);
    s->starts++;
    return *pos < (u64)s->items ? &s->slots[*pos] : nullptr;
}
void *seq_next(void *data, void *, u64 *pos) {
    auto *s = static_cast<Seq *>(data);
    // The position moves on before it is compared, so the last step leaves it equal to items and
    // returns null.
    ++*pos;
    return *pos < (u64)s->items ? &s->slots[*pos] : nullptr;
}
void seq_stop(void *data, void *item, kqtx_info_data *) {
    auto *s = static_cast<Seq *>(data);
    s->stops++;
    // Keeps the item the walk ended on: null after a complete run, or the item whose show failed.
    s->stopped_with = item;
}
int seq_show(void *data, void *item, kqtx_info_data *out) {
    auto *s = static_cast<Seq *>(data);
    int i = *static_cast<int *>(item);
    if (i == s->fail_at) return -EIO;
    kqtx_info_printf(out, "item %d\n", i);
    return 0;
}

TEST_F(InfoTree, SequencesRenderEveryItemBetweenStartAndStop) {
    Seq s;
    kqtx_info_seq_ops ops = {seq_start, seq_next, seq_stop, seq_show};
    ASSERT_EQ(kqtx_info_create_seqf(nexora_info_root, "seq", 0444, &ops, &s), 0);
    memset(&ops, 0, sizeof(ops));  // the node keeps its own table
    Request meta("nexora.seq");
    ASSERT_EQ(meta.run(), 0);
    EXPECT_EQ(meta.rec.type, (u32)KQTX_INFO_SEQ);
    EXPECT_EQ(meta.rec.size, 21u);
    Request read("nexora.seq", 21, KQTX_INFO_SEQ, R);
    ASSERT_EQ(read.run(), 0);
    EXPECT_EQ(read.text(21), "item 0\nitem 1\nitem 2\n");
    // One rendering for the metadata and two for the read make three, and each start has its stop.
    EXPECT_EQ(s.starts, 3);
    EXPECT_EQ(s.stops, 3);
    EXPECT_EQ(s.stopped_with, nullptr);

    s.fail_at = 1;
    Request bad("nexora.seq", 21, KQTX_INFO_SEQ, R);
    EXPECT_EQ(bad.run(), -EIO);
    // A failed show must still reach stop, or whatever start had taken would stay held.
    EXPECT_EQ(s.starts, s.stops);
    EXPECT_EQ(s.stopped_with, &s.slots[1]);

    s.fail_at = -1;
    s.items = 0;
    Request empty("nexora.seq");
    ASSERT_EQ(empty.run(), 0);
    // A sequence without items is a success of zero bytes, not an error.
    EXPECT_EQ(empty.rec.size, 0u);
}

// ---- rendering handles ----

TEST_F(InfoTree, PrintfFillsCountsAndCuts) {
    // The ninth byte lies outside the room of 8 given to the handle and stands guard against a
    // write one past the end.
    char buf[9];
    memset(buf, '#', sizeof(buf));
    kqtx_info_data *h = nullptr;
    ASSERT_EQ(kqtx_info_alloc_data_handle(nexora_info_root, buf, 8, &h), 0);
    EXPECT_EQ(kqtx_info_data_node(h), nexora_info_root);
    EXPECT_EQ(kqtx_info_data_get_eof(h), 1u);
    kqtx_info_data_set_eof(h, 0);
    EXPECT_EQ(kqtx_info_data_get_eof(h), 0u);
    // Fill is what was stored, written is what was asked for. After "abc" and "defgh" both are 8;
    // "x" then returns 1 as if printed, but fill stays at 8 while written goes to 9, and that is
    // what counts as overflow.
    struct Step {
        const char *text;
        int ret;
        u64 fill, written;
        bool over;
    } steps[] = {
        {"abc", 3, 3, 3, false},
        {"defgh", 5, 8, 8, false},  // fills the room exactly: no terminator takes its last byte
        {"x", 1, 8, 9, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.text);
        EXPECT_EQ(kqtx_info_printf(h, "%s", s.text), s.ret);
        EXPECT_EQ(kqtx_info_data_size_valid(h), s.fill);
        EXPECT_EQ(kqtx_info_data_size_written(h), s.written);
        EXPECT_EQ(kqtx_info_data_room(h), 8 - s.fill);
        EXPECT_EQ(kqtx_info_data_overflowed(h), s.over);
    }
    EXPECT_EQ(std::string(buf, 9), "abcdefgh#");
    kqtx_info_free_data_handle(h);

    // A text cut in the middle keeps its own bytes up to the capacity.
    ASSERT_EQ(kqtx_info_alloc_data_handle(nullptr, buf, 4, &h), 0);
    EXPECT_EQ(kqtx_info_printf(h, "%d-%d", 12, 345), 6);
    // "12-345" has six characters and room for four. The fifth byte is still the "e" left from the
    // first part, so neither text nor a terminator went past the capacity.
    EXPECT_EQ(std::string(buf, 5), "12-3e");
    EXPECT_EQ(kqtx_info_data_capacity(h), 4u);
    kqtx_info_free_data_handle(h);

    // The same beyond what fits a small scratch.
    std::string longtext(400, 'q');
    // Marks the last byte that fits, so a terminator put in its place would show.
    longtext[299] = 'Z';
    std::vector<char> large(301, '#');
    ASSERT_EQ(kqtx_info_alloc_data_handle(nullptr, large.data(), 300, &h), 0);
    EXPECT_EQ(kqtx_info_printf(h, "%s", longtext.c_str()), 400);
    EXPECT_EQ(std::string(large.data(), 300), longtext.substr(0, 300));
    EXPECT_EQ(large[300], '#');
    kqtx_info_free_data_handle(h);

    // No buffer: only counted.
    ASSERT_EQ(kqtx_info_alloc_data_handle(nullptr, nullptr, 100, &h), 0);
    EXPECT_EQ(kqtx_info_printf(h, "%05d", 7), 5);
    EXPECT_EQ(kqtx_info_printf(h, "%s", "ab"), 2);
    EXPECT_EQ(kqtx_info_data_size_valid(h), 0u);
    EXPECT_EQ(kqtx_info_data_size_written(h), 7u);
    EXPECT_EQ(kqtx_info_data_capacity(h), 0u);
    kqtx_info_free_data_handle(h);
}

TEST_F(InfoTree, RawWritesCopyWhatFits) {
    char buf[5];
    memset(buf, '#', sizeof(buf));
    kqtx_info_data *h = nullptr;
    ASSERT_EQ(kqtx_info_alloc_data_handle(nullptr, buf, 4, &h), 0);
    // A raw write goes by its length, so the embedded zero is copied. Unlike printf it returns
    // what was stored: 2, then 2 of 4, then 0, while the written total counts all 7 bytes offered.
    EXPECT_EQ(kqtx_info_write(h, "a\0", 2), 2);
    EXPECT_EQ(kqtx_info_write(h, "cdef", 4), 2);
    EXPECT_EQ(kqtx_info_write(h, "g", 1), 0);
    EXPECT_EQ(kqtx_info_data_size_valid(h), 4u);
    EXPECT_EQ(kqtx_info_data_size_written(h), 7u);
    EXPECT_EQ(std::string(buf, 5), std::string("a\0cd#", 5));
    kqtx_info_free_data_handle(h);
}

// ---- the listing and the ring ----

class InfoListing : public InfoTree {
  protected:
    void SetUp() override {
        InfoTree::SetUp();
        // Made out of tree order, so that the ring's order shows.
        a_ = dir(nexora_info_root, "a");
        // The later nodes go into a, b and the root by turns: "w" joins "b" only after "c" exists.
        // An order of creation would thus differ from an order by tree.
        ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "z", KQTX_INFO_U32, 0444, &value_, 0), 0);
        ASSERT_EQ(kqtx_info_create_text(a_, "x", 0444, print_text, (void *)"x\n"), 0);
        kqtx_info_node *b = dir(a_, "b");
        ASSERT_EQ(qtx_info_create_value_node(b, "y", KQTX_INFO_U64, 0444, &value64_, 0), 0);
        dir(a_, "c");
        ASSERT_EQ(qtx_info_create_value_node(b, "w", KQTX_INFO_U32, 0444, &value_, 0), 0);
    }
    u32 value_ = 1;
    u64 value64_ = 2;
    kqtx_info_node *a_ = nullptr;
    static constexpr char kPaths[] = ".nexora.version\0.nexora.a.x\0.nexora.a.b.y\0.nexora.a.b.w\0.nexora.z\0";
    // The literal closes with its own zero and the compiler adds another; subtracting 1 drops the
    // added one. The explicit length keeps the inner zeros: 16 + 12 + 14 + 14 + 10 = 66 bytes.
    // Directories, the empty "c" among them, have no entry.
    const std::string paths_ = std::string(kPaths, sizeof(kPaths) - 1);
};

TEST_F(InfoListing, RingPutsNodesBeforeTheirAncestorsAndSiblingsInOrder) {
    // Children come before their directory and siblings in order of creation, so "w" follows "y"
    // within "b" although "c" was made before it.
    EXPECT_EQ(ring_order(), (std::vector<std::string>{"version", "x", "y", "w", "b", "c", "a", "z", "nexora"}));
}

TEST_F(InfoListing, ListsEveryValuePathWithItsTotal) {
    // An empty path asks for the listing. The type sent in does not matter and is replaced, and
    // the total comes back even though the size offered was 0.
    Request meta("");
    meta.rec.type = 3;
    ASSERT_EQ(meta.run(), 0);
    EXPECT_EQ(meta.rec.size, paths_.size());
    EXPECT_EQ(meta.rec.type, (u32)KQTX_INFO_SIZED);
    EXPECT_EQ(meta.rec.mode, (u32)R);

    struct Case {
        u32 size;
        size_t copied;
    } cases[] = {
        {66, 66},   // exactly
        {20, 20},   // cut inside a path
        {16, 16},   // cut after a whole path
        {1, 1},
        {200, 66},  // only the paths, nothing past them
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The area is larger than any size tried, so bytes copied beyond the size or beyond the
        // listing would overwrite filler that is checked below.
        Request r("", c.size, 0, 0, 256);
        ASSERT_EQ(r.run(), 0);
        // The full length is reported even when the copy was cut, so a caller can tell that it
        // needs more room.
        EXPECT_EQ(r.rec.size, paths_.size());
        EXPECT_EQ(r.text(c.copied), paths_.substr(0, c.copied));
        EXPECT_EQ(r.text(256).substr(c.copied), std::string(256 - c.copied, '\x5a'));
    }
    ASSERT_EQ(paths_.size(), 66u);
    Request all("", 66);
    ASSERT_EQ(all.run(), 0);
    EXPECT_EQ(split_listing(all.text(66)),
              (std::vector<std::string>{".nexora.version", ".nexora.a.x", ".nexora.a.b.y", ".nexora.a.b.w", ".nexora.z"}));
}

TEST_F(InfoListing, RemovingASubtreeTakesEveryNodeBelowIt) {
    kqtx_info_node *b = find("nexora.a.b");
    ASSERT_NE(b, nullptr);
    // Takes the address of the pointer in order to clear it. The nodes "y" and "w" go with their
    // directory, and the rest of the ring keeps its order.
    kqtx_info_remove_node(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(ring_order(), (std::vector<std::string>{"version", "x", "c", "a", "z", "nexora"}));
    Request gone("nexora.a.b.y");
    EXPECT_EQ(gone.run(), -ENOENT);

    kqtx_info_node *z = find("nexora.z");
    ASSERT_NE(z, nullptr);
    kqtx_info_remove_node(&z);
    EXPECT_EQ(z, nullptr);
    kqtx_info_remove_node(&z);  // a cleared pointer does nothing
    kqtx_info_remove_node(nullptr);

    kqtx_info_remove_node(&a_);
    EXPECT_EQ(a_, nullptr);
    EXPECT_EQ(ring_order(), (std::vector<std::string>{"version", "nexora"}));
    Request all("", 64);
    ASSERT_EQ(all.run(), 0);
    // What remains is the version path: 15 characters and its zero.
    EXPECT_EQ(all.rec.size, 16u);
    EXPECT_EQ(all.text(16), std::string(".nexora.version\0", 16));

    // The names are free again.
    ASSERT_NE(dir(nexora_info_root, "a"), nullptr);
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "z", KQTX_INFO_U32, 0444, &value_, 0), 0);
}

// ---- creation ----

TEST_F(InfoTree, CreationRefusesBadParentsNamesAndTypes) {
    kqtx_info_node *d = dir(nexora_info_root, "dev");
    u32 v = 0;
    ASSERT_EQ(kqtx_info_create_text(d, "stats", 0444, print_text, (void *)""), 0);
    // Names are unique within a directory whatever the kind of node, so text, value and directory
    // creation all collide with "stats".
    EXPECT_EQ(kqtx_info_create_text(d, "stats", 0444, print_text, (void *)""), -EEXIST);
    EXPECT_EQ(qtx_info_create_value_node(d, "stats", KQTX_INFO_U32, 0444, &v, 0), -EEXIST);
    kqtx_info_node *again = nullptr;
    EXPECT_EQ(kqtx_info_create_dir(d, "stats", &again), -EEXIST);
    // A refused creation leaves the caller's pointer as it was.
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(kqtx_info_create_dir(nexora_info_root, "dev", &again), -EEXIST);
    // The same name under another directory is another node.
    EXPECT_EQ(kqtx_info_create_text(nexora_info_root, "stats", 0444, print_text, (void *)""), 0);

    kqtx_info_seq_ops ops = {seq_start, seq_next, seq_stop, seq_show};
    EXPECT_EQ(kqtx_info_create_text(nullptr, "t", 0444, print_text, nullptr), -EINVAL);
    EXPECT_EQ(kqtx_info_create_seqf(nullptr, "s", 0444, &ops, nullptr), -EINVAL);
    EXPECT_EQ(kqtx_info_create_proc(nullptr, "p", KQTX_INFO_U32, 0444, nullptr, &v, 0), -EINVAL);
    EXPECT_EQ(qtx_info_create_value_node(nullptr, "v", KQTX_INFO_U32, 0444, &v, 0), -EINVAL);

    kqtx_info_node *leaf = find("nexora.dev.stats");
    ASSERT_NE(leaf, nullptr);
    // Only a directory can be a parent; a text node is refused just like a null one.
    EXPECT_EQ(kqtx_info_create_dir(leaf, "under", &again), -EINVAL);
    EXPECT_EQ(qtx_info_create_value_node(leaf, "under", KQTX_INFO_U32, 0444, &v, 0), -EINVAL);

    // Handler nodes take the numeric and sized types only. Since the creations are refused,
    // value_handler never runs with &v, which is not a ValueHandler.
    for (u32 type : {0u, (u32)KQTX_INFO_DIR, (u32)KQTX_INFO_TEXT, (u32)KQTX_INFO_SEQ, 8u})
        EXPECT_EQ(kqtx_info_create_proc(d, "bad", type, 0444, value_handler, &v, 4), -EINVAL) << type;
    EXPECT_EQ(qtx_info_create_value_node(d, "novalue", KQTX_INFO_U32, 0444, nullptr, 0), -EINVAL);

    // A second root would need a second mutex.
    kqtx_info_node *root2 = nullptr;
    // For a directory a null parent means a new root, so the answer is -EEXIST here and not the
    // -EINVAL that other creators give.
    EXPECT_EQ(kqtx_info_create_dir(nullptr, "other", &root2), -EEXIST);
    EXPECT_EQ(root2, nullptr);
}

TEST_F(InfoTree, NodesKeepTheirFieldsAndTheHostWord) {
    u64 v = 0;
    // The given size of 2 is ignored for a 64-bit type, which reports 8; the sized node below does
    // keep its 3.
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "u64", KQTX_INFO_U64, 0644, &v, 2), 0);
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "blob", KQTX_INFO_SIZED, 0600, &v, 3), 0);
    kqtx_info_node *n = find("nexora.u64");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(kqtx_info_node_get_name(n), "u64");
    EXPECT_EQ(kqtx_info_node_get_type(n), (u32)KQTX_INFO_U64);
    EXPECT_EQ(kqtx_info_node_get_size(n), 8u);
    EXPECT_EQ(kqtx_info_node_get_mode(n), 0644u);
    EXPECT_EQ(kqtx_info_node_get_data(n), &v);
    EXPECT_EQ(kqtx_info_node_get_parent(n), nexora_info_root);
    EXPECT_EQ(kqtx_info_node_get_parent(nexora_info_root), nullptr);
    EXPECT_EQ(kqtx_info_node_get_size(find("nexora.blob")), 3u);
    EXPECT_EQ(kqtx_info_node_get_os_private(n), nullptr);
    // Only the address is used; the node stores the pointer without reading through it.
    int word;
    kqtx_info_node_set_os_private(n, &word);
    EXPECT_EQ(kqtx_info_node_get_os_private(n), &word);
}

TEST_F(InfoTree, GenericHandlersRefuseNodesOfOtherKinds) {
    u32 v = 3;
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "v", KQTX_INFO_U32, 0644, &v, 0), 0);
    kqtx_info_node *value = find("nexora.v");
    kqtx_info_node *version = find("nexora.version");
    kqtx_info_data *h = nullptr;
    // The handle has no buffer, so the text is only counted.
    ASSERT_EQ(kqtx_info_alloc_data_handle(version, nullptr, 0, &h), 0);
    EXPECT_EQ(kqtx_info_generic_text_handler(value, h), -EIO);
    EXPECT_EQ(kqtx_info_generic_text_handler(nexora_info_root, h), -EIO);
    EXPECT_EQ(kqtx_info_generic_text_handler(version, h), 0);
    // Exactly one version text was counted, so the two refused calls added nothing.
    EXPECT_EQ(kqtx_info_data_size_written(h), 35u);
    kqtx_info_free_data_handle(h);

    u32 out = 0;
    kqtx_info_buf get = {0, 4, &out};
    EXPECT_EQ(kqtx_info_generic_type_handler(version, KQTX_INFO_CMD_GET, &get, nullptr), -EIO);
    EXPECT_EQ(kqtx_info_generic_type_handler(nexora_info_root, KQTX_INFO_CMD_GET, &get, nullptr), -EIO);
    EXPECT_EQ(kqtx_info_generic_type_handler(value, KQTX_INFO_CMD_GET, &get, nullptr), 0);
    EXPECT_EQ(out, 3u);
    u32 in = 9;
    kqtx_info_buf set = {0, 4, &in};
    // This call copies straight to the address it is given; no node takes part, so neither a mode
    // nor a node type is checked.
    EXPECT_EQ(kqtx_info_handle_cmd(KQTX_INFO_CMD_SET, nullptr, &set, &v), 0);
    EXPECT_EQ(v, 9u);
}

// ---- the root ----

TEST_F(InfoTree, RootCreationFailuresAreLoggedAndUndone) {
    qtx_info_root_remove();
    ASSERT_EQ(nexora_info_root, nullptr);
    Request none("nexora.version");
    // Without a root a named path is not found, while the listing below succeeds with nothing in
    // it.
    EXPECT_EQ(none.run(), -ENOENT);
    Request empty("", 16);
    ASSERT_EQ(empty.run(), 0);
    EXPECT_EQ(empty.rec.size, 0u);

    for (int after : {0, 1}) {  // the root, then its version node
        SCOPED_TRACE(after);
        hostctl::log_clear();
        // With 0 the first allocation fails; with 1 the root is allocated and its version node
        // fails, so the half-built root has to be taken down again.
        hostctl::heap_fail(after, 1);
        EXPECT_EQ(qtx_info_root_create(), -ENOMEM);
        hostctl::heap_fail(0, 0);
        EXPECT_EQ(nexora_info_root, nullptr);
        EXPECT_EQ(qtxtest::log_matching("failed to create kinfo root"),
                  std::vector<std::string>{"<3>qtxerr failed to create kinfo root (nexora)."});
    }
    // Shows that the failures left nothing in the way, and gives TearDown a root to remove.
    ASSERT_EQ(qtx_info_root_create(), 0);
    EXPECT_EQ(qtx_info_root_create(), -EEXIST);
}

// ---- callers' mistakes ----

TEST_F(InfoTree, AFailedUserCopyLeavesTheTreeUsable) {
    char blob[8] = "1234567";
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "blob", KQTX_INFO_SIZED, 0644, blob, 8), 0);
    struct Case {
        const char *path;
        u32 size, type, mode;
        int want;
    } cases[] = {
        {"nexora.blob", 8, KQTX_INFO_SIZED, W, -EFAULT},   // copy in
        {"nexora.blob", 8, KQTX_INFO_SIZED, R, -EFAULT},   // copy out
        {"nexora.version", 35, KQTX_INFO_TEXT, R, -EFAULT},
        {"", 64, 0, 0, -ENOMEM},  // the listing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Makes copies to and from the caller's area fail until it is reset below. The reset must
        // come before the follow-up read, which needs a working copy.
        hostctl::uaccess_fail(1);
        Request r(c.path, c.size, c.type, c.mode);
        // Differs from the blob's content, so a write applied in spite of the failed copy would
        // show.
        memset(r.data.data(), 'X', r.data.size());
        EXPECT_EQ(r.run(), c.want);
        hostctl::uaccess_fail(0);
        EXPECT_STREQ(blob, "1234567");
        // The mutex is free again: another request and a creation go through.
        Request ok("nexora.blob", 8, KQTX_INFO_SIZED, R);
        ASSERT_EQ(ok.run(), 0);
        EXPECT_STREQ(ok.data.data(), "1234567");
        ASSERT_EQ(kqtx_info_create_text(nexora_info_root, "after", 0444, print_text, (void *)""), 0);
        kqtx_info_node *after = find("nexora.after");
        // Removed again because the next case creates a node of the same name, which would
        // otherwise be refused with -EEXIST.
        kqtx_info_remove_node(&after);
    }
}

TEST_F(InfoTree, PathsAreReadOnlyUpToTheirField) {
    // 242 dots and "nexora.version" fill the field with no zero; the size that follows in the
    // record (35, '#') must not be taken for part of the path.
    std::string full = std::string(242, '.') + "nexora.version";
    ASSERT_EQ(full.size(), 256u);
    Request read(full, 35, KQTX_INFO_TEXT, R);
    ASSERT_EQ(read.run(), 0);
    EXPECT_TRUE(std::regex_match(read.text(35), kVersion));

    // A single name as long as the whole field. The log line must hold exactly these 256
    // characters, so its printing has to be bounded as well.
    std::string unknown(256, 'q');
    Request miss(unknown, 35, KQTX_INFO_TEXT, R);
    EXPECT_EQ(miss.run(), -ENOENT);
    EXPECT_EQ(qtxtest::log_matching("Cannot find node"),
              std::vector<std::string>{"<6>qtxinf Cannot find node " + unknown + "."});
}

TEST_F(InfoTree, OversizedRequestsAreRefusedBeforeAllocating) {
    char blob[16] = {};
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "blob", KQTX_INFO_SIZED, 0644, blob, 16), 0);
    size_t before = hostctl::heap_bytes_in_use();
    for (u32 size : {KQTX_INFO_MAX_REQUEST + 1, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(size);
        struct {
            const char *path;
            u32 type, mode;
        } cases[] = {{"nexora.version", KQTX_INFO_TEXT, R}, {"nexora.blob", KQTX_INFO_SIZED, R}};
        for (auto &c : cases) {
            // Built by hand because Request would allocate an area as large as the size, up to 4
            // GiB here. The calls must fail before they copy, so a small area is enough.
            zpn_key_req rec{};
            strcpy(rec.path, c.path);
            rec.size = size;
            rec.type = c.type;
            rec.mode = c.mode;
            char area[64];
            // Size alone decides: both values are far smaller than the area, yet a size above the
            // cap is refused for text and sized nodes alike.
            EXPECT_EQ(info_ioctl_proc(&rec, area), -ENOMEM) << c.path;
        }
    }
    EXPECT_EQ(hostctl::heap_bytes_in_use(), before);

    // The cap itself is served.
    Request text_at_cap("nexora.version", KQTX_INFO_MAX_REQUEST, KQTX_INFO_TEXT, R);
    ASSERT_EQ(text_at_cap.run(), 0);
    EXPECT_EQ(text_at_cap.rec.size, 35u);
}

// The listing's buffer is as large as the listing, whatever size the caller names: a size far
// beyond it takes no more of the heap and gets the whole listing.
TEST_F(InfoTree, TheListingTakesNoMoreThanItsLengthWhateverTheSize) {
    char blob[16] = {};
    ASSERT_EQ(qtx_info_create_value_node(nexora_info_root, "blob", KQTX_INFO_SIZED, 0644, blob, 16), 0);
    // The explicit length keeps the zeros: 16 bytes for the version path and 13 for the blob's.
    const std::string listing(".nexora.version\0.nexora.blob\0", 29);
    // The cap on requests does not hold for the listing, so even sizes above it succeed.
    for (u32 size : {29u, 64u, KQTX_INFO_MAX_REQUEST, KQTX_INFO_MAX_REQUEST + 1, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(size);
        zpn_key_req rec{};
        rec.size = size;
        std::vector<char> area(64, '\x5a');
        // Reset just before the call so that the largest request measured is this one's.
        hostctl::heap_largest_reset();
        ASSERT_EQ(info_ioctl_proc(&rec, area.data()), 0);
        EXPECT_LE(hostctl::heap_largest_request(), listing.size());
        EXPECT_EQ(rec.size, listing.size());
        EXPECT_EQ(std::string(area.data(), 29), listing);
        EXPECT_EQ(area[29], '\x5a') << "nothing past the listing";
    }
    // A short size still gets what fits, from a buffer of that size.
    zpn_key_req rec{};
    rec.size = 10;
    std::vector<char> area(64, '\x5a');
    hostctl::heap_largest_reset();
    ASSERT_EQ(info_ioctl_proc(&rec, area.data()), 0);
    // The buffer is the smaller of the caller's size and the listing's length: 10 here, 29 for the
    // larger sizes above.
    EXPECT_EQ(hostctl::heap_largest_request(), 10u);
    EXPECT_EQ(rec.size, listing.size());
    EXPECT_EQ(std::string(area.data(), 10), listing.substr(0, 10));
    EXPECT_EQ(area[10], '\x5a');

    // A failed allocation is refused and leaves the tree usable.
    hostctl::heap_fail(0, 1);
    // The size field is also the answer and held 29 after the last call, so it is set anew before
    // each request.
    rec.size = 64;
    EXPECT_EQ(info_ioctl_proc(&rec, area.data()), -ENOMEM);
    hostctl::heap_fail(0, 0);
    rec.size = 64;
    EXPECT_EQ(info_ioctl_proc(&rec, area.data()), 0);
}

}  // namespace
