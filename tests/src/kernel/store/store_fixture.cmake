# The store tests' fixture: a channel on the board model with its NAND in state files and a log
# over it. Store test binaries link qtx_store_fixture.
add_library(qtx_store_fixture INTERFACE)
target_include_directories(qtx_store_fixture INTERFACE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../adapter)
target_link_libraries(qtx_store_fixture INTERFACE qtx_kernel qtx_board)
