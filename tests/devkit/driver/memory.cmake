qtx_add_test(devkit_memory_test TSAN SOURCES memory_test.cpp LIBS qtx_platform)
qtx_add_test(devkit_cache_test TSAN SOURCES cache_test.cpp LIBS qtx_platform)
