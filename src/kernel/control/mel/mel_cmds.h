// The control commands of the channel's media event log: its export with the size negotiation,
// holding back and releasing the map writes that new events cause, writing the map at once, and
// applying a recorded event to an erase block. Handlers of the dispatcher's form.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_MEL_CMD(name) int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

// The header and the entity stream into the caller's buffer, whose first u32 is its size; a
// buffer too small gets only that word, rewritten with the size needed plus 4,096, and -ENOSPC.
QTX_API QTX_MEL_CMD(qtx_ctl_query_mel);
// u32 flag: non-zero holds map writes back; 0 releases them, writing the map when they were held.
QTX_API QTX_MEL_CMD(qtx_ctl_mel_flush);
// Writes both map copies in full now.
QTX_API QTX_MEL_CMD(qtx_ctl_mel_write);
// The 1,016-byte event record, applied by the channel's event application.
QTX_API QTX_MEL_CMD(qtx_ctl_mel_apply_event);
