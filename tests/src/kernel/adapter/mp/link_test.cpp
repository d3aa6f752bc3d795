// The byte link on its own: frames built, stuffed and checksummed by the sender and taken apart
// by the receiver, with the counters of what the receiver refused.
#include <gtest/gtest.h>

#include <vector>

#include "mp_board.h"

namespace {

using namespace mpboard;

// Two links on a wire: what one's writer takes is what the other receives. The receiving node
// has no address, so frames to {1, 0} are its own; a handler of message type 9 keeps them.
struct Wire {
    std::vector<u8> bytes;
    u32 room = 0xFFFFFFFF;  // bytes the writer takes per call
    static u32 write(void *data, const u8 *b, u32 n) {
        Wire *w = static_cast<Wire *>(data);
        u32 take = n < w->room ? n : w->room;
        w->bytes.insert(w->bytes.end(), b, b + take);
        return take;
    }
};

struct Got {
    std::vector<std::vector<u8>> payloads;
    std::vector<std::vector<u8>> headers;
};

void keep(qtx_pmp_link *, qtx_pmp_frame_view *f, u8 *payload, void *data) {
    Got *g = static_cast<Got *>(data);
    g->payloads.emplace_back(payload, payload + *f->payload_len);
    g->headers.emplace_back(f->header, f->header + 3);
}

class LinkTest : public I2cTest {
  protected:
    void SetUp() override {
        I2cTest::SetUp();
        nexora_init_spin(&lock_, "vart_pmp_lk");
        qtx_pmp_handlers_init(local_);
        qtx_pmp_handler_register(local_, QTX_PMP_LOCAL_HANDLERS, 9, keep, &got_);
        qtx_pmp_router_init(&rx_router_, local_);
        qtx_pmp_router_init(&tx_router_, nullptr);
        qtx_pmp_link_init(&tx_, &tx_router_, Wire::write, &wire_, &lock_);
        qtx_pmp_link_init(&rx_, &rx_router_, Wire::write, &back_, &lock_);
    }
    void TearDown() override {
        nexora_destroy_spin(&lock_);
        I2cTest::TearDown();
    }
    int send(const std::vector<u8> &payload, const qtx_pmp_addr &dst = {1, {0}}, const qtx_pmp_addr &src = {1, {0}}) {
        const u8 hdr[3] = {0, 4, 9};
        return qtx_pmp_send_frame(&tx_, &dst, &src, hdr, payload.data(), static_cast<u32>(payload.size()));
    }
    void deliver() { qtx_pmp_rx_bytes(&rx_, wire_.bytes.data(), static_cast<u32>(wire_.bytes.size())); }

    nexora_spinlock lock_{};
    qtx_pmp_handler local_[QTX_PMP_LOCAL_HANDLERS]{};
    qtx_pmp_router rx_router_{}, tx_router_{};
    qtx_pmp_link tx_{}, rx_{};
    Wire wire_, back_;
    Got got_;
};

TEST_F(LinkTest, ACByteIsDoubledOnTheWireAndReceivedOnce) {
    ASSERT_EQ(send({0x43, 1, 0x43, 0x43}), 0);
    // The first byte once; every later 'C' twice (the checksum covers the undoubled bytes).
    ASSERT_GE(wire_.bytes.size(), 2u);
    EXPECT_EQ(wire_.bytes[0], 0x43);
    EXPECT_EQ(wire_.bytes[1], 0x21);
    const std::vector<u8> body = {0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x04, 0x09, 0x04, 0x43, 0x43, 0x01, 0x43, 0x43, 0x43, 0x43};
    EXPECT_TRUE(std::equal(body.begin(), body.end(), wire_.bytes.begin() + 2));
    EXPECT_EQ(tx_.send_count, 1u);
    deliver();
    ASSERT_EQ(got_.payloads.size(), 1u);
    EXPECT_EQ(got_.payloads[0], (std::vector<u8>{0x43, 1, 0x43, 0x43}));
    EXPECT_EQ(rx_.recv_count, 1u);
    EXPECT_EQ(rx_.rx_state, QTX_PMP_RX_MAGIC);
}

TEST_F(LinkTest, AChecksumHoldingACIsDoubledToo) {
    // A one-byte payload to {1, 0} from {1, 0} is a 14-byte frame, its checksum the last two.
    for (int v = 0; v < 256; v++) {
        if (v == 0x43) continue;
        wire_.bytes.clear();
        ASSERT_EQ(send({static_cast<u8>(v)}), 0);
        const u8 lo = tx_.tx_buf[12], hi = tx_.tx_buf[13];
        if (lo != 0x43 && hi != 0x43) continue;
        const size_t doubled = (lo == 0x43) + (hi == 0x43);
        ASSERT_EQ(wire_.bytes.size(), 14 + doubled);
        deliver();
        ASSERT_EQ(got_.payloads.size(), 1u) << "payload " << v;
        EXPECT_EQ(got_.payloads[0], std::vector<u8>{static_cast<u8>(v)});
        EXPECT_EQ(rx_.recv_bad_cksum, 0u);
        return;
    }
    FAIL() << "no checksum with a 'C' byte";
}

TEST_F(LinkTest, TheLargestFrameIsReceived) {
    qtx_pmp_addr dst{8, {0}}, src{8, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Eight-byte addresses to a node without an address are not its own: give it that address.
    qtx_pmp_addr_copy(&rx_router_.own, &dst);
    std::vector<u8> payload(QTX_PMP_PAYLOAD_MAX, 0x11);
    ASSERT_EQ(send(payload, dst, src), 0);
    deliver();
    ASSERT_EQ(got_.payloads.size(), 1u);
    EXPECT_EQ(got_.payloads[0], payload);
    EXPECT_EQ(rx_.recv_bad_len, 0u);
}

TEST_F(LinkTest, ASenderRefusesWhatItCannotFrame) {
    wire_.room = 0;  // nothing drains: the first frame stays in the transmit buffer
    EXPECT_EQ(send({1}), 0);
    EXPECT_EQ(send({1}), QTX_PMP_SEND_BUSY);
    wire_.room = 0xFFFFFFFF;
    EXPECT_EQ(qtx_pmp_tx_pump(&tx_), QTX_PMP_TX_DONE);
    EXPECT_EQ(send({1}, qtx_pmp_addr{0, {}}), QTX_PMP_SEND_BAD_ADDR);
    EXPECT_EQ(send({1}, qtx_pmp_addr{1, {0}}, qtx_pmp_addr{9, {}}), QTX_PMP_SEND_BAD_ADDR);
    EXPECT_EQ(send(std::vector<u8>(QTX_PMP_PAYLOAD_MAX + 1, 0)), QTX_PMP_SEND_TOO_LONG);
    EXPECT_EQ(tx_.send_refused, 4u);
    EXPECT_EQ(tx_.send_count, 1u);
}

TEST_F(LinkTest, AWriterThatTakesLittleIsPumpedToTheEnd) {
    wire_.room = 1;
    ASSERT_EQ(send({0x43, 0x43, 7}), 0);
    int pumps = 0;
    while (qtx_pmp_tx_pump(&tx_) == QTX_PMP_TX_MORE) pumps++;
    EXPECT_EQ(pumps, 0);  // a writer of one byte a call still takes every byte the pump offers
    wire_.room = 0;
    ASSERT_EQ(send({1}), 0);
    EXPECT_EQ(qtx_pmp_tx_pump(&tx_), QTX_PMP_TX_MORE);
    wire_.room = 0xFFFFFFFF;
    EXPECT_EQ(qtx_pmp_tx_pump(&tx_), QTX_PMP_TX_DONE);
    deliver();
    ASSERT_EQ(got_.payloads.size(), 2u);
    EXPECT_EQ(got_.payloads[0], (std::vector<u8>{0x43, 0x43, 7}));
}

// What the receiver refuses, with the counter each refusal raises; the good frame behind every
// refused one still arrives.
TEST_F(LinkTest, TheReceiverCountsWhatItRefusesAndTakesTheNextFrame) {
    ASSERT_EQ(send({5, 6}), 0);
    const std::vector<u8> good = wire_.bytes;
    ASSERT_GT(good.size(), 4u);
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        u32 qtx_pmp_link::*counter;
    };
    std::vector<u8> bad_sum = good;
    bad_sum[good.size() - 1] ^= 1;
    std::vector<u8> bad_version = good;
    bad_version[2] = 2;
    std::vector<u8> bad_dst = good;
    bad_dst[3] = 9;
    const std::vector<Case> cases = {
        {"magic", {0x43, 0x22}, &qtx_pmp_link::recv_bad_magic},
        {"version", bad_version, &qtx_pmp_link::recv_bad_version},
        {"address length", bad_dst, &qtx_pmp_link::recv_bad_len},
        {"checksum", bad_sum, &qtx_pmp_link::recv_bad_cksum},
    };
    for (const Case &c : cases) {
        qtx_pmp_link_init(&rx_, &rx_router_, Wire::write, &back_, &lock_);
        got_ = {};
        std::vector<u8> stream = c.bytes;
        stream.insert(stream.end(), good.begin(), good.end());
        qtx_pmp_rx_bytes(&rx_, stream.data(), static_cast<u32>(stream.size()));
        EXPECT_GE(rx_.*c.counter, 1u) << c.what;
        EXPECT_EQ(got_.payloads.size(), 1u) << c.what;
        EXPECT_EQ(rx_.recv_count, 1u) << c.what;
    }
}

TEST_F(LinkTest, AZeroLengthPayloadIsSentButRefusedByTheReceiver) {
    ASSERT_EQ(send({}), 0);
    deliver();
    EXPECT_EQ(rx_.recv_bad_len, 1u);
    EXPECT_TRUE(got_.payloads.empty());
}

TEST_F(LinkTest, AFrameStartInsideAFrameLosesBothAndTheLinkResynchronises) {
    ASSERT_EQ(send({1, 2, 3, 4, 5, 6, 7, 8}), 0);
    std::vector<u8> stream(wire_.bytes.begin(), wire_.bytes.begin() + 10);
    stream.insert(stream.end(), wire_.bytes.begin(), wire_.bytes.end());  // cut by a frame start
    stream.insert(stream.end(), wire_.bytes.begin(), wire_.bytes.end());  // then a whole frame
    qtx_pmp_rx_bytes(&rx_, stream.data(), static_cast<u32>(stream.size()));
    ASSERT_EQ(got_.payloads.size(), 1u);
    EXPECT_EQ(got_.payloads[0], (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(LinkTest, AFrameNoHandlerTakesDoesNotHoldTheLink) {
    const u8 hdr[3] = {0, 4, 6};  // type 6: nobody on this node handles it
    const qtx_pmp_addr self{1, {0}};
    const u8 p[1] = {1};
    ASSERT_EQ(qtx_pmp_send_frame(&tx_, &self, &self, hdr, p, 1), 0);
    ASSERT_EQ(send({2}), 0);
    deliver();
    EXPECT_EQ(rx_.recv_count, 2u);
    EXPECT_EQ(rx_.recv_stalls, 0u);
    ASSERT_EQ(got_.payloads.size(), 1u);
    EXPECT_EQ(got_.payloads[0], std::vector<u8>{2});
}

TEST_F(LinkTest, AnEchoComesBackWithItsHeaderSwapped) {
    const u8 hdr[3] = {0, 5, 1};
    const qtx_pmp_addr self{1, {0}};
    const u8 p[3] = {9, 8, 7};
    ASSERT_EQ(qtx_pmp_send_frame(&tx_, &self, &self, hdr, p, 3), 0);
    deliver();
    // The echo went out on the receiving link: feed it to a third link that keeps type 5.
    qtx_pmp_handler local[QTX_PMP_LOCAL_HANDLERS]{};
    Got echoed;
    qtx_pmp_handler_register(local, QTX_PMP_LOCAL_HANDLERS, 5, keep, &echoed);
    qtx_pmp_router r{};
    qtx_pmp_router_init(&r, local);
    qtx_pmp_link l{};
    qtx_pmp_link_init(&l, &r, Wire::write, &wire_, &lock_);
    qtx_pmp_rx_bytes(&l, back_.bytes.data(), static_cast<u32>(back_.bytes.size()));
    ASSERT_EQ(echoed.payloads.size(), 1u);
    EXPECT_EQ(echoed.payloads[0], (std::vector<u8>{9, 8, 7}));
    EXPECT_EQ(echoed.headers[0], (std::vector<u8>{0, 1, 5}));
}

TEST_F(LinkTest, RoutingFollowsTheOwnAddress) {
    qtx_pmp_router r{};
    qtx_pmp_router_init(&r, nullptr);
    qtx_pmp_link up{};
    qtx_pmp_link_init(&up, &r, Wire::write, &wire_, &lock_);
    qtx_pmp_router_set_uplink(&r, &up);
    const u8 own[3] = {1, 3, 5};
    qtx_pmp_addr_set(&r.own, own, 3);
    struct Case {
        std::vector<u8> dst;
        int route;
    };
    for (const Case &c : std::vector<Case>{{{0}, 0}, {{1, 3}, 1}, {{2, 3, 5}, 1}, {{1, 3, 5}, 0}, {{1, 3, 5, 2}, -1}}) {
        qtx_pmp_addr a = addr_of(c.dst);
        qtx_pmp_link *out = nullptr;
        EXPECT_EQ(qtx_pmp_route(&r, &a, &out), c.route) << c.dst.size();
        if (c.route == 1) {
            EXPECT_EQ(out, &up);
        }
    }
    char text[40];
    qtx_pmp_addr_format(&r.own, text, sizeof text);
    EXPECT_STREQ(text, "1 3 5");
    qtx_pmp_addr none{};
    qtx_pmp_addr_format(&none, text, sizeof text);
    EXPECT_STREQ(text, "");
}

}  // namespace
