// The control wrappers against a recording driver: the bytes each wrapper puts at the command's
// argument address, once per record, compared with the protocol record built field by field; and
// the driver's answers that the host stand-in cannot give on demand (another interface, huge or
// impossible sizes, failures), with what the wrappers make of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "captured_output.h"
#include "ctldev/driver_check.h"
#include "ctldev/transport.h"
#include "ctldev/uzpn.h"

namespace {

// One recorded driver call. The address is kept only to compare identity, since the record it
// points at may be gone once the wrapper returns; the content is therefore copied into bytes
// during the call, and tests read that copy.
struct call {
    unsigned long code;
    const void *arg;
    std::vector<uint8_t> bytes;  // what the driver would read at the address
};

// Shared by the recorder, which appends, and the tests, which read it afterwards. Tests that issue
// several commands clear it between them, so that calls[0] and the count belong to the command
// just issued.
std::vector<call> calls;
// The driver's answer to a call: fills the record and returns 0, or sets errno and returns -1.
std::function<int(unsigned long, void *)> answer;

// The bytes at the address that reach the driver: what the kernel copies in for a command that
// passes data, what the handler reads itself, and the data area of a low-level request that has one.
size_t wire_size(unsigned long code, const void *arg) {
    // A command missing from the code table, or one with a null argument, counts as zero bytes.
    // The call is still recorded, with empty bytes, so its code and the number of calls can be
    // checked.
    const zpn_code_info *info = zpn_code_find(static_cast<uint32_t>(code));
    if (info == nullptr || arg == nullptr) return 0;
    // Takes the larger of two sizes: the one encoded in the command, when its direction bits say
    // the kernel copies data in, and the one the table says the handler reads. A command without
    // the write bit whose handler still reads its argument is thus recorded too.
    size_t n = std::max<size_t>(ZPN_IOC_DIR(code) & ZPN_DIR_W ? ZPN_IOC_SIZE(code) : 0, info->bytes_in);
    if (code == NEXORA_IOCTL_LL_REQUEST) {
        const auto *r = static_cast<const zpn_ll_req *>(arg);
        // A length alone does not mean that data follows the record. Type 2 with format 6 (the
        // check-read) and type 6 with format 3 (zero pages) set a length but carry no area. The
        // zero-pages row, for example, sets 3 * 4096 = 12288, and adding that here would make the
        // recorder read far past the record.
        const bool area = r->type == 1 || (r->type == 2 && r->format != 6) || (r->type == 6 && r->format != 3);
        if (area) n += r->length;
    }
    return n;
}

// What the kernel does after a command that returns data: it copies the code's size back to the
// address, whatever the handler wrote. A record smaller than that is overrun (the sanitizer sees it
// here, where the real kernel's write would go unnoticed).
void kernel_copy_out(unsigned long code, void *arg) {
    // Without the read direction bit the kernel copies nothing back, so the record is left alone.
    if (arg == nullptr || !(ZPN_IOC_DIR(code) & ZPN_DIR_R)) return;
    // Each byte is written with its own value, so the record does not change. The volatile pointer
    // keeps the compiler from dropping these assignments, which would leave the sanitizer no
    // access to check.
    volatile uint8_t *p = static_cast<uint8_t *>(arg);
    for (size_t i = 0; i < ZPN_IOC_SIZE(code); ++i) p[i] = p[i];
}

// Installed as the control transport in place of the real call, so the descriptor is ignored. The
// order matters: the bytes are copied before the answer runs, because the answer overwrites the
// same record with the driver's results and the tests want what was sent.
int recorder(int, unsigned long code, void *arg) {
    const size_t n = wire_size(code, arg);
    const auto *p = static_cast<const uint8_t *>(arg);
    // With n at zero the argument may be null, so an empty vector is made without touching the
    // pointer.
    calls.push_back({code, arg, n ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>()});
    // With no answer set, a command succeeds with 0 and its record comes back as it was sent.
    const int rc = answer ? answer(code, arg) : 0;
    // Only a successful command is copied back. What an answer writes before failing, such as the
    // lock owner's key given with EBUSY, still reaches the caller, because the answer writes
    // straight into the record.
    if (rc >= 0) kernel_copy_out(code, arg);
    return rc;
}

// Gives the raw object bytes, padding and unused fields included. Expected records therefore start
// from {} and have single fields set; an uninitialised byte would make the comparison fail at
// random.
template <class T>
std::vector<uint8_t> bytes_of(const T &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

// Puts the recorder in place for one test and gives it a device and a channel with nothing real
// behind them. Tests that need another channel number set channel_.index themselves before
// issuing.
class ControlWire : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        answer = nullptr;
        // The transport is global to the library. The one replaced is kept, so that TearDown can
        // put it back and later tests in the same program do not end up in this recorder.
        previous_ = zorb::set_control_transport(recorder);
        channel_.device = &device_;
        channel_.index = 0;
    }
    void TearDown() override {
        zorb::set_control_transport(previous_);
        // The answer is global too and outlives the test object, so it is dropped here along with
        // the recorder.
        answer = nullptr;
    }
    // An arbitrary descriptor number. It is never used for input or output here, because the
    // commands end in the recorder.
    static constexpr int fd = 77;
    uzpn_device device_{0, fd};
    uzpn_channel channel_{};
    zorb::control_transport_fn previous_ = nullptr;
};

// ---- The bytes of every built request ----

struct wire_case {
    const char *name;
    std::function<void(uzpn_channel *)> issue;
    unsigned long code;
    // Left empty, it means that the bytes are not compared for this case; the code, the number of
    // calls and the non-null address still are.
    std::vector<uint8_t> expected;
};

// The width of T is part of the expectation. word<uint16_t>(9) expects exactly two bytes and
// word<uint32_t>(9) four, so a wrapper that sends the wrong width fails even when the value is
// right.
template <class T>
std::vector<uint8_t> word(T value) {
    return bytes_of(value);
}

// Builds one case per request. The expected bytes are computed here at once, while the issue
// functions run later, so they capture by value what they need from this function. Channel cases
// expect channel 3, which holds only because the test sets channel_.index to 3 before running
// them.
std::vector<wire_case> built_requests() {
    std::vector<wire_case> cases;
    auto add = [&](const char *name, std::function<void(uzpn_channel *)> f, unsigned long code, std::vector<uint8_t> e) {
        cases.push_back({name, std::move(f), code, std::move(e)});
    };
    const int fd = 77;
    // The three whose value the driver reads at the argument's address: a record holding it.
    add("sensor_control", [=](uzpn_channel *) { uzpn_sensor_control(fd, 5); }, NEXORA_IOCTL_SENSOR_CONTROL, word<uint32_t>(5));
    add("dump_state", [=](uzpn_channel *) { uzpn_dump_state(fd, 2); }, NEXORA_IOCTL_DUMP_STATE, word<uint32_t>(2));
    add("unsupported_09", [=](uzpn_channel *) { uzpn_unsupported_09(fd, 7); }, NEXORA_IOCTL_UNSUPPORTED_09, {});  // the value: below
    add("channel_claim", [](uzpn_channel *c) { uzpn_channel_claim(c); }, NEXORA_IOCTL_CHANNEL_CLAIM, word<uint32_t>(3));
    add("channel_release", [](uzpn_channel *c) { uzpn_channel_release(c); }, NEXORA_IOCTL_CHANNEL_RELEASE, word<uint32_t>(3));
    add("channel_shutdown", [](uzpn_channel *c) { uzpn_channel_shutdown(c); }, NEXORA_IOCTL_CHANNEL_SHUTDOWN, word<uint32_t>(3));
    // The braces matter: {0} expects one zero byte and vector(16) expects sixteen, whereas {}
    // would switch the byte comparison off.
    add("unsupported_60", [=](uzpn_channel *) { uzpn_unsupported_60(fd); }, NEXORA_IOCTL_UNSUPPORTED_60, {0});
    add("unsupported_8e", [=](uzpn_channel *) { uzpn_unsupported_8e(fd); }, NEXORA_IOCTL_UNSUPPORTED_8E, std::vector<uint8_t>(16));
    add("unhandled_fb", [=](uzpn_channel *) { uzpn_unhandled_fb(fd); }, NEXORA_IOCTL_UNHANDLED_FB, std::vector<uint8_t>(40));
    {
        // Switching on and reading back share one command code and differ only in the request
        // field, 1 against 2, so the code alone could not tell the two wrappers apart.
        zpn_beacon_req on{};
        on.request = 1;
        add("beacon_on", [=](uzpn_channel *) { uzpn_beacon_on(fd); }, NEXORA_IOCTL_BEACON, bytes_of(on));
        zpn_beacon_req get{};
        get.request = 2;
        add("beacon_get", [=](uzpn_channel *) { uint8_t s; uzpn_beacon_get(fd, &s); }, NEXORA_IOCTL_BEACON, bytes_of(get));
    }
    {
        zpn_leb_range_req r{};
        r.channel = 3;
        r.first_leb = 10;
        r.count = 20;
        add("count_good_lebs", [](uzpn_channel *c) { uzpn_channel_count_good_lebs(c, 10, 20); }, NEXORA_IOCTL_COUNT_GOOD_LEBS, bytes_of(r));
    }
    // The argument is cut to its low 8 bits before it is sent: 0x1FF goes out as 0xFF, in a full
    // 32-bit word.
    add("mel_flush", [=](uzpn_channel *) { uzpn_mel_flush(fd, 0x1FF); }, NEXORA_IOCTL_MEL_FLUSH, word<uint32_t>(0xFF));
    {
        zpn_leb_map_entry e{};
        e.channel = 3;
        e.leb = 9;
        add("leb_map_entry", [](uzpn_channel *c) { uint8_t f; uzpn_channel_leb_not_retired(c, 9, &f); }, NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY, bytes_of(e));
    }
    {
        zpn_lebmap_present p{};
        p.channel = 3;
        add("lebmap_present", [](uzpn_channel *c) { uzpn_query_lebmap_present(c); }, NEXORA_IOCTL_QUERY_LEBMAP_PRESENT, bytes_of(p));
    }
    add("set_ecc_mode", [](uzpn_channel *c) { uzpn_set_ecc_mode(c, 2); }, NEXORA_IOCTL_SET_ECC_MODE, word<uint32_t>(2));
    {
        zpn_leb_phys p{};
        p.leb = 3;
        p.page = 4;
        // The three result fields are expected to go out as all ones and not as zero, so a field
        // the driver leaves unwritten can be told from a real page or size of 0.
        p.bank_span = p.phys_page = p.bank_size = 0xFFFFFFFFu;
        add("leb_phys", [](uzpn_channel *c) { uzpn_query_leb_phys_address(c, 3, 4); }, NEXORA_IOCTL_QUERY_LEB_PHYS, bytes_of(p));
    }
    {
        zpn_addr_advance a{};
        // The wrapper takes block, offset and count, in that order, while the record holds them in
        // other places. The three values differ, so that a swap shows up.
        a.count = 6;
        a.addr.offset = 0x100;
        a.addr.leb = 5;
        // The handler reads 24 of the code's 32 bytes.
        add("addr_advance", [](uzpn_channel *c) { uzpn_addr_advance_bank(c, 5, 0x100, 6); }, NEXORA_IOCTL_ADDR_ADVANCE, bytes_of(a));
    }
    {
        zpn_leb_pages p{};
        p.leb = 12;
        add("leb_pages", [](uzpn_channel *c) { uzpn_query_leb_pages(c, 12); }, NEXORA_IOCTL_QUERY_LEB_PAGES, bytes_of(p));
    }
    {
        zpn_addr_decode d{};
        d.control = 0x20001;
        // The second argument, 0x70005, is split into halves: the low 16 bits (5) go to bits 32 to
        // 47 and the high 16 bits (7) to bits 48 to 63. With the offset 0x200 below them the word
        // is 0x0007000500000200.
        d.a = 0x200ull | 5ull << 32 | 7ull << 48;
        add("addr_decode", [](uzpn_channel *c) { uzpn_addr_coords o; uzpn_addr_decode(c, 0x200, 0x70005, &o); }, NEXORA_IOCTL_ADDR_DECODE, bytes_of(d));
    }
    // This command passes a 16-bit block number, so two bytes are expected where most single
    // values here take four.
    add("groom_leb", [=](uzpn_channel *) { uzpn_groom_leb(fd, 9); }, NEXORA_IOCTL_GROOM_LEB, word<uint16_t>(9));
    {
        zpn_lock_req l{};
        l.op = 1;
        l.key = 4321;
        add("lock_acquire", [=](uzpn_channel *) { uzpn_lock_acquire(fd, 4321); }, NEXORA_IOCTL_LOCK, bytes_of(l));
        // The record can be changed for the next case because bytes_of has already copied it for
        // the one above. Clearing names no owner, hence the key goes back to 0.
        l.op = 3;
        l.key = 0;
        add("lock_clear", [=](uzpn_channel *) { uzpn_lock_clear(fd); }, NEXORA_IOCTL_LOCK, bytes_of(l));
    }
    {
        zpn_device_info d{};
        // The channel number travels in the first four bytes of the area called zero0. It is
        // copied in as bytes because that area is not declared as a single 32-bit number.
        const uint32_t index = 3;
        std::memcpy(d.zero0, &index, 4);
        add("device_info", [=](uzpn_channel *) { zpn_device_info o; uzpn_query_device_info(fd, 3, &o); }, NEXORA_IOCTL_QUERY_DEVICE_INFO, bytes_of(d));
    }
    {
        zpn_device_state s{};
        s.channel = 3;
        add("device_state", [=](uzpn_channel *) { zpn_device_state o; uzpn_query_device_state(fd, 3, &o); }, NEXORA_IOCTL_QUERY_DEVICE_STATE, bytes_of(s));
        zpn_channel_geometry g{};
        g.channel = 3;
        add("channel_geometry", [=](uzpn_channel *) { zpn_channel_geometry o; uzpn_query_channel_geometry(fd, 3, &o); }, NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY, bytes_of(g));
    }
    {
        zpn_mid_req m{};
        m.location.at.pmp.len = 2;
        m.location.at.pmp.addr[0] = 0x11;
        m.location.at.pmp.addr[1] = 0x22;
        m.location.at.pmp.selector = 5;
        m.location.via_pmp = 1;
        // A copy that the lambda captures by value, so the address given to the wrapper still
        // points at a live location when the case runs, after this block has ended.
        const zpn_mid_location loc = m.location;
        add("mid_erase", [=](uzpn_channel *) { uzpn_mid_erase(fd, &loc); }, NEXORA_IOCTL_MID_ERASE, bytes_of(m));
    }
    add("attach_flag1", [=](uzpn_channel *) { uzpn_attach_flag1(fd); }, NEXORA_IOCTL_ATTACH, word<uint32_t>(1));
    add("detach", [=](uzpn_channel *) { uzpn_detach(fd); }, NEXORA_IOCTL_DETACH, word<uint32_t>(0));
    add("detach_check", [=](uzpn_channel *) { uint8_t r; uzpn_detach_check(fd, &r); }, NEXORA_IOCTL_DETACH_CHECK, word<uint32_t>(0));
    add("unhandled_70", [=](uzpn_channel *) { uint8_t o[16]; uzpn_unhandled_70(fd, 1, 2, o); }, NEXORA_IOCTL_UNHANDLED_70,
        [] { uint32_t w[4] = {1, 2, 0, 0}; return bytes_of(w); }());
    return cases;
}

// Runs the cases one by one against channel 3. Each wrapper must issue exactly one command; the
// size is asserted first, since calls[0] would not exist otherwise.
TEST_F(ControlWire, EachBuiltRequestPutsItsRecordOnTheWire) {
    channel_.index = 3;
    for (const wire_case &c : built_requests()) {
        SCOPED_TRACE(c.name);
        calls.clear();
        c.issue(&channel_);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, c.code);
        EXPECT_NE(calls[0].arg, nullptr) << "the argument is an address, never a raw value";
        if (!c.expected.empty()) {
            EXPECT_EQ(calls[0].bytes, c.expected);
        }
    }
}

// The value the driver reads at the address is the caller's value, not the address's bits.
TEST_F(ControlWire, ValueCommandsCarryTheValueInARecord) {
    // Static, so that a lambda without captures can write to it. The value has to be fetched
    // during the call, while the wrapper's record is certain to exist.
    static uint32_t at_address;
    answer = [](unsigned long, void *arg) {
        std::memcpy(&at_address, arg, sizeof at_address);
        return 0;
    };
    // The three wrappers have the same signature, so they can be listed as plain function
    // pointers. The variable is reset to 0 in each round so that a value left by the previous
    // wrapper cannot pass for this one's.
    for (auto issue : {uzpn_sensor_control, uzpn_dump_state, uzpn_unsupported_09}) {
        calls.clear();
        at_address = 0;
        issue(fd, 0xA5A5A5A5u);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(at_address, 0xA5A5A5A5u);
    }
}

// Compares addresses and not contents: these wrappers hand the caller's own record to the driver,
// so results land there without a copy. A wrapper that built a temporary record with equal bytes
// would fail here.
TEST_F(ControlWire, CallerRecordsGoOutAsTheyAre) {
    zpn_led_status leds{};
    zpn_history_req history{};
    zpn_sensor_table sensors{};
    zpn_pps_hdr pps{};
    zpn_format_req format{};
    const struct {
        std::function<int()> issue;
        unsigned long code;
        const void *record;
    } table[] = {
        {[&] { return uzpn_query_leds(fd, &leds); }, NEXORA_IOCTL_QUERY_LEDS, &leds},
        {[&] { return uzpn_query_history(fd, &history); }, NEXORA_IOCTL_QUERY_HISTORY, &history},
        {[&] { return uzpn_query_sensors(fd, &sensors); }, NEXORA_IOCTL_QUERY_SENSORS, &sensors},
        {[&] { return uzpn_pps_get_value(fd, &pps); }, NEXORA_IOCTL_PPS_GET_VALUE, &pps},
        {[&] { return uzpn_format_start(fd, &format); }, NEXORA_IOCTL_FORMAT_START, &format},
        {[&] { return uzpn_format_capacity(fd, &format); }, NEXORA_IOCTL_FORMAT_CAPACITY, &format},
    };
    for (const auto &row : table) {
        calls.clear();
        EXPECT_EQ(row.issue(), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, row.code);
        EXPECT_EQ(calls[0].arg, row.record);
    }
}

// The refresh has to come first, and the flush word is 1. When the refresh fails, the commit
// returns -1 with the driver's errno and sends no flush, which is why only one call is recorded in
// the second half.
TEST_F(ControlWire, CommitFlushesOnlyAfterARefresh) {
    EXPECT_EQ(uzpn_mel_commit(fd), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, NEXORA_IOCTL_LEBMAP_REFRESH);
    EXPECT_EQ(calls[1].code, NEXORA_IOCTL_MEL_FLUSH);
    EXPECT_EQ(calls[1].bytes, word<uint32_t>(1));

    calls.clear();
    // The comma expression sets errno and then yields -1, the way a failing system call reports.
    // Commands other than the refresh succeed, so a flush sent by mistake would be recorded and
    // raise the count to 2.
    answer = [](unsigned long code, void *) { return code == NEXORA_IOCTL_LEBMAP_REFRESH ? (errno = EIO, -1) : 0; };
    EXPECT_EQ(uzpn_mel_commit(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(calls.size(), 1u);
}

// ---- Media event playback ----

TEST_F(ControlWire, PlaybackEventsFillTheirKindsFields) {
    const uint8_t origin[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    uint8_t counts[480], mask[60], data[960];
    // Each array gets its own pattern, so swapped or shifted data cannot match. The counts wrap at
    // 256 (index 300 holds 44), the mask bytes all have the top bit set, and the data steps by 7,
    // which repeats only after 256 bytes.
    for (int i = 0; i < 480; ++i) counts[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 60; ++i) mask[i] = static_cast<uint8_t>(0x80 | i);
    for (int i = 0; i < 960; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint32_t init[3] = {11, 12, 13}, fpga[5] = {21, 22, 23, 24, 25};

    zpn_mel_event none{};
    std::memset(none.origin, 0xFF, 8);  // no origin given: two words -1, then zeros

    std::vector<std::pair<std::function<void()>, zpn_mel_event>> table;
    {
        // Starts from an all-zero event and not from none, because this call passes an origin and
        // all 24 of its bytes are compared.
        zpn_mel_event e{};
        e.leb = 40;
        e.kind = 1;
        std::memcpy(e.data.ecc.counts, counts, 480);
        std::memcpy(e.origin, origin, 24);
        e.flag = 1;
        table.push_back({[&] { uzpn_mel_apply_ecc_correction(fd, 40, counts, origin, 1); }, e});
    }
    {
        zpn_mel_event e = none;
        e.leb = 41;
        e.kind = 2;
        std::memcpy(e.data.failure.mask, mask, 60);
        table.push_back({[&] { uzpn_mel_apply_erase_failure(fd, 41, mask, nullptr, 0); }, e});
        // A program failure has the same layout as an erase failure, so the same record is used
        // again with only the kind and the flag changed. The row above already holds its own copy.
        e.kind = 3;
        e.flag = 2;
        table.push_back({[&] { uzpn_mel_apply_program_failure(fd, 41, mask, nullptr, 2); }, e});
    }
    {
        // An initialisation failure is tied to no block, so leb is expected to stay 0.
        zpn_mel_event e = none;
        e.kind = 4;
        std::memcpy(e.data.init.words, init, sizeof init);
        table.push_back({[&] { uzpn_mel_apply_init_failure(fd, init, nullptr, 0); }, e});
    }
    {
        zpn_mel_event e = none;
        e.leb = 0xBEEF;
        e.kind = 5;
        std::memcpy(e.data.raw, data, 960);
        std::memcpy(e.user_text1, "abcdefgh", 8);  // cut to 8 characters, no room for the NUL
        std::memcpy(e.user_text2, "xy", 2);
        e.flag = 9;
        table.push_back({[&] { uzpn_mel_apply_user_failure(fd, "abcdefghij", "xy", 0xBEEF, data, nullptr, 9); }, e});
    }
    {
        zpn_mel_event e{};  // no origin and no flag
        e.kind = 6;
        std::memcpy(e.data.fpga.words, fpga, sizeof fpga);
        table.push_back({[&] { uzpn_mel_apply_fpga_upset(fd, fpga); }, e});
    }
    for (auto &[issue, expected] : table) {
        SCOPED_TRACE(expected.kind);
        calls.clear();
        issue();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, NEXORA_IOCTL_MEL_APPLY_EVENT);
        EXPECT_EQ(calls[0].bytes, bytes_of(expected));
    }
}

// The 60 bitmap bytes hold 480 bits, one for each 16-bit entry of the event. A set bit puts the
// block number in its entry and a clear bit leaves 0xFFFF, so an empty bitmap gives 480 entries of
// 0xFFFF.
TEST_F(ControlWire, UserFailureMaskPutsTheLebWhereBitsAreSet) {
    uint8_t bitmap[60] = {};
    uzpn_mel_apply_user_failure_mask(&channel_, "a", "b", 0x1234, bitmap, nullptr, 0);
    ASSERT_EQ(calls.size(), 1u);
    zpn_mel_event sent;
    // The event is rebuilt from the recorded copy, because the wrapper's own may no longer exist
    // after it returns.
    std::memcpy(&sent, calls[0].bytes.data(), sizeof sent);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(sent.data.user[i], 0xFFFF) << i;

    // Bits count from the lowest in each byte: 0x01 in byte 0 is entry 0, and 0x80 in byte 59 is
    // entry 59 * 8 + 7 = 479. Testing both ends catches a reversed bit order as well as a loop
    // that stops short.
    bitmap[0] = 0x01;
    bitmap[59] = 0x80;
    calls.clear();
    uzpn_mel_apply_user_failure_mask(&channel_, "a", "b", 0x1234, bitmap, nullptr, 0);
    std::memcpy(&sent, calls[0].bytes.data(), sizeof sent);
    EXPECT_EQ(sent.leb, 0x1234u);
    for (int i = 0; i < 480; ++i) EXPECT_EQ(sent.data.user[i], i == 0 || i == 479 ? 0x1234 : 0xFFFF) << i;
}

// ---- Low-level requests ----

// The driver's answer to the physical-page query of the builders: page `leb * 1000 + page`, span 4096.
int answer_phys(unsigned long code, void *arg) {
    // The answer depends on the block and the page, so a request built from the wrong ones shows:
    // block 2, page 10 gives physical page 2010.
    if (code == NEXORA_IOCTL_QUERY_LEB_PHYS) {
        auto *p = static_cast<zpn_leb_phys *>(arg);
        p->phys_page = p->leb * 1000u + p->page;
        p->bank_span = 4096;
    }
    if (code == NEXORA_IOCTL_LL_REQUEST) {
        auto *r = static_cast<zpn_ll_req *>(arg);
        // Marks the status and the read data with different bytes, so the tests can see that each
        // was copied to its own place.
        std::memset(r->status, 0x5A, sizeof r->status);
        auto *data = reinterpret_cast<uint8_t *>(r + 1);
        // Only a read with a data area is filled. The check-read (format 6) has a length but no
        // area, and writing that many bytes would run past the caller's record.
        if (r->type == 2 && r->format != 6) std::memset(data, 0xC3, r->length);
    }
    return 0;
}

// The part that the expected requests have in common, all other bytes being zero. The channel is
// fixed at 3, so tests that use it must set channel_.index to 3.
zpn_ll_req ll_record(uint32_t type, uint32_t sync, uint32_t format) {
    zpn_ll_req r{};
    r.channel = 3;
    r.type = type;
    r.sync = sync;
    r.format = format;
    return r;
}

TEST_F(ControlWire, LowLevelBuildersFillTheirFields) {
    channel_.index = 3;
    answer = answer_phys;
    std::vector<uint8_t> out(8192), in(8192, 0x11);
    struct row {
        const char *name;
        std::function<int()> issue;
        zpn_ll_req expected;
        bool data_out;  // the data area carries the caller's bytes
    };
    // Takes a function that sets only the fields particular to one request, which keeps each row
    // down to what sets it apart from the common record.
    auto rec = [](uint32_t type, uint32_t sync, uint32_t format, auto fill) {
        zpn_ll_req r = ll_record(type, sync, format);
        fill(r);
        return r;
    };
    const uint32_t FF = 0xFFFFFFFFu;
    // The block argument can carry a second number in its upper half: 0x00020021 becomes leb 0x21
    // and 2 in the last address field. Pages come from answer_phys, so block 2, page 10 plus 5 is
    // 2015. For packets the length is size times count, 520 * 3 = 1560, and the overhead of 8 is
    // not added. The whole-page read asks for the 4096 bytes of the span although the buffer holds
    // 8192.
    std::vector<row> table = {
        {"erase_block", [&] { return uzpn_ll_erase_block(&channel_, 33); }, rec(0, 3, 5, [](zpn_ll_req &r) { r.addr.leb = 33; }), false},
        {"request", [&] { return uzpn_ll_request(&channel_, 0x40, 0x00020021, 512, out.data(), 0xF0, 0x0F, 1); },
         rec(2, 3, 1, [](zpn_ll_req &r) { r.addr = {0x40, 0x21, 2}; r.chip_mask = 0xF0; r.chip_mask2 = 0x0F; r.flags = 1; r.length = 512; }), false},
        {"read_plain", [&] { return uzpn_ll_read_plain(&channel_, 8, 5, 256, out.data()); },
         rec(2, 3, 1, [=](zpn_ll_req &r) { r.addr = {8, 5, 0}; r.chip_mask = r.chip_mask2 = FF; r.length = 256; }), false},
        {"zero_pages", [&] { return uzpn_ll_zero_pages(&channel_, 2, 10, 3, 4); },
         rec(6, 2, 3, [](zpn_ll_req &r) { r.addr = {2010, 2, 0}; r.flags = 4; r.length = 3 * 4096; }), false},
        {"write", [&] { return uzpn_ll_write(&channel_, 0x00010002, 10, in.data(), 1024, 0); },
         rec(6, 2, 1, [](zpn_ll_req &r) { r.addr = {2010, 2, 1}; r.length = 1024; }), true},
        {"read_phys", [&] { return uzpn_ll_read_phys(&channel_, 2, 10, 5, 128, out.data(), 1); },
         rec(2, 3, 1, [=](zpn_ll_req &r) { r.addr = {2015, 2, 7}; r.chip_mask = r.chip_mask2 = FF; r.flags = 1; r.length = 128; }), false},
        {"read_page_whole", [&] { return uzpn_ll_read_page_whole(&channel_, 2, 10, out.data(), 8192); },
         rec(2, 3, 1, [](zpn_ll_req &r) { r.addr = {2010, 2, 0}; r.length = 4096; }), false},
        {"write_page", [&] { return uzpn_ll_write_page(&channel_, 0xABCD, 512, in.data(), 1); },
         rec(1, 1, 2, [](zpn_ll_req &r) { r.packet_header = 0xABCD; r.length = 512; }), true},
        {"write_pages", [&] { return uzpn_ll_write_pages(&channel_, 0xABCD, 520, 8, 3, in.data(), 0); },
         rec(1, 0, 2, [](zpn_ll_req &r) { r.packet_header = 0xABCD; r.packet_size = 520; r.packet_overhead = 8; r.length = 1560; }), true},
        {"write_meta", [&] { return uzpn_ll_write_meta(&channel_, 100, in.data(), 2); }, rec(1, 2, 1, [](zpn_ll_req &r) { r.length = 100; }), true},
        {"barrier", [&] { return uzpn_ll_barrier(&channel_, 1); }, rec(4, 1, 1, [](zpn_ll_req &) {}), false},
        {"read_page", [&] { return uzpn_ll_read_page(&channel_, 16, 3, 0x77, 600, out.data()); },
         rec(2, 3, 2, [=](zpn_ll_req &r) { r.addr = {16, 3, 0}; r.chip_mask = r.chip_mask2 = FF; r.packet_header = 0x77; r.length = 600; }), false},
        {"read_pages", [&] { return uzpn_ll_read_pages(&channel_, 16, 3, 520, 2, out.data()); },
         rec(2, 3, 4, [=](zpn_ll_req &r) { r.addr = {16, 3, 0}; r.chip_mask = r.chip_mask2 = FF; r.packet_size = 520; r.length = 1040; }), false},
        {"read_packets_sized", [&] { return uzpn_ll_read_packets_sized(&channel_, 16, 3, 0x77, 520, 8, 2, out.data()); },
         rec(2, 3, 2, [=](zpn_ll_req &r) { r.addr = {16, 3, 0}; r.chip_mask = r.chip_mask2 = FF; r.packet_header = 0x77; r.packet_size = 520; r.packet_overhead = 8; r.length = 1040; }), false},
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        calls.clear();
        // The status and the output buffer are cleared for each row, so the marks checked below
        // can only come from this row's request and not from the one before.
        std::memset(channel_.status, 0, sizeof channel_.status);
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(r.issue(), 0);
        ASSERT_FALSE(calls.empty());
        // Some builders first ask for the physical page, so the low-level request is the last call
        // and not always the first.
        const call &ll = calls.back();
        ASSERT_EQ(ll.code, NEXORA_IOCTL_LL_REQUEST);
        // Zeros to program carry no data area; every other request with a length has one.
        const size_t area_bytes = r.expected.format == 3 ? 0 : r.expected.length;
        // Compares the full size sent, record plus area, before the bytes are split. The iterator
        // arithmetic below relies on the record being there in full.
        ASSERT_EQ(ll.bytes.size(), sizeof(zpn_ll_req) + area_bytes);
        EXPECT_EQ(std::vector<uint8_t>(ll.bytes.begin(), ll.bytes.begin() + sizeof(zpn_ll_req)), bytes_of(r.expected));
        const std::vector<uint8_t> area(ll.bytes.begin() + sizeof(zpn_ll_req), ll.bytes.end());
        // For a write, the area must hold the caller's bytes. For a read it must go out as zeros,
        // so that no leftover memory content travels to the driver.
        EXPECT_EQ(area, r.data_out ? std::vector<uint8_t>(in.begin(), in.begin() + area_bytes)
                                   : std::vector<uint8_t>(area_bytes, 0));
        EXPECT_EQ(channel_.status[0], 0x5A) << "the status area is kept in the channel";
        // The last byte is enough to show that the data was copied back over its full length, as
        // the buffer was zeroed before the call.
        if (r.expected.type == 2) {
            EXPECT_EQ(out[r.expected.length - 1], 0xC3) << "read data handed back";
        }
    }
}

TEST_F(ControlWire, StatusCheckReadIsBuiltInTheCallersRecord) {
    channel_.index = 3;
    answer = answer_phys;
    zpn_ll_req record;
    // Filled with 0xEE so that a byte the wrapper fails to set or clear, padding included, differs
    // from the expected record. The status area is compared as zero because the recorder copied it
    // before the answer wrote 0x5A into it.
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(uzpn_ll_status(&channel_, 2, 10, &record), 0);
    // The physical-page query comes first, and its answer supplies page 2010 and the length 4096
    // used in the second call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].arg, &record);
    zpn_ll_req expected = ll_record(2, 3, 6);
    expected.addr = {2010, 2, 0};
    expected.chip_mask = expected.chip_mask2 = 0xFFFFFFFFu;
    expected.flags = 3;
    expected.length = 4096;
    // No data area goes with a check-read.
    EXPECT_EQ(std::vector<uint8_t>(calls[1].bytes.begin(), calls[1].bytes.begin() + sizeof record), bytes_of(expected));
}

// A bank span the driver names sizes a read only when the caller's buffer holds it.
TEST_F(ControlWire, WholePageReadRefusesASpanBeyondTheBuffer) {
    // The span, 0x7FFFFFF0, is close to 2 GB against a buffer of 4096 bytes. The request would be
    // far too long if the driver's number were used unchecked.
    answer = [](unsigned long code, void *arg) {
        if (code == NEXORA_IOCTL_QUERY_LEB_PHYS) static_cast<zpn_leb_phys *>(arg)->bank_span = 0x7FFFFFF0u;
        return 0;
    };
    std::vector<uint8_t> page(4096);
    EXPECT_EQ(uzpn_ll_read_page_whole(&channel_, 2, 10, page.data(), page.size()), -1);
    EXPECT_EQ(errno, ENOBUFS);
    ASSERT_EQ(calls.size(), 1u) << "no request is issued";
}

TEST_F(ControlWire, PacketCountsThatOverflowTheLengthAreRefused) {
    // 0x10000 packets of 0x10000 bytes make 2^32, which is 0 in 32 bits, so an unchecked product
    // would pass as an empty read. The null buffer is never used, as the refusal comes before any
    // command.
    EXPECT_EQ(uzpn_ll_read_pages(&channel_, 0, 0, 0x10000, 0x10000, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(calls.empty());
}

// ---- Answers ----

TEST_F(ControlWire, AnswersAreReducedAsEachWrapperSays) {
    // Each answer holds more than the wrapper hands on, or a failure that the wrapper turns into a
    // value. 0x301 and 0x101 both have a low byte of 1 with other bits above it, so passing the
    // whole word on would not give the expected 1.
    answer = [](unsigned long code, void *arg) {
        switch (code) {
        case NEXORA_IOCTL_BEACON: static_cast<zpn_beacon_req *>(arg)->request = 0x301; return 0;
        case NEXORA_IOCTL_GET_VERSION_STRING: std::strcpy(static_cast<char *>(arg), "3.2.15.1699 glenwater@x"); return 0;
        case NEXORA_IOCTL_QUERY_LEB_PAGES: errno = EINVAL; return -1;
        case NEXORA_IOCTL_QUERY_LEBMAP_PRESENT: static_cast<zpn_lebmap_present *>(arg)->persisted = 0; return 0;
        case NEXORA_IOCTL_COUNT_GOOD_LEBS: static_cast<zpn_leb_range_req *>(arg)->usable = 17; return 0;
        case NEXORA_IOCTL_DETACH_CHECK: *static_cast<uint32_t *>(arg) = 0x101; return 0;
        // Read from the low end, the word holds 0x21 in 16 bits for the block, 3 in 16 bits for
        // the row and 5 in the upper 32 bits for the offset.
        case NEXORA_IOCTL_ADDR_DECODE: static_cast<zpn_addr_decode *>(arg)->b = 0x0000000500030021ull; return 0;
        case NEXORA_IOCTL_LOCK:
            static_cast<zpn_lock_req *>(arg)->key = 999;
            errno = EBUSY;
            return -1;
        }
        return 0;
    };
    uint8_t state = 0;
    EXPECT_EQ(uzpn_beacon_get(fd, &state), 0);
    EXPECT_EQ(state, 1);
    char text[10];
    EXPECT_EQ(uzpn_get_version_string(fd, text, sizeof text), 0);
    EXPECT_STREQ(text, "3.2.15.1");  // length - 2 characters
    // Two wrappers over the same failing query report it differently: this one returns 0xFFFF and
    // the next returns -1. Callers of one must not test for the other's value.
    EXPECT_EQ(uzpn_query_leb_pages(&channel_, 1), 0xFFFF);
    EXPECT_EQ(uzpn_query_leb_used_pages(&channel_, 1), -1);
    EXPECT_EQ(uzpn_query_lebmap_present(&channel_), -2);
    EXPECT_EQ(uzpn_count_good_lebs(fd, 0, 0, 10), 17);
    uint8_t ready = 0;
    EXPECT_EQ(uzpn_detach_check(fd, &ready), 0);
    EXPECT_EQ(ready, 1);
    uzpn_addr_coords where{};
    EXPECT_EQ(uzpn_addr_decode(&channel_, 0, 0, &where), 0);
    EXPECT_EQ(where.leb, 0x21);
    EXPECT_EQ(where.row, 3);
    EXPECT_EQ(where.offset, 5u);
    int32_t owner = 0;
    EXPECT_EQ(uzpn_lock_query(fd, &owner), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(owner, 999) << "the owner's key comes back with EBUSY";
}

// When the identity cannot be read, the text is set to the library's fixed wording, so a caller
// that prints it without looking at the result does not print uninitialised memory. The driver's
// errno still comes through.
TEST_F(ControlWire, FailedIdentityQueriesSayNoVersion) {
    answer = [](unsigned long, void *) { return errno = EIO, -1; };
    zpn_driver_info info;
    EXPECT_EQ(uzpn_get_driver_info(fd, &info), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(info.version_text, uzpn_no_version_text);
    char text[64];
    EXPECT_EQ(uzpn_get_version_string(fd, text, sizeof text), -1);
    EXPECT_STREQ(text, uzpn_no_version_text);
}

TEST_F(ControlWire, WriteRegulationAveragesBecomeFigures) {
    answer = [](unsigned long code, void *arg) {
        if (code != NEXORA_IOCTL_QUERY_WRITE_REG) return 0;
        // Each of the four groups takes six words: the average in thousandths, the level and four
        // counters. The averages 1999 and 2000 sit on either side of a class boundary, giving
        // 1.999 in class 10 and 2.0 in class 20.
        const uint32_t averages[4] = {0, 1999, 2000, 10000};
        auto *r = static_cast<uint32_t *>(arg);
        for (int g = 0; g < 4; ++g) {
            r[g * 6] = averages[g];
            // Bit 16 is set above the real level, so the result equals g only if the word is cut
            // to 16 bits.
            r[g * 6 + 1] = 0x10000u + g;  // the level is 16-bit
            for (int c = 0; c < 4; ++c) r[g * 6 + 2 + c] = 100u * g + c;
        }
        return 0;
    };
    uzpn_write_reg_info info;
    ASSERT_EQ(uzpn_query_write_reg(fd, &info), 0);
    const uint32_t classes[4] = {0, 10, 20, 30};
    const float values[4] = {0.0f, 1.999f, 2.0f, 10.0f};
    for (int g = 0; g < 4; ++g) {
        EXPECT_FLOAT_EQ(info.figure[g].average, values[g]);
        EXPECT_EQ(info.figure[g].level, g);
        EXPECT_EQ(info.figure[g].counters[3], 100u * g + 3);
        EXPECT_EQ(info.figure[g].average_class, classes[g]);
    }
}

// ---- The interface check ----

struct identity {
    uint32_t api[2] = {ZPN_API_MAJOR, ZPN_API_MINOR};
    uint32_t release[3] = {3, 2, 15};
    bool knows_api = true;
};
// Global because answer_identity has no other way to receive it. The tests that change it set it
// back to the defaults at the end, so that the next one starts from a matching driver.
identity driver;

int answer_identity(unsigned long code, void *arg) {
    if (code == NEXORA_IOCTL_GET_API_VERSION) {
        if (!driver.knows_api) return errno = ENOTTY, -1;
        auto *v = static_cast<zpn_api_version *>(arg);
        v->major = driver.api[0];
        v->minor = driver.api[1];
        return 0;
    }
    if (code == NEXORA_IOCTL_GET_DRIVER_INFO) {
        auto *d = static_cast<zpn_driver_info *>(arg);
        d->api_major = driver.api[0];
        d->api_minor = driver.api[1];
        d->version_major = driver.release[0];
        d->version_minor = driver.release[1];
        d->version_micro = driver.release[2];
        // The text field is filled to its last byte with no terminator. The library has to end the
        // string itself, or a reader of it would run on beyond the record.
        std::memset(d->version_text, 'v', sizeof d->version_text);  // no NUL: the library ends it
        return 0;
    }
    return errno = ENOTTY, -1;  // every other command is unknown to this driver
}

// The rows change one thing at a time: the minor interface number, the major one, the release, and
// whether the version query is known at all. A wrong interface and a wrong release give different
// error numbers, and a failed query passes on its own errno.
TEST_F(ControlWire, InterfaceCheckTellsEachMismatchApart) {
    answer = answer_identity;
    const struct {
        identity who;
        bool ok;
        int error_number;
    } table[] = {
        {{}, true, 0},
        {{{63, 4}, {3, 2, 15}, true}, false, uzpn_errno_interface_mismatch},
        {{{64, 5}, {3, 2, 15}, true}, false, uzpn_errno_interface_mismatch},
        {{{63, 5}, {3, 2, 16}, true}, false, uzpn_errno_release_mismatch},
        {{{63, 5}, {3, 2, 15}, false}, false, ENOTTY},
    };
    for (const auto &row : table) {
        driver = row.who;
        // Starts at -1, a value none of the rows expects, so a check that leaves the number
        // unwritten is noticed even for the matching driver, where 0 must be stored.
        int error_number = -1;
        zpn_driver_info info;
        EXPECT_EQ(uzpn_check_interface(fd, &error_number, &info), row.ok);
        EXPECT_EQ(error_number, row.error_number);
        EXPECT_NE(error_number, row.ok ? -1 : 0) << "a refused driver always names why";
    }
    driver = {};
}

// A command the driver does not know: ENOTTY stays when the interface is ours, and becomes the
// mismatch when the driver is of another interface.
TEST_F(ControlWire, UnknownCommandRechecksTheInterface) {
    answer = answer_identity;
    driver = {};
    zpn_thermal thermal;
    EXPECT_EQ(uzpn_query_thermal(fd, &thermal), -1);
    EXPECT_EQ(errno, ENOTTY);
    driver.api[1] = 4;
    EXPECT_EQ(uzpn_query_thermal(fd, &thermal), -1);
    EXPECT_EQ(errno, uzpn_errno_interface_mismatch);
    // The version query of a check is not checked again.
    calls.clear();
    driver.knows_api = false;
    EXPECT_EQ(uzpn_query_thermal(fd, &thermal), -1);
    EXPECT_EQ(errno, ENOTTY);
    // One call for the thermal query and one for the version query. If the failed version query
    // started a check of its own, the count would be higher and the recursion might never end.
    EXPECT_EQ(calls.size(), 2u);
    driver = {};
}

// ---- Sizes the driver names ----

TEST_F(ControlWire, MediaEventLogGrowsToTheSizeAsked) {
    answer = [](unsigned long code, void *arg) {
        if (code != NEXORA_IOCTL_QUERY_MEL) return 0;
        // The first word of the buffer works in both directions: going in, it is the size offered,
        // and with ENOSPC it comes back as the size needed. The first call offers 8 bytes and is
        // told 5000; the second is large enough and receives a header whose total is 5000.
        uint32_t size;
        std::memcpy(&size, arg, 4);
        if (size < 5000) {
            const uint32_t needed = 5000;
            std::memcpy(arg, &needed, 4);
            return errno = ENOSPC, -1;
        }
        zpn_mel_header h{};
        h.total = 5000;
        h.version = ZPN_MEL_VERSION;
        std::memcpy(arg, &h, sizeof h);
        return 0;
    };
    size_t size = 0;
    void *log = uzpn_mel_get_log(fd, &size);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(size, 5000u);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}));
    uint32_t second;
    std::memcpy(&second, calls[1].arg, 4);
    // The log belongs to the caller, who releases it through the library's own function.
    uzpn_free(log);
}

TEST_F(ControlWire, MediaEventLogSizesOutOfBoundsAreRefused) {
    // Static, so that the capture-free answer can read the values of the current row.
    static uint32_t asked;
    static uint32_t claimed_total;
    const struct {
        uint32_t needed;
        uint32_t total;  // of a log that "fits"
        int why;
        size_t commands;  // a size out of bounds is refused before a buffer is made for it
    } table[] = {
        {8, 0, ENOSPC, 1},                        // no larger than offered
        {0xFFFFFFF0u, 0, EPROTO, 1},              // far beyond any log
        {uzpn_mel_max_bytes + 1, 0, EPROTO, 1},
        {4096, 9000, EPROTO, 2},                  // a log longer than the buffer it came in
        {4096, 12, EPROTO, 2},                    // shorter than its own header
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.needed);
        asked = row.needed;
        claimed_total = row.total;
        calls.clear();
        answer = [](unsigned long, void *arg) {
            uint32_t size;
            std::memcpy(&size, arg, 4);
            // An offer of 8 bytes is refused whatever the row needs. Without that second condition
            // the row asking for 8 would succeed on the first call, and the case of a driver that
            // wants no more than it was offered would not be reached.
            if (size < asked || size == 8) {
                std::memcpy(arg, &asked, 4);
                return errno = ENOSPC, -1;
            }
            std::memcpy(arg, &claimed_total, 4);
            return 0;
        };
        testing::internal::CaptureStderr();
        void *log = uzpn_mel_get_log(fd, nullptr);
        // Saved at once, because fetching the captured output may change errno before it is
        // compared.
        const int why = errno;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, nullptr);
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(calls.size(), row.commands);
        EXPECT_NE(said.find("unexpected NEXORA_IOCTL_QUERY_MEL result "), std::string::npos) << said;
        uzpn_free(log);
    }
}

TEST_F(ControlWire, PerLebReadsAreSizedByABoundedCount) {
    static uint32_t lebs;
    answer = [](unsigned long code, void *arg) {
        auto *h = static_cast<zpn_leb_range_req *>(arg);
        if (code != NEXORA_IOCTL_GET_ERASE_COUNTS && code != NEXORA_IOCTL_GET_LEB_COUNTERS) return 0;
        // An erase count is one 32-bit word per block, while a counter record is eight.
        const uint32_t width = code == NEXORA_IOCTL_GET_ERASE_COUNTS ? 1 : 8;
        auto *entries = reinterpret_cast<uint32_t *>(h + 1);
        // Fills no more entries than the caller has room for but always reports the full number of
        // blocks. A first call with a small buffer thereby tells the wrapper how large the next
        // one must be.
        for (uint32_t i = 0; i < std::min(h->capacity, lebs) * width; ++i) entries[i] = 1000 + i;
        h->leb_count = lebs;
        return 0;
    };
    lebs = 300;
    uint32_t *counts = nullptr;
    ASSERT_EQ(uzpn_read_erase_counts(fd, 0, &counts), 300);
    EXPECT_EQ(counts[299], 1299u);
    uzpn_free(counts);
    zpn_leb_counters *counters = nullptr;
    ASSERT_EQ(uzpn_read_leb_counters(fd, 0, &counters), 300);
    // With eight words per block, counter 7 of block 299 is word 299 * 8 + 7 = 2399 and so holds
    // 3399. A wrong record size in the wrapper would give another number.
    EXPECT_EQ(counters[299].counter[7], 1000u + 299 * 8 + 7);
    uzpn_free(counters);

    lebs = 0x7FFFFFFFu;  // a count no channel has: refused before any buffer is made for it
    calls.clear();
    EXPECT_EQ(uzpn_read_erase_counts(fd, 0, &counts), -1);
    EXPECT_EQ(errno, EPROTO);
    // The pointer still held the freed array from above, so null here shows that the wrapper
    // clears it on failure and the caller is not left with a stale address.
    EXPECT_EQ(counts, nullptr);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ControlWire, HistoryIsSizedByABoundedSummary) {
    static uint32_t window;
    answer = [](unsigned long code, void *arg) {
        if (code != NEXORA_IOCTL_QUERY_HISTORY) return 0;
        auto *r = static_cast<zpn_history_req *>(arg);
        // A length of 0 asks only for the summary, that is, how many entries there are. A second
        // request with room for them gets the records, placed directly after the header.
        if (r->length == 0) {
            r->entries = window;
            return 0;
        }
        const uint32_t fit = r->length / ZPN_HISTORY_RECORD_SIZE;
        auto *records = reinterpret_cast<uint8_t *>(r + 1);
        for (uint32_t i = 0; i < fit * ZPN_HISTORY_RECORD_SIZE; ++i) records[i] = static_cast<uint8_t>(i);
        r->entries = fit;
        return 0;
    };
    window = 5;
    uint8_t *records = nullptr;
    // Five entries lead to a second request of exactly five records. It must repeat the type and
    // the start position, since the driver is given nothing but this record to go by.
    ASSERT_EQ(uzpn_read_history(fd, 4, 100, 0, &records), 5);
    ASSERT_EQ(calls.size(), 2u);
    zpn_history_req second;
    std::memcpy(&second, calls[1].bytes.data(), sizeof second);
    EXPECT_EQ(second.type, 4u);
    EXPECT_EQ(second.length, 5 * ZPN_HISTORY_RECORD_SIZE);
    EXPECT_EQ(second.pos_in[0], 100u);
    EXPECT_EQ(records[5 * ZPN_HISTORY_RECORD_SIZE - 1], static_cast<uint8_t>(5 * ZPN_HISTORY_RECORD_SIZE - 1));
    uzpn_free(records);

    // The largest 32-bit count: multiplied by the record size it no longer fits in 32 bits, so it
    // has to be refused as a count before it is used as a length.
    window = 0xFFFFFFFFu;
    EXPECT_EQ(uzpn_read_history(fd, 4, 0, 0, &records), -1);
    EXPECT_EQ(errno, EPROTO);
}

// ---- Devices and channels ----

TEST_F(ControlWire, ChannelsCountOnTheirDevice) {
    answer = [](unsigned long code, void *arg) {
        if (code == NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY) static_cast<zpn_channel_geometry *>(arg)->geometry.banks = 2;
        return 0;
    };
    auto *device = new uzpn_device{0, -1};
    uzpn_channel *a = uzpn_channel_open(device, 0);
    uzpn_channel *b = uzpn_channel_open(device, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->geometry.banks, 2u);
    EXPECT_EQ(device->use_count, 2);
    int error_number = 0;
    EXPECT_EQ(uzpn_close(device, &error_number), -1);
    EXPECT_EQ(error_number, EBUSY);
    uzpn_channel_close(a);
    EXPECT_EQ(uzpn_close(device, &error_number), -1);
    uzpn_channel_close(b);
    EXPECT_EQ(device->use_count, 0);

    // From here the geometry query fails, which makes opening a channel fail after the device
    // itself was accepted. The count must not keep the attempt, or the device could never be
    // closed again.
    answer = [](unsigned long, void *) { return errno = EINVAL, -1; };
    EXPECT_EQ(uzpn_channel_open(device, 5), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(device->use_count, 0) << "a failed open leaves the count as it was";
    EXPECT_EQ(uzpn_close(nullptr, &error_number), -1);
    EXPECT_EQ(error_number, EINVAL);
    delete device;  // its descriptor was never open
    // Cleared because the calls above may have left EINVAL behind, which would hide an open that
    // fails without setting errno.
    errno = 0;
    EXPECT_EQ(uzpn_channel_open(nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ControlWire, ProbeRefusesAnUnknownKindWithoutACommand) {
    // The path exists, so the refusal is due to the kind, 4, and not to a missing file.
    EXPECT_EQ(uzpn_probe_device("/dev/null", 4), 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(calls.empty());
}

// An empty root of the test's own in QTX_ROOT while it lives; the setting as it was afterwards.
struct private_root {
    private_root() {
        // mkdtemp replaces the X characters in dir in place, so the array must be writable. It
        // already holds the template here, because member initialisers run before the constructor
        // body.
        EXPECT_NE(mkdtemp(dir), nullptr);
        // The flag is separate from the text so that a variable set to an empty string is restored
        // as empty and not removed. The value is copied because setenv may invalidate the pointer
        // getenv returned.
        if (const char *v = getenv("QTX_ROOT")) saved = v, had = true;
        setenv("QTX_ROOT", dir, 1);
    }
    ~private_root() {
        if (had)
            setenv("QTX_ROOT", saved.c_str(), 1);
        else
            unsetenv("QTX_ROOT");
        // Removes whatever the test created below the root, such as the device file, along with
        // the directory itself.
        std::filesystem::remove_all(dir);
    }
    char dir[32] = "/tmp/zorb-root-XXXXXX";
    std::string saved;
    bool had = false;
};

// With no control device under the root there is no driver, and the start-up status says so.
TEST_F(ControlWire, NoDeviceUnderTheRootIsNoDriver) {
    // Must exist before the first query, since it is what points the library at an empty
    // directory; otherwise the result would depend on the devices of the machine running the test.
    private_root root;
    EXPECT_EQ(uzpn_driver_presence(nullptr), uzpn_driver_absent);
    EXPECT_FALSE(uzpn_driver_loaded());
    qtx_error_t record;
    EXPECT_EQ(zorb::driver_start_status(&record), 27u);
    EXPECT_STREQ(record.message, "The driver is not loaded.");
    EXPECT_EQ(uzpn_open_index(65536, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Presence is decided by what can be opened under the root, so no command is sent when there
    // is nothing there.
    EXPECT_TRUE(calls.empty());
}

// The compatibility message: the driver's version cut to major.minor.micro, from the first control
// device that opens whatever its driver's version, or "Version is not available" when none opens
// or the one that opens gives no text.
TEST_F(ControlWire, TheCompatibilityMessageNamesTheRunningDriversRelease) {
    private_root root;
    const std::string dir = root.dir;
    const std::string advice =
        "Error: This version of qtx-format is not compatible with the running driver.\n"
        "Please install a qtx-format that matches the driver's version.\n"
        "qtx-format version: 3.2.15\n";
    // Runs the check against a temporary stream and returns what was written, so the whole message
    // is compared, line breaks included.
    auto message = [] { return captured_output([](std::FILE *f) { zorb::check_driver_compatibility("qtx-format", f); }); };
    char text[64];

    EXPECT_EQ(zorb::driver_version_text(text, sizeof text), 14u) << "no device under the root";
    EXPECT_EQ(message(), advice + "ZORB driver version: Version is not available\n");

    std::filesystem::create_directories(dir + "/dev");
    // A plain file is enough, because opening it works and the commands go to the recorder and not
    // to the file. Only number 3 exists, so the search must go past the missing lower numbers.
    std::ofstream(dir + "/dev/zpn3").put('\0');
    answer = [](unsigned long code, void *arg) {
        if (code != NEXORA_IOCTL_GET_VERSION_STRING) return errno = ENOTTY, -1;
        // The release, 3.2.16, differs from the 3.2.15 of the tool, and the interface query fails
        // as well. The version must still be reported, since this message is meant for the very
        // case where the two do not match.
        std::strcpy(static_cast<char *>(arg), "3.2.16.1704 glenwater@5f0c");
        return 0;
    };
    EXPECT_EQ(zorb::driver_version_text(text, sizeof text), 0u);
    EXPECT_STREQ(text, "3.2.16.1704 glenwater@5f0c");
    // The full text is cut before its third dot, so the build number and the rest do not appear in
    // the message.
    EXPECT_EQ(message(), advice + "ZORB driver version: 3.2.16\n");

    // The device still opens, but now the query fails. The result is the same code, 14, and the
    // same wording as with no device at all.
    answer = [](unsigned long, void *) { return errno = EIO, -1; };
    EXPECT_EQ(zorb::driver_version_text(text, sizeof text), 14u) << "the device gives no text";
    EXPECT_EQ(message(), advice + "ZORB driver version: Version is not available\n");
}

}  // namespace
