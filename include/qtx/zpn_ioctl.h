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
#define ZPN_TAIL_MEL_STREAM 8u     // written: the event-log header and entity stream, as large as the
                                   // caller's size word allows
#define ZPN_TAIL_LL_DATA 9u        // read or written: the request's data area after the record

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
    X(NEXORA_IOCTL_QUERY_HISTORY,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x38,    56, 0,                                       56,   56, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_BANK_MAP,         ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x68,    60, 0,                                        0,   60, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_THERMAL,          ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x19,    72, ZPN_PASS_MINIMAL,                         0,   72, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_WRITE_REG,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x86,    96, 0,                                        0,   96, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_PCIE_LINK,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x61,   104, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,         104,  104, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_PRODUCT_DATA,     ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x3F,   128, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,  128, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_VERSION_STRING,     ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x16,  1024, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0,   35, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_DRIVER_INFO,        ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x32,  1064, ZPN_PASS_LOCK|ZPN_PASS_MINIMAL,           0, 1064, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_GET_NVDATA,             ZPN_DIR_R,  NEXORA_IOCTL_TYPE, 0x98, 16028, 0,                                        0, 16028, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_SCRAMBLE_SEED,    ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x91,     4, 0,                                        4,    4, ZPN_TAIL_NONE,          ZPN_HANDLED,   0) \
    X(NEXORA_IOCTL_QUERY_MEL,              ZPN_DIR_RW, NEXORA_IOCTL_TYPE, 0x0E,     8, 0,                                        4,  165, ZPN_TAIL_MEL_STREAM,    ZPN_HANDLED,   0) \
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

// The entry of the exact code, or null for a code the protocol does not know.
constexpr const zpn_code_info *zpn_code_find(uint32_t code) {
    size_t lo = 0, hi = ZPN_CODE_COUNT;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (zpn_codes[mid].code == code) return &zpn_codes[mid];
        if (zpn_codes[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}
