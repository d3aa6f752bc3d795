# The driver module qelmora-zorb.so: the platform layer and the driver core linked into one shared
# object that hostsim loads. It holds what its entry points reach and offers only those entry
# points and the functions of its export table. A build check lists what it leaves to the loader.

set(_gen ${CMAKE_BINARY_DIR}/generated/module)
file(MAKE_DIRECTORY ${_gen})

# ---- the build digest, fixed when the module is built ----
file(GLOB_RECURSE _driver_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/devkit/driver/*.cpp ${CMAKE_SOURCE_DIR}/devkit/driver/*.h
  ${CMAKE_SOURCE_DIR}/src/kernel/*.cpp ${CMAKE_SOURCE_DIR}/src/kernel/*.h)
list(SORT _driver_sources)
list(JOIN _driver_sources "\n" _driver_list)
file(CONFIGURE OUTPUT ${_gen}/digest_sources.txt CONTENT "${_driver_list}\n")
add_custom_command(OUTPUT ${_gen}/qtx_build_digest.h
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DLIST=${_gen}/digest_sources.txt
          -DOUTPUT=${_gen}/qtx_build_digest.h -P ${CMAKE_SOURCE_DIR}/cmake/build_digest.cmake
  DEPENDS ${_driver_sources} ${_gen}/digest_sources.txt ${CMAKE_SOURCE_DIR}/cmake/build_digest.cmake
  COMMENT "Computing the driver's build digest"
  VERBATIM)
add_custom_target(qtx_build_digest DEPENDS ${_gen}/qtx_build_digest.h)
add_dependencies(qtx_platform qtx_build_digest)
target_include_directories(qtx_platform PRIVATE ${_gen})
# The PCI id table of the adapter layer.
target_link_libraries(qtx_kernel PRIVATE qtx_pci_ids)

# ---- the module ----
# What the module offers: the loader's entry points and parameter table, and its export table
# with the functions it names.
set(QTX_MODULE_SYMBOLS
  init_module cleanup_module qtx_module_params qtx_module_param_count
  qtx_module_exports qtx_module_export_count
  nexora_cond_resched nexora_condvar_timedwait_noload_elapsed nexora_condvar_timedwait_noload
  nexora_condvar_timedwait nexora_condvar_wait nexora_condvar_broadcast nexora_condvar_signal
  nexora_condvar_destroy nexora_condvar_init nexora_schedule_yield
  nexora_del_timer nexora_set_relative_timer nexora_set_timer_data nexora_set_timer_function
  nexora_init_timer nexora_usectohz nexora_getmicrotime nexora_get_lbolt
  kqtx_msleep_noload kqtx_msleep kqtx_udelay __kassert_fail
  nexora_might_sleep nexora_destroy_delayed_work nexora_init_delayed_work nexora_schedule_work
  nexora_destroy_work nexora_init_work)
list(JOIN QTX_MODULE_SYMBOLS ";\n    " _globals)
file(CONFIGURE OUTPUT ${_gen}/qelmora-zorb.map CONTENT "{\n  global:\n    ${_globals};\n  local: *;\n};\n")
list(JOIN QTX_MODULE_SYMBOLS "\n" _exports)
file(CONFIGURE OUTPUT ${_gen}/exports.txt CONTENT "${_exports}\n")
file(CONFIGURE OUTPUT ${_gen}/qelmora-zorb.cpp CONTENT "// The module is made of its libraries' objects.\n")

add_library(qelmora-zorb SHARED ${_gen}/qelmora-zorb.cpp)
# Beside hostsim, which loads it from its own directory.
get_target_property(_hostsim_dir hostsim BINARY_DIR)
set_target_properties(qelmora-zorb PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${_hostsim_dir}
  LINK_DEPENDS ${_gen}/qelmora-zorb.map)
set(_roots "")
foreach(_s ${QTX_MODULE_SYMBOLS})
  list(APPEND _roots "LINKER:-u,${_s}")
endforeach()
target_link_options(qelmora-zorb PRIVATE "LINKER:--version-script=${_gen}/qelmora-zorb.map" "LINKER:--as-needed" ${_roots})
# The platform layer calls the layers' steps and the core calls the platform layer.
target_link_libraries(qelmora-zorb PRIVATE "$<LINK_GROUP:RESCAN,qtx_kernel,qtx_platform>")

# ---- the symbol check ----
if(QTX_SANITIZE)
  set(_sanitized ON)
else()
  set(_sanitized OFF)
endif()
add_custom_command(OUTPUT ${_gen}/symbols.ok
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:qelmora-zorb> -DEXPORTS=${_gen}/exports.txt
          -DSANITIZED=${_sanitized} -DSTAMP=${_gen}/symbols.ok -P ${CMAKE_SOURCE_DIR}/cmake/module_symbols.cmake
  DEPENDS qelmora-zorb ${CMAKE_SOURCE_DIR}/cmake/module_symbols.cmake ${_gen}/exports.txt
  COMMENT "Checking the symbols of qelmora-zorb.so"
  VERBATIM)
add_custom_target(qelmora-zorb-symbols ALL DEPENDS ${_gen}/symbols.ok)

# ---- hostsim loads it ----
# The module binds to the host's interface in the program: every part of the host goes in, and
# its symbols are exported.
set_target_properties(hostsim PROPERTIES ENABLE_EXPORTS ON)
target_link_options(hostsim PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:qtx_host>" "LINKER:--no-whole-archive")
target_link_libraries(hostsim PRIVATE qtx_board ${CMAKE_DL_LIBS})
add_dependencies(hostsim qelmora-zorb)
