# Groom control, the groomer thread and the groom selector: the gc's figures and work lists on a
# log over the model board, and the agents of an attached device.
qtx_add_test(store_groom_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp LIBS qtx_store_fixture)
qtx_add_test(store_groomer_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/groomer_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groomer_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
# Version-stamped random overwrites with grooming, trims, detaches and a power cut: a short run
# by default, a long one under the "sweep" label.
qtx_add_test(store_groom_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groom_stress_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_groom_stress_full_test LABEL sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groom_stress_full_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
target_compile_definitions(store_groom_stress_full_test PRIVATE QTX_GROOM_STRESS_FULL=1)
# The groomer's copies on an attached device, and a host write or trim between a copy and its
# forward-map update.
qtx_add_test(store_groom_copy_test TSAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/copy_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groom_copy_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
# The groomer on a cache device: packet states copied with the data, clean data dropped.
qtx_add_test(store_groom_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groom_cache_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
# The groomer's write batches on the part's full blocks: each fits one request's list.
qtx_add_test(store_groom_batch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/batch_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_groom_batch_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
