// What the wrapper files share: the common form of a command and the address forms.
#pragma once

#include <stdint.h>

#include "ctldev/uzpn.h"

namespace uzpn_detail {

// errno := 0, the command, the interface re-check; the command's result.
int issue(int fd, unsigned long code, void *record);

// The channel's device descriptor, or -1 with errno EINVAL for a missing channel.
int channel_fd(const uzpn_channel *channel);

// A log address from an offset and a word holding the LEB (low 16 bits) and the tag (high 16).
inline uint64_t log_address(uint32_t offset, uint32_t leb_and_tag) {
    return static_cast<uint64_t>(offset) | (static_cast<uint64_t>(leb_and_tag & 0xFFFFu) << 32) |
           (static_cast<uint64_t>(leb_and_tag >> 16) << 48);
}

inline zpn_log_addr log_addr_record(uint32_t offset, uint32_t leb_and_tag) {
    zpn_log_addr a{};
    a.offset = offset;
    a.leb = static_cast<uint16_t>(leb_and_tag);
    a.tag = static_cast<uint16_t>(leb_and_tag >> 16);
    return a;
}

}  // namespace uzpn_detail
