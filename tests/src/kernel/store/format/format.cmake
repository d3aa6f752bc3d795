# Format on a channel of the board model: the capacity rules and the refusals of a request, the
# format thread's log read back by the header pass and the ring after a power cycle, chips an
# erase found failing, and formats that stop or fail before they finish.
qtx_add_test(store_format_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp LIBS qtx_store_fixture)
qtx_add_test(store_retired_pads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/retired_pads_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_retired_pads_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_upgrade_format_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_format_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_upgrade_format_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device
                           ${CMAKE_CURRENT_LIST_DIR}/../../channel/mapstore)
# A capacity beyond what the log holds with its reserves, refused at the edge.
qtx_add_test(store_log_room_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_room_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_log_room_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
