// The host's SCSI mid-layer as a driver sees it: hosts made from a template and registered against
// a PCI device, the devices (channel, target, LUN) of a host, the commands the mid-layer queues to
// the driver with their data as a scatter list already mapped for the host's PCI device, and the
// driver's error-handling entries, which the mid-layer calls when a command outlives its time-out.
//
// Every device added to a host shows as the file dev/qtxsd<target> (dev/qtxsd<target>_<lun> for a
// LUN other than 0) of the host's file tree, which carries SG_IO and plain reads and writes.
#pragma once
#include "host/mem.h"
#include "host/types.h"

struct host_pci_dev;
struct host_scsi_host;
struct host_scsi_device;
struct host_scsi_cmnd;

// Result words: SCSI status in bits 0-7, host byte in bits 16-23, driver byte in bits 24-31.
#define HOST_SCSI_DID_OK 0x00u
#define HOST_SCSI_DID_NO_CONNECT 0x01u
#define HOST_SCSI_DID_BUS_BUSY 0x02u
#define HOST_SCSI_DID_TIME_OUT 0x03u
#define HOST_SCSI_DID_ABORT 0x05u
#define HOST_SCSI_DID_RESET 0x08u
#define HOST_SCSI_DRIVER_SENSE 0x08u

// Answers of queuecommand and of the error-handling entries.
#define HOST_SCSI_MLQUEUE_HOST_BUSY 0x1055
#define HOST_SCSI_SUCCESS 0x2002
#define HOST_SCSI_FAILED 0x2003

// Data direction of a command.
#define HOST_SCSI_DATA_TO_DEVICE 0    // a write: the device reads the list
#define HOST_SCSI_DATA_FROM_DEVICE 1  // a read: the device fills the list
#define HOST_SCSI_DATA_NONE 3

#define HOST_SCSI_SENSE_BYTES 96u
#define HOST_SCSI_MAX_CDB 16u
#define HOST_SCSI_NAME_MAX 32  // of a host's adapter name, with the terminator

typedef void (*host_scsi_done_fn)(host_scsi_cmnd *cmd);

// What a driver tells the mid-layer about all hosts it makes. Entries left empty answer FAILED.
struct host_scsi_host_template {
    const char *name;
    const char *proc_name;
    int (*queuecommand)(host_scsi_cmnd *cmd, host_scsi_done_fn done);
    int (*eh_abort_handler)(host_scsi_cmnd *cmd);
    int (*eh_device_reset_handler)(host_scsi_cmnd *cmd);
    int (*eh_bus_reset_handler)(host_scsi_cmnd *cmd);
    int (*eh_host_reset_handler)(host_scsi_cmnd *cmd);
    int can_queue;            // commands in flight per host
    int this_id;              // -1: none
    uint16_t sg_tablesize;    // elements per command
    uint16_t cmd_per_lun;     // commands in flight per device
    uint32_t max_sectors;     // 512-byte sectors per command
    uint32_t use_clustering;
};

// A host. The driver sets the limits before host_scsi_add_host; the private area (of the size
// given at allocation, zeroed) is the driver's.
struct host_scsi_host {
    const host_scsi_host_template *hostt;
    uint32_t host_no;
    uint32_t max_id;
    uint32_t max_lun;
    uint32_t max_channel;
    uint32_t max_cmd_len;
    uint32_t unique_id;
    uint32_t kit_flags;
    uint32_t kit_word;
    char adapter_name[HOST_SCSI_NAME_MAX];
    void *host_private;  // the mid-layer's
    unsigned char *hostdata;
};

// A device of a host. hostdata is the driver's link, never touched by the mid-layer.
struct host_scsi_device {
    host_scsi_host *host;
    uint32_t channel;
    uint32_t id;
    uint32_t lun;
    uint32_t queue_depth;
    int tagged;
    void *hostdata;
    void *host_private;  // the mid-layer's
};

// One command while the driver owns it: from queuecommand to its done callback (or to the
// success of an error-handling entry for it).
struct host_scsi_cmnd {
    host_scsi_device *device;
    uint8_t cmnd[HOST_SCSI_MAX_CDB];
    uint32_t cmd_len;
    int sc_data_direction;     // HOST_SCSI_DATA_*
    const host_sg_elem *sg;    // the data, mapped for the host's PCI device; none without data
    uint32_t sg_count;
    uint32_t request_bufflen;  // bytes of the list
    uint32_t resid;            // bytes not transferred: the whole list when queued, set by the driver
    uint32_t result;           // set by the driver before done
    uint8_t sense_buffer[HOST_SCSI_SENSE_BYTES];
    host_scsi_done_fn scsi_done;
    void *host_scribble;       // the driver's link
    uint64_t serial_number;
    void *host_private;        // the mid-layer's
};

// ---- hosts ----
// A host with `priv_bytes` of zeroed private data, or nullptr (no template, out of memory).
HOST_API host_scsi_host *host_scsi_host_alloc(const host_scsi_host_template *t, size_t priv_bytes);
// Starts the host's error handler: 0, -EINVAL (no host or PCI device, added already) or -ENOMEM.
HOST_API int host_scsi_add_host(host_scsi_host *host, host_pci_dev *dev);
// Removes every device of the host and stops its error handler. Commands still issued to it end
// with DID_NO_CONNECT.
HOST_API void host_scsi_remove_host(host_scsi_host *host);
// Drops the allocation's reference: the host is freed once removed and unreferenced.
HOST_API void host_scsi_host_put(host_scsi_host *host);

// ---- devices ----
// Adds (channel, id, lun) to an added host and serves its file: 0, -EINVAL (outside the host's
// limits, host not added), -EEXIST (present already, or the file name is taken) or -ENOMEM.
HOST_API int host_scsi_add_device(host_scsi_host *host, uint32_t channel, uint32_t id, uint32_t lun);
// The device with a reference taken, or nullptr.
HOST_API host_scsi_device *host_scsi_device_lookup(host_scsi_host *host, uint32_t channel, uint32_t id,
                                                   uint32_t lun);
HOST_API void host_scsi_device_put(host_scsi_device *sdev);
// Removes the device's file and waits until no command of it is with the driver or being
// handled; its lookups fail from now on.
HOST_API void host_scsi_remove_device(host_scsi_device *sdev);
// Calls fn for each device of the host with a reference held, in the order they were added.
HOST_API void host_scsi_for_each_device(host_scsi_host *host, void (*fn)(host_scsi_device *sdev, void *arg),
                                        void *arg);
HOST_API void host_scsi_adjust_queue_depth(host_scsi_device *sdev, int tagged, uint32_t depth);

// ---- data of a command ----
// Copy between a driver buffer and the command's list from its start: the bytes copied.
HOST_API uint32_t host_scsi_sg_copy_to(host_scsi_cmnd *cmd, const void *buf, uint32_t len);
HOST_API uint32_t host_scsi_sg_copy_from(host_scsi_cmnd *cmd, void *buf, uint32_t len);
