// Machine memory and the memory pools that hand it out.
//
// Machine memory is one sparse file; the host keeps all of it mapped (its own view of every page)
// and other views of a page map the same file offset, so a page written through one address is
// seen through every other. A page given back keeps its contents for a while (a later taker may
// see them, as on real hardware); beyond that the file's storage is released.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ctl/hostctl_mem.h"
#include "host/mem.h"
#include "host/sched.h"
#include "internal.h"
#include "mem_internal.h"

// Hands out single pages of machine memory to pools, where a pool has a reservation set aside for
// it and a limit it cannot pass. Creating or resizing a pool charges its reservation against the
// machine's total; host_page_alloc then checks the pool's room, takes a frame and records the
// owner, and host_page_free undoes this and wakes sleepers. Pools, frames and counters sit in one
// `machine` under one lock, with one condition variable for all waiters. A pool must have given
// back its pages before it can be destroyed. The hostctl functions let tests read the counters and
// order refusals.
struct host_mempool {
    uint32_t id;
    std::string name;
    host_module_id module;
    uint64_t reservation;
    uint64_t limit;
    uint64_t pages;
};

namespace {

constexpr uint64_t kMachinePages = 2ull << 20;  // 8 GiB
// A page number is this base plus the page's index in the file, so index 5 is page 0x100005. No
// valid page has number 0, which leaves 0 free to mean none.
constexpr host_pfn kFirstPfn = 0x100000;        // machine memory starts at 4 GiB
constexpr size_t kKeptDirty = 4096;             // freed pages whose contents stay

// The lock guards everything but fd and direct, which are set before the first caller sees the
// object and do not change. A free page is in exactly one place: in `dirty`, in `clean`, or at or
// above `high`.
struct machine {
    std::mutex m;
    std::condition_variable page_freed;  // also: sizes changed, pool gone
    int fd = -1;
    unsigned char *direct = nullptr;

    std::vector<uint32_t> owner;  // pool id per page, 0 when free
    uint64_t high = 0;            // pages below have been handed out at least once
    std::set<uint64_t> clean;     // free pages below `high` whose storage was released
    std::vector<uint64_t> dirty;  // recently freed pages, contents kept, taken first

    std::list<std::unique_ptr<host_mempool>> pools;
    uint32_t next_id = 1;
    // A pool with reservation 10 counts as 10 while it holds 4 pages and as 12 when it holds 12.
    // Keeping the sum within kMachinePages is what guarantees a frame for every reserved page.
    uint64_t committed = 0;  // sum over pools of max(reservation, pages)
    uint64_t held = 0;
    int waiters = 0;

    hostimpl::refusal fail_create, fail_resize, fail_page;
};

// Built once, on first use, and never freed. Without its memory the host cannot go on, so a
// failure aborts.
machine &mach() {
    static machine *m = [] {
        auto *mm = new machine;
        mm->fd = memfd_create("host-machine-memory", MFD_CLOEXEC);
        // Setting the size allocates no storage; the file system adds it as pages are touched.
        if (mm->fd < 0 || ftruncate(mm->fd, static_cast<off_t>(kMachinePages * HOST_PAGE_SIZE)) != 0) {
            fprintf(stderr, "host: cannot make machine memory: %s\n", strerror(errno));
            abort();
        }
        // MAP_SHARED makes writes reach the file and thus the other views of a page; MAP_NORESERVE
        // avoids setting swap space aside for the whole range.
        void *d = mmap(nullptr, kMachinePages * HOST_PAGE_SIZE, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_NORESERVE, mm->fd, 0);
        if (d == MAP_FAILED) {
            fprintf(stderr, "host: cannot map machine memory: %s\n", strerror(errno));
            abort();
        }
        mm->direct = static_cast<unsigned char *>(d);
        mm->owner.assign(kMachinePages, 0);
        return mm;
    }();
    return *m;
}

bool in_machine(host_pfn pfn) { return pfn >= kFirstPfn && pfn < kFirstPfn + kMachinePages; }

uint64_t footprint(const host_mempool *p) { return std::max(p->reservation, p->pages); }

// Compares addresses without reading through `pool`, so it can be handed a pointer to a pool that
// is already gone.
host_mempool *live_pool(machine &mm, const host_mempool *pool) {
    for (auto &p : mm.pools)
        if (p.get() == pool) return p.get();
    return nullptr;
}

// With the machine lock held.
bool take_frame(machine &mm, uint64_t *index) {
    if (!mm.dirty.empty()) {
        *index = mm.dirty.back();
        mm.dirty.pop_back();
        return true;
    }
    if (!mm.clean.empty()) {
        *index = *mm.clean.begin();
        mm.clean.erase(mm.clean.begin());
        return true;
    }
    if (mm.high >= kMachinePages) return false;
    *index = mm.high++;
    return true;
}

void release_frame(machine &mm, uint64_t index) {
    if (mm.dirty.size() < kKeptDirty) {
        mm.dirty.push_back(index);
        return;
    }
    // Punching a hole gives the storage back while file size and mappings stay as they are; the
    // page reads as zeros when it is next used.
    fallocate(mm.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(index * HOST_PAGE_SIZE),
              static_cast<off_t>(HOST_PAGE_SIZE));
    mm.clean.insert(index);
}

// Whether the pool may take one more page now.
bool can_take(const machine &mm, const host_mempool *p) {
    if (p->pages >= p->limit) return false;
    if (p->pages < p->reservation) return true;
    return mm.committed < kMachinePages;
}

}  // namespace

HOST_API int host_mempool_create(host_module_id module, const char *name, uint64_t reservation,
                                 uint64_t limit, host_mempool **out) {
    if (!name || !*name || !out || limit < reservation) return -EINVAL;
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    if (mm.fail_create.fire()) return -ENOMEM;
    if (mm.committed + reservation > kMachinePages) return -ENOMEM;
    auto p = std::make_unique<host_mempool>();
    // Numbering starts at 1 because 0 in `owner` marks a free page.
    p->id = mm.next_id++;
    p->name = name;
    p->module = module;
    p->reservation = reservation;
    p->limit = limit;
    p->pages = 0;
    mm.committed += reservation;
    *out = p.get();
    // The list now owns the pool. The caller's pointer stays good until host_mempool_destroy, as
    // moving the unique_ptr does not move the pool.
    mm.pools.push_back(std::move(p));
    return 0;
}

HOST_API int host_mempool_set_size(host_mempool *pool, uint64_t reservation, uint64_t limit) {
    machine &mm = mach();
    std::unique_lock<std::mutex> g(mm.m);
    host_mempool *p = live_pool(mm, pool);
    if (!p) {
        g.unlock();
        hostimpl::violation("resize of a memory pool that does not exist (%p)", static_cast<void *>(pool));
        return -EINVAL;
    }
    if (limit < reservation) return -EINVAL;
    // Pages already handed out cannot be taken back, so the limit may not fall below them.
    if (limit < p->pages) return -EBUSY;
    if (mm.fail_resize.fire()) return -ENOMEM;
    // Only the change of the footprint is charged. A pool holding 12 pages with reservation 10
    // that goes to 20 needs 8 more; going down to 5 changes nothing, as its 12 pages still count.
    uint64_t now = footprint(p);
    uint64_t then = std::max(reservation, p->pages);
    if (then > now && mm.committed + (then - now) > kMachinePages) return -ENOMEM;
    mm.committed = mm.committed - now + then;
    p->reservation = reservation;
    p->limit = limit;
    // A higher limit, a larger reservation or a smaller commitment may let a sleeping
    // host_page_alloc go on, in this pool or another.
    mm.page_freed.notify_all();
    return 0;
}

HOST_API int host_mempool_destroy(host_mempool *pool) {
    machine &mm = mach();
    std::unique_lock<std::mutex> g(mm.m);
    for (auto it = mm.pools.begin(); it != mm.pools.end(); ++it) {
        if (it->get() != pool) continue;
        if (pool->pages > 0) return -EBUSY;
        mm.committed -= footprint(pool);
        mm.pools.erase(it);
        // Sleepers on this pool wake, find it gone and return -EINVAL; those of other pools may
        // use what it had reserved.
        mm.page_freed.notify_all();
        return 0;
    }
    g.unlock();
    hostimpl::violation("destroy of a memory pool that does not exist (%p)", static_cast<void *>(pool));
    return -EINVAL;
}

HOST_API int host_page_alloc(host_mempool *pool, int flags, host_pfn *out) {
    bool wait = (flags & HOST_PAGE_WAIT) != 0;
    if (wait) host_might_sleep("host_page_alloc");
    if (!out) return -EINVAL;
    machine &mm = mach();
    std::unique_lock<std::mutex> g(mm.m);
    if (!live_pool(mm, pool)) return -EINVAL;
    // Asked once per call and before the wait, so an ordered refusal also hits a caller that would
    // have slept.
    if (mm.fail_page.fire()) return -ENOMEM;
    while (!can_take(mm, pool)) {
        if (!wait) return -ENOMEM;
        mm.waiters++;
        mm.page_freed.wait(g);
        mm.waiters--;
        // The pool may have been destroyed during the sleep, and can_take reads it, so it is
        // looked up again after each wake-up.
        if (!live_pool(mm, pool)) return -EINVAL;
    }
    uint64_t index = 0;
    if (!take_frame(mm, &index)) return -ENOMEM;
    // Tested before the count goes up: with reservation 10 the tenth page is covered already, and
    // the eleventh adds one to `committed`.
    if (pool->pages >= pool->reservation) mm.committed++;
    pool->pages++;
    mm.held++;
    mm.owner[index] = pool->id;
    *out = kFirstPfn + index;
    return 0;
}

HOST_API void host_page_free(host_mempool *pool, host_pfn pfn) {
    machine &mm = mach();
    std::unique_lock<std::mutex> g(mm.m);
    host_mempool *p = live_pool(mm, pool);
    // The owner entry also catches a page freed twice: it is 0 by then, which is no pool's number.
    if (!p || !in_machine(pfn) || mm.owner[pfn - kFirstPfn] != p->id) {
        g.unlock();
        hostimpl::violation("page %#llx freed to a pool that does not hold it", static_cast<unsigned long long>(pfn));
        return;
    }
    uint64_t index = pfn - kFirstPfn;
    // Mirrors host_page_alloc, again before the count changes: with reservation 10, going from 11
    // pages to 10 gives one back and going from 10 to 9 does not.
    if (p->pages > p->reservation) mm.committed--;
    p->pages--;
    mm.held--;
    mm.owner[index] = 0;
    release_frame(mm, index);
    // Wakes all, since waiters of different pools share the condition and a single one woken might
    // still be at its limit.
    mm.page_freed.notify_all();
}

// The page's address in the host's own view, or null outside machine memory. Whether a pool holds
// the page is not checked.
HOST_API void *host_page_address(host_pfn pfn) {
    if (!in_machine(pfn)) return nullptr;
    return mach().direct + (pfn - kFirstPfn) * HOST_PAGE_SIZE;
}

// An address in the host's own view is converted by arithmetic; others are looked up among the
// live mappings, which gives 0 when none holds them.
HOST_API host_pfn host_virt_to_page(const void *addr) {
    machine &mm = mach();
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto base = reinterpret_cast<uintptr_t>(mm.direct);
    if (a >= base && a < base + kMachinePages * HOST_PAGE_SIZE) return kFirstPfn + (a - base) / HOST_PAGE_SIZE;
    return hostimpl::mapping_page_of(addr);
}

namespace hostimpl {

bool page_held(host_pfn pfn) {
    if (!in_machine(pfn)) return false;
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    return mm.owner[pfn - kFirstPfn] != 0;
}

int machine_fd() { return mach().fd; }

// The page must lie in machine memory: the range is not checked, and a lower number would wrap
// round.
uint64_t page_file_offset(host_pfn pfn) { return (pfn - kFirstPfn) * HOST_PAGE_SIZE; }

void mem_fail_clear_pools() {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    mm.fail_create.set(0, 0);
    mm.fail_resize.set(0, 0);
    mm.fail_page.set(0, 0);
}

}  // namespace hostimpl

namespace hostctl {

std::vector<mempool_info> mempools() {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    std::vector<mempool_info> out;
    for (auto &p : mm.pools) out.push_back({p->name, p->module, p->reservation, p->limit, p->pages});
    return out;
}

// Names need not be unique; the oldest pool of that name is returned, as a copy of its state at
// the time of the call.
std::optional<mempool_info> mempool_find(const std::string &name) {
    for (auto &p : mempools())
        if (p.name == name) return p;
    return std::nullopt;
}

int mempools_live() {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    return static_cast<int>(mm.pools.size());
}

uint64_t pages_held() {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    return mm.held;
}

int page_waiters() {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    return mm.waiters;
}

// With after 2 and count 1, two creations go through and the third gets -ENOMEM. Calls turned down
// for bad arguments do not count.
void mempool_fail_create(int after, int count) {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    mm.fail_create.set(after, count);
}

void mempool_fail_resize(int after, int count) {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    mm.fail_resize.set(after, count);
}

void page_fail(int after, int count) {
    machine &mm = mach();
    std::lock_guard<std::mutex> g(mm.m);
    mm.fail_page.set(after, count);
}

// The services are cleared one after another, the pools' lock being released before the next is
// called.
void mem_fail_clear() {
    hostimpl::mem_fail_clear_pools();
    hostimpl::mem_fail_clear_maps();
    hostimpl::mem_fail_clear_dma();
    hostimpl::heap_fail_clear();
}

}  // namespace hostctl
