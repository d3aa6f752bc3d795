# The SCSI front end through the host's mid-layer: the host port, the logical units and the
# command emulation, over a formatted device on the board model; the unit's file reached by the
# standard SCSI tools and a client of our own from processes of their own.
set(_scsi ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(scsi_unit_test TSAN SOURCES ${_scsi}/unit_test.cpp LIBS qtx_store_fixture)
target_include_directories(scsi_unit_test PRIVATE ${_scsi} ${_scsi}/../store ${_scsi}/../store/log)
add_executable(sg_client ${_scsi}/sg_client.cpp)
target_compile_options(sg_client PRIVATE ${QTX_WARNINGS})
qtx_add_test(scsi_file_test TSAN SOURCES ${_scsi}/file_test.cpp LIBS qtx_store_fixture)
target_include_directories(scsi_file_test PRIVATE ${_scsi} ${_scsi}/../store ${_scsi}/../store/log)
target_compile_definitions(scsi_file_test PRIVATE QTX_SG_CLIENT="$<TARGET_FILE:sg_client>")
add_dependencies(scsi_file_test sg_client)
