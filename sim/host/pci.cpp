// The PCI bus: functions on buses, drivers bound to them on the PCI thread, configuration space,
// BAR assignment and the register windows through which a driver reaches a function.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "host/log.h"
#include "host/sched.h"
#include "internal.h"
#include "pci_internal.h"

namespace hostctl {

// Lets the bus tell a function where it sits.
struct pci_function_slot {
    static void set(pci_function &f, host_pci_dev *dev) { f.dev_.store(dev); }
};

}  // namespace hostctl

namespace {

constexpr uint32_t kConfigSize = 4096;
constexpr uint16_t kCommandIo = 0x1;
constexpr uint16_t kCommandMemory = 0x2;
constexpr uint16_t kCommandMaster = 0x4;
constexpr uint16_t kCommandIntxDisable = 0x400;

// Bus addresses handed to BARs.
constexpr uint64_t kMemWindowBase = 0xC0000000ull;
constexpr uint64_t kMemWindowEnd = 0xF0000000ull;
constexpr uint64_t kIoWindowBase = 0x1000;
constexpr uint64_t kIoWindowEnd = 0x10000;

struct registered_driver {
    host_pci_driver *drv;
    host_module_id module;
};

// Everything the bus knows, guarded by m. Driver callbacks run without m, because the calls they
// make back into the bus take it. Records are not erased when a device is removed; only present
// goes false. That keeps old host_pci_dev pointers valid and lets host_pci_get_device continue
// from a device that has since gone.
struct bus_state {
    std::mutex m;
    host_pci_bus root;
    std::list<std::unique_ptr<host_pci_dev>> records;  // every record ever made, in order; kept for references
    std::list<std::unique_ptr<host_pci_bus>> buses;
    bool bus_used[256] = {};
    std::map<uint64_t, uint64_t> mem_used;  // start -> size
    std::map<uint64_t, uint64_t> io_used;
    std::vector<registered_driver> drivers;
};

bus_state &bus() {
    static bus_state *b = [] {
        auto *nb = new bus_state;
        // Bus 0 is the root bus, so bridges get numbers from 1 up.
        nb->bus_used[0] = true;
        return nb;
    }();
    return *b;
}

// ---- the PCI thread: binding, unbinding and error events, one at a time ----

struct pci_thread_state {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    host_thread *thread = nullptr;
};

int pci_thread_main(void *arg);

pci_thread_state &pt() {
    static pci_thread_state *s = new pci_thread_state;
    static std::once_flag started;
    // The new thread calls pt() itself and waits in call_once until this lambda is done. So
    // s->thread is set before the thread takes its first job, and run_on_pci_thread can recognise
    // calls made from it.
    std::call_once(started, [] {
        host_thread *t = hostimpl::start_service_thread("pci", pci_thread_main, nullptr);
        std::lock_guard<std::mutex> g(s->m);
        s->thread = t;
    });
    return *s;
}

int pci_thread_main(void *) {
    pci_thread_state &s = pt();
    std::unique_lock<std::mutex> g(s.m);
    for (;;) {
        s.cv.wait(g, [&] { return !s.jobs.empty(); });
        std::function<void()> job = std::move(s.jobs.front());
        s.jobs.pop_front();
        // The job runs unlocked so that other threads can queue more work meanwhile. Jobs still
        // run one at a time and in the order they were queued, since this is the only loop that
        // takes them.
        g.unlock();
        job();
        g.lock();
    }
    return 0;
}

// Runs fn on the PCI thread and waits for it.
void run_on_pci_thread(const std::function<void()> &fn) {
    pci_thread_state &s = pt();
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.thread == host_current()) {
            // Already there (a driver callback asking the bus for more): run in place.
            fn();
            return;
        }
    }
    std::mutex dm;
    std::condition_variable dcv;
    bool done = false;
    {
        std::lock_guard<std::mutex> g(s.m);
        // The job captures fn and the locals of the waiting caller by reference. They stay valid
        // because the caller does not leave before done is set.
        s.jobs.push_back([&] {
            fn();
            std::lock_guard<std::mutex> dg(dm);
            done = true;
            // Notified with dm held: the waiter cannot return, and so destroy dcv, until dm is
            // released after the notify.
            dcv.notify_all();
        });
    }
    s.cv.notify_all();
    std::unique_lock<std::mutex> dg(dm);
    dcv.wait(dg, [&] { return done; });
}

// Calls into a driver and catches a callback that comes back holding a spin lock.
void call_driver(const char *what, const host_pci_dev *dev, const std::function<void()> &fn) {
    int preempt = host_preempt_count();
    int irqs_off = host_irqs_disabled();
    fn();
    if (host_preempt_count() != preempt || host_irqs_disabled() != irqs_off) {
        hostimpl::violation("PCI %s of %s returned holding a spin lock or with interrupts disabled", what,
                            dev->name);
        // The PCI thread serves every later callback: give it back the context it had.
        host_thread *t = host_current();
        t->preempt = preempt;
        t->irqs_off = irqs_off != 0;
    }
}

// HOST_PCI_ANY_ID matches any id. The class is compared only in the bits set in class_mask: with
// mask 0xFF0000, class 0x030000 also matches a device of class 0x030200, and a mask of 0 accepts
// every class.
bool id_matches(const host_pci_device_id &id, const host_pci_dev *dev) {
    auto eq = [](uint32_t want, uint32_t have) { return want == HOST_PCI_ANY_ID || want == have; };
    return eq(id.vendor, dev->vendor) && eq(id.device, dev->device) && eq(id.subvendor, dev->subvendor) &&
           eq(id.subdevice, dev->subdevice) && ((id.class_code ^ dev->class_code) & id.class_mask) == 0;
}

// The table ends at the first entry whose vendor, subvendor and class_mask are all zero, so an
// entry with only a device id set would also end it. The first match wins, so specific entries
// belong before general ones.
const host_pci_device_id *match_table(const host_pci_driver *drv, const host_pci_dev *dev) {
    for (const host_pci_device_id *id = drv->id_table; id->vendor || id->subvendor || id->class_mask; ++id)
        if (id_matches(*id, dev)) return id;
    return nullptr;
}

// PCI thread: offers the device to one driver; true when it is bound.
bool try_probe(host_pci_dev *dev, host_pci_driver *drv) {
    {
        std::lock_guard<std::mutex> g(bus().m);
        // A device that has gone or is already bound is passed over, so a list of devices or
        // drivers collected earlier may be out of date by the time it gets here.
        if (!dev->present || dev->driver) return false;
    }
    const host_pci_device_id *id = match_table(drv, dev);
    if (!id) return false;
    int rc = 0;
    // dev->driver is set only after probe returns 0, so pci_bound still says false while probe
    // runs. Any other result, positive ones included, counts as a failure.
    call_driver("probe", dev, [&] { rc = drv->probe(dev, id); });
    std::lock_guard<std::mutex> g(bus().m);
    if (rc == 0) {
        dev->driver = drv;
        return true;
    }
    // A failed probe may have left its data behind; clearing it keeps the next driver from finding
    // it. -ENODEV and -ENXIO mean the driver declined the device, so they are not logged.
    dev->drvdata = nullptr;
    if (rc != -ENODEV && rc != -ENXIO) {
        char line[160];
        snprintf(line, sizeof line, "<4>%s %s: probe failed with error %d\n", drv->name, dev->name, rc);
        host_log_write(line);
    }
    return false;
}

// PCI thread: offers the device to every registered driver in turn.
void probe_device(host_pci_dev *dev) {
    std::vector<host_pci_driver *> drivers;
    {
        std::lock_guard<std::mutex> g(bus().m);
        // Copied so that the probes can run without the lock. Drivers are tried in the order they
        // registered, and the first to bind ends the search.
        for (auto &d : bus().drivers) drivers.push_back(d.drv);
    }
    for (host_pci_driver *drv : drivers)
        if (try_probe(dev, drv)) return;
}

// PCI thread: the bound driver lets go of the device.
void unbind(host_pci_dev *dev) {
    host_pci_driver *drv;
    {
        std::lock_guard<std::mutex> g(bus().m);
        drv = dev->driver;
    }
    if (!drv) return;
    // The driver and its data are cleared only after this, so the remove callback can still fetch
    // its drvdata. A driver without a remove callback is simply detached.
    if (drv->remove) call_driver("remove", dev, [&] { drv->remove(dev); });
    std::lock_guard<std::mutex> g(bus().m);
    dev->driver = nullptr;
    dev->drvdata = nullptr;
}

// Works only when a is a power of two: align_up(0x1020, 0x100) is 0x1100.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// First fit of an aligned range in [base, end); 0 when there is no room.
uint64_t alloc_range(std::map<uint64_t, uint64_t> &used, uint64_t size, uint64_t base, uint64_t end) {
    // Ranges are aligned to their own size, as BARs require, so size must be a power of two. The
    // map is sorted by start, so one pass sees the gaps in ascending order. With 0x20 bytes used
    // at 0x1000, a request for 0x100 from base 0x1000 moves up to 0x1100. 0 can stand for no room
    // because both windows start above it.
    uint64_t cand = align_up(base, size);
    for (auto &r : used) {
        if (cand + size <= r.first) break;
        if (r.first + r.second > cand) cand = align_up(r.first + r.second, size);
    }
    if (cand + size > end) return 0;
    used[cand] = size;
    return cand;
}

uint32_t fn_config(hostctl::pci_function &fn, uint32_t off, int width) { return fn.config_read(off, width); }

// PCI thread: takes the device (and what is behind it) off the bus.
void remove_tree(host_pci_dev *dev) {
    // A copy, since each recursive call erases its device from the secondary bus's own list.
    // Children go before their bridge, the last added first.
    std::vector<host_pci_dev *> children;
    {
        std::lock_guard<std::mutex> g(bus().m);
        // Makes a second removal of the same device do nothing.
        if (!dev->present) return;
        if (dev->secondary) children = dev->secondary->devices;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) remove_tree(*it);
    // The driver is released while present is still true, so its remove callback can still reach
    // configuration space and registers, which both refuse a device that is no longer present.
    unbind(dev);
    hostimpl::irq_device_removed(dev);
    std::shared_ptr<hostctl::pci_function> fn;
    {
        std::lock_guard<std::mutex> g(bus().m);
        bus_state &b = bus();
        // From here on configuration access gives -ENODEV and register reads give all ones. The
        // device's place on the bus, its BAR ranges and its secondary bus number become free for
        // later devices under the same lock.
        dev->present = false;
        auto &sib = dev->bus->devices;
        for (auto it = sib.begin(); it != sib.end(); ++it)
            if (*it == dev) {
                sib.erase(it);
                break;
            }
        for (auto &bar : dev->bars)
            if (bar.size) (bar.flags & HOST_PCI_RESOURCE_IO ? b.io_used : b.mem_used).erase(bar.start);
        if (dev->secondary) b.bus_used[dev->secondary->number] = false;
        fn = std::move(dev->fn);
    }
    // Done after the lock is dropped, on the reference moved out of the record. Register windows
    // still mapped hold references of their own, so the function object can outlive its removal.
    if (fn) hostctl::pci_function_slot::set(*fn, nullptr);
}

// ---- register windows ----

struct window {
    size_t len = 0;
    size_t reserved = 0;
    bool bios = false;
    uint64_t offset = 0;  // of the window's start in the BAR or the BIOS area
    int bar = -1;
    host_pci_dev *dev = nullptr;
    std::shared_ptr<hostctl::pci_function> fn;
};

// Accesses take m shared and so can run side by side; mapping, unmapping and changes to the BIOS
// bytes take it exclusively.
struct window_state {
    std::shared_mutex m;
    std::map<uintptr_t, window> windows;  // by address
    std::vector<uint8_t> bios = std::vector<uint8_t>(HOST_BIOS_SIZE, 0);
    bool refuse_bios = false;
};

window_state &ws() {
    static window_state *w = new window_state;
    return *w;
}

// The window holding [a, a + width); nullptr when there is none. Caller holds ws().m.
const window *find_window(uintptr_t a, int width, uintptr_t *base) {
    auto &wm = ws().windows;
    auto it = wm.upper_bound(a);
    if (it == wm.begin()) return nullptr;
    --it;
    // The whole access must fit in the requested length, not just in the reserved pages: in a
    // window of 0x10 bytes, a 4-byte read at offset 0xE would end at 0x12 and finds no window.
    if (a + width > it->first + it->second.len) return nullptr;
    *base = it->first;
    return &it->second;
}

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t width_mask(int width) { return width == 8 ? ~0ull : ((1ull << (8 * width)) - 1); }

// Register pointers lead to inaccessible memory, so each access is looked up by address and passed
// to the function as a BAR number and offset. Accesses outside a window or not aligned are
// reported as violations and read as all ones.
uint64_t mmio_read(const volatile void *addr, int width) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    std::shared_ptr<hostctl::pci_function> fn;
    int bar = 0;
    uint64_t off = 0;
    host_pci_dev *dev = nullptr;
    {
        std::shared_lock<std::shared_mutex> g(ws().m);
        uintptr_t base = 0;
        const window *w = find_window(a, width, &base);
        if (!w) {
            g.unlock();
            hostimpl::violation("read%d of %p: no register window is mapped there", width * 8, addr);
            return width_mask(width);
        }
        // Alignment is judged on the offset in the BAR or BIOS area, not on the pointer: a window
        // mapped from BAR offset 2 allows a 4-byte read at its own offset 2, not at its start.
        off = w->offset + (a - base);
        if (off % width) {
            g.unlock();
            hostimpl::violation("read%d of %p: not aligned to its width", width * 8, addr);
            return width_mask(width);
        }
        if (w->bios) {
            uint64_t v = 0;
            // Assembled little-endian, highest byte first: the bytes 0x55, 0xAA read as a 16-bit
            // value give 0xAA55. The offset stays inside the array because a BIOS window is mapped
            // only if it lies wholly in the area.
            for (int i = width - 1; i >= 0; --i) v = (v << 8) | ws().bios[off + i];
            return v;
        }
        // Copied out so that the call into the function runs without the lock. The shared pointer
        // keeps the object alive even if the window is unmapped meanwhile.
        fn = w->fn;
        bar = w->bar;
        dev = w->dev;
    }
    // A removed device reads as all ones, as on real PCI, though the window is still mapped.
    if (!dev->present) return width_mask(width);
    return fn->bar_read(bar, off, width) & width_mask(width);
}

// Follows the same lookup as mmio_read. Writes to a removed device or to the BIOS area vanish
// silently; those outside a window or not aligned are reported and dropped.
void mmio_write(volatile void *addr, int width, uint64_t val) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    std::shared_ptr<hostctl::pci_function> fn;
    int bar = 0;
    uint64_t off = 0;
    host_pci_dev *dev = nullptr;
    {
        std::shared_lock<std::shared_mutex> g(ws().m);
        uintptr_t base = 0;
        const window *w = find_window(a, width, &base);
        if (!w) {
            g.unlock();
            hostimpl::violation("write%d of %p: no register window is mapped there", width * 8, addr);
            return;
        }
        off = w->offset + (a - base);
        if (off % width) {
            g.unlock();
            hostimpl::violation("write%d of %p: not aligned to its width", width * 8, addr);
            return;
        }
        if (w->bios) return;  // read-only memory
        fn = w->fn;
        bar = w->bar;
        dev = w->dev;
    }
    if (!dev->present) return;
    fn->bar_write(bar, off, width, val & width_mask(width));
}

// *val is set to all ones before any check, so callers have a defined value on every error path.
// Accesses must be aligned to their width and end within the 4096 bytes.
int config_read(host_pci_dev *dev, int where, int width, uint32_t *val) {
    *val = static_cast<uint32_t>(width_mask(width));
    if (!dev || where < 0 || where + width > static_cast<int>(kConfigSize) || where % width) return -EINVAL;
    std::shared_ptr<hostctl::pci_function> fn = hostimpl::pci_function_of(dev);
    if (!fn) return -ENODEV;
    *val = fn->config_read(static_cast<uint32_t>(where), width) & static_cast<uint32_t>(width_mask(width));
    return 0;
}

// Bytes 4 and 5 hold the command register. Any write touching them, such as a byte at 5 or a dword
// at 4, passes the disable bit on to the interrupt code; a word at 6 does not. The bit is read
// back from the function because it may not have kept what was written.
int config_write(host_pci_dev *dev, int where, int width, uint32_t val) {
    if (!dev || where < 0 || where + width > static_cast<int>(kConfigSize) || where % width) return -EINVAL;
    std::shared_ptr<hostctl::pci_function> fn = hostimpl::pci_function_of(dev);
    if (!fn) return -ENODEV;
    fn->config_write(static_cast<uint32_t>(where), width, val & static_cast<uint32_t>(width_mask(width)));
    // The interrupt-disable bit gates the legacy line: the host follows what the function now holds.
    if (where < 6 && where + width > 4)
        hostimpl::irq_set_intx_disabled(dev, (fn->config_read(4, 2) & kCommandIntxDisable) != 0);
    return 0;
}

// Reads the command register, changes the given bits and writes it back only if something changed.
// A bit in both set and clear ends up clear. It must be called without bus().m, which the
// configuration accesses take themselves. For a removed device the read fails and nothing happens.
void update_command(host_pci_dev *dev, uint16_t set, uint16_t clear) {
    uint32_t cmd = 0;
    if (config_read(dev, 4, 2, &cmd) != 0) return;
    uint32_t now = (cmd | set) & ~static_cast<uint32_t>(clear);
    if (now != cmd) config_write(dev, 4, 2, now);
}

}  // namespace

namespace hostimpl {

// Returns a reference of its own, so the function object stays alive while the caller uses it
// without the lock. Null once the device has been removed, so callers must check.
std::shared_ptr<hostctl::pci_function> pci_function_of(const host_pci_dev *dev) {
    std::lock_guard<std::mutex> g(bus().m);
    return dev->present ? dev->fn : nullptr;
}

}  // namespace hostimpl

// ---- drivers ----

HOST_API int host_pci_register_driver(host_module_id module, host_pci_driver *drv) {
    // The driver structure is kept by pointer, not copied, so it must stay valid until it has been
    // unregistered.
    if (!drv || !drv->name || !drv->id_table || !drv->probe) return -EINVAL;
    host_might_sleep("pci_register_driver");
    int rc = 0;
    // The call waits for this, so matching devices have been probed by the time it returns. The
    // result is 0 even when no device was bound; -EBUSY means the same structure is already
    // registered.
    run_on_pci_thread([&] {
        std::vector<host_pci_dev *> devices;
        {
            std::lock_guard<std::mutex> g(bus().m);
            for (auto &d : bus().drivers)
                if (d.drv == drv) {
                    rc = -EBUSY;
                    return;
                }
            bus().drivers.push_back({drv, module});
            for (auto &r : bus().records)
                if (r->present && !r->driver) devices.push_back(r.get());
        }
        for (host_pci_dev *dev : devices) try_probe(dev, drv);
    });
    return rc;
}

HOST_API void host_pci_unregister_driver(host_pci_driver *drv) {
    if (!drv) return;
    host_might_sleep("pci_unregister_driver");
    run_on_pci_thread([&] {
        std::vector<host_pci_dev *> bound;
        {
            std::lock_guard<std::mutex> g(bus().m);
            auto &ds = bus().drivers;
            for (auto it = ds.begin(); it != ds.end(); ++it)
                if (it->drv == drv) {
                    // Taken off the list before any unbinding, so a device added later is no
                    // longer offered to it.
                    ds.erase(it);
                    break;
                }
            for (auto &r : bus().records)
                if (r->present && r->driver == drv) bound.push_back(r.get());
        }
        // Devices are released in the reverse of the order in which they were added. Since the
        // caller waits, no device is bound to the driver on return unless a callback bound one
        // meanwhile.
        for (auto it = bound.rbegin(); it != bound.rend(); ++it) unbind(*it);
    });
}

// ---- identity and topology ----

HOST_API const char *host_pci_name(const host_pci_dev *dev) { return dev->name; }
// These getters need no lock: pci_add_device fills the fields in before it publishes the device,
// and nothing on the bus changes them later.
HOST_API uint16_t host_pci_vendor(const host_pci_dev *dev) { return dev->vendor; }
HOST_API uint16_t host_pci_device(const host_pci_dev *dev) { return dev->device; }
HOST_API uint16_t host_pci_subsystem_vendor(const host_pci_dev *dev) { return dev->subvendor; }
HOST_API uint16_t host_pci_subsystem_device(const host_pci_dev *dev) { return dev->subdevice; }
HOST_API uint32_t host_pci_class(const host_pci_dev *dev) { return dev->class_code; }
HOST_API uint16_t host_pci_domain(const host_pci_dev *dev) { return dev->bus->domain; }
HOST_API uint8_t host_pci_devfn(const host_pci_dev *dev) { return dev->devfn; }
HOST_API host_pci_bus *host_pci_dev_bus(const host_pci_dev *dev) { return dev->bus; }

HOST_API uint8_t host_pci_bus_number(const host_pci_bus *b) { return b->number; }
HOST_API host_pci_bus *host_pci_bus_parent(const host_pci_bus *b) { return b->parent; }
HOST_API host_pci_dev *host_pci_bus_self(const host_pci_bus *b) { return b->self; }

HOST_API void *host_pci_get_drvdata(const host_pci_dev *dev) {
    std::lock_guard<std::mutex> g(bus().m);
    return dev->drvdata;
}

HOST_API void host_pci_set_drvdata(host_pci_dev *dev, void *data) {
    std::lock_guard<std::mutex> g(bus().m);
    dev->drvdata = data;
}

// Steps through the present devices in the order they were added. Passing the previous result as
// from continues after it and gives up the reference held on it, while the result carries a new
// one. A loop that runs until null therefore leaves nothing held; one that stops early must put
// the last device itself.
HOST_API host_pci_dev *host_pci_get_device(uint32_t vendor, uint32_t device, host_pci_dev *from) {
    host_pci_dev *found = nullptr;
    {
        std::lock_guard<std::mutex> g(bus().m);
        auto &rs = bus().records;
        auto it = rs.begin();
        if (from) {
            while (it != rs.end() && it->get() != from) ++it;
            if (it != rs.end()) ++it;
        }
        for (; it != rs.end(); ++it) {
            host_pci_dev *d = it->get();
            if (d->present && (vendor == HOST_PCI_ANY_ID || vendor == d->vendor) &&
                (device == HOST_PCI_ANY_ID || device == d->device)) {
                found = d;
                found->refs++;
                break;
            }
        }
    }
    // After the block, because host_pci_dev_put takes bus().m again and the mutex is not
    // recursive.
    if (from) host_pci_dev_put(from);
    return found;
}

HOST_API host_pci_dev *host_pci_dev_get(host_pci_dev *dev) {
    if (!dev) return nullptr;
    std::lock_guard<std::mutex> g(bus().m);
    dev->refs++;
    return dev;
}

HOST_API void host_pci_dev_put(host_pci_dev *dev) {
    if (!dev) return;
    std::unique_lock<std::mutex> g(bus().m);
    if (dev->refs <= 0) {
        g.unlock();
        hostimpl::violation("pci_dev_put of %s: no reference is held", dev->name);
        return;
    }
    // The count serves only to catch unbalanced puts; reaching 0 frees nothing, as the record
    // stays in the bus's list.
    dev->refs--;
}

// ---- configuration space ----

HOST_API int host_pci_read_config_byte(host_pci_dev *dev, int where, uint8_t *val) {
    uint32_t v;
    int rc = config_read(dev, where, 1, &v);
    *val = static_cast<uint8_t>(v);
    return rc;
}

HOST_API int host_pci_read_config_word(host_pci_dev *dev, int where, uint16_t *val) {
    uint32_t v;
    int rc = config_read(dev, where, 2, &v);
    *val = static_cast<uint16_t>(v);
    return rc;
}

HOST_API int host_pci_read_config_dword(host_pci_dev *dev, int where, uint32_t *val) {
    return config_read(dev, where, 4, val);
}

HOST_API int host_pci_write_config_byte(host_pci_dev *dev, int where, uint8_t val) {
    return config_write(dev, where, 1, val);
}

HOST_API int host_pci_write_config_word(host_pci_dev *dev, int where, uint16_t val) {
    return config_write(dev, where, 2, val);
}

HOST_API int host_pci_write_config_dword(host_pci_dev *dev, int where, uint32_t val) {
    return config_write(dev, where, 4, val);
}

// ---- device control ----

HOST_API int host_pci_enable_device(host_pci_dev *dev) {
    uint16_t decode = 0;
    {
        std::lock_guard<std::mutex> g(bus().m);
        if (!dev->present) return -ENODEV;
        // Enables are counted, and only the first one touches the command register. Each needs its
        // own host_pci_disable_device.
        if (dev->enable_count++ > 0) return 0;
        for (auto &bar : dev->bars)
            if (bar.size) decode |= (bar.flags & HOST_PCI_RESOURCE_IO) ? kCommandIo : kCommandMemory;
    }
    // Outside the block, because the configuration access locks bus().m itself. Decoding is turned
    // on only for the kinds of BAR that were given an address.
    update_command(dev, decode, 0);
    return 0;
}

HOST_API void host_pci_disable_device(host_pci_dev *dev) {
    {
        std::unique_lock<std::mutex> g(bus().m);
        if (dev->enable_count <= 0) {
            g.unlock();
            hostimpl::violation("pci_disable_device of %s: the device is not enabled", dev->name);
            return;
        }
        if (--dev->enable_count > 0) return;
        dev->master = false;
    }
    // The last disable stops bus mastering only; memory and I/O decoding stay on, so mapped
    // registers still answer.
    update_command(dev, 0, kCommandMaster);
}

HOST_API void host_pci_set_master(host_pci_dev *dev) {
    {
        std::lock_guard<std::mutex> g(bus().m);
        dev->master = true;
    }
    update_command(dev, kCommandMaster, 0);
}

HOST_API int host_pci_request_regions(host_pci_dev *dev, const char *) {
    std::lock_guard<std::mutex> g(bus().m);
    if (!dev->present) return -ENODEV;
    if (dev->regions_claimed) return -EBUSY;
    // One claim covers all BARs of the device at once; a second claim gets -EBUSY until the
    // release.
    dev->regions_claimed = true;
    return 0;
}

HOST_API void host_pci_release_regions(host_pci_dev *dev) {
    std::lock_guard<std::mutex> g(bus().m);
    dev->regions_claimed = false;
}

HOST_API int host_pci_set_dma_mask(host_pci_dev *dev, uint64_t mask) {
    // Masks below 32 bits are refused: 0xFFFFFFFF is accepted, 0xFFFFFF is not.
    if (mask < 0xFFFFFFFFull) return -EIO;
    std::lock_guard<std::mutex> g(bus().m);
    dev->dma_mask = mask;
    return 0;
}

HOST_API uint64_t host_pci_dma_mask(const host_pci_dev *dev) {
    std::lock_guard<std::mutex> g(bus().m);
    return dev->dma_mask;
}

// ---- BARs ----

HOST_API uint64_t host_pci_resource_start(const host_pci_dev *dev, int bar) {
    return bar >= 0 && bar < HOST_PCI_NUM_BARS ? dev->bars[bar].start : 0;
}

HOST_API uint64_t host_pci_resource_end(const host_pci_dev *dev, int bar) {
    // The end is the last byte, not one past it: a BAR of 0x1000 bytes at 0xC0000000 ends at
    // 0xC0000FFF. A BAR that is absent or got no address has size 0 and reports 0.
    if (bar < 0 || bar >= HOST_PCI_NUM_BARS || !dev->bars[bar].size) return 0;
    return dev->bars[bar].start + dev->bars[bar].size - 1;
}

HOST_API unsigned long host_pci_resource_flags(const host_pci_dev *dev, int bar) {
    return bar >= 0 && bar < HOST_PCI_NUM_BARS ? dev->bars[bar].flags : 0;
}

// ---- register windows ----

HOST_API void *host_ioremap_nocache(uint64_t phys, uint64_t len) {
    // The second test rejects a range that wraps around the end of the 64-bit address space.
    if (len == 0 || phys + len < phys) return nullptr;
    window w;
    w.len = len;
    if (phys >= HOST_BIOS_BASE && phys + len <= HOST_BIOS_BASE + HOST_BIOS_SIZE) {
        std::shared_lock<std::shared_mutex> g(ws().m);
        if (ws().refuse_bios) return nullptr;
        w.bios = true;
        w.offset = phys - HOST_BIOS_BASE;
    } else {
        std::lock_guard<std::mutex> g(bus().m);
        for (auto &r : bus().records) {
            if (!r->present) continue;
            for (int i = 0; i < HOST_PCI_NUM_BARS && w.bar < 0; ++i) {
                const auto &bar = r->bars[i];
                // The range must lie wholly inside one memory BAR of a present device. I/O BARs
                // are skipped, since their bus addresses belong to a separate space.
                if (bar.size && !(bar.flags & HOST_PCI_RESOURCE_IO) && phys >= bar.start &&
                    phys + len <= bar.start + bar.size) {
                    w.bar = i;
                    w.dev = r.get();
                    w.fn = r->fn;
                    w.offset = phys - bar.start;
                }
            }
            if (w.dev) break;
        }
        if (!w.dev) return nullptr;
    }
    // Address space of its own, inaccessible, so that a stray plain load or store faults at once.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    w.reserved = align_up(len, page);
    // The returned pointer stands for phys itself, even when phys is not page aligned, because the
    // window's offset carries the position.
    void *p = mmap(nullptr, w.reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::shared_mutex> g(ws().m);
    ws().windows.emplace(reinterpret_cast<uintptr_t>(p), std::move(w));
    return p;
}

HOST_API void host_iounmap(volatile void *vaddr) {
    void *addr = const_cast<void *>(vaddr);
    if (!addr) return;
    size_t reserved = 0;
    {
        std::lock_guard<std::shared_mutex> g(ws().m);
        auto it = ws().windows.find(reinterpret_cast<uintptr_t>(addr));
        if (it != ws().windows.end()) {
            reserved = it->second.reserved;
            // Erased before the munmap below: once unmapped, the address may be given to a new
            // window, and emplace would not replace a leftover entry. Since len is never 0, a
            // reserved of 0 can only mean that no window starts here.
            ws().windows.erase(it);
        }
    }
    if (!reserved) {
        hostimpl::violation("iounmap of %p: no register window starts there", addr);
        return;
    }
    munmap(addr, reserved);
}

HOST_API uint8_t host_mmio_read8(const volatile void *addr) { return static_cast<uint8_t>(mmio_read(addr, 1)); }
HOST_API uint16_t host_mmio_read16(const volatile void *addr) { return static_cast<uint16_t>(mmio_read(addr, 2)); }
HOST_API uint32_t host_mmio_read32(const volatile void *addr) { return static_cast<uint32_t>(mmio_read(addr, 4)); }
HOST_API uint64_t host_mmio_read64(const volatile void *addr) { return mmio_read(addr, 8); }
HOST_API void host_mmio_write8(uint8_t val, volatile void *addr) { mmio_write(addr, 1, val); }
HOST_API void host_mmio_write16(uint16_t val, volatile void *addr) { mmio_write(addr, 2, val); }
HOST_API void host_mmio_write32(uint32_t val, volatile void *addr) { mmio_write(addr, 4, val); }
HOST_API void host_mmio_write64(uint64_t val, volatile void *addr) { mmio_write(addr, 8, val); }

// ---- control ----

namespace hostctl {

host_pci_bus *pci_root_bus() { return &bus().root; }

// Reads the function's identity, gives it a device number and BAR addresses, programs these into
// its registers, publishes it and offers it to the drivers. It returns after the probes, whether
// or not one bound. Null means a missing argument or a bus with no free device number.
host_pci_dev *pci_add_device(std::shared_ptr<pci_function> fn, host_pci_bus *on) {
    if (!fn || !on) return nullptr;
    pci_function &f = *fn;
    uint32_t ids = fn_config(f, 0x00, 4);
    // The top bit marks a multifunction device and is no part of the header layout.
    uint32_t header = fn_config(f, 0x0E, 1) & 0x7F;
    bool has_pin = fn_config(f, 0x3D, 1) != 0;

    auto rec = std::make_unique<host_pci_dev>();
    host_pci_dev *dev = rec.get();
    dev->vendor = static_cast<uint16_t>(ids);
    dev->device = static_cast<uint16_t>(ids >> 16);
    // The low byte is the revision: 0x03000001 gives class 0x030000.
    dev->class_code = fn_config(f, 0x08, 4) >> 8;
    dev->header_type = static_cast<uint8_t>(header);
    if (header == 0) {
        uint32_t sub = fn_config(f, 0x2C, 4);
        dev->subvendor = static_cast<uint16_t>(sub);
        dev->subdevice = static_cast<uint16_t>(sub >> 16);
    }
    dev->bus = on;

    // A normal header has six BARs, a bridge header two, and other layouts are given none.
    int nbars = header == 0 ? 6 : header == 1 ? 2 : 0;
    uint64_t sizes[HOST_PCI_NUM_BARS] = {};
    uint32_t kinds[HOST_PCI_NUM_BARS] = {};
    for (int i = 0; i < nbars; ++i) {
        sizes[i] = f.bar_size(i);
        // Read before an address is written: bit 0 marks an I/O BAR and bit 3 a prefetchable
        // memory BAR.
        if (sizes[i]) kinds[i] = fn_config(f, 0x10 + 4 * i, 4);
    }

    host_pci_bus *secondary = nullptr;
    {
        std::lock_guard<std::mutex> g(bus().m);
        bus_state &b = bus();
        // The lowest free device number; 00:00.0 belongs to the host bridge.
        int devno = on == &b.root ? 1 : 0;
        for (;; ++devno) {
            if (devno > 31) return nullptr;
            bool taken = false;
            for (host_pci_dev *d : on->devices) taken |= (d->devfn >> 3) == devno;
            if (!taken) break;
        }
        // The low three bits of devfn are the function number, here always 0: device 3 gives 0x18.
        dev->devfn = static_cast<uint8_t>(devno << 3);
        snprintf(dev->name, sizeof dev->name, "%04x:%02x:%02x.%d", on->domain, on->number, devno, 0);
        for (int i = 0; i < nbars; ++i) {
            if (!sizes[i]) continue;
            auto &bar = dev->bars[i];
            bool io = kinds[i] & 1;
            bar.flags = io ? HOST_PCI_RESOURCE_IO : (HOST_PCI_RESOURCE_MEM | ((kinds[i] & 8) ? HOST_PCI_RESOURCE_PREFETCH : 0));
            bar.start = io ? alloc_range(b.io_used, sizes[i], kIoWindowBase, kIoWindowEnd)
                           : alloc_range(b.mem_used, sizes[i], kMemWindowBase, kMemWindowEnd);
            // A BAR that found no room keeps size 0 and loses its flags, so the rest of the bus
            // code treats it as absent; the device is still added.
            if (bar.start) bar.size = sizes[i];
            else bar.flags = 0;
        }
        if (header == 1) {
            // The lowest unused bus number. If all 256 are taken, the bridge is still added but
            // has no secondary bus, and pci_secondary_bus returns null for it.
            int num = 1;
            while (num < 256 && b.bus_used[num]) ++num;
            if (num < 256) {
                b.bus_used[num] = true;
                auto nb = std::make_unique<host_pci_bus>();
                nb->domain = on->domain;
                nb->number = static_cast<uint8_t>(num);
                nb->parent = on;
                nb->self = dev;
                secondary = nb.get();
                b.buses.push_back(std::move(nb));
                dev->secondary = secondary;
            }
        }
    }

    // What firmware would have programmed before the driver runs.
    for (int i = 0; i < nbars; ++i)
        if (dev->bars[i].size) f.config_write(0x10 + 4 * i, 4, static_cast<uint32_t>(dev->bars[i].start));
    if (secondary) {
        // The bridge's primary, secondary and subordinate bus numbers. Nothing is behind it yet,
        // so the last two are equal.
        f.config_write(0x18, 1, on->number);
        f.config_write(0x19, 1, secondary->number);
        f.config_write(0x1A, 1, secondary->number);
        // Each bridge above must cover the new number. If bus 2 appears behind the bridge to bus
        // 1, that bridge's subordinate number goes from 1 to 2. The walk ends at the root bus,
        // which has no bridge of its own. It runs without bus().m because pci_function_of takes
        // it.
        for (host_pci_bus *up = on; up->self; up = up->parent) {
            std::shared_ptr<pci_function> ufn = hostimpl::pci_function_of(up->self);
            if (ufn && ufn->config_read(0x1A, 1) < secondary->number) ufn->config_write(0x1A, 1, secondary->number);
        }
    }
    int irq = hostimpl::irq_device_added(dev, has_pin);
    // A negative result means there is no interrupt line to report, so the register is left alone.
    if (irq >= 0) f.config_write(0x3C, 1, static_cast<uint32_t>(irq) & 0xFF);
    pci_function_slot::set(f, dev);
    {
        std::lock_guard<std::mutex> g(bus().m);
        // The device becomes visible only here, with its addresses, bus numbers and interrupt line
        // already set. Moving rec into the list does not move the device, so dev stays valid.
        dev->fn = fn;
        dev->present = true;
        on->devices.push_back(dev);
        bus().records.push_back(std::move(rec));
    }
    // The function may start with its interrupt-disable bit set; later changes arrive through
    // config_write.
    hostimpl::irq_set_intx_disabled(dev, (f.config_read(4, 2) & kCommandIntxDisable) != 0);
    run_on_pci_thread([dev] { probe_device(dev); });
    return dev;
}

host_pci_bus *pci_secondary_bus(host_pci_dev *bridge) { return bridge ? bridge->secondary : nullptr; }

void pci_remove_device(host_pci_dev *dev) {
    if (!dev) return;
    // Returns once the drivers of the device and of everything behind it have let go. The pointer
    // itself stays valid afterwards.
    run_on_pci_thread([dev] { remove_tree(dev); });
}

bool pci_bound(host_pci_dev *dev) {
    std::lock_guard<std::mutex> g(bus().m);
    return dev->driver != nullptr;
}

pci_device_state pci_state(host_pci_dev *dev) {
    pci_device_state s{};
    {
        std::lock_guard<std::mutex> g(bus().m);
        s.enable_count = dev->enable_count;
        s.master = dev->master;
        s.regions_claimed = dev->regions_claimed;
        s.dma_mask = dev->dma_mask;
    }
    // Asked after bus().m has been released, so the two halves of the result are not one snapshot.
    s.msi_enabled = hostimpl::irq_msi_enabled(dev);
    s.handlers = hostimpl::irq_handlers_of(dev);
    return s;
}

namespace {

// Runs one error-recovery callback of the bound driver on the PCI thread.
int error_event(host_pci_dev *dev, const char *what, const std::function<int(const host_pci_error_handlers &)> &call,
                const std::function<bool(const host_pci_error_handlers &)> &has) {
    // This stays the answer when the device has gone, has no driver, or its driver lacks the
    // callback. has is tried before call, so call never runs a null callback.
    int rc = HOST_PCI_ERS_RESULT_NONE;
    run_on_pci_thread([&] {
        const host_pci_error_handlers *h = nullptr;
        {
            std::lock_guard<std::mutex> g(bus().m);
            if (dev->present && dev->driver) h = dev->driver->err_handler;
        }
        if (h && has(*h)) call_driver(what, dev, [&] { rc = call(*h); });
    });
    return rc;
}

}  // namespace

int pci_error_detected(host_pci_dev *dev, int channel_state) {
    return error_event(
        dev, "error_detected", [&](const host_pci_error_handlers &h) { return h.error_detected(dev, channel_state); },
        [](const host_pci_error_handlers &h) { return h.error_detected != nullptr; });
}

int pci_link_reset(host_pci_dev *dev) {
    return error_event(
        dev, "link_reset", [&](const host_pci_error_handlers &h) { return h.link_reset(dev); },
        [](const host_pci_error_handlers &h) { return h.link_reset != nullptr; });
}

int pci_slot_reset(host_pci_dev *dev) {
    return error_event(
        dev, "slot_reset", [&](const host_pci_error_handlers &h) { return h.slot_reset(dev); },
        [](const host_pci_error_handlers &h) { return h.slot_reset != nullptr; });
}

void pci_system_shutdown() {
    run_on_pci_thread([] {
        // Collected first so that the callbacks run without the lock. Shutdown does not unbind:
        // the drivers keep their devices, and remove is not called.
        std::vector<std::pair<host_pci_dev *, host_pci_driver *>> bound;
        {
            std::lock_guard<std::mutex> g(bus().m);
            for (auto &r : bus().records)
                if (r->present && r->driver) bound.emplace_back(r.get(), r->driver);
        }
        for (auto &[dev, drv] : bound)
            if (drv->shutdown) call_driver("shutdown", dev, [&] { drv->shutdown(dev); });
    });
}

int mmio_windows() {
    std::shared_lock<std::shared_mutex> g(ws().m);
    return static_cast<int>(ws().windows.size());
}

void bios_clear() {
    std::lock_guard<std::shared_mutex> g(ws().m);
    std::fill(ws().bios.begin(), ws().bios.end(), 0);
}

void bios_write(uint64_t phys, const void *data, size_t len) {
    std::lock_guard<std::shared_mutex> g(ws().m);
    const auto *src = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i) {
        uint64_t a = phys + i;
        // Bytes outside the BIOS area are dropped one by one, so a block that overlaps an edge is
        // stored in part: one starting 2 bytes before HOST_BIOS_BASE puts data[2] at the area's
        // first byte.
        if (a >= HOST_BIOS_BASE && a < HOST_BIOS_BASE + HOST_BIOS_SIZE) ws().bios[a - HOST_BIOS_BASE] = src[i];
    }
}

void bios_refuse_mapping(bool refuse) {
    std::lock_guard<std::shared_mutex> g(ws().m);
    // Affects new mappings only; BIOS windows that already exist go on working.
    ws().refuse_bios = refuse;
}

}  // namespace hostctl
