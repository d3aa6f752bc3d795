// Helpers of the multi-process tests: files under a private root that goes away with the test.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory under /tmp, removed (whatever is left in it) when the test ends.
struct temp_root {
    fs::path dir;
    temp_root() {
        char tmpl[] = "/tmp/qtx-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~temp_root() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Waits up to `real_ms` real milliseconds for `needle` to appear in the file.
inline bool wait_for_text(const fs::path &p, const std::string &needle, int real_ms = 20000) {
    for (int i = 0; i < real_ms / 10; ++i) {
        if (read_file(p).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts a child running argv[0] with these arguments; its pid, or -1.
inline pid_t spawn(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace e2e
