// The log reader over a media image written through the channel and read back after a power
// cycle: entry by entry with its fillers and LEB ends, the LEB budget, a bad opener, and moving
// backwards.
#include "log_image.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

class ReaderTest : public LogImageTest {
  protected:
    struct walk {
        std::vector<image_entry> entries;
        int end = 1;  // what ended the walk
        int peek_mismatches = 0;
        qtx_log_addr end_at{};
    };
    // Every entry from a start (none: the head) on, each copied out whole and stepped over.
    walk walk_from(reader &rd, const qtx_log_addr *start, u32 budget = QTX_LOGF_BUDGET_UNLIMITED) {
        walk w;
        w.end = on_driver_thread([&] {
            int rc = qtx_log_file_begin(&rd.r, start, QTX_LOGF_FORWARD);
            if (rc) return rc;
            qtx_logf_set_budget(&rd.r, budget);
            for (;;) {
                u8 t = 0;
                qtx_log_addr at{};
                rc = qtx_log_get_next_entry(&rd.r, &t, &at);
                if (rc) break;
                u32 len = 0;
                rc = qtx_log_entry_length(&rd.r, t, &len);
                if (rc) break;
                u8 peeked = 0;
                if (qtx_logf_peek_type(&rd.r, &peeked) || peeked != qtx_log_entry_family(t)) w.peek_mismatches++;
                image_entry e{t, at, std::vector<u8>(len)};
                rc = qtx_logf_copy_out(&rd.r, e.bytes.data(), len);
                if (rc) break;
                w.entries.push_back(e);
                rc = qtx_logf_skip_entry(&rd.r, t);
                if (rc) break;
            }
            w.end_at = qtx_logf_position(&rd.r);
            return rc;
        });
        return w;
    }
    static void expect_entries(const std::vector<image_entry> &got, const std::vector<image_entry> &want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(testing::Message() << "entry " << i << " at " << want[i].at << " type 0x" << std::hex
                                            << int(want[i].type));
            EXPECT_EQ(got[i].type, want[i].type);
            EXPECT_EQ(got[i].at, want[i].at);
            EXPECT_TRUE(got[i].bytes == want[i].bytes) << "the bytes differ";
        }
    }
    std::vector<image_entry> entries_of(u16 leb) {
        std::vector<image_entry> v;
        for (const image_entry &e : expected)
            if (e.at.leb == leb) v.push_back(e);
        return v;
    }
};

TEST_F(ReaderTest, ParsesAnImageEntryByEntryOverFillersPageEndsAndTheLebEnd) {
    write_main_image();
    reader rd(this);
    const walk w = walk_from(rd, nullptr);
    // The packet across the page boundary came from two page buffers, the record after the filler
    // that ended page 1 is the first entry of page 2, and the run that filled the first LEB goes on
    // after the second LEB's header.
    expect_entries(w.entries, expected);
    EXPECT_EQ(w.peek_mismatches, 0) << "a peek gives the entry's type, its family for packets";
    EXPECT_EQ(w.end, -2) << "the ring ends after the second LEB";
    EXPECT_EQ(rd.r.last_type, QTX_LOG_ENTRY_POWERCUT_FILL) << "the stream ended in a power cut's filler";
    EXPECT_EQ(rd.r.errors, 0u);
}

TEST_F(ReaderTest, ALebBudgetKeepsTheReaderInItsLeb) {
    write_main_image();
    reader rd(this);
    struct {
        const char *name;
        qtx_log_addr start;
        u16 leb;  // whose entries come back
    } cases[] = {
        // The first LEB is full to its end: the walk stops there instead of reading on.
        {"the first LEB", {H(), lebs[0], 0}, lebs[0]},
        // The second ends in erased pages.
        {"the second LEB", {H(), lebs[1], 0}, lebs[1]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const walk w = walk_from(rd, &c.start, 0);
        expect_entries(w.entries, entries_of(c.leb));
        EXPECT_EQ(w.end, -2);
    }
    // Reaching the erased end again gives -2 and leaves the reader where it is.
    qtx_log_addr before{}, after{};
    int again = 1;
    on_driver_thread([&] {
        before = qtx_logf_position(&rd.r);
        u8 t;
        qtx_log_addr at;
        again = qtx_log_get_next_entry(&rd.r, &t, &at);
        after = qtx_logf_position(&rd.r);
        return 0;
    });
    EXPECT_EQ(again, -2);
    EXPECT_EQ(after, before);
    EXPECT_EQ(before, (qtx_log_addr{page_bytes(), lebs[1], 0})) << "at the erased start of page 1";
}

TEST_F(ReaderTest, AnOpenerOtherThanTheEbOpenerStopsTheReader) {
    write_main_image();
    // An erased LEB joins the ring behind the second: its header area holds no opener.
    qtx_log *l = log();
    u16 erased = QTX_LEB_NONE;
    nexora_spin_lock(&l->leb_lock);
    erased = qtx_log_alloc_erased_leb(l);
    if (erased != QTX_LEB_NONE) {
        l->lebs[lebs[1]].next = erased;
        l->lebs[erased].prev = lebs[1];
        l->tail = erased;
        l->ring_count++;
    }
    nexora_spin_unlock(&l->leb_lock);
    ASSERT_NE(erased, QTX_LEB_NONE);
    qtx_leb_set_func_state(&l->lebs[erased], QTX_LEB_FUNC_CLOSED);

    reader rd(this);
    const walk w = walk_from(rd, nullptr);
    expect_entries(w.entries, expected);
    EXPECT_EQ(w.end, -EINVAL);
    EXPECT_EQ(log_matching("Discovered invalid open for erase block " + std::to_string(erased)).size(), 1u);
}

TEST_F(ReaderTest, AReadFailureIsCountedAndHoldsTheWalkUntilTheReaderBeginsAgain) {
    write_main_image();
    // Every read of page 2 of the first LEB (bank 0, page row 1) is uncorrectable.
    qtxboard::nand_fault f{qtxboard::nand_fault::chunk_bits, 0, -1, 0, lebs[0], 1};
    for (u32 q = 0; q < 400; q += 3) f.positions.push_back(q);
    model().add_nand_fault(0, f);
    reader rd(this);
    const walk w = walk_from(rd, nullptr);
    std::vector<image_entry> before_page2;
    for (const image_entry &e : expected)
        if (e.at.leb == lebs[0] && e.at.offset < 2 * page_bytes()) before_page2.push_back(e);
    expect_entries(w.entries, before_page2);
    EXPECT_EQ(w.end, QTX_ERR_UNCORRECTABLE);
    EXPECT_EQ(rd.r.errors, 1u);
    int held = 1, again = 1;
    on_driver_thread([&] {
        u8 t;
        qtx_log_addr at;
        held = qtx_log_get_next_entry(&rd.r, &t, &at);
        const qtx_log_addr b{H(), lebs[1], 0};
        again = qtx_log_file_begin(&rd.r, &b, QTX_LOGF_FORWARD);
        if (!again) again = qtx_log_get_next_entry(&rd.r, &t, &at);
        return 0;
    });
    EXPECT_EQ(held, -EIO) << "a reader with errors goes no further";
    EXPECT_EQ(again, 0) << "beginning again clears them";
}

TEST_F(ReaderTest, MovesBackwardsAndRewinds) {
    write_main_image();
    reader rd(this);
    const std::vector<image_entry> first = entries_of(lebs[0]);
    const image_entry &last_of_first = first.back();
    ASSERT_EQ(last_of_first.at.offset + P(), leb_bytes());
    // A straddling packet and the one before it.
    size_t s = 0;
    while (!(first[s].at == straddler)) s++;

    struct result {
        int rc = 1;
        qtx_log_addr at{};
        std::vector<u8> bytes;
    };
    auto read_here = [&](result &x) {
        x.at = qtx_logf_position(&rd.r);
        x.bytes.assign(P(), 0);
        return qtx_logf_copy_out(&rd.r, x.bytes.data(), P());
    };
    result back_one, forward_rewound, below_stream;
    on_driver_thread([&] {
        // Reverse from the first entry of the second LEB: one packet back is the last of the first.
        const qtx_log_addr b{H(), lebs[1], 0};
        back_one.rc = qtx_log_file_begin(&rd.r, &b, QTX_LOGF_REVERSE);
        if (!back_one.rc) back_one.rc = qtx_logf_advance(&rd.r, P());
        if (!back_one.rc) back_one.rc = read_here(back_one);
        // Forward from two packets past the straddling one, back over the page boundary.
        const qtx_log_addr f{straddler.offset + 2 * P(), lebs[0], 0};
        forward_rewound.rc = qtx_log_file_begin(&rd.r, &f, QTX_LOGF_FORWARD);
        if (!forward_rewound.rc) forward_rewound.rc = qtx_logf_rewind(&rd.r, 3 * P());
        if (!forward_rewound.rc) forward_rewound.rc = read_here(forward_rewound);
        // Nothing before the LEB's header area.
        const qtx_log_addr h{H() + P(), lebs[0], 0};
        below_stream.rc = qtx_log_file_begin(&rd.r, &h, QTX_LOGF_FORWARD);
        if (!below_stream.rc) below_stream.rc = qtx_logf_rewind(&rd.r, 2 * P());
        below_stream.at = qtx_logf_position(&rd.r);
        // The bytes around the current position, eight to a line, the current one marked.
        qtx_logf_dump(&rd.r, H() + P() - 8, H() + P() + 16);
        return 0;
    });
    const std::vector<std::string> lines = qtxtest::log_matching(" : ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(std::to_string(H() + P() - 8) + "    "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("***"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].find("***"), std::string::npos) << lines[2];
    EXPECT_EQ(back_one.rc, 0);
    EXPECT_EQ(back_one.at, last_of_first.at);
    EXPECT_TRUE(back_one.bytes == last_of_first.bytes);
    EXPECT_EQ(forward_rewound.rc, 0);
    EXPECT_EQ(forward_rewound.at, first[s - 1].at);
    EXPECT_TRUE(forward_rewound.bytes == first[s - 1].bytes);
    EXPECT_EQ(below_stream.rc, -EINVAL);
    EXPECT_EQ(below_stream.at, (qtx_log_addr{H() + P(), lebs[0], 0})) << "a refused rewind does not move";
}

}  // namespace
