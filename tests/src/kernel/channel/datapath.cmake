# The data path: packetizers, the DMA walk and the flush records, against the board model.
set(_dp ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_packetize_test SOURCES ${_dp}/packetize_test.cpp LIBS qtx_kernel qtx_board)
qtx_add_test(channel_flush_test SOURCES ${_dp}/flush_test.cpp LIBS qtx_kernel qtx_board)
foreach(_t channel_packetize_test channel_flush_test)
  target_include_directories(${_t} PRIVATE ${_dp})
endforeach()
