// A board in a slot of the host: a root port of its own, for a dual-pipeline board the switch the
// board carries (upstream and downstream port), and the board behind them, all on the host's PCI
// bus. A registered driver is probed when the board goes in and removed when it comes out.
#pragma once
#include <memory>

#include "board/board.h"
#include "board/bridge.h"

namespace qtxboard {

class plugged_board {
  public:
    explicit plugged_board(const board_desc &desc = {});
    ~plugged_board();  // unplugs
    plugged_board(const plugged_board &) = delete;
    plugged_board &operator=(const plugged_board &) = delete;

    board &model() { return *board_; }
    host_pci_dev *pci() const { return dev_; }
    host_pci_dev *root_port() const { return root_dev_; }
    // The switch's ports; nullptr on a single-pipeline board.
    host_pci_dev *switch_upstream() const { return up_dev_; }
    host_pci_dev *switch_downstream() const { return down_dev_; }
    pci_bridge &root_port_model() { return *root_; }

    // Takes the board and its bridges off the bus (the driver's remove runs first). Once only.
    void unplug();

  private:
    std::shared_ptr<board> board_;
    std::shared_ptr<pci_bridge> root_, up_, down_;
    host_pci_dev *dev_ = nullptr;
    host_pci_dev *root_dev_ = nullptr;
    host_pci_dev *up_dev_ = nullptr;
    host_pci_dev *down_dev_ = nullptr;
};

}  // namespace qtxboard
