// A channel with a given layout, its core and its erase-block map built, for the channel tests.
#pragma once
#include <memory>

#include "channel/bringup.h"
#include "channel/geom.h"
#include "channel/hw.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "../adapter/board_inputs.h"
#include "fake_device.h"
#include "support/host_test.h"

namespace chantest {

// Pads of 2048 + 64 bytes; ECC chunks of 512 data bytes in 528 raw bytes.
constexpr u32 kPadPage = 2048 + 64;
constexpr u32 kChunk = 512;
constexpr u32 kChunkRaw = 528;

struct Layout {
    u32 banks = 8;
    u32 planes = 1;
    u32 data_pads = 8;
    u32 parity_pads = 1;
    u32 rows = 16;  // page rows of a LEB
    u32 lebs = 16;
    u32 short_pages = 0;
    u8 prealloc = 0;
};

inline void fill_geometry(nexora_channel *chan, const Layout &l) {
    qtx_chan_geom &g = chan->geom;
    g = qtx_chan_geom{};
    g.num_erase_blocks = l.lebs;
    g.planes = l.planes;
    g.banks = l.banks;
    g.data_pads = l.data_pads;
    g.parity_pads = l.parity_pads;
    g.total_pads = l.data_pads + l.parity_pads;
    g.read_retry = l.parity_pads;
    g.pad_bytes = 1;
    g.block_num_pages = l.banks * l.rows;
    g.short_eb_pages = l.short_pages;
    g.pad_page_size = 2048;
    g.pad_spare_size = 64;
    g.ecc_chunk_size = kChunk;
    g.ecc_chunk_size_raw = kChunkRaw;
    g.page_size = l.data_pads * kPadPage * l.planes / kChunkRaw * kChunk;
    g.block_max_bytes = (u64)g.page_size * g.block_num_pages;
    g.xfer_word = 8;
    g.span_unit = 8;
    g.read_align = 8;
    g.raw_allowance = 200;
    chan->plane_factor = l.planes;
    chan->mem.preallocated = l.prealloc;
}

// What the channel initialisation builds before it configures a channel on a board: the issue
// queues, the interrupt state and both rings, programmed. 0 or the first failure.
inline int prepare_for_configure(nexora_channel *c, kqtx_pci_dev *pdev) {
    int rc = qtx_req_queues_init(c);
    if (!rc) rc = qtx_chan_intr_init(c);
    if (!rc) rc = qtx_chan_rings_alloc(c, pdev);
    if (rc) return rc;
    qtx_chan_rings_program(c);
    qtx_chan_intr_reset(c);
    return 0;
}

// The board values a board bring-up stores before the channel is configured (one module wiring,
// 16 blocks, power-cut capability 2), and the identification inputs: no SLC option, no clock
// words, the two-plane tunable on.
inline void model_board_inputs(nexora_channel *c, u32 two_plane_option) { chanboard::board_inputs(c, two_plane_option); }

// Undoes bring-up and prepare_for_configure: the controller is reset before its rings go.
inline void unprepare(nexora_channel *c) {
    qtx_chan_bringup_free(c);
    qtx_chan_hw_reset_sequence(c);
    if (c->rings) c->rings->held = 0;
    EXPECT_EQ(qtx_chan_rings_free(c), 0);
    qtx_chan_intr_destroy(c);
    qtx_req_queues_destroy(c);
}

// Channel tests run over the driver's private heap.
class ChannelTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        qtxtest::HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
    }
    void TearDown() override {
        iqtx_cleanup_memory();
        qtxtest::HostTest::TearDown();
    }
};

class Channel {
  public:
    Channel() : chan_(new nexora_channel{}) { chan_->device = &dev_; }
    ~Channel() { teardown(); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Core and map: 0 or the first failure.
    int build(const Layout &l) {
        fill_geometry(chan_.get(), l);
        int rc = qtx_chan_core_init(chan_.get());
        if (rc) return rc;
        core_ = true;
        return qtx_lebmap_alloc(chan_.get());
    }
    void teardown() {
        qtx_lebmap_free(chan_.get());
        if (core_) qtx_chan_core_destroy(chan_.get());
        core_ = false;
    }

    nexora_channel *get() { return chan_.get(); }
    nexora_channel *operator->() { return chan_.get(); }
    qtx_lebmap_record *rec(u16 eb) { return qtx_lebmap_get_record(chan_.get(), eb); }

    // Takes a pad of a bank out of service on every plane and recomputes the bank.
    void retire_pad(u16 eb, u32 bank, u32 pad) {
        qtx_lebmap_record *r = rec(eb);
        r->usable_mask[bank] &= ~(1u << pad);
        for (u32 p = 0; p < QTX_MAX_PLANES; p++) r->chip_mask[bank][p] &= ~(1u << pad);
        qtx_lebmap_update_leb(chan_.get(), bank, eb);
    }

  private:
    nexora_nand_device dev_{"zpn0", 0, nullptr, 0};
    std::unique_ptr<nexora_channel> chan_;
    bool core_ = false;
};

}  // namespace chantest
