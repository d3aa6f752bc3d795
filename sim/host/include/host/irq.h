// Interrupts of PCI devices: the legacy INTx line and MSI.
#pragma once
#include "host/types.h"

struct host_pci_dev;

// Answers of a handler.
#define HOST_IRQ_NONE 0     // not this handler's device
#define HOST_IRQ_HANDLED 1

// A handler runs on the host's interrupt thread in interrupt context, with interrupts disabled:
// it may not sleep (the host reports a sleep there as a violation).
typedef int (*host_irq_handler)(int irq, void *data);

// The line may be shared by several handlers, each of which asked for sharing.
#define HOST_IRQF_SHARED 0x80UL

// The device's interrupt number: its legacy line, or its MSI vector while MSI is enabled.
HOST_API int host_pci_irq(const host_pci_dev *dev);

// Installs a handler on the interrupt; `data` identifies it for host_free_irq. 0, -EINVAL (no such
// interrupt or no handler), -EBUSY (the line is taken and this or the other handler does not share).
HOST_API int host_request_irq(int irq, host_irq_handler handler, unsigned long flags, const char *name,
                              void *data);
// Removes the handler installed with `data`; when it is running, waits until it has returned.
// May sleep.
HOST_API void host_free_irq(int irq, void *data);

// Waits until no handler of the interrupt is running: a handler that started before the call has
// returned when it returns. Handlers that start later are not waited for. Called from a handler of
// the same interrupt it would wait for itself: that is reported as a violation and it returns at
// once. May sleep.
HOST_API void host_synchronize_irq(int irq);

// Switches the device to MSI: a rise of its interrupt line then sends one message, and the
// device's interrupt number becomes the MSI vector. 0, -EINVAL when the device has no MSI
// capability or MSI is on already.
HOST_API int host_pci_enable_msi(host_pci_dev *dev);
// Back to the legacy line. Every handler on the vector must have been freed first.
HOST_API void host_pci_disable_msi(host_pci_dev *dev);
