# The rescan from LEB summaries on a device over the board model, against the scan of every
# entry: forward map, validity and data after random writes, LEBs left without a summary, and an
# unfinished atomic write's window inside summarised LEBs.
qtx_add_test(store_fastscan_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/fastscan_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_fastscan_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../device
                           ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../sweep)
# Power cuts while a LEB closes and at page ends, with and without summaries.
# Its cases cut the power at many points as the sweep does: they take as long.
qtx_add_test(store_fastscan_sweep_test TIMEOUT 1800 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fastscan_sweep_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_fastscan_sweep_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../device
                           ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../sweep)
