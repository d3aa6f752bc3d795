// The identity commands as a management process meets them through dev/zpn0 of a model board the
// driver brought up: every record byte for byte as the board and its record make it, the bytes a
// record leaves to the caller left alone, and the answers of a pipeline in minimal mode.
#include <gtest/gtest.h>

#include <cstring>

#include "board_control.h"
#include "host/pci.h"
#include "qtx/pci_ids.h"
#include "qtx/zpn_ioctl.h"

// The platform layer's version text (its header's records clash with the protocol's).
extern "C" const char *qtx_driver_version_text(void);

namespace boardctl {
namespace {

using ctltest::failed_with;
using ctltest::hex;

// The model's NAND part answers READ ID with these bytes.
constexpr uint8_t kNandId[5] = {0x2c, 0x68, 0x01, 0xa6, 0x89};

// What the default record of the model board says.
constexpr char kMakerSerial[] = "1190000042";

void text(char *dst, const char *src) { memcpy(dst, src, strlen(src)); }

class IdentTest : public BoardControlTest {
  protected:
    // Issues the code on the record as the client holds it: "R E" and the record's bytes after it.
    static std::string send(ctltest::client &c, u32 code, size_t bytes, std::string *out) {
        const std::string rc = c.ask("send " + hex(code));
        *out = c.ask("bytes 0 " + std::to_string(bytes));
        return rc;
    }
};

// Revision register 0xD0 answering 105900 makes the revision the revision word plus 100000.
TEST_F(IdentTest, EveryIdentityRecordIsByteExact) {
    qtxboard::board_desc desc = model(1);
    desc.revision_register = 105900;
    desc.firmware_revision = 9500;
    qtxboard::plugged_board &b = plug(desc);
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->minimal_mode, 0u);
    auto c = open_client("zpn0");
    host_pci_dev *pci = b.pci();

    const u32 channels = 1;
    const zpn_api_version api{63, 5};

    zpn_driver_info info{};
    info.mode = ZPN_DRIVER_MODE_NORMAL;
    info.api_major = 63;
    info.api_minor = 5;
    info.version_major = 3;
    info.version_minor = 2;
    info.version_micro = 15;
    info.version_build = 1699;
    info.lebmap_present = dev->channel->map_dirty ? 0 : 1;
    text(info.version_text, qtx_driver_version_text());

    zpn_device_info di{};
    text(di.device_name, "zpn0");
    text(di.serial, kMakerSerial);  // the board kind carries no board serial: its text stays empty
    di.hw_generation = 2;           // a third-generation controller
    text(di.bus_name, host_pci_name(pci));
    di.plp_available = 1;           // the record's hold-up type 2
    di.plp_enabled = 1;
    di.is_master = 1;
    di.vctrl_number = 0;
    di.vctrl_count = 1;

    zpn_pci_id pid{};
    pid.bus = host_pci_bus_number(host_pci_dev_bus(pci));
    pid.device = host_pci_devfn(pci) >> 3;
    pid.function = host_pci_devfn(pci) & 7;
    pid.slot = dev->slot;
    pid.vendor_id = QTX_PCI_VENDOR_ID;
    pid.device_id = desc.device;
    pid.subsys_vendor_id = QTX_PCI_VENDOR_ID;
    pid.subsys_device_id = desc.subsystem_device;
    pid.domain = host_pci_domain(pci);

    const zpn_fw_version fw{0x00700420, 109500, 0x0070040D, 0x00700800, 109322, 0};
    const zpn_smp_version smp{};  // no management processor: no versions known

    // Without a management processor every management device is on the board bus: the record's
    // places 0xA8, 0xB0, 0xA0 and the LED controller 0xC4 (the table's entry 8, the record's last).
    zpn_product_data pd{};
    pd.loc[1].at.i2c.addr = 0xA8;
    pd.loc[2].at.i2c.addr = 0xB0;
    pd.loc[3].at.i2c.addr = 0xA0;
    pd.loc[7].at.i2c.addr = 0xC4;

    zpn_nand_id nid{};
    nid.manufacturer = 0x2c;
    nid.id_byte1 = 0x68;
    memcpy(nid.id, kNandId, sizeof kNandId);

    const u64 bar_start = host_pci_resource_start(pci, 5), bar_len = host_pci_resource_end(pci, 5) - bar_start + 1;
    ASSERT_GE(bar_len, 0x18000u);
    const zpn_bar_info bar{bar_start, bar_len};

    const struct {
        const char *name;
        u32 code;
        std::string want;
    } cases[] = {
        {"channel count", NEXORA_IOCTL_GET_CHANNEL_COUNT, hex_of(channels)},
        {"api version", NEXORA_IOCTL_GET_API_VERSION, hex_of(api)},
        {"driver info", NEXORA_IOCTL_GET_DRIVER_INFO, hex_of(info)},
        {"device info", NEXORA_IOCTL_QUERY_DEVICE_INFO, hex_of(di)},
        {"pci id", NEXORA_IOCTL_QUERY_PCI_ID, hex_of(pid)},
        {"firmware", NEXORA_IOCTL_QUERY_FW_VERSION, hex_of(fw)},
        {"management processor", NEXORA_IOCTL_QUERY_SMP_VERSION, hex_of(smp)},
        {"product data", NEXORA_IOCTL_QUERY_PRODUCT_DATA, hex_of(pd)},
        {"nand id", NEXORA_IOCTL_QUERY_NAND_ID, hex_of(nid)},
        {"bar", NEXORA_IOCTL_QUERY_BAR, hex_of(bar)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The caller's buffer is full of 0xEE: every byte of the record is the driver's.
        EXPECT_EQ(c->ask("clear"), "0");
        EXPECT_EQ(c->ask("put 0 " + std::string(k.want.size(), 'e')), "0");
        std::string got;
        EXPECT_EQ(send(*c, k.code, k.want.size() / 2, &got), "0 0");
        EXPECT_EQ(got, k.want);
    }

    // The version text is 35 bytes with its terminator; the rest of the caller's 1,024 stays.
    {
        EXPECT_EQ(c->ask("clear"), "0");
        EXPECT_EQ(c->ask("put 0 " + std::string(2048, 'f')), "0");
        std::string got;
        EXPECT_EQ(send(*c, NEXORA_IOCTL_GET_VERSION_STRING, 1024, &got), "0 0");
        const std::string text = qtx_driver_version_text();
        ASSERT_EQ(text.size(), 34u);
        EXPECT_EQ(text.rfind("3.2.15.1699 glenwater@", 0), 0u) << text;
        EXPECT_EQ(got, hex_bytes(text.c_str(), 35) + std::string(2 * (1024 - 35), 'f'));
    }

    // Probe: kind, names and version; the caller's words at 0 and 74-79 are left as they were.
    {
        zpn_probe_rec in;
        memset(&in, 0xA5, sizeof in);
        put(*c, in);
        zpn_probe_rec want = in;
        want.kind = 2;
        memset(want.block_name, 0, sizeof want.block_name);  // no store attached
        memset(want.device_name, 0, sizeof want.device_name);
        text(want.device_name, "zpn0");
        want.api_major = 63;
        want.api_minor = 5;
        std::string got;
        EXPECT_EQ(send(*c, NEXORA_IOCTL_PROBE, sizeof want, &got), "0 0");
        EXPECT_EQ(got, hex_of(want));
    }

    // Device state of a detached channel that no format has touched; bytes 33-39 stay the caller's.
    {
        zpn_device_state in;
        memset(&in, 0x5A, sizeof in);
        in.channel = 0;
        put(*c, in);
        zpn_device_state want = in;
        want.client_state = 1;  // detached
        want.progress = -1;     // no client
        want.llf_status = want.format_phase = 0;
        want.format_result = 0;
        want.attached_count = 0;
        want.minimal_reasons = 0;
        want.minimal = 0;
        std::string got;
        EXPECT_EQ(send(*c, NEXORA_IOCTL_QUERY_DEVICE_STATE, sizeof want, &got), "0 0");
        EXPECT_EQ(got, hex_of(want));
        // The pipeline has one channel.
        in.channel = 1;
        put(*c, in);
        EXPECT_EQ(send(*c, NEXORA_IOCTL_QUERY_DEVICE_STATE, sizeof want, &got), failed_with(EINVAL));
        EXPECT_EQ(got, hex_of(in)) << "nothing is copied back";
    }

    // The layout of a channel without a store: one metadata LEB at the end, the rest data.
    {
        put(*c, zpn_leb_layout{});
        const u32 lebs = dev->channel->geom.num_erase_blocks;
        ASSERT_GT(lebs, 2u);
        zpn_leb_layout want{};
        want.leb_count = lebs;
        want.first_data_leb = 1;
        want.data_leb_count = lebs - 1;
        want.first_meta_leb = lebs - 1;
        want.meta_leb_count = 1;
        std::string got;
        EXPECT_EQ(send(*c, NEXORA_IOCTL_QUERY_LEB_LAYOUT, sizeof want, &got), "0 0");
        EXPECT_EQ(got, hex_of(want));
    }

    // Geometry: the words the library reads, at the offsets it reads them, as the model is built.
    {
        zpn_channel_geometry in;
        memset(&in, 0x33, sizeof in);
        in.channel = 0;
        put(*c, in);
        EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY)), "0 0");
        const struct {
            u32 offset, value;
        } words[] = {
            {8, dev->channel->geom.num_erase_blocks},
            {12, 2},  // planes
            {24, 2},  // banks
            {28, 7},  // data pads
            {32, 1},  // parity pads
            {36, 8},  // total pads
            {4, 0x33333333},  // left as passed
        };
        for (const auto &w : words) EXPECT_EQ(c->ask("word " + std::to_string(w.offset)), std::to_string(w.value)) << w.offset;
        in.channel = 1;
        put(*c, in);
        EXPECT_EQ(c->ask("send " + hex(NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY)), failed_with(EINVAL));
    }
}

// Every pipeline of a dual-pipeline board names its place on the board; the board-wide records
// (product data, management-processor versions) come from the master's whatever the pipeline.
TEST_F(IdentTest, EveryPipelineOfABoardNamesItsPlace) {
    plug(model(2));
    ASSERT_NE(device("zpn0"), nullptr);
    ASSERT_NE(device("zpn1"), nullptr);
    std::string product0;
    const struct {
        const char *name;
        const char *master, *number, *count;
    } cases[] = {{"zpn0", "01", "00", "02"}, {"zpn1", "00", "01", "02"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = open_client(k.name);
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_DEVICE_INFO)), "0 0");
        EXPECT_EQ(c->ask("bytes 4 5"), hex_bytes(k.name, 5));
        EXPECT_EQ(c->ask("bytes 896 3"), std::string(k.master) + k.number + k.count);
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_PRODUCT_DATA)), "0 0");
        const std::string product = c->ask("bytes 0 128");
        if (product0.empty()) product0 = product;
        EXPECT_EQ(product, product0);
        EXPECT_EQ(product.substr(2 * 16, 2), "a8");
        // Each pipeline has its own geometry and answers for its own channel only.
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY)), "0 0");
        EXPECT_EQ(c->ask("word 24"), "2");
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_PROBE)), "0 0");
        EXPECT_EQ(c->ask("bytes 41 5"), hex_bytes(k.name, 5));
    }
}

// A pipeline in minimal mode and one whose last attach ran out of memory are both reported as in
// minimal mode, with the reasons renumbered; the LEB-map and upgrade bytes follow a disabled attach.
TEST_F(IdentTest, MinimalModeAndAFailedAttachAreReported) {
    qtxboard::board_desc desc = model(1);
    for (auto &e : desc.i2c.eeproms) e.present = false;  // no manufacturing record
    plug(desc);
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->minimal_mode, 0x201u);
    auto c = open_client("zpn0");

    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_GET_DRIVER_INFO)), "0 0");
    EXPECT_EQ(c->ask("word 0"), "2");
    EXPECT_EQ(c->ask("bytes 36 2"), "0101") << "attach is disabled in minimal mode";

    const struct {
        const char *name;
        u32 word;
        int last_attach;
        u32 reasons;
        u32 minimal;
    } cases[] = {
        {"record missing", 0x201, 0, 0x200, 1},
        // Bits 1-7 move down one place, bits 8-13 stay, bit 7 is the attach out of memory.
        {"every reason", 0x3FFF, 0, 0x3F7F, 1},
        {"attach out of memory", 0, -ENOMEM, 0x80, 1},
        {"attach failed otherwise", 0, -EIO, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        __atomic_store_n(&dev->minimal_mode, k.word, __ATOMIC_SEQ_CST);
        dev->last_attach_error = k.last_attach;
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_DEVICE_STATE)), "0 0");
        EXPECT_EQ(c->ask("word 28"), std::to_string(k.reasons));
        EXPECT_EQ(c->ask("bytes 32 1"), k.minimal ? "01" : "00");
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_GET_DRIVER_INFO)), "0 0");
        EXPECT_EQ(c->ask("word 0"), k.minimal ? "2" : "1");
    }
    __atomic_store_n(&dev->minimal_mode, 0x201u, __ATOMIC_SEQ_CST);
    dev->last_attach_error = 0;
}

// In minimal mode the ECC words of the geometry come from the controller register that reports
// them; the commands outside the minimal-mode list are refused.
TEST_F(IdentTest, MinimalModeGeometryTakesTheControllersEccWords) {
    qtxboard::board_desc desc = model(1);
    for (auto &e : desc.i2c.eeproms) e.present = false;
    qtxboard::plugged_board &b = plug(desc);
    ASSERT_NE(device("zpn0"), nullptr);
    b.model().poke(0, qtxboard::window::controller, 0x1108, 0x00040028);
    auto c = open_client("zpn0");
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY)), "0 0");
    EXPECT_EQ(c->ask("word 148"), "40");
    EXPECT_EQ(c->ask("word 152"), "4");
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_LEB_LAYOUT)), failed_with(EINVAL));
}

}  // namespace
}  // namespace boardctl
