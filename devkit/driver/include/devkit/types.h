// Basic types and linkage of the driver.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <errno.h>

#define QTX_API extern "C"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// Device failure codes of the error table; they travel negated, like errno values.
#define QTX_EUNCORRECTABLEECC 1024
#define QTX_EUECC_BMOK 1025
#define QTX_EECC_VALIDATION_FAIL 1027
