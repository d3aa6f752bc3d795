qtx_add_test(devkit_sync_test TSAN SOURCES sync_test.cpp LIBS qtx_platform)
qtx_add_test(devkit_state_test TSAN SOURCES state_test.cpp LIBS qtx_platform)
qtx_add_test(devkit_ktime_test TSAN SOURCES ktime_test.cpp LIBS qtx_platform)
