/*
 * Keeps wear per block and turns it into a best read offset and a raw error count. The event calls
 * update erases, reads and the time of first programming; optimum() and chunk_errors() compute
 * from that state with the model, time and temperature passed in. Both first scale age to
 * equivalent days at 40 degrees Celsius. Coordinates outside the geometry are ignored on update
 * and count as an unworn block on query.
 */
#include "board/media_wear.h"

#include <algorithm>
#include <cmath>

#include "host/time.h"

namespace qtxboard {

int64_t media_wall_seconds() {
    int64_t sec = 0;
    host_wallclock(&sec, nullptr);
    return sec;
}

// An Arrhenius factor that is 1 at 40 degrees (313.15 K). At 55 it is about 6.4, so a day there
// counts as 6.4 days.
double media_age_factor(int celsius) {
    return std::exp((1.1 / 0.0000862) * (1.0 / 313.15 - 1.0 / (celsius + 273.15)));
}

media_wear::media_wear(const nand_geometry &g) : g_(g) {
    blocks_.resize(static_cast<size_t>(g.banks) * g.planes * g.blocks);
}

media_wear::block_state *media_wear::at(int bank, int plane, int block) {
    if (bank < 0 || bank >= g_.banks || plane < 0 || plane >= g_.planes || block < 0 || block >= g_.blocks) return nullptr;
    return &blocks_[(static_cast<size_t>(bank) * g_.planes + plane) * g_.blocks + block];
}

const media_wear::block_state *media_wear::at(int bank, int plane, int block) const {
    return const_cast<media_wear *>(this)->at(bank, plane, block);
}

void media_wear::erased(int bank, int plane, int block) {
    if (block_state *s = at(bank, plane, block)) {
        s->erase_count++;
        s->programmed_sec = -1;
        s->reads = 0;
    }
}

void media_wear::programmed(int bank, int plane, int block, int64_t now_sec) {
    block_state *s = at(bank, plane, block);
    // Later pages leave the time alone, so age runs from the oldest data until erased() puts -1
    // back.
    if (s && s->programmed_sec < 0) s->programmed_sec = now_sec;
}

void media_wear::page_read(int bank, int plane, int block) {
    if (block_state *s = at(bank, plane, block)) s->reads++;
}

uint32_t media_wear::erase_count(int bank, int plane, int block) const {
    const block_state *s = at(bank, plane, block);
    return s ? s->erase_count : 0;
}

void media_wear::set_erase_count(int bank, int plane, int block, uint32_t count) {
    if (block_state *s = at(bank, plane, block)) s->erase_count = count;
}

uint32_t media_wear::reads(int bank, int plane, int block) const {
    const block_state *s = at(bank, plane, block);
    return s ? s->reads : 0;
}

double media_wear::age_at_40(int bank, int plane, int block, int64_t now_sec, int celsius) const {
    const block_state *s = at(bank, plane, block);
    // An unprogrammed block, or a clock that went backwards, gives age 0.
    if (!s || s->programmed_sec < 0 || now_sec <= s->programmed_sec) return 0;
    return static_cast<double>(now_sec - s->programmed_sec) * media_age_factor(celsius);
}

int media_wear::optimum(const media_error_model &m, int bank, int plane, int block, int64_t now_sec, int celsius) const {
    const double days = age_at_40(bank, plane, block, now_sec, celsius) / 86400.0;
    const double kcycles = erase_count(bank, plane, block) / 1000.0;
    const double drift = m.drift_per_log_day * std::log1p(days) + m.drift_per_kilocycle * kcycles;
    // Drift lowers the best offset: 3.6 rounds to 4 and gives -4, or -3 when max_drift is 3.
    return -std::min(static_cast<int>(std::lround(drift)), m.max_drift);
}

uint32_t media_wear::chunk_errors(const media_error_model &m, int bank, int plane, int block, int64_t now_sec,
                                  int celsius, int offset) const {
    const double days = age_at_40(bank, plane, block, now_sec, celsius) / 86400.0;
    const double kcycles = erase_count(bank, plane, block) / 1000.0;
    const double kreads = reads(bank, plane, block) / 1000.0;
    // Offset 2 against an optimum of -3 misses by 5 and costs 25 times mismatch_errors.
    const double miss = offset - optimum(m, bank, plane, block, now_sec, celsius);
    const double e = m.errors_per_kilocycle * kcycles + m.errors_per_log_day * std::log1p(days) +
                     m.errors_per_kiloread * kreads + m.mismatch_errors * miss * miss;
    return e > 1e6 ? 1000000u : static_cast<uint32_t>(e);
}

}  // namespace qtxboard
