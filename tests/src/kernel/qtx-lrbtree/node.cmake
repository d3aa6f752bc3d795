# Range-tree nodes over a log's metadata block cache on the model: geometry, encodings, node
# blocks, entry operations, searches, the estimate and the statistics.
qtx_add_test(lrbtree_node_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp LIBS qtx_store_fixture)
