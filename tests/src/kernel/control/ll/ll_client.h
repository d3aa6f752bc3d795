// What the pass-through tests' user processes send: one low-level request filled field by field
// into a zpn_client's record buffer, its data area behind it.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "control_fixture.h"
#include "channel/requests.h"

namespace lltest {

using ctltest::client;

// The pass-through's code (the protocol's header and the module's are not included together).
inline constexpr u32 kLlRequest = 0xCF786802u;

inline constexpr u16 kLeb = 5;
inline constexpr u32 kNone = 0xFFFFFFFFu;

// One request as a management program fills it.
struct ll {
    u32 type = QTX_REQ_READ;
    u32 format = QTX_FMT_RAW;
    u16 leb = kLeb;
    u32 offset = 0;
    u32 length = 0;
    u32 flags = 0;
    u32 channel = 0;
    u32 sync = 3;
    u32 chip_mask = kNone;
    u32 packet_size = 0;
    u32 packet_overhead = 0;
    std::vector<u8> data;  // the data area, for appends and programs
};

inline std::string hex_of(const std::vector<u8> &b) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (u8 v : b) {
        s += kHex[v >> 4];
        s += kHex[v & 15];
    }
    return s;
}

inline std::vector<u8> pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(i * 7 + seed * 13 + (i >> 9));
    return v;
}

// The ioctl's answer ("R E") of the request issued by the client.
// The channel's claim count, read as the handlers change it: under the claim mutex.
inline u32 claims(nexora_channel *chan) {
    nexora_mutex_lock(&chan->claim_lock);
    const u32 n = chan->claim_count;
    nexora_mutex_unlock(&chan->claim_lock);
    return n;
}

inline std::string issue(client &c, const ll &r) {
    EXPECT_EQ(c.ask("clear"), "0");
    const std::vector<std::pair<u32, u32>> words = {
        {60, r.channel},   {64, r.type},   {68, r.sync},   {72, r.format},
        {76, r.chip_mask}, {84, r.offset}, {88, r.leb},    {92, r.flags},
        {96, r.length},    {104, r.packet_size},           {108, r.packet_overhead},
    };
    for (auto [off, v] : words) EXPECT_EQ(c.ask("putw " + std::to_string(off) + " " + std::to_string(v)), "0");
    if (!r.data.empty()) {
        EXPECT_EQ(c.ask("put 3960 " + hex_of(r.data)), "0");
    }
    return c.ask("send " + ctltest::hex(kLlRequest));
}

inline u32 word(client &c, u32 off) { return static_cast<u32>(std::stoul(c.ask("word " + std::to_string(off)))); }

}  // namespace lltest
