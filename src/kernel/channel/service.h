// The completion-ring service of a channel: consuming the entries the controller posts, reading
// the records behind them and handing them to their handlers, failing the channel on fatal
// entries, refilling consumed entries and returning the controller's credit. The board's
// interrupt handler reaches it through the pipeline entry; the worker runs it for what the
// interrupt left.
#pragma once
#include "channel/types.h"
#include "devkit/sync.h"

struct nexora_channel;

// Completion codes.
#define QTX_CPL_CMD_COUNTER 0x5Bu
#define QTX_CPL_PACKETIZER_COUNTER 0x2Du
#define QTX_CPL_BANK_COUNT0 32u     // + bank
#define QTX_CPL_CMD_FAILURE0 16u    // + bank
#define QTX_CPL_NONE 103u
#define QTX_CPL_ECC_VALIDATOR 49u
#define QTX_CPL_BITFLIP 0x30u
#define QTX_CPL_ECC_RECORD 15u
#define QTX_CPL_DEPKT_FAILURE 44u
#define QTX_CPL_SYSMON 94u
#define QTX_CPL_DCM_LOST 95u
#define QTX_CPL_POISON 96u
#define QTX_CPL_BAR_LOST 97u
#define QTX_CPL_POWER 98u
#define QTX_CPL_PAGE_BUFFER 99u
#define QTX_CPL_SEU 100u
#define QTX_INTR_DCM 0x2000000u
#define QTX_INTR_SEU 0x8000000u
#define QTX_NAND_SEU_CLEAR 0x088u
#define QTX_SEU_MASK_SECONDS 10u
#define QTX_CPL_WRITE_PARITY 92u
#define QTX_CPL_READ_PARITY 93u
#define QTX_DEPKT_RECORD_BYTES 16u

// Queue block registers used by the service.
#define QTX_QUEUE_POLL_KICK 0x064u
#define QTX_NAND_FIFO_STATUS 0x038u
#define QTX_NAND_INTR_MASK 0x500u

#define QTX_CPL_ACK_NO_REARM 0x80000000u
#define QTX_CPL_ACK_BATCH 0x1FFFFu

struct qtx_intr_state {
    nexora_spinlock lock;       // "qtx_intr", interrupt-saving: one consumer at a time
    nexora_spinlock mask_lock;  // "qtx_intr_mask"
    u32 consumer;               // next entry to read
    u32 refill;                 // entries from here up to the consumer still hold what was read
    u8 in_service;
    u32 empty_services;
    u32 cmd_counter;            // the engines' progress counters
    u32 packetizer_counter;
    u32 report_counter;         // the sequence of the last bit-flip report
    // Under `lock`: the master pipeline's service writes them for every pipeline of the board.
    u64 seu_deadline;           // ticks: the SEU interrupt is unmasked again then (0: none)
    u32 seu_single, seu_fatal, seu_multi;
    u8 seu_masking;             // mask the SEU interrupt for a while after a correctable upset
    u32 report_expected;        // the bit-flip report sequence expected next
    u32 report_adjust;          // reports that named no read in flight
    u32 last_validator;         // the last ECC validator tag
};

// Builds and tears down the channel's interrupt state: 0 or -ENOMEM.
QTX_API int qtx_chan_intr_init(nexora_channel *chan);
QTX_API void qtx_chan_intr_destroy(nexora_channel *chan);
// A freshly programmed ring is consumed from its first entry.
QTX_API void qtx_chan_intr_reset(nexora_channel *chan);

// Runs the service once: true when it consumed an entry or another service was running.
QTX_API bool qtx_chan_service(nexora_channel *chan);
// The same from the pipeline's interrupt handler. A record whose marker has not come yet is not
// waited for there: its entry stays on the ring for the worker, which reads it where waiting is
// allowed, and the completion interrupt stays disarmed until the worker re-arms it.
QTX_API bool qtx_chan_service_irq(nexora_channel *chan);
struct nexora_nand_device;
// The pipeline entry of the board's interrupt handler: the interrupt-context service of the
// device's channel; 1 when it consumed something, 0 without a device, a channel or work.
QTX_API int pellark_intr_fast_pipeline(int irq, nexora_nand_device *dev);
// The record of `bytes` behind the current entry, into `out`: 0, -EAGAIN when its marker did not
// come within a second, -EIO when something else stands where the marker belongs.
QTX_API int qtx_ring_read_record(nexora_channel *chan, void *out, u32 bytes);
// Words of a bit-flip report record for the channel's bit-flip size.
QTX_API u32 qtx_bitflip_record_words(u32 bitflip_size);

// Accounts a bit-flip report record to the read that asked for it.
QTX_API void pellark_bitflip_intr_fast(nexora_channel *chan, u32 *record, u32 words);

// A board-level error event on one pipeline (codes 95 to 100); a pipeline without interrupt
// state (never set up, or torn down) is left alone.
QTX_API void qtx_chan_error_interrupt(nexora_channel *chan, u32 entry);

// Arms the completion interrupt again, under "qtx_intr": the acknowledge register takes 0 (on a
// controller whose rings are programmed; one without arms itself when they are) and the
// armed bit is set.
QTX_API void qtx_chan_intr_rearm(nexora_channel *chan);

// The channel layer's module-wide start and end: 0; nothing to undo.
QTX_API int qtx_chan_layer_init(void);
QTX_API void qtx_chan_layer_exit(void);

QTX_API void qtx_chan_queue_kick(nexora_channel *chan);
QTX_API void qtx_chan_dma_reg_clear(nexora_channel *chan);
QTX_API void qtx_chan_intr_enable(nexora_channel *chan, u32 bits);
QTX_API void qtx_chan_intr_disable(nexora_channel *chan, u32 bits);
