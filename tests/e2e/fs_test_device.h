// The commands and records of fs_server's test devices (dev/zpn0, dev/zpn1), shared by the server
// and the file-service tests.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace fstest {

struct fixed_rec {
    uint32_t a;
    uint32_t b;
    uint64_t sum;    // out: a + b
    uint32_t minor;  // out: the minor number the handler saw
    uint32_t pad;
};
static_assert(sizeof(fixed_rec) == 24);

// Followed in the caller's memory by `len` bytes, which the handler reads, sums and writes back
// reversed.
struct trail_rec {
    uint32_t len;
    uint32_t checksum;  // out: the sum of the trailing bytes
};
static_assert(sizeof(trail_rec) == 8);

// Counters over both devices.
struct status_rec {
    uint32_t opens;
    uint32_t releases;
    uint32_t blocked;     // BLOCK handlers sleeping now
    uint32_t poll_waits;  // polls that named the device's wait queue
};
static_assert(sizeof(status_rec) == 16);

// What dev/blk0 has seen.
struct blk_rec {
    uint32_t max_reads;  // reads running at once, at most
    uint32_t pad;
};
static_assert(sizeof(blk_rec) == 8);

constexpr unsigned kFixed = _IOWR('t', 1, fixed_rec);
constexpr unsigned kTrail = _IOWR('t', 2, trail_rec);
constexpr unsigned kPeek = _IO('t', 3);       // arg: address of a u64, incremented in place
constexpr unsigned kEcho = _IO('t', 4);       // returns arg, as a signed long, as the result
constexpr unsigned kRaise = _IO('t', 5);      // sets the device's event and wakes its poll queue
constexpr unsigned kClear = _IO('t', 6);      // clears the event
constexpr unsigned kBlock = _IO('t', 7);      // sleeps until kUnblock (at most 30 s of host time)
constexpr unsigned kUnblock = _IO('t', 8);    // ends every kBlock sleeping on the device
constexpr unsigned kStatus = _IOR('t', 9, status_rec);
constexpr unsigned kWriteBack = _IOW('t', 10, fixed_rec);  // as kFixed, on a command the kernel does not copy back
constexpr unsigned kBlkStatus = _IOR('t', 11, blk_rec);

// dev/blk0: a device of plain reads of kBlockDevBytes. A read answers kBlockFill bytes once
// kReadDepth reads have been in the device at once, or after 2 s: a depth that the
// kernel does not let through shows as a lower max_reads.
constexpr const char *kBlockDev = "dev/blk0";
constexpr uint64_t kBlockDevBytes = 1 << 20;
constexpr unsigned kReadDepth = 32;
constexpr unsigned char kBlockFill = 0xA5;

constexpr uint32_t kMaxTrail = 65536;

constexpr const char *kValueFile = "proc/fstest/value";      // "value N\n"; a write sets N
constexpr const char *kControlFile = "proc/fstest/control";  // write-only: "remove zpn1", "add zpn1"
constexpr const char *kConfigFile = "sys/bus/pci/devices/0000:00:01.0/config";  // 64 bytes
constexpr unsigned kConfigSize = 64;

}  // namespace fstest
