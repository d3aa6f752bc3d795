# Groom control, the groomer thread and the groom selector: the gc's figures and work lists on a
# log over the model board, and the agents of an attached device.
qtx_add_test(store_groom_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp LIBS qtx_store_fixture)
qtx_add_test(store_groomer_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/groomer_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groomer_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
