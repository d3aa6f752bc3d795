// Packet positions along a ring of LEBs on the model and the log order with its search by sequence.
#include <vector>

#include "store_fixture.h"

namespace {

using namespace storetest;

// A position is a single number for a packet of a LEB. LEB starts lie one stride apart and the
// first is 16, so packet 0 of LEB 7 is 7 * (d + 1) + 16 for d data packets a LEB.
class PositionsTest : public StoreTest {
  protected:
    // A ring 2 -> 6 -> 9 with sequences 0, 64, 128.
    void ring_of_three() {
        power_on();
        ASSERT_EQ(make_log(), 0);
        ASSERT_EQ(write_openers({2, 6, 9}), 0);
        ASSERT_EQ(attach_ring(), 0);
        ASSERT_EQ(log()->ring_count, 3u);
    }
    qtx_log_position at(u16 leb, u32 packet) { return qtx_log_position_make(log(), leb, packet); }
};

TEST_F(PositionsTest, APositionNamesItsLebAndPacketAndBack) {
    // An ASSERT inside the helper ends only the helper, so each test has to check for its fatal
    // failure before it uses the log.
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    const u32 d = log()->data_packets;
    EXPECT_EQ(log()->stride, d + 1);
    EXPECT_EQ(at(7, 0), 7ull * (d + 1) + 16);
    EXPECT_EQ(at(0, 0), 16u) << "the smallest position";
    EXPECT_EQ(at(15, d - 1), log()->last_position) << "the largest position";
    // LEBs 0, 1 and 15 are not in the ring: the conversion both ways must work without ring
    // membership. Packets d / 2 and d - 1 show that a high packet number does not spill into the
    // next LEB.
    for (u16 leb : {0, 1, 2, 9, 15})
        for (u32 p : {0u, 1u, d / 2, d - 1}) {
            const qtx_log_position pos = at(leb, p);
            EXPECT_EQ(qtx_log_position_leb(log(), pos), leb);
            EXPECT_EQ(qtx_log_position_packet(log(), pos), p);
        }
    EXPECT_EQ(qtx_log_leb_packets(log(), 6), d);
}

TEST_F(PositionsTest, AdvancingFollowsTheRing) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    const u64 d = log()->data_packets;
    struct step {
        qtx_log_position from;
        u64 n;
        qtx_log_position to;
    };
    // A step past the end of a LEB carries the rest into its ring successor: from packet 3 by d +
    // 3 is packet d + 6, which is packet 6 of LEB 6. From packet 10 by 2 * d - 11 is packet 2 * d
    // - 1, the last one of LEB 9.
    const step steps[] = {
        {at(2, 0), 0, at(2, 0)},
        {at(2, 0), 5, at(2, 5)},
        {at(2, 0), d - 1, at(2, d - 1)},
        {at(2, 0), d, at(6, 0)},  // exactly the packets left: packet 0 of the next ring LEB
        {at(2, d - 1), 1, at(6, 0)},
        {at(2, 3), d + 3, at(6, 6)},
        {at(2, 1), 2 * d, at(9, 1)},
        {at(6, 10), d - 10 + d - 1, at(9, d - 1)},
        {at(9, d - 1), 1, QTX_LOG_POSITION_NONE},  // past the tail
        {at(2, 0), 3 * d, QTX_LOG_POSITION_NONE},
        {at(5, 0), d, QTX_LOG_POSITION_NONE},  // a LEB that is not in the ring has no successor
    };
    for (const step &s : steps) {
        SCOPED_TRACE(testing::Message() << "from " << s.from << " by " << s.n);
        EXPECT_EQ(qtx_log_position_advance(log(), s.from, s.n), s.to);
    }
    // Numbers below the smallest position name no packet, and advancing hands them back unchanged
    // for every distance tried.
    for (qtx_log_position p = 0; p < 16; p++)
        for (u64 n : {0ull, 1ull, 5000ull}) EXPECT_EQ(qtx_log_position_advance(log(), p, n), p);
}

TEST_F(PositionsTest, TheLogOrderListsTheRingAndFindsASequence) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    ASSERT_EQ(qtx_log_order_build(log()), 0);
    ASSERT_NE(log()->order, nullptr);
    EXPECT_EQ(log()->order[0], 2);
    EXPECT_EQ(log()->order[1], 6);
    EXPECT_EQ(log()->order[2], 9);
    EXPECT_EQ(log()->order[3], QTX_LEB_NONE);
    EXPECT_EQ(log()->order_index[6], 1);
    EXPECT_EQ(log()->order_index[3], QTX_LEB_NONE);
    struct find {
        u64 seq;
        u32 position;
        u64 found;
    };
    // The search gives the first LEB whose sequence is at or above the one asked for: 1 finds 64
    // and 65 finds 128. Past the last sequence it stays on the last LEB.
    const find finds[] = {{0, 0, 0}, {1, 1, 64}, {64, 1, 64}, {65, 2, 128}, {128, 2, 128}, {5000, 2, 128}};
    for (const find &f : finds) {
        // Starts at a value that is no expected answer, so a search that leaves it unset is
        // noticed.
        u64 found = 1;
        EXPECT_EQ(qtx_log_order_find_seq(log(), f.seq, &found), f.position) << f.seq;
        EXPECT_EQ(found, f.found) << f.seq;
    }
    // A rebuilt order follows the ring as it is now.
    ASSERT_EQ(qtx_log_unlink_leb(log(), 2), 0);
    ASSERT_EQ(qtx_log_unlink_leb(log(), 9), 0);
    ASSERT_EQ(qtx_log_order_build(log()), 0);
    EXPECT_EQ(log()->order[0], 6);
    EXPECT_EQ(log()->order[1], QTX_LEB_NONE);
    u64 found = 0;
    EXPECT_EQ(qtx_log_order_find_seq(log(), 1000, &found), 0u) << "a ring of one";
    EXPECT_EQ(found, 64u);
    // Setting an entry fills both directions, even for LEB 9, which is no longer in the ring.
    qtx_log_order_set(log(), 9, 1);
    EXPECT_EQ(log()->order[1], 9);
    EXPECT_EQ(log()->order_index[9], 1);
    qtx_log_order_free(log());
    EXPECT_EQ(log()->order, nullptr);
    EXPECT_EQ(log()->order_index, nullptr);
}

}  // namespace
