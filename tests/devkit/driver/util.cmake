qtx_add_test(devkit_util_test SOURCES util_test.cpp LIBS qtx_platform)
