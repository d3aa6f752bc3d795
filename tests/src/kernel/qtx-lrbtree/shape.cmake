# Range-tree paths and balancing: trees built bottom-up, splits, merges, the root growing and
# coming down, and a randomized run against an ordered map.
qtx_add_test(lrbtree_shape_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shape_test.cpp LIBS qtx_store_fixture)
