// The NAND array of one pipeline: banks of chips, each chip a pad of a bank with one or two planes
// of blocks, each block of pages with their spare area. A page is erased (reads all 0xFF) or
// programmed; it is programmed once between erases. With a state directory the array lives in a
// file there and a new array on the same directory (a power cycle) finds it as it was. An array
// may also be a copy on write of another array's file: what it has not changed reads from there,
// and that file is never written.
// Faults are set by tests and are not kept across a power cycle.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qtxboard {

struct nand_geometry {
    int banks = 2;
    int planes = 2;             // planes per chip
    int data_pads = 4;
    int parity_pads = 1;        // the parity pad follows the data pads
    int blocks = 16;            // blocks per plane
    int page_bits = 2;          // log2 of pages per block
    uint32_t page_bytes = 64;   // data bytes of a page
    uint32_t spare_bytes = 8;   // spare area of a page
    int pads() const { return data_pads + parity_pads; }
    int pages() const { return 1 << page_bits; }
    uint32_t raw_bytes() const { return page_bytes + spare_bytes; }
};

// What an array operation answers, as the chip's status would.
enum class nand_result : uint8_t {
    ok,
    failed,       // the chip reported the operation failed (injected)
    absent,       // no chip answers on this pad
    protected_,   // the pad is write-protected: nothing was changed
    reprogram,    // a program of a page already programmed since its erase: nothing was changed
    out_of_range, // no such bank, plane, pad, block or page
};
const char *nand_result_name(nand_result r);

struct nand_fault {
    enum kind_t : uint8_t {
        erase_fail,     // erases of the block fail (and leave it as it was)
        program_fail,   // programs of the page fail (and leave it erased)
        read_bits,      // reads of the page come back with `bits` bits flipped
        absent,         // the pad has no chip
        write_protect,  // the pad refuses erases and programs
        feature_stuck,  // SET FEATURES of `feature` is taken but leaves the chip's parameters as they were
        chunk_bits,     // data path reads of one ECC chunk come back with the bits `positions` flipped
    } kind;
    int bank;
    int pad;
    int plane = -1;  // -1: every plane
    int block = -1;  // -1: every block
    int page = -1;   // -1: every page
    int bits = 0;    // read_bits: how many
    int feature = -1;  // feature_stuck: the feature address (-1: every one)
    // chunk_bits: the chunk that starts `offset` raw bytes into the plane row of bank, plane, block
    // and page (pad is not used), and its bits in error: bit q is bit q mod 8 of the raw chunk's
    // byte q / 8, check bytes included.
    uint32_t offset = 0;
    std::vector<uint32_t> positions{};
};

class nand_array {
  public:
    // `file` empty: the array lives in memory only. `base`: a file of the same geometry whose
    // pages the array reads until it programs or erases them itself.
    nand_array(const nand_geometry &g, std::string file, std::string base = {});
    ~nand_array();
    nand_array(const nand_array &) = delete;
    nand_array &operator=(const nand_array &) = delete;

    const nand_geometry &geometry() const { return g_; }

    // The data path's calls: a page of one pad with its spare area (raw_bytes() bytes: data, then
    // spare). A read of an erased page gives all 0xFF.
    nand_result erase(int bank, int plane, int pad, int block);
    // A page programmed as the parity of its stripe is marked so; the data path reads the stripe
    // by that mark.
    nand_result program(int bank, int plane, int pad, int block, int page, const uint8_t *raw, bool parity = false);
    nand_result read(int bank, int plane, int pad, int block, int page, uint8_t *raw);
    // The page as it is stored, without the read faults; and whether it holds a stripe's parity.
    nand_result read_stored(int bank, int plane, int pad, int block, int page, uint8_t *raw, bool *parity);
    bool programmed(int bank, int plane, int pad, int block, int page);
    // An erase the power cut: the block's pages from `erased_pages` on keep what they held; with
    // `garble`, instead, every page it held programmed is left unreadable (its bytes garbled, so
    // that no chunk matches its check bytes) and the erased ones stay erased.
    nand_result erase_torn(int bank, int plane, int pad, int block, bool garble, int erased_pages);
    // What a torn program or erase leaves of a programmed byte.
    static uint8_t garbled(uint8_t v) { return v ^ 0xA5; }
    // The board's power is gone: erases and programs change nothing any more (and answer failed).
    void freeze() { frozen_ = true; }
    bool frozen() const { return frozen_; }
    // The bits in error of a chunk of a plane row (chunk_bits faults), in the order given.
    std::vector<uint32_t> chunk_fault(int bank, int plane, int block, int page, uint32_t offset) const;

    void add_fault(const nand_fault &f) { faults_.push_back(f); }
    void clear_faults() { faults_.clear(); }
    bool pad_absent(int bank, int pad) const;
    bool pad_protected(int bank, int pad) const;
    bool feature_stuck(int bank, int pad, uint8_t address) const;

  private:
    bool valid(int bank, int plane, int pad, int block, int page) const;
    uint64_t index(int bank, int plane, int pad, int block, int page) const;
    // A page record: a state byte (0 erased, 1 programmed, 2 programmed as a stripe's parity, 3
    // erased over a base whose page the array no longer reads), then the raw page. A record of
    // state 0 (a hole of the file, say) of an array with a base is the base's.
    bool load(uint64_t i, std::vector<uint8_t> &rec);
    void store(uint64_t i, const std::vector<uint8_t> &rec);
    const nand_fault *fault(nand_fault::kind_t k, int bank, int plane, int pad, int block, int page) const;

    const nand_geometry g_;
    const std::string file_;
    int fd_ = -1;
    int base_fd_ = -1;
    std::unordered_map<uint64_t, std::vector<uint8_t>> mem_;
    std::vector<nand_fault> faults_;
    bool frozen_ = false;
};

}  // namespace qtxboard
