// Images of older on-flash formats, written straight into a board's NAND array so that tests find
// media an older generation of the driver left: an erase block's page 0 with the old map image
// (with or without the old prefix, whose bytes from 64 on are scrambled in software), and its
// later pages with the old media event log as the controller stored them under the EB's seed.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qtxboard {

class board;

constexpr uint64_t kOldPrefixKey = 0x5f624c654163485full;
constexpr uint64_t kOldMapMagic = 0x0123456789abcdefull;
constexpr uint64_t kOldMapMagic2 = 0x5aa54b6c47215aa5ull;
constexpr uint32_t kOldRecordOffset = 64;

// The old map image of one erase block.
struct old_map_image {
    bool prefix = false;       // the 16-byte prefix, and the image at byte 64
    uint64_t prefix_a = 0;     // its first word; 0 stores the image unscrambled
    bool second_magic = false; // the magic at byte 36 instead of byte 0
    uint32_t revision = 1;
    uint32_t copy0 = 0, copy1 = 0;
};

// The seed an old prefix gives its erase block: 0 for a first word of 0, else its low 15 bits
// with bit 15 set.
uint16_t old_prefix_seed(uint64_t a);
// The old software keystream over bytes [from, to) of `data`: byte o is XORed with byte o mod 8
// of the 64 bits a 15-bit LFSR (feedback 0x6000, shifting right, output bit 0) gives from state
// (seed + o / 8) mod 2^15.
void old_keystream(uint16_t seed, uint8_t *data, size_t from, size_t to);
// The first bytes of page 0 for the image: the prefix and the image at 64, scrambled from 64, or
// the image at 0.
std::vector<uint8_t> old_map_page0(const old_map_image &image);
// One old entity: u32 type, u32 length (8 + body), the body; little-endian.
std::vector<uint8_t> old_entity(uint32_t type, const std::vector<uint8_t> &body);

// Programs page `page` of erase block `eb` of pipeline `pipeline` (pages in bank-interleaved
// order: bank = page mod banks, row page / banks) as the data path stores a page of
// `page_data_bytes` (whole chunks: what the driver lays on that page): the data, filled up with
// 0xFF, cut into ECC chunks of the engine's data size, chunk j scrambled
// with key (key + j x chunk data / 8) mod 2^15 when a key is given, each followed by its check
// bytes; the raw stream split evenly over the planes, plane 0 first; each plane's bytes striped
// over the bank's data pads (every pad but the highest, which holds their parity). The first
// chunk of each bank's first row is never scrambled. The block must be erased. Returns false when a program
// failed or the data does not fit the page.
bool write_old_page(board &b, int pipeline, int eb, int page, const std::vector<uint8_t> &data,
                    size_t page_data_bytes, std::optional<uint16_t> key = std::nullopt);

// Media of the 11-bit software ECC: a page is a run of 240-byte chunks, each 224 data bytes and
// the parity of the (1913, 1792, 11) code after them, stored as the data path stores a page in
// raw mode (no chunks of the engine, no scrambling).
constexpr uint32_t kOld11BitChunk = 240;
constexpr uint32_t kOld11BitData = 224;
// Makes a 240-byte chunk whose data bytes 0-223 are set a codeword of the code (the software
// codec's layout, which the caller has).
using old_11bit_encoder = std::function<void(uint8_t *chunk)>;
// `chunks` chunks of the data, filled up with 0xFF; empty when the data does not fit.
std::vector<uint8_t> old_11bit_page(const std::vector<uint8_t> &data, size_t chunks, const old_11bit_encoder &encode);
// Programs page `page` of erase block `eb` (bank-interleaved as above) with `raw` as its raw bytes,
// as a program in raw mode lays them: split evenly over the planes, each plane's bytes striped
// over the bank's data pads with the highest pad their parity. The block must be erased; false
// when a program failed or the bytes do not fit the page.
bool write_old_raw_page(board &b, int pipeline, int eb, int page, const std::vector<uint8_t> &raw);

}  // namespace qtxboard
