// Control of the host's SCSI mid-layer, for tests and the hostsim program: issuing a command to a
// device the way the host's own users do (through the mid-layer's queueing, time-out, error
// handling and retry), the devices present, and what the error handler has done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/scsi.h"

namespace hostctl {

struct scsi_io {
    std::vector<uint8_t> cdb;
    int direction = HOST_SCSI_DATA_NONE;  // HOST_SCSI_DATA_*
    void *data = nullptr;
    uint32_t len = 0;
    uint32_t timeout_ms = 0;  // 0: the mid-layer's default
    int retries = 3;          // further tries where the result asks for one
    // Filled by the call.
    uint32_t result = 0;
    uint32_t resid = 0;
    uint8_t sense[HOST_SCSI_SENSE_BYTES] = {};
    int attempts = 0;
};

// Runs the command to its end on the named device ("qtxsd0"): 0 with the result filled, or
// -ENODEV (no such device), -EINVAL (a command block of 0 or more than 16 bytes, data beyond the
// host's limits).
int scsi_execute(const std::string &device, scsi_io *io);

// The names of the devices present, in the order they were added.
std::vector<std::string> scsi_devices();

// Whether the host has read the device's capacity (as it does when a device appears), with it.
bool scsi_capacity(const std::string &device, uint64_t *blocks, uint32_t *block_bytes);

// The time-out of commands issued without one (30,000 ms at start).
void scsi_set_default_timeout(uint32_t ms);

struct scsi_eh_counts {
    uint64_t timeouts;
    uint64_t aborts;         // abort entries called
    uint64_t device_resets;  // reset entries called, by scope
    uint64_t bus_resets;
    uint64_t host_resets;
    uint64_t retries;
    uint64_t offlined;       // devices set offline when every step failed
    uint64_t busy_expired;   // commands the driver answered busy for their whole time-out
};
scsi_eh_counts scsi_eh_stats();
// The next error handling takes its first `steps` steps (abort, device, bus, host reset) as
// failed without calling the driver, so that a test reaches the later ones.
void scsi_eh_skip_steps(int steps);
// Completions the driver gave for a command it no longer held (finished twice, or after the
// error handler had ended it): a driver fault.
uint64_t scsi_stray_completions();
// Hosts allocated and not yet freed; commands issued and not yet finished by the driver.
int scsi_hosts_live();
int scsi_commands_live();

}  // namespace hostctl
