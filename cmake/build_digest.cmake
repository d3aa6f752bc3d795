# Writes the build digest header: the SHA-1 of one line per driver source, in the order of the
# list, each the file's path relative to the source tree, a colon and the SHA-1 of its contents. The header is rewritten
# only when the digest changes, so an unchanged tree recompiles nothing.
#   -DSOURCE_DIR=... -DLIST=<file of paths, one a line> -DOUTPUT=<header>
file(STRINGS ${LIST} _files)
set(_all "")
foreach(_f ${_files})
  file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_f})
  file(SHA1 ${_f} _h)
  string(APPEND _all "${_rel}:${_h}\n")
endforeach()
string(SHA1 _digest "${_all}")
set(_text "// Generated at build time from the driver's sources.\n#pragma once\n#define QTX_BUILD_DIGEST \"${_digest}\"\n")
set(_old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUTPUT} "${_text}")
endif()
