// The cache layer's handlers and the operations handed to it.
#include "store/bdev/cache.h"

#include <string.h>

#include "agents/destage/destager.h"
#include "devkit/sync.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/io/bio.h"
#include "store/params/pps.h"
#include "store/vsu/vsu.h"
#include "store/validity/pstate.h"

namespace {

// The module's one table. Slots are stored and loaded one at a time: a path that reads a slot
// sees the handler or none, never part of one.
qtx_cache_handlers g_handlers;

// The acquire load pairs with the release in store(): a path that sees a handler's pointer also
// sees everything the registering side wrote before publishing it.
template <typename Fn> Fn load(Fn *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
template <typename Fn> void store(Fn *slot, Fn fn) { __atomic_store_n(slot, fn, __ATOMIC_RELEASE); }

// Each slot is published by itself, so a reader running alongside can find new handlers in the
// first slots and old ones in the rest. Nothing here waits for a call still inside an old handler,
// which is why registration needs the request paths to be idle.
void set_handlers(const qtx_cache_handlers &h) {
    store(&g_handlers.read_miss, h.read_miss);
    store(&g_handlers.destage_buffer, h.destage_buffer);
    store(&g_handlers.destage_no_buffer, h.destage_no_buffer);
    store(&g_handlers.destage_finished, h.destage_finished);
    store(&g_handlers.unused, h.unused);
    store(&g_handlers.write_done, h.write_done);
    store(&g_handlers.destage_leb_done, h.destage_leb_done);
    store(&g_handlers.read_done, h.read_done);
}

// The record is cleared first so that a slot added to the structure but not assigned here reads as
// null instead of whatever the caller's memory held.
void fill_ops(qtx_cache_ops *ops) {
    memset(ops, 0, sizeof *ops);
    ops->get_stats = qtx_cache_get_stats;
    ops->digest_sum = qtx_ebcount_hist_sum;
    ops->open_close = qtx_device_open_close;
    ops->bio_submit = kqtx_bio_submit;
    ops->bio_alloc = kqtx_bio_alloc;
    ops->bio_try_alloc = kqtx_bio_try_alloc;
    ops->bio_free = kqtx_bio_free;
    // The parameter store's and the units' slots carry the driver's own functions as they are
    // declared; the layer calls each through its own prototype.
    const auto fn = [](auto *f) { return reinterpret_cast<qtx_cache_fn>(f); };
    // The assignments above are checked against the slot's prototype by the compiler; those
    // through fn are not. A changed signature in one of these functions still builds, so it has to
    // be matched in the cache layer by hand.
    ops->destage_register = fn(qtx_destage_register_request);
    ops->destage_update = fn(qtx_destage_update_request);
    ops->destage_signal = fn(qtx_destage_buffer_done);
    ops->destage_clean_ranges = fn(qtx_destage_clean_ranges);
    ops->pps_is_started = fn(qtx_pps_is_started);
    ops->pps_format = fn(qtx_pps_format);
    ops->pps_get_value = fn(qtx_pps_get_value);
    ops->pps_set_value = fn(qtx_pps_set_value);
    ops->pps_delete_value = fn(qtx_pps_delete_value);
    ops->pps_client_request = fn(qtx_pps_client_request);
    ops->pps_register_client = fn(qtx_pps_register_client);
    ops->pps_alloc_client_id = fn(qtx_pps_alloc_client_id);
    ops->pps_find_client = fn(qtx_pps_find_client);
    ops->pps_client_get = fn(qtx_pps_client_get);
    ops->pps_client_delete = fn(qtx_pps_client_delete);
    ops->vsu_lookup_by_id = fn(qtx_vsu_lookup_by_id);
    ops->vsu_op_stub = fn(qtx_vsu_op_stub);
    ops->vsu_get_info = fn(qtx_vsu_get_info);
    ops->vsu_get_state = fn(qtx_vsu_get_state);
    ops->vsu_lookup_by_uuid = fn(qtx_vsu_lookup_by_uuid);
    ops->vsu_clean_range = fn(qtx_vsu_clean_range);
    ops->vsu_get_groom_released = fn(qtx_vsu_get_groom_released);
}

int get_version(qtx_cache_version *v) {
    if (!v)
        return -EINVAL;
    memset(v, 0, sizeof *v);
    v->version = QTX_CACHE_INTERFACE_VERSION;
    return 0;
}

// A registration replaces the whole table: a null slot in the record clears that handler, even if
// an earlier registration had set it. The handlers are copied, so the caller may reuse its record
// afterwards.
int register_handlers(qtx_cache_registration *r) {
    if (!r)
        return -EINVAL;
    qtx_cache_handlers h;
    memcpy(&h, &r->handlers, sizeof h);
    set_handlers(h);
    fill_ops(&r->ops);
    return 0;
}

int unregister_handlers() {
    qtx_cache_handlers none;
    memset(&none, 0, sizeof none);
    set_handlers(none);
    return 0;
}

}  // namespace

// The device only decides whether the command is allowed. The table belongs to the module, so
// registering or unregistering through one cache device takes effect for all of them.
QTX_API int qtx_cache_commands(qtx_device *dev, u32 command, void *record) {
    if (!dev || !dev->cache)
        return -ENOTTY;
    switch (command) {
    case QTX_CACHE_CMD_GET_VERSION:
        return get_version(static_cast<qtx_cache_version *>(record));
    case QTX_CACHE_CMD_REGISTER:
        return register_handlers(static_cast<qtx_cache_registration *>(record));
    case QTX_CACHE_CMD_UNREGISTER:
        return unregister_handlers();
    default:
        return -ENOTTY;
    }
}

QTX_API qtx_cache_read_miss_fn qtx_cache_read_miss_handler(void) { return load(&g_handlers.read_miss); }
QTX_API qtx_cache_write_done_fn qtx_cache_write_done_handler(void) { return load(&g_handlers.write_done); }
QTX_API qtx_cache_read_done_fn qtx_cache_read_done_handler(void) { return load(&g_handlers.read_done); }
// The numbers are positions in the handler table. Slots 0, 5 and 7 have typed getters of their own
// and give null here, as slot 4 does. The caller must cast the result to the handler's real type
// before calling it.
QTX_API qtx_cache_fn qtx_cache_destage_handler(u32 slot) {
    switch (slot) {
    case 1: return load(&g_handlers.destage_buffer);
    case 2: return load(&g_handlers.destage_no_buffer);
    case 3: return load(&g_handlers.destage_finished);
    case 6: return load(&g_handlers.destage_leb_done);
    default: return nullptr;
    }
}

QTX_API int qtx_device_open_close(qtx_device *dev, int open) { return open ? qtx_open(dev) : qtx_release(dev); }

QTX_API int qtx_cache_get_stats(qtx_log *log, qtx_cache_stats *record) {
    if (!log || !record)
        return -EINVAL;
    u64 counted = 0;
    // The bound is added in 32 bits, so it cannot wrap at the 16-bit width of a LEB number. With
    // first_leb 10 and leb_count 5 the loop visits LEBs 10 to 14.
    for (u32 i = log->first_leb; i < (u32)log->first_leb + log->leb_count; i++) {
        const u64 *digest = qtx_ebcount_leb_digest(log, static_cast<u16>(i));
        if (!digest)
            continue;
        u64 copy[QTX_EBCOUNT_STATES];
        // The digest is copied under the LEB's lock so that its counters belong to one moment;
        // adding them up waits until the spin lock is released.
        nexora_spin_lock(&log->lebs[i].bitmap_lock);
        memcpy(copy, digest, sizeof copy);
        nexora_spin_unlock(&log->lebs[i].bitmap_lock);
        for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) counted += copy[s];
    }
    nexora_spin_lock(&log->leb_lock);
    const u32 erased = log->erased_count;
    nexora_spin_unlock(&log->leb_lock);
    const u32 lebs = log->leb_count;
    record->digest_packets = (u32)counted;
    // Widening before the multiplication keeps large logs exact: 100000 LEBs of 50000 packets make
    // 5000000000, which does not fit 32 bits.
    record->capacity_packets = (u64)lebs * log->data_packets;
    record->lebs = lebs;
    record->sector_size = log->sizes.sector_size;
    // Multiplying first keeps the percentage from collapsing to 0, and the division rounds down: 3
    // erased of 8 LEBs give 300 / 8 = 37. A log without LEBs reports 0 instead of dividing by
    // zero.
    record->erased_percent = lebs ? (u32)((u64)erased * 100 / lebs) : 0;
    record->erased_lebs = erased;
    return 0;
}
