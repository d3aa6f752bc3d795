// A 32-bit caller of the 64-bit driver: opens dev/zpn0 under QTX_ROOT through the 32-bit build of
// the control layer and prints the driver's identity and the records it answered, byte by byte, so
// that the test can compare them with what a 64-bit caller reads.
#include <stdio.h>

#include "ctldev/uzpn.h"

namespace {

void dump(const char *name, const void *record, size_t size) {
    printf("%s ", name);
    const unsigned char *p = static_cast<const unsigned char *>(record);
    for (size_t i = 0; i < size; ++i) printf("%02x", p[i]);
    printf("\n");
}

}  // namespace

int main() {
    printf("pointer-bits %u\n", static_cast<unsigned>(sizeof(void *) * 8));
    int error_number = 0;
    uzpn_device *device = uzpn_open_index(0, &error_number);
    if (device == nullptr) {
        printf("open-failed %d\n", error_number);
        return 1;
    }
    zpn_driver_info info;
    zpn_probe_rec probe = {};
    zpn_device_info device_info;
    if (uzpn_get_driver_info(device->descriptor, &info) < 0 || uzpn_probe(device->descriptor, &probe) < 0 ||
        uzpn_query_device_info(device->descriptor, 0, &device_info) < 0) {
        printf("query-failed\n");
        return 1;
    }
    uzpn_channel *channel = uzpn_channel_open(device, 0);
    if (channel == nullptr) {
        printf("channel-failed\n");
        return 1;
    }
    printf("api %u.%u\n", info.api_major, info.api_minor);
    printf("release %u.%u.%u.%u\n", info.version_major, info.version_minor, info.version_micro, info.version_build);
    printf("text %s\n", info.version_text);
    printf("device %s\n", probe.device_name);
    dump("driver_info", &info, sizeof info);
    dump("probe", &probe, sizeof probe);
    dump("device_info", &device_info, sizeof device_info);
    dump("geometry", &channel->geometry, sizeof channel->geometry);
    uzpn_channel_close(channel);
    return uzpn_release(device) == 0 ? 0 : 1;
}
