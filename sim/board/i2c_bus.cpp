// The lines of the board I2C bus and the decoding of what the masters clock on them. Each
// pipeline's master has its own upstream segment with the selector on it; the board's devices sit
// behind the selector and answer only the master it routes them to.
#include <cstdio>

#include "board/led.h"
#include "board/i2c.h"
#include "host/time.h"
#include "i2c_devices.h"

namespace qtxboard {

namespace {

constexpr size_t kAccessLimit = 1000000;

// How one segment's transaction stands between clock edges.
enum class phase : uint8_t {
    idle,      // between a stop and the next start
    address,   // receiving the address byte
    data_in,   // receiving bytes for the target
    data_out,  // the target sends
    ignored,   // not acknowledged: nothing answers until a start or stop
};

struct segment {
    uint32_t out = kI2cSclOut | kI2cSdaOut;  // what the master's register holds (bits 0-2)
    bool scl = true, sda = true;             // line levels
    uint8_t dev_sda = 1;                     // the target's pull on SDA (0 pulls low)
    int stretch_hold = 0;                    // reads left while a device holds SCL low
    bool scl_released = true;                // the master releases SCL (the line may still be held)
    phase ph = phase::idle;
    int bits = 0;
    uint8_t shift = 0;
    bool ack_slot = false;
    bool acked = false;       // the byte before the ack slot is acknowledged
    bool master_ack = false;  // the master acknowledged the last byte sent
    bool reading = false;     // the address asked the target to send
    bool ack_clocked = false; // the acknowledge bit's clock has risen
    uint8_t held_sda = 1;     // the target's pull once its stretch of the clock ends
    i2c_target *target = nullptr;
};

}  // namespace

struct i2c_bus::impl {
    mutable std::mutex m;
    i2c_desc desc;
    int masters;
    std::string state_dir;
    segment seg[2];
    // The selector: a, b the masters' ownership bits, c, d their switch-on bits.
    int a = 0, b = 0, c = 0, d = 0;
    int selector_writes = 0;
    std::unique_ptr<i2c_target> selectors[2];
    std::vector<std::unique_ptr<eeprom_chip>> eeproms;
    std::vector<std::unique_ptr<i2c_target>> pages;  // four per present EEPROM
    std::vector<uint8_t> page_address;
    std::unique_ptr<led_controller> led;
    std::unique_ptr<reg8_device> temp;
    std::unique_ptr<power_monitor> pm;
    std::unique_ptr<pcie_switch> sw;
    std::vector<std::pair<uint8_t, std::unique_ptr<i2c_target>>> extra;
    bool protect = true;
    std::vector<i2c_access> log;

    int owner() const { return a == b ? 0 : 1; }
    bool on() const { return c != d; }

    uint8_t selector_view(int master) const {
        if (master == 0) return static_cast<uint8_t>(a | (b << 1) | (c << 2) | (d << 3));
        return static_cast<uint8_t>(b | ((a ^ 1) << 1) | (d << 2) | (c << 3));
    }
    void selector_write(int master, uint8_t v) {
        selector_writes++;
        if (master == 0) {
            a = v & 1;
            c = (v >> 2) & 1;
        } else {
            b = v & 1;
            d = (v >> 2) & 1;
        }
    }

    i2c_target *find(int master, uint8_t address) {
        uint8_t w = address & 0xFE;
        if (w == kI2cSelector) return selectors[master].get();
        if (!on() || owner() != master) return nullptr;
        for (size_t i = 0; i < pages.size(); ++i)
            if (page_address[i] == w) return pages[i].get();
        if (led && w == kI2cLedController) return led.get();
        if (temp && w == desc.board_temp_address) return temp.get();
        if (pm && w == kI2cPowerMonitor) return pm.get();
        if (sw && address == kI2cSwitch) return sw->command();
        if (sw && address == (kI2cSwitch | 1)) return sw->reply();
        for (auto &[at, t] : extra)
            if (at == w) return t.get();
        return nullptr;
    }

    // ---- the bit engine of one segment ----
    void start(segment &s) {
        s.ph = phase::address;
        s.bits = 0;
        s.shift = 0;
        s.ack_slot = false;
        s.dev_sda = 1;
    }
    void stop(segment &s) {
        if (s.target) s.target->end();
        s.target = nullptr;
        s.ph = phase::idle;
        s.dev_sda = 1;
        s.ack_slot = false;
    }
    // Bits are counted as they are clocked in or out, on the rising edge; the target acts on
    // the falling edge that follows.
    void rising(segment &s) {
        if (s.ack_slot) {
            if (s.ph == phase::data_out) s.master_ack = !s.sda;
            s.ack_clocked = true;
            return;
        }
        if (s.ph == phase::address || s.ph == phase::data_in) {
            s.shift = static_cast<uint8_t>((s.shift << 1) | (s.sda ? 1 : 0));
            s.bits++;
        } else if (s.ph == phase::data_out) {
            s.bits++;
        }
    }
    void load_out(segment &s) {
        s.shift = s.target->read();
        s.bits = 0;
        s.dev_sda = (s.shift >> 7) & 1;
    }
    void falling(int master, segment &s) {
        switch (s.ph) {
            case phase::idle:
            case phase::ignored: return;
            case phase::address:
            case phase::data_in:
                if (s.ack_slot) {
                    if (!s.ack_clocked) return;
                    s.ack_slot = false;
                    s.dev_sda = 1;
                    s.bits = 0;
                    s.shift = 0;
                    if (!s.acked) s.ph = phase::ignored;
                    else if (s.ph == phase::address && s.reading) load_out_phase(s);
                    else s.ph = phase::data_in;
                    return;
                }
                if (s.bits < 8) return;
                if (s.ph == phase::address) {
                    bool read = s.shift & 1;
                    i2c_target *t = find(master, s.shift);
                    if (s.target && s.target != t) s.target->end();
                    s.target = t;
                    s.acked = t && t->begin(read);
                    // The newest address phases only: a long run keeps polling its sensors.
                    if (log.size() >= kAccessLimit) log.erase(log.begin(), log.begin() + kAccessLimit / 2);
                    log.push_back({master, s.shift, s.acked});
                    s.reading = read;
                } else {
                    s.acked = s.target && s.target->write(s.shift);
                }
                s.ack_slot = true;
                s.ack_clocked = false;
                s.dev_sda = s.acked ? 0 : 1;
                return;
            case phase::data_out:
                if (s.ack_slot) {
                    if (!s.ack_clocked) return;
                    s.ack_slot = false;
                    if (s.master_ack) load_out(s);
                    else {
                        s.dev_sda = 1;
                        s.ph = phase::ignored;
                    }
                    return;
                }
                if (s.bits < 8) {
                    if (s.bits > 0) s.dev_sda = (s.shift >> (7 - s.bits)) & 1;
                    return;
                }
                s.dev_sda = 1;
                s.ack_slot = true;
                s.ack_clocked = false;
                return;
        }
    }
    void load_out_phase(segment &s) {
        s.ph = phase::data_out;
        load_out(s);
    }

    // Brings the lines to what the master and the devices pull, acting on every edge.
    void settle(int master, segment &s, bool left_software = false) {
        // Leaving software mode hands the lines to the controller's own engine, which ends any
        // transaction still open (a device still sending lets go) and leaves the bus idle.
        if (left_software && s.ph != phase::idle) stop(s);
        bool sw_mode = s.out & kI2cSoftware;
        bool m_scl = !sw_mode || (s.out & kI2cSclOut);
        bool m_sda = !sw_mode || (s.out & kI2cSdaOut);
        // A device stretches the acknowledge clock and decides its answer only when it lets the
        // clock go: a master that does not wait for the clock samples a released line.
        if (m_scl && !s.scl_released && s.ack_slot && desc.stretch_reads > 0) {
            s.stretch_hold = desc.stretch_reads;
            s.held_sda = s.dev_sda;
            s.dev_sda = 1;
        }
        if (!m_scl) s.stretch_hold = 0;
        s.scl_released = m_scl;
        bool scl = m_scl && s.stretch_hold == 0;
        // SDA first: the master changes it only with the clock where it already is.
        bool sda = m_sda && s.dev_sda;
        if (sda != s.sda) {
            s.sda = sda;
            if (s.scl && scl) {
                if (!sda) start(s);
                else stop(s);
                sda = m_sda && s.dev_sda;
                s.sda = sda;
            }
        }
        if (scl != s.scl) {
            s.scl = scl;
            if (scl) rising(s);
            else falling(master, s);
            // The target's pull may have changed on the falling edge.
            s.sda = m_sda && s.dev_sda;
        }
    }
};

i2c_bus::i2c_bus(const i2c_desc &desc, int masters, std::string state_dir, int temperature_c)
    : p_(std::make_unique<impl>()) {
    p_->desc = desc;
    p_->masters = masters;
    p_->state_dir = std::move(state_dir);
    for (int m = 0; m < 2; ++m) p_->selectors[m] = std::make_unique<selector_port>(
        [this, m]() { return p_->selector_view(m); }, [this, m](uint8_t v) { p_->selector_write(m, v); });
    for (size_t i = 0; i < kEepromAddresses.size(); ++i) {
        const i2c_desc::eeprom &e = desc.eeproms[i];
        std::string file;
        if (!p_->state_dir.empty()) {
            char name[32];
            snprintf(name, sizeof name, "/eeprom-%02x.bin", kEepromAddresses[i]);
            file = p_->state_dir + name;
        }
        auto chip = std::make_unique<eeprom_chip>(e.present ? e.data : std::vector<uint8_t>{}, e.present ? file : std::string{},
                                                  desc.eeprom_write_cycle_usec, &p_->protect);
        if (e.present)
            for (int page = 0; page < 4; ++page) {
                p_->pages.push_back(chip->page(page));
                p_->page_address.push_back(static_cast<uint8_t>(kEepromAddresses[i] + 2 * page));
            }
        p_->eeproms.push_back(std::move(chip));
    }
    p_->led = std::make_unique<led_controller>();
    if (desc.board_temp_sensor) {
        p_->temp = std::make_unique<reg8_device>();
        p_->temp->regs[0] = static_cast<uint8_t>(static_cast<int8_t>(temperature_c));
    }
    if (desc.power_monitor) p_->pm = std::make_unique<power_monitor>();
    if (desc.pcie_switch) p_->sw = std::make_unique<pcie_switch>(desc.switch_power_word);
    if (desc.protect == i2c_desc::protect_line::stuck_open) p_->protect = false;
}

i2c_bus::~i2c_bus() = default;

uint32_t i2c_bus::read_i2c(int master, uint32_t) {
    std::lock_guard<std::mutex> g(p_->m);
    segment &s = p_->seg[master];
    uint32_t v = (s.out & 7) | (s.scl ? kI2cSclIn : 0) | (s.sda ? kI2cSdaIn : 0);
    if (s.stretch_hold > 0 && --s.stretch_hold == 0) {
        s.dev_sda = s.held_sda;
        p_->settle(master, s);
    }
    return v;
}

void i2c_bus::write_i2c(int master, uint32_t value, uint32_t &stored) {
    std::lock_guard<std::mutex> g(p_->m);
    segment &s = p_->seg[master];
    bool left = (s.out & kI2cSoftware) && !(value & kI2cSoftware);
    s.out = value & 7;
    stored = s.out;
    p_->settle(master, s, left);
}

uint32_t i2c_bus::read_protect() {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->protect ? kEepromProtected : 0;
}

void i2c_bus::write_protect(uint32_t value) {
    std::lock_guard<std::mutex> g(p_->m);
    if (p_->desc.protect == i2c_desc::protect_line::follows) p_->protect = value & 1;
}

std::vector<uint8_t> i2c_bus::eeprom(int index) const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->eeproms.at(index)->contents();
}

void i2c_bus::set_eeprom(int index, const std::vector<uint8_t> &data) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->eeproms.at(index)->fill(data);
}

bool i2c_bus::eeprom_protected() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->protect;
}

int i2c_bus::selector_owner() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->owner();
}

bool i2c_bus::selector_on() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->on();
}

void i2c_bus::set_selector_bits(int a, int b, int c, int d) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->a = a & 1;
    p_->b = b & 1;
    p_->c = c & 1;
    p_->d = d & 1;
}

int i2c_bus::selector_writes() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->selector_writes;
}

std::vector<i2c_access> i2c_bus::accesses() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->log;
}

void i2c_bus::accesses_clear() {
    std::lock_guard<std::mutex> g(p_->m);
    p_->log.clear();
}

uint8_t i2c_bus::led_register(int reg) const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->led->reg(reg);
}

std::vector<led_write> i2c_bus::led_log() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->led->log();
}

void i2c_bus::led_log_clear() {
    std::lock_guard<std::mutex> g(p_->m);
    p_->led->clear_log();
}

void i2c_bus::set_board_temperature(int celsius) {
    std::lock_guard<std::mutex> g(p_->m);
    if (p_->temp) p_->temp->regs[0] = static_cast<uint8_t>(static_cast<int8_t>(celsius));
}

void i2c_bus::set_power_monitor_hooks(std::function<void(uint16_t *, uint8_t)> refresh,
                                      std::function<void(uint8_t, uint16_t)> written) {
    std::lock_guard<std::mutex> g(p_->m);
    if (!p_->pm) return;
    p_->pm->refresh = std::move(refresh);
    p_->pm->written = std::move(written);
}

void i2c_bus::add_device(uint8_t address, std::unique_ptr<i2c_target> target) {
    std::lock_guard<std::mutex> g(p_->m);
    for (auto &[at, t] : p_->extra)
        if (at == (address & 0xFE)) return;
    p_->extra.emplace_back(static_cast<uint8_t>(address & 0xFE), std::move(target));
}

i2c_target *i2c_bus::device(uint8_t address) const {
    std::lock_guard<std::mutex> g(p_->m);
    for (auto &[at, t] : p_->extra)
        if (at == (address & 0xFE)) return t.get();
    return nullptr;
}

void i2c_bus::set_stretch(int reads) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->desc.stretch_reads = reads;
    // A bus that was held dead starts again from idle.
    for (int m = 0; m < 2; ++m) {
        segment &s = p_->seg[m];
        s.stretch_hold = 0;
        if (s.target) s.target->end();
        s.target = nullptr;
        s.ph = phase::idle;
        s.ack_slot = false;
        s.dev_sda = 1;
        p_->settle(m, s);
    }
}

}  // namespace qtxboard
