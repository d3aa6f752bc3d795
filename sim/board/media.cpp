/*
 * Does the arithmetic for stored chunks: sizes in whole 8-byte words, a seeded scrambler, check
 * bytes, and a binary BCH code that finds flipped bits. The code never handles data bits
 * themselves: syndromes turns a list of flipped positions into odd syndromes, pack lays these out
 * as bytes, and decode turns them back into positions. Its constructor must first build the log
 * and antilog tables that mul and inv read. locate does the solving for decode, solvable and
 * uncorrectable.
 */
#include "board/media.h"

#include <cstring>
#include <stdexcept>

namespace qtxboard {

namespace {
uint32_t round8(uint32_t bytes) { return (bytes + 7) / 8 * 8; }
}  // namespace

// Sizes round up to bytes, then to 8-byte words: 8192 data bits in an 8752-bit codeword give 1024
// data bytes, and the 560 parity bits take 70 bytes, kept as 72. A codeword no longer than its
// data gets no check bytes instead of a wrapped difference.
chunk_geometry chunk_geometry_of(uint32_t data_bits, uint32_t codeword_bits) {
    chunk_geometry g;
    g.data = round8((data_bits + 7) / 8);
    uint32_t parity = codeword_bits > data_bits ? codeword_bits - data_bits : 0;
    g.check = round8((parity + 7) / 8);
    return g;
}

namespace {

uint64_t load64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
void store64(uint8_t *p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

// The keystream's next eight bytes, little-endian.
uint64_t next_key(uint64_t &x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
}

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

// XOR with a stream fixed by the seed is its own inverse, so a second call with the same seed
// restores the data.
void scramble(uint16_t seed, uint8_t *data, size_t bytes) {
    // A xorshift keystream, eight bytes a step; the seed only picks its starting state, so every
    // seed gives a different stream and none gives the all-zero state.
    uint64_t x = (uint64_t{seed} + 1) * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) store64(data + i, load64(data + i) ^ next_key(x));
    if (i < bytes) {
        const uint64_t k = next_key(x);
        for (size_t j = 0; i + j < bytes; ++j) data[i + j] ^= static_cast<uint8_t>(k >> (8 * j));
    }
}

void check_bytes(const uint8_t *data, size_t bytes, uint8_t *out, size_t check) {
    // Four lanes of eight bytes, each a multiply-and-xor chain (a bijection per word, so any one
    // changed word changes its lane), folded with the tail and the length at the end.
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t h[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full};
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32)
        for (int l = 0; l < 4; ++l) h[l] = (h[l] ^ load64(data + i + 8 * l)) * kPrime;
    // Words left after the 32-byte rounds all go to lane 0: 44 bytes make one round, one word here
    // and a 4-byte tail.
    for (; i + 8 <= bytes; i += 8) h[0] = (h[0] ^ load64(data + i)) * kPrime;
    uint64_t tail = 0;
    for (size_t j = 0; i + j < bytes; ++j) tail |= uint64_t{data[i + j]} << (8 * j);
    // Mixing in the length tells apart inputs that differ only in trailing zero bytes of the tail.
    uint64_t d = mix(h[0] ^ tail ^ bytes);
    for (int l = 1; l < 4; ++l) d = mix(d ^ h[l]);
    for (size_t k = 0; k < check; ++k) {
        const uint64_t w = d ^ (uint64_t{k / 8} * 0x9E3779B97F4A7C15ull);
        out[k] = static_cast<uint8_t>(w >> (8 * (k % 8)));
    }
}

bch_code::bch_code(uint32_t polynomial, uint32_t codeword_bits, uint32_t t) : codeword_bits_(codeword_bits), t_(t) {
    // The highest set bit gives the field's degree: 0x11D has bit 8 set, so m_ is 8 and n_ is 255.
    for (uint32_t b = 31; b > 0; --b)
        if (polynomial & (1u << b)) {
            m_ = b;
            break;
        }
    if (m_ < 2 || m_ > 16) throw std::invalid_argument("the ECC polynomial names no field the engine has");
    n_ = (1u << m_) - 1;
    alog_.assign(n_, 0);
    log_.assign(n_ + 1, 0);
    uint32_t x = 1;
    for (uint32_t i = 0; i < n_; ++i) {
        alog_[i] = x;
        log_[x] = i;
        x <<= 1;
        if (x & (1u << m_)) x ^= polynomial;
    }
    if (x != 1) throw std::invalid_argument("the ECC polynomial is not primitive");
}

uint32_t bch_code::mul(uint32_t a, uint32_t b) const {
    if (!a || !b) return 0;
    return alog_[(log_[a] + log_[b]) % n_];
}

// The argument must be non-zero: log_[0] stays 0, so zero would answer 1. locate only passes
// non-zero discrepancies.
uint32_t bch_code::inv(uint32_t a) const { return alog_[(n_ - log_[a]) % n_]; }

std::vector<uint32_t> bch_code::syndromes(const std::vector<uint32_t> &bits) const {
    std::vector<uint32_t> s(t_, 0);
    for (uint32_t q : bits) {
        // Positions count from the other end of each 64-bit word, so bit 0 becomes 63. Those past
        // the codeword are ignored, and a position listed twice cancels itself.
        uint32_t p = q ^ 63u;
        if (p >= codeword_bits_) continue;
        uint64_t e = codeword_bits_ - 1 - p;
        for (uint32_t i = 0; i < t_; ++i) s[i] ^= pow_alpha((2 * i + 1) * e);
    }
    return s;
}

uint32_t bch_code::packed_bytes() const { return ((m_ * t_ + 7) / 8 + 7) / 8 * 8; }

// Packs m_ bits per syndrome, lowest bit first and without gaps: with m_ 14, the second starts at
// byte 1, bit 6.
std::vector<uint8_t> bch_code::pack(const std::vector<uint32_t> &syndromes) const {
    std::vector<uint8_t> out(packed_bytes(), 0);
    for (size_t i = 0; i < syndromes.size() && i < t_; ++i)
        for (uint32_t b = 0; b < m_; ++b)
            if (syndromes[i] >> b & 1u) {
                size_t at = i * m_ + b;
                out[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
            }
    return out;
}

bool bch_code::locate(const std::vector<uint32_t> &odd, std::vector<uint32_t> *locations) const {
    if (odd.size() != t_) return false;
    // S1 .. S2t, the even ones squares of the halves.
    std::vector<uint32_t> s(2 * t_ + 1, 0);
    for (uint32_t i = 0; i < t_; ++i) s[2 * i + 1] = odd[i];
    // Squaring is linear in a binary field, so S2 is S1 squared; ascending order matters because
    // S4 needs S2.
    for (uint32_t j = 2; j <= 2 * t_; j += 2) s[j] = mul(s[j / 2], s[j / 2]);
    // Berlekamp-Massey: c is the current locator, b the one before its last length change, last
    // the discrepancy at that change, and shift the steps since.
    std::vector<uint32_t> c{1}, b{1};
    size_t l = 0, shift = 1;
    uint32_t last = 1;
    for (size_t r = 0; r < 2 * t_; ++r) {
        uint32_t d = s[r + 1];
        for (size_t i = 1; i <= l && i < c.size(); ++i) d ^= mul(c[i], s[r + 1 - i]);
        if (!d) {
            shift++;
            continue;
        }
        std::vector<uint32_t> prev = c;
        uint32_t k = mul(d, inv(last));
        if (c.size() < b.size() + shift) c.resize(b.size() + shift, 0);
        for (size_t i = 0; i < b.size(); ++i) c[i + shift] ^= mul(k, b[i]);
        if (2 * l <= r) {
            l = r + 1 - l;
            b = prev;
            last = d;
            shift = 1;
        } else {
            shift++;
        }
    }
    if (l > t_) return false;
    c.resize(l + 1, 0);
    std::vector<uint32_t> found;
    // A root at alpha^j marks an error at exponent n_ - j, the inverse. The search covers the
    // whole field, so it can find exponents beyond a shortened codeword.
    for (uint32_t j = 0; j < n_ && found.size() <= l; ++j) {
        // The locator at alpha^j.
        uint32_t v = 0;
        for (size_t i = 0; i <= l; ++i) v ^= mul(c[i], pow_alpha(uint64_t{i} * j));
        if (!v) found.push_back((n_ - j) % n_);
    }
    // Fewer distinct roots than the locator's length means no pattern of up to t_ errors fits.
    // All-zero syndromes give length 0 and succeed with no locations.
    if (found.size() != l) return false;
    *locations = found;
    return true;
}

// Undoes the position mapping of syndromes. When this returns false, bits may be untouched or
// partly filled, so use it only on success.
bool bch_code::decode(const std::vector<uint32_t> &odd, std::vector<uint32_t> *bits) const {
    std::vector<uint32_t> found;
    if (!locate(odd, &found)) return false;
    if (bits) bits->clear();
    for (uint32_t e : found) {
        if (e >= codeword_bits_) return false;
        if (bits) bits->push_back((codeword_bits_ - 1 - e) ^ 63u);
    }
    return true;
}

// Accepts locations outside the codeword too, which decode rejects.
bool bch_code::solvable(const std::vector<uint32_t> &odd) const {
    std::vector<uint32_t> found;
    return locate(odd, &found);
}

std::vector<uint32_t> bch_code::uncorrectable() const {
    // The search runs once, even with concurrent callers; if it throws, call_once leaves the flag
    // unset and the next call tries again.
    std::call_once(uncorrectable_once_, [this] {
        // t + 1 errors nearly always leave the decoder without a locator; the rare pattern that
        // another codeword explains is passed over for the next.
        for (uint32_t start = 0; start < 64; ++start) {
            std::vector<uint32_t> bits;
            for (uint32_t k = 0; k <= t_; ++k) bits.push_back(start + 9 * k);
            std::vector<uint32_t> s = syndromes(bits);
            std::vector<uint32_t> found;
            if (!locate(s, &found)) {
                uncorrectable_ = s;
                return;
            }
        }
        throw std::logic_error("no uncorrectable syndromes found");
    });
    return uncorrectable_;
}

}  // namespace qtxboard
