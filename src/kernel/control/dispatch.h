// The control command dispatcher: the one entry of every command issued on a control device. It
// decides from the device's mode whether the command may run (the control lock's gate first, then
// minimal mode's) and calls the command's handler, whose result goes back to the caller as it is.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

// Every handler: the caller's argument (the user address of the command's record), the device of
// the open file, the device that holds the device-wide state (the same record on this system) and
// the device's first channel. 0 or a positive value on success, a negative errno value on failure.
typedef int (*nexora_control_handler)(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board,
                                      nexora_channel *chan);

struct nexora_control_cmd {
    u32 code;
    nexora_control_handler handler;
};

// The handlers the dispatcher searches, in ascending order of the code.
struct nexora_control_table {
    const nexora_control_cmd *cmds;
    u32 count;
};

// The driver's handlers.
extern "C" const nexora_control_table nexora_control_handlers;
// The table the dispatcher searches: the driver's, unless a test put one of its own in its place
// (read and replaced atomically).
extern "C" const nexora_control_table *nexora_control_table_in_use;

// The handler of the exact code in the table in use, or none.
QTX_API nexora_control_handler nexora_control_find_handler(u32 code);

// Runs the command for the device: -EINVAL without a device or when the device's mode refuses it,
// -ENOTTY for a code without a handler, else the handler's result.
QTX_API int nexora_control_ioctl(nexora_nand_device *dev, u32 cmd, unsigned long arg);
