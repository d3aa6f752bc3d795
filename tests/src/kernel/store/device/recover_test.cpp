// The device's state across detach and attach on the model board: a clean detach writes the
// metadata checkpoint and the next attach loads it; an unclean stop and a forced rescan rebuild
// the same from the log; every acknowledged sector reads back as written.
#include "attach_fixture.h"
#include "store/checkpoint.h"

namespace {

using namespace storetest;

TEST_F(FormattedTest, ACleanDetachKeepsEverySectorThroughTheCheckpoint) {
    ASSERT_EQ(format(), 0);
    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("Successfully reattached after fresh format").size(), 1u);
    write_workload();
    expect_sectors();
    const u64 before = mapped();
    EXPECT_EQ(detach(), 0);
    expect_released();

    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("Found metadata in EBs").size(), 1u);
    EXPECT_EQ(log_matching("setting recovered append point").size(), 1u);
    EXPECT_TRUE(log_matching("re-scanning log").empty());
    EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u);
    EXPECT_EQ(mapped(), before);
    expect_sectors();
    // The device goes on from there: more writes, another clean detach, the same again.
    write_workload(7);
    EXPECT_EQ(detach(), 0);
    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("Found metadata in EBs").size(), 1u);
    expect_sectors();
}

// Writes that run across LEB ends on an attached device land inside each LEB's data packets, and
// come back through the checkpoint and through the rescan alike.
TEST_F(FormattedTest, WritesAcrossLebEndsComeBackThroughCheckpointAndRescan) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    const u32 per_leb = device()->log.data_packets;
    u64 lba = 0;
    for (u32 written = 0; written < 2 * per_leb + 50; written += 48, lba += 48) ASSERT_EQ(write(lba, 48), 0);
    EXPECT_EQ(device()->log.state.state, (u32)QTX_LOG_RUNNING);
    expect_sectors();
    EXPECT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("Found metadata in EBs").size(), 1u);
    expect_sectors();
    ASSERT_EQ(write(7, 40, 2), 0);
    power_cut();
    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("*** unclean shutdown detected, re-scanning log. ***").size(), 1u);
    expect_sectors();
}

TEST_F(FormattedTest, AnUncleanStopRescansTheLogToTheSameSectors) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_workload();
    power_cut();
    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("*** unclean shutdown detected, re-scanning log. ***").size(), 1u);
    EXPECT_EQ(log_matching("Successfully reattached after unclean shutdown").size(), 1u);
    EXPECT_TRUE(log_matching("Found metadata in EBs").empty());
    expect_sectors();
    // Writes after the rescan land behind it, and a second stop finds both.
    write_workload(5);
    power_cut();
    ASSERT_EQ(attach(), 0);
    expect_sectors();
}

// Option 1 skips the checkpoint, so the next attach rescans; option 4 ignores a checkpoint that
// is there, and the rescan finds what the checkpoint holds; option 8 refuses the rescan.
TEST_F(FormattedTest, DetachAndAttachOptionsChooseTheRescan) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_workload();
    EXPECT_EQ(detach(QTX_DETACH_SKIP_CHECKPOINT), 0);
    hostctl::log_clear();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(log_matching("*** unclean shutdown detected, re-scanning log. ***").size(), 1u);
    EXPECT_TRUE(log_matching("Found metadata in EBs").empty());
    expect_sectors();

    // With the checkpoint written, a forced rescan gives the same mapped count and data.
    EXPECT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    const u64 from_checkpoint = mapped();
    EXPECT_EQ(detach(), 0);
    hostctl::log_clear();
    ASSERT_EQ(attach(0, QTX_ATTACH_FORCE_RESCAN), 0);
    EXPECT_EQ(log_matching("*** user requested a forced re-scan of log.     ***").size(), 1u);
    EXPECT_TRUE(log_matching("Found metadata in EBs").empty());
    EXPECT_EQ(mapped(), from_checkpoint);
    expect_sectors();

    // Checkpoint only: after an unclean stop the attach is refused without a trace on the media
    // or in the pipeline's error word, and a plain attach then rescans. (A stop right after an
    // attach leaves the checkpoint the newest entry: it is written to first.)
    ASSERT_EQ(write(1500, 4, 9), 0);
    power_cut();
    pipeline()->last_attach_error = 0;
    hostctl::log_clear();
    EXPECT_EQ(attach(0, QTX_ATTACH_CHECKPOINT_ONLY), -EAGAIN);
    EXPECT_EQ(log_matching("Unable to recover drive data").size(), 1u);
    EXPECT_EQ(pipeline()->last_attach_error, 0);
    expect_released();
    ASSERT_EQ(attach(), 0);
    expect_sectors();
}

// Format leaves a LEB-ready note for every LEB it erased; a rescan gives the LEBs that are still
// erased their erase counts and times back from them, which the board's memory lost.
TEST_F(FormattedTest, TheRescanGivesErasedLebsTheirEraseCountsBack) {
    ASSERT_EQ(format(), 0);
    std::vector<std::pair<u32, u32>> counts;
    for (u32 l = 0; l < (chan()->geom.num_erase_blocks & 0xFFFFu); l++) {
        const qtx_eb_info *e = qtx_chan_eb_info(chan(), static_cast<u16>(l));
        counts.push_back({e->erase_count, e->write_time});
    }
    power_cut();
    for (u32 l = 0; l < counts.size(); l++) {
        qtx_eb_info *e = qtx_chan_eb_info(chan(), static_cast<u16>(l));
        e->erase_count = 0;
        e->write_time = 0;
    }
    ASSERT_EQ(attach(), 0);
    qtx_log *l = &device()->log;
    u32 erased = 0, same = 0;
    for (u16 leb = l->erased_head; leb != QTX_LEB_NONE; leb = l->lebs[leb].next, erased++) {
        const qtx_eb_info *e = qtx_chan_eb_info(chan(), leb);
        // A LEB format erased once more after its note (the guard's) keeps the note's count.
        EXPECT_NE(e->erase_count, 0u) << "LEB " << leb;
        EXPECT_LE(e->erase_count, counts[leb].first) << "LEB " << leb;
        same += e->erase_count == counts[leb].first;
        // The note keeps the time its LEB was made ready, before format went on with it.
        EXPECT_NE(e->write_time, 0u) << "LEB " << leb;
        EXPECT_LE(e->write_time, counts[leb].second) << "LEB " << leb;
        EXPECT_NE(l->lebs[leb].note_pos, 0u) << "LEB " << leb;
    }
    EXPECT_GT(erased, 0u);
    EXPECT_GE(same + 1, erased) << "every LEB but the guard has the count format left";
}

// A checkpoint end that is the newest entry of the log but that the loader must refuse: the
// attach rescans instead, and every sector is as it was.
TEST_F(FormattedTest, ARefusedCheckpointIsRescannedToTheSameSectors) {
    struct row {
        const char *what;
        u32 version;
        bool no_start_eb;  // the end names LEB 65535
        const char *message;
        u64 seq_shift;     // added to the start EB's sequence number in the end
    };
    const row rows[] = {
        {"an older version", QTX_CKPT_VERSION - 1, false, "zpn0: Unable to use metadata version d01, d02. Rebuilding.", 0},
        {"no start EB", QTX_CKPT_VERSION, true, "zpn0: Invalid start eb: 65535", 0},
        {"a sequence its start EB does not carry", QTX_CKPT_VERSION, false, "zpn0: Metadata sequence mismatch: eb: ",
         QTX_LEB_SEQ_STEP},
        // Loaded, but the map's trees and the LEB records are not in it: the load fails once it
        // has attached what it could, and all of that goes before the rescan.
        {"no blocks", QTX_CKPT_VERSION, false, "zpn0: Found metadata in EBs", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (board_ && device()) {
            ASSERT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        write_workload();
        ASSERT_NO_FATAL_FAILURE(write_bad_checkpoint(r.version, r.no_start_eb, r.seq_shift));
        power_cut();
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(log_matching(r.message).size(), 1u);
        EXPECT_EQ(log_matching("scanning log for metadata checkpoint starting at").size(), 1u);
        EXPECT_EQ(log_matching("*** unclean shutdown detected, re-scanning log. ***").size(), 1u);
        EXPECT_EQ(device()->flags & QTX_DEV_FLAG_RESTORED, 0u);
        expect_sectors();
    }
}

// A checkpoint whose tree blocks do not check out: the forward map's first tree names a root
// node whose child field is no tagged address, or, three levels high, an index node that says it
// is a leaf where an index node belongs. The load refuses the tree without following what the
// blocks hold, the checkpoint is dropped and the log rescanned, and every sector is as it was.
TEST_F(FormattedTest, ACheckpointWithATreeBlockThatDoesNotCheckOutIsRescanned) {
    // A tree node as a block: its kind, level and own address, and index entries {key, child field}.
    auto node = [](u64 address, u8 type, u32 level, const std::vector<std::pair<u64, u64>> &entries) {
        std::vector<u8> b(QTX_MBLK_BYTES, 0);
        qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(b.data());
        h->type = type;
        qtx_lrbtree_node_set_level(b.data(), level);
        qtx_lrbtree_node_set_address(b.data(), address);
        h->count = static_cast<u16>(entries.size());
        for (size_t i = 0; i < entries.size(); i++)
            EXPECT_EQ(qtx_lrbtree_index_write(false, b.data() + QTX_LRBTREE_NODE_HEADER + i * QTX_LRBTREE_INDEX32_BYTES,
                                              entries[i].first, entries[i].second),
                      0);
        return b;
    };
    auto tagged = [](u64 address) { return address << 1 | 1; };
    struct row {
        const char *what;
        u32 depth;
        const char *message;
        // The nodes below the root block, from the window's first address on.
        std::function<crafted_blocks(u64 first)> nodes;
    };
    const row rows[] = {
        {"an untagged child field", 2, "names no node",
         [&](u64 a) {
             return crafted_blocks{{a, node(a, QTX_LRBTREE_INDEX32, 2, {{0, (a + 1) << 1}})},
                                   {a + 1, node(a + 1, QTX_LRBTREE_INDEX32, 1, {{0, tagged(a + 2)}})},
                                   {a + 2, node(a + 2, QTX_LRBTREE_LEAF32, 0, {})}};
         }},
        {"an index node at a leaf's level", 3, "does not check out at level 2",
         [&](u64 a) {
             return crafted_blocks{{a, node(a, QTX_LRBTREE_INDEX32, 3, {{0, tagged(a + 1)}})},
                                   {a + 1, node(a + 1, QTX_LRBTREE_INDEX32, 0, {{0, tagged(a + 2)}})},
                                   {a + 2, node(a + 2, QTX_LRBTREE_INDEX32, 1, {{0, tagged(a + 3)}})},
                                   {a + 3, node(a + 3, QTX_LRBTREE_LEAF32, 0, {})}};
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (board_ && device()) {
            ASSERT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        write_workload();
        // The first tree's root block as the device keeps it, naming the crafted root node.
        const LRBTree *lo = device()->mdtree->subranges[0].tree;
        std::vector<u8> root(QTX_MBLK_BYTES, 0);
        std::memcpy(root.data(), lo->header, sizeof(qtx_lrbtree_root_hdr));
        auto *h = reinterpret_cast<qtx_lrbtree_root_hdr *>(root.data());
        const u64 first = h->base + 1;
        h->depth = r.depth;
        h->root_address = first;
        crafted_blocks blocks = r.nodes(first);
        blocks.insert(blocks.begin(), {QTX_MBLK_TREE_ROOTS, root});
        ASSERT_NO_FATAL_FAILURE(write_bad_checkpoint(QTX_CKPT_VERSION, false, 0, blocks));
        power_cut();
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(log_matching("zpn0: Found metadata in EBs").size(), 1u);
        EXPECT_EQ(log_matching(r.message).size(), 1u);
        EXPECT_EQ(log_matching("*** unclean shutdown detected, re-scanning log. ***").size(), 1u);
        EXPECT_EQ(device()->flags & QTX_DEV_FLAG_RESTORED, 0u);
        expect_sectors();
    }
}

}  // namespace
