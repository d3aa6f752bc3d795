// The stamped sector the power-cut tests write from outside: its LBA and the number of the write
// that put it there, then a pattern drawn from both, with a sum over the whole so that a sector
// made of two writes is found out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace e2e {

inline constexpr size_t kStampedSector = 512;

inline uint64_t stamp_mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

inline void fill_stamped_sector(uint8_t *s, uint64_t lba, uint64_t counter) {
    memcpy(s, &lba, 8);
    memcpy(s + 8, &counter, 8);
    uint64_t v = stamp_mix(lba * 0x9e3779b97f4a7c15ull ^ counter);
    for (size_t i = 16; i < kStampedSector - 8; i += 8) {
        v = stamp_mix(v + i);
        memcpy(s + i, &v, 8);
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < kStampedSector - 8; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        sum = stamp_mix(sum ^ w);
    }
    memcpy(s + kStampedSector - 8, &sum, 8);
}

struct sector_stamp {
    uint64_t lba;
    uint64_t counter;
};

// The sector's stamp when it is one whole sector of the pattern; {0, 0} for a sector never
// written (all zeros); false for anything else.
inline bool read_sector_stamp(const uint8_t *s, sector_stamp *out) {
    bool zero = true;
    for (size_t i = 0; i < kStampedSector && zero; i++) zero = s[i] == 0;
    if (zero) {
        *out = {0, 0};
        return true;
    }
    memcpy(&out->lba, s, 8);
    memcpy(&out->counter, s + 8, 8);
    uint8_t expect[kStampedSector];
    fill_stamped_sector(expect, out->lba, out->counter);
    return memcmp(expect, s, kStampedSector) == 0;
}

}  // namespace e2e
