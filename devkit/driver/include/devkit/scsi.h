// The host's SCSI mid-layer: hosts made from a template and registered against the board's PCI
// device, their devices, the commands the mid-layer queues with their data as a mapped scatter
// list, and the error-handling entries it calls for a command that outlives its time-out.
#pragma once
#include "devkit/types.h"
#include "host/scsi.h"

struct kqtx_pci_dev;

typedef host_scsi_host kqtx_scsi_host;
typedef host_scsi_device kqtx_scsi_device;
typedef host_scsi_cmnd kqtx_scsi_cmnd;
typedef host_scsi_host_template kqtx_scsi_host_template;
typedef host_scsi_done_fn kqtx_scsi_done_fn;

#define KQTX_SCSI_MLQUEUE_HOST_BUSY HOST_SCSI_MLQUEUE_HOST_BUSY
#define KQTX_SCSI_SUCCESS HOST_SCSI_SUCCESS
#define KQTX_SCSI_FAILED HOST_SCSI_FAILED
#define KQTX_SCSI_SENSE_BYTES HOST_SCSI_SENSE_BYTES
#define KQTX_SCSI_DATA_TO_DEVICE HOST_SCSI_DATA_TO_DEVICE
#define KQTX_SCSI_DATA_FROM_DEVICE HOST_SCSI_DATA_FROM_DEVICE
#define KQTX_SCSI_DATA_NONE HOST_SCSI_DATA_NONE

// A host with `priv_bytes` of zeroed private data (kqtx_scsi_host_priv), or none.
QTX_API kqtx_scsi_host *kqtx_scsi_host_alloc(const kqtx_scsi_host_template *t, size_t priv_bytes);
QTX_API void *kqtx_scsi_host_priv(kqtx_scsi_host *host);
// 0, -EINVAL or -ENOMEM.
QTX_API int kqtx_scsi_add_host(kqtx_scsi_host *host, kqtx_pci_dev *dev);
QTX_API void kqtx_scsi_remove_host(kqtx_scsi_host *host);
QTX_API void kqtx_scsi_host_put(kqtx_scsi_host *host);

// 0, -EINVAL, -EEXIST or -ENOMEM.
QTX_API int kqtx_scsi_add_device(kqtx_scsi_host *host, u32 channel, u32 id, u32 lun);
// With a reference (kqtx_scsi_device_put), or none.
QTX_API kqtx_scsi_device *kqtx_scsi_device_lookup(kqtx_scsi_host *host, u32 channel, u32 id, u32 lun);
QTX_API void kqtx_scsi_device_put(kqtx_scsi_device *sdev);
// Returns once no command of the device is with the driver; must not be called under a lock
// that the driver's command path takes.
QTX_API void kqtx_scsi_remove_device(kqtx_scsi_device *sdev);
QTX_API void kqtx_scsi_for_each_device(kqtx_scsi_host *host, void (*fn)(kqtx_scsi_device *sdev, void *arg),
                                       void *arg);
QTX_API void kqtx_scsi_adjust_queue_depth(kqtx_scsi_device *sdev, int tagged, u32 depth);

// Copies between a driver buffer and a command's data: the bytes copied.
QTX_API u32 kqtx_scsi_sg_copy_to(kqtx_scsi_cmnd *cmd, const void *buf, u32 len);
QTX_API u32 kqtx_scsi_sg_copy_from(kqtx_scsi_cmnd *cmd, void *buf, u32 len);
