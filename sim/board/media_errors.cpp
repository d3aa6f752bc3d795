// The error model's raw bit errors in the chunks the data path reads, and what a test sets of it.
#include <algorithm>
#include <cstdlib>

#include "board/board.h"
#include "board/nand_engine.h"

namespace qtxboard {

namespace {

// The same positions every time the chunk is read: a read at the same offset fails or passes
// the same way.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

}  // namespace

void nand_engine::media_errors(std::vector<uint8_t> &got, const std::vector<uint8_t> &stored) {
    const media_error_model &m = b_.desc().media_errors;
    if (!m.enabled) return;
    // Erased cells hold no charge to lose.
    if (std::all_of(stored.begin(), stored.end(), [](uint8_t v) { return v == 0xFF; })) return;
    const chunk_origin &at = chunk_at_;
    // The chunk's bytes are striped over the data pads: the pad read furthest from the optimum
    // decides.
    const std::vector<uint8_t> &eq = banks_[at.bank].equalisation;
    const int best = wear_.optimum(m, at.bank, at.plane, at.block, media_wall_seconds(), b_.temperature_c_);
    int offset = 0, worst = -1;
    for (int pad = 0; pad < g_.data_pads && pad < static_cast<int>(eq.size()); ++pad) {
        const int v = static_cast<int8_t>(eq[pad]);
        if (std::abs(v - best) > worst) worst = std::abs(v - best), offset = v;
    }
    uint32_t n = wear_.chunk_errors(m, at.bank, at.plane, at.block, media_wall_seconds(), b_.temperature_c_, offset);
    const uint32_t bits = static_cast<uint32_t>(got.size()) * 8;
    n = std::min(n, bits / 2);
    uint64_t seed = mix((static_cast<uint64_t>(at.bank) << 48) ^ (static_cast<uint64_t>(at.plane) << 44) ^
                        (static_cast<uint64_t>(at.block) << 24) ^ (static_cast<uint64_t>(at.page) << 12) ^ at.offset);
    std::vector<uint8_t> flipped(got.size(), 0);
    for (uint32_t i = 0, tries = 0; i < n && tries < 16 * bits; ++tries) {
        seed = mix(seed + 0x9e3779b97f4a7c15ull);
        const uint32_t q = static_cast<uint32_t>(seed % bits);
        if (flipped[q / 8] >> (q % 8) & 1u) continue;
        if (bch_ && !bch_->in_code(q)) continue;
        flipped[q / 8] |= static_cast<uint8_t>(1u << (q % 8));
        got[q / 8] ^= static_cast<uint8_t>(1u << (q % 8));
        ++i;
    }
}

void board::set_temperature(int celsius) {
    std::lock_guard<std::recursive_mutex> g(m_);
    temperature_c_ = celsius;
}

int board::temperature() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return temperature_c_;
}

uint32_t board::erase_count(int pipeline, int bank, int plane, int block) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return nand_[pipeline]->wear().erase_count(bank, plane, block);
}

void board::set_erase_count(int pipeline, int bank, int plane, int block, uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(m_);
    nand_[pipeline]->wear().set_erase_count(bank, plane, block, count);
}

int board::media_optimum(int pipeline, int bank, int plane, int block) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return nand_[pipeline]->wear().optimum(desc_.media_errors, bank, plane, block, media_wall_seconds(), temperature_c_);
}

uint32_t board::media_chunk_errors(int pipeline, int bank, int plane, int block, int offset) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return nand_[pipeline]->wear().chunk_errors(desc_.media_errors, bank, plane, block, media_wall_seconds(),
                                                temperature_c_, offset);
}

}  // namespace qtxboard
