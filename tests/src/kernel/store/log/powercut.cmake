# Appends through the channel on a model board whose power is cut after a chosen command ring
# entry, read back after the restart on the same state files.
qtx_add_test(store_log_powercut_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/powercut_test.cpp LIBS qtx_store_fixture)
