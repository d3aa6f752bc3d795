// The board's management processor as the driver meets it behind the byte link of pipeline 0's
// controller: a data register and a status register, the present bit of the feature word and
// the reset bit of the control register. Behind the link sits a tree of nodes, each with an
// address (a path of port numbers), a 31-byte descriptor, per-command data blocks, record images
// per selector, the power-limit block, the LED register and the log of usage reports it was sent
// (the bytes of every write of kMgmtUsage, to whichever node).
// The processor parses the driver's frames with its own codec and answers the kv commands; tests
// inject faults into its replies. Delays follow the host's clock, so a scaled clock makes a mute
// processor cheap.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qtxboard {

// Registers of the controller block (pipeline 0).
constexpr uint32_t kCtlLinkData = 0x1018;    // write: a byte to send; read: the next byte received
constexpr uint32_t kCtlLinkStatus = 0x1020;  // always decoded directly
constexpr uint32_t kLinkRxEmpty = 0x1;
constexpr uint32_t kLinkTxFull = 0x8;
constexpr uint32_t kFeatureMgmt = 0x10000000u;  // feature word 0x1204 bit 28: a processor is fitted
constexpr uint32_t kMgmtReset = 0x8000000u;     // control register 0x84 bit 27

// kv commands the processor serves.
constexpr uint8_t kMgmtDescriptor = 1;
constexpr uint8_t kMgmtRecord = 7;
constexpr uint8_t kMgmtSensors = 8;  // the voltage and current records; read whole, the sensor list
constexpr uint8_t kMgmtTemps = 9;     // the node's temperature records
constexpr uint8_t kMgmtFans = 34;     // the node's fan speed records
constexpr uint8_t kMgmtLed = 10;
constexpr uint8_t kMgmtPowerLimit = 32;
constexpr uint8_t kMgmtUsage = 43;

struct mgmt_node {
    std::vector<uint8_t> address;          // 1 to 8 port numbers
    std::array<uint8_t, 31> descriptor{};  // byte 1 the node kind
    // Read-only blocks by kv command (the sensor list under kMgmtSensors, monitor blocks ...).
    std::map<uint8_t, std::vector<uint8_t>> blocks;
    // Record images by selector (1 KiB each); a write stores its bytes at its offset.
    std::map<uint8_t, std::vector<uint8_t>> records;
    uint32_t power_limit[2] = {25000, 24900};
};

struct mgmt_desc {
    bool present = false;  // the feature word's bit and the processor behind the link
    // The nodes; the first is the driver's neighbour, whose port `port` the driver hangs on, so
    // the driver's address is its address and then `port`. Empty: default_mgmt_nodes().
    std::vector<mgmt_node> nodes;
    uint8_t port = 5;
    // Host microseconds the processor takes per byte from the transmit register (0: at once), and
    // how many bytes the register holds meanwhile.
    uint64_t byte_usec = 0;
    int tx_fifo = 16;
    // Host microseconds before a reply's first byte can be read.
    uint64_t reply_usec = 100;
    // From power-on: present but never answering, or answering only from the k-th reset on.
    bool silent = false;
    int mute_until_reset = 0;
};

// Two nodes: the controller node (kind 0) at 1.3 whose descriptor names one record place
// (selector 0) and the LED and power-monitor bits, carrying the model's default record and a
// sensor list; above it the adapter node (kind 2) at 1, without a record.
std::vector<mgmt_node> default_mgmt_nodes();

// A node's sensor block of exactly these records: an 8-bit id, then the value as 32 bits,
// little-endian. (The default nodes' sensor lists are padded to 640 bytes.)
std::vector<uint8_t> mgmt_sensor_records(std::initializer_list<std::pair<uint8_t, uint32_t>> entries);

// A frame as the processor sees it, stuffing and checksum removed.
struct mgmt_frame {
    std::vector<uint8_t> dst, src;
    std::array<uint8_t, 3> header{};
    std::vector<uint8_t> payload;
};

// What happens to the processor's next replies.
enum class mgmt_fault : uint8_t {
    none,
    drop,          // not sent
    delay,         // sent `usec` later
    late,          // held back until the driver's next frame has come in: after its retry
    bad_checksum,  // a checksum byte flipped
    bad_magic,     // the second magic byte wrong
    bad_length,    // the payload length byte 73
    mid_frame,     // the first half of the reply, then the whole reply: a frame start inside a frame
    wrong_sequence,
    wrong_sender,  // from another node's address
};

class mgmt_proc {
  public:
    explicit mgmt_proc(const mgmt_desc &desc);
    ~mgmt_proc();

    // ---- the registers (the board calls these under its lock) ----
    bool present() const;
    uint32_t read_status();
    uint8_t read_data();
    void write_data(uint8_t byte);
    void control_write(uint32_t value);  // the control register: bit 27 rising is a reset

    // ---- for tests ----
    // The next `replies` replies (-1: every one) suffer the fault.
    void inject(mgmt_fault f, int replies = 1, uint64_t usec = 0);
    // Answers nothing until the k-th reset (counted from now; 0: answers again at once).
    void mute_until_reset(int k);
    // Present but silent: never answers.
    void set_silent(bool silent);
    // An endless stream of noise on the line while on.
    void set_babble(bool on);
    // Queues a frame the processor sends of its own accord (after the bytes already queued).
    void send(const mgmt_frame &f);
    std::vector<mgmt_frame> received() const;  // good frames from the driver, in order
    std::vector<uint8_t> wire() const;         // every byte the driver wrote to the data register
    void clear_log();
    int resets() const;
    int bad_frames() const;  // frames from the driver with a bad checksum or layout
    // The nodes' state: record image, LED register, usage reports, power limit.
    std::vector<uint8_t> record(const std::vector<uint8_t> &node, uint8_t selector) const;
    void set_record(const std::vector<uint8_t> &node, uint8_t selector, const std::vector<uint8_t> &image);
    std::vector<uint8_t> led() const;  // one byte per bit position 0..31 written through kMgmtLed
    std::vector<std::vector<uint8_t>> usage_reports() const;
    // Replaces a node's read-only block while the board runs (empty: the block goes).
    void set_block(const std::vector<uint8_t> &node, uint8_t cmd, const std::vector<uint8_t> &bytes);
    uint32_t power_limit(const std::vector<uint8_t> &node) const;
    std::vector<uint8_t> driver_address() const;

    struct impl;

  private:
    std::unique_ptr<impl> p_;
};

}  // namespace qtxboard
