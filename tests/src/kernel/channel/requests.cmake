# Media requests: the request pool, the builders, submission and the issue queues.
set(_req ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_requests_test TSAN SOURCES ${_req}/requests_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_builders_test TSAN SOURCES ${_req}/builders_test.cpp LIBS qtx_kernel)
qtx_add_test(channel_submit_test TSAN SOURCES ${_req}/submit_test.cpp LIBS qtx_kernel)
foreach(_t channel_requests_test channel_builders_test channel_submit_test)
  target_include_directories(${_t} PRIVATE ${_req})
endforeach()
