// Block files over a device on the board model: the open limits and their lines, the size a file
// finds in the forward map, the staging buffer and what makes it go out, reads and writes through
// the device's block transfers, seeks, and what a failed open or a failed write leaves.
#include <functional>

#include "device_fixture.h"
#include "store/bdev/bdev.h"
#include "store/bfile/bfile.h"

namespace {

using namespace devicetest;
using qtxtest::log_matching;

class BlkFileTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_device());
        hostctl::log_clear();
    }
    void TearDown() override {
        if (dev()) qtx_blk_file_close_all(dev());
        DeviceTest::TearDown();
    }

    int open(u64 first, u64 count, qtx_blk_file **f) {
        u32 s = 0;
        const int rc = on_driver_thread([&] { return qtx_blk_file_open(dev(), f, &s, first, count); });
        if (!rc) {
            EXPECT_EQ(s, sector());
        }
        return rc;
    }
    qtx_blk_file *open(u64 first, u64 count) {
        qtx_blk_file *f = nullptr;
        EXPECT_EQ(open(first, count, &f), 0);
        return f;
    }
    int close(qtx_blk_file *f) {
        return on_driver_thread([&] { return qtx_blk_file_close(f); });
    }
    // Bytes taken.
    u64 fwrite(qtx_blk_file *f, const void *p, u64 bytes, int flush = 0, int expect = 0) {
        u64 taken = 0;
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_file_write(f, p, bytes, &taken, flush, 0); }), expect);
        return taken;
    }
    // Bytes read.
    u64 fread(qtx_blk_file *f, void *p, u64 bytes) {
        u64 got = ~0ull;
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_file_read(f, p, bytes, &got); }), 0);
        return got;
    }
    u64 size(qtx_blk_file *f) {
        u64 b = ~0ull;
        EXPECT_EQ(qtx_blk_file_size(f, &b), 0);
        return b;
    }
    u64 tell(qtx_blk_file *f) {
        u64 b = ~0ull;
        EXPECT_EQ(qtx_blk_file_tell(f, &b), 0);
        return b;
    }
    u32 open_count() { return dev()->blk_files ? dev()->blk_files->open_count : 0; }
    // Blocks [first, first + count) of write generation `gen`.
    void pattern(u8 *p, u64 first, u64 count, u32 gen = 1) {
        for (u64 b = 0; b < count; b++) fill_block(p + b * sector(), sector(), first + b, gen);
    }
    bool holds(u64 first, u64 count, u32 gen = 1) {
        dbuf r(count * sector()), want(count * sector());
        pattern(want.p, first, count, gen);
        return read_blocks(first, count, r.p) == 0 && std::memcmp(r.p, want.p, r.bytes) == 0;
    }
};

TEST_F(BlkFileTest, OpenRefusesWhatItCannotServe) {
    qtx_blk_file *f = nullptr;
    u32 s = 0;
    EXPECT_EQ(qtx_blk_file_open(nullptr, &f, &s, 0, 1), -EINVAL);
    EXPECT_EQ(qtx_blk_file_open(dev(), nullptr, &s, 0, 1), -EINVAL);
    EXPECT_EQ(qtx_blk_file_open(dev(), &f, nullptr, 0, 1), -EINVAL);
    // In order: each row sees the files the rows before it opened.
    struct row {
        u64 first, count;
        int rc;
        const char *line;
    };
    const row rows[] = {
        {0, 0, -EINVAL, nullptr},
        {4090, 10, -EINVAL, nullptr},  // past the device's 4096 blocks
        {~0ull - 1, 4, -EINVAL, nullptr},
        {0, 4, 0, nullptr},
        {3, 2, -EINVAL, "LBA Ranges overlap for request qtx_blk_file"},  // shares block 3
        {2, 1, -EINVAL, "LBA Ranges overlap for request qtx_blk_file"},
        {0, 100, -EINVAL, "LBA Ranges overlap for request qtx_blk_file"},
        {4, 4, 0, nullptr},  // adjacent ranges do not overlap
    };
    std::vector<qtx_blk_file *> files;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.first << "+" << r.count);
        hostctl::log_clear();
        f = nullptr;
        EXPECT_EQ(open(r.first, r.count, &f), r.rc);
        if (!r.rc) {
            EXPECT_NE(f, nullptr);
            files.push_back(f);
        }
        if (r.line) {
            EXPECT_EQ(log_matching(std::string("<3>qtxerr zpn0: ") + r.line).size(), 1u);
        } else {
            EXPECT_TRUE(log_matching("qtxerr").empty());
        }
    }
    while (files.size() < QTX_BLK_FILE_MAX) files.push_back(open(100 + 10 * files.size(), 10));
    EXPECT_EQ(open_count(), 32u);
    hostctl::log_clear();
    EXPECT_EQ(open(1000, 1, &f), -EMFILE);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: Too many open qtx_blk_files").size(), 1u);
    // A closed file's room and range are free again.
    ASSERT_EQ(close(files[0]), 0);
    EXPECT_EQ(open_count(), 31u);
    files[0] = open(1, 2);
    ASSERT_NE(files[0], nullptr);
    for (qtx_blk_file *x : files) EXPECT_EQ(close(x), 0);
    EXPECT_EQ(open_count(), 0u);
}

// A file's size is how far the blocks mapped from its first block reach, whether the forward map
// holds them as one run or as several.
TEST_F(BlkFileTest, TheSizeIsWhatTheMapHoldsFromTheFirstBlock) {
    dbuf w(100 * sector());
    pattern(w.p, 100, 100);
    ASSERT_EQ(write_blocks(100, 50, w.p), 0);
    ASSERT_EQ(write_blocks(1000, 1, w.p), 0);  // between the two halves in the log
    ASSERT_EQ(write_blocks(150, 50, w.p + 50 * sector()), 0);
    ASSERT_GE(runs(100, 100).size(), 2u) << "the halves are apart in the log";
    struct row {
        u64 first, count, size_blocks;
    };
    const row rows[] = {{100, 300, 100}, {150, 10, 10}, {120, 300, 80}, {90, 300, 0}, {200, 50, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.first << "+" << r.count);
        qtx_blk_file *f = open(r.first, r.count);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(size(f), r.size_blocks * sector());
        EXPECT_EQ(tell(f), 0u);
        EXPECT_EQ(close(f), 0);
    }
    // Reading 200 blocks of a 100-block file gives the 100.
    qtx_blk_file *f = open(100, 300);
    dbuf r(200 * sector());
    EXPECT_EQ(fread(f, r.p, r.bytes), 100 * sector());
    EXPECT_EQ(std::memcmp(r.p, w.p, 100 * sector()), 0);
    EXPECT_EQ(tell(f), 100 * sector());
    EXPECT_EQ(fread(f, r.p, r.bytes), 0u);
    EXPECT_EQ(close(f), 0);
}

// One block written stays in the staging buffer, counted in size and position, until a flush, a
// seek, a read or a close writes it.
TEST_F(BlkFileTest, AWriteStaysStagedUntilSomethingWritesItOut) {
    const char *triggers[] = {"flush", "seek", "read", "close"};
    for (u32 i = 0; i < 4; i++) {
        SCOPED_TRACE(triggers[i]);
        const u64 first = 500 + 10 * i;
        qtx_blk_file *f = open(first, 10);
        dbuf w(sector());
        pattern(w.p, first, 1);
        const u64 before = mapped();
        EXPECT_EQ(fwrite(f, w.p, sector()), sector());
        EXPECT_EQ(size(f), sector());
        EXPECT_EQ(tell(f), sector());
        EXPECT_EQ(mapped(), before) << "nothing went to the device yet";
        dbuf r(sector());
        switch (i) {
        case 0: EXPECT_EQ(on_driver_thread([&] { return qtx_blk_file_flush(f); }), 0); break;
        case 1: EXPECT_EQ(on_driver_thread([&] { return qtx_blk_file_seek(f, 0); }), 0); break;
        case 2: EXPECT_EQ(fread(f, r.p, sector()), 0u) << "the position is at the end"; break;
        case 3: EXPECT_EQ(close(f), 0); break;
        }
        EXPECT_EQ(mapped(), before + 1);
        EXPECT_TRUE(holds(first, 1));
        if (i != 3) {
            EXPECT_EQ(size(f), sector());
            EXPECT_EQ(close(f), 0);
        }
        f = open(first, 10);
        EXPECT_EQ(size(f), sector()) << "a reopened file finds the block";
        EXPECT_EQ(close(f), 0);
    }
}

// Writes of any whole-block length go out through the staging buffer in order; reads bring them
// back, in pieces when they are longer than one transfer; a write past the range is cut to it.
TEST_F(BlkFileTest, WritesAndReadsThroughTheBuffer) {
    const u64 total = 2100;  // more than one read transfer
    dbuf w(total * sector());
    pattern(w.p, 1000, total);
    qtx_blk_file *f = open(1000, total);
    u64 at = 0;
    for (u64 blocks : {3u, 37u, 1u, 40u, 32u, 19u, 1968u}) {
        EXPECT_EQ(fwrite(f, w.p + at * sector(), blocks * sector()), blocks * sector());
        at += blocks;
        EXPECT_EQ(tell(f), at * sector());
        EXPECT_EQ(size(f), at * sector());
    }
    ASSERT_EQ(at, total);
    // The range is full: nothing more is taken.
    EXPECT_EQ(fwrite(f, w.p, sector()), 0u);
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_seek(f, 0); }), 0);
    EXPECT_TRUE(holds(1000, 2048));
    EXPECT_TRUE(holds(3048, total - 2048));
    dbuf r(total * sector());
    EXPECT_EQ(fread(f, r.p, r.bytes), total * sector());
    EXPECT_EQ(std::memcmp(r.p, w.p, r.bytes), 0);
    EXPECT_EQ(close(f), 0);

    // A write running past the range keeps what fits; the flush argument writes it at once.
    f = open(3200, 10);
    dbuf big(16 * sector());
    pattern(big.p, 3200, 16);
    const u64 before = mapped();
    EXPECT_EQ(fwrite(f, big.p, big.bytes, 1), 10 * sector());
    EXPECT_EQ(mapped(), before + 10);
    EXPECT_EQ(size(f), 10 * sector());
    EXPECT_EQ(fwrite(f, big.p, sector()), 0u);
    EXPECT_TRUE(holds(3200, 10));
    EXPECT_TRUE(runs(3210, 6).empty());
    EXPECT_EQ(close(f), 0);
}

TEST_F(BlkFileTest, SeeksStopAtTheSize) {
    qtx_blk_file *f = open(2000, 100);
    dbuf w(10 * sector());
    pattern(w.p, 2000, 10);
    EXPECT_EQ(fwrite(f, w.p, w.bytes), w.bytes);
    struct row {
        u64 to, position;
    };
    for (const row &r : {row{20, 10}, row{5, 5}, row{10, 10}, row{0, 0}, row{1000, 10}}) {
        SCOPED_TRACE(r.to);
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_file_seek(f, r.to * sector()); }), 0);
        EXPECT_EQ(tell(f), r.position * sector());
    }
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_seek(f, 6 * sector()); }), 0);
    dbuf r(10 * sector());
    EXPECT_EQ(fread(f, r.p, r.bytes), 4 * sector());
    EXPECT_EQ(std::memcmp(r.p, w.p + 6 * sector(), 4 * sector()), 0);
    // Writing from a position inside the file overwrites from there.
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_seek(f, 2 * sector()); }), 0);
    dbuf w2(sector());
    pattern(w2.p, 2002, 1, 2);
    EXPECT_EQ(fwrite(f, w2.p, sector(), 1), sector());
    EXPECT_TRUE(holds(2002, 1, 2));
    EXPECT_EQ(size(f), 10 * sector());
    EXPECT_EQ(close(f), 0);
}

TEST_F(BlkFileTest, LengthsAndOffsetsMustBeWholeBlocks) {
    qtx_blk_file *f = open(0, 100);
    dbuf b(2 * sector());
    struct row {
        const char *what;
        std::function<int()> call;
        const char *line;
    };
    u64 n = 0;
    const row rows[] = {
        {"write", [&] { return qtx_blk_file_write(f, b.p, 100, &n, 0, 0); },
         "qtx_blk_file writes must be multiples of the block_size"},
        {"read", [&] { return qtx_blk_file_read(f, b.p, sector() + 1, &n); },
         "qtx_blk_file reads must be multiples of the block_size"},
        {"seek", [&] { return qtx_blk_file_seek(f, 100); }, "qtx_blk_file must seek to multiples of the block_size"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hostctl::log_clear();
        EXPECT_EQ(on_driver_thread(r.call), -EINVAL);
        EXPECT_EQ(log_matching(std::string("<3>qtxerr zpn0: ") + r.line).size(), 1u);
        EXPECT_EQ(tell(f), 0u);
        EXPECT_EQ(size(f), 0u);
    }
    EXPECT_EQ(n, 0u);
    u64 x = 0;
    EXPECT_EQ(qtx_blk_file_size(nullptr, &x), -EINVAL);
    EXPECT_EQ(qtx_blk_file_tell(nullptr, &x), -EINVAL);
    EXPECT_EQ(close(f), 0);
}

// An open whose look at the forward map fails leaves nothing registered behind it.
TEST_F(BlkFileTest, AFailedOpenLeavesNoFile) {
    qtx_mdtree *map = dev()->mdtree;
    dev()->mdtree = nullptr;
    qtx_blk_file *f = nullptr;
    EXPECT_EQ(open(0, 10, &f), -ENODEV);
    dev()->mdtree = map;
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failed to md_tree_enumerate the new qtx_blk_file").size(), 1u);
    EXPECT_EQ(open_count(), 0u);
    f = open(0, 10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(open_count(), 1u);
    EXPECT_EQ(close(f), 0);
}

// A device that refuses the write keeps the bytes staged and the file open; once the device takes
// writes again the close writes them.
TEST_F(BlkFileTest, AFailedWriteKeepsTheFileOpen) {
    qtx_blk_file *f = open(700, 10);
    dbuf w(2 * sector());
    pattern(w.p, 700, 2);
    EXPECT_EQ(fwrite(f, w.p, w.bytes), w.bytes);
    ASSERT_EQ(qtx_device_set_write_mode(dev(), QTX_WRITE_MODE_READ_ONLY, QTX_DEV_REASON_USER), 0);
    hostctl::log_clear();
    EXPECT_EQ(close(f), -EROFS);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failed to write blocks for a qtx_blk_file").size(), 1u);
    EXPECT_EQ(open_count(), 1u);
    EXPECT_EQ(tell(f), w.bytes);
    ASSERT_EQ(qtx_device_set_write_mode(dev(), QTX_WRITE_MODE_NORMAL, 0), 0);
    EXPECT_EQ(close(f), 0);
    EXPECT_EQ(open_count(), 0u);
    EXPECT_TRUE(holds(700, 2));
}

}  // namespace
