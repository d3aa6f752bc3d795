// Reclaim of a LEB the groomer emptied: it leaves the ring, is erased, gets its LEB-ready note and
// returns to the erased list.
#pragma once
#include "devkit/types.h"

struct qtx_log;

// No result: a failure that leaves the log unable to keep its records fails the log.
QTX_API void qtx_leb_reclaim(qtx_log *log, u16 leb);
