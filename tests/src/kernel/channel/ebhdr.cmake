# The EB header chunk: encoding and decoding in memory, and the header read, its uncorrectable
# completion and the virtual-controller check on a channel initialised on the board model.
qtx_add_test(channel_ebhdr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ebhdr_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_ebhdr_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../adapter)
