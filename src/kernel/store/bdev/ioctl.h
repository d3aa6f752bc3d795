// The block device's command set: ioctl commands of type 'h' with fixed records, copied in and
// out through the user-copy layer (a failed copy answers -EFAULT).
#pragma once
#include "devkit/types.h"

struct qtx_device;

#define QTX_BLK_CMD_CHANNEL_COUNT 0x80046800u    // out: u32
#define QTX_BLK_CMD_MBLK_READ 0xC0086841u        // qtx_blk_mblk_read
#define QTX_BLK_CMD_GEOMETRY 0x80106844u         // out: qtx_blk_geometry
#define QTX_BLK_CMD_BEACON 0x40086845u           // in: 8 bytes for the board's beacon operation
#define QTX_BLK_CMD_PCI_IDENTITY 0x80186846u     // out: the 24-byte PCI identity record
#define QTX_BLK_CMD_VERSION 0x84006847u          // out: the version text and its zero
#define QTX_BLK_CMD_GET_WRITE_MODE 0x80286848u   // out: qtx_blk_write_mode
#define QTX_BLK_CMD_SET_WRITE_MODE 0x40286849u   // in: qtx_blk_write_mode
#define QTX_BLK_CMD_RANGE_LIST 0xC048684Eu       // the forward map's run listing
#define QTX_BLK_CMD_DEVICE_INFO 0xC058681Fu      // qtx_blk_device_info
#define QTX_BLK_CMD_ATOMIC_WRITE 0xC0206876u     // the 32-byte atomic-write record
#define QTX_BLK_CMD_TRIM 0x40186865u             // in: qtx_trim_record
#define QTX_BLK_CMD_CHAN_NOT_SUPPORTED 0x8002686Au
#define QTX_BLK_CMD_CHAN_LEB_GROOM 0x4002686Bu   // in: u16 LEB
#define QTX_BLK_CMD_CHAN_APPEND_GROOM 0x8002686Cu  // out: u16 LEB
#define QTX_BLK_CMD_CHAN_APPEND_LEB 0x8002686Du  // out: u16 LEB

// Records, little-endian.
struct qtx_blk_geometry {
    u64 block_count;  // 2^48 on a cache device
    u32 sector_size;
    u32 zero;
};
static_assert(sizeof(qtx_blk_geometry) == 16, "geometry record");

struct qtx_blk_write_mode {
    u32 mode;    // QTX_WRITE_MODE_*
    u32 reason;  // QTX_DEV_REASON_*
    u8 zero[32];
};
static_assert(sizeof(qtx_blk_write_mode) == 40, "write-mode record");

#define QTX_BLK_NAME_FIELD 33u  // 32 characters and a zero
#define QTX_BLK_DEVICE_INFO_KIND 3u
#define QTX_BLK_CONTROL_VERSION 63u
#define QTX_BLK_DEVICE_INFO_LAST 5u
struct qtx_blk_device_info {
    u32 channel;  // in: the board's channel
    u32 kind;     // QTX_BLK_DEVICE_INFO_KIND
    char client_name[QTX_BLK_NAME_FIELD];  // the channel's client; all zeros without one
    char device_name[QTX_BLK_NAME_FIELD];  // the board's pipeline
    u8 zero_74[6];
    u32 control_version;  // QTX_BLK_CONTROL_VERSION
    u32 last;             // QTX_BLK_DEVICE_INFO_LAST
};
static_assert(sizeof(qtx_blk_device_info) == 88, "device information record");
static_assert(__builtin_offsetof(qtx_blk_device_info, client_name) == 8 &&
                  __builtin_offsetof(qtx_blk_device_info, device_name) == 41 &&
                  __builtin_offsetof(qtx_blk_device_info, control_version) == 80,
              "device information layout");

#define QTX_BLK_MBLK_BYTES 4096u
struct qtx_blk_mblk_read {
    u64 address;  // in: the metadata block's address
    u8 data[QTX_BLK_MBLK_BYTES];  // out
};
static_assert(sizeof(qtx_blk_mblk_read) == 4104, "metadata block record");

// The version text's bytes with its zero.
#define QTX_BLK_VERSION_BYTES 35u

// A command of the set: its result; -ENOTTY for a command the set does not have.
QTX_API int qtx_ioctl(qtx_device *dev, u32 command, void *user);
