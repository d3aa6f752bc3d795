// Copies between kernel memory and the memory of the user process that made the current request.
#pragma once
#include "host/types.h"

// Both return the number of bytes not copied (0 on success).
HOST_API size_t host_copy_to_user(void *user_dst, const void *src, size_t n);
HOST_API size_t host_copy_from_user(void *dst, const void *user_src, size_t n);
