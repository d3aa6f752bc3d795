# Controller hardware set-up and the scrambler seeds, against the board model.
set(_chan ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_hw_test TSAN SOURCES ${_chan}/hw_test.cpp LIBS qtx_kernel qtx_board)
qtx_add_test(channel_scramble_test SOURCES ${_chan}/scramble_test.cpp LIBS qtx_kernel qtx_board)
foreach(_t channel_hw_test channel_scramble_test)
  target_include_directories(${_t} PRIVATE ${_chan})
endforeach()
