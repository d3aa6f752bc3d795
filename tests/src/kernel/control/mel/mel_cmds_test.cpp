// The media event log commands from a separate process through dev/zpn0 of a probed model board:
// the export and its size negotiation, an ECC event applied (its entities logged, its chip retired
// in the map), the log replayed from the flash after a restart, and map writes held back and
// released.
#include <gtest/gtest.h>

#include "board_control.h"
#include "channel/mediaevt/mel.h"

namespace lebctl {
namespace {

constexpr u32 kExport = NEXORA_IOCTL_QUERY_MEL;
constexpr u32 kApply = NEXORA_IOCTL_MEL_APPLY_EVENT;
constexpr u32 kFlush = NEXORA_IOCTL_MEL_FLUSH;
constexpr u32 kHeader = ZPN_MEL_HEADER_SIZE;

std::vector<u8> from_hex(const std::string &h) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

struct entity {
    u16 type;
    std::vector<u8> body;
};

// The entity stream as it is exported: type, length (header included), body.
std::vector<entity> entities_of(const std::vector<u8> &stream) {
    std::vector<entity> out;
    for (size_t at = 0; at + 4 <= stream.size();) {
        const u16 type = static_cast<u16>(stream[at] | stream[at + 1] << 8);
        const u16 len = static_cast<u16>(stream[at + 2] | stream[at + 3] << 8);
        EXPECT_GE(len, 4u);
        EXPECT_LE(at + len, stream.size());
        if (len < 4 || at + len > stream.size()) break;
        out.push_back({type, std::vector<u8>(stream.begin() + at + 4, stream.begin() + at + len)});
        at += len;
    }
    return out;
}

class MelControlTest : public lebctl::BoardControlTest {
  protected:
    // The export into a buffer of `size` bytes: the call's answer.
    std::string query(session &s, u32 size) {
        s.clear();
        s.w32(0, size);
        return s.send(kExport);
    }
    // The whole export, negotiated as the library does it: asked with a size word of 0 first,
    // then with the size the driver names.
    std::vector<u8> stream(session &s) {
        EXPECT_EQ(query(s, 0), failed_with(ENOSPC));
        const u32 need = s.r32(0);
        EXPECT_GT(need, ZPN_MEL_HEADROOM);
        EXPECT_EQ(query(s, need), kOk);
        const u32 total = s.r32(0);
        EXPECT_EQ(total + ZPN_MEL_HEADROOM, need);
        return from_hex(s.bytes(kHeader, total - kHeader));
    }
    std::string apply_upsets(session &s, u32 sbeu) {
        s.clear();
        s.w32(4, ZPN_MEL_FPGA_UPSET);
        s.w64(8, 1700000000);
        s.w32(16, sbeu);
        return s.send(kApply);
    }
    std::string apply_ecc(session &s, u32 leb, u32 chip, u8 count) {
        s.clear();
        s.w32(0, leb);
        s.w32(4, ZPN_MEL_ECC_CORRECTION);
        s.put(8 + chip, {count});
        return s.send(kApply);
    }
    u32 copy_pages(session &s) {
        s.clear();
        EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_LEBMAP_LOCATION), kOk);
        return s.r32(4);
    }
    std::vector<u32> masks(session &s, u32 leb) {
        s.clear();
        s.w32(4, leb);
        EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY), kOk);
        std::vector<u32> m;
        for (u32 i = 0; i < 16; i++) m.push_back(s.r32(16 + 4 * i));
        return m;
    }
};

// The header and the size word: an empty log is the header alone; a size word below the total
// gets only the word back, the total and 4,096 bytes of headroom, and -ENOSPC; exactly the total
// is enough.
TEST_F(MelControlTest, TheExportNegotiatesItsSizeAndCarriesTheChannelsHeader) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};

    EXPECT_EQ(query(s, 0), failed_with(ENOSPC));
    EXPECT_EQ(s.r32(0), kHeader + ZPN_MEL_HEADROOM) << "an empty log";
    EXPECT_EQ(s.r32(4), 0u) << "only the size word is written";
    ASSERT_EQ(query(s, kHeader), kOk);
    EXPECT_EQ(s.r32(0), kHeader);
    EXPECT_EQ(s.r32(4), chan()->geom.total_pads);
    EXPECT_EQ(s.r32(8), 2u) << "planes";
    EXPECT_EQ(s.r32(12), 2u) << "banks";
    EXPECT_EQ(s.r32(16), lebs());
    EXPECT_EQ(s.r32(20), ZPN_MEL_VERSION);
    EXPECT_EQ(s.bytes(28, 129), hex_bytes(std::vector<u8>(chan()->serial, chan()->serial + 129)));
    EXPECT_EQ(s.r32(157), QTX_LEB_NONE) << "no primary copy yet";
    EXPECT_EQ(s.r32(161), QTX_LEB_NONE);

    ASSERT_EQ(apply_upsets(s, 4), kOk);
    const std::vector<u8> st = stream(s);
    const u32 total = kHeader + static_cast<u32>(st.size());
    ASSERT_GT(st.size(), 0u);
    for (u32 size : {0u, kHeader, total - 1}) {
        EXPECT_EQ(query(s, size), failed_with(ENOSPC)) << size;
        EXPECT_EQ(s.r32(0), total + ZPN_MEL_HEADROOM) << size;
    }
    EXPECT_EQ(query(s, total), kOk);
    EXPECT_EQ(s.r32(0), total);
    EXPECT_NE(s.r32(157), QTX_LEB_NONE) << "the event wrote the map";
    const auto es = entities_of(st);
    ASSERT_FALSE(es.empty());
    EXPECT_EQ(es.back().type, QTX_MEL_COUNTERS);
    EXPECT_EQ(es.back().body.size(), 20u);
    EXPECT_EQ(es.back().body[8], 4) << "the single-bit upsets";
}

// A correction count on one chip of a LEB retires that pad on both planes of its bank; the log
// records it, a LEB past the channel is refused, and after a restart the log read back from the
// flash is the same and its retirement applied again.
TEST_F(MelControlTest, AnEccEventIsAppliedAndTheLogIsReplayedAfterARestart) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    const u32 n = lebs();
    constexpr u32 kLeb = 5, kChip = 2;  // bank 0, plane 0, pad 2

    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_MEL_WRITE), kOk) << "both copies written in full";
    const std::vector<u32> before = masks(s, kLeb);
    ASSERT_NE(before[0] & (1u << kChip), 0u);
    ASSERT_EQ(apply_ecc(s, kLeb, kChip, 3), kOk);
    const std::vector<u32> after = masks(s, kLeb);
    EXPECT_EQ(after[0], before[0] & ~(1u << kChip)) << "plane 0 of bank 0";
    EXPECT_EQ(after[1], before[1] & ~(1u << kChip)) << "plane 1 of bank 0";
    for (u32 i = 2; i < 16; i++) EXPECT_EQ(after[i], before[i]) << "mask " << i;

    const std::vector<u8> logged_before = stream(s);
    bool retired = false;
    for (const entity &e : entities_of(logged_before))
        if (e.type == QTX_MEL_RETIRE_CHIPS && e.body.size() >= 2) retired |= (e.body[0] | e.body[1] << 8) == kLeb;
    EXPECT_TRUE(retired) << "the retirement is an entity of the log";

    EXPECT_EQ(apply_ecc(s, n, kChip, 3), failed_with(EINVAL));
    EXPECT_TRUE(logged("ecc event: Invalid LEB " + dec(n) + " passed in (" + dec(n) + " blocks)"));
    EXPECT_EQ(stream(s), logged_before) << "nothing logged for the refused event";
    c.reset();

    ASSERT_NE(replug(), nullptr);
    auto c2 = open_client();
    session s2{*c2};
    EXPECT_EQ(stream(s2), logged_before) << "the log read back from the flash";
    EXPECT_EQ(masks(s2, kLeb), after) << "its retirement applied again";
}

// With writes held an event changes the log but not the flash; releasing the hold writes the map
// once, and a release with nothing held writes nothing.
TEST_F(MelControlTest, HeldMapWritesAreWrittenOnceWhenReleased) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_MEL_WRITE), kOk);
    const u32 written = copy_pages(s);

    s.clear();
    s.w32(0, 1);
    ASSERT_EQ(s.send(kFlush), kOk);
    ASSERT_EQ(apply_upsets(s, 1), kOk);
    EXPECT_EQ(copy_pages(s), written) << "held";
    const size_t held_log = stream(s).size();
    EXPECT_GT(held_log, 0u) << "the log has the event";

    s.clear();
    ASSERT_EQ(s.send(kFlush), kOk);
    const u32 released = copy_pages(s);
    EXPECT_GT(released, written) << "written at the release";
    s.clear();
    ASSERT_EQ(s.send(kFlush), kOk);
    EXPECT_EQ(copy_pages(s), released) << "nothing held, nothing written";

    ASSERT_EQ(apply_upsets(s, 2), kOk);
    EXPECT_GT(copy_pages(s), released) << "without a hold the event writes the map at once";
}

}  // namespace
}  // namespace lebctl
