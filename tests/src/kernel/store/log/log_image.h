// Media images of a log's packet stream for the reader and scan tests: entries appended at the
// append point of a running log through the channel (packets built by the packetizer, records
// and fillers as raw payload), the append LEB closed, a power cycle, and the ring rebuilt from
// the EB headers on the new channel as attach does. The tests then read the image back through
// the reader over the channel and the model.
//
// LEBs are six pages: their data after the header area is a whole number of packets, so that an
// append fills a LEB to its very end and the next one goes on behind the next LEB's header. The
// model pads a page it programs before it is full with zeros, which are no entry of the stream:
// an image fills every page it writes to its end (with a filler when nothing else does).
#pragma once
#include <atomic>
#include <ostream>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/append.h"
#include "channel/geom.h"
#include "channel/worker.h"
#include "store/log/reader.h"
#include "store_fixture.h"

// Log addresses compare and print as LEB+offset (the tag is the channel's).
inline bool operator==(const qtx_log_addr &a, const qtx_log_addr &b) { return a.leb == b.leb && a.offset == b.offset; }
inline std::ostream &operator<<(std::ostream &o, const qtx_log_addr &a) { return o << a.leb << "+" << a.offset; }

namespace storetest {

constexpr u32 kImagePages = 6;
constexpr u32 kPacketHeader = 8;

inline u8 payload_byte(u64 address, u32 i) { return static_cast<u8>(address * 131 + i * 7 + (i >> 8)); }

inline void put_header(u8 *h, u8 type, u64 address) {
    h[0] = type;
    h[1] = static_cast<u8>(address >> 48);
    h[2] = static_cast<u8>(address >> 32);
    h[3] = static_cast<u8>(address >> 40);
    for (u32 i = 0; i < 4; i++) h[4 + i] = static_cast<u8>(address >> (8 * i));
}

// An entry as the reader must find it.
struct image_entry {
    u8 type;
    qtx_log_addr at;
    std::vector<u8> bytes;  // as written, a packet with its header
};

class LogImageTest : public StoreTest {
  protected:
    nexora_channel *power_on_image() {
        nexora_channel *c = power_on(kImagePages);
        start_kicker();
        return c;
    }

    u32 H() { return log()->sizes.header_bytes; }
    u32 P() { return log()->sizes.packet_size; }
    u32 page_bytes() { return chan()->geom.page_size; }
    u32 leb_bytes() { return page_bytes() * kImagePages; }
    qtx_pkt_geom geom() { return log()->note.geom; }
    qtx_log_addr write_pos() { return chan()->flush->write_pos; }

    // The ring from the EB headers, as attach builds it.
    void attach_ring() {
        qtx_log_info info[1]{};
        ASSERT_EQ(on_driver_thread([&] { return qtx_log_read_eb_headers(chan(), log()->lebs, info, 1, 0); }), 0);
        log()->format.corrupt_count = info[0].corrupt_count;
        ASSERT_EQ(qtx_log_attach_relink(log()), 0);
        ASSERT_EQ(qtx_log_attach_link(log()), 0);
    }

    // A log on a fresh channel, ready for its first entry. Format opens a log's first LEB: here
    // the log takes an erased LEB as the tail of its ring, never written, with the append point
    // at its end, and the first append makes the channel open the next LEB behind its EB header.
    void start_writing() {
        nexora_channel *c = power_on_image();
        // Whatever an earlier image left goes.
        for (u32 l = 0; l < (c->geom.num_erase_blocks & 0xFFFFu); l++) ASSERT_EQ(erase(static_cast<u16>(l)), 0);
        ASSERT_EQ(make_log(), 0);
        attach_ring();
        qtx_append_state &a = c->append;
        a.data_start = H();
        a.footer_bytes = 0;
        a.sector_size = log()->sizes.sector_size;
        a.packet_size = P();
        a.footer_mode = 0;
        qtx_log *l = log();
        nexora_spin_lock(&l->leb_lock);
        const u16 first = qtx_log_alloc_erased_leb(l);
        if (first != QTX_LEB_NONE) {
            l->head = l->tail = first;
            l->ring_count = 1;
            l->lebs[first].sequence = QTX_LEB_SEQ_FIRST;
        }
        nexora_spin_unlock(&l->leb_lock);
        ASSERT_NE(first, QTX_LEB_NONE);
        qtx_leb_set_func_state(&l->lebs[first], QTX_LEB_FUNC_WRITING);
        to_leb_end(first);
        expected.clear();
        lebs.clear();
    }
    // The next append opens the next LEB; the rest of this one stays erased. Moving the append
    // point syncs its page, which must be full already (a filler up to its end).
    void next_leb() {
        EXPECT_EQ(write_pos().offset % page_bytes(), 0u) << "the page is full";
        to_leb_end(write_pos().leb);
    }
    void to_leb_end(u16 leb) {
        const qtx_log_addr end = qtx_log_addr_make(leb, leb_bytes());
        EXPECT_EQ(on_driver_thread([&] { return qtx_ll_set_append_point(chan(), end, nullptr); }), 0);
        EXPECT_EQ(write_pos(), end);
    }
    void note_leb(u16 leb) {
        if (lebs.empty() || lebs.back() != leb) lebs.push_back(leb);
    }

    // n packets of one type from an address, through the packetizer; a payload of n sectors, or
    // the address pattern. A run that does not fit goes on in the next LEB.
    void packets(u8 type, u32 n, u64 address, const std::vector<u8> &payload = {}) {
        const u32 S = log()->sizes.sector_size;
        dbuf data(size_t{n} * S);
        for (u32 k = 0; k < n; k++)
            for (u32 i = 0; i < S; i++)
                data.p[k * S + i] = payload.empty() ? payload_byte(address + k, i) : payload[k * S + i];
        const qtx_pkt_geom g = geom();
        qtx_log_addr at{};
        const int rc = on_driver_thread([&] {
            nexora_ioctx *ctx = qtx_request_get(chan(), QTX_REQ_WAIT);
            if (!ctx) return -ENOMEM;
            pellark_request *r = ctx->request;
            qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
            qtx_ll_request_set_packets(r, &g, type, n, address);
            if (qtx_sgl_map_buffer(chan(), &r->sgl, data.p, n * S)) {
                qtx_request_put(r);
                return -EFAULT;
            }
            return qtx_ll_issue(ctx, &at, nullptr);
        });
        ASSERT_EQ(rc, 0);
        note_leb(at.leb);
        u32 first = n;
        if (at.offset + u64{n} * P() > leb_bytes()) first = (leb_bytes() - at.offset) / P();
        if (first < n) note_leb(write_pos().leb);
        for (u32 k = 0; k < n; k++) {
            image_entry e{type, k < first ? qtx_log_addr{at.offset + k * P(), at.leb, 0}
                                          : qtx_log_addr{H() + (k - first) * P(), write_pos().leb, 0},
                          std::vector<u8>(P())};
            put_header(e.bytes.data(), type, address + k);
            std::memcpy(e.bytes.data() + kPacketHeader, data.p + size_t{k} * S, S);
            expected.push_back(e);
        }
    }
    qtx_log_addr raw(const std::vector<u8> &bytes) {
        dbuf data(bytes.size());
        std::memcpy(data.p, bytes.data(), bytes.size());
        const qtx_pkt_geom g = geom();
        qtx_log_addr at{};
        EXPECT_EQ(on_driver_thread([&] {
                      return qtx_ll_append_message(chan(), &g, &at, data.p, static_cast<u32>(bytes.size()),
                                                   QTX_SYNC_MODE_KEEP);
                  }),
                  0);
        note_leb(at.leb);
        return at;
    }
    // A record of the log's own: its type, then bytes of a pattern.
    void record(u8 type, u32 bytes) {
        std::vector<u8> v(bytes);
        for (u32 i = 0; i < bytes; i++) v[i] = static_cast<u8>(i * 13 + type);
        v[0] = type;
        expected.push_back({type, raw(v), v});
    }
    void fill(u8 filler, u32 bytes) { raw(std::vector<u8>(bytes, filler)); }
    // A filler up to the next packet boundary, and up to the end of the write position's page.
    void fill_to_packet(u8 filler) {
        const u32 over = (write_pos().offset - H()) % P();
        if (over) fill(filler, P() - over);
    }
    void fill_to_page_end(u8 filler) {
        const u32 over = write_pos().offset % page_bytes();
        if (over) fill(filler, page_bytes() - over);
    }

    // Closes the append LEB, powers the board off and on, and rebuilds the ring; `on_power` runs on
    // the new board before the EB headers are read.
    void reattach(const std::function<void()> &on_power = {}) {
        const qtx_pkt_geom g = geom();
        const u16 tail = write_pos().leb;
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_close_append_point(chan(), &g, tail, nullptr); }), 0);
        ASSERT_TRUE(model().errors().empty()) << model().errors().front();
        stop_kicker();
        power_cycle(kImagePages);
        start_kicker();
        if (on_power) on_power();
        ASSERT_EQ(make_log(), 0);
        attach_ring();
    }
    void set_scanning() {
        ASSERT_TRUE(qtx_transition_state(&log()->state, QTX_LOG_SCANNING, 1, (u32)QTX_LOG_LINKING_EBS));
    }
    static void set_state(qtx_state *s, u32 v) {
        nexora_spin_lock_irqsave(&s->lock);
        __atomic_store_n(&s->state, v, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&s->cv);
        nexora_spin_unlock_irqrestore(&s->lock);
    }

    // A reader over the log, freed with the test.
    struct reader {
        explicit reader(LogImageTest *t) : test(t) { EXPECT_EQ(qtx_logf_init(&r, t->log()), 0); }
        ~reader() {
            test->on_driver_thread([&] {
                qtx_logf_free(&r);
                return 0;
            });
        }
        LogImageTest *test;
        qtx_logf r{};
    };

    // Two LEBs of every kind of entry. In the first: fillers that bring the stream back to the
    // packet grid, a packet that straddles the end of page 0, a filler that ends exactly at the end
    // of page 1 with a record first in page 2, and a run of packets that fills the LEB to its end
    // and goes on behind the second LEB's header. The second LEB ends in the filler of a power
    // cut up to the end of its first page; its other pages stay erased.
    void write_main_image() {
        start_writing();
        const u32 S = log()->sizes.sector_size;
        packets(0x90, 2, 0x1000);
        record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        packets(0xA8, 1, QTX_NOTE_TRIM_BASE + 3);
        record(QTX_LOG_ENTRY_FORMAT_MARK, P());
        record(QTX_LOG_ENTRY_CKPT_HEADER, QTX_LOG_CKPT_HEADER_BYTES);
        record(QTX_LOG_ENTRY_MBLK, log()->sizes.mblk_entry_bytes);
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        record(QTX_LOG_ENTRY_CKPT_END, QTX_LOG_CKPT_END_BYTES);
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        record(QTX_LOG_ENTRY_SUMMARY, log()->sizes.summary_bytes);
        record(QTX_LOG_ENTRY_SKIP, P());
        // Up to and over the end of page 0.
        const u32 to_page1 = (page_bytes() - write_pos().offset) / P() + 1;
        packets(0x90, to_page1, 0x2000);
        straddler = expected.back().at;
        EXPECT_GT(straddler.offset % page_bytes() + P(), page_bytes()) << "a packet spans pages 0 and 1";
        // Up to the last packet boundary of page 1, then a filler of what is left of the page.
        packets(0x90, (2 * page_bytes() - write_pos().offset) / P(), 0x3000);
        page_filler = write_pos();
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        EXPECT_LT(2 * page_bytes() - page_filler.offset, P()) << "the filler ends the page before its packet ends";
        EXPECT_EQ(write_pos().offset, 2 * page_bytes());
        record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        // Over the end of the LEB.
        const u32 room = (leb_bytes() - write_pos().offset) / P();
        packets(0x90, room + 5, 0x4000);
        EXPECT_EQ(lebs.size(), 2u) << "the run went on in the next LEB";
        packets(0xA0, 1, QTX_NOTE_LEB_READY_BASE + lebs[0]);
        std::vector<u8> erase_note(S, 0);
        erase_note[QTX_ERASE_NOTE_PHASE_OFFSET - kPacketHeader] = 2;  // the erase finished
        erase_note[QTX_ERASE_NOTE_LEB_OFFSET - kPacketHeader] = static_cast<u8>(lebs[0]);
        packets(0xA0, 1, QTX_NOTE_ERASE_BASE, erase_note);
        // Notes of every other range of the map.
        packets(0xA0, 1, QTX_NOTE_ATOMIC_BASE + 2);
        packets(0xA0, 2, QTX_NOTE_VBM_BASE + 5);
        packets(0xA0, 1, QTX_NOTE_PARAM_BASE + 2);
        packets(0xA0, 1, QTX_NOTE_VSU_BASE + 1);
        packets(0xA0, 1, QTX_NOTE_LEB_INFO_BASE + 1);
        packets(0xA0, 1, QTX_NOTE_MARKER_BASE);
        fill_to_page_end(QTX_LOG_ENTRY_POWERCUT_FILL);
        reattach();
    }

    std::vector<image_entry> expected;
    std::vector<u16> lebs;  // the LEBs written, in order
    qtx_log_addr straddler{}, page_filler{};

};

}  // namespace storetest
