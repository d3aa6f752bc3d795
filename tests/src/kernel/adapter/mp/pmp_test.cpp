// The driver's node and requests against the board model's management processor: the address
// query, descriptors and records read in chunks, writes, retries and their counters, every
// fault of the processor's replies ending in its bounded failure with the link usable after it,
// and the traffic the driver answers of its own accord.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter/mid/mid.h"
#include "mp_board.h"
#include "support/host_test.h"

namespace {

using namespace mpboard;
using qtxtest::log_matching;

const std::vector<u8> kController = {1, 3};
const std::vector<u8> kAdapter = {1};
const std::vector<u8> kDriver = {1, 3, 5};

class PmpTest : public I2cTest {};

struct Ready : MpBoard {
    explicit Ready(const board_desc &d = mp_desc()) : MpBoard(d) { EXPECT_EQ(qtx_pmp_init(&pmp), 0); }
};

TEST_F(PmpTest, TheAddressQueryGoesOutAsFramedAndTheAnswerIsAdopted) {
    MpBoard b;
    ASSERT_EQ(qtx_pmp_init(&b.pmp), 0);
    const std::vector<u8> query = {0x43, 0x21, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x03, 0x03, 0x08,
                                   0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB0, 0x99};
    const std::vector<u8> wire = b.mp().wire();
    ASSERT_GE(wire.size(), query.size());
    EXPECT_EQ(std::vector<u8>(wire.begin(), wire.begin() + static_cast<long>(query.size())), query);
    qtx_pmp_addr own{};
    ASSERT_EQ(qtx_pmp_get_address(&b.pmp, &own), 1);
    EXPECT_EQ(addr_bytes(own), kDriver);
    EXPECT_EQ(b.pmp.link.port, 5);
    EXPECT_TRUE(qtx_pmp_present(&b.pmp));
    EXPECT_EQ(log_matching("zpn0: PMP Address: 1 3 5").size(), 1u);
}

TEST_F(PmpTest, DescriptorsAndAWholeRecordAreReadInChunks) {
    Ready b;
    u8 info[QTX_PMP_INFO_LEN];
    qtx_pmp_addr ctl = addr_of(kController), adapter = addr_of(kAdapter);
    ASSERT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    const std::vector<mgmt_node> nodes = default_mgmt_nodes();
    EXPECT_EQ(std::vector<u8>(info, info + 31), std::vector<u8>(nodes[0].descriptor.begin(), nodes[0].descriptor.end()));
    ASSERT_EQ(qtx_pmp_read_info(&b.pmp, &adapter, info), 0);
    EXPECT_EQ(info[1], 2);

    // A record of 1,024 bytes at selector 2: sixteen requests of 64 bytes at increasing offsets.
    std::vector<u8> image(1024);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<u8>(i * 7 + 0x43 * (i % 3 == 0));
    b.mp().set_record(kController, 2, image);
    b.mp().clear_log();
    std::vector<u8> got(1024);
    EXPECT_EQ(qtx_pmp_read(&b.pmp, &ctl, QTX_PMP_CMD_RECORD, 2u << 24, 1024, got.data()), 1024u);
    EXPECT_EQ(got, image);
    const std::vector<mgmt_frame> reqs = b.requests(QTX_PMP_CMD_RECORD);
    ASSERT_EQ(reqs.size(), 16u);
    for (u32 i = 0; i < reqs.size(); i++) {
        EXPECT_EQ(MpBoard::offset_of(reqs[i]), (2u << 24) + 64 * i);
        EXPECT_EQ(reqs[i].payload[2], 64);  // a read asks for 64 bytes
        EXPECT_EQ(reqs[i].dst, kController);
        EXPECT_EQ(reqs[i].src, kDriver);
    }
}

TEST_F(PmpTest, AReadTakesWhatTheReplyCarries) {
    board_desc d = mp_desc();
    d.mgmt.nodes = default_mgmt_nodes();
    d.mgmt.nodes[0].blocks[9] = std::vector<u8>(10, 0x5A);
    Ready b(d);
    qtx_pmp_addr ctl = addr_of(kController);
    u8 buf[64] = {};
    EXPECT_EQ(qtx_pmp_read_request(&b.pmp, &ctl, 9, 0, 31, buf), 10u);
    EXPECT_EQ(buf[9], 0x5A);
    // A chunked read stops after the short reply.
    b.mp().clear_log();
    EXPECT_EQ(qtx_pmp_read(&b.pmp, &ctl, 9, 0, 256, buf), 10u);
    EXPECT_EQ(b.requests(9).size(), 1u);
}

TEST_F(PmpTest, WritesAreAcknowledged) {
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    const u8 on = 3;
    EXPECT_EQ(qtx_pmp_write_request(&b.pmp, &ctl, 10, 1u << 4, 1, &on), 1u);
    EXPECT_EQ(b.mp().led()[4], 3);
    EXPECT_EQ(qtx_pmp_set_power_limit(&b.pmp, &ctl, 21000), 0);
    EXPECT_EQ(b.mp().power_limit(kController), 21000u);
    u32 limit = 0;
    EXPECT_EQ(qtx_pmp_get_power_limit(&b.pmp, &ctl, &limit), 0);
    EXPECT_EQ(limit, 21000u);
    // A command the processor does not take is not acknowledged.
    EXPECT_EQ(qtx_pmp_write_request(&b.pmp, &ctl, 55, 0, 1, &on), 0u);
    // Nothing to send, or nobody to send it to: nothing goes out.
    b.mp().clear_log();
    qtx_pmp_addr none{};
    EXPECT_EQ(qtx_pmp_write_request(&b.pmp, &ctl, 10, 1, 0, &on), 0u);
    EXPECT_EQ(qtx_pmp_write_request(&b.pmp, &none, 10, 1, 1, &on), 0u);
    EXPECT_EQ(qtx_pmp_read_request(&b.pmp, &none, 1, 0, 31, &limit), 0u);
    EXPECT_TRUE(b.mp().received().empty());
}

TEST_F(PmpTest, TheSensorListGivesPowerAndTheAncestorsExternalPower) {
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    u16 mv = 0, ma = 0, mw = 0;
    EXPECT_TRUE(qtx_pmp_parse_sensor_list(&b.pmp, &ctl, &mv, &ma, &mw));
    EXPECT_EQ(mv, 12000);
    EXPECT_EQ(ma, 1500);
    EXPECT_EQ(mw, 18000);
    // The controller node reports no external power; the adapter node above it does.
    EXPECT_TRUE(qtx_pmp_external_power_ok(&b.pmp));
}

TEST_F(PmpTest, DroppedRepliesAreRetriedAndCounted) {
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    b.mp().clear_log();
    const u32 sent = b.pmp.link.send_count, received = b.pmp.link.recv_count;
    b.mp().inject(mgmt_fault::drop, 3);
    u8 info[QTX_PMP_INFO_LEN];
    ASSERT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    const std::vector<mgmt_frame> reqs = b.requests(QTX_PMP_CMD_INFO);
    ASSERT_EQ(reqs.size(), 4u);
    for (const mgmt_frame &f : reqs) EXPECT_EQ(f.payload[3], reqs[0].payload[3]);  // one sequence for a read
    EXPECT_EQ(b.pmp.link.send_count - sent, 4u);
    EXPECT_EQ(b.pmp.link.recv_count - received, 1u);
    EXPECT_TRUE(log_matching("no reply").empty());
}

// Every fault of a reply: a few are retried past; one that never ends fails the request after
// its attempts with its message, and the next request on the link succeeds.
TEST_F(PmpTest, EveryReplyFaultEndsBoundedAndLeavesTheLinkUsable) {
    struct Case {
        mgmt_fault fault;
        u32 qtx_pmp_link::*counter;  // raised by the fault, or none
    };
    const std::vector<Case> cases = {
        {mgmt_fault::drop, nullptr},
        {mgmt_fault::bad_checksum, &qtx_pmp_link::recv_bad_cksum},
        {mgmt_fault::bad_magic, &qtx_pmp_link::recv_bad_magic},
        {mgmt_fault::bad_length, &qtx_pmp_link::recv_bad_len},
        {mgmt_fault::mid_frame, nullptr},
        {mgmt_fault::wrong_sequence, nullptr},
        {mgmt_fault::wrong_sender, nullptr},
    };
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    u8 info[QTX_PMP_INFO_LEN];
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        hostctl::log_clear();
        b.mp().inject(c.fault, 2);
        const u32 before = c.counter ? b.pmp.link.*c.counter : 0;
        EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
        if (c.counter) {
            EXPECT_GE(b.pmp.link.*c.counter - before, 2u);
        }

        b.mp().inject(c.fault, -1);
        b.mp().clear_log();
        EXPECT_EQ(qtx_pmp_read_request(&b.pmp, &ctl, QTX_PMP_CMD_INFO, 0, 31, info), 0u);
        EXPECT_EQ(b.requests(QTX_PMP_CMD_INFO).size(), QTX_PMP_ATTEMPTS);
        EXPECT_EQ(log_matching("zpn0: PMP command 1 to 1 3: no reply after 12 attempts").size(), 1u);

        b.mp().inject(mgmt_fault::none);
        EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    }
}

TEST_F(PmpTest, ALateReplyToAnEarlierAttemptOfTheReadIsTaken) {
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    b.mp().clear_log();
    // The first attempt's reply comes only after the second attempt went out, and is taken.
    b.mp().inject(mgmt_fault::late, 1);
    u8 info[QTX_PMP_INFO_LEN];
    ASSERT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    EXPECT_EQ(info[12], 1);
    EXPECT_EQ(b.requests(QTX_PMP_CMD_INFO).size(), 2u);
    // For a write each attempt has a sequence of its own: the late reply is not the retry's.
    b.mp().clear_log();
    b.mp().inject(mgmt_fault::late, 2);
    const u8 on = 1;
    EXPECT_EQ(qtx_pmp_write_request(&b.pmp, &ctl, 10, 1, 1, &on), 1u);
    EXPECT_EQ(b.requests(10).size(), 3u);
    // A short delay is simply waited for.
    b.mp().clear_log();
    b.mp().inject(mgmt_fault::delay, 1, 50000);
    ASSERT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    EXPECT_EQ(b.requests(QTX_PMP_CMD_INFO).size(), 1u);
}

TEST_F(PmpTest, ABabblingLineEndsEachAttemptAtItsBound) {
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    b.mp().clear_log();
    b.mp().set_babble(true);
    u8 info[QTX_PMP_INFO_LEN];
    EXPECT_EQ(qtx_pmp_read_request(&b.pmp, &ctl, QTX_PMP_CMD_INFO, 0, 31, info), 0u);
    EXPECT_EQ(log_matching("no reply after 12 attempts").size(), 1u);
    EXPECT_GT(b.pmp.link.recv_bad_magic + b.pmp.link.recv_bad_version + b.pmp.link.recv_bad_len, 0u);
    b.mp().set_babble(false);
    EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
}

TEST_F(PmpTest, AProcessorMuteUntilItsThirdResetIsFound) {
    MpBoard b;
    b.mp().mute_until_reset(3);
    ASSERT_EQ(qtx_pmp_init(&b.pmp), 0);
    EXPECT_EQ(b.mp().resets(), 3);
    EXPECT_TRUE(qtx_pmp_present(&b.pmp));
    EXPECT_TRUE(log_matching("PMP Address: failed").empty());
}

TEST_F(PmpTest, APresentButSilentProcessorFailsWithTheCounterDump) {
    MpBoard b;
    b.mp().set_silent(true);
    EXPECT_EQ(qtx_pmp_init(&b.pmp), 1);
    EXPECT_EQ(b.mp().resets(), static_cast<int>(QTX_PMP_RESETS));
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: PMP Address: failed", "zpn0: recv_bad_magic    : 0",
                                            "zpn0: recv_count        : 0", "zpn0: send_count        : 132",
                                            "zpn0: addr_nak          : 0", "zpn0: vart_status       : 0x1"}));
    EXPECT_FALSE(qtx_pmp_present(&b.pmp));
    // Without an address nothing more is asked of it.
    b.mp().clear_log();
    qtx_pmp_addr own{};
    EXPECT_EQ(qtx_pmp_get_address(&b.pmp, &own), 0);
    u8 info[QTX_PMP_INFO_LEN];
    EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &own, info), -1);
    EXPECT_TRUE(b.mp().received().empty());
}

TEST_F(PmpTest, ABoardWithoutAProcessorIsReadyWithoutAnAddress) {
    MpBoard b(mp_desc(false));
    EXPECT_EQ(qtx_pmp_init(&b.pmp), 0);
    EXPECT_FALSE(qtx_pmp_present(&b.pmp));
    EXPECT_FALSE(qtx_pmp_external_power_ok(&b.pmp));
    qtx_pmp_addr own{};
    EXPECT_EQ(qtx_pmp_get_address(&b.pmp, &own), 0);
    EXPECT_EQ(own.len, 0);
}

// Frames the processor sends of its own accord reach the driver while it waits for a reply: an
// echo and an address query are answered, a type and a kv command nobody handles are dropped,
// and the reply still arrives.
TEST_F(PmpTest, UnsolicitedTrafficIsAnsweredWhileARequestWaits) {
    Ready b;
    b.mp().clear_log();
    mgmt_frame echo{kDriver, kController, {0, 6, 1}, {0x43, 1, 2}};
    mgmt_frame query{kDriver, kController, {0, 5, 3}, {0, 0, 64, 9, 0, 0, 0, 0}};
    mgmt_frame stray{kDriver, kController, {0, 3, 12}, {1, 2, 3}};
    mgmt_frame unknown_kv{kDriver, kController, {0, 5, 3}, {21, 0, 64, 1, 0, 0, 0, 0}};
    mgmt_frame ports{kDriver, kController, {0, 7, 3}, {3, 0, 64, 2, 0, 0, 0, 0}};
    for (const mgmt_frame &f : {stray, echo, unknown_kv, query, ports}) b.mp().send(f);
    qtx_pmp_addr ctl = addr_of(kController);
    u8 info[QTX_PMP_INFO_LEN];
    ASSERT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    std::vector<mgmt_frame> answers;
    for (const mgmt_frame &f : b.mp().received())
        if (f.dst == kController && f.header[2] != 3) answers.push_back(f);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].header, (std::array<u8, 3>{0, 1, 6}));
    EXPECT_EQ(answers[0].payload, (std::vector<u8>{0x43, 1, 2}));
    EXPECT_EQ(answers[1].header, (std::array<u8, 3>{0, 3, 5}));
    EXPECT_EQ(answers[1].payload, (std::vector<u8>{0, 1, 5, 0, 0, 0, 0, 0, 4, 1, 3, 5, 5}));
    EXPECT_EQ(answers[2].header, (std::array<u8, 3>{0, 3, 7}));
    EXPECT_EQ(answers[2].payload, (std::vector<u8>{3, 1, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(b.pmp.link.recv_stalls, 0u);
}

TEST_F(PmpTest, AnAddressReplyThatDoesNotAddUpIsIgnored) {
    MpBoard b;
    b.mp().mute_until_reset(1);
    // Before the processor answers, replies that do not fit: a wrong data length, and one that
    // says the sender has no address (counted).
    b.mp().send(mgmt_frame{{0}, {0}, {0, 3, 3}, {0, 1, 5, 0, 0, 0, 0, 0, 3, 9, 9, 9, 0}});
    b.mp().send(mgmt_frame{{0}, {0}, {2, 3, 3}, {0, 1, 0, 0, 0, 0, 0, 0}});
    ASSERT_EQ(qtx_pmp_init(&b.pmp), 0);
    qtx_pmp_addr own{};
    ASSERT_EQ(qtx_pmp_get_address(&b.pmp, &own), 1);
    EXPECT_EQ(addr_bytes(own), kDriver);
    EXPECT_EQ(b.pmp.pending.addr_nak, 1u);
}

TEST_F(PmpTest, WhileTheControlLockIsHeldTheLinkIsNotPolled) {
    Ready b;
    qtx_pmp_addr ctl = addr_of(kController);
    b.lock_count = 1;
    u8 info[QTX_PMP_INFO_LEN];
    EXPECT_EQ(qtx_pmp_read_request(&b.pmp, &ctl, QTX_PMP_CMD_INFO, 0, 31, info), 0u);
    b.lock_count = 0;
    EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
}

TEST_F(PmpTest, AnIndirectBoardReadsItsDataThroughTheWindow) {
    board_desc d = mp_desc();
    d.indirect_decode = true;
    Ready b(d);
    qtx_pmp_addr ctl = addr_of(kController);
    u8 info[QTX_PMP_INFO_LEN];
    EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    EXPECT_TRUE(b.model().errors().empty());
}

TEST_F(PmpTest, ASlowTransmitterIsPumpedWhileWaiting) {
    board_desc d = mp_desc();
    d.mgmt.byte_usec = 200;
    d.mgmt.tx_fifo = 8;
    Ready b(d);
    qtx_pmp_addr ctl = addr_of(kController);
    const u8 data[40] = {0x43, 0x43};
    u8 info[QTX_PMP_INFO_LEN];
    EXPECT_EQ(qtx_pmp_read_info(&b.pmp, &ctl, info), 0);
    EXPECT_EQ(qtx_pmp_write_request(&b.pmp, &ctl, 43, 0, sizeof data, data), sizeof data);
    ASSERT_EQ(b.mp().usage_reports().size(), 1u);
    EXPECT_EQ(b.mp().usage_reports()[0], std::vector<u8>(data, data + sizeof data));
    EXPECT_EQ(b.mp().bad_frames(), 0);
}

// ---- the record through the processor ----
TEST_F(PmpTest, ARecordLocationIsReadAndWrittenThroughTheProcessor) {
    Ready b;
    qtx_mid_cache cache{};
    i32 locks = 0;
    qtx_mid_location addrs[10] = {};
    qtx_mid_pipeline p{"zpn0", b.port(), &cache, &locks, addrs, 0, 1, &b.pmp};
    qtx_mid_cache_init(&p);
    qtx_mid_location loc{};
    loc.at.pmp.len = 2;
    loc.at.pmp.addr[0] = 1;
    loc.at.pmp.addr[1] = 3;
    loc.via_pmp = 1;
    qtx_mid_image img{};
    ASSERT_EQ(qtx_mid_read_location(&p, &loc, &img), 0);
    const std::vector<u8> stored = b.mp().record(kController, 0);
    EXPECT_EQ(std::vector<u8>(img.data, img.data + 1024), stored);
    qtx_mid_cursor c;
    EXPECT_NE(qtx_mid_section_find(&img, QTX_MID_CONTROLLER, &c), nullptr);

    img.used = 100;
    img.data[5] ^= 0xFF;
    ASSERT_EQ(qtx_mid_write_bytes(&p, &loc, &img), 0);
    EXPECT_EQ(b.mp().record(kController, 0)[5], static_cast<u8>(stored[5] ^ 0xFF));
    EXPECT_EQ(b.mp().record(kController, 0)[100], stored[100]);

    // A selector the node does not have, and a location without an address.
    loc.at.pmp.selector = 3;
    EXPECT_EQ(qtx_mid_read_location(&p, &loc, &img), -5);
    loc.at.pmp.len = 0;
    EXPECT_EQ(qtx_mid_read_location(&p, &loc, &img), -14);
    qtx_mid_cache_destroy(&p);
}

TEST_F(PmpTest, TheAddressTableAndVersionsComeFromTheNodesAbove) {
    Ready b;
    u8 table[164];
    u8 versions[18];
    memset(table, 0xEE, sizeof table);
    ASSERT_EQ(qtx_smp_address_table(&b.pmp, table, versions, b.pmp.nodes), 0);
    auto entry = [&](int e) { return std::vector<u8>(table + 16 * e, table + 16 * e + 16); };
    auto word = [&](int e) { return table[16 * e + 12] | (table[16 * e + 13] << 8); };
    EXPECT_EQ(entry(0), (std::vector<u8>{3, 1, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(entry(1), (std::vector<u8>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));  // the adapter's record
    EXPECT_EQ(entry(3), (std::vector<u8>{2, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));  // the controller's
    EXPECT_EQ(entry(8), entry(3));  // LED and power monitor on the controller node
    EXPECT_EQ(entry(9), entry(3));
    for (int e : {2, 4, 5, 6}) {
        EXPECT_EQ(table[16 * e], 0) << e;
        EXPECT_EQ(word(e), 1) << e;
    }
    EXPECT_EQ(word(7), 0);
    EXPECT_EQ(table[160], 0);
    EXPECT_EQ(std::vector<u8>(versions, versions + 18),
              (std::vector<u8>{1, 1, 9, 3, 2, 1, 4, 0, 1, 1, 1, 0, 5, 2, 2, 0, 4, 2}));
    EXPECT_EQ(b.pmp.nodes[1][1], 2);
    EXPECT_EQ(b.pmp.nodes[2][1], 0);
}

TEST_F(PmpTest, TheTableTakesTheControllerNodesFurtherPlaces) {
    board_desc d = mp_desc();
    d.mgmt.nodes = default_mgmt_nodes();
    d.mgmt.nodes[0].descriptor[12] = 4;     // four places: selector 0 and three more
    d.mgmt.nodes[0].descriptor[14] = 0x5;   // of which bits 0 and 2
    d.mgmt.nodes[0].descriptor[5] = 0x20;   // status bit 21: the controller is in its self test
    Ready b(d);
    u8 table[164], versions[18];
    ASSERT_EQ(qtx_smp_address_table(&b.pmp, table, versions, nullptr), 0);
    EXPECT_EQ(table[16 * 4], 2);
    EXPECT_EQ(table[16 * 4 + 9], 1);
    EXPECT_EQ(table[16 * 5], 0);
    EXPECT_EQ(table[16 * 6], 2);
    EXPECT_EQ(table[16 * 6 + 9], 3);
    EXPECT_EQ(log_matching("zpn0: SMP Controller in BIST Mode").size(), 1u);
}

}  // namespace
