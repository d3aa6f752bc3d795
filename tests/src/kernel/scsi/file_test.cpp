// The unit's file dev/qtxsd<N> as user processes reach it: SG_IO requests of a client of our own,
// good and malformed; plain reads and writes; and the standard SCSI tools and the plain tools,
// each run as a process of its own against the mounted file tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "ctl/hostctl.h"
#include "ctl/hostctl_fs.h"
#include "unit_file_fixture.h"

namespace scsitest {
namespace {

class ScsiFileTest : public UnitFileFixture {};

TEST_F(ScsiFileTest, SgIoFromAnotherProcessAndItsFaults) {
    ran r = run_tool(std::string(QTX_SG_CLIENT) + " " + path_);
    ASSERT_EQ(r.status, 0) << r.out;
    const char *lines[] = {
        "inquiry 0 NEXORANT status=0 host=0 driver=0 resid=0\n",
        "header-pointer 14\n",
        "interface 25\n",
        "long-cdb 22\n",
        "empty-cdb 22\n",
        "cdb-pointer 14\n",
        "data-pointer 14\n",
        "over-long-data 22\n",
        "direction 22\n",
        "refused 0 status=2 driver=8 sb=18 key=5 asc=24\n",
        "again 0 status=0\n",
        // What was not moved is the residual, and the caller's bytes there stay as they were.
        "inquiry-alloc-0 0 status=0 resid=36 kept=36\n",
        "inquiry-alloc-5 0 status=0 resid=31 kept=31\n",
        "mode-sense-alloc-0 0 status=0 resid=64 kept=64\n",
        "read-0-blocks 0 status=0 resid=512 kept=512\n",
        "tur-with-data-in 0 status=0 resid=512 kept=512\n",
        // The unit sets no transfer length limit of its own; one it gave would have to be carried.
        "block-limits max=0 carried=-\n",
    };
    for (const char *l : lines) EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
}

TEST_F(ScsiFileTest, PlainReadsAndWritesAreBlockCommands) {
    int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<u8> out = pattern(8, 16, 5);
    EXPECT_EQ(pwrite(fd, out.data(), out.size(), 8 * kSector), (ssize_t)out.size());
    // What the write left is what a READ finds.
    std::vector<u8> in(out.size());
    EXPECT_EQ(rw(false, 10, 8, 16, in.data()).result, 0u);
    EXPECT_EQ(in, out);
    std::fill(in.begin(), in.end(), 0);
    EXPECT_EQ(pread(fd, in.data(), in.size(), 8 * kSector), (ssize_t)in.size());
    EXPECT_EQ(in, out);
    // A piece of a block, and the end of the unit.
    EXPECT_EQ(pread(fd, in.data(), 100, 8 * kSector + 7), 100);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 100, out.begin() + 7));
    EXPECT_EQ(pread(fd, in.data(), kSector, kBlocks * kSector), 0);
    EXPECT_EQ(pwrite(fd, out.data(), kSector, kBlocks * kSector), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(pread(fd, in.data(), 2 * kSector, (kBlocks - 1) * kSector), (ssize_t)kSector);
    ::close(fd);
}

TEST_F(ScsiFileTest, StandardToolsDecodeTheUnit) {
    struct row {
        std::string cmd;
        std::vector<std::string> expect;
    };
    const std::string p = " " + path_;
    const std::vector<row> rows = {
        {"sg_inq" + p, {"NEXORANT", "PELLARK", "v1.0", "[SPC-3]", "Resp_data_format=2", "CmdQue=1"}},
        {"sg_vpd -a" + p,
         {"Supported VPD pages", "Unit serial number", "Device Identification", "EUI-64", "extended INQUIRY data",
          "Block limits", "Maximum transfer length: 0 blocks [not reported]", "Block device characteristics",
          "Non-rotating medium", "Logical block provisioning", "(LBPU): 1", "(ANC_SUP): 0"}},
        {"sg_readcap" + p, {"Last LBA=2047", "Number of logical blocks=2048", "Logical block length=512 bytes"}},
        {"sg_readcap -l" + p, {"Last LBA=2047", "Logical block length=512 bytes", "lbpme=1"}},
        {"sg_modes -a" + p, {"Caching", "Control", "DpoFua=1"}},
        {"sg_modes -6 -a" + p, {"Caching", "Control"}},
        {"sg_luns" + p, {"Lun list length = 8"}},
        {"sg_turs" + p, {}},
        {"sg_sync" + p, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd);
        ran t = run_tool(r.cmd);
        EXPECT_EQ(t.status, 0) << t.out;
        for (const std::string &e : r.expect) EXPECT_TRUE(has(t.out, e)) << e << "\n" << t.out;
        for (const char *bad : {"rror", "arning", "nexpected", "bad ", "too short", "truncat", "ailed"})
            EXPECT_FALSE(has(t.out, bad)) << bad << "\n" << t.out;
    }
}

TEST_F(ScsiFileTest, UnmappedRangeShowsAsDeallocated) {
    std::vector<u8> out = pattern(0, 256, 3);
    ASSERT_EQ(rw(true, 10, 0, 256, out.data()).result, 0u);
    ran before = run_tool("sg_get_lba_status --lba=64 " + path_);
    EXPECT_EQ(before.status, 0) << before.out;
    EXPECT_TRUE(has(before.out, "mapped")) << before.out;
    ran u = run_tool("sg_unmap --lba=64 --num=64 " + path_);
    ASSERT_EQ(u.status, 0) << u.out;
    ran after = run_tool("sg_get_lba_status --lba=64 " + path_);
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_TRUE(has(after.out, "deallocated")) << after.out;
    // The blocks around the range keep their data; the range reads as zeros.
    std::vector<u8> in(256 * kSector);
    ASSERT_EQ(rw(false, 10, 0, 256, in.data()).result, 0u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 64 * kSector, out.begin()));
    EXPECT_TRUE(std::all_of(in.begin() + 64 * kSector, in.begin() + 128 * kSector, [](u8 b) { return b == 0; }));
    EXPECT_TRUE(std::equal(in.begin() + 128 * kSector, in.end(), out.begin() + 128 * kSector));
}

TEST_F(ScsiFileTest, CopiesAndVerifiesWithThePlainTools) {
    const std::string img = root_ + "/image";
    ran mk = run_tool("dd if=/dev/urandom of=" + img + " bs=4096 count=64 status=none");
    ASSERT_EQ(mk.status, 0) << mk.out;
    ran w = run_tool("sg_dd if=" + img + " of=" + path_ + " bs=512 count=512");
    EXPECT_EQ(w.status, 0) << w.out;
    ran back = run_tool("sg_dd if=" + path_ + " of=" + img + ".back bs=512 count=512");
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(run_tool("cmp " + img + " " + img + ".back").status, 0);
    ran d = run_tool("dd if=" + path_ + " of=" + img + ".dd bs=4096 count=64 status=none");
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(run_tool("cmp " + img + " " + img + ".dd").status, 0);

    ran f = run_tool("fio --name=whole --filename=" + path_ +
                     " --ioengine=psync --rw=randwrite --bs=4k --size=" + std::to_string(kBlocks * kSector) +
                     " --verify=crc32c --do_verify=1 --verify_fatal=1 --fallocate=none --invalidate=0 --iodepth=1");
    EXPECT_EQ(f.status, 0) << f.out;
    EXPECT_TRUE(has(f.out, "err= 0")) << f.out;
    for (const char *bad : {"verify: bad", "fio: ", "error="}) EXPECT_FALSE(has(f.out, bad)) << bad << "\n" << f.out;
}

// A data list that goes the other way than the command's data is refused and writes nothing; a
// GET LBA STATUS asking for 2^32 - 1 bytes is answered with what there is, in what the caller's
// buffer takes, and refused like the others when its list goes the wrong way. Each ends in bounded
// time with its answer, and the unit goes on serving.
TEST_F(ScsiFileTest, MismatchedDirectionsAndHugeAllocationLengthsEndInBoundedTime) {
    std::vector<u8> out = pattern(16, 8, 7);
    ASSERT_EQ(rw(true, 10, 16, 8, out.data()).result, 0u);
    const std::string send = root_ + "/send";
    {
        std::vector<u8> fill(4096, 0x5A);
        FILE *f = fopen(send.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(fill.data(), 1, fill.size(), f), fill.size());
        fclose(f);
    }
    const std::string in = "-r 4096 ", out_list = "-s 4096 -i " + send + " ";
    const std::string lba_status = "9e 12 00 00 00 00 00 00 00 00 ff ff ff ff 00 00";
    struct row {
        const char *what;
        std::string args, cdb;
        int exit;
        std::vector<std::string> expect;
    };
    const std::vector<std::string> refused = {"Illegal Request", "Invalid field in cdb"};
    const row rows[] = {
        {"WRITE(6) with a data-in list", "-r 512 ", "0a 00 00 10 01 00", 5, refused},
        {"WRITE(10) with a data-in list", "-r 512 ", "2a 00 00 00 00 11 00 00 01 00", 5, refused},
        {"WRITE(12) with a data-in list", "-r 512 ", "aa 00 00 00 00 12 00 00 00 01 00 00", 5, refused},
        {"WRITE(16) with a data-in list", "-r 512 ", "8a 00 00 00 00 00 00 00 00 13 00 00 00 01 00 00", 5, refused},
        {"READ(10) with a data-out list", "-s 512 -i " + send + " ", "28 00 00 00 00 10 00 00 01 00", 5, refused},
        {"INQUIRY with a data-out list", "-s 36 -i " + send + " ", "12 00 00 00 24 00", 5, refused},
        {"GET LBA STATUS of 2^32 - 1 bytes with a data-out list", out_list, lba_status, 5, refused},
        // Three ranges from LBA 0: 16 blocks without a mapping, the 8 of the data, the 2,024 after.
        {"GET LBA STATUS of 2^32 - 1 bytes", in, lba_status, 0,
         {"Good", "Received 56 bytes", "00 00 00 34", "00 00 00 10 01", "00 00 00 08 00", "00 00 07 e8 01"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hostctl::heap_largest_reset();
        ran t = run_tool("timeout 60 sg_raw " + r.args + path_ + " " + r.cdb);
        EXPECT_EQ(t.status, r.exit) << t.out;
        for (const std::string &e : r.expect) EXPECT_TRUE(has(t.out, e)) << e << "\n" << t.out;
        EXPECT_LT(hostctl::heap_largest_request(), size_t{16} << 20) << "no answer sized by the length alone";
    }
    std::vector<u8> back(out.size());
    ASSERT_EQ(rw(false, 10, 16, 8, back.data()).result, 0u);
    EXPECT_EQ(back, out) << "the refused writes wrote nothing";
    ran inq = run_tool("timeout 60 sg_inq " + path_);
    EXPECT_EQ(inq.status, 0) << inq.out;
    EXPECT_TRUE(has(inq.out, "NEXORANT")) << inq.out;
}

// The provisioning page offers anchored blocks exactly when UNMAP takes ANCHOR; an UNMAP refused
// discards nothing.
TEST_F(ScsiFileTest, UnmapTakesAnchorExactlyWhenTheProvisioningPageOffersIt) {
    std::vector<u8> out = pattern(0, 32, 9);
    ASSERT_EQ(rw(true, 10, 0, 32, out.data()).result, 0u);
    ran page = run_tool("sg_vpd -p lbpv " + path_);
    ASSERT_EQ(page.status, 0) << page.out;
    const std::string key = "Anchored LBAs supported (ANC_SUP): ";
    const size_t at = page.out.find(key);
    ASSERT_NE(at, std::string::npos) << page.out;
    const bool offered = page.out[at + key.size()] == '1';
    ran u = run_tool("timeout 60 sg_unmap --force --anchor --lba=0 --num=8 " + path_);
    EXPECT_EQ(u.status == 0, offered) << "offered " << offered << "\n" << u.out;
    std::vector<u8> back(out.size());
    ASSERT_EQ(rw(false, 10, 0, 32, back.data()).result, 0u);
    if (u.status != 0) {
        EXPECT_EQ(back, out) << "a refused UNMAP discards nothing";
    }
}

}  // namespace
}  // namespace scsitest
