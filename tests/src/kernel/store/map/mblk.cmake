# The metadata block cache of a log over a channel on the model: blocks, the walk, preallocation,
# racing creators, and blocks written into the log.
qtx_add_test(store_mblk_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/mblk_test.cpp LIBS qtx_store_fixture)
