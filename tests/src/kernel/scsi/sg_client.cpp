// A user process of the unit's file: SG_IO requests with a good header and with the faults a
// careless caller makes. Prints one line per case: its name and the errno of the ioctl (0 when it
// succeeded), and for the good INQUIRY the vendor and the status fields.
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int issue(int fd, sg_io_hdr_t *h) { return ioctl(fd, SG_IO, h) == 0 ? 0 : errno; }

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
    close(fd);
    return 0;
}
