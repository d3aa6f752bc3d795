// Reclaim of a LEB the groomer emptied: it leaves the ring, is erased between two erase notes,
// has the errors the erase-block map holds for it applied, and gets its LEB-ready note; then it
// returns to the erased list, or stays retired when the map took it out of service.
#pragma once
#include "devkit/types.h"

struct qtx_log;

// No result: a failure that leaves the log unable to keep its records fails the log.
QTX_API void qtx_leb_reclaim(qtx_log *log, u16 leb);

// Error levels a reclaim gives the elements it marks: those of a bank whose reads failed before
// the erase, and those the erase itself reported failed.
#define QTX_RECLAIM_READ_FAILED_LEVEL 192u
#define QTX_RECLAIM_ERASE_FAILED_LEVEL 144u
