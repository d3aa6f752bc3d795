# The forward map over a log's block cache on the model: sub-ranges, chunked adds and their
# refusals, walks with absolute sectors and their locking, the figures and the "stats" text, and a
# randomized run against an ordered map through save and attach.
qtx_add_test(store_mdtree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdtree_test.cpp LIBS qtx_store_fixture)
qtx_add_test(store_mdtree_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdtree_model_test.cpp LIBS qtx_store_fixture)
# Walks and adds of one map on several threads.
qtx_add_test(store_mdtree_lock_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdtree_lock_test.cpp LIBS qtx_store_fixture)
