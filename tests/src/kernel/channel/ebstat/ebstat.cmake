# Erase-block error statistics: check-reads on a channel brought up on the board model, and the
# evaluation of their statistics records.
set(_ebstat ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_ebstat_test SOURCES ${_ebstat}/ebstat_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_ebstat_test PRIVATE ${_ebstat} ${_ebstat}/../mapstore ${_ebstat}/../../adapter)
