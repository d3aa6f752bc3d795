// Controller hardware set-up: a channel's four register blocks and the register access through
// them (the NAND controller block through the indirect window where the board needs it), the
// command and completion rings in coherent memory and their programming, the DMA pipe start,
// acknowledge and reset sequences, the PCIe link error counters with their rotating snapshots,
// and word reads of the controller's parameter memory.
//
// Included by record.h: it names no channel field of its own.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_channel;
struct kqtx_pci_dev;

// ---- register view ----

// Where a pipeline's blocks sit in the board's register BAR.
#define QTX_PIPELINES_MAX 2u
#define QTX_REG_WDMA_BASE0 0x0000u
#define QTX_REG_RDMA_BASE0 0x2000u
#define QTX_REG_QUEUE_BASE0 0x4000u
#define QTX_REG_NAND_BASE0 0x8000u
#define QTX_REG_WDMA_BASE1 0x0200u
#define QTX_REG_RDMA_BASE1 0x2100u
#define QTX_REG_QUEUE_BASE1 0x4100u
#define QTX_REG_NAND_BASE1 0x10000u

// The indirect window of the NAND controller block.
#define QTX_REG_INDIRECT_INDEX 0xffcu
#define QTX_REG_INDIRECT_DATA 0x03cu
#define QTX_INDIRECT_SETTLE_USEC 50u

// A channel's register view, kept by the pipeline's device record and filled at board bring-up.
struct qtx_reg_windows {
    u32 base;              // low 32 bits of the register window's address: ring entries count from it
    volatile u8 *nand;     // NAND controller block
    volatile u8 *wdma;     // write DMA block
    volatile u8 *rdma;     // read DMA block
    volatile u8 *queue;    // queue block
    volatile u8 *handle;   // the mapped register window the blocks lie in
    u8 indirect;           // every NAND controller block read goes through the indirect window
};

// Fills a view for one pipeline of a mapped register window: 0, or -EINVAL for a pipeline the
// board cannot have.
QTX_API int qtx_reg_windows_setup(qtx_reg_windows *regs, volatile void *window, u32 pipeline, u8 indirect);

// Serialises indirect window reads across every channel and board ("qtx_indir_read"); the
// adapter layer creates and destroys it with the module.
extern "C" nexora_spinlock indirect_read_spinlock;

// A register of the NAND controller block: reads go through the indirect window when the view
// says so, writes are always direct.
QTX_API u32 qtx_indirect_read(const qtx_reg_windows *regs, u32 offset);
QTX_API u32 qtx_nand_reg_read(const qtx_reg_windows *regs, u32 offset);
QTX_API void qtx_nand_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value);
// The DMA and queue blocks are always decoded directly.
QTX_API u32 qtx_wdma_reg_read(const qtx_reg_windows *regs, u32 offset);
QTX_API void qtx_wdma_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value);
QTX_API u32 qtx_rdma_reg_read(const qtx_reg_windows *regs, u32 offset);
QTX_API void qtx_rdma_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value);
QTX_API u32 qtx_queue_reg_read(const qtx_reg_windows *regs, u32 offset);
QTX_API void qtx_queue_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value);

// The offset a command ring entry names for a register of a block: its address less the base.
QTX_API u32 qtx_reg_ring_offset(const qtx_reg_windows *regs, volatile u8 *block, u32 offset);

// Registers of the blocks used by the set-up.
#define QTX_WDMA_DATA_PIPE 0x004u
#define QTX_WDMA_FETCH_PIPE 0x104u
#define QTX_WDMA_DOORBELL 0x118u
#define QTX_WDMA_RING_LO 0x120u
#define QTX_WDMA_RING_HI 0x124u
#define QTX_WDMA_RING_SIZE 0x128u
#define QTX_RDMA_DATA_PIPE 0x004u
#define QTX_QUEUE_ENABLE 0x010u
#define QTX_QUEUE_KICK 0x014u
#define QTX_QUEUE_RING_LO 0x018u
#define QTX_QUEUE_RING_HI 0x01cu
#define QTX_QUEUE_RING_SIZE 0x020u
#define QTX_QUEUE_HOLDOFF 0x024u
#define QTX_QUEUE_ACK 0x028u
#define QTX_NAND_PARAM_ADDR 0x1400u
#define QTX_NAND_PARAM_DATA 0x1404u
#define QTX_NAND_PARAM_CONTROL 0x1408u
#define QTX_NAND_ERROR_CONTROL 0x140cu
#define QTX_NAND_ERROR_COUNTER0 0x1410u

// Pipe control words.
#define QTX_PIPE_RUN 0xF903u
#define QTX_PIPE_DRAIN 0xFA02u
#define QTX_PIPE_DRAIN_BUSY 0x600u  // bits 9-10
#define QTX_PIPE_RESET 0x800000u    // bit 23

// ---- rings ----

// A command ring entry: the value and the register it goes to, as an offset from the view's base.
struct qtx_cmd_ring_entry {
    u32 value;
    u32 reg;
};
static_assert(sizeof(qtx_cmd_ring_entry) == 8, "command ring entries are 8 bytes");

#define QTX_RING_BYTES 0x100000u
#define QTX_CMD_RING_ENTRIES (QTX_RING_BYTES / 8u)  // 131072
#define QTX_CPL_RING_ENTRIES (QTX_RING_BYTES / 4u)  // 262144
#define QTX_CPL_FILL 0xFFAA55FFu                    // an empty completion entry
#define QTX_CPL_MARKER 0x00C0FFEEu                  // ends a record

// Descriptors queued on one direction's DMA pipe.
struct qtx_dma_pipe {
    nexora_spinlock lock;  // "qtx_dma_pipe"
    u32 queued;
    u32 since_intr;        // queued since the last one that asked for an interrupt
};
#define QTX_DMA_PIPE_WRITE 0
#define QTX_DMA_PIPE_READ 1

// The rings of a channel and what the controller knows of them.
struct qtx_chan_rings {
    kqtx_pci_dev *pdev;        // the device the memory was allocated for
    qtx_cmd_ring_entry *cmd;   // QTX_CMD_RING_ENTRIES entries
    u64 cmd_bus;
    volatile u32 *cpl;         // QTX_CPL_RING_ENTRIES words
    u64 cpl_bus;
    u32 producer;              // next command ring entry to fill
    u32 posted;                // entries up to here were rung
    u8 programmed;             // the controller has both rings
    u8 held;                   // a drain failed: the controller may still write the memory
    qtx_dma_pipe pipe[2];      // QTX_DMA_PIPE_WRITE, QTX_DMA_PIPE_READ
};

// Whether the controller has both rings. The worker and the services look at it while a shutdown
// takes the rings down and programs them again.
static inline bool qtx_rings_programmed(const qtx_chan_rings *r) {
    return r && __atomic_load_n(&r->programmed, __ATOMIC_ACQUIRE);
}

// Allocates both rings (the completion ring filled with QTX_CPL_FILL) for the channel's device:
// 0, -ENOMEM, or -EBUSY when the channel has rings already.
QTX_API int qtx_chan_rings_alloc(nexora_channel *chan, kqtx_pci_dev *pdev);
// Frees them: 0, or -EBUSY (logged, nothing freed) while the controller may still write them.
QTX_API int qtx_chan_rings_free(nexora_channel *chan);

QTX_API void qtx_chan_rings_program(nexora_channel *chan);
QTX_API void qtx_chan_hw_reset_sequence(nexora_channel *chan);
QTX_API void qtx_chan_hw_reset(nexora_channel *chan);

// Queues one register write on the command ring (the caller holds the channel's issue lock), and
// rings the doorbell for everything queued since the last ring.
QTX_API void qtx_cmd_ring_queue(nexora_channel *chan, volatile u8 *block, u32 offset, u32 value);
QTX_API void qtx_cmd_ring_doorbell(nexora_channel *chan);

// ---- DMA pipe register sets ----
struct qtx_dma_pipe_regs {
    volatile u8 *block;
    volatile u8 *handle;
};
#define QTX_PIPE_CONTROL 0x00u
#define QTX_PIPE_RX_BUFFER 0x04u
#define QTX_PIPE_RESET_REG 0x08u
#define QTX_PIPE_ACK 0x64u

QTX_API void qtx_dma_pipe_ack(const qtx_dma_pipe_regs *pipe);
QTX_API void qtx_dma_pipe_start(const qtx_dma_pipe_regs *pipe);

// ---- PCIe link error counters ----
#define QTX_PCIE_ERROR_COUNTERS 13u
#define QTX_PCIE_ROTATING_SNAPSHOTS 3u
#define QTX_PCIE_ROTATE_USEC 120000000ull

struct qtx_pcie_snapshot {
    u64 time_usec;
    u32 count[QTX_PCIE_ERROR_COUNTERS];
};

struct qtx_pcie_counters {
    qtx_pcie_snapshot initial;
    qtx_pcie_snapshot rotating[QTX_PCIE_ROTATING_SNAPSHOTS];
    u32 current;  // the rotating snapshot taken last
};

QTX_API void qtx_chan_error_counters_init(nexora_channel *chan);
QTX_API void qtx_chan_watchdog_rotate(nexora_channel *chan, u64 now_usec);
QTX_API void qtx_chan_error_counters_read(const qtx_reg_windows *regs, qtx_pcie_snapshot *snap);
// The 13 counter names of the channel's controller generation.
QTX_API const char *const *qtx_pcie_error_names(const nexora_channel *chan);
QTX_API int qtx_chan_dump_hook(u64 chan_word);

// ---- parameter memory ----
QTX_API u16 qtx_param_mem_read_word(const qtx_reg_windows *regs, u32 byte_addr);
QTX_API int qtx_param_mem_read(const qtx_reg_windows *regs, u32 byte_addr, u32 length, void *out);
