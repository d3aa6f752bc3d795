// The channel record's core: construction, its refusals and teardown.
#include "devkit/sgl.h"
#include "chan_fixture.h"
#include "ctl/hostctl_mem.h"
#include "devkit/ktime.h"

namespace {

using chantest::Channel;
using chantest::Layout;

// Checks what building a channel's core puts into its record, what the build refuses, and what a
// failed or torn-down core leaves behind. The good builds go through Channel::build, while the
// failure tests fill the geometry themselves and call qtx_chan_core_init, so that they can spoil
// one input in between. Both failure tests expect the same end state: no bounce buffer, no list,
// no table, and the client stopped. Results are read straight from the record's fields and from
// the captured log.
class ChannelRecordTest : public chantest::ChannelTest {};

TEST_F(ChannelRecordTest, TheCoreStartsInitializingWithADetachedClient) {
    Channel ch;
    // Read before the build, so that it is a lower bound for the write times checked below.
    u64 now = kqtx_get_seconds();
    ASSERT_EQ(ch.build(Layout{4, 2, 8, 1}), 0);
    EXPECT_EQ(ch->chan_state.state, (u32)NEXORA_CHANNEL_INITIALIZING);
    EXPECT_EQ(ch->client_state.state, (u32)QTX_CLIENT_DETACHED);
    EXPECT_STREQ(QTX_STATE_NAME(nexora_channel_state_names, ch->chan_state.state), "NEXORA_CHANNEL_INITIALIZING");
    EXPECT_EQ(ch->client_ops, nullptr);
    EXPECT_NE(ch->bounce, nullptr);
    EXPECT_EQ(ch->bounce_size, 0x100000u);
    ASSERT_NE(ch->bounce_sgl, nullptr);
    // The buffer of 0x100000 bytes is 256 pages of 4096, and the list has two entries more than
    // that.
    EXPECT_EQ(ch->bounce_sgl->max_entries, 258u);
    ASSERT_NE(ch->eb_info, nullptr);
    EXPECT_EQ(ch->eb_info_count, 16u);
    for (u32 i = 0; i < ch->eb_info_count; i++) {
        const qtx_eb_info &e = ch->eb_info[i];
        // The whole array must hold the marker, not only the slots of the layout's 4 banks.
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) EXPECT_EQ(e.substitute_pad[b], QTX_NO_SUBSTITUTE_PAD);
        // A new block counts as written one hour (3600 s) before the build; the 5 seconds above
        // leave room for a slow run.
        EXPECT_GE(e.write_time + 3600u, (u32)now);
        EXPECT_LE(e.write_time + 3600u, (u32)now + 5);
        EXPECT_EQ(e.flags, 0u);
        EXPECT_EQ(e.cached_bytes, 0u);
    }
    // The table has entries 0 to 15, so index 16 is the first one past its end.
    EXPECT_EQ(qtx_chan_eb_info(ch.get(), 16), nullptr);
    EXPECT_STREQ(qtx_chan_name(ch.get()), "zpn0");
    nexora_channel bare{};
    EXPECT_STREQ(qtx_chan_name(&bare), "zpn??");
    EXPECT_TRUE(qtxtest::log_matching("zpn").empty());
}

TEST_F(ChannelRecordTest, TeardownStopsTheClient) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    // Set by hand, so that STOPPED below can only come from the teardown.
    ch->client_state.state = QTX_CLIENT_ATTACHED;
    ch.teardown();
    EXPECT_EQ(ch->client_state.state, (u32)QTX_CLIENT_STOPPED);
    EXPECT_EQ(ch->bounce, nullptr);
    EXPECT_EQ(ch->bounce_sgl, nullptr);
    EXPECT_EQ(ch->eb_info, nullptr);
}

// A geometry that would size or index the tables wrongly is refused before anything is made;
// the teardown that follows frees nothing and still stops the client.
TEST_F(ChannelRecordTest, AGeometryOutOfRangeBuildsNothing) {
    struct {
        Layout l;
        u32 chunk_raw;
        const char *message;
    } cases[] = {
        {Layout{9, 1, 8, 1}, chantest::kChunkRaw, "zpn0: channel geometry out of range: banks 9"},
        {Layout{8, 1, 8, 23}, chantest::kChunkRaw, "zpn0: channel geometry out of range: total pads 31"},
        {Layout{8, 4, 8, 1}, chantest::kChunkRaw, "zpn0: channel geometry out of range: planes 4"},
        {Layout{8, 1, 8, 1}, 500, "zpn0: channel geometry out of range: ECC chunk size 500"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        hostctl::log_clear();
        Channel ch;
        chantest::fill_geometry(ch.get(), c.l);
        // Has to follow fill_geometry, which sets up the geometry this value replaces.
        ch->geom.ecc_chunk_size_raw = c.chunk_raw;
        EXPECT_EQ(qtx_chan_core_init(ch.get()), -EINVAL);
        EXPECT_EQ(qtxtest::log_matching(c.message).size(), 1u);
        EXPECT_EQ(ch->bounce, nullptr);
        EXPECT_EQ(ch->bounce_sgl, nullptr);
        EXPECT_EQ(ch->eb_info, nullptr);
        // Nothing here calls the teardown: the failed init has already run it by the time it
        // returns.
        EXPECT_EQ(ch->client_state.state, (u32)QTX_CLIENT_STOPPED);
    }
}

// Fills the private heap's current segment with 1 MiB blocks while no new segment can be made,
// then gives back `keep_free` of them, so that a later large allocation fails.
struct HeapSqueeze {
    std::vector<void *> held;
    explicit HeapSqueeze(int keep_free) {
        // Both refusals must stand before the loop, which ends only when an allocation fails, and
        // they stay on after the constructor so that the heap cannot grow for the code under test.
        hostctl::mempool_fail_resize(0, 1000000);
        hostctl::map_fail(0, 1000000);
        for (;;) {
            void *p = kqtx_vmalloc(1u << 20);
            if (!p) break;
            held.push_back(p);
        }
        for (int i = 0; i < keep_free && !held.empty(); i++) {
            kqtx_vfree(held.back(), 1u << 20);
            held.pop_back();
        }
    }
    ~HeapSqueeze() {
        hostctl::mem_fail_clear();
        for (void *p : held) kqtx_vfree(p, 1u << 20);
    }
};

TEST_F(ChannelRecordTest, AnEbInfoTableThatCannotBeHadLeavesNoBuffer) {
    Layout l;
    l.lebs = 65535;  // 43 MB of EB-info
    Channel ch;
    chantest::fill_geometry(ch.get(), l);
    int rc;
    {
        HeapSqueeze squeeze(3);  // room for the bounce buffer, not for the table
        // Three blocks are free, so the 1 MiB bounce buffer is made first and the table then
        // fails; the init has to give the buffer back itself.
        rc = qtx_chan_core_init(ch.get());
    }
    EXPECT_EQ(rc, -ENOMEM);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0 Failed to allocate EB info table").size(), 1u);
    EXPECT_EQ(qtxtest::log_matching("zpn0").size(), 1u) << "the table's message, once, and nothing else";
    EXPECT_EQ(ch->bounce, nullptr);
    EXPECT_EQ(ch->bounce_sgl, nullptr);
    EXPECT_EQ(ch->eb_info, nullptr);
    EXPECT_EQ(ch->client_state.state, (u32)QTX_CLIENT_STOPPED);
}

}  // namespace
