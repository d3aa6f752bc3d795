// Interrupts of PCI devices: legacy lines and MSI vectors, delivered by one host interrupt thread
// that runs the handlers in interrupt context.
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/sched.h"
#include "internal.h"
#include "pci_internal.h"

namespace {

// Delivers device interrupts from one thread that loops over a table of interrupt numbers, all
// state being in one irq_core under one lock. A raiser enters through irq_set_line, which stores
// the device's level and, on a rise with MSI enabled, marks a message pending. The thread picks
// the next due number, copies its handlers and runs them with the lock released, with `running`
// naming the number meanwhile. Calls that take a handler or a number away wait on `idle` until
// that number is no longer running. A device must be added before its lines can be raised,
// requested or switched to MSI.
constexpr int kFirstLegacyIrq = 16;
constexpr int kLastLegacyIrq = 63;
constexpr int kFirstMsiIrq = 64;
constexpr int kLastMsiIrq = 255;
// A level that stays raised while every handler answers "not mine" this many times in a row is
// a storm: the line is shut off, as a kernel would.
constexpr int kStormLimit = 100000;

constexpr uint8_t kCapMsi = 0x05;
constexpr uint32_t kMsiAddress = 0xFEE00000u;

struct action {
    host_irq_handler fn;
    unsigned long flags;
    std::string name;
    void *data;
};

// One interrupt number in use. For a legacy line the level is not stored here but in the owner's
// dev_irq; msi_pending matters only when msi is set, unhandled and stormed only when it is not.
struct line {
    host_pci_dev *dev = nullptr;
    bool msi = false;
    std::vector<action> actions;
    bool msi_pending = false;  // a message came and has not been served; further ones merge with it
    int unhandled = 0;
    bool stormed = false;
};

// Interrupt state of a device; -1 in intx or msi means it has no such number. `asserted` follows
// the device's level even while INTx is disabled or MSI is on, so a level still raised when the
// legacy line comes back is delivered then.
struct dev_irq {
    int intx = -1;
    int msi = -1;
    bool asserted = false;
    bool intx_disabled = false;
};

struct irq_core {
    std::mutex m;
    std::condition_variable cv;    // something may be deliverable
    std::condition_variable idle;  // a delivery ended
    // A number is present here exactly while a device holds it, so presence serves both as the
    // allocation map and as the validity check of host_request_irq.
    std::map<int, line> lines;
    std::map<const host_pci_dev *, dev_irq> devs;
    int running = -1;  // the interrupt whose handlers run now
    int cursor = 0;    // the last one served, so that one busy line does not starve the others
    host_thread *thread = nullptr;
};

int irq_thread_main(void *);

// The state is never freed, since the interrupt thread uses it without end. That thread calls
// core() too and is held in call_once until the first caller has stored `thread`, so its loop
// starts with `thread` already set.
irq_core &core() {
    static irq_core *c = new irq_core;
    static std::once_flag started;
    std::call_once(started, [] {
        host_thread *t = hostimpl::start_service_thread("irq", irq_thread_main, nullptr);
        std::lock_guard<std::mutex> g(c->m);
        c->thread = t;
    });
    return *c;
}

// Caller holds the lock.
bool deliverable(const irq_core &c, const line &l) {
    if (l.actions.empty() || l.stormed) return false;
    if (l.msi) return l.msi_pending;
    auto it = c.devs.find(l.dev);
    if (it == c.devs.end()) return false;
    const dev_irq &d = it->second;
    return d.asserted && !d.intx_disabled && d.msi < 0;
}

// Caller holds the lock; -1 when nothing is due.
int next_due(irq_core &c) {
    for (auto it = c.lines.upper_bound(c.cursor); it != c.lines.end(); ++it)
        if (deliverable(c, it->second)) return it->first;
    for (auto it = c.lines.begin(); it != c.lines.end() && it->first <= c.cursor; ++it)
        if (deliverable(c, it->second)) return it->first;
    return -1;
}

int irq_thread_main(void *) {
    irq_core &c = core();
    std::unique_lock<std::mutex> g(c.m);
    for (;;) {
        int irq;
        c.cv.wait(g, [&] { return (irq = next_due(c)) >= 0; });
        line &l = c.lines[irq];
        // Cleared before the handlers run: a message that arrives while they run sets it again and
        // leads to another pass instead of being lost.
        l.msi_pending = false;
        // Handlers can be installed or removed while the lock is released, so the loop below walks
        // a copy.
        std::vector<action> acts = l.actions;
        c.running = irq;
        c.cursor = irq;
        g.unlock();

        int handled = HOST_IRQ_NONE;
        unsigned long flags = host_irq_save();
        hostimpl::enter_atomic_context();
        for (const action &a : acts) {
            // Checked for each handler in turn, so that a leaked lock is reported under the name
            // of the handler that took it and the next one starts from a correct count.
            int preempt = host_preempt_count();
            if (a.fn(irq, a.data) != HOST_IRQ_NONE) handled = HOST_IRQ_HANDLED;
            if (host_preempt_count() != preempt) {
                hostimpl::violation("irq %d handler %s returned holding a spin lock", irq, a.name.c_str());
                host_current()->preempt = preempt;  // every later interrupt runs on this thread
            }
            if (!host_irqs_disabled()) {
                hostimpl::violation("irq %d handler %s enabled interrupts", irq, a.name.c_str());
                host_irq_disable();
            }
        }
        hostimpl::leave_atomic_context();
        host_irq_restore(flags);

        bool storm = false;
        std::string name;
        g.lock();
        c.running = -1;
        c.idle.notify_all();
        // Looked up afresh rather than through `l`: a handler that disabled MSI on this thread did
        // so without waiting and erased the line.
        auto it = c.lines.find(irq);
        if (it != c.lines.end() && !it->second.msi) {
            line &now = it->second;
            // Counts only passes where no handler claimed the interrupt and the line is still due.
            // A claim, or a level that has dropped by now, starts the count again.
            if (handled == HOST_IRQ_NONE && deliverable(c, now)) {
                if (++now.unhandled >= kStormLimit) {
                    now.stormed = true;
                    storm = true;
                    name = now.actions.empty() ? "" : now.actions.front().name;
                }
            } else {
                now.unhandled = 0;
            }
        }
        if (storm) {
            // The violation handler is called without the lock, so that it can use the interrupt
            // functions without blocking on it.
            g.unlock();
            hostimpl::violation("irq %d: nobody cared (handler %s); the line is shut off", irq, name.c_str());
            g.lock();
        }
        // A level that is still raised comes round again; let the raiser's thread run meanwhile.
        g.unlock();
        std::this_thread::yield();
        g.lock();
    }
    return 0;
}

// The lowest number in the range that no device holds, or -1. The caller holds the lock and must
// enter the number in `lines` before releasing it, or a second caller could get the same one.
int free_number(const irq_core &c, int first, int last) {
    for (int n = first; n <= last; ++n)
        if (!c.lines.count(n)) return n;
    return -1;
}

// The MSI capability's offset in configuration space, 0 when the function has none.
int find_msi_cap(host_pci_dev *dev) {
    uint16_t status = 0;
    if (host_pci_read_config_word(dev, 0x06, &status) != 0 || !(status & 0x10)) return 0;
    uint8_t ptr = 0;
    host_pci_read_config_byte(dev, 0x34, &ptr);
    for (int n = 0; n < 48 && ptr >= 0x40; ++n) {
        ptr &= 0xFC;
        uint8_t id = 0;
        host_pci_read_config_byte(dev, ptr, &id);
        if (id == kCapMsi) return ptr;
        host_pci_read_config_byte(dev, ptr + 1, &ptr);
    }
    return 0;
}

}  // namespace

namespace hostimpl {

// The device gets its record even without a pin, because enabling MSI later needs one. Returns the
// legacy number, or -1 when there is no pin or all 48 numbers are taken.
int irq_device_added(host_pci_dev *dev, bool has_pin) {
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    dev_irq &d = c.devs[dev];
    if (!has_pin) return -1;
    int n = free_number(c, kFirstLegacyIrq, kLastLegacyIrq);
    if (n < 0) return -1;
    c.lines[n].dev = dev;
    d.intx = n;
    return n;
}

// Does nothing for an unknown device. It waits for running handlers of both numbers, so it must
// not be called from one of them. Numbers with handlers left are gathered under the lock and
// reported after it is released.
void irq_device_removed(host_pci_dev *dev) {
    irq_core &c = core();
    std::vector<int> left;
    {
        std::unique_lock<std::mutex> g(c.m);
        auto it = c.devs.find(dev);
        if (it == c.devs.end()) return;
        for (int n : {it->second.intx, it->second.msi}) {
            if (n < 0) continue;
            if (!c.lines[n].actions.empty()) left.push_back(n);
            c.idle.wait(g, [&] { return c.running != n; });
            c.lines.erase(n);
        }
        c.devs.erase(it);
    }
    for (int n : left)
        violation("PCI device %s left the bus with a handler still installed on irq %d", host_pci_name(dev), n);
}

void irq_set_intx_disabled(host_pci_dev *dev, bool disabled) {
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.devs.find(dev);
    if (it == c.devs.end()) return;
    // Enabling INTx again can make a level that stayed raised due at once, hence the wake-up. MSI
    // delivery does not look at this flag.
    it->second.intx_disabled = disabled;
    c.cv.notify_all();
}

void irq_set_line(host_pci_dev *dev, bool asserted) {
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.devs.find(dev);
    if (it == c.devs.end()) return;
    dev_irq &d = it->second;
    // Taken before the new level is stored. A second raise without a fall between them is no rise
    // and sends no further message.
    bool rise = asserted && !d.asserted;
    d.asserted = asserted;
    if (rise && d.msi >= 0) c.lines[d.msi].msi_pending = true;
    // Only a rising line makes an interrupt due: a falling one or a level that stays gives the
    // interrupt thread nothing to do, and waking it for that costs a switch to and fro.
    if (rise) c.cv.notify_all();
}

int irq_handlers_of(host_pci_dev *dev) {
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.devs.find(dev);
    if (it == c.devs.end()) return 0;
    int n = 0;
    for (int i : {it->second.intx, it->second.msi})
        if (i >= 0) n += static_cast<int>(c.lines[i].actions.size());
    return n;
}

bool irq_msi_enabled(host_pci_dev *dev) {
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.devs.find(dev);
    return it != c.devs.end() && it->second.msi >= 0;
}

}  // namespace hostimpl

// The number to request handlers on: the MSI vector while MSI is enabled, else the legacy line, or
// -1 when the device has neither or is unknown.
HOST_API int host_pci_irq(const host_pci_dev *dev) {
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.devs.find(dev);
    if (it == c.devs.end()) return -1;
    return it->second.msi >= 0 ? it->second.msi : it->second.intx;
}

// Comparing with the first handler is enough: a second one gets in only when both are shared, so a
// list of several is shared throughout. A level may already be raised when the first handler
// arrives, hence the wake-up. A new handler also revives a line that was shut off as a storm.
HOST_API int host_request_irq(int irq, host_irq_handler handler, unsigned long flags, const char *name, void *data) {
    if (!handler) return -EINVAL;
    irq_core &c = core();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.lines.find(irq);
    if (it == c.lines.end()) return -EINVAL;
    line &l = it->second;
    if (!l.actions.empty() && (!(flags & HOST_IRQF_SHARED) || !(l.actions.front().flags & HOST_IRQF_SHARED)))
        return -EBUSY;
    l.actions.push_back({handler, flags, name ? name : "", data});
    l.stormed = false;
    l.unhandled = 0;
    c.cv.notify_all();
    return 0;
}

// Removes the first handler whose data pointer matches, so sharers of a line need distinct
// pointers. On the interrupt thread it does not wait, since a handler freeing its own interrupt
// would wait for itself.
HOST_API void host_free_irq(int irq, void *data) {
    host_might_sleep("free_irq");
    irq_core &c = core();
    std::unique_lock<std::mutex> g(c.m);
    bool found = false;
    auto it = c.lines.find(irq);
    if (it != c.lines.end()) {
        auto &acts = it->second.actions;
        for (auto a = acts.begin(); a != acts.end(); ++a)
            if (a->data == data) {
                acts.erase(a);
                found = true;
                break;
            }
    }
    if (!found) {
        g.unlock();
        hostimpl::violation("free_irq of irq %d: no handler was installed with data %p", irq, data);
        return;
    }
    // The handler may be running now: it must have returned before its owner frees what it uses.
    if (host_current() != c.thread) c.idle.wait(g, [&] { return c.running != irq; });
}

HOST_API void host_synchronize_irq(int irq) {
    host_might_sleep("synchronize_irq");
    irq_core &c = core();
    std::unique_lock<std::mutex> g(c.m);
    // On the interrupt thread no other interrupt can be running, so there is nothing to wait for;
    // asking for its own number could never end and is reported instead.
    if (host_current() == c.thread) {
        const bool own = c.running == irq;
        g.unlock();
        if (own) hostimpl::violation("synchronize_irq of irq %d from its own handler", irq);
        return;
    }
    c.idle.wait(g, [&] { return c.running != irq; });
}

// Works in three steps: reserve a vector under the lock, program the device without it, then
// publish the vector in the device's record. The reserved line keeps others off the number, and
// rises become messages only from the last step on. Returns -EINVAL without the capability or when
// MSI is on already, -ENOSPC when no vector is free.
HOST_API int host_pci_enable_msi(host_pci_dev *dev) {
    int cap = find_msi_cap(dev);
    if (!cap) return -EINVAL;
    irq_core &c = core();
    int vec;
    {
        std::lock_guard<std::mutex> g(c.m);
        auto it = c.devs.find(dev);
        if (it == c.devs.end() || it->second.msi >= 0) return -EINVAL;
        vec = free_number(c, kFirstMsiIrq, kLastMsiIrq);
        if (vec < 0) return -ENOSPC;
        c.lines[vec].dev = dev;
        c.lines[vec].msi = true;
    }
    uint16_t control = 0;
    host_pci_read_config_word(dev, cap + 2, &control);
    host_pci_write_config_dword(dev, cap + 4, kMsiAddress);
    // Control bit 0x80 marks a 64-bit address: its upper half then sits at offset 8 and moves the
    // data word to 12. The data word is the vector itself, such as 64 for the first.
    if (control & 0x80) {
        host_pci_write_config_dword(dev, cap + 8, 0);
        host_pci_write_config_word(dev, cap + 12, static_cast<uint16_t>(vec));
    } else {
        host_pci_write_config_word(dev, cap + 8, static_cast<uint16_t>(vec));
    }
    // Clearing bits 4 to 6 limits the device to a single message; bit 0 turns MSI on.
    host_pci_write_config_word(dev, cap + 2, static_cast<uint16_t>((control & ~0x70u) | 1u));
    std::lock_guard<std::mutex> g(c.m);
    c.devs[dev].msi = vec;
    c.cv.notify_all();
    return 0;
}

// Does nothing when MSI is off. The vector goes first, which lets the legacy line count again, so
// a level still raised becomes due there; the enable bit in configuration space is cleared
// afterwards. A call from the interrupt thread does not wait for the running handler.
HOST_API void host_pci_disable_msi(host_pci_dev *dev) {
    irq_core &c = core();
    int vec;
    bool left = false;
    {
        std::unique_lock<std::mutex> g(c.m);
        auto it = c.devs.find(dev);
        if (it == c.devs.end() || it->second.msi < 0) return;
        vec = it->second.msi;
        left = !c.lines[vec].actions.empty();
        if (host_current() != c.thread) c.idle.wait(g, [&] { return c.running != vec; });
        c.lines.erase(vec);
        it->second.msi = -1;
        c.cv.notify_all();
    }
    if (left) hostimpl::violation("MSI of %s disabled with a handler still installed on irq %d", host_pci_name(dev), vec);
    int cap = find_msi_cap(dev);
    if (!cap) return;
    uint16_t control = 0;
    host_pci_read_config_word(dev, cap + 2, &control);
    host_pci_write_config_word(dev, cap + 2, static_cast<uint16_t>(control & ~1u));
}
