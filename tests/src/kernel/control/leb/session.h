// A zpn_client process's record buffer as the LEB and media-event-log tests fill it field by
// field, send it and read it back.
#pragma once
#include <string>
#include <vector>

#include "control_fixture.h"
#include "support/host_test.h"

namespace lebctl {

using ctltest::client;
using ctltest::failed_with;
using ctltest::hex;

inline std::string dec(u64 v) { return std::to_string(v); }
inline bool logged(const std::string &text) { return !qtxtest::log_matching(text).empty(); }

// Hexadecimal text of the bytes, as zpn_client's "put" takes it and "bytes" gives it.
inline std::string hex_bytes(const std::vector<u8> &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (u8 x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// A client's record buffer, filled field by field, sent, and read back.
struct session {
    client &c;
    void clear() { EXPECT_EQ(c.ask("clear"), "0"); }
    void w32(u32 off, u64 v) { EXPECT_EQ(c.ask("putw " + dec(off) + " " + dec(v)), "0"); }
    void w64(u32 off, u64 v) { EXPECT_EQ(c.ask("putq " + dec(off) + " " + dec(v)), "0"); }
    void w16(u32 off, u16 v) { put(off, {static_cast<u8>(v), static_cast<u8>(v >> 8)}); }
    void put(u32 off, const std::vector<u8> &b) { EXPECT_EQ(c.ask("put " + dec(off) + " " + hex_bytes(b)), "0"); }
    // "R E": the call's result and errno.
    std::string send(u32 code) { return c.ask("send " + hex(code)); }
    u32 r32(u32 off) { return static_cast<u32>(std::stoul(c.ask("word " + dec(off)))); }
    u16 r16(u32 off) { return static_cast<u16>(r32(off)); }
    u64 r64(u32 off) { return std::stoull(c.ask("quad " + dec(off))); }
    std::string bytes(u32 off, u32 len) { return c.ask("bytes " + dec(off) + " " + dec(len)); }
};

inline const std::string kOk = "0 0";

}  // namespace lebctl
