# Reclaim of an emptied LEB on an attached device over the model board: the erase notes and the
# LEB-ready note it writes, the erase-block map's error step, and what an attach makes of the
# notes afterwards, corrupt ones included.
qtx_add_test(store_reclaim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reclaim_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_reclaim_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
