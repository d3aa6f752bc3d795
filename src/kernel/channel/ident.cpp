// NAND part identification, part features and the NAND clock generator.
#include "channel/ident.h"

#include <string.h>

#include "channel/media/bank_cache.h"
#include "channel/nand.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/print.h"

namespace {

const char kMsgUnknownMaker[] = QTX_ERR "%s: unknown NAND manufacturer ID 0x%x.\n";
const char kMsgIntelUnsupported[] = QTX_ERR "%s: unsupported%s part. ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n";
const char kMsgToshibaUnsupported[] = QTX_ERR "%s: unsupported%s part, ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n";
const char kMsgOtherUnsupported[] = QTX_ERR "%s: unsupported%s part: ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n";
const char kMsgTurbo[] = QTX_ERR "%s: bad pellark_turbo_boost setting %u.\n";
const char kMsgBlockSize[] = QTX_ERR "%s: unsupported block size encoding (0x%x)\n";
const char kMsgSpareSize[] = QTX_ERR "%s: unsupported spare area size encoding (0x%x)\n";
const char kMsgSpareTooLarge[] = QTX_ERR "%s: spare area size (%d) too large for firmware.  Setting to 448.\n";
const char kMsgOnfiTiming[] = QTX_ERR "%s: Unsupported ONFi timing\n";
const char kMsgBadPeriod[] = QTX_ERR "%s: Invalid NAND clock period - %u\n";
const char kMsgMmcmPeriod[] = QTX_ERR "%s: MMCM Period invalid - %u\n";
const char kMsgMmcmDelay[] = QTX_ERR "%s: MMCM Delay invalid - %u\n";
const char kMsgDrp[] = QTX_ERR "%s: Failed to set DRP clock\n";

constexpr int kUnsupported = QTX_NAND_UNSUPPORTED;

// Marks of the known parts.
enum : u32 {
    // Copied to ident.paired_pages; nothing else in the marks depends on it.
    kPaired = 0x1,
    // Copied to ident.multi_level, and also what a Toshiba part needs for two planes when the
    // two-plane option is 2.
    kMulti = 0x2,
    // features() writes 0 to feature 0x92 on Micron and Intel parts with this mark, unless
    // raw_map_recovery is set.
    kF92 = 0x4,
    // Micron and Intel parts only: sync_mode is set when the part is also on default row 1.
    kSync = 0x8,
    // Micron parts that accept the SLC option through feature 0x91. Without this mark an option of
    // 1 is refused.
    kSlc = 0x10,
    // Intel parts that are refused as soon as the SLC option is set to anything, 0 included.
    kNoSlcOption = 0x20,
    kTwoPlanes = 0x40,  // Samsung and Toshiba parts that allow two planes
    // Gives a Samsung part plane mode 3 instead of 2 when two planes are chosen.
    kMode3 = 0x80,
    // Overrides whatever the maker's own rule allows in choose_planes().
    kOnePlane = 0x100,
    kRefused = 0x200,   // parameters are set, the part is still refused
    // The Toshiba counterpart of kSync: on default row 1 it sets sync_mode and loads equaliser
    // profile B.
    kToggle = 0x400,
    kTurbo = 0x800,     // the clock comes from the turbo-boost tunable
    kAsyncTweak = 0x1000,
};

// One row holds what set_known() copies into the channel's ident. Page and spare are bytes, pages
// is the count per block, and period and phase are picoseconds. The field row is the default row
// handed to qtx_nand_part_select(), which is used for times only when the ID has no row of its own
// in qtx_nand_parts.
struct known_part {
    u8 id[QTX_NAND_ID_BYTES];
    u32 page, spare, pages, block_bits, dies, row;
    u32 period, phase, divider;
    u32 marks;
    u32 blocks;  // 0: 2^block bits
    // Block numbers from gap upward are moved by gap_offset in qtx_nand_block_remap(); a gap of 0
    // means no remapping. In the rows that use it the two add up to 8192, for example 4148 + 4044.
    u32 gap, gap_offset;
    u32 threshold;
    u32 delay0, delay1;
};

// Rows match on all five ID bytes. A period of 0 is no usable clock: qtx_nand_clock_program()
// rejects it, so on a programmable clock such a part needs its period from the turbo setting, the
// board or a tunable.
const known_part kKnown[] = {
    {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 4096, 224, 256, 12, 2, 1, 12000, 6000, 5, kPaired, 0, 0, 0, 0, 0, 0},
    {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 4096, 224, 128, 12, 2, 0, 12000, 6000, 5, 0, 0, 0, 0, 0, 0, 0},
    {{0x2c, 0x68, 0x04, 0x46, 0x89}, 4096, 224, 256, 12, 1, 1, 12000, 6000, 5, kPaired, 0, 0, 0, 0, 0, 0},
    {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 8192, 448, 256, 12, 1, 1, 13000, 1750, 4, kPaired | kMulti | kF92 | kSync | kSlc, 0, 0, 0, 0, 0, 0},
    {{0x2c, 0x68, 0x00, 0x27, 0xa9}, 8192, 448, 128, 12, 1, 0, 13000, 1000, 4, kF92, 0, 0, 0, 0, 0, 0},
    {{0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 8192, 448, 256, 12, 2, 1, 13000, 2250, 4, kPaired | kMulti | kF92 | kSync | kSlc, 0, 0, 0, 0, 0, 0},
    {{0x2c, 0x88, 0x01, 0xa7, 0xa9}, 8192, 448, 128, 12, 2, 0, 15000, 625, 4, kF92, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x68, 0x24, 0x46, 0xa9}, 4096, 224, 256, 12, 1, 1, 13000, 1750, 4, kPaired, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x88, 0x25, 0xc6, 0xa9}, 4096, 224, 256, 12, 2, 1, 13000, 1750, 4, kPaired, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x88, 0x24, 0x48, 0xa9}, 8192, 448, 256, 12, 1, 1, 13000, 1750, 4, kPaired | kMulti | kF92 | kSync | kNoSlcOption, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x88, 0x24, 0x4b, 0xa9}, 8192, 448, 256, 12, 1, 1, 13000, 1750, 4, kPaired | kMulti | kF92 | kSync | kNoSlcOption, 0, 0, 0, 0, 0, 0},
    {{0x89, 0xa8, 0x25, 0xcb, 0xa9}, 8192, 448, 256, 12, 2, 1, 13000, 1750, 4, kPaired | kMulti | kF92 | kSync | kNoSlcOption, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x68, 0x20, 0x27, 0xa9}, 8192, 448, 128, 12, 1, 0, 13000, 1750, 4, kF92 | kAsyncTweak, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x88, 0x21, 0xa7, 0xa9}, 8192, 448, 128, 12, 2, 0, 13000, 1750, 4, kF92 | kAsyncTweak, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x48, 0x20, 0x26, 0xa9}, 4096, 224, 128, 12, 1, 0, 13000, 1750, 4, kPaired, 0, 0, 0, 0, 0, 0},
    {{0x89, 0x68, 0x21, 0xa6, 0xa9}, 4096, 224, 128, 12, 2, 0, 13000, 1750, 4, kPaired, 0, 0, 0, 0, 0, 0},
    {{0x45, 0x58, 0x95, 0x32, 0x7a}, 8192, 448, 128, 13, 1, 1, 0, 0, 0, kPaired | kOnePlane | kRefused, 0, 0, 0, 0, 0, 0},
    {{0x98, 0xde, 0x95, 0x32, 0x7a}, 8192, 448, 128, 14, 1, 1, 0, 0, 5, kPaired | kTwoPlanes, 8200, 4100, 4092, 0, 0, 0},
    {{0x98, 0xd7, 0xd1, 0x22, 0x7a}, 8192, 576, 64, 13, 2, 0, 0, 0, 5, kTurbo | kTwoPlanes, 4148, 4148, 4044, 0, 0, 0},
    {{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 8192, 640, 256, 13, 2, 1, 12000, 1375, 5, kPaired | kMulti | kToggle | kTwoPlanes, 4164, 4164, 4028, 0, 30, 24},
    {{0xec, 0xde, 0xd5, 0x7a, 0x58}, 8192, 640, 128, 13, 2, 1, 0, 0, 5, kTwoPlanes | kMode3, 4152, 4152, 4040, 0, 0, 0},
    {{0xec, 0xd7, 0x51, 0x6a, 0x58}, 8192, 640, 64, 13, 2, 0, 15000, 1750, 5, kTwoPlanes | kMode3, 4152, 4152, 4040, 0, 0, 0},
    {{0xec, 0xd3, 0x51, 0x95, 0x58}, 2048, 64, 64, 12, 2, 0, 0, 0, 5, kOnePlane, 0, 0, 0, 0, 0, 0},
    {{0xec, 0xde, 0x00, 0x15, 0x10}, 2048, 64, 64, 7, 1, 0, 0, 0, 5, kOnePlane, 128, 0, 0, 0, 0, 0},
    {{0xec, 0xd3, 0x10, 0xa6, 0x64}, 4096, 128, 64, 12, 1, 0, 0, 0, 5, kTwoPlanes, 0, 0, 0, 0, 0, 0},
    {{0xec, 0xd5, 0x51, 0xa6, 0x68}, 4096, 128, 64, 12, 2, 0, 0, 0, 5, kTwoPlanes, 0, 0, 0, 0, 0, 0},
    {{0xec, 0xd7, 0x55, 0xb6, 0x78}, 4096, 128, 128, 12, 2, 1, 0, 0, 5, kTwoPlanes, 0, 0, 0, 5, 0, 0},
    {{0xec, 0xd5, 0x14, 0xb6, 0x74}, 4096, 128, 128, 12, 1, 1, 0, 0, 5, kTwoPlanes, 0, 0, 0, 5, 0, 0},
    // Geometry only: the part is known and refused.
    {{0xec, 0xd7, 0xd5, 0x29, 0x38}, 0, 0, 0, 12, 2, 1, 0, 0, 0, kRefused, 4096, 0, 0, 0, 0, 0},
};

const known_part *find_known(const u8 *id) {
    for (const known_part &k : kKnown)
        if (!memcmp(k.id, id, QTX_NAND_ID_BYTES)) return &k;
    return nullptr;
}

// Rounds down to a whole power of two, so 256 gives 8 and 0 or 1 gives 0. The page counts in
// kKnown are powers of two, where the result is exact.
u32 log2u(u32 v) {
    u32 n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

qtx_nand_ident &idf(nexora_channel *chan) { return chan->ident; }

// Fills the ident from a table row and hands the marks back for the later steps. Needs d.id to be
// stored already, because the final part select looks the row up by it.
void set_known(nexora_channel *chan, const known_part &k, u32 *marks) {
    qtx_nand_ident &d = idf(chan);
    d.page_size = k.page;
    d.spare_size = k.spare;
    d.page_bits = k.pages ? log2u(k.pages) : 0;
    d.block_bits = k.block_bits;
    d.dies = k.dies;
    d.period_ps = k.period;
    d.phase_ps = k.phase;
    d.divider = k.divider;
    d.paired_pages = (k.marks & kPaired) != 0;
    d.multi_level = (k.marks & kMulti) != 0;
    // This is the count for a single-plane layout; choose_planes() halves it later if it picks two
    // planes. An explicit count wins over the power of two, as with 8200 blocks against 1 << 14.
    d.blocks_per_plane = k.blocks ? k.blocks : 1u << k.block_bits;
    d.gap = k.gap;
    d.gap_offset = k.gap_offset;
    d.chip_error_threshold = k.threshold;
    // Rows without delays keep the zeros that qtx_nand_identify() has just stored.
    if (k.delay0 || k.delay1) {
        d.sync_delay[0] = k.delay0;
        d.sync_delay[1] = k.delay1;
    }
    if (k.marks & kTurbo) {
        u32 t = d.turbo_boost;
        // An unset tunable acts as 1 and is stored back as 1, so a later identification takes the
        // same branch.
        if (t == QTX_OPTION_NONE || t == 1) {
            d.turbo_boost = 1;
            d.period_ps = 14000;
            d.phase_ps = 1000;
        } else if (t == 2) {
            d.period_ps = 13000;
            d.phase_ps = 1500;
        } else {
            // 0 is a valid choice and selects the 15000 ps clock silently. Values above 2 get the
            // same clock, but with a message.
            if (t != 0) kqtx_print(kMsgTurbo, qtx_chan_name(chan), t);
            d.period_ps = 15000;
            d.phase_ps = 0;
        }
    }
    *marks = k.marks;
    qtx_nand_part_select(chan, k.row);
}

// The three formats that come here share one argument order: channel name, a word placed before
// "part" (empty here), then the five ID bytes.
void print_unsupported(nexora_channel *chan, const char *fmt, const u8 *id) {
    kqtx_print(fmt, qtx_chan_name(chan), "", id[0], id[1], id[2], id[3], id[4]);
}

// Generic rule of the Toshiba part that encodes its geometry.
void toshiba_generic(nexora_channel *chan, const u8 *id, u32 *marks) {
    qtx_nand_ident &d = idf(chan);
    // Worked for the one ID that gets here, with fourth byte 0x26: the low two bits are 2, so the
    // page is 1024 << 2 = 4096 bytes.
    d.page_size = 1024u << (id[3] & 3);
    d.spare_size = 224;
    // The block is 64 KiB shifted left by bits 4 and 5, the page 1 KiB shifted by bits 0 and 1,
    // and the difference of the exponents gives the pages per block. For 0x26 that is 2 - 2 + 6 =
    // 6, so 64 pages.
    d.page_bits = ((id[3] >> 4) & 3) - (id[3] & 3) + 6;
    d.block_bits = 13;
    d.blocks_per_plane = 8192;
    d.dies = 1;
    *marks = ((id[4] >> 2) & 3) ? (u32)kTwoPlanes : 0u;
    // Sets default_row from the ID as well as choosing the row. For third byte 0x91 the tested
    // bits are clear, giving default row 0.
    qtx_nand_part_select(chan, (id[2] & 12) ? 1 : 0);
}

// Decodes geometry from the ID bytes and returns nonzero on an encoding it has no size for. The
// caller refuses the part in either case; success only means that the geometry and plane fields
// get filled in first.
int hynix_generic(nexora_channel *chan, const u8 *id, u32 *marks) {
    qtx_nand_ident &d = idf(chan);
    qtx_nand_part_select(chan, (id[2] & 12) ? 1 : 0);
    // Bits 4 and 5 form the low part of the code and bit 7 its top bit. For 0x9a this is 1 + 4 =
    // 5, and kBlock[5] is 5, meaning a block of 64 KiB << 5 = 2 MiB.
    u32 code = ((id[3] >> 4) & 3) | (id[3] >= 128 ? 4 : 0);
    static const int kBlock[8] = {1, 2, 3, -1, 4, 5, -1, -1};
    if (kBlock[code] < 0) {
        kqtx_print(kMsgBlockSize, qtx_chan_name(chan), code);
        return kUnsupported;
    }
    // Bit 6 is the top bit and bits 2 and 3 the rest. Codes above 2 have no entry in kSpare, so
    // they must be turned away before the lookup. For 0x9a the code is 2, so the spare area is 448
    // bytes.
    u32 scode = ((id[3] >> 6) & 1) * 4 | ((id[3] >> 2) & 3);
    static const u32 kSpare[3] = {128, 224, 448};
    if (scode > 2) {
        kqtx_print(kMsgSpareSize, qtx_chan_name(chan), scode);
        return kUnsupported;
    }
    d.spare_size = kSpare[scode];
    d.page_size = 1024u << ((id[3] & 3) + 1);
    // Block exponent minus page exponent, as in the Toshiba rule, but with page sizes starting at
    // 2 KiB. For 0x9a: 5 - 3 + 6 = 8, so 256 pages of 8192 bytes.
    d.page_bits = kBlock[code] - ((id[3] & 3) + 1) + 6;
    static const u8 kSmall[5] = {0xad, 0xde, 0x95, 0x9a, 0x78};
    bool small = !memcmp(id, kSmall, QTX_NAND_ID_BYTES);
    d.block_bits = small ? 12 : 13;
    d.blocks_per_plane = small ? 4096 : 8192;
    d.dies = 1;
    *marks = (id[2] & 48) ? (u32)kTwoPlanes : 0u;
    return 0;
}

// Records what can be read from the ID of a Samsung part that is not in kKnown. The caller refuses
// the part straight afterwards, so page size, pad size and plane choice are not worked out here.
void samsung_generic(nexora_channel *chan, const u8 *id) {
    qtx_nand_ident &d = idf(chan);
    if ((id[1] == 0xd7 || id[1] == 0xd5 || id[1] == 0xde) && (id[2] & 0x80)) {
        static const int kSpare[8] = {-1, 128, 218, 400, 436, 512, 640, -1};
        u32 code = ((id[3] >> 2) & 3) | ((id[3] >> 4) & 4);
        // A code without a size only prints a message; spare_size keeps its former value.
        if (kSpare[code] < 0) {
            kqtx_print(kMsgSpareSize, qtx_chan_name(chan), code);
        } else if (kSpare[code] > 448) {
            kqtx_print(kMsgSpareTooLarge, qtx_chan_name(chan), kSpare[code]);
            d.spare_size = 448;
        } else {
            d.spare_size = (u32)kSpare[code];
        }
        d.block_bits = ((id[2] >> 4) & 3) - ((id[3] >> 4) & 3) + 13;
    } else {
        // Worked with the bytes 0x14, 0xb6, 0x74: 7 + 1 - 3 + 7 = 12, or 4096 blocks. The smallest
        // result the bit fields can give is 4 and the largest 25, so the unsigned field does not
        // wrap.
        d.block_bits = (id[4] >> 4) + ((id[2] >> 4) & 3) - ((id[3] >> 4) & 3) + 7;
    }
    d.blocks_per_plane = d.block_bits < 32 ? 1u << d.block_bits : 0;
    // An ID can give a negative die shift: no dies then, rather than an undefined shift.
    int shift = ((id[4] >> 2) & 3) - ((id[2] >> 4) & 3);
    d.dies = shift >= 0 ? 1u << shift : 0;
}

// Applies the two-plane option by maker: 0 forbids two planes for all of them and 1 permits them
// for the five named here. With 2, Toshiba needs a multi-level part and Samsung one on default row
// 1, while Micron, Intel and Hynix accept any nonzero value.
bool option_allows_two(const qtx_nand_ident &d, u32 marks) {
    u32 o = d.two_plane_option;
    switch (d.maker) {
        case QTX_NAND_MAKER_MICRON:
        case QTX_NAND_MAKER_INTEL:
        case QTX_NAND_MAKER_HYNIX:
            return o != 0;
        case QTX_NAND_MAKER_TOSHIBA:
            return o == 1 || (o == 2 && (marks & kMulti));
        case QTX_NAND_MAKER_SAMSUNG:
            return o == 1 || (o == 2 && d.default_row == 1);
        default:
            return false;
    }
}

// Picks one or two planes from the maker's rule, the part's marks, the tunable, the option and the
// buffer size. It reads pad_page_bytes, default_row and blocks_per_plane, so all three must be set
// before the call.
void choose_planes(nexora_channel *chan, u32 marks) {
    qtx_nand_ident &d = idf(chan);
    bool allowed;
    switch (d.maker) {
        case QTX_NAND_MAKER_MICRON:
        case QTX_NAND_MAKER_INTEL:
            allowed = true;
            break;
        case QTX_NAND_MAKER_TOSHIBA:
        case QTX_NAND_MAKER_SAMSUNG:
        case QTX_NAND_MAKER_HYNIX:
            allowed = (marks & kTwoPlanes) != 0;
            break;
        default:
            allowed = false;
    }
    if (marks & kOnePlane) allowed = false;
    // A two-plane page over all pads has to fit the page buffer. With 8192 + 448 = 8640 bytes per
    // pad and 24 pads that takes 414720 bytes. The widening to 64 bits comes first, so a large pad
    // count cannot wrap and pass the check.
    u64 two = (u64)d.pad_page_bytes * 2 * d.pad_count;
    bool fits = two <= d.page_buffer_bytes;
    if (allowed && d.two_plane_tunable && fits && option_allows_two(d, marks)) {
        d.planes = 2;
        if (d.maker == QTX_NAND_MAKER_MICRON || d.maker == QTX_NAND_MAKER_INTEL)
            d.plane_mode = 1;
        else if (d.maker == QTX_NAND_MAKER_TOSHIBA || (marks & kMode3))
            d.plane_mode = 3;
        else
            d.plane_mode = 2;
        // The same blocks are now spread over two planes, for example 4096 blocks become 2048 per
        // plane. Running this twice on one ident without refilling the geometry would halve the
        // count again.
        d.blocks_per_plane /= 2;
    } else {
        d.planes = 1;
        d.plane_mode = 0;
    }
}

// True only when the value read back from the part equals the one written.
bool feature(nexora_channel *chan, u8 f, u8 v) { return qtx_nand_set_feature(chan, f, v) == 1; }

// Features and the board's SLC option. False when the part cannot be run as asked. Sets
// *skip_sync when the part runs in SLC mode.
bool features(nexora_channel *chan, u32 marks, bool *skip_sync) {
    qtx_nand_ident &d = idf(chan);
    u32 slc = d.slc_option;
    *skip_sync = false;
    switch (d.maker) {
        case QTX_NAND_MAKER_MICRON:
            // Feature 0x10 is written only when the controller version register reads 19; other
            // versions leave the part's setting alone.
            if (qtx_nand_reg_read(chan->regs, QTX_NAND_CTL_VERSION) == 19 && !feature(chan, 0x10, 1)) return false;
            if ((marks & kF92) && !d.raw_map_recovery && !feature(chan, 0x92, 0)) return false;
            if (!(marks & kSlc)) return slc != 1;
            // An option of 0 writes 2 to feature 0x91 and one of 1 writes 0. Any other value
            // leaves feature 0x91 untouched and the part is accepted as it is.
            if (slc == 0) return feature(chan, 0x91, 2);
            if (slc == 1) {
                if (!feature(chan, 0x91, 0)) return false;
                d.multi_level = 0;
                // The part's own row times its multi-level mode: SLC mode runs on the default row.
                qtx_nand_part_select(chan, 0);
                // The select above finds the part's own row again by its ID, so row 0 has to be
                // put in by hand. The select is still needed, because it also sets default_row to
                // 0.
                d.part = &qtx_nand_parts[0];
                d.row = *d.part;
                // SLC mode uses half the pages of a block: 8 page bits become 7, so 256 pages
                // become 128.
                if (d.page_bits) d.page_bits--;
                *skip_sync = true;
            }
            return true;
        case QTX_NAND_MAKER_INTEL:
            if ((marks & kF92) && !d.raw_map_recovery && !feature(chan, 0x92, 0)) return false;
            if (marks & kNoSlcOption) return slc == QTX_OPTION_NONE;
            return slc != 1;
        case QTX_NAND_MAKER_TOSHIBA:
        case QTX_NAND_MAKER_SAMSUNG:
            return slc != 1;
        default:
            return true;
    }
}

// ---- clock generator configuration port ----
constexpr u32 kDrpEnable = 0x800000u;
// Layout of the command word: data in bits 0 to 15, address in bits 16 to 22, then enable, start
// and write in bits 23, 24 and 25. The status register returns the data in its low 16 bits, with
// ready and locked just above them.
constexpr u32 kDrpStart = 0x1000000u;
constexpr u32 kDrpWrite = 0x2000000u;
constexpr u32 kDrpReady = 1u << 16;
constexpr u32 kDrpLocked = 1u << 17;

// Polls about once a microsecond and gives up after the given number of reads, so a clock
// generator that does not answer cannot hang the caller.
bool drp_wait(nexora_channel *chan, u32 bit, int polls) {
    for (int i = 0; i < polls; i++) {
        if (qtx_nand_reg_read(chan->regs, QTX_NAND_DRP_STATUS) & bit) return true;
        kqtx_udelay(1);
    }
    return false;
}

// The command is written twice, first with the start bit and then without it, so that start is a
// pulse while address and enable stay in place. On a time-out *out is left unchanged.
bool drp_read(nexora_channel *chan, u32 addr, u32 *out) {
    u32 w = (addr & 0x7F) << 16 | kDrpEnable;
    qtx_nand_reg_write(chan->regs, QTX_NAND_DRP_CMD, w | kDrpStart);
    qtx_nand_reg_write(chan->regs, QTX_NAND_DRP_CMD, w);
    if (!drp_wait(chan, kDrpReady, 100)) return false;
    *out = qtx_nand_reg_read(chan->regs, QTX_NAND_DRP_STATUS) & 0xFFFF;
    return true;
}

bool drp_write(nexora_channel *chan, u32 addr, u32 data) {
    u32 w = (addr & 0x7F) << 16 | (data & 0xFFFF) | kDrpEnable | kDrpWrite;
    qtx_nand_reg_write(chan->regs, QTX_NAND_DRP_CMD, w | kDrpStart);
    qtx_nand_reg_write(chan->regs, QTX_NAND_DRP_CMD, w);
    return drp_wait(chan, kDrpReady, 100);
}

// Read, modify, write: bits set in keep retain their old value and the others come from value.
// With keep 0x1000 only bit 12 survives. If the read times out nothing is written, since the bits
// to be kept are unknown.
bool drp_update(nexora_channel *chan, u32 addr, u32 value, u32 keep) {
    u32 old = 0;
    if (!drp_read(chan, addr, &old)) return false;
    return drp_write(chan, addr, (old & keep) | (value & ~keep & 0xFFFF));
}

}  // namespace

// Command time-outs, status wait and status time are the same for every row.
#define QTX_PART_ROW(a, b, c, d, e, kind, rd, pg, er) \
    {{a, b, c, d, e}, {0, 0, 0}, kind, rd, pg, er, 3000, 1000, 550000, 4840000, 22000000}

// Rows 0 and 1 are the defaults for parts without a row of their own, and qtx_nand_part_lookup()
// relies on their position. The last row, of kind 2, ends the search, so new parts go between
// them. Times are in nanoseconds; qtx_nand_timing_apply() turns them into clock ticks.
extern "C" const qtx_nand_part qtx_nand_parts[QTX_NAND_PARTS] = {
    QTX_PART_ROW(0x00, 0x00, 0x00, 0x00, 0x00, 0, 24000, 190000, 1300000),
    QTX_PART_ROW(0x00, 0x00, 0x00, 0x00, 0x00, 1, 34000, 340000, 3700000),
    QTX_PART_ROW(0xec, 0xd7, 0xd5, 0x29, 0x38, 1, 27000, 460000, 3200000),
    QTX_PART_ROW(0xec, 0xd3, 0x51, 0x95, 0x58, 0, 18000, 110000, 1400000),
    QTX_PART_ROW(0xec, 0xd3, 0x10, 0xa6, 0x64, 0, 18000, 200000, 1350000),
    QTX_PART_ROW(0xec, 0xd5, 0x51, 0xa6, 0x68, 0, 18000, 200000, 1350000),
    QTX_PART_ROW(0xec, 0xd7, 0x55, 0xb6, 0x78, 1, 21000, 225000, 1125000),
    QTX_PART_ROW(0xec, 0xd5, 0x14, 0xb6, 0x74, 1, 23000, 225000, 1150000),
    QTX_PART_ROW(0x98, 0xde, 0x95, 0x32, 0x7a, 1, 34000, 340000, 3700000),
    QTX_PART_ROW(0x98, 0xd5, 0x91, 0x26, 0x76, 0, 28000, 200000, 3200000),
    QTX_PART_ROW(0x98, 0x3a, 0xa5, 0x82, 0x7a, 1, 42000, 410000, 3750000),
    QTX_PART_ROW(0x98, 0xd7, 0xd1, 0x22, 0x7a, 0, 37000, 325000, 3250000),
    QTX_PART_ROW(0xec, 0xde, 0xd5, 0x7a, 0x58, 1, 34000, 340000, 3700000),
    QTX_PART_ROW(0xec, 0xd7, 0x51, 0x6a, 0x58, 0, 24000, 190000, 1300000),
    QTX_PART_ROW(0xec, 0x3a, 0xe5, 0x7e, 0x7c, 1, 34000, 340000, 3700000),
    QTX_PART_ROW(0xec, 0x1a, 0xe5, 0x7a, 0x6c, 1, 34000, 340000, 3700000),
    QTX_PART_ROW(0xec, 0x3a, 0xe5, 0x7a, 0x6c, 1, 42000, 370000, 4700000),
    QTX_PART_ROW(0xec, 0xae, 0xa4, 0x7a, 0x68, 1, 42000, 370000, 4700000),
    QTX_PART_ROW(0x2c, 0x88, 0x05, 0xc6, 0x89, 1, 25000, 245000, 2900000),
    QTX_PART_ROW(0x2c, 0x68, 0x04, 0x46, 0x89, 1, 26000, 290000, 2600000),
    QTX_PART_ROW(0x2c, 0x68, 0x01, 0xa6, 0x89, 0, 25000, 240000, 1050000),
    QTX_PART_ROW(0x2c, 0xa8, 0x05, 0xcb, 0xa9, 1, 34000, 375000, 4000000),
    QTX_PART_ROW(0x2c, 0x88, 0x04, 0x4b, 0xa9, 1, 34000, 375000, 4100000),
    QTX_PART_ROW(0x2c, 0x68, 0x00, 0x27, 0xa9, 0, 32000, 325000, 1200000),
    QTX_PART_ROW(0x2c, 0x88, 0x01, 0xa7, 0xa9, 0, 32000, 325000, 1200000),
    QTX_PART_ROW(0x89, 0x68, 0x24, 0x46, 0xa9, 1, 26000, 300000, 2650000),
    QTX_PART_ROW(0x89, 0x88, 0x25, 0xc6, 0xa9, 1, 32000, 300000, 2650000),
    QTX_PART_ROW(0x89, 0x88, 0x24, 0x48, 0xa9, 1, 34000, 450000, 3900000),
    QTX_PART_ROW(0x89, 0xa8, 0x25, 0xcb, 0xa9, 1, 34000, 450000, 3900000),
    QTX_PART_ROW(0x89, 0x88, 0x24, 0x4b, 0xa9, 1, 34000, 450000, 3900000),
    QTX_PART_ROW(0x89, 0x68, 0x21, 0xa6, 0xa9, 0, 32000, 325000, 1200000),
    QTX_PART_ROW(0x89, 0x48, 0x20, 0x26, 0xa9, 0, 32000, 325000, 1200000),
    QTX_PART_ROW(0x89, 0x68, 0x20, 0x27, 0xa9, 0, 32000, 325000, 1200000),
    QTX_PART_ROW(0x89, 0x88, 0x21, 0xa7, 0xa9, 0, 32000, 325000, 1200000),
    QTX_PART_ROW(0x45, 0x58, 0x95, 0x32, 0x7a, 1, 34000, 340000, 3700000),
    QTX_PART_ROW(0xad, 0xde, 0x95, 0x9a, 0x78, 1, 34000, 340000, 3700000),
    {{0, 0, 0, 0, 0}, {0, 0, 0}, 2, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Returns a pointer into the shared table and never null. The search starts at row 2 because rows
// 0 and 1 carry an all-zero ID; a zero ID or one without a row gets the default row asked for.
QTX_API const qtx_nand_part *qtx_nand_part_lookup(const u8 *id, u32 default_row) {
    static const u8 kZero[QTX_NAND_ID_BYTES] = {};
    if (memcmp(id, kZero, QTX_NAND_ID_BYTES) != 0) {
        for (u32 i = 2; i < QTX_NAND_PARTS && qtx_nand_parts[i].kind != 2; i++)
            if (!memcmp(qtx_nand_parts[i].id, id, QTX_NAND_ID_BYTES)) return &qtx_nand_parts[i];
    }
    return &qtx_nand_parts[default_row ? 1 : 0];
}

// d.row is a copy that the timing tunables may change for this channel, while d.part keeps
// pointing at the shared row. default_row is stored even when the ID has its own row, since the
// plane choice and the sync decision read it.
QTX_API void qtx_nand_part_select(nexora_channel *chan, u32 default_row) {
    qtx_nand_ident &d = idf(chan);
    d.default_row = default_row ? 1 : 0;
    d.part = qtx_nand_part_lookup(d.id, d.default_row);
    d.row = *d.part;
}

// Turns the five ID bytes into geometry, planes, features, interface mode and clock, in that order
// because each step reads results of the earlier ones. Returns 0 on success.
// qtx_nand_timing_defaults() has to run before it, as it would wipe the period and timing tweaks
// set here; the overrides and qtx_nand_timing_apply() come after it, as they depend on iface_mode
// and the clock rate.
QTX_API int qtx_nand_identify(nexora_channel *chan, const u8 *id) {
    qtx_nand_ident &d = idf(chan);
    memcpy(d.id, id, QTX_NAND_ID_BYTES);
    d.iface_mode = 0;
    d.width[0] = d.width[1] = 1;
    // Cleared so that a second identification does not inherit values from the previous part. The
    // flags are different: they are only added to here.
    d.sync_delay[0] = d.sync_delay[1] = 0;
    d.maker = id[0];
    d.sync_mode = 0;
    d.paired_pages = d.multi_level = 0;
    d.gap = d.gap_offset = 0;
    d.chip_error_threshold = 0;
    // A register that reads 0 gives no rate, so a default stands in. qtx_nand_clock_program()
    // replaces both rates if it reprograms the clock.
    d.nand_clock_hz = qtx_nand_reg_read(chan->regs, QTX_NAND_NAND_CLOCK);
    if (!d.nand_clock_hz) d.nand_clock_hz = QTX_NAND_DEFAULT_CLOCK_HZ;
    d.ctl_clock_hz = qtx_nand_reg_read(chan->regs, QTX_NAND_CTL_CLOCK);
    if (!d.ctl_clock_hz) d.ctl_clock_hz = QTX_CTL_DEFAULT_CLOCK_HZ;

    u32 bus;
    switch (d.maker) {
        case QTX_NAND_MAKER_MICRON: bus = 1; break;
        case QTX_NAND_MAKER_INTEL: bus = 3; break;
        case QTX_NAND_MAKER_TOSHIBA:
        case QTX_NAND_MAKER_HYNIX:
        case QTX_NAND_MAKER_SAMSUNG:
        case QTX_NAND_MAKER_OTHER: bus = 0; break;
        default:
            kqtx_print(kMsgUnknownMaker, qtx_chan_name(chan), d.maker);
            return kUnsupported;
    }
    qtx_nand_reg_write(chan->regs, QTX_NAND_BUS_MODE, bus);

    u32 marks = 0;
    bool refused = false;
    // An exact match in the table comes first; the maker-specific rules below see only IDs that
    // are not listed.
    const known_part *k = find_known(id);
    static const u8 kToshibaGeneric[QTX_NAND_ID_BYTES] = {0x98, 0xd5, 0x91, 0x26, 0x76};
    if (k) {
        set_known(chan, *k, &marks);
        refused = (marks & kRefused) != 0;
        // Changes record 0, which takes effect only while iface_mode stays 0.
        if (marks & kAsyncTweak) {
            d.timing[0].twrite_hi = 3;
            d.timing[0].taddr_lo = 5;
        }
    } else if (d.maker == QTX_NAND_MAKER_TOSHIBA && !memcmp(id, kToshibaGeneric, QTX_NAND_ID_BYTES)) {
        toshiba_generic(chan, id, &marks);
    } else if (d.maker == QTX_NAND_MAKER_HYNIX) {
        d.flags |= QTX_IDENT_HYNIX;
        if (hynix_generic(chan, id, &marks)) return kUnsupported;
        // Hynix parts are refused even when the decoding succeeds, but the flow goes on so that
        // pad size and planes are filled in.
        refused = true;
    } else if (d.maker == QTX_NAND_MAKER_SAMSUNG) {
        d.flags |= QTX_IDENT_SAMSUNG;
        samsung_generic(chan, id);
        return kUnsupported;
    } else {
        switch (d.maker) {
            case QTX_NAND_MAKER_MICRON: d.flags |= QTX_IDENT_MICRON; break;
            case QTX_NAND_MAKER_INTEL:
                d.flags |= QTX_IDENT_INTEL;
                print_unsupported(chan, kMsgIntelUnsupported, id);
                break;
            case QTX_NAND_MAKER_TOSHIBA:
                d.flags |= QTX_IDENT_TOSHIBA;
                print_unsupported(chan, kMsgToshibaUnsupported, id);
                break;
            default:
                d.flags |= QTX_IDENT_OTHER;
                print_unsupported(chan, kMsgOtherUnsupported, id);
        }
        return kUnsupported;
    }
    // Must come before choose_planes(), which checks this size against the page buffer. For a
    // 4096-byte page with 224 spare bytes it is 4320.
    d.pad_page_bytes = d.page_size + d.spare_size;

    choose_planes(chan, marks);
    // Refused parts leave only now, with their geometry and plane choice recorded but before any
    // feature command is sent to them.
    if (refused || d.maker == QTX_NAND_MAKER_OTHER || d.maker == QTX_NAND_MAKER_HYNIX) {
        d.flags |= d.maker == QTX_NAND_MAKER_HYNIX ? QTX_IDENT_HYNIX
                   : d.maker == QTX_NAND_MAKER_OTHER ? QTX_IDENT_OTHER
                                                     : QTX_IDENT_SAMSUNG;
        return kUnsupported;
    }

    bool skip_sync = false;
    // Only the parts that get a profile below take equalised reads.
    qtx_eq_profile_clear(chan);
    if (!features(chan, marks, &skip_sync)) {
        d.flags |= QTX_IDENT_FEATURE_FAILED;
        return kUnsupported;
    }
    if (!skip_sync) {
        bool onfi = d.maker == QTX_NAND_MAKER_MICRON || d.maker == QTX_NAND_MAKER_INTEL;
        // Needs default row 1 together with the maker's own mark. The result selects the equaliser
        // profile and the extra line in the timing print; the setup functions below look at
        // sync_capable for the interface mode instead.
        d.sync_mode = d.default_row == 1 && ((onfi && (marks & kSync)) ||
                                             (d.maker == QTX_NAND_MAKER_TOSHIBA && (marks & kToggle)));
        if (d.sync_mode && onfi) {
            qtx_eq_profile_load(chan, QTX_EQ_PROFILE_A, d.planes);
        } else if (d.sync_mode) {
            // The profile has to be loaded first, since the command bytes sent below are taken
            // from the registers it fills in chan->eq.
            qtx_eq_profile_load(chan, QTX_EQ_PROFILE_B, d.planes);
            // The part's read-level commands, as the profile's third register word names them.
            const u32 w = chan->eq.regs[2];
            qtx_nand_direct_enable(chan, 1);
            // Banks are numbered from 1 and cs_boundary is included. Each bank gets the low byte
            // of the word first and then the next one, with direct mode switched on just for this
            // loop.
            for (u32 b = 1; b <= chan->nand.cs_boundary; b++) {
                qtx_nand_direct_cmd(chan, b, (u8)(w & 0xFF));
                qtx_nand_direct_cmd(chan, b, (u8)(w >> 8 & 0xFF));
            }
            qtx_nand_direct_enable(chan, 0);
        }
    }
    // The setup functions return 1 for success, which is turned into this function's 0 below.
    int ok = d.maker == QTX_NAND_MAKER_MICRON || d.maker == QTX_NAND_MAKER_INTEL ? qtx_nand_onfi_setup(chan)
                                                                                  : qtx_nand_toggle_setup(chan);
    return ok == 1 ? 0 : kUnsupported;
}

// Lists the two page groups of a block with paired pages. With which 0, the indexes 0 to 8 give
// pages 0, 1, 2, 3, 6, 7, 10, 11, 14. With which nonzero, the indexes 0 to 5 give 4, 5, 8, 9, 12,
// 13 in a block of ordinary size, which are the numbers the first group leaves out.
QTX_API u32 qtx_nand_paired_page(u32 page, u32 n, int which) {
    if (which) return page > n - 2 ? page + n / 2 : (page & 1) + 4 * (page / 2) + 4;
    return page < 4 ? page : page + (page & ~1u) - 2;
}

// Skips the hole in the block numbering of some parts. With gap 4148 and offset 4044, block 4147
// stays as it is and block 4148 becomes 8192. Without a gap the number passes through.
QTX_API u32 qtx_nand_block_remap(nexora_channel *chan, u32 block) {
    const qtx_nand_ident &d = idf(chan);
    return d.gap && block >= d.gap ? block + d.gap_offset : block;
}

// Rounds the time up to whole cycles and then takes off 6, with small counts handled apart: below
// 5 gives 0, while 5 and 6 give 1. At 100 MHz, 70 ns is 7 cycles and gives 1, and 300 ns is 30
// cycles and gives 24.
QTX_API u32 qtx_nand_sync_cycles(u32 ns, u32 clock_hz) {
    u64 c = ((u64)ns * clock_hz + 999999999ull) / 1000000000ull;
    if (c < 5) return 0;
    if (c > 6) return (u32)(c - 6);
    return 1;
}

// Writes the feature and then reads it back, returning 1 only if the two values agree, so a part
// that ignores the write is noticed.
QTX_API int qtx_nand_set_feature(nexora_channel *chan, u8 feature, u8 value) {
    qtx_nand_set_feature_all(chan, feature, value);
    u8 back = 0;
    qtx_nand_get_feature(chan, feature, &back);
    return back == value ? 1 : 0;
}

// Sets the part's timing mode through feature 0x01 and then the clock. iface_mode has to be set
// before the clock step, which derives mode bits from it, and it changes only after the part has
// confirmed the feature.
QTX_API int qtx_nand_onfi_setup(nexora_channel *chan) {
    qtx_nand_ident &d = idf(chan);
    if (d.sync_capable) {
        u32 p = d.period_ps;
        u8 mode;
        // Each limit is exclusive, so a period of exactly 12000 ps gets 0x14 and not 0x15, and
        // 13000 ps gets 0x14 too. From 50000 ps up a message is printed and the setup goes on with
        // 0x10.
        if (p < 12000) mode = 0x15;
        else if (p < 15000) mode = 0x14;
        else if (p < 20000) mode = 0x13;
        else if (p < 30000) mode = 0x12;
        else if (p < 50000) mode = 0x11;
        else {
            kqtx_print(kMsgOnfiTiming, qtx_chan_name(chan));
            mode = 0x10;
        }
        if (qtx_nand_set_feature(chan, 0x01, mode) != 1) return 0;
        d.iface_mode = 2;
        d.width[0] = d.width[1] = 2;
    } else if (qtx_nand_set_feature(chan, 0x01, 4) != 1) {
        return 0;
    }
    return qtx_nand_clock_setup(chan);
}

// Unlike the ONFi setup this sends no feature command; the mode change is made on the controller
// side alone.
QTX_API int qtx_nand_toggle_setup(nexora_channel *chan) {
    qtx_nand_ident &d = idf(chan);
    if (d.sync_capable) {
        d.iface_mode = 1;
        d.width[0] = d.width[1] = 2;
    }
    return qtx_nand_clock_setup(chan);
}

// Settles the clock values and programs them. Later sources win: the part's own values, then the
// board's, then the tunables. A clock that cannot be programmed counts as success and keeps the
// rates read during identification.
QTX_API int qtx_nand_clock_setup(nexora_channel *chan) {
    qtx_nand_ident &d = idf(chan);
    if (!d.clock_programmable) return 1;
    // The board's phase counts only together with a board period; a period of 0 means that the
    // board has none.
    if (d.board_period_ps && d.board_period_ps != QTX_OPTION_NONE) {
        d.period_ps = d.board_period_ps;
        if (d.board_phase_ps != QTX_OPTION_NONE) d.phase_ps = d.board_phase_ps;
    }
    if (d.board_divider != QTX_OPTION_NONE) d.divider = d.board_divider;
    if (d.tune_period_ps != QTX_OPTION_NONE) d.period_ps = d.tune_period_ps;
    if (d.tune_phase_ps != QTX_OPTION_NONE) d.phase_ps = d.tune_phase_ps;
    return qtx_nand_clock_program(chan, d.period_ps, d.phase_ps, d.divider, d.half_phase, nullptr);
}

// Checks the period and phase, splits them into the generator's fields and programs it, returning
// 1 on success. The period must be a nonzero multiple of 1000 ps and the phase a multiple of 125
// ps, because the fields hold whole nanoseconds and eighths of one; anything else would be cut off
// silently.
QTX_API int qtx_nand_clock_program(nexora_channel *chan, u32 p, u32 dl, u32 divider, int flag,
                                   qtx_clock_settings *out) {
    qtx_nand_ident &d = idf(chan);
    const char *name = qtx_chan_name(chan);
    if (!p) {
        kqtx_print(kMsgBadPeriod, name, p);
        return 0;
    }
    if (p % 1000) {
        kqtx_print(kMsgMmcmPeriod, name, p);
        return 0;
    }
    if (dl % 125) {
        kqtx_print(kMsgMmcmDelay, name, dl);
        return 0;
    }
    // High and low time in nanoseconds plus an odd flag. 13000 ps gives h = 7, l = 6 and e = 1;
    // 12000 ps gives 6, 6 and 0.
    u32 h = (p + 1999) / 2000, l = p / 2000, e = (p / 1000) & 1;
    u32 q = p / 4, bit2 = 0;
    // The second output normally sits a quarter period in. With the flag set and the phase outside
    // the middle half of the period it moves to three quarters, and bit 2 of the mode records
    // that. For 13000 ps and a phase of 1750 ps, which is below 3250, q becomes 9750.
    if (flag && !(dl > p / 4 && dl < 3 * p / 4)) {
        q = 3 * p / 4;
        bit2 = 4;
    }
    // A low byte of 0xFF stands for no divider and leaves the field 0; otherwise the low four bits
    // go into bits 4 to 7, so 5 becomes 0x50.
    u32 mode = ((divider & 0xFF) == 0xFF ? 0 : (divider & 0xF) << 4) | bit2;
    if (d.iface_mode == 2) mode |= 1;
    if (d.iface_mode == 1) mode |= 2;
    qtx_nand_reg_write(chan->regs, QTX_NAND_CLOCK_MODE, mode);
    // A caller that passes out gets the computed fields, and the generator itself is not
    // reprogrammed. The clock mode register above is written in both cases.
    if (out) {
        *out = {p, dl, (u32)(flag ? 1 : 0), l, h, e, q / 1000, (q % 1000) / 125, dl / 1000, (dl % 1000) / 125};
        return 1;
    }
    bool ok = drp_update(chan, 40, 0xFFFF, 0);
    // The call stands before "&& ok" so that the remaining registers are still updated after one
    // has failed. For 13000 ps the value is 7 | 6 << 6 = 0x187, merged with the old bit 12.
    ok = drp_update(chan, 10, h | l << 6, 0x1000) && ok;
    ok = drp_update(chan, 11, e << 7, 0xFC00) && ok;
    // The same high and low times, now with the eighths of q in the top three bits and its whole
    // nanoseconds in the next register. With q = 3250 these are 2 and 3, so the registers get
    // 0x4187 and 0x83.
    ok = drp_update(chan, 12, ((q % 1000) / 125) << 13 | l << 6 | h, 0) && ok;
    ok = drp_update(chan, 13, q / 1000 | e << 7, 0) && ok;
    // The third pair carries the phase dl in the same way: 1750 ps is 1 whole nanosecond and 6
    // eighths, giving 0xC187 and 0x81.
    ok = drp_update(chan, 14, h | l << 6 | ((dl % 1000) / 125) << 13, 0) && ok;
    ok = drp_update(chan, 15, e << 7 | dl / 1000, 0) && ok;
    // Takes the enable bit away before waiting for the lock. A missing lock returns 0 without a
    // message; a failed register update is reported only once the lock is there.
    qtx_nand_reg_write(chan->regs, QTX_NAND_DRP_CMD, 0);
    if (!drp_wait(chan, kDrpLocked, 1000)) return 0;
    if (!ok) {
        kqtx_print(kMsgDrp, name);
        return 0;
    }
    // Later tick calculations use these rates, so they are changed only after the generator has
    // locked. 13000 ps gives 76923076 Hz.
    d.nand_clock_hz = d.ctl_clock_hz = (u32)(1000000000000ull / p);
    return 1;
}

// ---- interface timing ----

namespace {

const char kMsgPair[] = QTX_INF "%s: %s(%d,%d) %dns %dMhz %dMBps\n";
const char kMsgTce[] = QTX_INF "%s: tce    (%d,%d)\n";
const char kMsgTsel[] = QTX_INF "%s: tsel (0x%08x)\n";
const char kMsgBusHold[] = QTX_INF "%s: bus_hold (%d)\n";
const char kMsg00[] = QTX_INF "%s: tcmd00 (%d)  tread00(%d)\n";
const char kMsgTccs[] = QTX_INF "%s: tccs   (%d)\n";
const char kMsgTadl[] = QTX_INF "%s: tadl (%d) tdbsy(%d) tcad(%d)\n";
const char kMsgTmisc[] = QTX_INF "%s: tmisc  (0x%08x)\n";
const char kMsgSync[] = QTX_INF "%s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n";
const char kMsgTicks[] = QTX_INF "%s: %s ticks (%d) ns (%d)\n";

// Registers of the timing fields (byte offsets in the NAND controller block).
enum : u32 {
    kRegTcmdHi = 176, kRegTcmdLo = 180, kRegTreadHi = 184, kRegTreadLo = 188, kRegTwriteHi = 192,
    kRegTwriteLo = 196, kRegTaddrHi = 200, kRegTaddrLo = 204, kRegTcmd00 = 240, kRegTce = 244, kRegTce2 = 248,
    kRegTread00 = 264, kRegTccs = 268, kRegTadl = 276, kRegTdbsy = 280, kRegTmisc = 296, kRegTsel = 140,
    kRegBusHold = 412, kRegTcad = 5636, kRegTdelay1 = 6156, kRegTfeat = 6160, kRegTadlSync = 6164,
    // kRegTwrite01 holds two times, one per byte. kRegTread is the first of five consecutive
    // words, 144 to 160, and the three command time-outs follow directly from 164.
    kRegTwrite01 = 6168, kRegTread = 144, kRegTimeouts = 164,
};

// Indexed by iface_mode: 0 is the start value, 1 is set by the toggle setup and 2 by the ONFi
// setup.
const qtx_nand_timing kTimingDefaults[QTX_NAND_IFACE_MODES] = {
    {0, 1, 0, 0, 1, 0, 2, 0, 0, 4, 2, 0, 0, 6, 0, {4, 0, 1}, 10, 0, {1, 0, 5}, 500, 500, 70, 156, 120, 8192},
    {1, 3, 1, 0, 2, 2, 4, 0, 4, 4, 4, 0, 0, 13, 11, {3, 0, 1}, 10, 0, {5, 3, 2}, 300, 300, 70, 156, 120, 8192},
    {2, 3, 1, 0, 2, 2, 4, 0, 4, 4, 4, 0, 0, 7, 6, {3, 0, 1}, 10, 0, {5, 3, 2}, 500, 500, 70, 156, 120, 8192},
};

// Rounds up so that a wait is not shorter than asked for. The product needs 64 bits: 22000000 ns
// at 100 MHz already exceeds 32 bits before the division.
u32 ticks(u32 ns, u32 clock_hz) { return (u32)(((u64)ns * clock_hz + 999999999ull) / 1000000000ull); }

void print_pair(nexora_channel *chan, const char *label, u32 hi, u32 lo, u32 width) {
    // The count is turned into time with a fixed 5 ns step, whatever clock is programmed. hi 2 and
    // lo 3 give 30 ns, printed as 33 MHz and, with width 1, 33 MBps.
    int period = (int)((hi + lo) * 5 + 5);
    kqtx_print(kMsgPair, qtx_chan_name(chan), label, (int)hi, (int)lo, period, 1000 / period,
               (int)(width * 1000) / period);
}

}  // namespace

// All bits set means "not tuned", so the record has to start as 0xFF bytes; with zeros, each field
// would count as tuned to 0.
qtx_nand_timing_tunables qtx_nand_timing_tune = [] {
    qtx_nand_timing_tunables t;
    memset(&t, 0xFF, sizeof t);
    return t;
}();

QTX_API void qtx_nand_timing_tune_clear(void) { memset(&qtx_nand_timing_tune, 0xFF, sizeof qtx_nand_timing_tune); }

namespace {

template <class T>
void take(T &field, const T &tune) {
    // The cast back to T matters for byte fields: ~ works on int and gives -1, which would not
    // equal a byte holding 0xFF. It follows that 255 cannot be set through a byte tunable, while 0
    // can.
    if (tune != (T)~T{0})
        field = tune;
}

}  // namespace

// Lays the tunables over the record of the current interface mode. Run it after identification,
// which picks that mode, and before qtx_nand_timing_apply(), which writes the values to the
// controller.
QTX_API void qtx_nand_timing_overrides(nexora_channel *chan) {
    qtx_nand_ident &d = idf(chan);
    qtx_nand_timing &t = d.timing[d.iface_mode < QTX_NAND_IFACE_MODES ? d.iface_mode : 0];
    const qtx_nand_timing &o = qtx_nand_timing_tune.record;
    u8 *const bytes[] = {&t.tread_hi, &t.tread_lo, &t.tread00, &t.twrite_hi, &t.twrite_lo, &t.tcmd_hi,
                         &t.tcmd00,   &t.tcmd_lo,  &t.taddr_hi, &t.taddr_lo,  &t.tce,      &t.tce2,
                         &t.tccs,     &t.tadl,     &t.tsel[0],  &t.tsel[1],   &t.tsel[2],  &t.tdbsy,
                         &t.tcad,     &t.tmisc[0], &t.tmisc[1], &t.tmisc[2]};
    // Must list the fields in the same order as bytes. The assertion below compares only the
    // number of entries, so a swapped pair would compile and tune the wrong field.
    const u8 *const tuned[] = {&o.tread_hi, &o.tread_lo, &o.tread00, &o.twrite_hi, &o.twrite_lo, &o.tcmd_hi,
                               &o.tcmd00,   &o.tcmd_lo,  &o.taddr_hi, &o.taddr_lo,  &o.tce,      &o.tce2,
                               &o.tccs,     &o.tadl,     &o.tsel[0],  &o.tsel[1],   &o.tsel[2],  &o.tdbsy,
                               &o.tcad,     &o.tmisc[0], &o.tmisc[1], &o.tmisc[2]};
    static_assert(sizeof bytes == sizeof tuned, "one tunable per byte field");
    for (u32 i = 0; i < sizeof bytes / sizeof bytes[0]; i++) take(*bytes[i], *tuned[i]);
    take(t.tdelay1_ns, o.tdelay1_ns);
    take(t.tfeat_ns, o.tfeat_ns);
    take(t.tadl_sync_ns, o.tadl_sync_ns);
    take(t.twrite0_ns, o.twrite0_ns);
    take(t.twrite1_ns, o.twrite1_ns);
    take(t.bus_hold, o.bus_hold);
    if (!d.part)
        d.row = qtx_nand_parts[0];
    // These point into the channel's own copy of the row, so the shared table stays as it is for
    // other channels. The order has to match that of qtx_nand_timing_tune.row.
    u32 *const row[5] = {&d.row.t_read, &d.row.t_prog, &d.row.t_erase, &d.row.status_wait, &d.row.t_stat};
    for (u32 i = 0; i < 5; i++) take(*row[i], qtx_nand_timing_tune.row[i]);
}

QTX_API void qtx_nand_timing_defaults(nexora_channel *chan) {
    qtx_nand_ident &d = idf(chan);
    memcpy(d.timing, kTimingDefaults, sizeof(d.timing));
    // A part identified without a table row brings no clock values of its own; zeros make sure
    // that none are left from an earlier part.
    d.period_ps = d.phase_ps = d.divider = 0;
}

// Writes the chosen timing record and the part's busy times to the controller. The byte fields go
// out as raw counts, while the nanosecond fields are converted with the current NAND clock, so it
// must run again after the clock has changed.
QTX_API void qtx_nand_timing_apply(nexora_channel *chan) {
    qtx_nand_ident &d = idf(chan);
    const qtx_reg_windows *r = chan->regs;
    const qtx_nand_timing &t = d.timing[d.iface_mode < QTX_NAND_IFACE_MODES ? d.iface_mode : 0];
    u32 hz = d.nand_clock_hz ? d.nand_clock_hz : QTX_NAND_DEFAULT_CLOCK_HZ;
    qtx_nand_reg_write(r, kRegTreadHi, t.tread_hi);
    qtx_nand_reg_write(r, kRegTreadLo, t.tread_lo);
    qtx_nand_reg_write(r, kRegTread00, t.tread00);
    qtx_nand_reg_write(r, kRegTwriteHi, t.twrite_hi);
    qtx_nand_reg_write(r, kRegTwriteLo, t.twrite_lo);
    qtx_nand_reg_write(r, kRegTcmdHi, t.tcmd_hi);
    qtx_nand_reg_write(r, kRegTcmd00, t.tcmd00);
    qtx_nand_reg_write(r, kRegTcmdLo, t.tcmd_lo);
    qtx_nand_reg_write(r, kRegTaddrHi, t.taddr_hi);
    qtx_nand_reg_write(r, kRegTaddrLo, t.taddr_lo);
    qtx_nand_reg_write(r, kRegTce, t.tce);
    qtx_nand_reg_write(r, kRegTce2, t.tce2);
    qtx_nand_reg_write(r, kRegTccs, t.tccs);
    qtx_nand_reg_write(r, kRegTadl, t.tadl);
    // Three four-bit fields with the first one lowest: 3, 0, 1 becomes 0x103. The bytes of tmisc
    // below are packed the other way round, with the first one highest.
    qtx_nand_reg_write(r, kRegTsel, (t.tsel[0] & 0xFu) | (t.tsel[1] & 0xFu) << 4 | (t.tsel[2] & 0xFu) << 8);
    qtx_nand_reg_write(r, kRegTdbsy, t.tdbsy);
    qtx_nand_reg_write(r, kRegTcad, t.tcad & 7u);
    qtx_nand_reg_write(r, kRegTmisc, (u32)t.tmisc[0] << 16 | (u32)t.tmisc[1] << 8 | t.tmisc[2]);
    qtx_nand_reg_write(r, kRegTdelay1, qtx_nand_sync_cycles(t.tdelay1_ns, hz));
    qtx_nand_reg_write(r, kRegTfeat, qtx_nand_sync_cycles(t.tfeat_ns, hz));
    qtx_nand_reg_write(r, kRegTadlSync, qtx_nand_sync_cycles(t.tadl_sync_ns, hz));
    qtx_nand_reg_write(r, kRegTwrite01, (qtx_nand_sync_cycles(t.twrite0_ns, hz) & 0xFFu) |
                                            (qtx_nand_sync_cycles(t.twrite1_ns, hz) & 0xFFu) << 8);
    qtx_nand_reg_write(r, kRegBusHold, t.bus_hold);
    d.bus_hold = t.bus_hold;
    const qtx_nand_part *p = d.part ? &d.row : &qtx_nand_parts[0];
    // The order is that of the five consecutive registers starting at kRegTread, so it cannot be
    // changed without changing the print function too.
    const u32 first[5] = {p->t_read, p->t_prog, p->t_erase, p->status_wait, p->t_stat};
    for (u32 i = 0; i < 5; i++) qtx_nand_reg_write(r, kRegTread + 4 * i, ticks(first[i], hz));
    // The time-out registers are written only when command_timeouts is set for the channel.
    if (d.command_timeouts) {
        const u32 to[3] = {p->read_timeout, p->program_timeout, p->erase_timeout};
        for (u32 i = 0; i < 3; i++) qtx_nand_reg_write(r, kRegTimeouts + 4 * i, ticks(to[i], hz));
    }
}

// Prints what the controller's registers hold, not what the ident says, so it shows the values in
// force. The width only affects the MBps figures.
QTX_API void qtx_nand_timing_print(nexora_channel *chan, u32 width) {
    const qtx_reg_windows *r = chan->regs;
    const char *name = qtx_chan_name(chan);
    auto rd = [r](u32 reg) { return qtx_nand_reg_read(r, reg); };
    print_pair(chan, "tcmd   ", rd(kRegTcmdHi), rd(kRegTcmdLo), width);
    print_pair(chan, "taddr  ", rd(kRegTaddrHi), rd(kRegTaddrLo), width);
    print_pair(chan, "tread  ", rd(kRegTreadHi), rd(kRegTreadLo), width);
    print_pair(chan, "twrite ", rd(kRegTwriteHi), rd(kRegTwriteLo), width);
    kqtx_print(kMsgTce, name, (int)rd(kRegTce), (int)rd(kRegTce2));
    kqtx_print(kMsgTsel, name, rd(kRegTsel));
    kqtx_print(kMsgBusHold, name, (int)rd(kRegBusHold));
    kqtx_print(kMsg00, name, (int)rd(kRegTcmd00), (int)rd(kRegTread00));
    kqtx_print(kMsgTccs, name, (int)rd(kRegTccs));
    kqtx_print(kMsgTadl, name, (int)rd(kRegTadl), (int)rd(kRegTdbsy), (int)(rd(kRegTcad) & 7));
    kqtx_print(kMsgTmisc, name, rd(kRegTmisc));
    if (idf(chan).sync_mode) {
        u32 w = rd(kRegTwrite01);
        kqtx_print(kMsgSync, name, (int)rd(kRegTdelay1), (int)rd(kRegTfeat), (int)rd(kRegTadlSync), (int)(w & 0xFF),
                   (int)((w >> 8) & 0xFF));
    }
    u32 hz = idf(chan).nand_clock_hz ? idf(chan).nand_clock_hz : QTX_NAND_DEFAULT_CLOCK_HZ;
    const char *labels[4] = {"tREAD ", "tPROG ", "tERASE", "tSTAT "};
    // Leaves out the fourth register, kRegTread + 12, which holds the status wait.
    const u32 regs[4] = {kRegTread, kRegTread + 4, kRegTread + 8, kRegTread + 16};
    for (u32 i = 0; i < 4; i++) {
        u32 t = rd(regs[i]);
        // Because ticks were rounded up, the time shown can be a little above the table's: 24000
        // ns at 76923076 Hz is 1847 ticks and prints as 24011 ns.
        kqtx_print(kMsgTicks, name, labels[i], (int)t, (int)((u64)t * 1000000000ull / hz));
    }
}
