// One pipeline's NAND side: its array, the bank command engine that the command ring drives, the
// data path between the DMA pipes and the array (packetizer, page buffers, depacketizer, ECC
// engine and scrambler), the direct access path the driver uses at bring-up, and the NAND clock
// generator. Lives inside its board and runs under the board's lock.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/byte_queue.h"
#include "board/media.h"
#include "board/media_wear.h"
#include "board/nand_array.h"
#include "board/power.h"
#include "board/regmap.h"

namespace qtxboard {

class board;

// The data path of a pipeline as a test sees it.
struct datapath_state {
    uint32_t programs_waiting = 0;     // set up and not yet programmed
    uint64_t page_buffer_bytes = 0;    // packetizer output that no program set up has taken yet
    uint32_t packetizer_words = 0;     // queued and not yet done
    uint32_t depacketizer_words = 0;
    uint64_t nand_bytes = 0;           // data read from the array that the depacketizer has not taken
    uint32_t packetizer_completed = 0; // since the controller reset (23 bits)
    uint32_t depacketizer_number = 0;  // the number the next depacketizer word gets (16 bits)
    uint32_t ecc_chunk = 0;            // the number the next ECC chunk read gets (24 bits, from 1)
    uint32_t report_sequence = 0;      // the sequence of the next bit-flip report (24 bits)
};

class nand_engine {
  public:
    nand_engine(board &b, int pipeline);
    nand_engine(const nand_engine &) = delete;
    nand_engine &operator=(const nand_engine &) = delete;

    void install();

    nand_array &array() { return *array_; }
    media_wear &wear() { return wear_; }
    const media_wear &wear() const { return wear_; }
    // The count of commands a bank executed since its reset (24 bits).
    uint32_t bank_count(int bank) const;
    // The page register of a chip: what a read left there and what a program takes. The data path
    // fills and drains it; raw bytes (data, then spare).
    std::vector<uint8_t> &page_register(int bank, int plane, int pad);
    // The equalisation values last loaded on a bank, one per pad.
    std::vector<uint8_t> equalisation(int bank) const;
    // A chip's feature parameters (four bytes) at a feature address; and setting them as a test
    // finds the chip.
    std::array<uint8_t, 4> feature(int bank, int pad, uint8_t address) const;
    void set_feature(int bank, int pad, uint8_t address, const std::array<uint8_t, 4> &value);
    // The controller's reset: every bank's count starts again from 0, and the data path from the
    // beginning, its counters included.
    void reset_counts();
    // What a test's page_register_fill leaves: a chip's page register loaded from outside, that
    // the next program takes as it is.
    void fill_page_register(int bank, int plane, int pad, const std::vector<uint8_t> &raw);

    // ---- the data path (data_path.cpp) ----
    // Moves data through the engines as far as what they hold allows: called whenever one of them
    // gets something (a command word, host data, NAND data).
    void pump();
    datapath_state datapath() const;

    // The board's power is gone: every engine stops and the array takes nothing more. With
    // `flush` (the power-cut flush armed) the open page buffers are first padded with the flush
    // pattern and programmed; the pages so programmed.
    uint32_t power_lost(bool flush);
    // What that flush would program now, changing nothing: appended to `out` (its pages counted
    // in `pages`); and a key of the open page buffers it would program, equal while they stay.
    void flush_preview(std::vector<nand_change> &out, uint32_t &pages);
    bool flush_armed() const;
    void flush_key(std::vector<uint64_t> &key) const;

  private:
    struct chip {
        uint8_t command = 0;
        std::vector<uint8_t> address;
        std::vector<uint8_t> data_in;
        std::vector<uint8_t> out;  // bytes the next read cycles give
        size_t out_at = 0;
        std::map<uint8_t, std::array<uint8_t, 4>> features;
    };
    // A row address split into a chip's plane, block in the plane and page.
    struct row {
        int plane = 0, block = 0, page = 0;
        bool ok = false;
    };
    // A command's completion as its bank reports it: in command order, so that a program waiting
    // for its data holds back the reports of the bank's later commands.
    struct bank_done {
        bool ready = true;
        bool report = false;
        bool restart = false;  // a bank reset: the count starts again
        std::vector<uint8_t> status;
        uint64_t job = 0;      // the program it waits for
    };
    struct bank_state {
        std::deque<uint8_t> cycles;  // the address-cycle FIFO
        uint32_t count = 0;
        std::vector<uint8_t> equalisation;
        row last_read[2];            // per plane slot: what the page registers hold
        int last_plane = 0;          // the plane the last read reached
        std::deque<bank_done> waiting;
    };
    // A chip's page register: the page as the last read gave it (read faults included), the page
    // as it is stored, whether it is a stripe's parity, and whether a test loaded it.
    struct chip_reg {
        std::vector<uint8_t> raw, stored;
        bool parity = false;
        bool filled = false;
    };
    // The three span registers of one plane: span word, usable pad mask, and the parity pad (of a
    // program) or the slot word (of a read).
    struct span_regs {
        uint32_t span, mask, last;
    };
    // A seed word and the data bytes it covers: `unit` bytes per count, the seed advancing by one
    // every `step` bytes.
    struct seed_run {
        uint32_t word;
        uint32_t step;
        uint64_t bytes;
        uint64_t used = 0;
    };
    // A program set up and not yet done: its rows, masks and spans as the set-up found them, the
    // seed words that preceded it, and the page buffer the packetizer fills.
    struct program_job {
        uint64_t id = 0;
        int bank = 0;
        uint32_t word = 0;
        int planes = 1;
        row rows[2];
        uint32_t masks[2] = {0, 0};
        bool skip = false;               // set up wrong: counts, programs nothing
        std::vector<span_regs> spans;    // none: programs what the page registers hold
        std::vector<seed_run> seeds;
        std::vector<uint8_t> data;
        size_t need = 0;                 // data bytes of the page
        chunk_geometry chunk;            // the engine's chunks as the set-up found them
        bool marked = false;
        bool waits = false;              // its bank holds its completion's place
    };
    // A data-path command word being executed: its fields, the packet address latched with it,
    // and how far it has come.
    struct xfer {
        uint32_t word = 0, mode = 0, blocks = 0, words = 0;
        uint64_t addr = 0;  // packet address bits 0-55
        uint32_t high = 0;  // the address register's high word as written (type in bits 0-7)
        uint32_t number = 0;
        uint32_t block = 0, at = 0;  // the block, and bytes of it done (its header included)
        uint8_t header[8] = {};
        uint8_t fill[8] = {};  // a zeros word's fill pattern, latched with the word
        bool mismatched = false;
    };
    // Where a chunk read from the array starts.
    struct chunk_origin {
        int bank = 0, plane = 0, block = 0, page = 0;
        uint32_t offset = 0;  // raw bytes into the plane row
        bool first = false;   // the first chunk of its erase block: stored raw
    };
    struct plane_read {
        row r;
        uint32_t mask;
        uint32_t column;
    };

    std::string me() const;
    // The status bytes of a command: per plane, one per pad, each plane padded to whole words.
    static size_t plane_stride(int pads);
    static uint8_t status_of(nand_result r);
    // bank_engine.cpp
    void install_bank_engine();
    void address_cycle(int bank, uint32_t value);
    void bank_command(uint32_t word);
    void program_marker(uint32_t value);
    // The row of a bank's three address cycles, its chip-select bit checked and taken off.
    row decode_row(int bank, const uint8_t *cycles) const;
    bool take(int bank, size_t n, uint8_t *out, const char *what);
    // Executes one operation on the pads of a mask; fills status bytes.
    void erase(int bank, const row &r, uint32_t mask, int plane_slot, std::vector<uint8_t> &status);
    void program(int bank, const row &r, uint32_t mask, int plane_slot, std::vector<uint8_t> &status);
    void read(int bank, const row &r, uint32_t mask, int plane_slot, std::vector<uint8_t> &status);
    // A program or erase about to reach the array: false once the power is gone. When the cut
    // falls inside it, tear_ says whether it ends torn (else the power-cut flush's hold-up
    // completes it) and op_ends then cuts the power.
    bool op_begins();
    void op_ends(power_state::op_kind kind, int bank, int block, int page);
    // The page a program under a tear leaves of `raw` (a chip's raw page) in `out`; false when
    // nothing of it is programmed.
    bool torn_page(const uint8_t *raw, std::vector<uint8_t> &out) const;
    // The open page buffers as the flush programs them: padded, the packetizer's block under way
    // taken off their end.
    std::deque<program_job> flush_jobs() const;
    // A command done: reported now, or once the program its bank waits for is done.
    void complete(int bank, bool report, const std::vector<uint8_t> &status, bool restart = false);
    void finish(int bank, const bank_done &d);
    void drain_bank(int bank);
    chip_reg &chip_register(int bank, int plane, int pad);
    // data_path.cpp: programs.
    void install_data_path();
    void program_setup(uint32_t word);
    seed_run seed_of(uint32_t word, bool program) const;
    bool job_ready(const program_job &j) const;
    void commit(uint64_t id);
    void program_page(program_job &j, std::vector<uint8_t> &status);
    void program_plane(int bank, const row &r, uint32_t mask, uint32_t parity, const uint8_t *raw, uint32_t bytes,
                       int slot, std::vector<uint8_t> &status);
    // Packetizer output into the page buffers, in set-up order.
    void feed(const uint8_t *data, size_t bytes);
    // data_path.cpp: the engines.
    bool xfer_word(uint32_t word, bool packetizer, xfer *out);
    bool run_packetizer();
    bool run_depacketizer();
    // data_path.cpp: reads. The spans a bank read takes, one per plane it reads.
    void transfer(int bank, uint32_t word, const std::vector<plane_read> &planes, bool ok);
    void read_span(int bank, const plane_read &pr, const span_regs &sp, int substitute);
    void take_raw(const chunk_origin &at, const uint8_t *got, const uint8_t *stored, size_t bytes, bool counted);
    void chunk_done(bool counted);
    std::optional<uint16_t> next_read_seed();
    // The key of the chunk that starts `offset` data bytes into a program's seed words; none for
    // a chunk stored raw.
    static std::optional<uint16_t> seed_at(const std::vector<seed_run> &runs, uint64_t offset);
    void header_check(xfer &x);
    void post_report();
    // The chunks of the read stream from the first one whose corrected positions the host still
    // owes (correction mode 1): they reach the depacketizer in order once it has reported them.
    struct held_chunk {
        std::vector<uint8_t> raw;       // the chunk as read, check bytes included
        uint32_t data = 0;              // its data bytes
        std::optional<uint16_t> key;    // the scrambler key of its data
        bool waiting = false;           // the host's positions are still to come
    };
    void deliver(const uint8_t *raw, uint32_t data, const std::optional<uint16_t> &key);
    void correction_position(uint32_t v);
    // direct_nand.cpp
    void install_direct();
    void strobe(uint32_t word);
    bool chip_command(int bank, int pad, uint8_t c);  // false: a command the chips do not take
    void chip_address(int bank, int pad, uint8_t a);
    bool chip_write(int bank, int pad, uint8_t d);
    uint8_t chip_read(int bank, int pad);
    uint8_t chip_status(int bank, int pad) const;
    // Whether a chip is on the bus of its bank: not absent, and reached by the wiring the bank
    // configuration word probes for.
    bool chip_answers(int bank, int pad) const;
    // Whether the pad group enable mask (0x1038) lets programs and erases reach the pad: one bit
    // for each group of four pads.
    bool pad_enabled(int pad) const;
    void install_clock();
    // The raw errors the error model gives a chunk being read (board/media_wear.h), flipped into
    // what the read got.
    void media_errors(std::vector<uint8_t> &got, const std::vector<uint8_t> &stored);
    void drp_command(uint32_t word);
    uint32_t drp_status();

    board &b_;
    const int p_;
    const nand_geometry g_;
    std::unique_ptr<nand_array> array_;
    media_wear wear_;
    std::vector<bank_state> banks_;
    std::vector<chip> chips_;                    // bank x pads + pad
    std::vector<chip_reg> pagereg_;              // (bank x planes + plane) x pads + pad
    // The data path.
    chunk_geometry chunk_{};
    // The chunks the data path uses now: the engine's, or in raw mode none (no check bytes).
    chunk_geometry active_chunk() const;
    std::unique_ptr<bch_code> bch_;
    std::deque<span_regs> program_spans_, read_spans_;
    std::vector<seed_run> program_seeds_;
    std::deque<seed_run> read_seeds_;
    bool read_seeds_used_ = false;  // a read took from them since the last seed word
    std::deque<program_job> jobs_;
    uint64_t job_ids_ = 0;
    byte_queue unassigned_;         // packetizer output ahead of the program set-up it is for
    std::deque<xfer> packetizer_, depacketizer_;
    byte_queue nand_stream_;        // data bytes of the reads, for the depacketizer
    std::vector<uint8_t> chunk_got_, chunk_stored_;  // the raw chunk being read
    chunk_origin chunk_at_{};
    std::vector<uint32_t> report_pairs_;
    std::deque<held_chunk> held_;
    uint32_t packetizer_done_ = 0, depacketizer_number_ = 0, ecc_chunk_ = 1, report_seq_ = 0;
    bool pumping_ = false, pump_again_ = false;
    uint64_t epoch_ = 0;  // counts controller resets and the power cut: work begun before one is dropped
    bool cut_inside_ = false;  // the power goes once the operation under way is done
    bool tear_ = false;        // the operation under way is torn
    // While set, programs go here instead of the array, and change nothing else (a preview).
    std::vector<nand_change> *capture_ = nullptr;
    // Direct access.
    bool direct_ = false;
    uint32_t last_strobe_ = 0;
    // Clock generator.
    std::array<uint16_t, kDrpAddresses> drp_{};
    uint32_t drp_data_ = 0;
    bool drp_ready_ = false;
    bool drp_start_ = false;     // the start bit of the last command word
    bool drp_held_ = false;      // the port is enabled: the generator is out of lock
    bool drp_released_ = false;  // released after programming: locks once the settle time passed
    uint64_t released_usec_ = 0;
};

}  // namespace qtxboard
