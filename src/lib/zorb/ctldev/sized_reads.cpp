// The commands whose answer says how large a buffer must be: the media event log, the per-LEB
// counts and the history records. A size the driver names sizes an allocation only after it is
// checked against what the protocol allows.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctldev/uzpn.h"
#include "ctldev/wrapper_common.h"

using uzpn_detail::issue;

namespace {

// No window of a history table holds more records than this: the tables live in the NV data
// record, far smaller than this many records.
constexpr uint32_t kHistoryMaxRecords = 0x10000u;

}  // namespace

// Offers a buffer whose first word holds its size; a refusal that leaves a larger number in that
// word sets the size of the next pass. The size must grow each time and may not exceed
// uzpn_mel_max_bytes, so the loop ends. Failure returns null with errno set.
void *uzpn_mel_get_log(int fd, size_t *size_out) {
    if (size_out != nullptr) *size_out = 0;
    uint32_t size = sizeof(zpn_mel_buffer);
    void *buffer = nullptr;
    for (;;) {
        // A failed realloc leaves the old block allocated, so the result goes into a separate
        // pointer and buffer can still be freed.
        void *grown = std::realloc(buffer, size);
        if (grown == nullptr) {
            std::fprintf(stderr, "Out of memory in %s.\n", "uzpn_mel_get_log");
            std::free(buffer);
            errno = ENOMEM;
            return nullptr;
        }
        buffer = grown;
        // A grown block keeps its old contents and has undefined bytes after them; clearing it
        // leaves just the size filled in.
        std::memset(buffer, 0, size);
        std::memcpy(buffer, &size, sizeof size);
        const int rc = issue(fd, NEXORA_IOCTL_QUERY_MEL, buffer);
        if (rc >= 0) {
            // A log that came back must be one: its header, and no more bytes than were offered.
            uint32_t total = 0;
            if (size >= ZPN_MEL_HEADER_SIZE) std::memcpy(&total, buffer, sizeof total);
            if (total < ZPN_MEL_HEADER_SIZE || total > size) {
                std::fprintf(stderr, "unexpected NEXORA_IOCTL_QUERY_MEL result %d (%d).\n", rc, errno);
                std::free(buffer);
                errno = EPROTO;
                return nullptr;
            }
            if (size_out != nullptr) *size_out = total;
            return buffer;
        }
        const int why = errno;
        uint32_t needed = 0;
        std::memcpy(&needed, buffer, sizeof needed);
        // A first word no larger than the offer does not ask for more room, so another pass would
        // gain nothing. With 4096 offered, 9000 leads to a new pass, 4096 ends with the command's
        // own errno, and anything above 67108864 ends with EPROTO.
        if (needed <= size || needed > uzpn_mel_max_bytes) {
            std::fprintf(stderr, "unexpected NEXORA_IOCTL_QUERY_MEL result %d (%d).\n", rc, why);
            std::free(buffer);
            errno = needed > uzpn_mel_max_bytes ? EPROTO : why;
            return nullptr;
        }
        size = needed;
    }
}

namespace {

// A range command's header and `width` words per LEB after it: the LEB count first, then the
// entries. Returns the entries copied to *out (a buffer of count * width words), or -1.
int64_t read_per_leb(int fd, unsigned long code, uint32_t channel_index, uint32_t width, uint32_t **out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    // Capacity 0 asks only for the count; the second request below carries room for that many
    // entries.
    zpn_leb_range_req probe{};
    probe.channel = channel_index;
    probe.capacity = 0;
    if (issue(fd, code, &probe) < 0) return -1;
    const uint32_t count = probe.leb_count;
    if (count > uzpn_max_lebs) {
        errno = EPROTO;
        return -1;
    }
    const size_t entry_bytes = static_cast<size_t>(width) * sizeof(uint32_t);
    auto *request = static_cast<uint8_t *>(std::calloc(1, sizeof(zpn_leb_range_req) + count * entry_bytes));
    // calloc may return null for a size of zero, which would look like lack of memory; asking for
    // at least one entry gives an empty channel a valid pointer and a result of 0.
    auto *entries = static_cast<uint32_t *>(std::calloc(count ? count : 1, entry_bytes));
    if (request == nullptr || entries == nullptr) {
        std::free(request);
        std::free(entries);
        errno = ENOMEM;
        return -1;
    }
    zpn_leb_range_req header{};
    header.channel = channel_index;
    header.capacity = count;
    std::memcpy(request, &header, sizeof header);
    if (issue(fd, code, request) < 0) {
        const int why = errno;
        std::free(request);
        std::free(entries);
        errno = why;
        return -1;
    }
    std::memcpy(&header, request, sizeof header);
    // The driver fills no more than the buffer holds; a channel that shrank between the two asks
    // fills fewer.
    const uint32_t filled = header.leb_count < count ? header.leb_count : count;
    std::memcpy(entries, request + sizeof header, filled * entry_bytes);
    std::free(request);
    *out = entries;
    return filled;
}

}  // namespace

int64_t uzpn_read_erase_counts(int fd, uint32_t channel_index, uint32_t **out) {
    return read_per_leb(fd, NEXORA_IOCTL_GET_ERASE_COUNTS, channel_index, 1, out);
}

int64_t uzpn_read_leb_counters(int fd, uint32_t channel_index, zpn_leb_counters **out) {
    uint32_t *words = nullptr;
    // The record size in words becomes the width, so one LEB's counters are copied as a unit. On
    // failure words is still null and the result is -1.
    const int64_t n = read_per_leb(fd, NEXORA_IOCTL_GET_LEB_COUNTERS, channel_index,
                                   sizeof(zpn_leb_counters) / sizeof(uint32_t), &words);
    if (out != nullptr) *out = reinterpret_cast<zpn_leb_counters *>(words);
    return n;
}

int64_t uzpn_read_history(int fd, uint32_t type, uint64_t start, uint64_t end, uint8_t **out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    // Length 0 offers no room for records, and only the entry count is used from the answer. The
    // second request repeats the type and window so that both describe the same records.
    zpn_history_req summary{};
    summary.type = type;
    summary.length = 0;
    summary.pos_in[0] = start;
    summary.pos_in[1] = end;
    if (issue(fd, NEXORA_IOCTL_QUERY_HISTORY, &summary) < 0) return -1;
    const uint32_t wanted = summary.entries;
    if (wanted > kHistoryMaxRecords) {
        errno = EPROTO;
        return -1;
    }
    const size_t bytes = static_cast<size_t>(wanted) * ZPN_HISTORY_RECORD_SIZE;
    auto *request = static_cast<uint8_t *>(std::calloc(1, sizeof(zpn_history_req) + bytes));
    auto *records = static_cast<uint8_t *>(std::calloc(1, bytes ? bytes : 1));
    if (request == nullptr || records == nullptr) {
        std::free(request);
        std::free(records);
        errno = ENOMEM;
        return -1;
    }
    zpn_history_req copy{};
    copy.type = type;
    copy.length = static_cast<uint32_t>(bytes);
    copy.pos_in[0] = start;
    copy.pos_in[1] = end;
    std::memcpy(request, &copy, sizeof copy);
    int rc = 0;
    // With nothing to fetch the second command is skipped; rc stays 0 and the caller gets a
    // one-byte block to free and a count of 0.
    if (bytes != 0) rc = issue(fd, NEXORA_IOCTL_QUERY_HISTORY, request);
    if (rc < 0) {
        const int why = errno;
        std::free(request);
        std::free(records);
        errno = why;
        return -1;
    }
    std::memcpy(&copy, request, sizeof copy);
    // The history can change between the two commands, so the smaller count wins: 12 wanted and 9
    // answered copies 9, 12 wanted and 15 answered copies 12, which is all the buffers hold.
    const uint32_t got = bytes == 0 ? 0 : copy.entries < wanted ? copy.entries : wanted;
    std::memcpy(records, request + sizeof copy, static_cast<size_t>(got) * ZPN_HISTORY_RECORD_SIZE);
    std::free(request);
    *out = records;
    return got;
}

// ---- Media event playback ----

namespace {

// The origin block of an event the caller gives none for: two words -1, then zeros.
void default_origin(uint8_t origin[24]) {
    std::memset(origin, 0, 24);
    std::memset(origin, 0xFF, 8);
}

// Without with_origin the origin block and flag keep the zeros from new_event. That differs from a
// null origin, where the first eight bytes become 0xFF.
int apply(int fd, zpn_mel_event *event, const uint8_t *origin, uint8_t flag, bool with_origin) {
    if (with_origin) {
        if (origin != nullptr)
            std::memcpy(event->origin, origin, sizeof event->origin);
        else
            default_origin(event->origin);
        event->flag = flag;
    }
    return issue(fd, NEXORA_IOCTL_MEL_APPLY_EVENT, event);
}

// The zeroing by calloc matters: a payload the caller omits, and the bytes after a short text, go
// out as zeros. The event belongs to the caller, who hands it to finish.
zpn_mel_event *new_event(uint32_t leb, uint32_t kind) {
    auto *event = static_cast<zpn_mel_event *>(std::calloc(1, sizeof(zpn_mel_event)));
    if (event == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    event->leb = leb;
    event->kind = kind;
    return event;
}

// The result of apply arrives as an argument, so the command has already run when errno is saved;
// free may change it, and callers read the failure's reason there.
int finish(zpn_mel_event *event, int rc) {
    const int why = errno;
    std::free(event);
    errno = why;
    return rc;
}

}  // namespace

// Shows the pattern of the functions that follow: new_event, copy the payload if one is given,
// apply, then finish, which frees the event on success and failure alike.
int uzpn_mel_apply_ecc_correction(int fd, uint32_t leb, const uint8_t counts[480], const uint8_t *origin, uint8_t flag) {
    zpn_mel_event *e = new_event(leb, ZPN_MEL_ECC_CORRECTION);
    if (e == nullptr) return -1;
    if (counts != nullptr) std::memcpy(e->data.ecc.counts, counts, sizeof e->data.ecc.counts);
    return finish(e, apply(fd, e, origin, flag, true));
}

int uzpn_mel_apply_erase_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *origin, uint8_t flag) {
    zpn_mel_event *e = new_event(leb, ZPN_MEL_ERASE_FAILURE);
    if (e == nullptr) return -1;
    if (mask != nullptr) std::memcpy(e->data.failure.mask, mask, sizeof e->data.failure.mask);
    return finish(e, apply(fd, e, origin, flag, true));
}

int uzpn_mel_apply_program_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *origin, uint8_t flag) {
    zpn_mel_event *e = new_event(leb, ZPN_MEL_PROGRAM_FAILURE);
    if (e == nullptr) return -1;
    if (mask != nullptr) std::memcpy(e->data.failure.mask, mask, sizeof e->data.failure.mask);
    return finish(e, apply(fd, e, origin, flag, true));
}

int uzpn_mel_apply_init_failure(int fd, const uint32_t words[3], const uint8_t *origin, uint8_t flag) {
    zpn_mel_event *e = new_event(0, ZPN_MEL_INIT_FAILURE);
    if (e == nullptr) return -1;
    if (words != nullptr) std::memcpy(e->data.init.words, words, sizeof e->data.init.words);
    return finish(e, apply(fd, e, origin, flag, true));
}

int uzpn_mel_apply_user_failure(int fd, const char *text1, const char *text2, uint16_t leb, const uint8_t data[960],
                                const uint8_t *origin, uint8_t flag) {
    zpn_mel_event *e = new_event(leb, ZPN_MEL_USER_FAILURE);
    if (e == nullptr) return -1;
    if (data != nullptr) std::memcpy(e->data.raw, data, sizeof e->data.raw);
    // strnlen stops at the field's size, so a longer text is cut, and one that fills the field has
    // no terminating zero.
    if (text1 != nullptr) std::memcpy(e->user_text1, text1, strnlen(text1, sizeof e->user_text1));
    if (text2 != nullptr) std::memcpy(e->user_text2, text2, strnlen(text2, sizeof e->user_text2));
    return finish(e, apply(fd, e, origin, flag, true));
}

int uzpn_mel_apply_fpga_upset(int fd, const uint32_t words[5]) {
    zpn_mel_event *e = new_event(0, ZPN_MEL_FPGA_UPSET);
    if (e == nullptr) return -1;
    if (words != nullptr) std::memcpy(e->data.fpga.words, words, sizeof e->data.fpga.words);
    return finish(e, apply(fd, e, nullptr, 0, false));
}

int uzpn_mel_apply_user_failure_mask(uzpn_channel *channel, const char *text1, const char *text2, uint16_t leb,
                                     const uint8_t bitmap[60], const uint8_t *origin, uint8_t flag) {
    const int fd = uzpn_detail::channel_fd(channel);
    if (fd < 0) return -1;
    uint8_t data[960];
    // Bit i of the bitmap, lowest bit of each byte first, selects 16-bit entry i, stored low byte
    // first whatever the host's order. For LEB 0x0123 and bit 10 (bitmap[1], bit 2), data[20] is
    // 0x23 and data[21] is 0x01. A null bitmap leaves all 480 entries at 0xFFFF.
    for (uint32_t i = 0; i < 480; ++i) {
        const bool set = bitmap != nullptr && ((bitmap[i / 8] >> (i % 8)) & 1u);
        const uint16_t entry = set ? leb : 0xFFFFu;
        data[2 * i] = static_cast<uint8_t>(entry);
        data[2 * i + 1] = static_cast<uint8_t>(entry >> 8);
    }
    return uzpn_mel_apply_user_failure(fd, text1, text2, leb, data, origin, flag);
}
