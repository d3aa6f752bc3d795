// Reading the board's product-data records: checksummed records of type/length/value entries in
// one data area. Every walk is bounded by the area it was given and every entry by the record it
// lies in, whatever the lengths stored in them say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorb {

inline constexpr std::size_t tlv_data_area_bytes = 1024;
inline constexpr std::uint8_t tlv_record_type = 2;
inline constexpr std::size_t tlv_record_header_bytes = 4;
inline constexpr std::size_t tlv_check_bytes = 2;
inline constexpr std::size_t tlv_entry_header_bytes = 2;

enum tlv_record_key : std::uint8_t { tlv_key_product = 1, tlv_key_board = 2, tlv_key_capacity = 3 };

struct tlv_cursor {
    std::span<const std::uint8_t> area;
    std::uint16_t record_offset = 0;  // from the start of the area
    std::uint16_t entry_offset = 0;   // from the first entry of the current record
};

std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes);

// A record is valid when its header and all its length lie inside the area, its type is 2, its
// length (entries plus check bytes) is at least 2 and below 1,020 minus its offset, and the
// check bytes match its entries.
bool tlv_record_valid(std::span<const std::uint8_t> area, std::size_t offset);

// The current record when valid, else null.
const std::uint8_t* tlv_record_check(const tlv_cursor& cursor);
const std::uint8_t* tlv_record_first(std::span<const std::uint8_t> area, tlv_cursor* cursor);
// Moves to the record after the current one; when that is not valid the cursor stays put and the
// result is null.
const std::uint8_t* tlv_record_next(tlv_cursor* cursor);
std::uint8_t tlv_record_key(const std::uint8_t* record);

// The entry at the cursor when its header and its whole value lie before the record's check
// bytes, else null.
const std::uint8_t* tlv_entry_at_cursor(const tlv_cursor& cursor);
const std::uint8_t* tlv_entry_first(tlv_cursor* cursor);
const std::uint8_t* tlv_entry_next(tlv_cursor* cursor);
// True when the entries walked so far end exactly at the check bytes: a walk that stopped short
// met an entry whose length runs past its record.
bool tlv_entries_complete(const tlv_cursor& cursor);

// Readers of an entry handed out by the walk; value bytes the entry does not have read as 0.
std::uint8_t tlv_entry_type(const std::uint8_t* entry);
std::uint8_t tlv_entry_length(const std::uint8_t* entry);
bool tlv_entry_bool(const std::uint8_t* entry);
std::uint8_t tlv_entry_uint8(const std::uint8_t* entry);
std::uint16_t tlv_entry_uint16(const std::uint8_t* entry);
std::uint32_t tlv_entry_uint32(const std::uint8_t* entry);
// The value as a text cut to size - 1 characters and terminated; nothing for size 0.
void tlv_entry_string(const std::uint8_t* entry, char* out, std::size_t size);

}  // namespace zorb
