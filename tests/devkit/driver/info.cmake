qtx_add_test(info_test SOURCES info_test.cpp LIBS qtx_platform)
