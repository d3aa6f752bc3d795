// Raw media requests from a user process: a model board probed by the loaded module comes up with
// its store detached, and zpn_client processes put erase, page program and read requests on its
// channel through dev/zpn0, checked against the model's NAND array; each refusal (a bad index,
// type, format, address, length or packet size, a channel held exclusively or serving a store);
// the check-read counters of bit errors the model injects.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ll_client.h"
#include "board/nand_array.h"
#include "channel/geom.h"
#include "channel/requests.h"
#include "control/ll/ll_request.h"
#include "ctl/hostctl_module.h"
#include "model_board.h"
#include "qtx/zpn_ioctl.h"
#include "support/kthread.h"
#include "support/param_snapshot.h"

namespace lltest {
int load_module();
void unload_module();
}  // namespace lltest

static_assert(lltest::kLlRequest == NEXORA_IOCTL_LL_REQUEST);

namespace {

using namespace lltest;
using ctltest::client;
using ctltest::failed_with;
using qtxboard::nand_array;
using qtxboard::nand_result;
using qtxtest::log_matching;

class LlRequestTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
        char tmpl[] = "/tmp/qtx-ll-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::filesystem::canonical(tmpl).string();
        ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
        ASSERT_TRUE(hostctl::module_params_set({"max_requests=32", "pellark_load_eb_map=0"}, &error)) << error;
        board_ = std::make_unique<qtxboard::plugged_board>(chanboard::model_board(2, 7));
        ASSERT_EQ(lltest::load_module(), 0);
        loaded_ = true;
        dev_ = nexora_nand_get_first();
        ASSERT_NE(dev_, nullptr);
        ASSERT_NE(dev_->channel, nullptr);
        ASSERT_EQ(__atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST), (u32)NEXORA_CHANNEL_RUNNING);
        page_bytes_ = qtx_chan_eb_phys_index(chan(), kLeb, 0);
        ASSERT_GT(page_bytes_, 0u);
    }
    void TearDown() override {
        // QTX_LL_LOG=1 prints the driver's log of a failed test.
        if (HasFailure() && getenv("QTX_LL_LOG"))
            for (auto &l : log_matching("")) printf("%s\n", l.c_str());
        // The clients let go of their files before they end, so that no release is left to the host's
        // file service while it stops.
        for (auto &c : clients_) c->ask("close");
        clients_.clear();
        board_.reset();
        if (loaded_) lltest::unload_module();
        hostctl::fs_stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }

    nexora_channel *chan() { return dev_->channel; }
    nand_array &nand() { return board_->model().nand(0); }

    client *open_client() {
        clients_.push_back(std::make_unique<client>());
        client *c = clients_.back().get();
        EXPECT_TRUE(c->running());
        EXPECT_EQ(c->ask("open " + root_ + "/dev/" + dev_->name), "0");
        return c;
    }

    // The pages of the array's block `block` that hold data, over every bank, plane and pad.
    size_t programmed_pages(int block) {
        const auto &g = nand().geometry();
        size_t n = 0;
        for (int b = 0; b < g.banks; b++)
            for (int pl = 0; pl < g.planes; pl++)
                for (int pad = 0; pad < g.pads(); pad++)
                    for (int pg = 0; pg < g.pages(); pg++) n += nand().programmed(b, pl, pad, block, pg);
        return n;
    }
    // Blocks of the array with a programmed page.
    std::set<int> written_blocks() {
        std::set<int> out;
        for (int blk = 0; blk < nand().geometry().blocks; blk++)
            if (programmed_pages(blk)) out.insert(blk);
        return out;
    }

    // Nothing of a request is held once it has returned.
    void expect_released() {
        EXPECT_EQ(claims(chan()), 0u);
        EXPECT_EQ(__atomic_load_n(&chan()->bounce_busy, __ATOMIC_SEQ_CST), 0u);
    }

    param_snapshot params_;
    std::string root_;
    std::vector<std::unique_ptr<ctltest::client>> clients_;
    std::unique_ptr<qtxboard::plugged_board> board_;
    bool loaded_ = false;
    nexora_nand_device *dev_ = nullptr;
    u32 page_bytes_ = 0;
};

TEST_F(LlRequestTest, EraseProgramAndReadRoundTripThroughTheArray) {
    auto c = open_client();
    ll erase;
    erase.type = QTX_REQ_ERASE;
    ASSERT_EQ(issue(*c, erase), "0 0");
    expect_released();
    const std::set<int> before = written_blocks();

    const std::vector<u8> data = pattern(page_bytes_, 3);
    ll program;
    program.type = QTX_REQ_PAGE_PROGRAM;
    program.length = page_bytes_;
    program.data = data;
    ASSERT_EQ(issue(*c, program), "0 0");
    expect_released();
    ASSERT_TRUE(board_->model().errors().empty()) << board_->model().errors().front();
    // Exactly one block of the array took the page: the LEB's, on every pad of its bank's row.
    std::set<int> after = written_blocks();
    std::vector<int> fresh;
    for (int b : after)
        if (!before.count(b)) fresh.push_back(b);
    ASSERT_EQ(fresh.size(), 1u);
    const int block = fresh[0];
    const auto &g = nand().geometry();
    EXPECT_EQ(programmed_pages(block), static_cast<size_t>(g.planes * g.pads())) << "one page row of one bank";
    std::vector<u8> raw(g.raw_bytes());
    bool stored_data = false;
    for (int pad = 0; pad < g.pads(); pad++) {
        if (!nand().programmed(0, 0, pad, block, 0)) continue;
        bool parity = false;
        ASSERT_EQ(nand().read_stored(0, 0, pad, block, 0, raw.data(), &parity), nand_result::ok);
        for (u8 v : raw) stored_data |= v != 0xFF;
    }
    EXPECT_TRUE(stored_data);

    ll read;
    read.length = page_bytes_;
    ASSERT_EQ(issue(*c, read), "0 0");
    EXPECT_EQ(c->ask("bytes 3960 " + std::to_string(page_bytes_)), hex_of(data));
    // A piece from inside the page.
    read.offset = 1024;
    read.length = 4096;
    ASSERT_EQ(issue(*c, read), "0 0");
    EXPECT_EQ(c->ask("bytes 3960 4096"), hex_of(std::vector<u8>(data.begin() + 1024, data.begin() + 5120)));
    expect_released();

    ASSERT_EQ(issue(*c, erase), "0 0");
    EXPECT_EQ(programmed_pages(block), 0u);
    read.offset = 0;
    read.length = page_bytes_;
    ASSERT_EQ(issue(*c, read), "0 0");
    EXPECT_EQ(c->ask("bytes 3960 " + std::to_string(page_bytes_)), std::string(2 * page_bytes_, 'f'));
    expect_released();
}

// A read while the preallocated buffer serves another request stages in memory of its own and
// leaves the other's buffer alone.
TEST_F(LlRequestTest, AReadWhileTheSharedBufferIsBusyStagesPrivately) {
    auto c = open_client();
    const std::vector<u8> data = pattern(page_bytes_, 9);
    ll erase;
    erase.type = QTX_REQ_ERASE;
    ASSERT_EQ(issue(*c, erase), "0 0");
    ll program;
    program.type = QTX_REQ_PAGE_PROGRAM;
    program.length = page_bytes_;
    program.data = data;
    ASSERT_EQ(issue(*c, program), "0 0");

    // Taken as a request takes it: after the last request that used it has let it go.
    ASSERT_EQ(__atomic_exchange_n(&chan()->bounce_busy, 1u, __ATOMIC_ACQUIRE), 0u);
    auto *shared = static_cast<u8 *>(chan()->bounce);
    memset(shared, 0x5A, 64);
    ll read;
    read.length = page_bytes_;
    EXPECT_EQ(issue(*c, read), "0 0");
    EXPECT_EQ(c->ask("bytes 3960 " + std::to_string(page_bytes_)), hex_of(data));
    EXPECT_EQ(__atomic_load_n(&chan()->bounce_busy, __ATOMIC_SEQ_CST), 1u) << "the other request's bit stays";
    EXPECT_EQ(std::vector<u8>(shared, shared + 64), std::vector<u8>(64, 0x5A));
    __atomic_store_n(&chan()->bounce_busy, 0u, __ATOMIC_RELEASE);
}

// Each refusal answers before anything is taken and leaves the channel as it was.
TEST_F(LlRequestTest, RecordsOutsideTheChannelOrTheProtocolAreRefused) {
    auto c = open_client();
    const u32 lebs = chan()->geom.num_erase_blocks & 0xFFFFu;
    const u32 leb_bytes = qtx_chan_leb_pages(chan(), kLeb);
    const u32 max = qtx_ctl_ll_max_length(chan());
    auto with = [](auto change) {
        ll r;
        change(r);
        return r;
    };
    const struct {
        const char *name;
        ll req;
        std::string line;  // the log line, empty for none
    } cases[] = {
        {"channel index at the count", with([](ll &r) { r.channel = 1; }),
         std::string(dev_->bus_name) + " Channel number 1 too high (max 1)"},
        {"type 10", with([](ll &r) { r.type = 10; }), std::string(dev_->bus_name) + " Invalid request type 10"},
        {"data format 0", with([](ll &r) { r.format = 0; }), std::string(dev_->bus_name) + " Invalid request op 0"},
        {"data format 7", with([](ll &r) { r.format = 7; }), std::string(dev_->bus_name) + " Invalid request op 7"},
        {"erase of a LEB past the channel's", with([&](ll &r) {
             r.type = QTX_REQ_ERASE;
             r.leb = static_cast<u16>(lebs);
         }),
         ""},
        {"read past the LEB's end", with([&](ll &r) {
             r.offset = leb_bytes + 1;
             r.length = 8;
         }),
         ""},
        {"read running over the LEB's end", with([&](ll &r) {
             r.offset = leb_bytes - 8;
             r.length = 16;
         }),
         ""},
        {"page program past the LEB's end", with([&](ll &r) {
             r.type = QTX_REQ_PAGE_PROGRAM;
             r.offset = leb_bytes;
             r.length = 8;
             r.data = std::vector<u8>(8, 1);
         }),
         ""},
        {"set append point in a LEB past the channel's", with([&](ll &r) {
             r.type = QTX_REQ_SET_APPEND_POINT;
             r.leb = static_cast<u16>(lebs);
         }),
         ""},
        {"advance from a LEB past the channel's", with([&](ll &r) {
             r.type = QTX_REQ_ADVANCE_APPEND_POINT;
             r.leb = static_cast<u16>(lebs + 1);
         }),
         ""},
        {"length over the store's request limit", with([&](ll &r) { r.length = max + 1; }),
         std::string(dev_->bus_name) + " Invalid request size " + std::to_string(max + 1)},
        {"packet read not a multiple of the packet size", with([](ll &r) {
             r.format = QTX_FMT_PACKETS;
             r.length = 1000;
             r.packet_size = 512;
         }),
         std::string(dev_->bus_name) + " Invalid request size: not multiple of packet size"},
        {"raw-packets append with packet size 0", with([](ll &r) {
             r.type = QTX_REQ_APPEND;
             r.format = QTX_FMT_RAW_PACKETS;
             r.length = 520;
             r.data = std::vector<u8>(520, 2);
         }),
         std::string(dev_->bus_name) + " Invalid request size: packet size 0"},
    };
    const std::set<int> before = written_blocks();
    for (const auto &k : cases) {
        const size_t lines = k.line.empty() ? 0 : log_matching(k.line).size();
        EXPECT_EQ(issue(*c, k.req), failed_with(EINVAL)) << k.name;
        if (!k.line.empty()) {
            EXPECT_EQ(log_matching(k.line).size(), lines + 1) << k.name;
        }
        expect_released();
    }
    EXPECT_EQ(written_blocks(), before);
    // The LEB's last bytes are a place a read may name.
    ll edge;
    edge.offset = leb_bytes - 4096;
    edge.length = 4096;
    EXPECT_EQ(issue(*c, edge), "0 0");
    expect_released();
}

// A client that holds the channel exclusively keeps every media-changing request out; reads run.
TEST_F(LlRequestTest, ChangesOfTheMediaNeedAClaimTheChannelCanGive) {
    auto c = open_client();
    ll read;
    read.length = 4096;
    const std::vector<ll> changes = [&] {
        std::vector<ll> v;
        ll r;
        r.type = QTX_REQ_ERASE;
        v.push_back(r);
        r.type = QTX_REQ_PAGE_PROGRAM;
        r.length = page_bytes_;
        r.data = pattern(page_bytes_, 1);
        v.push_back(r);
        r = ll{};
        r.type = QTX_REQ_APPEND;
        r.length = 4096;
        r.data = pattern(4096, 2);
        v.push_back(r);
        for (u32 t : {QTX_REQ_SET_APPEND_POINT, QTX_REQ_ADVANCE_APPEND_POINT, QTX_REQ_CLOSE_APPEND_POINT}) {
            r = ll{};
            r.type = t;
            v.push_back(r);
        }
        return v;
    }();
    const std::set<int> before = written_blocks();
    {
        nexora_mutex_lock(&chan()->claim_lock);
        chan()->claim_holder = this;
        nexora_mutex_unlock(&chan()->claim_lock);
        for (const ll &r : changes) EXPECT_EQ(issue(*c, r), failed_with(EBUSY)) << "type " << r.type;
        EXPECT_EQ(issue(*c, read), "0 0");
        EXPECT_EQ(claims(chan()), 0u);
        nexora_mutex_lock(&chan()->claim_lock);
        chan()->claim_holder = nullptr;
        nexora_mutex_unlock(&chan()->claim_lock);
    }
    EXPECT_EQ(written_blocks(), before);

    ll erase;
    erase.type = QTX_REQ_ERASE;
    EXPECT_EQ(issue(*c, erase), "0 0") << "the channel is free again";
    expect_released();
}

// A check-read counts the bits the media flipped per chip; the record's counters come back with
// it, and a clean page counts none.
TEST_F(LlRequestTest, CheckReadCountersComeBackPerChip) {
    auto c = open_client();
    ll erase;
    erase.type = QTX_REQ_ERASE;
    ASSERT_EQ(issue(*c, erase), "0 0");
    ll program;
    program.type = QTX_REQ_PAGE_PROGRAM;
    program.length = page_bytes_;
    program.data = pattern(page_bytes_, 5);
    ASSERT_EQ(issue(*c, program), "0 0");
    const std::set<int> blocks = written_blocks();
    ASSERT_FALSE(blocks.empty());

    ll check;
    check.format = QTX_FMT_CHECK_READ;
    check.length = page_bytes_;
    check.flags = 1;
    const u32 chips = chan()->geom.planes * chan()->geom.total_pads * chan()->geom.banks;
    auto counters = [&](u32 base) {
        std::vector<u32> v;
        for (u32 i = 0; i < ZPN_LL_COUNTERS; i++) v.push_back(word(*c, base + 4 * i));
        return v;
    };
    ASSERT_EQ(issue(*c, check), "0 0");
    EXPECT_EQ(counters(offsetof(zpn_ll_req, counters_a)), std::vector<u32>(ZPN_LL_COUNTERS, 0u));

    // More bits in one chunk of the page's first row than the engine corrects on its own: the
    // driver corrects them and counts them against the chip that holds the byte.
    const u32 over = chan()->geom.ecc_hw_correction + 1;
    const u32 raw = qtx_chan_data_to_raw(chan(), chan()->geom.ecc_chunk_size);
    qtxboard::nand_fault f{};
    f.kind = qtxboard::nand_fault::chunk_bits;
    f.bank = 0;
    f.plane = 0;
    f.block = kLeb;
    f.page = 0;
    f.offset = raw;
    for (u32 i = 0; i < over; i++) f.positions.push_back(i);
    board_->model().add_nand_fault(0, f);
    const u32 bad = qtx_chan_addr_advance(chan(), qtx_page_addr_pack(qtx_page_addr_make(kLeb, 0, 0)), raw,
                                          QTX_NO_SUBSTITUTE_PAD, nullptr);
    ASSERT_LT(bad, chips);
    ASSERT_EQ(issue(*c, check), "0 0");
    board_->model().nand_faults_clear(0);
    std::vector<u32> want(ZPN_LL_COUNTERS, 0u);
    want[bad] = over;
    EXPECT_EQ(counters(offsetof(zpn_ll_req, counters_a)), want);
    EXPECT_EQ(c->ask("quad " + std::to_string(offsetof(zpn_ll_req, counter0))), std::to_string(over))
        << "the largest count";
    expect_released();
}

}  // namespace
