// Range-tree tests: a log's metadata block cache over a channel on the model, and trees whose
// root blocks live in it, set up the way a new tree's header is written.
#pragma once
#include <vector>

#include "devkit/module.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/map/mblk.h"
#include "metadata_fixture.h"

namespace treetest {

using namespace storetest;

// A window of metadata addresses for a tree's nodes.
constexpr u64 kBase = QTX_MBLK_TREE_NODES;
constexpr u64 kLimit = QTX_MBLK_TREE_NODES + 0x100000;

class TreeTest : public MetadataTest {
  protected:
    void SetUp() override {
        MetadataTest::SetUp();
        start();
    }
    void before_teardown() override {
        for (LRBTree *t : trees_) qtx_lrbtree_free(t);
        trees_.clear();
    }

    // A tree of the key width with its root block at root, header written, no root node yet.
    LRBTree *tree(u32 key_bits, u64 base = kBase, u64 limit = kLimit, u64 root = QTX_MBLK_TREE_ROOTS) {
        LRBTree *t = nullptr;
        EXPECT_EQ(qtx_lrbtree_alloc(&t, log(), key_bits, base, limit), 0);
        if (!t) return nullptr;
        trees_.push_back(t);
        qtx_mblk *rb = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&rb, log(), QTX_MBLK_CAT_TREE_ROOT, root, QTX_MBLK_CREATE), 0);
        if (!rb) return t;
        t->root_block = rb;
        auto *h = reinterpret_cast<qtx_lrbtree_root_hdr *>(qtx_mblk_data(rb));
        h->version = QTX_LRBTREE_ROOT_VERSION;
        h->level = QTX_LRBTREE_ROOT_LEVEL;
        h->key_bits = key_bits;
        h->base = base;
        h->limit = limit;
        h->alloc_cursor = base + 1;
        t->header = h;
        return t;
    }
    std::vector<LRBTree *> trees_;
};

}  // namespace treetest
