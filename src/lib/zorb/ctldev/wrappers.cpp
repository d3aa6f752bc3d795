// One wrapper per control command: set errno to 0, issue the command with its record, pass the
// result through the interface re-check, return it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctldev/transport.h"
#include "ctldev/uzpn.h"
#include "ctldev/wrapper_common.h"

namespace uzpn_detail {

// Returns what uzpn_check_result makes of the ioctl result, so wrappers built on this hand back
// the checked value and not the raw one. errno is cleared first because a successful call need not
// touch it: without that, a caller reading errno afterwards, as uzpn_query_lebmap_present does on
// failure, could find a value left by some earlier call.
int issue(int fd, unsigned long code, void *record) {
    errno = 0;
    return uzpn_check_result(fd, zorb::control_ioctl(fd, code, record));
}

// Every wrapper that takes a channel goes through here before it reads channel->index. The test of
// the result must stay ahead of that read, since for a missing channel the index would be read
// through a null pointer.
int channel_fd(const uzpn_channel *channel) {
    if (channel == nullptr || channel->device == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return channel->device->descriptor;
}

}  // namespace uzpn_detail

using uzpn_detail::channel_fd;
using uzpn_detail::issue;

namespace {

// A command whose handler reads nothing still gets a record of its code's size: the kernel copies
// that many bytes from the argument's address before the driver sees the call, so a missing record
// would be answered there (EFAULT) and never by the driver.
template <size_t Size>
int issue_blank(int fd, unsigned long code) {
    // Size is written by hand at each call and has to match the size held in the code. With a
    // smaller buffer the kernel's copy would run past its end.
    unsigned char blank[Size] = {};
    return issue(fd, code, blank);
}

// The record is the address of this function's own copy of value, so anything the driver writes
// back into the word is lost. Commands whose answer matters need a local word of their own, as in
// uzpn_get_channel_count.
int issue_word(int fd, unsigned long code, uint32_t value) { return issue(fd, code, &value); }

}  // namespace

// ---- The caller's record ----

int uzpn_query_leds(int fd, zpn_led_status *r) { return issue(fd, NEXORA_IOCTL_QUERY_LEDS, r); }
// Here, as in the other one-line wrappers that take a record, the pointer is handed on untouched:
// the caller fills in the request fields beforehand and reads the answer from the same record.
// Nothing is cleared or checked on the way.
int uzpn_query_reserve(int fd, zpn_reserve_info *r) { return issue(fd, NEXORA_IOCTL_QUERY_RESERVE, r); }
int uzpn_get_append_leb(int fd, uint16_t *leb) { return issue(fd, NEXORA_IOCTL_GET_APPEND_LEB, leb); }
int uzpn_unsupported_6a(int fd) { return issue_blank<2>(fd, NEXORA_IOCTL_UNSUPPORTED_6A); }
// The channel only supplies the descriptor. Its index is not written into the record, so whatever
// the command needs has to be in r already. A missing channel ends with -1 and EINVAL before a
// command is sent.
int uzpn_set_bank_mask(uzpn_channel *channel, zpn_bank_mask *r) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : issue(fd, NEXORA_IOCTL_SET_BANK_MASK, r);
}
int uzpn_query_bank_map(uzpn_channel *channel, zpn_bank_mask *r) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : issue(fd, NEXORA_IOCTL_QUERY_BANK_MAP, r);
}
int uzpn_pps_client(int fd, zpn_pps_client_op *r) { return issue(fd, NEXORA_IOCTL_PPS_CLIENT, r); }
int uzpn_pps_info(int fd, zpn_pps_info *r) { return issue(fd, NEXORA_IOCTL_PPS_INFO, r); }
int uzpn_pps_delete_value(int fd, zpn_pps_hdr *r) { return issue(fd, NEXORA_IOCTL_PPS_DELETE_VALUE, r); }
int uzpn_pps_set_value(int fd, zpn_pps_hdr *r) { return issue(fd, NEXORA_IOCTL_PPS_SET_VALUE, r); }
int uzpn_pps_get_value(int fd, zpn_pps_hdr *r) { return issue(fd, NEXORA_IOCTL_PPS_GET_VALUE, r); }
int uzpn_pps_register_client(int fd, zpn_pps_client_reg *r) { return issue(fd, NEXORA_IOCTL_PPS_REGISTER_CLIENT, r); }
int uzpn_pps_client_request(int fd, zpn_pps_request *r) { return issue(fd, NEXORA_IOCTL_PPS_CLIENT_REQUEST, r); }
int uzpn_pps_format(int fd, zpn_pps_format_req *r) { return issue(fd, NEXORA_IOCTL_PPS_FORMAT, r); }
int uzpn_query_fw_version(int fd, zpn_fw_version *r) { return issue(fd, NEXORA_IOCTL_QUERY_FW_VERSION, r); }
int uzpn_get_api_version(int fd, zpn_api_version *r) { return issue(fd, NEXORA_IOCTL_GET_API_VERSION, r); }
int uzpn_query_smp_version(int fd, zpn_smp_version *r) { return issue(fd, NEXORA_IOCTL_QUERY_SMP_VERSION, r); }
int uzpn_query_product_data(int fd, zpn_product_data *r) { return issue(fd, NEXORA_IOCTL_QUERY_PRODUCT_DATA, r); }
int uzpn_query_timestamps(int fd, zpn_timestamps *r) { return issue(fd, NEXORA_IOCTL_QUERY_TIMESTAMPS, r); }
int uzpn_unsupported_8e(int fd) { return issue_blank<16>(fd, NEXORA_IOCTL_UNSUPPORTED_8E); }
int uzpn_get_leb_counters(int fd, zpn_leb_range_req *r) { return issue(fd, NEXORA_IOCTL_GET_LEB_COUNTERS, r); }
int uzpn_set_erase_counts(int fd, zpn_leb_range_req *r) { return issue(fd, NEXORA_IOCTL_SET_ERASE_COUNTS, r); }
int uzpn_get_erase_counts(int fd, zpn_leb_range_req *r) { return issue(fd, NEXORA_IOCTL_GET_ERASE_COUNTS, r); }
int uzpn_set_governor(int fd, zpn_governor_set *r) { return issue(fd, NEXORA_IOCTL_SET_GOVERNOR, r); }
int uzpn_query_governor(int fd, zpn_governor *r) { return issue(fd, NEXORA_IOCTL_QUERY_GOVERNOR, r); }
int uzpn_query_groomer(int fd, zpn_groomer_info *r) { return issue(fd, NEXORA_IOCTL_QUERY_GROOMER, r); }
int uzpn_set_nvdata(int fd, zpn_nvdata_body *r) { return issue(fd, NEXORA_IOCTL_SET_NVDATA, r); }
int uzpn_get_nvdata(int fd, zpn_nvdata_body *r) { return issue(fd, NEXORA_IOCTL_GET_NVDATA, r); }
int uzpn_query_history(int fd, zpn_history_req *r) { return issue(fd, NEXORA_IOCTL_QUERY_HISTORY, r); }
// The mask travels by value as a single word, so the caller gets back only the result.
int uzpn_sensor_control(int fd, uint32_t peak_reset_mask) {
    return issue_word(fd, NEXORA_IOCTL_SENSOR_CONTROL, peak_reset_mask);
}
int uzpn_setpoint(int fd, zpn_setpoint_req *r) { return issue(fd, NEXORA_IOCTL_SETPOINT, r); }
int uzpn_query_usage_stats(int fd, zpn_usage_stats *r) { return issue(fd, NEXORA_IOCTL_QUERY_USAGE_STATS, r); }
int uzpn_unhandled_fc(int fd) { return issue_blank<40>(fd, NEXORA_IOCTL_UNHANDLED_FC); }
int uzpn_unhandled_fb(int fd) { return issue_blank<40>(fd, NEXORA_IOCTL_UNHANDLED_FB); }
int uzpn_set_write_mode(int fd, zpn_write_mode_req *r) { return issue(fd, NEXORA_IOCTL_SET_WRITE_MODE, r); }
int uzpn_query_write_throttle(int fd, zpn_write_throttle *r) { return issue(fd, NEXORA_IOCTL_QUERY_WRITE_THROTTLE, r); }
int uzpn_query_bar(int fd, zpn_bar_info *r) { return issue(fd, NEXORA_IOCTL_QUERY_BAR, r); }
int uzpn_query_leb_layout(int fd, zpn_leb_layout *r) { return issue(fd, NEXORA_IOCTL_QUERY_LEB_LAYOUT, r); }
int uzpn_query_sensors(int fd, zpn_sensor_table *r) { return issue(fd, NEXORA_IOCTL_QUERY_SENSORS, r); }
int uzpn_dump_state(int fd, uint32_t selection) { return issue_word(fd, NEXORA_IOCTL_DUMP_STATE, selection); }
int uzpn_query_pcie_errors(int fd, zpn_pcie_errors *r) { return issue(fd, NEXORA_IOCTL_QUERY_PCIE_ERRORS, r); }
int uzpn_query_pcie_link(int fd, zpn_pcie_link *r) { return issue(fd, NEXORA_IOCTL_QUERY_PCIE_LINK, r); }
int uzpn_query_pci_id(int fd, zpn_pci_id *r) { return issue(fd, NEXORA_IOCTL_QUERY_PCI_ID, r); }
int uzpn_query_thermal(int fd, zpn_thermal *r) { return issue(fd, NEXORA_IOCTL_QUERY_THERMAL, r); }
int uzpn_query_nand_id(int fd, zpn_nand_id *r) { return issue(fd, NEXORA_IOCTL_QUERY_NAND_ID, r); }
// Sends the same code as uzpn_query_device_info but leaves the record as the caller prepared it:
// no clearing and no index written. Stale bytes in r therefore reach the driver.
int uzpn_query_device_info_mel(int fd, zpn_device_info *r) { return issue(fd, NEXORA_IOCTL_QUERY_DEVICE_INFO, r); }
int uzpn_mid_image(int fd, zpn_mid_req *r) { return issue(fd, NEXORA_IOCTL_MID_IMAGE, r); }
int uzpn_probe(int fd, zpn_probe_rec *r) { return issue(fd, NEXORA_IOCTL_PROBE, r); }
int uzpn_query_ctrl_status(int fd, zpn_ctrl_status *r) { return issue(fd, NEXORA_IOCTL_QUERY_CTRL_STATUS, r); }
int uzpn_vsu_query(int fd, zpn_vsu_info *r) { return issue(fd, NEXORA_IOCTL_VSU_QUERY, r); }
int uzpn_vsu_iterate(int fd, zpn_vsu_iter *r) { return issue(fd, NEXORA_IOCTL_VSU_ITERATE, r); }
int uzpn_vsu_usage(int fd, zpn_vsu_usage *r) { return issue(fd, NEXORA_IOCTL_VSU_USAGE, r); }
int uzpn_vsu_erase(int fd, zpn_vsu_id *r) { return issue(fd, NEXORA_IOCTL_VSU_ERASE, r); }
int uzpn_vsu_delete(int fd, zpn_vsu_id *r) { return issue(fd, NEXORA_IOCTL_VSU_DELETE, r); }
int uzpn_vsu_create(int fd, zpn_vsu_create_req *r) { return issue(fd, NEXORA_IOCTL_VSU_CREATE, r); }
int uzpn_query_format_info(int fd, zpn_format_info *r) { return issue(fd, NEXORA_IOCTL_QUERY_FORMAT_INFO, r); }
int uzpn_format_capacity(int fd, zpn_format_req *r) { return issue(fd, NEXORA_IOCTL_FORMAT_CAPACITY, r); }
int uzpn_query_nvdata_flags(int fd, zpn_nvdata_flags *r) { return issue(fd, NEXORA_IOCTL_QUERY_NVDATA_FLAGS, r); }
// Takes the same record type as uzpn_format_capacity. Only the command code tells the two apart.
int uzpn_format_start(int fd, zpn_format_req *r) { return issue(fd, NEXORA_IOCTL_FORMAT_START, r); }

// ---- Built requests ----

int uzpn_channel_claim(uzpn_channel *channel) {
    const int fd = channel_fd(channel);
    // The conditional evaluates channel->index only once the descriptor has passed, which keeps a
    // null channel from being dereferenced.
    return fd < 0 ? -1 : issue_word(fd, NEXORA_IOCTL_CHANNEL_CLAIM, channel->index);
}
int uzpn_channel_release(uzpn_channel *channel) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : issue_word(fd, NEXORA_IOCTL_CHANNEL_RELEASE, channel->index);
}
int uzpn_channel_shutdown(uzpn_channel *channel) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : issue_word(fd, NEXORA_IOCTL_CHANNEL_SHUTDOWN, channel->index);
}
int uzpn_unsupported_60(int fd) { return issue_blank<1>(fd, NEXORA_IOCTL_UNSUPPORTED_60); }
int uzpn_unsupported_09(int fd, uint32_t value) { return issue_word(fd, NEXORA_IOCTL_UNSUPPORTED_09, value); }

namespace {
// The request field is used in both directions: it carries the request in and holds the state
// after the call. A failed command leaves *state as it was, and a null state just drops the
// answer.
int beacon(int fd, uint32_t request, uint8_t *state) {
    zpn_beacon_req r{};
    r.request = request;
    const int rc = issue(fd, NEXORA_IOCTL_BEACON, &r);
    if (rc >= 0 && state != nullptr) *state = static_cast<uint8_t>(r.request);
    return rc;
}
}  // namespace

int uzpn_beacon_off(int fd) { return beacon(fd, ZPN_BEACON_OFF, nullptr); }
int uzpn_beacon_on(int fd) { return beacon(fd, ZPN_BEACON_ON, nullptr); }
int uzpn_beacon_get(int fd, uint8_t *state) { return beacon(fd, ZPN_BEACON_QUERY, state); }

// Returns the count itself and not the command's result, so 0 is a valid answer meaning no usable
// LEB, and only a negative value is a failure. If the driver puts 97 in usable, the caller gets
// 97.
int uzpn_count_good_lebs(int fd, uint32_t channel_index, uint32_t first_leb, uint32_t count) {
    zpn_leb_range_req r{};
    r.channel = channel_index;
    r.first_leb = first_leb;
    r.count = count;
    if (issue(fd, NEXORA_IOCTL_COUNT_GOOD_LEBS, &r) < 0) return -1;
    return static_cast<int>(r.usable);
}
int uzpn_channel_count_good_lebs(uzpn_channel *channel, uint32_t first_leb, uint32_t count) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : uzpn_count_good_lebs(fd, channel->index, first_leb, count);
}

// Only the low byte of flag is sent: 0x101 goes out as 1 and 0x100 as 0.
int uzpn_mel_flush(int fd, uint32_t flag) { return issue_word(fd, NEXORA_IOCTL_MEL_FLUSH, flag & 0xFFu); }
// The flush record has no place for a channel index, so two channels of the same device send the
// identical command.
int uzpn_channel_mel_flush(uzpn_channel *channel) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : uzpn_mel_flush(fd, 0);
}
// Two commands in a fixed order: the refresh, then a flush with flag 1. If the refresh fails the
// flush is not issued, and the refresh's result and errno are returned. Otherwise the result is
// that of the flush.
int uzpn_mel_commit(int fd) {
    const int rc = issue(fd, NEXORA_IOCTL_LEBMAP_REFRESH, nullptr);
    return rc < 0 ? rc : uzpn_mel_flush(fd, 1);
}
// No record goes with this command, nor with the two that follow. The null pointer is passed on as
// the argument, unlike the codes that go through issue_blank.
int uzpn_lebmap_reset_locations(int fd) { return issue(fd, NEXORA_IOCTL_LEBMAP_RESET_LOCATIONS, nullptr); }
int uzpn_mel_write(int fd) { return issue(fd, NEXORA_IOCTL_MEL_WRITE, nullptr); }
int uzpn_mid_reload(int fd) { return issue(fd, NEXORA_IOCTL_MID_RELOAD, nullptr); }

// Clears the whole record before setting the two inputs, so nothing from the caller's memory
// reaches the driver and the caller may pass an uninitialised entry. The null test has to come
// first because the clearing writes through the pointer. On failure the earlier contents of *out
// are gone all the same.
int uzpn_query_leb_map_entry(int fd, uint32_t channel_index, uint32_t leb, zpn_leb_map_entry *out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->channel = channel_index;
    out->leb = leb;
    return issue(fd, NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY, out);
}
int uzpn_channel_leb_not_retired(uzpn_channel *channel, uint32_t leb, uint8_t *not_retired) {
    const int fd = channel_fd(channel);
    if (fd < 0) return -1;
    zpn_leb_map_entry entry;
    const int rc = uzpn_query_leb_map_entry(fd, channel->index, leb, &entry);
    // The sense is inverted: a retired field of 0 yields 1. The output is written only on success,
    // so the caller must look at the result before using it.
    if (rc >= 0 && not_retired != nullptr) *not_retired = entry.retired == 0 ? 1 : 0;
    return rc;
}
// Asks with channel index 0 and reads short_or_retired, while uzpn_channel_leb_not_retired reads
// retired. The two are therefore not plain opposites: an entry with retired 0 and short_or_retired
// 1 gives not_retired 1 there and retired 1 here.
int uzpn_query_leb_retired(int fd, uint32_t leb, uint8_t *retired) {
    zpn_leb_map_entry entry;
    const int rc = uzpn_query_leb_map_entry(fd, 0, leb, &entry);
    if (rc >= 0 && retired != nullptr) *retired = entry.short_or_retired != 0 ? 1 : 0;
    return rc;
}

// The return convention differs from the neighbouring wrappers: 0 when persisted is set, -2 when
// it is not, and the positive errno value on failure, such as EINVAL for a missing channel. A
// caller testing for a result below zero would catch only the -2 case.
int uzpn_query_lebmap_present(uzpn_channel *channel) {
    const int fd = channel_fd(channel);
    if (fd < 0) return errno;
    zpn_lebmap_present r{};
    r.channel = channel->index;
    if (issue(fd, NEXORA_IOCTL_QUERY_LEBMAP_PRESENT, &r) < 0) return errno;
    return r.persisted ? 0 : -2;
}

// The word sent is the mode alone. The channel selects the device, and its index does not reach
// the driver.
int uzpn_set_ecc_mode(uzpn_channel *channel, uint32_t mode) {
    const int fd = channel_fd(channel);
    return fd < 0 ? -1 : issue_word(fd, NEXORA_IOCTL_SET_ECC_MODE, mode);
}

int uzpn_query_leb_phys(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t *phys_page, uint32_t *bank_span) {
    const int fd = channel_fd(channel);
    if (fd < 0) return -1;
    zpn_leb_phys r{};
    r.leb = leb;
    r.page = page;
    // The answer fields start as all ones, so one the driver leaves unwritten reads as 0xFFFFFFFF
    // and not as a plausible 0. bank_size is not handed to the caller.
    r.bank_span = r.phys_page = r.bank_size = 0xFFFFFFFFu;
    const int rc = issue(fd, NEXORA_IOCTL_QUERY_LEB_PHYS, &r);
    if (rc >= 0) {
        if (phys_page != nullptr) *phys_page = r.phys_page;
        if (bank_span != nullptr) *bank_span = r.bank_span;
    }
    return rc;
}
// The 64-bit return keeps failure apart from every 32-bit answer: 0xFFFFFFFF comes back as
// 4294967295, while -1 means the query failed.
int64_t uzpn_query_leb_phys_address(uzpn_channel *channel, uint16_t leb, uint16_t page) {
    uint32_t phys = 0;
    return uzpn_query_leb_phys(channel, leb, page, &phys, nullptr) < 0 ? -1 : static_cast<int64_t>(phys);
}
// Returns the bank_span answer of the same query, widened in the same way so that -1 stays free
// for failure.
int64_t uzpn_query_leb_phys_bytes(uzpn_channel *channel, uint16_t leb, uint16_t page) {
    uint32_t span = 0;
    return uzpn_query_leb_phys(channel, leb, page, nullptr, &span) < 0 ? -1 : static_cast<int64_t>(span);
}

namespace {
// The handler moves 24 bytes, but the code names 32 and the kernel copies that many back: the
// record sits in a buffer of the code's size.
struct addr_advance_buffer {
    // The record must stay the first member, because the driver is given the address of the whole
    // buffer and finds its fields from there.
    zpn_addr_advance r;
    // With a 24-byte record and a code size of 32 this is 8 bytes. They catch the tail of the
    // kernel's copy, which would otherwise overwrite the stack behind the record.
    uint8_t beyond[ZPN_IOC_SIZE(NEXORA_IOCTL_ADDR_ADVANCE) - sizeof(zpn_addr_advance)];
};
// Stops the build if padding or a changed record makes the buffer differ from the size the kernel
// copies.
static_assert(sizeof(addr_advance_buffer) == ZPN_IOC_SIZE(NEXORA_IOCTL_ADDR_ADVANCE), "the code's size");

// Shared by the two wrappers below, which differ in the count they send and the field they read.
// The tag of the address stays 0. With a missing channel *out is not written at all, so callers
// must test the result before they touch it.
int addr_advance(uzpn_channel *channel, uint16_t leb, uint32_t offset, uint32_t count, zpn_addr_advance *out) {
    const int fd = channel_fd(channel);
    if (fd < 0) return -1;
    addr_advance_buffer b{};
    b.r.count = count;
    b.r.addr.offset = offset;
    b.r.addr.leb = leb;
    const int rc = issue(fd, NEXORA_IOCTL_ADDR_ADVANCE, &b);
    *out = b.r;
    return rc;
}
}  // namespace

// Sends a count of 0 and returns only the group index of the answer.
int64_t uzpn_addr_advance(uzpn_channel *channel, uint16_t leb, uint32_t offset) {
    zpn_addr_advance r;
    return addr_advance(channel, leb, offset, 0, &r) < 0 ? -1 : static_cast<int64_t>(r.group_index);
}
// Sends the caller's count and returns the advanced field of the same record.
int64_t uzpn_addr_advance_bank(uzpn_channel *channel, uint16_t leb, uint32_t offset, uint32_t count) {
    zpn_addr_advance r;
    return addr_advance(channel, leb, offset, count, &r) < 0 ? -1 : static_cast<int64_t>(r.advanced);
}

namespace {
// Clears the record and sets the LEB, so callers can pass an uninitialised one. That happens after
// the channel test: when the channel is missing, r still holds garbage and must not be read.
int leb_pages(uzpn_channel *channel, uint16_t leb, zpn_leb_pages *r) {
    const int fd = channel_fd(channel);
    if (fd < 0) return -1;
    std::memset(r, 0, sizeof *r);
    r->leb = leb;
    return issue(fd, NEXORA_IOCTL_QUERY_LEB_PAGES, r);
}
}  // namespace

// The return type is unsigned and 16 bits wide, so failure is reported as 0xFFFF instead of -1.
uint16_t uzpn_query_leb_pages(uzpn_channel *channel, uint16_t leb) {
    zpn_leb_pages r;
    return leb_pages(channel, leb, &r) < 0 ? 0xFFFFu : r.eb_pages;
}
int64_t uzpn_query_leb_used_pages(uzpn_channel *channel, uint16_t leb) {
    zpn_leb_pages r;
    return leb_pages(channel, leb, &r) < 0 ? -1 : static_cast<int64_t>(r.usable_pages);
}
// Each output pointer may be null on its own, which lets a caller ask for just the counts it
// needs. On failure none of them is written, and a positive command result is flattened to 0.
int uzpn_query_leb_page_counts(uzpn_channel *channel, uint16_t leb, uint16_t *eb_pages, uint32_t *usable_pages,
                               uint32_t *populated_pages) {
    zpn_leb_pages r;
    if (leb_pages(channel, leb, &r) < 0) return -1;
    if (eb_pages != nullptr) *eb_pages = r.eb_pages;
    if (usable_pages != nullptr) *usable_pages = r.usable_pages;
    if (populated_pages != nullptr) *populated_pages = r.populated_pages;
    return 0;
}

int uzpn_addr_decode(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uzpn_addr_coords *out) {
    const int fd = channel_fd(channel);
    if (fd < 0) return -1;
    zpn_addr_decode r{};
    r.control = 1u | ZPN_DECODE_BIT_B;
    // Slot A is the input. An offset of 0x1000 with leb_and_tag 0x00020005 (tag 2, LEB 5) becomes
    // 0x0002000500001000.
    r.a = uzpn_detail::log_address(offset, leb_and_tag);
    const int rc = issue(fd, NEXORA_IOCTL_ADDR_DECODE, &r);
    if (rc >= 0 && out != nullptr) {
        // Slot B holds the LEB in bits 0-15, the row in bits 16-31 and the offset in bits 32-63.
        out->leb = static_cast<uint16_t>(r.b);
        // The shift drops the LEB and the cast cuts off the offset above the row. For a slot B of
        // 0x0000100000030005 the result is LEB 5, row 3 and offset 0x1000.
        out->row = static_cast<uint16_t>(r.b >> 16);
        out->offset = static_cast<uint32_t>(r.b >> 32);
    }
    return rc;
}

int uzpn_groom_append_leb(int fd, uint16_t *leb) { return issue(fd, NEXORA_IOCTL_GROOM_APPEND_LEB, leb); }
// Passes the address of the local parameter, so unlike uzpn_groom_append_leb nothing written back
// reaches the caller.
int uzpn_groom_leb(int fd, uint16_t leb) { return issue(fd, NEXORA_IOCTL_GROOM_LEB, &leb); }

// Leaves a terminated version_text whether or not the command succeeds, so a caller may print it
// without looking at the result. Only a null info is refused before the command is sent.
int uzpn_get_driver_info(int fd, zpn_driver_info *info) {
    if (info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    const int rc = issue(fd, NEXORA_IOCTL_GET_DRIVER_INFO, info);
    if (rc < 0) {
        // The error is kept aside while the fallback text is written and put back afterwards, so
        // the caller sees the errno of the command and not of a library call in between.
        const int why = errno;
        std::memset(info->version_text, 0, sizeof info->version_text);
        // The copy has no length limit: uzpn_no_version_text, with its terminator, has to fit in
        // version_text.
        std::strcpy(info->version_text, uzpn_no_version_text);
        errno = why;
    }
    // Runs on both paths. After a success it guarantees an end to the text even if the driver
    // filled the whole field, at the price of its last byte.
    info->version_text[sizeof info->version_text - 1] = '\0';
    return rc;
}

// Calls control_ioctl directly and not through issue, so errno is not cleared beforehand and the
// result skips the interface re-check. Any negative result is returned as -1.
int uzpn_get_version_string(int fd, char *buffer, size_t length) {
    zpn_version_text answer{};
    const int rc = zorb::control_ioctl(fd, NEXORA_IOCTL_GET_VERSION_STRING, &answer);
    // Without room for text the command has still been issued, and its result is all the caller
    // gets.
    if (buffer == nullptr || length == 0) return rc < 0 ? -1 : rc;
    // Clearing the full length is what terminates the text, since the copy below does not add a
    // zero byte.
    std::memset(buffer, 0, length);
    const char *text = rc < 0 ? uzpn_no_version_text : answer.text;
    // Two bytes at the end stay zero: a length of 16 leaves room for 14 characters. The test keeps
    // a length of 1 from wrapping around to a huge size and gives room for none.
    const size_t room = length >= 2 ? length - 2 : 0;
    // Copies up to the end of the text, the room in the buffer or one byte less than the answer
    // field, whichever is shortest. The last limit keeps the scan inside answer.text when the
    // driver's text has no terminator.
    std::memcpy(buffer, text, strnlen(text, room < sizeof answer.text - 1 ? room : sizeof answer.text - 1));
    return rc < 0 ? -1 : rc;
}

int uzpn_query_write_reg(int fd, uzpn_write_reg_info *out) {
    zpn_write_reg r{};
    const int rc = issue(fd, NEXORA_IOCTL_QUERY_WRITE_REG, &r);
    // The command is issued even when out is null, so it can be used just for its result. On
    // failure *out is left alone.
    if (rc < 0 || out == nullptr) return rc;
    for (uint32_t i = 0; i < ZPN_WRITE_REG_AVERAGES; ++i) {
        // The six words of a group: the average in thousandths, the level and four counters.
        uint32_t words[6];
        static_assert(sizeof words == sizeof r.avg[i], "a group is six words");
        // Copying the group into plain words lets the code pick values by position. The assertion
        // above ensures that the copy covers exactly one group.
        std::memcpy(words, &r.avg[i], sizeof words);
        uzpn_write_reg_figure &f = out->figure[i];
        // A first word of 2500 becomes an average of 2.5.
        f.average = static_cast<float>(words[0]) / 1000.0f;
        f.level = static_cast<uint16_t>(words[1]);
        for (int c = 0; c < 4; ++c) f.counters[c] = words[2 + c];
        // Classed from the raw thousandths, so the limits are exact and free of float rounding: 0
        // gives 0, 1 to 1999 give 10, 2000 to 9999 give 20, and 10000 or more give 30. The 2500
        // above falls in class 20.
        f.average_class = words[0] == 0 ? 0 : words[0] < 2000 ? 10 : words[0] <= 9999 ? 20 : 30;
    }
    return rc;
}

int uzpn_unhandled_70(int fd, uint32_t value, uint32_t second_value, uint8_t out[16]) {
    // The record is 16 bytes: the two values, then two zero words. On success all 16 are copied
    // out, including the places the inputs were in, so out must have room for the whole record.
    uint32_t r[4] = {value, second_value, 0, 0};
    const int rc = issue(fd, NEXORA_IOCTL_UNHANDLED_70, r);
    if (rc >= 0 && out != nullptr) std::memcpy(out, r, sizeof r);
    return rc;
}

namespace {
int lock_op(int fd, uint32_t op, int32_t key, int32_t *key_out) {
    zpn_lock_req r{};
    r.op = op;
    r.key = key;
    const int rc = issue(fd, NEXORA_IOCTL_LOCK, &r);
    // If the command fails before the driver fills in an answer, r.key still holds the key that
    // was sent, which for uzpn_lock_query is 0. That value alone does not prove the driver named
    // an owner.
    if (key_out != nullptr) {
        // The owner's key comes back whatever the answer: EBUSY names who holds the lock.
        const int why = errno;
        *key_out = r.key;
        errno = why;
    }
    return rc;
}
}  // namespace

int uzpn_lock_release(int fd) { return lock_op(fd, ZPN_LOCK_RELEASE, 0, nullptr); }
// Passes no place for the returned key, so a caller refused with EBUSY has to call uzpn_lock_query
// to learn who holds the lock.
int uzpn_lock_acquire(int fd, int32_t owner_key) { return lock_op(fd, ZPN_LOCK_ACQUIRE, owner_key, nullptr); }
int uzpn_lock_query(int fd, int32_t *owner_key) { return lock_op(fd, ZPN_LOCK_QUERY, 0, owner_key); }
int uzpn_lock_clear(int fd) { return lock_op(fd, ZPN_LOCK_CLEAR, 0, nullptr); }

int uzpn_query_device_info(int fd, uint32_t index, zpn_device_info *out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    // The index travels in the first bytes of zero0, despite that field's name. It has to be
    // written after the clearing, which would otherwise reset it to 0.
    std::memcpy(out->zero0, &index, sizeof index);
    return issue(fd, NEXORA_IOCTL_QUERY_DEVICE_INFO, out);
}

int uzpn_query_device_state(int fd, uint32_t channel_index, zpn_device_state *out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The record serves as both request and answer, so it is cleared first and the channel index
    // set afterwards. The caller's old contents are lost even if the command then fails.
    std::memset(out, 0, sizeof *out);
    out->channel = channel_index;
    return issue(fd, NEXORA_IOCTL_QUERY_DEVICE_STATE, out);
}

// Follows the same steps as uzpn_query_device_state with another record and code. The channel
// index is sent as given, without a range check here.
int uzpn_query_channel_geometry(int fd, uint32_t channel_index, zpn_channel_geometry *out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->channel = channel_index;
    return issue(fd, NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY, out);
}

int uzpn_get_channel_count(int fd, uint32_t *count) {
    // The answer lands in a local word, so *count keeps its old value when the command fails.
    uint32_t answer = 0;
    const int rc = issue(fd, NEXORA_IOCTL_GET_CHANNEL_COUNT, &answer);
    if (rc >= 0 && count != nullptr) *count = answer;
    return rc;
}

int uzpn_mid_erase(int fd, const zpn_mid_location *location) {
    if (location == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The request lives on the heap and starts as all zeros. Only the location is filled in, and
    // the record is released on the one path that follows the allocation.
    auto *r = static_cast<zpn_mid_req *>(std::calloc(1, sizeof(zpn_mid_req)));
    if (r == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    r->location = *location;
    const int rc = issue(fd, NEXORA_IOCTL_MID_ERASE, r);
    // free may change errno on some C libraries, so the command's error is saved before it and
    // restored after.
    const int why = errno;
    std::free(r);
    errno = why;
    return rc;
}

// Asks with an all-zero record, the same request uzpn_query_device_info sends for index 0, and
// keeps only product_data0. The size of that field decides how many bytes are copied, so out must
// hold at least that many.
int uzpn_query_device_info_buf(int fd, uint8_t out[160]) {
    zpn_device_info info{};
    const int rc = issue(fd, NEXORA_IOCTL_QUERY_DEVICE_INFO, &info);
    if (rc >= 0 && out != nullptr) std::memcpy(out, info.product_data0, sizeof info.product_data0);
    return rc;
}

int uzpn_attach(int fd, uint32_t flags) { return issue_word(fd, NEXORA_IOCTL_ATTACH, flags); }
int uzpn_attach_plain(int fd) { return uzpn_attach(fd, 0); }
int uzpn_attach_flag1(int fd) { return uzpn_attach(fd, 1); }
// A result of 0 or more says only that the question was answered. The answer itself is in *ready,
// taken from the low byte of the word. uzpn_detach does not make this check on its own.
int uzpn_detach_check(int fd, uint8_t *ready) {
    uint32_t word = 0;
    const int rc = issue(fd, NEXORA_IOCTL_DETACH_CHECK, &word);
    if (rc >= 0 && ready != nullptr) *ready = static_cast<uint8_t>(word);
    return rc;
}
int uzpn_detach(int fd) { return issue_word(fd, NEXORA_IOCTL_DETACH, 0); }

// For buffers that came from this library's malloc family, so that they are released by the same C
// runtime. A null pointer is allowed and does nothing.
void uzpn_free(void *buffer) { std::free(buffer); }

namespace {
// Set around a media event log reset and replay; kept for whoever asks.
uint8_t mel_busy = 0;
}  // namespace

// Only stores the byte, one for the whole process and not one per device. No wrapper here consults
// it or resets it, so commands go out whatever it holds, and whoever sets it must also clear it.
void uzpn_set_mel_busy_flag(uint8_t flag) { mel_busy = flag; }
uint8_t uzpn_mel_busy_flag() { return mel_busy; }
