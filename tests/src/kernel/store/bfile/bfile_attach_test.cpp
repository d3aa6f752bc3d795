// Block files over a device the real attach brings up: the attach makes the device's file
// registry, and the detach frees the files left open, their staged bytes with them.
#include "attach_fixture.h"
#include "store/bfile/bfile.h"

namespace {

using namespace storetest;

TEST_F(FormattedTest, TheAttachMakesTheFileRegistryAndTheDetachFreesOpenFiles) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    qtx_device *d = device();
    ASSERT_NE(d->blk_files, nullptr);
    EXPECT_EQ(d->blk_files->open_count, 0u);
    dbuf b(2 * kSector);
    for (u32 k = 0; k < 2; k++) fill(b.p + k * kSector, 40 + k, 1);
    qtx_blk_file *written = nullptr, *staged = nullptr;
    u32 s = 0;
    u64 n = 0;
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_open(d, &written, &s, 40, 8); }), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_write(written, b.p, 2 * kSector, &n, 1, 0); }), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_open(d, &staged, &s, 60, 8); }), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_write(staged, b.p, kSector, &n, 0, 0); }), 0);
    EXPECT_EQ(d->blk_files->open_count, 2u);

    ASSERT_EQ(detach(), 0);
    expect_released();
    ASSERT_EQ(attach(), 0);
    d = device();
    EXPECT_EQ(d->blk_files->open_count, 0u);
    u64 bytes = 0;
    for (auto [first, blocks] : {std::pair<u64, u64>{40, 2}, {60, 0}}) {
        qtx_blk_file *f = nullptr;
        ASSERT_EQ(on_driver_thread([&] { return qtx_blk_file_open(d, &f, &s, first, 8); }), 0);
        EXPECT_EQ(qtx_blk_file_size(f, &bytes), 0);
        EXPECT_EQ(bytes, blocks * kSector) << "from block " << first;
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_file_close(f); }), 0);
    }
}

}  // namespace
