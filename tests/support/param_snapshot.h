// The module parameters as the loader set them, kept so that each test starts from the defaults.
#pragma once
#include <cstring>
#include <utility>
#include <vector>

#include "devkit/params.h"
#include "host/module.h"

struct param_snapshot {
    std::vector<std::pair<const host_module_param *, std::vector<unsigned char>>> saved;
    void take() {
        for (const host_module_param &p : qtx_module_params) {
            auto *b = static_cast<unsigned char *>(p.address);
            saved.emplace_back(&p, std::vector<unsigned char>(b, b + (p.type == HOST_PARAM_STRING ? p.size : sizeof(int))));
        }
    }
    void restore() {
        for (auto &[p, bytes] : saved) memcpy(p->address, bytes.data(), bytes.size());
    }
};
