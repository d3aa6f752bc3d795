// The host's file of a unit, dev/qtxsd<N>, served by the host's file service over a formatted
// model board whose unit the driver presents, and reached by user processes of their own
// (unit_caller, sg_raw): any offset and length through any buffer, as a block device's file takes
// them; no caller after a change of user; and no length a caller sends costs the host memory by
// its size or keeps a command going for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ctl/hostctl_fs.h"
#include "unit_file_fixture.h"

namespace scsitest {
namespace {

// The most memory this process has held at once, in KiB.
long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class UnitFileTest : public UnitFileFixture {
  protected:
    ran caller(const std::string &args) { return run_tool(std::string(QTX_UNIT_CALLER) + " " + path_ + " " + args); }
    // The unit's whole content, read through the mid-layer rather than the file.
    std::vector<u8> unit_content() {
        std::vector<u8> all(kBlocks * kSector);
        const u32 per = 256;
        for (u32 b = 0; b < kBlocks; b += per) EXPECT_EQ(rw(false, 16, b, per, all.data() + size_t{b} * kSector).result, 0u);
        return all;
    }
    // The unit still answers a good request through its file, and its data through the file.
    void still_serving() {
        ran r = caller("sg 36");
        EXPECT_TRUE(has(r.out, "sg 0 0 ")) << r.out;
        int fd = ::open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<u8> b(4096);
        EXPECT_EQ(pread(fd, b.data(), b.size(), 0), (ssize_t)b.size());
        ::close(fd);
    }
};

// Whole unit through buffers off a 512-byte boundary (the kernel hands such a transfer over in
// pieces that are not whole blocks), and pieces of blocks at odd offsets, which leave the rest of
// their blocks as they were.
TEST_F(UnitFileTest, AnyOffsetAndLengthThroughAnyBuffer) {
    const std::string image = root_ + "/image";
    ran r = caller("pieces " + image);
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t size = kBlocks * kSector;
    const std::vector<std::string> lines = {
        "write-all " + std::to_string(size) + "\n",
        "read-all " + std::to_string(size) + " same\n",
        "piece 1000 5000 5000\n",
        "piece 511 2 2\n",
        "piece 4095 1 1\n",
        "piece 4096 1 1\n",
        "piece 70001 200000 200000\n",
        "piece " + std::to_string(size - 100) + " 100 100\n",
        // Across the unit's end only what fits is written.
        "piece " + std::to_string(size - 700) + " 1000 700\n",
        "pieces same\n",
        "odd-read 333 same\n",
    };
    for (const std::string &l : lines) EXPECT_TRUE(has(r.out, l)) << l << r.out;
    // What the caller expects is on the unit, read as whole blocks through the mid-layer.
    std::ifstream in(image, std::ios::binary);
    const std::vector<u8> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(want.size(), size);
    EXPECT_TRUE(unit_content() == want);
}

// Writers of pieces of the same blocks at once: none undoes another's piece. (The kernel sends
// one file's writes to the host one after another today; the host does not count on it.)
TEST_F(UnitFileTest, PiecesOfOneBlockWrittenAtOnceAllStay) {
    ran r = caller("race 8 20");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "race same\n")) << r.out;
}

// A file opened by an allowed caller and kept across a change of user reads and writes nothing.
TEST_F(UnitFileTest, AFileKeptAcrossAChangeOfUserMovesNoData) {
    if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
    std::vector<u8> data = pattern(0, 1, 9);
    ASSERT_EQ(rw(true, 10, 0, 1, data.data()).result, 0u);
    ran r = caller("setuid 65534");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string eacces = "-1 " + std::to_string(EACCES);
    EXPECT_TRUE(has(r.out, "read " + eacces + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "write " + eacces + "\n")) << r.out;
    std::vector<u8> back(kSector);
    ASSERT_EQ(rw(false, 10, 0, 1, back.data()).result, 0u);
    EXPECT_EQ(back, data);
}

// Lengths no port carries are refused before anything is sized by them, an allocation length far
// beyond what the answer can hold ends in the request's time, and a command whose data direction
// disagrees with its opcode ends too; after all of them the unit serves.
TEST_F(UnitFileTest, NoLengthACallerSendsEndsTheHostOrItsCommand) {
    const long before = peak_kib();
    ran big = caller("sg 0x40000000");
    EXPECT_TRUE(has(big.out, "sg " + std::to_string(EINVAL) + " ")) << big.out;
    // A length of 1 GiB costs no allocation of that size.
    EXPECT_LT(peak_kib() - before, 256L << 10) << "peak memory grew from " << before << " KiB";
    ASSERT_LT(peak_kib() - before, 1L << 20);
    ran most = caller("sg 0xFFFFFFFF");
    EXPECT_TRUE(has(most.out, "sg " + std::to_string(EINVAL) + " ")) << most.out;
    still_serving();

    // GET LBA STATUS asking for 4 GiB of answer into a buffer of 4 KiB, then a WRITE(10) sent with
    // a data-in buffer: each ends (with an answer or an error) and the host serves on.
    const std::vector<std::string> sent = {
        "sg_raw -r 4096 -t 5 " + path_ + " 9e 12 00 00 00 00 00 00 00 00 ff ff ff ff 00 00",
        "sg_raw -r 512 -t 5 " + path_ + " 2a 00 00 00 00 00 00 00 01 00",
    };
    for (const std::string &cmd : sent) {
        SCOPED_TRACE(cmd);
        // A command that never ends would be killed here and fail the test (and its teardown).
        ran r = run_tool("timeout -s KILL 120 " + cmd);
        EXPECT_NE(r.status, 137) << r.out;
        EXPECT_NE(r.status, -1) << r.out;
        still_serving();
    }
}

}  // namespace
}  // namespace scsitest
