# Packet states and erase-block digests: the state operations against a plain model, and a
# cache-format log on the model recording (from several threads too), removing and resetting the
# states of its LEBs.
qtx_add_test(store_pstate_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/pstate_test.cpp LIBS qtx_store_fixture)
