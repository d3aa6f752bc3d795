// Software-assisted ECC correction: the syndromes of chosen error bits, decoded back to exactly
// those bits, up to the engine's strength and not past it, over the fields of two engines.
#include <algorithm>
#include <memory>
#include <vector>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "chan_fixture.h"
#include "channel/ecc.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;

class EccDecode : public chantest::ChannelTest {
  protected:
    void TearDown() override {
        if (ch_) qtx_chan_free_tables(ch_.get());
        ch_.reset();
        slot_.reset();
        ChannelTest::TearDown();
    }
    void engine(uint16_t poly, uint16_t t, uint16_t codeword_bits) {
        board_desc d;
        d.ecc.polynomial = poly;
        d.ecc.t = t;
        d.ecc.codeword_bits = codeword_bits;
        slot_ = std::make_unique<chanboard::board_slot>(d);
        ASSERT_TRUE(slot_->ok());
        ch_ = std::make_unique<nexora_channel>();
        ch_->regs = slot_->regs();
        ASSERT_EQ(qtx_ecc_engine_setup(ch_.get()), 0);
    }
    // The odd syndromes of errors at these bits of the chunk, packed as the engine reports them.
    std::vector<u8> syndromes(const std::vector<u32> &bits) {
        const qtx_ecc_engine &e = ch_->ecc;
        std::vector<u8> out(e.syndrome_bytes, 0);
        for (u32 i = 0; i < e.t; ++i) {
            u32 s = 0;
            for (u32 b : bits) {
                u32 power = e.codeword_bits - 1 - (b ^ 63u);
                s ^= e.antilog[(static_cast<u64>(2 * i + 1) * power) % e.n];
            }
            for (u32 k = 0; k < e.m; ++k)
                if (s >> k & 1u) out[(i * e.m + k) / 8] |= static_cast<u8>(1u << ((i * e.m + k) % 8));
        }
        return out;
    }
    int decode(const std::vector<u32> &bits, std::vector<u32> *found) {
        std::vector<u8> syn = syndromes(bits);
        found->assign(ch_->ecc.t + 1, 0);
        int n = qtx_ecc_decode(ch_.get(), syn.data(), found->data());
        found->resize(n > 0 ? n : 0);
        std::sort(found->begin(), found->end());
        return n;
    }

    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<nexora_channel> ch_;
};

TEST_F(EccDecode, ErrorsUpToTheStrengthAreFoundExactly) {
    struct Engine {
        uint16_t poly, t, codeword;
    } engines[] = {{0x201B, 8, 4200}, {0x402B, 12, 4096 + 14 * 12}};
    for (const Engine &g : engines) {
        SCOPED_TRACE(g.poly);
        engine(g.poly, g.t, g.codeword);
        const std::vector<std::vector<u32>> cases = {
            {5},
            {0, 63},  // the two ends of the first 64-bit word
            {64, 127, 4095},
            {1, 100, 777, 1024, 2047, 3000, 4000, 4095},
        };
        for (const auto &bits : cases) {
            std::vector<u32> found;
            EXPECT_EQ(decode(bits, &found), static_cast<int>(bits.size()));
            std::vector<u32> want = bits;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(found, want);
        }
        // Exactly t errors, spread over the data and the check bits.
        std::vector<u32> t_bits;
        for (u32 i = 0; i < g.t; ++i) t_bits.push_back(i * (g.codeword - 1) / g.t);
        std::vector<u32> found;
        EXPECT_EQ(decode(t_bits, &found), static_cast<int>(g.t));
        EXPECT_EQ(found, t_bits);
        // No errors: nothing to decode.
        EXPECT_EQ(decode({}, &found), 0);
        qtx_chan_free_tables(ch_.get());
        ch_.reset();
        slot_.reset();
    }
}

TEST_F(EccDecode, OneErrorPastTheStrengthIsUncorrectable) {
    engine(0x201B, 8, 4200);
    std::vector<u32> bits;
    for (u32 i = 0; i < 9; ++i) bits.push_back(13 + i * 401);
    std::vector<u32> found;
    EXPECT_EQ(decode(bits, &found), -1);
}

TEST_F(EccDecode, TheFieldTablesOfTheEngine) {
    engine(0x402B, 12, 4096 + 14 * 12);
    EXPECT_EQ(ch_->ecc.m, 14u);
    EXPECT_EQ(ch_->ecc.n, 16383u);
    // A root search over a locator with the single root alpha^-5 finds power 5.
    u32 locator[2] = {1, ch_->ecc.antilog[5]};
    u32 roots[2] = {};
    EXPECT_EQ(qtx_chien_search(ch_.get(), locator, 1, roots), 1u);
    EXPECT_EQ(roots[0], 5u);
}

}  // namespace
