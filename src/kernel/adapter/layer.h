// The adapter layer's module-wide state: the attach condition variable and lock that the block
// store's automatic attach waits on, the board I2C mutex, the indirect-read lock, the list of
// pipeline devices, the board operation table every board points to, and the layer's info
// directory.
#pragma once
#include "devkit/info.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_nand_device;

// Every read through a board's indirect register window, on every board, takes this one lock
// ("qtx_indir_read"). The adapter layer names it at load; it is free from the start.
extern "C" nexora_spinlock indirect_read_spinlock;

// A board's operations: shutdown at system shutdown, beacon from the block command that switches
// it. Either slot may be empty.
struct nexora_device_ops {
    int (*shutdown)(nexora_nand_device *dev);
    int (*beacon)(nexora_nand_device *dev, void *request);
};

extern "C" nexora_condvar qtx_attach_cv;    // "qtx_attach_cv"
extern "C" nexora_spinlock qtx_attach_lk;   // "qtx_attach_lk"
extern "C" nexora_mutex qtx_i2s_adapter;    // "qtx_i2s_adapter": the board I2C bus, one for all boards
extern "C" host_list qtx_pellark_devices;   // pipeline devices, newest first
extern "C" nexora_device_ops qtx_board_ops;
extern "C" kqtx_info_node *qtx_pellark_info_dir;  // "pellark" under the info root, or none

// The next device number: one per pipeline, in probe order, never reused within a load; a load
// starts them at 0.
QTX_API u32 pellark_next_device_number(void);
QTX_API void pellark_device_numbers_reset(void);
