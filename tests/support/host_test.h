// Test support over the host stand-in: violations and panics fail the test unless a test expects
// them, every test starts with an empty kernel log, and no kernel thread may outlive its test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/hostctl.h"

namespace qtxtest {

// While alive, host violations are collected here instead of failing the test.
class ExpectViolations {
  public:
    ExpectViolations();
    ~ExpectViolations();
    std::vector<std::string> seen() const;
};

// While alive, panics are collected here instead of failing the test; host_panic returns.
class ExpectPanics {
  public:
    ExpectPanics();
    ~ExpectPanics();
    std::vector<std::string> seen() const;
};

// Kernel log lines that contain `needle`.
std::vector<std::string> log_matching(const std::string &needle);
// Whether the log holds these lines, in this order, each a substring of a line (others may come between).
::testing::AssertionResult log_has_in_order(const std::vector<std::string> &needles);

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace qtxtest
