# The private heap's allocator: a copy of jemalloc that belongs to the platform layer alone.
#
# Linked as a library, jemalloc replaces the malloc of every program that links the platform
# layer (and fights the sanitizers' malloc in the dev and tsan builds). So the package's archive
# is linked here into one object in which every symbol is local except the three entry points the
# private heap calls, renamed so that nothing else in a process can bind to them or clash with
# them. The process's own malloc stays what it was.
find_library(QTX_JEMALLOC_PIC NAMES libjemalloc_pic.a REQUIRED)
find_path(QTX_JEMALLOC_INCLUDE jemalloc/jemalloc.h REQUIRED)

set(_je_dir ${CMAKE_CURRENT_BINARY_DIR}/jemalloc_private)
set(_je_obj ${_je_dir}/qtx_jemalloc.o)
file(MAKE_DIRECTORY ${_je_dir}/members)
file(WRITE ${_je_dir}/keep.txt "mallocx\ndallocx\nmallctl\n")
file(WRITE ${_je_dir}/rename.txt
  "mallocx qtx_jemalloc_mallocx\ndallocx qtx_jemalloc_dallocx\nmallctl qtx_jemalloc_mallctl\n")

# The archive's members, less the C++ operators (the heap has no use for them).
execute_process(COMMAND ${CMAKE_AR} t ${QTX_JEMALLOC_PIC} OUTPUT_VARIABLE _je_members
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _je_members "${_je_members}")
list(FILTER _je_members EXCLUDE REGEX "^jemalloc_cpp")
list(TRANSFORM _je_members PREPEND ${_je_dir}/members/ OUTPUT_VARIABLE _je_member_paths)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QTX_JEMALLOC_PIC})

add_custom_command(OUTPUT ${_je_obj}
  COMMAND ${CMAKE_AR} x ${QTX_JEMALLOC_PIC} ${_je_members}
  COMMAND ${CMAKE_LINKER} -r -o ${_je_dir}/all.o ${_je_member_paths}
  COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${_je_dir}/keep.txt ${_je_dir}/all.o ${_je_dir}/kept.o
  COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${_je_dir}/rename.txt ${_je_dir}/kept.o ${_je_obj}
  WORKING_DIRECTORY ${_je_dir}/members
  DEPENDS ${QTX_JEMALLOC_PIC}
  COMMENT "Making the private heap's allocator"
  VERBATIM)
set_source_files_properties(${_je_obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

target_sources(qtx_platform PRIVATE ${_je_obj})
target_include_directories(qtx_platform PRIVATE ${QTX_JEMALLOC_INCLUDE})
# What the allocator itself needs of the C library: threads, dlsym, exp and log.
target_link_libraries(qtx_platform PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
