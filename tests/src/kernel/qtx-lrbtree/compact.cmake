# Range-tree compaction: leaves packed in place to a fill target and the index rebuilt in the old
# nodes, refusals that leave the tree as it was, and randomized runs against an ordered map.
qtx_add_test(lrbtree_compact_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compact_test.cpp LIBS qtx_store_fixture)
