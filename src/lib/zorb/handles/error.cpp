/*
 * Packs a code and a module into one status and, when the caller passes a record, fills it with
 * both numbers and a text. The text comes from the built-in table for module 0, or else from a
 * provider registered at run time. One path prints it without arguments and the other formats the
 * caller's arguments into it. The errno and allocation checks first pick a module 0 code and then
 * take the path without arguments. The provider registry is shared by all callers and guarded by a
 * lock, while records belong to the caller.
 */
#include "handles/error.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zorb {
namespace {

// A first_status of 0 marks a free slot and ends a lookup. A used slot answers for statuses from
// its first_status up to the next larger one registered.
struct registry_slot {
    qtx_error_code_t first_status = 0;
    zorb_error_provider_t provider = nullptr;
};

// Slots fill in order and are never emptied, so the used ones form a prefix. A program may
// register while other threads already report errors, hence the lock.
std::mutex registry_lock;
std::array<registry_slot, error_registry_slots> registry;

// Text too long for the record is cut one byte short of its size, so the terminator still fits.
void write_message(qtx_error_t* record, const char* text) {
    std::size_t n = std::strlen(text);
    if (n >= QTX_ERROR_MESSAGE_SIZE) n = QTX_ERROR_MESSAGE_SIZE - 1;
    std::memcpy(record->message, text, n);
    record->message[n] = '\0';
}

void write_status(qtx_error_t* record, std::uint32_t code, std::uint32_t module) {
    record->code = static_cast<std::int32_t>(code);
    record->module = static_cast<std::int32_t>(module);
}

struct errno_entry {
    int errno_value;
    std::uint32_t code;
};

constexpr errno_entry errno_table[] = {
    {EPERM, err_not_supported_on_device},
    {ENOENT, err_device_not_found},
    {ENXIO, err_device_not_found},
    {ENODEV, err_device_not_found},
    {EINTR, err_canceled},
    {EIO, err_read_write_failed},
    {ENOMEM, err_out_of_memory},
    {EACCES, err_permission_denied},
    {EBUSY, err_device_busy},
    {EINVAL, err_invalid_input},
};

}  // namespace

// With providers registered at 0x100000000 and 0x200000000, module 1 code 7 makes the status
// 0x100000007, which only the first does not exceed, so that provider answers. Module 0 codes from
// 103 up are looked up the same way.
const char* error_message_of(std::uint32_t code, std::uint32_t module) {
    if (module == 0 && code < builtin_message_count) return error_messages[code];
    const qtx_error_code_t wanted = make_status(code, module);
    zorb_error_provider_t provider = nullptr;
    {
        std::lock_guard guard(registry_lock);
        const registry_slot* kept = nullptr;
        for (const registry_slot& slot : registry) {
            if (slot.first_status == 0) break;
            if (slot.first_status > wanted) continue;
            // A later slot replaces the kept one only with a strictly larger first status.
            if (kept == nullptr || slot.first_status > kept->first_status) kept = &slot;
        }
        if (kept != nullptr) provider = kept->provider;
    }
    if (provider == nullptr) return unrecognized_error_text;
    // The provider runs after the lock is released, so it may look up or register texts itself
    // without deadlocking on the mutex.
    const char* text = provider(code, module);
    return text != nullptr ? text : unrecognized_error_text;
}

// Used where no arguments exist to fill the text: "File '%s' on %s" becomes "File on". Other
// placeholders, such as "%u", stay in.
std::string remove_string_placeholders(std::string text) {
    for (const char* placeholder : {" '%s'", " %s"}) {
        const std::size_t len = std::strlen(placeholder);
        for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
            text.erase(at, len);
    }
    return text;
}

void clear_error(qtx_error_t* record) {
    if (record != nullptr) std::memset(record, 0, sizeof(*record));
}

qtx_error_code_t set_error(std::uint32_t code, std::uint32_t module, qtx_error_t* record) {
    if (record != nullptr) {
        write_status(record, code, module);
        write_message(record, remove_string_placeholders(error_message_of(code, module)).c_str());
    }
    return make_status(code, module);
}

// With a null record the arguments are not read and only the status is built. Otherwise they must
// match the placeholders of the text in order and type.
qtx_error_code_t vset_errorf(std::uint32_t code, std::uint32_t module, qtx_error_t* record, std::va_list args) {
    if (record != nullptr) {
        write_status(record, code, module);
        // The format is the library's (or a registered provider's) text for the status: the
        // caller supplies only the arguments, which are printed as data.
        const char* format = error_message_of(code, module);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Overlong output is cut and terminated and does not count as a failure. Only a formatting
        // error empties the text, and the code and module stay set.
        const int n = std::vsnprintf(record->message, sizeof(record->message), format, args);
#pragma GCC diagnostic pop
        if (n < 0) record->message[0] = '\0';
    }
    return make_status(code, module);
}

qtx_error_code_t set_errorf(std::uint32_t code, std::uint32_t module, qtx_error_t* record, ...) {
    std::va_list args;
    va_start(args, record);
    const qtx_error_code_t status = vset_errorf(code, module, record, args);
    va_end(args);
    return status;
}

qtx_error_code_t copy_error(qtx_error_t* target, const qtx_error_t* source) {
    if (source == nullptr) {
        // Nothing to copy: the target reads as success rather than keeping stale text.
        clear_error(target);
        return 0;
    }
    // The casts to unsigned keep a negative code out of the module half: code -1 fills only the
    // low 32 bits.
    const qtx_error_code_t status =
        make_status(static_cast<std::uint32_t>(source->code), static_cast<std::uint32_t>(source->module));
    // A record copied onto itself is left alone, since memcpy must not be given overlapping
    // memory.
    if (target != nullptr && target != source) {
        write_status(target, static_cast<std::uint32_t>(source->code), static_cast<std::uint32_t>(source->module));
        std::memcpy(target->message, source->message, sizeof(target->message));
        target->message[QTX_ERROR_MESSAGE_SIZE - 1] = '\0';
    }
    return status;
}

// Drivers' negative values and plain errno values meet in one lookup: EBUSY and -EBUSY both give
// 32. A value without a table row gives err_internal_failure.
std::uint32_t sdk_code_of_errno(int errno_value) {
    if (errno_value == 0) return 0;
    // INT_MIN has no positive counterpart; it is no errno we know either way.
    const int magnitude = errno_value == INT32_MIN ? 0 : (errno_value < 0 ? -errno_value : errno_value);
    for (const errno_entry& entry : errno_table)
        if (entry.errno_value == magnitude) return entry.code;
    return err_internal_failure;
}

qtx_error_code_t error_from_errno(int errno_value, qtx_error_t* record) {
    const std::uint32_t code = sdk_code_of_errno(errno_value);
    if (code == 0) return 0;
    return set_error(code, 0, record);
}

// errno is read here, so call this before anything else can overwrite it.
qtx_error_code_t check_errno(std::uint8_t ok, qtx_error_t* record) {
    if (ok != 0) return 0;
    return error_from_errno(errno, record);
}

qtx_error_code_t check_allocated(const void* pointer, qtx_error_t* record) {
    if (pointer != nullptr) return 0;
    return set_error(err_out_of_memory, 0, record);
}

// A repeated first_status replaces its provider in place, because its slot is met before any free
// one. When all slots hold other statuses, nothing is stored.
void register_error_messages(qtx_error_code_t first_status, zorb_error_provider_t provider) {
    std::lock_guard guard(registry_lock);
    for (registry_slot& slot : registry) {
        if (slot.first_status == 0 || slot.first_status == first_status) {
            slot.first_status = first_status;
            slot.provider = provider;
            return;
        }
    }
}

void print_error(std::FILE* out, const qtx_error_t* record) {
    if (out == nullptr || record == nullptr) return;
    std::fprintf(out, "%s\n", record->message);
}

}  // namespace zorb
