// A model board in a slot with the bus port of each of its pipelines, as bring-up fills them:
// the register view, the bus mutex, the selection word the board's pipelines share, the
// registry owner flag (pipeline 0's) and the master's port. The host clock runs fast, so the
// bit timing and the EEPROM write cycles cost little real time.
#pragma once
#include <memory>

#include "adapter/i2c/i2c.h"
#include "board/plug.h"
#include "devkit/mem.h"
#include "devkit/pci.h"
#include "devkit/sync.h"
#include "support/host_test.h"

namespace i2cboard {

using namespace qtxboard;

class I2cTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        qtxtest::HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        hostctl::clock_set_scale(1000.0);
    }
    void TearDown() override {
        hostctl::clock_set_scale(1.0);
        iqtx_cleanup_memory();
        qtxtest::HostTest::TearDown();
    }
};

class I2cBoard {
  public:
    explicit I2cBoard(const board_desc &d = board_desc{}) {
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        nexora_mutex_init(&bus_, "qtx_i2s_adapter");
        board_ = std::make_unique<plugged_board>(d);
        pdev_ = reinterpret_cast<kqtx_pci_dev *>(board_->pci());
        bar_ = kqtx_ioremap_nocache(kqtx_pci_resource_start(pdev_, d.bar), kqtx_pci_resource_len(pdev_, d.bar));
        EXPECT_NE(bar_, nullptr);
        for (int p = 0; p < d.pipelines; ++p) {
            EXPECT_EQ(qtx_reg_windows_setup(&regs_[p], bar_, p, d.indirect_decode), 0);
            port_[p] = qtx_i2c_port{&regs_[p], &bus_, &selection_, p == 0 ? 1u : 0u, &port_[0], {}};
        }
    }
    ~I2cBoard() {
        if (bar_) kqtx_iounmap(bar_);
        board_.reset();
        nexora_mutex_destroy(&bus_);
    }
    I2cBoard(const I2cBoard &) = delete;
    I2cBoard &operator=(const I2cBoard &) = delete;

    qtx_i2c_port *port(int pipeline = 0) { return &port_[pipeline]; }
    board &model() { return board_->model(); }
    i2c_bus &bus() { return board_->model().i2c(); }
    u32 &selection() { return selection_; }

    // Runs fn with the bus held and the selector taken for the pipeline.
    template <typename F>
    auto held(int pipeline, F fn) {
        qtx_i2c_bus_lock(port(pipeline));
        qtx_i2c_mux_select(port(pipeline));
        auto r = fn(port(pipeline));
        qtx_i2c_bus_unlock(port(pipeline));
        return r;
    }

    // Address phases the bus saw for this 8-bit address (either direction).
    int accesses_of(uint8_t address) {
        int n = 0;
        for (const i2c_access &a : bus().accesses())
            if ((a.address & 0xFE) == (address & 0xFE)) n++;
        return n;
    }

  private:
    std::unique_ptr<plugged_board> board_;
    kqtx_pci_dev *pdev_ = nullptr;
    void *bar_ = nullptr;
    qtx_reg_windows regs_[2]{};
    qtx_i2c_port port_[2]{};
    nexora_mutex bus_{};
    u32 selection_ = 0xFFFFFFFFu;
};

}  // namespace i2cboard
