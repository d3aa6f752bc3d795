// The media event log on the model board: the entities of ECC events as the copy-out and the map
// copies' pages show them, the copy-out's size check, the counter limit, retirements that replay
// after a restart, stored entities of unusual lengths, alerts from a map copy's EB and indexes
// outside the geometry.
#include <gtest/gtest.h>

#include "map_fixture.h"

namespace maptest {
namespace {

void le16(std::vector<u8> &v, u32 x) {
    v.push_back(static_cast<u8>(x));
    v.push_back(static_cast<u8>(x >> 8));
}
void le32(std::vector<u8> &v, u32 x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<u8>(x >> (8 * i)));
}
void le64(std::vector<u8> &v, u64 x) {
    for (int i = 0; i < 8; i++) v.push_back(static_cast<u8>(x >> (8 * i)));
}
u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

struct entity_view {
    u32 type, length;
    std::vector<u8> bytes;
};

std::vector<entity_view> entities_of(const std::vector<u8> &log) {
    std::vector<entity_view> out;
    for (size_t at = 0; at + 4 <= log.size();) {
        const u32 type = log[at] | log[at + 1] << 8, length = log[at + 2] | log[at + 3] << 8;
        if (length < 4 || at + length > log.size()) break;
        out.push_back({type, length, std::vector<u8>(log.begin() + at, log.begin() + at + length)});
        at += length;
    }
    return out;
}

class MelTest : public MapTest {
  protected:
    // A running channel with its map written: both copies hold their image in row 0.
    void SetUp() override {
        MapTest::SetUp();
        power_on();
        ASSERT_EQ(write_map(), 0);
    }

    int copy_to_user(std::vector<u8> &buf) {
        return on_driver_thread([&] { return qtx_lebmap_copy_to_user(chan(), buf.data()); });
    }

    // Adds an entity of any type and length to the log, body filled by `fill`.
    void add_raw(u32 type, u32 length, const std::function<void(u8 *)> &fill) {
        nexora_mutex_lock(&map()->mutex);
        qtx_mel_entity *e = qtx_mel_alloc_entity(map(), type, length, 1);
        ASSERT_NE(e, nullptr);
        fill(e->body);
        nexora_mutex_unlock(&map()->mutex);
    }
};

// A kind-1 event for chip 27 (bank 1, plane 1, pad 3) of EB 5: the chip's errors, the retirement
// of pad 3 of bank 1 on both planes and the three context entities, as the copy-out gives them
// after its header and as row 1 of each copy holds them before the page end.
TEST_F(MelTest, AChipErrorEventProducesItsEntitiesByteExactInTheCopyOutAndOnBothCopies) {
    ASSERT_EQ(ecc_event(kind1(5, {27})), 0);
    EXPECT_EQ(map()->records[5].usable_mask[1], 0xFFu & ~(1u << 3));
    EXPECT_EQ(map()->records[5].usable_mask[0], 0xFFu);

    std::vector<u8> want;
    le16(want, QTX_MEL_CHIP_ERRORS), le16(want, 18), le16(want, 5), le32(want, 1);
    le16(want, 27), le16(want, 5), le32(want, 0x85);
    le16(want, QTX_MEL_RETIRE_CHIPS), le16(want, 66), le16(want, 5);
    u32 bits[15] = {};
    bits[0] = (1u << 19) | (1u << 27);
    for (u32 w : bits) le32(want, w);
    le16(want, QTX_MEL_ERASE_COUNT), le16(want, 12), le64(want, 1234);
    le16(want, QTX_MEL_WRITTEN), le16(want, 12), le64(want, 77);
    le16(want, QTX_MEL_TIME), le16(want, 12), le64(want, 1700000000);

    std::vector<u8> buf(4096, 0);
    buf[0] = 0x00, buf[1] = 0x10;  // size 4096
    ASSERT_EQ(copy_to_user(buf), 0);
    std::vector<u8> head;
    le32(head, 165 + (u32)want.size()), le32(head, 8), le32(head, 2), le32(head, 2), le32(head, 16), le32(head, 3);
    le32(head, rd32(map()->image + QTX_LEBMAP_IMAGE_DAY_OFFSET));
    std::vector<u8> serial(129, 0);
    std::memcpy(serial.data(), "SN-0042-MAP", 11);
    head.insert(head.end(), serial.begin(), serial.end());
    le32(head, 0), le32(head, 1);
    ASSERT_EQ(head.size(), 165u);
    EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + 165), head);
    EXPECT_EQ(std::vector<u8>(buf.begin() + 165, buf.begin() + 165 + want.size()), want);

    std::vector<u8> row = want;
    le16(row, QTX_MEL_PAGE_END), le16(row, 8), le32(row, 5);
    for (u16 copy : {0, 1}) {
        const std::vector<u8> got = read_row(copy, 1);
        ASSERT_GE(got.size(), row.size());
        EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + row.size()), row) << "copy " << copy;
        EXPECT_TRUE(std::all_of(got.begin() + row.size(), got.end(), [](u8 b) { return b == 0xFF; }));
    }
}

TEST_F(MelTest, ACopyOutIntoAShortBufferIsRefusedWithTheSizeItNeeds) {
    ASSERT_EQ(ecc_event(kind1(5, {2})), 0);
    const u32 need = 165 + (u32)qtx_mel_bytes(map());
    std::vector<u8> buf(need, 0);
    std::memcpy(buf.data(), &need, 4);
    buf[0]--;  // one byte short
    EXPECT_EQ(copy_to_user(buf), -28);
    EXPECT_EQ(rd32(buf.data()), need + 4096);
    // A buffer whose size word cannot be read.
    std::memcpy(buf.data(), &need, 4);
    hostctl::uaccess_fail(1);
    EXPECT_EQ(copy_to_user(buf), -14);
    ASSERT_EQ(copy_to_user(buf), 0);
    EXPECT_EQ(rd32(buf.data()), need);
}

// The 1,000th counter entity is taken, the next one refused (its counts still added to the
// totals); a restart rebuilds the totals from the log.
TEST_F(MelTest, CountersStopAtOneThousandEntities) {
    ASSERT_EQ(qtx_mel_flush(chan(), 1), 0);
    for (u32 i = 0; i < 1000; i++)
        ASSERT_EQ(on_driver_thread([&] { return qtx_mel_add_entity(chan(), 1700000000 + i, 2, 1, 3); }), 0) << i;
    EXPECT_EQ(on_driver_thread([&] { return qtx_mel_add_entity(chan(), 1, 2, 1, 3); }), -7);
    EXPECT_EQ(map()->counter_entities, 1000u);
    EXPECT_EQ(chan()->upsets[0], 2002u);
    EXPECT_EQ(chan()->upsets[2], 3003u);
    EXPECT_EQ(on_driver_thread([&] { return qtx_mel_add_entity(chan(), 1, 0, 0, 0); }), 0) << "nothing to record";
    EXPECT_EQ(on_driver_thread([&] { return qtx_mel_flush(chan(), 0); }), 0);
    const map_snapshot before = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(chan()->upsets[0], 2000u);
    EXPECT_EQ(chan()->upsets[1], 1000u);
}

// Pads of bank 0 of EB 9 retire one by one until the bank holds the minimum: the next failure
// retires the whole EB, and a restart applies the actions again.
TEST_F(MelTest, AChipOfABankAtItsMinimumRetiresTheWholeEbAndStaysRetiredAfterARestart) {
    const u32 min = chan()->geom.min_good_pads;
    ASSERT_EQ(min, 5u);
    for (u32 pad = 0; pad < 8 - min; pad++) ASSERT_EQ(ecc_event(kind1(9, {pad})), 0);
    EXPECT_EQ(map()->records[9].usable_mask[0], 0xF8u);
    EXPECT_EQ(qtx_leb_is_unusable(chan(), 9), 0);
    ASSERT_EQ(ecc_event(kind1(9, {8 + 4})), 0) << "pad 4 on plane 1";
    EXPECT_EQ(qtx_leb_is_unusable(chan(), 9), QTX_LEB_RETIRED);
    EXPECT_EQ(map()->records[9].usable_mask[0], 0xF8u) << "the EB went, not the pad";
    const auto es = entities_of(log_bytes(map()));
    EXPECT_EQ(std::count_if(es.begin(), es.end(), [](const entity_view &e) { return e.type == QTX_MEL_RETIRE_EB; }), 1);
    // Retiring a pad that is already out is a no-op, and the chip results say which happened.
    EXPECT_EQ(qtx_leb_retire_chip(chan(), 9, 1), 1);
    const map_snapshot before = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(qtx_leb_is_unusable(chan(), 9), QTX_LEB_RETIRED);
}

// Entities stored longer or shorter than this driver knows them are held at their known length:
// a longer one keeps its first bytes, a shorter one is zero beyond its own. Entities of other
// types keep their stored length, odd ones included, and an action naming an EB the channel does
// not have reaches no record.
TEST_F(MelTest, StoredEntitiesOfUnusualLengthsAreNormalisedWhenReadBack) {
    add_raw(QTX_MEL_RETIRE_CHIPS, 70, [](u8 *b) {
        b[0] = 10;
        b[2] = 1u << 1;  // chip 1: bank 0 pad 1
        for (int i = 62; i < 66; i++) b[i] = 0xEE;
    });
    add_raw(QTX_MEL_RETIRE_CHIPS, 20, [](u8 *b) {
        b[0] = 11;
        b[4] = 1u << 2;  // chip 18: bank 1 pad 2
    });
    add_raw(QTX_MEL_ERASE_COUNT, 16, [](u8 *b) {
        for (int i = 0; i < 12; i++) b[i] = static_cast<u8>(0x10 + i);
    });
    add_raw(0x0002, 9, [](u8 *b) { b[0] = 0x42; });
    add_raw(QTX_MEL_RETIRE_EB, 6, [](u8 *b) { b[0] = 0x88, b[1] = 0x13; });  // EB 5000
    ASSERT_EQ(write_map(0), 0);

    EXPECT_EQ(restart(), 0);
    const auto es = entities_of(log_bytes(map()));
    ASSERT_EQ(es.size(), 5u);
    EXPECT_EQ(es[0].length, 66u);
    EXPECT_EQ(es[0].bytes[4], 10);
    EXPECT_EQ(es[0].bytes[6], 1u << 1);
    EXPECT_EQ(es[1].length, 66u);
    EXPECT_EQ(es[1].bytes[8], 1u << 2);
    EXPECT_TRUE(std::all_of(es[1].bytes.begin() + 20, es[1].bytes.end(), [](u8 b) { return b == 0; }));
    EXPECT_EQ(es[2].length, 12u);
    EXPECT_EQ(es[2].bytes[11], 0x17);
    EXPECT_EQ(es[3].type, 0x0002u);
    EXPECT_EQ(es[3].length, 9u);
    EXPECT_EQ(es[3].bytes[4], 0x42);
    EXPECT_EQ(es[4].type, QTX_MEL_RETIRE_EB);
    EXPECT_EQ(map()->records[10].usable_mask[0], 0xFFu & ~(1u << 1));
    EXPECT_EQ(map()->records[11].usable_mask[1], 0xFFu & ~(1u << 2));
}

// A stored entity longer than any the log can hold makes the copy unreadable.
TEST_F(MelTest, AStoredEntityOfImpossibleLengthFailsTheLoad) {
    add_raw(0x0003, 3851, [](u8 *) {});
    ASSERT_EQ(write_map(0), 0);
    hostctl::log_clear();
    EXPECT_EQ(restart(), -22);
    EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_MINIMAL_MODE);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: media event log contains impossibly large entity.",
                                  "<3>qtxerr zpn0: error loading mel from any valid lebmap."}));
}

// Chip errors on a map copy's EB: the alert logs them, takes the chips out of the copy's EB and
// marks the copy for rewrite; errors on the flash reach it through completion.
TEST_F(MelTest, AnAlertFromAMapCopyLogsItsChipsAndMarksTheCopyForRewrite) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan(), 1);
    qtx_chip_bitmap_set(ei->chip_errors, 2);
    const u32 before = map()->entities;
    EXPECT_EQ(qtx_mel_copy_alert(chan(), 1, 1), 0);
    EXPECT_EQ(map()->entities, before + 2);
    EXPECT_EQ(map()->rewrite_needed[1], 1);
    EXPECT_EQ(map()->records[1].usable_mask[0], 0xFFu & ~(1u << 2));
    EXPECT_EQ(qtx_chip_bitmap_count(ei->chip_errors), 0u) << "taken in once";
    // Not a copy's EB; no report.
    EXPECT_EQ(qtx_mel_copy_alert(chan(), 4, 1), -22);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: MEL code alerted with invalid LEB 4  (0 1)").size(), 1u);
    EXPECT_EQ(qtx_mel_copy_alert(chan(), 0, 0), 0);
    EXPECT_EQ(map()->rewrite_needed[0], 0);
    // The next write rewrites the copy; the log survives a restart.
    ASSERT_EQ(write_map(0), 0);
    EXPECT_EQ(map()->rewrite_needed[1], 0);
    const map_snapshot kept = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), kept);
}

// A read of a copy's page that only read retry over the pads recovers reaches the map through
// completion: the pad found bad is logged and taken out of the copy's EB, and the copy is marked
// for rewrite and rewritten without it at the next write.
TEST_F(MelTest, AFailingPadOfAMapCopyReachesTheAlertThroughCompletion) {
    // The parity pad moves from write to write, and flipped bits on it show on no plain read: the
    // failing pad is a data pad of the row as written.
    nand_array &a = model().nand(0);
    std::vector<u8> raw(a.geometry().page_bytes + a.geometry().spare_bytes);
    int pad = -1;
    for (int p = 0; p < a.geometry().data_pads + a.geometry().parity_pads && pad < 0; p++) {
        bool parity = true;
        ASSERT_EQ(a.read_stored(0, 0, p, 1, 0, raw.data(), &parity), nand_result::ok);
        if (!parity) pad = p;
    }
    ASSERT_GE(pad, 0);
    nand_fault f{};
    f.kind = nand_fault::read_bits;
    f.bank = 0;
    f.pad = pad;
    f.block = 1;
    f.page = 0;
    f.bits = 400;
    model().add_nand_fault(0, f);
    const u32 before = map()->entities;
    // The write's read-back left copy 1's row in bank 0's page registers: a read of another EB's
    // page first makes the next one reach the flash.
    read_row(0, 0);
    read_row(1, 0);
    EXPECT_EQ(map()->rewrite_needed[1], 1);
    EXPECT_EQ(map()->rewrite_needed[0], 0);
    EXPECT_EQ(map()->entities, before + 2);
    EXPECT_EQ(map()->records[1].usable_mask[0], 0xFFu & ~(1u << pad));
    model().nand_faults_clear(0);
    ASSERT_EQ(write_map(0), 0);
    EXPECT_EQ(map()->rewrite_needed[1], 0);
    EXPECT_EQ(map()->copy_valid[1], 1u);
    const map_snapshot kept = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), kept);
}

// An alert that finds no room for its entities fails with its message, logs nothing half and
// loses nothing logged before it; the copy is still marked for rewrite.
TEST_F(MelTest, AnAlertOutOfEntitySpaceFailsClearlyAndLosesNothing) {
    ASSERT_EQ(ecc_event(kind1(5, {27})), 0);
    // Fill the first block so that the alert needs a new one.
    while (QTX_MEL_BLOCK_DATA - map()->mel.used > 3000 + 20) add_raw(0x0003, 3000, [](u8 *) {});
    add_raw(0x0003, QTX_MEL_BLOCK_DATA - map()->mel.used - 20, [](u8 *) {});
    ASSERT_EQ(map()->mel.next, nullptr);
    const std::vector<u8> logged = log_bytes(map());
    const u32 count = map()->entities;
    qtx_chip_bitmap_set(qtx_chan_eb_info(chan(), 0)->chip_errors, 3);
    hostctl::heap_fail(0, 1);
    EXPECT_EQ(qtx_mel_copy_alert(chan(), 0, 1), -12);
    hostctl::heap_fail(0, 0);
    EXPECT_EQ(log_matching("media event log full").size(), 1u);
    EXPECT_EQ(log_bytes(map()), logged);
    EXPECT_EQ(map()->entities, count);
    EXPECT_EQ(map()->rewrite_needed[0], 1);
    ASSERT_EQ(write_map(0), 0);
    const map_snapshot kept = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), kept);
    EXPECT_EQ(log_bytes(map()), logged);
}

// Indexes from a caller are checked against the geometry before they index anything.
TEST_F(MelTest, EbsAndChipsOutsideTheGeometryReachNoRecord) {
    qtx_ecc_event ev = kind1(16, {2});
    EXPECT_EQ(ecc_event(ev), -22);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: ecc event: Invalid LEB 16 passed in (16 blocks)").size(), 1u);
    ev = kind1(3, {2});
    ev.kind = 7;
    EXPECT_EQ(ecc_event(ev), -22);
    // Chip 479 is bank 29 of a two-bank board.
    ev = kind1(3, {479, 40});
    const u32 before = map()->entities;
    EXPECT_EQ(ecc_event(ev), 0);
    EXPECT_EQ(map()->entities, before) << "no chip of the geometry failed";
    EXPECT_EQ(qtx_leb_retire_chip(chan(), 3, 479), -22);
    EXPECT_EQ(qtx_leb_retire_chip(chan(), 16, 1), -22);
    // A kind-5 list names its chips of the geometry only, and retires them.
    qtx_ecc_event list{};
    list.eb = 6;
    list.kind = 5;
    for (u32 i = 0; i < QTX_MAX_CHIPS; i++) list.values[i] = QTX_ECC_NO_VALUE;
    list.values[2] = 9;
    list.values[479] = 1;
    std::memcpy(list.tag1, "SCANNER1", 8);
    std::memcpy(list.tag2, "tag-two", 7);
    list.erase_count = QTX_ECC_NO_ERASE_COUNT;
    EXPECT_EQ(ecc_event(list), 0);
    EXPECT_EQ(map()->records[6].usable_mask[0], 0xFFu & ~(1u << 2));
    const auto es = entities_of(log_bytes(map()));
    auto it = std::find_if(es.begin(), es.end(), [](const entity_view &e) { return e.type == QTX_MEL_ECC_LIST; });
    ASSERT_NE(it, es.end());
    std::vector<u8> want;
    le16(want, QTX_MEL_ECC_LIST), le16(want, 30), le16(want, 6);
    for (char c : std::string("SCANNER1")) want.push_back(static_cast<u8>(c));
    for (char c : std::string("tag-two")) want.push_back(static_cast<u8>(c));
    want.push_back(0);
    le32(want, 1), le16(want, 2), le16(want, 9);
    EXPECT_EQ(it->bytes, want);
}

}  // namespace
}  // namespace maptest
