# The log record, its LEBs and the client operations, over a channel on the board model.
qtx_add_test(store_log_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS qtx_store_fixture)
