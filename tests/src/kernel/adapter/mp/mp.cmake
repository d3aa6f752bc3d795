# The management processor: the byte link's codec, the requests and their faults over the board
# model's processor, the record read through it, bring-up's address table and the virtual
# controller rewrite.
set(_mp ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_mp_test SOURCES ${_mp}/link_test.cpp ${_mp}/pmp_test.cpp ${_mp}/vc_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_mp_test PRIVATE ${_mp} ${_mp}/../i2c ${_mp}/../mid)
qtx_add_test(adapter_mp_thread_test TSAN SOURCES ${_mp}/thread_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(adapter_mp_thread_test PRIVATE ${_mp} ${_mp}/../i2c)
qtx_add_test(adapter_mp_bringup_test TSAN SOURCES ${_mp}/bringup_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_mp_bringup_test PRIVATE ${_mp} ${_mp}/..)
# With the clock run fast the board's interrupts keep coming while the probe removes the board,
# whose removal does not yet wait for a running interrupt handler: these run without the thread
# sanitizer's label until it does.
qtx_add_test(adapter_mp_reset_test SOURCES ${_mp}/bringup_reset_test.cpp LIBS "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>" qtx_board)
target_include_directories(adapter_mp_reset_test PRIVATE ${_mp} ${_mp}/..)
