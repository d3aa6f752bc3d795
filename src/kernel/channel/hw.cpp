// Controller hardware set-up: register access, the rings and their programming, the pipe
// sequences, the PCIe link error counters and the parameter memory.
#include "channel/hw.h"

#include <string.h>

#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "devkit/state.h"


namespace {

// The texts this file prints.
const char kMsgNoCommandRing[] = QTX_ERR "%s: failed to allocate hardware command queue\n";
const char kMsgNoCompletionRing[] = QTX_ERR "%s: failed to allocate hardware completions queue\n";
const char kMsgPipeStuck[] = QTX_ERR "%s: %s pipe did not %s (control 0x%08x)\n";
const char kMsgPipesRunning[] = QTX_ERR "%s: DMA pipes still running after reset, failing channel\n";
const char kMsgRingsHeld[] = QTX_ERR "%s: keeping ring memory that a running DMA pipe may still write\n";

// Indexed by counter number: entry i names the register at QTX_NAND_ERROR_COUNTER0 + 4 * i, so the
// order here must stay that of the registers.
const char *const kPcieNamesSecondGen[QTX_PCIE_ERROR_COUNTERS] = {
    "Bad TLP",       "Bad DLLP",      "Replay timeout", "Replay rollover", "Reserved",
    "Rx TLP missing", "Protocol error", "Clock lock loss", "PLL lock loss",  "PHY not ready",
    "Rx disparity",  "Rx 8b10b",      "Rx sym unlock",
};
const char *const kPcieNames[QTX_PCIE_ERROR_COUNTERS] = {
    "Malformed TLP", "BAR miss",     "Unsupported message", "Internal overflow", "NAKed TLP",
    "Replayed TLP",  "Reserved",     "Clock lock loss",     "PLL lock loss",     "PHY not ready",
    "Rx disparity",  "Rx 8b10b",     "Rx sym unlock",
};

// One row per pipeline. The columns are read by position in qtx_reg_windows_setup as write DMA,
// read DMA, queue, NAND, so both must change together.
const u32 kWindowBase[QTX_PIPELINES_MAX][4] = {
    {QTX_REG_WDMA_BASE0, QTX_REG_RDMA_BASE0, QTX_REG_QUEUE_BASE0, QTX_REG_NAND_BASE0},
    {QTX_REG_WDMA_BASE1, QTX_REG_RDMA_BASE1, QTX_REG_QUEUE_BASE1, QTX_REG_NAND_BASE1},
};

// Pipe drain and reset polls: ten reads, 10 ms apart. Busy-waits, since the issue pass resets a
// bad channel under its issue lock.
constexpr int kPolls = 10;
// No wait follows the tenth read, so one poll lasts about 90 ms at most. A reset of three pipes
// with two polls each can therefore busy-wait for some 540 ms.
constexpr u32 kPollUsec = 10000;
// The doorbell counts bytes, not entries: 8 for each queued register write.
constexpr u32 kRingDoorbellBytes = sizeof(qtx_cmd_ring_entry);
constexpr int kToDevice = 0;  // DMA direction: the device reads the memory

// A full memory fence: the instruction itself (the thread-sanitizer build refuses
// __atomic_thread_fence).
inline void full_fence() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_mfence();
#else
    __sync_synchronize();
#endif
}

// The offset is in bytes. The volatile access keeps the compiler from merging or dropping register
// reads and writes.
inline volatile u32 *reg32(volatile u8 *block, u32 offset) { return (volatile u32 *)(block + offset); }

// Polls a pipe control register until `bits` read 0; false when they never did. The last value
// read is left in `last`.
bool poll_clear(volatile u8 *block, u32 offset, u32 bits, u32 *last) {
    for (int i = 0; i < kPolls; i++) {
        *last = kqtx_csr_read_direct(reg32(block, offset));
        if (!(*last & bits))
            return true;
        if (i + 1 < kPolls)
            kqtx_udelay(kPollUsec);
    }
    return false;
}

struct pipe_control {
    volatile u8 *block;
    u32 offset;
    const char *name;
};

}  // namespace

// ---- register view ----

QTX_API int qtx_reg_windows_setup(qtx_reg_windows *regs, volatile void *window, u32 pipeline, u8 indirect) {
    // Checked before kWindowBase is indexed; on failure the view is left untouched.
    if (pipeline >= QTX_PIPELINES_MAX)
        return -EINVAL;
    volatile u8 *w = (volatile u8 *)window;
    const u32 *at = kWindowBase[pipeline];
    // Only the low 32 bits are kept, which is enough for the modulo 2^32 subtraction in
    // qtx_reg_ring_offset.
    regs->base = (u32)(uintptr_t)w;
    regs->wdma = w + at[0];
    regs->rdma = w + at[1];
    regs->queue = w + at[2];
    regs->nand = w + at[3];
    regs->handle = w;
    regs->indirect = indirect;
    return 0;
}

QTX_API u32 qtx_indirect_read(const qtx_reg_windows *regs, u32 offset) {
    // The lock spans the index write, the wait and the data read. Another reader storing its own
    // index in between would make this one return the wrong register.
    nexora_spin_lock_irqsave_nested(&indirect_read_spinlock, 0);
    kqtx_csr_write(offset, reg32(regs->nand, QTX_REG_INDIRECT_INDEX));
    kqtx_udelay(QTX_INDIRECT_SETTLE_USEC);
    u32 v = kqtx_csr_read_direct(reg32(regs->nand, QTX_REG_INDIRECT_DATA));
    nexora_spin_unlock_irqrestore(&indirect_read_spinlock);
    return v;
}

QTX_API u32 qtx_nand_reg_read(const qtx_reg_windows *regs, u32 offset) {
    // An indirect read busy-waits 50 us under a global spinlock, so loops over registers are
    // costly on such boards.
    if (regs->indirect)
        return qtx_indirect_read(regs, offset);
    return kqtx_csr_read_direct(reg32(regs->nand, offset));
}

QTX_API void qtx_nand_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value) {
    kqtx_csr_write(value, reg32(regs->nand, offset));
}

QTX_API u32 qtx_wdma_reg_read(const qtx_reg_windows *regs, u32 offset) {
    return kqtx_csr_read_direct(reg32(regs->wdma, offset));
}
QTX_API void qtx_wdma_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value) {
    kqtx_csr_write(value, reg32(regs->wdma, offset));
}
QTX_API u32 qtx_rdma_reg_read(const qtx_reg_windows *regs, u32 offset) {
    return kqtx_csr_read_direct(reg32(regs->rdma, offset));
}
QTX_API void qtx_rdma_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value) {
    kqtx_csr_write(value, reg32(regs->rdma, offset));
}
QTX_API u32 qtx_queue_reg_read(const qtx_reg_windows *regs, u32 offset) {
    return kqtx_csr_read_direct(reg32(regs->queue, offset));
}
QTX_API void qtx_queue_reg_write(const qtx_reg_windows *regs, u32 offset, u32 value) {
    kqtx_csr_write(value, reg32(regs->queue, offset));
}

// Unsigned wraparound keeps the result right even when the window crosses a 4 GB boundary: base
// 0xFFFFF000 and a register whose low address bits are 0x118 give 0x1118.
QTX_API u32 qtx_reg_ring_offset(const qtx_reg_windows *regs, volatile u8 *block, u32 offset) {
    return (u32)(uintptr_t)(block + offset) - regs->base;
}

// ---- rings ----

QTX_API int qtx_chan_rings_alloc(nexora_channel *chan, kqtx_pci_dev *pdev) {
    if (chan->rings)
        return -EBUSY;
    qtx_chan_rings *r = (qtx_chan_rings *)kqtx_malloc(sizeof(*r));
    if (!r)
        return -ENOMEM;
    // Zeroing clears programmed and held, so the reset does nothing until qtx_chan_rings_program
    // has run. The pipe locks are not initialised here but there.
    memset(r, 0, sizeof(*r));
    r->pdev = pdev;
    r->cmd = (qtx_cmd_ring_entry *)kqtx_dma_alloc_coherent(pdev, QTX_RING_BYTES, &r->cmd_bus);
    if (!r->cmd) {
        kqtx_print(kMsgNoCommandRing, qtx_chan_name(chan));
        kqtx_free(r, sizeof(*r));
        return -ENOMEM;
    }
    r->cpl = (volatile u32 *)kqtx_dma_alloc_coherent(pdev, QTX_RING_BYTES, &r->cpl_bus);
    if (!r->cpl) {
        kqtx_print(kMsgNoCompletionRing, qtx_chan_name(chan));
        // Undoes the earlier steps in reverse. chan->rings is still null at this point, so a
        // failed call can simply be repeated.
        kqtx_dma_free_coherent(pdev, QTX_RING_BYTES, r->cmd, &r->cmd_bus);
        kqtx_free(r, sizeof(*r));
        return -ENOMEM;
    }
    memset(r->cmd, 0, QTX_RING_BYTES);
    for (u32 i = 0; i < QTX_CPL_RING_ENTRIES; i++)
        r->cpl[i] = QTX_CPL_FILL;
    // Attached only once both rings exist and are filled, so the channel never points at a
    // half-built set.
    chan->rings = r;
    return 0;
}

QTX_API int qtx_chan_rings_free(nexora_channel *chan) {
    qtx_chan_rings *r = chan->rings;
    if (!r)
        return 0;
    // The rings stay attached to the channel, so a later qtx_chan_rings_alloc gives -EBUSY instead
    // of replacing them.
    if (r->held) {
        // A pipe that never drained may still write here; a leak is the lesser harm.
        kqtx_print(kMsgRingsHeld, qtx_chan_name(chan));
        return -EBUSY;
    }
    kqtx_dma_free_coherent(r->pdev, QTX_RING_BYTES, (void *)r->cpl, &r->cpl_bus);
    kqtx_dma_free_coherent(r->pdev, QTX_RING_BYTES, r->cmd, &r->cmd_bus);
    kqtx_free(r, sizeof(*r));
    chan->rings = nullptr;
    return 0;
}

QTX_API void qtx_chan_rings_program(nexora_channel *chan) {
    qtx_chan_rings *r = chan->rings;
    const qtx_reg_windows *regs = chan->regs;
    if (!r || !regs)
        return;
    // Starts both directions with no queued descriptors and a fresh lock;
    // qtx_chan_hw_reset_sequence destroys these locks, so each programming needs its own
    // initialisation.
    for (u32 i = 0; i < 2; i++) {
        memset(&r->pipe[i], 0, sizeof(r->pipe[i]));
        nexora_init_spin(&r->pipe[i].lock, "qtx_dma_pipe");
    }
    // The controller starts fetching from entry 0 of a freshly programmed ring.
    r->producer = 0;
    // Equal indexes mean nothing is waiting, so a doorbell before the first queued write sends
    // nothing.
    r->posted = 0;
    // Addresses and sizes of both rings go in before any pipe is set running, since a running
    // fetch pipe relies on them.
    qtx_wdma_reg_write(regs, QTX_WDMA_RING_LO, (u32)r->cmd_bus);
    qtx_wdma_reg_write(regs, QTX_WDMA_RING_HI, (u32)(r->cmd_bus >> 32));
    qtx_wdma_reg_write(regs, QTX_WDMA_RING_SIZE, QTX_RING_BYTES);
    qtx_queue_reg_write(regs, QTX_QUEUE_RING_LO, (u32)r->cpl_bus);
    qtx_queue_reg_write(regs, QTX_QUEUE_RING_HI, (u32)(r->cpl_bus >> 32));
    qtx_queue_reg_write(regs, QTX_QUEUE_RING_SIZE, QTX_RING_BYTES);
    qtx_wdma_reg_write(regs, QTX_WDMA_DATA_PIPE, QTX_PIPE_RUN);
    qtx_wdma_reg_write(regs, QTX_WDMA_FETCH_PIPE, QTX_PIPE_RUN);
    qtx_rdma_reg_write(regs, QTX_RDMA_DATA_PIPE, QTX_PIPE_RUN);
    qtx_queue_reg_write(regs, QTX_QUEUE_ENABLE, 1);
    qtx_queue_reg_write(regs, QTX_QUEUE_KICK, 1);
    // Stored last with release order: a thread that sees 1 through the acquire load in
    // qtx_rings_programmed also sees the initialised locks and indexes.
    __atomic_store_n(&r->programmed, (u8)1, __ATOMIC_RELEASE);
}

QTX_API void qtx_chan_hw_reset_sequence(nexora_channel *chan) {
    qtx_chan_rings *r = chan->rings;
    const qtx_reg_windows *regs = chan->regs;
    // Makes a repeated reset harmless: the locks are not destroyed twice and the registers are
    // left alone.
    if (!qtx_rings_programmed(r) || !regs)
        return;
    const pipe_control pipes[3] = {
        {regs->wdma, QTX_WDMA_DATA_PIPE, "write data"},
        {regs->wdma, QTX_WDMA_FETCH_PIPE, "command fetch"},
        {regs->rdma, QTX_RDMA_DATA_PIPE, "read data"},
    };
    bool stuck = false;
    for (const pipe_control &p : pipes) {
        // Second-generation controllers skip drain and reset and only get the zero written below,
        // so they can never be marked stuck here.
        if (!chan->second_gen) {
            u32 last = 0;
            kqtx_csr_write(QTX_PIPE_DRAIN, reg32(p.block, p.offset));
            // The drain word 0xFA02 itself carries bit 9 of the 0x600 mask, so the poll succeeds
            // only once the controller shows both bits as 0.
            if (!poll_clear(p.block, p.offset, QTX_PIPE_DRAIN_BUSY, &last)) {
                kqtx_print(kMsgPipeStuck, qtx_chan_name(chan), p.name, "drain", last);
                stuck = true;
            }
            // Issued even when the drain timed out. A failure is only noted in stuck, so the
            // remaining pipes are still shut down.
            kqtx_csr_write(QTX_PIPE_RESET, reg32(p.block, p.offset));
            if (!poll_clear(p.block, p.offset, QTX_PIPE_RESET, &last)) {
                kqtx_print(kMsgPipeStuck, qtx_chan_name(chan), p.name, "reset", last);
                stuck = true;
            }
        }
        kqtx_csr_write(0, reg32(p.block, p.offset));
    }
    qtx_queue_reg_write(regs, QTX_QUEUE_KICK, 1);
    qtx_queue_reg_write(regs, QTX_QUEUE_ENABLE, 0);
    for (u32 i = 0; i < 2; i++)
        nexora_destroy_spin(&r->pipe[i].lock);
    __atomic_store_n(&r->programmed, (u8)0, __ATOMIC_RELEASE);
    if (stuck) {
        // Whoever frees the rings next must find them still in the controller's hands.
        r->held = 1;
        kqtx_print(kMsgPipesRunning, qtx_chan_name(chan));
        // Comes after all pipes have been handled, so one stuck pipe costs the channel but does
        // not cut the shutdown short.
        qtx_transition_state(&chan->chan_state, NEXORA_CHANNEL_BAD, 0);
    }
}

QTX_API void qtx_chan_hw_reset(nexora_channel *chan) { qtx_chan_hw_reset_sequence(chan); }

// There is no check for a full ring. At most 131071 entries may be queued between two doorbells,
// because a whole lap brings producer back to posted and looks like nothing queued.
QTX_API void qtx_cmd_ring_queue(nexora_channel *chan, volatile u8 *block, u32 offset, u32 value) {
    qtx_chan_rings *r = chan->rings;
    qtx_cmd_ring_entry *e = &r->cmd[r->producer];
    e->value = value;
    e->reg = qtx_reg_ring_offset(chan->regs, block, offset);
    // The mask works because the entry count is a power of two: 131071 + 1 wraps to 0.
    r->producer = (r->producer + 1) & (QTX_CMD_RING_ENTRIES - 1);
}

QTX_API void qtx_cmd_ring_doorbell(nexora_channel *chan) {
    qtx_chan_rings *r = chan->rings;
    const qtx_reg_windows *regs = chan->regs;
    // The entries must have reached memory before the doorbell makes the controller fetch them.
    full_fence();
    kqtx_dma_sync(r->pdev, r->cmd_bus, QTX_RING_BYTES, kToDevice);
    // After a wrap the tail of the ring is rung separately. With posted 131070 and producer 3, the
    // first write is 2 * 8 = 16 bytes, posted becomes 0, and the second write is 3 * 8 = 24. With
    // producer 0 only the first is made.
    if (r->producer < r->posted) {
        qtx_wdma_reg_write(regs, QTX_WDMA_DOORBELL, (QTX_CMD_RING_ENTRIES - r->posted) * kRingDoorbellBytes);
        r->posted = 0;
    }
    if (r->producer != r->posted) {
        qtx_wdma_reg_write(regs, QTX_WDMA_DOORBELL, (r->producer - r->posted) * kRingDoorbellBytes);
        r->posted = r->producer;
    }
    full_fence();
}

// ---- DMA pipe register sets ----

QTX_API void qtx_dma_pipe_ack(const qtx_dma_pipe_regs *pipe) {
    kqtx_csr_write(1, reg32(pipe->block, QTX_PIPE_ACK));
    kqtx_csr_write(2, reg32(pipe->block, QTX_PIPE_CONTROL));
}

QTX_API void qtx_dma_pipe_start(const qtx_dma_pipe_regs *pipe) {
    // The reset bit is raised and dropped again before the buffer setting and the control word are
    // written; the control word goes last.
    kqtx_csr_write(0x80000000u, reg32(pipe->block, QTX_PIPE_RESET_REG));
    kqtx_csr_write(0, reg32(pipe->block, QTX_PIPE_RESET_REG));
    kqtx_csr_write(use_large_pcie_rx_buffer ? 0 : 0x800000u, reg32(pipe->block, QTX_PIPE_RX_BUFFER));
    kqtx_csr_write(3, reg32(pipe->block, QTX_PIPE_CONTROL));
}

// ---- PCIe link error counters ----

QTX_API void qtx_chan_error_counters_read(const qtx_reg_windows *regs, qtx_pcie_snapshot *snap) {
    // Stamped before the counters are read, so the counts may include errors slightly newer than
    // the time. Through the indirect window the 13 reads take at least 650 us.
    snap->time_usec = nexora_getmicrotime();
    for (u32 i = 0; i < QTX_PCIE_ERROR_COUNTERS; i++)
        snap->count[i] = qtx_nand_reg_read(regs, QTX_NAND_ERROR_COUNTER0 + 4 * i);
}

QTX_API void qtx_chan_error_counters_init(nexora_channel *chan) {
    // Zeroed times make the rotating slots look old, so the first rotation comes as soon as the
    // clock passes 120 s. It fills slot 1, as current starts at 0.
    memset(&chan->pcie, 0, sizeof(chan->pcie));
    qtx_chan_error_counters_read(chan->regs, &chan->pcie.initial);
    qtx_nand_reg_write(chan->regs, QTX_NAND_ERROR_CONTROL, 0x80000000u);
}

QTX_API void qtx_chan_watchdog_rotate(nexora_channel *chan, u64 now_usec) {
    qtx_pcie_counters *c = &chan->pcie;
    u64 taken = c->rotating[c->current % QTX_PCIE_ROTATING_SNAPSHOTS].time_usec;
    // The first test keeps the unsigned difference from wrapping when the clock steps back. The
    // interval must be exceeded: exactly 120000000 us after the last snapshot nothing is taken
    // yet.
    if (now_usec <= taken || now_usec - taken <= QTX_PCIE_ROTATE_USEC)
        return;
    // Overwrites the oldest of the three snapshots, leaving the two before this one for
    // comparison.
    c->current = (c->current + 1) % QTX_PCIE_ROTATING_SNAPSHOTS;
    qtx_chan_error_counters_read(chan->regs, &c->rotating[c->current]);
}

QTX_API const char *const *qtx_pcie_error_names(const nexora_channel *chan) {
    return chan->second_gen ? kPcieNamesSecondGen : kPcieNames;
}

QTX_API int qtx_chan_dump_hook(u64) { return 0; }

// ---- parameter memory ----

QTX_API u16 qtx_param_mem_read_word(const qtx_reg_windows *regs, u32 byte_addr) {
    // The memory is addressed in 16-bit words, so an odd byte address rounds down: 7 selects word
    // 3. Address, control and data registers are shared without a lock here, so callers must not
    // overlap.
    qtx_nand_reg_write(regs, QTX_NAND_PARAM_ADDR, byte_addr / 2);
    for (int i = 0; i < 8; i++)
        qtx_nand_reg_write(regs, QTX_NAND_PARAM_CONTROL, 5);
    u32 v = qtx_nand_reg_read(regs, QTX_NAND_PARAM_DATA);
    qtx_nand_reg_write(regs, QTX_NAND_PARAM_CONTROL, 1);
    return (u16)v;
}

// byte_addr must be even, since word reads round down. For length 5, two words fill bytes 0 to 3
// and the low half of the word at byte_addr + 4 gives byte 4. Length 0 reads nothing.
QTX_API int qtx_param_mem_read(const qtx_reg_windows *regs, u32 byte_addr, u32 length, void *out) {
    u8 *o = (u8 *)out;
    u32 words = length / 2;
    for (u32 i = 0; i < words; i++) {
        u16 w = qtx_param_mem_read_word(regs, byte_addr + 2 * i);
        // Copied bytewise because the caller's buffer need not be aligned for 16-bit stores.
        memcpy(o + 2 * i, &w, sizeof(w));
    }
    // The odd byte is the next word's first byte in memory order: its low half.
    if (length & 1)
        o[length - 1] = (u8)qtx_param_mem_read_word(regs, byte_addr + 2 * words);
    return 0;
}
