// The queue block: the completion ring producer and the pipeline's interrupt line.
//
// Entries wait in the controller's FIFO until the ring has room for all their words: the ring
// holds `size` words and the controller never writes over one the host has not acknowledged. An
// entry is written record words first, then the marker, then the entry word, so a host that sees
// the entry word finds the rest in place. The line rises when the queue is enabled, the
// controller is armed and words wait unacknowledged; rising disarms it. An acknowledgement gives
// credit back; with bit 31 clear it also lowers the line and re-arms, so that the line rises again
// at once when words still wait; with bit 31 set the line only falls once nothing waits.
//
// A test may hold every entry in the FIFO (a controller whose completions stall), and may post
// an entry whose marker lags behind its record and entry words (torn), written when it says so.
#include <cstdio>
#include <string>

#include "board/board.h"
#include "ctl/hostctl_mem.h"

namespace qtxboard {

void pipeline_model::install_queue() {
    for (uint32_t reg : {kQueueRingLo, kQueueRingHi, kQueueRingSize})
        b_.regs_.on_write({p_, window::queue, reg}, [this](uint32_t v, uint32_t &stored) {
            stored = v;
            completion_programmed();
        });
    b_.regs_.on_write({p_, window::queue, kQueueEnable}, [this](uint32_t v, uint32_t &stored) {
        stored = v;
        cpl_enabled_ = (v & 1) != 0;
        flush_held();
        update_line();
    });
    b_.regs_.on_write({p_, window::queue, kQueueKick}, [this](uint32_t v, uint32_t &stored) {
        stored = v;
        flush_held();
        update_line();
    });
    b_.regs_.on_write({p_, window::queue, kQueueAck}, [this](uint32_t v, uint32_t &stored) {
        stored = v;
        acknowledge(v);
    });
}

void pipeline_model::completion_programmed() {
    cpl_base_ = b_.regs_.peek({p_, window::queue, kQueueRingLo}) |
                (uint64_t{b_.regs_.peek({p_, window::queue, kQueueRingHi})} << 32);
    cpl_size_ = b_.regs_.peek({p_, window::queue, kQueueRingSize}) / 4;
    producer_ = 0;
    unacked_ = 0;
    armed_ = true;
    line_ = false;
    // A marker still due belonged to the old ring.
    marker_due_ = false;
    flush_held();
    update_line();
}

void pipeline_model::post(uint32_t entry, const std::vector<uint32_t> *record, bool torn) {
    if (!b_.powered()) return;
    uint32_t mask = b_.regs_.peek({p_, window::controller, kCtlIntrMask});
    uint32_t code = entry & 0xFF;
    if ((code == kCodeDcmLost && (mask & kMaskDcm)) || (code == kCodeSeu && (mask & kMaskSeu))) return;
    held_entry h;
    h.words.push_back(entry);
    if (record) {
        h.words.insert(h.words.end(), record->begin(), record->end());
        h.words.push_back(kCompletionMarker);
    }
    bool torn_waiting = false;
    for (const held_entry &w : held_) torn_waiting = torn_waiting || w.torn;
    if (torn && (!record || marker_due_ || torn_waiting)) {
        b_.error("pipeline " + std::to_string(p_) +
                 " completion ring: a torn post needs a record and no other torn post");
        torn = false;
    }
    h.torn = torn;
    held_words_ += static_cast<uint32_t>(h.words.size());
    held_.push_back(std::move(h));
    flush_held();
    update_line();
}

bool pipeline_model::completions_blocked() const { return held_words_ > b_.desc().fifo_words; }

void pipeline_model::flush_held() {
    if (!b_.powered()) return;
    while (!held_.empty() && cpl_enabled_ && cpl_size_ > 0 && !holding_) {
        const std::vector<uint32_t> &w = held_.front().words;
        const bool torn = held_.front().torn;
        uint32_t n = static_cast<uint32_t>(w.size());
        if (n > cpl_size_) {
            b_.error("pipeline " + std::to_string(p_) + " completion ring: an entry of " + std::to_string(n) +
                     " words cannot fit a ring of " + std::to_string(cpl_size_));
            held_words_ -= n;
            held_.pop_front();
            continue;
        }
        if (cpl_size_ - unacked_ < n) break;  // no credit: wait for acknowledgements
        // Record words and the marker first, the entry word last.
        for (uint32_t k = 1; k <= n; ++k) {
            uint32_t i = k % n;
            uint32_t slot = (producer_ + i) % cpl_size_;
            uint64_t bus = cpl_base_ + uint64_t{slot} * 4;
            if (torn && i == n - 1) {
                marker_due_ = true;
                marker_bus_ = bus;
                marker_slot_ = slot;
                continue;
            }
            auto *at = static_cast<uint32_t *>(hostctl::dma_resolve(bus, 4));
            trace_entry e{trace_entry::post, trace_entry::dma, bus, 4, w[i], p_, window::none, slot, -1};
            b_.note(e);
            if (!at) {
                char what[80];
                snprintf(what, sizeof what, "write of word %u at bus 0x%llx reaches no DMA memory", slot,
                         static_cast<unsigned long long>(bus));
                b_.error("pipeline " + std::to_string(p_) + " completion ring: " + what);
                continue;
            }
            __atomic_store_n(at, w[i], __ATOMIC_RELEASE);
        }
        producer_ = (producer_ + n) % cpl_size_;
        unacked_ += n;
        held_words_ -= n;
        held_.pop_front();
    }
    // Room in the FIFO again lets the command fetcher go on.
    if (!completions_blocked() && pending_ > 0) fetch();
}

void pipeline_model::hold_completions(bool held) {
    holding_ = held;
    flush_held();
    update_line();
}

void pipeline_model::finish_torn_post() {
    if (!b_.powered()) return;
    if (!marker_due_) {
        // The torn entry may still wait in the FIFO: its marker then goes with it.
        for (held_entry &w : held_)
            if (w.torn) {
                w.torn = false;
                return;
            }
        b_.error("pipeline " + std::to_string(p_) + " completion ring: no torn post to finish");
        return;
    }
    marker_due_ = false;
    trace_entry e{trace_entry::post, trace_entry::dma, marker_bus_, 4, kCompletionMarker,
                  p_, window::none, marker_slot_, -1};
    b_.note(e);
    auto *at = static_cast<uint32_t *>(hostctl::dma_resolve(marker_bus_, 4));
    if (!at) {
        b_.error("pipeline " + std::to_string(p_) + " completion ring: the torn post's marker reaches no DMA memory");
        return;
    }
    __atomic_store_n(at, kCompletionMarker, __ATOMIC_RELEASE);
}

void pipeline_model::acknowledge(uint32_t value) {
    uint32_t words = value & ~kQueueAckNoRearm;
    if (words > unacked_) {
        b_.error("pipeline " + std::to_string(p_) + " completion ring: " + std::to_string(words) +
                 " words acknowledged, " + std::to_string(unacked_) + " were unacknowledged");
        words = unacked_;
    }
    unacked_ -= words;
    if (!(value & kQueueAckNoRearm)) {
        line_ = false;
        armed_ = true;
    } else if (unacked_ == 0) {
        line_ = false;
    }
    flush_held();
    update_line();
}

void pipeline_model::update_line() {
    if (!cpl_enabled_) {
        line_ = false;
    } else if (armed_ && unacked_ > 0) {
        line_ = true;
        armed_ = false;
    }
    b_.update_irq();
}

completion_state pipeline_model::completion() const {
    completion_state s;
    s.base = cpl_base_;
    s.size = cpl_size_;
    s.producer = producer_;
    s.unacknowledged = unacked_;
    s.held_words = held_words_;
    s.enabled = cpl_enabled_;
    s.holding = holding_;
    s.marker_due = marker_due_;
    s.armed = armed_;
    s.line = line_;
    s.full = !held_.empty() && cpl_enabled_ && cpl_size_ > 0 && cpl_size_ - unacked_ < held_.front().words.size();
    return s;
}

}  // namespace qtxboard
