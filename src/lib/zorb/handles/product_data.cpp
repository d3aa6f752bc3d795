/*
 * Walks checksummed records, and the entries inside them, by moving two offsets in a cursor over a
 * byte area. Each step validates the current record again, checksum included, before its length is
 * used, so the cursor is the only state between calls. The entry offset stays where the walk
 * stopped, which is how a finished walk is told from a broken one. The value readers take an entry
 * pointer the walk returned and do no bounds check against the area.
 */
#include "handles/product_data.h"

#include <algorithm>
#include <cstring>

namespace zorb {
namespace {

// Low byte first: 0x34, 0x12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::size_t record_length(std::span<const std::uint8_t> area, std::size_t offset) { return le16(&area[offset + 2]); }

// Bytes of entries of the current record (its length less the check bytes).
std::size_t entries_bytes(const tlv_cursor& cursor) {
    // A valid record has a length of at least 2, so this cannot wrap; callers check the record
    // first.
    return record_length(cursor.area, cursor.record_offset) - tlv_check_bytes;
}

}  // namespace

std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes) {
    // With no bytes the result is this start value, so a record without entries carries FF FF as
    // its check bytes.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bool tlv_record_valid(std::span<const std::uint8_t> area, std::size_t offset) {
    if (offset + tlv_record_header_bytes > area.size()) return false;
    if (area[offset] != tlv_record_type) return false;
    const std::size_t length = record_length(area, offset);
    // At offset 100 the largest length that passes is 919, as 100 + 919 is just below 1,020.
    if (length < tlv_check_bytes || offset + length >= tlv_data_area_bytes - tlv_record_header_bytes) return false;
    if (offset + tlv_record_header_bytes + length > area.size()) return false;
    const std::size_t entries = offset + tlv_record_header_bytes;
    // A record at offset 0 with length 10 has entries in bytes 4 to 11 and its check bytes at 12
    // and 13.
    const std::size_t check = entries + length - tlv_check_bytes;
    return crc16_ccitt(area.subspan(entries, length - tlv_check_bytes)) == le16(&area[check]);
}

const std::uint8_t* tlv_record_check(const tlv_cursor& cursor) {
    return tlv_record_valid(cursor.area, cursor.record_offset) ? &cursor.area[cursor.record_offset] : nullptr;
}

const std::uint8_t* tlv_record_first(std::span<const std::uint8_t> area, tlv_cursor* cursor) {
    *cursor = tlv_cursor{area, 0, 0};
    return tlv_record_check(*cursor);
}

const std::uint8_t* tlv_record_next(tlv_cursor* cursor) {
    // Only a valid record's length is trusted to find the next one.
    if (tlv_record_check(*cursor) == nullptr) return nullptr;
    const tlv_cursor previous = *cursor;
    // Length 10 at offset 0 leads to offset 14. The sum stays below 1,024 for a valid record, so
    // the 16-bit cast loses nothing.
    cursor->record_offset = static_cast<std::uint16_t>(
        cursor->record_offset + record_length(cursor->area, cursor->record_offset) + tlv_record_header_bytes);
    cursor->entry_offset = 0;
    if (const std::uint8_t* record = tlv_record_check(*cursor)) return record;
    *cursor = previous;
    return nullptr;
}

std::uint8_t tlv_record_key(const std::uint8_t* record) { return record[1]; }

const std::uint8_t* tlv_entry_at_cursor(const tlv_cursor& cursor) {
    if (tlv_record_check(cursor) == nullptr) return nullptr;
    const std::size_t limit = entries_bytes(cursor);
    const std::size_t at = cursor.entry_offset;
    // The header must fit before its length byte is read. With 8 bytes of entries, an entry at 5
    // holding 2 value bytes would end at 9 and is refused.
    if (at + tlv_entry_header_bytes > limit) return nullptr;
    const std::uint8_t* entry = &cursor.area[cursor.record_offset + tlv_record_header_bytes + at];
    if (at + tlv_entry_header_bytes + entry[1] > limit) return nullptr;
    return entry;
}

const std::uint8_t* tlv_entry_first(tlv_cursor* cursor) {
    cursor->entry_offset = 0;
    return tlv_entry_at_cursor(*cursor);
}

const std::uint8_t* tlv_entry_next(tlv_cursor* cursor) {
    const std::uint8_t* current = tlv_entry_at_cursor(*cursor);
    if (current == nullptr) return nullptr;
    // The offset moves even when nothing valid follows; tlv_entries_complete depends on that.
    cursor->entry_offset = static_cast<std::uint16_t>(cursor->entry_offset + tlv_entry_header_bytes + current[1]);
    return tlv_entry_at_cursor(*cursor);
}

bool tlv_entries_complete(const tlv_cursor& cursor) {
    return tlv_record_check(cursor) != nullptr && cursor.entry_offset == entries_bytes(cursor);
}

std::uint8_t tlv_entry_type(const std::uint8_t* entry) { return entry[0]; }
std::uint8_t tlv_entry_length(const std::uint8_t* entry) { return entry[1]; }
bool tlv_entry_bool(const std::uint8_t* entry) { return tlv_entry_uint8(entry) != 0; }
std::uint8_t tlv_entry_uint8(const std::uint8_t* entry) { return entry[1] > 0 ? entry[2] : 0; }
std::uint16_t tlv_entry_uint16(const std::uint8_t* entry) { return entry[1] > 1 ? le16(entry + 2) : tlv_entry_uint8(entry); }
std::uint32_t tlv_entry_uint32(const std::uint8_t* entry) {
    if (entry[1] > 3)
        return static_cast<std::uint32_t>(entry[2]) | static_cast<std::uint32_t>(entry[3]) << 8 |
               static_cast<std::uint32_t>(entry[4]) << 16 | static_cast<std::uint32_t>(entry[5]) << 24;
    return tlv_entry_uint16(entry);
}

void tlv_entry_string(const std::uint8_t* entry, char* out, std::size_t size) {
    if (size == 0) return;
    const std::size_t n = std::min<std::size_t>(entry[1], size - 1);
    std::memcpy(out, entry + 2, n);
    out[n] = '\0';
}

}  // namespace zorb
