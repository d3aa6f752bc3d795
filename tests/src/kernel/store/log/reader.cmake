# The packet stream's reader and the attach scan, over media images written through a channel on
# the board model.
qtx_add_test(store_log_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp LIBS qtx_store_fixture)
