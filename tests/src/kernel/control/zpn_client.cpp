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
// Numbers may be given in hexadecimal (0x...). It ends at the end of its input.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Larger than any record the protocol moves.
constexpr size_t kRecordBytes = 65536;

std::string errno_text(int rc) { return rc < 0 ? "-" + std::to_string(errno) : "0"; }

}  // namespace

int main() {
    std::vector<unsigned char> record(kRecordBytes);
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
