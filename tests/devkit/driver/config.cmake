qtx_add_test(devkit_config_test TSAN SOURCES config_test.cpp LIBS qtx_platform)
