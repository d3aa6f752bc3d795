// The management processor behind pipeline 0's byte link (board/mgmt.h): its own frame codec,
// the node tree that answers the kv commands, and the faults a test puts into its replies.
#include "board/mgmt.h"

#include <algorithm>

#include "board/i2c.h"
#include "host/time.h"

namespace qtxboard {

namespace {

constexpr uint8_t kStart = 0x43;  // 'C': a frame's first byte, and doubled a data byte
constexpr uint8_t kMagic2 = 0x21;
// The largest kv message: the 8-byte header and 64 bytes of data.
constexpr size_t kMaxPayload = 72;
constexpr size_t kKvHeader = 8;
constexpr size_t kKvData = 64;
constexpr uint8_t kTypeEcho = 1;
constexpr uint8_t kTypeKv = 3;
// What a babbling line carries: frame starts that never come to a good frame.
constexpr uint8_t kNoise[] = {0x55, 0x43, 0x21, 0x02, 0xAA, 0x43, 0x21, 0x01, 0x09, 0x00};

// Ones' complement sum over little-endian byte pairs, with each carry folded back in; an odd last
// byte counts as a low byte. The bytes 0x43 0x21 add up to 0x2143 and give 0xDEBC.
uint16_t checksum(const std::vector<uint8_t> &b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        sum += (i & 1) ? uint32_t{b[i]} << 8 : b[i];
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Builds the frame before stuffing, in the layout push() parses. The checksum covers all bytes
// before it and goes out low byte first. Lengths are not checked here, so a caller can build a
// frame that a receiver refuses.
std::vector<uint8_t> body_of(const mgmt_frame &f) {
    std::vector<uint8_t> b{kStart, kMagic2, 1, static_cast<uint8_t>(f.dst.size())};
    b.insert(b.end(), f.dst.begin(), f.dst.end());
    b.push_back(static_cast<uint8_t>(f.src.size()));
    b.insert(b.end(), f.src.begin(), f.src.end());
    b.insert(b.end(), f.header.begin(), f.header.end());
    b.push_back(static_cast<uint8_t>(f.payload.size()));
    b.insert(b.end(), f.payload.begin(), f.payload.end());
    uint16_t c = checksum(b);
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

std::vector<uint8_t> stuff(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> w;
    for (size_t i = 0; i < body.size(); ++i) {
        w.push_back(body[i]);
        // The opening byte stays single, which is how the receiver tells a new frame from data: 43
        // 21 43 goes out as 43 21 43 43. Checksum bytes are doubled too.
        if (i && body[i] == kStart) w.push_back(kStart);
    }
    return w;
}

// The top byte is widened first, since shifting an int into its sign bit is not portable.
uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// Packs five-byte records, an id and its value low byte first, into a zero-filled 640-byte block
// with room for 128 of them. {29, 12000} becomes 1D E0 2E 00 00.
std::vector<uint8_t> sensor_list(std::initializer_list<std::pair<uint8_t, uint32_t>> entries) {
    std::vector<uint8_t> l(640, 0);
    size_t at = 0;
    for (auto [id, v] : entries) {
        l[at] = id;
        for (int i = 0; i < 4; ++i) l[at + 1 + i] = static_cast<uint8_t>(v >> (8 * i));
        at += 5;
    }
    return l;
}

}  // namespace

// The same five-byte records without the zero fill, so the length is exactly five times the number
// of entries.
std::vector<uint8_t> mgmt_sensor_records(std::initializer_list<std::pair<uint8_t, uint32_t>> entries) {
    std::vector<uint8_t> l;
    for (auto [id, v] : entries) {
        l.push_back(id);
        for (int i = 0; i < 4; ++i) l.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return l;
}

// The controller must stay first in the list: nodes[0] answers frames sent to address {0}, and
// driver_address() is built from it.
std::vector<mgmt_node> default_mgmt_nodes() {
    std::array<std::vector<uint8_t>, 3> images = default_mid_images();
    auto image = [](std::vector<uint8_t> v) {
        // Records have a fixed size of 1024 bytes; the unused tail reads as 0xFF.
        v.resize(1024, 0xFF);
        return v;
    };
    mgmt_node ctl;
    ctl.address = {1, 3};
    ctl.descriptor[1] = 0;                  // controller
    ctl.descriptor[4] = 0x60;               // status bits 13 (LED) and 14 (power monitor)
    ctl.descriptor[12] = 1;                 // one record place
    ctl.descriptor[15] = 9, ctl.descriptor[16] = 3, ctl.descriptor[17] = 2, ctl.descriptor[18] = 1;  // 1.2.3 9
    ctl.descriptor[19] = 4, ctl.descriptor[20] = 0, ctl.descriptor[21] = 1, ctl.descriptor[22] = 1;  // 1.1.0 4
    ctl.records[0] = image(images[2]);
    ctl.blocks[kMgmtSensors] = sensor_list({{29, 12000}, {30, 1500}});
    mgmt_node adapter;
    adapter.address = {1};
    adapter.descriptor[1] = 2;              // adapter
    adapter.descriptor[12] = 1;
    adapter.descriptor[15] = 1, adapter.descriptor[16] = 0, adapter.descriptor[17] = 5, adapter.descriptor[18] = 2;  // 2.5.0 1
    adapter.descriptor[19] = 2, adapter.descriptor[20] = 0, adapter.descriptor[21] = 4, adapter.descriptor[22] = 2;  // 2.4.0 2
    adapter.records[0] = image(images[0]);
    adapter.blocks[kMgmtSensors] = sensor_list({{29, 12100}, {30, 800}, {31, 12050}});
    return {ctl, adapter};
}

// All state sits behind the one mutex m. The public mgmt_proc methods that touch changing state
// take it; the methods in here do not lock, and must not, because the mutex is not recursive.
struct mgmt_proc::impl {
    mutable std::mutex m;
    mgmt_desc d;
    std::vector<mgmt_node> nodes;
    // The transmit register: bytes still to be taken, and when the last one will have been.
    std::deque<uint8_t> tx;
    // The time at which the front byte of tx is taken; it means nothing while tx is empty.
    uint64_t tx_done_usec = 0;
    // The receiver: the frame so far (unstuffed) and a 'C' waiting for its partner.
    std::vector<uint8_t> rx;
    bool rx_c = false;
    // Bytes for the driver with the host time from which each can be read.
    std::deque<std::pair<uint8_t, uint64_t>> out;
    mgmt_fault fault = mgmt_fault::none;
    // Replies still to be spoilt. A negative count does not run down, so the fault stays until
    // inject() replaces it.
    int fault_left = 0;
    uint64_t fault_usec = 0;
    // Rising reset edges still needed before the nodes answer again.
    int mute_resets = 0;
    bool silent = false;
    bool babble = false;
    size_t noise_at = 0;
    bool reset_high = false;
    int resets = 0;
    int bad = 0;
    // Each frame with a good checksum, including those that get no answer.
    std::vector<mgmt_frame> log;
    std::vector<uint8_t> held;  // a late reply, sent when the next frame comes in
    // Each byte as it was taken, still stuffed and with any noise.
    std::vector<uint8_t> wire;
    std::vector<uint8_t> led = std::vector<uint8_t>(32, 0);
    std::vector<std::vector<uint8_t>> usage;

    mgmt_node *node_at(const std::vector<uint8_t> &a) {
        for (mgmt_node &n : nodes)
            if (n.address == a) return &n;
        return nullptr;
    }
    // The driver sits one step below the first node: address {1, 3} and port 0 give {1, 3, 0}.
    std::vector<uint8_t> driver_address() const {
        std::vector<uint8_t> a = nodes.empty() ? std::vector<uint8_t>{} : nodes[0].address;
        a.push_back(d.port);
        return a;
    }

    // All bytes of one call become readable at the same time. The reader looks only at the front
    // of the queue, so a frame queued behind a delayed one waits for it.
    void queue(const std::vector<uint8_t> &bytes, uint64_t at) {
        for (uint8_t b : bytes) out.emplace_back(b, at);
    }

    // ---- transmit register: the processor takes bytes at its own pace ----
    void drain_tx(uint64_t now) {
        // No thread runs the processor; register accesses catch it up. With byte_usec 10 and the
        // first byte due at 110, a call at 125 takes the bytes due at 110 and 120 and leaves the
        // next for 130.
        while (!tx.empty() && tx_done_usec <= now) {
            uint8_t b = tx.front();
            tx.pop_front();
            take(b);
            if (!tx.empty()) tx_done_usec += d.byte_usec;
        }
    }

    // ---- receiver ----
    void take(uint8_t b) {
        wire.push_back(b);
        // Inside a frame a 0x43 is held back until the next byte shows what it was: a second 0x43
        // makes it one data byte, and any other byte makes it the start of a new frame.
        if (rx_c) {
            rx_c = false;
            if (b == kStart) {
                push(kStart);
            } else {
                // A 'C' that is not doubled starts a frame: what came before is lost.
                if (!rx.empty()) bad++;
                rx = {kStart};
                push(b);
            }
            return;
        }
        if (b == kStart) {
            // With no frame open there is nothing to escape, so the start byte opens one at once.
            if (rx.empty()) push(b);
            else rx_c = true;
            return;
        }
        if (rx.empty()) return;  // noise between frames
        push(b);
    }

    // Adds one unstuffed byte and checks the frame again from its front, so a bad field is caught
    // as soon as it arrives. With dl, sl and pl as the two address lengths and the payload length,
    // a frame takes 9 + dl + sl + pl + 2 bytes: 22 for 2, 1 and 8.
    void push(uint8_t b) {
        rx.push_back(b);
        // Check what is there so far; a field out of its range ends the frame.
        auto fail = [this] {
            // Emptying rx makes take() skip the rest of the bad frame until the next start byte.
            bad++;
            rx.clear();
        };
        size_t n = rx.size();
        if (n >= 2 && rx[1] != kMagic2) return fail();
        if (n >= 3 && rx[2] != 1) return fail();
        if (n < 4) return;
        size_t dl = rx[3];
        if (dl < 1 || dl > 8) return fail();
        if (n < 5 + dl) return;
        size_t sl = rx[4 + dl];
        if (sl < 1 || sl > 8) return fail();
        if (n < 9 + dl + sl) return;
        size_t pl = rx[8 + dl + sl];
        if (pl < 1 || pl > kMaxPayload) return fail();
        size_t total = 9 + dl + sl + pl + 2;
        if (n < total) return;
        std::vector<uint8_t> body(rx.begin(), rx.begin() + static_cast<long>(total - 2));
        uint16_t c = checksum(body);
        if (rx[total - 2] != static_cast<uint8_t>(c) || rx[total - 1] != static_cast<uint8_t>(c >> 8)) return fail();
        mgmt_frame f;
        f.dst.assign(rx.begin() + 4, rx.begin() + 4 + static_cast<long>(dl));
        f.src.assign(rx.begin() + 5 + static_cast<long>(dl), rx.begin() + 5 + static_cast<long>(dl + sl));
        for (size_t i = 0; i < 3; ++i) f.header[i] = rx[5 + dl + sl + i];
        f.payload.assign(rx.begin() + 9 + static_cast<long>(dl + sl), rx.begin() + static_cast<long>(total - 2));
        rx.clear();
        // Logged before handle() decides whether to answer, so a test sees the requests a silent
        // processor ignored.
        log.push_back(f);
        // The held reply goes out ahead of the answer to this frame, so the driver meets the stale
        // one first.
        if (!held.empty()) {
            queue(held, host_usec());
            held.clear();
        }
        handle(f);
    }

    // ---- the nodes ----
    void handle(const mgmt_frame &f) {
        if (silent || mute_resets > 0) return;
        const bool self = f.dst == std::vector<uint8_t>{0};  // the neighbour itself
        mgmt_node *n = self ? (nodes.empty() ? nullptr : &nodes[0]) : node_at(f.dst);
        if (!n) return;  // for the driver, or for no node of the tree
        mgmt_frame r;
        r.dst = f.src;
        // A request to {0} is answered from {0}, not from the node's real address.
        r.src = self ? std::vector<uint8_t>{0} : n->address;
        // The last two header bytes change places, as the two ends of the exchange do.
        r.header = {f.header[0], f.header[2], f.header[1]};
        if (f.header[2] == kTypeEcho) {
            r.payload = f.payload;
            return reply(r);
        }
        if (f.header[2] != kTypeKv || f.payload.size() < kKvHeader) return;
        const uint8_t *p = f.payload.data();
        const uint8_t cmd = p[0];
        const bool write = p[1] & 1;
        // The length byte comes from the sender; without this check the copy below could read past
        // the payload. A length of 64 needs a payload of 72 bytes.
        if (write && p[2] + kKvHeader > f.payload.size()) return;
        const uint32_t offset = le32(p + 4);
        // The request's header is sent back, so byte 3 and the offset let the driver match the
        // reply. Byte 1 becomes the status, 1 for done and 0 for a refused write, and byte 2 the
        // data length.
        r.payload.assign(p, p + kKvHeader);
        r.payload[1] = 1;
        r.payload[2] = 0;
        std::vector<uint8_t> data;
        // Tells the driver its own address, length first: node {1, 3} with port 0 sends 3, 1, 3,
        // 0. Bytes 3 to 7 of this reply are zero instead of an echo.
        if (cmd == 0 && !write) {
            data.push_back(static_cast<uint8_t>(n->address.size() + 1));
            data.insert(data.end(), n->address.begin(), n->address.end());
            data.push_back(d.port);
            std::fill(r.payload.begin() + 3, r.payload.end(), 0);
        } else if (write) {
            std::vector<uint8_t> v(p + kKvHeader, p + kKvHeader + p[2]);
            if (!store(*n, cmd, offset, v)) r.payload[1] = 0;
        } else {
            const std::vector<uint8_t> *src = fetch(*n, cmd, offset);
            // A record's offset holds the selector in its top byte: 0x01000010 is byte 16 of
            // record 1. An unknown block or a position past the end still gets status 1, with no
            // data.
            uint32_t at = cmd == kMgmtRecord ? (offset & 0xFFFFFF) : offset;
            if (src && at < src->size()) {
                // A read near the end is cut short: 64 bytes asked for at 1000 of 1024 return 24.
                size_t len = std::min<size_t>({kKvData, p[2], src->size() - at});
                data.assign(src->begin() + at, src->begin() + static_cast<long>(at + len));
            }
        }
        r.payload[2] = static_cast<uint8_t>(data.size());
        r.payload.insert(r.payload.end(), data.begin(), data.end());
        reply(r);
    }

    const std::vector<uint8_t> *fetch(mgmt_node &n, uint8_t cmd, uint32_t offset) {
        // Holds answers that are put together on the spot. The next fetch() on this thread
        // overwrites it, so the caller must copy the bytes first, as handle() does.
        static thread_local std::vector<uint8_t> scratch;
        switch (cmd) {
            case kMgmtDescriptor:
                scratch.assign(n.descriptor.begin(), n.descriptor.end());
                return &scratch;
            case kMgmtRecord: {
                auto it = n.records.find(static_cast<uint8_t>(offset >> 24));
                return it == n.records.end() ? nullptr : &it->second;
            }
            case kMgmtPowerLimit:
                scratch.assign(8, 0);
                for (int w = 0; w < 2; ++w)
                    for (int i = 0; i < 4; ++i) scratch[4 * w + i] = static_cast<uint8_t>(n.power_limit[w] >> (8 * i));
                return &scratch;
            default: {
                auto it = n.blocks.find(cmd);
                return it == n.blocks.end() ? nullptr : &it->second;
            }
        }
    }

    // Returns false for a write the node refuses, which handle() reports as status 0; nothing has
    // been changed then.
    bool store(mgmt_node &n, uint8_t cmd, uint32_t offset, const std::vector<uint8_t> &v) {
        switch (cmd) {
            case kMgmtRecord: {
                auto it = n.records.find(static_cast<uint8_t>(offset >> 24));
                uint32_t at = offset & 0xFFFFFF;
                // A write may not grow a record: it has to end within the bytes already there.
                if (it == n.records.end() || at + v.size() > it->second.size()) return false;
                std::copy(v.begin(), v.end(), it->second.begin() + at);
                return true;
            }
            case kMgmtLed: {
                // The offset must have exactly one bit set, and its position picks the entry: 8
                // sets led[3], while 0 and 6 are refused. The entries are shared by all nodes.
                if (v.size() != 1 || !offset || (offset & (offset - 1))) return false;
                led[static_cast<size_t>(__builtin_ctz(offset))] = v[0];
                return true;
            }
            case kMgmtPowerLimit:
                if (v.size() != 8 || offset) return false;
                n.power_limit[0] = le32(v.data());
                n.power_limit[1] = le32(v.data() + 4);
                return true;
            case kMgmtUsage:
                usage.push_back(v);
                return true;
            default: return false;
        }
    }

    // Sends one reply and uses up one count of the injected fault. Faults applied before body_of()
    // still get a matching checksum; those applied after it damage the finished frame, but before
    // stuffing, so the line coding stays right.
    void reply(mgmt_frame r) {
        uint64_t at = host_usec() + d.reply_usec;
        mgmt_fault f = mgmt_fault::none;
        if (fault_left) {
            f = fault;
            // f keeps the fault for this last reply after the stored one is cleared.
            if (fault_left > 0 && --fault_left == 0) fault = mgmt_fault::none;
        }
        switch (f) {
            case mgmt_fault::drop: return;
            case mgmt_fault::delay: at += fault_usec; break;
            case mgmt_fault::wrong_sequence:
                if (r.payload.size() > 3) r.payload[3]++;
                break;
            case mgmt_fault::wrong_sender:
                // {1, 3} becomes its parent {1}; a one-byte address has no parent to use and
                // becomes {7, 7}.
                r.src = r.src.size() > 1 ? std::vector<uint8_t>(r.src.begin(), r.src.end() - 1) : std::vector<uint8_t>{7, 7};
                break;
            default: break;
        }
        std::vector<uint8_t> body = body_of(r);
        // The index of the payload length in the unstuffed body, taken after the sender may have
        // changed length.
        const size_t plen_at = 8 + r.dst.size() + r.src.size();
        switch (f) {
            case mgmt_fault::bad_checksum: body.back() ^= 0x5A; break;
            case mgmt_fault::bad_magic: body[1] = 0x3F; break;
            case mgmt_fault::bad_length: body[plen_at] = kMaxPayload + 1; break;
            case mgmt_fault::late: held = stuff(body); return;
            // Half a frame and then the whole one: the undoubled start byte of the second makes a
            // receiver drop the first.
            case mgmt_fault::mid_frame: {
                std::vector<uint8_t> half(body.begin(), body.begin() + static_cast<long>(body.size() / 2));
                queue(stuff(half), at);
                break;
            }
            default: break;
        }
        queue(stuff(body), at);
    }
};

mgmt_proc::mgmt_proc(const mgmt_desc &desc) : p_(std::make_unique<impl>()) {
    p_->d = desc;
    p_->nodes = desc.nodes.empty() ? default_mgmt_nodes() : desc.nodes;
    p_->silent = desc.silent;
    p_->mute_resets = desc.mute_until_reset;
}

// Defined here because unique_ptr needs the complete impl type to delete it.
mgmt_proc::~mgmt_proc() = default;

bool mgmt_proc::present() const { return p_->d.present; }

// Polling moves the processor on: bytes that are due are taken first, which can complete a frame
// and queue its reply.
uint32_t mgmt_proc::read_status() {
    std::lock_guard<std::mutex> g(p_->m);
    uint64_t now = host_usec();
    p_->drain_tx(now);
    uint32_t s = 0;
    bool ready = p_->babble || (!p_->out.empty() && p_->out.front().second <= now);
    if (!ready) s |= kLinkRxEmpty;
    // With byte_usec 0 bytes skip the queue, so it does not report full. A tx_fifo below 1 counts
    // as 1.
    if (p_->d.byte_usec && p_->tx.size() >= static_cast<size_t>(std::max(1, p_->d.tx_fifo))) s |= kLinkTxFull;
    return s;
}

uint8_t mgmt_proc::read_data() {
    std::lock_guard<std::mutex> g(p_->m);
    uint64_t now = host_usec();
    p_->drain_tx(now);
    // Queued replies stay in out while the line babbles and can be read once it stops.
    if (p_->babble) {
        uint8_t b = kNoise[p_->noise_at++ % sizeof kNoise];
        return b;
    }
    // 0xFF can also be a real data byte, so the reader has to look at kLinkRxEmpty first.
    if (p_->out.empty() || p_->out.front().second > now) return 0xFF;
    uint8_t b = p_->out.front().first;
    p_->out.pop_front();
    return b;
}

void mgmt_proc::write_data(uint8_t byte) {
    std::lock_guard<std::mutex> g(p_->m);
    uint64_t now = host_usec();
    // Without a byte time the byte is taken inside this call, and a complete frame is answered
    // before it returns.
    if (!p_->d.byte_usec) return p_->take(byte);
    p_->drain_tx(now);
    if (p_->tx.size() >= static_cast<size_t>(std::max(1, p_->d.tx_fifo))) return;  // overrun: lost
    // The clock starts anew for the first byte of an idle register; for later bytes drain_tx()
    // moves it on.
    if (p_->tx.empty()) p_->tx_done_usec = now + p_->d.byte_usec;
    p_->tx.push_back(byte);
}

void mgmt_proc::control_write(uint32_t value) {
    std::lock_guard<std::mutex> g(p_->m);
    bool high = value & kMgmtReset;
    // Only the change from low to high counts, so writing the bit again while it is high does
    // nothing. Node contents, logs and an injected fault outlive the reset.
    if (high && !p_->reset_high) {
        p_->resets++;
        if (p_->mute_resets > 0) p_->mute_resets--;
        // The processor starts again: half-received frames and unsent replies are gone.
        p_->rx.clear();
        p_->rx_c = false;
        p_->out.clear();
        p_->tx.clear();
        p_->held.clear();
    }
    p_->reset_high = high;
}

// Replaces any fault still running. usec matters only to the delay fault, and a negative replies
// has no end.
void mgmt_proc::inject(mgmt_fault f, int replies, uint64_t usec) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->fault = f;
    p_->fault_left = f == mgmt_fault::none ? 0 : replies;
    p_->fault_usec = usec;
}

void mgmt_proc::mute_until_reset(int k) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->mute_resets = k;
}

// Unlike mute_until_reset(), this is not lifted by a reset.
void mgmt_proc::set_silent(bool silent) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->silent = silent;
}

void mgmt_proc::set_babble(bool on) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->babble = on;
}

// Puts a frame of the test's own on the line at once, past reply_usec, the injected faults and
// silence.
void mgmt_proc::send(const mgmt_frame &f) {
    std::lock_guard<std::mutex> g(p_->m);
    p_->queue(stuff(body_of(f)), host_usec());
}

std::vector<mgmt_frame> mgmt_proc::received() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->log;
}

std::vector<uint8_t> mgmt_proc::wire() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->wire;
}

// The reset and bad frame counts are kept.
void mgmt_proc::clear_log() {
    std::lock_guard<std::mutex> g(p_->m);
    p_->log.clear();
    p_->wire.clear();
}

int mgmt_proc::resets() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->resets;
}

int mgmt_proc::bad_frames() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->bad;
}

std::vector<uint8_t> mgmt_proc::record(const std::vector<uint8_t> &node, uint8_t selector) const {
    std::lock_guard<std::mutex> g(p_->m);
    mgmt_node *n = p_->node_at(node);
    if (!n) return {};
    auto it = n->records.find(selector);
    return it == n->records.end() ? std::vector<uint8_t>{} : it->second;
}

void mgmt_proc::set_record(const std::vector<uint8_t> &node, uint8_t selector, const std::vector<uint8_t> &image) {
    std::lock_guard<std::mutex> g(p_->m);
    mgmt_node *n = p_->node_at(node);
    if (!n) return;
    std::vector<uint8_t> v = image;
    // An image of any size becomes 1024 bytes: a longer one is cut and a shorter one filled with
    // 0xFF.
    v.resize(1024, 0xFF);
    n->records[selector] = v;
}

std::vector<uint8_t> mgmt_proc::led() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->led;
}

std::vector<std::vector<uint8_t>> mgmt_proc::usage_reports() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->usage;
}

// Empty bytes remove the block, and reads of it then return no data. A block under a command that
// handle() or fetch() answers itself is not looked at.
void mgmt_proc::set_block(const std::vector<uint8_t> &node, uint8_t cmd, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> g(p_->m);
    mgmt_node *n = p_->node_at(node);
    if (!n) return;
    if (bytes.empty()) n->blocks.erase(cmd);
    else n->blocks[cmd] = bytes;
}

uint32_t mgmt_proc::power_limit(const std::vector<uint8_t> &node) const {
    std::lock_guard<std::mutex> g(p_->m);
    mgmt_node *n = p_->node_at(node);
    return n ? n->power_limit[0] : 0;
}

std::vector<uint8_t> mgmt_proc::driver_address() const {
    std::lock_guard<std::mutex> g(p_->m);
    return p_->driver_address();
}

}  // namespace qtxboard
