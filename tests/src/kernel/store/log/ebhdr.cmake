# The EB header page: its layout on the model, its sizes, its reads.
qtx_add_test(store_ebhdr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ebhdr_test.cpp LIBS qtx_store_fixture)
