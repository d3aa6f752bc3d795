// The board's I2C bus as each pipeline's bit-banged master drives it through its controller's
// I2C register: the lines as the masters and the devices pull them, start, stop, repeated start,
// acknowledge, bytes most significant bit first and optional clock stretching; the two-master
// selector that routes the board's devices to one of the masters; and the devices behind it: the
// three manufacturing-record EEPROMs (1 KiB each, four 256-byte pages at address, +2, +4 and +6,
// with a write cycle and write protection), the LED controller, the board temperature sensor, the
// power monitor and the PCIe switch's register access.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtxboard {

// Registers of the controller block.
constexpr uint32_t kCtlI2c = 0x1010;            // bit 0 software mode, 1 SCL out, 2 SDA out, 3 SCL in, 4 SDA in
constexpr uint32_t kCtlEepromProtect = 0x100C;  // write 1 protect, 0 allow; bit 31 reads the state
constexpr uint32_t kI2cSoftware = 0x1, kI2cSclOut = 0x2, kI2cSdaOut = 0x4, kI2cSclIn = 0x8, kI2cSdaIn = 0x10;
constexpr uint32_t kEepromProtected = 0x80000000u;

// Devices (8-bit write addresses).
constexpr uint8_t kI2cSelector = 0xE0;
constexpr uint8_t kI2cPowerMonitor = 0x80;
constexpr uint8_t kI2cLedController = 0xC4;
constexpr uint8_t kI2cSwitch = 0xDE;  // command phase; its read phase answers at 0xDF
constexpr uint8_t kI2cBoardTemp = 0x98;
// The manufacturing-record EEPROMs in the order the driver reads them.
constexpr std::array<uint8_t, 3> kEepromAddresses{0xA8, 0xB0, 0xA0};
constexpr size_t kEepromBytes = 1024;
constexpr uint32_t kSwitchPowerRegister = 0x63C;  // bit 2: the board's external power is present

// The images a model board carries unless a test gives others: a complete, valid record of a
// single-pipeline board (see docs/hardware.md), one per EEPROM of kEepromAddresses.
std::array<std::vector<uint8_t>, 3> default_mid_images();

struct i2c_desc {
    // One EEPROM per address of kEepromAddresses. An absent one answers none of its addresses; a
    // present one holds `data` padded to 1 KiB with 0xFF.
    struct eeprom {
        bool present = true;
        std::vector<uint8_t> data;
    };
    std::array<eeprom, 3> eeproms = default_eeproms();
    uint64_t eeprom_write_cycle_usec = 3000;  // after the stop of a write, the EEPROM answers nothing
    // After every release of SCL inside a transaction, a device holds the clock low for this many
    // reads of the I2C register (0: never; past the master's patience the bus is as good as dead).
    int stretch_reads = 0;
    // The write-protect line: as the register sets it, or stuck protected, or stuck open.
    enum class protect_line : uint8_t { follows, stuck_protected, stuck_open };
    protect_line protect = protect_line::follows;
    bool power_monitor = true;
    bool pcie_switch = true;
    uint32_t switch_power_word = 0x4;  // what register 0x63C of the PCIe switch reads
    bool board_temp_sensor = true;
    uint8_t board_temp_address = kI2cBoardTemp;

    static std::array<eeprom, 3> default_eeproms() {
        std::array<eeprom, 3> e;
        std::array<std::vector<uint8_t>, 3> images = default_mid_images();
        for (size_t i = 0; i < e.size(); ++i) e[i].data = images[i];
        return e;
    }
};

struct led_write;  // board/led.h

// One device on the bus, as a bus transaction meets it.
struct i2c_target {
    virtual ~i2c_target() = default;
    // Its address was sent (read or write direction): true acknowledges.
    virtual bool begin(bool read) = 0;
    // A byte written to it: true acknowledges.
    virtual bool write(uint8_t byte) = 0;
    // The next byte it sends.
    virtual uint8_t read() = 0;
    // The stop that ends the transaction.
    virtual void end() {}
};

// One record of a transaction's address phase, as the bus saw it.
struct i2c_access {
    int master;
    uint8_t address;  // 8-bit form, bit 0 the read direction
    bool acked;
};

class i2c_bus {
  public:
    i2c_bus(const i2c_desc &desc, int masters, std::string state_dir, int temperature_c);
    ~i2c_bus();

    // The register accesses of a master (pipeline).
    uint32_t read_i2c(int master, uint32_t stored);
    void write_i2c(int master, uint32_t value, uint32_t &stored);
    uint32_t read_protect();
    void write_protect(uint32_t value);

    // ---- for tests ----
    std::vector<uint8_t> eeprom(int index) const;           // 1 KiB
    void set_eeprom(int index, const std::vector<uint8_t> &data);
    bool eeprom_protected() const;
    // The selector's state: the master that owns the devices (0 or 1) and whether they are on.
    int selector_owner() const;
    bool selector_on() const;
    // Sets the selector's four control bits as the other master would leave them (a: master 0's
    // ownership bit, b: master 1's, c and d their switch-on bits).
    void set_selector_bits(int a, int b, int c, int d);
    int selector_writes() const;
    std::vector<i2c_access> accesses() const;
    void accesses_clear();
    uint8_t led_register(int reg) const;
    // Every register write the LED controller took, in order (board/led.h).
    std::vector<led_write> led_log() const;
    void led_log_clear();
    void set_board_temperature(int celsius);
    void set_stretch(int reads);
    // The board's sensors: the power monitor's register refresh before a read and its writes
    // (both called under the bus's lock), and further devices at their own addresses (an
    // address already taken is not given again).
    void set_power_monitor_hooks(std::function<void(uint16_t *regs, uint8_t reg)> refresh,
                                 std::function<void(uint8_t reg, uint16_t value)> written);
    void add_device(uint8_t address, std::unique_ptr<i2c_target> target);
    i2c_target *device(uint8_t address) const;

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

}  // namespace qtxboard
