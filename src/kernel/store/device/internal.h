// What the files of the block device's life share: the state-word helpers, the device list's
// links and the release of a record.
#pragma once
#include "store/device.h"
#include "store/device/attach.h"

#include "channel/record.h"
#include "devkit/state.h"
#include "devkit/sync.h"

namespace qtx_dev {

// Flag bit numbers for the atomic bit operations.
constexpr u32 kBitReadOnly = 0;
constexpr u32 kBitDetaching = 2;
constexpr u32 kBitRestored = 3;
constexpr u32 kBitLuStarted = 4;
constexpr u32 kBitAttachRunning = 5;
constexpr u32 kBitFailDetach = 6;

inline u32 state_of(qtx_state *s) { return __atomic_load_n(&s->state, __ATOMIC_SEQ_CST); }

// Sets a state word, broadcasting when it changed.
inline void set_state(qtx_state *s, u32 v) {
    nexora_spin_lock_irqsave(&s->lock);
    const u32 old = __atomic_load_n(&s->state, __ATOMIC_RELAXED);
    __atomic_store_n(&s->state, v, __ATOMIC_SEQ_CST);
    if (old != v)
        nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

// Wakes whoever waits on a state word without changing it.
inline void poke_state(qtx_state *s) {
    nexora_spin_lock_irqsave(&s->lock);
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

inline void destroy_state(qtx_state *s) {
    nexora_condvar_destroy(&s->cv);
    nexora_destroy_spin(&s->lock);
}

inline nexora_channel *chan_of(const qtx_device *dev) { return dev->log.channel; }

// The channel carries no device any more: not attached, no client kind or name, and the claim
// the attach took given back.
inline void release_channel(nexora_channel *chan) {
    // Stored whole: the control handlers read it without a lock.
    __atomic_store_n(&chan->attached, 0u, __ATOMIC_RELEASE);
    chan->client_kind = QTX_CLIENT_KIND_NONE;
    chan->client_name = nullptr;
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_count)
        chan->claim_count--;
    nexora_mutex_unlock(&chan->claim_lock);
}

// Under the attach lock.
void list_insert_head(qtx_device *dev);
void list_unlink(qtx_device *dev);

// The failure detach of a log: runs the forced detach on a thread of its own, once per device.
void schedule_fail_detach(qtx_device *dev);

// The detach body. `claimed`: the caller set the detaching bit already. `fail_thread`: the caller
// is the failure detach's thread, counted in the record's fail_detach_threads, and the body drops
// that count once it is done with the record.
int detach(qtx_device *dev, u32 options, bool claimed, bool fail_thread);

// Drops a failure thread's hold of the record (nothing unless `fail_thread`).
void drop_fail_hold(qtx_device *dev, bool fail_thread);

// Frees a record that is off the list once no failure thread can touch it any more (a caller
// that is one of them has dropped its count already).
void free_record(qtx_device *dev);

// The metadata preallocation and the forward map (attach step 20): 0 or the error, logged.
int prealloc_metadata(qtx_device *dev, nexora_channel *chan, const qtx_log_format *format);

// After a checkpoint load that failed: the forward map lets go of what the load attached, every
// cached metadata block is dropped, and an empty map takes its place. 0 or the error, logged.
int remake_map(qtx_device *dev);

// The device's log callback table.
extern const qtx_log_callbacks kLogCallbacks;

}  // namespace qtx_dev
