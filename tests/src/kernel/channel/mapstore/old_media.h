// Older media for the upgrade's tests: the old log's entities as the old format stores them, and
// an old map's EB laid into the board model's NAND with the page layout the driver reads it by.
#pragma once
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/old_format.h"
#include "channel/bch.h"
#include "channel/geom.h"
#include "channel/record.h"

namespace oldmedia {

using qtxboard::old_entity;
using qtxboard::old_map_image;

constexpr u32 kAction = 1u << 24;

inline void put16(std::vector<u8> &v, u32 x) {
    v.push_back(static_cast<u8>(x));
    v.push_back(static_cast<u8>(x >> 8));
}
inline void put32(std::vector<u8> &v, u32 x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}
inline void append(std::vector<u8> &to, const std::vector<u8> &from) { to.insert(to.end(), from.begin(), from.end()); }

// Action entities. Plane blocks are EB x planes + plane.
inline std::vector<u8> replacement(const std::vector<std::pair<u32, u32>> &chip_block) {
    std::vector<u8> b = {0, 0};
    put32(b, static_cast<u32>(chip_block.size()));
    for (auto [chip, block] : chip_block) {
        put16(b, chip);
        put16(b, block);
        put32(b, 0);
    }
    return old_entity(kAction | 1, b);
}
inline std::vector<u8> chip_action(const std::vector<std::pair<u32, u32>> &chip_block) {
    std::vector<u8> b = {0, 0};
    put32(b, static_cast<u32>(chip_block.size()));
    for (auto [chip, block] : chip_block) {
        put16(b, chip);
        put16(b, block);
    }
    return old_entity(kAction | 2, b);
}
inline std::vector<u8> pad_action(const std::vector<std::pair<u32, u32>> &pad_banks) {
    std::vector<u8> b;
    put32(b, static_cast<u32>(pad_banks.size()));
    for (auto [pad, banks] : pad_banks) {
        put16(b, pad);
        put16(b, banks);
        put16(b, 0);
    }
    return old_entity(kAction | 3, b);
}
inline std::vector<u8> filler(u32 length, u32 type = 0x00000007) {
    return old_entity(type, std::vector<u8>(length - 8, 0x3C));
}
inline std::vector<u8> marker(u32 type) {
    std::vector<u8> v;
    put32(v, type);
    put32(v, 0);
    return v;
}

// An old map's EB: page 0's image, and the old log's pages from page 1 on.
struct old_eb {
    old_map_image image;
    std::vector<std::vector<u8>> pages;
};

// The data bytes of a page of the EB as the channel lays it out, and the key its chunks were
// scrambled with under the old seed (the controller's default mode: the seed plus the page's
// data offset / 8).
inline std::pair<u32, std::optional<u16>> page_layout(nexora_channel *chan, u16 eb, u32 page, u16 seed) {
    qtx_log_addr addr;
    u32 bytes = 0;
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)page, 0)), &addr, &bytes);
    std::optional<u16> key;
    if (seed) key = static_cast<u16>((seed + addr.offset / 8) & 0x7FFF);
    return {bytes, key};
}

// A log stream cut into the EB's pages from page 1 on; empty when it does not fit.
inline std::vector<std::vector<u8>> paged(nexora_channel *chan, u16 eb, const std::vector<u8> &stream) {
    std::vector<std::vector<u8>> pages;
    size_t at = 0;
    for (u32 p = 1; at < stream.size() && p < chan->geom.block_num_pages; p++) {
        const size_t n = std::min<size_t>(page_layout(chan, eb, p, 0).first, stream.size() - at);
        pages.emplace_back(stream.begin() + at, stream.begin() + at + n);
        at += n;
    }
    if (at != stream.size()) pages.clear();
    return pages;
}

// Lays the old EB into the model's NAND: false when a page could not be written.
inline bool write_old(qtxboard::board &m, nexora_channel *chan, u16 eb, const old_eb &o) {
    const u16 seed = o.image.prefix ? qtxboard::old_prefix_seed(o.image.prefix_a) : 0;
    if (!qtxboard::write_old_page(m, 0, eb, 0, qtxboard::old_map_page0(o.image), page_layout(chan, eb, 0, 0).first))
        return false;
    for (size_t i = 0; i < o.pages.size(); i++) {
        const auto [bytes, key] = page_layout(chan, eb, static_cast<u32>(i + 1), seed);
        if (!qtxboard::write_old_page(m, 0, eb, static_cast<int>(i + 1), o.pages[i], bytes, key)) return false;
    }
    return true;
}

// Media of the 11-bit software ECC: each page of an EB a run of 240-byte codewords of the code
// the channel's software codec decodes, stored raw.
struct old_11bit_media {
    qtx_swecc *codec = qtx_swecc_create_channel(qtx_swecc_find_params(1913, 1792, 11));
    u32 chunks = 0;  // a page's chunks: its raw bytes / 240

    explicit old_11bit_media(nexora_channel *chan) {
        const qtx_chan_geom &g = chan->geom;
        chunks = g.data_pads * (g.pad_page_size + g.pad_spare_size) * g.planes / qtxboard::kOld11BitChunk;
    }
    ~old_11bit_media() { qtx_swecc_destroy(codec); }
    old_11bit_media(const old_11bit_media &) = delete;
    old_11bit_media &operator=(const old_11bit_media &) = delete;

    u32 page_data() const { return chunks * qtxboard::kOld11BitData; }
    // A page's raw bytes for its data.
    std::vector<u8> page(const std::vector<u8> &data) const {
        return qtxboard::old_11bit_page(data, chunks, [this](uint8_t *chunk) { qtx_swecc_encode(codec, chunk, chunk); });
    }
    // The EB's pages: page 0 the map image, then the log's stream in pages of `page_data()` bytes.
    // `damage` runs on each page's raw bytes (page number, bytes) before it is written.
    bool write(qtxboard::board &m, u16 eb, const old_map_image &image, const std::vector<u8> &stream,
               const std::function<void(u32, std::vector<u8> &)> &damage = {}) const {
        std::vector<std::vector<u8>> pages{qtxboard::old_map_page0(image)};
        for (size_t at = 0; at < stream.size(); at += page_data())
            pages.emplace_back(stream.begin() + at, stream.begin() + std::min<size_t>(stream.size(), at + page_data()));
        for (u32 p = 0; p < pages.size(); p++) {
            std::vector<u8> raw = page(pages[p]);
            if (raw.empty()) return false;
            if (damage) damage(p, raw);
            if (!qtxboard::write_old_raw_page(m, 0, eb, static_cast<int>(p), raw)) return false;
        }
        return true;
    }
};

}  // namespace oldmedia
