/*
 * Caches a handle's property values in one table per value type, next to the load outcome of each
 * property group. A read first goes through load_property, which finds the property's group and
 * calls the class's own load_group unless an outcome is already remembered. The loader is expected
 * to fill the tables through the store calls and to record the outcome through the group-status
 * calls, after which the read calls answer from memory. Clearing the store forgets the outcomes,
 * so the next read loads again. Nothing here takes a lock, so callers must not change one handle
 * from several threads at once.
 */
#include "handles/handle_base.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zorb {

// The extern declaration in the header gives this const pointer external linkage; without it the
// name would be local to one source.
const char* const default_string = "";

// These defaults answer error 20, and a class that can be opened overrides them.
qtx_error_code_t handle_base::open(qtx_error_t* record) { return set_error(err_unsupported_method, 0, record); }
qtx_error_code_t handle_base::close(qtx_error_t* record) { return set_error(err_unsupported_method, 0, record); }
bool handle_base::is_open(qtx_error_t* record) {
    set_error(err_unsupported_method, 0, record);
    return false;
}

// The id and the type name are formatted into text 5, so their order and types must agree with the
// placeholders there.
qtx_error_code_t handle_base::refuse_set(std::uint32_t id, qtx_error_t* record) const {
    return set_errorf(5, 0, record, id, type_name());
}

qtx_error_code_t handle_base::set_bool(std::uint32_t id, std::uint8_t, qtx_error_t* record) { return refuse_set(id, record); }
qtx_error_code_t handle_base::set_uint16(std::uint32_t id, std::uint16_t, qtx_error_t* record) { return refuse_set(id, record); }
qtx_error_code_t handle_base::set_int32(std::uint32_t id, std::int32_t, qtx_error_t* record) { return refuse_set(id, record); }
qtx_error_code_t handle_base::set_int64(std::uint32_t id, std::int64_t, qtx_error_t* record) { return refuse_set(id, record); }
qtx_error_code_t handle_base::set_uint64(std::uint32_t id, std::uint64_t, qtx_error_t* record) { return refuse_set(id, record); }
qtx_error_code_t handle_base::set_string(std::uint32_t id, const char*, qtx_error_t* record) { return refuse_set(id, record); }
qtx_error_code_t handle_base::set_float(std::uint32_t id, float, qtx_error_t* record) { return refuse_set(id, record); }

void handle_base::set_internal_access(bool on) { internal_access_ = on; }
bool handle_base::internal_access() const { return internal_access_; }

// A remembered failure is returned again without a new query, until the group is forgotten or the
// store is cleared. That keeps repeated reads of an unsupported group from calling the loader each
// time.
qtx_error_code_t handle_base::load_property(std::uint32_t id, qtx_error_t* record) {
    std::uint16_t group = 0;
    if (const qtx_error_code_t status = group_of(id, &group, record); status != 0) return status;
    if (is_group_loaded(group)) return group_status(group, record);
    return load_group(group, record);
}

// Looks only at the tables and never loads, so the group has to be loaded first. An id whose type
// is none counts as not held.
qtx_error_code_t handle_base::find_property(std::uint32_t id, qtx_error_t* record) {
    bool held = false;
    switch (property_type_of(id, record)) {
        case property_type::uint16: held = has_uint16(id); break;
        case property_type::uint64: held = has_uint64(id); break;
        case property_type::int64: held = has_int64(id); break;
        case property_type::string: held = has_string(id); break;
        case property_type::int32: held = has_int32(id); break;
        case property_type::real32: held = has_float(id); break;
        case property_type::uint8: held = has_bool(id); break;
        case property_type::none: break;
    }
    if (held) return 0;
    return set_errorf(17, 0, record, property_name_of(id));
}

// Any failure to load or find the property becomes error 12, with the earlier text in brackets. A
// group with a remembered failure is not loaded again: the search then fails and its error 17 text
// is the one quoted.
qtx_error_code_t handle_base::fetch_property(std::uint32_t id, qtx_error_t* record) {
    std::uint16_t group = 0;
    if (const qtx_error_code_t status = group_of(id, &group, record); status != 0) return status;
    // The earlier text is quoted inside the new one, bounded like any record text.
    const auto report_missing = [&](const char* opening) {
        if (record != nullptr) {
            // The message is copied into a separate string first, because set_errorf writes into
            // the same buffer and would otherwise overwrite its own argument.
            std::string quoted = std::string(opening) + record->message + "]";
            if (quoted.size() >= QTX_ERROR_MESSAGE_SIZE) quoted.resize(QTX_ERROR_MESSAGE_SIZE - 1);
            set_errorf(12, 0, record, property_name_of(id), quoted.c_str());
        }
        // Built separately so that a caller without a record still gets the status.
        return make_status(12);
    };
    if (!is_group_loaded(group) && load_group(group, record) != 0) return report_missing("[ioctl failure: ");
    if (find_property(id, record) != 0) return report_missing("[");
    return 0;
}

// Guards every store. An id without a descriptor gives null and is refused, so a value cannot land
// in a table where find_property would not look for it.
bool handle_base::typed_id(std::uint32_t id, property_type type) const {
    const property_descriptor* entry = property_descriptor_of(id);
    return entry != nullptr && entry->type == static_cast<std::int32_t>(type);
}

bool handle_base::store_bool(std::uint32_t id, std::uint8_t value) {
    if (!typed_id(id, property_type::uint8)) return false;
    bools_[id] = value;
    return true;
}
bool handle_base::store_uint16(std::uint32_t id, std::uint16_t value) {
    if (!typed_id(id, property_type::uint16)) return false;
    uint16s_[id] = value;
    return true;
}
bool handle_base::store_int32(std::uint32_t id, std::int32_t value) {
    if (!typed_id(id, property_type::int32)) return false;
    int32s_[id] = value;
    return true;
}
bool handle_base::store_int64(std::uint32_t id, std::int64_t value) {
    if (!typed_id(id, property_type::int64)) return false;
    int64s_[id] = value;
    return true;
}
bool handle_base::store_uint64(std::uint32_t id, std::uint64_t value) {
    if (!typed_id(id, property_type::uint64)) return false;
    uint64s_[id] = value;
    return true;
}
bool handle_base::store_float(std::uint32_t id, float value) {
    if (!typed_id(id, property_type::real32)) return false;
    floats_[id] = value;
    return true;
}

// With capacity 8, "ABCDEFGHIJ" is kept as "ABCDEFG" plus the terminator. A later store with
// capacity 32 still gets 8 bytes, because the buffer is never reallocated and pointers from
// read_string must stay valid. A null text leaves the slot empty.
bool handle_base::store_string(std::uint32_t id, const char* text, std::uint32_t capacity) {
    if (!typed_id(id, property_type::string)) return false;
    auto slot = strings_.find(id);
    if (slot == strings_.end()) {
        if (capacity == 0) return false;
        slot = strings_.emplace(id, text_slot{capacity, std::make_unique<char[]>(capacity)}).first;
    }
    text_slot& held = slot->second;
    // Clearing the whole buffer removes the tail of a longer earlier text and supplies the
    // terminator. It happens before the copy, so text must not point into this same buffer.
    std::memset(held.buffer.get(), 0, held.capacity);
    // The subtraction cannot wrap, since a slot is never created with capacity 0.
    if (text != nullptr) std::memcpy(held.buffer.get(), text, std::min<std::size_t>(std::strlen(text), held.capacity - 1));
    return true;
}

namespace {

// A null value pointer is allowed and turns the read into a test for presence.
template <class Table, class T>
bool read_from(const Table& table, std::uint32_t id, T* value) {
    const auto found = table.find(id);
    if (found == table.end()) return false;
    if (value != nullptr) *value = found->second;
    return true;
}

}  // namespace

bool handle_base::read_bool(std::uint32_t id, std::uint8_t* value) const { return read_from(bools_, id, value); }
bool handle_base::read_uint16(std::uint32_t id, std::uint16_t* value) const { return read_from(uint16s_, id, value); }
bool handle_base::read_int32(std::uint32_t id, std::int32_t* value) const { return read_from(int32s_, id, value); }
bool handle_base::read_int64(std::uint32_t id, std::int64_t* value) const { return read_from(int64s_, id, value); }
bool handle_base::read_uint64(std::uint32_t id, std::uint64_t* value) const { return read_from(uint64s_, id, value); }
bool handle_base::read_float(std::uint32_t id, float* value) const { return read_from(floats_, id, value); }
// Hands out the slot's own buffer, not a copy, so a later store or erase of this id changes what
// the caller sees.
bool handle_base::read_string(std::uint32_t id, const char** value) const {
    const auto found = strings_.find(id);
    if (found == strings_.end()) return false;
    if (value != nullptr) *value = found->second.buffer.get();
    return true;
}

bool handle_base::has_bool(std::uint32_t id) const { return bools_.contains(id); }
bool handle_base::has_uint16(std::uint32_t id) const { return uint16s_.contains(id); }
bool handle_base::has_int32(std::uint32_t id) const { return int32s_.contains(id); }
bool handle_base::has_int64(std::uint32_t id) const { return int64s_.contains(id); }
bool handle_base::has_uint64(std::uint32_t id) const { return uint64s_.contains(id); }
bool handle_base::has_float(std::uint32_t id) const { return floats_.contains(id); }
// Stays true once a text has been stored, even after erase_string or a clear, because the slot
// remains.
bool handle_base::has_string(std::uint32_t id) const { return strings_.contains(id); }

void handle_base::erase_bool(std::uint32_t id) { bools_.erase(id); }
void handle_base::erase_uint16(std::uint32_t id) { uint16s_.erase(id); }
void handle_base::erase_int32(std::uint32_t id) { int32s_.erase(id); }
void handle_base::erase_int64(std::uint32_t id) { int64s_.erase(id); }
void handle_base::erase_uint64(std::uint32_t id) { uint64s_.erase(id); }
void handle_base::erase_float(std::uint32_t id) { floats_.erase(id); }
void handle_base::erase_string(std::uint32_t id) {
    const auto found = strings_.find(id);
    if (found != strings_.end()) found->second.buffer[0] = '\0';
}

// Uses the same type lookup as find_property, with no record to fill. An id of type none changes
// nothing.
void handle_base::erase_property(std::uint32_t id) {
    switch (property_type_of(id, nullptr)) {
        case property_type::uint16: erase_uint16(id); break;
        case property_type::uint64: erase_uint64(id); break;
        case property_type::int64: erase_int64(id); break;
        case property_type::string: erase_string(id); break;
        case property_type::int32: erase_int32(id); break;
        case property_type::real32: erase_float(id); break;
        case property_type::uint8: erase_bool(id); break;
        case property_type::none: break;
    }
}

bool handle_base::is_group_loaded(std::uint16_t group) const { return group_statuses_.contains(group); }

// Marking a group as loaded also replaces a remembered failure with success; marking it not loaded
// equals forget_group.
void handle_base::set_group_loaded(std::uint16_t group, bool loaded) {
    if (loaded)
        group_statuses_[group] = 0;
    else
        group_statuses_.erase(group);
}

void handle_base::forget_group(std::uint16_t group) { group_statuses_.erase(group); }

// A failure is both written to the record and remembered for later reads. Success leaves the
// record as it was.
qtx_error_code_t handle_base::set_group_status(std::uint16_t group, qtx_error_code_t status, qtx_error_t* record) {
    if (status != 0) set_error(status_code(status), status_module(status), record);
    group_statuses_[group] = status;
    return status;
}

// The code is taken as one of module 0.
qtx_error_code_t handle_base::set_group_error(std::uint16_t group, std::uint32_t code, qtx_error_t* record) {
    return set_group_status(group, make_status(code), record);
}

// On failure the status comes from errno, so call this straight after the driver call, before
// errno can change.
qtx_error_code_t handle_base::set_group_status_from_errno(std::uint16_t group, bool ok, qtx_error_t* record) {
    const qtx_error_code_t status = check_errno(ok ? 1 : 0, record);
    group_statuses_[group] = status;
    return status;
}

// Asking about a group without an entry inserts 0 and so marks it loaded. Check is_group_loaded
// first, as load_property does. The record is rewritten for success too, with the text of code 0.
qtx_error_code_t handle_base::group_status(std::uint16_t group, qtx_error_t* record) {
    const qtx_error_code_t status = group_statuses_.try_emplace(group, 0).first->second;
    return set_error(status_code(status), status_module(status), record);
}

// Texts are emptied in place because callers may still hold pointers to them, while numbers are
// handed out by value and can be dropped. The group statuses must go as well, or load_property
// would report success for groups whose values are gone.
void handle_base::clear_store() {
    for (auto& [id, slot] : strings_) slot.buffer[0] = '\0';
    bools_.clear();
    uint16s_.clear();
    int32s_.clear();
    uint64s_.clear();
    int64s_.clear();
    floats_.clear();
    group_statuses_.clear();
}

qtx_error_code_t cachable_handle::clear_cache(qtx_error_t*) {
    clear_store();
    return 0;
}

}  // namespace zorb
