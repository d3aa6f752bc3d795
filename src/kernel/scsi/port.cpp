// The SCSI host port: one SCSI host per target id with the units of that target as its devices on
// channel 0, the queue-command entry that hands commands to the emulation, the completor that
// finishes them towards the mid-layer, and the error-handling entries.
//
// A command's private link is its completion token: only the caller that clears it under the host
// lock finishes the command, so a command is finished once whoever races for it.
#include <stddef.h>

#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "devkit/util.h"
#include "scsi/scsi.h"

namespace {

// Links the SCSI mid-layer to the emulated units. Presenting a unit finds or creates the host of
// its target; queue-command then resolves the device to its unit, remembers it in hostdata,
// allocates a record and passes it to the emulation, whose result returns through the completor.
// When the last unit of a target goes, its host goes too. The list lock guards the list of hosts,
// and each host's own lock guards its device links, its counters and the claim on a command.
// kqtx_init_storage_interface has to run before a unit is presented.
const char kMsgRegisterFailed[] = QTX_ERR "Failed to register SCSI host\n";
const char kMsgNoResources[] = QTX_INF "%s: scsi command %02x was not be handled due to lack of resources\n";
const char kMsgNoSgList[] = QTX_ERR "SCSI opcode %02x has no SG list\n";
const char kMsgEmptySgList[] = QTX_ERR "SCSI opcode %02x has an SG list with no elements\n";
const char kAdapterName[] = "qtxqel%u";

// These go into the result word: SCSI status in bits 0 to 7, host byte from bit 16, driver byte
// from bit 24. A check condition with usable sense becomes 0x08000002.
constexpr u32 kHostNoConnect = 1;
constexpr u32 kHostTimeOut = 3;
constexpr u32 kDriverSense = 8;
constexpr i32 kCheckCondition = 2;

// The private data of every SCSI host.
struct qtx_port_scsi_host {
    kqtx_scsi_host *self;  // set once added: until then the host counts as unregistered
    nexora_spinlock lock;  // "scsi_port_host": device links and the counters
    host_list link;
    // Units presented on this host. It changes atomically rather than under the lock; it divides
    // the queue depth, and reaching zero destroys the host.
    volatile u32 lu_count;
    u32 target_id;
    u64 cmds_completed;
    u64 cmds_failed;
    u64 aborts;
    u64 device_resets;
    u64 bus_resets;
    u64 host_resets;
    kqtx_scsi_host *shost;  // the owning host, also while unregistered
};

// Not const: initialization writes the queue limits into it before hosts are allocated from it.
kqtx_scsi_host_template qtx_templ = {
    "qtx", "qtx", qtx_shost_queuecommand, qtx_shost_abort, qtx_shost_device_reset, qtx_shost_bus_reset,
    qtx_shost_host_reset, 0, -1, 255, 0, 2048, 0,
};

nexora_spinlock port_hosts_lk;  // "scsi_port_hosts_lock"
// Circular list with this head as sentinel; it is empty when the head points to itself.
host_list port_hosts;
bool port_hosts_initialized;

qtx_port_scsi_host *priv_of(kqtx_scsi_host *h) { return static_cast<qtx_port_scsi_host *>(kqtx_scsi_host_priv(h)); }
qtx_port_scsi_host *priv_of_link(host_list *l) {
    return reinterpret_cast<qtx_port_scsi_host *>(reinterpret_cast<u8 *>(l) - offsetof(qtx_port_scsi_host, link));
}
// False before the host is added and again once its destruction has begun, because self is null in
// both phases.
bool registered(qtx_port_scsi_host *ph) { return ph && ph->self == ph->shost; }
qtx_port_scsi_host *priv_of_cmd(kqtx_scsi_cmnd *c) { return priv_of(c->device->host); }

// Under port_hosts_lk.
qtx_port_scsi_host *lookup_from_tid(u32 tid) {
    for (host_list *l = port_hosts.next; l != &port_hosts; l = l->next) {
        qtx_port_scsi_host *ph = priv_of_link(l);
        if (ph->target_id == tid) return ph;
    }
    return nullptr;
}

// For commands refused before they get a record. It bypasses the completor, so the host's counters
// do not see them.
void immediate_error(kqtx_scsi_cmnd *c, u32 host_byte) {
    c->result = host_byte << 16;
    c->scsi_done(c);
}

void unhook_one(kqtx_scsi_device *sdev, void *arg) {
    auto *ph = static_cast<qtx_port_scsi_host *>(arg);
    nexora_spin_lock_irqsave(&ph->lock);
    sdev->hostdata = nullptr;
    nexora_spin_unlock_irqrestore(&ph->lock);
}

// Every device finds its unit again on its next command.
void unhook_devices_from_lus(qtx_port_scsi_host *ph) { kqtx_scsi_for_each_device(ph->shost, unhook_one, ph); }

// The host must be off the list, or never have been on it. A null self means it was never added,
// so there is nothing to remove.
void host_destroy(qtx_port_scsi_host *ph) {
    kqtx_scsi_host *h = ph->shost;
    if (ph->self) {
        // Cleared before the removal so that commands arriving meanwhile are refused.
        ph->self = nullptr;
        kqtx_scsi_remove_host(h);
    }
    nexora_destroy_spin(&ph->lock);
    // Comes last: ph lies in the host's private area and may vanish with this reference.
    kqtx_scsi_host_put(h);
}

int reset_all_lus(kqtx_scsi_cmnd *c, u64 qtx_port_scsi_host::*counter) {
    qtx_port_scsi_host *ph = priv_of_cmd(c);
    if (!registered(ph)) return KQTX_SCSI_FAILED;
    // Counts the attempt, whatever its outcome. The lock is dropped before the reset because the
    // completor takes the same lock.
    nexora_spin_lock_irqsave(&ph->lock);
    ph->*counter += 1;
    nexora_spin_unlock_irqrestore(&ph->lock);
    return kqtx_scsi_lu_reset_all_in_target(c->device->id) == 0 ? KQTX_SCSI_SUCCESS : KQTX_SCSI_FAILED;
}

}  // namespace

QTX_API int kqtx_init_storage_interface(void) {
    qtx_templ.can_queue = scsi_queue_depth > 0 ? scsi_queue_depth : 1;
    qtx_templ.cmd_per_lun = (u16)qtx_templ.can_queue;
    nexora_init_spin(&port_hosts_lk, "scsi_port_hosts_lock");
    port_hosts_initialized = true;
    port_hosts.next = port_hosts.prev = &port_hosts;
    int rc = kqtx_scsi_init();
    if (rc) {
        // Teardown also runs after a failed start, so kqtx_scsi_cleanup is called in that case
        // too.
        kqtx_teardown_storage_interface();
        return rc;
    }
    return 0;
}

QTX_API int kqtx_teardown_storage_interface(void) {
    // Runs while the list lock still exists, since a unit that leaves takes it in
    // kqtx_port_scsi_lu_gone.
    kqtx_scsi_cleanup();
    if (port_hosts_initialized) nexora_destroy_spin(&port_hosts_lk);
    port_hosts_initialized = false;
    return 0;
}

// ---- presenting units ----

QTX_API int kqtx_port_scsi_new_lu(qtx_scsi_lu *lu) {
    // The host is built without holding the list lock, so the target is looked up a second time
    // before the new host is linked.
    const u32 tid = kqtx_scsi_lu_get_target_id(lu);
    nexora_spin_lock(&port_hosts_lk);
    qtx_port_scsi_host *ph = lookup_from_tid(tid);
    nexora_spin_unlock(&port_hosts_lk);
    if (!ph) {
        kqtx_scsi_host *h = kqtx_scsi_host_alloc(&qtx_templ, sizeof(qtx_port_scsi_host));
        if (!h) return -ENOMEM;
        qtx_port_scsi_host *fresh = priv_of(h);
        // Zeroing leaves self null, so the host counts as unregistered while it is being set up.
        kqtx_memset(fresh, 0, sizeof *fresh);
        nexora_init_spin(&fresh->lock, "scsi_port_host");
        fresh->target_id = tid;
        fresh->shost = h;
        fresh->link.next = fresh->link.prev = &fresh->link;
        h->max_id = 64;
        h->max_lun = 1;
        h->max_channel = 0;
        h->max_cmd_len = 16;
        h->unique_id = tid;
        kqtx_snprintf(h->adapter_name, sizeof h->adapter_name, kAdapterName, tid);
        h->kit_flags = 1;
        h->kit_word = 8;
        if (kqtx_scsi_add_host(h, kqtx_scsi_lu_get_pci_dev(lu))) {
            kqtx_print(kMsgRegisterFailed);
            // self is still null here, so this only releases the host and does not try to remove
            // it.
            host_destroy(fresh);
            return -ENOMEM;
        }
        fresh->self = h;
        nexora_spin_lock(&port_hosts_lk);
        // Another unit of the same target may have linked its host in the meantime. Then that one
        // is used and the fresh host is destroyed below, after the lock is released.
        ph = lookup_from_tid(tid);
        if (!ph) {
            host_list *tail = port_hosts.prev;
            fresh->link.prev = tail;
            fresh->link.next = &port_hosts;
            tail->next = &fresh->link;
            port_hosts.prev = &fresh->link;
            ph = fresh;
            fresh = nullptr;
        }
        nexora_spin_unlock(&port_hosts_lk);
        if (fresh) host_destroy(fresh);
    }
    // Counted before the device is added, so that a command arriving during the add already gets
    // its share from the new count.
    __atomic_add_fetch(&ph->lu_count, 1, __ATOMIC_SEQ_CST);
    // Dropping the links makes the other devices of the target recompute their queue depth on
    // their next command: with a depth of 64, a second unit brings each down to 32.
    unhook_devices_from_lus(ph);
    return kqtx_scsi_add_device(ph->shost, 0, tid, kqtx_scsi_lu_get_lun(lu));
}

QTX_API void kqtx_port_scsi_lu_hidden(qtx_scsi_lu *lu) {
    const u32 tid = kqtx_scsi_lu_get_target_id(lu);
    nexora_spin_lock(&port_hosts_lk);
    qtx_port_scsi_host *ph = lookup_from_tid(tid);
    nexora_spin_unlock(&port_hosts_lk);
    if (!ph) return;
    kqtx_scsi_device *sdev = kqtx_scsi_device_lookup(ph->shost, 0, tid, kqtx_scsi_lu_get_lun(lu));
    if (!sdev) return;
    nexora_spin_lock_irqsave(&ph->lock);
    // Both directions of the link are cut under one lock, as queue-command sets them. The next
    // command must then look the unit up again, and is finished with a time-out if it is not
    // found.
    sdev->hostdata = nullptr;
    kqtx_scsi_lu_set_port_lu(lu, nullptr);
    nexora_spin_unlock_irqrestore(&ph->lock);
    kqtx_scsi_device_put(sdev);
}

QTX_API void kqtx_port_scsi_lu_gone(qtx_scsi_lu *lu) {
    const u32 tid = kqtx_scsi_lu_get_target_id(lu);
    nexora_spin_lock(&port_hosts_lk);
    qtx_port_scsi_host *ph = lookup_from_tid(tid);
    nexora_spin_unlock(&port_hosts_lk);
    if (!ph) return;
    kqtx_scsi_device *sdev = kqtx_scsi_device_lookup(ph->shost, 0, tid, kqtx_scsi_lu_get_lun(lu));
    if (sdev) {
        // Removes the device first; the put after it returns the reference taken by the lookup.
        kqtx_scsi_remove_device(sdev);
        kqtx_scsi_device_put(sdev);
    }
    // If units remain, their devices are unhooked so that they pick up the larger share of the
    // queue depth.
    if (__atomic_sub_fetch(&ph->lu_count, 1, __ATOMIC_SEQ_CST) != 0) {
        unhook_devices_from_lus(ph);
        return;
    }
    // Unlinked before it is destroyed, so that a lookup can no longer find a host that is going
    // away.
    nexora_spin_lock(&port_hosts_lk);
    host_list *l = &ph->link;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
    nexora_spin_unlock(&port_hosts_lk);
    host_destroy(ph);
}

QTX_API bool kqtx_port_scsi_counters(u32 target_id, qtx_port_counters *out) {
    nexora_spin_lock(&port_hosts_lk);
    qtx_port_scsi_host *ph = lookup_from_tid(target_id);
    // The list lock is held throughout so that the host cannot be unlinked and freed while it is
    // read. The host lock nests inside it; no function here takes them the other way round. A null
    // out just asks whether the host exists.
    if (ph && out) {
        out->lu_count = __atomic_load_n(&ph->lu_count, __ATOMIC_SEQ_CST);
        nexora_spin_lock_irqsave(&ph->lock);
        out->cmds_completed = ph->cmds_completed;
        out->cmds_failed = ph->cmds_failed;
        out->aborts = ph->aborts;
        out->device_resets = ph->device_resets;
        out->bus_resets = ph->bus_resets;
        out->host_resets = ph->host_resets;
        nexora_spin_unlock_irqrestore(&ph->lock);
    }
    nexora_spin_unlock(&port_hosts_lk);
    return ph != nullptr;
}

// ---- the command path ----

QTX_API int qtx_shost_queuecommand(kqtx_scsi_cmnd *c, kqtx_scsi_done_fn done) {
    // Stored first because the refusals below already call it. Returning 0 means the command is
    // finished through this callback, now or later; a busy return means it was not taken and the
    // mid-layer keeps it.
    c->scsi_done = done;
    kqtx_scsi_device *sdev = c->device;
    qtx_port_scsi_host *ph = priv_of(sdev->host);
    if (!registered(ph)) {
        immediate_error(c, kHostNoConnect);  // host is unregistered
        return 0;
    }
    if (sdev->id != ph->target_id) {
        immediate_error(c, kHostNoConnect);  // invalid target for host
        return 0;
    }
    nexora_spin_lock_irqsave(&ph->lock);
    auto *lu = static_cast<qtx_scsi_lu *>(sdev->hostdata);
    nexora_spin_unlock_irqrestore(&ph->lock);
    // First command since the device was added or unhooked: find the unit, set the queue share and
    // store the link for the commands that follow.
    if (!lu) {
        lu = kqtx_scsi_lu_lookup_from_tid_lun(sdev->id, sdev->lun);
        if (!lu) {
            immediate_error(c, kHostTimeOut);  // LU is not attached
            return 0;
        }
        const u32 count = __atomic_load_n(&ph->lu_count, __ATOMIC_SEQ_CST);
        // Splits the depth evenly, rounding down: 64 over 3 units gives 21. A count of zero is
        // treated as one.
        kqtx_scsi_adjust_queue_depth(sdev, 0, (u32)scsi_queue_depth / (count ? count : 1));
        nexora_spin_lock_irqsave(&ph->lock);
        sdev->hostdata = lu;
        kqtx_scsi_lu_set_port_lu(lu, sdev);
        nexora_spin_unlock_irqrestore(&ph->lock);
    }
    qtx_scsi_cmd *cmd = nullptr;
    int rc = kqtx_scsi_cmd_alloc(&cmd, c->cmnd, lu, c);
    // Lack of memory is temporary, so the command goes back unfinished; calling scsi_done here as
    // well would end a command that is about to be queued again.
    if (rc == -ENOMEM) {
        kqtx_print(kMsgNoResources, lu ? kqtx_scsi_lu_get_bus_name(lu) : "unknown", c->cmnd[0]);
        return KQTX_SCSI_MLQUEUE_HOST_BUSY;
    }
    if (rc) {
        immediate_error(c, kHostTimeOut);  // LU just became detached
        return 0;
    }
    // Must be set before the hand-over: the completor may run before kqtx_scsi_cmd_rcvd returns,
    // and it ignores a command without this token, which would then never finish. After a
    // successful hand-over the command may already be done, so it is not touched again.
    c->host_scribble = cmd;
    c->result = 0;
    rc = kqtx_scsi_cmd_rcvd(cmd);
    if (rc == -ENOMEM) {
        // The emulation released the record without finishing the command: the mid-layer has it
        // back and queues it again.
        c->host_scribble = nullptr;
        return KQTX_SCSI_MLQUEUE_HOST_BUSY;
    }
    return 0;
}

// Claims the command and works out its result under the host lock, then reports it with the lock
// released. A port error outranks the SCSI status.
QTX_API void kqtx_port_scsi_cmd_completor(kqtx_scsi_cmnd *c, u64 bytes, i32 status, i32 port_error) {
    qtx_port_scsi_host *ph = priv_of_cmd(c);
    // A command taken is always finished, also when the host has gone unregistered meanwhile:
    // the mid-layer would wait for it for ever.
    nexora_spin_lock_irqsave(&ph->lock);
    // Already claimed by another caller, or given back to the mid-layer: nothing is counted or
    // reported.
    if (!c->host_scribble) {
        nexora_spin_unlock_irqrestore(&ph->lock);
        return;
    }
    c->host_scribble = nullptr;
    ph->cmds_completed++;
    c->result = (u32)status & 0xFF;
    u32 host_byte = 0;
    bool failed = false;
    bool sense_valid = false;
    if (port_error) {
        // A command that ran out of memory after queue-command returned is retried like an
        // aborted one.
        host_byte = port_error == -EAGAIN || port_error == -ENOMEM ? kHostTimeOut : kHostNoConnect;
        failed = true;
    } else if (status == kCheckCondition) {
        // Fixed-format sense of the current command reaches the host with its sense data, a
        // media error included: the host must see the medium's fault, not a lost connection.
        if ((c->sense_buffer[0] & 0x7F) == 0x70) {
            sense_valid = true;
            failed = (c->sense_buffer[2] & 0x0F) == 4;
        } else {
            host_byte = kHostNoConnect;
            failed = true;
        }
    }
    // A failed command counts in both totals; a check condition with good sense data is among
    // them.
    if (status != 0 || failed) ph->cmds_failed++;
    nexora_spin_unlock_irqrestore(&ph->lock);
    // The driver byte is set only without a host byte. A check condition lacking usable sense
    // gives 0x00010002, and -EAGAIN with status 0 gives 0x00030000.
    if (host_byte)
        c->result |= host_byte << 16;
    else if (sense_valid)
        c->result |= kDriverSense << 24;
    if (bytes) {
        // A residual already set serves as the base instead of the full length. Moving 36 of 4096
        // bytes leaves 4060; moving the base or more leaves 0, which also keeps the subtraction
        // from wrapping.
        const u32 base = c->resid ? c->resid : c->request_bufflen;
        c->resid = bytes >= base ? 0 : base - (u32)bytes;
    }
    // Called last and without the lock, because from here on the command belongs to the mid-layer.
    c->scsi_done(c);
}

QTX_API void kqtx_port_scsi_cmd_get_sense_buffer(kqtx_scsi_cmnd *c, u8 **buf, u32 *size) {
    if (buf) *buf = c->sense_buffer;
    if (size) *size = KQTX_SCSI_SENSE_BYTES;
}

QTX_API int kqtx_port_scsi_cmd_copy_to_sg(kqtx_scsi_cmnd *c, const void *buf, u32 len) {
    if (!c->sg) {
        kqtx_print(kMsgNoSgList, c->cmnd[0]);
        return -EIO;
    }
    if (!c->sg_count) kqtx_print(kMsgEmptySgList, c->cmnd[0]);
    // An answer longer than the host's buffer is no error: 36 bytes for an 8-byte buffer succeed
    // once 8 are copied. An empty list is only logged, and the copied length decides.
    const u32 want = len < c->request_bufflen ? len : c->request_bufflen;
    return kqtx_scsi_sg_copy_to(c, buf, len) == want ? 0 : -EIO;
}

QTX_API int kqtx_port_scsi_cmd_copy_from_sg(kqtx_scsi_cmnd *c, void *buf, u32 len) {
    if (!c->sg) {
        kqtx_print(kMsgNoSgList, c->cmnd[0]);
        return -EIO;
    }
    if (!c->sg_count) kqtx_print(kMsgEmptySgList, c->cmnd[0]);
    // Stricter than the other direction: all len bytes must arrive, since a partial parameter list
    // cannot be used.
    return kqtx_scsi_sg_copy_from(c, buf, len) == len ? 0 : -EIO;
}

QTX_API int kqtx_port_scsi_cmd_map_kqtx_bio(kqtx_scsi_cmnd *c, kqtx_bio *bio, u32) {
    return kqtx_sgl_map_scatter(bio->sgl, c->sg, c->sg_count, 0);
}

QTX_API void kqtx_port_scsi_cmd_tweak_inq_response(kqtx_scsi_cmnd *, qtx_scsi_lu *, const u8 *, u8 *, u32) {}

// ---- error handling ----

QTX_API int qtx_shost_abort(kqtx_scsi_cmnd *c) {
    // The token is read without the lock for a quick refusal, then compared again under it,
    // because the completor may have cleared it in between.
    auto *cmd = static_cast<qtx_scsi_cmd *>(c->host_scribble);
    qtx_port_scsi_host *ph = priv_of_cmd(c);
    if (!cmd || !registered(ph)) return KQTX_SCSI_FAILED;
    nexora_spin_lock_irqsave(&ph->lock);
    auto *lu = static_cast<qtx_scsi_lu *>(c->device->hostdata);
    // The record must also belong to the unit the device is hooked to; an unhooked device
    // therefore fails the abort.
    const bool ours = c->host_scribble == cmd && lu && kqtx_scsi_cmd_get_lu(cmd) == lu;
    if (ours) ph->aborts++;
    nexora_spin_unlock_irqrestore(&ph->lock);
    if (!ours) return KQTX_SCSI_FAILED;
    // Called without the host lock, which the completor needs to finish the aborted command.
    return kqtx_scsi_lu_abort_cmd(lu, cmd) == 0 ? KQTX_SCSI_SUCCESS : KQTX_SCSI_FAILED;
}

// The three reset levels do the same work and differ only in the counter: a host carries a single
// target, so each resets all units of that target.
QTX_API int qtx_shost_device_reset(kqtx_scsi_cmnd *c) { return reset_all_lus(c, &qtx_port_scsi_host::device_resets); }
QTX_API int qtx_shost_bus_reset(kqtx_scsi_cmnd *c) { return reset_all_lus(c, &qtx_port_scsi_host::bus_resets); }
QTX_API int qtx_shost_host_reset(kqtx_scsi_cmnd *c) { return reset_all_lus(c, &qtx_port_scsi_host::host_resets); }

// ---- block-device glue ----
QTX_API int kqtx_register_blkdev_pre_init(void *) { return 0; }
QTX_API void kqtx_disk_stat_read_update(void *, u64, u64) {}
QTX_API void kqtx_disk_stat_write_update(void *, u64, u64) {}
// Returns 0 whatever was set before, since kqtx_set_gd_in_flight stores nothing.
QTX_API int kqtx_get_gd_in_flight(void *) { return 0; }
QTX_API void kqtx_set_gd_in_flight(void *, int) {}
QTX_API void kqtx_set_write_holdoff(void *) {}
QTX_API void kqtx_clear_write_holdoff(void *) {}
QTX_API void kqtx_mark_lock_pending(void *) {}
QTX_API void kqtx_unmark_lock_pending(void *) {}
