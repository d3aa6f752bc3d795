# Trims through an unclean stop: the rescan's replay of the trim notes through the forward map,
# the reverse map and the reverse sort, with and without trim notes.
qtx_add_test(store_trim_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_trim_replay_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
