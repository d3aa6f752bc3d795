// The LEB commands of a pipeline whose store is attached: the store fixtures' formatted board,
// its device attached and detached in this process as the attach does it, and the pipeline
// registered with the control devices so that a zpn_client process reaches it through dev/zpn0.
// While the store is attached the map and the erase counts stay as they are; a groom request goes
// to the attached log, and one made without a store waits for the next attach.
//
// The codes are written out here: the store fixtures include the module's header, which the
// protocol's header is not included with.
#include <gtest/gtest.h>

#include "attached_pipeline.h"

namespace lebctl {
namespace {

constexpr u32 kSetLebMap = 0x4008688B;
constexpr u32 kSetEraseCounts = 0x40106889;
constexpr u32 kRefresh = 0x00006807;
constexpr u32 kResetLocations = 0x00006893;
constexpr u32 kGroomLeb = 0x4002686B;
constexpr u32 kGroomAppendLeb = 0x8002686C;
constexpr u32 kGetAppendLeb = 0x8002686D;
constexpr u32 kQueryReserve = 0x4010686E;
constexpr u32 kImageBytes = 32768;
constexpr u32 kReserveBlockInfo = 0x1;

class AttachedControlTest : public AttachedPipelineTest {
  protected:
    std::vector<u8> image() {
        std::vector<u8> b(kImageBytes);
        EXPECT_EQ(qtx_lebmap_get_image(chan(), b.data()), 0);
        return b;
    }
    std::vector<u32> erase_counts() {
        std::vector<u32> v;
        for (u32 l = 0; l < lebs(); l++) v.push_back(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count);
        return v;
    }
    u32 lebs() { return chan()->geom.num_erase_blocks & 0xFFFFu; }
    bool groom_waits(u16 leb) {
        return (__atomic_load_n(&qtx_chan_eb_info(chan(), leb)->flags, __ATOMIC_SEQ_CST) & QTX_EBI_GROOM_PENDING) != 0;
    }
    std::string set_map(session &s, u8 salt) {
        std::vector<u8> b(kImageBytes);
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<u8>(i * 13 + salt);
        s.clear();
        s.put(0, b);
        return s.send(kSetLebMap);
    }
    std::string set_counts(session &s, u32 count) {
        s.clear();
        s.w32(4, 0xFFFFFFFF);  // first and last 0xFFFF: every LEB
        s.w32(8, count);
        return s.send(kSetEraseCounts);
    }

};

TEST_F(AttachedControlTest, TheMapAndTheEraseCountsStayWhileAStoreIsAttachedAndChangeOnceItIsDetached) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(device(), nullptr);
    register_pipeline();
    auto c = open_client();
    session s{*c};
    const std::vector<u8> before = image();
    const std::vector<u32> counts = erase_counts();

    // Attach disabled meanwhile (as a later map failure leaves it) does not open the way either.
    for (u8 disabled : {0, 1}) {
        SCOPED_TRACE(disabled ? "attach disabled after the attach" : "attach enabled");
        __atomic_store_n(&pipeline()->attach_disabled, disabled, __ATOMIC_SEQ_CST);
        EXPECT_EQ(set_map(s, 5), failed_with(EINVAL));
        EXPECT_EQ(image(), before);
        EXPECT_EQ(set_counts(s, 77), failed_with(EINVAL));
        EXPECT_EQ(erase_counts(), counts);
        s.clear();
        EXPECT_EQ(s.send(kRefresh), failed_with(EBUSY)) << "retirements stay under the log";
    }
    EXPECT_TRUE(logged("LEB map cannot be replaced"));

    // The attached log takes a groom request: nothing is left waiting in the flags.
    const u16 leb = device()->log.tail;
    ASSERT_NE(leb, QTX_LEB_NONE);
    s.clear();
    s.w16(0, leb);
    EXPECT_EQ(s.send(kGroomLeb), kOk);
    EXPECT_FALSE(groom_waits(leb));

    // The reserve of an attached store is its log's figure, with the block information (the
    // share of good pads).
    // The groom just asked for moves the figure on: the answer is compared with a figure that
    // stood still around it.
    bool compared = false;
    for (int tries = 0; tries < 100 && !compared; tries++) {
        s.clear();
        const u64 figure = qtx_log_scaled_capacity(&device()->log);
        ASSERT_EQ(s.send(kQueryReserve), kOk);
        if (qtx_log_scaled_capacity(&device()->log) != figure) continue;
        compared = true;
        EXPECT_EQ(s.r64(0), figure);
    }
    EXPECT_TRUE(compared) << "the log's figure never stood still";
    EXPECT_EQ(s.r16(8), kReserveBlockInfo);
    int share = -1;
    ASSERT_EQ(qtx_leb_info(chan(), &share), 0);
    EXPECT_EQ(s.bytes(10, 1), hex_bytes({static_cast<u8>(share)}));

    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(device(), nullptr);
    // The fixture's board keeps no stored map: the copies are placed anew, as after a reset of
    // their locations.
    s.clear();
    EXPECT_EQ(s.send(kResetLocations), kOk);
    EXPECT_EQ(set_map(s, 5), kOk);
    EXPECT_NE(image(), before);
    EXPECT_EQ(set_counts(s, 77), kOk);
    EXPECT_EQ(erase_counts(), std::vector<u32>(lebs(), 77u));
    s.clear();
    EXPECT_EQ(s.send(kRefresh), kOk);
    // A detached channel's reserve is counted with the sector size of the usage record's
    // summary; this pipeline has no usage record, so the answer is the summary's failure and the
    // channel's default sector size counts.
    s.clear();
    ASSERT_EQ(s.send(kQueryReserve), failed_with(EPERM));
    EXPECT_EQ(s.r64(0), qtx_log_reserve_lebs(chan(), 0)) << "a detached channel's reserve";
    EXPECT_EQ(s.r16(8), kReserveBlockInfo);
    // In minimal mode the command still passes the dispatcher; only the block information is left
    // out.
    __atomic_store_n(&pipeline()->minimal_mode, NEXORA_MINIMAL_MODE | 0x10u, __ATOMIC_SEQ_CST);
    s.clear();
    ASSERT_EQ(s.send(kQueryReserve), failed_with(EPERM));
    EXPECT_EQ(s.r64(0), qtx_log_reserve_lebs(chan(), 0));
    EXPECT_EQ(s.r16(8), 0u);
    EXPECT_EQ(s.r16(10), 0u);
    __atomic_store_n(&pipeline()->minimal_mode, 0u, __ATOMIC_SEQ_CST);
}

TEST_F(AttachedControlTest, AGroomRequestWithoutAStoreWaitsForTheNextAttach) {
    ASSERT_EQ(format(), 0);
    register_pipeline();
    auto c = open_client();
    session s{*c};
    const u32 n = lebs();

    s.clear();
    s.w16(0, 5);
    EXPECT_EQ(s.send(kGroomLeb), failed_with(ENOTTY));
    EXPECT_TRUE(groom_waits(5));
    for (u32 leb : {n, 0xFFFFu}) {
        s.clear();
        s.w16(0, static_cast<u16>(leb));
        EXPECT_EQ(s.send(kGroomLeb), failed_with(EINVAL)) << leb;
        EXPECT_TRUE(logged("0000:07:00.0: Invalid LEB " + dec(leb) + " passed in (" + dec(n) + " blocks)"));
    }
    s.clear();
    EXPECT_EQ(s.send(kGetAppendLeb), kOk);
    EXPECT_EQ(s.r16(0), chan()->flush->write_pos.leb);

    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(qtxtest::until([&] { return !groom_waits(5); })) << "the attached log's selector replays it";

    // The replayed groom may still be moving the append point on: the answer is compared with an
    // append LEB that stood still around it.
    bool compared = false;
    for (int tries = 0; tries < 50 && !compared; tries++) {
        s.clear();
        s.w16(0, 0xEEEE);
        const u16 before = __atomic_load_n(&chan()->flush->write_pos.leb, __ATOMIC_SEQ_CST);
        ASSERT_EQ(s.send(kGroomAppendLeb), kOk);
        if (__atomic_load_n(&chan()->flush->write_pos.leb, __ATOMIC_SEQ_CST) != before) continue;
        compared = true;
        EXPECT_EQ(s.r16(0), before) << "the append LEB comes back";
        EXPECT_LT(s.r16(0), n);
    }
    EXPECT_TRUE(compared) << "the append LEB never stood still";
}

}  // namespace
}  // namespace lebctl
