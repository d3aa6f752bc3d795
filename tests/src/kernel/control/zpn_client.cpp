// zpn_client: a user process of the control devices, as the management library will be one. It
// reads one command a line from its standard input and answers one line for each:
//   open PATH            opens the node read-write            -> 0 or -errno
//   close                                                     -> 0 or -errno
//   ioctl CODE [OFF VAL] issues the code on a zeroed record buffer, with the u32 VAL at byte OFF
//                        when given                           -> result and errno ("R E")
//   bad CODE             issues the code on an address that is not readable -> "R E"
//   word OFF             the u32 at byte OFF of the record buffer after the last ioctl
//   poll MS              polls for input for at most MS ms    -> the events seen (0: none)
//   setuid UID           becomes that user                    -> 0 or -errno
// and, for records of more than one field (the buffer keeps what they put until the next ioctl):
//   clear                zeroes the record buffer                               -> 0
//   put OFF HEX          the bytes given in hexadecimal at byte OFF             -> 0
//   putw OFF VAL         a u32 at byte OFF;  putq OFF VAL: a u64                -> 0
//   addr OFF DOFF        the address of byte DOFF of the buffer, as a u64 at OFF (records that
//                        point at a caller's area)                              -> 0
//   badaddr OFF          an address that is not readable, as a u64 at OFF       -> 0
//   send CODE            issues the code on the buffer as it stands             -> "R E"
//   bytes OFF LEN        LEN bytes from byte OFF in hexadecimal                 -> the hex text
//   quad OFF             the u64 at byte OFF                                    -> its value
//   pid                  this process's id                                      -> the id
// Numbers may be given in hexadecimal (0x...). It ends at the end of its input.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Larger than any record the protocol moves (the counters of 65,535 LEBs take 2 MiB).
constexpr size_t kRecordBytes = 4 << 20;

std::string errno_text(int rc) { return rc < 0 ? "-" + std::to_string(errno) : "0"; }

// The record buffer, followed by a page that cannot be touched: a command that writes past the
// entries a caller said its buffer holds meets it and fails, instead of running over whatever
// memory of the process lies after the buffer.
std::span<unsigned char> record_buffer() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, kRecordBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || mprotect(static_cast<unsigned char *>(p) + kRecordBytes, page, PROT_NONE)) {
        perror("zpn_client: record buffer");
        exit(1);
    }
    return {static_cast<unsigned char *>(p), kRecordBytes};
}

}  // namespace

int main() {
    const std::span<unsigned char> record = record_buffer();
    // A page that exists but cannot be read: a copy from it fails as one from a freed buffer does.
    void *unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int fd = -1;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string reply = "unknown";
        if (cmd == "open") {
            std::string path;
            in >> path;
            if (fd >= 0) close(fd);
            fd = open(path.c_str(), O_RDWR);
            reply = errno_text(fd);
        } else if (cmd == "close") {
            int rc = close(fd);
            fd = -1;
            reply = errno_text(rc);
        } else if (cmd == "ioctl" || cmd == "bad") {
            std::string code_text, off_text, val_text;
            in >> code_text >> off_text >> val_text;
            const unsigned long code = std::stoul(code_text, nullptr, 0);
            std::fill(record.begin(), record.end(), 0);
            if (!off_text.empty()) {
                const uint32_t v = static_cast<uint32_t>(std::stoul(val_text, nullptr, 0));
                memcpy(record.data() + std::stoul(off_text, nullptr, 0), &v, sizeof v);
            }
            void *arg = cmd == "bad" ? unreadable : record.data();
            errno = 0;
            int rc = ioctl(fd, code, arg);
            reply = std::to_string(rc) + " " + std::to_string(rc < 0 ? errno : 0);
        } else if (cmd == "word") {
            std::string off_text;
            in >> off_text;
            uint32_t v;
            memcpy(&v, record.data() + std::stoul(off_text, nullptr, 0), sizeof v);
            reply = std::to_string(v);
        } else if (cmd == "poll") {
            int ms = 0;
            in >> ms;
            pollfd p{fd, POLLIN | POLLPRI, 0};
            int rc = poll(&p, 1, ms);
            reply = rc < 0 ? "-" + std::to_string(errno) : std::to_string(rc ? p.revents : 0);
        } else if (cmd == "clear") {
            std::fill(record.begin(), record.end(), 0);
            reply = "0";
        } else if (cmd == "put") {
            std::string off_text, hex;
            in >> off_text >> hex;
            const size_t off = std::stoul(off_text, nullptr, 0);
            reply = "0";
            if (hex.size() % 2 || off + hex.size() / 2 > record.size()) reply = "-22";
            for (size_t i = 0; reply == "0" && i < hex.size() / 2; i++)
                record[off + i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        } else if (cmd == "putw" || cmd == "putq" || cmd == "addr" || cmd == "badaddr") {
            std::string off_text, val_text;
            in >> off_text >> val_text;
            const size_t off = std::stoul(off_text, nullptr, 0);
            uint64_t v = 0;
            if (cmd == "addr")
                v = reinterpret_cast<uintptr_t>(record.data() + std::stoul(val_text, nullptr, 0));
            else if (cmd == "badaddr")
                v = reinterpret_cast<uintptr_t>(unreadable);
            else
                v = std::stoull(val_text, nullptr, 0);
            const size_t len = cmd == "putw" ? 4 : 8;
            if (off + len > record.size()) {
                reply = "-22";
            } else {
                const uint32_t w = static_cast<uint32_t>(v);
                memcpy(record.data() + off, len == 4 ? static_cast<const void *>(&w) : &v, len);
                reply = "0";
            }
        } else if (cmd == "send") {
            std::string code_text;
            in >> code_text;
            errno = 0;
            int rc = ioctl(fd, std::stoul(code_text, nullptr, 0), record.data());
            reply = std::to_string(rc) + " " + std::to_string(rc < 0 ? errno : 0);
        } else if (cmd == "bytes") {
            std::string off_text, len_text;
            in >> off_text >> len_text;
            const size_t off = std::stoul(off_text, nullptr, 0), len = std::stoul(len_text, nullptr, 0);
            reply.clear();
            static const char kHex[] = "0123456789abcdef";
            for (size_t i = off; i < off + len && i < record.size(); i++) {
                reply += kHex[record[i] >> 4];
                reply += kHex[record[i] & 15];
            }
        } else if (cmd == "quad") {
            std::string off_text;
            in >> off_text;
            uint64_t v;
            memcpy(&v, record.data() + std::stoul(off_text, nullptr, 0), sizeof v);
            reply = std::to_string(v);
        } else if (cmd == "pid") {
            reply = std::to_string(getpid());
        } else if (cmd == "setuid") {
            unsigned uid = 0;
            in >> uid;
            reply = errno_text(setuid(uid));
        }
        std::cout << reply << std::endl;
    }
    if (fd >= 0) close(fd);
    return 0;
}
