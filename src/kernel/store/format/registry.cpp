// The formatter registry: the running formatters of every channel under "formatters_lock", the
// id counter that names them, the start of a format with its checks, and the end that gives the
// channel back.
#include "adapter/device.h"
#include "channel/flush.h"
#include "channel/record.h"
#include "channel/upgrade/upgrade.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "store/format/format.h"
#include "store/format/messages.h"

namespace msg = qtx_format_msg;

namespace {

// Tracks the running formatters in a circular list under this spinlock, and takes a format from
// request to thread and back. qtx_format_start links a formatter, checks the request, claims the
// channel, moves client_state from DETACHED to ATTACHING and starts the thread. The thread ends in
// qtx_format_finish, which gives all that back and sets DETACHED last. qtx_formatter_find and
// qtx_format_cleanup raise a formatter's stop flag and wait for DETACHED, after dropping this
// lock, because finish needs it to unlink. qtx_format_init must run before the rest.
nexora_spinlock formatters_lock;
host_list formatters;
volatile u32 formatter_last_id;

const char kClientName[] = "format";

void list_add_tail(host_list *head, host_list *e) {
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
}
// The entry is left linked to itself, so a second removal does nothing.
void list_del(host_list *e) {
    if (e->next && e->next != e) {
        e->prev->next = e->next;
        e->next->prev = e->prev;
    }
    e->next = e->prev = e;
}
qtx_formatter *of(host_list *e) { return reinterpret_cast<qtx_formatter *>(e); }
static_assert(__builtin_offsetof(qtx_formatter, link) == 0, "the link leads the formatter");

void unlink(qtx_formatter *f) {
    nexora_spin_lock(&formatters_lock);
    list_del(&f->link);
    nexora_spin_unlock(&formatters_lock);
}

// The formatter must be off the list first, or a search could still reach freed memory. Either
// buffer may be null after a start that ran out of memory.
void free_formatter(qtx_formatter *f) {
    if (f->lebs)
        kqtx_vfree(f->lebs, (size_t)f->leb_count * sizeof *f->lebs);
    if (f->page_buf)
        kqtx_vfree(f->page_buf, f->page_bytes);
    kqtx_free(f, sizeof *f);
}

void release_claim(nexora_channel *chan) {
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_count)
        chan->claim_count--;
    nexora_mutex_unlock(&chan->claim_lock);
}

// The store and the broadcast happen under the state's lock, so a waiter cannot test the old state
// and then miss the wake-up.
void set_client_state(nexora_channel *chan, u32 state) {
    qtx_state *s = &chan->client_state;
    nexora_spin_lock_irqsave(&s->lock);
    if (s->state != state) {
        __atomic_store_n(&s->state, state, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&s->cv);
    }
    nexora_spin_unlock_irqrestore(&s->lock);
}

// The wait returns with the state's lock held, which is why it is released here.
void wait_detached(nexora_channel *chan) {
    qtx_wait_on_states(&chan->client_state, 1, (u32)QTX_CLIENT_DETACHED);
    nexora_spin_unlock_irqrestore(&chan->client_state.lock);
}

// The formatter that is the channel's client, under the registry lock.
qtx_formatter *find_locked(nexora_channel *chan) {
    for (host_list *e = formatters.next; e != &formatters; e = e->next)
        if (of(e)->chan == chan)
            return of(e);
    return nullptr;
}

// 1000000 bytes in sectors of 4096 give 244, the rest being dropped. A sector size of zero gives
// 0, and check_request then refuses every capacity.
u64 max_sectors_of(const qtx_format_capacity_request &cap) {
    return cap.sector_size ? cap.max_bytes / cap.sector_size : 0;
}

// The checks of a request that need nothing but the request and the channel's figures.
int check_request(nexora_channel *chan, qtx_formatter *f) {
    const char *name = qtx_chan_name(chan);
    const qtx_format_request &r = f->req;
    qtx_format_capacity_request cap{};
    // The request goes in with its sector size and comes back with max_bytes; the checks below use
    // the sector size held in cap.
    cap.sector_size = r.sector_size;
    if (qtx_format_capacity(chan, &cap)) {
        kqtx_print(msg::kInvalidGeometry, name);
        return -EINVAL;
    }
    const u64 max = max_sectors_of(cap);
    if (!r.capacity || r.capacity > max) {
        kqtx_print(msg::kUnsupportedCapacity, name, (unsigned long)(r.capacity * cap.sector_size),
                   (unsigned long)(max * cap.sector_size));
        return -EINVAL;
    }
    // A capacity within the device's maximum can still be too large here, because the log needs
    // its reserves as well.
    const u64 room = qtx_format_log_room(chan, cap.sector_size);
    if (r.capacity > room) {
        kqtx_print(msg::kLogTooSmall, name, (unsigned long)r.capacity, (unsigned long)room);
        return -ENOSPC;
    }
    // Atomic writes and persistent trim both need a fast rescan level other than zero.
    if (!r.fast_rescan) {
        if (r.atomic_writes) {
            kqtx_print(msg::kNoAtomic, name);
            return -EINVAL;
        }
        if (r.persistent_trim) {
            kqtx_print(msg::kNoTrim, name);
            return -EINVAL;
        }
    }
    return 0;
}

// Test and set share one lock, so two starts cannot both win. It does not wait: a channel held or
// claimed already gives -EBUSY.
int take_claim(nexora_channel *chan) {
    int rc = 0;
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_holder || chan->claim_count)
        rc = -EBUSY;
    else
        chan->claim_count = 1;
    nexora_mutex_unlock(&chan->claim_lock);
    return rc;
}

}  // namespace

QTX_API int qtx_format_init(void) {
    nexora_init_spin(&formatters_lock, "formatters_lock");
    formatters.next = formatters.prev = &formatters;
    // One below the first id, because qtx_format_start adds before it reads.
    formatter_last_id = QTX_FORMAT_FIRST_ID - 1;
    return 0;
}

QTX_API int qtx_format_cleanup(void) {
    nexora_spin_lock(&formatters_lock);
    while (formatters.next != &formatters) {
        qtx_formatter *f = of(formatters.next);
        __atomic_store_n(&f->stop, 1, __ATOMIC_SEQ_CST);
        // Read while the lock is held: once it is dropped, the thread may finish and free f. The
        // loop then starts again from the head, since the list may have changed meanwhile.
        nexora_channel *chan = f->chan;
        // The thread leaves the registry before it gives the channel back.
        nexora_spin_unlock(&formatters_lock);
        wait_detached(chan);
        nexora_spin_lock(&formatters_lock);
    }
    nexora_spin_unlock(&formatters_lock);
    nexora_destroy_spin(&formatters_lock);
    return 0;
}

// Stops the channel's formatter and waits until the channel is detached. The thread looks at the
// flag between steps, so the wait can last for the step in hand. The result is 0 whether or not a
// formatter was found.
QTX_API int qtx_formatter_find(nexora_channel *chan) {
    if (!chan)
        return 0;
    nexora_spin_lock(&formatters_lock);
    qtx_formatter *f = find_locked(chan);
    if (f)
        __atomic_store_n(&f->stop, 1, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&formatters_lock);
    // Only the pointer's value is tested, since the formatter may be freed as soon as the lock is
    // dropped.
    if (f)
        wait_detached(chan);
    return 0;
}

QTX_API int qtx_format_start(nexora_channel *chan, qtx_format_request *req) {
    if (!chan || !req || !chan->eb_info || !chan->flush) {
        kqtx_print(msg::kNoChannel);
        return -EINVAL;
    }
    // 1.
    auto *f = static_cast<qtx_formatter *>(kqtx_malloc(sizeof(qtx_formatter)));
    if (!f)
        return -ENOMEM;
    kqtx_memset(f, 0, sizeof *f);
    f->link.next = f->link.prev = &f->link;
    f->id = __atomic_add_fetch(&formatter_last_id, 1, __ATOMIC_SEQ_CST);
    // Written back to the caller before the checks, so the request carries an id even when the
    // start then fails. The copy in f->req holds it too.
    req->formatter_id = f->id;
    f->chan = chan;
    // The cleared memory would read as LEB 0, a real number, so the unset positions need the
    // explicit marker.
    f->current = f->next = f->cursor = f->guard = QTX_LEB_NONE;
    nexora_spin_lock(&formatters_lock);
    list_add_tail(&formatters, &f->link);
    nexora_spin_unlock(&formatters_lock);

    // 2.
    f->leb_count = chan->geom.num_erase_blocks & 0xFFFFu;
    f->page_bytes = chan->geom.page_size;
    // A size of zero still asks for one byte, and the array below for one entry, so null can be
    // read as a failed allocation.
    f->page_buf = static_cast<u8 *>(kqtx_vmalloc(f->page_bytes ? f->page_bytes : 1));
    f->lebs = static_cast<qtx_format_leb *>(kqtx_vmalloc((size_t)(f->leb_count ? f->leb_count : 1) * sizeof *f->lebs));
    if (!f->page_buf || !f->lebs) {
        unlink(f);
        free_formatter(f);
        return -ENOMEM;
    }
    // Zero means not erased, not used, not counted and no test pass reached.
    kqtx_memset(f->lebs, 0, (size_t)f->leb_count * sizeof *f->lebs);

    // 3 to 5.
    f->req = *req;
    // Reads the formatter's own copy of the request, which the thread goes on using after this
    // call returns and in which it may clear quick.
    int rc = check_request(chan, f);
    if (rc) {
        unlink(f);
        free_formatter(f);
        return rc;
    }

    // 6.
    rc = take_claim(chan);
    // Nothing to release yet; from the next step on, each failure must also give the claim back.
    if (rc) {
        unlink(f);
        free_formatter(f);
        return rc;
    }
    // 7. Older media: the map of today, with the chips the old one had retired, is written first.
    if (chan->upgrade_pending) {
        rc = qtx_leb_map_write_upgraded(chan);
        if (rc) {
            kqtx_print(msg::kUpgradeWriteFailed, qtx_chan_name(chan), rc);
            release_claim(chan);
            unlink(f);
            free_formatter(f);
            return -EIO;
        }
        // Makes the thread skip the recovery of old records and scrub. upgrade_pending itself is
        // cleared only when the format completes, so after a failed one the next start writes the
        // map again.
        f->upgrade = 1;
        if (chan->device && chan->device->attach_disabled) {
            chan->device->attach_disabled = 0;
            kqtx_print(msg::kUpgradeAttachEnabled, qtx_chan_name(chan));
        } else {
            kqtx_print(msg::kUpgradeWrote, qtx_chan_name(chan));
        }
    }
    // 8. A map that was never written would be lost with the first erase of its copy's EB.
    if (chan->map_dirty)
        rc = -EAGAIN;
    // 9.
    else if (!qtx_transition_state(&chan->client_state, QTX_CLIENT_ATTACHING, 1, (u32)QTX_CLIENT_DETACHED))
        rc = -EINVAL;
    // Covers both failures above. The state moves only as the last of these steps, so there is
    // none to put back here.
    if (rc) {
        release_claim(chan);
        unlink(f);
        free_formatter(f);
        return rc;
    }

    // 10.
    f->lebs_to_test = f->leb_count;
    f->next_seq = QTX_LEB_SEQ_FIRST;
    chan->client_kind = QTX_CLIENT_KIND_FORMATTER;
    chan->client_name = kClientName;
    // No operations yet: the thread installs kFormatterOps once the state is ATTACHED. The client
    // is therefore set by hand on the next line.
    qtx_chan_set_client(chan, nullptr, nullptr);
    chan->client = f;
    chan->client_tag = QTX_FORMAT_CLIENT_TAG;
    chan->client_id = f->id;
    chan->client_result = 0;

    // 11.
    rc = nexora_create_kthread(qtx_format_thread, f, nexora_nand_get_pci_dev(chan->device), "qtx-fmt-%s",
                               nexora_nand_get_dev_name(chan->device));
    // Without a thread nobody else would finish the formatter, so it is done here, which also
    // frees f. After a successful start f must not be touched, as the thread may already have
    // ended.
    if (rc) {
        kqtx_print(msg::kThreadFailed, qtx_chan_name(chan), rc);
        qtx_format_finish(f, rc);
        return rc;
    }
    return 0;
}

// Consumes f, so it runs once for each formatter, from the thread's end or from a failed thread
// start.
QTX_API void qtx_format_finish(qtx_formatter *f, int result) {
    nexora_channel *chan = f->chan;
    // Withdraws an append point still open in one of the format's LEBs while the claim is still
    // held.
    if (chan->flush && chan->flush->write_pos.leb != QTX_LEB_NONE)
        qtx_ll_set_append_point(chan, qtx_log_addr_make(QTX_LEB_NONE, 0), nullptr);
    // The registry lets go of the formatter before the channel is free: a cleanup that waits for
    // the channel then finds it gone.
    nexora_spin_lock(&formatters_lock);
    list_del(&f->link);
    nexora_spin_unlock(&formatters_lock);
    // Tag, id and result stay on the channel after the formatter is gone, so the outcome can still
    // be read; client, kind and name are cleared.
    chan->client_tag = QTX_FORMAT_CLIENT_TAG;
    chan->client_id = f->id;
    chan->client_result = result;
    qtx_chan_set_client(chan, nullptr, nullptr);
    chan->client = nullptr;
    chan->client_kind = QTX_CLIENT_KIND_NONE;
    chan->client_name = nullptr;
    release_claim(chan);
    // Freed before the state changes, so when a cleanup's wait ends this formatter's memory is
    // already returned.
    free_formatter(f);
    // The last touch of the channel: a waiter may take it back at once.
    set_client_state(chan, QTX_CLIENT_DETACHED);
}
