# The sparse bit array over a log's page pool and its metadata block cache on the model: layout,
# range pieces across leaves against a plain model of the bits, leaves as cache blocks, failed
# population and teardown, and the checked entry points fed positions from bad media.
qtx_add_test(store_bitarray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bitarray_test.cpp LIBS qtx_store_fixture)
