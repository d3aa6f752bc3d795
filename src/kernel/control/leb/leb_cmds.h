// The control commands over a channel's per-erase-block knowledge: the LEB map (where its copies
// lie, whether it is persisted, one LEB's record, replacing its user part, forgetting its copies,
// rebuilding it), erase counts and per-LEB counters, usable-LEB counts and the reserve, the page
// geometry of single LEBs, log and page address conversions, scrambler seeds, and groom requests.
// Every handler has the dispatcher's form; the record layouts are those of qtx/zpn_ioctl.h.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_LEB_CMD(name) int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

// ---- the LEB map ----
QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_location);
QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_present);
QTX_API QTX_LEB_CMD(qtx_ctl_leb_map_entry);
// Refused (-EINVAL) unless attach is disabled and no store is attached or being formatted: a log
// running over the map would keep addressing its LEBs by the figures the old map gave them.
QTX_API QTX_LEB_CMD(qtx_ctl_set_leb_map);
QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_reset_locations);
// Refused (-EBUSY) while a store is attached or being formatted: the rebuild puts retired blocks
// back in service and changes every block's page figures under the log.
QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_refresh);

// ---- erase counts, counters, usable LEBs, the reserve ----
// The answer holds the header and min(asked, LEB count) entries: its size is computed in 64 bits
// and nothing larger is allocated or written.
QTX_API QTX_LEB_CMD(qtx_ctl_get_erase_counts);
QTX_API QTX_LEB_CMD(qtx_ctl_get_leb_counters);
// Allowed only while attach is disabled and no store is attached: no log uses the counts then.
QTX_API QTX_LEB_CMD(qtx_ctl_set_erase_counts);
QTX_API QTX_LEB_CMD(qtx_ctl_count_good_lebs);
QTX_API QTX_LEB_CMD(qtx_ctl_query_reserve);

// ---- LEB geometry, addresses and seeds ----
QTX_API QTX_LEB_CMD(qtx_ctl_leb_phys);
QTX_API QTX_LEB_CMD(qtx_ctl_leb_pages);
QTX_API QTX_LEB_CMD(qtx_ctl_addr_advance);
QTX_API QTX_LEB_CMD(qtx_ctl_addr_decode);
QTX_API QTX_LEB_CMD(qtx_ctl_query_scramble_seed);
QTX_API QTX_LEB_CMD(qtx_ctl_set_scramble_seed);

// ---- append LEB and groom requests (thin wrappers of the channel's commands) ----
QTX_API QTX_LEB_CMD(qtx_ctl_get_append_leb);
QTX_API QTX_LEB_CMD(qtx_ctl_groom_leb);
QTX_API QTX_LEB_CMD(qtx_ctl_groom_append_leb);
