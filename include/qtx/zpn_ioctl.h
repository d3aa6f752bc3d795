// The control protocol between the management library and the driver: every command code of a
// control device, the record each one carries, and what the dispatcher needs to know of it. Both sides
// include this one header, so a code or a layout can never differ between them.
//
// Usable from kernel-style driver code and from user space alike: nothing beyond <stdint.h> and
// <stddef.h>. The library is built 32-bit as well as 64-bit, and i386 aligns 8-byte integers to 4, so
// every record spells out its padding and 8-byte fields sit at offsets that are multiples of 8 in both;
// the static_asserts below hold in either build and a test checks them in both.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Command code encoding ----------------------------------------------------------------------
// Bits 0-7 the number, 8-15 the type byte, 16-29 the nominal record size, 30-31 the direction. The
// dispatcher compares whole codes, so a known number sent with another size or direction is unknown.
#define ZPN_DIR_NONE 0u
#define ZPN_DIR_W 1u  // the caller passes data to the driver
#define ZPN_DIR_R 2u  // the driver returns data
#define ZPN_DIR_RW 3u

#define ZPN_IOC(dir, type, nr, size)                                                     \
    ((uint32_t)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) | ((uint32_t)(type) << 8) | \
                (uint32_t)(nr)))
#define ZPN_IOC_NR(code) ((uint32_t)(code) & 0xFFu)
#define ZPN_IOC_TYPE(code) (((uint32_t)(code) >> 8) & 0xFFu)
#define ZPN_IOC_SIZE(code) (((uint32_t)(code) >> 16) & 0x3FFFu)
#define ZPN_IOC_DIR(code) (((uint32_t)(code) >> 30) & 0x3u)

#define NEXORA_IOCTL_TYPE 0x68u  // 'h': every command the driver serves
#define ZPN_IOCTL_TYPE_W 0x77u   // 'w': two codes the library knows that no driver serves

// ---- Error conventions ---------------------------------------------------------------------------
// Handlers answer 0 (or a non-negative count where a command says so) or a negative errno, which the
// ioctl call hands to the caller unchanged. The numbers are fixed here rather than taken from a system
// header: the driver builds without one, and both sides must agree on them.
//  - a failed copy in or out is -ZPN_EFAULT, a failed allocation -ZPN_ENOMEM, a channel index at or
//    above the device's channel count -ZPN_EINVAL;
//  - every handler copies its record in before it acts, so a failed copy in changes nothing;
//  - a command refused by the lock-mode or minimal-mode gate is -ZPN_EINVAL, a code without a handler
//    -ZPN_ENOTTY (the library takes that as the sign of a driver of another interface version).
#define ZPN_EPERM 1
#define ZPN_ENOENT 2
#define ZPN_EIO 5
#define ZPN_ENXIO 6
#define ZPN_EAGAIN 11
#define ZPN_ENOMEM 12
#define ZPN_EACCES 13
#define ZPN_EFAULT 14
#define ZPN_EBUSY 16
#define ZPN_EEXIST 17  // the parameter-store value and client commands: the store is not loaded
#define ZPN_ENODEV 19
#define ZPN_EINVAL 22
#define ZPN_ENOTTY 25
#define ZPN_EFBIG 27
#define ZPN_ENOSPC 28
#define ZPN_EROFS 30
// Driver-specific: a storage unit whose type is neither of the two the protocol names.
#define ZPN_EVSU_TYPE 88
// Driver-specific: an atomic write asked through the control device (only the block device serves it).
#define ZPN_EATOMIC_REFUSED 252

// ---- Per-code data ---------------------------------------------------------------------------------
// Modes a command passes the dispatcher in (a command with none of these runs only in normal mode).
#define ZPN_PASS_LOCK 0x1u        // while a client holds the control lock
#define ZPN_PASS_LOCK_OWNER 0x2u  // while the lock is held, only with the owner's key in the record
#define ZPN_PASS_MINIMAL 0x4u     // while the pipeline runs in minimal mode

// How a code is answered.
#define ZPN_HANDLED 0u    // a handler that does the command's work
#define ZPN_FIXED 1u      // a handler that reads nothing and answers a fixed error
#define ZPN_UNHANDLED 2u  // no handler: the dispatcher answers -ZPN_ENOTTY

// A variable part a handler moves past the fixed bytes (the library sizes its buffer for it).
#define ZPN_TAIL_NONE 0u
#define ZPN_TAIL_ERASE_COUNTS 1u   // written: one u32 per LEB of the range
#define ZPN_TAIL_LEB_COUNTERS 2u   // written: eight u32 per LEB of the range
#define ZPN_TAIL_PPS_VALUE_IN 3u   // read: the value bytes after the header
#define ZPN_TAIL_PPS_VALUE_OUT 4u  // written: the value bytes after the header
#define ZPN_TAIL_VSU_EXTENTS 5u    // written: 16 bytes per extent
#define ZPN_TAIL_CFG_KEYS 6u       // written: the packed keys, from offset 8
#define ZPN_TAIL_KEY_DATA 7u       // read or written: the info-key data area
#define ZPN_TAIL_MEL_STREAM 8u     // written over the whole buffer: the event-log header and entity
                                   // stream, or only the size word when the buffer is too small
#define ZPN_TAIL_LL_DATA 9u        // read or written: the request's data area after the record
#define ZPN_TAIL_HISTORY 10u       // written: 24-byte history records after the record, as many
                                   // as its length holds

// Every code, in ascending order of the code:
//   X(name, direction, type byte, number, nominal size, pass modes,
//     bytes read, bytes written, tail, answer, fixed result)
// "Bytes read" and "bytes written" are the fixed parts the handler copies in from and out to the
// argument address: they differ from the nominal size where the code's size or direction field does
// not tell the truth (a library must size its buffers by these, not by the code). "Bytes written" is
// the most a handler writes; some write less on failure. The fixed result is that of the ZPN_FIXED
// and ZPN_UNHANDLED codes, 0 for the others.
#define ZPN_FOR_EACH_CODE(X) \
    X(NEXORA_IOCTL_LEBMAP_REFRESH,         ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x07,     0, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_DUMP_STATE,             ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x08,     0, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_09,         ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x09,     0, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_MEL_WRITE,              ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x0F,     0, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_MID_RELOAD,             ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x2A,     0, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_87,         ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x87,     0, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_LEBMAP_RESET_LOCATIONS, ZPN_DIR_NONE, NEXORA_IOCTL_TYPE, 0x93,     0, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_60,         ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x60,     1, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_EINVAL) \
    X(NEXORA_IOCTL_GROOM_LEB,              ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x6B,     2, 0,                                        2,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_MEL_FLUSH,              ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x06,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_ECC_MODE,           ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x0A,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CHANNEL_CLAIM,          ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x0B,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CHANNEL_RELEASE,        ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x0C,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CHANNEL_SHUTDOWN,       ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x0D,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SENSOR_CONTROL,         ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x39,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_SCRAMBLE_SEED,      ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x90,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_ATTACH,                 ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x95,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_DETACH,                 ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x96,     4, 0,                                        4,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_DETACH_CHECK,           ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x97,     4, 0,                                        4,    4, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CFG_ENUMERATE,          ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x3A,     8, ZPN_PASS_MINIMAL,                         8,    0, ZPN_TAIL_CFG_KEYS,      ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_LEB_MAP,            ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x8B,     8, 0,                                    32768,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_8C,         ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x8C,     8, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_EINVAL) \
    X(NEXORA_IOCTL_UNSUPPORTED_8F,         ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x8F,     8, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_VSU_DELETE,             ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0xE9,     8, 0,                                        8,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_CTRL_REGS,          ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x3C,    16, 0,                                       16,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_RESERVE,          ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x6E,    16, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_GOVERNOR,           ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x85,    16, 0,                                       16,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_ERASE_COUNTS,       ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x89,    16, 0,                                       16,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_8E,         ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x8E,    16, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_EINVAL) \
    X(NEXORA_IOCTL_PPS_FORMAT,             ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0xE1,    16, 0,                                       16,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_SET_VALUE,          ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0xE2,    16, 0,                                       16,    0, ZPN_TAIL_PPS_VALUE_IN,  ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_DELETE_VALUE,       ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0xE4,    16, 0,                                       16,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_TRIM,                   ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x65,    24, 0,                                       24,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_WRITE_MODE,         ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x3E,    40, 0,                                       40,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY,    ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x05,   112, 0,                                      112,  112, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_MEL_APPLY_EVENT,        ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x04,  1016, 0,                                     1016,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_MID_IMAGE,              ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x26,  1056, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,        1056, 1056, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_MID_ERASE,              ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x27,  1056, 0,                                     1056,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CFG_SET,                ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x37,  4320, ZPN_PASS_MINIMAL,                      4320,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_NVDATA,             ZPN_DIR_W,  NEXORA_IOCTL_TYPE, 0x99, 16028, 0,                                    16028,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_6A,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x6A,     2, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_EPERM) \
    X(NEXORA_IOCTL_GROOM_APPEND_LEB,       ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x6C,     2, 0,                                        0,    2, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_APPEND_LEB,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x6D,     2, 0,                                        0,    2, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_CHANNEL_COUNT,      ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x00,     4, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,    4, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_API_VERSION,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x17,     8, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CFG_ENUM_SIZE,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x35,     8, ZPN_PASS_MINIMAL,                         0,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_NVDATA_FLAGS,     ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x73,     8, 0,                                        0,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_8A,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x8A,     8, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_EINVAL) \
    X(NEXORA_IOCTL_QUERY_LEBMAP_LOCATION,  ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x9F,     8, 0,                                        8,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_NAND_ID,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x1D,    16, ZPN_PASS_MINIMAL,                         0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_BAR,              ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x1E,    16, ZPN_PASS_MINIMAL,                         0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_BOARD_POWER,      ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x3B,    16, 0,                                        0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_CTRL_REGS,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x3D,    16, 0,                                        0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_TIMESTAMPS,       ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x74,    16, 0,                                        0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_LEB_PAGES,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x80,    16, 0,                                       16,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_GOVERNOR,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x84,    16, 0,                                        0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_ERASE_COUNTS,       ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x88,    16, 0,                                       16,   16, ZPN_TAIL_ERASE_COUNTS,  ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_LEB_COUNTERS,       ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x8D,    16, 0,                                       16,   16, ZPN_TAIL_LEB_COUNTERS,  ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_CTRL_STATUS,      ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x9D,    16, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_GET_VALUE,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0xE3,    16, 0,                                       16,   16, ZPN_TAIL_PPS_VALUE_OUT, ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_PCI_ID,           ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x10,    24, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_FW_VERSION,       ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x20,    24, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_SMP_VERSION,      ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x92,    24, ZPN_PASS_MINIMAL,                         0,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_INFO,               ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0xE0,    24, 0,                                        0,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_VSU_USAGE,              ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0xED,    24, 0,                                       24,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_LEB_PHYS,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x81,    32, 0,                                       32,   32, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_ADDR_ADVANCE,           ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x82,    32, 0,                                       24,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_ADDR_DECODE,            ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x83,    32, 0,                                       32,   32, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_94,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x94,    32, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_EINVAL) \
    X(NEXORA_IOCTL_QUERY_WRITE_THROTTLE,   ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x28,    40, 0,                                        0,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_PCIE_ERRORS,      ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x62,    48, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,          48,   48, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_GROOMER,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x63,    48, 0,                                        0,   48, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_TIMERS,           ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x67,    48, 0,                                        0,   48, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_HISTORY,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x38,    56, 0,                                       56,   56, ZPN_TAIL_HISTORY,       ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_BANK_MAP,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x68,    60, 0,                                        0,   60, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_THERMAL,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x19,    72, ZPN_PASS_MINIMAL,                         0,   72, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_WRITE_REG,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x86,    96, 0,                                        0,   96, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_PCIE_LINK,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x61,   104, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,         104,  104, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_PRODUCT_DATA,     ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x3F,   128, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,  128, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_VERSION_STRING,     ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x16,  1024, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,   35, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_DRIVER_INFO,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x32,  1064, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0, 1064, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_NVDATA,             ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x98, 16028, 0,                                        0, 16028, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_SCRAMBLE_SEED,    ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x91,     4, 0,                                        4,    4, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_MEL,              ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x0E,     8, 0,                                        4,    0, ZPN_TAIL_MEL_STREAM,    ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_BEACON,                 ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x11,     8, ZPN_PASS_MINIMAL,                         8,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_LEBMAP_PRESENT,   ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x29,     8, 0,                                        8,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_LOCK,                   ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x33,     8, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           8,    8, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_VSU_ERASE,              ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xEC,     8, 0,                                        8,    0, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNHANDLED_70,           ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x70,    16, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_UNHANDLED, -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_COUNT_GOOD_LEBS,        ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x72,    16, 0,                                       16,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_VSU_ITERATE,            ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xEB,    16, 0,                                       16,   16, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_LEDS,             ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x2C,    24, ZPN_PASS_MINIMAL,                        24,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_CLIENT,             ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xE7,    24, 0,                                       24,   24, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SETPOINT,               ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x34,    25, 0,                                       25,   25, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_ATOMIC_WRITE,           ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x76,    32, 0,                                       32,   32, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_DEVICE_STATE,     ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x15,    40, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,          40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PCI_CONFIG_READ,        ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x2D,    40, ZPN_PASS_MINIMAL,                        40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PCI_CONFIG_WRITE,       ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x2E,    40, ZPN_PASS_MINIMAL,                        40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_REG_READ,               ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x2F,    40, ZPN_PASS_LOCK_OWNER|ZPN_PASS_MINIMAL,    40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_REG_WRITE,              ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x30,    40, ZPN_PASS_LOCK_OWNER|ZPN_PASS_MINIMAL,    40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_CLIENT_REQUEST,     ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xE5,    40, 0,                                       40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PPS_REGISTER_CLIENT,    ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xE6,    40, 0,                                       40,   40, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNHANDLED_FB,           ZPN_DIR_RW, ZPN_IOCTL_TYPE_W,  0xFB,    40, ZPN_PASS_MINIMAL,                         0,    0, ZPN_TAIL_NONE,          ZPN_UNHANDLED, -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_UNHANDLED_FC,           ZPN_DIR_RW, ZPN_IOCTL_TYPE_W,  0xFC,    40, ZPN_PASS_MINIMAL,                         0,    0, ZPN_TAIL_NONE,          ZPN_UNHANDLED, -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_QUERY_FORMAT_INFO,      ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x4D,    48, 0,                                        0,   48, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_VSU_MAP_RANGE,          ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x75,    48, 0,                                       48,   48, ZPN_TAIL_VSU_EXTENTS,   ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_FORMAT_CAPACITY,        ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x4A,    56, 0,                                       56,   56, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_FORMAT_START,           ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x4B,    56, 0,                                       56,   56, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_VSU_CREATE,             ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xE8,    56, 0,                                       56,   56, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_SET_BANK_MASK,          ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x69,    60, 0,                                       60,   60, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_LEB_LAYOUT,       ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x1C,    80, ZPN_PASS_LOCK,                           80,   80, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_PROBE,                  ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x1F,    88, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,          88,   88, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_USAGE_STATS,      ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x2B,    88, 0,                                        0,   88, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_UNSUPPORTED_13,         ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x13,   208, 0,                                        0,    0, ZPN_TAIL_NONE,          ZPN_FIXED,     -ZPN_ENOTTY) \
    X(NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY, ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x01,   240, ZPN_PASS_MINIMAL,                       240,  240, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_INFO_KEY,               ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x66,   280, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,         280,  280, ZPN_TAIL_KEY_DATA,      ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_VSU_QUERY,              ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0xEA,   328, 0,                                      328,  328, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_SENSORS,          ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x12,   520, ZPN_PASS_MINIMAL,                       520,  520, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_DEVICE_INFO,      ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x1B,   904, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,  904, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_LL_REQUEST,             ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x02,  3960, 0,                                     3960, 3960, ZPN_TAIL_LL_DATA,       ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_CFG_GET,                ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x36,  8896, ZPN_PASS_MINIMAL,                      8896, 8896, ZPN_TAIL_NONE,          ZPN_HANDLED,   0)

// The codes themselves, written out as numbers; each is checked against its encoding below.
#define NEXORA_IOCTL_LEBMAP_REFRESH         0x00006807u
#define NEXORA_IOCTL_DUMP_STATE             0x00006808u
#define NEXORA_IOCTL_UNSUPPORTED_09         0x00006809u
#define NEXORA_IOCTL_MEL_WRITE              0x0000680Fu
#define NEXORA_IOCTL_MID_RELOAD             0x0000682Au
#define NEXORA_IOCTL_UNSUPPORTED_87         0x00006887u
#define NEXORA_IOCTL_LEBMAP_RESET_LOCATIONS 0x00006893u
#define NEXORA_IOCTL_UNSUPPORTED_60         0x40016860u
#define NEXORA_IOCTL_GROOM_LEB              0x4002686Bu
#define NEXORA_IOCTL_MEL_FLUSH              0x40046806u
#define NEXORA_IOCTL_SET_ECC_MODE           0x4004680Au
#define NEXORA_IOCTL_CHANNEL_CLAIM          0x4004680Bu
#define NEXORA_IOCTL_CHANNEL_RELEASE        0x4004680Cu
#define NEXORA_IOCTL_CHANNEL_SHUTDOWN       0x4004680Du
#define NEXORA_IOCTL_SENSOR_CONTROL         0x40046839u
#define NEXORA_IOCTL_SET_SCRAMBLE_SEED      0x40046890u
#define NEXORA_IOCTL_ATTACH                 0x40046895u
#define NEXORA_IOCTL_DETACH                 0x40046896u
#define NEXORA_IOCTL_DETACH_CHECK           0x40046897u
#define NEXORA_IOCTL_CFG_ENUMERATE          0x4008683Au
#define NEXORA_IOCTL_SET_LEB_MAP            0x4008688Bu
#define NEXORA_IOCTL_UNSUPPORTED_8C         0x4008688Cu
#define NEXORA_IOCTL_UNSUPPORTED_8F         0x4008688Fu
#define NEXORA_IOCTL_VSU_DELETE             0x400868E9u
#define NEXORA_IOCTL_SET_CTRL_REGS          0x4010683Cu
#define NEXORA_IOCTL_QUERY_RESERVE          0x4010686Eu
#define NEXORA_IOCTL_SET_GOVERNOR           0x40106885u
#define NEXORA_IOCTL_SET_ERASE_COUNTS       0x40106889u
#define NEXORA_IOCTL_UNSUPPORTED_8E         0x4010688Eu
#define NEXORA_IOCTL_PPS_FORMAT             0x401068E1u
#define NEXORA_IOCTL_PPS_SET_VALUE          0x401068E2u
#define NEXORA_IOCTL_PPS_DELETE_VALUE       0x401068E4u
#define NEXORA_IOCTL_TRIM                   0x40186865u
#define NEXORA_IOCTL_SET_WRITE_MODE         0x4028683Eu
#define NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY    0x40706805u
#define NEXORA_IOCTL_MEL_APPLY_EVENT        0x43F86804u
#define NEXORA_IOCTL_MID_IMAGE              0x44206826u
#define NEXORA_IOCTL_MID_ERASE              0x44206827u
#define NEXORA_IOCTL_CFG_SET                0x50E06837u
#define NEXORA_IOCTL_SET_NVDATA             0x7E9C6899u
#define NEXORA_IOCTL_UNSUPPORTED_6A         0x8002686Au
#define NEXORA_IOCTL_GROOM_APPEND_LEB       0x8002686Cu
#define NEXORA_IOCTL_GET_APPEND_LEB         0x8002686Du
#define NEXORA_IOCTL_GET_CHANNEL_COUNT      0x80046800u
#define NEXORA_IOCTL_GET_API_VERSION        0x80086817u
#define NEXORA_IOCTL_CFG_ENUM_SIZE          0x80086835u
#define NEXORA_IOCTL_QUERY_NVDATA_FLAGS     0x80086873u
#define NEXORA_IOCTL_UNSUPPORTED_8A         0x8008688Au
#define NEXORA_IOCTL_QUERY_LEBMAP_LOCATION  0x8008689Fu
#define NEXORA_IOCTL_QUERY_NAND_ID          0x8010681Du
#define NEXORA_IOCTL_QUERY_BAR              0x8010681Eu
#define NEXORA_IOCTL_QUERY_BOARD_POWER      0x8010683Bu
#define NEXORA_IOCTL_QUERY_CTRL_REGS        0x8010683Du
#define NEXORA_IOCTL_QUERY_TIMESTAMPS       0x80106874u
#define NEXORA_IOCTL_QUERY_LEB_PAGES        0x80106880u
#define NEXORA_IOCTL_QUERY_GOVERNOR         0x80106884u
#define NEXORA_IOCTL_GET_ERASE_COUNTS       0x80106888u
#define NEXORA_IOCTL_GET_LEB_COUNTERS       0x8010688Du
#define NEXORA_IOCTL_QUERY_CTRL_STATUS      0x8010689Du
#define NEXORA_IOCTL_PPS_GET_VALUE          0x801068E3u
#define NEXORA_IOCTL_QUERY_PCI_ID           0x80186810u
#define NEXORA_IOCTL_QUERY_FW_VERSION       0x80186820u
#define NEXORA_IOCTL_QUERY_SMP_VERSION      0x80186892u
#define NEXORA_IOCTL_PPS_INFO               0x801868E0u
#define NEXORA_IOCTL_VSU_USAGE              0x801868EDu
#define NEXORA_IOCTL_QUERY_LEB_PHYS         0x80206881u
#define NEXORA_IOCTL_ADDR_ADVANCE           0x80206882u
#define NEXORA_IOCTL_ADDR_DECODE            0x80206883u
#define NEXORA_IOCTL_UNSUPPORTED_94         0x80206894u
#define NEXORA_IOCTL_QUERY_WRITE_THROTTLE   0x80286828u
#define NEXORA_IOCTL_QUERY_PCIE_ERRORS      0x80306862u
#define NEXORA_IOCTL_QUERY_GROOMER          0x80306863u
#define NEXORA_IOCTL_QUERY_TIMERS           0x80306867u
#define NEXORA_IOCTL_QUERY_HISTORY          0x80386838u
#define NEXORA_IOCTL_QUERY_BANK_MAP         0x803C6868u
#define NEXORA_IOCTL_QUERY_THERMAL          0x80486819u
#define NEXORA_IOCTL_QUERY_WRITE_REG        0x80606886u
#define NEXORA_IOCTL_QUERY_PCIE_LINK        0x80686861u
#define NEXORA_IOCTL_QUERY_PRODUCT_DATA     0x8080683Fu
#define NEXORA_IOCTL_GET_VERSION_STRING     0x84006816u
#define NEXORA_IOCTL_GET_DRIVER_INFO        0x84286832u
#define NEXORA_IOCTL_GET_NVDATA             0xBE9C6898u
#define NEXORA_IOCTL_QUERY_SCRAMBLE_SEED    0xC0046891u
#define NEXORA_IOCTL_QUERY_MEL              0xC008680Eu
#define NEXORA_IOCTL_BEACON                 0xC0086811u
#define NEXORA_IOCTL_QUERY_LEBMAP_PRESENT   0xC0086829u
#define NEXORA_IOCTL_LOCK                   0xC0086833u
#define NEXORA_IOCTL_VSU_ERASE              0xC00868ECu
#define NEXORA_IOCTL_UNHANDLED_70           0xC0106870u
#define NEXORA_IOCTL_COUNT_GOOD_LEBS        0xC0106872u
#define NEXORA_IOCTL_VSU_ITERATE            0xC01068EBu
#define NEXORA_IOCTL_QUERY_LEDS             0xC018682Cu
#define NEXORA_IOCTL_PPS_CLIENT             0xC01868E7u
#define NEXORA_IOCTL_SETPOINT               0xC0196834u
#define NEXORA_IOCTL_ATOMIC_WRITE           0xC0206876u
#define NEXORA_IOCTL_QUERY_DEVICE_STATE     0xC0286815u
#define NEXORA_IOCTL_PCI_CONFIG_READ        0xC028682Du
#define NEXORA_IOCTL_PCI_CONFIG_WRITE       0xC028682Eu
#define NEXORA_IOCTL_REG_READ               0xC028682Fu
#define NEXORA_IOCTL_REG_WRITE              0xC0286830u
#define NEXORA_IOCTL_PPS_CLIENT_REQUEST     0xC02868E5u
#define NEXORA_IOCTL_PPS_REGISTER_CLIENT    0xC02868E6u
#define NEXORA_IOCTL_UNHANDLED_FB           0xC02877FBu
#define NEXORA_IOCTL_UNHANDLED_FC           0xC02877FCu
#define NEXORA_IOCTL_QUERY_FORMAT_INFO      0xC030684Du
#define NEXORA_IOCTL_VSU_MAP_RANGE          0xC0306875u
#define NEXORA_IOCTL_FORMAT_CAPACITY        0xC038684Au
#define NEXORA_IOCTL_FORMAT_START           0xC038684Bu
#define NEXORA_IOCTL_VSU_CREATE             0xC03868E8u
#define NEXORA_IOCTL_SET_BANK_MASK          0xC03C6869u
#define NEXORA_IOCTL_QUERY_LEB_LAYOUT       0xC050681Cu
#define NEXORA_IOCTL_PROBE                  0xC058681Fu
#define NEXORA_IOCTL_QUERY_USAGE_STATS      0xC058682Bu
#define NEXORA_IOCTL_UNSUPPORTED_13         0xC0D06813u
#define NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY 0xC0F06801u
#define NEXORA_IOCTL_INFO_KEY               0xC1186866u
#define NEXORA_IOCTL_VSU_QUERY              0xC14868EAu
#define NEXORA_IOCTL_QUERY_SENSORS          0xC2086812u
#define NEXORA_IOCTL_QUERY_DEVICE_INFO      0xC388681Bu
#define NEXORA_IOCTL_LL_REQUEST             0xCF786802u
#define NEXORA_IOCTL_CFG_GET                0xE2C06836u

#define ZPN_CODE_COUNT 121u

// ---- The table as data ----------------------------------------------------------------------------
struct zpn_code_info {
    uint32_t code;
    const char *name;
    uint32_t bytes_in;   // fixed bytes copied in from the argument
    uint32_t bytes_out;  // fixed bytes copied out to the argument, at most
    int32_t result;      // fixed answer of ZPN_FIXED and ZPN_UNHANDLED codes, else 0
    uint8_t pass;        // ZPN_PASS_* bits
    uint8_t answer;      // ZPN_HANDLED, ZPN_FIXED or ZPN_UNHANDLED
    uint8_t tail;        // ZPN_TAIL_*
};

#define ZPN_CODE_INFO_(name, dir, type, nr, size, pass, in, out, tail, answer, result) \
    {name, #name, in, out, result, (uint8_t)(pass), (uint8_t)(answer), (uint8_t)(tail)},
inline constexpr zpn_code_info zpn_codes[] = {ZPN_FOR_EACH_CODE(ZPN_CODE_INFO_)};
#undef ZPN_CODE_INFO_

static_assert(sizeof(zpn_codes) / sizeof(zpn_codes[0]) == ZPN_CODE_COUNT, "one entry per code");

// Each written-out code equals the encoding of its fields.
#define ZPN_CODE_CHECK_(name, dir, type, nr, size, pass, in, out, tail, answer, result) \
    static_assert(name == ZPN_IOC(dir, type, nr, size), #name " does not match its fields");
ZPN_FOR_EACH_CODE(ZPN_CODE_CHECK_)
#undef ZPN_CODE_CHECK_

constexpr bool zpn_codes_ascending() {
    for (size_t i = 1; i < ZPN_CODE_COUNT; i++)
        if (zpn_codes[i - 1].code >= zpn_codes[i].code) return false;
    return true;
}
static_assert(zpn_codes_ascending(), "the table is searched by halving: keep it in code order");

// The index of the exact code's entry, or ZPN_CODE_COUNT for a code the protocol does not know.
constexpr size_t zpn_code_index(uint32_t code) {
    size_t lo = 0, hi = ZPN_CODE_COUNT;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (zpn_codes[mid].code == code) return mid;
        if (zpn_codes[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return ZPN_CODE_COUNT;
}

// The entry of the exact code, or null for a code the protocol does not know.
constexpr const zpn_code_info *zpn_code_find(uint32_t code) {
    size_t i = zpn_code_index(code);
    return i < ZPN_CODE_COUNT ? &zpn_codes[i] : nullptr;
}

// ---- Records ----------------------------------------------------------------------------------------
// Every record is a plain block of fixed layout: little-endian integers at natural offsets, text fields
// of fixed width holding NUL-terminated text. "caller" bytes are left as the caller passed them,
// "zero" bytes are cleared by the driver, "unread" bytes are ignored.
//
// An 8-byte field gets zpn_u64: 8-byte alignment in both builds, so a record holding one has the same
// offsets and the same size (its trailing padding included) whether i386 or x86-64 lays it out.
typedef uint64_t zpn_u64 __attribute__((aligned(8)));

#define ZPN_AT(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " is not at " #offset)
#define ZPN_SIZE(type, size) static_assert(sizeof(type) == (size), #type " is not " #size " bytes")

// The interface version the driver answers and the library expects.
#define ZPN_API_MAJOR 63u
#define ZPN_API_MINOR 5u

// A log address: offset within the LEB, LEB, tag.
struct zpn_log_addr {
    uint32_t offset;
    uint16_t leb;
    uint16_t tag;
};
ZPN_SIZE(zpn_log_addr, 8);

// Where a management device or manufacturing record of the board is reached. I2C form: via_pmp 0,
// the EEPROM's 8-bit address as a u32. Management-processor form: via_pmp non-zero, an address of
// 1-8 bytes and a selector sent as the top byte of the read offset.
struct zpn_mid_location {
    union {
        struct {
            uint32_t addr;
            uint8_t unused[8];
        } i2c;
        struct {
            uint8_t len;
            uint8_t addr[8];
            uint8_t selector;
            uint8_t unused[2];
        } pmp;
    } at;
    uint32_t via_pmp;
};
ZPN_SIZE(zpn_mid_location, 16);
ZPN_AT(zpn_mid_location, at.pmp.selector, 9);
ZPN_AT(zpn_mid_location, via_pmp, 12);

// A manufacturing-record image: the used length (for the writer) and the location's 1,024 bytes.
#define ZPN_MID_DATA_SIZE 1024u
struct zpn_mid_image {
    uint16_t used;
    uint8_t reserved[6];
    uint8_t data[ZPN_MID_DATA_SIZE];
};
ZPN_SIZE(zpn_mid_image, 1032);
ZPN_AT(zpn_mid_image, data, 8);

// ---- Identity and driver information ----

struct zpn_api_version {
    uint32_t major;  // ZPN_API_MAJOR
    uint32_t minor;  // ZPN_API_MINOR
};
ZPN_SIZE(zpn_api_version, 8);

// GET_VERSION_STRING: the caller offers 1,024 bytes; the driver writes the text and its NUL,
// ZPN_VERSION_TEXT_LEN bytes, and leaves the rest.
#define ZPN_VERSION_TEXT_LEN 35u
struct zpn_version_text {
    char text[1024];
};
ZPN_SIZE(zpn_version_text, 1024);

#define ZPN_DRIVER_MODE_NORMAL 1u
#define ZPN_DRIVER_MODE_MINIMAL 2u
struct zpn_driver_info {
    uint32_t mode;  // ZPN_DRIVER_MODE_*
    uint32_t api_major;
    uint32_t api_minor;
    uint8_t zero0[8];
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t version_micro;
    uint32_t version_build;
    uint8_t lebmap_present;
    uint8_t upgrade_in_progress;
    uint8_t zero1[2];
    char version_text[1024];
};
ZPN_SIZE(zpn_driver_info, 1064);
ZPN_AT(zpn_driver_info, version_major, 20);
ZPN_AT(zpn_driver_info, lebmap_present, 36);
ZPN_AT(zpn_driver_info, version_text, 40);

#define ZPN_PROBE_KIND 2u
struct zpn_probe_rec {
    uint32_t caller0;
    uint32_t kind;            // ZPN_PROBE_KIND
    char block_name[33];      // the attached block device, all zero when none
    char device_name[33];     // "zpn<N>"
    uint8_t caller1[6];
    uint32_t api_major;
    uint32_t api_minor;
};
ZPN_SIZE(zpn_probe_rec, 88);
ZPN_AT(zpn_probe_rec, block_name, 8);
ZPN_AT(zpn_probe_rec, device_name, 41);
ZPN_AT(zpn_probe_rec, caller1, 74);
ZPN_AT(zpn_probe_rec, api_major, 80);

struct zpn_device_info {
    uint8_t zero0[4];
    char device_name[33];
    char board_text[129];     // the identity text kept beside the serial number
    char serial[129];
    uint8_t hw_generation;    // 1 or 2
    char bus_name[256];
    uint8_t format_uuid[16];  // zero unless one store is attached
    uint8_t product_data0[160];
    uint8_t product_data1[160];
    uint8_t plp_available;    // power-loss protection: filled outside minimal mode only
    uint8_t plp_enabled;
    uint8_t zero1[6];
    uint8_t is_master;
    uint8_t vctrl_number;
    uint8_t vctrl_count;
    uint8_t zero2[5];
};
ZPN_SIZE(zpn_device_info, 904);
ZPN_AT(zpn_device_info, device_name, 4);
ZPN_AT(zpn_device_info, board_text, 37);
ZPN_AT(zpn_device_info, serial, 166);
ZPN_AT(zpn_device_info, hw_generation, 295);
ZPN_AT(zpn_device_info, bus_name, 296);
ZPN_AT(zpn_device_info, format_uuid, 552);
ZPN_AT(zpn_device_info, product_data0, 568);
ZPN_AT(zpn_device_info, product_data1, 728);
ZPN_AT(zpn_device_info, plp_available, 888);
ZPN_AT(zpn_device_info, is_master, 896);
ZPN_AT(zpn_device_info, vctrl_count, 898);

struct zpn_pci_id {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t slot;
    uint32_t vendor_id;
    uint32_t device_id;
    uint16_t subsys_vendor_id;
    uint16_t subsys_device_id;
    uint32_t domain;
    uint8_t zero[4];
};
ZPN_SIZE(zpn_pci_id, 24);
ZPN_AT(zpn_pci_id, vendor_id, 4);
ZPN_AT(zpn_pci_id, subsys_vendor_id, 12);
ZPN_AT(zpn_pci_id, domain, 16);

// Firmware versions: major in bits 20-29, minor 10-19, micro 0-9.
struct zpn_fw_version {
    uint32_t version;
    uint32_t revision;
    uint32_t oldest_version;   // the range this driver accepts
    uint32_t newest_version;
    uint32_t oldest_revision;
    uint32_t zero;
};
ZPN_SIZE(zpn_fw_version, 24);
ZPN_AT(zpn_fw_version, oldest_revision, 16);

// A management-processor version as it is kept: build, micro, minor, major.
struct zpn_smp_ver {
    uint8_t build;
    uint8_t micro;
    uint8_t minor;
    uint8_t major;
};
struct zpn_smp_version {
    uint8_t controller_known;
    uint8_t adapter_known;
    zpn_smp_ver controller_app;
    zpn_smp_ver controller_boot;
    zpn_smp_ver adapter_app;
    zpn_smp_ver adapter_boot;
    uint8_t zero[6];
};
ZPN_SIZE(zpn_smp_version, 24);
ZPN_AT(zpn_smp_version, controller_app, 2);
ZPN_AT(zpn_smp_version, adapter_boot, 14);
ZPN_AT(zpn_smp_version, zero, 18);

// The board's device address table: slots 0-6 are its entries 0-6 (0 the board's own management
// processor, 1-3 where the manufacturing record is read first, 4-6 further places), slot 7 its
// entry 8 (the LED controller).
struct zpn_product_data {
    zpn_mid_location loc[8];
};
ZPN_SIZE(zpn_product_data, 128);

struct zpn_nand_id {
    uint32_t manufacturer;
    uint8_t id_byte1;   // the second identification byte; the library reads 4-5 as the device id
    uint8_t id[8];      // the identification bytes as read from the parts
    uint8_t zero[3];
};
ZPN_SIZE(zpn_nand_id, 16);
ZPN_AT(zpn_nand_id, id_byte1, 4);
ZPN_AT(zpn_nand_id, id, 5);

#define ZPN_LLF_STARTED 0xF0A3A73Au  // llf_status once a low-level format has started since load
struct zpn_device_state {
    uint32_t channel;          // in
    uint32_t client_state;     // 1 detached ... 10 failed
    int32_t progress;          // percent, -1 when the client reports none
    uint32_t llf_status;
    uint32_t format_phase;
    int32_t format_result;
    uint32_t attached_count;
    uint32_t minimal_reasons;
    uint8_t minimal;
    uint8_t caller[7];
};
ZPN_SIZE(zpn_device_state, 40);
ZPN_AT(zpn_device_state, format_result, 20);
ZPN_AT(zpn_device_state, minimal_reasons, 28);
ZPN_AT(zpn_device_state, minimal, 32);

struct zpn_leb_layout {
    zpn_u64 capacity;  // bytes; 0 when nothing is attached
    char block_name[32];
    uint32_t leb_count;
    uint32_t first_data_leb;
    uint32_t data_leb_count;
    uint32_t first_meta_leb;
    uint32_t meta_leb_count;
    uint32_t usable_lebs;
    uint32_t used_lebs;
    uint32_t free_lebs;
    uint32_t zero;
    uint32_t reserve;
};
ZPN_SIZE(zpn_leb_layout, 80);
ZPN_AT(zpn_leb_layout, leb_count, 40);
ZPN_AT(zpn_leb_layout, usable_lebs, 60);
ZPN_AT(zpn_leb_layout, reserve, 76);

// The channel's 208-byte geometry block, copied as the channel keeps it. The words named are the ones
// the library reads; the others are the channel's own.
struct zpn_geometry {
    uint32_t leb_count;
    uint32_t planes;
    uint32_t channel0[2];
    uint32_t banks;
    uint32_t data_pads;
    uint32_t parity_pads;
    uint32_t total_pads;
    uint32_t channel1[5];
    uint32_t eb_pages;         // pages per erase block
    zpn_u64 eb_data_bytes;
    zpn_u64 eb_raw_bytes;
    uint32_t channel2[2];
    uint32_t page_size;        // physical page
    uint32_t page_spare_size;
    uint32_t page_data_bytes;
    uint32_t page_raw_bytes;
    uint32_t channel3[8];
    zpn_u64 channel4;
    uint32_t channel5;
    uint32_t ecc_correctable;
    uint32_t ecc_hw_correctable;
    uint32_t channel6;
    uint32_t ecc_chunk_data;
    uint32_t ecc_chunk_size;
    uint32_t channel7;
    uint32_t ecc_expected;
    uint32_t channel8[10];
};
ZPN_SIZE(zpn_geometry, 208);
ZPN_AT(zpn_geometry, banks, 16);
ZPN_AT(zpn_geometry, total_pads, 28);
ZPN_AT(zpn_geometry, eb_pages, 52);
ZPN_AT(zpn_geometry, eb_data_bytes, 56);
ZPN_AT(zpn_geometry, eb_raw_bytes, 64);
ZPN_AT(zpn_geometry, page_size, 80);
ZPN_AT(zpn_geometry, page_raw_bytes, 92);
ZPN_AT(zpn_geometry, ecc_correctable, 140);
ZPN_AT(zpn_geometry, ecc_hw_correctable, 144);
ZPN_AT(zpn_geometry, ecc_chunk_data, 152);
ZPN_AT(zpn_geometry, ecc_chunk_size, 156);
ZPN_AT(zpn_geometry, ecc_expected, 164);

struct zpn_channel_geometry {
    uint32_t channel;  // in
    uint8_t caller[4];
    zpn_geometry geometry;
    uint32_t bank_config_mode;  // 0-3
    uint32_t ecc_config_mode;   // 0-2
    uint32_t ctrl_config[4];    // the controller configuration's words for the channel
};
ZPN_SIZE(zpn_channel_geometry, 240);
ZPN_AT(zpn_channel_geometry, geometry, 8);
ZPN_AT(zpn_channel_geometry, geometry.ecc_correctable, 148);
ZPN_AT(zpn_channel_geometry, geometry.ecc_expected, 172);
ZPN_AT(zpn_channel_geometry, bank_config_mode, 216);
ZPN_AT(zpn_channel_geometry, ctrl_config, 224);

struct zpn_bar_info {
    zpn_u64 start;
    zpn_u64 length;
};
ZPN_SIZE(zpn_bar_info, 16);

// ---- Control lock, registers, configuration space ----

#define ZPN_LOCK_RELEASE 0u
#define ZPN_LOCK_ACQUIRE 1u
#define ZPN_LOCK_QUERY 2u
#define ZPN_LOCK_CLEAR 3u
#define ZPN_LOCK_FREE (-1)  // owner key of a free lock
struct zpn_lock_req {
    uint32_t op;  // ZPN_LOCK_*
    int32_t key;  // in: the acquirer's key; out: the current owner key
};
ZPN_SIZE(zpn_lock_req, 8);

// Widths of zpn_access_req: configuration space 0 byte, 1 word, 2 dword; registers 2 and 3.
#define ZPN_CFG_WIDTH_8 0u
#define ZPN_CFG_WIDTH_16 1u
#define ZPN_CFG_WIDTH_32 2u
#define ZPN_REG_WIDTH_32 2u
#define ZPN_REG_WIDTH_64 3u
struct zpn_access_req {
    uint32_t domain;  // the four PCI address words travel for the library only
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint32_t offset;  // register number or configuration-space offset
    uint32_t width;
    uint32_t count;   // configuration space: 1 in; 1 after a good access, 0 after a failed one
    int32_t key;      // compared with the lock owner's key while the lock is held
    zpn_u64 value;    // narrower values fill the low bytes
};
ZPN_SIZE(zpn_access_req, 40);
ZPN_AT(zpn_access_req, offset, 16);
ZPN_AT(zpn_access_req, key, 28);
ZPN_AT(zpn_access_req, value, 32);

struct zpn_ctrl_regs {
    uint32_t write_throttle;  // register 148
    uint32_t zero0;
    uint32_t temperature;     // low 16 bits of register 1296 of the master pipeline
    uint32_t zero1;
};
ZPN_SIZE(zpn_ctrl_regs, 16);

struct zpn_ctrl_regs_set {
    uint32_t write_throttle;  // register 148; 0 leaves it
    uint32_t reg152;          // 0 leaves it
    uint8_t unread[8];
};
ZPN_SIZE(zpn_ctrl_regs_set, 16);

struct zpn_ctrl_status {
    uint32_t reg4696;
    uint8_t zero[8];
    uint32_t reg4712;
};
ZPN_SIZE(zpn_ctrl_status, 16);
ZPN_AT(zpn_ctrl_status, reg4712, 12);

#define ZPN_TIMERS_WRITE 0u
#define ZPN_TIMERS_READ 1u
struct zpn_timers {
    uint8_t caller[2];
    uint16_t ctl_low;    // register 4168 bits 0-14
    uint16_t ctl_high;   // bits 16-30
    uint8_t ctl_bit15;
    uint8_t ctl_bit31;
    uint32_t op;         // ZPN_TIMERS_*
    uint32_t fixed;      // write: non-zero selects fixed throttle values, 0 restores the saved ones
    uint32_t bank_ns[8]; // read: timer per bank in nanoseconds
};
ZPN_SIZE(zpn_timers, 48);
ZPN_AT(zpn_timers, ctl_bit31, 7);
ZPN_AT(zpn_timers, op, 8);
ZPN_AT(zpn_timers, bank_ns, 16);

// A bitmap of the channel's banks in the channel's bank-mask layout.
struct zpn_bank_mask {
    uint8_t bytes[60];
};
ZPN_SIZE(zpn_bank_mask, 60);

struct zpn_pcie_link_info {
    uint32_t error_bits;  // correctable, non-fatal, fatal, unsupported request (bits 0-3)
    uint32_t max_speed;
    uint32_t max_width;
    uint32_t cur_speed;
    uint32_t cur_width;
    uint32_t slot_power_mw;
};
ZPN_SIZE(zpn_pcie_link_info, 24);

struct zpn_pcie_errors {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t zero0[21];
    uint32_t adapter_errors;
    uint8_t zero1[4];
    uint32_t upstream_errors;
    uint8_t zero2[4];
    uint8_t upstream_found;
    uint8_t zero3[7];
};
ZPN_SIZE(zpn_pcie_errors, 48);
ZPN_AT(zpn_pcie_errors, adapter_errors, 24);
ZPN_AT(zpn_pcie_errors, upstream_errors, 32);
ZPN_AT(zpn_pcie_errors, upstream_found, 40);

struct zpn_pcie_port_id {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t zero;
    uint32_t vendor_id;
    uint32_t device_id;
    uint16_t subsys_vendor_id;
    uint16_t subsys_device_id;
};
ZPN_SIZE(zpn_pcie_port_id, 16);

struct zpn_pcie_link {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t zero0[21];
    zpn_pcie_link_info adapter;
    uint8_t upstream_found;
    uint8_t zero1[7];
    zpn_pcie_port_id upstream_id;
    uint8_t zero2[8];
    zpn_pcie_link_info upstream;
};
ZPN_SIZE(zpn_pcie_link, 104);
ZPN_AT(zpn_pcie_link, adapter, 24);
ZPN_AT(zpn_pcie_link, upstream_found, 48);
ZPN_AT(zpn_pcie_link, upstream_id, 56);
ZPN_AT(zpn_pcie_link, upstream, 80);

// LED patterns: 0 off, 1 on, 2 blinking (the second blink rate is reported as 2).
struct zpn_led_status {
    uint32_t pattern[4];
    struct {
        uint8_t rate;  // 50
        uint8_t duty;  // 0, 255, 96 or 32
    } blink[3];        // LEDs 1-3
    uint8_t caller[2];
};
ZPN_SIZE(zpn_led_status, 24);
ZPN_AT(zpn_led_status, blink, 16);
ZPN_AT(zpn_led_status, caller, 22);

// DUMP_STATE selection: bit 0 (or 0) the full controller state, else bit 1 the PCIe counters.
#define ZPN_DUMP_FULL 0x1u
#define ZPN_DUMP_PCIE 0x2u

// ---- LEB map, erase counts, LEB queries ----

struct zpn_lebmap_location {
    uint8_t copy;  // 0 primary, 1 shadow
    uint8_t caller;
    uint16_t erase_block;   // 0xFFFF when the copy has none
    uint32_t write_pages;   // pages of that block already used
};
ZPN_SIZE(zpn_lebmap_location, 8);

struct zpn_lebmap_present {
    uint32_t channel;
    uint32_t persisted;  // out
};
ZPN_SIZE(zpn_lebmap_present, 8);

struct zpn_leb_span {
    uint16_t first;  // 0xFFFF: LEB 0
    uint16_t last;   // 0xFFFF: the channel's last LEB
};

// The header of GET_ERASE_COUNTS, GET_LEB_COUNTERS, SET_ERASE_COUNTS and COUNT_GOOD_LEBS: the same
// words mean different things to each, hence the overlays.
struct zpn_leb_range_req {
    uint32_t channel;
    union {
        uint32_t capacity;   // GET_*: entries the caller's buffer holds after the header
        zpn_leb_span span;   // SET_ERASE_COUNTS
        uint32_t first_leb;  // COUNT_GOOD_LEBS (low 16 bits)
    };
    union {
        uint32_t leb_count;    // GET_*: out, the channel's LEB count
        uint32_t erase_count;  // SET_ERASE_COUNTS
        uint32_t count;        // COUNT_GOOD_LEBS: LEBs in the range
    };
    union {
        uint32_t caller;  // GET_*
        uint32_t usable;  // COUNT_GOOD_LEBS: out
    };
};
ZPN_SIZE(zpn_leb_range_req, 16);
ZPN_AT(zpn_leb_range_req, span.last, 6);
ZPN_AT(zpn_leb_range_req, erase_count, 8);
ZPN_AT(zpn_leb_range_req, usable, 12);

// GET_LEB_COUNTERS: per LEB after the header, the channel's eight counters in their stored order.
struct zpn_leb_counters {
    uint32_t counter[8];
};
ZPN_SIZE(zpn_leb_counters, 32);

struct zpn_leb_map_entry {
    uint32_t channel;
    uint32_t leb;            // low 16 bits
    uint32_t retired;        // out: the map record's retired byte
    uint32_t short_or_retired;  // out: bit 0 of the LEB's erase-block flags
    uint8_t seed_masks[64];  // out: map record bytes 4-67
    uint8_t spans[32];       // out: map record bytes 68-99
};
ZPN_SIZE(zpn_leb_map_entry, 112);
ZPN_AT(zpn_leb_map_entry, seed_masks, 16);
ZPN_AT(zpn_leb_map_entry, spans, 80);

// SET_LEB_MAP reads the user part of the LEB map image from the argument.
#define ZPN_LEBMAP_IMAGE_SIZE 32768u
struct zpn_lebmap_image {
    uint8_t bytes[ZPN_LEBMAP_IMAGE_SIZE];
};
ZPN_SIZE(zpn_lebmap_image, 32768);

#define ZPN_RESERVE_BLOCK_INFO 0x1u  // flags: block_info is valid
struct zpn_reserve_info {
    zpn_u64 reserve;
    uint16_t flags;
    uint8_t block_info;
    uint8_t zero[5];
};
ZPN_SIZE(zpn_reserve_info, 16);
ZPN_AT(zpn_reserve_info, block_info, 10);

// Out-of-range LEBs read back 0xFF in every output byte.
struct zpn_leb_phys {
    uint16_t leb;
    uint16_t page;
    uint32_t bank_span;
    uint32_t phys_page;
    uint32_t bank_size;
    uint32_t bank_data_pages[2];  // selectors 0 and 1
    uint32_t bank_figure[2];
};
ZPN_SIZE(zpn_leb_phys, 32);
ZPN_AT(zpn_leb_phys, bank_data_pages, 16);
ZPN_AT(zpn_leb_phys, bank_figure, 24);

struct zpn_leb_pages {
    uint16_t leb;
    uint16_t eb_pages;          // out
    uint32_t usable_pages;      // out
    uint32_t populated_pages;   // out
    uint8_t caller[4];
};
ZPN_SIZE(zpn_leb_pages, 16);

// Both outputs are 0xFFFFFFFF for a LEB or offset out of range.
struct zpn_addr_advance {
    uint32_t count;
    uint8_t caller[4];
    zpn_log_addr addr;
    uint32_t advanced;     // out
    uint32_t group_index;  // out
};
ZPN_SIZE(zpn_addr_advance, 24);
ZPN_AT(zpn_addr_advance, addr, 8);
ZPN_AT(zpn_addr_advance, group_index, 20);

// Control: bits 0-7 the mode (1-3), bits 16-18 the conversions between the slots.
#define ZPN_DECODE_MODE(control) ((control) & 0xFFu)
#define ZPN_DECODE_BIT_A 0x10000u
#define ZPN_DECODE_BIT_B 0x20000u
#define ZPN_DECODE_BIT_C 0x40000u
struct zpn_addr_decode {
    uint32_t control;
    uint8_t caller[4];
    zpn_u64 a;
    zpn_u64 b;
    zpn_u64 c;
};
ZPN_SIZE(zpn_addr_decode, 32);
ZPN_AT(zpn_addr_decode, a, 8);
ZPN_AT(zpn_addr_decode, c, 24);

struct zpn_scramble_seed_req {
    uint16_t leb;
    uint16_t seed;
};
ZPN_SIZE(zpn_scramble_seed_req, 4);

// ---- Media event log ----

// QUERY_MEL: the caller's buffer starts with its size. The reply overwrites it with a
// zpn_mel_header and the entity stream; a buffer too small gets only the size word, rewritten with
// the size needed plus ZPN_MEL_HEADROOM.
#define ZPN_MEL_HEADER_SIZE 165u
#define ZPN_MEL_HEADROOM 4096u
#define ZPN_MEL_VERSION 3u
struct zpn_mel_buffer {
    uint32_t size;
    uint8_t rest[4];
};
ZPN_SIZE(zpn_mel_buffer, 8);

// The reply's header. Its last two words are unaligned, hence packed.
struct __attribute__((packed)) zpn_mel_header {
    uint32_t total;  // 165 plus the stream's length
    uint32_t total_pads;
    uint32_t planes;
    uint32_t banks;
    uint32_t leb_count;
    uint32_t version;  // ZPN_MEL_VERSION
    uint32_t day_stamp;
    char serial[129];
    uint32_t primary_eb;  // 0xFFFF when none
    uint32_t shadow_eb;
};
ZPN_SIZE(zpn_mel_header, ZPN_MEL_HEADER_SIZE);
ZPN_AT(zpn_mel_header, serial, 28);
ZPN_AT(zpn_mel_header, primary_eb, 157);
ZPN_AT(zpn_mel_header, shadow_eb, 161);

#define ZPN_MEL_ECC_CORRECTION 1u
#define ZPN_MEL_ERASE_FAILURE 2u
#define ZPN_MEL_PROGRAM_FAILURE 3u
#define ZPN_MEL_INIT_FAILURE 4u
#define ZPN_MEL_USER_FAILURE 5u
#define ZPN_MEL_FPGA_UPSET 6u
struct zpn_mel_event {
    uint32_t leb;   // 0 for the initialisation failure and the FPGA upset
    uint32_t kind;  // ZPN_MEL_*
    // The kind's data; every view spans the whole area, so no byte of it is left to the compiler.
    union {
        uint8_t raw[960];
        struct {
            uint8_t counts[480];  // per chip
            uint8_t unused[480];
        } ecc;
        struct {
            uint8_t mask[60];
            uint8_t unused[900];
        } failure;  // erase and program failures
        struct {
            uint32_t words[3];
            uint8_t unused[948];
        } init;
        uint16_t user[480];
        struct {
            uint32_t words[5];
            uint8_t unused[940];
        } fpga;
    } data;
    uint8_t origin[24];  // the caller's, or two words -1 and 16 zero bytes
    char user_text1[8];  // user failure only
    char user_text2[8];
    uint8_t flag;
    uint8_t zero[7];
};
ZPN_SIZE(zpn_mel_event, 1016);
ZPN_AT(zpn_mel_event, data, 8);
ZPN_AT(zpn_mel_event, origin, 968);
ZPN_AT(zpn_mel_event, user_text1, 992);
ZPN_AT(zpn_mel_event, user_text2, 1000);
ZPN_AT(zpn_mel_event, flag, 1008);

// ---- Format, attach, detach, block device ----

struct zpn_format_capacity_req {
    uint32_t sector_size;   // in/out: 0 asks for the default, which comes back
    uint32_t target;
    uint8_t eb_index_type;
    uint8_t pps_reserve;    // non-zero asks for a parameter-store reserve
    uint8_t zero0[6];
    zpn_u64 reserve_bytes;  // in/out
    zpn_u64 max_bytes;      // out: over-format limit
    zpn_u64 addressable_bytes;  // out: sector size << 48
    zpn_u64 factory_bytes;  // out
    uint8_t overformat_refused;  // out: 0
    uint8_t caller;
    uint8_t zero1[6];
};
ZPN_SIZE(zpn_format_capacity_req, 56);
ZPN_AT(zpn_format_capacity_req, reserve_bytes, 16);
ZPN_AT(zpn_format_capacity_req, factory_bytes, 40);
ZPN_AT(zpn_format_capacity_req, overformat_refused, 48);

struct zpn_format_start_req {
    uint32_t sector_size;  // 0: the default
    uint32_t target;
    uint32_t pps_reserve_sectors;
    uint8_t caller0[4];
    zpn_u64 sectors;
    uint8_t uuid[16];
    uint8_t option;
    uint8_t eb_index_type;
    uint8_t force;
    uint8_t caller1[2];
    uint8_t size_mode;
    uint8_t ptrim;
    uint8_t atomic;
    uint8_t caller2[4];
    uint32_t format_id;  // out
};
ZPN_SIZE(zpn_format_start_req, 56);
ZPN_AT(zpn_format_start_req, sectors, 16);
ZPN_AT(zpn_format_start_req, uuid, 24);
ZPN_AT(zpn_format_start_req, option, 40);
ZPN_AT(zpn_format_start_req, size_mode, 45);
ZPN_AT(zpn_format_start_req, atomic, 47);
ZPN_AT(zpn_format_start_req, format_id, 52);

// FORMAT_CAPACITY and FORMAT_START share the code's size but not the layout.
union zpn_format_req {
    zpn_format_capacity_req capacity;
    zpn_format_start_req start;
};
ZPN_SIZE(zpn_format_req, 56);

#define ZPN_WRITE_MODE_NORMAL 0u
#define ZPN_WRITE_MODE_REDUCED 1u
#define ZPN_WRITE_MODE_READ_ONLY 2u
struct zpn_write_mode_req {
    uint32_t mode;  // ZPN_WRITE_MODE_*
    uint32_t reason;
    uint8_t unread[32];
};
ZPN_SIZE(zpn_write_mode_req, 40);

struct zpn_write_throttle {
    uint32_t mode;
    uint32_t reason;
    zpn_u64 power_episodes;
    zpn_u64 power_last;    // wall-clock seconds
    zpn_u64 thermal_episodes;
    zpn_u64 thermal_last;
};
ZPN_SIZE(zpn_write_throttle, 40);
ZPN_AT(zpn_write_throttle, thermal_last, 32);

struct zpn_trim_req {
    zpn_u64 first_sector;
    zpn_u64 sectors;
    uint8_t discard;
    uint8_t unread[7];
};
ZPN_SIZE(zpn_trim_req, 24);

// One vector of an atomic write; the record carries up to ZPN_ATOMIC_MAX_VECTORS from offset 8.
#define ZPN_ATOMIC_MAX_VECTORS 32u
struct zpn_atomic_vec {
    zpn_u64 buffer;
    uint32_t length;
    uint32_t flags;
    zpn_u64 first_block;
};
ZPN_SIZE(zpn_atomic_vec, 24);
struct zpn_atomic_write_req {
    uint32_t count;
    uint32_t result;  // out
    zpn_atomic_vec vectors[1];
};
ZPN_SIZE(zpn_atomic_write_req, 32);
ZPN_AT(zpn_atomic_write_req, vectors, 8);

struct zpn_groomer_info {
    uint8_t enabled;
    uint8_t zero[3];
    uint32_t state;
    zpn_u64 low_water;
    zpn_u64 high_water;
    uint32_t samples[3];  // 1, 10, 100
    uint32_t groomer_words[3];
};
ZPN_SIZE(zpn_groomer_info, 48);
ZPN_AT(zpn_groomer_info, samples, 24);
ZPN_AT(zpn_groomer_info, groomer_words, 36);

struct zpn_usage_stats {
    zpn_u64 phys_written;
    zpn_u64 logical_written;
    zpn_u64 phys_read;
    zpn_u64 logical_read;
    zpn_u64 write_ops;
    zpn_u64 read_ops;
    zpn_u64 erased_bytes;
    zpn_u64 copied_bytes;
    zpn_u64 mem_current;
    zpn_u64 mem_peak;
    uint32_t endurance_days;
    uint32_t attached_seconds;
};
ZPN_SIZE(zpn_usage_stats, 88);
ZPN_AT(zpn_usage_stats, mem_peak, 72);
ZPN_AT(zpn_usage_stats, attached_seconds, 84);

// ---- NV data, history, lifetime governor ----

// The NV data record's body, copied whole both ways; its layout is the NV data record's own.
#define ZPN_NVDATA_BODY_SIZE 16028u
struct zpn_nvdata_body {
    uint8_t bytes[ZPN_NVDATA_BODY_SIZE];
};
ZPN_SIZE(zpn_nvdata_body, 16028);

struct zpn_timestamps {
    zpn_u64 origin;
    zpn_u64 first_use;
};
ZPN_SIZE(zpn_timestamps, 16);

struct zpn_nvdata_flags {
    uint8_t meter_reset;
    uint8_t scan_skipped;
    uint8_t zero[6];
};
ZPN_SIZE(zpn_nvdata_flags, 8);

struct zpn_format_info {
    uint16_t version;
    uint8_t flags;
    uint8_t ptrim;
    uint32_t eb_index_type;  // 1 or 2
    uint8_t uuid[16];
    uint32_t sector_size;
    uint32_t zero0;
    zpn_u64 sectors;
    uint8_t atomic;
    uint8_t zero1[7];
};
ZPN_SIZE(zpn_format_info, 48);
ZPN_AT(zpn_format_info, eb_index_type, 4);
ZPN_AT(zpn_format_info, sector_size, 24);
ZPN_AT(zpn_format_info, sectors, 32);
ZPN_AT(zpn_format_info, atomic, 40);

// The data buffer of `length` bytes follows the record. Types 1-3 are the usage table's physical
// bytes read, physical bytes written and logical bytes written, 4 and 5 the temperature table's
// FPGA and board readings. The position words are a window of absolute seconds (start, end; 0
// open). A copy fills the buffer with 24-byte records (usage: time, counter; temperature: period
// start, period end, maximum and average bytes) and gives the start of the next page and the end
// in pos_out, the records copied in `entries`. With length 0 the summary of the type's table over
// the window comes back: the table's entry count in `length`, its first entry's start and last
// entry's end in pos_out, the window's entry count in `entries`.
#define ZPN_HISTORY_TYPES 5u
#define ZPN_HISTORY_RECORD_SIZE 24u
struct zpn_history_req {
    uint32_t type;    // 1-5
    uint32_t length;  // 0 asks for the summary
    zpn_u64 pos_in[2];
    zpn_u64 counter;  // out: the record's origin time, 0 when it cannot be read
    zpn_u64 pos_out[2];
    uint32_t entries; // out
    uint8_t caller[4];
};
ZPN_SIZE(zpn_history_req, 56);
ZPN_AT(zpn_history_req, counter, 24);
ZPN_AT(zpn_history_req, pos_out, 32);
ZPN_AT(zpn_history_req, entries, 48);

struct zpn_governor {
    uint8_t disabled;
    uint8_t caps[4];  // [1] disable allowed, [2] enable allowed, [3] target date configurable
    uint8_t zero[3];
    zpn_u64 target;
};
ZPN_SIZE(zpn_governor, 16);

struct zpn_governor_set {
    uint8_t enable;
    uint8_t unread[7];
    zpn_u64 target;
};
ZPN_SIZE(zpn_governor_set, 16);

struct zpn_ring_avg_report {
    uint32_t value;
    uint16_t level;
    uint8_t zero[2];
    zpn_u64 accumulator;
    zpn_u64 updates;
};
ZPN_SIZE(zpn_ring_avg_report, 24);
// The write-regulation averages in the order the record carries them, which is the order the
// driver keeps them in: the measured write throttle, then the lifetime, power and thermal
// contributions to it.
#define ZPN_WRITE_REG_TOTAL 0u
#define ZPN_WRITE_REG_LIFETIME 1u
#define ZPN_WRITE_REG_POWER 2u
#define ZPN_WRITE_REG_THERMAL 3u
#define ZPN_WRITE_REG_AVERAGES 4u
struct zpn_write_reg {
    zpn_ring_avg_report avg[ZPN_WRITE_REG_AVERAGES];
};
ZPN_SIZE(zpn_write_reg, 96);

// ---- Virtual storage units ----

#define ZPN_VSU_TYPE_1 1u
#define ZPN_VSU_TYPE_2 2u
// The type UUIDs stored on the media for the two types, bytes in stored order.
#define ZPN_VSU_TYPE_1_UUID {0x91, 0x7e, 0x7d, 0xbf, 0x06, 0x4b, 0x42, 0x22, 0xa2, 0x6e, 0xf5, 0x7e, 0x21, 0xd7, 0x5a, 0x11}
#define ZPN_VSU_TYPE_2_UUID {0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf, 0x80, 0x57, 0x50, 0x48, 0x05, 0x8b, 0xe0, 0xae}

struct zpn_vsu_id {
    uint32_t id;
    uint8_t unread[4];
};
ZPN_SIZE(zpn_vsu_id, 8);

struct zpn_vsu_usage {
    uint32_t id;
    uint8_t caller0[4];
    zpn_u64 sectors;  // out: physical sectors in use
    uint8_t caller1[8];
};
ZPN_SIZE(zpn_vsu_usage, 24);

#define ZPN_VSU_CURSOR_END (~(uint64_t)0)
struct zpn_vsu_iter {
    uint32_t restart;  // non-zero: from the first unit
    uint32_t id;       // out
    zpn_u64 cursor;    // in/out: the LBA after the unit found
};
ZPN_SIZE(zpn_vsu_iter, 16);

struct zpn_vsu_info {
    uint32_t id;
    uint32_t type;
    uint8_t uuid[16];
    zpn_u64 sectors;
    uint32_t sector_size;
    uint8_t caller[4];
    uint8_t zero[264];
    zpn_u64 min_reserved;
    zpn_u64 max_allowed;
    zpn_u64 base_lba;
};
ZPN_SIZE(zpn_vsu_info, 328);
ZPN_AT(zpn_vsu_info, sectors, 24);
ZPN_AT(zpn_vsu_info, zero, 40);
ZPN_AT(zpn_vsu_info, min_reserved, 304);
ZPN_AT(zpn_vsu_info, base_lba, 320);

struct zpn_vsu_create_req {
    uint8_t uuid[16];
    zpn_u64 sectors;
    zpn_u64 min_reserved;
    zpn_u64 max_allowed;
    uint32_t sector_size;
    uint32_t type;
    uint8_t flag;
    uint8_t zero[3];
    uint32_t id;  // out
};
ZPN_SIZE(zpn_vsu_create_req, 56);
ZPN_AT(zpn_vsu_create_req, sector_size, 40);
ZPN_AT(zpn_vsu_create_req, flag, 48);
ZPN_AT(zpn_vsu_create_req, id, 52);

struct zpn_vsu_extent {
    zpn_u64 first_lba;
    zpn_u64 blocks;
};
ZPN_SIZE(zpn_vsu_extent, 16);

// The header and `slots` extents; the whole buffer may not exceed ZPN_VSU_MAP_MAX_BYTES.
#define ZPN_VSU_MAP_HEADER_SIZE 32u
#define ZPN_VSU_MAP_MAX_BYTES 16384u
#define ZPN_VSU_ABSOLUTE 0xFFFFFFFFu  // vsu_id for LBAs of the whole store
struct zpn_vsu_map_req {
    zpn_u64 first_lba;
    zpn_u64 lbas;
    uint32_t slots;
    uint32_t filled;  // out
    uint32_t zero;    // out
    uint32_t vsu_id;
    zpn_vsu_extent extents[1];
};
ZPN_SIZE(zpn_vsu_map_req, 48);
ZPN_AT(zpn_vsu_map_req, slots, 16);
ZPN_AT(zpn_vsu_map_req, vsu_id, 28);
ZPN_AT(zpn_vsu_map_req, extents, ZPN_VSU_MAP_HEADER_SIZE);

// ---- Persistent parameter store ----

// The value bytes follow the header where a command moves a value.
struct zpn_pps_hdr {
    uint16_t key_class;
    uint16_t client_id;
    uint16_t unused;
    uint16_t index;
    uint32_t buffer_len;  // get: the caller's value buffer
    uint32_t value_len;   // set: the value's length; get: out
};
ZPN_SIZE(zpn_pps_hdr, 16);
ZPN_AT(zpn_pps_hdr, index, 6);
ZPN_AT(zpn_pps_hdr, value_len, 12);

struct zpn_pps_format_req {
    uint8_t unread0[8];
    uint32_t index_hint;  // bytes
    uint8_t unread1[4];
};
ZPN_SIZE(zpn_pps_format_req, 16);
ZPN_AT(zpn_pps_format_req, index_hint, 8);

#define ZPN_PPS_VERSION 0x100000u
struct zpn_pps_info {
    uint32_t version;  // ZPN_PPS_VERSION
    uint32_t size;
    uint32_t space;
    uint32_t zero0;
    uint32_t eighteen;
    uint32_t zero1;
};
ZPN_SIZE(zpn_pps_info, 24);
ZPN_AT(zpn_pps_info, eighteen, 16);

#define ZPN_PPS_CLIENT_READ 1u
#define ZPN_PPS_CLIENT_FIND 2u
#define ZPN_PPS_CLIENT_ALLOC 3u
#define ZPN_PPS_CLIENT_DELETE 4u
struct zpn_pps_client_op {
    uint16_t op;  // ZPN_PPS_CLIENT_*
    uint16_t client_id;
    uint8_t caller[4];
    uint8_t uuid[16];  // in for find and allocate; out, the value, for read
};
ZPN_SIZE(zpn_pps_client_op, 24);
ZPN_AT(zpn_pps_client_op, uuid, 8);

// The key-walk record of PPS_REGISTER_CLIENT and PPS_CLIENT_REQUEST.
struct zpn_pps_walk {
    uint32_t op;
    uint16_t start_class;   // request
    uint16_t start_client;  // request
    union {
        uint32_t class32;  // registration op 1: a 32-bit class
        struct {
            uint16_t key_class;  // registration op 2 in; out for both
            uint16_t client_id;
        } key;
    };
    uint16_t unused;
    uint16_t index;        // out
    uint32_t length;       // out
    uint32_t walk_word;    // in/out
    zpn_u64 walk_pos[2];   // in/out
};
ZPN_SIZE(zpn_pps_walk, 40);
ZPN_AT(zpn_pps_walk, key.client_id, 10);
ZPN_AT(zpn_pps_walk, index, 14);
ZPN_AT(zpn_pps_walk, walk_word, 20);
ZPN_AT(zpn_pps_walk, walk_pos, 24);
typedef zpn_pps_walk zpn_pps_client_reg;
typedef zpn_pps_walk zpn_pps_request;

// ---- Thermal, power, sensors, beacon, manufacturing record ----

struct zpn_thermal {
    uint16_t temp_raw;
    uint16_t temp_peak_raw;
    uint16_t vccint_avg_raw;
    uint16_t vccint_min_raw;
    uint16_t vccint_peak_raw;
    uint16_t vccaux_avg_raw;
    uint16_t vccaux_min_raw;
    uint16_t vccaux_peak_raw;
    uint8_t pm_present;
    uint8_t zero0;
    uint16_t bus_mv;
    uint32_t shunt_uv;
    uint32_t shunt_peak_uv[2];
    uint32_t power_mw;
    uint16_t bus_peak2_mv;
    uint16_t bus_peak1_mv;
    uint16_t peak_power_mw;
    uint16_t current_ma;
    uint32_t throttle_reason;
    uint32_t nand_setpoint;
    uint32_t nand_temp;
    uint32_t nand_throttle_start;
    uint32_t ctrl_setpoint;
    uint32_t ctrl_throttle_start;
    uint32_t zero1;
};
ZPN_SIZE(zpn_thermal, 72);
ZPN_AT(zpn_thermal, pm_present, 16);
ZPN_AT(zpn_thermal, bus_mv, 18);
ZPN_AT(zpn_thermal, power_mw, 32);
ZPN_AT(zpn_thermal, bus_peak2_mv, 36);
ZPN_AT(zpn_thermal, current_ma, 42);
ZPN_AT(zpn_thermal, throttle_reason, 44);
ZPN_AT(zpn_thermal, ctrl_throttle_start, 64);

// SETPOINT ids (bits 0-6); 0 selects the alarm events.
#define ZPN_SETPOINT_EVENTS 0u
#define ZPN_SETPOINT_TEMP 1u
#define ZPN_SETPOINT_VCCINT 2u
#define ZPN_SETPOINT_VCCAUX 4u
#define ZPN_SETPOINT_POWER 16u
// 25 bytes with an 8-byte word: packed, or both builds would pad it to 32.
struct __attribute__((packed)) zpn_setpoint_req {
    uint32_t id;
    uint32_t alert_mask;   // events: the alerts to simulate
    uint64_t events_zero;  // events: 0 to simulate
    uint32_t reading;      // out; events: 0 to simulate
    uint16_t low;          // out
    uint16_t high;         // in: a new setpoint; out: the high setpoint
    uint8_t read_only;
};
ZPN_SIZE(zpn_setpoint_req, 25);
ZPN_AT(zpn_setpoint_req, events_zero, 8);
ZPN_AT(zpn_setpoint_req, reading, 16);
ZPN_AT(zpn_setpoint_req, high, 22);
ZPN_AT(zpn_setpoint_req, read_only, 24);

// The device event record, which SETPOINT with id 0 and no alerts to simulate copies to the caller
// in place of the request.
struct __attribute__((packed)) zpn_device_event {
    uint32_t code;
    uint32_t bits;
    uint64_t time;  // wall clock
    uint32_t value;
    uint8_t zero[5];
};
ZPN_SIZE(zpn_device_event, 25);
ZPN_AT(zpn_device_event, value, 16);

#define ZPN_SENSOR_MAX 64u
struct zpn_sensor_entry {
    uint8_t node_kind;
    uint8_t sensor_id;
    uint8_t zero[2];
    uint32_t tenths_c;  // tenths of a degree Celsius
};
struct zpn_sensor_table {
    uint32_t count;
    uint8_t zero[4];
    zpn_sensor_entry entry[ZPN_SENSOR_MAX];
};
ZPN_SIZE(zpn_sensor_entry, 8);
ZPN_SIZE(zpn_sensor_table, 520);
ZPN_AT(zpn_sensor_table, entry, 8);

struct zpn_board_power {
    uint32_t zero0;
    uint32_t power_mw;
    uint8_t zero1[8];
};
ZPN_SIZE(zpn_board_power, 16);

#define ZPN_BEACON_OFF 0u
#define ZPN_BEACON_ON 1u
#define ZPN_BEACON_QUERY 2u
struct zpn_beacon_req {
    uint32_t request;  // ZPN_BEACON_*; a query's answer: 1 on, 0 off
    uint8_t caller[4];
};
ZPN_SIZE(zpn_beacon_req, 8);

#define ZPN_MID_READ 0u
#define ZPN_MID_CONFIG_SINGLE 1u
#define ZPN_MID_CONFIG_MULTIPLE 2u
struct zpn_mid_req {
    zpn_mid_location location;  // MID_ERASE: the record to erase
    uint32_t read_zero;         // 0 for an image read
    uint16_t configure;         // ZPN_MID_*
    uint16_t parameter;
    zpn_mid_image image;        // out for an image read
};
ZPN_SIZE(zpn_mid_req, 1056);
ZPN_AT(zpn_mid_req, configure, 20);
ZPN_AT(zpn_mid_req, image, 24);

// ---- Configuration registry and info tree ----

#define ZPN_CFG_KEY_SIZE 81u      // a key with its NUL; the enumeration packs N of these
#define ZPN_CFG_VALUE_SIZE 4224u
#define ZPN_CFG_LIST_MAX 256u
#define ZPN_CFG_TYPE_INT0 0u
#define ZPN_CFG_TYPE_INT 1u
#define ZPN_CFG_TYPE_TEXT 2u
#define ZPN_CFG_TYPE_LIST 3u
#define ZPN_CFG_LIST_TEXT 2u      // list_form: comma-separated decimal text
#define ZPN_CFG_LIST_STORED 3u    // list_form: the list as stored

struct zpn_cfg_enum_size {
    uint32_t count;
    uint32_t bytes;  // count * ZPN_CFG_KEY_SIZE
};
ZPN_SIZE(zpn_cfg_enum_size, 8);

// The packed keys follow from offset 8.
struct zpn_cfg_enum {
    uint32_t size;  // must equal the entry count * ZPN_CFG_KEY_SIZE
    uint8_t unread[4];
};
ZPN_SIZE(zpn_cfg_enum, 8);

struct zpn_cfg_list {
    uint32_t count;
    uint8_t zero[4];
    uint32_t values[ZPN_CFG_LIST_MAX];
};
ZPN_SIZE(zpn_cfg_list, 1032);

// Every view spans the whole area, so no byte of it is left to the compiler.
union zpn_cfg_value {
    struct {
        int32_t value;  // types 0 and 1
        uint8_t unused[ZPN_CFG_VALUE_SIZE - 4];
    } integer;
    char text[ZPN_CFG_VALUE_SIZE];
    struct {
        zpn_cfg_list list;
        uint8_t unused[ZPN_CFG_VALUE_SIZE - sizeof(zpn_cfg_list)];
    } list;
};
ZPN_SIZE(zpn_cfg_value, 4224);

struct zpn_cfg_get_req {
    char key[ZPN_CFG_KEY_SIZE];   // in
    char param[81];               // out, for an entry with a module parameter
    uint8_t caller[2];
    uint32_t read_only;
    zpn_cfg_value default_value;  // left as passed for lists
    uint32_t visible;
    uint32_t type;                // ZPN_CFG_TYPE_*
    char description[256];
    int32_t minimum;
    int32_t maximum;
    zpn_cfg_value value;
    zpn_u64 set_by;
};
ZPN_SIZE(zpn_cfg_get_req, 8896);
ZPN_AT(zpn_cfg_get_req, param, 81);
ZPN_AT(zpn_cfg_get_req, read_only, 164);
ZPN_AT(zpn_cfg_get_req, default_value, 168);
ZPN_AT(zpn_cfg_get_req, visible, 4392);
ZPN_AT(zpn_cfg_get_req, description, 4400);
ZPN_AT(zpn_cfg_get_req, minimum, 4656);
ZPN_AT(zpn_cfg_get_req, value, 4664);
ZPN_AT(zpn_cfg_get_req, set_by, 8888);

struct zpn_cfg_set_req {
    char key[ZPN_CFG_KEY_SIZE];
    uint8_t unread[3];
    uint32_t list_form;  // ZPN_CFG_LIST_*, lists only
    zpn_cfg_value value;
    zpn_u64 set_by;
};
ZPN_SIZE(zpn_cfg_set_req, 4320);
ZPN_AT(zpn_cfg_set_req, list_form, 84);
ZPN_AT(zpn_cfg_set_req, value, 88);
ZPN_AT(zpn_cfg_set_req, set_by, 4312);

#define ZPN_KEY_DIR 1u
#define ZPN_KEY_INT32 2u
#define ZPN_KEY_UINT32 3u
#define ZPN_KEY_UINT64 4u
#define ZPN_KEY_BLOB 5u
#define ZPN_KEY_TEXT 6u
#define ZPN_KEY_SEQUENCE 7u
#define ZPN_KEY_READ 0x100u
#define ZPN_KEY_WRITE 0x80u
#define ZPN_KEY_PATH_SIZE 256u
// The data area of `size` bytes follows the record.
struct zpn_key_req {
    char path[ZPN_KEY_PATH_SIZE];  // dotted; empty lists every path
    uint32_t size;                 // 0 asks for the node's metadata
    uint32_t type;                 // ZPN_KEY_* type
    uint32_t mode;                 // ZPN_KEY_READ, ZPN_KEY_WRITE
    uint32_t reserved;
    zpn_u64 value;                 // types 2-4; a 4-byte value in its first bytes
};
ZPN_SIZE(zpn_key_req, 280);
ZPN_AT(zpn_key_req, size, 256);
ZPN_AT(zpn_key_req, value, 272);

// ---- Low-level request pass-through ----

#define ZPN_LL_COUNTERS 480u
#define ZPN_LL_STATUS_SIZE 60u
// The data area of `length` bytes follows the record.
struct zpn_ll_req {
    uint8_t status[ZPN_LL_STATUS_SIZE];  // out when the request fails
    uint32_t channel;
    uint32_t type;         // 0 erase ... 9 masked page read
    uint32_t sync;         // 0-2; 3 the default
    uint32_t format;       // 1 raw ... 6 check-read
    uint32_t chip_mask;    // applied to each bank; 0xFFFFFFFF none
    uint32_t chip_mask2;   // unread
    zpn_log_addr addr;     // out too for "set append point"
    uint32_t flags;        // bit 0 check-read counters wanted
    uint32_t length;
    uint32_t packet_header;
    uint32_t packet_size;      // 0 takes the channel's (packet format), written back
    uint32_t packet_overhead;  // likewise
    zpn_u64 counter0;
    uint32_t counters_a[ZPN_LL_COUNTERS];
    uint32_t counters_b[ZPN_LL_COUNTERS];
};
ZPN_SIZE(zpn_ll_req, 3960);
ZPN_AT(zpn_ll_req, channel, 60);
ZPN_AT(zpn_ll_req, chip_mask2, 80);
ZPN_AT(zpn_ll_req, addr, 84);
ZPN_AT(zpn_ll_req, flags, 92);
ZPN_AT(zpn_ll_req, packet_overhead, 108);
ZPN_AT(zpn_ll_req, counter0, 112);
ZPN_AT(zpn_ll_req, counters_a, 120);
ZPN_AT(zpn_ll_req, counters_b, 2040);

// ---- Codes and their records -----------------------------------------------------------------------
// X(code, record) for every code that carries a record: a scalar where the record is one integer.
// The codes missing here carry none, or a handler reads nothing of it.
#define ZPN_FOR_EACH_RECORD(X) \
    X(NEXORA_IOCTL_DUMP_STATE,             uint32_t) \
    X(NEXORA_IOCTL_GROOM_LEB,              uint16_t) \
    X(NEXORA_IOCTL_MEL_FLUSH,              uint32_t) \
    X(NEXORA_IOCTL_SET_ECC_MODE,           uint32_t) \
    X(NEXORA_IOCTL_CHANNEL_CLAIM,          uint32_t) \
    X(NEXORA_IOCTL_CHANNEL_RELEASE,        uint32_t) \
    X(NEXORA_IOCTL_CHANNEL_SHUTDOWN,       uint32_t) \
    X(NEXORA_IOCTL_SENSOR_CONTROL,         uint32_t) \
    X(NEXORA_IOCTL_SET_SCRAMBLE_SEED,      zpn_scramble_seed_req) \
    X(NEXORA_IOCTL_ATTACH,                 uint32_t) \
    X(NEXORA_IOCTL_DETACH,                 uint32_t) \
    X(NEXORA_IOCTL_DETACH_CHECK,           uint32_t) \
    X(NEXORA_IOCTL_CFG_ENUMERATE,          zpn_cfg_enum) \
    X(NEXORA_IOCTL_SET_LEB_MAP,            zpn_lebmap_image) \
    X(NEXORA_IOCTL_VSU_DELETE,             zpn_vsu_id) \
    X(NEXORA_IOCTL_SET_CTRL_REGS,          zpn_ctrl_regs_set) \
    X(NEXORA_IOCTL_QUERY_RESERVE,          zpn_reserve_info) \
    X(NEXORA_IOCTL_SET_GOVERNOR,           zpn_governor_set) \
    X(NEXORA_IOCTL_SET_ERASE_COUNTS,       zpn_leb_range_req) \
    X(NEXORA_IOCTL_PPS_FORMAT,             zpn_pps_format_req) \
    X(NEXORA_IOCTL_PPS_SET_VALUE,          zpn_pps_hdr) \
    X(NEXORA_IOCTL_PPS_DELETE_VALUE,       zpn_pps_hdr) \
    X(NEXORA_IOCTL_TRIM,                   zpn_trim_req) \
    X(NEXORA_IOCTL_SET_WRITE_MODE,         zpn_write_mode_req) \
    X(NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY,    zpn_leb_map_entry) \
    X(NEXORA_IOCTL_MEL_APPLY_EVENT,        zpn_mel_event) \
    X(NEXORA_IOCTL_MID_IMAGE,              zpn_mid_req) \
    X(NEXORA_IOCTL_MID_ERASE,              zpn_mid_req) \
    X(NEXORA_IOCTL_CFG_SET,                zpn_cfg_set_req) \
    X(NEXORA_IOCTL_SET_NVDATA,             zpn_nvdata_body) \
    X(NEXORA_IOCTL_GROOM_APPEND_LEB,       uint16_t) \
    X(NEXORA_IOCTL_GET_APPEND_LEB,         uint16_t) \
    X(NEXORA_IOCTL_GET_CHANNEL_COUNT,      uint32_t) \
    X(NEXORA_IOCTL_GET_API_VERSION,        zpn_api_version) \
    X(NEXORA_IOCTL_CFG_ENUM_SIZE,          zpn_cfg_enum_size) \
    X(NEXORA_IOCTL_QUERY_NVDATA_FLAGS,     zpn_nvdata_flags) \
    X(NEXORA_IOCTL_QUERY_LEBMAP_LOCATION,  zpn_lebmap_location) \
    X(NEXORA_IOCTL_QUERY_NAND_ID,          zpn_nand_id) \
    X(NEXORA_IOCTL_QUERY_BAR,              zpn_bar_info) \
    X(NEXORA_IOCTL_QUERY_BOARD_POWER,      zpn_board_power) \
    X(NEXORA_IOCTL_QUERY_CTRL_REGS,        zpn_ctrl_regs) \
    X(NEXORA_IOCTL_QUERY_TIMESTAMPS,       zpn_timestamps) \
    X(NEXORA_IOCTL_QUERY_LEB_PAGES,        zpn_leb_pages) \
    X(NEXORA_IOCTL_QUERY_GOVERNOR,         zpn_governor) \
    X(NEXORA_IOCTL_GET_ERASE_COUNTS,       zpn_leb_range_req) \
    X(NEXORA_IOCTL_GET_LEB_COUNTERS,       zpn_leb_range_req) \
    X(NEXORA_IOCTL_QUERY_CTRL_STATUS,      zpn_ctrl_status) \
    X(NEXORA_IOCTL_PPS_GET_VALUE,          zpn_pps_hdr) \
    X(NEXORA_IOCTL_QUERY_PCI_ID,           zpn_pci_id) \
    X(NEXORA_IOCTL_QUERY_FW_VERSION,       zpn_fw_version) \
    X(NEXORA_IOCTL_QUERY_SMP_VERSION,      zpn_smp_version) \
    X(NEXORA_IOCTL_PPS_INFO,               zpn_pps_info) \
    X(NEXORA_IOCTL_VSU_USAGE,              zpn_vsu_usage) \
    X(NEXORA_IOCTL_QUERY_LEB_PHYS,         zpn_leb_phys) \
    X(NEXORA_IOCTL_ADDR_ADVANCE,           zpn_addr_advance) \
    X(NEXORA_IOCTL_ADDR_DECODE,            zpn_addr_decode) \
    X(NEXORA_IOCTL_QUERY_WRITE_THROTTLE,   zpn_write_throttle) \
    X(NEXORA_IOCTL_QUERY_PCIE_ERRORS,      zpn_pcie_errors) \
    X(NEXORA_IOCTL_QUERY_GROOMER,          zpn_groomer_info) \
    X(NEXORA_IOCTL_QUERY_TIMERS,           zpn_timers) \
    X(NEXORA_IOCTL_QUERY_HISTORY,          zpn_history_req) \
    X(NEXORA_IOCTL_QUERY_BANK_MAP,         zpn_bank_mask) \
    X(NEXORA_IOCTL_QUERY_THERMAL,          zpn_thermal) \
    X(NEXORA_IOCTL_QUERY_WRITE_REG,        zpn_write_reg) \
    X(NEXORA_IOCTL_QUERY_PCIE_LINK,        zpn_pcie_link) \
    X(NEXORA_IOCTL_QUERY_PRODUCT_DATA,     zpn_product_data) \
    X(NEXORA_IOCTL_GET_VERSION_STRING,     zpn_version_text) \
    X(NEXORA_IOCTL_GET_DRIVER_INFO,        zpn_driver_info) \
    X(NEXORA_IOCTL_GET_NVDATA,             zpn_nvdata_body) \
    X(NEXORA_IOCTL_QUERY_SCRAMBLE_SEED,    zpn_scramble_seed_req) \
    X(NEXORA_IOCTL_QUERY_MEL,              zpn_mel_buffer) \
    X(NEXORA_IOCTL_BEACON,                 zpn_beacon_req) \
    X(NEXORA_IOCTL_QUERY_LEBMAP_PRESENT,   zpn_lebmap_present) \
    X(NEXORA_IOCTL_LOCK,                   zpn_lock_req) \
    X(NEXORA_IOCTL_VSU_ERASE,              zpn_vsu_id) \
    X(NEXORA_IOCTL_COUNT_GOOD_LEBS,        zpn_leb_range_req) \
    X(NEXORA_IOCTL_VSU_ITERATE,            zpn_vsu_iter) \
    X(NEXORA_IOCTL_QUERY_LEDS,             zpn_led_status) \
    X(NEXORA_IOCTL_PPS_CLIENT,             zpn_pps_client_op) \
    X(NEXORA_IOCTL_SETPOINT,               zpn_setpoint_req) \
    X(NEXORA_IOCTL_ATOMIC_WRITE,           zpn_atomic_write_req) \
    X(NEXORA_IOCTL_QUERY_DEVICE_STATE,     zpn_device_state) \
    X(NEXORA_IOCTL_PCI_CONFIG_READ,        zpn_access_req) \
    X(NEXORA_IOCTL_PCI_CONFIG_WRITE,       zpn_access_req) \
    X(NEXORA_IOCTL_REG_READ,               zpn_access_req) \
    X(NEXORA_IOCTL_REG_WRITE,              zpn_access_req) \
    X(NEXORA_IOCTL_PPS_CLIENT_REQUEST,     zpn_pps_request) \
    X(NEXORA_IOCTL_PPS_REGISTER_CLIENT,    zpn_pps_client_reg) \
    X(NEXORA_IOCTL_QUERY_FORMAT_INFO,      zpn_format_info) \
    X(NEXORA_IOCTL_VSU_MAP_RANGE,          zpn_vsu_map_req) \
    X(NEXORA_IOCTL_FORMAT_CAPACITY,        zpn_format_req) \
    X(NEXORA_IOCTL_FORMAT_START,           zpn_format_req) \
    X(NEXORA_IOCTL_VSU_CREATE,             zpn_vsu_create_req) \
    X(NEXORA_IOCTL_SET_BANK_MASK,          zpn_bank_mask) \
    X(NEXORA_IOCTL_QUERY_LEB_LAYOUT,       zpn_leb_layout) \
    X(NEXORA_IOCTL_PROBE,                  zpn_probe_rec) \
    X(NEXORA_IOCTL_QUERY_USAGE_STATS,      zpn_usage_stats) \
    X(NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY, zpn_channel_geometry) \
    X(NEXORA_IOCTL_INFO_KEY,               zpn_key_req) \
    X(NEXORA_IOCTL_VSU_QUERY,              zpn_vsu_info) \
    X(NEXORA_IOCTL_QUERY_SENSORS,          zpn_sensor_table) \
    X(NEXORA_IOCTL_QUERY_DEVICE_INFO,      zpn_device_info) \
    X(NEXORA_IOCTL_LL_REQUEST,             zpn_ll_req) \
    X(NEXORA_IOCTL_CFG_GET,                zpn_cfg_get_req)

// A record is as large as the code's size field says, unless the handler moves a different fixed
// amount (then the record is that large): a caller may size its buffer from the record type.
constexpr bool zpn_record_size_matches(uint32_t code, size_t size) {
    size_t i = zpn_code_index(code);
    if (i == ZPN_CODE_COUNT || zpn_codes[i].answer != ZPN_HANDLED) return false;
    if (size == ZPN_IOC_SIZE(code)) return true;
    uint32_t moved = zpn_codes[i].bytes_in > zpn_codes[i].bytes_out ? zpn_codes[i].bytes_in : zpn_codes[i].bytes_out;
    return size == moved;
}
#define ZPN_RECORD_CHECK_(code, type) \
    static_assert(zpn_record_size_matches(code, sizeof(type)), #type " does not fit " #code);
ZPN_FOR_EACH_RECORD(ZPN_RECORD_CHECK_)
#undef ZPN_RECORD_CHECK_

#undef ZPN_AT
#undef ZPN_SIZE
