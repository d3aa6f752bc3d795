// Reads of the packets a LEB of the store holds, the way a copy of its valid packets reads them:
// masked page reads of the channel set up with the log's own figures (its header area, its packet
// size), selecting the packets the forward map still points at.
#include <cstring>
#include <map>
#include <vector>

#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/packetize.h"
#include "device_fixture.h"
#include "store/log/entries.h"
#include "store/map/rangeq.h"

namespace {

using namespace devicetest;

class CopyReadTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_device());
    }
    void put(u64 first, u64 count, u32 gen) {
        dbuf data(count * sector());
        for (u64 i = 0; i < count; i++) fill_block(data.p + i * sector(), sector(), first + i, gen);
        ASSERT_EQ(write_blocks(first, count, data.p), 0);
    }
};

// Blocks written, some of them written again: of the first LEB's packets, the ones the forward map
// points at are selected page by page. The slots completed from the reads (a packet across a page
// boundary from two of them) are exactly those packets, each header first naming its block, each
// payload the block's latest data; the superseded copies never reach the host.
TEST_F(CopyReadTest, MaskedReadsWithTheLogsFiguresBringTheValidPacketsOfAStoreLeb) {
    ASSERT_NO_FATAL_FAILURE(put(0, 300, 1));
    ASSERT_NO_FATAL_FAILURE(put(40, 30, 2));
    ASSERT_NO_FATAL_FAILURE(put(200, 5, 3));
    const qtx_log *l = dlog();
    const u32 H = l->sizes.header_bytes, P = l->sizes.packet_size;
    qtx_log_addr a0{};
    ASSERT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(dev(), 0, &a0); }), 0);
    const u16 leb = a0.leb;
    // The valid packets of the LEB, by index: the block each holds.
    std::map<u32, u64> valid;
    for (u64 b = 0; b < 300; b++) {
        qtx_log_addr a{};
        ASSERT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(dev(), b, &a); }), 0);
        if (a.leb != leb) continue;
        ASSERT_EQ((a.offset - H) % P, 0u);
        valid[(a.offset - H) / P] = b;
    }
    ASSERT_GT(valid.size(), 100u);
    ASSERT_LT(valid.size(), valid.rbegin()->first + 1) << "some packets of the LEB were superseded";

    const qtx_pkt_geom geom{0, sector(), P};
    nexora_channel *c = chan();
    std::vector<u8> slots;
    std::vector<u32> indices;
    const u32 pages = qtx_chan_leb_page_count(c, leb);
    for (u32 p = 0; p < pages; p++) {
        std::vector<u32> parts;  // bytes of each selected packet in the page
        std::vector<u32> which;
        dbuf *buf = nullptr;
        std::unique_ptr<dbuf> hold;
        const int rc = on_driver_thread([&] {
            nexora_ioctx *ctx = qtx_request_get(c, QTX_REQ_WAIT);
            if (!ctx) return -ENOMEM;
            pellark_request *r = ctx->request;
            if (int e = qtx_ll_request_set_masked_read(r, leb, p, &geom, H)) {
                qtx_request_put(r);
                return e;
            }
            u32 first = 0;
            const u32 n = qtx_ll_masked_read_packets(r, &first);
            for (u32 k = first; k < first + n; k++) {
                if (!valid.count(k)) continue;
                const u32 before = r->length;
                if (int e = qtx_ll_masked_read_select(r, k)) {
                    qtx_request_put(r);
                    return e;
                }
                parts.push_back(r->length - before);
                which.push_back(k);
            }
            if (parts.empty()) {
                qtx_request_put(r);
                return 0;
            }
            hold = std::make_unique<dbuf>(r->length);
            buf = hold.get();
            if (qtx_sgl_map_buffer(c, &r->sgl, buf->p, r->length)) {
                qtx_request_put(r);
                return -EFAULT;
            }
            return qtx_ll_issue(ctx, nullptr, nullptr);
        });
        ASSERT_EQ(rc, 0) << "page " << p;
        u32 at = 0;
        for (size_t i = 0; i < parts.size(); i++) {
            if (indices.empty() || indices.back() != which[i]) indices.push_back(which[i]);
            slots.insert(slots.end(), buf->p + at, buf->p + at + parts[i]);
            at += parts[i];
        }
    }
    ASSERT_EQ(indices.size(), valid.size());
    ASSERT_EQ(slots.size(), indices.size() * size_t{P}) << "every slot completed";
    std::vector<u8> want(sector());
    for (size_t i = 0; i < indices.size(); i++) {
        const u8 *slot = slots.data() + i * P;
        const u64 block = valid[indices[i]];
        SCOPED_TRACE(testing::Message() << "packet " << indices[i] << ", block " << block);
        EXPECT_EQ(slot[0] & 0xF0, 0x90) << "a data packet";
        EXPECT_EQ(qtx_log_packet_address(slot), block);
        const u32 gen = block >= 200 && block < 205 ? 3 : block >= 40 && block < 70 ? 2 : 1;
        fill_block(want.data(), sector(), block, gen);
        EXPECT_EQ(std::memcmp(slot + (P - sector()), want.data(), sector()), 0);
    }
    EXPECT_TRUE(board_->model().errors().empty()) << board_->model().errors().front();
}

}  // namespace
