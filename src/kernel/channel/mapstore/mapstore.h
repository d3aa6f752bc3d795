// The erase-block map on the flash: two copies, each on an EB of its own. Page row 0 of a copy's
// EB holds the EB header chunk and then the map image; the rows after it hold the media event
// log's entities, added by successive appends, each append ending with a page-end entity and the
// rest of its last page 0xFF. The copies are found and loaded at worker start, appended to as the
// log grows, rewritten whole when the map is dirty, a page failed or the EB fills, and once a week.
// Every operation runs under the map's mutex.
#pragma once
#include "channel/lebmap.h"
#include "channel/types.h"

struct nexora_channel;

#define QTX_LEBMAP_MAGIC 0x77a54b6c47215a77ull
#define QTX_LEBMAP_VERSION 7u
#define QTX_LEBMAP_MIN_VERSION 5u
// Field offsets of the image.
#define QTX_LEBMAP_IMAGE_VERSION_OFFSET 8u
#define QTX_LEBMAP_IMAGE_COPY0_OFFSET 12u
#define QTX_LEBMAP_IMAGE_COPY1_OFFSET 16u
#define QTX_LEBMAP_IMAGE_CHIPS_OFFSET 20u
#define QTX_LEBMAP_IMAGE_BANKS_OFFSET 24u
#define QTX_LEBMAP_IMAGE_PLANES_OFFSET 28u
#define QTX_LEBMAP_IMAGE_EBS_OFFSET 32u
#define QTX_LEBMAP_IMAGE_DAY_OFFSET 36u
#define QTX_LEBMAP_IMAGE_MASKS_OFFSET 40u

// Attempts of a copy's write before it counts as failed.
#define QTX_LEBMAP_WRITE_ATTEMPTS 32u
// EBs the load searches for a copy.
#define QTX_LEBMAP_SEARCH_EBS 100u
// The client's event when the map could not be written.
#define QTX_CHAN_EVENT_MAP_WRITE_FAILED 7
#define QTX_ERR_MAP_CHAN_BAD (-1030)

// The image of one copy in the map's image buffer.
static inline u8 *qtx_lebmap_image_of(qtx_lebmap *map, u32 copy) { return map->image + copy * QTX_LEBMAP_IMAGE_BYTES; }

// Takes the mutex and writes both copies: see qtx_lebmap_write_locked.
QTX_API int qtx_lebmap_write(nexora_channel *chan, int force);
// Writes both copies (full rewrites with force or a dirty map, else appends of what a valid copy
// lacks), each retried by full rewrites up to 32 attempts: 0 once both are written (the dirty and
// upgrade-pending flags cleared); otherwise the client hears event 7 and the first copy's failure
// (or the second's) is returned.
QTX_API int qtx_lebmap_write_locked(nexora_channel *chan, int force);
QTX_API int qtx_lebmap_write_copy(qtx_lebmap *map, nexora_channel *chan, u32 copy);
QTX_API int qtx_lebmap_append_entities(qtx_lebmap *map, nexora_channel *chan, u32 copy, u8 *page);
// Programs the copy's next page row and reads it back: 0, the program's or the read's error, -11
// when the copy was marked for rewrite meanwhile, -28 when the row was the EB's last.
QTX_API int qtx_lebmap_write_page(nexora_channel *chan, qtx_lebmap *map, u32 copy, const u8 *page);
QTX_API int qtx_lebmap_compact_copy(qtx_lebmap *map, nexora_channel *chan, u32 copy);
// Gives copies without an EB their EBs: copy 0 prefers EB 0 and copy 1 EB 1, and neither takes
// the other's EB or a retired one. 0.
QTX_API int qtx_lebmap_place_copies(nexora_channel *chan);
// Reads the image stored in the EB into `image` (QTX_LEBMAP_IMAGE_BYTES) and takes the EB's chip
// masks from it: 0, -2 for an erased EB, -22 for an image that is not one of this channel's maps,
// -12, or the read's error.
QTX_API int qtx_lebmap_read_header(nexora_channel *chan, u16 eb, qtx_lebmap *map, u8 *image);
// The entity count of the copy's last page-end entity (0 when no row after row 0 is written, -1
// when the last written row does not end with one), or -5 when a row cannot be read; the next
// row to write is stored.
QTX_API int qtx_lebmap_find_tail(nexora_channel *chan, u16 eb, u8 *page, u32 *next_row);
// Finds and loads the map and its log: 0 or a negative errno; a failure leaves the map reset and
// dirty.
QTX_API int qtx_lebmap_load(nexora_channel *chan);
// The worker start's load: the virtual-controller check, then the map; a failure is logged and
// leaves the channel in minimal mode, without attach.
QTX_API int qtx_lebmap_startup_load(nexora_channel *chan);
// Rewrites both copies when a week has passed since the first image's day stamp: 0.
QTX_API int qtx_lebmap_weekly_write(nexora_channel *chan);
// Copies the user part (32,768 bytes from user space) into both images and writes both copies
// with force: -14 for a failed user copy, else the write's result.
QTX_API int qtx_lebmap_set_image(nexora_channel *chan, const void *user_image);
// Forgets where the copies are: the next write places them anew and rewrites both.
QTX_API void qtx_lebmap_lock_for_ioctl(nexora_channel *chan);
