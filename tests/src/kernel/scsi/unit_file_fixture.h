// A formatted model board whose unit the driver presents, with the host's file service mounted on a
// private root, so that user processes of their own reach the unit's file dev/qtxsd<N>.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ctl/hostctl_fs.h"
#include "scsi_fixture.h"

namespace scsitest {

struct ran {
    int status;
    std::string out;
};

// A command line run to its end: its exit status and what it printed.
inline ran run_tool(const std::string &cmd) {
    ran r{-1, ""};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class UnitFileFixture : public ScsiTest {
  protected:
    void SetUp() override {
        // The callers reach the driver on the file service's threads: the parameter is set
        // before any of them exists.
        saved_unmap_ = enable_unmap;
        enable_unmap = 1;
        char tmpl[] = "/tmp/qtx-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::filesystem::canonical(tmpl).string();
        std::string error;
        ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
        ScsiTest::SetUp();
        path_ = root_ + "/dev/" + name_;
        // The file shows the unit's size once the host has read its capacity.
        ASSERT_TRUE(qtxtest::until([&] {
            struct stat st {};
            return ::stat(path_.c_str(), &st) == 0 && st.st_size == (off_t)(kBlocks * kSector);
        }));
    }
    void TearDown() override {
        ScsiTest::TearDown();
        hostctl::fs_stop();
        enable_unmap = saved_unmap_;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_, path_;

  private:
    int saved_unmap_ = 0;
};

}  // namespace scsitest
