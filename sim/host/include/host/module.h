// Module identity.
#pragma once
#include "host/types.h"

// The identity of the module being loaded or running; HOST_MODULE_NONE outside any module.
HOST_API host_module_id host_module_self(void);
HOST_API const char *host_module_name(host_module_id id);

// ---- module parameters ----
// A module declares its parameters to the loader as a table of these records, which it exports
// under the names below so that the loader finds it in a loaded module. The loader sets them from
// "name=value" texts before the module's init runs, and shows each one as a file while it runs.
#define HOST_PARAM_INT 1      // int; `size` is 0
#define HOST_PARAM_STRING 13  // zero-terminated text in a buffer of `size` bytes (terminator included)

#define HOST_PARAM_WRITABLE 0x1u  // may be written while the module runs

struct host_module_param {
    const char *name;
    uint32_t type;  // HOST_PARAM_*
    void *address;
    uint32_t size;
    uint32_t flags;           // HOST_PARAM_WRITABLE or 0
    const char *description;  // nullptr when the parameter has none
};

// Exported by a module: `const host_module_param qtx_module_params[]` and
// `const uint32_t qtx_module_param_count`.
#define HOST_MODULE_PARAMS_SYMBOL "qtx_module_params"
#define HOST_MODULE_PARAM_COUNT_SYMBOL "qtx_module_param_count"
