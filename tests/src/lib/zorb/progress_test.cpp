/*
 * Checks, character by character, what the single bar and the multi-item line write to a stream.
 * Both displays keep state between draws, the length of the last text and a spinner position, and
 * the bar's state is separate from the line's. The order of draws within a test therefore matters,
 * because an expected string depends on the draws before it.
 */
#include "progress/progress.h"

#include "captured_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ProgressDisplay : public ::testing::Test {
protected:
    // The display state lives outside the fixture, so without this reset the first draw of a test
    // would begin with backspaces for text drawn by an earlier one.
    void SetUp() override { zorb::reset_progress_displays(); }
    void TearDown() override { zorb::reset_progress_displays(); }

    static std::string bar(const char* label, int percent) {
        return captured_output([&](std::FILE* f) { zorb::print_progress_bar(label, percent, f); });
    }
    static std::string line(const char* label, const char* const* names, const int* percents) {
        return captured_output([&](std::FILE* f) { zorb::print_progress(label, names, percents, f); });
    }
    static std::string backspaces(std::size_t n) { return std::string(n, '\b'); }
};

TEST_F(ProgressDisplay, BarFillsOneMarkPerFivePercent) {
    EXPECT_EQ(bar(nullptr, 37), "[=======             ] ( 37%) /");
}

TEST_F(ProgressDisplay, BarRedrawsBackOverItselfAndSpinsUntilDone) {
    const struct {
        int percent;
        const char* shown;
    } redraws[] = {
        {0, "Formatting drive: [                    ] (  0%) /"},
        {37, "Formatting drive: [=======             ] ( 37%) -"},
        {99, "Formatting drive: [=================== ] ( 99%) \\"},
        {100, "Formatting drive: [====================] (100%)"},
        {5, "Formatting drive: [=                   ] (  5%) |"},
        {10, "Formatting drive: [==                  ] ( 10%) /"},
    };
    std::size_t previous = 0;
    for (const auto& r : redraws) {
        SCOPED_TRACE(r.percent);
        EXPECT_EQ(bar("Formatting drive", r.percent), backspaces(previous) + r.shown);
        previous = std::string(r.shown).size();
    }
}

TEST_F(ProgressDisplay, LineShowsEveryItemAndKeepsItsOwnCount) {
    const char* const names[] = {"zpn0", "zpn1", nullptr};
    const int percents[] = {5, 100};
    const std::string first = " / LEB Backup - zpn0:   5% | zpn1: 100%";
    EXPECT_EQ(line("LEB Backup", names, percents), first);

    // A bar drawn between two redraws of the line moves neither the line's count nor its spinner.
    const std::string between = bar(nullptr, 50);
    EXPECT_EQ(between, "[==========          ] ( 50%) /");

    const int later[] = {42, 100};
    EXPECT_EQ(line(nullptr, names, later), backspaces(first.size()) + " - zpn0:  42% | zpn1: 100%");
    EXPECT_EQ(bar(nullptr, 55), backspaces(between.size()) + "[===========         ] ( 55%) -");

    const char* const none[] = {nullptr};
    EXPECT_EQ(line(nullptr, none, nullptr), backspaces(std::string(" - zpn0:  42% | zpn1: 100%").size()) + " \\ ");
    EXPECT_EQ(line(nullptr, none, nullptr), backspaces(3) + " | ");
    EXPECT_EQ(line(nullptr, none, nullptr), backspaces(3) + " / ");
}

}  // namespace
