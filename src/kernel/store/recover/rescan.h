// The callbacks of the attach rescan: data runs go into the reverse map or reverse sort when one
// is active, else straight into the forward map and the validity bitmap, trim notes take their
// ranges out again (store/recover/replay.h), LEB-ready notes give erased LEBs their erase counts
// back, metadata blocks are stepped over, and an erase that a power cut cut off is done again.
// The pre-scan's table applies the atomic notes.
#pragma once
#include "store/log/scan.h"

struct qtx_device;

// The rescan's table and the pre-scan's. A cursor's context is the device.
extern "C" const qtx_log_scan_callbacks qtx_rescan_callbacks;
extern "C" const qtx_log_scan_callbacks qtx_prescan_callbacks;

// Counts the run of packets that starts with the header at the reader's position: consecutive
// packets of one family, in one LEB, with consecutive addresses below the family's limit. The
// reader ends behind the run. 0, or -EINVAL for an address or type no run may have, or a read error.
QTX_API int qtx_scan_count_run(qtx_logf *reader, u64 *count, const u8 *header);
// A run of data packets found by the scan: into the active reverse map or reverse sort, else the
// forward map and the validity bitmap.
QTX_API int qtx_scan_record_run(qtx_log *log, qtx_log_addr at, u64 lba, u64 count);
// Builds the forward map from the active reverse map or reverse sort and frees it; 0 or the
// build's error. Without either it does nothing.
QTX_API int qtx_scan_finish_bulk(qtx_device *dev);
QTX_API int qtx_scan_on_data(qtx_log_scan_cursor *cursor, const u8 *header, qtx_log_addr position);
QTX_API int qtx_scan_on_leb_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr position);
QTX_API int qtx_scan_on_mblk(qtx_log_scan_cursor *cursor, const u8 *header, qtx_log_addr position);
QTX_API int qtx_scan_on_erase_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr position);
QTX_API int qtx_scan_on_vbm_note(qtx_log_scan_cursor *cursor, const u8 *header, qtx_log_addr position);
