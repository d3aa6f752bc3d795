// The board model's media errors: the best read offset drifts with age, heat and wear; raw
// errors are fewest there and grow with the distance from it; an erase starts the block afresh.
#include <gtest/gtest.h>

#include "board/media_wear.h"
#include "support/host_test.h"

namespace {

using namespace qtxboard;

class MediaWearTest : public qtxtest::HostTest {
  protected:
    nand_geometry g{};
    media_error_model m{};
    static constexpr int64_t kT0 = 1700000000, kDay = 86400;
};

TEST_F(MediaWearTest, TheOptimumDriftsWithAgeHeatAndWear) {
    media_wear w(g);
    w.erased(1, 0, 3);
    w.programmed(1, 0, 3, kT0);
    w.programmed(1, 0, 3, kT0 + 50 * kDay);  // a later page does not make the block younger
    const struct {
        int64_t days;
        int celsius;
        uint32_t cycles;
        int optimum;
    } cases[] = {
        {0, 40, 1, 0},      {100, 40, 1, -9},  {100, 40, 8001, -13}, {10, 70, 1, -12},
        {10, 25, 1, -2},    {100000, 100, 1, -36}, {100000, 100, 8001, -40}, {100000, 100, 30000, -40},
    };
    for (auto c : cases) {
        w.set_erase_count(1, 0, 3, c.cycles);
        EXPECT_EQ(w.optimum(m, 1, 0, 3, kT0 + c.days * kDay, c.celsius), c.optimum)
            << c.days << " days at " << c.celsius << " C, " << c.cycles << " cycles";
    }
    // Another block, never programmed, holds no aged data.
    EXPECT_EQ(w.optimum(m, 1, 0, 4, kT0 + 100 * kDay, 40), 0);
}

TEST_F(MediaWearTest, ErrorsAreFewestAtTheOptimum) {
    media_wear w(g);
    w.erased(0, 1, 2);
    w.programmed(0, 1, 2, kT0);
    const int64_t now = kT0 + 100 * kDay;
    const int best = w.optimum(m, 0, 1, 2, now, 40);
    const uint32_t at_best = w.chunk_errors(m, 0, 1, 2, now, 40, best);
    EXPECT_LE(at_best, 2u);
    for (int d = 2; d < 10; d++) {
        EXPECT_GT(w.chunk_errors(m, 0, 1, 2, now, 40, best + d), w.chunk_errors(m, 0, 1, 2, now, 40, best + d - 1)) << d;
        EXPECT_GT(w.chunk_errors(m, 0, 1, 2, now, 40, best - d), w.chunk_errors(m, 0, 1, 2, now, 40, best - d + 1)) << d;
    }
    // Far off, more than the default engine carries (8); three steps off, what software corrects;
    // two, what the engine corrects alone (4).
    EXPECT_GT(w.chunk_errors(m, 0, 1, 2, now, 40, 0), 8u);
    EXPECT_GT(w.chunk_errors(m, 0, 1, 2, now, 40, best + 3), 4u);
    EXPECT_LE(w.chunk_errors(m, 0, 1, 2, now, 40, best + 3), 8u);
    EXPECT_LE(w.chunk_errors(m, 0, 1, 2, now, 40, best + 2), 4u);
    // Reads since programming add errors; an erase takes them and the age away.
    const uint32_t before = w.chunk_errors(m, 0, 1, 2, now, 40, best);
    for (int i = 0; i < 200000; i++) w.page_read(0, 1, 2);
    EXPECT_EQ(w.chunk_errors(m, 0, 1, 2, now, 40, best), before + 4);
    w.erased(0, 1, 2);
    EXPECT_EQ(w.erase_count(0, 1, 2), 2u);
    EXPECT_EQ(w.reads(0, 1, 2), 0u);
    EXPECT_EQ(w.chunk_errors(m, 0, 1, 2, now, 40, 0), 0u);
}

}  // namespace
