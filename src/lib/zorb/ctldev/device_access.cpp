// Opening and closing control devices and channels, and the checks of the driver behind them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "ctldev/host_paths.h"
#include "ctldev/transport.h"
#include "ctldev/uzpn.h"

namespace {

// The index is cut to 16 bits before it is printed, so 65536 names dev/zpn0 again.
std::string device_path(unsigned index) {
    return zorb::host_path("dev/zpn" + std::to_string(static_cast<uint16_t>(index)));
}

void set_error_number(int *error_number, int value) {
    if (error_number != nullptr) *error_number = value;
}

// The size must be at least 1: size - 1 bounds the copy and keeps the last byte for the
// terminator.
void copy_version_text(char *target, size_t size, const char *source) {
    // The driver's text is taken as far as its field reaches, whether or not it ends there.
    const size_t n = strnlen(source, size - 1);
    std::memcpy(target, source, n);
    target[n] = '\0';
}

// The build number takes no part, so a driver that differs only there still matches.
bool release_matches(const zpn_driver_info &info) {
    return info.version_major == uzpn_release_major && info.version_minor == uzpn_release_minor &&
           info.version_micro == uzpn_release_micro;
}

}  // namespace

// Asks two questions in order: the interface version, then the release. A different interface ends
// the check before the driver's info is requested, so info is then left untouched. The reason for
// a false result goes to error_number when the caller gave one.
bool uzpn_check_interface(int fd, int *error_number, zpn_driver_info *info) {
    // Cleared so that the value read after a failure belongs to this command; a failure that
    // leaves it at 0 does not end the check, which goes on to the release.
    errno = 0;
    zpn_api_version version{};
    if (zorb::control_ioctl(fd, NEXORA_IOCTL_GET_API_VERSION, &version) < 0) {
        const int failure = errno;
        set_error_number(error_number, failure);
        if (failure != 0) return false;
    } else if (version.major != ZPN_API_MAJOR || version.minor != ZPN_API_MINOR) {
        errno = uzpn_errno_interface_mismatch;
        set_error_number(error_number, uzpn_errno_interface_mismatch);
        return false;
    } else {
        set_error_number(error_number, 0);
    }

    zpn_driver_info own{};
    // The caller's record is filled before the release is compared, which is how
    // uzpn_driver_info_by_path can report the numbers of a driver of another release.
    zpn_driver_info *answer = info != nullptr ? info : &own;
    std::memset(answer, 0, sizeof *answer);
    errno = 0;
    const int rc = zorb::control_ioctl(fd, NEXORA_IOCTL_GET_DRIVER_INFO, answer);
    set_error_number(error_number, errno);
    if (rc < 0) return false;
    // The text comes from the driver, so its end is set here rather than relied on.
    answer->version_text[sizeof answer->version_text - 1] = '\0';
    if (!release_matches(*answer)) {
        errno = uzpn_errno_release_mismatch;
        set_error_number(error_number, uzpn_errno_release_mismatch);
        return false;
    }
    return true;
}

// Passes the result through unchanged and touches errno only for a failure with ENOTTY. Other
// outcomes return at once, so the extra version queries are made only when the command was not
// known.
int uzpn_check_result(int fd, int result) {
    if (result >= 0 || errno != ENOTTY) return result;
    int found = 0;
    uzpn_check_interface(fd, &found, nullptr);
    // Only another interface (or release) replaces the command's own answer: a driver known to
    // be ours that lacks the command still says ENOTTY.
    errno = found == uzpn_errno_interface_mismatch || found == uzpn_errno_release_mismatch ? found : ENOTTY;
    return result;
}

uzpn_device *uzpn_open_path(const char *path, int *error_number) {
    if (path == nullptr) {
        set_error_number(error_number, EINVAL);
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        set_error_number(error_number, errno);
        return nullptr;
    }
    auto *device = new (std::nothrow) uzpn_device{0, fd};
    if (device == nullptr) {
        ::close(fd);
        set_error_number(error_number, ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    // Carries the reason past the close and the delete, either of which may change errno.
    int check = 0;
    if (!uzpn_check_interface(fd, &check, nullptr)) {
        ::close(fd);
        delete device;
        set_error_number(error_number, check);
        errno = check;
        return nullptr;
    }
    set_error_number(error_number, 0);
    return device;
}

uzpn_device *uzpn_open_named(const char *path) { return uzpn_open_path(path, nullptr); }

uzpn_device *uzpn_open_index(unsigned index, int *error_number) {
    return uzpn_open_path(device_path(index).c_str(), error_number);
}

uzpn_device *uzpn_open_index_err(unsigned index) {
    int error_number = 0;
    uzpn_device *device = uzpn_open_index(index, &error_number);
    if (device == nullptr) errno = error_number;
    return device;
}

// Refuses with EBUSY while channels are open, because each uzpn_channel keeps a pointer to this
// record. After a return of 0 the record is freed and must not be used again.
int uzpn_close(uzpn_device *device, int *error_number) {
    if (device == nullptr || device->use_count > 0) {
        const int why = device == nullptr ? EINVAL : EBUSY;
        set_error_number(error_number, why);
        errno = why;
        return -1;
    }
    const int rc = ::close(device->descriptor);
    if (rc != 0) {
        set_error_number(error_number, errno);
        return rc;
    }
    delete device;
    set_error_number(error_number, 0);
    return 0;
}

int uzpn_release(uzpn_device *device) {
    int error_number = 0;
    const int rc = uzpn_close(device, &error_number);
    if (rc < 0) errno = error_number;
    return rc;
}

uzpn_channel *uzpn_channel_open(uzpn_device *device, uint32_t channel_index) {
    if (device == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *channel = new (std::nothrow) uzpn_channel{};
    if (channel == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    channel->device = device;
    channel->index = channel_index;
    // Holds the device open for the channel: uzpn_close refuses while the count is above 0. The
    // failure path below must give the count back, or the device could not be closed any more.
    device->use_count++;
    zpn_channel_geometry request{};
    if (uzpn_query_channel_geometry(device->descriptor, channel_index, &request) < 0) {
        const int why = errno;
        device->use_count--;
        delete channel;
        errno = why;
        return nullptr;
    }
    channel->geometry = request.geometry;
    return channel;
}

// Gives back the count that uzpn_channel_open took and leaves the device open. The device record
// must still exist here, so channels are closed before their device.
int uzpn_channel_close(uzpn_channel *channel) {
    if (channel == nullptr) {
        errno = EINVAL;
        return -1;
    }
    channel->device->use_count--;
    delete channel;
    return 0;
}

// The first device that opens settles the answer: if zpn0 does not open and zpn1 does, zpn1's
// driver decides and later ones are not asked. A device that exists but cannot be opened, for lack
// of permission for example, counts as missing. When none opens, the error number stays 0.
uzpn_driver_state uzpn_driver_presence(int *error_number) {
    set_error_number(error_number, 0);
    for (unsigned index = 0; index <= uzpn_max_device_index; ++index) {
        const int fd = ::open(device_path(index).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        // A device that opens shows a loaded driver; whether it is one this library can speak to
        // is the check's answer, which decides between a match and a mismatch but never makes the
        // driver absent.
        int check = 0;
        const bool matched = uzpn_check_interface(fd, &check, nullptr);
        ::close(fd);
        set_error_number(error_number, matched ? 0 : check);
        return matched ? uzpn_driver_matched : uzpn_driver_mismatched;
    }
    return uzpn_driver_absent;
}

// Scans the devices anew at each call, and a mismatched driver counts as loaded too.
bool uzpn_driver_loaded() { return uzpn_driver_presence(nullptr) != uzpn_driver_absent; }

// Gives 0 when the device reports the expected kind, 1 when it reports another, and 2 when there
// is no answer to compare: a kind other than 2 or 3, no path, a failed open or a failed command.
int uzpn_probe_device(const char *path, uint32_t expected_kind) {
    if (expected_kind != 2 && expected_kind != 3) {
        errno = EINVAL;
        return 2;
    }
    if (path == nullptr) return 2;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    zpn_probe_rec record{};
    const int rc = zorb::control_ioctl(fd, NEXORA_IOCTL_PROBE, &record);
    const int why = errno;
    ::close(fd);
    errno = why;
    if (rc < 0) return 2;
    return record.kind == expected_kind ? 0 : 1;
}

int uzpn_driver_info_by_path(const char *path, uzpn_driver_version_info *info) {
    // Filled before anything can fail, so that the caller has a printable text even when 3 or 5
    // comes back.
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
        copy_version_text(info->version_text, sizeof info->version_text, uzpn_no_version_text);
    }
    if (path == nullptr) return 5;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 5;
    zpn_driver_info answer{};
    int check = 0;
    const bool matched = uzpn_check_interface(fd, &check, &answer);
    ::close(fd);
    // A driver of another release gives 1 and its numbers are still reported below. Any other
    // failed check gives 3, and the info keeps the zeros and the placeholder text set above.
    const int result = matched ? 0 : check == uzpn_errno_release_mismatch ? 1 : 3;
    if (result == 3) {
        errno = check;
        return result;
    }
    if (info != nullptr) {
        info->matched = result == 0;
        info->release_matched = result == 0;
        info->numbers_valid = 1;
        info->version_major = answer.version_major;
        info->version_minor = answer.version_minor;
        info->version_micro = answer.version_micro;
        info->version_build = answer.version_build;
        info->api_major = answer.api_major;
        info->api_minor = answer.api_minor;
        std::memcpy(info->reserved, answer.zero0, sizeof info->reserved);
        copy_version_text(info->version_text, sizeof info->version_text, answer.version_text);
    }
    return result;
}

int uzpn_driver_info_by_index(unsigned index, uzpn_driver_version_info *info) {
    return uzpn_driver_info_by_path(device_path(index).c_str(), info);
}
