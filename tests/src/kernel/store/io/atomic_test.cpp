// Atomic writes on a device over the board model: the refusals, a batch of writes and trims that
// becomes visible whole, the chain marker on the media with the commit element last, user
// buffers taken through the user-copy layer, and the atomic note of a torn write.
#include <functional>

#include "ctl/hostctl.h"
#include "support/kthread.h"
#include "device_fixture.h"
#include "store/io/atomic.h"
#include "store/log/entries.h"

namespace {

using namespace devicetest;

constexpr u8 kData = 0x90, kMarked = 0x98;

class AtomicTest : public DeviceTest {
  protected:
    void start(const std::vector<u16> &ring = {1}) {
        qtx_log_format f = small_format();
        f.atomic_writes = 1;
        f.persistent_trim = 1;
        ASSERT_NO_FATAL_FAILURE(start_device(f, ring));
        // What attach takes from the format.
        dev()->atomic_writes = 1;
        dev()->trim_notes = 1;
    }

    int atomic(const std::vector<qtx_atomic_vec> &v, u64 *bytes = nullptr, u32 flags = 0, u32 count = ~0u) {
        return on_driver_thread([&] {
            return qtx_atomic_write(dev(), v.data(), count == ~0u ? static_cast<u32>(v.size()) : count, bytes, flags);
        });
    }
    static qtx_atomic_vec wv(const void *buf, u64 first, u32 blocks) {
        return qtx_atomic_vec{reinterpret_cast<u64>(buf), blocks * kSector, QTX_ATOMIC_VEC_WRITE, first};
    }
    static qtx_atomic_vec tv(u64 first, u32 blocks) {
        return qtx_atomic_vec{0, blocks * kSector, QTX_ATOMIC_VEC_TRIM, first};
    }

    // The packet at a log address: its type, its address and its sector.
    struct packet {
        u8 type;
        u64 addr;
        std::vector<u8> data;
    };
    packet read_packet(u16 leb, u32 offset) {
        const u32 p = dlog()->sizes.packet_size;
        dbuf b(p);
        EXPECT_EQ(on_driver_thread([&] { return qtx_ll_read_raw(chan(), qtx_log_addr{offset, leb, 0}, b.p, p, 0); }),
                  0);
        const u8 *k = b.p;
        packet out;
        out.type = k[0];
        out.addr = (u64)k[1] << 48 | (u64)(k[2] | k[3] << 8) << 32 | (u64)(k[4] | k[5] << 8 | k[6] << 16 | (u64)k[7] << 24);
        out.data.assign(k + 8, k + p);
        return out;
    }
    // The next packet-grid offset at or after the append point.
    u32 next_packet_offset() {
        const qtx_log *l = dlog();
        const u32 h = l->sizes.header_bytes, p = l->sizes.packet_size;
        return h + (chan()->flush->write_pos.offset - h + p - 1) / p * p;
    }
    std::vector<u8> read_back(u64 first, u64 count) {
        dbuf b(count * kSector);
        EXPECT_EQ(read_blocks(first, count, b.p), 0);
        return std::vector<u8>(b.p, b.p + count * kSector);
    }
    static std::vector<u8> pattern(u64 first, u64 count, u32 gen) {
        std::vector<u8> v(count * kSector);
        for (u64 i = 0; i < count; i++) fill_block(v.data() + i * kSector, kSector, first + i, gen);
        return v;
    }
};

// Every refusal comes before anything is written: no packet, no mapping, no reservation left.
TEST_F(AtomicTest, RefusedBatchesWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    dbuf buf(QTX_ATOMIC_MAX_WRITE_BYTES + 2 * 4096);
    u8 *b = buf.p;
    const u64 cap = dev()->block_count;
    struct Case {
        const char *what;
        std::vector<qtx_atomic_vec> v;
        u32 flags;
        int expect;
        std::function<void(qtx_device *)> setup;
    } cases[] = {
        {"no vectors", {}, 0, 0, {}},
        {"flags refused", {wv(b, 0, 1)}, QTX_ATOMIC_REFUSED, QTX_ATOMIC_NOT_OFFERED, {}},
        {"device without atomic writes", {wv(b, 0, 1)}, 0, QTX_ATOMIC_NOT_OFFERED,
         [](qtx_device *d) { d->atomic_writes = 0; }},
        {"33 vectors", std::vector<qtx_atomic_vec>(33, wv(b, 0, 1)), 0, -EINVAL, {}},
        {"buffer 4 bytes off", {wv(b, 0, 1), wv(b + 4, 8, 1)}, 0, -EINVAL, {}},
        {"zero length", {qtx_atomic_vec{reinterpret_cast<u64>(b), 0, QTX_ATOMIC_VEC_WRITE, 0}}, 0, -EINVAL, {}},
        {"part of a sector", {qtx_atomic_vec{reinterpret_cast<u64>(b), 700, QTX_ATOMIC_VEC_WRITE, 0}}, 0, -EINVAL, {}},
        {"write over 128 KiB", {wv(b, 0, QTX_ATOMIC_MAX_WRITE_BYTES / kSector + 1)}, 0, -EINVAL, {}},
        {"past the capacity", {wv(b, 0, 1), wv(b, cap - 1, 2)}, 0, -EINVAL, {}},
        {"wraps", {wv(b, ~0ull - 1, 4)}, 0, -EINVAL, {}},
        {"trim past the capacity", {tv(cap, 1)}, 0, -EINVAL, {}},
        {"no kind", {qtx_atomic_vec{reinterpret_cast<u64>(b), kSector, 0, 0}}, 0, -EINVAL, {}},
        {"both kinds", {qtx_atomic_vec{reinterpret_cast<u64>(b), kSector, 3, 0}}, 0, -EINVAL, {}},
        {"trim without trim notes", {wv(b, 0, 1), tv(0, 1)}, 0, QTX_ATOMIC_NOT_OFFERED,
         [](qtx_device *d) { d->trim_notes = 0; }},
    };
    const qtx_log_addr before = chan()->flush->write_pos;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) c.setup(dev());
        u64 bytes = 99;
        EXPECT_EQ(atomic(c.v, &bytes, c.flags), c.expect);
        EXPECT_EQ(bytes, 0u);
        dev()->atomic_writes = 1;
        dev()->trim_notes = 1;
        EXPECT_EQ(mapped(), 0u);
        EXPECT_EQ(chan()->flush->write_pos.offset, before.offset);
        EXPECT_EQ(stats().reserved_blocks, 0u);
        EXPECT_EQ(dlog()->atomic->free_count, QTX_ATOMIC_POOL_CONTEXTS);
    }
    // The largest write vector a batch takes goes through.
    const std::vector<u8> big = pattern(100, QTX_ATOMIC_MAX_WRITE_BYTES / kSector, 3);
    std::memcpy(b, big.data(), big.size());
    u64 bytes = 0;
    ASSERT_EQ(atomic({wv(b, 100, QTX_ATOMIC_MAX_WRITE_BYTES / kSector)}, &bytes), 0);
    EXPECT_EQ(bytes, QTX_ATOMIC_MAX_WRITE_BYTES);
    EXPECT_EQ(read_back(100, QTX_ATOMIC_MAX_WRITE_BYTES / kSector), big);
}

// A batch of writes and trims over old data: after it completes every block reads new, the trimmed
// ones as zeros, and the valid bits match the forward map; the packets carry the chain marker
// except the commit element's last, and they lie in vector order.
TEST_F(AtomicTest, ABatchBecomesVisibleWholeWithTheCommitElementLast) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<u8> old = pattern(0, 64, 1);
    dbuf ob(old.size());
    std::memcpy(ob.p, old.data(), old.size());
    ASSERT_EQ(write_blocks(0, 64, ob.p), 0);

    struct vec {
        bool write;
        u64 first;
        u32 blocks;
    };
    const std::vector<vec> batch = {{true, 4, 3}, {false, 20, 4}, {true, 40, 1}, {true, 10, 5}};
    std::vector<std::unique_ptr<dbuf>> bufs;
    std::vector<qtx_atomic_vec> v;
    u64 data_bytes = 0, packets = 0;
    for (const vec &x : batch) {
        if (!x.write) {
            v.push_back(tv(x.first, x.blocks));
            packets += 1;
            continue;
        }
        bufs.push_back(std::make_unique<dbuf>(x.blocks * kSector));
        const std::vector<u8> p = pattern(x.first, x.blocks, 2);
        std::memcpy(bufs.back()->p, p.data(), p.size());
        v.push_back(wv(bufs.back()->p, x.first, x.blocks));
        data_bytes += x.blocks * kSector;
        packets += x.blocks;
    }
    const u16 leb = chan()->flush->write_pos.leb;
    const u32 at = next_packet_offset();
    u64 bytes = 0;
    ASSERT_EQ(atomic(v, &bytes), 0);
    EXPECT_EQ(bytes, data_bytes);

    std::vector<u8> expect = old;
    for (const vec &x : batch) {
        const std::vector<u8> p = x.write ? pattern(x.first, x.blocks, 2) : std::vector<u8>(x.blocks * kSector, 0);
        std::memcpy(expect.data() + x.first * kSector, p.data(), p.size());
    }
    EXPECT_EQ(read_back(0, 64), expect);
    // The trim note trimmed blocks: it stays valid with the data.
    EXPECT_EQ(valid_sum(), mapped() + 1);
    EXPECT_EQ(mapped(), 64u - 4u);
    const qtx_dev_stats s = stats();
    EXPECT_EQ(s.reserved_blocks, 0u);
    EXPECT_EQ(s.writes_in_flight, 0u);
    EXPECT_EQ(qtx_inflight_find_overlap(&dlog()->inflight, 0, dev()->block_count, nullptr), 0u);

    // On the media: the vectors' packets in order, the trim as its note.
    const u32 p = dlog()->sizes.packet_size;
    u32 off = at;
    for (size_t i = 0; i < batch.size(); i++) {
        const vec &x = batch[i];
        const bool last_vec = i + 1 == batch.size();
        if (!x.write) {
            const packet k = read_packet(leb, off);
            EXPECT_EQ(k.type, 0xA8) << "a trim note inside the chain carries the marker";
            EXPECT_EQ(k.addr, QTX_NOTE_TRIM_BASE);
            u64 count = 0, first = 0;
            std::memcpy(&count, k.data.data() + 8, 8);
            std::memcpy(&first, k.data.data() + 16, 8);
            EXPECT_EQ(count, x.blocks);
            EXPECT_EQ(first, x.first);
            off += p;
            continue;
        }
        for (u32 j = 0; j < x.blocks; j++, off += p) {
            SCOPED_TRACE(testing::Message() << "vector " << i << " packet " << j);
            const packet k = read_packet(leb, off);
            EXPECT_EQ(k.addr, x.first + j);
            EXPECT_EQ(k.type, last_vec && j + 1 == x.blocks ? kData : kMarked);
        }
    }
    EXPECT_EQ(packets, (off - at) / p);
}

// A trim of blocks an earlier write of the batch wrote is always noted, and as the last element it
// is the commit: its note goes out without the marker.
TEST_F(AtomicTest, ATrimAfterAWriteOfTheSameBlocksIsTheCommit) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<u8> data = pattern(30, 2, 5);
    dbuf b(data.size());
    std::memcpy(b.p, data.data(), data.size());
    const u16 leb = chan()->flush->write_pos.leb;
    const u32 at = next_packet_offset();
    u64 bytes = 0;
    ASSERT_EQ(atomic({wv(b.p, 30, 2), tv(30, 2)}, &bytes), 0);
    EXPECT_EQ(bytes, 2u * kSector);
    EXPECT_EQ(read_back(30, 2), std::vector<u8>(2 * kSector, 0));
    EXPECT_EQ(mapped(), 0u);
    const u32 p = dlog()->sizes.packet_size;
    EXPECT_EQ(read_packet(leb, at).type, kMarked);
    EXPECT_EQ(read_packet(leb, at + p).type, kMarked);
    const packet note = read_packet(leb, at + 2 * p);
    EXPECT_EQ(note.type, 0xA0);
    EXPECT_EQ(note.addr, QTX_NOTE_TRIM_BASE);
    // The note trimmed the blocks the batch wrote: it stays valid, the data packets do not.
    EXPECT_EQ(valid_sum(), 1u);
}

// With user memory the vectors and the data come through the user-copy layer; a copy that fails
// refuses the batch before anything is written. The block device command offers no atomic writes.
TEST_F(AtomicTest, UserBuffersAreCopiedThroughTheUserCopyLayer) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<u8> a = pattern(0, 4, 7), c = pattern(50, 2, 7);
    std::vector<u8> ua(a), uc(c);  // "user" memory of the test process
    const std::vector<qtx_atomic_vec> v = {wv(ua.data(), 0, 4), wv(uc.data(), 50, 2)};
    qtx_atomic_caller_vec cvs[2];
    for (int i = 0; i < 2; i++) cvs[i] = {v[i].buffer, v[i].length, v[i].first_block, v[i].flags, 0};
    struct Case {
        const char *what;
        std::function<int(u64 *)> call;
    } cases[] = {
        // The first copy is of the vectors.
        {"the vectors", [&](u64 *bytes) { return qtx_atomic_write(dev(), v.data(), 2, bytes, QTX_ATOMIC_USER); }},
        // The caller's vectors are kernel memory: the first copy is of a buffer.
        {"a buffer", [&](u64 *bytes) { return kqtx_handle_atomic(dev(), cvs, 2, bytes, QTX_ATOMIC_USER); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        u64 bytes = 1;
        const int rc = on_driver_thread([&] {
            hostctl::uaccess_fail(1);
            const int r = c.call(&bytes);
            hostctl::uaccess_fail(0);
            return r;
        });
        EXPECT_EQ(rc, -EFAULT);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(mapped(), 0u);
        EXPECT_EQ(stats().reserved_blocks, 0u);
    }
    hostctl::uaccess_fail(0);
    u64 bytes = 0;
    ASSERT_EQ(atomic(v, &bytes, QTX_ATOMIC_USER), 0);
    EXPECT_EQ(bytes, 6u * kSector);
    // The device took the copies: changing the caller's memory afterwards changes nothing.
    std::fill(ua.begin(), ua.end(), 0xEE);
    EXPECT_EQ(read_back(0, 4), a);
    EXPECT_EQ(read_back(50, 2), c);

    // The caller's vectors: lengths must fit 32 bits and name exactly one kind.
    qtx_atomic_caller_vec cv[2] = {{reinterpret_cast<u64>(uc.data()), 1ull << 32, 60, QTX_ATOMIC_VEC_WRITE, 0},
                                   {reinterpret_cast<u64>(uc.data()), kSector, 60, 3, 0}};
    for (u32 i = 0; i < 2; i++)
        EXPECT_EQ(on_driver_thread([&] { return kqtx_handle_atomic(dev(), &cv[i], 1, nullptr, 0); }), -EINVAL) << i;

    // The command: refused, with no bytes written copied back; a record that cannot be read
    // fails the copy.
    qtx_atomic_ioctl_rec rec{};
    rec.count = 1;
    rec.bytes_written = 77;
    rec.first = wv(uc.data(), 60, 1);
    EXPECT_EQ(on_driver_thread([&] { return qtx_device_ioctl_atomic_write(dev(), &rec); }), QTX_ATOMIC_NOT_OFFERED);
    EXPECT_EQ(rec.bytes_written, 0u);
    hostctl::uaccess_fail(1);
    EXPECT_EQ(on_driver_thread([&] { return qtx_device_ioctl_atomic_write(dev(), &rec); }), -EFAULT);
    hostctl::uaccess_fail(0);
    EXPECT_EQ(read_back(60, 1), std::vector<u8>(kSector, 0));
}

// Writers on several threads share the log's contexts; each batch lands whole and every context
// goes back to the pool.
TEST_F(AtomicTest, ConcurrentBatchesEachLandWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int kThreads = 4, kRounds = 6;
    constexpr u32 kSpan = 16;  // blocks of each thread: two vectors of 8
    std::vector<std::unique_ptr<dbuf>> bufs;
    for (int t = 0; t < kThreads; t++) bufs.push_back(std::make_unique<dbuf>(kSpan * kSector));
    std::atomic<int> failures{0};
    {
        std::vector<std::unique_ptr<qtxtest::KThread>> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.push_back(std::make_unique<qtxtest::KThread>(
                [&, t] {
                    const u64 first = (u64)t * kSpan;
                    u8 *b = bufs[t]->p;
                    for (int r = 0; r < kRounds; r++) {
                        const std::vector<u8> p = pattern(first, kSpan, (u32)r);
                        std::memcpy(b, p.data(), p.size());
                        const qtx_atomic_vec v[2] = {wv(b + 8 * kSector, first + 8, 8), wv(b, first, 8)};
                        u64 bytes = 0;
                        if (qtx_atomic_write(dev(), v, 2, &bytes, 0) || bytes != kSpan * kSector) failures++;
                    }
                },
                "qtx-atomic"));
        }
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(read_back((u64)t * kSpan, kSpan), pattern((u64)t * kSpan, kSpan, kRounds - 1)) << t;
    EXPECT_EQ(valid_sum(), mapped());
    EXPECT_EQ(dlog()->atomic->free_count, QTX_ATOMIC_POOL_CONTEXTS);
}

// ---- the atomic note ----

class AtomicNoteTest : public AtomicTest {
  protected:
    qtx_log_addr packet_addr(u16 leb, u32 packet) {
        const qtx_log *l = dlog();
        return qtx_log_addr{l->sizes.header_bytes + packet * l->sizes.packet_size, leb, 0};
    }
    u32 packets(u16 leb) { return qtx_log_leb_packets(dlog(), leb); }
};

// A torn run over three LEBs gets an entry for each: the first from the run's first packet, the
// middle whole, the last up to the run's last packet; applied, the entries become the LEBs' skip
// windows. The note goes to the log as note packets of two entries each, and each becomes valid.
TEST_F(AtomicNoteTest, ATearOverThreeLebsIsNotedWholeAndSkipped) {
    ASSERT_NO_FATAL_FAILURE(start({1, 2, 3}));
    qtx_log *l = dlog();
    const u32 h = l->sizes.header_bytes, p = l->sizes.packet_size;
    ASSERT_EQ(l->lebs[1].next, 2);
    ASSERT_EQ(l->lebs[2].next, 3);
    for (u16 leb : {1, 2, 3}) qtx_leb_set_func_state(&l->lebs[leb], QTX_LEB_FUNC_CLOSED);

    ASSERT_EQ(on_driver_thread([&] { return qtx_atomic_note_build(l, packet_addr(1, 2), packet_addr(3, 5)); }), 0);
    const qtx_atomic_note *n = l->kept_atomic_note;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, 0xA0);
    EXPECT_EQ(n->addr_low, 0xFFFF79F0u);
    ASSERT_EQ(n->count, 3);
    const struct {
        u16 leb;
        u32 first, last;
    } expect[] = {{1, 2, packets(1) - 1}, {2, 0, packets(2) - 1}, {3, 0, 5}};
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(n->entries[i].leb, expect[i].leb);
        EXPECT_EQ(n->entries[i].sequence, l->lebs[expect[i].leb].sequence);
        EXPECT_EQ(n->entries[i].first_packet, expect[i].first);
        EXPECT_EQ(n->entries[i].last_packet, expect[i].last);
    }
    EXPECT_TRUE(qtx_atomic_lebs_live(l, n));
    EXPECT_EQ(qtx_atomic_note_apply(l, n), 0);
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const qtx_leb_skip &w = l->lebs[expect[i].leb].skip;
        EXPECT_EQ(w.start_packet, expect[i].first);
        EXPECT_EQ(w.end_packet, expect[i].last + 1);
        EXPECT_EQ(w.start_offset, expect[i].first * p + h);
        EXPECT_EQ(w.end_offset, (expect[i].last + 1) * p + h);
    }

    // Two note packets: entries 1-2 and entry 3.
    const u16 leb = chan()->flush->write_pos.leb;
    const u32 at = next_packet_offset();
    const u64 valid = valid_sum();
    ASSERT_EQ(on_driver_thread([&] { return qtx_atomic_note_flush(l); }), 0);
    EXPECT_EQ(l->kept_atomic_note, nullptr);
    EXPECT_EQ(valid_sum(), valid + 2);
    const u16 counts[] = {2, 1};
    for (u32 k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const packet pk = read_packet(leb, at + k * p);
        EXPECT_EQ(pk.type, 0xA0);
        EXPECT_EQ(pk.addr, QTX_NOTE_ATOMIC_BASE);
        qtx_atomic_note rec;
        std::memcpy(reinterpret_cast<u8 *>(&rec) + 8, pk.data.data(), sizeof rec - 8);
        ASSERT_EQ(rec.count, counts[k]);
        for (u32 e = 0; e < rec.count; e++) {
            EXPECT_EQ(rec.entries[e].leb, expect[k * 2 + e].leb);
            EXPECT_EQ(rec.entries[e].first_packet, expect[k * 2 + e].first);
            EXPECT_EQ(rec.entries[e].last_packet, expect[k * 2 + e].last);
        }
        EXPECT_EQ(qtx_vbm_test_bit(l, leb, (at + k * p - h) / p), 1);
    }
}

// Only entries whose LEB still holds the noted data count: a LEB reused since (another sequence)
// or erased is left alone. A note from the media counts no more entries than it has room for,
// whatever its count says; a start without a LEB gives a note without entries.
TEST_F(AtomicNoteTest, OnlyLiveEntriesApplyAndAMediaNoteIsBounded) {
    ASSERT_NO_FATAL_FAILURE(start({1, 2, 3}));
    qtx_log *l = dlog();
    for (u16 leb : {1, 2, 3}) qtx_leb_set_func_state(&l->lebs[leb], QTX_LEB_FUNC_CLOSED);

    qtx_atomic_note media{};
    media.type = 0xA0;
    media.count = 7;  // more than a note packet holds
    media.entries[0] = qtx_atomic_note_entry{l->lebs[1].sequence, 3, 4, 0, 1, 0};
    media.entries[1] = qtx_atomic_note_entry{l->lebs[2].sequence + 64, 0, 9, 0, 2, 0};
    EXPECT_TRUE(qtx_atomic_lebs_live(l, &media));
    EXPECT_FALSE(qtx_atomic_entry_live(l, 2, l->lebs[2].sequence + 64));
    EXPECT_EQ(qtx_atomic_note_apply(l, &media), 0);
    EXPECT_EQ(l->lebs[1].skip.start_packet, 3u);
    EXPECT_EQ(l->lebs[1].skip.end_packet, 5u);
    EXPECT_EQ(l->lebs[2].skip.end_offset, 0u);

    qtx_leb_set_func_state(&l->lebs[1], QTX_LEB_FUNC_ERASED);
    media.count = 1;
    EXPECT_FALSE(qtx_atomic_lebs_live(l, &media));

    ASSERT_EQ(on_driver_thread([&] {
                  return qtx_atomic_note_build(l, qtx_log_addr{0, QTX_LEB_NONE, 0}, packet_addr(3, 1));
              }),
              0);
    ASSERT_NE(l->kept_atomic_note, nullptr);
    EXPECT_EQ(l->kept_atomic_note->count, 0);
    // A tear that ends where it starts is one entry.
    ASSERT_EQ(on_driver_thread([&] { return qtx_atomic_note_build(l, packet_addr(2, 4), packet_addr(2, 6)); }), 0);
    ASSERT_EQ(l->kept_atomic_note->count, 1);
    EXPECT_EQ(l->kept_atomic_note->entries[0].first_packet, 4u);
    EXPECT_EQ(l->kept_atomic_note->entries[0].last_packet, 6u);
}

}  // namespace
