# The forward map's memory per range and per sector, and its insert and lookup rates, beside a
# std::map holding the same ranges.
add_executable(mdtree_bench ${CMAKE_CURRENT_LIST_DIR}/mdtree_bench.cpp)
target_compile_options(mdtree_bench PRIVATE ${QTX_WARNINGS})
target_include_directories(mdtree_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/src/kernel/adapter)
target_link_libraries(mdtree_bench PRIVATE qtx_kernel qtx_board qtx_platform qtx_host benchmark::benchmark)
