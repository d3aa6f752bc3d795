// The host's file tree as user processes see it: dev/ (character devices, host/chrdev.h),
// proc/ (host/procfs.h) and sys/ under a root directory, each served as a FUSE mount by threads
// of the host. Registrations are kept whether or not the tree is mounted: a mount shows what is
// registered at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace hostctl {

// Mounts root/dev, root/proc and root/sys (creating the directories), after clearing what a
// killed host left mounted there. Refuses a root where one of them is mounted by anything but a
// FUSE file system (a real /proc, say). Returns false with a message in *error.
bool fs_start(const std::string &root, std::string *error);
// Releases every open device file, unmounts and stops the service's threads. Does nothing when
// the tree is not mounted.
void fs_stop();
bool fs_running();

// A host file at `path` under the root ("sys/bus/pci/devices/0000:01:00.0/config"); the missing
// directories on the way are created. `read` produces the whole content of a reading, `write`
// takes the bytes of one write at an offset and returns the number taken; each returns a negative
// errno value on failure. Either may be empty: the file then does not open for that access.
// `mode` holds the permission bits, as for host_proc_create. The path must lie under dev/, proc/
// or sys/, with no empty, "." or ".." component. Returns false with a message in *error.
using fs_read_fn = std::function<int(std::string *content)>;
using fs_write_fn = std::function<long(const char *bytes, size_t len, uint64_t offset)>;
bool fs_add_file(const std::string &path, uint32_t mode, fs_read_fn read, fs_write_fn write, std::string *error);

// Removes the file or directory at `path` and everything below it, waiting as host_proc_remove
// does. Returns false when there is nothing at `path`, for a top directory, and for what holds a
// character device (those leave through host_misc_deregister).
bool fs_remove(const std::string &path);

// A rewrite of what a character device's successful ioctl hands back to its caller: called with
// the command and the record as the caller will receive it (`size` bytes), after the device's
// handler ran. It stands for a driver whose answers differ from the loaded one's (a test setting
// of hostsim), so the module itself runs unchanged. Set before fs_start; an empty one removes it.
using ioctl_reply_fn = std::function<void(uint32_t cmd, unsigned char *record, size_t size)>;
void fs_set_ioctl_reply(ioctl_reply_fn rewrite);

}  // namespace hostctl
