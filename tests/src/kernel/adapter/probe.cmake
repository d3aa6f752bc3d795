# The PCI probe of model boards with the module loaded: filtering, interrupt modes, the reset
# handshake, pipeline bring-up with its minimal-mode word, registration and removal.
set(_probe ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_probe_test TSAN SOURCES ${_probe}/probe_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_probe_test PRIVATE ${_probe})
