// String and memory helpers, the tokenizer, UUIDs and copies to and from user space.
#include <stdlib.h>
#include <string.h>

#include "devkit/print.h"
#include "devkit/util.h"
#include "host/uaccess.h"

// Wraps the C library's memory, string and number calls under exported names, and adds
// hand-written helpers for overlapping copies, tokenizing, decimal parsing, UUIDs and user-space
// access. The tokenizer skips delimiters with qtx_strspn, which relies on qtx_strchr, and finds
// the token's end with qtx_strpbrk. Nothing here keeps state between calls: the tokenizer's
// position lives in the caller's saveptr. The user-space copies go through the host layer, and the
// put helpers reduce its answer to 0 or -EFAULT.
QTX_API void *kqtx_memcpy(void *dst, const void *src, size_t n) { return memcpy(dst, src, n); }
QTX_API int kqtx_memcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }
QTX_API void *kqtx_memset(void *dst, int c, size_t n) { return memset(dst, c, n); }
QTX_API size_t kqtx_strlen(const char *s) { return strlen(s); }
QTX_API int kqtx_strcmp(const char *a, const char *b) { return strcmp(a, b); }
QTX_API int kqtx_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
// As in the C library, no terminator is written when src has n or more characters.
QTX_API char *kqtx_strncpy(char *dst, const char *src, size_t n) { return strncpy(dst, src, n); }
QTX_API char *kqtx_strcat(char *dst, const char *src) { return strcat(dst, src); }
QTX_API char *kqtx_strncat(char *dst, const char *src, size_t n) { return strncat(dst, src, n); }
QTX_API long kqtx_strtol(const char *s, char **end, int base) { return strtol(s, end, base); }
QTX_API unsigned long kqtx_strtoul(const char *s, char **end, int base) { return strtoul(s, end, base); }
QTX_API unsigned long long kqtx_strtoull(const char *s, char **end, int base) { return strtoull(s, end, base); }

QTX_API void *kqtx_memmove(void *dst, const void *src, size_t n) {
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    // Copying away from the overlap reads every source byte before it is overwritten.
    if ((uintptr_t)d <= (uintptr_t)s) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        // The index runs from n down to 1 because an unsigned one could never drop below 0 to end
        // the loop. Moving 4 bytes from offset 0 to 2 copies bytes 3, 2, 1, 0.
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return dst;
}

// The end of s is tested before the set is searched, since qtx_strchr would find the terminator as
// a match and the count would run past the string.
QTX_API int qtx_strspn(const char *s, const char *set) {
    if (!s || !set || !*set) return 0;
    int n = 0;
    while (s[n] && qtx_strchr(set, s[n])) n++;
    return n;
}

QTX_API char *qtx_strpbrk(const char *s, const char *set) {
    if (!s || !set || !*set) return nullptr;
    for (; *s; ++s)
        for (const char *c = set; *c; ++c)
            if (*s == *c) return const_cast<char *>(s);
    return nullptr;
}

// Compares before testing for the end, so a search for 0 returns the terminator's address and not
// null.
QTX_API char *qtx_strchr(const char *s, int c) {
    const char ch = (char)c;
    for (;; ++s) {
        if (*s == ch) return const_cast<char *>(s);
        if (!*s) return nullptr;
    }
}

// Writes terminators into the caller's string, so it must be modifiable. Runs of delimiters count
// as one: ",a,,b" split on a comma gives "a", then "b", then null. After the last token saveptr
// rests on the terminator, which makes the next call return null.
QTX_API char *qtx_strtok_r(char *s, const char *delim, char **saveptr) {
    if (!saveptr) return nullptr;
    char *p = s ? s : *saveptr;
    if (!p) return nullptr;
    p += qtx_strspn(p, delim);
    if (!*p) {
        *saveptr = p;
        return nullptr;
    }
    char *d = qtx_strpbrk(p, delim);
    if (d) {
        *d = '\0';
        *saveptr = d + 1;
    } else {
        *saveptr = p + strlen(p);
    }
    return p;
}

// For "4294967296,7" the result is 4294967295 and digits is 10. Null or non-digit input gives 0
// with digits 0, which is how a caller tells it from a real "0".
QTX_API u32 qtx_parse_decimal(const char *s, u32 *digits) {
    // A value too large for 32 bits holds at the largest one; every digit is still counted so
    // the caller steps over the whole number and does not read its tail as the next field.
    u64 value = 0;
    u32 n = 0;
    for (; s && s[n] >= '0' && s[n] <= '9'; ++n) {
        value = value * 10 + (u64)(s[n] - '0');
        // Clamping on every step also keeps the 64-bit product from overflowing, however long the
        // number is.
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    if (digits) *digits = n;
    return (u32)value;
}

QTX_API void qtx_uuid_copy(qtx_uuid *dst, const qtx_uuid *src) { memcpy(dst->b, src->b, sizeof dst->b); }

QTX_API int qtx_uuid_compare(const qtx_uuid *a, const qtx_uuid *b) { return memcmp(a->b, b->b, sizeof a->b); }

QTX_API void qtx_uuid_clear(qtx_uuid *u) { memset(u->b, 0, sizeof u->b); }

QTX_API bool qtx_uuid_is_null(const qtx_uuid *u) {
    qtx_uuid null;
    qtx_uuid_clear(&null);
    return qtx_uuid_compare(u, &null) == 0;
}

// text must have room for QTX_UUID_TEXT_LEN bytes; the full form is 36 characters and a
// terminator.
QTX_API void qtx_uuid_unparse(const qtx_uuid *u, char *text) {
    const u8 *b = u->b;
    // Shifts put the first byte highest on any processor: 12 34 56 78 prints as 12345678.
    u32 time_low = (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
    unsigned time_mid = (unsigned)b[4] << 8 | b[5];
    unsigned time_hi = (unsigned)b[6] << 8 | b[7];
    kqtx_snprintf(text, QTX_UUID_TEXT_LEN, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned)time_low,
                  time_mid, time_hi, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

QTX_API size_t kqtx_copy_to_user(void *user_dst, const void *src, size_t n) {
    return host_copy_to_user(user_dst, src, n);
}

QTX_API size_t kqtx_copy_from_user(void *dst, const void *user_src, size_t n) {
    return host_copy_from_user(dst, user_src, n);
}

// Any nonzero answer from the host copy counts as failure, even if part of the value was written.
QTX_API int kqtx_put_user_64(u64 v, void *user_addr) {
    return host_copy_to_user(user_addr, &v, sizeof v) ? -EFAULT : 0;
}

QTX_API int kqtx_put_user_32(u32 v, void *user_addr) {
    return host_copy_to_user(user_addr, &v, sizeof v) ? -EFAULT : 0;
}

QTX_API int kqtx_put_user_16(u16 v, void *user_addr) {
    return host_copy_to_user(user_addr, &v, sizeof v) ? -EFAULT : 0;
}

QTX_API int kqtx_put_user_8(u8 v, void *user_addr) {
    return host_copy_to_user(user_addr, &v, sizeof v) ? -EFAULT : 0;
}
