# Validity-bitmap notes on an attached device with persistent trim: trim notes let go once every
# note is newer and the trims holding through power cuts, a note in a groomed LEB written afresh,
# and corrupt notes failing the attach with their lines.
qtx_add_test(store_vbm_note_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vbm_note_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_vbm_note_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
