// The fetch groups of every handle kind: which properties a kind carries and in which group each
// is loaded. The group numbers select the kind's loaders. Ids only: names and types come from the
// property table.
#pragma once

#include "handles/handle_type.h"

#include <cstdint>
#include <span>

namespace zorb {

// Ids first to last (inclusive) belong to the group.
struct group_members {
    // Groups are numbered from 1 within a kind. In the map built from this data 0 means that the
    // kind does not carry the id, so group_data_in_bounds rejects a group of 0, as it does one
    // above group_count. A property can sit in a different group for another kind: id 5 is in
    // group 4 of adapter, group 2 of csr_adapter and group 26 of qel.
    std::uint16_t group;
    // Id 0 is not allowed, because the lists built from the ranges end with 0 and a reader would
    // stop there. The order of the ranges has no effect on the lists, which are read off the map
    // in id order. Give an id to one range per kind: the map holds one group for an id, so a later
    // range covering it would replace the earlier group.
    std::uint16_t first;
    // Equal to first for a single id, and at most max_property_id, the last slot of the map. {4,
    // 242, 245} puts the four ids 242 to 245 in group 4. A range takes in all ids between its
    // ends, so it must be split where one belongs elsewhere: csr_qel lists 270 to 275 and 277 to
    // 279 for group 10 because 276 is in group 11, while qel has 270 to 279 as one range of group
    // 30.
    std::uint16_t last;
};

// The fixed input from which ensure_property_tables builds a kind's map and lists. Giving a kind
// another property means adding a range to its array and raising property_count in its row, and
// group_count too when the group is new.
struct kind_group_table {
    // Must equal the row's own index: kind_groups_of indexes the array with the handle type and
    // does not search. A row out of place fails the static_assert in property_groups.cpp.
    handle_type type;
    // Handed out as it is by handle_type_name. It points to a string literal, so it stays valid
    // for the whole run and must not be freed.
    const char* name;
    // The highest group number of the kind. ensure_property_tables allocates one list pointer more
    // than this, since slot 0 stays unused: 46 pointers for the 45 groups of qel. A value below a
    // group used in the ranges does not compile; a higher one adds lists that hold only the ending
    // 0.
    std::uint16_t group_count;
    // The sum of the range lengths, not the number of ranges: the groups of adapter hold 4, 5, 7,
    // 21, 10 and 5 ids, which makes 52. Keep it in step by hand, as group_data_in_bounds checks
    // only types, groups and ids. It is distinct from the constant zorb::property_count, which
    // sizes the map.
    std::uint16_t property_count;
    // A view of the kind's array above, which is constant data with static lifetime, so the span
    // owns nothing and cannot dangle. Its size counts ranges: qel_update has a single entry, 168
    // to 212, for 45 properties.
    std::span<const group_members> members;
};

// adapter
inline constexpr group_members adapter_members[] = {
    {1, 50, 50}, {1, 51, 51}, {1, 290, 290}, {1, 291, 291}, {2, 122, 126}, {3, 7, 13}, {4, 5, 5},
    {4, 6, 6}, {4, 52, 52}, {4, 58, 58}, {4, 121, 121}, {4, 228, 228}, {4, 239, 239}, {4, 242, 245},
    {4, 265, 269}, {4, 293, 293}, {4, 298, 298}, {4, 299, 299}, {4, 318, 318}, {4, 331, 331},
    {5, 348, 357}, {6, 280, 284},
};

// cluster
inline constexpr group_members cluster_members[] = {
    {1, 15, 15}, {1, 213, 213},
};

// csr_adapter
inline constexpr group_members csr_adapter_members[] = {
    {1, 50, 50}, {2, 5, 5}, {2, 6, 6}, {2, 52, 52}, {2, 58, 58}, {2, 121, 121}, {2, 228, 228},
    {2, 239, 239}, {2, 242, 245}, {2, 265, 269}, {2, 293, 293}, {2, 298, 298}, {2, 299, 299},
    {2, 318, 318}, {2, 331, 331}, {3, 122, 126}, {3, 280, 284}, {4, 348, 357}, {5, 7, 13},
};

// csr_qel
inline constexpr group_members csr_qel_members[] = {
    {1, 225, 225}, {1, 289, 289}, {2, 135, 135}, {3, 46, 46}, {3, 48, 48}, {4, 19, 19}, {5, 30, 34},
    {5, 69, 78}, {5, 86, 86}, {6, 361, 361}, {6, 362, 362}, {6, 381, 383}, {6, 386, 388},
    {7, 20, 20}, {8, 5, 5}, {8, 6, 6}, {8, 42, 42}, {8, 52, 52}, {8, 58, 58}, {8, 121, 121},
    {8, 218, 222}, {8, 226, 226}, {8, 234, 234}, {8, 235, 235}, {8, 242, 245}, {8, 265, 269},
    {8, 293, 293}, {8, 298, 298}, {8, 299, 299}, {8, 311, 311}, {8, 318, 318}, {8, 322, 322},
    {8, 323, 323}, {8, 331, 331}, {8, 336, 336}, {8, 337, 337}, {8, 339, 339}, {8, 367, 367},
    {8, 393, 393}, {9, 246, 253}, {10, 270, 275}, {10, 277, 279}, {11, 122, 126}, {11, 276, 276},
    {11, 280, 284}, {12, 348, 357}, {13, 63, 67}, {13, 87, 91}, {13, 340, 347}, {14, 23, 23},
};

// csr_nand_module
inline constexpr group_members csr_nand_module_members[] = {
    {1, 5, 5}, {1, 6, 6}, {1, 52, 52}, {1, 121, 121}, {1, 265, 265}, {1, 266, 266}, {1, 293, 293},
    {1, 318, 318}, {1, 331, 331},
};

// disk
inline constexpr group_members disk_members[] = {
    {1, 26, 29}, {1, 215, 215}, {1, 285, 285}, {1, 325, 325}, {1, 326, 326}, {1, 331, 331},
    {1, 338, 338},
};

// extent
inline constexpr group_members extent_members[] = {
    {1, 2, 2}, {1, 28, 28}, {1, 29, 29}, {1, 285, 285}, {1, 325, 325}, {1, 326, 326}, {1, 338, 338},
    {1, 358, 358}, {1, 359, 359},
};

// file_system
inline constexpr group_members file_system_members[] = {
    {1, 55, 57}, {1, 380, 380},
};

// fw_archive
inline constexpr group_members fw_archive_members[] = {
    {1, 24, 24}, {1, 231, 231}, {1, 315, 317}, {1, 324, 324}, {1, 391, 391},
};

// fw_archive_entry
inline constexpr group_members fw_archive_entry_members[] = {
    {1, 54, 54}, {1, 92, 92}, {1, 264, 264}, {1, 378, 378},
};

// host
inline constexpr group_members host_members[] = {
    {1, 214, 214}, {2, 36, 36}, {3, 303, 307}, {4, 68, 68}, {4, 255, 255}, {4, 256, 256},
    {4, 377, 377},
};

// qel
inline constexpr group_members qel_members[] = {
    {1, 128, 130}, {2, 328, 328}, {3, 4, 4}, {4, 296, 296}, {5, 106, 109}, {5, 369, 369},
    {5, 370, 370}, {5, 374, 374}, {6, 21, 21}, {6, 22, 22}, {7, 25, 25}, {7, 28, 28}, {8, 120, 120},
    {8, 135, 135}, {8, 225, 225}, {8, 285, 285}, {8, 289, 289}, {8, 294, 294}, {8, 295, 295},
    {8, 331, 331}, {8, 392, 392}, {8, 394, 394}, {9, 18, 18}, {9, 29, 29}, {10, 35, 35},
    {10, 37, 40}, {10, 216, 216}, {10, 379, 379}, {11, 122, 126}, {12, 329, 329}, {13, 19, 19},
    {14, 30, 34}, {14, 69, 86}, {15, 44, 48}, {15, 93, 105}, {15, 288, 288}, {15, 313, 313},
    {15, 314, 314}, {15, 321, 321}, {15, 371, 371}, {16, 53, 53}, {17, 110, 119}, {18, 16, 16},
    {18, 17, 17}, {18, 236, 238}, {18, 361, 361}, {18, 362, 362}, {18, 368, 368}, {18, 381, 383},
    {18, 386, 388}, {19, 1, 1}, {19, 259, 263}, {19, 319, 319}, {19, 320, 320}, {20, 20, 20},
    {21, 217, 217}, {22, 327, 327}, {23, 223, 223}, {23, 224, 224}, {24, 330, 330}, {25, 232, 232},
    {25, 233, 233}, {26, 5, 5}, {26, 6, 6}, {26, 42, 42}, {26, 52, 52}, {26, 58, 58},
    {26, 121, 121}, {26, 218, 222}, {26, 226, 226}, {26, 234, 234}, {26, 235, 235}, {26, 242, 245},
    {26, 265, 269}, {26, 293, 293}, {26, 298, 298}, {26, 299, 299}, {26, 311, 311}, {26, 318, 318},
    {26, 322, 322}, {26, 323, 323}, {26, 336, 336}, {26, 337, 337}, {26, 339, 339}, {26, 367, 367},
    {26, 393, 393}, {27, 59, 59}, {27, 254, 254}, {28, 246, 253}, {29, 257, 257}, {29, 258, 258},
    {30, 270, 279}, {31, 348, 357}, {32, 292, 292}, {33, 14, 14}, {33, 164, 164}, {33, 230, 230},
    {34, 280, 284}, {35, 49, 49}, {35, 241, 241}, {36, 363, 366}, {37, 63, 67}, {37, 87, 91},
    {37, 340, 347}, {38, 308, 310}, {38, 312, 312}, {38, 332, 335}, {38, 372, 372}, {38, 373, 373},
    {38, 375, 375}, {38, 376, 376}, {39, 384, 384}, {39, 385, 385}, {40, 389, 389}, {40, 390, 390},
    {41, 41, 41}, {42, 3, 3}, {42, 43, 43}, {42, 60, 62}, {42, 297, 297}, {42, 300, 300},
    {42, 325, 325}, {42, 326, 326}, {42, 338, 338}, {43, 23, 23}, {44, 406, 416}, {45, 404, 404},
    {45, 405, 405}, {45, 417, 420},
};

// qel_attach
inline constexpr group_members qel_attach_members[] = {
    {1, 131, 134},
};

// qel_detach
inline constexpr group_members qel_detach_members[] = {
    {1, 136, 136}, {1, 137, 137},
};

// qel_format
inline constexpr group_members qel_format_members[] = {
    {2, 143, 143}, {2, 145, 145}, {2, 146, 146}, {3, 138, 138}, {3, 141, 141}, {3, 142, 142},
    {3, 148, 148}, {3, 149, 149}, {3, 154, 154}, {3, 156, 156}, {3, 157, 157}, {3, 159, 159},
    {4, 153, 153}, {5, 155, 155}, {6, 140, 140}, {6, 144, 144}, {6, 158, 158}, {7, 139, 139},
    {7, 147, 147}, {8, 150, 150}, {9, 151, 151}, {10, 152, 152},
};

// qel_ioctl_lock
inline constexpr group_members qel_ioctl_lock_members[] = {
    {1, 160, 160},
};

// qel_mel
inline constexpr group_members qel_mel_members[] = {
    {1, 161, 163},
};

// qel_sure_erase
inline constexpr group_members qel_sure_erase_members[] = {
    {1, 165, 167},
};

// qel_update
inline constexpr group_members qel_update_members[] = {
    {1, 168, 212},
};

// nand_module
inline constexpr group_members nand_module_members[] = {
    {1, 5, 5}, {1, 6, 6}, {1, 52, 52}, {1, 121, 121}, {1, 265, 265}, {1, 266, 266}, {1, 293, 293},
    {1, 318, 318}, {1, 331, 331},
};

// pool
inline constexpr group_members pool_members[] = {
    {1, 28, 28}, {1, 286, 286}, {1, 338, 338}, {2, 285, 285}, {2, 287, 287},
};

// pool_volume
inline constexpr group_members pool_volume_members[] = {
    {1, 28, 28}, {1, 29, 29}, {1, 286, 286}, {1, 325, 325}, {1, 338, 338}, {2, 285, 285},
    {2, 287, 287}, {2, 326, 326},
};

// raid
inline constexpr group_members raid_members[] = {
    {1, 28, 28}, {1, 29, 29}, {1, 285, 285}, {1, 301, 301}, {1, 302, 302}, {1, 325, 325},
    {1, 326, 326}, {1, 338, 338}, {1, 360, 360},
};

// vsu
inline constexpr group_members vsu_members[] = {
    {1, 28, 28}, {2, 402, 402}, {3, 29, 29}, {4, 227, 227}, {4, 229, 229}, {4, 285, 285},
    {4, 325, 325}, {4, 326, 326}, {4, 338, 338}, {5, 240, 240}, {6, 127, 127}, {7, 403, 403},
};

// vsu_factory
inline constexpr group_members vsu_factory_members[] = {
    {1, 395, 401},
};

// Rows follow the order of handle_type. A row left out at the end would be zero-filled, and its
// type would then no longer match its index, which stops the build. A group may be empty:
// qel_format counts ten groups but its ranges start at group 2, so its list for group 1 is just
// the ending 0.
inline constexpr kind_group_table kind_group_tables[handle_type_count] = {
    {handle_type::adapter, "adapter", 6, 52, adapter_members},
    {handle_type::cluster, "cluster", 1, 2, cluster_members},
    {handle_type::csr_adapter, "csr_adapter", 5, 49, csr_adapter_members},
    {handle_type::csr_qel, "csr_qel", 14, 124, csr_qel_members},
    {handle_type::csr_nand_module, "csr_nand_module", 1, 9, csr_nand_module_members},
    {handle_type::disk, "disk", 1, 10, disk_members},
    {handle_type::extent, "extent", 1, 9, extent_members},
    {handle_type::file_system, "file_system", 1, 4, file_system_members},
    {handle_type::fw_archive, "fw_archive", 1, 7, fw_archive_members},
    {handle_type::fw_archive_entry, "fw_archive_entry", 1, 4, fw_archive_entry_members},
    {handle_type::host, "host", 4, 11, host_members},
    {handle_type::qel, "qel", 45, 275, qel_members},
    {handle_type::qel_attach, "qel_attach", 1, 4, qel_attach_members},
    {handle_type::qel_detach, "qel_detach", 1, 2, qel_detach_members},
    {handle_type::qel_format, "qel_format", 10, 22, qel_format_members},
    {handle_type::qel_ioctl_lock, "qel_ioctl_lock", 1, 1, qel_ioctl_lock_members},
    {handle_type::qel_mel, "qel_mel", 1, 3, qel_mel_members},
    {handle_type::qel_sure_erase, "qel_sure_erase", 1, 3, qel_sure_erase_members},
    {handle_type::qel_update, "qel_update", 1, 45, qel_update_members},
    {handle_type::nand_module, "nand_module", 1, 9, nand_module_members},
    {handle_type::pool, "pool", 2, 5, pool_members},
    {handle_type::pool_volume, "pool_volume", 2, 8, pool_volume_members},
    {handle_type::raid, "raid", 1, 9, raid_members},
    {handle_type::vsu, "vsu", 7, 12, vsu_members},
    {handle_type::vsu_factory, "vsu_factory", 1, 7, vsu_factory_members},
};

}  // namespace zorb
