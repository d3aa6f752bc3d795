# Packet positions and the log order over a ring on the board model.
qtx_add_test(store_positions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/positions_test.cpp LIBS qtx_store_fixture)
