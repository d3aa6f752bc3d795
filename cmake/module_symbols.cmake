# The module's symbol check: every symbol the module leaves to the loader must be the host
# stand-in's interface (host_*) or on the allow list below, and the module must offer exactly its
# entry points and its exported functions. Fails the build otherwise.
#   -DNM=... -DMODULE=<.so> -DEXPORTS=<file, one name a line> -DSANITIZED=ON|OFF -DSTAMP=<file>

# Compiler and C library helpers that any compiled code may call: the string and number routines
# the driver uses in place of its own, the compiler's run-time routines, and what the C run-time
# start-up and finish code of a shared object refers to.
set(_helpers
  memchr memcmp memcpy memmove memset
  strcat strchr strcmp strcpy strlen strncat strncmp strncpy strnlen
  strtol strtoul strtoull
  __popcountdi2
  __cxa_finalize __gmon_start__ _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable)

# The private heap's allocator (the platform layer's own copy of jemalloc, see
# devkit/driver/jemalloc_private.cmake) is a C library of its own and calls these. Nothing else in
# the module may: the driver reaches the host only through the host interface.
set(_jemalloc
  # start-up, configuration and its exit and fork handlers (atexit and pthread_atfork are bound at
  # link time to __cxa_atexit and __register_atfork, unless a sanitizer's runtime offers them)
  atexit pthread_atfork __cxa_atexit __register_atfork
  _exit abort getpid readlink secure_getenv sysconf syscall
  # memory it maps for its own metadata when it is not given any
  madvise mmap mprotect munmap sbrk
  # its locks and its optional background thread
  pthread_cond_init pthread_cond_signal pthread_cond_timedwait pthread_cond_wait
  pthread_create pthread_getname_np pthread_join pthread_key_create pthread_mutex_init
  pthread_mutex_lock pthread_mutex_trylock pthread_mutex_unlock pthread_mutexattr_destroy
  pthread_mutexattr_init pthread_mutexattr_settype pthread_self pthread_setname_np
  pthread_setspecific pthread_sigmask sigfillset dlsym
  # processors and time
  __sched_cpucount sched_getaffinity sched_getcpu sched_setaffinity sched_yield clock_gettime gettimeofday
  # its statistics, messages and hardening
  exp log round __ctype_b_loc __errno_location strerror_r close creat open __stack_chk_fail
  # backtraces of its profiler
  _Unwind_Backtrace _Unwind_GetIP)

function(symbols_of flag out)
  execute_process(COMMAND ${NM} -D ${flag} ${MODULE} OUTPUT_VARIABLE _text RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${MODULE}")
  endif()
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_names "")
  foreach(_l ${_lines})
    string(STRIP "${_l}" _l)
    if(_l STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE ".* " "" _name "${_l}")
    string(REGEX REPLACE "@.*" "" _name "${_name}")
    list(APPEND _names ${_name})
  endforeach()
  list(REMOVE_DUPLICATES _names)
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

symbols_of(--undefined-only _undefined)
set(_bad "")
foreach(_s ${_undefined})
  if(_s MATCHES "^host_")
    continue()
  endif()
  list(FIND _helpers ${_s} _i)
  list(FIND _jemalloc ${_s} _j)
  if(_i GREATER -1 OR _j GREATER -1)
    continue()
  endif()
  # The sanitizers' runtimes, in the builds that have them.
  if(SANITIZED AND _s MATCHES "^__(asan|ubsan|tsan|lsan|sanitizer)_")
    continue()
  endif()
  list(APPEND _bad ${_s})
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _list)
  message(FATAL_ERROR "${MODULE} needs symbols that are not the host's interface:\n  ${_list}")
endif()

file(STRINGS ${EXPORTS} _expected)
symbols_of(--defined-only _defined)
set(_extra ${_defined})
list(REMOVE_ITEM _extra ${_expected})
set(_missing ${_expected})
list(REMOVE_ITEM _missing ${_defined})
if(_extra OR _missing)
  message(FATAL_ERROR "${MODULE} offers the wrong symbols: extra [${_extra}], missing [${_missing}]")
endif()
file(WRITE ${STAMP} "ok\n")
