// The groomer's copies of a LEB's valid packets on an attached device: every valid packet moves
// and the LEB is reclaimed; a host write or trim of a sector that lands between the copy reaching
// the media and the forward map learning of it wins, in the running map, through a checkpoint
// and through the rescan after a power cut. The internals text shows the ring while a copy is
// under way, and the listing of a LEB names the ranges the map places in it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "attach_fixture.h"
#include "devkit/info.h"
#include "store/io/discard.h"
#include "store/map/rangeq.h"

namespace {

using namespace storetest;
using qtxtest::until;

class GroomCopyTest : public FormattedTest {
  public:
    static std::string internals(qtx_groomer *g) {
        std::string buf(4096, '\0');
        kqtx_info_data out{};
        out.buf = buf.data();
        out.capacity = buf.size();
        qtx_groomer_dump_internals(g, &out);
        buf.resize(out.fill);
        return buf;
    }
    // A host write of one sector and a trim of another, run to their end on the caller's thread.
    void host_work(u64 w, u64 tr) {
        dbuf b(kSector);
        fill(b.p, w, 9);
        EXPECT_EQ(qtx_blk_write_blocks(device(), w, 1, b.p), 0);
        sectors_[w] = std::vector<u8>(b.p, b.p + kSector);
        EXPECT_EQ(qtx_discard_range(device(), nullptr, tr, 1, 1), 0);
        sectors_.erase(tr);
    }

  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        format_options = [](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.persistent_trim = 1;
        };
    }
    qtx_log *dlog() { return &device()->log; }
    qtx_groomer *groomer() { return qtx_gc_groomer(dlog()->gc, 0); }
    u32 valid(u16 n) { return __atomic_load_n(&dlog()->lebs[n].valid, __ATOMIC_SEQ_CST); }
    u16 leb_of(u64 lba) {
        qtx_log_addr a{};
        EXPECT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(device(), lba, &a); }), 0);
        return a.leb;
    }
    int request(u16 n) {
        return on_driver_thread([&] { return qtx_leb_request_groom(dlog(), n); });
    }
    // The first LBAs written land in one LEB; half of them are written again elsewhere, so the
    // LEB holds valid and superseded packets mixed. Its LBAs go to `in_leb`.
    u16 mixed_leb(std::vector<u64> *in_leb) {
        for (u64 lba = 0; lba < 1200; lba += 40) EXPECT_EQ(write(lba, 40, 1), 0);
        const u16 n = leb_of(0);
        for (u64 lba = 0; lba < 1200; lba++)
            if (leb_of(lba) == n) in_leb->push_back(lba);
        for (u64 lba : *in_leb) {
            if (lba % 3 == 1) {
                EXPECT_EQ(write(lba, 1, 2), 0);
            }
        }
        return n;
    }
    // Every remembered sector reads as written, trimmed ones as zeros.
    void expect_trimmed(const std::vector<u64> &lbas) {
        dbuf b(kSector);
        std::vector<u8> zero(kSector, 0);
        for (u64 lba : lbas) {
            std::memset(b.p, 0xEE, kSector);
            ASSERT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(device(), lba, 1, b.p); }), 0);
            EXPECT_EQ(std::memcmp(b.p, zero.data(), kSector), 0) << "trimmed LBA " << lba << " reads data";
        }
    }
};

TEST_F(GroomCopyTest, EveryValidPacketOfALebMovesAndTheLebIsReclaimed) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    std::vector<u64> lbas;
    const u16 n = mixed_leb(&lbas);
    ASSERT_GT(lbas.size(), 100u);
    const u32 held = valid(n);
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, lbas.size()) << "some packets of the LEB were superseded";
    qtx_groomer *g = groomer();
    const u64 moved = g->packets_moved;
    // The internals text while the first append is on the media and not yet recorded.
    struct seen {
        std::string text;
        u32 slots = 0;
    } during;
    g->on_copied_ctx = &during;
    g->on_copied = [](qtx_groomer *gr, void *ctx) {
        auto *d = static_cast<seen *>(ctx);
        if (d->text.empty()) {
            d->text = internals(gr);
            d->slots = gr->slot_count;
            // And the diagnostic dump to the kernel log at the same point.
            qtx_groomer_dump(gr);
        }
    };
    hostctl::log_clear();
    ASSERT_EQ(request(n), 0);
    ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n); }));
    g->on_copied = nullptr;
    // The dump names the LEB, the ring's size and each pending write with its runs and id.
    const std::string eb = "qtxinf eb: " + std::to_string(n) + " command_error: 0";
    EXPECT_EQ(qtxtest::log_matching(eb).size(), 1u) << eb;
    EXPECT_EQ(qtxtest::log_matching("qtxinf slots: " + std::to_string(during.slots) + " next_read_slot: ").size(), 1u);
    for (const char *line : {"qtxinf slots started: ", "qtxinf last_read_phys_addr: (", "qtxinf next_write_slot: ",
                             "qtxinf writes_issued: ", "qtxinf write 0x"})
        EXPECT_FALSE(qtxtest::log_matching(line).empty()) << line;
    const auto runs = qtxtest::log_matching("logical_cluster_count: ");
    ASSERT_FALSE(runs.empty());
    unsigned clusters = 0, packets = 0, id = 0;
    const std::string &r = runs.front();
    ASSERT_EQ(std::sscanf(r.c_str() + r.find("logical_cluster_count"), "logical_cluster_count: %u total_packets: %u my_id: %u",
                          &clusters, &packets, &id),
              3)
        << r;
    EXPECT_GE(clusters, 1u);
    EXPECT_GE(packets, clusters);
    EXPECT_GE(id, 1u);
    EXPECT_EQ(during.text.rfind("EB: " + std::to_string(n) + "\nSlots: " + std::to_string(during.slots) + "\n", 0), 0u)
        << during.text;
    EXPECT_NE(during.text.find("write pending YES"), std::string::npos) << during.text;
    EXPECT_EQ(during.text.find("slots read: 0\n"), std::string::npos) << during.text;
    EXPECT_EQ(internals(g).rfind("EB: -1\n", 0), 0u);
    EXPECT_EQ(g->packets_moved - moved, held) << "each valid packet once, no superseded one";
    EXPECT_EQ(g->packets_superseded, 0u);
    for (u64 lba : lbas) EXPECT_NE(leb_of(lba), n) << "LBA " << lba;
    expect_sectors();
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    expect_sectors();
    power_cut();
    ASSERT_EQ(attach(), 0);
    expect_sectors();
}

// The listing of a LEB's contents names exactly the LBAs the forward map places in it, as ranges,
// whether a map entry lies wholly in the LEB or runs on into the next one.
TEST_F(GroomCopyTest, TheListingOfALebNamesTheRangesTheMapPlacesInIt) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    std::vector<u64> lbas;
    const u16 n = mixed_leb(&lbas);
    std::vector<u64> expected;
    for (u64 lba : lbas)
        if (leb_of(lba) == n) expected.push_back(lba);
    ASSERT_FALSE(expected.empty());
    struct seen {
        std::vector<u64> lbas;
        u32 ranges = 0;
    } got;
    qtx_leb_ranges_ctx ctx{};
    ctx.arg = &got;
    ctx.on_range = [](u64 lba, u64 count, qtx_leb_ranges_ctx *c) {
        auto *s = static_cast<seen *>(c->arg);
        s->ranges++;
        for (u64 k = 0; k < count; k++) s->lbas.push_back(lba + k);
        return 0;
    };
    ASSERT_EQ(on_driver_thread([&] { return qtx_leb_collect_ranges(dlog(), n, 0, 2048, 1, &ctx); }), 0);
    EXPECT_EQ(got.lbas, expected);
    EXPECT_EQ(on_driver_thread([&] { return qtx_leb_collect_ranges(dlog(), 0xFFFF, 0, 2048, 1, &ctx); }), -EINVAL);
    hostctl::log_clear();
    on_driver_thread([&] {
        qtx_leb_dump_contents(dlog(), n);
        return 0;
    });
    EXPECT_EQ(qtxtest::log_matching("contains data from LBA").size(), got.ranges);
    char first[80];
    std::snprintf(first, sizeof first, "LEB %4u contains data from LBA %lu ", (unsigned)n,
                  (unsigned long)expected.front());
    EXPECT_EQ(qtxtest::log_matching(first).size(), 1u);
}

// The copy of a LEB is on the media; before the forward map learns of it, the host writes one of
// its sectors and trims another. The map keeps the host's word for both; the copies of the two
// are counted as superseded, and the rest moved.
TEST_F(GroomCopyTest, AHostWriteOrTrimBetweenTheCopyAndItsMapUpdateWins) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    std::vector<u64> lbas;
    const u16 n = mixed_leb(&lbas);
    // Two sectors of the LEB whose packets there are still valid.
    std::vector<u64> live;
    for (u64 lba : lbas)
        if (lba % 3 != 1) live.push_back(lba);
    ASSERT_GE(live.size(), 10u);
    // Both among the LEB's first packets, so in its first append.
    const u64 overwritten = live[1], trimmed = live[3];
    struct hook_state {
        GroomCopyTest *t;
        u64 w, tr;
        int calls = 0;
    } st{this, overwritten, trimmed};
    qtx_groomer *g = groomer();
    g->on_copied_ctx = &st;
    g->on_copied = [](qtx_groomer *, void *ctx) {
        auto *s = static_cast<hook_state *>(ctx);
        // On the groomer's thread, once, at the first append: the host's requests end here.
        if (!s->calls++) s->t->host_work(s->w, s->tr);
    };
    const u32 held = valid(n);
    ASSERT_EQ(request(n), 0);
    ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n); }));
    g->on_copied = nullptr;
    ASSERT_GE(st.calls, 1);
    EXPECT_EQ(g->packets_superseded, 2u);
    EXPECT_EQ(g->packets_moved, held - 2u);
    expect_sectors();
    expect_trimmed({trimmed});
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    expect_sectors();
    expect_trimmed({trimmed});
    // The rescan sees the copies, then the host's write and trim behind them.
    power_cut();
    ASSERT_EQ(attach(), 0);
    expect_sectors();
    expect_trimmed({trimmed});
}

}  // namespace
