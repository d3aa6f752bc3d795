qtx_add_test(devkit_print_test SOURCES print_test.cpp LIBS qtx_platform)
