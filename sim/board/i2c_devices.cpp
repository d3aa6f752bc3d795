// The EEPROMs of the board I2C bus and the manufacturing-record images a model board carries
// unless a test gives others.
#include "i2c_devices.h"

#include <cstdio>

#include "host/time.h"

namespace qtxboard {

struct eeprom_chip::page_target : i2c_target {
    eeprom_chip *chip;
    uint32_t base;
    uint8_t ptr = 0;
    bool want_ptr = false;
    page_target(eeprom_chip *c, uint32_t b) : chip(c), base(b) {}
    bool begin(bool read) override {
        if (chip->busy()) return false;
        want_ptr = !read;
        return true;
    }
    bool write(uint8_t byte) override {
        if (want_ptr) {
            ptr = byte;
            want_ptr = false;
            return true;
        }
        if (*chip->protect_) return false;
        chip->latched_.push_back({base + ptr, byte});
        ptr++;  // stays in its page
        return true;
    }
    uint8_t read() override { return chip->mem_[base + ptr++]; }
    void end() override { chip->commit(); }
};

eeprom_chip::eeprom_chip(std::vector<uint8_t> data, std::string file, uint64_t cycle_usec, const bool *protect)
    : mem_(kEepromBytes, 0xFF), file_(std::move(file)), cycle_usec_(cycle_usec), protect_(protect) {
    for (size_t i = 0; i < data.size() && i < kEepromBytes; ++i) mem_[i] = data[i];
    if (file_.empty()) return;
    // A state directory keeps what the EEPROM holds: read back when there, else started with
    // the given image.
    if (FILE *f = fopen(file_.c_str(), "rb")) {
        std::vector<uint8_t> kept(kEepromBytes);
        if (fread(kept.data(), 1, kept.size(), f) == kept.size()) mem_ = kept;
        fclose(f);
    } else {
        save();
    }
}

std::unique_ptr<i2c_target> eeprom_chip::page(int index) {
    return std::make_unique<page_target>(this, static_cast<uint32_t>(index) * 256);
}

void eeprom_chip::fill(const std::vector<uint8_t> &data) {
    mem_.assign(kEepromBytes, 0xFF);
    for (size_t i = 0; i < data.size() && i < kEepromBytes; ++i) mem_[i] = data[i];
    save();
}

bool eeprom_chip::busy() const { return busy_until_ && host_usec() < busy_until_; }

void eeprom_chip::commit() {
    if (latched_.empty()) return;
    for (auto &[at, byte] : latched_) mem_[at] = byte;
    latched_.clear();
    busy_until_ = host_usec() + cycle_usec_;
    save();
}

void eeprom_chip::save() const {
    if (file_.empty()) return;
    if (FILE *f = fopen(file_.c_str(), "wb")) {
        fwrite(mem_.data(), 1, mem_.size(), f);
        fclose(f);
    }
}

namespace {

// The record's own layout, built here without the driver: sections of marker 2, id, a 16-bit
// length (fields and CRC), the fields (id, length, value) and the CRC-16 of the fields.
uint16_t crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

struct image_builder {
    std::vector<uint8_t> out;
    std::vector<uint8_t> fields;
    uint8_t id = 0;
    void begin(uint8_t section) {
        id = section;
        fields.clear();
    }
    void bytes(uint8_t f, const std::vector<uint8_t> &v) {
        fields.push_back(f);
        fields.push_back(static_cast<uint8_t>(v.size()));
        fields.insert(fields.end(), v.begin(), v.end());
    }
    void text(uint8_t f, const std::string &t) { bytes(f, std::vector<uint8_t>(t.begin(), t.end())); }
    void u8(uint8_t f, uint8_t v) { bytes(f, {v}); }
    void u16(uint8_t f, uint16_t v) { bytes(f, {uint8_t(v), uint8_t(v >> 8)}); }
    void u32(uint8_t f, uint32_t v) { bytes(f, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
    void end() {
        size_t len = fields.size() + 2;
        out.push_back(2);
        out.push_back(id);
        out.push_back(static_cast<uint8_t>(len));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.insert(out.end(), fields.begin(), fields.end());
        uint16_t crc = crc16(fields.data(), fields.size());
        out.push_back(static_cast<uint8_t>(crc));
        out.push_back(static_cast<uint8_t>(crc >> 8));
    }
    std::vector<uint8_t> finish() {
        out.push_back(0);
        return out;
    }
};

}  // namespace

std::array<std::vector<uint8_t>, 3> default_mid_images() {
    std::array<std::vector<uint8_t>, 3> images;
    // 0xA8: the adapter's record: its product and board.
    image_builder a;
    a.begin(1);
    a.text(1, "Pellark Model 1.2TB");
    a.text(3, "FS1200-MODEL");
    a.text(10, "1190000042");
    a.text(11, "3.2.0");
    a.end();
    a.begin(2);
    a.text(1, "MB4200017");
    a.text(2, "Model board");
    a.u16(3, 1);
    a.u32(6, 1500);
    a.u8(7, 2);
    a.u16(11, 2400);
    a.end();
    images[0] = a.finish();
    // 0xB0: the second adapter memory holds no record on a single-pipeline board.
    images[1] = {};
    // 0xA0: the controller's record: capacities, endurance, thermal limits and the NAND.
    image_builder c;
    c.begin(3);
    c.u32(1, 1200000);
    c.u32(2, 512);
    c.u32(3, 17000);
    c.u8(5, 0);
    c.u8(6, 1);
    c.u8(7, 1);
    c.u8(8, 1);
    c.u8(9, 0);
    c.u16(10, 1825);
    c.u16(13, 85);
    c.u8(14, kI2cBoardTemp);
    c.u32(23, 1600000);
    c.end();
    c.begin(5);
    c.u32(2, 0x00010002);
    c.u16(14, 200);
    c.u16(16, 100);
    c.end();
    images[2] = c.finish();
    return images;
}

}  // namespace qtxboard
