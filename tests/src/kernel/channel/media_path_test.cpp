// The media path end to end: a channel initialised on a model board that keeps its NAND in state
// files, with the LEB-level validators, its worker thread and a client that opens append LEBs
// behind their erase-block header. LEBs are erased, packet appends of several sizes go in at the
// append point (one of them split at a footer start), the append LEB is closed, the channel is
// stopped and the model powered off. A new channel on a new model over the same files learns each
// LEB's seed from its header chunk and reads every packet back by its address.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "board_channel.h"
#include "channel/append.h"
#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/geom.h"
#include "channel/lebio.h"
#include "devkit/mem.h"
#include "e2e/e2e_support.h"
#include "support/kthread.h"

namespace {

using namespace chanboard;
using qtxtest::KThread;
using qtxtest::until;

constexpr u32 kSector = 512;
constexpr u32 kPacket = kSector + 8;
constexpr u32 kHeaderBytes = 512;  // the EB header chunk: the data start of every LEB
constexpr u32 kFooterBytes = 4096;
constexpr u8 kDataType = 0x90;
const std::vector<u16> kLebs{1, 2, 3, 4};

// LEBs of their first eight pages (four page rows of each bank, about 470 KB), so that a few dozen
// appends fill one.
constexpr u32 kLebPages = 8;

board_desc media_board(const std::string &state) {
    board_desc d = small_board();
    d.state_dir = state;
    return d;
}

// The client: the next LEB of the list, behind its header chunk.
std::atomic<size_t> g_next{0};
int open_append_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes) {
    const size_t i = g_next++;
    if (i >= kLebs.size()) return -ENOSPC;
    *leb = kLebs[i];
    std::memset(header, 0, kHeaderBytes);
    int rc = qtx_eb_header_encode(chan, header, *leb);
    *header_bytes = kHeaderBytes;
    return rc;
}
const qtx_client_ops kClient = [] {
    qtx_client_ops ops{};
    ops.open_append_leb = open_append_leb;
    return ops;
}();

std::vector<u8> payload(u32 packets, u64 first) {
    std::vector<u8> v(size_t{packets} * kSector);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>((i * 7) ^ (first * 131 + i / kSector * 17) ^ (i >> 9));
    return v;
}

// Driver memory for a transfer, freed with the object.
struct dbuf {
    explicit dbuf(size_t n) : bytes(n), p(static_cast<u8 *>(kqtx_vmalloc(n))) {}
    ~dbuf() { kqtx_vfree(p, bytes); }
    dbuf(const dbuf &) = delete;
    dbuf &operator=(const dbuf &) = delete;
    size_t bytes;
    u8 *p;
};

struct appended {
    qtx_log_addr at{};  // where its first packet went
    u32 packets = 0;
    u64 packet_addr = 0;
};

class MediaPathTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        pellark_load_eb_map = 0;
        g_next = 0;
    }

    // A channel on a model board over the state directory, running with its worker.
    std::unique_ptr<BoardChannel> start() {
        auto b = std::make_unique<BoardChannel>(media_board(root_.dir.string()));
        EXPECT_EQ(b->init(), 0);
        nexora_channel *c = b->chan();
        c->issue->lebio_ops = qtx_lebio_ops;
        c->geom.block_num_pages = kLebPages;
        for (u32 l = 0; l < c->geom.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
        c->client_ops = &kClient;
        qtx_append_state &a = c->append;
        a.data_start = kHeaderBytes;
        a.footer_bytes = kFooterBytes;
        a.sector_size = kSector;
        a.packet_size = kPacket;
        a.footer_mode = QTX_FOOTER_MODE_ALL;
        EXPECT_EQ(qtx_adapter_start_worker(c), 0);
        model_ = &b->model();
        return b;
    }
    // Runs a synchronous call on a driver thread.
    template <class F>
    int sync(F f) {
        std::atomic<int> rc{1};
        {
            KThread t([&] { rc = f(); }, "qtx-media");
        }
        return rc.load();
    }

    // Appends `packets` packets whose first address is `packet_addr`: 0 or the error, and where
    // they went.
    int append(nexora_channel *c, u32 packets, u64 packet_addr, qtx_log_addr *at) {
        const std::vector<u8> want = payload(packets, packet_addr);
        dbuf data(want.size());
        std::memcpy(data.p, want.data(), want.size());
        struct wait {
            std::atomic<int> done{0};
            int status = 1;
            qtx_log_addr at{};
        } w;
        nexora_ioctx *ctx = qtx_request_get(c, 0);
        if (!ctx) return -ENOMEM;
        pellark_request *r = ctx->request;
        qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
        qtx_ll_request_set_packets(r, &geom_, kDataType, packets, packet_addr);
        r->callback = [](pellark_request *head, qtx_req_list *, u64, u16) {
            auto *ww = static_cast<wait *>(head->cb_arg);
            ww->status = head->status;
            ww->at = qtx_log_addr{head->offset, head->leb, head->tag};
            ww->done = 1;
        };
        r->cb_arg = &w;
        int rc = qtx_sgl_map_buffer(c, &r->sgl, data.p, static_cast<u32>(data.bytes));
        if (rc) {
            qtx_request_put(r);
            return rc;
        }
        qtx_req_submit(r);
        qtx_worker_kick(c);
        if (!until([&] { return w.done.load() == 1; })) {
            datapath_state d = model_->datapath(0);
            ADD_FAILURE() << "append of " << packets << " packets did not complete: programs waiting "
                          << d.programs_waiting << ", page buffer bytes " << d.page_buffer_bytes
                          << ", packetizer words " << d.packetizer_words << ", write position "
                          << c->flush->write_pos.leb << "+" << c->flush->write_pos.offset;
            return -ETIMEDOUT;
        }
        *at = w.at;
        return w.status;
    }

    // Reads `packets` packets at `at` whose first address is `packet_addr`: their payload.
    std::vector<u8> read(nexora_channel *c, qtx_log_addr at, u32 packets, u64 packet_addr, int *status) {
        dbuf buf(size_t{packets} * kSector);
        std::memset(buf.p, 0xEE, buf.bytes);
        struct wait {
            std::atomic<int> done{0};
            int status = 1;
        } w;
        auto cb = [](pellark_request *head, qtx_req_list *, u64, u16) {
            auto *ww = static_cast<wait *>(head->cb_arg);
            ww->status = head->status;
            ww->done = 1;
        };
        int rc = qtx_ll_read_packets_async(c, at, &geom_, buf.p, packets, packet_addr, kDataType, cb, &w, 0);
        EXPECT_EQ(rc, 0);
        qtx_worker_kick(c);
        EXPECT_TRUE(until([&] { return w.done.load() == 1; }));
        *status = w.status;
        return std::vector<u8>(buf.p, buf.p + buf.bytes);
    }

    e2e::temp_root root_;
    board *model_ = nullptr;
    qtx_pkt_geom geom_{0, kSector, kPacket};
};

TEST_F(MediaPathTest, PacketsAppendedBeforeAPowerCycleReadBackByAddressOnANewChannel) {
    std::vector<appended> log;
    u32 footer_start = 0, leb_packets = 0;
    {
        auto b = start();
        nexora_channel *c = b->chan();
        for (u16 leb : kLebs) ASSERT_EQ(sync([&] { return qtx_ll_erase_leb(c, leb, nullptr, 0); }), 0);
        u16 opened = 0;
        ASSERT_EQ(sync([&] { return qtx_ll_advance_append_point(c, &geom_, QTX_LEB_NONE, &opened); }), 0);
        ASSERT_EQ(opened, kLebs[0]);
        footer_start = qtx_append_footer_start(c, kLebs[0]);
        ASSERT_GT(footer_start, kHeaderBytes);
        leb_packets = (footer_start - kHeaderBytes) / kPacket;

        // Appends of several sizes until the first LEB is past full: the last one is split.
        const u32 sizes[] = {1, 3, 8, 17, 64, 128, 129, 5, 40};
        u64 next_addr = 0x1000;
        u32 written = 0;
        for (size_t i = 0; written < leb_packets + 300; ++i) {
            appended a;
            a.packets = sizes[i % std::size(sizes)];
            a.packet_addr = next_addr;
            ASSERT_EQ(append(c, a.packets, a.packet_addr, &a.at), 0) << "append " << i;
            log.push_back(a);
            next_addr += a.packets;
            written += a.packets;
        }
        ASSERT_EQ(log.front().at.leb, kLebs[0]);
        ASSERT_EQ((log.front().at.offset - kHeaderBytes) % kPacket, 0u) << "packets lie on the packet grid";
        ASSERT_EQ(log.back().at.leb, kLebs[1]) << "the appends went on in the next LEB";
        u16 closed = 0;
        ASSERT_EQ(sync([&] { return qtx_ll_close_append_point(c, &geom_, kLebs[1], &closed); }), 0);
        EXPECT_EQ(b->state(), u32(NEXORA_CHANNEL_RUNNING));
        EXPECT_TRUE(b->model().errors().empty()) << b->model().errors().front();
        b->finish();
    }

    // Power off, and on again with a new model and channel over the same state files.
    auto b = start();
    nexora_channel *c = b->chan();
    dbuf chunk(c->geom.ecc_chunk_size);
    for (u16 leb : {kLebs[0], kLebs[1]})
        ASSERT_EQ(sync([&] { return qtx_lebmap_read_block(c, chunk.p, leb); }), 0) << "header of LEB " << leb;
    EXPECT_EQ(sync([&] { return qtx_lebmap_read_block(c, chunk.p, kLebs[3]); }), -2) << "an LEB never written";
    ASSERT_EQ(qtx_append_footer_start(c, kLebs[0]), footer_start);

    u32 split = 0;
    for (const appended &a : log) {
        SCOPED_TRACE(testing::Message() << "packets at 0x" << std::hex << a.packet_addr);
        const std::vector<u8> want = payload(a.packets, a.packet_addr);
        // A split append's first part ends at the footer start, its rest follows the next LEB's
        // header with the packet addresses going on.
        u32 first = a.packets;
        if (a.at.leb == kLebs[0] && a.at.offset + a.packets * kPacket > footer_start) {
            first = (footer_start - a.at.offset) / kPacket;
            split++;
        }
        int status = 1;
        std::vector<u8> got = read(c, a.at, first, a.packet_addr, &status);
        ASSERT_EQ(status, 0);
        if (first < a.packets) {
            std::vector<u8> rest =
                read(c, qtx_log_addr{kHeaderBytes, kLebs[1], 0}, a.packets - first, a.packet_addr + first, &status);
            ASSERT_EQ(status, 0);
            got.resize(size_t{first} * kSector);
            got.insert(got.end(), rest.begin(), rest.end());
        }
        ASSERT_EQ(got, want);
    }
    EXPECT_EQ(split, 1u);
    EXPECT_TRUE(b->model().errors().empty()) << b->model().errors().front();
    EXPECT_TRUE(qtxtest::log_matching("mismatch").empty()) << qtxtest::log_matching("mismatch").front();
}

}  // namespace
