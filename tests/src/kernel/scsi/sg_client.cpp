// A user process of the unit's file: SG_IO requests with a good header and with the faults a
// careless caller makes. Prints one line per case: its name and the errno of the ioctl (0 when it
// succeeded), and for the good INQUIRY the vendor and the status fields. Then commands that move
// less than the caller's buffer holds, each with its residual and whether the bytes past what was
// moved are as the caller left them; and the block limits page's transfer length, tried.
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int issue(int fd, sg_io_hdr_t *h) { return ioctl(fd, SG_IO, h) == 0 ? 0 : errno; }

// A data-in command of `cdb_len` bytes into `len` bytes of `data`.
sg_io_hdr_t data_in(unsigned char *cdb, unsigned cdb_len, unsigned char *data, unsigned len, unsigned char *sense) {
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = static_cast<unsigned char>(cdb_len);
    h.cmdp = cdb;
    h.dxfer_len = len;
    h.dxferp = data;
    h.mx_sb_len = 32;
    h.sbp = sense;
    h.timeout = 10000;
    return h;
}

// Runs the command into a buffer filled with 0xEE: "NAME E status=S resid=R kept=K", K the bytes
// of the buffer that are still 0xEE.
void residual_case(int fd, const char *name, unsigned char *cdb, unsigned cdb_len, unsigned len) {
    static unsigned char data[4096];
    unsigned char sense[32] = {};
    memset(data, 0xEE, sizeof data);
    sg_io_hdr_t h = data_in(cdb, cdb_len, data, len, sense);
    const int e = issue(fd, &h);
    unsigned kept = 0;
    for (unsigned i = 0; i < len; i++) kept += data[i] == 0xEE;
    printf("%s %d status=%u resid=%d kept=%u\n", name, e, h.status, h.resid, kept);
}

// The block limits page's maximum transfer length and, when it gives one, a READ(10) of that
// many blocks: "block-limits max=N carried=E", E the errno and status of the read or "-".
void block_limits(int fd) {
    unsigned char cdb[16] = {0x12, 0x01, 0xB0, 0, 64, 0};
    unsigned char page[64] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t h = data_in(cdb, 6, page, sizeof page, sense);
    if (issue(fd, &h) || h.status) {
        printf("block-limits unread\n");
        return;
    }
    const unsigned max = static_cast<unsigned>(page[8]) << 24 | page[9] << 16 | page[10] << 8 | page[11];
    if (!max) {
        printf("block-limits max=0 carried=-\n");
        return;
    }
    unsigned char cap_cdb[10] = {0x25};
    unsigned char cap[8] = {};
    h = data_in(cap_cdb, 10, cap, sizeof cap, sense);
    const unsigned block = issue(fd, &h) || h.status ? 512u : static_cast<unsigned>(cap[4]) << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
    static unsigned char data[16u << 20];
    const unsigned long bytes = static_cast<unsigned long>(max) * block;
    if (bytes > sizeof data) {
        printf("block-limits max=%u carried=too-long\n", max);
        return;
    }
    unsigned char rd[10] = {0x28, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(max >> 8), static_cast<unsigned char>(max), 0};
    h = data_in(rd, 10, data, static_cast<unsigned>(bytes), sense);
    const int e = issue(fd, &h);
    printf("block-limits max=%u carried=%d status=%u host=%u\n", max, e, h.status, h.host_status);
}

sg_io_hdr_t inquiry(unsigned char *cdb, unsigned char *data, unsigned char *sense) {
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = 6;
    h.cmdp = cdb;
    h.dxfer_len = 36;
    h.dxferp = data;
    h.mx_sb_len = 32;
    h.sbp = sense;
    h.timeout = 10000;
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        printf("open %d\n", errno);
        return 1;
    }
    unsigned char cdb[32] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[64] = {};
    unsigned char sense[32] = {};

    sg_io_hdr_t h = inquiry(cdb, data, sense);
    int e = issue(fd, &h);
    printf("inquiry %d %.8s status=%u host=%u driver=%u resid=%d\n", e, reinterpret_cast<char *>(data + 8), h.status,
           h.host_status, h.driver_status, h.resid);

    h = inquiry(cdb, data, sense);
    printf("header-pointer %d\n", ioctl(fd, SG_IO, reinterpret_cast<void *>(16)) == 0 ? 0 : errno);
    h.interface_id = 'Q';
    printf("interface %d\n", issue(fd, &h));
    h = inquiry(cdb, data, sense);
    h.cmd_len = 17;
    printf("long-cdb %d\n", issue(fd, &h));
    h = inquiry(cdb, data, sense);
    h.cmd_len = 0;
    printf("empty-cdb %d\n", issue(fd, &h));
    h = inquiry(cdb, data, sense);
    h.cmdp = reinterpret_cast<unsigned char *>(24);
    printf("cdb-pointer %d\n", issue(fd, &h));
    h = inquiry(cdb, data, sense);
    h.dxferp = reinterpret_cast<void *>(32);
    printf("data-pointer %d\n", issue(fd, &h));
    h = inquiry(cdb, data, sense);
    h.dxfer_len = 64u << 20;
    printf("over-long-data %d\n", issue(fd, &h));
    h = inquiry(cdb, data, sense);
    h.dxfer_direction = 7;
    printf("direction %d\n", issue(fd, &h));

    // A command the unit refuses: its sense data reaches the caller.
    unsigned char bad[10] = {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0};
    h = inquiry(bad, data, sense);
    h.cmd_len = 10;
    h.dxfer_len = 64;
    memset(sense, 0, sizeof sense);
    e = issue(fd, &h);
    printf("refused %d status=%u driver=%u sb=%u key=%u asc=%02x\n", e, h.status, h.driver_status, h.sb_len_wr,
           sense[2] & 0x0F, sense[12]);
    // After all that the unit still answers.
    h = inquiry(cdb, data, sense);
    printf("again %d status=%u\n", issue(fd, &h), h.status);

    unsigned char inq0[6] = {0x12, 0, 0, 0, 0, 0};
    residual_case(fd, "inquiry-alloc-0", inq0, 6, 36);
    unsigned char inq5[6] = {0x12, 0, 0, 0, 5, 0};
    residual_case(fd, "inquiry-alloc-5", inq5, 6, 36);
    unsigned char mode0[6] = {0x1A, 0, 0x3F, 0, 0, 0};
    residual_case(fd, "mode-sense-alloc-0", mode0, 6, 64);
    unsigned char read0[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 0, 0};
    residual_case(fd, "read-0-blocks", read0, 10, 512);
    unsigned char tur[6] = {0, 0, 0, 0, 0, 0};
    residual_case(fd, "tur-with-data-in", tur, 6, 512);
    block_limits(fd);
    close(fd);
    return 0;
}
