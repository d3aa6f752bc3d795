# Copies of a LEB's packets through the channel on the model board: plain and masked page reads of
# packets, appends of the copies as raw packets, read back at their new place.
qtx_add_test(channel_packet_copy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_copy_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_packet_copy_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../adapter)
