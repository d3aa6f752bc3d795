// The model's media errors: an invented account of how many raw bit errors an ECC chunk of a
// block shows, so that the driver's read-level calibration, its equalisation retries and its
// refresh of old data have something real to find. It is not measured from any part.
//
// Per block (bank, plane, block) the model keeps its erase count, when it was first programmed
// since its erase (the host's wall clock) and the page reads since then. The block's best read
// offset drifts below 0 with age (scaled to 40 degrees by the temperature the board reports) and
// with wear; a chunk's raw errors grow with wear, age and reads, and with the square of the
// distance between the offset the driver loaded and that optimum. The state is kept in memory:
// a power cycle finds every block unworn and its data fresh.
#pragma once
#include <cstdint>
#include <vector>

#include "board/nand_array.h"

namespace qtxboard {

struct media_error_model {
    bool enabled = false;
    // The optimum offset: -(drift_per_log_day x ln(1 + days) + drift_per_kilocycle x kcycles),
    // rounded to nearest, held at -max_drift.
    double drift_per_log_day = 2.0;
    double drift_per_kilocycle = 0.5;
    int max_drift = 40;
    // Raw errors per chunk: errors_per_kilocycle x kcycles + errors_per_log_day x ln(1 + days)
    // + errors_per_kiloread x kreads + mismatch_errors x (offset - optimum)^2, rounded down.
    double errors_per_kilocycle = 0.5;
    double errors_per_log_day = 0.25;
    double errors_per_kiloread = 0.02;
    double mismatch_errors = 0.5;
};

// The host's wall clock in seconds, which the model ages data by.
int64_t media_wall_seconds();

// How many times faster data ages at `celsius` than at 40 degrees (activation energy 1.1 eV).
double media_age_factor(int celsius);

class media_wear {
  public:
    explicit media_wear(const nand_geometry &g);

    void erased(int bank, int plane, int block);
    void programmed(int bank, int plane, int block, int64_t now_sec);
    void page_read(int bank, int plane, int block);

    uint32_t erase_count(int bank, int plane, int block) const;
    void set_erase_count(int bank, int plane, int block, uint32_t count);
    uint32_t reads(int bank, int plane, int block) const;
    // Seconds since the block was first programmed after its erase, at 40 degrees; 0 when it
    // holds no data.
    double age_at_40(int bank, int plane, int block, int64_t now_sec, int celsius) const;

    // The block's best read offset now.
    int optimum(const media_error_model &m, int bank, int plane, int block, int64_t now_sec, int celsius) const;
    // Raw errors of a chunk of the block read at `offset`.
    uint32_t chunk_errors(const media_error_model &m, int bank, int plane, int block, int64_t now_sec, int celsius,
                          int offset) const;

  private:
    struct block_state {
        uint32_t erase_count = 0;
        int64_t programmed_sec = -1;
        uint32_t reads = 0;
    };
    block_state *at(int bank, int plane, int block);
    const block_state *at(int bank, int plane, int block) const;

    nand_geometry g_;
    std::vector<block_state> blocks_;
};

}  // namespace qtxboard
