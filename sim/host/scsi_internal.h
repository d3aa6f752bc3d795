// Shared internals of the SCSI mid-layer: its hosts, devices and commands under one lock, and the
// device files that carry a device to user processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctl/hostctl_scsi.h"
#include "host/chrdev.h"
#include "host/scsi.h"

namespace hostscsi {

struct mid_dev;

struct mid_cmd {
    ~mid_cmd();
    host_scsi_cmnd c{};
    mid_dev *dev = nullptr;
    uint8_t *buf = nullptr;  // page-aligned, the command's data
    uint64_t bus = 0;        // of buf, mapped for the host's PCI device
    std::vector<host_sg_elem> sg;
    uint32_t result = 0;
    bool completed = false;    // the driver called done
    bool timed_out = false;
    bool eh_finished = false;  // the error handler ended it
    bool offline = false;      // ended by taking the device offline; the driver may still hold it
    std::chrono::steady_clock::time_point deadline;
};

struct mid_host {
    host_scsi_host pub{};
    host_pci_dev *pci = nullptr;
    bool added = false;
    bool removed = false;
    int refs = 1;  // the allocation's, and one per device record
    std::vector<mid_dev *> devs;
    std::map<mid_cmd *, std::shared_ptr<mid_cmd>> inflight;  // with the driver
    int busy = 0;
    std::thread eh;
    bool eh_stop = false;
    bool eh_running = false;  // no command is queued while the handler works
};

struct mid_dev {
    host_scsi_device pub{};
    mid_host *h = nullptr;
    std::string name;  // of its file
    uint32_t minor = 0;
    host_miscdev misc{};
    bool served = false;
    bool removed = false;
    bool offline = false;
    int refs = 1;
    int inflight = 0;
    // The geometry that reads and writes of the file go by, learnt from the device.
    std::mutex geom_m;
    bool geom_known = false;
    uint32_t block_bytes = 0;
    uint64_t blocks = 0;
    std::thread probe;
    // The blocks that writes of the file are changing now ([first, last] of each): a write waits
    // until no other one holds a block it touches, so that the read-modify-write of a piece of a
    // block cannot put back what another write of that block has just written.
    std::mutex span_m;
    std::condition_variable span_cv;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
};

struct state {
    std::mutex m;
    std::condition_variable cv;     // a command ended or left, a device or host changed
    std::condition_variable eh_cv;  // an error handler is to stop
    std::vector<mid_host *> hosts;
    uint32_t next_host_no = 0;
    uint32_t next_minor = 0x10000;  // above every misc minor
    uint32_t default_timeout_ms = 30000;
    uint64_t serial = 0;
    hostctl::scsi_eh_counts counts{};
    int eh_skip = 0;
    uint64_t stray = 0;
};
state &st();

mid_host *host_of(const host_scsi_host *h);
mid_dev *dev_of(const host_scsi_device *d);
// Under st().m: the present device whose file has that name, or nullptr.
mid_dev *find_dev_locked(const std::string &name);
// The most data one command of the host carries: what its driver's template allows.
uint64_t max_transfer(const mid_host *h);
// Runs a command with retries; the caller holds a reference on the device. 0 or -EINVAL.
int execute(mid_dev *d, hostctl::scsi_io *io);

// The device's file (scsi_file.cpp): served from add, removed before the device goes.
int serve_device(mid_dev *d);
void unserve_device(mid_dev *d);

}  // namespace hostscsi
