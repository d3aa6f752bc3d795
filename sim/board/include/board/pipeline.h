// One pipeline's controller as the model runs it: the DMA pipes with their drain and reset
// handshake, the command ring fetcher, the completion ring producer with its credit and interrupt
// arming, and the NAND controller block's registers. It lives inside its board and runs under the
// board's lock: every entry point is a register behaviour or a board call that holds it.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "board/byte_queue.h"
#include "board/regmap.h"

namespace qtxboard {

class board;

// The three DMA pipes of a pipeline, each with a control register of its own.
enum class pipe_id : uint8_t {
    write_data,     // write DMA block 0x004: host memory to the board
    command_fetch,  // write DMA block 0x104: the command ring
    read_data,      // read DMA block 0x004: the board to host memory
};
const char *pipe_name(pipe_id p);

// Where a pipe is in its life. A pipe moves data only while running.
enum class pipe_phase : uint8_t {
    off,        // never started since power-on
    running,
    draining,   // asked to drain; its busy bits read set
    drained,
    resetting,  // reset asked; bit 23 reads set
    reset,      // reset done or stopped: no DMA until it runs again
};
const char *pipe_phase_name(pipe_phase p);

// The completion ring producer as a test sees it.
struct completion_state {
    uint64_t base = 0;            // bus address of the ring
    uint32_t size = 0;            // in words
    uint32_t producer = 0;        // next word the controller writes
    uint32_t unacknowledged = 0;  // words written and not yet given back
    uint32_t held_words = 0;      // words of entries waiting in the controller's FIFO
    bool enabled = false;
    bool holding = false;         // completions are held back (board::hold_completions)
    bool marker_due = false;      // a torn post's marker is not written yet
    bool armed = false;
    bool line = false;            // this pipeline's part of the board's interrupt line
    bool full = false;            // the FIFO waits for credit
};

// The DMA engines of the two data pipes as a test sees them.
struct dma_state {
    uint32_t write_descriptors = 0;  // queued and not yet used up
    uint32_t read_descriptors = 0;
    uint64_t read_bytes_waiting = 0;  // data for the read pipe that no descriptor has taken yet
    uint32_t read_completed = 0;      // read descriptors completed since the controller reset (24 bits)
};

class pipeline_model {
  public:
    pipeline_model(board &b, int index);
    pipeline_model(const pipeline_model &) = delete;
    pipeline_model &operator=(const pipeline_model &) = delete;

    // Installs the behaviour of the pipeline's registers and sets their power-on values.
    void install();

    // ---- test API (the board's lock held) ----
    // Posts an entry; with a record its words follow the entry and the marker ends them.
    void post(uint32_t entry, const std::vector<uint32_t> *record, bool torn = false);
    void finish_torn_post();
    void hold_completions(bool held);
    completion_state completion() const;
    pipe_phase phase(pipe_id p) const { return pipes_[idx(p)].phase; }
    void stall_pipe(pipe_id p, bool stalled) { pipes_[idx(p)].stalled = stalled; }
    uint32_t fetch_index() const { return fetch_; }
    void param_write(uint32_t offset, const std::vector<uint8_t> &bytes);
    void pcie_error(int counter, uint32_t count);
    // The power is gone: nothing waiting is written any more and the line is low.
    void power_lost();

    // ---- the DMA engines of the data pipes (dma_pipe.cpp) ----
    // Host bytes from the write pipe's descriptors, in order: the bytes taken, fewer when the
    // descriptors queued so far end.
    size_t write_pipe_take(uint8_t *out, size_t bytes);
    // Data for the read pipe: written to host memory as its descriptors take it, in order.
    void read_pipe_put(const uint8_t *data, size_t bytes);
    dma_state dma() const;

    // Whether completions of this pipeline wait for the host (status register 0x504).
    bool has_work() const { return cpl_enabled_ && unacked_ > 0; }
    bool line() const { return line_; }

  private:
    static int idx(pipe_id p) { return static_cast<int>(p); }
    struct pipe {
        pipe_phase phase = pipe_phase::off;
        int busy_reads = 0;  // reads left that show the drain or reset still running
        bool stalled = false;
        bool ever_reset = false;
    };
    // One completion entry waiting to be written: its words in ring order.
    struct held_entry {
        std::vector<uint32_t> words;  // entry, record words, marker
        bool torn = false;            // the marker is written later
    };

    // dma_pipe.cpp
    void install_pipe(pipe_id p, window w, uint32_t reg);
    void pipe_write(pipe_id p, uint32_t value, uint32_t &stored);
    uint32_t pipe_read(pipe_id p, uint32_t stored);
    // What else a pipe's reset (or a second-generation stop) resets.
    void pipe_was_reset(pipe_id p);
    // A DMA the pipe is about to make: false (and a model error) unless the pipe runs.
    bool pipe_may_dma(pipe_id p, const char *what);
    // A DMA descriptor: its three registers, the address's high word the trigger.
    struct descriptor {
        uint64_t bus;
        uint32_t length;
        bool irq;
        uint32_t done = 0;  // bytes moved
    };
    void install_descriptors(pipe_id p, window w);
    void descriptor_written(pipe_id p, window w);
    void read_pipe_drain();

    // write_dma.cpp: the command ring fetcher.
    void install_write_dma();
    void ring_programmed();
    void doorbell(uint32_t bytes);
    void fetch();

    // queue.cpp: the completion ring producer and the interrupt line.
    void install_queue();
    void completion_programmed();
    void acknowledge(uint32_t value);
    void flush_held();
    void update_line();
    bool completions_blocked() const;

    // nand_ctl.cpp: the NAND controller block.
    void install_controller();
    void install_identity();
    uint32_t fifo_status() const;
    uint32_t param_read();

    board &b_;
    const int p_;

    std::array<pipe, 3> pipes_{};
    std::deque<descriptor> write_desc_, read_desc_;
    byte_queue read_out_;          // data the read pipe's descriptors have not taken yet
    uint32_t read_completed_ = 0;  // read descriptors completed since the controller reset

    // Command ring.
    uint64_t cmd_base_ = 0;
    uint32_t cmd_entries_ = 0;
    uint32_t fetch_ = 0;    // next entry the controller fetches
    uint32_t pending_ = 0;  // entries rung and not yet fetched
    bool fetching_ = false;

    // Completion ring.
    uint64_t cpl_base_ = 0;
    uint32_t cpl_size_ = 0;  // words
    uint32_t producer_ = 0;
    uint32_t unacked_ = 0;
    bool cpl_enabled_ = false;
    bool armed_ = false;
    bool line_ = false;
    std::deque<held_entry> held_;
    uint32_t held_words_ = 0;
    bool holding_ = false;        // entries stay in the FIFO
    bool marker_due_ = false;     // a torn post's marker waits for finish_torn_post
    uint64_t marker_bus_ = 0;
    uint32_t marker_slot_ = 0;

    // Parameter memory and its access in progress.
    std::vector<uint8_t> param_;
    int param_strobes_ = 0;
    int tools_busy_reads_ = 0;

    // The indirect window: when its index was last written (host microseconds).
    uint64_t index_written_usec_ = 0;
    friend class board;
};

}  // namespace qtxboard
