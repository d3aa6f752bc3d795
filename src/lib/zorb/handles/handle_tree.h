// The handle class tree: the classes the exported interface hands out, their kind numbers and
// names (from the kinds' group tables), the operations every class inherits with their defaults,
// and the downcasts from an opaque handle.
#pragma once

#include "capi/kind_groups.h"
#include "capi/property_groups.h"
#include "handles/handle_base.h"
#include "handles/product_data.h"

#include <cstdint>
#include <set>

namespace zorb {

class access_handle : public cachable_handle {
public:
    // Classes without persistent paths have none: no list, a count of 0, success.
    virtual qtx_error_code_t persistent_paths(char*** list, std::uint16_t* count, qtx_error_t* record);
};

// Ids a caller already filled from another source; a product-data fill leaves them alone.
using property_skip_set = std::set<std::uint32_t>;

class board_handle : public access_handle {
public:
    // Stores the known entries of the board record under the cursor. An entry whose length runs
    // past its record fails the fill with error 11 (the entries before it stay stored).
    static qtx_error_code_t fill_from_product_data(handle_base& handle, tlv_cursor& cursor,
                                                   const property_skip_set& skip, qtx_error_t* record);
};

class product_handle : public board_handle {
public:
    // The same for the product record.
    static qtx_error_code_t fill_from_product_data(handle_base& handle, tlv_cursor& cursor,
                                                   const property_skip_set& skip, qtx_error_t* record);
    // The oem value of a PCI subsystem vendor id; false for an id not known.
    static bool oem_from_pci_vendor(std::uint16_t vendor, std::uint64_t* oem);
    // The oem value of an enterprise number; false for a number not known.
    static bool oem_from_enterprise_number(std::uint16_t number, std::uint64_t* oem);
};

class qel_base_handle : public product_handle {};
class adapter_base_handle : public product_handle {};

class operation_handle : public handle_base {
public:
    virtual qtx_error_code_t begin(qtx_error_t* record) = 0;
    virtual qtx_error_code_t prepare(qtx_error_t* record) = 0;
    virtual qtx_error_code_t run(qtx_error_t* record) = 0;
    virtual qtx_error_code_t unprepare(qtx_error_t* record) = 0;
    virtual qtx_error_code_t end(qtx_error_t* record) = 0;
    virtual std::uint8_t progress_percent() = 0;
};

// What every concrete class takes from its kind: number, name and group lookup. Loading its
// groups is each class's own work.
template <class Base, zorb::handle_type Kind>
class kind_handle : public Base {
public:
    static constexpr zorb::handle_type kind = Kind;

    zorb::handle_type handle_type() const final { return Kind; }
    const char* type_name() const final { return kind_group_tables[static_cast<std::size_t>(Kind)].name; }
    qtx_error_code_t group_of(std::uint32_t id, std::uint16_t* group, qtx_error_t* record) override {
        return property_group_of(Kind, id, group, record);
    }
};

class qel_handle : public kind_handle<qel_base_handle, handle_type::qel> {};
class csr_qel_handle : public kind_handle<qel_base_handle, handle_type::csr_qel> {};
class adapter_handle : public kind_handle<adapter_base_handle, handle_type::adapter> {};
class csr_adapter_handle : public kind_handle<adapter_base_handle, handle_type::csr_adapter> {};
class vsu_handle : public kind_handle<access_handle, handle_type::vsu> {};
class disk_handle : public kind_handle<access_handle, handle_type::disk> {};
class extent_handle : public kind_handle<access_handle, handle_type::extent> {};
class pool_volume_handle : public kind_handle<access_handle, handle_type::pool_volume> {};
class raid_handle : public kind_handle<access_handle, handle_type::raid> {};
class file_system_handle : public kind_handle<cachable_handle, handle_type::file_system> {};
class host_handle : public kind_handle<cachable_handle, handle_type::host> {};
class pool_handle : public kind_handle<cachable_handle, handle_type::pool> {};
class cluster_handle : public kind_handle<handle_base, handle_type::cluster> {};
class nand_module_handle : public kind_handle<handle_base, handle_type::nand_module> {};
class csr_nand_module_handle : public kind_handle<handle_base, handle_type::csr_nand_module> {};
class qel_ioctl_lock_handle : public kind_handle<handle_base, handle_type::qel_ioctl_lock> {};
class vsu_factory_handle : public kind_handle<handle_base, handle_type::vsu_factory> {};
class fw_archive_handle : public kind_handle<handle_base, handle_type::fw_archive> {};
class fw_archive_entry_handle : public kind_handle<handle_base, handle_type::fw_archive_entry> {};
class qel_mel_handle : public kind_handle<handle_base, handle_type::qel_mel> {};
class qel_attach_handle : public kind_handle<operation_handle, handle_type::qel_attach> {};
class qel_detach_handle : public kind_handle<operation_handle, handle_type::qel_detach> {};
class qel_format_handle : public kind_handle<operation_handle, handle_type::qel_format> {};
class qel_sure_erase_handle : public kind_handle<operation_handle, handle_type::qel_sure_erase> {};
class qel_update_handle : public kind_handle<operation_handle, handle_type::qel_update> {};

// The class of a handle, or null when it is of another kind (or null).
template <class Handle>
Handle* handle_cast(handle_identity* handle) {
    return handle != nullptr && handle->handle_type() == Handle::kind ? static_cast<Handle*>(handle) : nullptr;
}

inline adapter_handle* to_adapter_handle(handle_identity* h) { return handle_cast<adapter_handle>(h); }
inline csr_adapter_handle* to_csr_adapter_handle(handle_identity* h) { return handle_cast<csr_adapter_handle>(h); }
inline csr_nand_module_handle* to_csr_nand_module_handle(handle_identity* h) { return handle_cast<csr_nand_module_handle>(h); }
inline csr_qel_handle* to_csr_qel_handle(handle_identity* h) { return handle_cast<csr_qel_handle>(h); }
inline nand_module_handle* to_nand_module_handle(handle_identity* h) { return handle_cast<nand_module_handle>(h); }
inline qel_handle* to_qel_handle(handle_identity* h) { return handle_cast<qel_handle>(h); }
inline qel_ioctl_lock_handle* to_qel_ioctl_lock_handle(handle_identity* h) { return handle_cast<qel_ioctl_lock_handle>(h); }
inline vsu_factory_handle* to_vsu_factory_handle(handle_identity* h) { return handle_cast<vsu_factory_handle>(h); }
inline vsu_handle* to_vsu_handle(handle_identity* h) { return handle_cast<vsu_handle>(h); }

}  // namespace zorb
