// The library's side of the control protocol: opening and closing control devices and channels,
// the check that the driver behind a device speaks this library's interface and release, and one
// wrapper per control command. Every ioctl the library issues goes through these functions.
//
// Failures are reported through the thread's errno, never through an error record: the handle
// classes turn errno values into statuses with zorb::error_from_errno. The records come from the
// protocol header the driver builds with too, so both sides lay every byte out alike; the same
// sources build 32-bit, where the records keep their 64-bit layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qtx/zpn_ioctl.h"

// ---- Versions and error numbers ---------------------------------------------------------------------

// The driver release this library is built for; interface and release are compared for equality.
inline constexpr uint32_t uzpn_release_major = 3;
inline constexpr uint32_t uzpn_release_minor = 2;
inline constexpr uint32_t uzpn_release_micro = 15;

// errno of a driver that speaks another control-interface version.
inline constexpr int uzpn_errno_interface_mismatch = 1029;
// errno of a driver of the right interface but another release. A failed open always names its
// cause: a release mismatch reported as error number 0 would read as success to a caller that tests
// the number.
inline constexpr int uzpn_errno_release_mismatch = 1030;

inline constexpr const char *uzpn_no_version_text = "No version info provided";

// The highest control device index the driver creates: devices are dev/zpn0 to dev/zpn254.
inline constexpr unsigned uzpn_max_device_index = 254;

// ---- Open devices and channels ------------------------------------------------------------------------

struct uzpn_device {
    int32_t use_count;  // channels open on it
    int descriptor;
};

struct uzpn_channel {
    uzpn_device *device;  // not owned
    uint32_t index;
    zpn_geometry geometry;
    // The first bytes of the last low-level request issued on the channel, which hold the driver's
    // failure mask when the request failed.
    uint8_t status[ZPN_LL_STATUS_SIZE];
};

uzpn_device *uzpn_open_path(const char *path, int *error_number);
uzpn_device *uzpn_open_named(const char *path);
// dev/zpn<N> under the host root; N is taken as unsigned 16-bit.
uzpn_device *uzpn_open_index(unsigned index, int *error_number);
uzpn_device *uzpn_open_index_err(unsigned index);
int uzpn_close(uzpn_device *device, int *error_number);
int uzpn_release(uzpn_device *device);

uzpn_channel *uzpn_channel_open(uzpn_device *device, uint32_t channel_index);
int uzpn_channel_close(uzpn_channel *channel);

// ---- Checks -----------------------------------------------------------------------------------------

bool uzpn_check_interface(int fd, int *error_number, zpn_driver_info *info);
int uzpn_check_result(int fd, int result);

// What stands behind the control devices of the host.
enum uzpn_driver_state {
    uzpn_driver_absent = 0,      // no control device opens
    uzpn_driver_matched = 1,     // the first device that opens has this interface and release
    uzpn_driver_mismatched = 2,  // a device opens, but its driver is of another interface or release
};
// Tries dev/zpn0 to dev/zpn254 upward; the first that opens decides. *error_number (optional) gets
// the check's number for a mismatch, 0 otherwise.
uzpn_driver_state uzpn_driver_presence(int *error_number);
// True when a control device opens, whether or not its driver matches: a driver of another version
// is loaded, and callers tell it apart from none through uzpn_driver_presence.
bool uzpn_driver_loaded();

// 0 same kind, 1 another kind, 2 not a device that answers (or an expected kind other than 2 or 3).
int uzpn_probe_device(const char *path, uint32_t expected_kind);

struct uzpn_driver_version_info {
    uint8_t matched;
    uint8_t release_matched;
    uint8_t numbers_valid;
    uint8_t pad[5];
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t version_micro;
    uint32_t version_build;
    uint32_t api_major;
    uint32_t api_minor;
    uint32_t reserved[2];
    char version_text[1024];
};
static_assert(sizeof(uzpn_driver_version_info) == 1064, "the driver summary is 1,064 bytes");
static_assert(offsetof(uzpn_driver_version_info, version_text) == 40, "its text where the driver's is");

// 0 interface and release match, 1 the interface matches and the release differs, 3 the check
// failed with an error number, 5 the path does not open.
int uzpn_driver_info_by_path(const char *path, uzpn_driver_version_info *info);
int uzpn_driver_info_by_index(unsigned index, uzpn_driver_version_info *info);

// ---- Wrappers that pass the caller's record -------------------------------------------------------------

int uzpn_query_leds(int fd, zpn_led_status *r);
int uzpn_query_reserve(int fd, zpn_reserve_info *r);
int uzpn_get_append_leb(int fd, uint16_t *leb);
int uzpn_unsupported_6a(int fd);
int uzpn_set_bank_mask(uzpn_channel *channel, zpn_bank_mask *r);
int uzpn_query_bank_map(uzpn_channel *channel, zpn_bank_mask *r);
int uzpn_pps_client(int fd, zpn_pps_client_op *r);
int uzpn_pps_info(int fd, zpn_pps_info *r);
int uzpn_pps_delete_value(int fd, zpn_pps_hdr *r);
// The value bytes follow the header in the caller's buffer.
int uzpn_pps_set_value(int fd, zpn_pps_hdr *r);
int uzpn_pps_get_value(int fd, zpn_pps_hdr *r);
int uzpn_pps_register_client(int fd, zpn_pps_client_reg *r);
int uzpn_pps_client_request(int fd, zpn_pps_request *r);
int uzpn_pps_format(int fd, zpn_pps_format_req *r);
int uzpn_query_fw_version(int fd, zpn_fw_version *r);
int uzpn_get_api_version(int fd, zpn_api_version *r);
int uzpn_query_smp_version(int fd, zpn_smp_version *r);
int uzpn_query_product_data(int fd, zpn_product_data *r);
int uzpn_query_timestamps(int fd, zpn_timestamps *r);
int uzpn_unsupported_8e(int fd);
// The caller's buffer holds `capacity` entries after the header.
int uzpn_get_leb_counters(int fd, zpn_leb_range_req *r);
int uzpn_set_erase_counts(int fd, zpn_leb_range_req *r);
int uzpn_get_erase_counts(int fd, zpn_leb_range_req *r);
int uzpn_set_governor(int fd, zpn_governor_set *r);
int uzpn_query_governor(int fd, zpn_governor *r);
int uzpn_query_groomer(int fd, zpn_groomer_info *r);
int uzpn_set_nvdata(int fd, zpn_nvdata_body *r);
int uzpn_get_nvdata(int fd, zpn_nvdata_body *r);
// The caller's buffer holds `length` bytes after the record.
int uzpn_query_history(int fd, zpn_history_req *r);
// The mask travels in a record of its own: the driver reads it from the argument's address.
int uzpn_sensor_control(int fd, uint32_t peak_reset_mask);
int uzpn_setpoint(int fd, zpn_setpoint_req *r);
int uzpn_query_usage_stats(int fd, zpn_usage_stats *r);
int uzpn_unhandled_fc(int fd);
int uzpn_unhandled_fb(int fd);
int uzpn_set_write_mode(int fd, zpn_write_mode_req *r);
int uzpn_query_write_throttle(int fd, zpn_write_throttle *r);
int uzpn_query_bar(int fd, zpn_bar_info *r);
int uzpn_query_leb_layout(int fd, zpn_leb_layout *r);
int uzpn_query_sensors(int fd, zpn_sensor_table *r);
// The selection travels in a record of its own, as the sensor mask does.
int uzpn_dump_state(int fd, uint32_t selection);
int uzpn_query_pcie_errors(int fd, zpn_pcie_errors *r);
int uzpn_query_pcie_link(int fd, zpn_pcie_link *r);
int uzpn_query_pci_id(int fd, zpn_pci_id *r);
int uzpn_query_thermal(int fd, zpn_thermal *r);
int uzpn_query_nand_id(int fd, zpn_nand_id *r);
int uzpn_query_device_info_mel(int fd, zpn_device_info *r);
int uzpn_mid_image(int fd, zpn_mid_req *r);
int uzpn_probe(int fd, zpn_probe_rec *r);
int uzpn_query_ctrl_status(int fd, zpn_ctrl_status *r);
int uzpn_vsu_query(int fd, zpn_vsu_info *r);
int uzpn_vsu_iterate(int fd, zpn_vsu_iter *r);
int uzpn_vsu_usage(int fd, zpn_vsu_usage *r);
int uzpn_vsu_erase(int fd, zpn_vsu_id *r);
int uzpn_vsu_delete(int fd, zpn_vsu_id *r);
int uzpn_vsu_create(int fd, zpn_vsu_create_req *r);
int uzpn_query_format_info(int fd, zpn_format_info *r);
int uzpn_format_capacity(int fd, zpn_format_req *r);
int uzpn_query_nvdata_flags(int fd, zpn_nvdata_flags *r);
int uzpn_format_start(int fd, zpn_format_req *r);

// ---- Wrappers that build their request --------------------------------------------------------------

int uzpn_channel_claim(uzpn_channel *channel);
int uzpn_channel_release(uzpn_channel *channel);
int uzpn_channel_shutdown(uzpn_channel *channel);
int uzpn_unsupported_60(int fd);
// The value travels in a record of its own, as for the sensor mask.
int uzpn_unsupported_09(int fd, uint32_t value);
int uzpn_beacon_off(int fd);
int uzpn_beacon_on(int fd);
int uzpn_beacon_get(int fd, uint8_t *state);
int uzpn_count_good_lebs(int fd, uint32_t channel_index, uint32_t first_leb, uint32_t count);
int uzpn_channel_count_good_lebs(uzpn_channel *channel, uint32_t first_leb, uint32_t count);
int uzpn_mel_flush(int fd, uint32_t flag);
int uzpn_channel_mel_flush(uzpn_channel *channel);
int uzpn_mel_commit(int fd);
int uzpn_lebmap_reset_locations(int fd);
int uzpn_mel_write(int fd);
int uzpn_mid_reload(int fd);
int uzpn_query_leb_map_entry(int fd, uint32_t channel_index, uint32_t leb, zpn_leb_map_entry *out);
int uzpn_channel_leb_not_retired(uzpn_channel *channel, uint32_t leb, uint8_t *not_retired);
int uzpn_query_leb_retired(int fd, uint32_t leb, uint8_t *retired);
// 0 a persistent LEB map, -2 none, the errno value when the command fails.
int uzpn_query_lebmap_present(uzpn_channel *channel);
int uzpn_set_ecc_mode(uzpn_channel *channel, uint32_t mode);
int uzpn_query_leb_phys(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t *phys_page, uint32_t *bank_span);
int64_t uzpn_query_leb_phys_address(uzpn_channel *channel, uint16_t leb, uint16_t page);
int64_t uzpn_query_leb_phys_bytes(uzpn_channel *channel, uint16_t leb, uint16_t page);
int64_t uzpn_addr_advance(uzpn_channel *channel, uint16_t leb, uint32_t offset);
int64_t uzpn_addr_advance_bank(uzpn_channel *channel, uint16_t leb, uint32_t offset, uint32_t count);
uint16_t uzpn_query_leb_pages(uzpn_channel *channel, uint16_t leb);
int64_t uzpn_query_leb_used_pages(uzpn_channel *channel, uint16_t leb);
int uzpn_query_leb_page_counts(uzpn_channel *channel, uint16_t leb, uint16_t *eb_pages, uint32_t *usable_pages,
                               uint32_t *populated_pages);

// A log address split by the channel: LEB, row within it and offset relative to the bank.
struct uzpn_addr_coords {
    uint16_t leb;
    uint16_t row;
    uint32_t offset;
};
int uzpn_addr_decode(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uzpn_addr_coords *out);
int uzpn_groom_append_leb(int fd, uint16_t *leb);
int uzpn_groom_leb(int fd, uint16_t leb);
int uzpn_get_driver_info(int fd, zpn_driver_info *info);
int uzpn_get_version_string(int fd, char *buffer, size_t length);

// The write-regulation averages turned into figures.
struct uzpn_write_reg_figure {
    float average;       // the driver's thousandths as a number
    uint16_t level;
    uint32_t counters[4];
    uint32_t average_class;  // 0 none, 10 below 2.000, 20 up to 9.999, 30 above
};
struct uzpn_write_reg_info {
    uzpn_write_reg_figure figure[ZPN_WRITE_REG_AVERAGES];
};
int uzpn_query_write_reg(int fd, uzpn_write_reg_info *out);
int uzpn_unhandled_70(int fd, uint32_t value, uint32_t second_value, uint8_t out[16]);
int uzpn_lock_release(int fd);
int uzpn_lock_acquire(int fd, int32_t owner_key);
int uzpn_lock_query(int fd, int32_t *owner_key);
int uzpn_lock_clear(int fd);
int uzpn_query_device_info(int fd, uint32_t index, zpn_device_info *out);
int uzpn_query_device_state(int fd, uint32_t channel_index, zpn_device_state *out);
int uzpn_query_channel_geometry(int fd, uint32_t channel_index, zpn_channel_geometry *out);
int uzpn_get_channel_count(int fd, uint32_t *count);
int uzpn_mid_erase(int fd, const zpn_mid_location *location);
int uzpn_query_device_info_buf(int fd, uint8_t out[160]);
int uzpn_attach(int fd, uint32_t flags);
int uzpn_attach_plain(int fd);
int uzpn_attach_flag1(int fd);
int uzpn_detach_check(int fd, uint8_t *ready);
int uzpn_detach(int fd);
void uzpn_free(void *buffer);
void uzpn_set_mel_busy_flag(uint8_t flag);
uint8_t uzpn_mel_busy_flag();

// ---- The configuration registry and the module-options file --------------------------------------

// Flags of uzpn_cfg_set.
inline constexpr uint32_t UZPN_CFG_WITHOUT_DRIVER = 1u;  // succeed without a driver, sending nothing
inline constexpr uint32_t UZPN_CFG_PERSIST = 2u;         // rewrite the module-options file afterwards

struct uzpn_cfg_buffer {
    uint32_t size;
    char *data;
};

int uzpn_cfg_enum_size(int fd, zpn_cfg_enum_size *out);
// The packed keys into buffer->data; buffer->size is the room in, the bytes answered out. -12
// when the request cannot be allocated.
int uzpn_cfg_enumerate(int fd, uzpn_cfg_buffer *buffer);
// One entry by its key (and the type word the caller gives); 22 without a driver, the request's
// fields copied back unchanged then.
int uzpn_cfg_get(int fd, zpn_cfg_get_req *entry);
// Every entry in the driver's order, into an array freed with uzpn_free: the count (above 0), or
// the first failure (-1 when an allocation fails).
int uzpn_cfg_get_all(int fd, zpn_cfg_get_req **entries);
// Changes one entry: key, the value type in list_form, and the value area of that type. The
// command's result; 22 without a driver unless UZPN_CFG_WITHOUT_DRIVER. With UZPN_CFG_PERSIST a
// text that the module-options file cannot carry as one value (a blank, a newline, an '=', a quote
// or any other control character) is refused with EINVAL before the driver sees it.
int uzpn_cfg_set(int fd, zpn_cfg_set_req *change, uint32_t flags);
// Rewrites the module-options file with one "options" line of every writable parameter whose
// value differs from its default; 0, or 1 with the file as it was.
int uzpn_cfg_persist(int fd);

// ---- Buffers sized by the driver's answers ------------------------------------------------------------
// Each size the driver names is checked against what the protocol allows before a buffer is made
// for it: a driver (or anything answering on its device) that names a huge or impossible size gets
// EPROTO, not an allocation of that size.

// The largest media event log the library takes: far above any log a board keeps.
inline constexpr uint32_t uzpn_mel_max_bytes = 64u << 20;
// LEB numbers are 16-bit: no channel has more LEBs than that.
inline constexpr uint32_t uzpn_max_lebs = 0x10000u;

// Reads the whole media event log, growing the buffer to the size the driver asks for. The buffer
// (freed with uzpn_free) starts with the log's header; *size (optional) gets the log's bytes.
void *uzpn_mel_get_log(int fd, size_t *size);

// Every LEB's erase count, respectively its eight counters, of the channel: the LEB count is asked
// first and the buffer made for it. Returns the count of LEBs (entries in *out), or -1.
int64_t uzpn_read_erase_counts(int fd, uint32_t channel_index, uint32_t **out);
int64_t uzpn_read_leb_counters(int fd, uint32_t channel_index, zpn_leb_counters **out);

// The history records of a type over a window [start, end) (0: open): the summary is asked first
// and the buffer made for the entries it counts. Returns the records (in *out) or -1.
int64_t uzpn_read_history(int fd, uint32_t type, uint64_t start, uint64_t end, uint8_t **out);

// ---- Media event playback -----------------------------------------------------------------------------

int uzpn_mel_apply_ecc_correction(int fd, uint32_t leb, const uint8_t counts[480], const uint8_t *origin, uint8_t flag);
int uzpn_mel_apply_erase_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *origin, uint8_t flag);
int uzpn_mel_apply_program_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *origin, uint8_t flag);
int uzpn_mel_apply_init_failure(int fd, const uint32_t words[3], const uint8_t *origin, uint8_t flag);
int uzpn_mel_apply_user_failure(int fd, const char *text1, const char *text2, uint16_t leb, const uint8_t data[960],
                                const uint8_t *origin, uint8_t flag);
int uzpn_mel_apply_fpga_upset(int fd, const uint32_t words[5]);
// The 960 bytes of a user failure from a bitmap of 480 positions: the LEB where a bit is set,
// 0xFFFF elsewhere.
int uzpn_mel_apply_user_failure_mask(uzpn_channel *channel, const char *text1, const char *text2, uint16_t leb,
                                     const uint8_t bitmap[60], const uint8_t *origin, uint8_t flag);

// ---- Low-level requests -------------------------------------------------------------------------------

int uzpn_ll_erase_block(uzpn_channel *channel, uint16_t leb);
int uzpn_ll_request(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data,
                    uint32_t chip_mask, uint32_t chip_mask2, uint32_t flags);
int uzpn_ll_read(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data,
                 uint32_t flags);
int uzpn_ll_read_banks(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data,
                       uint32_t chip_mask, uint32_t chip_mask2);
int uzpn_ll_read_plain(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t length, void *data);
int uzpn_ll_zero_pages(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t pages, uint32_t flags);
int uzpn_ll_zero_pages_plain(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t pages);
int uzpn_ll_write(uzpn_channel *channel, uint32_t leb, uint16_t page, const void *data, uint32_t length,
                  uint32_t flags);
int uzpn_ll_write_simple(uzpn_channel *channel, uint16_t leb, uint16_t page, const void *data, uint32_t length);
int uzpn_ll_read_phys(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t offset, uint32_t length, void *data,
                      uint32_t flags);
int uzpn_ll_read_phys_plain(uzpn_channel *channel, uint16_t leb, uint16_t page, uint32_t offset, uint32_t length,
                            void *data);
// Reads the whole bank span of the page; `data` holds at least that many bytes (uzpn_query_leb_phys_bytes).
int uzpn_ll_read_page_whole(uzpn_channel *channel, uint16_t leb, uint16_t page, void *data, uint32_t capacity);
int uzpn_ll_status(uzpn_channel *channel, uint16_t leb, uint16_t page, zpn_ll_req *record);
int uzpn_ll_write_page(uzpn_channel *channel, uint32_t packet_header, uint32_t length, const void *data,
                       uint32_t sync);
int uzpn_ll_write_pages(uzpn_channel *channel, uint32_t packet_header, uint32_t packet_size, uint32_t overhead,
                        uint32_t packet_count, const void *data, uint32_t sync);
int uzpn_ll_write_meta(uzpn_channel *channel, uint32_t length, const void *data, uint32_t sync);
int uzpn_ll_barrier(uzpn_channel *channel, uint32_t sync);
int uzpn_ll_read_page(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t packet_header,
                      uint32_t length, void *data);
int uzpn_ll_read_pages(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t packet_size,
                       uint32_t packet_count, void *data);
int uzpn_ll_read_packets_sized(uzpn_channel *channel, uint32_t offset, uint32_t leb_and_tag, uint32_t packet_header,
                               uint32_t packet_size, uint32_t overhead, uint32_t packet_count, void *data);
