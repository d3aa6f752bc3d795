# Software-assisted ECC correction over the engine's field.
qtx_add_test(channel_ecc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecc_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_ecc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(channel_helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_helpers_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# Software correction end to end on an initialised channel whose engine takes the positions back.
qtx_add_test(channel_softecc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/softecc_test.cpp LIBS qtx_kernel qtx_board)
target_include_directories(channel_softecc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../adapter)
