// A pipeline's channel brought up by the channel initialisation on a model board in the
// benchmark's own process, its worker thread running: what the media-path and store benchmarks
// stand on. The driver's memory and request caches live as long as the object.
#pragma once
#include <benchmark/benchmark.h>

#include "library_note.h"

#include <cstdio>
#include <memory>
#include <string>

#include "adapter/chan_start.h"
#include "board_inputs.h"
#include "board_slot.h"
#include "model_board.h"
#include "channel/hw.h"
#include "channel/requests.h"
#include "channel/worker.h"
#include "ctl/hostctl.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/pci.h"

namespace benchrig {

class ModelChannel {
  public:
    // The client's operations are set before the worker starts; none leaves them as they are.
    explicit ModelChannel(const qtxboard::board_desc &desc, const qtx_client_ops *client = nullptr) : desc_(desc) {
        iqtx_init_memory();
        qtx_request_caches_create();
        pellark_load_eb_map = 0;
        slot_ = std::make_unique<chanboard::board_slot>(desc_);
        if (!slot_->ok()) return;
        chan_ = std::make_unique<nexora_channel>();
        nexora_channel *c = chan_.get();
        slot_->attach(c);
        slot_->dev()->channel = c;
        chanboard::board_inputs(c, 2, desc_.nand.blocks);
        ok_ = qtx_chan_init(c, slot_->dev()) == 0;
        if (!ok_) return;
        if (client) c->client_ops = client;
        ok_ = qtx_adapter_start_worker(c) == 0;
    }
    ~ModelChannel() {
        if (chan_) {
            qtx_chan_stop(chan_.get(), slot_->dev());
            qtx_chan_teardown(chan_.get());
        }
        slot_.reset();
        qtx_request_caches_destroy();
        iqtx_cleanup_memory();
    }
    ModelChannel(const ModelChannel &) = delete;
    ModelChannel &operator=(const ModelChannel &) = delete;

    bool ok() const { return ok_; }
    nexora_channel *chan() { return chan_.get(); }
    const qtxboard::board_desc &desc() const { return desc_; }

  private:
    qtxboard::board_desc desc_;
    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<nexora_channel> chan_;
    bool ok_ = false;
};

// A benchmark program's main: the rig lives while the benchmarks run, each finds it in *global;
// a rig that did not come up shows the kernel log of its failure.
template <class Rig>
int run_benchmarks(int argc, char **argv, Rig **global) {
    benchrig::initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        Rig rig;
        if (!rig.ok())
            for (const std::string &l : hostctl::log_lines()) fprintf(stderr, "%s\n", l.c_str());
        *global = &rig;
        benchrig::run_specified();
        *global = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchrig
