# Attach, detach, automatic attach and shutdown of the block device over a channel on the board
# model; the attach-time recovery of its log.
qtx_add_test(store_attach_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/attach_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_attach_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log)
qtx_add_test(store_recover_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/recover_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_recover_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log)
qtx_add_test(store_bulk_rescan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bulk_rescan_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_bulk_rescan_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log)
# A page torn deep in the newest LEB, then the log gone on past that LEB and the power cut again.
qtx_add_test(store_torn_page_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/torn_page_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_torn_page_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log)
