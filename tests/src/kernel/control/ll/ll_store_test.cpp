// Raw requests against a channel that serves a block device: the store's board registered as the
// bring-up registers its pipeline, its control device reached by zpn_client processes. While the
// device is attached no request that changes the media or the append point runs, and reads do;
// once it is detached the channel takes them again.
#include <filesystem>
#include <set>

#include "attach_fixture.h"
#include "control/device.h"
#include "ctl/hostctl_fs.h"
#include "ll_client.h"

namespace {

using namespace lltest;
using ctltest::failed_with;
using qtxtest::log_matching;

class LlStoreTest : public storetest::FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        char tmpl[] = "/tmp/qtx-llstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::filesystem::canonical(tmpl).string();
        std::string error;
        ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
        ASSERT_EQ(init_qtx_dev(), 0);
        board_on();
        ASSERT_EQ(nexora_register_device(pipeline()), 0);
        registered_ = true;
    }
    void TearDown() override {
        if (board_ && device()) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        // The clients let go of their files before they end, so that no release is left to the host's
        // file service while it stops.
        for (auto &c : clients_) c->ask("close");
        clients_.clear();
        if (registered_) nexora_unregister_device(pipeline());
        cleanup_qtx_dev();
        hostctl::fs_stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        FormattedTest::TearDown();
    }
    ctltest::client *open_client() {
        clients_.push_back(std::make_unique<ctltest::client>());
        ctltest::client *c = clients_.back().get();
        EXPECT_TRUE(c->running());
        EXPECT_EQ(c->ask("open " + root_ + "/dev/" + pipeline()->name), "0");
        return c;
    }

    std::string root_;
    std::vector<std::unique_ptr<ctltest::client>> clients_;
    bool registered_ = false;
};

TEST_F(LlStoreTest, AnAttachedStoreKeepsRawChangesOffItsChannel) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(device(), nullptr);
    ASSERT_EQ(write(0, 8), 0);
    auto c = open_client();
    const u16 tail = device()->log.tail;
    ASSERT_NE(tail, QTX_LEB_NONE);
    const u32 page = qtx_chan_eb_phys_index(chan(), tail, 0);

    std::vector<ll> changes;
    for (u32 t : {QTX_REQ_ERASE, QTX_REQ_SET_APPEND_POINT, QTX_REQ_ADVANCE_APPEND_POINT, QTX_REQ_CLOSE_APPEND_POINT}) {
        ll r;
        r.type = t;
        r.leb = tail;
        changes.push_back(r);
    }
    ll program;
    program.type = QTX_REQ_PAGE_PROGRAM;
    program.leb = tail;
    program.length = page;
    program.data = pattern(page, 4);
    changes.push_back(program);
    ll append;
    append.type = QTX_REQ_APPEND;
    append.length = 4096;
    append.data = pattern(4096, 6);
    changes.push_back(append);

    const std::string refusal = "refused: the channel serves a block device";
    const size_t lines = log_matching(refusal).size();
    for (const ll &r : changes) EXPECT_EQ(issue(*c, r), failed_with(EBUSY)) << "type " << r.type;
    EXPECT_EQ(log_matching(refusal).size(), lines + changes.size());
    EXPECT_EQ(claims(chan()), 1u) << "only the store's own claim";
    // What the store wrote is still there, whole.
    expect_sectors();

    ll read;
    read.leb = tail;
    read.length = 4096;
    EXPECT_EQ(issue(*c, read), "0 0");
    storetest::dbuf here(4096);
    nexora_channel *ch = chan();
    ASSERT_EQ(on_driver_thread([&] { return qtx_ll_read_raw(ch, qtx_log_addr_make(tail, 0), here.p, 4096, 0); }), 0);
    EXPECT_EQ(c->ask("bytes 3960 4096"), hex_of(std::vector<u8>(here.p, here.p + 4096)));

    ASSERT_EQ(detach(), 0);
    ll erase;
    erase.type = QTX_REQ_ERASE;
    erase.leb = tail;
    EXPECT_EQ(issue(*c, erase), "0 0") << "the channel is free again";
    EXPECT_EQ(claims(chan()), 0u);
}

}  // namespace
