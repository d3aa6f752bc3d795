// Memory statistics of a channel: the bytes its allocations hold now, and the most they held.
#include "devkit/mem.h"
#include "devkit/sync.h"

// Tracks a running byte total and its high-water mark under one spin lock, which must be
// initialised before the other calls take it. Adding can raise both and subtracting lowers only
// the total: add 100, subtract 40, add 20 leaves 80 current and 100 peak.
QTX_API void qtx_memstat_init(qtx_memstat *stats) {
    stats->current = 0;
    stats->peak = 0;
    nexora_init_spin(&stats->lock, "memstat");
}

QTX_API void qtx_memstat_destroy(qtx_memstat *) {}

QTX_API void qtx_memstat_add(qtx_memstat *stats, u64 bytes) {
    if (!stats) return;
    nexora_spin_lock(&stats->lock);
    stats->current += bytes;
    if (stats->current > stats->peak) stats->peak = stats->current;
    nexora_spin_unlock(&stats->lock);
}

QTX_API void qtx_memstat_sub(qtx_memstat *stats, u64 bytes) {
    if (!stats) return;
    nexora_spin_lock(&stats->lock);
    // The count is unsigned, so subtract only bytes added earlier; going below zero would wrap.
    stats->current -= bytes;
    nexora_spin_unlock(&stats->lock);
}

QTX_API u64 qtx_memstat_current(qtx_memstat *stats) {
    nexora_spin_lock(&stats->lock);
    u64 v = stats->current;
    nexora_spin_unlock(&stats->lock);
    return v;
}

QTX_API u64 qtx_memstat_peak(qtx_memstat *stats) {
    nexora_spin_lock(&stats->lock);
    u64 v = stats->peak;
    nexora_spin_unlock(&stats->lock);
    return v;
}
