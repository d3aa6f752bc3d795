/* The management library's exported C interface. Every name here has C linkage; no C++ type or
 * exception crosses it. */
#ifndef ZORB_ZORB_H
#define ZORB_ZORB_H

#include <stdint.h>

#if defined(ZORB_BUILDING_LIBRARY)
#define ZORB_EXPORT __attribute__((visibility("default")))
#else
#define ZORB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A status: the code in the low 32 bits, the module in the high 32 bits. Zero is success; a
 * status is a failure when either half is non-zero, so callers test the whole value. */
typedef uint64_t qtx_error_code_t;

enum { QTX_ERROR_MESSAGE_SIZE = 1024 };

/* The caller's error record. All zero means no error. */
typedef struct qtx_error {
    int32_t code;
    int32_t module;
    char message[QTX_ERROR_MESSAGE_SIZE];
} qtx_error_t;

/* Gives the message text (printf form, never null, valid for the life of the process) of a
 * status from the provider's first status up to the next larger registered one. */
typedef const char *(*zorb_error_provider_t)(uint32_t code, uint32_t module);

/* Fills a present record with the status and its text, placeholders removed; returns the status. */
ZORB_EXPORT qtx_error_code_t zorb_set_error(qtx_error_code_t status, qtx_error_t *error);

/* Fills a present record with the status and its text used as the format of the further
 * arguments; the format is always the library's text for the status, never caller data. */
ZORB_EXPORT qtx_error_code_t zorb_set_errorf(qtx_error_code_t status, qtx_error_t *error, ...);

/* Registers a message provider for statuses from first_status up. */
ZORB_EXPORT void zorb_register_error_messages(qtx_error_code_t first_status,
                                              zorb_error_provider_t provider);

#ifdef __cplusplus
}
#endif

#endif
