// A board on the PCI bus: identity and topology, device control, configuration space, interrupts,
// register access, and the physical slot number from the BIOS interrupt-routing table.
#include <string.h>

#include "devkit/pci.h"
#include "devkit/print.h"
#include "host/irq.h"

namespace {

// The driver's and the host's types name the same object, so these casts change only the type. A
// null pointer stays null, which the bridge lookups in kqtx_pci_get_slot depend on.
host_pci_dev *H(kqtx_pci_dev *dev) { return reinterpret_cast<host_pci_dev *>(dev); }
kqtx_pci_dev *K(host_pci_dev *dev) { return reinterpret_cast<kqtx_pci_dev *>(dev); }
host_pci_bus *H(kqtx_pci_bus *bus) { return reinterpret_cast<host_pci_bus *>(bus); }
kqtx_pci_bus *K(host_pci_bus *bus) { return reinterpret_cast<kqtx_pci_bus *>(bus); }

constexpr int kConfigCommand = 0x04;
// Set means legacy INTx interrupts are off, so enabling them clears this bit.
constexpr u16 kCommandIntxDisable = 0x0400;

// The BIOS interrupt-routing table lives somewhere in the 128 KiB below 1 MiB, on a 16-byte
// boundary: a 32-byte header, then 16-byte slot entries.
constexpr u64 kBiosBase = 0xE0000;
constexpr u32 kBiosLen = 0x20000;
constexpr u32 kPirStep = 16;
constexpr u32 kPirHeader = 32;
constexpr u32 kPirEntry = 16;
constexpr u32 kPirVersionAt = 4;
constexpr u32 kPirSizeAt = 6;
// Stored low byte first as 00 01, which is why the signature can include the zero byte.
constexpr u16 kPirVersion = 0x0100;
constexpr u32 kPirEntryBus = 0;
constexpr u32 kPirEntryDevfn = 1;
constexpr u32 kPirEntrySlot = 14;
// The signature and the zero low byte of the version that follows it.
constexpr char kPirSignature[5] = {'$', 'P', 'I', 'R', 0};

// A full memory fence: the instruction itself, since the thread-sanitizer build refuses
// __atomic_thread_fence.
inline void full_fence() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_mfence();
#else
    __sync_synchronize();
#endif
}

// Joins two byte reads, low byte first: 0x40 then 0x01 gives 0x0140. The caller must keep both
// bytes inside the mapping.
u16 bios_u16(const volatile u8 *bios, u32 at) {
    return static_cast<u16>(host_mmio_read8(bios + at) | (host_mmio_read8(bios + at + 1) << 8));
}

// Offset of the table's header in the area, or kBiosLen when there is none whose header fits.
u32 find_routing_table(const volatile u8 *bios) {
    // A header must fit whole, so the last offset tried is 0x1FFE0. The fields read later from the
    // header therefore need no range check of their own.
    for (u32 at = 0; at + kPirHeader <= kBiosLen; at += kPirStep) {
        u32 i = 0;
        while (i < sizeof kPirSignature && host_mmio_read8(bios + at + i) == static_cast<u8>(kPirSignature[i])) ++i;
        if (i == sizeof kPirSignature) return at;
    }
    // No real header can start at this offset, so callers test for at < kBiosLen.
    return kBiosLen;
}

// The slot number the BIOS table gives the device, 0 when it gives none.
u8 slot_from_bios(kqtx_pci_dev *dev) {
    volatile u8 *bios = static_cast<volatile u8 *>(kqtx_ioremap_nocache(kBiosBase, kBiosLen));
    // A failed mapping gives the same 0 as a missing entry, so kqtx_pci_get_slot goes on to the
    // bridge above.
    if (!bios) {
        kqtx_print(QTX_ERR "%s: could not map bios\n", kqtx_pci_name(dev));
        return 0;
    }
    u8 slot = 0;
    u32 at = find_routing_table(bios);
    if (at < kBiosLen) {
        u16 version = bios_u16(bios, at + kPirVersionAt);
        u32 size = bios_u16(bios, at + kPirSizeAt);
        // The size counts the header too. A size of 64 means two entries, at offsets 32 and 48
        // from the header, while 32 would mean none and is refused. The header is itself two
        // entries long, so a multiple of 16 leaves no partial entry.
        if (version == kPirVersion && size > kPirHeader && size % kPirEntry == 0) {
            // The size comes from the table: the walk never leaves the mapped area.
            u32 end = at + size < kBiosLen ? at + size : kBiosLen;
            u8 bus = kqtx_pci_get_bus(dev);
            u8 devfn = host_pci_devfn(H(dev));
            // An entry is read only if all 16 bytes lie before the end. The walk stops at the
            // first non-zero slot; a matching entry with slot 0 does not end it.
            for (u32 e = at + kPirHeader; e + kPirEntry <= end && !slot; e += kPirEntry) {
                u8 s = host_mmio_read8(bios + e + kPirEntrySlot);
                if (host_mmio_read8(bios + e + kPirEntryBus) == bus && host_mmio_read8(bios + e + kPirEntryDevfn) == devfn)
                    slot = s;
            }
        }
    }
    // The slot has been copied out by now, and every path that mapped the area passes through
    // here.
    kqtx_iounmap(bios);
    return slot;
}

}  // namespace

// ---- identity and topology ----

QTX_API const char *kqtx_pci_name(kqtx_pci_dev *dev) { return host_pci_name(H(dev)); }
QTX_API u16 kqtx_pci_get_vendor(kqtx_pci_dev *dev) { return host_pci_vendor(H(dev)); }
QTX_API u16 kqtx_pci_get_devnum(kqtx_pci_dev *dev) { return host_pci_device(H(dev)); }
QTX_API u16 kqtx_pci_get_subsystem_vendor(kqtx_pci_dev *dev) { return host_pci_subsystem_vendor(H(dev)); }
QTX_API u16 kqtx_pci_get_subsystem_device(kqtx_pci_dev *dev) { return host_pci_subsystem_device(H(dev)); }
QTX_API u16 kqtx_pci_get_domain(kqtx_pci_dev *dev) { return host_pci_domain(H(dev)); }
QTX_API u8 kqtx_pci_get_bus(kqtx_pci_dev *dev) { return host_pci_bus_number(host_pci_dev_bus(H(dev))); }
// The host packs device and function into one byte, device in the upper five bits: 0x1A is device
// 3, function 2.
QTX_API u8 kqtx_pci_get_devicenum(kqtx_pci_dev *dev) { return static_cast<u8>(host_pci_devfn(H(dev)) >> 3); }
QTX_API u8 kqtx_pci_get_function(kqtx_pci_dev *dev) { return static_cast<u8>(host_pci_devfn(H(dev)) & 7); }
// The board is not consulted: the answer is the kernel's usual value for no particular node.
QTX_API int kqtx_pci_get_node(kqtx_pci_dev *) { return -1; }
QTX_API bool kqtx_pci_dual_pipeline_supported(void) { return host_pci_dual_pipeline_supported() != 0; }
QTX_API void *kqtx_pci_get_drvdata(kqtx_pci_dev *dev) { return host_pci_get_drvdata(H(dev)); }
QTX_API void kqtx_pci_set_drvdata(kqtx_pci_dev *dev, void *data) { host_pci_set_drvdata(H(dev), data); }

QTX_API u64 kqtx_pci_resource_start(kqtx_pci_dev *dev, int bar) { return host_pci_resource_start(H(dev), bar); }

QTX_API u32 kqtx_pci_resource_len(kqtx_pci_dev *dev, int bar) {
    u64 start = host_pci_resource_start(H(dev), bar);
    u64 end = host_pci_resource_end(H(dev), bar);
    // An unset region reads as 0 to 0, which the formula below would count as one byte.
    if (start == 0 && end == 0) return 0;
    // The end address is inclusive: 0xF0000000 to 0xF0003FFF is 0x4000 bytes.
    return static_cast<u32>(end - start + 1);
}

QTX_API kqtx_pci_bus *kqtx_bus_from_pci_dev(kqtx_pci_dev *dev) { return K(host_pci_dev_bus(H(dev))); }
QTX_API kqtx_pci_bus *kqtx_pci_bus_parent(kqtx_pci_bus *bus) { return K(host_pci_bus_parent(H(bus))); }
QTX_API kqtx_pci_dev *kqtx_pci_bus_self(kqtx_pci_bus *bus) { return K(host_pci_bus_self(H(bus))); }
// A bus with no bridge device above it is a top bus; kqtx_pci_get_slot ends its climb on the same
// condition.
QTX_API bool kqtx_pci_bus_istop(kqtx_pci_bus *bus) { return host_pci_bus_self(H(bus)) == nullptr; }
QTX_API u8 kqtx_pci_bus_number(kqtx_pci_bus *bus) { return host_pci_bus_number(H(bus)); }

QTX_API kqtx_pci_dev *kqtx_pci_get_device(u32 vendor, u32 device, kqtx_pci_dev *from) {
    return K(host_pci_get_device(vendor, device, H(from)));
}

QTX_API void kqtx_pci_dev_put(kqtx_pci_dev *dev) { host_pci_dev_put(H(dev)); }

// ---- device control ----

QTX_API int kqtx_pci_enable_device(kqtx_pci_dev *dev) { return host_pci_enable_device(H(dev)); }
QTX_API void kqtx_pci_disable_device(kqtx_pci_dev *dev) { host_pci_disable_device(H(dev)); }
QTX_API void kqtx_pci_set_master(kqtx_pci_dev *dev) { host_pci_set_master(H(dev)); }
QTX_API int kqtx_pci_set_dma_mask(kqtx_pci_dev *dev, u64 mask) { return host_pci_set_dma_mask(H(dev), mask); }
QTX_API int kqtx_pci_request_regions(kqtx_pci_dev *dev, const char *name) { return host_pci_request_regions(H(dev), name); }
QTX_API void kqtx_pci_release_regions(kqtx_pci_dev *dev) { host_pci_release_regions(H(dev)); }
QTX_API int kqtx_pci_enable_msi(kqtx_pci_dev *dev) { return host_pci_enable_msi(H(dev)); }
QTX_API void kqtx_pci_disable_msi(kqtx_pci_dev *dev) { host_pci_disable_msi(H(dev)); }

// ---- configuration space ----

QTX_API int kqtx_pci_read_config_byte(kqtx_pci_dev *dev, int where, u8 *val) {
    return host_pci_read_config_byte(H(dev), where, val);
}
QTX_API int kqtx_pci_read_config_word(kqtx_pci_dev *dev, int where, u16 *val) {
    return host_pci_read_config_word(H(dev), where, val);
}
QTX_API int kqtx_pci_read_config_dword(kqtx_pci_dev *dev, int where, u32 *val) {
    return host_pci_read_config_dword(H(dev), where, val);
}
QTX_API int kqtx_pci_write_config_byte(kqtx_pci_dev *dev, int where, u8 val) {
    return host_pci_write_config_byte(H(dev), where, val);
}
QTX_API int kqtx_pci_write_config_word(kqtx_pci_dev *dev, int where, u16 val) {
    return host_pci_write_config_word(H(dev), where, val);
}
QTX_API int kqtx_pci_write_config_dword(kqtx_pci_dev *dev, int where, u32 val) {
    return host_pci_write_config_dword(H(dev), where, val);
}

// ---- interrupts ----

QTX_API void kqtx_free_irq(kqtx_pci_dev *dev, void *data) { host_free_irq(host_pci_irq(H(dev)), data); }

QTX_API void kqtx_synchronize_irq(kqtx_pci_dev *dev) { host_synchronize_irq(host_pci_irq(H(dev))); }

// The number is read from the device at each call, the same way kqtx_request_irq and kqtx_free_irq
// find it. The result is 0 on every call.
QTX_API int kqtx_get_irq_number(kqtx_pci_dev *dev, u32 *irq) {
    *irq = static_cast<u32>(host_pci_irq(H(dev)));
    return 0;
}

// Changes the one disable bit and keeps the rest of the command word: enabling turns 0x0406 into
// 0x0006, disabling turns it back.
QTX_API void kqtx_pellark_intx(kqtx_pci_dev *dev, int enable) {
    u16 command = 0;
    // After a failed read the other command bits are unknown, and writing back a guess could
    // switch off memory access or bus mastering.
    if (kqtx_pci_read_config_word(dev, kConfigCommand, &command) != 0) return;
    u16 wanted = enable ? static_cast<u16>(command & ~kCommandIntxDisable) : static_cast<u16>(command | kCommandIntxDisable);
    // A word that already has the wanted state is not written again.
    if (wanted != command) kqtx_pci_write_config_word(dev, kConfigCommand, wanted);
}

// ---- registers ----

QTX_API void *kqtx_ioremap_nocache(u64 phys, u64 len) { return host_ioremap_nocache(phys, len); }
QTX_API void kqtx_iounmap(volatile void *addr) { host_iounmap(addr); }
QTX_API u32 kqtx_csr_read_direct(const volatile void *addr) { return host_mmio_read32(addr); }
QTX_API u64 kqtx_csr_read_direct_64(const volatile void *addr) { return host_mmio_read64(addr); }

// The fence keeps this CPU's later memory accesses from passing the register write. It does not
// wait for the board to receive it, since writes on PCI may be posted.
QTX_API void kqtx_csr_write(u32 value, volatile void *addr) {
    host_mmio_write32(value, addr);
    full_fence();
}

QTX_API void kqtx_csr_write_64(u64 value, volatile void *addr) {
    host_mmio_write64(value, addr);
    full_fence();
}

// Without the fence, a caller that needs this write ordered before later accesses must arrange
// that itself.
QTX_API void kqtx_csr_write_nobarrier(u32 value, volatile void *addr) { host_mmio_write32(value, addr); }

// ---- slot and NUMA ----

QTX_API u8 kqtx_pci_get_slot(kqtx_pci_dev *dev) {
    u8 slot = slot_from_bios(dev);
    if (slot) return slot;
    kqtx_pci_bus *bus = kqtx_bus_from_pci_dev(dev);
    kqtx_pci_dev *bridge = kqtx_pci_bus_self(bus);
    // On a top bus there is no bridge left to look up.
    if (!bridge) return 0;
    slot = slot_from_bios(bridge);
    if (slot) return slot;
    kqtx_pci_bus *parent = kqtx_pci_bus_parent(bus);
    // The parent may be missing, and a parent that is itself a top bus has no bridge; both cases
    // end with 0.
    kqtx_pci_dev *upper = parent ? kqtx_pci_bus_self(parent) : nullptr;
    return upper ? slot_from_bios(upper) : 0;
}

const char *kqtx_numa_node_override[KQTX_NUMA_OVERRIDE_MAX];
// May be larger than the array, so the reader limits it before walking the entries.
u32 kqtx_numa_node_override_count;

// Looks for an entry of the form name, colon, decimal node: for bus name 0000:03:00.0, the entry
// 0000:03:00.0:1 sets node to 1. On failure node is left untouched.
QTX_API int kqtx_get_numa_node_override(kqtx_pci_dev *, const char *bus_name, int *node) {
    size_t len = strlen(bus_name);
    u32 count = kqtx_numa_node_override_count < KQTX_NUMA_OVERRIDE_MAX ? kqtx_numa_node_override_count
                                                                       : KQTX_NUMA_OVERRIDE_MAX;
    for (u32 i = 0; i < count; ++i) {
        const char *entry = kqtx_numa_node_override[i];
        // Equal prefixes prove that the entry has at least len characters, so entry[len] is inside
        // the string. The colon test turns away longer names that merely begin with this one.
        if (!entry || strncmp(entry, bus_name, len) != 0 || entry[len] != ':') continue;
        const char *p = entry + len + 1;
        u32 value = 0;
        u32 digits = 0;
        bool too_big = false;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            u32 d = static_cast<u32>(*p - '0');
            // Tests before multiplying, so the value cannot wrap: 2147483647 is accepted,
            // 2147483648 is not. The loop still consumes the remaining digits, so the end-of-text
            // test below sees what follows the number.
            if (value > (0x7FFFFFFFu - d) / 10) too_big = true;
            else value = value * 10 + d;
        }
        // The first entry for this bus decides. If it has no digits, trailing text or too large a
        // number, the search ends without trying later entries.
        if (digits == 0 || *p != 0 || too_big) {
            kqtx_print(QTX_ERR "%s: malformed numa_node_override parameter ignored.\n", bus_name);
            return -ENOENT;
        }
        *node = static_cast<int>(value);
        return 0;
    }
    return -ENOENT;
}
