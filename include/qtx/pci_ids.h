// PCI identity of the board family: one vendor id and nine device ids. The driver's id table, the
// SDK's PCI device table and the board model all take their values from here, so the three agree.
// Plain macros: the header is included by kernel-style driver code, user-space code and the model.
#pragma once

#define QTX_PCI_VENDOR_ID 0x1e5a

// Device ids: the high nibble of the low byte is the controller generation, the low nibble the
// number of pipelines on the board. The first generation was only built with one pipeline.
#define QTX_PCI_DEVICE_GEN1_SINGLE 0x0011
#define QTX_PCI_DEVICE_GEN2_SINGLE 0x0021
#define QTX_PCI_DEVICE_GEN2_DUAL 0x0022
#define QTX_PCI_DEVICE_GEN3_SINGLE 0x0031
#define QTX_PCI_DEVICE_GEN3_DUAL 0x0032
#define QTX_PCI_DEVICE_GEN4_SINGLE 0x0041
#define QTX_PCI_DEVICE_GEN4_DUAL 0x0042
#define QTX_PCI_DEVICE_GEN5_SINGLE 0x0051
#define QTX_PCI_DEVICE_GEN5_DUAL 0x0052

#define QTX_PCI_DEVICE_COUNT 9

// Applies X to every device id, in the order above: X(QTX_PCI_DEVICE_GEN1_SINGLE) ...
#define QTX_PCI_FOR_EACH_DEVICE(X)  \
    X(QTX_PCI_DEVICE_GEN1_SINGLE)   \
    X(QTX_PCI_DEVICE_GEN2_SINGLE)   \
    X(QTX_PCI_DEVICE_GEN2_DUAL)     \
    X(QTX_PCI_DEVICE_GEN3_SINGLE)   \
    X(QTX_PCI_DEVICE_GEN3_DUAL)     \
    X(QTX_PCI_DEVICE_GEN4_SINGLE)   \
    X(QTX_PCI_DEVICE_GEN4_DUAL)     \
    X(QTX_PCI_DEVICE_GEN5_SINGLE)   \
    X(QTX_PCI_DEVICE_GEN5_DUAL)
