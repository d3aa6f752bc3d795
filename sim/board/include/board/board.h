// A model board as a PCI function: its configuration space, the BAR with each pipeline's register
// windows and the indirect window, the register file, each pipeline's controller (DMA pipes,
// command ring, completion ring), the interrupt line, a trace of every access the host makes and
// every ring entry the controller handles, and the list of model errors: what the board found
// wrong in how it was driven.
#pragma once
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/media_wear.h"
#include "board/config_space.h"
#include "board/i2c.h"
#include "board/mgmt.h"
#include "board/nand_array.h"
#include "board/nand_engine.h"
#include "board/pipeline.h"
#include "board/power.h"
#include "board/regmap.h"
#include "board/registers.h"
#include "board/sensors.h"
#include "ctl/hostctl_pci.h"
#include "qtx/pci_ids.h"

namespace qtxboard {

// What a board is built from.
struct board_desc {
    int pipelines = 1;  // 1 or 2
    int bar = 5;        // the BAR that holds the registers: 5 or 0
    uint16_t vendor = QTX_PCI_VENDOR_ID;
    uint16_t device = QTX_PCI_DEVICE_GEN3_SINGLE;
    uint16_t subsystem_vendor = QTX_PCI_VENDOR_ID;
    uint16_t subsystem_device = QTX_PCI_DEVICE_GEN3_SINGLE;
    // Controller registers are decoded only through the indirect window.
    bool indirect_decode = false;

    // The controller. Its generation is what the firmware identity register reads (bits 0-6);
    // 0 takes the generation of the device id. Second-generation pipes stop at once when told;
    // the others must be drained and reset first.
    int generation = 0;
    uint32_t features = 0xC0000000u;  // the feature word; bits 30-31: scrambler modes 1 and 2
    uint32_t firmware_version = 0x00700420u;  // 7.1.32
    // Reads of a pipe control register that still show a drain or a reset running.
    int drain_reads = 1;
    // Completion words the controller holds for want of credit before it stops fetching commands.
    uint32_t fifo_words = 1024;
    // The ECC engine's parameters, as its read-only registers report them.
    struct ecc_engine {
        uint16_t correction_mode = 0;   // 1: the host reports the positions it corrected
        uint16_t polynomial = 0x201B;   // the field's primitive polynomial with its x^m term (m = 13)
        uint16_t codeword_bits = 4200;
        uint16_t data_bits = 4096;
        uint16_t t = 8;                 // correction capability in bits
        uint16_t hw_correction = 4;     // what the engine corrects by itself
    };
    ecc_engine ecc{};
    // ECC chunks a bit-flip report counts, as the driver's geometry has them: its record holds the
    // sequence and then, by this count, the words the driver reads (one per chunk, then padding).
    uint32_t bitflip_chunks = 0;
    uint32_t firmware3_features = 0;  // bit 0: a feature of third-generation firmware
    uint32_t read_allowance = 16384;  // the read pipeline allowance

    // The NAND array of each pipeline, and what its controller reports of it: the data pads
    // register shows the data pads, the feature word's bits 4-11 the pads described (data and
    // parity; -1: the geometry's), in place of those bits of `features`.
    nand_geometry nand{};
    int described_pads = -1;
    int max_banks = 0;             // bits 16-31 of the bank register; 0: the geometry's banks
    int chip_select_boundary = 0;  // bits 0-15; 0: the geometry's banks
    // Modules wired for four banks on a controller of eight: the array has 8 banks (the
    // geometry's count is taken as 8), and while the bank configuration word asks for the
    // four-bank probe a bank answers only on the pads its wiring reaches (even banks: pad mod 5
    // of 0 or 1, odd banks: 2 or 3).
    bool four_bank_wiring = false;
    // A row address bit that selects the chips of the upper banks: rows of banks from
    // `chip_select_from` carry it, rows of the banks below do not (0: no such bit).
    uint32_t chip_select_bit = 0;
    int chip_select_from = 0;
    uint32_t pad_groups = 0xFFFFFFFFu;  // a clear bit disables its pad group
    // What READ ID answers on every chip, unless a chip has its own below.
    std::array<uint8_t, 5> identity{0x2c, 0x68, 0x01, 0xa6, 0x89};
    struct chip_identity {
        int pipeline, bank, pad;
        std::array<uint8_t, 5> id;
    };
    std::vector<chip_identity> identities{};
    // Where NAND contents live between power cycles (one file per pipeline); empty: in memory.
    std::string state_dir{};
    // A state directory whose NAND files the board's arrays are copies on write of: a page the
    // board has not programmed or erased reads as it is there, and those files are never
    // written. Empty: none.
    std::string base_state_dir{};
    // Power and NAND clock inputs; the clock generator locks this long after it is released.
    bool power_good = true;
    bool power_good2 = true;
    bool clock_locks = true;
    uint64_t clock_lock_usec = 100;
    uint32_t nand_clock_hz = 0;        // what the NAND clock register reads (0: the default clock)
    uint32_t controller_clock_hz = 0;
    // The card's temperature as its sensor reports it (whole degrees Celsius), and the media's
    // raw bit errors (board/media_wear.h; off unless a test turns it on).
    int temperature_c = 40;
    media_error_model media_errors{};
    // The board I2C bus and its devices, the manufacturing-record EEPROMs among them.
    i2c_desc i2c{};
    // The management processor behind pipeline 0's byte link (board/mgmt.h); absent by default.
    mgmt_desc mgmt{};
    // The system monitor, the power drawn, the sensor ADCs and the throttle registers
    // (board/sensors.h).
    sensor_desc sensors{};

    // What probe and bring-up read of the controller (docs/hardware.md): the firmware revision
    // register 0xD0 (105900: read 0x120C and add 100000; 0xCAFECAFE: read 0x120C) and the revision
    // word 0x120C; the pipeline count 0x1240 (-1: the pipelines; 0xCAFECAFE reads as none); the
    // tools register 0x1264 (reads non-zero this many times; -1: 0xCAFECAFE, not implemented); a
    // reset left incomplete (0xC88 bit 0 until 0xC84 is pulsed); the system monitor's core and
    // auxiliary supply readings (0x514, 0x518, raw 16-bit); whether the board offers MSI.
    uint32_t revision_register = 0xCAFECAFEu;
    uint32_t firmware_revision = 110000;
    int64_t pipeline_count = -1;
    int tools_busy_reads = 0;
    bool reset_incomplete = false;
    uint16_t core_voltage_raw = 21845;  // 999 mV
    uint16_t aux_voltage_raw = 54613;   // 2499 mV
    bool msi = true;
};

// One access the host made to the board, or one ring entry the controller handled, in order.
struct trace_entry {
    // ring: a command ring entry executed as a register write (offset: the entry's BAR offset).
    // post: a word the controller wrote to the completion ring (offset: its bus address, reg: its
    // index in the ring, pipeline: the ring's).
    enum op_kind : uint8_t { read, write, ring, post } op;
    enum space_kind : uint8_t { config, bar, dma } space;
    uint64_t offset;  // in configuration space, in the BAR, or a bus address
    int width;        // bytes
    uint64_t value;   // read or written
    // For BAR accesses: where they landed. pipeline -1 and window none outside every window.
    int pipeline;
    window win;
    uint32_t reg;          // offset in the window
    int32_t indirect_reg;  // a read of the indirect data register: the register it read; else -1
    uint64_t usec = 0;     // host time of the access
    int32_t ring_index = -1;  // ring entries: the entry's index in its command ring
};

class board : public hostctl::pci_function {
  public:
    explicit board(const board_desc &desc);

    const board_desc &desc() const { return desc_; }
    // The controller generation (the description's, or the device id's).
    int generation() const { return generation_; }

    // The host's accesses.
    uint32_t config_read(uint32_t offset, int width) override;
    void config_write(uint32_t offset, int width, uint32_t value) override;
    uint64_t bar_size(int bar) const override;
    uint64_t bar_read(int bar, uint64_t offset, int width) override;
    void bar_write(int bar, uint64_t offset, int width, uint64_t value) override;

    // Register behaviour and storage (see register_file). Behaviours run under the board's lock,
    // which they may take again (through these calls) but must not wait on another thread under.
    void on_read(int pipeline, window w, uint32_t reg, reg_read_fn fn);
    void on_write(int pipeline, window w, uint32_t reg, reg_write_fn fn);
    uint32_t peek(int pipeline, window w, uint32_t reg) const;
    void poke(int pipeline, window w, uint32_t reg, uint32_t value);

    // The board's own side of its configuration space.
    uint32_t config_peek(uint32_t offset, int width) const;
    void config_poke(uint32_t offset, int width, uint32_t value);

    // The interrupt line. The status register's interrupt bit follows it.
    void set_irq(bool asserted);
    bool irq() const;

    // The accesses since the last clear (the most recent million at most).
    std::vector<trace_entry> trace() const;
    void trace_clear();

    // ---- the controller ----
    // Model errors since the last clear, in order. A test that drives the board right sees none.
    std::vector<std::string> errors() const;
    void errors_clear();
    // Posts a completion entry (code in bits 0-7, value in bits 8-31) as the controller would: now
    // when the ring has room, else once credit comes back. With a record, its words follow the
    // entry and the marker 0x00C0FFEE ends them (an empty record is the marker alone).
    void post(int pipeline, uint32_t entry);
    void post(int pipeline, uint32_t entry, const std::vector<uint32_t> &record);
    // Posts an entry with a record whose marker lags: the record words and the entry word are
    // written as the ring has room, the marker only when finish_torn_post is called (its word is
    // taken from the credit at once). One such post at a time.
    void post_torn(int pipeline, uint32_t entry, const std::vector<uint32_t> &record);
    void finish_torn_post(int pipeline);
    // While held, entries wait in the controller's FIFO and nothing is written to the ring, as when
    // completions stall; released, they are written as the ring has room.
    void hold_completions(int pipeline, bool held);
    completion_state completion(int pipeline) const;
    pipe_phase pipe(int pipeline, pipe_id p) const;
    // While set, the pipe's drain and reset never finish.
    void stall_pipe(int pipeline, pipe_id p, bool stalled);
    // The command ring entry the controller fetches next.
    uint32_t fetch_index(int pipeline) const;
    // Fills parameter memory from a byte offset; and counts PCIe link errors on a counter (0-12).
    void param_write(int pipeline, uint32_t offset, const std::vector<uint8_t> &bytes);
    void pcie_error(int pipeline, int counter, uint32_t count = 1);

    // ---- the NAND side ----
    // The array of a pipeline (its data path calls: erase, program, read of a page of a pad).
    nand_array &nand(int pipeline) const;
    void add_nand_fault(int pipeline, const qtxboard::nand_fault &f);
    void nand_faults_clear(int pipeline);
    uint32_t bank_count(int pipeline, int bank) const;
    // A chip's page register: what a read left and what the next program takes.
    std::vector<uint8_t> page_register(int pipeline, int bank, int plane, int pad) const;
    void page_register_fill(int pipeline, int bank, int plane, int pad, const std::vector<uint8_t> &raw);
    std::vector<uint8_t> equalisation(int pipeline, int bank) const;
    // The temperature the card's sensor reports from now on; and the media's wear as the error
    // model keeps it (a test ages blocks by giving them erase counts).
    void set_temperature(int celsius);
    int temperature() const;
    uint32_t erase_count(int pipeline, int bank, int plane, int block) const;
    void set_erase_count(int pipeline, int bank, int plane, int block, uint32_t count);
    // The best read offset of a block now, and the raw errors a chunk of it shows at an offset.
    int media_optimum(int pipeline, int bank, int plane, int block) const;
    uint32_t media_chunk_errors(int pipeline, int bank, int plane, int block, int offset) const;
    // The data path: its engines and page buffers, and the DMA engines of the data pipes.
    datapath_state datapath(int pipeline) const;
    dma_state dma(int pipeline) const;
    std::array<uint8_t, 4> nand_feature(int pipeline, int bank, int pad, uint8_t address) const;
    // Gives a chip's feature address parameters, as a SET FEATURES would have left them.
    void set_nand_feature(int pipeline, int bank, int pad, uint8_t address, const std::array<uint8_t, 4> &value);
    // What READ ID answers on a chip.
    std::array<uint8_t, 5> identity(int pipeline, int bank, int pad) const;

    // Where an offset of the BAR lands on this board.
    struct decoded {
        int pipeline;
        window win;
        uint32_t reg;
    };
    decoded decode(uint64_t offset) const;

    // ---- the board I2C bus (board/i2c.h) ----
    i2c_bus &i2c() const { return *i2c_; }

    // ---- the management processor (board/mgmt.h) ----
    mgmt_proc &mgmt() const { return *mgmt_; }

    // ---- the sensors and throttle registers (board/sensors.h) ----
    sensor_model &sensors() const { return *sensors_; }

    // ---- the power (board/power.h) ----
    // Counts ring entries and NAND operations from zero again (they count from power-on until
    // the first mark).
    void power_mark();
    // Arms a cut counted from the mark, in place of one armed before; a point already passed
    // cuts at once. Nothing once the power is gone.
    void arm_power_cut(const power_cut &c);
    // Cuts the power now: nothing is under way between two entries.
    void cut_power();
    power_state power() const;
    // Records into `r` every NAND operation from now on, every ring entry and what a cut at each
    // point would leave (board/power.h), counting from a new mark, until the power goes or it is
    // called with nullptr (which leaves the counts). The recording must outlive it.
    void record(nand_recording *r);

  private:
    friend class pipeline_model;
    friend class nand_engine;
    friend class sensor_model;

    void install_i2c();
    // A register access of the host's begins: counted, or the power goes before it when the cut
    // armed in accesses is due.
    void host_access();
    void install_mgmt();
    // A page program of the pipeline ran: the thread that wrote the register waits out the
    // throttled program time once it leaves the board.
    void program_ran(int pipeline);
    uint32_t read_reg(const decoded &d, int32_t *indirect_reg);
    void bar_write_locked(int bar, uint64_t offset, int width, uint64_t value);
    void write_reg(const decoded &d, uint32_t value);
    uint32_t read_word(uint64_t offset, trace_entry &e);
    void note(const trace_entry &e);
    // For the pipelines: a model error; a command ring entry to execute; the line to follow them.
    void error(std::string what);
    void execute_ring_entry(int pipeline, uint32_t index, uint32_t offset, uint32_t value);
    void run_ring_entry(int pipeline, uint32_t index, uint32_t offset, uint32_t value);
    void update_irq();
    pipeline_model &pl(int pipeline) const;
    // For the NAND engines: a program or erase about to reach an array. run: it runs; torn: the
    // cut falls inside it (the engine ends it as the cut says, then calls lose_power); gone: the
    // power is gone and it does nothing.
    enum class op_fate : uint8_t { run, torn, gone };
    op_fate nand_op_begins(int pipeline);
    // The operation that began last has ended (torn or not); and a change it makes to an array,
    // as a program or erase in full makes it.
    void nand_op_ended(power_state::op_kind kind, int pipeline, int bank, int block, int page);
    void nand_changed(nand_change c);
    // What the flush would program if the power went now, in the recording's flushes.
    int record_flush();
    // The cut: every engine stops, the open page buffers of pipelines whose power-cut flush is
    // armed are programmed, and the arrays take nothing more.
    void lose_power(const power_state &under_way);
    bool powered() const { return !dead_; }

    const board_desc desc_;
    const int generation_;
    mutable std::recursive_mutex m_;
    int temperature_c_;
    config_space cfg_;
    register_file regs_;
    bool irq_ = false;
    std::deque<trace_entry> trace_;
    std::vector<std::string> errors_;
    std::unique_ptr<pipeline_model> pipelines_[2];
    std::unique_ptr<nand_engine> nand_[2];
    std::unique_ptr<i2c_bus> i2c_;
    std::unique_ptr<mgmt_proc> mgmt_;
    std::unique_ptr<sensor_model> sensors_;
    // The power.
    bool dead_ = false;
    bool in_entry_ = false;  // a command ring entry is executing
    bool cut_armed_ = false;
    power_cut cut_{};
    power_state power_{};
    nand_recording *recording_ = nullptr;
    std::vector<uint64_t> flush_key_;  // the open page buffers the last recorded flush saw
};

// The time the boards of the process spent in the host's accesses (their register behaviour, the
// command rings they run, their DMA and their media), in nanoseconds of the steady clock from
// the board's lock taken to its release, while counting is on: the model runs in the threads
// that touch its registers, so a benchmark takes this from those threads' CPU to see the
// driver's own. The steady clock, as a thread's CPU clock costs a system call (microseconds
// here) an access: a thread preempted inside the model counts the wait as model time. Off by
// default (it reads the clock twice an access).
void count_model_time(bool on);
uint64_t model_time_ns();

}  // namespace qtxboard
