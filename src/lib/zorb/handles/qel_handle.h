// The device handle: one board pipeline as its control device dev/zpnN presents it. Closed between
// uses, it holds only how to reach the device; every use opens the control device and closes it
// again, and opens nest, as do the channel, the channel claim and the register mapping built on an
// open device.
#pragma once

#include "ctldev/uzpn.h"
#include "csr/csr.h"
#include "handles/handle_tree.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace zorb {

class qel_handle : public kind_handle<qel_base_handle, handle_type::qel> {
public:
    // By the control device's path, and by the N of dev/zpnN.
    explicit qel_handle(const std::string& path);
    explicit qel_handle(std::uint16_t index);
    ~qel_handle() override;

    static qtx_error_code_t create_by_index(qel_handle** output, qtx_error_t* record, unsigned index);
    static qtx_error_code_t create_by_name(qel_handle** output, qtx_error_t* record, const char* path);
    // The next device after the cursor's (the first with an empty cursor); false and an empty
    // cursor once dev/zpn254 is passed. Devices that do not open are skipped without a word.
    static bool iterate(qel_handle** cursor, bool destroy_previous, qtx_error_t* record);
    // A new handle on the source's device, by its path or its index; nothing else is copied.
    static qtx_error_code_t create_by_copy(qel_handle** output, qtx_error_t* record, handle_identity* source);
    // The open control device's descriptor; status 1 without a message when the handle is closed.
    static qtx_error_code_t get_raw_handle(handle_identity* handle, int* descriptor);
    // Kept for the units' device-path loader; the device handle never reads it.
    static int set_gather_os_storage_fields(std::uint8_t flag);
    static std::uint8_t gather_os_storage_fields();

    qtx_error_code_t open(qtx_error_t* record) override;
    qtx_error_code_t close(qtx_error_t* record) override;
    bool is_open(qtx_error_t* record) override;

    qtx_error_code_t open_channel(qtx_error_t* record);
    qtx_error_code_t close_channel(qtx_error_t* record);
    qtx_error_code_t claim_channel(qtx_error_t* record);
    qtx_error_code_t release_channel(qtx_error_t* record);

    const char* device_locator() override;
    qtx_error_code_t map_csr(qtx_error_t* record) override;
    void* csr_mapping() override;
    csr_context* csr() { return csr_.get(); }
    qtx_error_code_t unmap_csr(qtx_error_t* record) override;

    qtx_error_code_t set_bool(std::uint32_t id, std::uint8_t value, qtx_error_t* record) override;
    qtx_error_code_t set_int32(std::uint32_t id, std::int32_t value, qtx_error_t* record) override;
    qtx_error_code_t set_int64(std::uint32_t id, std::int64_t value, qtx_error_t* record) override;

    qtx_error_code_t load_group(std::uint16_t group, qtx_error_t* record) override;
    qtx_error_code_t clear_cache(qtx_error_t* record) override;

    // Loads the device state afresh and requires `qel_state` to equal `required`; error 8 otherwise.
    qtx_error_code_t check_state(std::int64_t required, qtx_error_t* record);
    void select_leb(std::int32_t index);

    qtx_error_code_t set_beacon(std::uint8_t on, qtx_error_t* record);
    qtx_error_code_t set_lifetime_ext_enabled(std::uint8_t enable, qtx_error_t* record);
    qtx_error_code_t set_lifetime_ext_target_date(std::int64_t date, qtx_error_t* record);
    // Adds the board's serial number to the driver's preallocation list, or takes it out, and
    // keeps the change for the driver's next load.
    qtx_error_code_t set_prealloc_enabled(std::uint8_t enable, qtx_error_t* record);

    // The nesting counts, for whoever must see the levels held.
    std::uint16_t open_count() const { return open_count_; }
    std::uint16_t channel_count() const { return channel_count_; }
    std::uint16_t claim_count() const { return claim_count_; }
    std::uint16_t csr_map_count() const { return csr_map_count_; }
    const uzpn_device* control_device() const { return control_device_; }
    uzpn_channel* channel() { return channel_; }
    const std::string& path() const { return path_; }
    std::uint16_t device_index() const { return device_index_; }

private:
    void construct_common();
    qtx_error_code_t verify_open(qtx_error_t* record);
    int descriptor() const { return control_device_ != nullptr ? control_device_->descriptor : -1; }
    qtx_error_code_t send_governor(std::uint8_t enable, std::int64_t date, qtx_error_t* record);

    // Loaders by group.
    qtx_error_code_t load_beacon(qtx_error_t* record);
    qtx_error_code_t load_prealloc(qtx_error_t* record);
    qtx_error_code_t load_device_identity(qtx_error_t* record);
    qtx_error_code_t load_lifetime_ext(qtx_error_t* record);
    qtx_error_code_t load_device_state(qtx_error_t* record);

    std::uint16_t open_count_ = 0;
    uzpn_device* control_device_ = nullptr;
    std::uint16_t channel_count_ = 0;
    uzpn_channel* channel_ = nullptr;
    std::uint16_t claim_count_ = 0;
    std::uint32_t iteration_index_ = 0;
    std::string path_;
    std::uint16_t device_index_ = 0;
    std::string display_path_;
    std::int32_t selected_leb_ = 0;
    std::unique_ptr<std::uint8_t[]> erase_counts_;
    std::unique_ptr<std::set<std::uint16_t>> bad_lebs_;
    std::uint16_t csr_map_count_ = 0;
    std::unique_ptr<csr_context> csr_;
};

inline qel_handle* to_qel_handle(handle_identity* h) { return handle_cast<qel_handle>(h); }

// Whether the ','-separated preallocation list names the serial number as one whole item. A list
// holding '*' names no board, as the driver reads it.
bool prealloc_list_names(const std::string& list, const std::string& serial);
// The list with the serial number added (enable) or its items taken out (disable); unchanged when
// nothing is to be done.
std::string prealloc_list_changed(const std::string& list, const std::string& serial, bool enable);

// Erases every property of the device table's group from the handle and forgets the group's
// status; error 1 for a handle that is not a device handle.
qtx_error_code_t qel_invalidate_property_group(handle_identity* handle, std::uint16_t group);

}  // namespace zorb
