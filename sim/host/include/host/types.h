// Basic types shared by every part of the host interface.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#define HOST_API extern "C"

// Doubly linked list node; an empty list is a node that points at itself.
struct host_list {
    host_list *next;
    host_list *prev;
};

// Identity of a loaded module; threads, pools and the panic report carry it.
typedef uint32_t host_module_id;
#define HOST_MODULE_NONE ((host_module_id)0)
