# Read equalisation: the single-precision layer, the media model's tables, and bank caching with
# equalised reads and their retries on the board model.
set(_media ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_media_f32_test SOURCES ${_media}/f32_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_media_model_test SOURCES ${_media}/model_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_bank_cache_test SOURCES ${_media}/bank_cache_test.cpp LIBS qtx_kernel)
target_include_directories(channel_bank_cache_test PRIVATE ${_media}/.. ${_media}/../../adapter)
qtx_add_test(channel_eq_read_test TSAN SOURCES ${_media}/eq_read_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_eq_read_test PRIVATE ${_media}/../mapstore ${_media}/../../adapter)
