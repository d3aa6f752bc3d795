// A model board as a PCI function: its configuration space, the BAR with each pipeline's register
// windows and the indirect window, the register file, the interrupt line, and a trace of every
// access the host makes.
#pragma once
#include <deque>
#include <mutex>
#include <vector>

#include "board/config_space.h"
#include "board/regmap.h"
#include "board/registers.h"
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
};

// One access the host made to the board, in the order they came.
struct trace_entry {
    enum op_kind : uint8_t { read, write } op;
    enum space_kind : uint8_t { config, bar } space;
    uint64_t offset;  // in configuration space or in the BAR
    int width;        // bytes
    uint64_t value;   // read or written
    // For BAR accesses: where they landed. pipeline -1 and window none outside every window.
    int pipeline;
    window win;
    uint32_t reg;          // offset in the window
    int32_t indirect_reg;  // a read of the indirect data register: the register it read; else -1
};

class board : public hostctl::pci_function {
  public:
    explicit board(const board_desc &desc);

    const board_desc &desc() const { return desc_; }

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

    // Where an offset of the BAR lands on this board.
    struct decoded {
        int pipeline;
        window win;
        uint32_t reg;
    };
    decoded decode(uint64_t offset) const;

  private:
    uint32_t read_reg(const decoded &d, int32_t *indirect_reg);
    void write_reg(const decoded &d, uint32_t value);
    uint32_t read_word(uint64_t offset, trace_entry &e);
    void note(const trace_entry &e);

    const board_desc desc_;
    mutable std::recursive_mutex m_;
    config_space cfg_;
    register_file regs_;
    bool irq_ = false;
    std::deque<trace_entry> trace_;
};

}  // namespace qtxboard
