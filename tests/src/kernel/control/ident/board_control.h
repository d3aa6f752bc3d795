// A model board brought up by the loaded driver over the host's file tree, as in a host: the
// probe gives its pipelines their control devices dev/zpn<N>, which zpn_client processes open and
// issue commands on. The board model stays in the test's hands (its registers, its trace, its
// configuration space).
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapter/device.h"
#include "board/plug.h"
#include "board/regmap.h"
#include "channel/record.h"
#include "control/device.h"
#include "control_fixture.h"
#include "ctl/hostctl_fs.h"
#include "ctl/hostctl_module.h"
#include "devkit/params.h"
#include "model_board.h"
#include "support/host_test.h"
#include "support/param_snapshot.h"

namespace boardctl {

// A board of the given generation and pipeline count, two banks of seven data pads.
inline qtxboard::board_desc model(int pipelines = 1, int generation = 3) {
    qtxboard::board_desc d = chanboard::model_board(2, 7);
    d.generation = generation;
    d.pipelines = pipelines;
    d.device = static_cast<uint16_t>(generation << 4 | pipelines);
    d.subsystem_device = d.device;
    return d;
}

inline std::string hex_bytes(const void *p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const unsigned char b = static_cast<const unsigned char *>(p)[i];
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}
template <typename T>
std::string hex_of(const T &rec) {
    return hex_bytes(&rec, sizeof rec);
}

class BoardControlTest : public qtxtest::HostTest {
  protected:
    // The driver loaded over the file tree on a private root (board_control.cpp: the module's
    // header and the protocol's are not included together).
    void SetUp() override;
    void TearDown() override;

    qtxboard::plugged_board &plug(const qtxboard::board_desc &d) {
        boards_.push_back(std::make_unique<qtxboard::plugged_board>(d));
        return *boards_.back();
    }

    // The registered pipeline of that name.
    static nexora_nand_device *device(const std::string &name) {
        for (nexora_nand_device *d = nexora_nand_get_first(); d; d = nexora_nand_get_next(d))
            if (name == d->name) return d;
        return nullptr;
    }

    // A client process with dev/<name> open.
    std::unique_ptr<ctltest::client> open_client(const std::string &name) {
        auto c = std::make_unique<ctltest::client>();
        EXPECT_TRUE(c->running());
        EXPECT_EQ(c->ask("open " + root_ + "/dev/" + name), "0");
        return c;
    }

    // Fills the client's record buffer with the record's bytes.
    template <typename T>
    static void put(ctltest::client &c, const T &rec) {
        EXPECT_EQ(c.ask("clear"), "0");
        EXPECT_EQ(c.ask("put 0 " + hex_of(rec)), "0");
    }

    std::string root_;
    bool fs_started_ = false, loaded_ = false;
    param_snapshot params_;
    std::vector<std::unique_ptr<qtxboard::plugged_board>> boards_;
};

}  // namespace boardctl
