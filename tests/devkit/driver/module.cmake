# The module's load and unload in process: the platform layer and the driver core linked as the
# module links them.
qtx_add_test(module_test TSAN SOURCES module_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
