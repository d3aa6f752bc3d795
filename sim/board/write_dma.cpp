// The write DMA block: the host-to-board data pipe and the command fetch pipe with the command
// ring. The ring is a run of {u32 value, u32 BAR offset} entries in host memory; the doorbell
// says how many bytes of entries follow the last ones rung. The controller fetches them from its
// own index (0 when the ring is programmed), wraps at the ring's end and executes each strictly in
// order as a register write, with that register's behaviour.
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.h"
#include "ctl/hostctl_mem.h"

namespace qtxboard {

namespace {
constexpr uint32_t kEntryBytes = 8;
}

void pipeline_model::install_write_dma() {
    install_pipe(pipe_id::write_data, window::write_dma, kWdmaDataPipe);
    install_pipe(pipe_id::command_fetch, window::write_dma, kWdmaFetchPipe);
    for (uint32_t reg : {kWdmaRingLo, kWdmaRingHi, kWdmaRingSize})
        b_.regs_.on_write({p_, window::write_dma, reg}, [this](uint32_t v, uint32_t &stored) {
            stored = v;
            ring_programmed();
        });
    b_.regs_.on_write({p_, window::write_dma, kWdmaDoorbell}, [this](uint32_t v, uint32_t &stored) {
        stored = v;
        doorbell(v);
    });
}

void pipeline_model::ring_programmed() {
    cmd_base_ = b_.regs_.peek({p_, window::write_dma, kWdmaRingLo}) |
                (uint64_t{b_.regs_.peek({p_, window::write_dma, kWdmaRingHi})} << 32);
    uint32_t bytes = b_.regs_.peek({p_, window::write_dma, kWdmaRingSize});
    cmd_entries_ = bytes / kEntryBytes;
    fetch_ = 0;
    pending_ = 0;
}

void pipeline_model::doorbell(uint32_t bytes) {
    std::string me = "pipeline " + std::to_string(p_) + " command ring: ";
    if (bytes % kEntryBytes) {
        b_.error(me + "doorbell of " + std::to_string(bytes) + " bytes is not a whole number of entries");
        return;
    }
    if (!pipe_may_dma(pipe_id::command_fetch, "doorbell rung")) return;
    if (cmd_entries_ == 0) {
        b_.error(me + "doorbell rung with no ring programmed");
        return;
    }
    uint64_t waiting = uint64_t{pending_} + bytes / kEntryBytes;
    if (waiting > cmd_entries_) {
        b_.error(me + "overrun: " + std::to_string(waiting) + " entries rung and not fetched, the ring holds " +
                 std::to_string(cmd_entries_));
        waiting = cmd_entries_;
    }
    pending_ = static_cast<uint32_t>(waiting);
    fetch();
}

void pipeline_model::fetch() {
    // An entry may ring the doorbell or return credit itself; the loop that runs takes those over.
    if (fetching_) return;
    fetching_ = true;
    while (pending_ > 0 && b_.powered() && !completions_blocked() && pipes_[idx(pipe_id::command_fetch)].phase == pipe_phase::running) {
        uint32_t index = fetch_;
        uint64_t bus = cmd_base_ + uint64_t{index} * kEntryBytes;
        const void *at = hostctl::dma_resolve(bus, kEntryBytes);
        if (!at) {
            char what[96];
            snprintf(what, sizeof what, "fetch of entry %u at bus 0x%llx reaches no DMA memory", index,
                     static_cast<unsigned long long>(bus));
            b_.error("pipeline " + std::to_string(p_) + " command ring: " + what);
            pending_ = 0;
            break;
        }
        uint32_t words[2];
        memcpy(words, at, sizeof words);
        fetch_ = (fetch_ + 1) % cmd_entries_;
        pending_--;
        b_.execute_ring_entry(p_, index, words[1], words[0]);
    }
    fetching_ = false;
}

}  // namespace qtxboard
