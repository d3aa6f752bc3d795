# The LEB ring and the erased list over a channel on the board model, across power cycles.
qtx_add_test(store_ring_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_test.cpp LIBS qtx_store_fixture)
