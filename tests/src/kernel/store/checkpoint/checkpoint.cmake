# The metadata checkpoint of a device over a formatted log on the board model: written, the board
# power-cycled, found at the end of the stream and loaded back block for block; checkpoints that
# must not load; and a write that fails after its start.
qtx_add_test(store_checkpoint_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkpoint_test.cpp LIBS qtx_store_fixture)
