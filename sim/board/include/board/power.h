// The board's power as a test controls it: a power cut placed exactly, counted in command ring
// entries the controller consumed or in NAND operations (programs and erases) the arrays began,
// from a mark the test sets. At the cut every engine stops; the operation under way is torn as
// the test chose, or completed when the power-cut flush is armed, which also programs the open
// page buffers; the board then answers as one without power until it is dropped.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace qtxboard {

enum class cut_unit : uint8_t {
    ring_entries,  // command ring entries the controller consumed, every pipeline's
    nand_ops,      // programs and erases begun on the arrays, every pipeline's
    host_accesses, // register reads and writes the host made in the BAR (a probe's, say)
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
// under way at the cut, which falls when it begins. With host_accesses, accesses 1 to `after`
// since the mark are served and the next one finds the power gone.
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
    uint64_t host_accesses = 0; // BAR reads and writes served since the mark
    bool armed = false;         // a cut is due
    bool cut = false;           // the power is gone
    // The operation the cut found under way.
    enum op_kind : uint8_t { none, program, erase } under_way = none;
    bool torn = false;          // it was torn; false: the power-cut flush's hold-up completed it
    int pipeline = -1, bank = -1, block = -1, page = -1;  // where (a program's first plane; page -1 for an erase)
    bool flush = false;             // the cut found the power-cut flush armed on some pipeline
    uint32_t flushed_pages = 0;     // open page buffers that flush programmed
};

// ---- a run recorded, and the cuts it could have met ----
// A sweep runs its workload once with the board recording, then builds the board state of each
// cut point from the state the run started on and the recording (replay_cut), instead of running
// the workload again for every cut. What a cut leaves depends only on what the arrays took before
// it, the operation under way and the open page buffers the flush programs: the recording keeps
// those three for every point a cut may fall at.

// One change an array took: a page of a pad programmed with `raw` as a program in full writes it
// (a tear is made of it at the replay), or a block of a pad erased.
struct nand_change {
    bool erase = false;
    int pipeline = 0, bank = 0, plane = 0, pad = 0, block = 0, page = 0;
    bool parity = false;
    std::vector<uint8_t> raw{};
};

// What the power-cut flush would program if the power went at a point: the open page buffers of
// every pipeline whose flush is armed.
struct recorded_flush {
    bool armed = false;  // on some pipeline
    uint32_t pages = 0;  // page buffers it programs
    std::vector<nand_change> changes{};
};

// A NAND operation of the recorded run, numbered from 0 in the order they began.
struct recorded_op {
    power_state::op_kind kind = power_state::none;
    uint64_t entries = 0;   // ring entries consumed when it began (one executing included)
    bool in_entry = false;  // it began inside ring entry `entries`
    bool flush = false;     // its pipeline's flush was armed: a cut inside it completes it
    int pipeline = -1, bank = -1, block = -1, page = -1;
    uint64_t usec = 0;      // the recording's clock as it ended
    std::vector<nand_change> changes{};
    int flushed = -1;       // what the flush programs after a cut inside it (index in flushes)
};

// A ring entry of the recorded run, numbered from 0 (entry 1 since the mark first).
struct recorded_entry {
    uint64_t ops = 0;   // NAND operations begun by its end
    uint64_t usec = 0;  // the recording's clock as it ended
    int flushed = -1;   // what the flush programs after a cut at its end, when it began no operation
};

struct nand_recording {
    // The time a point is stamped with (the host's clock, say); none: 0.
    std::function<uint64_t()> clock{};
    std::vector<recorded_op> ops{};
    std::vector<recorded_entry> entries{};
    std::vector<recorded_flush> flushes{};
};

class nand_array;

// A cut rebuilt from a recording: the board's power as a real cut there reports it, and where it
// fell among the recorded points.
struct replayed_cut {
    bool reached = false;   // the recording has the point; false: a live run would not have been cut
    power_state state{};
    uint64_t ops_done = 0;  // operations run in full before the cut
    uint64_t usec = 0;      // the recording's clock at the cut
    // The recorded operation under way (-1: none) and the flush programmed after it (an index
    // in the recording's flushes, -1: none): two cuts alike in these, the tear of an operation
    // torn and ops_done leave the same board.
    int64_t under_way_op = -1;
    int flushed = -1;
};

// Leaves on `arrays` (one per pipeline, holding what the recorded run started from) what a cut
// armed as `c` at the start of the recording would have left: the operations before the cut in
// full, the one under way torn as `c` says (or completed when its flush was armed), then the
// open page buffers the flush programs.
replayed_cut replay_cut(const nand_recording &r, const power_cut &c, const std::vector<nand_array *> &arrays);

// The page a program under way at a cut leaves of a chip's raw page of `n` bytes, torn as `c`
// says, in `out`; false when nothing of it is programmed.
bool torn_program(const power_cut &c, const uint8_t *raw, uint32_t n, std::vector<uint8_t> &out);

}  // namespace qtxboard
