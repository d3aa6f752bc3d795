# The scanner and the scan selector: their arithmetic, and the agents of a device attached over
# the model board with its media errors on the host's scaled clock.
qtx_add_test(agents_scanner_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanner_test.cpp LIBS qtx_store_fixture)
target_include_directories(agents_scanner_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../store
                           ${CMAKE_CURRENT_LIST_DIR}/../../store/log ${CMAKE_CURRENT_LIST_DIR}/../../store/device)
