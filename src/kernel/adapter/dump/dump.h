// Diagnostic dumps: the state of one pipeline written to the host log so that a failure can be
// analysed afterwards. The controller's registers, the channel's software state, the PCIe status
// and error counters, the PCIe configuration space and the firmware identity; and one media
// request with its hardware counter windows. The dumps only read.
//
// Every line is one information-level log line headed by the channel's name ("zpn??" without a
// device record), except the optional error header and the PCI status counter rows.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct pellark_request;

// Levels of the dump command: 0 or bit 0 the full dump under the issue lock, bit 1 the PCIe error
// counters.
#define QTX_DUMP_LEVEL_STATE 0x1u
#define QTX_DUMP_LEVEL_PCIE_COUNTERS 0x2u

// One controller register through the channel's register view (the indirect window when the
// view is indirect).
QTX_API u32 pellark_dump_csr_read(nexora_channel *chan, u32 offset);

// The full dump of one channel. With a message it first prints it, as an error when `error` is
// set; `lock` makes the software state hold the flush lock while it prints the flush queues.
QTX_API void pellark_dump_adapter_state(nexora_channel *chan, int error, const char *message, int lock);
// The full dump without message under the channel's issue lock.
QTX_API void pellark_dump_adapter_locked(nexora_channel *chan);
// Every pipeline on the adapter layer's list: its record's address and its full dump, or its
// software state alone. For use from a debugger.
QTX_API void pellark_dump_all(void);
QTX_API void pellark_dump_all_software_state(void);

QTX_API void pellark_dump_fw_version(nexora_channel *chan);
// The firmware revision as the revision register gives it now: itself, the revision word plus
// 100000 when it reads 105900, or the revision word when it is not decoded (0xCAFECAFE).
QTX_API u32 pellark_fw_revision_read(nexora_channel *chan);
QTX_API void pellark_dump_sw_state(nexora_channel *chan, int lock);
QTX_API void pellark_dump_pci_status_counters(nexora_channel *chan);
QTX_API void qtx_pcie_counters_dump(nexora_channel *chan);

// One request chain member with its chain position, read-coalescing fields and hardware counter
// windows, each line headed by the prefix.
QTX_API void pellark_dump_request(pellark_request *req, const char *prefix);

// The dump command's levels (QTX_DUMP_LEVEL_*; 0 counts as the state level): 0, or -EINVAL for
// levels it does not know (nothing is dumped then).
QTX_API int qtx_dump_state_levels(nexora_channel *chan, u32 levels);
