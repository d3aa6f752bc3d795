// The DMA pipes and their control registers: run, the drain and reset handshake, stop. A pipe
// moves data only while it runs; a DMA of a pipe that was reset is a model error, because the
// host may already have freed the memory it would reach.
//
// The two data pipes take DMA descriptors from the command ring: the write pipe's give the host
// data the packetizer asks for, the read pipe's take what the depacketizer sends, each pipe's in
// the order they were queued. A descriptor's memory is looked up when it is queued and again when
// its bytes move, since the host may unmap it in between.
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.h"
#include "ctl/hostctl_mem.h"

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
    // A data pipe's reset forgets the descriptors it had and the data it held for them.
    if (p == pipe_id::write_data) write_desc_.clear();
    if (p == pipe_id::read_data) {
        read_desc_.clear();
        read_out_.clear();
    }
    // The controller's reset sequence: with the command fetch pipe the bank engine and the data
    // path start over, and every counter the controller reports begins again.
    if (p == pipe_id::command_fetch) {
        read_completed_ = 0;
        if (b_.nand_[p_]) b_.nand_[p_]->reset_counts();
    }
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

namespace qtxboard {

void pipeline_model::install_descriptors(pipe_id p, window w) {
    b_.regs_.on_write({p_, w, kDmaAddrHi}, [this, p, w](uint32_t v, uint32_t &stored) {
        stored = v;
        descriptor_written(p, w);
    });
}

void pipeline_model::descriptor_written(pipe_id p, window w) {
    auto reg = [&](uint32_t r) { return b_.regs_.peek({p_, w, r}); };
    uint32_t length = reg(kDmaLength);
    descriptor d{reg(kDmaAddrLo) | (uint64_t{reg(kDmaAddrHi)} << 32), length & ~kDmaIrq, (length & kDmaIrq) != 0};
    const char *fault = nullptr;
    if (!d.bus) fault = "has bus address 0";
    else if (!d.length) fault = "has length 0";
    else if (d.bus % 8 || d.length % 8) fault = "is not in whole 8-byte words";
    else if (!hostctl::dma_mapped(d.bus, d.length)) fault = "reaches memory not mapped for DMA";
    if (fault) {
        char what[160];
        snprintf(what, sizeof what, "descriptor of %u bytes at bus 0x%llx %s", d.length,
                 static_cast<unsigned long long>(d.bus), fault);
        b_.error("pipeline " + std::to_string(p_) + " " + pipe_name(p) + ": " + what);
        return;
    }
    if (!pipe_may_dma(p, "descriptor queued")) return;
    if (p == pipe_id::write_data) {
        write_desc_.push_back(d);
        if (b_.nand_[p_]) b_.nand_[p_]->pump();
    } else {
        read_desc_.push_back(d);
        read_pipe_drain();
    }
}

size_t pipeline_model::write_pipe_take(uint8_t *out, size_t bytes) {
    size_t taken = 0;
    if (!b_.powered()) return 0;
    while (taken < bytes && !write_desc_.empty()) {
        if (!pipe_may_dma(pipe_id::write_data, "read of host memory")) break;
        descriptor &d = write_desc_.front();
        size_t n = std::min<size_t>(bytes - taken, d.length - d.done);
        const void *at = hostctl::dma_resolve_part(d.bus + d.done, &n);
        if (!at) {
            char what[160];
            snprintf(what, sizeof what, "descriptor of %u bytes at bus 0x%llx: its memory from byte %u is no longer mapped",
                     d.length, static_cast<unsigned long long>(d.bus), d.done);
            b_.error("pipeline " + std::to_string(p_) + " write data pipe: " + what);
            write_desc_.pop_front();
            continue;
        }
        memcpy(out + taken, at, n);
        d.done += static_cast<uint32_t>(n);
        taken += n;
        if (d.done == d.length) write_desc_.pop_front();
    }
    return taken;
}

void pipeline_model::read_pipe_put(const uint8_t *data, size_t bytes) {
    if (!bytes || !b_.powered()) return;
    // A pipe that does not run takes nothing: the data is lost.
    if (!pipe_may_dma(pipe_id::read_data, "data from the depacketizer")) return;
    read_out_.push(data, bytes);
    read_pipe_drain();
}

void pipeline_model::read_pipe_drain() {
    while (b_.powered() && !read_desc_.empty() && !read_out_.empty() && pipes_[idx(pipe_id::read_data)].phase == pipe_phase::running) {
        descriptor &d = read_desc_.front();
        size_t n = std::min<size_t>(read_out_.size(), d.length - d.done);
        void *at = hostctl::dma_resolve_part(d.bus + d.done, &n);
        if (!at) {
            char what[160];
            snprintf(what, sizeof what, "descriptor of %u bytes at bus 0x%llx: its memory from byte %u is no longer mapped",
                     d.length, static_cast<unsigned long long>(d.bus), d.done);
            b_.error("pipeline " + std::to_string(p_) + " read data pipe: " + what);
            read_desc_.pop_front();
            continue;
        }
        read_out_.pop(static_cast<uint8_t *>(at), n);
        d.done += static_cast<uint32_t>(n);
        if (d.done < d.length) continue;
        bool irq = d.irq;
        read_desc_.pop_front();
        read_completed_ = (read_completed_ + 1) & 0xFFFFFF;
        if (irq) post(kCodeCommandCounter | (read_completed_ << 8), nullptr);
    }
}

void pipeline_model::power_lost() {
    // What waited in the controller's FIFO never reaches the ring, nor a torn post's marker.
    held_.clear();
    held_words_ = 0;
    marker_due_ = false;
    pending_ = 0;
    line_ = false;
    armed_ = false;
}

dma_state pipeline_model::dma() const {
    dma_state s;
    s.write_descriptors = static_cast<uint32_t>(write_desc_.size());
    s.read_descriptors = static_cast<uint32_t>(read_desc_.size());
    s.read_bytes_waiting = read_out_.size();
    s.read_completed = read_completed_;
    return s;
}

}  // namespace qtxboard
