// A channel on a model board as the channel initialisation has it before it configures the
// channel (issue queues, interrupt state and both rings programmed, the board values stored), for
// the tests of bring-up and of what runs on a brought-up channel. Taken down with everything the
// test built on it.
#pragma once
#include <memory>

#include "../adapter/board_slot.h"
#include "../adapter/model_board.h"
#include "chan_fixture.h"
#include "channel/bringup.h"
#include "channel/flush.h"
#include "channel/issue.h"
#include "channel/lebmap.h"

namespace chantest {

class PluggedChannel {
  public:
    explicit PluggedChannel(const qtxboard::board_desc &d, u32 two_plane_option = 2)
        : slot_(d), chan_(std::make_unique<nexora_channel>()) {
        nexora_channel *c = chan_.get();
        slot_.attach(c);
        prepared_ = slot_.ok() && prepare_for_configure(c, slot_.pci()) == 0;
        model_board_inputs(c, two_plane_option);
    }
    ~PluggedChannel() {
        nexora_channel *c = chan_.get();
        qtx_inflight_rings_destroy(c);
        qtx_flush_destroy(c);
        qtx_lebmap_free(c);
        if (core_) qtx_chan_core_destroy(c);
        if (prepared_) unprepare(c);
    }
    PluggedChannel(const PluggedChannel &) = delete;
    PluggedChannel &operator=(const PluggedChannel &) = delete;

    // The board in its slot and the channel prepared.
    bool ok() const { return prepared_; }

    // The bring-up on the board: 0 or its failure.
    int configure() { return qtx_chan_reset_and_configure(chan()); }
    // The core and the erase-block map on the brought-up geometry: 0 or the first failure.
    int build_core() {
        int rc = qtx_chan_core_init(chan());
        if (rc) return rc;
        core_ = true;
        return qtx_lebmap_alloc(chan());
    }
    // Bring-up, core and map, and the flush records with failures no longer deferred, as after
    // the worker's start, and power-cut flush off, so that partly filled pages keep their
    // deadlines: 0 or the first failure.
    int bring_up_for_writes() {
        int rc = configure();
        if (!rc) rc = build_core();
        if (!rc) rc = qtx_flush_init(chan());
        if (rc) return rc;
        chan()->fail_ctl = 0;
        chan()->powercut_flush = 0;
        return 0;
    }

    nexora_channel *chan() { return chan_.get(); }
    nexora_channel *operator->() { return chan_.get(); }
    qtxboard::board &model() { return slot_.model(); }
    const qtxboard::board_desc &desc() const { return slot_.desc(); }
    kqtx_pci_dev *pci() { return slot_.pci(); }

  private:
    chanboard::board_slot slot_;
    std::unique_ptr<nexora_channel> chan_;
    bool prepared_ = false, core_ = false;
};

}  // namespace chantest
