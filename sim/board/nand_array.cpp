/*
 * Stores the pages of a NAND array, in memory or in a file, optionally over a read-only base whose
 * pages show through until they are changed. Each page is one record, a state byte followed by its
 * raw bytes, found by a number that index() makes from the coordinates. Erase, program and the
 * reads check the range and then the faults a test has set, and go through load() and store(),
 * which hide where a record lives. A programmed page has to be erased before it can be programmed
 * again.
 */
#include "board/nand_array.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace qtxboard {

const char *nand_result_name(nand_result r) {
    switch (r) {
        case nand_result::ok: return "ok";
        case nand_result::failed: return "failed";
        case nand_result::absent: return "absent";
        case nand_result::protected_: return "write-protected";
        case nand_result::reprogram: return "programmed twice";
        case nand_result::out_of_range: return "out of range";
    }
    return "?";
}

namespace {
// The state byte of a record. Erased must be 0, because holes in the file and zero-filled records
// rely on it.
constexpr uint8_t kErased = 0, kProgrammed = 1, kParity = 2, kErasedOverBase = 3;
}

nand_array::nand_array(const nand_geometry &g, std::string file, std::string base) : g_(g), file_(std::move(file)) {
    if (g.banks < 1 || g.banks > 16 || g.planes < 1 || g.planes > 2 || g.data_pads < 1 || g.parity_pads < 0 ||
        g.pads() > 32 || g.blocks < 1 || g.page_bits < 0 || g.page_bits > 12 || g.page_bytes == 0)
        throw std::invalid_argument("impossible NAND geometry");
    if (!file_.empty()) {
        // The file is opened without truncation, so pages from an earlier run are still there.
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::runtime_error("cannot open the NAND array file " + file_);
    }
    if (!base.empty()) {
        base_fd_ = ::open(base.c_str(), O_RDONLY | O_CLOEXEC);
        if (base_fd_ < 0) {
            // A constructor that throws gets no destructor call, so the first descriptor has to be
            // closed here.
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot open the base NAND array file " + base);
        }
    }
}

nand_array::~nand_array() {
    if (fd_ >= 0) ::close(fd_);
    if (base_fd_ >= 0) ::close(base_fd_);
}

bool nand_array::valid(int bank, int plane, int pad, int block, int page) const {
    return bank >= 0 && bank < g_.banks && plane >= 0 && plane < g_.planes && pad >= 0 && pad < g_.pads() &&
           block >= 0 && block < g_.blocks && page >= 0 && page < g_.pages();
}

// Pages count fastest, so a block's pages lie together. With 2 planes, 4 pads, 10 blocks and 8
// pages, bank 1, plane 0, pad 2, block 3, page 5 is number 829. File offsets follow from this, so
// a file fits only the geometry that wrote it.
uint64_t nand_array::index(int bank, int plane, int pad, int block, int page) const {
    uint64_t i = static_cast<uint64_t>(bank);
    i = i * g_.planes + plane;
    i = i * g_.pads() + pad;
    i = i * g_.blocks + block;
    return i * g_.pages() + page;
}

// Fills rec to its full size in each case and returns true only if the page holds data or parity.
bool nand_array::load(uint64_t i, std::vector<uint8_t> &rec) {
    rec.assign(1 + g_.raw_bytes(), 0);
    const off_t at = static_cast<off_t>(i * rec.size());
    if (fd_ < 0) {
        auto it = mem_.find(i);
        if (it != mem_.end()) rec = it->second;
    } else {
        // A hole in the file (never written) reads as zeros: an erased page.
        ssize_t n = ::pread(fd_, rec.data(), rec.size(), at);
        if (n < static_cast<ssize_t>(rec.size())) rec.assign(rec.size(), 0);
    }
    // Only a plain erased state falls through to the base; kErasedOverBase stops here. The base is
    // read at the same offset, so it must have the same geometry.
    if (rec[0] == kErased && base_fd_ >= 0) {
        ssize_t n = ::pread(base_fd_, rec.data(), rec.size(), at);
        if (n < static_cast<ssize_t>(rec.size())) rec.assign(rec.size(), 0);
    }
    return rec[0] == kProgrammed || rec[0] == kParity;
}

void nand_array::store(uint64_t i, const std::vector<uint8_t> &rec) {
    // Over a base an erased page must hide the base's page.
    const bool hide = rec[0] == kErased && base_fd_ >= 0;
    std::vector<uint8_t> over;
    if (hide) {
        over = rec;
        over[0] = kErasedOverBase;
    }
    const std::vector<uint8_t> &r = hide ? over : rec;
    if (fd_ < 0) {
        // In memory a missing entry means erased, so the entry is dropped. An erase over a base
        // keeps its marker entry.
        if (r[0] == kErased) mem_.erase(i);
        else mem_[i] = r;
        return;
    }
    off_t at = static_cast<off_t>(i * r.size());
    if (::pwrite(fd_, r.data(), r.size(), at) != static_cast<ssize_t>(r.size()))
        throw std::runtime_error("cannot write the NAND array file " + file_);
}

// Returns the first match. Bank and pad must be equal, while a negative plane, block or page in
// the fault matches any. A query with -1 finds only faults that leave that field open, so a fault
// limited to one plane does not make pad_absent() true.
const nand_fault *nand_array::fault(nand_fault::kind_t k, int bank, int plane, int pad, int block, int page) const {
    for (const nand_fault &f : faults_)
        if (f.kind == k && f.bank == bank && f.pad == pad && (f.plane < 0 || f.plane == plane) &&
            (f.block < 0 || f.block == block) && (f.page < 0 || f.page == page))
            return &f;
    return nullptr;
}

bool nand_array::pad_absent(int bank, int pad) const {
    return fault(nand_fault::absent, bank, -1, pad, -1, -1) != nullptr;
}

bool nand_array::pad_protected(int bank, int pad) const {
    return fault(nand_fault::write_protect, bank, -1, pad, -1, -1) != nullptr;
}

bool nand_array::feature_stuck(int bank, int pad, uint8_t address) const {
    for (const nand_fault &f : faults_)
        if (f.kind == nand_fault::feature_stuck && f.bank == bank && f.pad == pad && (f.feature < 0 || f.feature == address))
            return true;
    return false;
}

nand_result nand_array::erase(int bank, int plane, int pad, int block) {
    return erase_torn(bank, plane, pad, block, false, g_.pages());
}

// An erase that may stop part way. With garble the programmed pages keep their state but get
// spoilt bytes; otherwise only pages below erased_pages are cleared. With 3, pages 0 to 2 are
// erased and the rest keep their data.
nand_result nand_array::erase_torn(int bank, int plane, int pad, int block, bool garble, int erased_pages) {
    if (!valid(bank, plane, pad, block, 0)) return nand_result::out_of_range;
    if (frozen_) return nand_result::failed;
    if (pad_absent(bank, pad)) return nand_result::absent;
    if (pad_protected(bank, pad)) return nand_result::protected_;
    if (fault(nand_fault::erase_fail, bank, plane, pad, block, -1)) return nand_result::failed;
    std::vector<uint8_t> rec;
    for (int page = 0; page < g_.pages(); ++page) {
        uint64_t i = index(bank, plane, pad, block, page);
        if (!load(i, rec)) continue;
        if (garble) {
            // Starts at 1 to spare the state byte, so the page still counts as programmed.
            for (size_t k = 1; k < rec.size(); ++k) rec[k] = garbled(rec[k]);
        } else if (page < erased_pages) {
            rec.assign(rec.size(), 0);
        } else {
            continue;
        }
        store(i, rec);
    }
    return nand_result::ok;
}

nand_result nand_array::program(int bank, int plane, int pad, int block, int page, const uint8_t *raw, bool parity) {
    if (!valid(bank, plane, pad, block, page)) return nand_result::out_of_range;
    if (frozen_) return nand_result::failed;
    if (pad_absent(bank, pad)) return nand_result::absent;
    if (pad_protected(bank, pad)) return nand_result::protected_;
    uint64_t i = index(bank, plane, pad, block, page);
    std::vector<uint8_t> rec;
    // Checked before the program fault, so a page in use reports reprogram even where a fault is
    // set. load() has also sized rec for the lines below.
    if (load(i, rec)) return nand_result::reprogram;
    // A failed program leaves the page erased.
    if (fault(nand_fault::program_fail, bank, plane, pad, block, page)) return nand_result::failed;
    rec[0] = parity ? kParity : kProgrammed;
    std::copy(raw, raw + g_.raw_bytes(), rec.begin() + 1);
    store(i, rec);
    return nand_result::ok;
}

nand_result nand_array::read(int bank, int plane, int pad, int block, int page, uint8_t *raw) {
    if (!valid(bank, plane, pad, block, page)) return nand_result::out_of_range;
    if (pad_absent(bank, pad)) return nand_result::absent;
    std::vector<uint8_t> rec;
    if (load(index(bank, plane, pad, block, page), rec)) std::copy(rec.begin() + 1, rec.end(), raw);
    else std::fill(raw, raw + g_.raw_bytes(), 0xFF);
    // Flipped bits spread over the page so that each lands in a different byte where it can.
    if (const nand_fault *f = fault(nand_fault::read_bits, bank, plane, pad, block, page)) {
        uint32_t n = g_.raw_bytes() * 8;
        for (int k = 0; k < f->bits; ++k) {
            // Steps of 297 bits: k = 1 flips bit 1 of byte 37, and k = 2 bit 2 of byte 74, on a
            // page that large. The flips touch the caller's copy, not the stored page.
            uint32_t bit = static_cast<uint32_t>((uint64_t{static_cast<uint32_t>(k)} * 8 * 37 + k) % n);
            raw[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
    return nand_result::ok;
}

// Returns what is stored, without flipped bits. An absent pad is reported in the result, but raw
// and parity are filled all the same.
nand_result nand_array::read_stored(int bank, int plane, int pad, int block, int page, uint8_t *raw, bool *parity) {
    *parity = false;
    if (!valid(bank, plane, pad, block, page)) return nand_result::out_of_range;
    std::vector<uint8_t> rec;
    if (load(index(bank, plane, pad, block, page), rec)) {
        std::copy(rec.begin() + 1, rec.end(), raw);
        *parity = rec[0] == kParity;
    } else {
        std::fill(raw, raw + g_.raw_bytes(), 0xFF);
    }
    return pad_absent(bank, pad) ? nand_result::absent : nand_result::ok;
}

// Joins the positions of all matching faults, so one listed twice comes back twice. The offset
// must match exactly.
std::vector<uint32_t> nand_array::chunk_fault(int bank, int plane, int block, int page, uint32_t offset) const {
    std::vector<uint32_t> out;
    for (const nand_fault &f : faults_)
        if (f.kind == nand_fault::chunk_bits && f.bank == bank && (f.plane < 0 || f.plane == plane) &&
            (f.block < 0 || f.block == block) && (f.page < 0 || f.page == page) && f.offset == offset)
            out.insert(out.end(), f.positions.begin(), f.positions.end());
    return out;
}

bool nand_array::programmed(int bank, int plane, int pad, int block, int page) {
    if (!valid(bank, plane, pad, block, page)) return false;
    std::vector<uint8_t> rec;
    return load(index(bank, plane, pad, block, page), rec);
}

}  // namespace qtxboard
