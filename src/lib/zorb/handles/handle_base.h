// The roots of the handle class tree and the lazy property store every handle with properties
// carries: loaded values cached per handle in one table per value type, and the load outcome of
// every property group.
#pragma once

#include "capi/property_table.h"
#include "handles/error.h"
#include "handles/handle_type.h"

#include <zorb/zorb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

namespace zorb {

// What a getter answers when it cannot read the property.
inline constexpr std::uint8_t default_bool = 0;
inline constexpr std::uint16_t default_uint16 = 0;
inline constexpr std::int32_t default_int32 = 0;
inline constexpr std::int64_t default_int64 = 0;
inline constexpr std::uint64_t default_uint64 = 0;
inline constexpr float default_float = 0.0f;
extern const char* const default_string;

class handle_identity {
public:
    handle_identity() = default;
    handle_identity(const handle_identity&) = delete;
    handle_identity& operator=(const handle_identity&) = delete;
    virtual ~handle_identity() = default;

    virtual zorb::handle_type handle_type() const = 0;
};

class openable_handle : public handle_identity {
public:
    virtual qtx_error_code_t open(qtx_error_t* record) = 0;
    virtual qtx_error_code_t close(qtx_error_t* record) = 0;
    virtual bool is_open(qtx_error_t* record) = 0;
};

class handle_base : public openable_handle {
public:
    handle_base() = default;
    ~handle_base() override = default;

    // Handles that cannot be opened say so.
    qtx_error_code_t open(qtx_error_t* record) override;
    qtx_error_code_t close(qtx_error_t* record) override;
    bool is_open(qtx_error_t* record) override;

    // Setters: refused unless a class accepts the property.
    virtual qtx_error_code_t set_bool(std::uint32_t id, std::uint8_t value, qtx_error_t* record);
    virtual qtx_error_code_t set_uint16(std::uint32_t id, std::uint16_t value, qtx_error_t* record);
    virtual qtx_error_code_t set_int32(std::uint32_t id, std::int32_t value, qtx_error_t* record);
    virtual qtx_error_code_t set_int64(std::uint32_t id, std::int64_t value, qtx_error_t* record);
    virtual qtx_error_code_t set_uint64(std::uint32_t id, std::uint64_t value, qtx_error_t* record);
    virtual qtx_error_code_t set_string(std::uint32_t id, const char* value, qtx_error_t* record);
    virtual qtx_error_code_t set_float(std::uint32_t id, float value, qtx_error_t* record);

    // Loads one group of the handle's kind with one driver query and records its outcome through
    // the group-status calls below (a loader that records nothing on success is asked again on
    // every read).
    virtual qtx_error_code_t load_group(std::uint16_t group, qtx_error_t* record) = 0;
    // The getters' path: the remembered outcome of the property's group, or a first load.
    virtual qtx_error_code_t load_property(std::uint32_t id, qtx_error_t* record);
    virtual const char* type_name() const = 0;
    // Success when the table of the property's type holds it, else error 17.
    virtual qtx_error_code_t find_property(std::uint32_t id, qtx_error_t* record);
    virtual qtx_error_code_t group_of(std::uint32_t id, std::uint16_t* group, qtx_error_t* record) = 0;
    virtual void set_internal_access(bool on);
    virtual bool internal_access() const;

    // The library's own path: load and find in one step; error 12 naming the property when it
    // cannot be produced.
    qtx_error_code_t fetch_property(std::uint32_t id, qtx_error_t* record);

    // Typed store. A value is kept only in the table of the type the property table gives its id:
    // a store of another type, or of an id past the table, is refused (false) and changes nothing.
    bool store_bool(std::uint32_t id, std::uint8_t value);
    bool store_uint16(std::uint32_t id, std::uint16_t value);
    bool store_int32(std::uint32_t id, std::int32_t value);
    bool store_int64(std::uint32_t id, std::int64_t value);
    bool store_uint64(std::uint32_t id, std::uint64_t value);
    bool store_float(std::uint32_t id, float value);
    // The first store of an id fixes its slot's capacity (bytes, the terminator included); the
    // text is cut to fit. A capacity of 0 is refused.
    bool store_string(std::uint32_t id, const char* text, std::uint32_t capacity);

    // Reads never touch the driver; the output is untouched when the id is not held.
    bool read_bool(std::uint32_t id, std::uint8_t* value) const;
    bool read_uint16(std::uint32_t id, std::uint16_t* value) const;
    bool read_int32(std::uint32_t id, std::int32_t* value) const;
    bool read_int64(std::uint32_t id, std::int64_t* value) const;
    bool read_uint64(std::uint32_t id, std::uint64_t* value) const;
    bool read_float(std::uint32_t id, float* value) const;
    // The handle's own copy, valid until the handle is destroyed (a cache clear empties it).
    bool read_string(std::uint32_t id, const char** value) const;

    bool has_bool(std::uint32_t id) const;
    bool has_uint16(std::uint32_t id) const;
    bool has_int32(std::uint32_t id) const;
    bool has_int64(std::uint32_t id) const;
    bool has_uint64(std::uint32_t id) const;
    bool has_float(std::uint32_t id) const;
    bool has_string(std::uint32_t id) const;

    void erase_bool(std::uint32_t id);
    void erase_uint16(std::uint32_t id);
    void erase_int32(std::uint32_t id);
    void erase_int64(std::uint32_t id);
    void erase_uint64(std::uint32_t id);
    void erase_float(std::uint32_t id);
    // Empties the text and keeps the slot, so pointers handed out stay valid.
    void erase_string(std::uint32_t id);
    // Erases the id from the table of its type.
    void erase_property(std::uint32_t id);

    // Group status: no entry = not loaded; 0 = loaded; anything else = the remembered failure.
    bool is_group_loaded(std::uint16_t group) const;
    void set_group_loaded(std::uint16_t group, bool loaded);
    void forget_group(std::uint16_t group);
    qtx_error_code_t set_group_status(std::uint16_t group, qtx_error_code_t status, qtx_error_t* record);
    qtx_error_code_t set_group_error(std::uint16_t group, std::uint32_t code, qtx_error_t* record);
    qtx_error_code_t set_group_status_from_errno(std::uint16_t group, bool ok, qtx_error_t* record);
    qtx_error_code_t group_status(std::uint16_t group, qtx_error_t* record);

protected:
    // Drops every value and group status; text slots stay, emptied.
    void clear_store();

private:
    struct text_slot {
        std::uint32_t capacity;
        std::unique_ptr<char[]> buffer;
    };

    qtx_error_code_t refuse_set(std::uint32_t id, qtx_error_t* record) const;
    bool typed_id(std::uint32_t id, property_type type) const;

    std::unordered_map<std::uint32_t, std::uint8_t> bools_;
    std::unordered_map<std::uint32_t, std::uint16_t> uint16s_;
    std::unordered_map<std::uint32_t, std::int32_t> int32s_;
    std::unordered_map<std::uint32_t, std::int64_t> int64s_;
    std::unordered_map<std::uint32_t, std::uint64_t> uint64s_;
    std::unordered_map<std::uint32_t, float> floats_;
    std::unordered_map<std::uint32_t, text_slot> strings_;
    std::map<std::uint16_t, qtx_error_code_t> group_statuses_;
    bool internal_access_ = false;
};

class cachable_handle : public handle_base {
public:
    // The next read of any property loads its group again; the internal-access flag stays.
    virtual qtx_error_code_t clear_cache(qtx_error_t* record);
};

// The handle object behind an opaque pointer of the exported interface.
inline handle_identity* handle_from_opaque(void* opaque) { return static_cast<handle_identity*>(opaque); }

}  // namespace zorb
