# Write amplification of the groomer under uniform random single-block overwrites, beside a greedy
# reference computed in the same run.
add_executable(groom_wa_bench ${CMAKE_CURRENT_LIST_DIR}/groom_wa_bench.cpp)
target_compile_options(groom_wa_bench PRIVATE ${QTX_WARNINGS})
target_include_directories(groom_wa_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/src/kernel/adapter)
target_link_libraries(groom_wa_bench PRIVATE qtx_kernel qtx_board qtx_platform qtx_host benchmark::benchmark)
