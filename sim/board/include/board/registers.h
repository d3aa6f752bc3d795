// The board's register file: 32-bit registers named by pipeline, window and offset. Each register
// is plain storage unless a behaviour is installed for it: a read function that gives the value
// read, a write function that decides what a write does. Later parts of the model install theirs.
// Not locked: the board calls it under its own lock, hooks included.
#pragma once
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "board/regmap.h"

namespace qtxboard {

struct reg_addr {
    int pipeline;     // 0 or 1
    window win;
    uint32_t offset;  // in the window, a multiple of 4
};

// Gives the value a read answers; `stored` is the register's storage.
using reg_read_fn = std::function<uint32_t(uint32_t &stored)>;
// Does what a write of `value` does; plain storage is `stored = value`.
using reg_write_fn = std::function<void(uint32_t value, uint32_t &stored)>;

class register_file {
  public:
    // Installs (or, with an empty function, removes) a register's behaviour.
    void on_read(reg_addr r, reg_read_fn fn);
    void on_write(reg_addr r, reg_write_fn fn);

    // An access as the host makes it: through the register's behaviour.
    uint32_t read(reg_addr r);
    void write(reg_addr r, uint32_t value);

    // The storage itself, without behaviour.
    uint32_t peek(reg_addr r) const;
    void poke(reg_addr r, uint32_t value);

  private:
    static uint64_t key(reg_addr r) {
        return (uint64_t(r.pipeline) << 40) | (uint64_t(r.win) << 32) | r.offset;
    }
    std::unordered_map<uint64_t, uint32_t> stored_;
    std::unordered_map<uint64_t, reg_read_fn> readers_;
    std::unordered_map<uint64_t, reg_write_fn> writers_;
};

}  // namespace qtxboard
