# The validity bitmap of a log on the board model: its figures and preallocated blocks, valid
# counts against a plain model under random writes and trims, runs along the ring, positions from
# bad media, runs of valid packets found in a LEB, the reset of a LEB leaving the ring, and the LEB
# information records saved and loaded.
qtx_add_test(store_vbm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vbm_test.cpp LIBS qtx_store_fixture)
