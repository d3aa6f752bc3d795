# The erase-block map's copies on the flash and the media event log, on a channel brought up on the
# board model over state files and restarted on them.
set(_mapstore ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_mapstore_test TSAN SOURCES ${_mapstore}/mapstore_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_mapstore_test PRIVATE ${_mapstore} ${_mapstore}/../../adapter)
qtx_add_test(channel_mel_test TSAN SOURCES ${_mapstore}/mel_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_mel_test PRIVATE ${_mapstore} ${_mapstore}/../../adapter)
qtx_add_test(channel_upgrade_test SOURCES ${_mapstore}/upgrade_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_upgrade_test PRIVATE ${_mapstore} ${_mapstore}/../../adapter)
