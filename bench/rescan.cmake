# Attach after a power loss on a model board over state files, with the scan of every entry and
# with the rescan from LEB summaries, beside the time to read what each scan reads.
add_executable(rescan_bench ${CMAKE_CURRENT_LIST_DIR}/rescan_bench.cpp)
target_compile_options(rescan_bench PRIVATE ${QTX_WARNINGS})
target_include_directories(rescan_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/src/kernel/adapter)
target_link_libraries(rescan_bench PRIVATE qtx_kernel qtx_board qtx_platform qtx_host benchmark::benchmark)
