# Encode and decode rates of the software BCH codec, per code of its table.
add_executable(bch_bench ${CMAKE_CURRENT_LIST_DIR}/bch_bench.cpp)
target_compile_options(bch_bench PRIVATE ${QTX_WARNINGS})
target_link_libraries(bch_bench PRIVATE qtx_kernel qtx_platform qtx_host benchmark::benchmark)
