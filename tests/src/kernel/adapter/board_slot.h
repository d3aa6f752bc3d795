// A model board in a slot for the channel tests: plugged on the PCI bus, its register BAR mapped,
// the register windows set up over it and a pipeline device record on it. The tests that bring a
// channel up on the board and those that build one by hand start from here.
#pragma once
#include <memory>

#include "adapter/device.h"
#include "board/plug.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "devkit/pci.h"

namespace chanboard {

class board_slot {
  public:
    explicit board_slot(const qtxboard::board_desc &d) : desc_(d) {
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        board_ = std::make_unique<qtxboard::plugged_board>(d);
        pdev_ = reinterpret_cast<kqtx_pci_dev *>(board_->pci());
        bar_ = kqtx_ioremap_nocache(kqtx_pci_resource_start(pdev_, d.bar), kqtx_pci_resource_len(pdev_, d.bar));
        ok_ = bar_ && qtx_reg_windows_setup(&regs_, bar_, 0, d.indirect_decode) == 0;
        dev_ = nexora_nand_device{"zpn0", 0, pdev_, 0};
    }
    ~board_slot() {
        if (bar_) kqtx_iounmap(bar_);
        board_.reset();
    }
    board_slot(const board_slot &) = delete;
    board_slot &operator=(const board_slot &) = delete;

    // The BAR mapped and the register windows set up.
    bool ok() const { return ok_; }
    const qtxboard::board_desc &desc() const { return desc_; }
    qtxboard::board &model() { return board_->model(); }
    kqtx_pci_dev *pci() { return pdev_; }
    qtx_reg_windows *regs() { return &regs_; }
    nexora_nand_device *dev() { return &dev_; }

    // A channel record of this board's pipeline: its device and register windows.
    void attach(nexora_channel *c) {
        c->device = &dev_;
        c->regs = &regs_;
    }

  private:
    qtxboard::board_desc desc_;
    std::unique_ptr<qtxboard::plugged_board> board_;
    kqtx_pci_dev *pdev_ = nullptr;
    void *bar_ = nullptr;
    qtx_reg_windows regs_{};
    nexora_nand_device dev_{};
    bool ok_ = false;
};

}  // namespace chanboard
