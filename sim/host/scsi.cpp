// The SCSI mid-layer: hosts and their devices, commands issued to the driver with their data in a
// page-aligned buffer of the mid-layer's own (mapped for the host's PCI device and described
// page by page), requeue of a command the driver answers busy (until the command's time-out),
// completion, retry where the result asks for it, and each host's error handler,
// which aborts a command that outlives its time-out and escalates through device, bus and host
// reset; a device whose every step failed goes offline.
#include "scsi_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctl/hostctl_mem.h"

namespace hostscsi {

// Carries SCSI commands from callers to a driver's queuecommand and back, with time-outs, retries
// and recovery. A request goes from execute to run_once, which enters the command in its host's
// inflight map and offers it to the driver; then on_done or the host's eh_thread settles it and
// wakes the issuer. One mutex in the shared state guards hosts, devices, counts and that map, and
// functions ending in _locked expect it held. It is released before the driver is called, since
// the driver may call back in. Reference counts keep devices, and through them their hosts, alive
// meanwhile.
state &st() {
    static state *s = new state;
    return *s;
}

// host_private is the way back from the driver's view to the record around it;
// host_scsi_host_alloc and host_scsi_add_device set it.
mid_host *host_of(const host_scsi_host *h) { return static_cast<mid_host *>(h->host_private); }
mid_dev *dev_of(const host_scsi_device *d) { return static_cast<mid_dev *>(d->host_private); }

namespace {

constexpr uint32_t kPage = 4096;

mid_cmd *cmd_of(const host_scsi_cmnd *c) { return static_cast<mid_cmd *>(c->host_private); }

// For the last reference only: h is gone on return.
void free_host_locked(mid_host *h) {
    if (h->pub.hostdata) free(h->pub.hostdata);
    auto &hosts = st().hosts;
    hosts.erase(std::remove(hosts.begin(), hosts.end(), h), hosts.end());
    delete h;
}

void drop_dev_locked(mid_dev *d) {
    if (--d->refs == 0) {
        // The host pointer is saved first because the device is deleted before its reference on
        // the host, taken in host_scsi_add_device, is given back. Callers must not touch the
        // device afterwards unless they hold another reference.
        mid_host *h = d->h;
        delete d;
        if (--h->refs == 0) free_host_locked(h);
    }
}

// The command leaves the books of its device and host; the driver no longer holds it.
void retire_locked(mid_cmd *mc) {
    mid_dev *d = mc->dev;
    auto it = d->h->inflight.find(mc);
    // Retiring a command that is no longer on the books does nothing, so the counts cannot drop
    // twice for one issue.
    if (it == d->h->inflight.end()) return;
    d->inflight--;
    d->h->busy--;
    // Erasing drops the books' share and may destroy mc, hence the device pointer taken at the
    // start. The device reference goes last, as it may free the device and its host.
    d->h->inflight.erase(it);
    st().cv.notify_all();
    drop_dev_locked(d);
}

void on_done(host_scsi_cmnd *c) {
    std::lock_guard<std::mutex> g(st().m);
    mid_cmd *mc = cmd_of(c);
    // A completion for a command not on the books changes nothing but the stray count.
    if (!mc || !mc->dev->h->inflight.count(mc)) {
        st().stray++;
        return;
    }
    // Kept alive by the issuer or, for a command of an offline device, until now by the books.
    std::shared_ptr<mid_cmd> keep = mc->dev->h->inflight[mc];
    // After error handling has finished, the issuer already has its answer; a late completion then
    // only clears the books.
    if (!mc->eh_finished) {
        mc->completed = true;
        mc->result = c->result;
    }
    retire_locked(mc);
}

// One error-handling entry for the command: whether it answered SUCCESS.
bool call_entry(int (*fn)(host_scsi_cmnd *), host_scsi_cmnd *c, uint64_t *counter) {
    {
        std::lock_guard<std::mutex> g(st().m);
        // A step skipped through scsi_eh_skip_steps counts as failed and is not tallied, so
        // recovery moves on to the next stronger step.
        if (st().eh_skip > 0) {
            st().eh_skip--;
            return false;
        }
        (*counter)++;
    }
    // Called without the mutex, because a handler may complete the command through on_done. A
    // missing handler counts as a failed step.
    return fn && fn(c) == HOST_SCSI_SUCCESS;
}

void handle_timeout(mid_host *h, const std::shared_ptr<mid_cmd> &mc) {
    const host_scsi_host_template *t = h->pub.hostt;
    state &s = st();
    host_scsi_cmnd *c = &mc->c;
    // The chain stops at the first success: if the abort fails and the device reset works, aborts
    // and device_resets each rise by one and no bus or host reset is tried.
    bool ok = call_entry(t->eh_abort_handler, c, &s.counts.aborts) ||
              call_entry(t->eh_device_reset_handler, c, &s.counts.device_resets) ||
              call_entry(t->eh_bus_reset_handler, c, &s.counts.bus_resets) ||
              call_entry(t->eh_host_reset_handler, c, &s.counts.host_resets);
    std::lock_guard<std::mutex> g(s.m);
    // The driver may have completed the command while the handlers ran. on_done has then retired
    // it, and its real result stands whatever the steps answered.
    if (!mc->completed) {
        mc->eh_finished = true;
        if (ok) {
            retire_locked(mc.get());
        } else {
            // The driver may still hold the command: it stays on the books (with its buffer)
            // until a late completion, and the device takes no more.
            mc->dev->offline = true;
            mc->offline = true;
            s.counts.offlined++;
        }
    }
    s.cv.notify_all();
}

// One such thread runs per added host. It looks through the inflight commands about every 5 ms, so
// a time-out is noticed at the first pass after the deadline. The mutex is dropped only while
// waiting and while the driver's handlers run.
void eh_thread(mid_host *h) {
    state &s = st();
    std::unique_lock<std::mutex> g(s.m);
    while (!h->eh_stop) {
        s.eh_cv.wait_for(g, std::chrono::milliseconds(5));
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<mid_cmd>> expired;
        for (auto &[p, mc] : h->inflight)
            if (!mc->completed && !mc->timed_out && !mc->offline && mc->deadline <= now) {
                // Keeps a later pass from picking the same command again.
                mc->timed_out = true;
                s.counts.timeouts++;
                // The shared pointer keeps the command alive once the mutex is released, even if
                // it completes meanwhile.
                expired.push_back(mc);
            }
        if (expired.empty()) continue;
        // While this is set, run_once offers this host no new commands; the notify after it is
        // cleared lets the waiting ones go on.
        h->eh_running = true;
        g.unlock();
        for (auto &mc : expired) handle_timeout(h, mc);
        g.lock();
        h->eh_running = false;
        s.cv.notify_all();
    }
}

// Retries host-level time-out, busy, reset and abort results, and a check condition (status 2)
// whose fixed-format sense data has one of two keys. For sense bytes 0xF0, 0x00, 0x26 the code is
// 0x70 and the key 0x06, so the command is tried again.
bool wants_retry(uint32_t result, const uint8_t *sense) {
    const uint32_t host_byte = (result >> 16) & 0xFF;
    if (host_byte == HOST_SCSI_DID_TIME_OUT || host_byte == HOST_SCSI_DID_BUS_BUSY || host_byte == HOST_SCSI_DID_RESET ||
        host_byte == HOST_SCSI_DID_ABORT)
        return true;
    if (host_byte != HOST_SCSI_DID_OK || (result & 0xFF) != 2) return false;
    const uint8_t code = sense[0] & 0x7F;
    if (code != 0x70 && code != 0x71) return false;
    const uint8_t key = sense[2] & 0x0F;
    return key == 0x0B || key == 0x06;  // ABORTED COMMAND, UNIT ATTENTION
}

// One try of the command: its result word, with the sense data and residual in `io`.
uint32_t run_once(mid_dev *d, hostctl::scsi_io *io, uint32_t timeout_ms) {
    // The caller holds a reference on the device and has checked the command block and length, as
    // execute does; the copy below relies on it.
    state &s = st();
    mid_host *h = d->h;
    auto mc = std::make_shared<mid_cmd>();
    mc->dev = d;
    host_scsi_cmnd *c = &mc->c;
    c->device = &d->pub;
    memcpy(c->cmnd, io->cdb.data(), io->cdb.size());
    c->cmd_len = static_cast<uint32_t>(io->cdb.size());
    c->sc_data_direction = io->len ? io->direction : HOST_SCSI_DATA_NONE;
    c->request_bufflen = io->len;
    c->host_private = mc.get();
    if (io->len) {
        // Rounded up to whole pages, as aligned_alloc wants a multiple of the alignment: 5000
        // bytes take 8192.
        const size_t bytes = (io->len + kPage - 1) / kPage * kPage;
        mc->buf = static_cast<uint8_t *>(aligned_alloc(kPage, bytes));
        // Reported as busy, a result wants_retry accepts, so a passing shortage can be retried.
        if (!mc->buf) return HOST_SCSI_DID_BUS_BUSY << 16;
        // Cleared so that bytes the driver leaves unwritten do not carry old heap contents to the
        // caller.
        memset(mc->buf, 0, bytes);
        if (io->direction == HOST_SCSI_DATA_TO_DEVICE) memcpy(mc->buf, io->data, io->len);
        mc->bus = hostctl::dma_premap(h->pci, mc->buf, io->len);
        if (!mc->bus) return HOST_SCSI_DID_BUS_BUSY << 16;
        // One entry per page, the last one shorter: 5000 bytes give entries of 4096 and 904.
        for (uint32_t off = 0; off < io->len; off += kPage)
            mc->sg.push_back({mc->bus + off, std::min(kPage, io->len - off), 0});
        // Taken after the list is complete, since growing the vector may move its entries.
        c->sg = mc->sg.data();
        c->sg_count = static_cast<uint32_t>(mc->sg.size());
    }

    // A driver that answers busy has the command offered again, for as long as the command's
    // time-out: a command the driver never takes in that time ends as one that timed out would.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::unique_lock<std::mutex> g(s.m);
            // Both limits are at least 1, as a limit of 0 would leave the wait below without an
            // end.
            const uint32_t per_dev = std::max<uint32_t>(1, d->pub.queue_depth ? d->pub.queue_depth
                                                                               : h->pub.hostt->cmd_per_lun);
            const int per_host = std::max(1, h->pub.hostt->can_queue);
            // Removal and offline state end the wait as well, so an issuer does not hang on a
            // device that will take no more commands.
            s.cv.wait(g, [&] {
                return d->removed || d->offline || h->removed ||
                       (h->busy < per_host && static_cast<uint32_t>(d->inflight) < per_dev && !h->eh_running);
            });
            if (d->removed || d->offline || h->removed) return HOST_SCSI_DID_NO_CONNECT << 16;
            c->serial_number = ++s.serial;
            c->result = 0;
            // Nothing moved yet: a driver that moves nothing leaves the residual as it stands.
            c->resid = c->request_bufflen;
            memset(c->sense_buffer, 0, sizeof c->sense_buffer);
            // Each offer gets a fresh deadline for the error handler, while give_up limits the
            // whole run of busy answers.
            mc->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            mc->completed = mc->timed_out = mc->eh_finished = false;
            // Must be on the books before queuecommand is called: the driver may complete the
            // command before that call returns, and on_done would count it as stray.
            h->inflight[mc.get()] = mc;
            d->refs++;  // a command the driver may still hold keeps its device
            d->inflight++;
            h->busy++;
        }
        const int rc = h->pub.hostt->queuecommand(c, on_done);
        if (rc == 0) break;
        // Busy: the command is the mid-layer's again; it is queued anew shortly.
        {
            std::lock_guard<std::mutex> g(s.m);
            // The driver completed the command although it answered busy; the completion wins and
            // the command is not offered again.
            if (mc->completed) break;
            retire_locked(mc.get());
        }
        // Time spent waiting for a free slot counts too. A command given up here was not with the
        // driver, so no error handling runs for it.
        if (std::chrono::steady_clock::now() >= give_up) {
            {
                std::lock_guard<std::mutex> g(s.m);
                s.counts.busy_expired++;
            }
            memset(io->sense, 0, sizeof io->sense);
            io->resid = io->len;
            return HOST_SCSI_DID_TIME_OUT << 16;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_lock<std::mutex> g(s.m);
    // No time limit is needed here: a command the driver does not complete is ended by eh_thread
    // after its deadline.
    s.cv.wait(g, [&] { return mc->completed || mc->eh_finished; });
    uint32_t result;
    if (mc->completed)
        result = mc->result;
    else
        result = (mc->offline ? HOST_SCSI_DID_NO_CONNECT : HOST_SCSI_DID_TIME_OUT) << 16;
    if (mc->completed) {
        memcpy(io->sense, c->sense_buffer, sizeof io->sense);
        // For a read of 4096 bytes with a residual of 512, the copy below moves 3584; a residual
        // above the length moves none.
        io->resid = c->resid;
        // Only what the device moved reaches the caller.
        if (io->len && io->direction == HOST_SCSI_DATA_FROM_DEVICE)
            memcpy(io->data, mc->buf, io->len - std::min(io->resid, io->len));
    } else {
        // Without a completion there is no sense data to pass on, and the whole length counts as
        // not moved.
        memset(io->sense, 0, sizeof io->sense);
        io->resid = io->len;
    }
    return result;
}

}  // namespace

// Runs when the last holder lets go, which keeps the buffer mapped while an offline command is
// still on the books. The mapping is released before the memory under it. on_done may be that last
// holder, with the mutex held and the device already freed, so nothing here may lock the mutex or
// use dev.
mid_cmd::~mid_cmd() {
    if (bus) hostctl::dma_premap_release(bus);
    free(buf);
}

// The pointer is good only while the mutex is held; take a reference before releasing it.
mid_dev *find_dev_locked(const std::string &name) {
    for (mid_host *h : st().hosts)
        for (mid_dev *d : h->devs)
            if (!d->removed && d->name == name) return d;
    return nullptr;
}

// The smaller of the sector limit and one page per list entry: 128 sectors allow 65536 bytes, but
// 8 entries only 32768, so 32768 is returned. The casts make the products 64-bit.
uint64_t max_transfer(const mid_host *h) {
    return std::min<uint64_t>((uint64_t)h->pub.hostt->max_sectors * 512, (uint64_t)h->pub.hostt->sg_tablesize * kPage);
}

// The return value tells only whether the request was well formed; how the command ended is in
// io->result. The caller must hold a reference on the device throughout.
int execute(mid_dev *d, hostctl::scsi_io *io) {
    if (io->cdb.empty() || io->cdb.size() > HOST_SCSI_MAX_CDB) return -EINVAL;
    if (io->len && (!io->data || io->direction == HOST_SCSI_DATA_NONE)) return -EINVAL;
    if (io->len > max_transfer(d->h)) return -EINVAL;
    uint32_t timeout = io->timeout_ms;
    if (!timeout) {
        std::lock_guard<std::mutex> g(st().m);
        timeout = st().default_timeout_ms;
    }
    io->attempts = 0;
    for (;;) {
        io->attempts++;
        io->result = run_once(d, io, timeout);
        // The first try is not a retry: with retries at 2 a command runs at most three times.
        if (io->attempts > io->retries || !wants_retry(io->result, io->sense)) break;
        std::lock_guard<std::mutex> g(st().m);
        st().counts.retries++;
    }
    return 0;
}

}  // namespace hostscsi

using namespace hostscsi;

// The host is listed from here on, but takes no devices until host_scsi_add_host. The driver's
// private area starts out zeroed.
HOST_API host_scsi_host *host_scsi_host_alloc(const host_scsi_host_template *t, size_t priv_bytes) {
    if (!t || !t->queuecommand) return nullptr;
    auto *h = new (std::nothrow) mid_host;
    if (!h) return nullptr;
    h->pub.hostt = t;
    h->pub.host_private = h;
    // At least one byte is asked for, so a null pointer can only mean that the allocation failed.
    h->pub.hostdata = static_cast<unsigned char *>(calloc(1, priv_bytes ? priv_bytes : 1));
    if (!h->pub.hostdata) {
        delete h;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(st().m);
    h->pub.host_no = st().next_host_no++;
    st().hosts.push_back(h);
    return &h->pub;
}

HOST_API int host_scsi_add_host(host_scsi_host *host, host_pci_dev *dev) {
    if (!host || !dev) return -EINVAL;
    mid_host *h = host_of(host);
    std::lock_guard<std::mutex> g(st().m);
    // A host is added once; after removal it cannot be added again.
    if (h->added || h->removed) return -EINVAL;
    h->pci = dev;
    h->added = true;
    try {
        // The new thread first needs the mutex held here, so it starts work only after this
        // function is done. If it cannot be started, the flag is taken back.
        h->eh = std::thread(eh_thread, h);
    } catch (...) {
        h->added = false;
        return -ENOMEM;
    }
    return 0;
}

HOST_API void host_scsi_remove_host(host_scsi_host *host) {
    if (!host) return;
    mid_host *h = host_of(host);
    std::vector<mid_dev *> devs;
    {
        std::lock_guard<std::mutex> g(st().m);
        if (h->removed) return;
        for (mid_dev *d : h->devs)
            if (!d->removed) {
                // The references keep the devices valid once the mutex is released; removal cannot
                // run under it, because it locks the mutex itself and waits.
                d->refs++;
                devs.push_back(d);
            }
    }
    // Devices go before the error handler stops, since their removal waits for commands that may
    // need a time-out to end.
    for (mid_dev *d : devs) {
        host_scsi_remove_device(&d->pub);
        host_scsi_device_put(&d->pub);
    }
    std::thread eh;
    {
        std::lock_guard<std::mutex> g(st().m);
        h->removed = true;
        h->eh_stop = true;
        eh = std::move(h->eh);
        st().eh_cv.notify_all();
        st().cv.notify_all();
    }
    // Joined without the mutex, which eh_thread needs in order to see eh_stop. For the same reason
    // this must not be called from one of the driver's error handlers, which run on that thread.
    if (eh.joinable()) eh.join();
}

// Devices hold references too, so the host may outlive this call until the last of them is
// released. An added host must be removed first, because destroying a std::thread that is still
// joinable ends the process.
HOST_API void host_scsi_host_put(host_scsi_host *host) {
    if (!host) return;
    mid_host *h = host_of(host);
    std::lock_guard<std::mutex> g(st().m);
    if (--h->refs == 0) free_host_locked(h);
}

HOST_API int host_scsi_add_device(host_scsi_host *host, uint32_t channel, uint32_t id, uint32_t lun) {
    if (!host) return -EINVAL;
    mid_host *h = host_of(host);
    mid_dev *d;
    {
        std::lock_guard<std::mutex> g(st().m);
        // Channel and id limits are inclusive, the lun limit is not; a max_lun of 0 still admits
        // lun 0.
        if (!h->added || h->removed || channel > host->max_channel || id > host->max_id || lun >= std::max(1u, host->max_lun))
            return -EINVAL;
        for (mid_dev *o : h->devs)
            if (!o->removed && o->pub.channel == channel && o->pub.id == id && o->pub.lun == lun) return -EEXIST;
        d = new (std::nothrow) mid_dev;
        if (!d) return -ENOMEM;
        d->h = h;
        d->pub.host = host;
        d->pub.channel = channel;
        d->pub.id = id;
        d->pub.lun = lun;
        d->pub.queue_depth = host->hostt->cmd_per_lun;
        d->pub.host_private = d;
        // Id 3 gives qtxsd3 for lun 0 and qtxsd3_2 for lun 2.
        d->name = "qtxsd" + std::to_string(id) + (lun ? "_" + std::to_string(lun) : "");
        d->minor = st().next_minor++;
        h->refs++;
        h->devs.push_back(d);
    }
    // Called without the mutex, which serve_device takes itself. The device is already listed, so
    // a failure has to unlist it and drop its reference.
    int rc = serve_device(d);
    if (rc) {
        std::lock_guard<std::mutex> g(st().m);
        d->removed = true;
        h->devs.erase(std::remove(h->devs.begin(), h->devs.end(), d), h->devs.end());
        drop_dev_locked(d);
        return rc;
    }
    return 0;
}

// A device found comes with a reference that the caller gives back through host_scsi_device_put.
HOST_API host_scsi_device *host_scsi_device_lookup(host_scsi_host *host, uint32_t channel, uint32_t id, uint32_t lun) {
    if (!host) return nullptr;
    std::lock_guard<std::mutex> g(st().m);
    for (mid_dev *d : host_of(host)->devs)
        if (!d->removed && d->pub.channel == channel && d->pub.id == id && d->pub.lun == lun) {
            d->refs++;
            return &d->pub;
        }
    return nullptr;
}

HOST_API void host_scsi_device_put(host_scsi_device *sdev) {
    if (!sdev) return;
    std::lock_guard<std::mutex> g(st().m);
    drop_dev_locked(dev_of(sdev));
}

HOST_API void host_scsi_remove_device(host_scsi_device *sdev) {
    if (!sdev) return;
    mid_dev *d = dev_of(sdev);
    {
        std::lock_guard<std::mutex> g(st().m);
        if (d->removed) return;
        // Set before the wait below, so run_once admits no new commands and those waiting for a
        // slot leave with no-connect.
        d->removed = true;
        st().cv.notify_all();
    }
    // Must run without the mutex: it joins the probe thread, which needs the mutex to finish.
    unserve_device(d);
    std::unique_lock<std::mutex> g(st().m);
    // Commands of an offline device may stay with the driver; the others end first.
    st().cv.wait(g, [&] {
        for (auto &[p, mc] : d->h->inflight)
            if (mc->dev == d && !mc->offline) return false;
        return true;
    });
    auto &devs = d->h->devs;
    devs.erase(std::remove(devs.begin(), devs.end(), d), devs.end());
    drop_dev_locked(d);
}

// Works on a snapshot and calls fn without the mutex, so fn may use the other functions here, even
// to remove the device. A device removed in between is still visited, kept valid by its reference.
HOST_API void host_scsi_for_each_device(host_scsi_host *host, void (*fn)(host_scsi_device *, void *), void *arg) {
    if (!host || !fn) return;
    std::vector<mid_dev *> devs;
    {
        std::lock_guard<std::mutex> g(st().m);
        for (mid_dev *d : host_of(host)->devs)
            if (!d->removed) {
                d->refs++;
                devs.push_back(d);
            }
    }
    for (mid_dev *d : devs) {
        fn(&d->pub, arg);
        host_scsi_device_put(&d->pub);
    }
}

HOST_API void host_scsi_adjust_queue_depth(host_scsi_device *sdev, int tagged, uint32_t depth) {
    if (!sdev) return;
    std::lock_guard<std::mutex> g(st().m);
    sdev->tagged = tagged;
    // A stored 0 would make run_once fall back to cmd_per_lun, so 0 becomes 1.
    sdev->queue_depth = depth ? depth : 1;
    st().cv.notify_all();
}

// Copies from the start of the command's buffer, cut to the request's length, and returns the
// bytes copied, 0 for a command without data. The residual is left for the driver to set.
HOST_API uint32_t host_scsi_sg_copy_to(host_scsi_cmnd *cmd, const void *buf, uint32_t len) {
    mid_cmd *mc = cmd ? static_cast<mid_cmd *>(cmd->host_private) : nullptr;
    if (!mc || !mc->buf || !buf) return 0;
    const uint32_t n = std::min(len, cmd->request_bufflen);
    memcpy(mc->buf, buf, n);
    return n;
}

HOST_API uint32_t host_scsi_sg_copy_from(host_scsi_cmnd *cmd, void *buf, uint32_t len) {
    mid_cmd *mc = cmd ? static_cast<mid_cmd *>(cmd->host_private) : nullptr;
    if (!mc || !mc->buf || !buf) return 0;
    const uint32_t n = std::min(len, cmd->request_bufflen);
    memcpy(buf, mc->buf, n);
    return n;
}

namespace hostctl {

// The reference taken under the mutex keeps the device valid while the command runs without it,
// even if the device is removed meanwhile.
int scsi_execute(const std::string &device, scsi_io *io) {
    mid_dev *d;
    {
        std::lock_guard<std::mutex> g(st().m);
        d = find_dev_locked(device);
        if (!d) return -ENODEV;
        d->refs++;
    }
    int rc = execute(d, io);
    std::lock_guard<std::mutex> g(st().m);
    drop_dev_locked(d);
    return rc;
}

std::vector<std::string> scsi_devices() {
    std::lock_guard<std::mutex> g(st().m);
    std::vector<std::string> out;
    for (mid_host *h : st().hosts)
        for (mid_dev *d : h->devs)
            if (!d->removed) out.push_back(d->name);
    return out;
}

// Returns false, leaving the outputs untouched, for an unknown device or one whose geometry has
// not been read yet. Either output may be null. The geometry's mutex and the shared one are taken
// in turn, not nested.
bool scsi_capacity(const std::string &device, uint64_t *blocks, uint32_t *block_bytes) {
    mid_dev *d;
    {
        std::lock_guard<std::mutex> g(st().m);
        d = find_dev_locked(device);
        if (!d) return false;
        d->refs++;
    }
    bool known;
    {
        std::lock_guard<std::mutex> g(d->geom_m);
        known = d->geom_known;
        if (known && blocks) *blocks = d->blocks;
        if (known && block_bytes) *block_bytes = d->block_bytes;
    }
    std::lock_guard<std::mutex> g(st().m);
    drop_dev_locked(d);
    return known;
}

// Applies to commands that start later without a time-out of their own; 0 becomes 1 ms.
void scsi_set_default_timeout(uint32_t ms) {
    std::lock_guard<std::mutex> g(st().m);
    st().default_timeout_ms = ms ? ms : 1;
}

scsi_eh_counts scsi_eh_stats() {
    std::lock_guard<std::mutex> g(st().m);
    return st().counts;
}

// The count is shared by the hosts and used up one step at a time. Four skips take one timed-out
// command through its whole escalation and put its device offline, unless it completes first.
void scsi_eh_skip_steps(int steps) {
    std::lock_guard<std::mutex> g(st().m);
    st().eh_skip = steps;
}

uint64_t scsi_stray_completions() {
    std::lock_guard<std::mutex> g(st().m);
    return st().stray;
}

int scsi_hosts_live() {
    std::lock_guard<std::mutex> g(st().m);
    return static_cast<int>(st().hosts.size());
}

// Includes commands of offline devices that still wait for a late completion from the driver.
int scsi_commands_live() {
    std::lock_guard<std::mutex> g(st().m);
    int n = 0;
    for (mid_host *h : st().hosts) n += static_cast<int>(h->inflight.size());
    return n;
}

}  // namespace hostctl
