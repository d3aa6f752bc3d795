/*
 * Drives one device through counted levels of use: the claim needs the channel, the channel and
 * the register mapping need the open. The first user of a level takes one use of the level below
 * and the last gives it back, so nested calls must be paired. Properties are loaded by group: the
 * device is opened, the driver asked, the group's status recorded and the values stored on the
 * handle. Setters open the device too, then store the accepted value or forget the group. Creation
 * only tests that the device opens, so a new handle holds nothing open.
 */
#include "handles/qel_handle.h"

#include "capi/property_groups.h"
#include "capi/property_table.h"
#include "handles/lifecycle.h"
#include "semaphore/semaphore.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace zorb {
namespace {

// Serialises the read-modify-write of the preallocation list among the threads of this process.
// Made by the first device handle; a failed creation is not tried again until the library's
// teardown has run.
sem_t* prealloc_sema = nullptr;
bool prealloc_sema_tried = false;
bool prealloc_sema_made = false;

void destroy_prealloc_sema() {
    semaphore_destroy(&prealloc_sema);
    prealloc_sema_tried = false;
    prealloc_sema_made = false;
}

void ensure_prealloc_sema() {
    if (prealloc_sema_tried) return;
    prealloc_sema_tried = true;
    prealloc_sema_made = semaphore_create(&prealloc_sema, 1) == 0;
    // Registered even when creation failed, since the callback is also what clears the tried flag.
    // Teardown forgets its callbacks after running them, so the next attempt has to register
    // again.
    register_fini_callback(destroy_prealloc_sema);
}

// One setting for the whole process, not for each handle.
std::uint8_t gather_os_storage = 1;

// The name is carried by two ids; the device's is the open one of its identity group.
constexpr std::uint32_t device_persistent_uid = 285;
// The id is written as a bare number, so this stops the build if the property rows move and 285
// becomes another property.
static_assert(detail::property_rows[device_persistent_uid].name == "persistent_uid");

// A whole number stored in the table of the property's own type.
void store_number(handle_base& handle, std::uint32_t id, std::uint64_t value) {
    // The value is narrowed to the property's width. An id of another type, such as a string,
    // stores nothing.
    switch (property_type_of(id, nullptr)) {
        case property_type::uint8: handle.store_bool(id, static_cast<std::uint8_t>(value)); break;
        case property_type::uint16: handle.store_uint16(id, static_cast<std::uint16_t>(value)); break;
        case property_type::int32: handle.store_int32(id, static_cast<std::int32_t>(value)); break;
        case property_type::int64: handle.store_int64(id, static_cast<std::int64_t>(value)); break;
        case property_type::uint64: handle.store_uint64(id, value); break;
        default: break;
    }
}

constexpr const char* prealloc_key = "QTX_PREALLOCATE_MEMORY";

template <class T>
T field_at(const void* record, std::size_t offset) {
    // Copied rather than read through a cast pointer, because the offset need not be aligned for
    // T. Callers must keep the whole field inside the record.
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(record) + offset, sizeof value);
    return value;
}

std::string text_at(const void* record, std::size_t offset, std::size_t size) {
    const char* p = static_cast<const char*>(record) + offset;
    // A text that fills its field may have no terminator, so the search for one stops at the
    // field's size.
    return std::string(p, strnlen(p, size));
}

// Frees a handle made here when creation gives up.
qtx_error_code_t verified(qel_handle* made, qel_handle** output, qtx_error_code_t status) {
    if (status != 0) {
        delete made;
        *output = nullptr;
        return status;
    }
    *output = made;
    return 0;
}

// The value of "QTX_PREALLOCATE_MEMORY" as the driver holds it.
int read_prealloc_value(int descriptor, std::string* value) {
    auto entry = std::make_unique<zpn_cfg_get_req>();
    std::memset(entry.get(), 0, sizeof *entry);
    std::strncpy(entry->key, prealloc_key, sizeof entry->key - 1);
    entry->type = ZPN_CFG_TYPE_TEXT;
    const int rc = uzpn_cfg_get(descriptor, entry.get());
    if (rc == 0) *value = text_at(entry->value.text, 0, sizeof entry->value.text);
    // A positive return is itself the error number. Putting it in errno lets callers report both
    // kinds of failure through check_errno or the group status.
    if (rc > 0) errno = rc;
    return rc;
}

}  // namespace

// Compares whole items between commas, with no trimming: in "AB12,AB1" the serial "AB1" matches
// the second item, not the start of the first. An empty serial never matches, and a '*' anywhere
// in the list makes the answer false.
bool prealloc_list_names(const std::string& list, const std::string& serial) {
    if (serial.empty() || list.empty() || list.find('*') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::size_t end = comma == std::string::npos ? list.size() : comma;
        if (list.compare(start, end - start, serial) == 0 && end - start == serial.size()) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

// Returns the list unchanged when it already is as asked, which the setter uses to see that
// nothing needs sending. Removal repeats until no match is left, so duplicates go too: taking A
// from "A,B,A" gives "B,A", then "B".
std::string prealloc_list_changed(const std::string& list, const std::string& serial, bool enable) {
    const bool found = prealloc_list_names(list, serial);
    if (enable == found) return list;
    if (enable) return list + "," + serial;
    std::string out = list;
    // Each matching item goes with the comma after it, or before it when it is the last.
    while (out.find('*') == std::string::npos && prealloc_list_names(out, serial)) {
        std::size_t start = 0;
        // This scan has no test for the end of the list: the loop condition has just found a
        // match, so one is reached before the commas run out.
        for (;;) {
            const std::size_t comma = out.find(',', start);
            const std::size_t end = comma == std::string::npos ? out.size() : comma;
            if (end - start == serial.size() && out.compare(start, end - start, serial) == 0) {
                if (comma != std::string::npos)
                    out.erase(start, end - start + 1);
                else if (start > 0)
                    out.erase(start - 1, end - start + 1);
                else
                    out.clear();
                break;
            }
            start = comma + 1;
        }
    }
    return out;
}

// Erases the group's stored values, then its load status, so that neither survives without the
// other. The id list ends at 0; a group without a list only has its status forgotten.
qtx_error_code_t qel_invalidate_property_group(handle_identity* handle, std::uint16_t group) {
    qel_handle* device = to_qel_handle(handle);
    if (device == nullptr) return make_status(err_invalid_handle);
    if (const std::int32_t* ids = property_group_list(handle_type::qel, group))
        for (; *ids != 0; ++ids) device->erase_property(static_cast<std::uint32_t>(*ids));
    device->forget_group(group);
    return 0;
}

// ---- Construction and creation ----

qel_handle::qel_handle(const std::string& path) : path_(path), display_path_(path) { construct_common(); }

// Leaves path_ empty, which is how open and create_by_copy know to go by the index. The display
// path is for showing only and is not used to open the device.
qel_handle::qel_handle(std::uint16_t index) : device_index_(index), display_path_("/dev/zpn" + std::to_string(index)) {
    construct_common();
}

void qel_handle::construct_common() {
    // The tables come first because selecting LEB 0 at the end already stores a property.
    ensure_property_tables(handle_type::qel);
    ensure_prealloc_sema();
    select_leb(0);
}

// Counts above 1 are cut to 1 so that a single call reaches zero and really gives the level back,
// however many users were left. Releasing the claim also gives up one use of the channel, and
// closing the channel one use of the open.
qel_handle::~qel_handle() {
    erase_counts_.reset();
    bad_lebs_.reset();
    // Given back in order: the claim, the channel, the register mapping, the open.
    if (claim_count_ > 1) claim_count_ = 1;
    release_channel(nullptr);
    if (channel_count_ > 1) channel_count_ = 1;
    close_channel(nullptr);
    // The mapping's own use of the open is not returned here; cutting the open count below
    // accounts for it.
    if (csr_ != nullptr) {
        csr_unmap(csr_.get());
        csr_.reset();
        csr_map_count_ = 0;
    }
    if (open_count_ > 1) open_count_ = 1;
    close(nullptr);
}

// Tests that the device can be opened and leaves it closed again.
qtx_error_code_t qel_handle::verify_open(qtx_error_t* record) {
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    close(nullptr);
    return 0;
}

qtx_error_code_t qel_handle::create_by_index(qel_handle** output, qtx_error_t* record, unsigned index) {
    if (output == nullptr) return set_error(err_invalid_input, 0, record);
    *output = nullptr;
    qel_handle* made = new (std::nothrow) qel_handle(static_cast<std::uint16_t>(index));
    if (made == nullptr) return set_error(err_out_of_memory, 0, record);
    // The new handle reaches the caller only after the trial open; on failure it is deleted and
    // the output stays null.
    return verified(made, output, made->verify_open(record));
}

qtx_error_code_t qel_handle::create_by_name(qel_handle** output, qtx_error_t* record, const char* path) {
    if (output == nullptr) return set_error(err_invalid_input, 0, record);
    *output = nullptr;
    if (path == nullptr) return set_error(err_invalid_input, 0, record);
    // A node that answers as another kind of device is named; one that does not answer at all
    // fails at the open below.
    if (uzpn_probe_device(path, 2) == 1) return set_errorf(99, 0, record, path);
    qel_handle* made = new (std::nothrow) qel_handle(std::string(path));
    if (made == nullptr) return set_error(err_out_of_memory, 0, record);
    return verified(made, output, made->verify_open(record));
}

// Finds the next device that opens, starting at index 0 when the cursor holds null. With devices 0
// and 3 present, the call after 0 tries 1 and 2, fails on both and returns 3. At the end the
// cursor holds null and the result is false.
bool qel_handle::iterate(qel_handle** cursor, bool destroy_previous, qtx_error_t*) {
    if (cursor == nullptr) return false;
    unsigned next = 0;
    if (*cursor != nullptr) {
        // Read before the previous handle may be deleted. If it is not deleted here, the caller
        // still owns it and needs its own copy of the pointer, since the cursor is overwritten.
        next = (*cursor)->iteration_index_ + 1;
        if (destroy_previous) delete *cursor;
        *cursor = nullptr;
    }
    for (unsigned index = next; index <= uzpn_max_device_index; ++index) {
        qel_handle* found = nullptr;
        if (create_by_index(&found, nullptr, index) == 0) {
            found->iteration_index_ = index;
            *cursor = found;
            return true;
        }
    }
    return false;
}

qtx_error_code_t qel_handle::create_by_copy(qel_handle** output, qtx_error_t* record, handle_identity* source) {
    if (output == nullptr) return set_error(err_invalid_input, 0, record);
    *output = nullptr;
    const qel_handle* from = to_qel_handle(source);
    if (from == nullptr) return make_status(1);
    // The copy is a fresh handle on the same path or index: use counts, stored properties and the
    // selected LEB do not come along, and the device must open once more.
    if (!from->path_.empty()) return create_by_name(output, record, from->path_.c_str());
    return create_by_index(output, record, from->device_index_);
}

qtx_error_code_t qel_handle::get_raw_handle(handle_identity* handle, int* descriptor) {
    const qel_handle* device = to_qel_handle(handle);
    // Fails on a handle without an open device, so the caller has to open it first and keep it
    // open while using the descriptor.
    if (device == nullptr || device->control_device_ == nullptr) return make_status(1);
    if (descriptor != nullptr) *descriptor = device->control_device_->descriptor;
    return 0;
}

int qel_handle::set_gather_os_storage_fields(std::uint8_t flag) {
    gather_os_storage = flag;
    return 0;
}

std::uint8_t qel_handle::gather_os_storage_fields() { return gather_os_storage; }

// ---- Levels of use ----

qtx_error_code_t qel_handle::open(qtx_error_t* record) {
    // Only the first user reaches the driver; later ones just raise the count. A failed open
    // leaves the count at 0, so there is nothing to close after it.
    if (open_count_ != 0) {
        ++open_count_;
        return 0;
    }
    int error_number = 0;
    uzpn_device* device = !path_.empty() ? uzpn_open_path(path_.c_str(), &error_number)
                                         : uzpn_open_index(device_index_, &error_number);
    // Lack of permission is told apart from the rest; other failures are reported as a device that
    // was not found.
    if (device == nullptr)
        return set_error(error_number == EACCES ? err_permission_denied : err_device_not_found, 0, record);
    control_device_ = device;
    open_count_ = 1;
    return 0;
}

qtx_error_code_t qel_handle::close(qtx_error_t*) {
    // A close without a matching open does nothing and succeeds, which lets the destructor call it
    // on a handle that was never opened.
    if (open_count_ == 0) return 0;
    if (--open_count_ == 0 && control_device_ != nullptr) {
        int error_number = 0;
        if (uzpn_close(control_device_, &error_number) == 0) control_device_ = nullptr;
    }
    return 0;
}

bool qel_handle::is_open(qtx_error_t*) { return open_count_ != 0; }

qtx_error_code_t qel_handle::open_channel(qtx_error_t* record) {
    if (channel_count_ != 0) {
        ++channel_count_;
        return 0;
    }
    // The channel holds one use of the open, however often it is itself opened: two calls on a
    // fresh handle leave the channel count at 2 and the open count at 1. If the channel fails,
    // that use is given back.
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    channel_ = uzpn_channel_open(control_device_, 0);
    if (channel_ == nullptr) {
        close(nullptr);
        return set_error(9, 0, record);
    }
    channel_count_ = 1;
    return 0;
}

qtx_error_code_t qel_handle::close_channel(qtx_error_t* record) {
    if (channel_count_ == 0) return 0;
    if (--channel_count_ == 0) {
        // The channel goes before the open it was made on.
        uzpn_channel_close(channel_);
        channel_ = nullptr;
        close(record);
    }
    return 0;
}

qtx_error_code_t qel_handle::claim_channel(qtx_error_t* record) {
    if (claim_count_ != 0) {
        ++claim_count_;
        return 0;
    }
    // A claim on a fresh handle leaves all three counts at 1, and a failed one puts them back to
    // 0, so a caller never has to undo half a claim.
    if (const qtx_error_code_t status = open_channel(record); status != 0) return status;
    if (uzpn_channel_claim(channel_) != 0) {
        close_channel(nullptr);
        return set_error(10, 0, record);
    }
    claim_count_ = 1;
    return 0;
}

qtx_error_code_t qel_handle::release_channel(qtx_error_t* record) {
    if (claim_count_ == 0) return 0;
    if (--claim_count_ == 0) {
        // Released while the channel is still open: close_channel may close it and clear the
        // pointer.
        uzpn_channel_release(channel_);
        close_channel(record);
    }
    return 0;
}

const char* qel_handle::device_locator() { return display_path_.c_str(); }

// Maps the registers for the first user and holds one use of the open until the last unmap. The
// context becomes the handle's only after the mapping worked; on failure it is freed on return.
qtx_error_code_t qel_handle::map_csr(qtx_error_t* record) {
    if (csr_map_count_ != 0) {
        ++csr_map_count_;
        return 0;
    }
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    std::unique_ptr<csr_context> context(new (std::nothrow) csr_context{});
    if (context == nullptr) {
        close(nullptr);
        return set_error(err_out_of_memory, 0, record);
    }
    if (csr_init_by_device(control_device_, context.get()) != 0) {
        // Kept before the close, which may change errno.
        const int why = errno;
        close(nullptr);
        if (why == EINVAL) return set_error(err_device_busy, 0, record);
        return set_errorf(err_internal_failure, 0, record, error_string(why).c_str());
    }
    csr_ = std::move(context);
    csr_map_count_ = 1;
    return 0;
}

void* qel_handle::csr_mapping() { return csr_.get(); }

qtx_error_code_t qel_handle::unmap_csr(qtx_error_t* record) {
    if (csr_map_count_ == 0) return 0;
    if (--csr_map_count_ == 0) {
        // Unmapped before the device is given back, the reverse of the order in map_csr.
        csr_unmap(csr_.get());
        csr_.reset();
        close(record);
    }
    return 0;
}

// Compares the device's present state with the required one. A failed query, a state the loader
// has no number for and a different state all end in the same error; the query's own error is not
// passed on.
qtx_error_code_t qel_handle::check_state(std::int64_t required, qtx_error_t* record) {
    constexpr std::uint16_t device_state_group = 33;
    // Without this, a state stored earlier could be compared when the new query stores none.
    qel_invalidate_property_group(this, device_state_group);
    std::uint64_t state = 0;
    if (load_group(device_state_group, nullptr) != 0 || !read_uint64(property_id("qel_state"), &state) ||
        static_cast<std::int64_t>(state) != required)
        return set_error(8, 0, record);
    return 0;
}

void qel_handle::select_leb(std::int32_t index) {
    constexpr std::uint16_t selected_leb_group = 22;
    // Changes only this handle and sends nothing to the device. The group is emptied so that
    // values of the former LEB are not taken for the new one's, then marked as loaded. The index
    // is stored last so that emptying the group cannot erase it.
    selected_leb_ = index;
    qel_invalidate_property_group(this, selected_leb_group);
    set_group_status(selected_leb_group, 0, nullptr);
    store_int32(property_id("selected_leb"), index);
}

// ---- Loading ----

qtx_error_code_t qel_handle::load_group(std::uint16_t group, qtx_error_t* record) {
    // Keeps the device open for the length of the query, so a load works on a closed handle and
    // leaves the use count as it was. Groups without a loader here return success and store
    // nothing.
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    qtx_error_code_t status = 0;
    switch (group) {
        case 3: status = load_beacon(record); break;
        case 4: status = load_prealloc(record); break;
        case 8: status = load_device_identity(record); break;
        case 23: status = load_lifetime_ext(record); break;
        case 33: status = load_device_state(record); break;
        default: break;
    }
    // The record is not passed, so closing cannot replace what the loader wrote there.
    close(nullptr);
    return status;
}

qtx_error_code_t qel_handle::load_beacon(qtx_error_t* record) {
    constexpr std::uint16_t group = 3;
    std::uint8_t state = 0;
    const bool ok = uzpn_beacon_get(descriptor(), &state) == 0;
    // Must come straight after the driver call: it works from errno, which another call in between
    // could change. The other loaders keep the same order.
    const qtx_error_code_t status = set_group_status_from_errno(group, ok, record);
    if (status == 0) store_bool(property_id("beacon_state"), state);
    return status;
}

qtx_error_code_t qel_handle::load_prealloc(qtx_error_t* record) {
    constexpr std::uint16_t group = 4;
    // Whether the board is in the list can only be told with its serial number, so that is fetched
    // first. Fetching it after the driver call could disturb errno before the group's status is
    // taken from it.
    if (const qtx_error_code_t status = fetch_property(property_id("serial_number"), record); status != 0) return status;
    std::string value;
    const bool ok = read_prealloc_value(descriptor(), &value) == 0;
    const qtx_error_code_t status = set_group_status_from_errno(group, ok, record);
    if (status != 0) return status;
    const char* serial = "";
    read_string(property_id("serial_number"), &serial);
    store_bool(property_id("prealloc_enabled"), prealloc_list_names(value, serial) ? 1 : 0);
    return 0;
}

// Reads the driver's record by byte offset, so the offsets and widths below must match its layout
// exactly. Nothing is stored unless the query succeeded.
qtx_error_code_t qel_handle::load_device_identity(qtx_error_t* record) {
    constexpr std::uint16_t group = 8;
    auto info = std::make_unique<zpn_device_info>();
    const bool ok = uzpn_query_device_info(descriptor(), 0, info.get()) == 0;
    const qtx_error_code_t status = set_group_status_from_errno(group, ok, record);
    if (status != 0) return status;
    const void* r = info.get();
    std::int32_t port = field_at<std::int32_t>(r, 572);
    // A negative port is stored as 0, and the location text uses that value as well.
    if (port < 0) port = 0;
    store_number(*this, property_id("port_in_adapter"), static_cast<std::uint64_t>(port));
    const std::uint32_t location = field_at<std::uint32_t>(r, 568);
    std::string where;
    bool known = true;
    // The location code picks the wording and the port the number: code 2 with port 1 gives "1
    // Lower", code 4 with port 5 gives "1 Upper". Codes above 16 store an empty text; 0, 6 to 10,
    // 13 and 16 store none.
    if (location == 1 || location == 11 || location == 12 || location == 15) {
        where = std::to_string(port) + " Center";
    } else if (location == 2 || location == 3 || location == 14) {
        where = port == 0 ? "0 Upper" : port == 1 ? "1 Lower" : "Unknown";
    } else if (location == 4 || location == 5) {
        where = port > 3 ? std::to_string(port - 4) + " Upper" : std::to_string(port) + " Lower";
    } else if (location > 16) {
        where.clear();
    } else {
        known = false;
    }
    if (known) store_string(property_id("location_in_adapter"), where.c_str(), 50);
    const std::string serial = text_at(r, 166, 129);
    store_string(property_id("serial_number"), serial.c_str(), 129);
    // The same serial number also serves as the persistent uid.
    store_string(device_persistent_uid, serial.c_str(), 129);
    store_bool(property_id("powerloss_protect_avail"), field_at<std::uint8_t>(r, 888));
    store_bool(property_id("powerloss_protect_enabled"), field_at<std::uint8_t>(r, 889));
    store_number(*this, property_id("hardware_generation"), field_at<std::uint8_t>(r, 295));
    store_number(*this, property_id("virtual_controller_number"), field_at<std::uint8_t>(r, 897));
    store_number(*this, property_id("virtual_controller_active_count"), field_at<std::uint8_t>(r, 898));
    // Any nonzero byte becomes 1, so the property does not carry the byte's own value.
    store_number(*this, property_id("qel_capabilities"), field_at<std::uint8_t>(r, 896) != 0 ? 1 : 0);
    return 0;
}

qtx_error_code_t qel_handle::load_lifetime_ext(qtx_error_t* record) {
    constexpr std::uint16_t group = 23;
    zpn_governor governor{};
    const bool ok = uzpn_query_governor(descriptor(), &governor) == 0;
    const qtx_error_code_t status = set_group_status_from_errno(group, ok, record);
    if (status != 0) return status;
    // The driver reports the opposite sense, disabled, so 0 there means enabled.
    store_bool(property_id("lifetime_ext_enabled"), governor.disabled == 0 ? 1 : 0);
    store_int64(property_id("lifetime_ext_target_date"), static_cast<std::int64_t>(governor.target));
    return 0;
}

qtx_error_code_t qel_handle::load_device_state(qtx_error_t* record) {
    constexpr std::uint16_t group = 33;
    zpn_device_state state{};
    const bool ok = uzpn_query_device_state(descriptor(), 0, &state) == 0;
    const qtx_error_code_t status = set_group_status_from_errno(group, ok, record);
    if (status != 0) return status;
    // The tests run in order of precedence: minimal mode gives state 5 whatever else is reported,
    // then more than one attachment gives 4, and only then does the client state count.
    if (state.minimal != 0) {
        // For example, 0xA becomes 0xC: 0x8 stays and 0x2 moves to 0x4.
        const std::uint64_t reasons = state.minimal_reasons;
        // Bits 0x2 and 0x4 trade places; 0x1 and 0x8 to 0x2000 stay; higher bits are dropped.
        const std::uint64_t mapped = (reasons & 0x3FF9u) | ((reasons & 0x2u) << 1) | ((reasons & 0x4u) >> 1);
        store_uint64(property_id("minimal_mode_reason"), mapped);
        store_uint64(property_id("qel_state"), 5);
    } else if (state.attached_count > 1) {
        store_uint64(property_id("qel_state"), 4);
    } else {
        // Indexed by the driver's client state: 6 gives 2 and 10 gives 6. An entry of -1, or a
        // number beyond the table, stores no state.
        static constexpr std::int8_t by_client_state[] = {-1, 0, 1, -1, 1, 1, 2, 3, 7, 7, 6};
        if (state.client_state < sizeof by_client_state && by_client_state[state.client_state] >= 0)
            store_uint64(property_id("qel_state"), static_cast<std::uint64_t>(by_client_state[state.client_state]));
    }
    // Zero progress stores nothing, so the property is not set to 0 here.
    if (state.progress > 0) store_uint16(property_id("client_progress_pct"), static_cast<std::uint16_t>(state.progress));
    return 0;
}

qtx_error_code_t qel_handle::clear_cache(qtx_error_t* record) {
    cachable_handle::clear_cache(record);
    // These two are held outside the property tables, so they are dropped here as well.
    erase_counts_.reset();
    bad_lebs_.reset();
    return 0;
}

// ---- Setters ----

qtx_error_code_t qel_handle::set_bool(std::uint32_t id, std::uint8_t value, qtx_error_t* record) {
    // Keeps the device open while the setter uses its descriptor. Ids not listed below are refused
    // with error 5, naming the property and the kind of handle.
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    qtx_error_code_t status;
    switch (id) {
        case property_id("beacon_state"): status = set_beacon(value, record); break;
        case property_id("lifetime_ext_enabled"): status = set_lifetime_ext_enabled(value, record); break;
        case property_id("prealloc_enabled"): status = set_prealloc_enabled(value, record); break;
        default: status = set_errorf(5, 0, record, id, type_name()); break;
    }
    close(nullptr);
    return status;
}

qtx_error_code_t qel_handle::set_int32(std::uint32_t id, std::int32_t value, qtx_error_t* record) {
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    qtx_error_code_t status = 0;
    // The selection is kept on the handle alone, yet the call still fails if the device cannot be
    // opened.
    if (id == property_id("selected_leb"))
        select_leb(value);
    else
        status = set_errorf(5, 0, record, id, type_name());
    close(nullptr);
    return status;
}

qtx_error_code_t qel_handle::set_int64(std::uint32_t id, std::int64_t value, qtx_error_t* record) {
    if (const qtx_error_code_t status = open(record); status != 0) return status;
    qtx_error_code_t status;
    if (id == property_id("lifetime_ext_target_date"))
        status = set_lifetime_ext_target_date(value, record);
    else
        status = set_errorf(5, 0, record, id, type_name());
    close(nullptr);
    return status;
}

qtx_error_code_t qel_handle::set_beacon(std::uint8_t on, qtx_error_t* record) {
    const bool ok = (on != 0 ? uzpn_beacon_on(descriptor()) : uzpn_beacon_off(descriptor())) == 0;
    const qtx_error_code_t status = check_errno(ok ? 1 : 0, record);
    // Stored only once the driver has accepted the change, so a failed call leaves the former
    // value in place.
    if (status == 0) store_bool(property_id("beacon_state"), on);
    return status;
}

// The driver takes the switch and the date in one request, so each of the two setters must first
// fetch the half it is not changing. Afterwards the group is forgotten rather than updated.
qtx_error_code_t qel_handle::send_governor(std::uint8_t enable, std::int64_t date, qtx_error_t* record) {
    constexpr std::uint16_t lifetime_group = 23;
    zpn_governor_set request{};
    request.enable = enable != 0 ? 1 : 0;
    request.target = static_cast<std::uint64_t>(date);
    const bool ok = uzpn_set_governor(descriptor(), &request) == 0;
    if (const qtx_error_code_t status = check_errno(ok ? 1 : 0, record); status != 0) return status;
    forget_group(lifetime_group);
    return 0;
}

qtx_error_code_t qel_handle::set_lifetime_ext_enabled(std::uint8_t enable, qtx_error_t* record) {
    // The present date is fetched before anything is sent; if it cannot be had, the call ends here
    // and the device keeps its setting.
    if (const qtx_error_code_t status = fetch_property(property_id("lifetime_ext_target_date"), record); status != 0)
        return status;
    // Enabling and disabling are permitted separately, so only the permission for the requested
    // direction is looked at.
    const std::uint32_t allow = enable != 0 ? property_id("lifetime_ext_allow_enable") : property_id("lifetime_ext_allow_disable");
    if (const qtx_error_code_t status = fetch_property(allow, record); status != 0) return status;
    std::uint8_t allowed = 0;
    read_bool(allow, &allowed);
    if (allowed == 0) return set_error(err_not_supported_on_device, 0, record);
    std::int64_t date = 0;
    read_int64(property_id("lifetime_ext_target_date"), &date);
    return send_governor(enable, date, record);
}

qtx_error_code_t qel_handle::set_lifetime_ext_target_date(std::int64_t date, qtx_error_t* record) {
    if (const qtx_error_code_t status = fetch_property(property_id("lifetime_ext_enabled"), record); status != 0)
        return status;
    std::uint8_t enabled = 0;
    read_bool(property_id("lifetime_ext_enabled"), &enabled);
    // The switch goes back as it was read, so changing the date does not turn the feature on or
    // off.
    return send_governor(enabled, date, record);
}

qtx_error_code_t qel_handle::set_prealloc_enabled(std::uint8_t enable, qtx_error_t* record) {
    // Held from before the list is read until the new one is sent. Otherwise two threads adding
    // different boards could both start from the same list, and the later write would drop the
    // earlier board.
    if (const qtx_error_code_t status = thread_helpers::wait(prealloc_sema, prealloc_sema_made, record); status != 0)
        return status;
    // Every return from here on must go through this, or the semaphore stays taken and the next
    // caller waits for it.
    const auto done = [&](qtx_error_code_t status) {
        thread_helpers::post(prealloc_sema, nullptr);
        return status;
    };
    if (const qtx_error_code_t status = fetch_property(property_id("serial_number"), record); status != 0)
        return done(status);
    const char* serial = "";
    read_string(property_id("serial_number"), &serial);
    std::string value;
    // The failure's number is already in errno, so nothing that could change it may come between
    // the read and the check.
    if (read_prealloc_value(descriptor(), &value) != 0) return done(check_errno(0, record));
    const std::string changed = prealloc_list_changed(value, serial, enable != 0);
    // Already as asked (a list holding '*' is left as it is by disabling): nothing to send.
    if (changed == value) return done(0);
    auto change = std::make_unique<zpn_cfg_set_req>();
    std::memset(change.get(), 0, sizeof *change);
    std::strncpy(change->key, prealloc_key, sizeof change->key - 1);
    change->list_form = ZPN_CFG_TYPE_TEXT;
    // The text must be shorter than its field, so that at least one zero from the cleared request
    // remains as terminator. No call has failed at this point, so errno is set by hand for
    // check_errno to report.
    if (changed.size() >= sizeof change->value.text) {
        errno = ENOSPC;
        return done(check_errno(0, record));
    }
    std::memcpy(change->value.text, changed.data(), changed.size());
    const int rc = uzpn_cfg_set(descriptor(), change.get(), UZPN_CFG_PERSIST);
    if (rc != 0) {
        // As when reading, a positive return is the error number and is moved to errno.
        if (rc > 0) errno = rc;
        return done(check_errno(0, record));
    }
    // What the driver makes of the list now: a list holding '*' names no board.
    store_bool(property_id("prealloc_enabled"), prealloc_list_names(changed, serial) ? 1 : 0);
    return done(0);
}

}  // namespace zorb
