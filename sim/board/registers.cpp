/*
 * Holds register values by address, with optional hooks that take over host reads and writes.
 * Models use peek() and poke() to reach the stored value without running a hook, which also lets
 * one hook change another register.
 */
#include "board/registers.h"

namespace qtxboard {

const char *window_name(window w) {
    switch (w) {
        case window::write_dma: return "A";
        case window::read_dma: return "B";
        case window::queue: return "C";
        case window::controller: return "controller";
        case window::none: break;
    }
    return "none";
}

void register_file::on_read(reg_addr r, reg_read_fn fn) {
    if (fn) readers_[key(r)] = std::move(fn);
    else readers_.erase(key(r));
}

void register_file::on_write(reg_addr r, reg_write_fn fn) {
    if (fn) writers_[key(r)] = std::move(fn);
    else writers_.erase(key(r));
}

uint32_t register_file::read(reg_addr r) {
    uint64_t k = key(r);
    // Creates the register as 0 if it is new. Hooks may poke other registers while holding this
    // reference, so stored_ must keep references valid across insertions.
    uint32_t &stored = stored_[k];
    auto it = readers_.find(k);
    if (it == readers_.end()) return stored;
    // A copy: the behaviour may replace itself while it runs.
    reg_read_fn fn = it->second;
    return fn(stored);
}

void register_file::write(reg_addr r, uint32_t value) {
    uint64_t k = key(r);
    auto it = writers_.find(k);
    if (it == writers_.end()) {
        stored_[k] = value;
        return;
    }
    reg_write_fn fn = it->second;
    // Nothing is stored unless the hook assigns it, which is how read-only registers keep their
    // value.
    fn(value, stored_[k]);
}

uint32_t register_file::peek(reg_addr r) const {
    auto it = stored_.find(key(r));
    return it == stored_.end() ? 0 : it->second;
}

void register_file::poke(reg_addr r, uint32_t value) { stored_[key(r)] = value; }

}  // namespace qtxboard
