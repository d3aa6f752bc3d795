// The map tests' board: a channel on a model board whose NAND lives in files of a state directory,
// with the LEB-level validators and its worker, LEBs cut down to eight pages so that a copy's EB
// fills after a few appends, and the worker start loading the stored erase-block map. A restart
// stops the channel, drops the model and brings a new one up over the same files.
#pragma once
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "board_channel.h"
#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/lebio.h"
#include "channel/lebmap.h"
#include "channel/mapstore/mapstore.h"
#include "channel/mediaevt/mel.h"
#include "channel/upgrade/upgrade.h"
#include "e2e/e2e_support.h"

namespace maptest {

using namespace chanboard;
using namespace qtxboard;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;

constexpr u32 kLebPages = 8;

// What a restart must find again: the records, where the copies are, the images' user parts and
// the log's bytes.
struct map_snapshot {
    std::vector<u8> states;
    std::vector<u32> usable;
    u16 copy[2] = {0, 0};
    std::vector<u8> user;
    std::vector<u8> log;
    u32 entities = 0, counters = 0;

    bool operator==(const map_snapshot &o) const = default;
};

inline std::vector<u8> log_bytes(qtx_lebmap *map) {
    std::vector<u8> v;
    for (qtx_mel_block *b = &map->mel; b; b = b->next) v.insert(v.end(), b->data, b->data + b->used);
    return v;
}

// The client's event slot, counted.
inline std::atomic<int> g_map_events{0};
inline void count_event(nexora_channel *, int, int reason) {
    if (reason == QTX_CHAN_EVENT_MAP_WRITE_FAILED) g_map_events++;
}
inline const qtx_client_ops kEventOps = [] {
    qtx_client_ops ops{};
    ops.event = count_event;
    return ops;
}();

class MapTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        pellark_load_eb_map = 1;
        hostctl::clock_set_scale(20.0);
        g_map_events = 0;
    }
    void TearDown() override {
        board_.reset();
        BoardChannelTest::TearDown();
    }

    // A channel on a new model over the state directory; `before` runs on the model before the
    // worker starts (and the map is loaded). The worker start's result, else the map load's.
    int power_on(const std::function<void(board &)> &before = {}) {
        board_desc d = desc_;
        d.state_dir = root_->dir.string();
        board_ = std::make_unique<BoardChannel>(d);
        EXPECT_EQ(board_->init(), 0);
        nexora_channel *c = board_->chan();
        c->issue->lebio_ops = qtx_lebio_ops;
        qtx_chan_geom &g = c->geom;
        g.block_num_pages = kLebPages;
        g.block_max_bytes = (u64)g.page_size * kLebPages;
        for (u32 l = 0; l < g.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
        std::strcpy(c->serial, "SN-0042-MAP");
        if (before) before(model());
        qtx_chan_set_client(c, &kEventOps, nullptr);
        // The worker start takes no result from the map load: the load is run here, in the
        // start's place after the worker, for its own result.
        const int rc = on_driver_thread([&] {
            const int load = pellark_load_eb_map;
            pellark_load_eb_map = 0;
            const int started = qtx_adapter_start_worker(c);
            pellark_load_eb_map = load;
            if (started || !load) return started;
            const int loaded = qtx_lebmap_startup_load(c);
            qtx_chan_scan_mapped_ebs(c);
            return loaded;
        });
        EXPECT_TRUE(qtxtest::until([&] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == board_->state();
        }));
        return rc;
    }
    int restart(const std::function<void(board &)> &before = {}) {
        board_.reset();
        return power_on(before);
    }

    nexora_channel *chan() { return board_->chan(); }
    qtx_lebmap *map() { return chan()->lebmap; }
    board &model() { return board_->model(); }
    u32 state() { return board_->state(); }

    template <class F>
    int on_driver_thread(F f) {
        std::atomic<int> rc{1};
        {
            qtxtest::KThread t([&] { rc = f(); }, "qtx-map");
        }
        return rc.load();
    }

    int write_map(int force = 1) {
        return on_driver_thread([&] { return qtx_lebmap_write(chan(), force); });
    }
    int ecc_event(const qtx_ecc_event &ev) {
        return on_driver_thread([&] { return qtx_leb_ecc_event(chan(), &ev); });
    }
    // A kind-1 event: `count` errors on each chip listed, context values given.
    static qtx_ecc_event kind1(u32 eb, std::vector<u32> chips, u8 count = 5) {
        qtx_ecc_event ev{};
        ev.eb = eb;
        ev.kind = 1;
        for (u32 c : chips) ev.counts[c] = count;
        ev.erase_count = 1234;
        ev.written_gib = 77;
        ev.seconds = 1700000000;
        return ev;
    }

    map_snapshot snapshot() {
        map_snapshot s;
        qtx_lebmap *m = map();
        for (u32 eb = 0; eb < m->eb_count; eb++) {
            s.states.push_back(m->records[eb].state);
            for (u32 b = 0; b < m->banks; b++) s.usable.push_back(m->records[eb].usable_mask[b]);
        }
        s.copy[0] = m->copy_pos[0].leb;
        s.copy[1] = m->copy_pos[1].leb;
        const u8 *user = m->image + QTX_LEBMAP_IMAGE_USER_OFFSET;
        s.user.assign(user, user + QTX_LEBMAP_IMAGE_USER_BYTES);
        s.log = log_bytes(m);
        s.entities = m->entities;
        s.counters = m->counter_entities;
        return s;
    }

    // The data bytes of one page row of an EB, read raw.
    std::vector<u8> read_row(u16 eb, u32 row) {
        qtx_log_addr addr;
        u32 bytes = 0;
        qtx_chan_addr_to_phys(chan(), qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)row, 0)), &addr, &bytes);
        u8 *buf = static_cast<u8 *>(kqtx_vmalloc(bytes));
        const int rc = on_driver_thread([&] { return qtx_ll_read_raw(chan(), addr, buf, bytes, 0); });
        EXPECT_EQ(rc, 0) << "row " << row << " of EB " << eb;
        std::vector<u8> v(buf, buf + bytes);
        kqtx_vfree(buf, bytes);
        return v;
    }

    // Damages page row 0 of an EB on the flash, on every pad of bank 0: its chunks no longer match
    // their check bytes and its header chunk decodes on no pad. The rest of the EB is kept.
    static void damage_row0(board &m, u16 eb) {
        nand_array &a = m.nand(0);
        const nand_geometry &g = a.geometry();
        const int pages = 1 << g.page_bits;
        const size_t raw = (size_t)g.page_bytes + g.spare_bytes;
        for (int plane = 0; plane < g.planes; plane++)
            for (int pad = 0; pad < g.data_pads + g.parity_pads; pad++) {
                std::vector<std::vector<u8>> kept(pages);
                std::vector<bool> parity(pages, false);
                for (int p = 0; p < pages; p++) {
                    if (!a.programmed(0, plane, pad, eb, p)) continue;
                    kept[p].resize(raw);
                    bool par = false;
                    ASSERT_EQ(a.read_stored(0, plane, pad, eb, p, kept[p].data(), &par), nand_result::ok);
                    parity[p] = par;
                }
                ASSERT_EQ(a.erase(0, plane, pad, eb), nand_result::ok);
                for (int p = 0; p < pages; p++) {
                    if (kept[p].empty()) continue;
                    if (p == 0)
                        for (size_t i = 0; i < 1024; i++) kept[p][i] ^= 0x5A;
                    ASSERT_EQ(a.program(0, plane, pad, eb, p, kept[p].data(), parity[p]), nand_result::ok);
                }
            }
    }

    // A new, empty state directory: the next power-on finds a board that never held a map.
    void fresh_state() {
        board_.reset();
        root_ = std::make_unique<e2e::temp_root>();
    }

    board_desc desc_ = small_board();
    std::unique_ptr<e2e::temp_root> root_ = std::make_unique<e2e::temp_root>();
    std::unique_ptr<BoardChannel> board_;
};

}  // namespace maptest
