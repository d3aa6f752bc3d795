// The SCSI mid-layer calls of the platform layer, over the host's.
#include "devkit/scsi.h"

#include "devkit/pci.h"

// The SCSI types are shared with the host, so pointers pass through without casts. The private
// bytes requested here are reached through kqtx_scsi_host_priv.
QTX_API kqtx_scsi_host *kqtx_scsi_host_alloc(const kqtx_scsi_host_template *t, size_t priv_bytes) {
    return host_scsi_host_alloc(t, priv_bytes);
}
// A null host gives null, so the result of a failed allocation can be passed in directly.
QTX_API void *kqtx_scsi_host_priv(kqtx_scsi_host *host) { return host ? host->hostdata : nullptr; }
// The PCI device is the one argument that needs a cast, to the host's name for the same record.
QTX_API int kqtx_scsi_add_host(kqtx_scsi_host *host, kqtx_pci_dev *dev) {
    return host_scsi_add_host(host, reinterpret_cast<host_pci_dev *>(dev));
}
QTX_API void kqtx_scsi_remove_host(kqtx_scsi_host *host) { host_scsi_remove_host(host); }
QTX_API void kqtx_scsi_host_put(kqtx_scsi_host *host) { host_scsi_host_put(host); }
QTX_API int kqtx_scsi_add_device(kqtx_scsi_host *host, u32 channel, u32 id, u32 lun) {
    return host_scsi_add_device(host, channel, id, lun);
}
QTX_API kqtx_scsi_device *kqtx_scsi_device_lookup(kqtx_scsi_host *host, u32 channel, u32 id, u32 lun) {
    return host_scsi_device_lookup(host, channel, id, lun);
}
QTX_API void kqtx_scsi_device_put(kqtx_scsi_device *sdev) { host_scsi_device_put(sdev); }
QTX_API void kqtx_scsi_remove_device(kqtx_scsi_device *sdev) { host_scsi_remove_device(sdev); }
// The callback goes to the host directly, with arg handed through for the caller's own state.
QTX_API void kqtx_scsi_for_each_device(kqtx_scsi_host *host, void (*fn)(kqtx_scsi_device *, void *), void *arg) {
    host_scsi_for_each_device(host, fn, arg);
}
QTX_API void kqtx_scsi_adjust_queue_depth(kqtx_scsi_device *sdev, int tagged, u32 depth) {
    host_scsi_adjust_queue_depth(sdev, tagged, depth);
}
// Reads from buf into the command's data.
QTX_API u32 kqtx_scsi_sg_copy_to(kqtx_scsi_cmnd *cmd, const void *buf, u32 len) {
    return host_scsi_sg_copy_to(cmd, buf, len);
}
// The opposite direction: buf is written and must have room for len bytes.
QTX_API u32 kqtx_scsi_sg_copy_from(kqtx_scsi_cmnd *cmd, void *buf, u32 len) {
    return host_scsi_sg_copy_from(cmd, buf, len);
}
