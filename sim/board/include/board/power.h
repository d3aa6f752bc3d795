// The board's power as a test controls it: a power cut placed exactly, counted in command ring
// entries the controller consumed or in NAND operations (programs and erases) the arrays began,
// from a mark the test sets. At the cut every engine stops; the operation under way is torn as
// the test chose, or completed when the power-cut flush is armed, which also programs the open
// page buffers; the board then answers as one without power until it is dropped.
#pragma once
#include <cstdint>
#include <functional>

namespace qtxboard {

enum class cut_unit : uint8_t {
    ring_entries,  // command ring entries the controller consumed, every pipeline's
    nand_ops,      // programs and erases begun on the arrays, every pipeline's
};

// How a page program under way at the cut ends.
enum class program_tear : uint8_t {
    prefix,         // each chip keeps the first `prefix_bytes` of its page, the rest reads erased
    uncorrectable,  // every chunk of the page reads back uncorrectable
};

// How an erase under way at the cut ends.
enum class erase_tear : uint8_t {
    pages_left,     // the block's first `erased_pages` pages are erased, the later ones keep what they held
    uncorrectable,  // every page the block held programmed reads back uncorrectable; erased ones stay erased
};

struct power_state;

// Where a cut falls and how it tears. With `unit` ring_entries the cut falls once the `after`th
// entry since the mark has been consumed; a program or erase that entry starts is under way at
// the cut. With nand_ops, operations 1 to `after` since the mark run in full and the next one is
// under way at the cut, which falls when it begins.
struct power_cut {
    cut_unit unit = cut_unit::ring_entries;
    uint64_t after = 0;
    program_tear program = program_tear::prefix;
    int prefix_bytes = -1;  // bytes of each chip's raw page (data, then spare); -1: half of them
    erase_tear erase = erase_tear::pages_left;
    int erased_pages = -1;  // -1: half the block's pages
    // Called at the cut, under the board's lock (it must not call the board).
    std::function<void(const power_state &)> on_cut{};
};

// The board's power as a test sees it.
struct power_state {
    uint64_t ring_entries = 0;  // consumed since the mark (up to the cut)
    uint64_t nand_ops = 0;      // programs and erases begun since the mark, one under way at the cut included
    bool armed = false;         // a cut is due
    bool cut = false;           // the power is gone
    // The operation the cut found under way.
    enum op_kind : uint8_t { none, program, erase } under_way = none;
    bool torn = false;          // it was torn; false: the power-cut flush's hold-up completed it
    int pipeline = -1, bank = -1, block = -1, page = -1;  // where (a program's first plane; page -1 for an erase)
    bool flush = false;             // the cut found the power-cut flush armed on some pipeline
    uint32_t flushed_pages = 0;     // open page buffers that flush programmed
};

}  // namespace qtxboard
