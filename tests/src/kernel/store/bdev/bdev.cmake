# The block device's states, write modes and command set, on a device over the board model
# (the io tests' device fixture).
set(_bdev ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(store_bdev_test TSAN SOURCES ${_bdev}/bdev_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_bdev_test PRIVATE ${_bdev}/../io ${_bdev}/..)
# The cache layer's commands, handlers and operations, with a stand-in of the cache layer.
qtx_add_test(store_cache_layer_test TSAN SOURCES ${_bdev}/cache_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_cache_layer_test PRIVATE ${_bdev}/../io ${_bdev}/..)
