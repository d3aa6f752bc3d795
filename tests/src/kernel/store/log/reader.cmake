# The packet stream's reader and the attach scan, over media images appended through a channel on
# the board model and read back after a power cycle.
qtx_add_test(store_log_reader_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp LIBS qtx_store_fixture)
qtx_add_test(store_log_scan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp LIBS qtx_store_fixture)
