// A model board in a slot for the channel tests: plugged on the PCI bus, its register BAR mapped,
// the register windows of one of its pipelines set up over it and that pipeline's device record. The tests that bring a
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
    static constexpr u32 kPipelines = 2;

    explicit board_slot(const qtxboard::board_desc &d, u32 pipeline = 0) : desc_(d), pipeline_(pipeline) {
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        board_ = std::make_unique<qtxboard::plugged_board>(d);
        pdev_ = reinterpret_cast<kqtx_pci_dev *>(board_->pci());
        bar_ = kqtx_ioremap_nocache(kqtx_pci_resource_start(pdev_, d.bar), kqtx_pci_resource_len(pdev_, d.bar));
        ok_ = bar_ && add_pipeline(pipeline);
    }
    ~board_slot() {
        if (bar_) kqtx_iounmap(bar_);
        board_.reset();
    }
    board_slot(const board_slot &) = delete;
    board_slot &operator=(const board_slot &) = delete;

    // The register windows and the device record of another pipeline of a board that has it.
    bool add_pipeline(u32 p) {
        if (p >= kPipelines || !bar_ || qtx_reg_windows_setup(&regs_[p], bar_, p, desc_.indirect_decode) != 0)
            return false;
        dev_[p] = nexora_nand_device{"zpn0", p, pdev_, 0};
        dev_[p].name[3] = static_cast<char>('0' + p);
        return true;
    }

    // The BAR mapped and the register windows set up.
    bool ok() const { return ok_; }
    const qtxboard::board_desc &desc() const { return desc_; }
    qtxboard::board &model() { return board_->model(); }
    kqtx_pci_dev *pci() { return pdev_; }
    void *bar() { return bar_; }
    qtx_reg_windows *regs() { return &regs_[pipeline_]; }
    qtx_reg_windows *regs(u32 p) { return &regs_[p]; }
    nexora_nand_device *dev() { return &dev_[pipeline_]; }
    nexora_nand_device *dev(u32 p) { return &dev_[p]; }

    // A channel record of a pipeline of this board: its device and register windows.
    void attach(nexora_channel *c) { attach(c, pipeline_); }
    void attach(nexora_channel *c, u32 p) {
        c->device = &dev_[p];
        c->regs = &regs_[p];
    }

  private:
    qtxboard::board_desc desc_;
    u32 pipeline_ = 0;
    std::unique_ptr<qtxboard::plugged_board> board_;
    kqtx_pci_dev *pdev_ = nullptr;
    void *bar_ = nullptr;
    qtx_reg_windows regs_[kPipelines]{};
    nexora_nand_device dev_[kPipelines]{};
    bool ok_ = false;
};

}  // namespace chanboard
