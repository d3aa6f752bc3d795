// The log record over a channel on the model: its LEB range, size figures and channel links.
#include "store_fixture.h"

namespace {

using namespace storetest;

class LogTest : public StoreTest {};

TEST_F(LogTest, InitTakesTheMappedRangeAndTheSizeFiguresOfTheChannel) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    qtx_log *l = log();
    const u32 x = c->geom.ecc_chunk_size;
    EXPECT_EQ(l->sizes.header_bytes, x + x * ((16584 + x - 1) / x));
    EXPECT_EQ(l->sizes.packet_size, kSector + 8);
    EXPECT_EQ(l->first_leb, 0);
    EXPECT_EQ(l->leb_count, c->geom.num_erase_blocks);
    EXPECT_EQ(qtx_chan_log(c), l);
}

}  // namespace
