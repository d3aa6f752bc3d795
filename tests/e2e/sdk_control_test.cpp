// The management library's control layer from outside: hostsim serves a model board's dev/zpn0
// under a private root and this process (QTX_ROOT pointing there) opens it through the library,
// issues the wrappers and checks the answers against what the driver itself shows (its info tree
// under proc/nexora, its log, and its answers to other commands).
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ctldev/driver_check.h"
#include "ctldev/uzpn.h"
#include "e2e_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::temp_root;

using e2e::root_setting;

// Reads one number from the driver's info tree; node is a path below zpn0, such as
// "channels/0/geom/banks". std::stoul stops at the first character that is no digit, so the
// newline after the number does no harm. A node without a leading number makes it throw, and gtest
// reports that as a failure of the running test.
unsigned long proc_number(const fs::path &top, const std::string &node) {
    return std::stoul(read_file(top / "proc/nexora/zpn0" / node));
}

// Takes newlines and spaces off the end only; leading blanks stay. "zpn0\n" becomes "zpn0", and a
// text of nothing but blanks and newlines becomes empty, where the loop's empty() test stops it
// before back() is called.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Prints the record's bytes in memory order, two hex digits each, so padding is included and a
// 4-byte record gives 8 characters. Two builds give equal strings only if size, field offsets and
// contents all agree, which is what the 32-bit comparison relies on.
template <class T>
std::string hex_of(const T &record) {
    std::string out;
    // Two digits and the terminator snprintf writes after them.
    char b[3];
    for (size_t i = 0; i < sizeof record; ++i) {
        snprintf(b, sizeof b, "%02x", reinterpret_cast<const unsigned char *>(&record)[i]);
        out += b;
    }
    return out;
}

// The lines "name value" a program printed.
std::map<std::string, std::string> run_lines(const std::string &command) {
    std::map<std::string, std::string> lines;
    // If popen fails the map comes back empty, so looking up "status" yields "" and a comparison
    // with "0" fails just as it would for a program that failed.
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    // A line has to fit this buffer whole: fgets would hand a longer one over in pieces, and each
    // piece would be split as a line of its own. At two digits a byte there is room for a record
    // of nearly 4 KB beside its name.
    char buf[8192];
    while (fgets(buf, sizeof buf, p)) {
        std::string line = trimmed(buf);
        const size_t sp = line.find(' ');
        // Only the first space divides, so "text a b" gives the name "text" and the value "a b". A
        // line without a space is dropped, and a repeated name keeps its last value.
        if (sp != std::string::npos) lines[line.substr(0, sp)] = line.substr(sp + 1);
    }
    // Stored after the last line is read, so it replaces any "status" line the program printed
    // itself. pclose returns the wait status, which is 0 only for a normal exit with code 0.
    lines["status"] = std::to_string(pclose(p));
    return lines;
}

// ---- An unformatted board: identity, claims, raw values, a 32-bit caller ----

TEST(SdkControl, OpensClaimsAndAnswersOnAFreshBoard) {
    // Declaration order matters: locals are destroyed in reverse, so the root setting goes first,
    // then the host, and the directory they both use goes last.
    temp_root tmp;
    e2e::hostsim host(tmp.dir / "root", tmp.dir / "state");
    ASSERT_TRUE(host.started()) << host.text();
    const fs::path top = tmp.dir / "root";
    root_setting root(top);

    // The driver is there and speaks this library's interface and release.
    EXPECT_EQ(uzpn_driver_presence(nullptr), uzpn_driver_matched);
    EXPECT_TRUE(uzpn_driver_loaded());
    EXPECT_EQ(zorb::driver_start_status(nullptr), 0u);
    uzpn_driver_version_info summary;
    ASSERT_EQ(uzpn_driver_info_by_index(0, &summary), 0);
    EXPECT_TRUE(summary.matched && summary.release_matched && summary.numbers_valid);
    EXPECT_EQ(std::string(summary.version_text), trimmed(read_file(top / "proc/nexora/version")));
    // The answer is no plain yes or no. On the same control device a second argument of 2 gives 0
    // and of 3 gives 1, while a file that is no control device gives 2.
    EXPECT_EQ(uzpn_probe_device(host.control().c_str(), 2), 0);
    EXPECT_EQ(uzpn_probe_device(host.control().c_str(), 3), 1);
    EXPECT_EQ(uzpn_probe_device((top / "proc/nexora/version").c_str(), 2), 2) << "a file that is no control device";

    // Nested opens: two channels on one device keep it open, and the driver counts every claim,
    // from this process and another, whatever records they came through.
    int error_number = -1;
    uzpn_device *device = uzpn_open_index(0, &error_number);
    ASSERT_NE(device, nullptr) << error_number;
    uzpn_channel *outer = uzpn_channel_open(device, 0);
    uzpn_channel *inner = uzpn_channel_open(device, 0);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    // The count follows the open channels, here two. The refused open of channel 1 below must
    // leave it at 2, or the device could never be closed again.
    EXPECT_EQ(device->use_count, 2);
    EXPECT_EQ(uzpn_channel_open(device, 1), nullptr) << "the device has one channel";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(device->use_count, 2);
    // A refused close reports its reason through the pointer and leaves the device usable; the
    // claims that follow go through the same records.
    EXPECT_EQ(uzpn_close(device, &error_number), -1);
    EXPECT_EQ(error_number, EBUSY);
    EXPECT_EQ(uzpn_channel_claim(outer), 0);
    EXPECT_EQ(uzpn_channel_claim(inner), 0);

    const pid_t child = fork();
    // The child issues no gtest assertions, since their results would stay in its own copy of
    // memory; its exit code carries the verdict. It leaves with _exit so that the host and
    // temp_root objects it inherited are not destroyed a second time from here.
    if (child == 0) {
        // Another process, through records of its own.
        uzpn_device *d = uzpn_open_index(0, nullptr);
        uzpn_channel *c = d ? uzpn_channel_open(d, 0) : nullptr;
        // The claim is left standing on purpose. Neither closing the channel nor releasing the
        // device gives it back, so the driver's count goes from 2 to 3.
        const bool ok = c && uzpn_channel_claim(c) == 0 && uzpn_channel_close(c) == 0 && uzpn_release(d) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Three claims stand: a claimed channel is not shut down, three releases are taken and a
    // fourth is refused.
    EXPECT_EQ(uzpn_channel_shutdown(outer), -1);
    EXPECT_EQ(errno, EBUSY);
    // The order is outer, inner, outer, so outer is released twice although it claimed once. That
    // passes because the driver keeps one count and does not tie a claim to the record, or the
    // process, that made it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uzpn_channel_release(i % 2 ? inner : outer), 0) << i;
    EXPECT_EQ(uzpn_channel_release(outer), -1);
    EXPECT_EQ(errno, EINVAL);

    // A value passed as the argument itself reaches the driver as an address it cannot read.
    const int fd = device->descriptor;
    // The raw ioctl goes round the wrapper to show the difference: 3 is taken as a pointer to the
    // value, and nothing can be read at address 3. The wrapper call further down passes the value
    // by a route the driver can read.
    EXPECT_EQ(ioctl(fd, NEXORA_IOCTL_SENSOR_CONTROL, reinterpret_cast<void *>(3)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(ioctl(fd, NEXORA_IOCTL_DUMP_STATE, reinterpret_cast<void *>(ZPN_DUMP_PCIE)), -1);
    EXPECT_EQ(errno, EFAULT);
    // Through the wrappers the value is read where the driver looks for it.
    EXPECT_EQ(uzpn_sensor_control(fd, 0xF), 0);
    // Only growth is checked, not the dump's wording, so the size has to be taken right before the
    // request.
    const size_t before = host.text().size();
    EXPECT_EQ(uzpn_dump_state(fd, ZPN_DUMP_PCIE), 0);
    EXPECT_GT(host.text().size(), before) << "the dump goes to the kernel log";
    EXPECT_EQ(uzpn_unsupported_09(fd, 3), -1);
    EXPECT_EQ(errno, ENOTTY) << "a command without a handler of a driver known to be ours";

    // The use count drops to 1 here, still enough to refuse the close; only after outer is closed
    // as well does it reach 0 and the same call succeed.
    uzpn_channel_close(inner);
    EXPECT_EQ(uzpn_close(device, &error_number), -1) << "one channel is still open";
    uzpn_channel_close(outer);
    EXPECT_EQ(uzpn_close(device, &error_number), 0);

#ifdef QTX_IDENTITY_M32
    // A 32-bit caller reads the same records as this 64-bit one.
    std::map<std::string, std::string> m32 = run_lines("QTX_ROOT=" + top.string() + " " QTX_IDENTITY_M32);
    // If the program failed, the message shows its "open-failed" line; should it have printed
    // none, operator[] supplies an empty string.
    ASSERT_EQ(m32["status"], "0") << m32["open-failed"];
    EXPECT_EQ(m32["pointer-bits"], "32");
    EXPECT_EQ(m32["api"], "63.5");
    EXPECT_EQ(m32["device"], "zpn0");
    // The earlier device was closed above, so the 64-bit side of the comparison needs a new open.
    device = uzpn_open_index(0, nullptr);
    ASSERT_NE(device, nullptr);
    zpn_driver_info info;
    zpn_probe_rec probe{};
    zpn_device_info device_info;
    ASSERT_EQ(uzpn_get_driver_info(device->descriptor, &info), 0);
    ASSERT_EQ(uzpn_probe(device->descriptor, &probe), 0);
    ASSERT_EQ(uzpn_query_device_info(device->descriptor, 0, &device_info), 0);
    uzpn_channel *channel = uzpn_channel_open(device, 0);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(m32["text"], info.version_text);
    EXPECT_EQ(m32["driver_info"], hex_of(info));
    EXPECT_EQ(m32["probe"], hex_of(probe));
    EXPECT_EQ(m32["device_info"], hex_of(device_info));
    EXPECT_EQ(m32["geometry"], hex_of(channel->geometry));
    uzpn_channel_close(channel);
    uzpn_release(device);
#else
    // Everything above has already run by this point. Without a 32-bit build the test is reported
    // as skipped, but a failure recorded earlier still makes it fail.
    GTEST_SKIP() << "no 32-bit build here";
#endif
}

// ---- A driver of another version: loaded, and told apart from none ----

TEST(SdkControl, DriverOfAnotherVersionIsLoadedButRefused) {
    // Each row gives the answer the host is told to make, the error an open must then report, and
    // the result expected from uzpn_driver_info_by_index. With another interface that result is 3
    // and no numbers come back; with only another release it is 1 and the version can still be
    // read.
    const struct {
        const char *answers;
        int open_error;
        int info_result;
    } table[] = {
        {"interface=63.4", uzpn_errno_interface_mismatch, 3},
        {"release=3.2.16", uzpn_errno_release_mismatch, 1},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.answers);
        // Every row gets a root and a host of its own, because the altered answer is fixed when
        // the host starts.
        temp_root tmp;
        e2e::hostsim host(tmp.dir / "root", tmp.dir / "state", "gen3", {"--driver-answers", row.answers});
        ASSERT_TRUE(host.started()) << host.text();
        root_setting root(tmp.dir / "root");

        int error_number = 0;
        EXPECT_EQ(uzpn_open_index(0, &error_number), nullptr);
        EXPECT_EQ(error_number, row.open_error);
        int why = 0;
        EXPECT_EQ(uzpn_driver_presence(&why), uzpn_driver_mismatched);
        EXPECT_EQ(why, row.open_error);
        EXPECT_TRUE(uzpn_driver_loaded()) << "a driver of another version is loaded";
        qtx_error_t record;
        // Status and message are the same for both rows. Which kind of mismatch it was can be told
        // only from the error codes checked above.
        EXPECT_EQ(zorb::driver_start_status(&record), 29u);
        EXPECT_STREQ(record.message, "API version mismatch between device(s) and the Nexorant driver.");

        uzpn_driver_version_info summary;
        EXPECT_EQ(uzpn_driver_info_by_index(0, &summary), row.info_result);
        EXPECT_FALSE(summary.matched);
        if (row.info_result == 1) {
            EXPECT_TRUE(summary.numbers_valid);
            EXPECT_EQ(summary.version_micro, 16u);
            EXPECT_EQ(std::string(summary.version_text).rfind("3.2.16.", 0), 0u) << summary.version_text;
        } else {
            EXPECT_FALSE(summary.numbers_valid);
            EXPECT_STREQ(summary.version_text, uzpn_no_version_text);
        }
        // The probe asks no version: the device is a control device all the same.
        EXPECT_EQ(uzpn_probe_device(host.control().c_str(), 2), 0);
    }
}

// ---- A provisioned board: the wrappers against the driver's state ----

TEST(SdkControl, WrappersAnswerAsTheDriverStands) {
    temp_root tmp;
    e2e::hostsim host(tmp.dir / "root", tmp.dir / "state", "gen3", {"--provision"});
    ASSERT_TRUE(host.started()) << host.text();
    // The checks below expect one attached store, so there is no point in going on until the unit
    // is up.
    ASSERT_TRUE(host.unit_up());
    const fs::path top = tmp.dir / "root";
    root_setting root(top);

    uzpn_device *device = uzpn_open_index(0, nullptr);
    ASSERT_NE(device, nullptr);
    const int fd = device->descriptor;
    uzpn_channel *channel = uzpn_channel_open(device, 0);
    ASSERT_NE(channel, nullptr);
    // A reference into the channel record, not a copy: g may be used only until the channel is
    // closed at the end of the test.
    const zpn_geometry &g = channel->geometry;

    // Geometry as the driver's info tree shows it.
    EXPECT_EQ(g.banks, proc_number(top, "channels/0/geom/banks"));
    EXPECT_EQ(g.planes, proc_number(top, "channels/0/geom/planes"));
    EXPECT_EQ(g.data_pads, proc_number(top, "channels/0/geom/data-pads"));
    EXPECT_EQ(g.total_pads, proc_number(top, "channels/0/geom/total-pads"));
    EXPECT_EQ(g.ecc_correctable, proc_number(top, "channels/0/geom/ecc_correctable"));
    // The names cross over here. The record's ecc_chunk_size is the tree's ecc_chunk_size_raw, and
    // the tree's ecc_chunk_size is the record's ecc_chunk_data.
    EXPECT_EQ(g.ecc_chunk_size, proc_number(top, "channels/0/geom/ecc_chunk_size_raw"));
    EXPECT_EQ(g.ecc_chunk_data, proc_number(top, "channels/0/geom/ecc_chunk_size"));
    uint32_t channels = 0;
    EXPECT_EQ(uzpn_get_channel_count(fd, &channels), 0);
    EXPECT_EQ(channels, 1u);

    // Identity.
    zpn_api_version api{};
    EXPECT_EQ(uzpn_get_api_version(fd, &api), 0);
    EXPECT_EQ(api.major, 63u);
    EXPECT_EQ(api.minor, 5u);
    char version[64];
    EXPECT_EQ(uzpn_get_version_string(fd, version, sizeof version), 0);
    const std::string proc_version = trimmed(read_file(top / "proc/nexora/version"));
    // The command returns at most ZPN_VERSION_TEXT_LEN - 1 characters and a terminator, so the
    // longer text from proc is cut to the same length before comparing.
    EXPECT_EQ(std::string(version), proc_version.substr(0, ZPN_VERSION_TEXT_LEN - 1));
    zpn_device_info info;
    ASSERT_EQ(uzpn_query_device_info(fd, 0, &info), 0);
    EXPECT_STREQ(info.device_name, "zpn0");
    EXPECT_EQ(std::string(info.bus_name), trimmed(read_file(top / "proc/nexora/zpn0/bus_id")));
    uint8_t product[160];
    // The same 160 bytes reached by two commands: this one on its own, and the device info record
    // that carries them from product_data0 on.
    EXPECT_EQ(uzpn_query_device_info_buf(fd, product), 0);
    EXPECT_EQ(std::memcmp(product, info.product_data0, sizeof product), 0);
    zpn_pci_id pci{};
    EXPECT_EQ(uzpn_query_pci_id(fd, &pci), 0);
    EXPECT_EQ(pci.vendor_id, 0x1e5au);
    char bdf[32];
    // Rebuilds the usual PCI address from its numbers: domain 0, bus 3, device 0, function 0 would
    // give "0000:03:00.0". Matching bus_name shows that two separate queries name the same slot.
    snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", pci.domain, pci.bus, pci.device, pci.function);
    EXPECT_EQ(std::string(bdf), std::string(info.bus_name));

    // The attached store.
    zpn_device_state state;
    EXPECT_EQ(uzpn_query_device_state(fd, 0, &state), 0);
    EXPECT_EQ(state.attached_count, 1u);
    EXPECT_EQ(state.minimal, 0);
    zpn_leb_layout layout{};
    EXPECT_EQ(uzpn_query_leb_layout(fd, &layout), 0);
    EXPECT_EQ(layout.leb_count, g.leb_count);
    EXPECT_GT(layout.capacity, 0u);
    zpn_probe_rec probe{};
    EXPECT_EQ(uzpn_probe(fd, &probe), 0);
    EXPECT_STRNE(probe.block_name, "") << "the attached store's block device";
    EXPECT_STREQ(probe.block_name, layout.block_name);
    zpn_format_info format{};
    EXPECT_EQ(uzpn_query_format_info(fd, &format), 0);
    EXPECT_EQ(format.sector_size, 512u) << "as provisioned";
    // 2^20 sectors of 512 bytes make a store of 512 MiB.
    EXPECT_EQ(format.sectors, 1ull << 20);
    uint8_t ready = 9;
    EXPECT_EQ(uzpn_detach_check(fd, &ready), 0);

    // The LEB map and the per-LEB counts.
    EXPECT_EQ(uzpn_query_lebmap_present(channel), 0) << "provisioning stored the map";
    uint32_t *counts = nullptr;
    // These readers return the number of entries, or a negative value on failure, and hand over a
    // buffer the caller gives back with uzpn_free. One entry per LEB is expected, whatever state
    // the LEB is in.
    EXPECT_EQ(uzpn_read_erase_counts(fd, 0, &counts), static_cast<int64_t>(g.leb_count));
    uzpn_free(counts);
    zpn_leb_counters *counters = nullptr;
    EXPECT_EQ(uzpn_read_leb_counters(fd, 0, &counters), static_cast<int64_t>(g.leb_count));
    uzpn_free(counters);
    const int good = uzpn_channel_count_good_lebs(channel, 0, g.leb_count);
    EXPECT_GT(good, 0);
    EXPECT_LE(good, static_cast<int>(g.leb_count));
    // The value 9 is neither possible answer, so a call that returned 0 without writing its result
    // would be caught by the comparisons below.
    uint8_t not_retired = 9, retired = 9;
    zpn_leb_map_entry entry;
    EXPECT_EQ(uzpn_query_leb_map_entry(fd, 0, 1, &entry), 0);
    EXPECT_EQ(uzpn_channel_leb_not_retired(channel, 1, &not_retired), 0);
    EXPECT_EQ(not_retired, entry.retired == 0 ? 1 : 0);
    EXPECT_EQ(uzpn_query_leb_retired(fd, 1, &retired), 0);
    // The two queries look at different fields of the map entry: the one above follows retired,
    // this one short_or_retired. An entry with retired 0 and short_or_retired 1 therefore answers
    // 1 to both, which is no contradiction.
    EXPECT_EQ(retired, entry.short_or_retired != 0 ? 1 : 0);
    EXPECT_EQ(uzpn_query_leb_pages(channel, 1), g.eb_pages);
    uint16_t eb_pages = 0;
    uint32_t usable = 0, populated = 0;
    EXPECT_EQ(uzpn_query_leb_page_counts(channel, 1, &eb_pages, &usable, &populated), 0);
    EXPECT_EQ(uzpn_query_leb_used_pages(channel, 1), static_cast<int64_t>(usable));
    // LEBs count from 0, so leb_count is the first number out of range. The answer is the marker
    // 0xFFFF and not -1, and the cast keeps the number intact only while leb_count is below 65536.
    EXPECT_EQ(uzpn_query_leb_pages(channel, static_cast<uint16_t>(g.leb_count)), 0xFFFF) << "beyond the last LEB";
    uint32_t phys = 0, span = 0;
    EXPECT_EQ(uzpn_query_leb_phys(channel, 1, 0, &phys, &span), 0);
    EXPECT_GT(span, 0u);
    EXPECT_EQ(uzpn_query_leb_phys_bytes(channel, 1, 0), static_cast<int64_t>(span));
    EXPECT_GE(uzpn_addr_advance(channel, 1, 0), 0);
    uzpn_addr_coords where{};
    EXPECT_EQ(uzpn_addr_decode(channel, 0, 1, &where), 0);
    EXPECT_EQ(where.leb, 1);
    // A whole page read of the span the driver names.
    std::vector<uint8_t> page(span);
    EXPECT_EQ(uzpn_ll_read_page_whole(channel, 1, 0, page.data(), span), 0) << errno;
    // The length must cover the whole span: one byte less is refused with ENOBUFS instead of
    // returning a shortened page.
    EXPECT_EQ(uzpn_ll_read_page_whole(channel, 1, 0, page.data(), span - 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // A request that changes the media is refused under the attached store.
    EXPECT_EQ(uzpn_ll_erase_block(channel, 1), -1);
    EXPECT_EQ(errno, EBUSY);

    // The media event log: its header tells the driver's geometry, and a played-back event joins it.
    size_t mel_size = 0;
    void *mel = uzpn_mel_get_log(fd, &mel_size);
    ASSERT_NE(mel, nullptr);
    zpn_mel_header header;
    // The header is copied out so that the log can be freed at once, and its total stays available
    // as the size before the event is added.
    std::memcpy(&header, mel, sizeof header);
    uzpn_free(mel);
    EXPECT_EQ(header.total, mel_size);
    EXPECT_EQ(header.version, ZPN_MEL_VERSION);
    EXPECT_EQ(header.banks, g.banks);
    EXPECT_EQ(header.total_pads, g.total_pads);
    EXPECT_EQ(header.leb_count, g.leb_count);
    EXPECT_STREQ(header.serial, info.board_text) << "the channel's identity text";
    uint8_t ecc_counts[480] = {};
    ecc_counts[0] = 3;
    EXPECT_EQ(uzpn_mel_apply_ecc_correction(fd, 2, ecc_counts, nullptr, 0), 0) << errno;
    mel = uzpn_mel_get_log(fd, &mel_size);
    ASSERT_NE(mel, nullptr);
    uzpn_free(mel);
    // header still comes from the first fetch, so this compares the new size with the old one.
    EXPECT_GT(mel_size, header.total) << "the event is in the log";
    // The map is not rebuilt under an attached store, and the commit stops there.
    EXPECT_EQ(uzpn_mel_commit(fd), -1);
    EXPECT_EQ(errno, EBUSY);

    // The NV data: read, and not replaced under an attached store.
    auto *nv = new zpn_nvdata_body;
    EXPECT_EQ(uzpn_get_nvdata(fd, nv), 0);
    // Refused with EINVAL here, where the erase and the log commit above are refused with EBUSY.
    EXPECT_EQ(uzpn_set_nvdata(fd, nv), -1);
    EXPECT_EQ(errno, EINVAL);
    delete nv;
    zpn_nvdata_flags nv_flags{};
    EXPECT_EQ(uzpn_query_nvdata_flags(fd, &nv_flags), 0);
    uint8_t *history = nullptr;
    EXPECT_GE(uzpn_read_history(fd, 1, 0, 0, &history), 0) << errno;
    uzpn_free(history);

    // Sensors, thermal, power, LEDs and the beacon.
    zpn_sensor_table sensors{};
    EXPECT_EQ(uzpn_query_sensors(fd, &sensors), 0);
    EXPECT_GT(sensors.count, 0u);
    EXPECT_LE(sensors.count, ZPN_SENSOR_MAX);
    zpn_thermal thermal{};
    EXPECT_EQ(uzpn_query_thermal(fd, &thermal), 0);
    EXPECT_EQ(uzpn_sensor_control(fd, 0xF), 0);
    zpn_led_status leds{};
    EXPECT_EQ(uzpn_query_leds(fd, &leds), 0);
    uint8_t beacon = 9;
    EXPECT_EQ(uzpn_beacon_on(fd), 0);
    EXPECT_EQ(uzpn_beacon_get(fd, &beacon), 0);
    EXPECT_EQ(beacon, 1);
    EXPECT_EQ(uzpn_beacon_off(fd), 0);
    EXPECT_EQ(uzpn_beacon_get(fd, &beacon), 0);
    EXPECT_EQ(beacon, 0);

    // The control lock, keyed by this process.
    const int32_t me = getpid();
    int32_t owner = 0;
    EXPECT_EQ(uzpn_lock_acquire(fd, me), 0);
    // A held lock makes the query return -1 with EBUSY, yet the owner is filled in all the same. A
    // caller must look at owner even after that failure; only a free lock gives 0, with owner set
    // to ZPN_LOCK_FREE.
    EXPECT_EQ(uzpn_lock_query(fd, &owner), -1);
    EXPECT_EQ(errno, EBUSY) << "held";
    EXPECT_EQ(owner, me);
    EXPECT_EQ(uzpn_lock_release(fd), 0);
    EXPECT_EQ(uzpn_lock_query(fd, &owner), 0);
    EXPECT_EQ(owner, ZPN_LOCK_FREE);

    // The queries that only read, each answered.
    zpn_fw_version fw{};
    zpn_smp_version smp{};
    zpn_product_data pd{};
    zpn_timestamps ts{};
    zpn_nand_id nand{};
    zpn_bar_info bar{};
    zpn_pcie_link link{};
    zpn_pcie_errors pcie{};
    zpn_ctrl_status ctrl{};
    zpn_usage_stats usage{};
    zpn_write_throttle throttle{};
    zpn_groomer_info groomer{};
    zpn_governor governor{};
    zpn_reserve_info reserve{};
    zpn_pps_info pps{};
    zpn_bank_mask banks{};
    uzpn_write_reg_info write_reg;
    // The queries run while this table is being built, in the order of its rows, and the loop
    // afterwards only looks at the stored results. One failure therefore does not keep the others
    // from being issued, but errno cannot be matched to a row.
    const struct {
        const char *name;
        int rc;
    } reads[] = {
        {"fw_version", uzpn_query_fw_version(fd, &fw)},
        {"smp_version", uzpn_query_smp_version(fd, &smp)},
        {"product_data", uzpn_query_product_data(fd, &pd)},
        {"timestamps", uzpn_query_timestamps(fd, &ts)},
        {"nand_id", uzpn_query_nand_id(fd, &nand)},
        {"bar", uzpn_query_bar(fd, &bar)},
        {"pcie_link", uzpn_query_pcie_link(fd, &link)},
        {"pcie_errors", uzpn_query_pcie_errors(fd, &pcie)},
        {"ctrl_status", uzpn_query_ctrl_status(fd, &ctrl)},
        {"usage_stats", uzpn_query_usage_stats(fd, &usage)},
        {"write_throttle", uzpn_query_write_throttle(fd, &throttle)},
        {"groomer", uzpn_query_groomer(fd, &groomer)},
        {"governor", uzpn_query_governor(fd, &governor)},
        {"reserve", uzpn_query_reserve(fd, &reserve)},
        {"pps_info", uzpn_pps_info(fd, &pps)},
        {"bank_map", uzpn_query_bank_map(channel, &banks)},
        {"write_reg", uzpn_query_write_reg(fd, &write_reg)},
    };
    for (const auto &r : reads) EXPECT_EQ(r.rc, 0) << r.name;
    EXPECT_GT(bar.length, 0u);
    EXPECT_EQ(pps.version, ZPN_PPS_VERSION);
    // A store formatted whole keeps no unit dictionary to walk.
    zpn_vsu_iter iter{};
    iter.restart = 1;
    EXPECT_EQ(uzpn_vsu_iterate(fd, &iter), -1);
    EXPECT_EQ(errno, ENXIO);

    // Commands the driver answers with a fixed refusal, and those it has no handler for.
    const struct {
        const char *name;
        // Stored as a function and not as a result, because errno has to be read straight after
        // each command. Issued while building the table, all rows would see only the errno of the
        // last one.
        std::function<int()> issue;
        int why;
    } refusals[] = {
        {"unsupported_6a", [&] { return uzpn_unsupported_6a(fd); }, EPERM},
        {"unsupported_60", [&] { return uzpn_unsupported_60(fd); }, EINVAL},
        {"unsupported_8e", [&] { return uzpn_unsupported_8e(fd); }, EINVAL},
        {"unhandled_fb", [&] { return uzpn_unhandled_fb(fd); }, ENOTTY},
        {"unhandled_fc", [&] { return uzpn_unhandled_fc(fd); }, ENOTTY},
        {"unhandled_70", [&] { return uzpn_unhandled_70(fd, 1, 2, nullptr); }, ENOTTY},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(r.issue(), -1) << r.name;
        EXPECT_EQ(errno, r.why) << r.name;
    }

    // The channel goes before the device, since an open channel counts as a use of it.
    uzpn_channel_close(channel);
    EXPECT_EQ(uzpn_release(device), 0);
    EXPECT_TRUE(host.stop());
}

}  // namespace
