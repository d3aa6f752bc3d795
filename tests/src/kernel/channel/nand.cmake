# NAND bank commands and part identification, against the board model.
set(_nand ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_nand_test SOURCES ${_nand}/nand_test.cpp LIBS qtx_kernel qtx_board)
qtx_add_test(channel_ident_test SOURCES ${_nand}/ident_test.cpp LIBS qtx_kernel qtx_board)
foreach(_t channel_nand_test channel_ident_test)
  target_include_directories(${_t} PRIVATE ${_nand})
endforeach()
