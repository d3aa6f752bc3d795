// The metadata checkpoint: at a clean detach every cached metadata block of the device's log goes
// into the log behind a checkpoint start and header and before a checkpoint end, so that the next
// attach can load the metadata instead of scanning the whole log.
//
// The start lands wherever the append point is (the note LEB); the header, the blocks and the end
// follow from the start of a fresh LEB (the start EB) on, in LEBs whose sequence numbers follow
// each other. The end names the start EB, the note LEB and the start EB's sequence number.
#pragma once
#include "devkit/types.h"
#include "store/log/scan.h"

struct qtx_device;
struct qtx_log;
struct qtx_logf;

#define QTX_CKPT_START_ADDRESS 0xFFFFFFFFFBC000ull
#define QTX_CKPT_HEADER_ADDRESS 0xFFFFFFFFFB8000ull
#define QTX_CKPT_END_ADDRESS 0xFFFFFFFFFB4000ull
#define QTX_CKPT_VERSION 3330u  // 0x0D02

// Offsets in the records.
#define QTX_CKPT_TIME_OFFSET 12u         // start: u32 wall-clock seconds
#define QTX_CKPT_VERSION_OFFSET 12u      // header: u32
#define QTX_CKPT_END_START_OFFSET 10u    // end: u16 start EB
#define QTX_CKPT_END_NOTE_OFFSET 12u     // end: u16 note LEB
#define QTX_CKPT_END_SEQ_OFFSET 16u      // end: u64 sequence number of the start EB

// Writes the checkpoint of an attached device whose agents are stopped: 0 or the error. A failure
// leaves what was written; the next attach then scans the log.
QTX_API int qtx_checkpoint_write(qtx_device *dev);
// Loads the checkpoint whose end record `end` (QTX_LOG_CKPT_END_BYTES) the stream-start search
// found in LEB end_leb: 0 or the error, after which the caller drops the loaded blocks and scans.
QTX_API int qtx_checkpoint_load(qtx_device *dev, qtx_logf *reader, const void *end, u16 end_leb);

// The bytes of metadata a checkpoint would write.
QTX_API u64 qtx_device_metadata_bytes(qtx_device *dev);
// The packets a checkpoint needs: every cached block and two LEBs' worth of data packets.
QTX_API u64 qtx_log_checkpoint_packets(qtx_log *log);

// The loader's table, and its entries.
extern "C" const qtx_log_scan_callbacks qtx_checkpoint_scan_callbacks;
QTX_API int qtx_ckpt_on_trim_note(qtx_log_scan_cursor *cursor, const u8 *entry, qtx_log_addr position);
QTX_API int qtx_ckpt_on_start_note(qtx_log_scan_cursor *cursor, const u8 *entry, qtx_log_addr position);
QTX_API int qtx_ckpt_on_data(qtx_log_scan_cursor *cursor, const u8 *entry, qtx_log_addr position);
QTX_API int qtx_ckpt_on_header(qtx_log_scan_cursor *cursor, const u8 *entry, qtx_log_addr position);
QTX_API int qtx_ckpt_on_block(qtx_log_scan_cursor *cursor, const u8 *entry, qtx_log_addr position);
