/* Calls the exported error functions from C, so that the header and the names stay C. */
#include <zorb/zorb.h>

qtx_error_code_t capi_c_set_error(qtx_error_code_t status, qtx_error_t *error) {
    return zorb_set_error(status, error);
}

qtx_error_code_t capi_c_set_errorf_name(qtx_error_code_t status, qtx_error_t *error, const char *name) {
    return zorb_set_errorf(status, error, name);
}
