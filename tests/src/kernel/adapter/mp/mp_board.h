// A model board with a management processor behind pipeline 0's link, and the driver's board
// state for it as bring-up fills it. The host clock runs fast: a processor that never answers
// costs the retries' seconds of host time, milliseconds of the test's.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "adapter/mp/pmp.h"
#include "i2c_board.h"

namespace mpboard {

using namespace i2cboard;

inline board_desc mp_desc(bool present = true) {
    board_desc d;
    d.mgmt.present = present;
    return d;
}

inline std::vector<u8> addr_bytes(const qtx_pmp_addr &a) { return std::vector<u8>(a.bytes, a.bytes + a.len); }

inline qtx_pmp_addr addr_of(const std::vector<u8> &v) {
    qtx_pmp_addr a{};
    qtx_pmp_addr_set(&a, v.data(), static_cast<u8>(v.size()));
    return a;
}

struct MpBoard : I2cBoard {
    explicit MpBoard(const board_desc &d = mp_desc()) : I2cBoard(d) {
        pmp.name = "zpn0";
        pmp.regs = port(0)->regs;
        pmp.ctl_lock_count = &lock_count;
    }
    ~MpBoard() { qtx_pmp_destroy(&pmp); }
    mgmt_proc &mp() { return model().mgmt(); }
    // The kv requests the processor received with this command, in order.
    std::vector<mgmt_frame> requests(u8 command) {
        std::vector<mgmt_frame> out;
        for (const mgmt_frame &f : mp().received())
            if (f.header[2] == 3 && !f.payload.empty() && f.payload[0] == command) out.push_back(f);
        return out;
    }
    static u32 offset_of(const mgmt_frame &f) {
        return f.payload[4] | (f.payload[5] << 8) | (f.payload[6] << 16) | (u32(f.payload[7]) << 24);
    }

    qtx_pmp_board pmp{};
    i32 lock_count = 0;
};

}  // namespace mpboard
