// The completion-ring service.
#include "channel/service.h"
#include "adapter/device.h"
#include "adapter/dump/dump.h"
#include "adapter/sysmon.h"
#include "adapter/throttle.h"

#include <string.h>

#include "channel/bringup.h"
#include "channel/cmdfail.h"
#include "channel/completion.h"
#include "channel/ecc.h"
#include "channel/lebmap.h"
#include "channel/requests.h"
#include "channel/worker.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/packetize.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

// Drains the ring of 32-bit words the board writes, choosing an action by each word's low byte,
// and acknowledges to the board how many words were taken. The central loop moves a consumer
// index; entries with a record behind them go to a reader that waits for the record's marker, then
// moves the same index past it. Words already consumed are overwritten with a fill pattern, which
// is how a new word is told from an old one. One caller at a time drains a channel: a flag set
// under the state's spinlock keeps the others out while the lock is released. Counts and sequence
// numbers stay in the channel and its interrupt state, and the worker is kicked to act on them.
// The interrupt state must be allocated before anything here can be serviced.
const char kMsgFailureRecord[] = QTX_ERR "%s: Failed to read command failure record size = %d  cr=0x%08x\n";
const char kMsgBitflipRecord[] = QTX_ERR "%s: Failed to read bitflip count record of %d bytes cr=0x%08x\n";
const char kMsgEccRecord[] = QTX_ERR "%s: Failed to read ECC checkbytes record of %d bytes cr=0x%08x\n";
const char kMsgDepktRecord[] =
    QTX_ERR "%s Failed to read depacketizer failure record of %ld bytes cr=0x%08x\nKilling channel\n";
const char kMsgMagicSlipped[] = QTX_ERR "%s: magic mismatch tag %u slipped by us -  magic expected: %x:%x received: "
                                        "%x:%x cycle: %u\n";
const char kMsgOutOfSequence[] = QTX_INF "%s: %s: RBER report out of sequence: expected %u, got %u.\n";
const char kMsgValidation[] = QTX_ERR "%s: ECC chunk %u failed validation.\n";
const char kMsgNoValidatorReq[] = QTX_ERR "%s: request not found for ECC validator interrupt tag %u.\n";
const char kMsgUnexpected[] = QTX_ERR "%s: Unexpected interrupt on pipeline: %08x\n";
const char kMsgDcmLost[] = QTX_ERR "%s: Nand DCM lost lock....DCM Lock = %d\n";
const char kMsgBarLost[] = QTX_ERR "%s: Lost PCIE BAR mapping...channel shutdown\n";
const char kMsgUpset[] = QTX_ERR "%s: %s - interrupt: val[0]: %8.8x\n";
const char kWriteParity[] = "Write Path Page Buffer Parity Error Detected";
const char kSingleUpset[] = "Single Bit Event Upset Error Detected";
const char kFatalUpset[] = "SEU Fatal Error Detected";
const char kMultiUpset[] = "Multi Bit Event Upset Error Detected";
const char kPoison[] = "Poison Pkt detected from host...channel shutdown";
const char kMsgWriteParity[] = QTX_ERR "%s: Write Path Parity Error Detected-  interrupt: val[0]: %8.8x\n";
const char kMsgReadParity[] = QTX_ERR "%s: Read Path Parity Error Detected-  interrupt: val[0]: %8.8x\n";
const char kMsgUnknown[] = QTX_ERR "%s: unknown interrupt: val[0]: %8.8x\n";
const char kMsgFifo[] = QTX_ERR "%s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n";

// Index wrapping by mask is right only while the ring's entry count is a power of two.
constexpr u32 kRingMask = QTX_CPL_RING_ENTRIES - 1;
// The 64 words just behind the consumer keep their old contents until it moves on or wraps.
constexpr u32 kRefillLag = 64;
constexpr int kFromDevice = 1;
// Status bytes of a chip that did what it was told.
constexpr u8 kStatusReady = 0xE0;
constexpr u8 kStatusReadyBusyLow = 0xC0;

// The index must already be wrapped. The sync covers just this word, at byte offset 4 * index, and
// is repeated on each call, so a polling loop sees what the board has written since. The acquire
// load keeps later reads, such as a record's body after its marker, from being done before this
// one.
u32 ring_word(nexora_channel *chan, u32 index) {
    qtx_chan_rings *r = chan->rings;
    kqtx_dma_sync(r->pdev, r->cpl_bus + 4ull * index, 4, kFromDevice);
    // The board may be writing the ring while the word is read: read it whole, once.
    return __atomic_load_n(&r->cpl[index], __ATOMIC_ACQUIRE);
}

// Restores the fill pattern over consumed words, from the refill index up to 64 short of the
// consumer. Without it, the words of the previous lap would be taken for new entries.
void refill(nexora_channel *chan, qtx_intr_state *is) {
    volatile u32 *cpl = chan->rings->cpl;
    // A consumer below the refill index has wrapped. The rest of the ring is filled at once, with
    // no lag, and refilling starts again at 0.
    if (is->consumer < is->refill) {
        for (u32 i = is->refill; i < QTX_CPL_RING_ENTRIES; i++) cpl[i] = QTX_CPL_FILL;
        is->refill = 0;
    }
    // With refill at 0, a consumer at 64 fills nothing; at 65 it fills word 0 and moves refill to
    // 1.
    if (is->consumer >= is->refill + kRefillLag + 1) {
        for (u32 i = is->refill; i < is->consumer - kRefillLag; i++) cpl[i] = QTX_CPL_FILL;
        is->refill = is->consumer - kRefillLag;
    }
}

// The caller holds the state's lock. Each 1000th service in a row that found nothing, or found
// another one running, writes the poll kick; a service that takes an entry sets the count back to
// 0.
void empty_service(nexora_channel *chan, qtx_intr_state *is) {
    if (++is->empty_services % 1000 == 0) qtx_queue_reg_write(chan->regs, QTX_QUEUE_POLL_KICK, 1);
}

// A command failure record: the failing command's sequence, then a status byte per pad of each
// plane, each plane padded to whole words. False when the record could not be read (the channel
// has failed and the ring cannot be trusted past this entry).
bool cmd_failure(nexora_channel *chan, u32 bank, u32 entry) {
    const u32 pads = chan->geom.total_pads;
    // Ten pads take 12 bytes per plane, so the record is 2 * 12 + 4 = 28 bytes. Both plane areas
    // are present even when the geometry has one plane.
    const u32 stride = (pads + 3) & ~3u;
    const u32 bytes = stride * 2 + 4;
    u8 rec[4 + 2 * ((QTX_MAX_TOTAL_PADS + 3) & ~3u)];
    // The size comes from the geometry and the buffer is on the stack, so an oversized record is
    // refused before it is read and ends like an unreadable one.
    if (bytes > sizeof rec || qtx_ring_read_record(chan, rec, bytes) != 0) {
        kqtx_print(kMsgFailureRecord, qtx_chan_name(chan), (int)bytes, entry);
        qtx_chan_fail_now(chan, 1);
        return false;
    }
    const u32 planes = chan->geom.planes ? chan->geom.planes : 1;
    u8 map[QTX_CHIP_BITMAP_BYTES] = {};
    bool any = false;
    for (u32 plane = 0; plane < planes && plane < 2; plane++) {
        for (u32 pad = 0; pad < pads; pad++) {
            u8 st = rec[4 + plane * stride + pad];
            if (st == kStatusReady || st == kStatusReadyBusyLow) continue;
            // Chips are numbered by bank, then plane, then pad. With 10 pads and 2 planes, bank 1,
            // plane 1, pad 3 is chip 20 + 10 + 3 = 33, which is bit 1 of map[4].
            u32 chip = bank * (pads * planes) + plane * pads + pad;
            if (chip >= QTX_MAX_CHIPS) continue;
            map[chip / 8] |= (u8)(1u << (chip % 8));
            any = true;
        }
    }
    if (!any) return true;
    // While failures are being captured, the chips are only added to failed_pads: no request is
    // looked up and the channel does not fail.
    if (__atomic_load_n(&chan->sw_flags, __ATOMIC_RELAXED) & QTX_SW_CAPTURE_FAILURES) {
        for (u32 i = 0; i < QTX_CHIP_BITMAP_BYTES; i++) chan->config.failed_pads[i] |= map[i];
        return true;
    }
    // The sequence is assembled with its lowest byte first.
    const u32 seq = rec[0] | (u32)rec[1] << 8 | (u32)rec[2] << 16 | (u32)rec[3] << 24;
    // The failure is offered to the requests first and to the flush second. If neither claims it,
    // the channel fails unless bit 30 of the entry is set. The result is true either way, because
    // the record was read whole and the ring is still in step.
    if (qtx_cmd_failure_request(chan, bank, seq, map)) return true;
    if (qtx_cmd_failure_flush(chan, bank, seq, map)) return true;
    if (!(entry & 0x40000000u)) qtx_chan_fail(chan);
    return true;
}

// The records the running channel's reads bring. False when one could not be read: the channel
// has failed at once and the ring is not read further.
bool bitflip_record(nexora_channel *chan, qtx_intr_state *is, u32 entry) {
    u32 rec[4 + 512];
    const u32 words = qtx_bitflip_record_words(chan->geom.bitflip_size);
    // The extra 4 bytes are the sequence word in front of the count pairs.
    const u32 bytes = words * 4 + 4;
    if (bytes > sizeof rec || qtx_ring_read_record(chan, rec, bytes) != 0) {
        kqtx_print(kMsgBitflipRecord, qtx_chan_name(chan), (int)bytes, entry);
        qtx_chan_fail_now(chan, 1);
        return false;
    }
    pellark_bitflip_intr_fast(chan, rec, words);
    // Taken after the call above, which replaces rec[0] by the expected sequence when the two
    // differ.
    is->report_counter = rec[0] & 0xFFFFFFu;
    return true;
}

// The record is read straight into the ECC work area, at the offset the layout gives for this
// engine's strength and syndrome size, and decoded from the channel's engine state. An engine
// without a work area cannot take the record, so that counts as a failed read.
bool ecc_record(nexora_channel *chan, u32 entry) {
    qtx_ecc_engine &e = chan->ecc;
    const u32 bytes = e.syndrome_bytes + 4;
    qtx_ecc_work_map map;
    qtx_ecc_work_layout(e.t, e.syndrome_bytes, &map);
    if (!e.work || qtx_ring_read_record(chan, (u8 *)e.work + map.record, bytes) != 0) {
        kqtx_print(kMsgEccRecord, qtx_chan_name(chan), (int)bytes, entry);
        qtx_chan_fail_now(chan, 1);
        return false;
    }
    qtx_ecc_checkbytes_decode(chan);
    return true;
}

bool depacketizer_record(nexora_channel *chan, u32 entry) {
    u32 rec[QTX_DEPKT_RECORD_BYTES / 4];
    if (qtx_ring_read_record(chan, rec, sizeof rec) != 0) {
        kqtx_print(kMsgDepktRecord, qtx_chan_name(chan), (long)sizeof rec, entry);
        qtx_chan_fail_now(chan, 1);
        return false;
    }
    // The entry's upper 16 bits are the tag. If the mismatch handler does not accept it, the
    // adapter state is dumped before the channel fails. The record itself was consumed, so the
    // result is still true and the ring is read on.
    if (!qtx_depacketizer_mismatch(chan, entry >> 16, rec)) {
        kqtx_print(kMsgMagicSlipped, qtx_chan_name(chan), entry >> 16, rec[3], rec[2], rec[1], rec[0],
                   (entry >> 8) & 0xFFu);
        pellark_dump_adapter_state(chan, 1, nullptr, 1);
        qtx_chan_fail(chan);
    }
    return true;
}

// Validator chunks must arrive in steps of one, modulo 2^24: after 0xFFFFFF comes 0. A gap marks
// the request found for the chunk as failed validation.
void ecc_validator(nexora_channel *chan, qtx_intr_state *is, u32 value) {
    pellark_request *req = qtx_req_find_by_ecc_chunk(chan, value);
    if (!req) {
        kqtx_print(kMsgNoValidatorReq, qtx_chan_name(chan), value);
        qtx_chan_fail(chan);
        return;
    }
    // A request already marked uncorrectable or with a bad EB header keeps that status, whatever
    // the sequence says.
    if (req->status != QTX_ERR_UNCORRECTABLE && req->status != QTX_ERR_EBHDR &&
        value != ((is->last_validator + 1) & 0xFFFFFFu)) {
        kqtx_print(kMsgValidation, qtx_chan_name(chan), value);
        req->status = QTX_ERR_VALIDATION;
    }
    // Stored after a gap too, so the next chunk is compared with this one and a single gap does
    // not fail all that follow.
    is->last_validator = value;
}

// The system monitor's alarms come on any pipeline, their status bits in the entry's value; the
// board's power status only on its master, and elsewhere it is unexpected. Both are board
// management's to act on.
void board_management_event(nexora_channel *chan, u32 code, u32 entry) {
    if (code == QTX_CPL_SYSMON) {
        // The code in the low byte is cleared, leaving the status bits in their places.
        qtx_sysmon_interrupt(chan, entry & ~0xFFu, 1);
        return;
    }
    // A channel without a master counts as its own master.
    if (chan->master && chan != chan->master) {
        kqtx_print(kMsgUnexpected, qtx_chan_name(chan), entry);
        return;
    }
    qtx_power_status_read(chan);
}

void unknown(nexora_channel *chan, u32 entry) {
    // The FIFO status is read before the channel is failed, so the line printed afterwards shows
    // it as it was when the entry was met.
    u32 st = qtx_nand_reg_read(chan->regs, QTX_NAND_FIFO_STATUS);
    const char *name = qtx_chan_name(chan);
    kqtx_print(kMsgUnknown, name, entry);
    qtx_chan_fail(chan);
    kqtx_print(kMsgFifo, name, (int)(st & 1), (int)((st >> 1) & 0xF), (int)((st >> 5) & 0xF), (int)((st >> 9) & 1),
               (int)((st >> 10) & 1), (int)(st >> 16));
}

}  // namespace

QTX_API int qtx_chan_intr_init(nexora_channel *chan) {
    // A second call keeps the existing state and its counters.
    if (chan->intr) return 0;
    auto *is = (qtx_intr_state *)kqtx_malloc(sizeof(qtx_intr_state));
    if (!is) return -ENOMEM;
    memset(is, 0, sizeof *is);
    nexora_init_spin(&is->lock, "qtx_intr");
    nexora_init_spin(&is->mask_lock, "qtx_intr_mask");
    is->seu_masking = 1;
    is->report_counter = 0xFFFFFFu;
    // Published last: service takes a non-null pointer to mean that the locks and counters are
    // ready.
    chan->intr = is;
    return 0;
}

// It takes no lock and waits for no one, so service on this channel must have stopped before the
// call. Without a state it does nothing.
QTX_API void qtx_chan_intr_destroy(nexora_channel *chan) {
    qtx_intr_state *is = chan->intr;
    if (!is) return;
    nexora_destroy_spin(&is->lock);
    nexora_destroy_spin(&is->mask_lock);
    chan->intr = nullptr;
    kqtx_free(is, sizeof *is);
}

QTX_API void qtx_chan_intr_reset(nexora_channel *chan) {
    qtx_intr_state *is = chan->intr;
    if (!is) return;
    // Reading starts again at word 0, so the board has to restart its writing there as well. The
    // upset counts and any SEU deadline are kept.
    is->consumer = is->refill = 0;
    is->empty_services = 0;
    // The controller's first report has sequence 0: until it comes, none has.
    is->report_counter = 0xFFFFFFu;
    is->report_expected = 0;
    is->report_adjust = 0;
}

// Copies the record behind an entry and moves the consumer past its marker. The consumer must
// already be past the entry itself. On failure it stays where it is: -EIO when another word sits
// where the marker belongs, -EAGAIN when nothing has arrived there within about a second.
QTX_API int qtx_ring_read_record(nexora_channel *chan, void *out, u32 bytes) {
    qtx_intr_state *is = chan->intr;
    const u32 words = bytes / 4;
    // A 28-byte record is 7 words: they lie at consumer + 0 to 6 and the marker at consumer + 7,
    // so the consumer ends 8 further on. A size is cut down to whole words.
    const u32 marker_at = (is->consumer + words) & kRingMask;
    const u64 deadline = nexora_get_lbolt() + nexora_HZ();
    for (;;) {
        // The marker lies behind the last data word, so the body is copied only once it has been
        // seen.
        u32 w = ring_word(chan, marker_at);
        if (w == QTX_CPL_MARKER) break;
        if (w != QTX_CPL_FILL) return -EIO;
        if (nexora_get_lbolt() > deadline) return -EAGAIN;
        kqtx_udelay(1);
    }
    u32 *dst = (u32 *)out;
    for (u32 i = 0; i < words; i++) dst[i] = ring_word(chan, (is->consumer + i) & kRingMask);
    is->consumer = (marker_at + 1) & kRingMask;
    return 0;
}

namespace {

// Bytes of the record that follows an entry of this code (a record code).
u32 record_bytes(nexora_channel *chan, u32 code) {
    // These sizes must equal those the record readers ask for; otherwise record_landed looks for
    // the marker at the wrong word.
    if (code == QTX_CPL_BITFLIP) return qtx_bitflip_record_words(chan->geom.bitflip_size) * 4 + 4;
    if (code == QTX_CPL_ECC_RECORD) return chan->ecc.syndrome_bytes + 4;
    if (code == QTX_CPL_DEPKT_FAILURE) return QTX_DEPKT_RECORD_BYTES;
    return ((chan->geom.total_pads + 3) & ~3u) * 2 + 4;
}

// Whether the word where the record's marker belongs has been written (the consumer is past the
// entry): anything but the fill pattern lets the record's reader decide at once.
bool record_landed(nexora_channel *chan, qtx_intr_state *is, u32 bytes) {
    return ring_word(chan, (is->consumer + bytes / 4) & kRingMask) != QTX_CPL_FILL;
}

// One pass over the ring. False means there was nothing to do: no state, rings not programmed, or
// no entry taken. True is also returned when another caller is already draining.
bool service(nexora_channel *chan, bool in_interrupt) {
    qtx_intr_state *is = chan->intr;
    if (!is || !qtx_rings_programmed(chan->rings)) return false;
    nexora_spin_lock_irqsave(&is->lock);
    // The overlapping caller leaves the ring alone; the one that set the flag goes on reading
    // until it meets the fill pattern.
    if (is->in_service) {
        empty_service(chan, is);
        nexora_spin_unlock_irqrestore(&is->lock);
        return true;
    }
    qtx_chan_queue_kick(chan);
    // From here the flag, not the lock, guards the consumer and refill indexes, so the handlers
    // below can take the lock themselves and wait for records.
    is->in_service = 1;
    nexora_spin_unlock_irqrestore(&is->lock);

    nexora_spin_lock_irqsave(&is->lock);
    // An SEU interrupt masked for a time is unmasked by the first service at or after its
    // deadline. The mask lock is taken inside this one, and that order has to be kept.
    if (is->seu_deadline && nexora_get_lbolt() >= is->seu_deadline) {
        is->seu_deadline = 0;
        qtx_chan_intr_enable(chan, QTX_INTR_SEU);
    }
    nexora_spin_unlock_irqrestore(&is->lock);

    // The first counts words not yet acknowledged, the second those of the whole call.
    u32 consumed = 0, total = 0;
    bool progress = false, deferred = false;
    // Before bring-up knows the banks, any bank the controller can have.
    const u32 banks = chan->geom.banks ? chan->geom.banks : QTX_MAX_BANKS;
    for (;;) {
        refill(chan, is);
        const u32 start = is->consumer;
        u32 entry = ring_word(chan, start);
        if (entry == QTX_CPL_FILL) break;
        // Moved on before the entry is handled, since the record readers count their words from
        // here.
        is->consumer = (start + 1) & kRingMask;
        const u32 code = entry & 0xFF, value = entry >> 8;
        if (code == QTX_CPL_CMD_COUNTER) {
            is->cmd_counter = value;
            progress = true;
        } else if (code == QTX_CPL_PACKETIZER_COUNTER) {
            // With bit 31 set the entry is consumed, but the counter stays as it was and the
            // worker is not woken for it.
            if (!(entry & 0x80000000u)) {
                is->packetizer_counter = value & 0x7FFFFFu;
                progress = true;
            }
        } else if (code >= QTX_CPL_BANK_COUNT0 && code < QTX_CPL_BANK_COUNT0 + banks) {
            const u32 bank = code - QTX_CPL_BANK_COUNT0;
            // The release store lets a thread that loads the new count with acquire also see what
            // was written before it.
            __atomic_store_n(&chan->nand.bank[bank].completed, value, __ATOMIC_RELEASE);
            if (chan->flush) qtx_flush_records_done(chan, bank, value);
            progress = true;
        } else if (code == QTX_CPL_BITFLIP || code == QTX_CPL_ECC_RECORD || code == QTX_CPL_DEPKT_FAILURE ||
                   (code >= QTX_CPL_CMD_FAILURE0 && code < QTX_CPL_CMD_FAILURE0 + banks)) {
            // An interrupt does not wait for a record still on its way: the entry stays on the
            // ring for the worker, which reads it where waiting is allowed.
            if (in_interrupt && !record_landed(chan, is, record_bytes(chan, code))) {
                // Put back so that the entry counts as unread; leaving the loop here also skips
                // the step count, so it is not acknowledged.
                is->consumer = start;
                deferred = true;
                break;
            }
            bool ok = code == QTX_CPL_BITFLIP      ? bitflip_record(chan, is, entry)
                      : code == QTX_CPL_ECC_RECORD ? ecc_record(chan, entry)
                      : code == QTX_CPL_DEPKT_FAILURE ? depacketizer_record(chan, entry)
                                                      : cmd_failure(chan, code - QTX_CPL_CMD_FAILURE0, entry);
            // Of the record entries, just the bitflip report asks for completion work through this
            // flag.
            if (code == QTX_CPL_BITFLIP && ok) progress = true;
            // The words passed so far are still counted for the acknowledgement below, but nothing
            // behind them is read.
            if (!ok) {
                total += (is->consumer - start) & kRingMask;
                consumed += (is->consumer - start) & kRingMask;
                break;
            }
        } else if (code == QTX_CPL_ECC_VALIDATOR) {
            ecc_validator(chan, is, value);
        } else if (code >= QTX_CPL_DCM_LOST && code <= QTX_CPL_SEU && code != QTX_CPL_POWER) {
            // Board-level events reach every pipeline of the board, from its master on.
            nexora_channel *master = chan->master ? chan->master : chan;
            // Coming from a pipeline that is not the master is only reported; the event is still
            // delivered to the whole chain.
            if (chan != master) kqtx_print(kMsgUnexpected, qtx_chan_name(chan), entry);
            for (nexora_channel *p = master; p; p = p->next_pipeline) qtx_chan_error_interrupt(p, entry);
        } else if (code == QTX_CPL_POWER || code == QTX_CPL_SYSMON) {
            board_management_event(chan, code, entry);
        } else if (code == QTX_CPL_WRITE_PARITY || code == QTX_CPL_READ_PARITY) {
            kqtx_print(code == QTX_CPL_WRITE_PARITY ? kMsgWriteParity : kMsgReadParity, qtx_chan_name(chan), entry);
            // Power-cut handling is disarmed before the channel fails, and for the write path
            // alone.
            if (code == QTX_CPL_WRITE_PARITY) qtx_chan_powercut_disarm(chan);
            qtx_chan_fail_now(chan, 1);
        } else if (code != QTX_CPL_NONE) {
            unknown(chan, entry);
        }
        // Masking keeps the count right across the end of the ring. An entry with a 7-word record
        // and its marker is 1 + 7 + 1 = 9 words, wherever it starts.
        const u32 step = (is->consumer - start) & kRingMask;
        consumed += step;
        total += step;
        if (consumed > QTX_CPL_ACK_BATCH) {
            // Long runs are acknowledged in parts, with the interrupt held off because the loop is
            // still reading.
            qtx_queue_reg_write(chan->regs, QTX_QUEUE_ACK, consumed | QTX_CPL_ACK_NO_REARM);
            consumed = 0;
        }
    }
    // Set before the worker is kicked, so that the worker finds it when it runs.
    if (progress) __atomic_or_fetch(&chan->sw_flags, QTX_SW_NEEDS_COMPLETION, __ATOMIC_SEQ_CST);
    // Left disarmed, the interrupt does not come again for the entry left behind; the worker
    // re-arms it once it has taken the ring in.
    if (deferred) __atomic_and_fetch(&chan->sw_flags, ~QTX_SW_COMPLETION_ARMED, __ATOMIC_SEQ_CST);
    if (progress || deferred) qtx_worker_kick(chan);

    nexora_spin_lock_irqsave(&is->lock);
    is->in_service = 0;
    const bool armed = (__atomic_load_n(&chan->sw_flags, __ATOMIC_RELAXED) & QTX_SW_COMPLETION_ARMED) != 0;
    // Written even when no words are left to acknowledge, because this write also re-arms the
    // interrupt if the armed flag is set. Flag and register are handled under the lock
    // qtx_chan_intr_rearm takes too, so the two cannot interleave.
    qtx_queue_reg_write(chan->regs, QTX_QUEUE_ACK, consumed | (armed ? 0u : QTX_CPL_ACK_NO_REARM));
    if (total == 0)
        empty_service(chan, is);
    else
        is->empty_services = 0;
    nexora_spin_unlock_irqrestore(&is->lock);
    return total != 0;
}

}  // namespace

QTX_API bool qtx_chan_service(nexora_channel *chan) { return service(chan, false); }

// Acknowledging 0 words without the no-rearm bit re-arms the interrupt and leaves the ring
// position alone. The flag is set even when the rings are not programmed, so the next service's
// last acknowledgement re-arms.
QTX_API void qtx_chan_intr_rearm(nexora_channel *chan) {
    qtx_intr_state *is = chan->intr;
    if (!is)
        return;
    nexora_spin_lock_irqsave(&is->lock);
    if (chan->regs && qtx_rings_programmed(chan->rings))
        qtx_queue_reg_write(chan->regs, QTX_QUEUE_ACK, 0);
    __atomic_or_fetch(&chan->sw_flags, QTX_SW_COMPLETION_ARMED, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&is->lock);
}

QTX_API int qtx_chan_layer_init(void) { return 0; }

QTX_API void qtx_chan_layer_exit(void) {}

QTX_API bool qtx_chan_service_irq(nexora_channel *chan) { return service(chan, true); }

QTX_API int pellark_intr_fast_pipeline(int irq, nexora_nand_device *dev) {
    (void)irq;
    if (!dev || !dev->channel) return 0;
    // 1 claims the interrupt, also when another caller was already draining the ring; 0 says that
    // no entry was taken.
    return qtx_chan_service_irq(dev->channel) ? 1 : 0;
}

// Matches a bitflip report to its request and adds its counts to the request's counters. The
// record is changed in place: the sequence word may be corrected and repeated pairs are folded
// together.
QTX_API void pellark_bitflip_intr_fast(nexora_channel *chan, u32 *record, u32 words) {
    static bool reported_once = false;
    qtx_intr_state *is = chan->intr;
    // report_adjust is the number of reports that had no request. If report 0 has none, the
    // adjustment becomes 1 and 0 is still expected, so report 1 gives 1 - 1 = 0 and is in order.
    const u32 s = (record[0] - is->report_adjust) & 0xFFFFFFu;
    if (s != (is->report_expected & 0xFFFFFFu)) {
        // The flag is static, so the message appears once for all channels together; the sequence
        // is corrected each time.
        if (!reported_once) {
            reported_once = true;
            kqtx_print(kMsgOutOfSequence, qtx_chan_name(chan), "pellark_bitflip_intr_fast",
                       is->report_expected & 0xFFFFFFu, s);
        }
        record[0] = is->report_expected & 0xFFFFFFu;
    }
    is->report_expected++;
    pellark_request *r = qtx_req_find_in_completion_ring(chan, record[0]);
    if (!r) {
        is->report_adjust++;
        is->report_expected--;
        return;
    }
    const qtx_chan_geom &g = chan->geom;
    // Pages go round the banks: page 13 with 4 banks is on bank 1.
    const u32 bank = g.banks ? r->media_page % g.banks : 0;
    const u32 sub = (r->flags & QTX_REQF_SUB_PAD) && bank < QTX_MAX_BANKS ? r->sub_pad[bank] : QTX_NO_SUBSTITUTE_PAD;
    const u32 n = (u32)__builtin_popcount(qtx_lebmap_usable_mask(chan, r->media_leb, bank));
    // Pairs of counts after the sequence word; a report over few pads repeats them.
    u32 *pairs = record + 1;
    const u32 npairs = words;
    if (n >= 1 && n <= 7) {
        // Indexed by usable pads less one: how many times the pairs repeat. With 3 pads there are
        // 3 rounds, so pairs 0, 3 and 6 are summed into pair 0. The bound on npairs stops the sum
        // at the end of the record.
        static const u8 kRepeats[7] = {8, 4, 3, 2, 2, 2, 2};
        const u32 k = kRepeats[n - 1];
        for (u32 i = 0; i < n; i++)
            for (u32 j = 1; j < k && i + j * n < npairs; j++) {
                const u32 a = pairs[i], b = pairs[i + j * n];
                // Each word holds two 16-bit counts, which are added separately.
                pairs[i] = ((a & 0xFFFFu) + (b & 0xFFFFu)) | (((a >> 16) + (b >> 16)) << 16);
            }
    }
    // Checked late on purpose of order: a request without counters must still advance the expected
    // sequence.
    if (!r->check_counters) return;
    const u64 pa = qtx_page_addr_pack(qtx_page_addr_make(r->media_leb, r->media_page, r->media_chunk));
    for (u32 i = 0; i < g.bitflip_size && i < npairs; i++) {
        const u32 chip = qtx_chan_addr_advance(chan, pa, i, sub, nullptr);
        // A position that does not map to a chip is left out, as it would index past the counters.
        if (chip >= QTX_MAX_CHIPS) continue;
        // The sum of both halves goes to the range starting at 2, the low half alone to the one
        // starting at 482. The two stay apart only while QTX_MAX_CHIPS is at most 480.
        r->check_counters[chip + 2] += (pairs[i] & 0xFFFFu) + (pairs[i] >> 16);
        r->check_counters[chip + 482] += pairs[i] & 0xFFFFu;
    }
}

namespace {

// An upset the SEU event reports: counted, and the SEU interrupt masked as the event asks. Under
// the pipeline's interrupt lock, as the board's master counts upsets on every pipeline while each
// pipeline's own service unmasks at its deadline. None while a deadline is pending.
const char *seu_upset(nexora_channel *chan, qtx_intr_state *is, u32 entry) {
    nexora_spin_lock_irqsave(&is->lock);
    // With no text returned, the caller neither prints nor clears the event.
    if (is->seu_deadline) {
        nexora_spin_unlock_irqrestore(&is->lock);
        return nullptr;
    }
    const char *text;
    // Bit 10 is tested first and outranks bit 9. This case masks the interrupt without setting a
    // deadline, so service does not unmask it later.
    if (entry & 0x400u) {
        qtx_chan_intr_disable(chan, QTX_INTR_SEU);
        is->seu_multi++;
        text = kMultiUpset;
    } else {
        if (entry & 0x200u) {
            is->seu_fatal++;
            text = kFatalUpset;
        } else {
            is->seu_single++;
            text = kSingleUpset;
        }
        if (is->seu_masking) {
            qtx_chan_intr_disable(chan, QTX_INTR_SEU);
            // The time is kept in clock ticks. It runs out without effect until a service looks at
            // it.
            is->seu_deadline = nexora_get_lbolt() + QTX_SEU_MASK_SECONDS * nexora_HZ();
        }
    }
    nexora_spin_unlock_irqrestore(&is->lock);
    return text;
}

}  // namespace

// Handles a board-level event for one pipeline; service calls it for each pipeline in the master's
// chain. A pipeline without interrupt state ignores the event, and so do codes that have no case
// here.
QTX_API void qtx_chan_error_interrupt(nexora_channel *chan, u32 entry) {
    const char *name = qtx_chan_name(chan);
    qtx_intr_state *is = chan->intr;
    if (!is)
        return;
    switch (entry & 0xFF) {
        case QTX_CPL_DCM_LOST: {
            // Masked first, so that the lost lock does not raise the interrupt again while this
            // case waits.
            qtx_chan_intr_disable(chan, QTX_INTR_DCM);
            u32 v = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
            kqtx_print(kMsgDcmLost, name, (int)(v >> 31));
            // A busy wait of 10 ms, which may be spent in interrupt context.
            kqtx_udelay(10000);
            qtx_chan_fail_now(chan, 1);
            break;
        }
        case QTX_CPL_POISON:
            pellark_dump_adapter_state(chan, 1, kPoison, 1);
            kqtx_udelay(10000);
            qtx_chan_fail_now(chan, 1);
            break;
        case QTX_CPL_BAR_LOST:
            kqtx_print(kMsgBarLost, name);
            kqtx_udelay(10000);
            qtx_chan_fail_now(chan, 1);
            break;
        case QTX_CPL_PAGE_BUFFER:
            // Any of the top 12 bits set means a single upset, which is counted and cleared while
            // the channel goes on. With all of them clear it is a parity error, and the channel
            // fails.
            if (entry & 0xFFF00000u) {
                // The master's service can reach this pipeline's counts while the pipeline's own
                // service runs.
                nexora_spin_lock_irqsave(&is->lock);
                is->seu_single++;
                nexora_spin_unlock_irqrestore(&is->lock);
                qtx_nand_reg_write(chan->regs, QTX_NAND_SEU_CLEAR, 1);
                kqtx_print(kMsgUpset, name, kSingleUpset, entry);
            } else {
                qtx_chan_powercut_disarm(chan);
                qtx_chan_fail_now(chan, 1);
                kqtx_print(kMsgUpset, name, kWriteParity, entry);
            }
            break;
        case QTX_CPL_SEU: {
            const char *text = seu_upset(chan, is, entry);
            if (!text) break;
            kqtx_print(kMsgUpset, name, text, entry);
            qtx_nand_reg_write(chan->regs, QTX_NAND_SEU_CLEAR, 1);
            break;
        }
        default:
            break;
    }
}

// Words of count pairs in a report for s positions, without the sequence word. Small sizes are
// padded with repeats, so 3 positions take 9 words; above 13 each position has one word.
QTX_API u32 qtx_bitflip_record_words(u32 s) {
    static const u8 kWords[14] = {0, 8, 8, 9, 9, 10, 12, 14, 14, 14, 14, 14, 14, 14};
    return s > 13 ? s : kWords[s];
}

QTX_API void qtx_chan_queue_kick(nexora_channel *chan) { qtx_queue_reg_write(chan->regs, QTX_QUEUE_KICK, 1); }
// Writes 0 to the same register that the kick sets to 1.
QTX_API void qtx_chan_dma_reg_clear(nexora_channel *chan) { qtx_queue_reg_write(chan->regs, QTX_QUEUE_KICK, 0); }

// A set bit in the register masks its source, so enabling clears bits. The read and the write have
// to stay under one lock, or a concurrent change to other bits would be lost. The interrupt state
// must exist.
QTX_API void qtx_chan_intr_enable(nexora_channel *chan, u32 bits) {
    qtx_intr_state *is = chan->intr;
    nexora_spin_lock_irqsave(&is->mask_lock);
    u32 v = qtx_nand_reg_read(chan->regs, QTX_NAND_INTR_MASK);
    qtx_nand_reg_write(chan->regs, QTX_NAND_INTR_MASK, v & ~bits);
    nexora_spin_unlock_irqrestore(&is->mask_lock);
}

// The counterpart sets the bits, under the same lock. That lock is separate from the state's main
// one because callers may already hold the main one.
QTX_API void qtx_chan_intr_disable(nexora_channel *chan, u32 bits) {
    qtx_intr_state *is = chan->intr;
    nexora_spin_lock_irqsave(&is->mask_lock);
    u32 v = qtx_nand_reg_read(chan->regs, QTX_NAND_INTR_MASK);
    qtx_nand_reg_write(chan->regs, QTX_NAND_INTR_MASK, v | bits);
    nexora_spin_unlock_irqrestore(&is->mask_lock);
}
