# The crash-point sweep: workloads of a few host operations with the board's power cut after each
# command ring entry in turn, a restart on the same state files and an attach. The fast subset
# runs by default; the full sweep carries the "sweep" label, which the test presets leave out
# (ctest --preset sweep -j6 after a dev build, or ctest --test-dir build/dev -L sweep, runs it).
# A case of the fast subset runs a dozen cuts of its workload, each a restart and an attach: a
# minute and a half alone, over three minutes beside other work.
set(QTX_SWEEP_SUBSET_TIMEOUT 1800)
qtx_add_test(store_sweep_test TIMEOUT ${QTX_SWEEP_SUBSET_TIMEOUT} SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_sweep_full_test LABEL sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_full_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
target_compile_definitions(store_sweep_full_test PRIVATE QTX_SWEEP_FULL=1)
# Trims and atomic writes through the same cuts, fast subset and full sweep alike.
qtx_add_test(store_sweep_trim_atomic_test TIMEOUT ${QTX_SWEEP_SUBSET_TIMEOUT} SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_trim_atomic_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_trim_atomic_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_sweep_trim_atomic_full_test LABEL sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_trim_atomic_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_trim_atomic_full_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
target_compile_definitions(store_sweep_trim_atomic_full_test PRIVATE QTX_SWEEP_FULL=1)
# Grooming through the same cuts: the groomer copying the base's LEB, alone and between host writes.
qtx_add_test(store_sweep_groom_test TIMEOUT ${QTX_SWEEP_SUBSET_TIMEOUT} SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_groom_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_groom_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_sweep_groom_full_test LABEL sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_groom_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_groom_full_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
target_compile_definitions(store_sweep_groom_full_test PRIVATE QTX_SWEEP_FULL=1)
# A reclaim's notes and erase through the same cuts.
qtx_add_test(store_sweep_reclaim_test TIMEOUT ${QTX_SWEEP_SUBSET_TIMEOUT} SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_reclaim_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_reclaim_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_sweep_reclaim_full_test LABEL sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_reclaim_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_reclaim_full_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
target_compile_definitions(store_sweep_reclaim_full_test PRIVATE QTX_SWEEP_FULL=1)
# A second cut after a first one tore a page deep in the newest LEB and the log went on past it.
qtx_add_test(store_sweep_two_cut_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_two_cut_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_two_cut_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
qtx_add_test(store_sweep_two_cut_full_test LABEL sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/sweep_two_cut_test.cpp LIBS qtx_store_fixture)
target_include_directories(store_sweep_two_cut_full_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../log ${CMAKE_CURRENT_LIST_DIR}/../device)
target_compile_definitions(store_sweep_two_cut_full_test PRIVATE QTX_SWEEP_FULL=1)
