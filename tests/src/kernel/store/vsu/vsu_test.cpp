// Virtual storage units on a device formatted sparse (so the largest unit is 2^42 sectors) on the
// model, the unit table set up as attach sets it up: create, list, lookups and delete; the
// descriptor sector and the public record byte for byte; refused creates leave every slot free;
// usage through the write and discard paths and rebuilt from the map; descriptors and an older
// table loaded at the next set-up.
#include <cstring>

#include "pps_fixture.h"
#include "devkit/info.h"
#include "store/io/atomic.h"
#include "store/io/discard.h"
#include "store/map/mdtree.h"
#include "store/map/rangeq.h"
#include "store/vsu/vsu.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// Assigned bases lie this far apart: the unit with handle n starts at n * kMax, so sector kMax +
// 100 is block 100 of the unit with handle 1.
constexpr u64 kMax = 1ull << 42;

// Creating, freeing and deleting units, and block I/O, run on a driver thread; lookups and the
// walk over the units are called straight from the test. An attach here is followed by init(),
// which sets up the unit table from the descriptors on the device.
class VsuTest : public PpsTest {
  protected:
    // A sparse format of `sectors`, attached, with the unit table set up.
    void attach_sparse(u64 sectors = 2048, bool atomic = false) {
        if (!board_) board_on();
        qtx_format_request r{};
        r.sector_size = kSector;
        r.capacity = sectors;
        r.quick = 1;
        r.sparse = QTX_FORMAT_SPARSE;
        r.atomic_writes = r.persistent_trim = r.fast_rescan = atomic ? 1 : 0;
        for (u8 i = 0; i < 16; i++) r.volume_id.b[i] = static_cast<u8>(0x50 + i);
        // The format goes on after its start call returns. Its end is seen by two signs together:
        // the client is detached again, and no more threads live than were counted here before the
        // start.
        const int threads = hostctl::live_threads();
        ASSERT_EQ(on_driver_thread([&] { return qtx_format_start(chan(), &r); }), 0);
        ASSERT_TRUE(qtxtest::until([&] {
            return client_state() == QTX_CLIENT_DETACHED && hostctl::live_threads() <= threads;
        }));
        // The start call's 0 says just that the format began; its own result is read here, once
        // the wait is over.
        ASSERT_EQ(chan()->client_result, 0);
        sectors_.clear();
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(init(), 0);
    }
    int init() {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_vsu_table_init(d); });
    }
    // Leaves the device attached but without a table, so that a test can lay out descriptors or an
    // older table by hand and run init() on them.
    int free_table() {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_vsu_table_free(d); });
    }
    // Byte i is n * 17 + i, cut to 8 bits: uuid(8) begins 88 89 8a. Different n give a different
    // first byte, and no n gives the all-zero id, which as a type marks a deleted slot.
    static qtx_uuid uuid(u8 n) {
        qtx_uuid u{};
        for (u8 i = 0; i < 16; i++) u.b[i] = static_cast<u8>(n * 17 + i);
        return u;
    }
    // With this base the create picks one itself; a test of a chosen base overwrites the field. A
    // length of 0 asks for the largest unit.
    static qtx_vsu_create_request request(u8 id, u64 length = 0, u64 min = 0, u64 max = 0) {
        qtx_vsu_create_request r{};
        r.id = uuid(id);
        r.type = qtx_vsu_type_2;
        r.length = length;
        r.min_reserved = min;
        r.max_allowed = max;
        r.base = ~0ull - (1ull << 50);
        return r;
    }
    // The request is a copy, so the base that the create writes into it reaches the caller through
    // `base` alone, and a test can pass the same request again after a refusal.
    int create(qtx_vsu_create_request r, qtx_vsu **out = nullptr, u64 *base = nullptr) {
        qtx_device *d = device();
        qtx_vsu *v = nullptr;
        const int rc = on_driver_thread([&] { return qtx_vsu_create(d, &r, 0, &v); });
        if (out) *out = v;
        if (base) *base = r.base;
        return rc;
    }
    std::vector<u8> sector(u64 lba) {
        dbuf b(kSector);
        qtx_device *d = device();
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, lba, 1, b.p); }), 0);
        return std::vector<u8>(b.p, b.p + kSector);
    }
    // A short vector replaces just the leading bytes of the sector and a longer one is cut at
    // kSector. An empty one writes the buffer as dbuf made it.
    void put_sector(u64 lba, const std::vector<u8> &bytes) {
        dbuf b(kSector);
        if (!bytes.empty()) std::memcpy(b.p, bytes.data(), std::min<size_t>(bytes.size(), kSector));
        qtx_device *d = device();
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_write_blocks(d, lba, 1, b.p); }), 0);
    }
    // The active units in base order: {handle, base}.
    std::vector<std::pair<u32, u64>> list() {
        // The walk goes by position, not by handle, and stops at the first nonzero code; an error
        // midway therefore shows as a list that is too short.
        std::vector<std::pair<u32, u64>> out;
        u64 cursor = 0;
        qtx_vsu *v = nullptr;
        for (int rc = qtx_vsu_first(device(), &cursor, &v); rc == 0; rc = qtx_vsu_next(device(), &cursor, &v))
            out.push_back({v->handle, v->base});
        return out;
    }
    u64 usage(u32 handle) {
        qtx_vsu *v = nullptr;
        EXPECT_EQ(qtx_vsu_lookup_by_id(device(), handle, &v), 0);
        // All ones stands for a failed lookup, so that it cannot pass for one of the small figures
        // the tests expect.
        u64 u = ~0ull;
        if (v) qtx_vsu_get_limits(v, &u, nullptr, nullptr);
        return u;
    }
    int discard(u64 first, u64 count) {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_discard_range(d, nullptr, first, count, 1); });
    }

    // memcpy lets a field sit at any offset without regard to alignment. The vector must already
    // reach past the field, since these helpers do not grow it.
    static void put32(std::vector<u8> &b, size_t at, u32 v) { std::memcpy(&b[at], &v, 4); }
    static void put64(std::vector<u8> &b, size_t at, u64 v) { std::memcpy(&b[at], &v, 8); }
    static void put_uuid(std::vector<u8> &b, size_t at, const qtx_uuid &u) { std::memcpy(&b[at], u.b, 16); }
    // A descriptor sector laid out field by field.
    static std::vector<u8> descriptor(const qtx_uuid &type, const qtx_uuid &id, u64 base, u64 length, u64 min, u64 max,
                                      u64 usage, u32 version = 2, u32 size = 144, u32 sector_size = kSector) {
        // Whatever is not set below stays zero: bytes 12-15, 20-63 and everything from 136 on.
        // Comparing a whole sector with this therefore also catches stray bytes between and after
        // the fields. The default version, size and sector size are those a create writes.
        std::vector<u8> b(kSector, 0);
        put32(b, 0, 0x75090C49);
        put32(b, 4, version);
        put32(b, 8, size);
        put32(b, 16, sector_size);
        put_uuid(b, 64, type);
        put_uuid(b, 80, id);
        put64(b, 96, base);
        put64(b, 104, length);
        put64(b, 112, min);
        put64(b, 120, max);
        put64(b, 128, usage);
        return b;
    }
};

TEST_F(VsuTest, CreateListLookUpAndDeleteWithExactDescriptors) {
    // Three units take slots 0, 1 and 2, and the middle one is deleted. The checks after that rest
    // on handle, slot and base staying tied, with the hole at 1 not filled again.
    attach_sparse();
    qtx_vsu *a = nullptr, *b = nullptr, *c = nullptr;
    u64 base = 0;
    hostctl::log_clear();
    ASSERT_EQ(create(request(1), &a, &base), 0);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(a->length, kMax) << "length 0 is the largest unit";
    ASSERT_EQ(create(request(2, 5000, 100, 9000), &b, &base), 0);
    EXPECT_EQ(base, kMax) << "the assigned base replaces the caller's";
    ASSERT_EQ(create(request(3, 64, 0, 0), &c, &base), 0);
    EXPECT_EQ(base, 2 * kMax);
    // Just the second unit asks for a reserve, so the sum 0 + 100 + 0 is its own figure; deleting
    // that unit has to bring it back to 0.
    EXPECT_EQ(device()->vsu->reserved_total, 100u);
    EXPECT_EQ(list(), (std::vector<std::pair<u32, u64>>{{0, 0}, {1, kMax}, {2, 2 * kMax}}));

    // The descriptor and the public record, field by field.
    EXPECT_EQ(sector(QTX_VSU_DESC_BASE + 1), descriptor(qtx_vsu_type_2, uuid(2), kMax, 5000, 100, 9000, 0));
    // Eight bytes more than the record, filled with 0xEE, show whether the call writes past the
    // record's end when the caller's buffer is larger.
    u8 info[QTX_VSU_INFO_BYTES + 8];
    std::memset(info, 0xEE, sizeof info);
    EXPECT_EQ(qtx_vsu_get_info(b, info, QTX_VSU_INFO_BYTES - 1), -E2BIG);
    ASSERT_EQ(qtx_vsu_get_info(b, info, sizeof info), 0);
    // The first four bytes stay zero. Two ids of 16 bytes from offset 4 and the 4-byte sector size
    // at 36 bring the 64-bit fields to offset 40.
    std::vector<u8> want(QTX_VSU_INFO_BYTES, 0);
    put_uuid(want, 4, uuid(2));
    put_uuid(want, 20, qtx_vsu_type_2);
    put32(want, 36, kSector);
    put64(want, 40, kMax);
    put64(want, 48, 5000);
    put64(want, 56, 100);
    put64(want, 64, 9000);
    EXPECT_EQ(std::vector<u8>(info, info + QTX_VSU_INFO_BYTES), want);
    EXPECT_EQ(info[QTX_VSU_INFO_BYTES], 0xEE);
    EXPECT_EQ(qtx_vsu_get_state(b), 1u) << "the handle";

    qtx_vsu *found = nullptr;
    const qtx_uuid id3 = uuid(3), id9 = uuid(9);
    EXPECT_EQ(qtx_vsu_lookup_by_uuid(device(), &id3, &found), 0);
    EXPECT_EQ(found, c);
    EXPECT_EQ(qtx_vsu_lookup_by_uuid(device(), &id9, &found), -ENOENT);
    EXPECT_EQ(qtx_vsu_lookup_by_id(device(), 2, &found), 0);
    EXPECT_EQ(found, c);
    EXPECT_EQ(qtx_vsu_lookup_by_id(device(), 7, &found), -ENOENT);
    // A cursor inside a unit goes on from the next unit; all ones is the end.
    u64 cursor = 1;
    // Position 1 lies in the unit at 0, so the answer is the unit at kMax. The cursor is left at
    // that unit's end, kMax + 5000, not at its base, ready for the following call.
    ASSERT_EQ(qtx_vsu_next(device(), &cursor, &found), 0);
    EXPECT_EQ(found, b);
    EXPECT_EQ(cursor, kMax + 5000);
    cursor = ~0ull;
    EXPECT_EQ(qtx_vsu_next(device(), &cursor, &found), -ENOENT);

    // Delete: the descriptor keeps everything but its type; the unit leaves the lists.
    ASSERT_EQ(on_driver_thread([&] { return qtx_vsu_delete(b); }), 0);
    // The second delete gets the same pointer, so the unit's structure has to stay readable after
    // the first one for the refusal to work.
    EXPECT_EQ(on_driver_thread([&] { return qtx_vsu_delete(b); }), -ENOENT);
    EXPECT_EQ(sector(QTX_VSU_DESC_BASE + 1), descriptor(qtx_uuid{}, uuid(2), kMax, 5000, 100, 9000, 0));
    EXPECT_EQ(device()->vsu->reserved_total, 0u);
    EXPECT_EQ(list(), (std::vector<std::pair<u32, u64>>{{0, 0}, {2, 2 * kMax}}));
    EXPECT_EQ(qtx_vsu_lookup_by_id(device(), 1, &found), -ENOENT);

    // The next set-up loads the units left, through a detach and a power cut alike; the deleted
    // unit's slot stays taken by its descriptor.
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "detach" : "power cut");
        if (clean)
            ASSERT_EQ(detach(), 0);
        else
            power_cut();
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(list(), (std::vector<std::pair<u32, u64>>{{0, 0}, {2, 2 * kMax}}));
        // The pointers taken earlier belong to the table of the first set-up, so the unit is
        // looked up again by its id.
        EXPECT_EQ(qtx_vsu_lookup_by_uuid(device(), &id3, &found), 0);
        EXPECT_EQ(found->length, 64u);
    }
    // Slots 0 and 2 hold units and slot 1 still holds the deleted unit's descriptor, so the first
    // free slot is 3 and the base 3 * kMax.
    ASSERT_EQ(create(request(4, 10), nullptr, &base), 0);
    EXPECT_EQ(base, 3 * kMax);
    // The old descriptor in slot 1 still carries this id; the check for duplicates looks at active
    // units alone.
    EXPECT_EQ(create(request(2, 10)), 0) << "a deleted unit's id is free again";
}

TEST_F(VsuTest, RefusedCreatesLeaveEverySlotFree) {
    attach_sparse();
    ASSERT_EQ(create(request(1, 100)), 0);
    // The valid request that the rows start from; each row spoils one field. The unit already
    // there covers sectors 0-99.
    auto r = request(2, 10);
    // `line` is a log line that must appear exactly once, or null where the log is not checked.
    // Two of the bases: 100 starts right where the first unit ends and is refused although no
    // sector is shared; the one 3 below all ones wraps past the top of the 64-bit range with a
    // length of 10.
    struct row {
        const char *name;
        qtx_vsu_create_request req;
        int rc;
        const char *line;
    } rows[] = {
        {"flags", [&] { auto x = r; x.flags = 1; return x; }(), -QTX_VSU_EUNSUPPORTED, nullptr},
        {"a type that cannot be created", [&] { auto x = r; x.type = qtx_vsu_type_1; return x; }(), -EINVAL, nullptr},
        {"an unknown type", [&] { auto x = r; x.type = uuid(7); return x; }(), -EINVAL, nullptr},
        {"another sector size", [&] { auto x = r; x.sector_size = 4096; return x; }(), -EINVAL, nullptr},
        {"longer than the largest unit", [&] { auto x = r; x.length = kMax + 1; return x; }(), -EFBIG,
         "qtxqel0: Attempt to create device of size 4398046511105 which is larger than the max VSU size of "
         "4398046511104"},
        {"a base inside a unit", [&] { auto x = r; x.base = 50; return x; }(), -EINVAL, nullptr},
        {"a base that touches a unit", [&] { auto x = r; x.base = 100; return x; }(), -EINVAL, nullptr},
        {"a range that wraps", [&] { auto x = r; x.base = ~0ull - 3; return x; }(), -EINVAL, nullptr},
        {"a duplicate id", [&] { auto x = r; x.id = uuid(1); return x; }(), -EEXIST, "qtxqel0: Duplicate VSU ID"},
        {"more reserve than the device", [&] { auto x = r; x.min_reserved = (1ull << 48) + 1; return x; }(), -EFBIG,
         nullptr},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        hostctl::log_clear();
        EXPECT_EQ(create(row.req), row.rc);
        if (row.line) {
            EXPECT_EQ(log_matching(row.line).size(), 1u);
        }
    }
    // A create that fails once its slot is claimed gives the slot back.
    qtx_device *d = device();
    // In read-only mode the request still passes the checks that the rows above tried, and fails
    // later; the log line below shows that it had got as far as cleaning the unit's range.
    __atomic_store_n(&d->write_mode, QTX_WRITE_MODE_READ_ONLY, __ATOMIC_RELEASE);
    hostctl::log_clear();
    EXPECT_EQ(create(r), -EROFS);
    EXPECT_EQ(log_matching("qtxqel0: Failed to clean VSU region").size(), 1u);
    __atomic_store_n(&d->write_mode, QTX_WRITE_MODE_NORMAL, __ATOMIC_RELEASE);
    u64 slot = 0;
    // Slots are claimed in the map itself, so the map is asked for the first free one. Slot 0 has
    // the first unit; an answer above slot 1 would mean that the failed create had kept its claim.
    ASSERT_EQ(qtx_mdtree_find_unmapped(d->mdtree, &slot, QTX_VSU_DESC_BASE, QTX_VSU_SLOTS), 0);
    EXPECT_EQ(slot, QTX_VSU_DESC_BASE + 1);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(d->vsu->reserved_total, 0u);
    u64 base = 0;
    // The very same request now succeeds, so the failed attempt left neither its id nor its range
    // behind.
    ASSERT_EQ(create(r, nullptr, &base), 0);
    EXPECT_EQ(base, kMax);
    power_cut();
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(init(), 0) << "no slot is left claimed for the load to stumble on";
    EXPECT_EQ(list().size(), 2u);

    // Only 64 slots: once they are all mapped the next create finds none.
    for (u8 i = 3; i <= 64; i++) ASSERT_EQ(create(request(i, 8)), 0) << int(i);
    // Ids 1 and 2 were there already and the loop adds 3 to 64, which makes 62 more.
    EXPECT_EQ(list().size(), 64u);
    EXPECT_EQ(create(request(65, 8)), -ENOSPC);
    qtx_device *none = device();
    qtx_vsu_table *t = none->vsu;
    // The table is taken off the device by hand to reach the refusal for a device without one, and
    // put back right after so that it is not lost to the tear-down.
    none->vsu = nullptr;
    EXPECT_EQ(create(request(66, 8)), -ENXIO);
    none->vsu = t;
}

TEST_F(VsuTest, UsageFollowsTheWritesAndDiscardsOfEachUnit) {
    attach_sparse();
    ASSERT_EQ(create(request(1, 1000, 5)), 0);
    ASSERT_EQ(create(request(2, 1000, 100)), 0);
    // Maps sectors 10-19 of the unit at 0. The discard of 8-12 further down meets just 10, 11 and
    // 12 of them, which leaves 13-19.
    ASSERT_EQ(write(10, 10), 0);
    EXPECT_EQ(usage(0), 10u);
    ASSERT_EQ(write(12, 5, 2), 0);
    EXPECT_EQ(usage(0), 10u) << "an overwrite changes nothing";
    ASSERT_EQ(write(kMax + 100, 8), 0);
    EXPECT_EQ(usage(1), 8u);
    ASSERT_EQ(discard(8, 5), 0);
    EXPECT_EQ(usage(0), 7u) << "three of the five were mapped";
    // Nothing is mapped at 500-519, so neither unit's figure may move.
    ASSERT_EQ(discard(500, 20), 0);
    EXPECT_EQ(usage(0), 7u);
    EXPECT_EQ(usage(1), 8u);
    // Writes outside every unit count nowhere.
    ASSERT_EQ(write(1000, 4), 0);
    EXPECT_EQ(usage(0), 7u);

    qtx_device *d = device();
    EXPECT_EQ(qtx_vsu_reserve_met(d, 10), 1) << "7 of a reserve of 5";
    EXPECT_EQ(qtx_vsu_reserve_met(d, kMax), 0) << "8 of 100";
    EXPECT_EQ(qtx_vsu_reserve_met(d, 5000), 1) << "in no unit";
    // A range that leaves its unit changes nothing; the groomer's releases are counted apart.
    EXPECT_EQ(qtx_vsu_account_usage(d, 995, 10, 10, 0), -EINVAL);
    EXPECT_EQ(usage(0), 7u);
    // The last argument marks a release by the groomer: usage falls from 7 to 3, and the 4 are
    // added to the unit's released figure as well. Nothing is unmapped by this call.
    EXPECT_EQ(qtx_vsu_account_usage(d, 10, 4, -4, 1), 0);
    EXPECT_EQ(usage(0), 3u);
    qtx_vsu *v = nullptr;
    ASSERT_EQ(qtx_vsu_lookup_by_id(d, 0, &v), 0);
    u64 released = 0;
    EXPECT_EQ(qtx_vsu_get_groom_released(v, &released), 4u);
    EXPECT_EQ(released, 4u);
    // A range past the highest address a unit can have is not an error: it returns 0, unlike the
    // range above that starts inside a unit and leaves it.
    EXPECT_EQ(qtx_vsu_account_usage(d, QTX_VSU_LBA_MAX + 1, 1, 1, 0), 0);

    // The next set-up counts usage from the map, whatever the descriptors say. (A detach: the
    // trims of a format without trim notes do not outlive a power cut.)
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(init(), 0);
    // It is 7 again, not 3: the call with -4 changed the figure in memory alone, and sectors 13-19
    // are still in the map.
    EXPECT_EQ(usage(0), 7u);
    EXPECT_EQ(usage(1), 8u);
    // Deleting a unit and cleaning its range: its blocks go from the map.
    ASSERT_EQ(qtx_vsu_lookup_by_id(device(), 1, &v), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_vsu_clean_range(v); }), 0);
    EXPECT_EQ(usage(1), 0u);
}

TEST_F(VsuTest, TheLoadReadsEachKindOfDescriptor) {
    attach_sparse();
    // The rows need a device without a table, so that each init() reads what was just written to
    // the slots.
    ASSERT_EQ(free_table(), 0);
    const qtx_uuid type3 = qtx_vsu_type_3;
    // The position in `slots` is the slot number, and so the handle in `loaded`: where slot 0 is
    // skipped and slot 1 loads, the only handle is 1. `read_only` says whether the load turned the
    // device read-only, which goes with an incomplete or newer set of units and still returns 0.
    struct row {
        const char *name;
        std::vector<std::vector<u8>> slots;
        int rc;
        std::vector<u32> loaded;  // handles
        bool read_only;
        std::vector<std::string> lines;
    } rows[] = {
        {"every type loads",
         {descriptor(qtx_vsu_type_1, uuid(1), 0, 10, 0, 0, 0), descriptor(qtx_vsu_type_2, uuid(2), kMax, 10, 0, 0, 0),
          descriptor(type3, uuid(3), 2 * kMax, 10, 0, 0, 0)},
         0, {0, 1, 2}, false, {}},
        {"a newer version loads read-only",
         {descriptor(qtx_vsu_type_2, uuid(1), 0, 10, 0, 0, 0, 3)}, 0, {0}, true,
         {"qtxqel0: VSU descriptor too new (3) for this software.  Attaching read-only"}},
        {"a deleted slot is skipped", {descriptor(qtx_uuid{}, uuid(1), 0, 10, 0, 0, 0)}, 0, {}, false, {}},
        {"another sector size is skipped",
         {descriptor(qtx_vsu_type_2, uuid(1), 0, 10, 0, 0, 0, 2, 144, 4096),
          descriptor(qtx_vsu_type_2, uuid(2), kMax, 10, 0, 0, 0)},
         0, {1}, true,
         {"qtxqel0: Differing VSU sector sizes not supported yet.  VSU: 4096 device: 512",
          "qtxqel0: Not all VSUs may be available"}},
        {"a duplicate id is skipped",
         {descriptor(qtx_vsu_type_2, uuid(1), 0, 10, 0, 0, 0), descriptor(qtx_vsu_type_2, uuid(1), kMax, 10, 0, 0, 0)},
         0, {0}, true, {"qtxqel0: Duplicate VSU ids found", "qtxqel0: Not all VSUs may be available"}},
        {"a bad magic fails", {{0x01, 0x02, 0x03, 0x04}}, -EINVAL, {}, false,
         {"qtxqel0: Corrupt VSU descriptor block 0: invalid magic"}},
        {"a bad size fails", {descriptor(qtx_vsu_type_2, uuid(1), 0, 10, 0, 0, 0, 2, 100)}, -EINVAL, {}, false,
         {"qtxqel0: Corrupt VSU descriptor block 0: invalid size"}},
        {"an unknown type fails", {descriptor(uuid(8), uuid(1), 0, 10, 0, 0, 0)}, -EINVAL, {}, false,
         {"qtxqel0: Unknown VSU type 88898a8b-8c8d-8e8f-9091-929394959697 in descriptor at 72057593953370112"}},
    };
    qtx_device *d = device();
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Four slots are written for each row, more than any row fills, so that descriptors of the
        // row before do not stay behind.
        for (u32 s = 0; s < 4; s++) put_sector(QTX_VSU_DESC_BASE + s, s < r.slots.size() ? r.slots[s] : std::vector<u8>{});
        hostctl::log_clear();
        EXPECT_EQ(init(), r.rc);
        EXPECT_EQ((d->flags & QTX_DEV_FLAG_READ_ONLY) != 0, r.read_only);
        // The flag outlives the table; without this the next row would start with it set and its
        // own check would mean nothing.
        qtx_device_set_read_only(d, 0);
        EXPECT_TRUE(qtxtest::log_has_in_order(r.lines));
        if (r.rc) {
            EXPECT_EQ(d->vsu, nullptr) << "a failed load leaves no table";
            // There is no table to free after a failed load.
            continue;
        }
        std::vector<u32> handles;
        for (auto &[h, base] : list()) handles.push_back(h);
        EXPECT_EQ(handles, r.loaded);
        EXPECT_EQ(free_table(), 0);
    }
    qtx_device_set_read_only(d, 0);
}

TEST_F(VsuTest, AnOlderTableInTheParameterStoreBecomesDescriptors) {
    attach_sparse();
    ASSERT_EQ(free_table(), 0);
    qtx_device *d = device();
    u16 client = 0;
    // The older table lies in the parameter store under the client id that belongs to the units'
    // client, so that id is needed first to build its key.
    ASSERT_EQ(on_driver_thread([&] { return qtx_pps_alloc_client_id(d, qtx_vsu_pps_client.b, &client); }), 0);
    const qtx_pps_key k = key(client, 1, 1);
    // A header of 16 bytes, then entries of 56. Each pair gives an entry's state, where 1 is
    // active, and its type number. Entry i has the id uuid(i + 1), the length 100 + i, a reserve
    // of 7, a maximum of 900 and a usage of 3. The count is passed apart from the entries so that
    // a header can disagree with them.
    auto table = [&](u32 version, u32 count, std::vector<std::array<u32, 2>> entries) {
        std::vector<u8> v(16 + 56 * entries.size(), 0);
        if (v.size() < 72) v.resize(72);
        put32(v, 0, version);
        put32(v, 4, count);
        for (size_t i = 0; i < entries.size(); i++) {
            const size_t at = 16 + 56 * i;
            put32(v, at, entries[i][0]);
            put32(v, at + 4, entries[i][1]);
            put_uuid(v, at + 8, uuid(static_cast<u8>(i + 1)));
            put64(v, at + 24, 100 + i);
            put64(v, at + 32, 7);
            put64(v, at + 40, 900);
            put64(v, at + 48, 3);
        }
        return v;
    };
    // Refused tables stay where they are.
    struct bad {
        std::vector<u8> v;
        const char *line;
    } bads[] = {
        {table(4, 1, {{1, 2}}), "qtxqel0: Invalid PPS VSU table header"},
        {table(3, 65, {{1, 2}}), "qtxqel0: Invalid PPS VSU table header"},
        {table(3, 3, {{1, 2}}), "qtxqel0: Invalid PPS VSU table header"},
        {table(3, 1, {{1, 9}}), "qtxqel0: Unknown VSU type 9"},
    };
    for (auto &b : bads) {
        SCOPED_TRACE(b.line);
        ASSERT_EQ(set(k, b.v), 0);
        hostctl::log_clear();
        EXPECT_EQ(init(), -EINVAL);
        EXPECT_EQ(log_matching(b.line).size(), 1u);
        // The refused value must still be in the store: it is removed only once its units have
        // become descriptors.
        EXPECT_TRUE(get(k).has_value());
    }
    // Entries 0 and 2 are active and entry 1 is not. An entry keeps its position as its slot, so
    // the last one gets handle 2 and base 2 * kMax, with a hole at 1.
    ASSERT_EQ(set(k, table(3, 3, {{1, 2}, {2, 1}, {1, 1}})), 0);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(list(), (std::vector<std::pair<u32, u64>>{{0, 0}, {2, 2 * kMax}}));
    // Entry 2 field by field: id uuid(3), length 100 + 2, and the usage of 3 carried over as it
    // stood.
    EXPECT_EQ(sector(QTX_VSU_DESC_BASE + 2), descriptor(qtx_vsu_type_1, uuid(3), 2 * kMax, 102, 7, 900, 3));
    EXPECT_EQ(sector(QTX_VSU_DESC_BASE + 1), std::vector<u8>(kSector, 0)) << "an inactive entry is left out";
    int rc = 0;
    EXPECT_EQ(get(k, &rc), std::nullopt);
    EXPECT_EQ(rc, -ENOENT) << "the older table is gone from the store";
    // The entry said 3, but no sector of the unit was ever written.
    EXPECT_EQ(usage(0), 0u) << "usage comes from the map";
}

// Atomic batches count like plain writes and trims; the usage rebuilt from the map after a detach
// agrees.
TEST_F(VsuTest, AtomicBatchesAccountTheirWritesAndTrims) {
    attach_sparse(2048, true);
    ASSERT_EQ(create(request(1, 1000)), 0);
    ASSERT_EQ(write(10, 10), 0);
    dbuf data(8 * kSector);
    // Each vector gives a buffer address, a length in bytes, the operation and the first sector.
    // The write covers 100-107. The trim needs no buffer and covers 8-11, of which only 10 and 11
    // were mapped.
    const std::vector<qtx_atomic_vec> batch = {
        qtx_atomic_vec{reinterpret_cast<u64>(data.p), 8 * kSector, QTX_ATOMIC_VEC_WRITE, 100},
        qtx_atomic_vec{0, 4 * kSector, QTX_ATOMIC_VEC_TRIM, 8},
    };
    qtx_device *d = device();
    u64 bytes = 0;
    ASSERT_EQ(on_driver_thread([&] { return qtx_atomic_write(d, batch.data(), 2, &bytes, 0); }), 0);
    EXPECT_EQ(usage(0), 10u + 8 - 2) << "eight written, two of the four trimmed were mapped";
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(init(), 0);
    // The same 10 + 8 - 2, this time counted from the map, so the running figure and the map
    // agree.
    EXPECT_EQ(usage(0), 16u);
}

// The children of an info directory by name.
std::map<std::string, kqtx_info_node *> children(kqtx_info_node *dir) {
    std::map<std::string, kqtx_info_node *> out;
    // The list is a ring whose head sits in the directory itself and is no node, so the walk ends
    // on coming back to the head.
    for (host_list *l = dir->u.children.next; l != &dir->u.children; l = l->next) {
        // The link is a member inside the node; taking its offset away gives the node's own
        // address.
        auto *n = reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, sibling));
        out[kqtx_info_node_get_name(n)] = n;
    }
    return out;
}

TEST_F(VsuTest, InfoNodesShowEachActiveUnitsFigures) {
    attach_sparse();
    ASSERT_EQ(create(request(1, 1000, 5, 900)), 0);
    ASSERT_EQ(create(request(2, 10)), 0);
    // This unit is deleted before the directory is made, so the set-up of the directory has to
    // pass over it.
    qtx_vsu *gone = nullptr;
    ASSERT_EQ(qtx_vsu_lookup_by_id(device(), 1, &gone), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_vsu_delete(gone); }), 0);
    kqtx_info_node *root = nullptr;
    ASSERT_EQ(kqtx_info_create_dir(nullptr, "qtxqel0", &root), 0);
    qtx_device *d = device();
    ASSERT_EQ(qtx_vsu_info_create(d, root), 0);
    auto top = children(root);
    ASSERT_EQ(top.count("VSU"), 1u);
    // Each unit's directory is named by the text form of its id, not by its handle.
    char name1[QTX_UUID_TEXT_LEN], name3[QTX_UUID_TEXT_LEN];
    const qtx_uuid id1 = uuid(1), id3 = uuid(3);
    qtx_uuid_unparse(&id1, name1);
    qtx_uuid_unparse(&id3, name3);
    EXPECT_EQ(children(top["VSU"]).size(), 1u) << "the deleted unit has none";
    // A unit created while the directory is there gets its nodes at once.
    ASSERT_EQ(create(request(3, 64)), 0);
    // The earlier map was a copy of the names at that moment, so the children are read again to
    // see the new unit.
    auto units = children(top["VSU"]);
    ASSERT_EQ(units.size(), 2u);
    ASSERT_EQ(units.count(name1), 1u);
    ASSERT_EQ(units.count(name3), 1u);
    // Written after the nodes were made: phys_usage must show 4, so the node has to follow the
    // unit's figure and not keep the value from its creation.
    ASSERT_EQ(write(20, 4), 0);
    auto nodes = children(units[name1]);
    struct row {
        const char *name;
        u64 value;
    } rows[] = {{"phys_usage", 4}, {"logical-base", 0}, {"logical-len", 1000}, {"phys_min_reserved_sectors", 5},
                {"phys_max_allowed_sectors", 900}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(nodes.count(r.name), 1u);
        kqtx_info_node *n = nodes[r.name];
        EXPECT_EQ(kqtx_info_node_get_type(n), (u32)KQTX_INFO_U64);
        EXPECT_EQ(kqtx_info_node_get_mode(n), 0444u);
        // These nodes point straight at a 64-bit value, which is read here without a callback,
        // unlike the handle node below.
        EXPECT_EQ(*static_cast<u64 *>(kqtx_info_node_get_data(n)), r.value);
    }
    kqtx_info_node *h = children(units[name3])["handle"];
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kqtx_info_node_get_mode(h), 0444u);
    // Starts at a value that is not the handle, so a get that fills nothing in is noticed. The
    // answer is 2 because the deleted unit still holds slot 1.
    u32 handle = 99;
    kqtx_info_buf get{0, sizeof handle, &handle};
    EXPECT_EQ(h->u.value(h->data, KQTX_INFO_CMD_GET, &get, nullptr, 0), 0);
    EXPECT_EQ(handle, 2u);
    // A set passes its buffer as the fourth argument where a get uses the third. The handle cannot
    // be changed.
    EXPECT_EQ(h->u.value(h->data, KQTX_INFO_CMD_SET, nullptr, &get, 0), -EACCES);
    // The table takes its directory with it.
    ASSERT_EQ(free_table(), 0);
    EXPECT_TRUE(children(root).empty());
    kqtx_info_remove_node(&root);
}

// The mapped-runs query names a unit by handle and answers in the unit's own blocks.
TEST_F(VsuTest, MappedRunsOfAUnitComeInItsOwnBlocks) {
    attach_sparse();
    ASSERT_EQ(create(request(1, 1000)), 0);
    ASSERT_EQ(create(request(2, 1000)), 0);
    ASSERT_EQ(write(20, 4), 0);
    ASSERT_EQ(write(kMax + 3, 5), 0);
    ASSERT_EQ(write(kMax + 10, 2), 0);
    // For handle 1 the sectors from kMax + 3 on come back as block 3. For a handle without a unit
    // the query covers device sectors 0-99, where only 20-23 are mapped.
    struct row {
        u32 handle;
        std::vector<std::pair<u64, u64>> runs;
    } rows[] = {
        {1, {{3, 5}, {10, 2}}},
        {0, {{20, 4}}},
        // No such unit: device blocks.
        {7, {{20, 4}}},
        {QTX_VSU_HANDLE_NONE, {{20, 4}}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.handle);
        // The runs follow the request in the same memory, so room for four is added, the number
        // given as `capacity` below. The vector also zeroes the fields that are not set here.
        std::vector<u8> mem(sizeof(qtx_range_map_request) + 4 * sizeof(qtx_range_run));
        auto *q = reinterpret_cast<qtx_range_map_request *>(mem.data());
        q->first = 0;
        q->count = 100;
        q->capacity = 4;
        q->vsu_handle = r.handle;
        ASSERT_EQ(qtx_vsu_map_range(device(), q), 0);
        std::vector<std::pair<u64, u64>> got;
        for (u32 i = 0; i < q->result_count; i++) got.push_back({q->runs[i].first, q->runs[i].count});
        EXPECT_EQ(got, r.runs);
    }
}

}  // namespace
