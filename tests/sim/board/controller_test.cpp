// The board model's controller face, driven through the host as a driver would: the DMA pipes'
// drain and reset handshake, the command ring fetcher, the completion ring producer with credit
// and arming, the interrupt line, the parameter memory, the PCIe error counters and the
// indirect window's timing. Model errors are what the board found wrong in how it was driven.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "board/plug.h"
#include "host/irq.h"
#include "host/mem.h"
#include "host/pci.h"
#include "host/time.h"
#include "support/host_test.h"

namespace {

using namespace qtxboard;
using qtxtest::HostTest;

bool contains(const std::vector<std::string> &v, const std::string &needle) {
    for (auto &s : v)
        if (s.find(needle) != std::string::npos) return true;
    return false;
}

// A plugged board with its BAR mapped and coherent buffers for rings.
class Controller : public HostTest {
  public:
    void plug(board_desc d = {}) {
        unplug();
        board_ = std::make_unique<plugged_board>(d);
        uint64_t start = host_pci_resource_start(board_->pci(), d.bar);
        uint64_t len = host_pci_resource_end(board_->pci(), d.bar) - start + 1;
        bar_ = static_cast<volatile uint8_t *>(host_ioremap_nocache(start, len));
        ASSERT_NE(bar_, nullptr);
    }
    void unplug() {
        for (auto &b : bufs_) host_dma_free_coherent(board_->pci(), b.size, b.va, b.bus);
        bufs_.clear();
        if (bar_) host_iounmap(bar_);
        bar_ = nullptr;
        board_.reset();
    }
    void TearDown() override {
        unplug();
        HostTest::TearDown();
    }
    board &m() { return board_->model(); }

    void w(int p, window win, uint32_t reg, uint32_t v) { host_mmio_write32(v, bar_ + kWindows[p][int(win)].base + reg); }
    uint32_t r(int p, window win, uint32_t reg) { return host_mmio_read32(bar_ + kWindows[p][int(win)].base + reg); }

    struct buffer {
        void *va;
        uint64_t bus;
        size_t size;
    };
    buffer &dma(size_t size) {
        buffer b{nullptr, 0, size};
        b.va = host_dma_alloc_coherent(board_->pci(), size, &b.bus);
        EXPECT_NE(b.va, nullptr);
        bufs_.push_back(b);
        return bufs_.back();
    }

    // A command ring of `entries` entries on pipeline p, its fetch pipe running.
    uint32_t *command_ring(int p, uint32_t entries) {
        buffer &b = dma(entries * 8);
        w(p, window::write_dma, kWdmaRingLo, static_cast<uint32_t>(b.bus));
        w(p, window::write_dma, kWdmaRingHi, static_cast<uint32_t>(b.bus >> 32));
        w(p, window::write_dma, kWdmaRingSize, entries * 8);
        w(p, window::write_dma, kWdmaFetchPipe, 0xF903);
        return static_cast<uint32_t *>(b.va);
    }
    // A completion ring of `words` words on pipeline p, filled with the empty pattern and enabled.
    uint32_t *completion_ring(int p, uint32_t words) {
        buffer &b = dma(words * 4);
        auto *ring = static_cast<uint32_t *>(b.va);
        for (uint32_t i = 0; i < words; ++i) ring[i] = 0xFFAA55FF;
        w(p, window::queue, kQueueRingLo, static_cast<uint32_t>(b.bus));
        w(p, window::queue, kQueueRingHi, static_cast<uint32_t>(b.bus >> 32));
        w(p, window::queue, kQueueRingSize, words * 4);
        w(p, window::queue, kQueueEnable, 1);
        return ring;
    }
    static uint32_t word(const uint32_t *ring, uint32_t i) { return __atomic_load_n(&ring[i], __ATOMIC_ACQUIRE); }

    std::vector<trace_entry> ops(trace_entry::op_kind op) {
        std::vector<trace_entry> out;
        for (auto &e : m().trace())
            if (e.op == op) out.push_back(e);
        return out;
    }

    std::unique_ptr<plugged_board> board_;
    volatile uint8_t *bar_ = nullptr;
    std::vector<buffer> bufs_;
    uint32_t *ring_ = nullptr;
};

// ---- DMA pipes ----

TEST_F(Controller, PipesDrainAndResetByTheirGenerationsHandshake) {
    struct step {
        uint32_t write;
        int busy_reads;   // reads that still show it running
        uint32_t busy;    // the bits they show
        pipe_phase after; // once the reads are done
    };
    struct {
        const char *what;
        int generation;
        std::vector<step> steps;
        const char *error;  // nullptr: none
    } cases[] = {
        {"handshake", 3,
         {{0xF903, 0, 0, pipe_phase::running},
          {0xFA02, 2, kPipeDrainBusy, pipe_phase::drained},
          {kPipeReset, 2, kPipeReset, pipe_phase::reset},
          {0, 0, 0, pipe_phase::reset}},
         nullptr},
        {"first generation stopped while running", 1, {{0xF903, 0, 0, pipe_phase::running}, {0, 0, 0, pipe_phase::reset}},
         "stopped without the drain and reset handshake"},
        {"reset without a drain", 3,
         {{0xF903, 0, 0, pipe_phase::running}, {kPipeReset, 2, kPipeReset, pipe_phase::reset}}, "reset without a drain"},
        {"second generation stops when told", 2,
         {{0xF903, 0, 0, pipe_phase::running}, {0, 0, 0, pipe_phase::reset}}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(board_desc{.generation = c.generation, .drain_reads = 2});
        for (auto [win, reg, id] : {std::tuple{window::write_dma, kWdmaDataPipe, pipe_id::write_data},
                                   std::tuple{window::write_dma, kWdmaFetchPipe, pipe_id::command_fetch},
                                   std::tuple{window::read_dma, kRdmaDataPipe, pipe_id::read_data}}) {
            for (auto &s : c.steps) {
                w(0, win, reg, s.write);
                for (int i = 0; i < s.busy_reads; ++i) EXPECT_EQ(r(0, win, reg) & (kPipeDrainBusy | kPipeReset), s.busy);
                EXPECT_EQ(r(0, win, reg) & (kPipeDrainBusy | kPipeReset), 0u);
                EXPECT_EQ(m().pipe(0, id), s.after);
            }
        }
        auto errors = m().errors();
        if (c.error) {
            EXPECT_EQ(errors.size(), 3u);  // once per pipe
            EXPECT_TRUE(contains(errors, c.error));
        } else {
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }
}

TEST_F(Controller, AStalledPipeNeverFinishesItsDrain) {
    plug();
    w(0, window::read_dma, kRdmaDataPipe, 0xF903);
    m().stall_pipe(0, pipe_id::read_data, true);
    w(0, window::read_dma, kRdmaDataPipe, 0xFA02);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(r(0, window::read_dma, kRdmaDataPipe) & kPipeDrainBusy, kPipeDrainBusy);
    EXPECT_EQ(m().pipe(0, pipe_id::read_data), pipe_phase::draining);
    m().stall_pipe(0, pipe_id::read_data, false);
    r(0, window::read_dma, kRdmaDataPipe);
    EXPECT_EQ(r(0, window::read_dma, kRdmaDataPipe) & kPipeDrainBusy, 0u);
    EXPECT_TRUE(m().errors().empty());
}

// ---- command ring ----

TEST_F(Controller, CommandRingEntriesRunInOrderAndWrap) {
    plug(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN3_DUAL});
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        uint32_t *ring = command_ring(p, 4);
        uint32_t ctl = kWindows[p][3].base;
        m().trace_clear();
        // Six entries over two doorbells: the second wraps. Each entry writes the same register, so
        // only execution in order leaves the last value; the seed registers keep each one apart.
        uint32_t writes[6][2] = {{0x11, ctl + 0x1000}, {0x22, ctl + kCtlSeedRead}, {0x33, ctl + 0x1000},
                                 {0x44, ctl + kCtlSeedProgram}, {0x55, ctl + 0x1000}, {0x66, ctl + 0x1000}};
        for (int i = 0; i < 3; ++i) memcpy(&ring[2 * i], writes[i], 8);
        w(p, window::write_dma, kWdmaDoorbell, 24);
        EXPECT_EQ(m().peek(p, window::controller, 0x1000), 0x33u);
        for (int i = 3; i < 6; ++i) memcpy(&ring[2 * (i % 4)], writes[i], 8);
        w(p, window::write_dma, kWdmaDoorbell, 24);
        EXPECT_EQ(m().peek(p, window::controller, 0x1000), 0x66u);
        EXPECT_EQ(m().peek(p, window::controller, kCtlSeedRead), 0x22u);
        EXPECT_EQ(m().peek(p, window::controller, kCtlSeedProgram), 0x44u);
        EXPECT_EQ(m().fetch_index(p), 2u);

        auto run = ops(trace_entry::ring);
        ASSERT_EQ(run.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(run[i].value, writes[i][0]);
            EXPECT_EQ(run[i].offset, writes[i][1]);
            EXPECT_EQ(run[i].ring_index, i % 4);
            EXPECT_EQ(run[i].pipeline, p);
            EXPECT_EQ(run[i].win, window::controller);
        }
        // Programming the ring again starts fetching from its first entry.
        w(p, window::write_dma, kWdmaRingSize, 32);
        EXPECT_EQ(m().fetch_index(p), 0u);
    }
    EXPECT_TRUE(m().errors().empty());
}

TEST_F(Controller, CommandRingFaultsAreModelErrors) {
    struct {
        const char *what;
        std::function<void(Controller &)> act;
        const char *error;
    } cases[] = {
        {"part of an entry", [](Controller &t) { t.w(0, window::write_dma, kWdmaDoorbell, 12); }, "not a whole number"},
        {"the other pipeline's register",
         [](Controller &t) {
             t.ring_[0] = 1;
             t.ring_[1] = kWindows[1][3].base + 0x1000;
             t.w(0, window::write_dma, kWdmaDoorbell, 8);
         },
         "a register of pipeline 1"},
        {"no register",
         [](Controller &t) {
             t.ring_[1] = 0x7000;
             t.w(0, window::write_dma, kWdmaDoorbell, 8);
         },
         "which is no register"},
        {"a doorbell after the fetch pipe was reset",
         [](Controller &t) {
             t.w(0, window::write_dma, kWdmaFetchPipe, 0xFA02);
             while (t.r(0, window::write_dma, kWdmaFetchPipe) & kPipeDrainBusy) {}
             t.w(0, window::write_dma, kWdmaFetchPipe, kPipeReset);
             while (t.r(0, window::write_dma, kWdmaFetchPipe) & kPipeReset) {}
             t.w(0, window::write_dma, kWdmaFetchPipe, 0);
             t.w(0, window::write_dma, kWdmaDoorbell, 8);
         },
         "doorbell rung after its reset"},
        {"more than a ring of entries waiting",
         [](Controller &t) {
             // The completion FIFO overflows its room while the queue is off: fetching stops.
             for (int i = 0; i < 5; ++i) t.m().post(0, 0x5B);
             t.w(0, window::write_dma, kWdmaDoorbell, 8 * 6);
             t.w(0, window::write_dma, kWdmaDoorbell, 8 * 3);
         },
         "overrun: 9 entries rung and not fetched, the ring holds 8"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN3_DUAL, .fifo_words = 4});
        ring_ = command_ring(0, 8);
        for (int i = 0; i < 8; ++i) {
            ring_[2 * i] = 0;
            ring_[2 * i + 1] = kWindows[0][3].base + 0x1000;
        }
        c.act(*this);
        EXPECT_TRUE(contains(m().errors(), c.error)) << (m().errors().empty() ? "no error" : m().errors().front());
    }
}

// ---- completion ring ----

TEST_F(Controller, CompletionEntriesLandRecordFirstAndEntryWordLast) {
    plug();
    uint32_t *ring = completion_ring(0, 64);
    m().trace_clear();
    m().post(0, 0x5B | (7u << 8));
    m().post(0, 16 + 2, {0xA1, 0xA2, 0xA3});
    m().post(0, 0x30, {});
    uint32_t want[] = {0x75B, 18, 0xA1, 0xA2, 0xA3, kCompletionMarker, 0x30, kCompletionMarker, 0xFFAA55FF};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(word(ring, i), want[i]) << i;

    auto posts = ops(trace_entry::post);
    ASSERT_EQ(posts.size(), 8u);
    uint32_t order[] = {0, 2, 3, 4, 5, 1, 7, 6};  // slot of each write, in the order written
    for (int i = 0; i < 8; ++i) EXPECT_EQ(posts[i].reg, order[i]) << i;
    completion_state s = m().completion(0);
    EXPECT_EQ(s.producer, 8u);
    EXPECT_EQ(s.unacknowledged, 8u);
    EXPECT_TRUE(m().errors().empty());
}

TEST_F(Controller, TheProducerWaitsForCreditAndNeverOverwrites) {
    plug();
    uint32_t *ring = completion_ring(0, 8);
    for (uint32_t i = 0; i < 6; ++i) m().post(0, 0x20 | (i << 8));
    m().post(0, 16, {0xB0, 0xB1});  // four words: two fit
    EXPECT_EQ(word(ring, 6), 0xFFAA55FFu);
    completion_state s = m().completion(0);
    EXPECT_TRUE(s.full);
    EXPECT_EQ(s.held_words, 4u);
    uint32_t fifo = r(0, window::controller, kCtlFifoStatus);
    EXPECT_EQ(fifo & 1, 1u);            // pending
    EXPECT_EQ(fifo & (1u << 9), 1u << 9);  // full
    EXPECT_EQ(fifo & (1u << 10), 0u);   // not empty
    EXPECT_EQ(fifo >> 16, 16u);         // bytes held

    // Credit for three words is not enough; for four it is, and the entry wraps to the start.
    w(0, window::queue, kQueueAck, 1 | kQueueAckNoRearm);
    EXPECT_EQ(m().completion(0).held_words, 4u);
    EXPECT_EQ(word(ring, 0), 0x20u);
    w(0, window::queue, kQueueAck, 1 | kQueueAckNoRearm);
    uint32_t after[] = {0xB1, kCompletionMarker, 0x220, 0x320, 0x420, 0x520, 16, 0xB0};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(word(ring, i), after[i]) << i;
    s = m().completion(0);
    EXPECT_FALSE(s.full);
    EXPECT_EQ(s.unacknowledged, 8u);
    EXPECT_EQ(r(0, window::controller, kCtlFifoStatus), 1u << 10);  // empty

    // Giving back more than was written is the host's mistake.
    w(0, window::queue, kQueueAck, 9);
    EXPECT_TRUE(contains(m().errors(), "9 words acknowledged, 8 were unacknowledged"));
}

TEST_F(Controller, MaskedSourcesAreNotPostedAndAQueueOffHoldsEntries) {
    plug();
    uint32_t *ring = completion_ring(0, 16);
    w(0, window::controller, kCtlIntrMask, kMaskDcm | kMaskSeu);
    m().post(0, kCodeDcmLost);
    m().post(0, kCodeSeu | (1u << 10));
    m().post(0, 99);  // not an SEU source of the mask
    w(0, window::controller, kCtlIntrMask, 0);
    m().post(0, kCodeSeu);
    EXPECT_EQ(word(ring, 0), 99u);
    EXPECT_EQ(word(ring, 1), kCodeSeu);
    EXPECT_EQ(word(ring, 2), 0xFFAA55FFu);

    w(0, window::queue, kQueueEnable, 0);
    m().post(0, 0x5B);
    EXPECT_EQ(word(ring, 2), 0xFFAA55FFu);
    EXPECT_EQ(m().completion(0).held_words, 1u);
    w(0, window::queue, kQueueEnable, 1);
    EXPECT_EQ(word(ring, 2), 0x5Bu);
    EXPECT_TRUE(m().errors().empty());
}

TEST_F(Controller, HeldCompletionsWaitInTheFifoUntilReleased) {
    plug();
    uint32_t *ring = completion_ring(0, 16);
    m().hold_completions(0, true);
    m().post(0, 0x5B | (3u << 8));
    m().post(0, 32 + 1, {});
    completion_state s = m().completion(0);
    EXPECT_TRUE(s.holding);
    EXPECT_EQ(s.held_words, 3u);
    EXPECT_EQ(s.unacknowledged, 0u);
    EXPECT_FALSE(s.line);
    // The host's kick of the queue does not release them.
    w(0, window::queue, kQueueKick, 1);
    EXPECT_EQ(word(ring, 0), 0xFFAA55FFu);

    m().hold_completions(0, false);
    EXPECT_EQ(word(ring, 0), 0x35Bu);
    EXPECT_EQ(word(ring, 1), 33u);
    EXPECT_EQ(word(ring, 2), kCompletionMarker);
    s = m().completion(0);
    EXPECT_FALSE(s.holding);
    EXPECT_EQ(s.held_words, 0u);
    EXPECT_EQ(s.unacknowledged, 3u);
    EXPECT_TRUE(s.line);
    EXPECT_TRUE(m().errors().empty());
}

TEST_F(Controller, ATornPostWritesItsMarkerOnlyWhenFinished) {
    plug();
    uint32_t *ring = completion_ring(0, 16);
    m().post_torn(0, 16 + 1, {0xC1, 0xC2});
    EXPECT_EQ(word(ring, 0), 17u);
    EXPECT_EQ(word(ring, 1), 0xC1u);
    EXPECT_EQ(word(ring, 2), 0xC2u);
    EXPECT_EQ(word(ring, 3), 0xFFAA55FFu);
    completion_state s = m().completion(0);
    EXPECT_TRUE(s.marker_due);
    EXPECT_EQ(s.unacknowledged, 4u);  // the marker's word is taken from the credit
    // Later entries go behind the marker's place.
    m().post(0, 0x5B);
    EXPECT_EQ(word(ring, 4), 0x5Bu);
    m().finish_torn_post(0);
    EXPECT_EQ(word(ring, 3), kCompletionMarker);
    EXPECT_FALSE(m().completion(0).marker_due);
    EXPECT_TRUE(m().errors().empty());

    // A torn post still in the FIFO is finished with its entry: its marker comes with it.
    m().hold_completions(0, true);
    m().post_torn(0, 16 + 2, {0xD1});
    m().finish_torn_post(0);
    m().hold_completions(0, false);
    EXPECT_EQ(word(ring, 5), 18u);
    EXPECT_EQ(word(ring, 6), 0xD1u);
    EXPECT_EQ(word(ring, 7), kCompletionMarker);
    EXPECT_TRUE(m().errors().empty());

    // Two at once, one without a record, and finishing none are the test's mistakes.
    m().post_torn(0, 16 + 3, {0xE1});
    m().post_torn(0, 16 + 4, {0xE2});
    m().finish_torn_post(0);
    m().finish_torn_post(0);
    std::vector<std::string> errors = m().errors();
    EXPECT_TRUE(contains(errors, "a torn post needs a record and no other torn post"));
    EXPECT_TRUE(contains(errors, "no torn post to finish"));
}

TEST_F(Controller, TheLineFollowsArmingAndAcknowledgements) {
    plug(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN2_DUAL});
    completion_ring(0, 32);
    completion_ring(1, 32);
    auto line = [&](int p) { return m().completion(p).line; };

    m().post(1, 0x5B);
    EXPECT_TRUE(line(1));
    EXPECT_TRUE(m().irq());
    EXPECT_FALSE(line(0));
    // Either pipeline's status register names the one with work.
    EXPECT_EQ(r(0, window::controller, kCtlIntrStatus) & 3, 2u);
    EXPECT_EQ(r(1, window::controller, kCtlIntrStatus) & 3, 2u);

    // More entries while the line is up; credit without re-arming keeps it up while any wait.
    m().post(1, 0x5B);
    w(1, window::queue, kQueueAck, 1 | kQueueAckNoRearm);
    EXPECT_TRUE(line(1));
    w(1, window::queue, kQueueAck, 1 | kQueueAckNoRearm);
    EXPECT_FALSE(line(1));
    EXPECT_FALSE(m().irq());
    // Not re-armed: a new entry waits silently until the host re-arms.
    m().post(1, 0x5B);
    EXPECT_FALSE(line(1));
    EXPECT_EQ(r(0, window::controller, kCtlIntrStatus) & 3, 2u);
    w(1, window::queue, kQueueAck, 0);
    EXPECT_TRUE(line(1));
    // An acknowledgement that re-arms with entries still waiting raises the line again.
    m().post(1, 0x5B);
    w(1, window::queue, kQueueAck, 1);
    EXPECT_TRUE(line(1));
    w(1, window::queue, kQueueAck, 1);
    EXPECT_FALSE(line(1));
    EXPECT_EQ(r(0, window::controller, kCtlIntrStatus) & 3, 0u);
    // A disabled queue holds the line down.
    m().post(0, 0x5B);
    EXPECT_TRUE(m().irq());
    w(0, window::queue, kQueueEnable, 0);
    EXPECT_FALSE(m().irq());
    EXPECT_TRUE(m().errors().empty());
}

// An interrupt handler that serves the completion ring as a driver's would: it reads entries up
// to the empty pattern, refills them and gives the credit back with a re-arming acknowledgement.
struct ring_server {
    volatile uint8_t *queue;
    uint32_t *ring;
    uint32_t size;
    uint32_t consumer = 0;
    std::atomic<int> seen{0};
    std::atomic<int> calls{0};
    static int handle(int, void *data) {
        auto *s = static_cast<ring_server *>(data);
        s->calls++;
        uint32_t n = 0;
        for (;;) {
            uint32_t &slot = s->ring[s->consumer];
            if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE) == 0xFFAA55FF) break;
            __atomic_store_n(&slot, 0xFFAA55FFu, __ATOMIC_RELAXED);
            s->consumer = (s->consumer + 1) % s->size;
            n++;
        }
        s->seen += static_cast<int>(n);
        host_mmio_write32(n, s->queue + kQueueAck);
        return n ? HOST_IRQ_HANDLED : HOST_IRQ_NONE;
    }
};

TEST_F(Controller, AHostHandlerDrainsEveryPostedEntry) {
    plug();
    ring_server srv{bar_ + kWindows[0][2].base, completion_ring(0, 16), 16};
    host_pci_dev *d = board_->pci();
    ASSERT_EQ(host_request_irq(host_pci_irq(d), ring_server::handle, HOST_IRQF_SHARED, "ring", &srv), 0);
    constexpr int kPosts = 500;  // many times the ring: the posts wait on the handler's credit
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) m().post(0, 0x20 | (uint32_t(i) << 8));
    });
    poster.join();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (srv.seen < kPosts && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host_free_irq(host_pci_irq(d), &srv);
    EXPECT_EQ(srv.seen, kPosts);
    EXPECT_EQ(m().completion(0).unacknowledged, 0u);
    EXPECT_FALSE(m().irq());
    EXPECT_TRUE(m().errors().empty());
}

// ---- NAND controller block ----

TEST_F(Controller, ParameterMemoryAnswersAfterEightStrobes) {
    plug();
    m().param_write(0, 0x100, {0x34, 0x12, 0x78, 0x56});
    auto read_word = [&](uint32_t byte, int strobes) {
        w(0, window::controller, kCtlParamAddr, byte / 2);
        for (int i = 0; i < strobes; ++i) w(0, window::controller, kCtlParamControl, kParamStrobe);
        uint32_t v = r(0, window::controller, kCtlParamData);
        w(0, window::controller, kCtlParamControl, kParamIdle);
        return v;
    };
    EXPECT_EQ(read_word(0x100, 8), 0x1234u);
    EXPECT_EQ(read_word(0x102, 8), 0x5678u);
    EXPECT_EQ(read_word(0x104, 8), 0xFFFFu);  // never written
    EXPECT_TRUE(m().errors().empty());
    read_word(0x100, 7);
    EXPECT_TRUE(contains(m().errors(), "data read after 7 of 8 strobes"));
}

TEST_F(Controller, PcieErrorCountersCountAndClear) {
    plug();
    m().pcie_error(0, 0, 3);
    m().pcie_error(0, 12);
    EXPECT_EQ(r(0, window::controller, kCtlErrorCounter0), 3u);
    EXPECT_EQ(r(0, window::controller, kCtlErrorCounter0 + 4 * 12), 1u);
    w(0, window::controller, kCtlErrorControl, kErrorClear);
    for (int i = 0; i < kPcieErrorCounters; ++i) EXPECT_EQ(r(0, window::controller, kCtlErrorCounter0 + 4 * i), 0u);
    m().pcie_error(0, 5, 2);
    EXPECT_EQ(r(0, window::controller, kCtlErrorCounter0 + 4 * 5), 2u);
}

TEST_F(Controller, IdentityRegistersFollowTheDescription) {
    plug(board_desc{.device = QTX_PCI_DEVICE_GEN2_SINGLE, .features = 0x40000000u, .firmware_version = 0x20101});
    EXPECT_EQ(m().generation(), 2);
    EXPECT_EQ(r(0, window::controller, kCtlFirmwareIdentity) & 0x7F, 2u);
    EXPECT_EQ(r(0, window::controller, kCtlFeatures), 0x40000000u | (5u << 4));  // the geometry's five pads
    EXPECT_EQ(r(0, window::controller, kFirmwareVersion), 0x20101u);
}

// Bits 4-11 of the feature word describe the pads (data and parity); the driver takes the parity
// width from them and the data pads register.
TEST_F(Controller, TheFeatureWordDescribesThePads) {
    struct {
        const char *what;
        int data_pads, parity_pads, described;
        uint32_t features, want;
    } cases[] = {
        {"the geometry's pads", 4, 1, -1, 0xC0000000u, 0xC0000050u},
        {"24 and the parity pad", 24, 1, -1, 0x00200000u, 0x00200190u},
        {"described apart from the geometry", 30, 1, 30, 0xC0000000u, 0xC00001E0u},
        {"the description's own bits 4-11 give way", 8, 1, -1, 0x40000FFFu, 0x4000009Fu},
        {"none described", 8, 1, 0, 0x0060000Fu, 0x0060000Fu},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        board_desc d;
        d.nand.data_pads = c.data_pads;
        d.nand.parity_pads = c.parity_pads;
        d.described_pads = c.described;
        d.features = c.features;
        plug(d);
        EXPECT_EQ(r(0, window::controller, kCtlFeatures), c.want);
        EXPECT_EQ(r(0, window::controller, kCtlDataPads), uint32_t(c.data_pads));
    }
}

TEST_F(Controller, TheEccEngineReportsItsParametersReadOnly) {
    struct {
        const char *what;
        board_desc::ecc_engine ecc;
        uint32_t mode, bits, strength, polynomial;
    } cases[] = {
        {"the defaults: m = 13, t = 8", {}, 0, (4200u << 16) | 4096u, (4u << 16) | 8u, 0x201B},
        {"m = 14, t = 40, correction mode 1", {1, 0x4443, 8752, 8192, 40, 40}, 1, (8752u << 16) | 8192u,
         (40u << 16) | 40u, 0x4443},
        {"no ECC", {0, 0x201B, 0, 0, 0, 0}, 0, 0, 0, 0x201B},
    };
    for (bool indirect : {false, true})
        for (auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (indirect ? ", indirect" : ""));
            board_desc d;
            d.ecc = c.ecc;
            d.indirect_decode = indirect;
            plug(d);
            auto read = [&](uint32_t reg) {
                if (!indirect) return r(0, window::controller, reg);
                w(0, window::controller, kIndirectIndex, reg);
                host_udelay(50);
                return r(0, window::controller, kIndirectData);
            };
            EXPECT_EQ(read(kCtlEccMode), c.mode);
            EXPECT_EQ(read(kCtlEccBits), c.bits);
            EXPECT_EQ(read(kCtlEccStrength), c.strength);
            EXPECT_EQ(read(kCtlEccPolynomial), c.polynomial);
            EXPECT_TRUE(m().errors().empty()) << m().errors().front();
            // The host cannot change them.
            w(0, window::controller, kCtlEccStrength, 0x00010001);
            EXPECT_EQ(read(kCtlEccStrength), c.strength);
            EXPECT_TRUE(contains(m().errors(), "write of 0x00010001 to the ECC engine's read-only register 0x1108"));
        }
}

// What bring-up reads and writes beyond the registers with behaviour of their own.
TEST_F(Controller, BringUpRegistersHoldWhatIsWrittenAndReportTheDescription) {
    board_desc d;
    plug(d);
    EXPECT_EQ(r(0, window::controller, kCtlFirmware3Features), 0u);
    EXPECT_EQ(r(0, window::controller, kCtlReadAllowance), 16384u);
    d.firmware3_features = 1;
    d.read_allowance = 65536;
    plug(d);
    EXPECT_EQ(r(0, window::controller, kCtlFirmware3Features), 1u);
    EXPECT_EQ(r(0, window::controller, kCtlReadAllowance), 65536u);

    std::vector<uint32_t> written = {0x120, 0x124, 0x1538, 0x153C, 0x1540, 0x080, 0x198, 0x320, 0x324, 0x328,
                                     0x32C, 0x358, 0x35C, 0x41C, 0x420, 0x500, 0x508, 0xC20, 0xC80, 0x1528,
                                     0x1800, 0x1804, 0x1808, 0x181C, 0x0A4, 0x1038};
    for (uint32_t reg = 0x1700; reg <= 0x1720; reg += 4) written.push_back(reg);
    for (uint32_t value : {0xF7F7F7F7u, 0u}) {
        for (uint32_t reg : written) w(0, window::controller, reg, value ^ reg);
        for (uint32_t reg : written) EXPECT_EQ(r(0, window::controller, reg), value ^ reg) << std::hex << reg;
    }
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
}

TEST_F(Controller, IndirectDataReadTooSoonIsAModelError) {
    plug(board_desc{.indirect_decode = true});
    m().poke(0, window::controller, 0x500, 0xABC);
    w(0, window::controller, kIndirectIndex, 0x500);
    host_udelay(50);
    EXPECT_EQ(r(0, window::controller, kIndirectData), 0xABCu);
    EXPECT_TRUE(m().errors().empty());
    // A read straight after the index write is too soon, unless the machine stopped this thread
    // between the two for longer than the decode takes: a few tries see it.
    for (int i = 0; i < 50 && !contains(m().errors(), "indirect data read"); i++) {
        w(0, window::controller, kIndirectIndex, 0x500);
        r(0, window::controller, kIndirectData);
    }
    EXPECT_TRUE(contains(m().errors(), "indirect data read"));
}

}  // namespace
