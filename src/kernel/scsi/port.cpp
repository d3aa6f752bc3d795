// The SCSI host port's module init and exit: the queue depth the port advertises and the list of
// port hosts with its lock.
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/sync.h"

namespace {

// What the port tells the host's SCSI layer about itself.
struct qtx_scsi_host_template {
    int queue_depth;
};

qtx_scsi_host_template qtx_shost_template;
nexora_spinlock scsi_port_hosts_lock;
host_list scsi_port_hosts;
bool hosts_lock_made;

}  // namespace

QTX_API int kqtx_init_storage_interface(void) {
    qtx_shost_template.queue_depth = scsi_queue_depth;
    nexora_init_spin(&scsi_port_hosts_lock, "scsi_port_hosts_lock");
    hosts_lock_made = true;
    scsi_port_hosts.next = scsi_port_hosts.prev = &scsi_port_hosts;
    return 0;
}

QTX_API int kqtx_teardown_storage_interface(void) {
    if (hosts_lock_made) nexora_destroy_spin(&scsi_port_hosts_lock);
    hosts_lock_made = false;
    return 0;
}
