// Scrambler modes and seed words against the board model: the mode each controller grants, the
// seed words of programs and reads as the controller executes them from the command ring, the
// default-mode enable, the configuration registers and the random state.
#include <memory>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "chan_fixture.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "channel/scramble.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;
using chantest::Channel;
using chantest::kChunk;

// Drives the scrambler calls on a channel wired to a modelled board and checks what the model saw.
// Each test plugs in a board, which builds a fresh channel, allocates and programs its rings and
// derives the mode capabilities. Seed calls only queue words; the doorbell makes the model run
// them, and the test then reads them back from the trace. Mode setup and the configuration calls
// are checked through the model's registers instead.
constexpr u32 kEnable = 0x80000000u;
// Shares the low half of the word with the count, which therefore has only bits 0 to 14: at most
// 32767 units per word.
constexpr u32 kFlag = 0x8000u;
// Places a seed in bits 16 to 30. A seed above 0x7FFF would spill into the enable bit, so expected
// seeds that wrap are masked first.
u32 seed(u32 s) { return s << 16; }

class ScrambleTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
    }
    void TearDown() override {
        unplug();
        // A global, so a test that stops early while it is set would otherwise change the reads of
        // later tests.
        qtx_raw_recovery = 0;
        ChannelTest::TearDown();
    }
    // Replaces the current board and channel, so a test can call it once per case. Channel
    // settings made earlier are lost and must be set again afterwards. A failed ASSERT here leaves
    // only this function, not the calling test.
    void plug(board_desc d = {}) {
        unplug();
        slot_ = std::make_unique<chanboard::board_slot>(d);
        ASSERT_TRUE(slot_->ok());
        ch_ = std::make_unique<Channel>();
        ASSERT_EQ(ch_->build(chantest::Layout{}), 0);
        chan()->regs = slot_->regs();
        ASSERT_EQ(qtx_chan_rings_alloc(chan(), slot_->pci()), 0);
        qtx_chan_rings_program(chan());
        // The capabilities as bring-up reads them from the feature word.
        u32 features = qtx_nand_reg_read(slot_->regs(), 0x1204);
        // True when either of the top two feature bits is set: 0x40000000 gives mode 1 only, since
        // shifted right by 30 it is 1, while 0xC0000000 gives 3 and so both modes.
        chan()->scramble_mode1 = features > 0x3fffffffu;
        chan()->scramble_mode2 = (features >> 30) >= 2;
    }
    // Also copes with a plug that stopped halfway, hence the null checks. The order matters: the
    // rings were allocated on the slot's PCI device, so they go first, then the channel, and the
    // slot last.
    void unplug() {
        if (ch_ && chan()->rings) {
            EXPECT_EQ(qtx_chan_rings_free(chan()), 0);
        }
        if (ch_) ch_->teardown();
        ch_.reset();
        slot_.reset();
    }
    nexora_channel *chan() { return ch_->get(); }
    board &m() { return slot_->model(); }

    // The seed words the controller executed since the last clear: (register, word).
    std::vector<std::pair<u32, u32>> seed_words() {
        std::vector<std::pair<u32, u32>> out;
        // Keeps only what ran from the command ring, so direct register accesses don't count as
        // seed words.
        for (auto &e : m().trace())
            if (e.op == trace_entry::ring) out.emplace_back(e.reg, static_cast<u32>(e.value));
        return out;
    }

    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<Channel> ch_;
};

TEST_F(ScrambleTest, SeedWordsOfEachModeAsTheControllerRunsThem) {
    enum caps : u32 { none = 0, mode1 = 0x40000000u, both = 0xC0000000u };
    const u32 C = kChunk;
    struct {
        const char *what;
        u32 features;
        u32 wanted;
        // In mode 1 the seed grows by one per chunk from the LEB start: base 5 at offset 4 * C
        // gives 9.
        u16 base;
        // May be lower than the wanted mode: wanting 2 yields 1 on a mode 1 controller and 0 on
        // one without modes.
        int granted;
        bool read;
        // The page matters in mode 2, where eight pages form a row: page 17 is in row 2, page 3 in
        // row 0.
        u32 offset, length, page;
        bool bypass, raw_first;
        // At offset 0 with a nonzero base, the first word covers the leading unit with neither
        // seed nor enable bit. Long runs split: 40000 units of 8 bytes become 32767 and 7233, and
        // the second seed, 3 + C / 8 + 32767, wraps to C / 8 + 2.
        std::vector<u32> words;
    } cases[] = {
        {"mode 1, read at the LEB start", both, 1, 5, 1, true, 0, 3 * C, 0, false, false,
         {1 | kFlag, seed(6) | 2 | kFlag | kEnable}},
        {"mode 1, program inside the LEB", both, 1, 5, 1, false, 4 * C, 2 * C, 9, false, false,
         {seed(9) | 2 | kFlag | kEnable}},
        {"mode 2, read at the LEB start, page row 2", both, 2, 7, 2, true, 0, 2 * C, 17, false, false,
         {1, seed(6491) | 1 | kEnable}},
        {"mode 2, program inside the LEB, page row 0", both, 2, 7, 2, false, 4 * C, 3 * C, 3, false, false,
         {seed(13569) | 3 | kEnable}},
        {"mode 2 without a base seed", both, 2, 0, 2, true, 0, 2 * C, 8, false, false, {seed(27412) | 2}},
        {"default mode: seeds step by 8 bytes", both, 0, 9, 0, true, 0, 3 * C, 0, false, false,
         {1 | kFlag, seed(9 + C / 8) | 2 | kFlag | kEnable}},
        {"mode 1 without mode 2 clears the flag", mode1, 2, 5, 1, true, 0, 2 * C, 0, false, false,
         {1, seed(6) | 1 | kEnable}},
        {"no modes: 8-byte units, the wanted mode falls back", none, 2, 3, 0, true, 0, 2 * C, 0, false, false,
         {C / 8, seed(3 + C / 8) | (C / 8) | kEnable}},
        {"no modes, old-format read: the leading unit is one count unit", none, 2, 3, 0, true, 0, 2 * C, 0, false, true,
         {1, seed(4) | (2 * C / 8 - 1) | kEnable}},
        {"the override is for reads only", none, 2, 3, 0, false, 0, 2 * C, 0, false, true,
         {C / 8, seed(3 + C / 8) | (C / 8) | kEnable}},
        {"counts stop at 32767 and seeds wrap at 15 bits", none, 0, 3, 0, true, 0, C + 8 * 40000, 0, false, false,
         {C / 8, seed(3 + C / 8) | 32767 | kEnable, seed((3 + C / 8 + 32767) & 0x7FFF) | (40000 - 32767) | kEnable}},
        {"ECC bypass queues nothing", both, 2, 7, 2, true, 0, 3 * C, 0, true, false, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(board_desc{.features = c.features});
        // Set after plugging, because plug has just built a new channel.
        chan()->ecc_bypass = c.bypass;
        chan()->raw_first_unit = c.raw_first;
        const u16 leb = 3;
        EXPECT_EQ(qtx_leb_set_scramble(chan(), leb, c.base, c.wanted), c.granted);
        EXPECT_EQ(qtx_leb_scramble_seed(chan(), leb), c.base);
        // The granted mode is kept in the LEB's record as at most one of the two flags; the
        // default mode sets neither.
        u8 flags = ch_->rec(leb)->flags & (QTX_LEBF_SCRAMBLE_MODE1 | QTX_LEBF_SCRAMBLE_MODE2);
        EXPECT_EQ(flags, c.granted == 2 ? QTX_LEBF_SCRAMBLE_MODE2 : c.granted == 1 ? QTX_LEBF_SCRAMBLE_MODE1 : 0);
        m().trace_clear();
        int rc = c.read ? qtx_scramble_seed_read(chan(), leb, c.offset, c.length, c.page)
                        : qtx_scramble_seed_program(chan(), leb, c.offset, c.length, c.page);
        EXPECT_EQ(rc, 0);
        qtx_cmd_ring_doorbell(chan());
        std::vector<std::pair<u32, u32>> want;
        // Programs and reads load their seeds through different registers, 0x428 and 0x438.
        for (u32 w : c.words) want.emplace_back(c.read ? 0x438u : 0x428u, w);
        EXPECT_EQ(seed_words(), want);
        auto e = m().errors();
        EXPECT_TRUE(e.empty()) << e.front();
    }
}

TEST_F(ScrambleTest, APageSeedDependsOnItsRowOnly) {
    plug();
    const u16 leb = 2;
    ASSERT_EQ(qtx_leb_set_scramble(chan(), leb, 100, 2), 2);
    m().trace_clear();
    // Pages 8 to 15 share row 1; page 16 starts row 2. Reads and programs agree.
    for (u32 page : {8u, 13u, 16u}) {
        // The offset is past the leading unit, so each call queues a single word: six in all, as
        // read and program pairs for pages 8, 13 and 16.
        qtx_scramble_seed_read(chan(), leb, 2 * kChunk, kChunk, page);
        qtx_scramble_seed_program(chan(), leb, 2 * kChunk, kChunk, page);
    }
    qtx_cmd_ring_doorbell(chan());
    auto w = seed_words();
    ASSERT_EQ(w.size(), 6u);
    // Only the words are compared, since the registers of a read and a program differ.
    for (int i = 0; i < 6; i += 2) EXPECT_EQ(w[i].second, w[i + 1].second);
    EXPECT_EQ(w[0].second, w[2].second);
    EXPECT_NE(w[0].second, w[4].second);
}

TEST_F(ScrambleTest, TheDefaultModeIsSwitchedOnOnce) {
    for (bool indirect : {false, true}) {
        SCOPED_TRACE(indirect);
        plug(board_desc{.indirect_decode = indirect, .features = 0});
        // A bit set beforehand shows that the enable keeps what the register held: 0x1 becomes
        // 0x5.
        m().poke(0, window::controller, 0x424, 0x1);
        m().trace_clear();
        EXPECT_EQ(qtx_leb_set_scramble(chan(), 1, 0, 2), 0);
        EXPECT_EQ(m().peek(0, window::controller, 0x424), 0x5u);
        EXPECT_EQ(m().peek(0, window::controller, 0x434), 0x4u);
        bool read_indirectly = false;
        // On a board with indirect decode, the old value of 0x424 has to be fetched through the
        // indirect path.
        for (auto &e : m().trace()) read_indirectly |= e.indirect_reg == 0x424;
        EXPECT_EQ(read_indirectly, indirect);
        m().trace_clear();
        EXPECT_EQ(qtx_leb_scramble_reset(chan(), 2), 0);
        EXPECT_EQ(qtx_leb_set_scramble(chan(), 3, 9, 1), 0);
        // An empty trace means the later calls didn't even read the register, so the channel
        // remembers that the default mode is on.
        EXPECT_TRUE(m().trace().empty());
        EXPECT_TRUE(m().errors().empty());
    }
    // A controller with modes switches the default on only when a LEB asks for it; a LEB without
    // a record is refused.
    plug();
    EXPECT_EQ(qtx_leb_scramble_reset(chan(), 1), 2);
    EXPECT_EQ(m().peek(0, window::controller, 0x424), 0u);
    EXPECT_EQ(qtx_leb_set_scramble(chan(), 1, 0, 0), 0);
    EXPECT_EQ(m().peek(0, window::controller, 0x424), 0x4u);
    EXPECT_EQ(qtx_leb_set_scramble(chan(), 16, 1, 2), -EINVAL);
    // The getter has no error code: 0 can mean a missing record as well as a base seed of 0.
    EXPECT_EQ(qtx_leb_scramble_seed(chan(), 16), 0);
    EXPECT_EQ(qtx_scramble_seed_read(chan(), 16, 0, kChunk, 0), -EINVAL);
}

TEST_F(ScrambleTest, RawRecoveryAndPartialUnitsQueueNoStraySeeds) {
    plug();
    ASSERT_EQ(qtx_leb_set_scramble(chan(), 4, 5, 1), 1);
    m().trace_clear();
    qtx_raw_recovery = 1;
    EXPECT_EQ(qtx_scramble_seed_read(chan(), 4, 0, 2 * kChunk, 0), 0);
    qtx_raw_recovery = 0;
    // Less than a unit after the leading one: refused before anything is queued.
    EXPECT_EQ(qtx_scramble_seed_program(chan(), 4, 0, kChunk + kChunk / 2, 0), -EINVAL);
    // A zero length succeeds without queueing a word, unlike the partial unit above.
    EXPECT_EQ(qtx_scramble_seed_program(chan(), 4, kChunk, 0, 0), 0);
    // One doorbell serves all three calls, so a word left behind by any of them would show up
    // here.
    qtx_cmd_ring_doorbell(chan());
    EXPECT_TRUE(seed_words().empty());
}

TEST_F(ScrambleTest, ConfigurationRegistersAndRandomState) {
    plug();
    qtx_scramble_regs_bypass(chan());
    EXPECT_EQ(m().peek(0, window::controller, 0x424), 3u);
    EXPECT_EQ(m().peek(0, window::controller, 0x434), 3u);
    qtx_scramble_regs_normal(chan());
    EXPECT_EQ(m().peek(0, window::controller, 0x424), 0u);
    EXPECT_EQ(m().peek(0, window::controller, 0x434), 0u);

    struct {
        int64_t wallclock;
        // The high half of the state is the upper wallclock word, 1 for 0x123456789. When that
        // word is 0, as for 1700000000, a nonzero default takes its place.
        u32 high;  // 0: the default
    } cases[] = {{1700000000, 0}, {0x123456789LL, 0x1}};
    u32 default_high = 0;
    for (auto &c : cases) {
        hostctl::clock_set_wallclock(c.wallclock);
        qtx_chan_seed_random(chan());
        u32 low = static_cast<u32>(chan()->random_state);
        u32 high = static_cast<u32>(chan()->random_state >> 32);
        EXPECT_GE(low, static_cast<u32>(c.wallclock));
        // Allows for the clock moving on a second between setting it and seeding.
        EXPECT_LE(low, static_cast<u32>(c.wallclock) + 1);
        if (c.high) {
            EXPECT_EQ(high, c.high);
        } else {
            default_high = high;
        }
    }
    EXPECT_NE(default_high, 0u);
}

}  // namespace
