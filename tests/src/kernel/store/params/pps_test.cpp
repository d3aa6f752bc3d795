// The parameter store of a device on the model: the store an attach creates and finds again, the
// two copies taking turns, inline and out-of-line values through reloads, refused keys and sizes,
// failed saves that leave the dictionary as the flash has it, copies that must not be believed,
// the client table and the key walks.
#include <algorithm>
#include <map>

#include "pps_fixture.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// Follows the sequence numbers from the first attach on. The next number in the device's store
// runs one ahead of the number in the tags of the copy last written: 2 on flash gives 3 in memory,
// and after three saves 5 on flash gives 6.
TEST_F(PpsTest, AnAttachCreatesTheStoreAndTheNextFindsItInTheCopyLastWritten) {
    // The log is cleared before the attach, so the messages matched below can come from this
    // attach alone.
    hostctl::log_clear();
    attach_fresh();
    EXPECT_TRUE(qtxtest::log_has_in_order({"qtxqel0: No PPS found. Creating new.",
                                           "qtxqel0 Persistent parameter store created."}));
    u32 info[5] = {};
    ASSERT_EQ(on_driver_thread([&] { return qtx_pps_get_info(device(), info); }), 0);
    const u32 want[5] = {0x100000, kSector, 4, 0, 18};
    for (int i = 0; i < 5; i++) EXPECT_EQ(info[i], want[i]) << i;
    // Format wrote copy 0 with sequence 2.
    EXPECT_EQ(pps()->current, 0u);
    EXPECT_EQ(pps()->sequence, 3u);
    // Copy 0 starts at the base and takes 32 sectors. The two copies therefore use 64, the figure
    // the free-sector checks in the other tests subtract.
    EXPECT_EQ(pps()->copy[1], QTX_PPS_BASE + 32);
    EXPECT_EQ(copy_tags(0).start, 2u);
    EXPECT_EQ(copy_tags(0).end, 2u);

    // Saves alternate: copy 1 with 3, copy 0 with 4.
    ASSERT_EQ(set(key(6, 1, 1), bytes(4, 1)), 0);
    EXPECT_EQ(pps()->current, 1u);
    ASSERT_EQ(set(key(6, 1, 2), bytes(4, 2)), 0);
    EXPECT_EQ(pps()->current, 0u);
    EXPECT_EQ(copy_tags(1).start, 3u);
    EXPECT_EQ(copy_tags(0).start, 4u);
    // The third save goes to copy 1 again with sequence 5, against 4 in copy 0, so copy 1 is the
    // one both attaches below must choose.
    ASSERT_EQ(set(key(6, 1, 3), bytes(4, 3)), 0);

    // The higher sequence wins, through a clean detach and through a power cut.
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean detach" : "power cut");
        hostctl::log_clear();
        if (clean)
            ASSERT_EQ(detach(), 0);
        else
            power_cut();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(log_matching("qtxqel0: Found valid PPS in copy 1.").size(), 1u);
        EXPECT_TRUE(log_matching("Creating new").empty());
        // The first attach and detach must not save anything themselves: a save would move the
        // sequence past 6 and turn to copy 0 before the second round.
        EXPECT_EQ(pps()->sequence, 6u);
        for (u16 i = 1; i <= 3; i++) EXPECT_EQ(get(key(6, 1, i)), bytes(4, static_cast<u8>(i))) << i;
    }
}

// Sets one value per row and keeps its own sum of the sectors taken, then compares that with the
// free count through a power cut, deletes, replacements and a reload. An inline value costs no
// sector; a longer one costs its length divided by 512, rounded up.
TEST_F(PpsTest, ValuesStayInlineUpToEighteenBytesAndTakeWholeSectorsBeyond) {
    attach_fresh();
    const u64 free0 = pps()->free_total;
    EXPECT_EQ(free0, QTX_PPS_REGION_SECTORS - 64);
    struct row {
        // The lengths sit on both sides of each limit: 18 and 19 around the inline limit, 512 and
        // 513 around one sector. 5000 bytes need 10 sectors, as 9 hold 4608. The rows add up to 17
        // sectors.
        u32 length;
        u64 sectors;
    } rows[] = {{1, 0}, {18, 0}, {19, 1}, {511, 1}, {512, 1}, {513, 2}, {1024, 2}, {5000, 10}};
    u64 taken = 0;
    u16 item = 1;
    for (auto &r : rows) {
        SCOPED_TRACE(r.length);
        ASSERT_EQ(set(key(7, 2, item), bytes(r.length, static_cast<u8>(item))), 0);
        taken += r.sectors;
        EXPECT_EQ(pps()->free_total, free0 - taken);
        // Starts at a value that is neither expected type, so a lookup that leaves it unset fails
        // the check below.
        u8 type = 0xFF;
        u32 vb = 0;
        ASSERT_EQ(qtx_dict_get(pps()->dict, QTX_PPS_KEY(7, 2, item), &type, nullptr, 0, &vb), 0);
        EXPECT_EQ(type, r.sectors ? QTX_PPS_TYPE_LARGE : QTX_PPS_TYPE_SMALL);
        // The dictionary gives the length of the value itself even when the bytes lie out of line,
        // and it does so without a buffer.
        EXPECT_EQ(vb, r.length);
        item++;
    }
    power_cut();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(pps()->free_total, free0 - taken) << "the reload takes the same sectors";
    item = 1;
    for (auto &r : rows) {
        // The pattern from bytes() adds i >> 9 because 13 * 512 is a multiple of 256: without it
        // all sectors of a value would look alike, and sectors read in the wrong order would go
        // unnoticed.
        EXPECT_EQ(get(key(7, 2, item)), bytes(r.length, static_cast<u8>(item))) << r.length;
        item++;
    }
    // A value of one sector frees that sector when it goes, after the reload as before it.
    ASSERT_EQ(del(key(7, 2, 5)), 0);
    EXPECT_EQ(pps()->free_total, free0 - taken + 1);
    // Large replaced by small, small by large, large by larger: only the old sectors come back.
    ASSERT_EQ(set(key(7, 2, 8), bytes(3, 9)), 0);
    // Item 8 was the 5000-byte value. Its 10 sectors come back and the 3 bytes go inline, so with
    // the sector of item 5 the total returned is 11.
    EXPECT_EQ(pps()->free_total, free0 - taken + 11);
    ASSERT_EQ(set(key(7, 2, 1), bytes(700, 9)), 0);
    ASSERT_EQ(set(key(7, 2, 4), bytes(2000, 9)), 0);
    // Item 1 goes from inline to 700 bytes and takes 2 sectors. Item 4 goes from 511 to 2000
    // bytes, taking 4 and giving back 1. Of the 17 sectors, 11 are then in use.
    EXPECT_EQ(pps()->free_total, free0 - taken + 11 - 2 - 4 + 1);
    EXPECT_EQ(get(key(7, 2, 4)), bytes(2000, 9));
    // Item 5 is already gone, so the loop also expects that deleting a missing key succeeds.
    for (u16 i = 1; i <= 8; i++) ASSERT_EQ(del(key(7, 2, i)), 0);
    EXPECT_EQ(pps()->free_total, free0);
    int rc = 0;
    EXPECT_EQ(get(key(7, 2, 4), &rc), std::nullopt);
    EXPECT_EQ(rc, -ENOENT);
    ASSERT_EQ(reload(), 0);
    // A load works out the free sectors again from the entries it finds, so this shows that the
    // saved image no longer refers to any value sector.
    EXPECT_EQ(pps()->free_total, free0);
    EXPECT_EQ(pps()->dict->count, 4u) << "only the store's own items are left";
}

// Client keys have classes 6 to 65530. The list below tries both neighbours, 5 and 65531, as well
// as the reserved items, and expects set, get and delete to refuse them alike.
TEST_F(PpsTest, KeysOutsideTheClientClassesAndBadSizesAreRefused) {
    attach_fresh();
    const u64 copy1 = pps()->copy[1];
    const std::vector<u8> v = bytes(8, 5);
    // The store's own items (the copy-1 address among them), the client table and the end tag.
    for (auto k : {key(1, 1, 2), key(1, 1, 1), key(1, 2, 6), key(0, 0, 0), key(5, 1, 1), key(65531, 0, 1),
                   key(0xFFFF, 0xFFFF, 0xFFFF)}) {
        SCOPED_TRACE(k.cls);
        EXPECT_EQ(set(k, v), -EINVAL);
        int rc = 0;
        EXPECT_EQ(get(k, &rc), std::nullopt);
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_EQ(del(k), -EINVAL);
    }
    EXPECT_EQ(pps()->copy[1], copy1);
    // The address in memory could be right while the saved one is not, so the store is loaded from
    // the flash and checked again, then the dictionary item behind it.
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(pps()->copy[1], copy1);
    u64 stored = 0;
    ASSERT_EQ(qtx_dict_get(pps()->dict, QTX_PPS_COPY1_ITEM, nullptr, &stored, 8, nullptr), 0);
    EXPECT_EQ(stored, copy1);

    qtx_device *d = device();
    const qtx_pps_key k = key(6, 0, 1);
    // The helper passes a real buffer with length 0, so it is the length that is refused here. The
    // next call has a length but no buffer.
    EXPECT_EQ(set(k, {}), -EINVAL);
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_set_value(d, &k, nullptr, 4); }), -EINVAL);
    ASSERT_EQ(set(k, bytes(600, 1)), 0);
    // One byte too short for the 600-byte value.
    dbuf small(599);
    u32 vb = 0;
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_get_value(d, &k, small.p, 599, &vb); }), -EFBIG);
    EXPECT_EQ(vb, 600u) << "the size is given with the refusal";
    // A value longer than the writes a value may take.
    const u32 huge = (QTX_PPS_MAX_VALUE_SECTORS + 1) * kSector;
    dbuf big(huge);
    hostctl::log_clear();
    const u64 free = pps()->free_total;
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_set_value(d, &k, big.p, huge); }), -EINVAL);
    EXPECT_EQ(log_matching("qtxqel0 Attempt to write 2049 sectors to the PPS. Max is 2048 sectors.").size(), 1u);
    EXPECT_EQ(pps()->free_total, free) << "the sectors it took are back";
    // The refused write was aimed at a key that already had a value, and the old value must still
    // be readable.
    EXPECT_EQ(get(k), bytes(600, 1));
}

// Records sequence, copy, free sectors and entry count, makes the device read-only so that each
// kind of change fails at its save, and expects all four figures back. A change that stayed in
// memory would show up as a value the flash does not have.
TEST_F(PpsTest, AFailedSaveLeavesTheStoreAsTheFlashHasIt) {
    attach_fresh();
    ASSERT_EQ(set(key(6, 1, 1), bytes(4, 1)), 0);
    ASSERT_EQ(set(key(6, 1, 2), bytes(900, 2)), 0);
    const u64 seq = pps()->sequence, free = pps()->free_total;
    const u32 current = pps()->current, count = pps()->dict->count;
    qtx_device *d = device();
    __atomic_store_n(&d->write_mode, QTX_WRITE_MODE_READ_ONLY, __ATOMIC_RELEASE);
    EXPECT_EQ(set(key(6, 1, 1), bytes(4, 7)), -EROFS) << "replacing";
    EXPECT_EQ(set(key(6, 1, 3), bytes(4, 7)), -EROFS) << "adding";
    // Needs a new sector for 30 bytes while the old value holds two. After the failure the new one
    // must be free again and the old two still taken.
    EXPECT_EQ(set(key(6, 1, 2), bytes(30, 7)), -EROFS) << "replacing out of line";
    EXPECT_EQ(del(key(6, 1, 2)), -EROFS);
    u16 id = 0;
    const u8 uuid[16] = {1, 2, 3};
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_alloc_client_id(d, uuid, &id); }), -EROFS);
    EXPECT_EQ(pps()->sequence, seq);
    EXPECT_EQ(pps()->current, current);
    EXPECT_EQ(pps()->free_total, free);
    EXPECT_EQ(pps()->dict->count, count);
    EXPECT_EQ(get(key(6, 1, 1)), bytes(4, 1));
    EXPECT_EQ(get(key(6, 1, 2)), bytes(900, 2));
    EXPECT_EQ(get(key(6, 1, 3)), std::nullopt);
    // Lookups still work on a read-only device, so the missing client means its entry was taken
    // out again, not that the call was refused.
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_find_client(d, uuid, &id); }), -ENOENT);
    __atomic_store_n(&d->write_mode, QTX_WRITE_MODE_NORMAL, __ATOMIC_RELEASE);
    ASSERT_EQ(set(key(6, 1, 3), bytes(4, 3)), 0);
    // The five refused changes used up no sequence number, so the next good save takes the one
    // that was due.
    EXPECT_EQ(pps()->sequence, seq + 1);
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(get(key(6, 1, 2)), bytes(900, 2));
    EXPECT_EQ(get(key(6, 1, 3)), bytes(4, 3));
}

// Copies edited on the flash: the load believes only a copy whose tags agree and whose figures
// stay inside the area.
TEST_F(PpsTest, TheLoadBelievesOnlyWholeCopiesWithSaneFigures) {
    attach_fresh();
    // The 40th of these saves is the last in the older copy, so both copies hold items 1 to 40.
    for (u16 i = 1; i <= 40; i++) ASSERT_EQ(set(key(9, 1, i), bytes(8, static_cast<u8>(i))), 0);
    ASSERT_EQ(set(key(9, 2, 1), bytes(8, 99)), 0);  // the newer copy alone holds it
    const u32 newer = pps()->current, older = newer ^ 1;
    qtx_device *d = device();
    // The image is three sectors: header and 44 entries.
    ASSERT_EQ(pps()->dict->count, 45u);
    struct edit {
        const char *name;
        u32 copy;
        u32 sector;     // of the image
        u32 slot;       // 32-byte slot within the sector
        // An entry's value starts at offset 14. In the two tags the magic is there and the
        // sequence follows eight bytes later, at 22.
        u32 offset;     // within the slot
        u64 value;
        int width;
        bool newer_used;
    } edits[] = {
        {"the end tag one save older", newer, 2, 13, 22, 0, 8, false},
        {"the end tag's magic", newer, 2, 13, 14, 0, 8, false},
        {"an entry count no copy can hold", newer, 0, 3, 14, 100000, 4, false},
        {"an entry count past the dictionary's cap", newer, 0, 3, 14, 4097, 4, false},
        {"the header's version", newer, 0, 0, 0, 7, 4, false},
        {"the start tag's sequence", newer, 0, 1, 22, 1000, 8, false},
        {"an entry of the older copy", older, 1, 2, 14, 12345, 8, true},
    };
    for (auto &e : edits) {
        SCOPED_TRACE(e.name);
        const u64 at = pps()->copy[e.copy] + e.sector;
        dbuf s(kSector), keep(kSector);
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, at, 1, s.p); }), 0);
        std::memcpy(keep.p, s.p, kSector);
        u8 *p = s.p + e.slot * 32 + e.offset;
        // A value of 0 in the table is not written as such: at offset 22 it lowers the stored
        // sequence by one, elsewhere it flips the bits of one byte. Other values are written in
        // the given width.
        if (e.value == 0 && e.width == 8 && e.offset == 22) {
            u64 seq = 0;
            std::memcpy(&seq, p, 8);
            seq--;
            std::memcpy(p, &seq, 8);
        } else if (e.value == 0) {
            p[0] ^= 0xFF;
        } else {
            std::memcpy(p, &e.value, e.width);
        }
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_write_blocks(d, at, 1, s.p); }), 0);
        hostctl::log_clear();
        ASSERT_EQ(reload(), 0);
        const u32 chosen = e.newer_used ? newer : older;
        EXPECT_EQ(log_matching("Found valid PPS in copy " + std::to_string(chosen)).size(), 1u);
        // The key saved last tells the copies apart by content, so the choice is checked by more
        // than the log line.
        EXPECT_EQ(get(key(9, 2, 1)).has_value(), e.newer_used);
        EXPECT_EQ(get(key(9, 1, 40)), bytes(8, 40));
        // Puts the sector back, so that the next edit starts from two whole copies and is the only
        // damage the load meets.
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_write_blocks(d, at, 1, keep.p); }), 0);
    }
    // With neither copy whole the store starts again, empty.
    for (u32 c = 0; c < 2; c++) {
        // Clearing the first sector removes the header and the start tag, which is enough to make
        // a copy unusable.
        dbuf zero(kSector);
        const u64 at = pps()->copy[c];
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_write_blocks(d, at, 1, zero.p); }), 0);
    }
    hostctl::log_clear();
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(log_matching("No PPS found. Creating new.").size(), 1u);
    EXPECT_EQ(pps()->dict->count, 4u);
}

TEST_F(PpsTest, FormatTakesItsCopySizeAndRefusesABusyOrMissingStore) {
    attach_fresh();
    ASSERT_EQ(set(key(6, 1, 1), bytes(100, 1)), 0);
    qtx_device *d = device();
    // 65536 bytes are 128 sectors. One more sector per copy makes 129, so copy 1 starts 129 past
    // the base and the two together take 258.
    const qtx_pps_format_request big{{0, 0}, 65536, 0};
    EXPECT_EQ(on_driver_thread([&] {
                  // The lock is held by the same thread that calls format, so format has to give
                  // up with -EAGAIN; waiting for the lock would hang here.
                  nexora_mutex_lock(&d->pps_lock);
                  const int rc = qtx_pps_format(d, &big);
                  nexora_mutex_unlock(&d->pps_lock);
                  return rc;
              }),
              -EAGAIN);
    hostctl::log_clear();
    ASSERT_EQ(on_driver_thread([&] { return qtx_pps_format(d, &big); }), 0);
    EXPECT_EQ(log_matching("qtxqel0 Persistent parameter store created.").size(), 1u);
    EXPECT_EQ(pps()->copy[1], QTX_PPS_BASE + 1 + 128);
    EXPECT_EQ(pps()->free_total, QTX_PPS_REGION_SECTORS - 2 * 129);
    EXPECT_EQ(get(key(6, 1, 1)), std::nullopt) << "a format empties the store";
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(pps()->copy[1], QTX_PPS_BASE + 129) << "the copy-1 address comes back from copy 0";
    const qtx_pps_format_request too_big{{0, 0}, 0x20000u * kSector, 0};
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_format(d, &too_big); }), -EINVAL);

    // A device without a parameter area keeps an unstarted store.
    ASSERT_EQ(on_driver_thread([&] {
                  // The old store has to go first, because a load refuses a device that already
                  // has one, as checked further down.
                  qtx_pps_destroy(d);
                  d->pps_sectors = 0;
                  return qtx_pps_load(d);
              }),
              0);
    EXPECT_FALSE(qtx_pps_is_started(d));
    u32 info[5];
    // An unstarted store answers with different codes: -ENXIO from info and format, -EEXIST from
    // get and set. Once the store is destroyed, format returns -EINVAL instead.
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_get_info(d, info); }), -ENXIO);
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_format(d, nullptr); }), -ENXIO);
    int rc = 0;
    EXPECT_EQ(get(key(6, 1, 1), &rc), std::nullopt);
    EXPECT_EQ(rc, -EEXIST);
    EXPECT_EQ(set(key(6, 1, 1), bytes(4, 1)), -EEXIST);
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_load(d); }), -EINVAL) << "already loaded";
    on_driver_thread([&] {
        qtx_pps_destroy(d);
        return 0;
    });
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_format(d, nullptr); }), -EINVAL);
}

TEST_F(PpsTest, ClientIdsAreHandedOutOncePerUuidAndKept) {
    attach_fresh();
    qtx_device *d = device();
    auto uuid = [](u8 n) {
        std::vector<u8> u(16, 0);
        u[0] = n;
        // The ids differ in the first and the last byte.
        u[15] = static_cast<u8>(~n);
        return u;
    };
    // Puts the id or the negative error into one int. Ids end at 65530, so the two cannot be
    // confused. The device pointer is captured by reference, so the helper follows the new value
    // assigned after the attach.
    auto alloc = [&](const std::vector<u8> &u) {
        u16 id = 0;
        const int rc = on_driver_thread([&] { return qtx_pps_alloc_client_id(d, u.data(), &id); });
        return rc ? rc : id;
    };
    EXPECT_EQ(alloc(uuid(1)), 6);
    EXPECT_EQ(alloc(uuid(2)), 7);
    EXPECT_EQ(alloc(uuid(1)), 6) << "an existing client keeps its id";
    power_cut();
    ASSERT_EQ(attach(), 0);
    d = device();
    u16 id = 0;
    auto u2 = uuid(2);
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_find_client(d, u2.data(), &id); }), 0);
    EXPECT_EQ(id, 7);
    u8 got[16] = {};
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_client_get(d, 6, got); }), 0);
    EXPECT_EQ(std::vector<u8>(got, got + 16), uuid(1));
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_client_get(d, 8, got); }), -ENOENT);
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_client_delete(d, 7); }), 0);
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_find_client(d, u2.data(), &id); }), -ENOENT);
    // With 7 deleted the highest id left is 6, so 7 is handed out again, to another client.
    EXPECT_EQ(alloc(uuid(3)), 7) << "the highest id + 1";
    // The last id a client may have is 65530.
    const auto last = uuid(9);
    // Written straight into the dictionary, since the set call refuses class 1. With 65530 taken
    // the next id would be 65531, so allocation fails although lower ids are free.
    ASSERT_EQ(qtx_dict_set(pps()->dict, QTX_PPS_KEY(1, 2, 65530), QTX_PPS_TYPE_UUID, last.data(), 16, 16), 0);
    hostctl::log_clear();
    EXPECT_EQ(alloc(uuid(4)), -EMFILE);
    EXPECT_EQ(log_matching("PPS: Out of client-id handles.").size(), 1u);
    // A uuid already in the table gets its id even when no new one can be given.
    EXPECT_EQ(alloc(last), 65530);
}

TEST_F(PpsTest, KeyWalksVisitOnlyTheClientClasses) {
    attach_fresh();
    const qtx_pps_key keys[] = {key(6, 1, 1), key(6, 1, 2), key(6, 3, 0), key(8, 1, 5), key(65530, 2, 2)};
    // Each value is one byte longer than its item number, so a walk's reported size can be checked
    // from the key alone. The extra byte also keeps item 0 from being an empty value, which would
    // be refused.
    for (auto &k : keys) ASSERT_EQ(set(k, bytes(k.item + 1u, 1)), 0);
    u16 id = 0;
    const u8 uuid[16] = {5};
    // Adds an entry of class 1 to the dictionary, which the walks below must pass over.
    ASSERT_EQ(on_driver_thread([&] { return qtx_pps_alloc_client_id(device(), uuid, &id); }), 0);
    qtx_device *d = device();
    using walk_fn = int (*)(qtx_device *, qtx_pps_walk_record *);
    // Every key a walk visits, starting with `first` and going on from the record's cursor.
    auto visit = [&](walk_fn first, qtx_pps_walk_record rec) {
        std::vector<std::array<u16, 3>> seen;
        int rc = on_driver_thread([&] { return first(d, &rec); });
        while (rc == 0) {
            seen.push_back({rec.cls, rec.sub, rec.item});
            EXPECT_EQ(rec.valbytes, rec.item + 1u);
            // Only the operation is changed between steps, because the record carries the cursor.
            // Walks begun by either function go on through the registration call.
            rec.op = 9;
            rc = on_driver_thread([&] { return qtx_pps_register_client(d, &rec); });
        }
        EXPECT_EQ(rc, -ENOENT);
        return seen;
    };
    using K = std::vector<std::array<u16, 3>>;
    const K all = {{6, 1, 1}, {6, 1, 2}, {6, 3, 0}, {8, 1, 5}, {65530, 2, 2}};
    // A request takes its starting class and sub-key from the second and third numbers of the
    // record, a registration from the fourth and fifth, and the registration starts one past what
    // it is given.
    struct row {
        const char *name;
        walk_fn fn;
        qtx_pps_walk_record rec;
        K want;
    } rows[] = {
        {"request from key 0", qtx_pps_client_request, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, all},
        {"request op 5", qtx_pps_client_request, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, all},
        {"request from a class", qtx_pps_client_request, {2, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {{6, 1, 1}, {6, 1, 2}, {6, 3, 0}}},
        {"request from a class and sub-key", qtx_pps_client_request, {3, 6, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {{6, 3, 0}}},
        {"request op 6", qtx_pps_client_request, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"registration: the class after", qtx_pps_register_client, {1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0},
         {{8, 1, 5}}},
        // A walk covers the class it starts at: an empty one ends it.
        {"registration: an empty class after", qtx_pps_register_client, {1, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"registration: the sub-key after", qtx_pps_register_client, {2, 0, 0, 6, 1, 0, 0, 0, 0, 0, 0},
         {{6, 3, 0}}},
        {"registration: past the last class", qtx_pps_register_client, {1, 0, 0, 0xFFFF, 0, 0, 0, 0, 0, 0, 0}, {}},
    };
    for (auto &r : rows) EXPECT_EQ(visit(r.fn, r.rec), r.want) << r.name;
    // A cursor from the caller that points past the entries ends the walk.
    qtx_pps_walk_record rec{};
    rec.op = 9;
    // The index is still below the end given with it, so comparing the two is not enough to stop
    // the walk: the index has to be held against the entries that exist.
    rec.cursor_index = 0xFFFFFFFF;
    rec.cursor_end = ~0ull;
    EXPECT_EQ(on_driver_thread([&] { return qtx_pps_register_client(d, &rec); }), -ENOENT);
}

}  // namespace
