// A cut rebuilt from a recorded run (board/power.h): the board state it leaves, made on the state
// the run started from, as the engines would have left it.
#include <algorithm>
#include <stdexcept>

#include "board/nand_array.h"
#include "board/power.h"

namespace qtxboard {

namespace {

nand_array &array_of(const std::vector<nand_array *> &arrays, int pipeline) {
    if (pipeline < 0 || static_cast<size_t>(pipeline) >= arrays.size() || !arrays[pipeline])
        throw std::invalid_argument("a recorded change of a pipeline the replay has no array for");
    return *arrays[pipeline];
}

void apply(const nand_change &c, nand_array &a) {
    if (c.erase) a.erase(c.bank, c.plane, c.pad, c.block);
    else a.program(c.bank, c.plane, c.pad, c.block, c.page, c.raw.data(), c.parity);
}

void apply_all(const std::vector<nand_change> &changes, const std::vector<nand_array *> &arrays) {
    for (const nand_change &c : changes) apply(c, array_of(arrays, c.pipeline));
}

}  // namespace

replayed_cut replay_cut(const nand_recording &r, const power_cut &c, const std::vector<nand_array *> &arrays) {
    replayed_cut out;
    // The operation under way at the cut, if one is; else the entry the cut follows.
    size_t under = r.ops.size();
    int flushed = -1;
    if (c.unit == cut_unit::ring_entries) {
        if (c.after == 0) return out;
        for (size_t k = 0; k < r.ops.size() && under == r.ops.size(); ++k)
            if (r.ops[k].in_entry && r.ops[k].entries == c.after) under = k;
        // A recording a cut ended holds no record of the entry the cut fell inside.
        if (under == r.ops.size() && c.after > r.entries.size()) return out;
        out.state.ring_entries = c.after;
        if (under == r.ops.size()) {
            const recorded_entry &e = r.entries[c.after - 1];
            out.ops_done = e.ops;
            out.usec = e.usec;
            flushed = e.flushed;
        }
    } else if (c.unit == cut_unit::nand_ops) {
        if (c.after >= r.ops.size()) return out;
        under = c.after;
        out.state.ring_entries = r.ops[under].entries;
    } else {
        // A cut among the host's accesses depends on the driver's timing: it is cut live only.
        return out;
    }
    out.reached = true;
    out.state.cut = true;
    if (under < r.ops.size()) out.ops_done = under;
    for (size_t k = 0; k < out.ops_done; ++k) apply_all(r.ops[k].changes, arrays);
    out.state.nand_ops = out.ops_done;
    if (under < r.ops.size()) {
        const recorded_op &o = r.ops[under];
        out.state.nand_ops = under + 1;
        out.state.under_way = o.kind;
        out.state.torn = !o.flush;
        out.state.pipeline = o.pipeline;
        out.state.bank = o.bank;
        out.state.block = o.block;
        out.state.page = o.page;
        out.usec = o.usec;
        out.under_way_op = static_cast<int64_t>(under);
        flushed = o.flushed;
        if (o.flush) {
            apply_all(o.changes, arrays);
        } else {
            std::vector<uint8_t> torn;
            for (const nand_change &ch : o.changes) {
                nand_array &a = array_of(arrays, ch.pipeline);
                if (ch.erase) {
                    const int pages = a.geometry().pages();
                    a.erase_torn(ch.bank, ch.plane, ch.pad, ch.block, c.erase == erase_tear::uncorrectable,
                                 c.erased_pages < 0 ? pages / 2 : c.erased_pages);
                } else if (torn_program(c, ch.raw.data(), static_cast<uint32_t>(ch.raw.size()), torn)) {
                    a.program(ch.bank, ch.plane, ch.pad, ch.block, ch.page, torn.data(), ch.parity);
                }
            }
        }
    }
    out.flushed = flushed;
    if (flushed >= 0) {
        const recorded_flush &f = r.flushes.at(static_cast<size_t>(flushed));
        out.state.flush = f.armed;
        out.state.flushed_pages = f.pages;
        apply_all(f.changes, arrays);
    }
    return out;
}

}  // namespace qtxboard
