// Exported error functions: thin forwards to the error layer; nothing here can throw.
#include "handles/error.h"

extern "C" {

// Splits a packed status into code and module and passes both, with the caller's record, to the
// zorb namespace, returning its result; the variadic form brackets that call with va_start and
// va_end, and registration passes straight through.
ZORB_EXPORT qtx_error_code_t zorb_set_error(qtx_error_code_t status, qtx_error_t* error) {
    return zorb::set_error(zorb::status_code(status), zorb::status_module(status), error);
}

ZORB_EXPORT qtx_error_code_t zorb_set_errorf(qtx_error_code_t status, qtx_error_t* error, ...) {
    std::va_list args;
    va_start(args, error);
    const qtx_error_code_t result =
        zorb::vset_errorf(zorb::status_code(status), zorb::status_module(status), error, args);
    va_end(args);
    return result;
}

ZORB_EXPORT void zorb_register_error_messages(qtx_error_code_t first_status, zorb_error_provider_t provider) {
    zorb::register_error_messages(first_status, provider);
}

}
