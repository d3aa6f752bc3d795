# The key/value dictionary against an ordered map: insertion, growth to its cap, removal, walks over
# key ranges, the image copy and the figures.
qtx_add_test(store_kvdict_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dict_test.cpp LIBS qtx_kernel)
