// The DMA pipes and their control registers: run, the drain and reset handshake, stop. A pipe
// moves data only while it runs; a DMA of a pipe that was reset is a model error, because the
// host may already have freed the memory it would reach.
#include <string>

#include "board/board.h"

namespace qtxboard {

const char *pipe_name(pipe_id p) {
    switch (p) {
        case pipe_id::write_data: return "write data pipe";
        case pipe_id::command_fetch: return "command fetch pipe";
        case pipe_id::read_data: return "read data pipe";
    }
    return "pipe";
}

const char *pipe_phase_name(pipe_phase p) {
    switch (p) {
        case pipe_phase::off: return "off";
        case pipe_phase::running: return "running";
        case pipe_phase::draining: return "draining";
        case pipe_phase::drained: return "drained";
        case pipe_phase::resetting: return "resetting";
        case pipe_phase::reset: return "reset";
    }
    return "?";
}

void pipeline_model::install_pipe(pipe_id p, window w, uint32_t reg) {
    b_.regs_.on_write({p_, w, reg}, [this, p](uint32_t v, uint32_t &stored) { pipe_write(p, v, stored); });
    b_.regs_.on_read({p_, w, reg}, [this, p](uint32_t &stored) { return pipe_read(p, stored); });
}

void pipeline_model::pipe_write(pipe_id p, uint32_t value, uint32_t &stored) {
    pipe &pp = pipes_[idx(p)];
    stored = value;
    auto fault = [&](const char *what) {
        b_.error("pipeline " + std::to_string(p_) + " " + pipe_name(p) + ": " + what + " (while " +
                 pipe_phase_name(pp.phase) + ")");
    };
    if (value & kPipeReset) {
        // A reset of a pipe still moving data loses it; the handshake drains first.
        if (b_.generation() != 2 && pp.phase == pipe_phase::running) fault("reset without a drain");
        pp.phase = pipe_phase::resetting;
        pp.busy_reads = b_.desc().drain_reads;
        pp.ever_reset = true;
        pipe_was_reset(p);
        return;
    }
    if (value & kPipeRun) {
        pp.phase = pipe_phase::running;
        pp.busy_reads = 0;
        return;
    }
    if (value & kPipeDrain) {
        if (pp.phase == pipe_phase::running) {
            pp.phase = pipe_phase::draining;
            pp.busy_reads = b_.desc().drain_reads;
        }
        return;
    }
    if (value == 0) {
        // Second-generation controllers drain and reset a pipe by themselves when it is stopped.
        if (b_.generation() != 2 && (pp.phase == pipe_phase::running || pp.phase == pipe_phase::draining))
            fault("stopped without the drain and reset handshake");
        if (b_.generation() != 2 && pp.phase == pipe_phase::resetting && pp.busy_reads > 0)
            fault("stopped before its reset finished");
        if (pp.phase != pipe_phase::off) {
            pp.phase = pipe_phase::reset;
            pp.ever_reset = true;
            pipe_was_reset(p);
        }
        pp.busy_reads = 0;
    }
}

void pipeline_model::pipe_was_reset(pipe_id p) {
    // The controller's reset sequence: with the command fetch pipe the bank engine starts over,
    // and the count every bank reports begins again from 0.
    if (p == pipe_id::command_fetch && b_.nand_[p_]) b_.nand_[p_]->reset_counts();
}

uint32_t pipeline_model::pipe_read(pipe_id p, uint32_t stored) {
    pipe &pp = pipes_[idx(p)];
    uint32_t v = stored & ~(kPipeDrainBusy | kPipeReset);
    if (pp.phase == pipe_phase::draining || pp.phase == pipe_phase::resetting) {
        if (!pp.stalled && pp.busy_reads == 0) {
            pp.phase = pp.phase == pipe_phase::draining ? pipe_phase::drained : pipe_phase::reset;
        } else {
            if (!pp.stalled) pp.busy_reads--;
            v |= pp.phase == pipe_phase::draining ? kPipeDrainBusy : kPipeReset;
        }
    }
    return v;
}

bool pipeline_model::pipe_may_dma(pipe_id p, const char *what) {
    const pipe &pp = pipes_[idx(p)];
    if (pp.phase == pipe_phase::running) return true;
    std::string when = pp.ever_reset ? "after its reset" : "before it was started";
    b_.error("pipeline " + std::to_string(p_) + " " + pipe_name(p) + ": " + what + " " + when + " (" +
             pipe_phase_name(pp.phase) + ")");
    return false;
}

}  // namespace qtxboard
