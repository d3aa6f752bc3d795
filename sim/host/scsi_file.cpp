// The file dev/qtxsd<N> of a SCSI device: what a disk node answers to the tools users reach for.
// SG_IO takes the caller's header, command block, data and sense buffer through the user-copy
// calls and runs the command once through the mid-layer; plain reads and writes of any offset and
// length become READ(16) and WRITE(16) commands of whole blocks (a piece of a block is read whole
// and, for a write, merged and written back), retried where the result asks for it. The geometry
// they go by (and the size the file shows) is read from the device when it is added.
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fs_internal.h"
#include "host/uaccess.h"
#include "scsi_internal.h"

namespace hostscsi {
namespace {

constexpr unsigned kSgIo = 0x2285;
constexpr unsigned kSgGetVersionNum = 0x2282;
constexpr unsigned kBlkSszGet = 0x1268;
constexpr unsigned kBlkGetSize64 = 0x80081272;
constexpr int kSgVersion = 30527;
constexpr uint32_t kStatusCheckCondition = 2;

static_assert(sizeof(sg_io_hdr_t) == 88, "the caller's header as the 64-bit ABI lays it out");

// The device of an open file, with a reference; none once it is being removed.
mid_dev *hold(host_file *f) {
    std::lock_guard<std::mutex> g(st().m);
    for (mid_host *h : st().hosts)
        for (mid_dev *d : h->devs)
            if (d->minor == f->minor && !d->removed) {
                d->refs++;
                return d;
            }
    return nullptr;
}

void release(mid_dev *d) { host_scsi_device_put(&d->pub); }

uint64_t be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

void put_be(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

bool good(const hostctl::scsi_io &io) { return io.result == 0; }

// READ CAPACITY(16), or (10) when the device refuses it.
bool learn_geometry(mid_dev *d) {
    {
        std::lock_guard<std::mutex> g(d->geom_m);
        if (d->geom_known) return true;
    }
    uint8_t data[32] = {};
    hostctl::scsi_io io;
    io.cdb = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    io.direction = HOST_SCSI_DATA_FROM_DEVICE;
    io.data = data;
    io.len = 32;
    uint64_t blocks = 0;
    uint32_t bytes = 0;
    if (execute(d, &io) == 0 && good(io)) {
        blocks = be(data, 8) + 1;
        bytes = static_cast<uint32_t>(be(data + 8, 4));
    } else {
        io = {};
        io.cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        io.direction = HOST_SCSI_DATA_FROM_DEVICE;
        io.data = data;
        io.len = 8;
        if (execute(d, &io) != 0 || !good(io)) return false;
        blocks = be(data, 4) + 1;
        bytes = static_cast<uint32_t>(be(data + 4, 4));
    }
    if (!bytes) return false;
    std::lock_guard<std::mutex> g(d->geom_m);
    d->block_bytes = bytes;
    d->blocks = blocks;
    d->geom_known = true;
    hostfs::set_device_size(&d->misc, blocks * bytes);
    return true;
}

// One READ(16) or WRITE(16) of `n` bytes (whole blocks) from block `lba`.
bool block_io(mid_dev *d, bool write, uint8_t *buf, uint32_t n, uint64_t lba, uint32_t bs) {
    hostctl::scsi_io io;
    io.cdb.assign(16, 0);
    io.cdb[0] = write ? 0x8A : 0x88;
    put_be(&io.cdb[2], lba, 8);
    put_be(&io.cdb[10], n / bs, 4);
    io.direction = write ? HOST_SCSI_DATA_TO_DEVICE : HOST_SCSI_DATA_FROM_DEVICE;
    io.data = buf;
    io.len = n;
    return execute(d, &io) == 0 && good(io);
}

// Holds blocks [first, last] for a write of the file, waiting for the writes that hold any of them.
class span_hold {
  public:
    span_hold(mid_dev *d, uint64_t first, uint64_t last) : d_(d), span_(first, last) {
        std::unique_lock<std::mutex> g(d_->span_m);
        d_->span_cv.wait(g, [&] {
            for (const auto &o : d_->spans)
                if (o.first <= last && first <= o.second) return false;
            return true;
        });
        d_->spans.push_back(span_);
    }
    ~span_hold() {
        std::lock_guard<std::mutex> g(d_->span_m);
        auto &v = d_->spans;
        v.erase(std::find(v.begin(), v.end(), span_));
        d_->span_cv.notify_all();
    }
    span_hold(const span_hold &) = delete;
    span_hold &operator=(const span_hold &) = delete;

  private:
    mid_dev *d_;
    std::pair<uint64_t, uint64_t> span_;
};

// Any offset and length, as a block device's file serves them: whole blocks in chunks the host
// takes, and a piece of a block through the whole block (read, and for a write merged and
// written back). The bytes moved, or a negative errno value when none.
long transfer(mid_dev *d, bool write, uint8_t *buf, size_t len, uint64_t off) {
    if (!learn_geometry(d)) return -EIO;
    uint32_t bs;
    uint64_t total;
    {
        std::lock_guard<std::mutex> g(d->geom_m);
        bs = d->block_bytes;
        total = d->blocks * bs;
    }
    if (off >= total) return write && len ? -ENOSPC : 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, total - off));
    if (!len) return 0;
    uint64_t chunk = max_transfer(d->h);
    chunk = chunk / bs * bs;
    if (!chunk) return -EIO;
    std::vector<uint8_t> block(bs);
    // A write holds every block it touches: a piece's read-modify-write, and a whole-block write
    // that meets a block under one, must not interleave.
    std::unique_ptr<span_hold> hold;
    if (write) hold = std::make_unique<span_hold>(d, off / bs, (off + len - 1) / bs);
    size_t done = 0;
    auto failed = [&] { return done ? static_cast<long>(done) : -EIO; };
    while (done < len) {
        const uint64_t at = off + done;
        const uint32_t in = static_cast<uint32_t>(at % bs);
        if (in || len - done < bs) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bs - in, len - done));
            if (!block_io(d, false, block.data(), bs, at / bs, bs)) return failed();
            if (write) {
                memcpy(block.data() + in, buf + done, n);
                if (!block_io(d, true, block.data(), bs, at / bs, bs)) return failed();
            } else {
                memcpy(buf + done, block.data() + in, n);
            }
            done += n;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, (len - done) / bs * bs));
        if (!block_io(d, write, buf + done, n, at / bs, bs)) return failed();
        done += n;
    }
    return static_cast<long>(done);
}

long sg_io(mid_dev *d, unsigned long arg) {
    void *uhdr = reinterpret_cast<void *>(arg);
    sg_io_hdr_t h;
    if (host_copy_from_user(&h, uhdr, sizeof h)) return -EFAULT;
    if (h.interface_id != 'S') return -ENOSYS;
    if (h.cmd_len == 0 || h.cmd_len > HOST_SCSI_MAX_CDB || h.iovec_count) return -EINVAL;
    if (!h.cmdp || (h.dxfer_len && !h.dxferp)) return -EFAULT;
    hostctl::scsi_io io;
    io.cdb.resize(h.cmd_len);
    if (host_copy_from_user(io.cdb.data(), h.cmdp, h.cmd_len)) return -EFAULT;
    std::vector<uint8_t> data;
    switch (h.dxfer_direction) {
    case SG_DXFER_NONE:
        break;
    case SG_DXFER_TO_DEV:
        io.direction = HOST_SCSI_DATA_TO_DEVICE;
        break;
    case SG_DXFER_FROM_DEV:
    case SG_DXFER_TO_FROM_DEV:
        io.direction = HOST_SCSI_DATA_FROM_DEVICE;
        break;
    default:
        return -EINVAL;
    }
    if (io.direction != HOST_SCSI_DATA_NONE && h.dxfer_len) {
        // The caller's length is checked before anything is sized by it.
        if (h.dxfer_len > max_transfer(d->h)) return -EINVAL;
        try {
            data.resize(h.dxfer_len);
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }
        if (h.dxfer_direction != SG_DXFER_FROM_DEV && host_copy_from_user(data.data(), h.dxferp, h.dxfer_len))
            return -EFAULT;
        io.data = data.data();
        io.len = h.dxfer_len;
    }
    io.timeout_ms = h.timeout;
    io.retries = 0;  // a pass-through command is the caller's to retry
    const auto start = std::chrono::steady_clock::now();
    int rc = execute(d, &io);
    if (rc) return rc;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    h.status = static_cast<unsigned char>(io.result & 0xFF);
    h.masked_status = static_cast<unsigned char>((h.status >> 1) & 0x7F);
    h.msg_status = 0;
    h.host_status = static_cast<unsigned short>((io.result >> 16) & 0xFF);
    h.driver_status = static_cast<unsigned short>((io.result >> 24) & 0xFF);
    h.resid = static_cast<int>(std::min(io.resid, io.len));
    h.duration = static_cast<unsigned int>(ms.count());
    h.info = io.result ? SG_INFO_CHECK : SG_INFO_OK;
    h.sb_len_wr = 0;
    if (h.status == kStatusCheckCondition && h.sbp && h.mx_sb_len) {
        const uint32_t have = 8u + io.sense[7];
        const uint32_t n = std::min<uint32_t>({h.mx_sb_len, have, HOST_SCSI_SENSE_BYTES});
        if (host_copy_to_user(h.sbp, io.sense, n)) return -EFAULT;
        h.sb_len_wr = static_cast<unsigned char>(n);
    }
    if (io.direction == HOST_SCSI_DATA_FROM_DEVICE && io.len) {
        const uint32_t n = io.len - static_cast<uint32_t>(h.resid);
        if (n && host_copy_to_user(h.dxferp, data.data(), n)) return -EFAULT;
    }
    if (host_copy_to_user(uhdr, &h, sizeof h)) return -EFAULT;
    return 0;
}

long file_ioctl(host_file *f, unsigned int cmd, unsigned long arg) {
    mid_dev *d = hold(f);
    if (!d) return -ENODEV;
    long r;
    switch (cmd) {
    case kSgIo:
        r = sg_io(d, arg);
        break;
    case kSgGetVersionNum:
        r = host_copy_to_user(reinterpret_cast<void *>(arg), &kSgVersion, sizeof kSgVersion) ? -EFAULT : 0;
        break;
    case kBlkSszGet:
    case kBlkGetSize64: {
        if (!learn_geometry(d)) {
            r = -EIO;
            break;
        }
        uint64_t size;
        int bs;
        {
            std::lock_guard<std::mutex> g(d->geom_m);
            size = d->blocks * d->block_bytes;
            bs = static_cast<int>(d->block_bytes);
        }
        void *to = reinterpret_cast<void *>(arg);
        r = (cmd == kBlkSszGet ? host_copy_to_user(to, &bs, sizeof bs) : host_copy_to_user(to, &size, sizeof size))
                ? -EFAULT
                : 0;
        break;
    }
    default:
        r = -ENOTTY;
    }
    release(d);
    return r;
}

long file_read(host_file *f, void *buf, size_t len, uint64_t off) {
    mid_dev *d = hold(f);
    if (!d) return -ENODEV;
    long r = transfer(d, false, static_cast<uint8_t *>(buf), len, off);
    release(d);
    return r;
}

long file_write(host_file *f, void *buf, size_t len, uint64_t off) {
    mid_dev *d = hold(f);
    if (!d) return -ENODEV;
    long r = transfer(d, true, static_cast<uint8_t *>(buf), len, off);
    release(d);
    return r;
}

const host_file_ops kOps = {nullptr, nullptr, file_ioctl, nullptr};

}  // namespace

int serve_device(mid_dev *d) {
    d->misc.minor = d->minor;
    d->misc.name = d->name.c_str();
    d->misc.fops = &kOps;
    int rc = host_misc_register(&d->misc);
    if (rc) return rc;
    hostfs::set_device_rw(&d->misc, file_read, file_write);
    d->served = true;
    // As a disk driver does when a disk appears: its capacity, on a thread of its own so that
    // the driver presenting the device is not waited for.
    {
        std::lock_guard<std::mutex> g(st().m);
        d->refs++;
    }
    try {
        d->probe = std::thread([d] {
            learn_geometry(d);
            release(d);
        });
    } catch (...) {
        release(d);
    }
    return 0;
}

void unserve_device(mid_dev *d) {
    if (d->probe.joinable()) d->probe.join();
    if (d->served) host_misc_deregister(&d->misc);
    d->served = false;
}

}  // namespace hostscsi
