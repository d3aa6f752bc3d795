// Older on-flash formats laid into the NAND array as the data path of that time stored them.
#include "board/old_format.h"

#include <algorithm>
#include <cstring>

#include "board/board.h"
#include "board/media.h"
#include "board/nand_array.h"

namespace qtxboard {

namespace {

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes 8 keystream bytes from a 15-bit shift register, lowest bit first. Adding the block number
// to the seed lets a block be made without running through the earlier ones. Bit 15 of the seed is
// masked off, and a sum of 0 modulo 0x8000 gives an all-zero block. From state 1, bit 0 is set,
// the state becomes 0x6000 and the next set bit is 14.
uint64_t keystream_block(uint32_t seed, uint32_t block) {
    uint32_t s = (seed + block) & 0x7FFFu;
    uint64_t out = 0;
    for (int k = 0; k < 64; k++) {
        const uint32_t bit = s & 1u;
        out |= uint64_t{bit} << k;
        s >>= 1;
        if (bit) s ^= 0x6000u;
    }
    return out;
}

// Lays a page's raw bytes as a program with every pad in the mask does: split evenly over the
// planes, plane 0 first, each plane's bytes striped over the data pads, the highest pad their
// parity.
bool lay_raw(nand_array &a, int eb, int bank, int row, const std::vector<uint8_t> &stream) {
    const nand_geometry &g = a.geometry();
    const int parity = g.pads() - 1;
    const size_t n = static_cast<size_t>(parity);
    const size_t per_plane = stream.size() / g.planes;
    const uint32_t page_bytes = g.raw_bytes();
    size_t at = 0;
    for (int plane = 0; plane < g.planes; plane++) {
        // The last plane takes the division's remainder: 101 bytes over 2 planes go as 50 and 51.
        const size_t bytes = plane + 1 == g.planes ? stream.size() - at : per_plane;
        // Rounded up, since the first pads get one byte more when the split is uneven. Planes
        // already programmed stay so on a false return.
        if ((bytes + n - 1) / n > page_bytes) return false;
        std::vector<std::vector<uint8_t>> pads(g.pads(), std::vector<uint8_t>(page_bytes, 0xFF));
        for (size_t k = 0; k < bytes; k++) pads[k % n][k / n] = stream[at + k];
        // The parity covers the whole page, so the 0xFF fill behind short data counts too.
        std::fill(pads[parity].begin(), pads[parity].end(), 0);
        for (int p = 0; p < parity; p++)
            for (uint32_t o = 0; o < page_bytes; o++) pads[parity][o] ^= pads[p][o];
        for (int p = 0; p < g.pads(); p++)
            if (a.program(bank, plane, p, eb, row, pads[p].data(), p == parity) != nand_result::ok) return false;
        at += bytes;
    }
    return true;
}

}  // namespace

// Zero means no keystream. Setting bit 15 keeps other prefixes apart from that: 0x8000 has no low
// bits, yet gives 0x8000 and not 0.
uint16_t old_prefix_seed(uint64_t a) { return a ? static_cast<uint16_t>((a & 0x7FFF) | 0x8000) : 0; }

// XOR undoes itself, so a second call restores the data. The position counts from the start of
// data, not from `from`: byte 20 uses byte 4 of block 2.
void old_keystream(uint16_t seed, uint8_t *data, size_t from, size_t to) {
    for (size_t o = from; o < to; o++) data[o] ^= static_cast<uint8_t>(keystream_block(seed, static_cast<uint32_t>(o / 8)) >> (8 * (o % 8)));
}

std::vector<uint8_t> old_map_page0(const old_map_image &m) {
    const size_t at = m.prefix ? kOldRecordOffset : 0;
    std::vector<uint8_t> v(at + 288, 0);
    if (m.prefix) {
        put64(v.data(), m.prefix_a);
        // The second prefix word is the complement of the first, or 0 when the first is 0, XORed
        // with the key.
        put64(v.data() + 8, (m.prefix_a ? ~m.prefix_a : 0) ^ kOldPrefixKey);
    }
    uint8_t *img = v.data() + at;
    // With the second magic at offset 36, the first eight bytes of the record stay zero.
    if (m.second_magic) put64(img + 36, kOldMapMagic2);
    else put64(img, kOldMapMagic);
    put32(img + 8, m.revision);
    put32(img + 12, m.copy0);
    put32(img + 16, m.copy1);
    const uint16_t seed = m.prefix ? old_prefix_seed(m.prefix_a) : 0;
    // Runs after all fields are in place, and starts at the record so that the prefix, which
    // yields the seed, stays readable.
    if (seed) old_keystream(seed, v.data(), kOldRecordOffset, v.size());
    return v;
}

std::vector<uint8_t> old_entity(uint32_t type, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> v(8 + body.size());
    put32(v.data(), type);
    // The length counts the 8 header bytes: a body of 12 gives 20.
    put32(v.data() + 4, static_cast<uint32_t>(v.size()));
    std::copy(body.begin(), body.end(), v.begin() + 8);
    return v;
}

bool write_old_page(board &b, int pipeline, int eb, int page, const std::vector<uint8_t> &bytes_in,
                    size_t page_data_bytes, std::optional<uint16_t> key) {
    nand_array &a = b.nand(pipeline);
    const nand_geometry &g = a.geometry();
    const board_desc::ecc_engine &e = b.desc().ecc;
    const chunk_geometry c = chunk_geometry_of(e.data_bits, e.codeword_bits);
    // Consecutive pages rotate over the banks: with 4 banks, page 9 is bank 1, row 2.
    const int bank = page % g.banks, row = page / g.banks;
    if (!c.data || row >= g.pages() || g.pads() < 2 || bytes_in.size() > page_data_bytes) return false;
    std::vector<uint8_t> data(bytes_in);
    // Short data is filled with 0xFF up to whole chunks, and that fill is scrambled and checked
    // like the rest.
    data.resize((page_data_bytes + c.data - 1) / c.data * c.data, 0xFF);
    const size_t chunks = (data.size() + c.data - 1) / c.data;
    std::vector<uint8_t> stream(chunks * c.raw(), 0xFF);
    for (size_t k = 0; k < chunks; k++) {
        uint8_t *dst = &stream[k * c.raw()];
        const size_t n = std::min<size_t>(c.data, data.size() - k * c.data);
        std::memcpy(dst, data.data() + k * c.data, n);
        // The first chunk of each bank's first row is stored as it is, as the data path does.
        if (key && !(row == 0 && k == 0))
            scramble(static_cast<uint16_t>((*key + k * c.data / 8) & 0x7FFF), dst, c.data);
        // Computed after scrambling, because the check bytes must match the data as it is stored.
        check_bytes(dst, c.data, dst + c.data, c.check);
    }
    return lay_raw(a, eb, bank, row, stream);
}

// Returns an empty vector when the data exceeds the chunks or no encoder is given. Chunks past the
// end of the data are still encoded, as 0xFF.
std::vector<uint8_t> old_11bit_page(const std::vector<uint8_t> &data, size_t chunks, const old_11bit_encoder &encode) {
    std::vector<uint8_t> raw(chunks * kOld11BitChunk, 0xFF);
    if (data.size() > chunks * kOld11BitData || !encode) return {};
    for (size_t k = 0; k < chunks; k++) {
        uint8_t chunk[kOld11BitChunk];
        // The encoder works in place and finds its check area zeroed.
        std::memset(chunk, 0, sizeof chunk);
        std::memset(chunk, 0xFF, kOld11BitData);
        const size_t from = k * kOld11BitData;
        if (from < data.size())
            std::memcpy(chunk, data.data() + from, std::min<size_t>(kOld11BitData, data.size() - from));
        encode(chunk);
        std::memcpy(raw.data() + k * kOld11BitChunk, chunk, kOld11BitChunk);
    }
    return raw;
}

// The bytes go down unchanged, so any check bytes must already be in raw; only the parity pad is
// added.
bool write_old_raw_page(board &b, int pipeline, int eb, int page, const std::vector<uint8_t> &raw) {
    nand_array &a = b.nand(pipeline);
    const nand_geometry &g = a.geometry();
    const int bank = page % g.banks, row = page / g.banks;
    if (row >= g.pages() || g.pads() < 2) return false;
    return lay_raw(a, eb, bank, row, raw);
}

}  // namespace qtxboard
