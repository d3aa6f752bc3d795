// SCSI logical units: one per attached block device, on the module's unit list. A unit queues the
// commands whose block requests are built, hands them to the block store in arrival order from its
// submit thread, counts their statistics, and implements abort of one command and reset of all.
#include <stddef.h>

#include "adapter/device.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "control/ddinfo/ddinfo.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "devkit/util.h"
#include "scsi/scsi.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/map/mdtree.h"

// Marker waiter for commands aborted before they reached the block store. Nobody waits on it: this
// code uses only its address and never fills in its lock, condition variable or count.
kqtx_scsi_abort_waiter kqtx_scsi_aborted_pending;

namespace {

const char kMsgLunReset[] = QTX_INF "%s: SCSI LUN Reset, target %u, LUN %u\n";
const char kMsgNoThread[] = QTX_ERR "%s: unable to start the SCSI submit thread: %d\n";
const char kDevName[] = "qtxqel%u";
const char kThreadName[] = "scsi_submit";
// Longest sleep of an idle submit thread, in microseconds: 0.1 s. A queued command or a stop
// request wakes it sooner through submit_cv.
constexpr u64 kIdleWaitUs = 100000;
constexpr u64 kSparseBlocks = 1ull << 48;

// Guards the unit list and each unit's pins and reset_gen. A unit's command lists and counters are
// under its own lock instead.
nexora_spinlock scsi_lus_lock;
host_list scsi_lus;
bool scsi_lus_initialized;
u32 waiter_seq;
u32 reset_generation;

// ---- command lists: a head is a record of which only the links are used ----
void list_init(qtx_scsi_cmd *head) { head->next = head->prev = head; }
bool list_empty(const qtx_scsi_cmd *head) { return head->next == head; }
// Leaves the record linked to itself, so a second unlink changes nothing and the caller need not
// know which list the record was on.
void list_unlink(qtx_scsi_cmd *c) {
    c->prev->next = c->next;
    c->next->prev = c->prev;
    c->next = c->prev = c;
}
// The record must be off every list first, because its old links are overwritten without being
// repaired.
void list_push_tail(qtx_scsi_cmd *head, qtx_scsi_cmd *c) {
    c->prev = head->prev;
    c->next = head;
    head->prev->next = c;
    head->prev = c;
}
// Compares addresses only and never reads through c, so an abort can ask about a command that may
// already have completed. The caller holds the unit's lock, which keeps the list still during the
// walk.
bool list_has(const qtx_scsi_cmd *head, const qtx_scsi_cmd *c) {
    for (const qtx_scsi_cmd *i = head->next; i != head; i = i->next)
        if (i == c) return true;
    return false;
}

qtx_scsi_lu *lu_of_link(host_list *l) {
    return reinterpret_cast<qtx_scsi_lu *>(reinterpret_cast<u8 *>(l) - offsetof(qtx_scsi_lu, link));
}

// The state is read both with and without the unit's lock, hence the atomic access. Once a unit is
// set up, its state changes only under the lock, so that waiters on submit_cv miss no change.
u32 state_of(qtx_scsi_lu *lu) { return __atomic_load_n(&lu->state, __ATOMIC_SEQ_CST); }
void set_state_locked(qtx_scsi_lu *lu, u32 s) { __atomic_store_n(&lu->state, s, __ATOMIC_SEQ_CST); }

// The result indexes lu->io, and kqtx_scsi_lu_stats_text pairs the same index with its table of
// names, so the two orders must stay in step. An unlisted operation counts as other.
int io_type(u8 op) {
    switch (op) {
    case KQTX_BIO_READ:
        return QTX_SCSI_IO_READ;
    case KQTX_BIO_WRITE:
        return QTX_SCSI_IO_WRITE;
    case KQTX_BIO_DISCARD:
        return QTX_SCSI_IO_UNMAP;
    default:
        return QTX_SCSI_IO_OTHER;
    }
}

// Sleeps until each command counted in the waiter has been released by qtx_scsi_lu_release_waiter.
// The final release holds the same lock while it drops the count and broadcasts, so a waiter on
// the caller's stack is not left while that release still needs the lock. The unit's own lock must
// not be held here.
void wait_waiter(kqtx_scsi_abort_waiter *w) {
    nexora_spin_lock(w->lock);
    while (__atomic_load_n(&w->outstanding, __ATOMIC_SEQ_CST)) nexora_condvar_timedwait(w->cv, w->lock, 10000);
    nexora_spin_unlock(w->lock);
}

// Points the waiter at the unit's lock and condition variable instead of giving it its own, since
// the waiter lives on a stack and may vanish right after its last release. The sequence number is
// atomic because units set up waiters under different locks.
void waiter_setup(qtx_scsi_lu *lu, kqtx_scsi_abort_waiter *w, u32 count) {
    w->outstanding = count;
    w->cv = &lu->abort_done_cv;
    w->lock = &lu->abort_done_lk;
    w->seq = __atomic_add_fetch(&waiter_seq, 1, __ATOMIC_SEQ_CST);
    w->bus_name = lu->bus_name ? lu->bus_name : "unknown";
}

// The state moves from NEW to STARTING here, to RUNNING in qtx_scsi_dev_lu_start, to STOP in
// stop_lu and to STOPPED here again. Commands still pending at a stop are left on the list for
// teardown_lu to abort.
int submit_thread(void *arg) {
    auto *lu = static_cast<qtx_scsi_lu *>(arg);
    nexora_spin_lock_irqsave(&lu->lock);
    set_state_locked(lu, QTX_SCSI_LU_STARTING);
    nexora_condvar_broadcast(&lu->submit_cv);
    while (state_of(lu) == QTX_SCSI_LU_STARTING) nexora_condvar_wait(&lu->submit_cv, &lu->lock);
    nexora_spin_unlock_irqrestore(&lu->lock);

    while (state_of(lu) == QTX_SCSI_LU_RUNNING) {
        nexora_spin_lock_irqsave(&lu->lock);
        if (list_empty(&lu->pending)) {
            // The state is tested again under the lock: a stop set after the loop's test has
            // already sent its broadcast, and the thread would otherwise sleep out the whole idle
            // wait.
            if (state_of(lu) != QTX_SCSI_LU_STOP)
                nexora_condvar_timedwait_noload(&lu->submit_cv, &lu->lock, kIdleWaitUs);
            nexora_spin_unlock_irqrestore(&lu->lock);
            continue;
        }
        // The move from pending to submitted happens in one locked step, so an abort or reset
        // finds the command on one list or the other and knows whether the store may have it.
        qtx_scsi_cmd *cmd = lu->pending.next;
        list_unlink(cmd);
        list_push_tail(&lu->submitted, cmd);
        kqtx_bio *bio = qtx_scsi_cmd_bio(cmd);
        lu->queued++;
        const u64 now = nexora_getmicrotime();
        // Time spent on the pending list: queued at 1000 and taken at 1300 adds 300. A clock that
        // has stepped back adds 0 instead of wrapping to a huge value.
        lu->queued_us += now > bio->submit_usec ? now - bio->submit_usec : 0;
        nexora_spin_unlock_irqrestore(&lu->lock);

        int rc = 0;
        // Only reads and writes carry data to map. Other operations, such as a discard, keep rc at
        // 0 and go straight to the store.
        if (bio->op == KQTX_BIO_READ || bio->op == KQTX_BIO_WRITE) {
            rc = kqtx_port_scsi_cmd_map_kqtx_bio(cmd->pcmd, bio, 0);
            if (!rc) {
                const int mapped = kqtx_sgl_dma_map(bio->sgl, bio->dma,
                                                    bio->op == KQTX_BIO_READ ? KQTX_DMA_FROM_DEVICE : KQTX_DMA_TO_DEVICE);
                // Only a negative result is a failure; a positive one must not be mistaken for an
                // error code by the test below.
                rc = mapped < 0 ? mapped : 0;
            }
        }
        if (rc) {
            // A request whose data cannot be mapped is not submitted: the command fails.
            nexora_spin_lock_irqsave(&lu->lock);
            // kqtx_scsi_lu_bio_done will not run for this command, so its work is done here: off
            // the submitted list, and counted as both a completion and an error, which adds
            // nothing to the successes.
            list_unlink(cmd);
            lu->io[io_type(bio->op)].completions++;
            lu->io[io_type(bio->op)].errors++;
            nexora_spin_unlock_irqrestore(&lu->lock);
            cmd->flags |= QTX_SCSI_CMD_FREE_CARRIER;
            kqtx_scsi_cmd_complete(cmd, 0, -EIO, 0);
        } else {
            kqtx_bio_submit(bio);
        }
        nexora_cond_resched();
    }

    // The last use of the unit by this thread. Once the lock is dropped, stop_lu may return and
    // its caller may free the unit.
    nexora_spin_lock_irqsave(&lu->lock);
    set_state_locked(lu, QTX_SCSI_LU_STOPPED);
    nexora_condvar_broadcast(&lu->submit_cv);
    nexora_spin_unlock_irqrestore(&lu->lock);
    return 0;
}

// Finds the unit in any state, unlike the lookup by target and LUN. No pin is taken, so the caller
// must be the one that will tear the unit down.
qtx_scsi_lu *find_by_dev(qtx_device *dev) {
    qtx_scsi_lu *found = nullptr;
    nexora_spin_lock(&scsi_lus_lock);
    for (host_list *l = scsi_lus.next; l != &scsi_lus; l = l->next)
        if (lu_of_link(l)->dev == dev) {
            found = lu_of_link(l);
            break;
        }
    nexora_spin_unlock(&scsi_lus_lock);
    return found;
}

// Completes the pending commands itself and waits for the submitted ones to finish in the store.
// Returns with no wait if both lists are empty. The unit's lock must not be held by the caller.
int reset_all_cmds(qtx_scsi_lu *lu) {
    nexora_spin_lock_irqsave(&lu->lock);
    if (list_empty(&lu->pending) && list_empty(&lu->submitted)) {
        nexora_spin_unlock_irqrestore(&lu->lock);
        return 0;
    }
    kqtx_scsi_abort_waiter w;
    waiter_setup(lu, &w, 0);
    u32 count = 0;
    // A command has room for one waiter, so one that an abort already waits on keeps it and is not
    // counted here.
    for (qtx_scsi_cmd *c = lu->submitted.next; c != &lu->submitted; c = c->next)
        if (!c->waiter) {
            c->waiter = &w;
            count++;
        }
    // The count is set before the lock is dropped. A completion that released the waiter earlier
    // would take the count below 0 and it would wrap.
    __atomic_add_fetch(&w.outstanding, count, __ATOMIC_SEQ_CST);
    // The pending commands are first taken onto a private list, which bounds the work: commands
    // queued while the reset runs are not swept up with them.
    qtx_scsi_cmd mine;
    list_init(&mine);
    while (!list_empty(&lu->pending)) {
        qtx_scsi_cmd *c = lu->pending.next;
        list_unlink(c);
        list_push_tail(&mine, c);
    }
    nexora_spin_unlock_irqrestore(&lu->lock);
    while (!list_empty(&mine)) {
        qtx_scsi_cmd *c = mine.next;
        nexora_spin_lock_irqsave(&lu->lock);
        list_unlink(c);
        list_push_tail(&lu->aborting, c);
        nexora_spin_unlock_irqrestore(&lu->lock);
        // Called with the lock released, since the function and the completion it leads to take
        // the lock themselves.
        kqtx_scsi_lu_finish_aborted_pending(c);
    }
    if (count) wait_waiter(&w);
    return 0;
}

// Counts and logs the reset before doing it. Teardown calls reset_all_cmds directly, so stopping a
// unit does not show up as a LUN reset in the statistics.
int lun_reset(qtx_scsi_lu *lu) {
    kqtx_print(kMsgLunReset, lu->bus_name, lu->target_id, lu->lun);
    nexora_spin_lock_irqsave(&lu->lock);
    lu->resets++;
    nexora_spin_unlock_irqrestore(&lu->lock);
    return reset_all_cmds(lu);
}

// ---- statistics nodes ----
int render(qtx_scsi_lu *lu, const char *node, kqtx_info_data *out) {
    char text[512];
    const int n = kqtx_scsi_lu_stats_text(lu, node, text, sizeof text);
    // The returned length can exceed the buffer when the text was cut short, so it is limited to
    // what is there: a result of 600 writes 511 bytes. Reading a node also clears the counters it
    // shows.
    kqtx_info_write(out, text, (u64)(n < (int)sizeof text ? n : (int)sizeof text - 1));
    return 0;
}
int values_fn(void *d, u32, kqtx_info_data *o) { return render(static_cast<qtx_scsi_lu *>(d), "values", o); }
int hdr_fn(void *d, u32, kqtx_info_data *o) { return render(static_cast<qtx_scsi_lu *>(d), "hdr", o); }
int read_fn(void *d, u32, kqtx_info_data *o) { return render(static_cast<qtx_scsi_lu *>(d), "read", o); }
int write_fn(void *d, u32, kqtx_info_data *o) { return render(static_cast<qtx_scsi_lu *>(d), "write", o); }
int unmap_fn(void *d, u32, kqtx_info_data *o) { return render(static_cast<qtx_scsi_lu *>(d), "unmap", o); }
int other_fn(void *d, u32, kqtx_info_data *o) { return render(static_cast<qtx_scsi_lu *>(d), "other", o); }

// Failures are ignored on purpose of availability: the unit works without its nodes. Each node
// gets the unit as its argument, so destroy_lu removes the nodes before it frees the unit.
void create_info(qtx_scsi_lu *lu, kqtx_info_node *dir) {
    if (!dir || kqtx_info_create_dir(dir, "SCSI", &lu->info_scsi)) return;
    if (!kqtx_info_create_dir(lu->info_scsi, "qstats", &lu->info_qstats))
        kqtx_info_create_text(lu->info_qstats, "values", 0444, values_fn, lu);
    if (!kqtx_info_create_dir(lu->info_scsi, "iostats", &lu->info_iostats)) {
        kqtx_info_create_text(lu->info_iostats, "hdr", 0444, hdr_fn, lu);
        kqtx_info_create_text(lu->info_iostats, "read", 0444, read_fn, lu);
        kqtx_info_create_text(lu->info_iostats, "write", 0444, write_fn, lu);
        kqtx_info_create_text(lu->info_iostats, "unmap", 0444, unmap_fn, lu);
        kqtx_info_create_text(lu->info_iostats, "other", 0444, other_fn, lu);
    }
}

// Frees the unit, so the submit thread must have ended or never have started, and no command may
// be left. Leaving the list comes first: a target reset can then no longer find the unit, and the
// pin count can only fall.
void destroy_lu(qtx_scsi_lu *lu) {
    nexora_spin_lock(&scsi_lus_lock);
    host_list *l = &lu->link;
    // A unit linked to itself is not on the list.
    if (l->next != l) {
        l->prev->next = l->next;
        l->next->prev = l->prev;
        l->next = l->prev = l;
    }
    nexora_spin_unlock(&scsi_lus_lock);
    // A target reset that took the unit before it left the list is waited out.
    for (;;) {
        nexora_spin_lock(&scsi_lus_lock);
        const u32 pins = lu->pins;
        nexora_spin_unlock(&scsi_lus_lock);
        if (!pins) break;
        // The list lock is free while yielding, because the reset needs it to drop its pin.
        nexora_schedule_yield();
    }
    // Removes the topmost node the unit made: its own device directory if it created one,
    // otherwise just the SCSI directory inside the device's. This precedes the destruction of the
    // lock, which the node callbacks take.
    if (lu->info_dir)
        kqtx_info_remove_node(&lu->info_dir);
    else if (lu->info_scsi)
        kqtx_info_remove_node(&lu->info_scsi);
    nexora_condvar_destroy(&lu->submit_cv);
    nexora_destroy_spin(&lu->lock);
    nexora_condvar_destroy(&lu->abort_done_cv);
    nexora_destroy_spin(&lu->abort_done_lk);
    kqtx_free(lu, sizeof *lu);
}

// Stops the submit thread and hides the unit.
void stop_lu(qtx_scsi_lu *lu) {
    nexora_spin_lock_irqsave(&lu->lock);
    // In the NEW and STOPPED states there is no running thread to answer, so waiting for it would
    // never end; the state is just set.
    if (state_of(lu) != QTX_SCSI_LU_STOPPED && state_of(lu) != QTX_SCSI_LU_NEW) {
        set_state_locked(lu, QTX_SCSI_LU_STOP);
        nexora_condvar_broadcast(&lu->submit_cv);
        while (state_of(lu) != QTX_SCSI_LU_STOPPED) nexora_condvar_wait(&lu->submit_cv, &lu->lock);
    } else {
        set_state_locked(lu, QTX_SCSI_LU_STOPPED);
    }
    nexora_spin_unlock_irqrestore(&lu->lock);
    kqtx_port_scsi_lu_hidden(lu);
}

// Requires stop_lu first: with the state no longer RUNNING, new commands are refused and the reset
// empties the pending list for good. The port is told the unit is gone after the reset and before
// the memory is freed.
void teardown_lu(qtx_scsi_lu *lu, bool presented) {
    reset_all_cmds(lu);
    if (presented) kqtx_port_scsi_lu_gone(lu);
    destroy_lu(lu);
}

}  // namespace

// An unmap command keeps its block request in its unmap record; the others use their carrier. The
// queue, completion and abort paths all find the request through here.
QTX_API kqtx_bio *qtx_scsi_cmd_bio(qtx_scsi_cmd *c) {
    return c->unmap ? c->unmap->bio : qtx_scsi_cmd_carrier(c);
}

QTX_API int kqtx_scsi_init(void) {
    nexora_init_spin(&scsi_lus_lock, "scsi_lus_lock");
    scsi_lus_initialized = true;
    scsi_lus.next = scsi_lus.prev = &scsi_lus;
    return 0;
}

QTX_API void kqtx_scsi_cleanup(void) {
    if (scsi_lus_initialized) nexora_destroy_spin(&scsi_lus_lock);
    scsi_lus_initialized = false;
}

// Builds the unit, lists it, starts its thread and only then presents it to the port. Device
// number 3 gives the name qtxqel3 and target 3, with LUN 0. Needs kqtx_scsi_init to have run and
// the device to have a channel.
QTX_API int qtx_scsi_dev_lu_start(qtx_device *dev) {
    nexora_channel *chan = dev->log.channel;
    nexora_nand_device *ndev = chan ? chan->device : nullptr;
    if (!ndev || !scsi_lus_initialized) return -ENODEV;
    const u32 tid = ndev->number;
    kqtx_snprintf(dev->name, sizeof dev->name, kDevName, tid);

    auto *lu = static_cast<qtx_scsi_lu *>(kqtx_malloc(sizeof(qtx_scsi_lu)));
    if (!lu) return -ENOMEM;
    // Zeroing also sets pins and reset_gen to 0. The first target reset has generation 1, so a new
    // unit does not look already reset.
    kqtx_memset(lu, 0, sizeof *lu);
    lu->dev = dev;
    lu->bus_name = qtx_device_get_bus_name(dev);
    lu->target_id = tid;
    lu->lun = 0;
    lu->sector_size = dev->sector_size;
    lu->capacity = dev->block_count;
    lu->thin = 0;
    kqtx_memcpy(lu->id_bytes, dev->log.format.volume_id.b, sizeof lu->id_bytes);
    lu->identifier = lu->id_bytes;
    // A channel with an empty serial is given the text 0, so the unit's serial is not blank.
    kqtx_snprintf(lu->serial_text, sizeof lu->serial_text, "%s", chan->serial[0] ? chan->serial : "0");
    lu->serial = lu->serial_text;
    lu->pdev = ndev->pdev;
    set_state_locked(lu, QTX_SCSI_LU_NEW);
    nexora_condvar_init(&lu->submit_cv, "qtx_scsi_submit_cv");
    nexora_init_spin(&lu->lock, "qtx_scsi_submit_lk");
    list_init(&lu->aborting);
    list_init(&lu->pending);
    list_init(&lu->submitted);
    nexora_condvar_init(&lu->abort_done_cv, "qtx_scsi_abort_done_cv");
    nexora_init_spin(&lu->abort_done_lk, "qtx_scsi_abort_done_lk");
    lu->link.next = lu->link.prev = &lu->link;
    // The unit's statistics go below the block layer's info directory, in the device's own
    // directory, or in one of the device's name that the unit makes when the device has none.
    if (kqtx_info_node *own = qtx_dev_info_dir(dev)) {
        create_info(lu, own);
    } else if (kqtx_info_node *top = qtx_blk_info_dir()) {
        if (!kqtx_info_create_dir(top, dev->name, &lu->info_dir)) create_info(lu, lu->info_dir);
    }

    // The unit is visible to list walks from here, though still NEW. The lookup by target and LUN
    // skips it until it is RUNNING, and a reset finds its command lists empty.
    nexora_spin_lock(&scsi_lus_lock);
    lu->link.prev = scsi_lus.prev;
    lu->link.next = &scsi_lus;
    scsi_lus.prev->next = &lu->link;
    scsi_lus.prev = &lu->link;
    nexora_spin_unlock(&scsi_lus_lock);

    int rc = nexora_create_kthread(submit_thread, lu, lu->pdev, "%s", kThreadName);
    if (rc) {
        // Nothing will ever set the starting state: the start fails instead of waiting for it.
        kqtx_print(kMsgNoThread, lu->bus_name, rc);
        destroy_lu(lu);
        // A positive code from thread creation is turned into a negative one, so the caller sees
        // the same kind of error on each failing path.
        return rc < 0 ? rc : -ENOMEM;
    }
    // Waits until the thread has reported in, then lets it go. Both sides change the state under
    // the lock and broadcast, so neither can miss the other's step.
    nexora_spin_lock_irqsave(&lu->lock);
    while (state_of(lu) != QTX_SCSI_LU_STARTING) nexora_condvar_wait(&lu->submit_cv, &lu->lock);
    set_state_locked(lu, QTX_SCSI_LU_RUNNING);
    nexora_condvar_broadcast(&lu->submit_cv);
    nexora_spin_unlock_irqrestore(&lu->lock);

    // Presented only once RUNNING, because kqtx_scsi_lu_queue_cmd fails commands that arrive in
    // any other state.
    rc = kqtx_port_scsi_new_lu(lu);
    if (rc) {
        stop_lu(lu);
        teardown_lu(lu, true);
        return rc;
    }
    kqtx_set_bit(4, &dev->flags);  // QTX_DEV_FLAG_LU_STARTED
    kqtx_set_dev_state_running(dev);
    return 0;
}

// Does nothing for a null device or one without a unit. The unit stops accepting commands before
// the device is marked quiescing, and the started flag is cleared only after the unit is freed.
QTX_API void qtx_scsi_dev_lu_stop(qtx_device *dev) {
    if (!dev) return;
    qtx_scsi_lu *lu = find_by_dev(dev);
    if (!lu) return;
    stop_lu(lu);
    kqtx_set_dev_state_quiescing(dev);
    teardown_lu(lu, true);
    kqtx_clear_bit(4, &dev->flags);
}

// Returns running units only, and takes no pin: the result is not protected from a later stop by
// this call.
QTX_API qtx_scsi_lu *kqtx_scsi_lu_lookup_from_tid_lun(u32 tid, u32 lun) {
    qtx_scsi_lu *found = nullptr;
    nexora_spin_lock(&scsi_lus_lock);
    for (host_list *l = scsi_lus.next; l != &scsi_lus; l = l->next) {
        qtx_scsi_lu *lu = lu_of_link(l);
        if (state_of(lu) == QTX_SCSI_LU_RUNNING && lu->target_id == tid && lu->lun == lun) {
            found = lu;
            break;
        }
    }
    nexora_spin_unlock(&scsi_lus_lock);
    return found;
}

// Takes over the command: it is either queued or completed at once with an error, so the caller
// must not complete it as well.
QTX_API void kqtx_scsi_lu_queue_cmd(qtx_scsi_lu *lu, qtx_scsi_cmd *cmd) {
    kqtx_bio *bio = qtx_scsi_cmd_bio(cmd);
    bio->submit_usec = nexora_getmicrotime();
    // The callback and its argument are set before the command is listed, since the submit thread
    // may take it as soon as the lock is dropped.
    bio->done = kqtx_scsi_lu_bio_done;
    bio->arg = cmd;
    nexora_spin_lock_irqsave(&lu->lock);
    // Tested under the lock that stop_lu holds when it sets STOP, so no command can join the
    // pending list after the stop has begun.
    if (state_of(lu) == QTX_SCSI_LU_RUNNING) {
        list_push_tail(&lu->pending, cmd);
        nexora_condvar_broadcast(&lu->submit_cv);
        nexora_spin_unlock_irqrestore(&lu->lock);
        return;
    }
    nexora_spin_unlock_irqrestore(&lu->lock);
    cmd->flags |= QTX_SCSI_CMD_FREE_CARRIER;
    if (cmd->unmap) {
        kqtx_bio_free(bio);  // the discard never went to the store
        // Cleared so that the completion below does not find a pointer to the freed request.
        cmd->unmap->bio = nullptr;
    }
    // Errors raised in this layer go in the third argument; the block request's own error goes in
    // the fourth, as in kqtx_scsi_lu_bio_done.
    kqtx_scsi_cmd_complete(cmd, 0, -ENOENT, 0);
}

// Completion callback of the block request, also called directly for commands aborted while
// pending. It works for either case because the unlink does not depend on the list, be it
// submitted or aborting.
QTX_API void kqtx_scsi_lu_bio_done(kqtx_bio *bio, u64 bytes, int error) {
    auto *cmd = static_cast<qtx_scsi_cmd *>(bio->arg);
    qtx_scsi_lu *lu = cmd->lu;
    const u64 now = nexora_getmicrotime();
    // A command aborted before submission was never mapped, so the mapping is undone only if there
    // is one.
    if (bio->sgl && kqtx_sgl_num_mapped(bio->sgl)) kqtx_sgl_dma_unmap(bio->sgl);
    nexora_spin_lock_irqsave(&lu->lock);
    list_unlink(cmd);
    qtx_scsi_io_stats &s = lu->io[io_type(bio->op)];
    s.completions++;
    if (!error) {
        s.bytes += bytes;
        const u64 d = now > bio->submit_usec ? now - bio->submit_usec : 0;
        s.duration_us += d;
        if (d > s.max_duration_us) s.max_duration_us = d;
    } else {
        s.errors++;
    }
    nexora_spin_unlock_irqrestore(&lu->lock);
    // Comes last, after the counters and with the lock released; neither the command nor its
    // request is touched afterwards.
    kqtx_scsi_cmd_complete(cmd, bytes, 0, error);
}

// Completes a command the store never saw, with 0 bytes and no block error. The waiter field, not
// an error code, tells the completion that it was aborted. The command must already be on the
// aborting list and the lock released.
QTX_API void kqtx_scsi_lu_finish_aborted_pending(qtx_scsi_cmd *cmd) {
    qtx_scsi_lu *lu = cmd->lu;
    nexora_spin_lock_irqsave(&lu->lock);
    if (!cmd->waiter) cmd->waiter = &kqtx_scsi_aborted_pending;
    lu->aborted_unsubmitted++;
    nexora_spin_unlock_irqrestore(&lu->lock);
    kqtx_scsi_lu_bio_done(qtx_scsi_cmd_bio(cmd), 0, 0);
}

// Returns 0 once the command is off the unit's lists. A pending command is finished here; a
// submitted one is waited for, not recalled from the store; one on neither list needs no further
// work.
QTX_API int kqtx_scsi_lu_abort_cmd(qtx_scsi_lu *lu, qtx_scsi_cmd *cmd) {
    nexora_spin_lock_irqsave(&lu->lock);
    if (list_has(&lu->pending, cmd)) {
        list_unlink(cmd);
        list_push_tail(&lu->aborting, cmd);
        nexora_spin_unlock_irqrestore(&lu->lock);
        kqtx_scsi_lu_finish_aborted_pending(cmd);
        return 0;
    }
    if (!list_has(&lu->submitted, cmd)) {
        nexora_spin_unlock_irqrestore(&lu->lock);
        return 0;
    }
    if (!cmd->waiter) {
        kqtx_scsi_abort_waiter w;
        waiter_setup(lu, &w, 1);
        // The waiter is attached before the lock is dropped, so the completion cannot slip past
        // unseen. It lives on this stack, which is why the function must not return before the
        // release.
        cmd->waiter = &w;
        nexora_spin_unlock_irqrestore(&lu->lock);
        wait_waiter(&w);
        return 0;
    }
    // A reset's waiter is on it already and is released by its completion alone: wait for the
    // command to leave the submitted list instead.
    while (list_has(&lu->submitted, cmd)) {
        nexora_spin_unlock_irqrestore(&lu->lock);
        nexora_spin_lock(&lu->abort_done_lk);
        // The list is checked under one lock and the sleep uses another, so a broadcast between
        // the two can be missed. The time limit makes the loop look again.
        nexora_condvar_timedwait(&lu->abort_done_cv, &lu->abort_done_lk, 1000);
        nexora_spin_unlock(&lu->abort_done_lk);
        nexora_spin_lock_irqsave(&lu->lock);
    }
    nexora_spin_unlock_irqrestore(&lu->lock);
    return 0;
}

QTX_API int kqtx_scsi_lu_reset_all_in_target(u32 tid) {
    // The list lock is never held while a reset waits: each unit is pinned, reset, unpinned, and
    // the walk starts over for the next unit of this reset's generation.
    nexora_spin_lock(&scsi_lus_lock);
    // Each reset gets a new number and stamps the units it has handled. With two units on the
    // target, the first walk takes one, the second skips it and takes the other, and the third
    // finds none and ends.
    const u32 gen = ++reset_generation;
    int rc = 0;
    for (;;) {
        qtx_scsi_lu *next = nullptr;
        for (host_list *l = scsi_lus.next; l != &scsi_lus; l = l->next) {
            qtx_scsi_lu *lu = lu_of_link(l);
            if (lu->target_id == tid && lu->reset_gen != gen) {
                next = lu;
                break;
            }
        }
        if (!next) break;
        next->reset_gen = gen;
        // Pinned in the same locked step that found it, so destroy_lu cannot free the unit while
        // the list lock is dropped for the reset.
        next->pins++;
        nexora_spin_unlock(&scsi_lus_lock);
        rc = lun_reset(next);
        nexora_spin_lock(&scsi_lus_lock);
        next->pins--;
        if (rc) break;
    }
    nexora_spin_unlock(&scsi_lus_lock);
    return rc;
}

// Runs fn with the list spinlock held, so fn must not sleep or call anything here that takes that
// lock, such as the lookup. The first nonzero result ends the walk and is returned.
QTX_API int kqtx_scsi_lu_for_each(int (*fn)(qtx_scsi_lu *, void *), void *arg) {
    nexora_spin_lock(&scsi_lus_lock);
    int rc = 0;
    for (host_list *l = scsi_lus.next; l != &scsi_lus && !rc; l = l->next) rc = fn(lu_of_link(l), arg);
    nexora_spin_unlock(&scsi_lus_lock);
    return rc;
}

// Yields null for a null unit or one that is not running, which lets the self test and the LBA
// walk reject a stopping unit with one check.
QTX_API qtx_device *kqtx_scsi_lu_get_dev(qtx_scsi_lu *lu) {
    return lu && state_of(lu) == QTX_SCSI_LU_RUNNING ? lu->dev : nullptr;
}
QTX_API void kqtx_scsi_lu_set_port_lu(qtx_scsi_lu *lu, kqtx_scsi_device *sdev) { lu->port_lu = sdev; }
QTX_API kqtx_scsi_device *kqtx_scsi_lu_get_port_lu(qtx_scsi_lu *lu) { return lu->port_lu; }
QTX_API const char *kqtx_scsi_lu_get_bus_name(qtx_scsi_lu *lu) { return lu && lu->bus_name ? lu->bus_name : "unknown"; }
QTX_API u32 kqtx_scsi_lu_get_target_id(qtx_scsi_lu *lu) { return lu->target_id; }
QTX_API u32 kqtx_scsi_lu_get_lun(qtx_scsi_lu *lu) { return lu->lun; }
QTX_API kqtx_pci_dev *kqtx_scsi_lu_get_pci_dev(qtx_scsi_lu *lu) { return lu->pdev; }

// Returns 0 for a pass and 1 for a failure. A unit that is not running, a missing or bad channel,
// or bit 0 of minimal_mode all count as failure.
QTX_API int kqtx_scsi_lu_self_test(qtx_scsi_lu *lu) {
    qtx_device *dev = kqtx_scsi_lu_get_dev(lu);
    nexora_channel *chan = dev ? dev->log.channel : nullptr;
    if (!chan || !chan->device || qtx_chan_is_bad(chan)) return 1;
    return (chan->device->minimal_mode & 1u) ? 1 : 0;
}

QTX_API int kqtx_scsi_lu_lba_status_walk(qtx_scsi_lu *lu, u64 first, u64 count,
                                         int (*mapped)(u64 start, u64 len, void *ctx),
                                         int (*unmapped)(u64 start, u64 len, void *ctx), void *ctx) {
    qtx_device *dev = kqtx_scsi_lu_get_dev(lu);
    if (!dev || !dev->mdtree) return -ENOENT;
    // The tree walk passes a single context pointer, so both callbacks and the caller's context
    // travel together in this record. It can live on the stack because it is used only during the
    // walk.
    struct walk {
        int (*mapped)(u64, u64, void *);
        int (*unmapped)(u64, u64, void *);
        void *ctx;
    } w = {mapped, unmapped, ctx};
    qtx_lrbtree_ops ops = {};
    ops.on_data_range = [](u64 f, u64 n, void *a, u64, qtx_lrbtree_entry_copy *) {
        auto *x = static_cast<walk *>(a);
        return x->mapped(f, n, x->ctx);
    };
    ops.on_empty_range = [](u64 f, u64 n, void *a) {
        auto *x = static_cast<walk *>(a);
        return x->unmapped(f, n, x->ctx);
    };
    return qtx_mdtree_for_each_range(dev->mdtree, first, count, &ops, &w, 0);
}

// Counts a command that had no block request. No duration is added, so these commands raise the
// success count of the other row without raising its total time.
QTX_API void kqtx_scsi_lu_count_emulated(qtx_scsi_lu *lu, u64 bytes, int error) {
    nexora_spin_lock_irqsave(&lu->lock);
    qtx_scsi_io_stats &s = lu->io[QTX_SCSI_IO_OTHER];
    s.completions++;
    if (!error)
        s.bytes += bytes;
    else
        s.errors++;
    nexora_spin_unlock_irqrestore(&lu->lock);
}

// Called once for each command that was counted in a waiter. The abort counters are updated first,
// so they are in place by the time the waiting thread returns.
QTX_API void qtx_scsi_lu_release_waiter(qtx_scsi_lu *lu, kqtx_scsi_abort_waiter *w, u8 op) {
    nexora_spin_lock_irqsave(&lu->lock);
    lu->aborted_submitted++;
    lu->io[io_type(op)].aborts++;
    nexora_spin_unlock_irqrestore(&lu->lock);
    nexora_spinlock *lock = w->lock;
    nexora_condvar *cv = w->cv;
    // The waiter may return as soon as the count is 0: its lock and condition variable are the
    // unit's, which outlive it.
    nexora_spin_lock(lock);
    if (__atomic_sub_fetch(&w->outstanding, 1, __ATOMIC_SEQ_CST) == 0) nexora_condvar_broadcast(cv);
    nexora_spin_unlock(lock);
}

// Formats one node and clears its counters under the same lock, so each read covers the time since
// the last one and no update is lost between. The header clears nothing; an unknown name returns 0
// and leaves the buffer untouched.
QTX_API int kqtx_scsi_lu_stats_text(qtx_scsi_lu *lu, const char *node, char *buf, u32 size) {
    const char *names[QTX_SCSI_IO_TYPES] = {"read", "write", "unmap", "other"};
    nexora_spin_lock_irqsave(&lu->lock);
    int n = 0;
    if (!kqtx_strcmp(node, "values")) {
        const u64 avg = lu->queued ? lu->queued_us / lu->queued : 0;
        n = kqtx_snprintf(buf, size,
                          ".tot_queued                    %lu\n"
                          ".tot_queued_duration           %lu us\n"
                          " avg queued duration           %lu us\n"
                          ".tot_aborted_unsubmitted_cmds  %u\n"
                          ".tot_aborted_cmds              %u\n"
                          ".tot_resets                    %u\n",
                          (unsigned long)lu->queued, (unsigned long)lu->queued_us, (unsigned long)avg,
                          lu->aborted_unsubmitted, lu->aborted_submitted, lu->resets);
        lu->queued = lu->queued_us = 0;
        lu->aborted_unsubmitted = lu->aborted_submitted = lu->resets = 0;
    } else if (!kqtx_strcmp(node, "hdr")) {
        n = kqtx_snprintf(buf, size,
                          "Type  Aborts Errors            Successes                Bytes Tot-Dur(us) Avg-Dur(us) "
                          "Max-Dur(us)   IOPs MB/s\n");
    } else {
        for (int t = 0; t < QTX_SCSI_IO_TYPES; t++) {
            if (kqtx_strcmp(node, names[t])) continue;
            qtx_scsi_io_stats &s = lu->io[t];
            const u64 failed = s.errors + s.aborts;
            // A completion and its abort are counted in separate locked steps, so a read between
            // them can leave 1 abort against 0 completions. The test keeps the difference from
            // wrapping.
            const u64 ok = s.completions > failed ? s.completions - failed : 0;
            const u64 avg = ok && s.duration_us ? s.duration_us / ok : 0;
            // Based on summed command time, not wall-clock time. With 12 completions, 1 error and
            // 1 abort, 10 succeeded; over 5000 us that is an average of 500 us and 2000 IOPS.
            const u64 iops = ok && s.duration_us ? ok * 1000000ull / s.duration_us : 0;
            // Bytes per microsecond equal millions of bytes per second: 40960 bytes in 5000 us
            // show as 8, the fraction being dropped.
            const u64 mbs = s.duration_us ? s.bytes / s.duration_us : 0;
            n = kqtx_snprintf(buf, size, "%-5s %6u %6lu %20lu %20lu %11lu %11lu %11lu %6lu %4lu\n", names[t], s.aborts,
                              (unsigned long)s.errors, (unsigned long)ok, (unsigned long)s.bytes,
                              (unsigned long)s.duration_us, (unsigned long)avg, (unsigned long)s.max_duration_us,
                              (unsigned long)iops, (unsigned long)mbs);
            kqtx_memset(&s, 0, sizeof s);
        }
    }
    nexora_spin_unlock_irqrestore(&lu->lock);
    return n;
}
