# The media path through a channel and the board model in one process: appends and reads.
add_executable(channel_bench ${CMAKE_CURRENT_LIST_DIR}/channel_bench.cpp)
target_compile_options(channel_bench PRIVATE ${QTX_WARNINGS})
target_include_directories(channel_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/src/kernel/adapter)
target_link_libraries(channel_bench PRIVATE qtx_kernel qtx_board qtx_platform qtx_host benchmark::benchmark)
