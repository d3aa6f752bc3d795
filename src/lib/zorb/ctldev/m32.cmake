# The control-device access, the wrappers and the records they carry, built for i386 as the
# library and its utilities ship: a static library of its own that a 32-bit program links. It is
# compiled straight with the compiler (the build's sanitizers would need their 32-bit run-time
# libraries); the driver check's statuses need the rest of the library and stay out.
include(${PROJECT_SOURCE_DIR}/cmake/m32.cmake)

set(ZORB_CONTROL_M32_SOURCES config_access.cpp device_access.cpp host_paths.cpp low_level.cpp sized_reads.cpp transport.cpp wrappers.cpp)
set(ZORB_CONTROL_M32_HEADERS host_paths.h transport.h uzpn.h wrapper_common.h)

if(QTX_HAVE_M32)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/control_m32)
  set(_objects "")
  foreach(_src IN LISTS ZORB_CONTROL_M32_SOURCES)
    get_filename_component(_stem ${_src} NAME_WE)
    set(_obj ${_dir}/${_stem}.o)
    set(_deps ${CMAKE_CURRENT_LIST_DIR}/${_src} ${PROJECT_SOURCE_DIR}/include/qtx/zpn_ioctl.h)
    foreach(_h IN LISTS ZORB_CONTROL_M32_HEADERS)
      list(APPEND _deps ${CMAKE_CURRENT_LIST_DIR}/${_h})
    endforeach()
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${CMAKE_CXX_COMPILER} -m32 -std=c++20 -O1 -Wall -Wextra -Werror -fvisibility=hidden
              -I${CMAKE_CURRENT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/include
              -c ${CMAKE_CURRENT_LIST_DIR}/${_src} -o ${_obj}
      DEPENDS ${_deps}
      COMMENT "Building the control layer, 32-bit: ${_src}")
    list(APPEND _objects ${_obj})
  endforeach()
  set(ZORB_CONTROL_M32_LIB ${CMAKE_CURRENT_BINARY_DIR}/libzorb_control_m32.a)
  add_custom_command(OUTPUT ${ZORB_CONTROL_M32_LIB}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ZORB_CONTROL_M32_LIB}
    COMMAND ${CMAKE_AR} rcs ${ZORB_CONTROL_M32_LIB} ${_objects}
    DEPENDS ${_objects}
    COMMENT "Archiving the control layer, 32-bit")
  add_custom_target(zorb_control_m32 ALL DEPENDS ${ZORB_CONTROL_M32_LIB})
  set(ZORB_CONTROL_M32_LIB ${ZORB_CONTROL_M32_LIB} PARENT_SCOPE)
else()
  message(STATUS "No 32-bit compiler: the control layer's 32-bit build is skipped")
endif()
