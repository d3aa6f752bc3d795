// unit_caller: a user process of a unit's file dev/qtxsd<N>, with the transfers and requests that
// a block device's file takes and that a careless or hostile caller sends. `unit_caller PATH CASE
// [ARGS]`, one line for each step:
//   pieces IMAGE   the whole unit written (in parts of 256 KiB) and read back (at once) through
//                  buffers not aligned to 512 bytes, then pieces of blocks at odd offsets written over it and read back;
//                  what the unit should hold is left in the file IMAGE
//                    -> "write-all N", "read-all N same|differs at X", "piece OFF LEN N" for
//                       each write, "pieces same|differs at X", "odd-read N same|differs"
//   race THREADS ROUNDS  threads each writing their own slice of the same few blocks, round
//                  after round                                  -> "race same|lost in slice T"
//   setuid UID     the file opened, the user changed, a read and a write tried
//                    -> "read R E", "write R E"
//   sg LEN         an INQUIRY whose data length is LEN, over a buffer of 64 bytes
//                    -> "sg E STATUS MS" (the SCSI status, and the ioctl's time)
// R is a call's return, E its errno (0 when it succeeded).
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::string outcome(long rc) { return std::to_string(rc) + " " + std::to_string(rc < 0 ? errno : 0); }

uint8_t byte_of(uint64_t at, unsigned seed) {
    uint64_t x = (at + 1) * 0x9e3779b97f4a7c15ull ^ seed * 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x ^ (x >> 17));
}

std::string compare(const uint8_t *got, const uint8_t *want, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i]) return "differs at " + std::to_string(i);
    return "same";
}

// A buffer whose data starts `skew` bytes past a page boundary.
struct skewed {
    std::vector<uint8_t> store;
    uint8_t *p;
    skewed(size_t n, size_t skew) : store(n + 8192) {
        uintptr_t a = reinterpret_cast<uintptr_t>(store.data());
        p = reinterpret_cast<uint8_t *>((a + 4095) / 4096 * 4096 + skew);
    }
};

constexpr size_t kWritePart = 256 << 10;

int pieces(int fd, const char *image_path) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return 1;
    const size_t size = static_cast<size_t>(st.st_size);
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; i++) image[i] = byte_of(i, 1);
    skewed out(size, 1), in(size, 3);
    memcpy(out.p, image.data(), size);
    // Written in parts that the small boards' stores take in one command each.
    size_t put = 0;
    while (put < size) {
        const ssize_t n = pwrite(fd, out.p + put, std::min(kWritePart, size - put), static_cast<off_t>(put));
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    say("write-all " + std::to_string(put));
    const ssize_t got = pread(fd, in.p, size, 0);
    say("read-all " + std::to_string(got) + " " + compare(in.p, image.data(), size));

    struct piece {
        size_t off, len;
    };
    // Inside one block, across a boundary, a byte at each end of a block, many blocks with pieces
    // at both ends, and one across the unit's end (only what fits is written).
    const piece table[] = {{1000, 5000}, {511, 2}, {4095, 1}, {4096, 1}, {70001, 200000}, {size - 100, 100},
                           {size - 700, 1000}};
    unsigned seed = 2;
    for (const piece &pc : table) {
        for (size_t i = 0; i < pc.len; i++) out.p[i] = byte_of(pc.off + i, seed);
        const ssize_t n = pwrite(fd, out.p, pc.len, static_cast<off_t>(pc.off));
        say("piece " + std::to_string(pc.off) + " " + std::to_string(pc.len) + " " + std::to_string(n));
        if (n > 0) memcpy(image.data() + pc.off, out.p, static_cast<size_t>(n));
        seed++;
    }
    memset(in.p, 0, size);
    const ssize_t back = pread(fd, in.p, size, 0);
    say("pieces " + (back == static_cast<ssize_t>(size) ? compare(in.p, image.data(), size) : "read " + std::to_string(back)));
    memset(in.p, 0, size);
    const ssize_t odd = pread(fd, in.p, 333, 77);
    say("odd-read " + std::to_string(odd) + " " + compare(in.p, image.data() + 77, 333));
    FILE *f = fopen(image_path, "wb");
    if (!f || fwrite(image.data(), 1, size, f) != size) return 1;
    fclose(f);
    return 0;
}

// Each thread owns a slice of 100 bytes at an odd offset in the same few blocks, so that every
// write is a piece of one or two blocks that other threads write pieces of at the same time.
int race(int fd, int threads, int rounds) {
    constexpr size_t kBase = 8192 + 13, kSlice = 100;
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            uint8_t b[kSlice];
            for (int r = 1; r <= rounds; r++) {
                memset(b, t * 16 + r, sizeof b);
                if (pwrite(fd, b, sizeof b, static_cast<off_t>(kBase + t * kSlice)) != static_cast<ssize_t>(kSlice))
                    failed = true;
            }
        });
    for (auto &t : ts) t.join();
    if (failed) {
        say("race write failed");
        return 0;
    }
    std::vector<uint8_t> back(threads * kSlice);
    if (pread(fd, back.data(), back.size(), kBase) != static_cast<ssize_t>(back.size())) {
        say("race read failed");
        return 0;
    }
    for (int t = 0; t < threads; t++)
        for (size_t i = 0; i < kSlice; i++)
            if (back[t * kSlice + i] != static_cast<uint8_t>(t * 16 + rounds)) {
                say("race lost in slice " + std::to_string(t));
                return 0;
            }
    say("race same");
    return 0;
}

int sg(int fd, uint32_t len) {
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[64] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.dxfer_len = len;
    h.dxferp = data;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    h.timeout = 10000;
    const auto start = std::chrono::steady_clock::now();
    const int e = ioctl(fd, SG_IO, &h) == 0 ? 0 : errno;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    say("sg " + std::to_string(e) + " " + std::to_string(h.status) + " " + std::to_string(ms));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        say("open " + std::to_string(errno));
        return 1;
    }
    const std::string what = argv[2];
    if (what == "pieces" && argc == 4) return pieces(fd, argv[3]);
    if (what == "race" && argc == 5) return race(fd, atoi(argv[3]), atoi(argv[4]));
    if (what == "sg" && argc == 4) return sg(fd, static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)));
    if (what == "setuid" && argc == 4) {
        if (setuid(static_cast<uid_t>(atoi(argv[3]))) != 0) {
            say("setuid " + std::to_string(errno));
            return 1;
        }
        uint8_t b[512] = {};
        say("read " + outcome(pread(fd, b, sizeof b, 0)));
        say("write " + outcome(pwrite(fd, b, sizeof b, 0)));
        return 0;
    }
    return 2;
}
