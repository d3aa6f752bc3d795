# Allocation and free rates of the driver's private heap beside the process's own malloc.
add_executable(vmalloc_bench ${CMAKE_CURRENT_LIST_DIR}/vmalloc_bench.cpp)
target_compile_options(vmalloc_bench PRIVATE ${QTX_WARNINGS})
target_link_libraries(vmalloc_bench PRIVATE qtx_platform qtx_host benchmark::benchmark)
