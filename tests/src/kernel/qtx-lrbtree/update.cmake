# Range-tree update, walks and persistence: the update engine's cuts and invalidations, range
# walks with merging and write-back, create, save and attach again, and a randomized run of
# inserts, trims and walks against an ordered map.
qtx_add_test(lrbtree_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp LIBS qtx_store_fixture)
