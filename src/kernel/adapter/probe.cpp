// The PCI driver record, the probe of a board and its pipelines, the board's interrupt handler,
// and detach and remove.
#include "adapter/probe.h"

#include "adapter/monitor/monitor.h"

#include <string.h>

#include "adapter/bringup.h"
#include "adapter/chan_start.h"
#include "adapter/layer.h"
#include "channel/record.h"
#include "channel/service.h"
#include "devkit/config.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/pci_ids.h"

// Takes a Pellark PCI board from bus probe to running pipelines and back. Probe enables the device
// and attach builds one board record, found later through the driver data; attach maps the BAR,
// picks the interrupt kind, resets the hardware and probes pipeline 0 as master, then further
// pipelines if the firmware reports them. The pipelines share the board's single interrupt, whose
// handler looks at the slots in the board record and the enable flag in each pipeline's record.
// Detach undoes this in reverse and also serves as the failure path of attach, so it copes with a
// board that is only partly set up.
#define PELLARK_ID_ROW(device) {QTX_PCI_VENDOR_ID, device, KQTX_PCI_ANY_ID, KQTX_PCI_ANY_ID, 0, 0, 0},

// Each row brings its own trailing comma, so the all-zero row that ends the table follows
// directly. The rows match on vendor and device alone; the subsystem IDs are wildcards.
extern "C" const kqtx_pci_device_id pellark_ids[PELLARK_ID_ROWS] = {
    QTX_PCI_FOR_EACH_DEVICE(PELLARK_ID_ROW){0, 0, 0, 0, 0, 0, 0},
};

namespace {

const kqtx_pci_error_handlers pellark_pci_error_handlers = {
    pellark_pci_error_detected, nullptr, pellark_pcie_link_reset, pellark_pci_slot_reset, nullptr,
};

constexpr size_t kProbeNameLen = 128;
constexpr u32 kKeyLen = 32;
constexpr u32 kAttempts = 4;  // the first and three retries of a stuck start-up flush
constexpr u16 kSwitchVendor = 0x10B5;
// Bounds the capability walk, so that a list whose pointers form a loop still ends.
constexpr u32 kCapWalkLimit = 2048;
constexpr u8 kCapPcie = 0x10;
// Offset of the device status word inside the PCIe capability: with the capability at 0x60 the
// word is read at 0x6A.
constexpr u32 kDevStatus = 0x0A;
constexpr u32 kResetPulseMs = 10;

const char kMsgCommFailed[] =
    "Failed to communicate with the card. This may be due to incompatible firmware or a hardware failure. "
    "Please contact Customer Support.";

// A pipeline's device record and the channel it embeds, allocated together.
struct pipeline_record {
    // Has to stay the first member: free_record casts a device pointer straight back to the whole
    // record.
    nexora_nand_device dev;
    nexora_channel chan;
};

// These two go through the board's own register windows, which attach sets up for pipeline 0; they
// may be used only after the BAR is mapped and those windows are filled in.
u32 board_read(const pellark_board *b, u32 reg) { return qtx_nand_reg_read(&b->regs, reg); }
void board_write(const pellark_board *b, u32 reg, u32 v) { qtx_nand_reg_write(&b->regs, reg, v); }

qtx_dma_pipe_regs queue_pipe(const qtx_reg_windows *regs) { return {regs->queue, regs->handle}; }

// Maps the controller BAR: BAR 5 when it has an address, else BAR 0.
int pellark_map_bar(pellark_board *b) {
    // A start address of zero means the BAR is not there, which is what sends the mapping to BAR
    // 0.
    int bar = 5;
    if (kqtx_pci_resource_start(b->pdev, 5)) {
        kqtx_print(QTX_INF "%s: mapping controller on BAR 5\n", b->name);
    } else {
        bar = 0;
        kqtx_print(QTX_INF "%s: mapping controller on BAR 0\n", b->name);
    }
    b->bar_len = kqtx_pci_resource_len(b->pdev, bar);
    b->bar = kqtx_ioremap_nocache(kqtx_pci_resource_start(b->pdev, bar), b->bar_len);
    if (!b->bar) {
        kqtx_print(QTX_ERR "%s: failed to map PCI BAR\n", b->name);
        return -ENOMEM;
    }
    return 0;
}

// Waits, without a limit, while user-space tools hold the board.
void wait_for_tools(pellark_board *b) {
    u32 v = board_read(b, PELLARK_REG_TOOLS_HOLD);
    // A register the firmware does not decode counts as no hold. Without this exit the loop below,
    // which ends only on a zero, would never finish on such a board.
    if (v == PELLARK_NOT_DECODED || v == 0) return;
    kqtx_print(QTX_INF "%s: waiting for userspace tool(s)\n", b->name);
    while (board_read(b, PELLARK_REG_TOOLS_HOLD) != 0) nexora_schedule_yield();
    kqtx_print(QTX_INF "%s: done waiting for userspace tool(s)\n", b->name);
}

// Brings the hardware to a known state before any pipeline is probed. It sleeps, so it needs a
// context that may, and it reads the interrupt choice at its end, so attach settles MSI first. The
// tools are waited for before the first reset write, as the reset would pull the board from under
// them.
void reset_handshake(pellark_board *b) {
    pellark_pcie_clear_errors_upstream(b->pdev);
    wait_for_tools(b);
    // Bit 0 still set means an earlier reset did not complete; the flush is pulsed for 10 ms
    // before a new reset is begun.
    if (board_read(b, PELLARK_REG_RESET_STATUS) & 1) {
        kqtx_print(QTX_INF "%s: incomplete reset detected - flushing.\n", b->name);
        board_write(b, PELLARK_REG_RESET_FLUSH, 1);
        kqtx_msleep(kResetPulseMs);
        board_write(b, PELLARK_REG_RESET_FLUSH, 0);
    }
    // Full reset: all bits are held for 10 ms, then released with another 10 ms before the next
    // register is written.
    board_write(b, PELLARK_REG_RESET, 0xFFFFFFFFu);
    kqtx_msleep(kResetPulseMs);
    board_write(b, PELLARK_REG_RESET, 0);
    kqtx_msleep(kResetPulseMs);
    board_write(b, PELLARK_REG_RESET_C10, 0);
    // Bit 0 alone is held in reset while the DMA pipe is started, and released only afterwards.
    board_write(b, PELLARK_REG_RESET, 1);
    const qtx_dma_pipe_regs pipe = queue_pipe(&b->regs);
    qtx_dma_pipe_start(&pipe);
    board_write(b, PELLARK_REG_RESET, 0);
    kqtx_msleep(kResetPulseMs);
    if (!b->msi && !b->msix_vectors) board_write(b, PELLARK_REG_LEGACY_INTR, 0);
}

void free_record(nexora_nand_device *dev) { kqtx_free(reinterpret_cast<pipeline_record *>(dev), sizeof(pipeline_record)); }

// Fills the record of one attempt of a pipeline's probe.
void fill_record(pipeline_record *rec, kqtx_pci_dev *pdev, pellark_board *b, u32 pipeline, u8 slot, int node) {
    memset(static_cast<void *>(rec), 0, sizeof *rec);
    nexora_nand_device *dev = &rec->dev;
    dev->channel = &rec->chan;
    dev->board = b;
    kqtx_snprintf(dev->irq_name, sizeof dev->irq_name, "pellark-%s-%u", kqtx_pci_name(pdev), pipeline);
    dev->pipeline = pipeline;
    // Provisional text for messages during start-up, such as "Pellark 0000:03:00.0.1" for pipeline
    // 1; pellark_set_description replaces it once the controller has started.
    kqtx_snprintf(dev->description, sizeof dev->description, "%s %s.%d", "Pellark", kqtx_pci_name(pdev), (int)pipeline);
    dev->pdev = pdev;
    kqtx_snprintf(dev->bus_name, sizeof dev->bus_name, "%s", kqtx_pci_name(pdev));
    dev->slot = slot;
    dev->node = node;
    qtx_reg_windows_setup(&dev->regs, b->bar, pipeline, 0);
    pellark_decide_indirect(&dev->regs);
}

}  // namespace

kqtx_pci_driver pellark_pci_driver = {
    "pellark", pellark_ids, pellark_pci_probe, pellark_pci_remove, pellark_pci_on_shutdown, &pellark_pci_error_handlers,
};

// Returns 0 when the driver may take the device. The exclude list is asked first, so a device
// named in both lists is ignored.
QTX_API int kqtx_ignore_pci_device(kqtx_pci_dev *dev) {
    const char *name = kqtx_pci_name(dev);
    // The lists are read under the registry's lock: a change made meanwhile is seen whole.
    if (qtxcfg_text_lists(exclude_devices, name, false)) return -ENODEV;
    return qtxcfg_text_lists(include_devices, name, true) ? 0 : -ENODEV;
}

// Chooses between direct and indirect register access by trying a direct read of the firmware
// version: if that comes back as not decoded, later accesses go the indirect way. The windows have
// to be set up before, as the probe goes through their base address.
QTX_API void pellark_decide_indirect(qtx_reg_windows *regs) {
    kqtx_csr_write(QTX_REG_INDIRECT_INDEX, regs->nand + QTX_REG_INDIRECT_INDEX);
    regs->indirect = kqtx_csr_read_direct(regs->nand + PELLARK_REG_FW_VERSION) == PELLARK_NOT_DECODED;
}

// Returns the config-space offset of the PCIe capability, or 0 if there is none; 0 can't be a real
// offset, so callers test for it.
QTX_API u32 pellark_pcie_find_cap(kqtx_pci_dev *dev) {
    u8 ptr = 0;
    kqtx_pci_read_config_byte(dev, 0x34, &ptr);
    u32 left = kCapWalkLimit;
    // A pointer of 0 ends the list and 255 is what an absent device reads as, so both stop the
    // walk. The message below prints the pointer and the remaining count, which tell these cases
    // from a looping list, where the count is 0.
    while (ptr >= 1 && ptr <= 254 && left) {
        u8 id = 0;
        kqtx_pci_read_config_byte(dev, ptr, &id);
        if (id == kCapPcie) return ptr;
        kqtx_pci_read_config_byte(dev, ptr + 1, &ptr);
        left--;
    }
    kqtx_print(QTX_ERR "%02x:%02x.%02x: Cannot read PCIe capabilities for device, off 0x%02X, cnt %u\n",
               kqtx_pci_get_bus(dev), kqtx_pci_get_devicenum(dev), kqtx_pci_get_function(dev), ptr, left);
    return 0;
}

QTX_API void pellark_pcie_clear_errors(kqtx_pci_dev *dev) {
    const u32 cap = pellark_pcie_find_cap(dev);
    if (!cap) return;
    u16 status = 0;
    kqtx_pci_read_config_word(dev, (int)(cap + kDevStatus), &status);
    // The low four bits are the error flags; the mask 0x6 picks the non-fatal and fatal ones, and
    // only those are worth a message. A status of 0x9 is therefore cleared silently.
    if (!(status & 0xF)) return;
    if (status & 0x6)
        kqtx_print(QTX_INF "%02x:%02x.%02x: Clearing PCIe errors (0x%x)\n", kqtx_pci_get_bus(dev),
                   kqtx_pci_get_devicenum(dev), kqtx_pci_get_function(dev), status & 0xF);
    // The flags are cleared by writing ones to them, so writing back the value just read clears
    // exactly the errors that were seen.
    kqtx_pci_write_config_word(dev, (int)(cap + kDevStatus), status);
}

QTX_API void pellark_pcie_clear_errors_upstream(kqtx_pci_dev *dev) {
    pellark_pcie_clear_errors(dev);
    // Climbs from the device's bus towards the root and clears each bridge on the way. A bridge
    // from another vendor is still cleared, but the climb ends there, so the rest of the host's
    // hierarchy is left alone.
    for (kqtx_pci_bus *bus = kqtx_bus_from_pci_dev(dev); bus && !kqtx_pci_bus_istop(bus); bus = kqtx_pci_bus_parent(bus)) {
        kqtx_pci_dev *bridge = kqtx_pci_bus_self(bus);
        if (!bridge) break;
        pellark_pcie_clear_errors(bridge);
        const u16 vendor = kqtx_pci_get_vendor(bridge);
        if (vendor != QTX_PCI_VENDOR_ID && vendor != kSwitchVendor) break;
    }
}

// Every failure gives back what was taken before it, in reverse order. Attach cleans up its own
// work but not the regions or the enabled device, which are released here.
QTX_API int pellark_pci_probe(kqtx_pci_dev *dev, const kqtx_pci_device_id *) {
    if (kqtx_ignore_pci_device(dev)) {
        kqtx_print(QTX_INF "ignoring device %s\n", kqtx_pci_name(dev));
        return -ENODEV;
    }
    char board[kProbeNameLen];
    kqtx_snprintf(board, sizeof board, "Pellark %s", kqtx_pci_name(dev));
    int rc = kqtx_pci_enable_device(dev);
    if (rc) {
        kqtx_print(QTX_ERR "%s: failed to enable pci device\n", board);
        return rc;
    }
    kqtx_pci_set_master(dev);
    rc = kqtx_pci_request_regions(dev, "pellark");
    if (rc) {
        kqtx_print(QTX_ERR "%s: failed to get memory regions\n", board);
        kqtx_pci_disable_device(dev);
        return rc;
    }
    kqtx_pci_set_dma_mask(dev, ~(u64)0);
    rc = pellark_pci_attach(dev, pellark_next_device_number());
    if (rc) {
        kqtx_pci_release_regions(dev);
        kqtx_pci_disable_device(dev);
        return rc;
    }
    return 0;
}

// The number becomes the master's "zpn" name and is also the key for a NUMA node override; without
// an override the memory comes from the device's own node. The name is kept on the stack because
// the final failure messages are printed after the board record has been freed.
QTX_API int pellark_pci_attach(kqtx_pci_dev *dev, u32 number) {
    char name[kProbeNameLen];
    kqtx_snprintf(name, sizeof name, "Pellark %s", kqtx_pci_name(dev));
    char key[kKeyLen];
    kqtx_snprintf(key, sizeof key, "zpn%d", (int)number);
    int node = 0;
    if (kqtx_get_numa_node_override(dev, key, &node) < 0) node = kqtx_pci_get_node(dev);

    auto *b = static_cast<pellark_board *>(kqtx_malloc_node(sizeof(pellark_board), node));
    if (!b) {
        kqtx_print(QTX_ERR "%s: failed to get memory for control structure\n", name);
        return -ENOMEM;
    }
    memset(static_cast<void *>(b), 0, sizeof *b);
    kqtx_snprintf(b->name, sizeof b->name, "%s", name);
    b->pdev = dev;
    // Set this early because detach finds the board only through the driver data, and the failure
    // path below calls it.
    kqtx_pci_set_drvdata(dev, b);

    if (pellark_map_bar(b)) {
        kqtx_print(QTX_ERR "%s: failed to get memory regions\n", b->name);
        // Nothing of the board was set up, and without the BAR no register may be touched: the
        // record goes without a detach.
        kqtx_pci_set_drvdata(dev, nullptr);
        kqtx_free(b, sizeof *b);
        kqtx_print(QTX_ERR "%s: Driver probe failed on all pipelines\n", name);
        return -EINVAL;
    }
    if (!disable_msi && kqtx_pci_enable_msi(dev) == 0) {
        kqtx_print(QTX_INF "%s: MSI enabled\n", b->name);
        b->msi = 1;
    }
    if (b->msi) {
        kqtx_pellark_intx(dev, 0);
        kqtx_print(QTX_INF "%s: using MSI interrupts\n", b->name);
    } else {
        kqtx_pellark_intx(dev, 1);
        kqtx_print(QTX_INF "%s: using legacy interrupts\n", b->name);
    }
    qtx_reg_windows_setup(&b->regs, b->bar, 0, 0);
    pellark_decide_indirect(&b->regs);
    reset_handshake(b);

    // Only the master decides whether the attach succeeds. A later pipeline that fails cleans up
    // after itself and its result is not looked at, so the board goes on with the pipelines it
    // has.
    if (qtx_pipeline_probe(dev, b, 0, number, node) < 0) {
        kqtx_print(QTX_ERR "%s: Master pipeline failed\n", b->name);
        goto fail;
    }
    if ((board_read(b, PELLARK_REG_LAYOUT) & 0x7F) == PELLARK_LAYOUT_PIPELINE_COUNT) {
        // Read as signed, so a word with the top bit set is negative and starts no pipeline. A
        // count of 2 probes pipeline 1 only; 0 or 1 adds nothing to the master.
        const i32 count = (i32)board_read(b, PELLARK_REG_PIPELINE_COUNT);
        // The board record and the handler serve two pipelines: a larger count is not believed,
        // and the board runs on its master alone.
        if (count > (i32)PELLARK_PIPELINES)
            kqtx_print(QTX_ERR "%s: pipeline count %d refused: a board carries at most %u pipelines\n", b->name,
                       (int)count, PELLARK_PIPELINES);
        else
            for (i32 p = 1; p < count; p++) qtx_pipeline_probe(dev, b, (u32)p, pellark_next_device_number(), node);
    }
    return 0;

fail:
    pellark_pci_detach(dev);
    kqtx_print(QTX_ERR "%s: Driver probe failed on all pipelines\n", name);
    return -EINVAL;
}

// On failure the record is freed and its slot emptied, but an interrupt requested for pipeline 0
// stays installed: the detach that attach then runs frees it, going by irq_installed.
QTX_API int qtx_pipeline_probe(kqtx_pci_dev *dev, pellark_board *b, u32 pipeline, u32 number, int node) {
    auto *rec = static_cast<pipeline_record *>(kqtx_malloc_node(sizeof(pipeline_record), node));
    if (!rec) {
        kqtx_print(QTX_ERR "%s: failed to get memory for device control structure\n", b->name);
        return -ENOMEM;
    }
    fill_record(rec, dev, b, pipeline, 0, node);
    nexora_nand_device *d = &rec->dev;
    int rc = 0;
    if (pipeline == 0) {
        // The board, not the pipeline, is the handler's argument, so one request covers all
        // pipelines. The slot is still empty at this point, and the handler skips empty slots.
        rc = kqtx_request_irq(dev, d->irq_name, b, b->msi);
        if (rc) {
            kqtx_print(QTX_ERR "%s: IRQ request failed\n", b->name);
            free_record(d);
            return rc;
        }
        b->irq_installed = 1;
    }
    const u8 slot = kqtx_pci_get_slot(dev);
    b->pipeline_count++;
    // Filled before the first attempt because the start below is given slot 0 as the master;
    // pipeline 0 thus becomes its own master.
    b->pipelines[pipeline] = d;

    for (u32 attempt = 0; attempt < kAttempts; attempt++) {
        fill_record(rec, dev, b, pipeline, slot, node);
        // A revision word of zero means the card does not answer. This is not the stuck flush, so
        // it ends the probe without a retry.
        if (qtx_nand_reg_read(&d->regs, PELLARK_REG_REVISION_WORD) == 0) {
            kqtx_print(QTX_ERR "%s: %s\n", d->description, kMsgCommFailed);
            rc = -EINVAL;
            break;
        }
        if (attempt)
            kqtx_print(QTX_INF "%s: stuck flush request on startup detected, retry iteration %u of %u...\n", d->description,
                       attempt, kAttempts - 1);
        // A controller that falls into minimal mode, for instance after a failed channel
        // initialisation, does not fail here and goes on to be registered.
        rc = qtx_virtual_controller_start(d, number, pipeline, b->pipelines[0]);
        if (rc < 0) break;
        // Has to follow the start: the record was wiped above, so a product name can only have
        // been filled in by then.
        pellark_set_description(d);
        kqtx_print(QTX_INF "%s: Found device %s (%s) on pipeline %d\n", b->name, d->name, d->description, (int)pipeline);
        rc = qtx_adapter_register(d);
        // Only -EAGAIN is retried, on attempts 0 to 2. On attempt 3 it falls through to the next
        // test and fails the probe like any other negative result. The number is kept across
        // retries, so the device name does not change.
        if (rc == -EAGAIN && attempt + 1 < kAttempts) continue;
        if (rc < 0) break;
        if (attempt) kqtx_print(QTX_INF "%s: stuck flush request got better on retry.\n", d->name);
        kqtx_print(QTX_INF "%s: probed %s\n", d->description, d->name);
        return rc;
    }
    if (b->pipelines[pipeline] == d) {
        b->pipeline_count--;
        b->pipelines[pipeline] = nullptr;
    }
    free_record(d);
    kqtx_print(QTX_ERR "%s: Driver probe on pipeline %d failed with error %d: %s\n", b->name, (int)pipeline, rc,
               iqtx_strerror(rc));
    return rc;
}

// Returns nonzero if some pipeline handled the interrupt, and 0 if none did. The acquire loads
// pair with the release stores in detach, so a pipeline being taken down is passed over once its
// flag or slot is seen cleared.
QTX_API int pellark_intr_fast(int irq, void *board) {
    auto *b = static_cast<pellark_board *>(board);
    int handled = 0;
    for (u32 p = 0; p < PELLARK_PIPELINES; p++) {
        nexora_nand_device *d = __atomic_load_n(&b->pipelines[p], __ATOMIC_ACQUIRE);
        if (!d || !__atomic_load_n(&d->intr_enabled, __ATOMIC_ACQUIRE)) continue;
        const u32 status = qtx_nand_reg_read(&d->regs, PELLARK_REG_INTR_STATUS);
        // With two pipelines the low status bits pick the ones to serve; a lone pipeline is served
        // whatever its status says.
        if ((status & 3) || b->pipeline_count == 1) handled |= pellark_intr_fast_pipeline(irq, d);
    }
    return handled;
}

QTX_API void pellark_pci_detach(kqtx_pci_dev *dev) {
    auto *b = static_cast<pellark_board *>(kqtx_pci_get_drvdata(dev));
    if (!b) return;
    // An automatic attach still running works on the pipelines' channels: it ends first.
    qtx_auto_attach_wait();
    // The master's monitor writes the throttle of every pipeline of the board: it stops before any
    // pipeline goes.
    if (nexora_nand_device *master = b->pipelines[0])
        if (master->channel) qtx_smp_thread_stop(master->channel);
    // Pipeline 1 reaches its master's channel: it goes first, so that it is unregistered before
    // the master's record is freed.
    for (u32 p = PELLARK_PIPELINES; p-- > 0;) {
        nexora_nand_device *d = b->pipelines[p];
        // An empty slot is a pipeline that was never probed or whose probe failed.
        if (!d) continue;
        qtx_chan_stop(d->channel, d);
        __atomic_store_n(&d->intr_enabled, 0, __ATOMIC_RELEASE);
        b->pipeline_count--;
        __atomic_store_n(&b->pipelines[p], nullptr, __ATOMIC_RELEASE);
        // Neither the flag nor the empty slot stops a handler already past them.
        pellark_pipeline_intr_off(d);
        // The record is freed only after this, since unregistering still uses the device and the
        // channel embedded in it.
        qtx_adapter_unregister(d);
        free_record(d);
    }
    // A board whose BAR was never mapped has no registers to touch.
    if (b->bar) {
        const qtx_dma_pipe_regs pipe = queue_pipe(&b->regs);
        qtx_dma_pipe_ack(&pipe);
    }
    // The interrupt goes before MSI is disabled and before the BAR is unmapped: the handler reads
    // registers through that mapping, and MSI must not be switched off while a handler is still
    // installed.
    if (b->irq_installed) kqtx_free_irq(dev, b);
    if (b->msi) kqtx_pci_disable_msi(dev);
    if (b->bar) kqtx_iounmap(b->bar);
    kqtx_pci_set_drvdata(dev, nullptr);
    kqtx_free(b, sizeof *b);
}

// Mirrors the probe: detach first, while the device is still enabled and its regions are held,
// then the regions and the device.
QTX_API void pellark_pci_remove(kqtx_pci_dev *dev) {
    pellark_pci_detach(dev);
    kqtx_pci_release_regions(dev);
    kqtx_pci_disable_device(dev);
}

// Returns 2 when there is no board or no master pipeline to ask, 1 when the major version is below
// 6, and 0 otherwise. The major number sits in bits 20 to 29, so 0x00500000 is major 5 and gives
// 1, while 0x00700000 is major 7 and gives 0.
QTX_API int nexora_fw_gen_too_old(kqtx_pci_dev *dev) {
    auto *b = static_cast<pellark_board *>(kqtx_pci_get_drvdata(dev));
    if (!b || !b->pipelines[0]) return 2;
    const u32 v = qtx_nand_reg_read(&b->pipelines[0]->regs, PELLARK_REG_FW_VERSION);
    return ((v >> 20) & 0x3FF) < 6 ? 1 : 0;
}
