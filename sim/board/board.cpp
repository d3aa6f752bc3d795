/*
 * Answers configuration and BAR accesses to a simulated PCIe board of one or two pipelines. A BAR
 * offset is decoded to a pipeline, window and register, and the register file then serves it,
 * running a behaviour where a model has hooked one. Behaviours may call back into the board on the
 * same thread, so the mutex is recursive; helpers such as note, error and lose_power take no lock
 * themselves. A power cut is armed against a count of ring entries, NAND operations or host
 * accesses; once it falls, BAR writes are dropped and register reads give 0.
 */
#include "board/board.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "host/time.h"

namespace qtxboard {

namespace {

// A full trace drops its oldest entry for each new one, so the latest accesses are kept.
constexpr size_t kTraceLimit = 1000000;
// Unlike the trace, a full error list keeps its first messages and drops later ones, since the
// first error often explains the rest.
constexpr size_t kErrorLimit = 1000;
// The indirect window needs this long between the index write and the data read.
constexpr uint64_t kIndirectSettleUsec = 50;

std::atomic<bool> g_count_time{false};
// One sum for the whole process, shared by the boards and threads in it.
std::atomic<uint64_t> g_model_ns{0};
thread_local int t_access_depth = 0;
// Host microseconds of throttled page programs the thread's register writes started.
thread_local uint64_t t_program_delay_usec = 0;

// Counts the outermost access of a thread (a behaviour may access the board again).
class model_timer {
  public:
    model_timer() : on_(g_count_time.load(std::memory_order_relaxed) && t_access_depth++ == 0) {
        if (on_) t0_ = std::chrono::steady_clock::now();
    }
    ~model_timer() {
        if (!on_) return;
        t_access_depth--;
        const auto d = std::chrono::steady_clock::now() - t0_;
        // Relaxed order is enough: the sum guards no other data.
        g_model_ns.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
                             std::memory_order_relaxed);
    }
    // A copy would add the same interval to the sum a second time.
    model_timer(const model_timer &) = delete;
    model_timer &operator=(const model_timer &) = delete;

  private:
    bool on_;
    std::chrono::steady_clock::time_point t0_{};
};

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. Width 2 gives
// (1 << 16) - 1 = 0xFFFF.
uint64_t width_mask(int width) { return width == 8 ? ~0ull : ((1ull << (8 * width)) - 1); }

// The description as the board is built: modules wired for four banks sit on eight.
board_desc as_built(board_desc d) {
    // The description came by value, so the caller's copy keeps its own bank count.
    if (d.four_bank_wiring) d.nand.banks = 8;
    return d;
}

}  // namespace

// A generation of 0 means "take it from the device ID", bits 4-7: device 0x1234 gives generation
// 3. The checks below run before any model is built, so a bad description throws with nothing
// installed.
board::board(const board_desc &desc)
    : desc_(as_built(desc)), generation_(desc.generation ? desc.generation : (desc.device >> 4) & 0xF),
      temperature_c_(desc.temperature_c) {
    if (desc.pipelines != 1 && desc.pipelines != 2) throw std::invalid_argument("a board has 1 or 2 pipelines");
    if (desc.bar != 0 && desc.bar != 5) throw std::invalid_argument("a board's registers are in BAR 5 or BAR 0");
    if (desc.drain_reads < 0) throw std::invalid_argument("drain_reads is a count of reads");
    if (desc.described_pads < -1 || desc.described_pads > 0xFF)
        throw std::invalid_argument("described_pads fills the feature word's bits 4-11");
    // A row address is three cycles: the chip-select bit is one of its 24 bits.
    if (desc.chip_select_bit >= (1u << 24) || (desc.chip_select_bit & (desc.chip_select_bit - 1)))
        throw std::invalid_argument("chip_select_bit is one bit of a 24-bit row address");
    // 16 is accepted although bank numbers in a program word have four bits and end at 15: it lies
    // past the last of them.
    if (desc.chip_select_from < 0 || desc.chip_select_from > 16)
        throw std::invalid_argument("chip_select_from is a bank");

    cfg_.define(kCfgVendor, 4, uint32_t{desc.vendor} | (uint32_t{desc.device} << 16));
    // The fourth argument is the mask of bits the host can change; the other command bits keep
    // reading 0.
    cfg_.define(kCfgCommand, 2, 0, 0x0547);  // I/O, memory, master, parity, SERR, interrupt disable
    // No status bit is writable; the error bits are cleared by writing 1 to them, so a host that
    // writes back what it read clears what it saw.
    cfg_.define(kCfgStatus, 2, 0, 0, kStatusErrors);
    cfg_.define(kCfgRevision, 4, 0x01800001);  // mass storage controller, other; revision 1
    cfg_.define(kCfgHeaderType, 1, 0x00);
    // A 32-bit memory BAR: the bits below its size read 0, so sizing by writing all ones works.
    cfg_.define(kCfgBar0 + 4 * desc.bar, 4, 0, static_cast<uint32_t>(~(kBarSize - 1)) & 0xFFFFFFF0u);
    cfg_.define(kCfgSubsystem, 4, uint32_t{desc.subsystem_vendor} | (uint32_t{desc.subsystem_device} << 16));
    cfg_.define(kCfgIntLine, 1, 0, 0xFF);
    cfg_.define(kCfgIntPin, 1, 0x01);  // INTA

    // MSI, one vector, 64-bit addresses; a board without it offers legacy interrupts only.
    if (desc.msi) {
        // add_capability zeroes the whole range before it sets the ID and the link, so the
        // registers below have to be defined after it.
        cfg_.add_capability(kCapMsi, kBoardMsiCap, 0x10);
        // Bit 7 tells the host that addresses have 64 bits. It may change only the enable bit (0)
        // and the vector count it grants (bits 4-6).
        cfg_.define(kBoardMsiCap + 2, 2, 0x0080, 0x0071);
        // The address is a dword's, so its two low bits stay 0.
        cfg_.define(kBoardMsiCap + 4, 4, 0, 0xFFFFFFFC);
        cfg_.define(kBoardMsiCap + 8, 4, 0, 0xFFFFFFFF);
        cfg_.define(kBoardMsiCap + 12, 2, 0, 0xFFFF);
    }
    // Linked behind MSI when that is present, otherwise the first capability of the list.
    cfg_.add_pcie_capability(kBoardPcieCap, kPcieEndpoint);

    // The install functions call on_read and on_write, which take the same mutex again.
    std::lock_guard<std::recursive_mutex> g(m_);
    // The models receive a board still under construction. A pipeline's model is in place before
    // its NAND engine is built, because pl() throws for a pipeline that does not exist yet.
    for (int p = 0; p < desc.pipelines; ++p) {
        pipelines_[p] = std::make_unique<pipeline_model>(*this, p);
        pipelines_[p]->install();
        nand_[p] = std::make_unique<nand_engine>(*this, p);
        nand_[p]->install();
    }
    install_i2c();
    install_mgmt();
    sensors_ = std::make_unique<sensor_model>(*this, desc_.sensors);
    sensors_->install();
}

void board::install_mgmt() {
    mgmt_ = std::make_unique<mgmt_proc>(desc_.mgmt);
    // The feature bit is worked out at each read and the stored word is left as it is. This hook
    // goes in even without a management processor, so the bit then reads 0 whatever was stored.
    for (int p = 0; p < desc_.pipelines; ++p)
        on_read(p, window::controller, kCtlFeatures,
                [this](uint32_t &stored) { return mgmt_->present() ? stored | kFeatureMgmt : stored & ~kFeatureMgmt; });
    // The byte link and reset control exist on pipeline 0 alone, and get behaviours only when
    // there is a processor behind them.
    if (!desc_.mgmt.present) return;
    on_read(0, window::controller, kCtlLinkStatus, [this](uint32_t &) { return mgmt_->read_status(); });
    on_read(0, window::controller, kCtlLinkData, [this](uint32_t &) { return uint32_t{mgmt_->read_data()}; });
    // The link carries one byte at a time: bits 8-31 of the write are dropped.
    on_write(0, window::controller, kCtlLinkData, [this](uint32_t v, uint32_t &) { mgmt_->write_data(static_cast<uint8_t>(v)); });
    on_write(0, window::controller, kCtlResetControl, [this](uint32_t v, uint32_t &stored) {
        // A write behaviour has to update the stored word itself; it is done first so that the
        // register already holds the new value when the processor reacts.
        stored = v;
        mgmt_->control_write(v);
    });
}

void board::install_i2c() {
    // One bus object serves the whole board. The pipeline number passed with an access tells it
    // whose register was used.
    i2c_ = std::make_unique<i2c_bus>(desc_.i2c, desc_.pipelines, desc_.state_dir, desc_.temperature_c);
    for (int p = 0; p < desc_.pipelines; ++p) {
        on_read(p, window::controller, kCtlI2c, [this, p](uint32_t &stored) { return i2c_->read_i2c(p, stored); });
        on_write(p, window::controller, kCtlI2c,
                 [this, p](uint32_t v, uint32_t &stored) { i2c_->write_i2c(p, v, stored); });
        // Write protection belongs to the board, so both pipelines' registers lead to the same
        // state and no pipeline number is passed.
        on_read(p, window::controller, kCtlEepromProtect, [this](uint32_t &) { return i2c_->read_protect(); });
        on_write(p, window::controller, kCtlEepromProtect, [this](uint32_t v, uint32_t &) { i2c_->write_protect(v); });
    }
}

uint32_t board::config_read(uint32_t offset, int width) {
    std::lock_guard<std::recursive_mutex> g(m_);
    uint32_t v = cfg_.read(offset, width);
    // Configuration accesses belong to no pipeline or window, hence the -1 and none; the last -1
    // says that no indirect register was involved.
    note({trace_entry::read, trace_entry::config, offset, width, v, -1, window::none, 0, -1});
    return v;
}

void board::config_write(uint32_t offset, int width, uint32_t value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    cfg_.write(offset, width, value);
    // The trace holds the value as the host sent it, not what the writable mask let through: a BAR
    // sizing write shows as 0xFFFFFFFF.
    note({trace_entry::write, trace_entry::config, offset, width, value, -1, window::none, 0, -1});
}

// Size 0 marks a BAR the board does not implement.
uint64_t board::bar_size(int bar) const { return bar == desc_.bar ? kBarSize : 0; }

// Finds the window by a linear search over the built pipelines, so the windows of a second
// pipeline decode to none on a board with one. The position in kWindows has to match the value of
// the window enumeration, as it is cast to it.
board::decoded board::decode(uint64_t offset) const {
    for (int p = 0; p < desc_.pipelines; ++p)
        for (int w = 0; w < 4; ++w) {
            const window_layout &l = kWindows[p][w];
            // The end is computed in 64 bits, so a window reaching the top of the 32-bit range
            // does not wrap to a small number.
            if (offset >= l.base && offset < uint64_t{l.base} + l.size)
                return {p, static_cast<window>(w), static_cast<uint32_t>(offset - l.base)};
        }
    return {-1, window::none, 0};
}

// Serves one aligned 32-bit read. A read of the indirect data register is redirected to the
// controller register whose offset the index register holds, and that offset is passed back for
// the trace.
uint32_t board::read_reg(const decoded &d, int32_t *indirect_reg) {
    if (d.win == window::none) return 0;  // nothing answers there
    reg_addr r{d.pipeline, d.win, d.reg};
    if (d.win == window::controller) {
        if (d.reg == kIndirectData) {
            // The index is cut to the window's size, which has to be a power of two for this mask,
            // and rounded down to a register: low bits 0x2F become 0x2C.
            uint32_t target = regs_.peek({d.pipeline, window::controller, kIndirectIndex}) &
                              (kWindows[0][3].size - 1) & ~3u;
            *indirect_reg = static_cast<int32_t>(target);
            // Reading too early is recorded as an error but still answered, so the test can go on
            // and report the driver's timing afterwards.
            uint64_t since = host_usec() - pl(d.pipeline).index_written_usec_;
            if (since < kIndirectSettleUsec)
                error("pipeline " + std::to_string(d.pipeline) + ": indirect data read " + std::to_string(since) +
                      " us after its index was written (needs " + std::to_string(kIndirectSettleUsec) + ")");
            // The index and data registers are answered here when the index points at one of them;
            // reading the data register through itself gives 0.
            if (target == kIndirectIndex) return regs_.peek({d.pipeline, window::controller, kIndirectIndex});
            if (target == kIndirectData) return 0;
            // This goes straight to the register file, past the kNotDecoded test below, which is
            // how the other controller registers stay readable on a board with indirect decoding.
            return regs_.read({d.pipeline, window::controller, target});
        }
        // The I2C register and the byte link's status are read directly on every board.
        if (d.reg != kIndirectIndex && d.reg != kCtlI2c && d.reg != kCtlLinkStatus && desc_.indirect_decode)
            return kNotDecoded;
    }
    return regs_.read(r);
}

// Writes have no indirect path: they reach their register directly, also on a board whose
// controller reads are decoded indirectly.
void board::write_reg(const decoded &d, uint32_t value) {
    if (d.win == window::none) return;
    regs_.write({d.pipeline, d.win, d.reg}, value);
}

// An access reads the switch as it starts, so a change does not affect one already running.
void count_model_time(bool on) { g_count_time.store(on, std::memory_order_relaxed); }
uint64_t model_time_ns() { return g_model_ns.load(std::memory_order_relaxed); }

uint64_t board::bar_read(int bar, uint64_t offset, int width) {
    std::lock_guard<std::recursive_mutex> g(m_);
    model_timer timed;
    // A BAR that is not the board's reads as all ones, as an unclaimed PCI read does. It is
    // neither traced nor counted as a host access.
    if (bar != desc_.bar) return width_mask(width);
    // Comes before the test of dead_, because this access may be the one at which the power goes;
    // it then already reads 0.
    host_access();
    decoded at = decode(offset);
    trace_entry e{trace_entry::read, trace_entry::bar, offset, width, 0, at.pipeline, at.win, at.reg, -1};
    uint64_t v;
    if (dead_) {
        // Without power nothing answers: the read behaviours would show progress.
        v = 0;
    } else if (width == 8) {
        // A 64-bit read is two register reads, low half first, so both registers' read behaviours
        // run, in that order.
        uint64_t lo = read_reg(decode(offset), &e.indirect_reg);
        uint64_t hi = read_reg(decode(offset + 4), &e.indirect_reg);
        v = lo | (hi << 32);
    } else {
        // A narrow read runs the behaviour of the whole register and then picks its bytes. Two
        // bytes at 0x106 read the word at 0x104, shift it right by 16 and mask it with 0xFFFF.
        uint64_t word_at = offset & ~3ull;
        decoded d = decode(word_at);
        v = (read_reg(d, &e.indirect_reg) >> (8 * (offset - word_at))) & width_mask(width);
    }
    e.value = v;
    // Noted after the read because the value is known only now, so entries its behaviours add come
    // before it in the trace. Writes are noted first.
    note(e);
    return v;
}

// Called when a program has run. The delay is kept per thread, so that the wait falls to the
// thread whose register write started the program.
void board::program_ran(int pipeline) { t_program_delay_usec += sensors_->program_delay_usec(pipeline); }

void board::bar_write(int bar, uint64_t offset, int width, uint64_t value) {
    // The locked part is a function of its own so that its guard has released the mutex before the
    // wait below.
    bar_write_locked(bar, offset, width, value);
    // The throttled program time passes outside the board's lock: the writer waits, the board
    // goes on answering.
    if (const uint64_t wait = t_program_delay_usec) {
        // Cleared before waiting, or this thread's next write would wait for the same programs
        // again.
        t_program_delay_usec = 0;
        host_udelay(wait);
    }
}

void board::bar_write_locked(int bar, uint64_t offset, int width, uint64_t value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    model_timer timed;
    if (bar != desc_.bar) return;
    host_access();
    decoded at = decode(offset);
    note({trace_entry::write, trace_entry::bar, offset, width, value, at.pipeline, at.win, at.reg, -1});
    // A write to a board without power is still traced, but changes nothing.
    if (dead_) return;
    if (width == 8) {
        // The low register is written first, and its behaviour has run before the high one is
        // written.
        write_reg(decode(offset), static_cast<uint32_t>(value));
        write_reg(decode(offset + 4), static_cast<uint32_t>(value >> 32));
        return;
    }
    uint64_t word_at = offset & ~3ull;
    decoded d = decode(word_at);
    uint32_t word = static_cast<uint32_t>(value);
    if (width < 4) {
        // A narrow write changes only its own bytes of the register.
        int shift = static_cast<int>(8 * (offset - word_at));
        uint32_t mask = static_cast<uint32_t>(width_mask(width)) << shift;
        // The old value comes from peek, since a narrow write must not set off the register's read
        // behaviour.
        uint32_t old = d.win == window::none ? 0 : regs_.peek({d.pipeline, d.win, d.reg});
        // Writing byte 0xAA at offset 1 of a register holding 0x11223344 gives shift 8 and mask
        // 0xFF00, so the register's behaviour receives 0x1122AA44.
        word = (old & ~mask) | ((static_cast<uint32_t>(value) << shift) & mask);
    }
    write_reg(d, word);
}

void board::on_read(int pipeline, window w, uint32_t reg, reg_read_fn fn) {
    std::lock_guard<std::recursive_mutex> g(m_);
    regs_.on_read({pipeline, w, reg}, std::move(fn));
}

void board::on_write(int pipeline, window w, uint32_t reg, reg_write_fn fn) {
    std::lock_guard<std::recursive_mutex> g(m_);
    regs_.on_write({pipeline, w, reg}, std::move(fn));
}

// Looks at a register from the test's side: no trace entry, no host access counted, and it works
// after a power loss too.
uint32_t board::peek(int pipeline, window w, uint32_t reg) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return regs_.peek({pipeline, w, reg});
}

void board::poke(int pipeline, window w, uint32_t reg, uint32_t value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    regs_.poke({pipeline, w, reg}, value);
}

uint32_t board::config_peek(uint32_t offset, int width) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return cfg_.read(offset, width);
}

// Sets the bytes whatever their writable and clear-on-one masks say, so it can set status bits
// that a host's config_write cannot.
void board::config_poke(uint32_t offset, int width, uint32_t value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    cfg_.poke(offset, width, value);
}

// Keeps three views of the interrupt in step: the flag irq() returns, the interrupt bit of the
// status register and the line itself.
void board::set_irq(bool asserted) {
    std::lock_guard<std::recursive_mutex> g(m_);
    irq_ = asserted;
    uint32_t status = cfg_.read(kCfgStatus, 2);
    // Done with poke, as the bit is read-only to a configuration write.
    cfg_.poke(kCfgStatus, 2, asserted ? (status | kStatusInterrupt) : (status & ~uint32_t{kStatusInterrupt}));
    set_irq_line(asserted);
}

bool board::irq() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return irq_;
}

std::vector<trace_entry> board::trace() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return {trace_.begin(), trace_.end()};
}

void board::trace_clear() {
    std::lock_guard<std::recursive_mutex> g(m_);
    trace_.clear();
}

void board::note(const trace_entry &e) {
    if (trace_.size() >= kTraceLimit) trace_.pop_front();
    trace_.push_back(e);
    // The time is stamped here, so callers leave it unset.
    trace_.back().usec = host_usec();
}

// ---- the controller ----

pipeline_model &board::pl(int pipeline) const {
    // The null test matters during construction, when the count is already known but the pipelines
    // are still being built.
    if (pipeline < 0 || pipeline >= desc_.pipelines || !pipelines_[pipeline])
        throw std::out_of_range("the board has no pipeline " + std::to_string(pipeline));
    return *pipelines_[pipeline];
}

void board::error(std::string what) {
    if (errors_.size() < kErrorLimit) errors_.push_back(std::move(what));
}

std::vector<std::string> board::errors() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return errors_;
}

void board::errors_clear() {
    std::lock_guard<std::recursive_mutex> g(m_);
    errors_.clear();
}

// Runs one register write from a command ring and then settles what hangs on its count. The entry
// is counted before it runs, so NAND operations it starts see a count that includes it.
void board::execute_ring_entry(int pipeline, uint32_t index, uint32_t offset, uint32_t value) {
    if (dead_) return;
    power_.ring_entries++;
    const uint64_t ops = power_.nand_ops;
    in_entry_ = true;
    run_ring_entry(pipeline, index, offset, value);
    in_entry_ = false;
    // Tested after the run, since a power loss inside the entry ends the recording.
    if (recording_) {
        recorded_entry e;
        e.ops = power_.nand_ops;
        e.usec = recording_->clock ? recording_->clock() : 0;
        // A cut after an entry that began an operation falls inside the first one it began.
        if (power_.nand_ops == ops) e.flushed = record_flush();
        recording_->entries.push_back(e);
    }
    // The due entry runs before the power goes. With a cut after 5, the fifth entry executes, the
    // operations it starts are torn, and then the board dies; dead_ is tested because the entry
    // itself may have lost the power already.
    if (cut_armed_ && !dead_ && cut_.unit == cut_unit::ring_entries && power_.ring_entries >= cut_.after)
        lose_power(power_state{});
}

void board::run_ring_entry(int pipeline, uint32_t index, uint32_t offset, uint32_t value) {
    decoded d = decode(offset);
    trace_entry e{trace_entry::ring, trace_entry::bar, offset, 4, value, d.pipeline, d.win, d.reg, -1};
    e.ring_index = static_cast<int32_t>(index);
    // Noted before the checks, so that refused entries show in the trace as well.
    note(e);
    char where[96];
    if (d.win == window::none || (offset & 3)) {
        snprintf(where, sizeof where, "entry %u writes BAR offset 0x%x, which is no register", index, offset);
        error("pipeline " + std::to_string(pipeline) + " command ring: " + where);
        return;
    }
    // A ring may write only its own pipeline's registers; such an entry is recorded as an error
    // and dropped, and the ring goes on.
    if (d.pipeline != pipeline) {
        snprintf(where, sizeof where, "entry %u writes 0x%x, a register of pipeline %d", index, offset, d.pipeline);
        error("pipeline " + std::to_string(pipeline) + " command ring: " + where);
        return;
    }
    write_reg(d, value);
}

void board::update_irq() {
    bool any = false;
    for (int p = 0; p < desc_.pipelines; ++p) any = any || pipelines_[p]->line();
    // The pipelines share one line, asserted while one of them asserts its own. set_irq is called
    // only on a change, so a second pipeline joining in causes no new edge.
    if (any != irq_) set_irq(any);
}

void board::post(int pipeline, uint32_t entry) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).post(entry, nullptr);
}

void board::post(int pipeline, uint32_t entry, const std::vector<uint32_t> &record) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).post(entry, &record);
}

void board::post_torn(int pipeline, uint32_t entry, const std::vector<uint32_t> &record) {
    std::lock_guard<std::recursive_mutex> g(m_);
    // The last argument leaves the post unfinished until finish_torn_post is called for the same
    // pipeline.
    pl(pipeline).post(entry, &record, true);
}

void board::finish_torn_post(int pipeline) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).finish_torn_post();
}

void board::hold_completions(int pipeline, bool held) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).hold_completions(held);
}

completion_state board::completion(int pipeline) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return pl(pipeline).completion();
}

pipe_phase board::pipe(int pipeline, pipe_id p) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return pl(pipeline).phase(p);
}

void board::stall_pipe(int pipeline, pipe_id p, bool stalled) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).stall_pipe(p, stalled);
}

uint32_t board::fetch_index(int pipeline) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return pl(pipeline).fetch_index();
}

void board::param_write(int pipeline, uint32_t offset, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).param_write(offset, bytes);
}

void board::pcie_error(int pipeline, int counter, uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline).pcie_error(counter, count);
}

// ---- the NAND side ----

nand_array &board::nand(int pipeline) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    // pl is called for its range check alone: it throws before nand_ is indexed with a bad number.
    // The methods below do the same.
    pl(pipeline);
    return nand_[pipeline]->array();
}

void board::add_nand_fault(int pipeline, const qtxboard::nand_fault &f) {
    std::lock_guard<std::recursive_mutex> g(m_);
    // The mutex stays held while the fault is added; nand() takes it a second time.
    nand(pipeline).add_fault(f);
}

void board::nand_faults_clear(int pipeline) {
    std::lock_guard<std::recursive_mutex> g(m_);
    nand(pipeline).clear_faults();
}

uint32_t board::bank_count(int pipeline, int bank) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    return nand_[pipeline]->bank_count(bank);
}

std::vector<uint8_t> board::page_register(int pipeline, int bank, int plane, int pad) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    return nand_[pipeline]->page_register(bank, plane, pad);
}

void board::page_register_fill(int pipeline, int bank, int plane, int pad, const std::vector<uint8_t> &raw) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    nand_[pipeline]->fill_page_register(bank, plane, pad, raw);
}

datapath_state board::datapath(int pipeline) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    return nand_[pipeline]->datapath();
}

dma_state board::dma(int pipeline) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return pl(pipeline).dma();
}

std::vector<uint8_t> board::equalisation(int pipeline, int bank) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    return nand_[pipeline]->equalisation(bank);
}

std::array<uint8_t, 4> board::nand_feature(int pipeline, int bank, int pad, uint8_t address) const {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    return nand_[pipeline]->feature(bank, pad, address);
}

void board::set_nand_feature(int pipeline, int bank, int pad, uint8_t address, const std::array<uint8_t, 4> &value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pl(pipeline);
    nand_[pipeline]->set_feature(bank, pad, address, value);
}

std::array<uint8_t, 5> board::identity(int pipeline, int bank, int pad) const {
    // The first entry for this pipeline, bank and pad wins; chips without one share the board's
    // identity.
    for (const auto &c : desc_.identities)
        if (c.pipeline == pipeline && c.bank == bank && c.pad == pad) return c.id;
    return desc_.identity;
}

// ---- the power ----

void board::power_mark() {
    // Restarts the counts that a cut's limit is compared with, so a cut armed afterwards counts
    // from here. An armed cut stays armed.
    std::lock_guard<std::recursive_mutex> g(m_);
    power_.ring_entries = 0;
    power_.nand_ops = 0;
    power_.host_accesses = 0;
}

void board::host_access() {
    if (dead_) return;
    // Tested before counting: with a cut after 3, three accesses are served, and the fourth finds
    // the count at 3 and loses the power.
    if (cut_armed_ && cut_.unit == cut_unit::host_accesses && power_.host_accesses >= cut_.after) {
        lose_power(power_state{});
        return;
    }
    power_.host_accesses++;
}

void board::arm_power_cut(const power_cut &c) {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (dead_) return;
    cut_ = c;
    cut_armed_ = true;
    power_.armed = true;
    // The limit may already lie behind. Three finished ring entries satisfy a cut after 3 at once,
    // while three operations or accesses do not: those cuts fall in the one that follows.
    const bool passed = c.unit == cut_unit::ring_entries ? power_.ring_entries >= c.after
                        : c.unit == cut_unit::nand_ops   ? power_.nand_ops > c.after
                                                         : power_.host_accesses > c.after;
    if (passed) lose_power(power_state{});
}

void board::cut_power() {
    std::lock_guard<std::recursive_mutex> g(m_);
    lose_power(power_state{});
}

power_state board::power() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return power_;
}

// The caller owns the recording and has to keep it alive until another call replaces it or the
// power is lost. Restarting the counts lets a recorded number be used as the limit of a later cut.
void board::record(nand_recording *r) {
    std::lock_guard<std::recursive_mutex> g(m_);
    recording_ = dead_ ? nullptr : r;
    flush_key_.clear();
    if (recording_) {
        power_.ring_entries = 0;
        power_.nand_ops = 0;
        power_.host_accesses = 0;
    }
}

void board::nand_changed(nand_change c) {
    // A change belongs to the operation begun last; with none recorded yet it is dropped.
    if (recording_ && !recording_->ops.empty()) recording_->ops.back().changes.push_back(std::move(c));
}

// Returns the index of what a power loss at this point would flush. Points with the same buffer
// contents share one entry, which saves building the pages again after ring entries that move no
// data.
int board::record_flush() {
    std::vector<uint64_t> key;
    for (int p = 0; p < desc_.pipelines; ++p) nand_[p]->flush_key(key);
    // The buffers as the last point left them: the same flush.
    if (!recording_->flushes.empty() && key == flush_key_) return static_cast<int>(recording_->flushes.size() - 1);
    flush_key_ = std::move(key);
    recorded_flush f;
    for (int p = 0; p < desc_.pipelines; ++p) {
        f.armed = f.armed || nand_[p]->flush_armed();
        // The preview collects the pages without programming them; both pipelines append to the
        // same lists.
        nand_[p]->flush_preview(f.changes, f.pages);
    }
    recording_->flushes.push_back(std::move(f));
    return static_cast<int>(recording_->flushes.size() - 1);
}

// Completes the entry that nand_op_begins pushed, so an operation has to end before the next
// begins. The flush is taken now because the operation may have emptied a page buffer.
void board::nand_op_ended(power_state::op_kind kind, int pipeline, int bank, int block, int page) {
    if (!recording_ || recording_->ops.empty()) return;
    recorded_op &o = recording_->ops.back();
    o.kind = kind;
    o.pipeline = pipeline;
    o.bank = bank;
    o.block = block;
    o.page = page;
    o.usec = recording_->clock ? recording_->clock() : 0;
    o.flushed = record_flush();
}

board::op_fate board::nand_op_begins(int pipeline) {
    if (dead_) return op_fate::gone;
    // Counted before it is judged: with a cut after 2 operations, the third raises the count to 3
    // and is torn. The power itself is not cut here.
    power_.nand_ops++;
    if (recording_) {
        recorded_op o;
        // Inside a ring entry, this count already includes the entry being executed.
        o.entries = power_.ring_entries;
        o.in_entry = in_entry_;
        o.flush = nand_[pipeline]->flush_armed();
        recording_->ops.push_back(std::move(o));
    }
    if (!cut_armed_) return op_fate::run;
    // In entry units the operations the due entry starts are under way when its power goes.
    const bool due = cut_.unit == cut_unit::nand_ops ? power_.nand_ops > cut_.after
                                                     : in_entry_ && power_.ring_entries >= cut_.after;
    return due ? op_fate::torn : op_fate::run;
}

void board::lose_power(const power_state &under_way) {
    if (dead_) return;
    // Set before the models are told, so that a second call from one of them returns at once.
    dead_ = true;
    // What the flush programs now is no operation of the run.
    recording_ = nullptr;
    cut_armed_ = false;
    power_.armed = false;
    power_.cut = true;
    // Copied field by field, because power_ also holds the counts, which have to survive the cut.
    power_.under_way = under_way.under_way;
    power_.torn = under_way.torn;
    power_.pipeline = under_way.pipeline;
    power_.bank = under_way.bank;
    power_.block = under_way.block;
    power_.page = under_way.page;
    for (int p = 0; p < desc_.pipelines; ++p) {
        // Each pipeline flushes or not by its own register, so one may save its open pages while
        // the other loses them.
        const bool flush = regs_.peek({p, window::controller, kCtlPowercutEnable}) == kPowercutArmed;
        power_.flush = power_.flush || flush;
        power_.flushed_pages += nand_[p]->power_lost(flush);
        pipelines_[p]->power_lost();
    }
    set_irq(false);
    // Called last, so that it sees the finished state, with the flushed pages added up and the
    // interrupt line down.
    if (cut_.on_cut) cut_.on_cut(power_);
}

}  // namespace qtxboard
