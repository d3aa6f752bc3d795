// How the board's data path lays data on the media, as pure functions a test can use to predict
// what the NAND array holds: ECC chunks with their check bytes, the scrambler's keystream, and the
// ECC engine's binary BCH code over GF(2^m) whose syndromes the controller posts for software
// correction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qtxboard {

// The chunk geometry of an ECC engine: `data` bytes of a chunk (its data bits / 8, rounded up to
// whole 8-byte words) and `check` bytes after them (its parity bits, rounded up to 8 bytes).
struct chunk_geometry {
    uint32_t data = 0;
    uint32_t check = 0;
    uint32_t raw() const { return data + check; }
};
chunk_geometry chunk_geometry_of(uint32_t data_bits, uint32_t codeword_bits);

// The scrambler: XORs a keystream that the 15-bit chunk seed selects. Applying it twice gives the
// data back.
void scramble(uint16_t seed, uint8_t *data, size_t bytes);

// What the model stores as a chunk's check bytes: a digest of the chunk's stored data bytes, so
// that damage the ECC engine was not told of (a torn page, a raw page written by a test) shows.
void check_bytes(const uint8_t *data, size_t bytes, uint8_t *out, size_t check);

// The binary BCH code of the ECC engine. Bit q of a raw chunk (bit q mod 8 of byte q / 8) is
// codeword position p = q with its low 6 bits inverted, and error location e = codeword bits - 1 - p:
// a decoder that finds the root alpha^-e reports q back. Positions with p past the codeword are
// outside the code.
class bch_code {
  public:
    // polynomial: the field's primitive polynomial with its x^m term; t the correction capability.
    bch_code(uint32_t polynomial, uint32_t codeword_bits, uint32_t t);

    uint32_t m() const { return m_; }
    uint32_t t() const { return t_; }
    // Whether chunk bit q is a position of the code.
    bool in_code(uint32_t q) const { return (q ^ 63u) < codeword_bits_; }
    // S1, S3, ..., S(2t-1) of errors at chunk bits q (each in the code, each once).
    std::vector<uint32_t> syndromes(const std::vector<uint32_t> &bits) const;
    // The syndromes packed as the check-byte record carries them: syndrome i from bit i x m, least
    // significant bit first, in ceil(m t / 8) bytes rounded up to 8.
    std::vector<uint8_t> pack(const std::vector<uint32_t> &syndromes) const;
    uint32_t packed_bytes() const;
    // Decodes odd syndromes as software would: the chunk bits in error, or false when a locator of
    // at most t terms with as many roots does not exist.
    bool decode(const std::vector<uint32_t> &syndromes, std::vector<uint32_t> *bits) const;
    // Whether a decoder that searches the whole field finds a locator of at most t terms with as
    // many roots (a pattern of more than t errors may still be taken for another).
    bool solvable(const std::vector<uint32_t> &syndromes) const;
    // Odd syndromes that no pattern of t errors or fewer explains.
    std::vector<uint32_t> uncorrectable() const;

  private:
    // The error locator of the syndromes (Berlekamp-Massey) and the location e of each root
    // alpha^-e, searched over the whole field as software searches it: false when the locator has
    // more than t terms or fewer roots than terms.
    bool locate(const std::vector<uint32_t> &odd, std::vector<uint32_t> *locations) const;
    uint32_t mul(uint32_t a, uint32_t b) const;
    uint32_t inv(uint32_t a) const;
    uint32_t pow_alpha(uint64_t e) const { return alog_[e % n_]; }

    uint32_t m_ = 0, n_ = 0, codeword_bits_, t_;
    std::vector<uint32_t> alog_, log_;
    // uncorrectable() depends on the code alone, and each search runs the whole field: the first
    // answer is kept for every later uncorrectable chunk.
    mutable std::once_flag uncorrectable_once_;
    mutable std::vector<uint32_t> uncorrectable_;
};

}  // namespace qtxboard
