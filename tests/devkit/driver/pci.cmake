qtx_add_test(devkit_pci_test TSAN SOURCES pci_test.cpp LIBS qtx_platform qtx_board)
