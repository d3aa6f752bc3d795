// The low-level request builders: each makes a zeroed request record with its data area, fills
// the fields its kind of request needs, issues it, keeps the record's status area in the channel,
// and hands read data back.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctldev/uzpn.h"
#include "ctldev/wrapper_common.h"

using uzpn_detail::issue;

namespace {

constexpr uint32_t kErase = 0;
constexpr uint32_t kAppend = 1;
constexpr uint32_t kRead = 2;
constexpr uint32_t kBarrier = 4;
constexpr uint32_t kPageProgram = 6;

constexpr uint32_t kFormatRaw = 1;
constexpr uint32_t kFormatPackets = 2;
constexpr uint32_t kFormatZeros = 3;
constexpr uint32_t kFormatRawPackets = 4;
constexpr uint32_t kFormatDontCare = 5;
constexpr uint32_t kFormatCheckRead = 6;

constexpr uint32_t kSyncDefault = 3;
constexpr uint32_t kSyncProgram = 2;
// read_fields puts this in both chip masks; requests built without read_fields leave the masks at
// 0 unless the builder sets them.
constexpr uint32_t kNoChipMask = 0xFFFFFFFFu;
// The tag that marks an address as a physical page.
constexpr uint16_t kPhysicalTag = 7;

// What varies between requests, with defaults that a builder overrides where it must. The length
// here is only what the driver is told: the size of the data area is passed to run separately,
// since zeroing pages and check-reads have a length but move no data.
struct ll_fields {
    uint32_t type = 0;
    uint32_t sync = kSyncDefault;
    uint32_t format = kFormatRaw;
    uint32_t chip_mask = 0;
    uint32_t chip_mask2 = 0;
    zpn_log_addr addr{};
    uint32_t flags = 0;
    uint32_t length = 0;
    uint32_t packet_header = 0;
    uint32_t packet_size = 0;
    uint32_t packet_overhead = 0;
};

// Sets only the fields named here and leaves the rest of the record alone, so the record must be
// zeroed beforehand, as run and uzpn_ll_status both do.
void fill(zpn_ll_req *r, uint32_t channel, const ll_fields &f) {
    r->channel = channel;
    r->type = f.type;
    r->sync = f.sync;
    r->format = f.format;
    r->chip_mask = f.chip_mask;
    r->chip_mask2 = f.chip_mask2;
    r->addr = f.addr;
    r->flags = f.flags;
    r->length = f.length;
    r->packet_header = f.packet_header;
    r->packet_size = f.packet_size;
    r->packet_overhead = f.packet_overhead;
}

// Issues a request with `data_bytes` of data area: `write` is copied in before, the area copied to
// `read` after (status and data are handed back whatever the answer). ENOMEM (12) when the record
// cannot be made.
int run(uzpn_channel *channel, const ll_fields &f, size_t data_bytes, const void *write, void *read) {
    const int fd = uzpn_detail::channel_fd(channel);
    if (fd < 0) return -1;
    // Record and data area are one block, with the data starting right behind the record. Zeroing
    // covers the fields that fill does not set, and means that a read the driver does not complete
    // hands back zeros instead of old heap contents.
    auto *record = static_cast<uint8_t *>(std::calloc(1, sizeof(zpn_ll_req) + data_bytes));
    if (record == nullptr) return ENOMEM;
    auto *r = reinterpret_cast<zpn_ll_req *>(record);
    fill(r, channel->index, f);
    if (write != nullptr && data_bytes != 0) std::memcpy(record + sizeof(zpn_ll_req), write, data_bytes);
    const int rc = issue(fd, NEXORA_IOCTL_LL_REQUEST, record);
    const int why = errno;
    // Copies from the very start of the record, so the status area must stay at the front of
    // zpn_ll_req.
    std::memcpy(channel->status, record, sizeof channel->status);
    if (read != nullptr && data_bytes != 0) std::memcpy(read, record + sizeof(zpn_ll_req), data_bytes);
    std::free(record);
    // Restored because the copies and the free come between the command and the caller's look at
    // errno.
    errno = why;
    return rc;
}

// The physical page and bank span of (LEB, page); false when the query fails.
bool phys_of(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t *phys, uint32_t *span) {
    return uzpn_query_leb_phys(channel, leb, page, phys, span) >= 0;
}

// count * size as a data length, refused when it does not fit the record's length word.
bool product_length(uint32_t count, uint32_t size, uint32_t *length) {
    // Widened before multiplying: 65536 packets of 65536 bytes make 4294967296, which in 32 bits
    // would wrap to 0 and pass the check below.
    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    if (bytes > 0xFFFFFFFFu) {
        errno = EINVAL;
        return false;
    }
    *length = static_cast<uint32_t>(bytes);
    return true;
}

// Common start of the reads that take an address with a tag. leb_and_tag has the LEB in its low 16
// bits and the tag above them, the form uzpn_ll_read_phys puts together.
ll_fields read_fields(uint32_t offset, uint32_t leb_and_tag, uint32_t length, uint32_t format) {
    ll_fields f;
    f.type = kRead;
    f.format = format;
    f.chip_mask = f.chip_mask2 = kNoChipMask;
    f.addr = uzpn_detail::log_addr_record(offset, leb_and_tag);
    f.length = length;
    return f;
}

}  // namespace

// The block is named by its LEB alone: offset and length stay 0 and no data area travels.
int uzpn_ll_erase_block(uzpn_channel *channel, uint16_t leb) {
    ll_fields f;
    f.type = kErase;
    f.format = kFormatDontCare;
    f.addr.leb = leb;
    return run(channel, f, 0, nullptr, nullptr);
}

// The raw read behind uzpn_ll_read, uzpn_ll_read_banks and uzpn_ll_read_plain, which only fill in
// masks or flags. data needs room for length bytes, and they are copied even when the command
// fails, so the result must be looked at before the data is used.
int uzpn_ll_request(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data,
                    uint32_t chip_mask, uint32_t chip_mask2, uint32_t flags) {
    ll_fields f = read_fields(offset, leb_and_tag, length, kFormatRaw);
    f.chip_mask = chip_mask;
    f.chip_mask2 = chip_mask2;
    f.flags = flags;
    return run(channel, f, length, nullptr, data);
}

int uzpn_ll_read(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data,
                 uint32_t flags) {
    return uzpn_ll_request(channel, offset, leb_and_tag, length, data, kNoChipMask, kNoChipMask, flags);
}

int uzpn_ll_read_banks(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data,
                       uint32_t chip_mask, uint32_t chip_mask2) {
    return uzpn_ll_request(channel, offset, leb_and_tag, length, data, chip_mask, chip_mask2, 0);
}

int uzpn_ll_read_plain(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data) {
    return uzpn_ll_request(channel, offset, leb_and_tag, length, data, kNoChipMask, kNoChipMask, 0);
}

// Programs zeros over a run of pages with a single request. It starts at the first page's physical
// page, and its length is the sum of the spans that the driver gives for each page: three pages
// with a span of 32768 make 98304. The queries all come before the request, so a failed one
// returns with nothing programmed.
int uzpn_ll_zero_pages(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t pages, uint32_t flags) {
    uint32_t phys = 0;
    uint64_t length = 0;
    for (uint32_t i = 0; i < pages; ++i) {
        uint32_t span = 0;
        uint32_t at = 0;
        if (!phys_of(channel, leb, static_cast<uint16_t>(page + i), &at, &span)) return -1;
        // Later pages add only their span; the request has room for one start address.
        if (i == 0) phys = at;
        length += span;
    }
    // The sum is kept in 64 bits so that a total too large for the length word is refused here
    // instead of being cut short.
    if (length > 0xFFFFFFFFu) {
        errno = EINVAL;
        return -1;
    }
    ll_fields f;
    f.type = kPageProgram;
    f.sync = kSyncProgram;
    f.format = kFormatZeros;
    f.addr.offset = phys;
    f.addr.leb = leb;
    f.flags = flags;
    f.length = static_cast<uint32_t>(length);
    // The length tells how much to zero, but the driver gets no data area because the format
    // supplies the content.
    return run(channel, f, 0, nullptr, nullptr);
}

int uzpn_ll_zero_pages_plain(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t pages) {
    return uzpn_ll_zero_pages(channel, leb, page, pages, 0);
}

// The physical page is looked up with the low 16 bits of leb, while the full word goes into the
// address, so a tag that the caller put in the upper half is kept. The length is passed on as
// given and also sizes the copy from data, which must hold that many bytes.
int uzpn_ll_write(uzpn_channel *channel, uint32_t leb, uint16_t page, const void *data, uint32_t length,
                  uint32_t flags) {
    uint32_t phys = 0;
    if (!phys_of(channel, static_cast<uint16_t>(leb), page, &phys, nullptr)) return -1;
    ll_fields f;
    f.type = kPageProgram;
    f.sync = kSyncProgram;
    f.format = kFormatRaw;
    f.addr = uzpn_detail::log_addr_record(phys, leb);
    f.flags = flags;
    f.length = length;
    return run(channel, f, length, data, nullptr);
}

int uzpn_ll_write_simple(uzpn_channel *channel, uint16_t leb, uint16_t page, const void *data, uint32_t length) {
    return uzpn_ll_write(channel, leb, page, data, length, 0);
}

int uzpn_ll_read_phys(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t offset, uint32_t length, void *data,
                      uint32_t flags) {
    uint32_t phys = 0;
    if (!phys_of(channel, leb, page, &phys, nullptr)) return -1;
    // The offset counts from the start of the physical page. The LEB and the tag share one word:
    // LEB 5 with tag 7 gives 0x70005.
    ll_fields f = read_fields(offset + phys, leb | static_cast<uint32_t>(kPhysicalTag) << 16, length, kFormatRaw);
    f.flags = flags;
    return run(channel, f, length, nullptr, data);
}

int uzpn_ll_read_phys_plain(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t offset, uint32_t length,
                            void *data) {
    return uzpn_ll_read_phys(channel, leb, page, offset, length, data, 0);
}

int uzpn_ll_read_page_whole(uzpn_channel *channel, uint16_t leb, uint16_t page, void *data, uint32_t capacity) {
    uint32_t phys = 0, span = 0;
    if (!phys_of(channel, leb, page, &phys, &span)) return -1;
    // The span is the driver's: it sizes the read only when the caller's buffer holds it.
    if (span > capacity) {
        errno = ENOBUFS;
        return -1;
    }
    // The address is filled in directly and no tag is set, and the chip masks stay 0, unlike in a
    // read built by read_fields.
    ll_fields f;
    f.type = kRead;
    f.format = kFormatRaw;
    f.addr.offset = phys;
    f.addr.leb = leb;
    f.length = span;
    return run(channel, f, span, nullptr, data);
}

// Builds the request in the caller's own record instead of going through run, so the answer is
// read from that record and the status kept in the channel is not updated.
int uzpn_ll_status(uzpn_channel *channel, uint16_t leb, uint16_t page, zpn_ll_req *record) {
    const int fd = uzpn_detail::channel_fd(channel);
    if (fd < 0) return -1;
    if (record == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Cleared before the lookup, so a failed query leaves a zeroed record rather than an earlier
    // answer.
    std::memset(record, 0, sizeof *record);
    uint32_t phys = 0, span = 0;
    if (!phys_of(channel, leb, page, &phys, &span)) return -1;
    // The length covers the page's whole span although no data area follows the record.
    ll_fields f = read_fields(phys, leb, span, kFormatCheckRead);
    f.flags = 3;
    fill(record, channel->index, f);
    // A check-read moves no data to the caller: the record alone comes back.
    return issue(fd, NEXORA_IOCTL_LL_REQUEST, record);
}

// An append carries no address: the caller gives the data and its packet header, and the address
// fields stay 0. The packet size stays 0 as well, and length alone tells how much data there is.
int uzpn_ll_write_page(uzpn_channel *channel, uint32_t packet_header, uint32_t length, const void *data,
                       uint32_t sync) {
    ll_fields f;
    f.type = kAppend;
    f.sync = sync;
    f.format = kFormatPackets;
    f.length = length;
    f.packet_header = packet_header;
    return run(channel, f, length, data, nullptr);
}

// Appends packet_count packets of equal size, laid one after another in data. The overhead is told
// to the driver but not added to the length: 8 packets of 4096 bytes make a length of 32768
// whatever the overhead is.
int uzpn_ll_write_pages(uzpn_channel *channel, uint32_t packet_header, uint32_t packet_size, uint32_t overhead,
                        uint32_t packet_count, const void *data, uint32_t sync) {
    ll_fields f;
    if (!product_length(packet_count, packet_size, &f.length)) return -1;
    f.type = kAppend;
    f.sync = sync;
    f.format = kFormatPackets;
    f.packet_header = packet_header;
    f.packet_size = packet_size;
    f.packet_overhead = overhead;
    return run(channel, f, f.length, data, nullptr);
}

// Appends in the raw format, so no packet header, size or overhead goes with the data.
int uzpn_ll_write_meta(uzpn_channel *channel, uint32_t length, const void *data, uint32_t sync) {
    ll_fields f;
    f.type = kAppend;
    f.sync = sync;
    f.format = kFormatRaw;
    f.length = length;
    return run(channel, f, length, data, nullptr);
}

// Carries only the type and the sync word; there is no address, length or data.
int uzpn_ll_barrier(uzpn_channel *channel, uint32_t sync) {
    ll_fields f;
    f.type = kBarrier;
    f.sync = sync;
    f.format = kFormatRaw;
    return run(channel, f, 0, nullptr, nullptr);
}

// Reads in the packet format with the header the caller expects; the packet size stays 0, so
// length alone sizes the read.
int uzpn_ll_read_page(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t packet_header,
                      uint32_t length, void *data) {
    ll_fields f = read_fields(offset, leb_and_tag, length, kFormatPackets);
    f.packet_header = packet_header;
    return run(channel, f, length, nullptr, data);
}

// Uses the raw packet format, which is given the packet size but no header or overhead. data must
// hold packet_count times packet_size bytes.
int uzpn_ll_read_pages(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t packet_size,
                       uint32_t packet_count, void *data) {
    uint32_t length = 0;
    if (!product_length(packet_count, packet_size, &length)) return -1;
    ll_fields f = read_fields(offset, leb_and_tag, length, kFormatRawPackets);
    f.packet_size = packet_size;
    return run(channel, f, length, nullptr, data);
}

// Reads back in the format that uzpn_ll_write_pages appends with, taking the same header, size and
// overhead. The overhead again stays out of the length: 4 packets of 512 bytes need 2048 bytes of
// room in data.
int uzpn_ll_read_packets_sized(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t packet_header,
                               uint32_t packet_size, uint32_t overhead, uint32_t packet_count, void *data) {
    uint32_t length = 0;
    if (!product_length(packet_count, packet_size, &length)) return -1;
    ll_fields f = read_fields(offset, leb_and_tag, length, kFormatPackets);
    f.packet_header = packet_header;
    f.packet_size = packet_size;
    f.packet_overhead = overhead;
    return run(channel, f, length, nullptr, data);
}
