/*
 * Routes host violations and panics either to a test failure or, while an expecting scope is
 * alive, to a list the test can read. The handlers are installed once for the whole run, and they
 * share one mutex-guarded record with the scope objects. The rest searches the kernel log and
 * resets the host's clock and fault settings around each test.
 */
#include "support/host_test.h"

#include <mutex>

namespace qtxtest {

namespace {

struct expectations {
    std::mutex m;
    int violation_scopes = 0;
    int panic_scopes = 0;
    std::vector<std::string> violations;
    std::vector<std::string> panics;
};

// Allocated once and never deleted, so a handler called late during process exit still finds a
// live mutex and lists.
expectations &ex() {
    static expectations *e = new expectations;
    return *e;
}

class HostEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        hostctl::set_violation_handler([](const std::string &what) {
            {
                // The inner block releases the mutex before ADD_FAILURE runs, so reporting never
                // happens under the lock.
                std::lock_guard<std::mutex> g(ex().m);
                if (ex().violation_scopes > 0) {
                    ex().violations.push_back(what);
                    return;
                }
            }
            ADD_FAILURE() << "host violation: " << what;
        });
        hostctl::set_panic_handler([](host_module_id, const std::string &what) {
            {
                std::lock_guard<std::mutex> g(ex().m);
                if (ex().panic_scopes > 0) {
                    ex().panics.push_back(what);
                    return;
                }
            }
            ADD_FAILURE() << "host panic: " << what;
        });
    }
};

// Registered during static initialisation, before the tests run; the framework takes ownership of
// the object.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

}  // namespace

ExpectViolations::ExpectViolations() {
    std::lock_guard<std::mutex> g(ex().m);
    // Only the outermost scope clears the list. A nested scope adds to the same list and sees what
    // was collected before it.
    if (ex().violation_scopes++ == 0) ex().violations.clear();
}
ExpectViolations::~ExpectViolations() {
    std::lock_guard<std::mutex> g(ex().m);
    ex().violation_scopes--;
}
// Returns a copy made under the lock, because other threads may still be adding entries.
std::vector<std::string> ExpectViolations::seen() const {
    std::lock_guard<std::mutex> g(ex().m);
    return ex().violations;
}

ExpectPanics::ExpectPanics() {
    std::lock_guard<std::mutex> g(ex().m);
    if (ex().panic_scopes++ == 0) ex().panics.clear();
}
ExpectPanics::~ExpectPanics() {
    std::lock_guard<std::mutex> g(ex().m);
    ex().panic_scopes--;
}
std::vector<std::string> ExpectPanics::seen() const {
    std::lock_guard<std::mutex> g(ex().m);
    return ex().panics;
}

std::vector<std::string> log_matching(const std::string &needle) {
    std::vector<std::string> out;
    for (auto &l : hostctl::log_lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

::testing::AssertionResult log_has_in_order(const std::vector<std::string> &needles) {
    auto lines = hostctl::log_lines();
    size_t i = 0;
    // A line can satisfy one needle at most: with needles "a" and "b", the single line "a b"
    // leaves "b" missing.
    for (auto &l : lines)
        if (i < needles.size() && l.find(needles[i]) != std::string::npos) i++;
    // An empty list of needles succeeds at once.
    if (i == needles.size()) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure();
    r << "missing \"" << needles[i] << "\" (after " << i << " matched) in the log:\n";
    for (auto &l : lines) r << "  " << l << "\n";
    return r;
}

void HostTest::SetUp() {
    hostctl::log_clear();
    hostctl::clock_set_scale(1.0);
}

// Threads are awaited before the fault settings are reset, so they finish under the conditions the
// test set. The check does not abort, which lets the resets run even when a thread is left. A
// fixture that overrides this must call it.
void HostTest::TearDown() {
    int left = hostctl::wait_threads_exit(60000);
    EXPECT_EQ(left, 0) << "kernel threads outlived the test";
    hostctl::clock_set_scale(1.0);
    hostctl::fail_thread_create(0, 0);
    hostctl::heap_fail(0, 0);
    hostctl::uaccess_fail(0);
}

}  // namespace qtxtest
