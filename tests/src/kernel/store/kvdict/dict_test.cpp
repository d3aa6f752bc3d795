// The dictionary against an ordered map of the same keys: random insertions, overwrites and
// removals; growth from the initial allocation to the cap; walks over key ranges; the image copy;
// the figures and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "devkit/mem.h"
#include "store/kvdict/dict.h"
#include "support/host_test.h"

namespace {

using qtxtest::log_matching;

// Checks a sorted key/value dictionary by driving it through its C calls and comparing the results
// with expected keys, bytes and error codes. Each test gets a fresh dictionary in d_, which grows
// on demand from 512 bytes. The helpers store and load 8-byte values and collect the keys of a
// walk, and several tests also read the entry array directly to check order and unused slots.
// Teardown destroys the dictionary and compares heap use with the figure taken before creation, so
// a test that makes a second dictionary must destroy it itself.
class DictTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        // Taken after the memory layer is up and before the dictionary exists, so the difference
        // at teardown is the dictionary's alone. TearDown must likewise compare before
        // iqtx_cleanup_memory.
        heap_before_ = hostctl::heap_bytes_in_use();
        ASSERT_EQ(qtx_dict_create(&d_, 0, 512), 0);
    }
    void TearDown() override {
        qtx_dict_destroy(&d_);
        EXPECT_EQ(d_, nullptr);
        EXPECT_EQ(hostctl::heap_bytes_in_use(), heap_before_) << "the dictionary freed all it took";
        iqtx_cleanup_memory();
        HostTest::TearDown();
    }
    size_t heap_before_ = 0;
    int set64(u64 key, u64 v, u8 type = 0) { return qtx_dict_set(d_, key, type, &v, sizeof v, sizeof v); }
    u64 get64(u64 key) {
        u64 v = 0;
        EXPECT_EQ(qtx_dict_get(d_, key, nullptr, &v, sizeof v, nullptr), 0) << std::hex << key;
        return v;
    }
    // The keys a walk from `from` visits.
    std::vector<u64> walk(u64 from) {
        std::vector<u64> keys;
        qtx_dict_iter it{};
        const qtx_dict_entry *e = nullptr;
        // Any nonzero return ends the loop, so an error from the iterator shows up only as missing
        // keys in the result.
        for (int rc = qtx_dict_iter_first(d_, &it, from, &e); rc == 0; rc = qtx_dict_iter_next(d_, &it, &e))
            keys.push_back(e->key);
        return keys;
    }
    qtx_dict *d_ = nullptr;
};

TEST_F(DictTest, CreateKeepsAnExistingDictionaryAndRefusesNoInitialBytes) {
    qtx_dict *same = d_;
    // The pointer is already set, so the call succeeds without applying 8 and 4096: max_small
    // stays at the default that SetUp got by passing 0.
    EXPECT_EQ(qtx_dict_create(&d_, 8, 4096), 0);
    EXPECT_EQ(d_, same);
    EXPECT_EQ(d_->max_small, QTX_DICT_DEFAULT_SMALL);
    qtx_dict *other = nullptr;
    EXPECT_EQ(qtx_dict_create(&other, 0, 0), -EINVAL);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(qtx_dict_version(), 0x10000u);
}

TEST_F(DictTest, FirstInsertAllocatesTheInitialBytesThenDoubles) {
    EXPECT_EQ(d_->bytes, 0u);
    ASSERT_EQ(set64(5, 1), 0);
    EXPECT_EQ(d_->bytes, 512u);
    EXPECT_EQ(d_->capacity, 16u);
    // Keys 6 to 20 are 15 more entries; with key 5 that makes 16, and 16 entries of 32 bytes fill
    // the 512 bytes exactly. Key 100 is then the 17th and forces the doubling.
    for (u64 k = 6; k < 6 + 15; k++) ASSERT_EQ(set64(k, k), 0);
    EXPECT_EQ(d_->bytes, 512u) << "16 entries fit the first array";
    ASSERT_EQ(set64(100, 1), 0);
    EXPECT_EQ(d_->bytes, 1024u);
    for (u64 k = 5; k < 21; k++) EXPECT_EQ(get64(k), k == 5 ? 1 : k);
}

TEST_F(DictTest, GrowsToItsCapAndRefusesTheNextKey) {
    // Storing only multiples of 3 leaves key 1 free to be the new key that is refused, while key 3
    // is present and can be overwritten in a full dictionary.
    for (u64 k = 1; k <= QTX_DICT_MAX_ENTRIES; k++) ASSERT_EQ(set64(k * 3, k), 0) << k;
    EXPECT_EQ(d_->bytes, QTX_DICT_MAX_BYTES);
    EXPECT_EQ(d_->count, QTX_DICT_MAX_ENTRIES);
    EXPECT_EQ(set64(1, 1), -ENOMEM) << "the 4,097th key";
    EXPECT_EQ(set64(3, 77), 0) << "an existing key is still replaced";
    EXPECT_EQ(get64(3), 77u);
    EXPECT_EQ(d_->count, QTX_DICT_MAX_ENTRIES);
}

TEST_F(DictTest, MatchesAnOrderedMapUnderRandomSetsAndRemovals) {
    // A fixed seed repeats the same steps on every run, so a failure can be reproduced.
    std::mt19937_64 rng(11);
    std::map<u64, u64> model;
    for (int step = 0; step < 3000; step++) {
        // With 700 possible keys over 3000 steps, keys repeat often enough to exercise overwrites
        // and removals of both present and absent keys.
        const u64 key = rng() % 700;
        if (rng() % 3 == 0) {
            u64 v = 0;
            u32 vb = 0;
            // Removal returns 0 for an absent key too, so only the model can tell whether v and vb
            // should have been filled in.
            ASSERT_EQ(qtx_dict_remove(d_, key, nullptr, &v, sizeof v, &vb), 0);
            auto it = model.find(key);
            if (it != model.end()) {
                EXPECT_EQ(v, it->second);
                EXPECT_EQ(vb, 8u);
                model.erase(it);
            }
        } else {
            const u64 v = rng();
            ASSERT_EQ(set64(key, v), 0);
            model[key] = v;
        }
    }
    ASSERT_EQ(d_->count, model.size());
    size_t i = 0;
    // The map iterates in ascending key order, so matching it index by index shows that the entry
    // array is sorted and has no gaps.
    for (auto &[k, v] : model) {
        EXPECT_EQ(d_->entries[i].key, k);
        EXPECT_EQ(get64(k), v);
        i++;
    }
    // The freed slots behind the last entry are zero, as an image copies them.
    for (u32 j = d_->count; j < d_->capacity; j++) EXPECT_EQ(d_->entries[j].key, 0u);
}

TEST_F(DictTest, ValuesKeepTypeValbytesAndAtMostEighteenBytes) {
    u8 data[30];
    // The bytes run from 1 to 30, so none can be mistaken for a zeroed slot or for the 0xEE
    // filler.
    for (u8 i = 0; i < 30; i++) data[i] = static_cast<u8>(i + 1);
    // The value size of 1000 is recorded as given, independent of the 30 bytes passed in, of which
    // 18 are kept.
    ASSERT_EQ(qtx_dict_set(d_, 9, 3, data, sizeof data, 1000), 0);
    u8 out[30];
    memset(out, 0xEE, sizeof out);
    u8 type = 0;
    u32 vb = 0;
    ASSERT_EQ(qtx_dict_get(d_, 9, &type, out, sizeof out, &vb), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(vb, 1000u);
    EXPECT_EQ(memcmp(out, data, 18), 0);
    EXPECT_EQ(out[18], 0xEE) << "nothing past the inline bytes";
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(qtx_dict_get(d_, 9, nullptr, out, 4, nullptr), 0);
    EXPECT_EQ(out[4], 0xEE) << "no more than the buffer";
    EXPECT_EQ(qtx_dict_get(d_, 10, &type, out, 4, &vb), -ENOENT);

    struct bad {
        const void *data;
        u32 length, valbytes;
    } rows[] = {{nullptr, 4, 4}, {data, 0, 4}, {data, 4, 0}};
    // Each row spoils one argument: the data pointer, the length, then the value size. Key 1 must
    // not be left behind, so the count stays at 1 for key 9.
    for (auto &r : rows) EXPECT_EQ(qtx_dict_set(d_, 1, 0, r.data, r.length, r.valbytes), -EINVAL);
    EXPECT_EQ(qtx_dict_put(d_, 1, data, 0), -EINVAL);
    EXPECT_EQ(d_->count, 1u);
}

TEST_F(DictTest, RemovingAnAbsentKeyChangesNothing) {
    for (u64 k : {1, 2, 3}) ASSERT_EQ(set64(k, k), 0);
    // A marker value that shows the output is left unwritten when there is nothing to remove.
    u8 type = 0xAB;
    EXPECT_EQ(qtx_dict_remove(d_, 7, &type, nullptr, 0, nullptr), 0);
    EXPECT_EQ(type, 0xAB);
    EXPECT_EQ(d_->count, 3u);
    EXPECT_EQ(walk(0), (std::vector<u64>{1, 2, 3}));
}

TEST_F(DictTest, WalksCoverTheRangeOfTheirStartKey) {
    // Listed in ascending order, so the whole array is also the expected result of a full walk.
    // Neighbours sit on both sides of the range ends: from 0x0001000200000000 the end is 2^32
    // further, 0x0001000300000000, which is visited, while 0x0001000300000001 is not.
    const u64 keys[] = {0x0000000000000005, 0x0001000100000001, 0x0001000100000003, 0x0001000200000000,
                        0x0001000200000007, 0x0001000200FF0000, 0x0001000300000000, 0x0001000300000001,
                        0x0002000000000000, 0x0002000100000001, 0xFFFF000000000000, 0xFFFFFFFFFFFFFFFF};
    for (u64 k : keys) ASSERT_EQ(set64(k, 1), 0);
    struct row {
        u64 from;
        std::vector<u64> want;
    } rows[] = {
        // Key 0 walks everything.
        {0, std::vector<u64>(std::begin(keys), std::end(keys))},
        // Bit 32 set, low 32 bits zero: 2^32 following keys, the end included.
        {0x0001000200000000, {0x0001000200000000, 0x0001000200000007, 0x0001000200FF0000, 0x0001000300000000}},
        // A class key covers its class and the next class's first key.
        {0x0001000000000000,
         {0x0001000100000001, 0x0001000100000003, 0x0001000200000000, 0x0001000200000007, 0x0001000200FF0000,
          0x0001000300000000, 0x0001000300000001, 0x0002000000000000}},
        // Lowest bit in the first field: the next 1 key.
        {0x0001000100000001, {0x0001000100000001}},
        {0x0001000100000002, {0x0001000100000003}},
        // Not present: starts at the next key, still bounded by the start key's range.
        {0x0001000100010000, {}},
        // Past the last key.
        {0xFFFFFFFFFFFFFFFF, {0xFFFFFFFFFFFFFFFF}},
        // A range end that would wrap stops at the largest key.
        {0xFFFF000000000000, {0xFFFF000000000000, 0xFFFFFFFFFFFFFFFF}},
    };
    for (auto &r : rows) EXPECT_EQ(walk(r.from), r.want) << std::hex << r.from;
    qtx_dict_iter it{};
    // With the largest key gone, the last entry is 0xFFFF000000000000, below the start key used
    // next.
    ASSERT_EQ(qtx_dict_remove(d_, 0xFFFFFFFFFFFFFFFF, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(qtx_dict_iter_first(d_, &it, 0xFFFFFFFFFFFFFFF0, nullptr), -ENOENT) << "past the last entry";
}

TEST_F(DictTest, CopyAllNeedsRoomForEveryEntry) {
    for (u64 k = 1; k <= 20; k++) ASSERT_EQ(set64(k, k * 10), 0);
    std::vector<qtx_dict_entry> img(20);
    u32 needed = 0;
    // 19 * 32 is 608 bytes, one entry short of 640. The needed size is reported even on this
    // failure, so a caller can size its buffer from it.
    EXPECT_EQ(qtx_dict_copy_all(d_, img.data(), 19 * 32, &needed), -ENOSPC);
    EXPECT_EQ(needed, 20u * 32);
    ASSERT_EQ(qtx_dict_copy_all(d_, img.data(), 20 * 32, &needed), 0);
    for (u32 i = 0; i < 20; i++) {
        EXPECT_EQ(img[i].key, i + 1);
        EXPECT_EQ(img[i].valbytes, 8u);
        u64 v = 0;
        memcpy(&v, img[i].value, 8);
        EXPECT_EQ(v, (i + 1) * 10);
    }
    // The image loads back entry by entry into an equal dictionary.
    qtx_dict *back = nullptr;
    ASSERT_EQ(qtx_dict_create(&back, 0, 512), 0);
    // The first 8 bytes of an entry are its key, passed separately; the other 24 go in as one
    // block.
    for (auto &e : img) ASSERT_EQ(qtx_dict_put(back, e.key, reinterpret_cast<u8 *>(&e) + 8, 24), 0);
    ASSERT_EQ(back->count, 20u);
    // Compares whole entries, so the value bytes beyond the 8 in use must match as well.
    EXPECT_EQ(memcmp(back->entries, d_->entries, 20 * 32), 0);
    qtx_dict_destroy(&back);
}

TEST_F(DictTest, InfoAndDump) {
    // 17 entries are one more than the first array holds, so the initial and current sizes differ
    // in the figures below.
    for (u64 k = 1; k <= 17; k++) ASSERT_EQ(set64(k << 48, k), 0);
    u32 info[6] = {};
    ASSERT_EQ(qtx_dict_info(d_, info), 0);
    // In order: version, entries, bytes used (544), largest small value, initial bytes and
    // allocated bytes.
    const u32 want[6] = {0x10000, 17, 17 * 32, 24, 512, 1024};
    for (int i = 0; i < 6; i++) EXPECT_EQ(info[i], want[i]) << i;
    EXPECT_EQ(qtx_dict_info(d_, nullptr), -EINVAL);
    qtx_dict_dump(d_, "qtxqel0");
    EXPECT_EQ(log_matching("qtxqel0: Dumping dictionary, with large-value support.").size(), 1u);
    EXPECT_EQ(log_matching("   Size=544 bytes, 17 entries, max=32 entries.").size(), 1u);
    EXPECT_EQ(log_matching("   Max smallvalue=24 bytes, sector_bytes=512").size(), 1u);
    // The dump numbers entries from 0, so index 2 is the third key, 3 << 48.
    EXPECT_EQ(log_matching("    2: 0x0003000000000000, type=0, valbytes=   8, value64=3").size(), 1u);
    // Clearing gives up the array but leaves the dictionary usable: the walk below simply finds
    // nothing, and teardown still destroys it.
    qtx_dict_clear(d_);
    EXPECT_EQ(d_->count, 0u);
    EXPECT_EQ(d_->bytes, 0u);
    EXPECT_EQ(walk(0), std::vector<u64>{});
}

}  // namespace
