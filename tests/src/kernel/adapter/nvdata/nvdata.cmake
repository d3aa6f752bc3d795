# The pipeline's NV data record on the board model: the copy in the headers format and the log
# write, its adoption after a power cycle and from older media, and its history.
set(_nvdata ${CMAKE_CURRENT_LIST_DIR})
qtx_add_test(adapter_nvdata_test TSAN SOURCES ${_nvdata}/nvdata_test.cpp LIBS qtx_store_fixture)
target_include_directories(adapter_nvdata_test PRIVATE ${_nvdata}/../../store/log ${_nvdata}/../../store/device
                           ${_nvdata}/../../channel/mapstore)
