qtx_add_test(devkit_sgl_test SOURCES sgl_test.cpp LIBS qtx_platform)
