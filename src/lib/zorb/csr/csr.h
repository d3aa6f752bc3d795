// Register access to a board. The board's registers are always reached through its control
// device: a host stand-in's root has no dev/mem, and the library never maps physical memory, so
// every read and write is a driver command on the device record the context was set up on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ctldev/uzpn.h"

struct csr_context {
    volatile uint8_t *bar;  // the mapped register BAR; always none here
    volatile uint8_t *window;
    int descriptor;         // the control device the commands go to
    uint8_t indirect;
    size_t length;          // of the mapping; 0 without one
    uzpn_device *device;    // not owned unless owns_device
    uint8_t owns_device;
};

// Sets the context up on an open control-device record that stays the caller's: 0, or -1 with
// errno EINVAL for a missing record or context.
int csr_init_by_device(uzpn_device *device, csr_context *context);
// Ends the access; the control device stays open.
void csr_unmap(csr_context *context);

// A 32-bit controller register by its byte offset, through the driver. The owner key is the
// caller's process id, which the driver compares with the control lock's owner while the lock
// is held. 0, or -1 with errno set.
int csr_read32(csr_context *context, uint32_t offset, uint32_t *value);
int csr_write32(csr_context *context, uint32_t offset, uint32_t value);
