# The attach scan's reverse map and reverse sort on a log's metadata block cache over the board
# model: random scans recorded in log order and built bottom-up, against direct tree updates and an
# ordered map; overlaps by age, trims with and without a sequence, a split at the sort limit, the
# shape of the built trees, a sort that fills up, and the memory limits.
qtx_add_test(store_bulk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bulk_test.cpp LIBS qtx_store_fixture)
