// The control commands over a pipeline's usage record and its write regulation: the NV data body
// read whole and restored, its summary flags and format figures, its timestamps and history
// tables, the lifetime extender's state read and changed, and the board's write-regulation
// averages. Handlers of the dispatcher's form; the records are those of qtx/zpn_ioctl.h.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_NVD_CMD(name) int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

// ---- the body ----
// The 16,028-byte body, sampled first.
QTX_API QTX_NVD_CMD(qtx_ctl_get_nvdata);
// Replaces the body: only while attach is disabled (the media is about to be formatted) and no
// store is attached; a body that is not valid is refused (-EINVAL) and nothing changes.
QTX_API QTX_NVD_CMD(qtx_ctl_set_nvdata);

// ---- summary, timestamps, history ----
QTX_API QTX_NVD_CMD(qtx_ctl_query_nvdata_flags);
QTX_API QTX_NVD_CMD(qtx_ctl_query_format_info);
QTX_API QTX_NVD_CMD(qtx_ctl_query_timestamps);
// A page of one history table into the buffer after the record (never more records than the
// buffer holds or the larger table has), or, with a length of 0, the table's summary.
QTX_API QTX_NVD_CMD(qtx_ctl_query_history);

// ---- the lifetime extender ----
QTX_API QTX_NVD_CMD(qtx_ctl_query_governor);
// Every refusal (-EINVAL) leaves the bypass flag and the target date as they were.
QTX_API QTX_NVD_CMD(qtx_ctl_set_governor);

// ---- write regulation ----
QTX_API QTX_NVD_CMD(qtx_ctl_query_write_reg);
