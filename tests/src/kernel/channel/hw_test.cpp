// Controller hardware set-up against the board model: ring programming, the reset sequence of
// each controller generation, the command ring doorbell, the completion ring as the model fills
// it, indirect reads, the PCIe error counter snapshots, the pipe sequences and parameter memory.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "chan_fixture.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "ctl/hostctl_mem.h"
#include "devkit/ktime.h"
#include "devkit/params.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;
using chantest::Channel;

// The tests plug a modelled board, program the channel's two rings where they need them, clear the
// model's trace, run the driver code and compare the register accesses the board saw with an
// expected list. The channel leans on the board in slot_ through chan()->regs, and the rings are
// allocated on its PCI device, so things go down in the order rings, channel, board. A test may
// plug again at any point and then starts with a new board.
class HwTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
    }
    // The board and channel have to go before the base fixture ends, because freeing the rings
    // still uses its services.
    void TearDown() override {
        unplug();
        ChannelTest::TearDown();
    }

    // A board, its BAR mapped as the bring-up maps it, and a channel on one of its pipelines.
    void plug(board_desc d = {}, u32 pipeline = 0) {
        // Dropping the old board first lets a test call plug() once for each case of a loop
        // without carrying over rings, registers or channel state.
        unplug();
        slot_ = std::make_unique<chanboard::board_slot>(d, pipeline);
        ASSERT_TRUE(slot_->ok());
        pipeline_ = static_cast<int>(pipeline);
        ch_ = std::make_unique<Channel>();
        ASSERT_EQ(ch_->build(chantest::Layout{}), 0);
        chan()->regs = slot_->regs();
        // The low seven bits of register 0x1200 give the controller generation, and only the value
        // 2 counts as second generation; boards of generation 1 and 3 both leave the flag at 0.
        // The read needs the register windows, so it cannot come before the slot is built.
        chan()->second_gen = (qtx_nand_reg_read(slot_->regs(), 0x1200) & 0x7F) == 2;
    }
    void unplug() {
        // qtx_chan_rings_free answers -EBUSY for as long as held is set, as it is after a pipe
        // failed to stop. Clearing the flag first lets the test with the stalled pipe hand its
        // memory back too.
        if (ch_ && chan()->rings) {
            chan()->rings->held = 0;  // whatever a test left, the board goes away with it
            EXPECT_EQ(qtx_chan_rings_free(chan()), 0);
        }
        if (ch_) ch_->teardown();
        ch_.reset();
        slot_.reset();
    }
    // Leaves the channel with both rings allocated and the pipes started. It works once per
    // plug(), since a second allocation on the same channel is refused with -EBUSY.
    void program() {
        ASSERT_EQ(qtx_chan_rings_alloc(chan(), slot_->pci()), 0);
        qtx_chan_rings_program(chan());
    }

    nexora_channel *chan() { return ch_->get(); }
    board &m() { return slot_->model(); }
    // The register writes the model saw since the last clear, as (window, register, value).
    struct access {
        trace_entry::op_kind op;
        window win;
        uint32_t reg;
        uint64_t value;
        // All four fields count, so comparing two vectors checks the order of the accesses as well
        // as their registers and values.
        bool operator==(const access &o) const { return op == o.op && win == o.win && reg == o.reg && value == o.value; }
    };
    // Goes through the whole trace since the last trace_clear() and keeps BAR writes and, unless
    // told otherwise, BAR reads. An expected list without reads therefore also proves that the
    // driver made none.
    std::vector<access> accesses(bool with_reads = true) {
        std::vector<access> out;
        for (auto &e : m().trace())
            if (e.space == trace_entry::bar && (e.op == trace_entry::write || (with_reads && e.op == trace_entry::read)))
                out.push_back({e.op, e.win, e.reg, e.value});
        return out;
    }
    void expect_no_model_errors() {
        auto e = m().errors();
        // The streamed message is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(e.empty()) << e.front();
    }

    std::unique_ptr<chanboard::board_slot> slot_;
    int pipeline_ = 0;
    // Declared after slot_ and so destroyed before it, which matches the order in unplug(): the
    // channel holds a pointer into the slot's registers.
    std::unique_ptr<Channel> ch_;
};

constexpr auto W = trace_entry::write;
constexpr auto R = trace_entry::read;

TEST_F(HwTest, ProgrammingGivesTheControllerBothRingsAndStartsItsPipes) {
    for (u32 p : {0u, 1u}) {
        SCOPED_TRACE(p);
        plug(board_desc{.pipelines = 2, .device = QTX_PCI_DEVICE_GEN3_DUAL}, p);
        // plug() has already read the generation register, and that read must not show up in the
        // list compared below.
        m().trace_clear();
        program();
        qtx_chan_rings *r = chan()->rings;
        u32 cmd = static_cast<u32>(r->cmd_bus), cpl = static_cast<u32>(r->cpl_bus);
        // The order matters here. Both rings get their address, in two halves, and their size
        // before any pipe is given its control word, and the two queue registers 0x010 and 0x014
        // come last, so nothing runs without a ring to work on.
        std::vector<access> want = {
            {W, window::write_dma, 0x120, cmd},      {W, window::write_dma, 0x124, r->cmd_bus >> 32},
            {W, window::write_dma, 0x128, 0x100000}, {W, window::queue, 0x018, cpl},
            {W, window::queue, 0x01C, r->cpl_bus >> 32}, {W, window::queue, 0x020, 0x100000},
            {W, window::write_dma, 0x004, 0xF903},   {W, window::write_dma, 0x104, 0xF903},
            {W, window::read_dma, 0x004, 0xF903},    {W, window::queue, 0x010, 1},
            {W, window::queue, 0x014, 1},
        };
        EXPECT_EQ(accesses(), want);
        for (auto &e : m().trace()) EXPECT_EQ(e.pipeline, pipeline_);
        EXPECT_TRUE(r->programmed);
        // A slot holding the fill word is one the board has not written yet, which is how a reader
        // knows where to stop. ASSERT ends the test at the first bad slot instead of reporting a
        // whole ring of them.
        for (u32 i = 0; i < QTX_CPL_RING_ENTRIES; ++i) ASSERT_EQ(r->cpl[i], QTX_CPL_FILL) << i;

        // The model took the same rings: it runs what the driver queues, at the registers meant.
        completion_state s = m().completion(pipeline_);
        EXPECT_EQ(s.base, r->cpl_bus);
        EXPECT_EQ(s.size, QTX_CPL_RING_ENTRIES);
        EXPECT_TRUE(s.enabled);
        for (pipe_id id : {pipe_id::write_data, pipe_id::command_fetch, pipe_id::read_data})
            EXPECT_EQ(m().pipe(pipeline_, id), pipe_phase::running);
        // Each queued command is a register write that travels through the ring, given as window,
        // offset and value. One doorbell covers both commands, and the peeks right after it show
        // that each value reached the window it was meant for.
        qtx_cmd_ring_queue(chan(), slot_->regs()->nand, 0x1000, 0xAB);
        qtx_cmd_ring_queue(chan(), slot_->regs()->queue, QTX_QUEUE_HOLDOFF, 7);
        qtx_cmd_ring_doorbell(chan());
        EXPECT_EQ(m().peek(pipeline_, window::controller, 0x1000), 0xABu);
        EXPECT_EQ(m().peek(pipeline_, window::queue, QTX_QUEUE_HOLDOFF), 7u);
        expect_no_model_errors();
    }
}

TEST_F(HwTest, RingAllocationFailuresLeaveNothingBehindAndASecondIsRefused) {
    // The field after is the number of DMA allocations that still succeed. With 0 the command ring
    // fails at once; with 1 the command ring is allocated and the completion ring fails, so the
    // driver has to give the first one back for the live count to match.
    struct {
        int after;
        const char *message;
    } cases[] = {{0, "<3>qtxerr zpn0: failed to allocate hardware command queue"},
                 {1, "<3>qtxerr zpn0: failed to allocate hardware completions queue"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        plug();
        hostctl::log_clear();
        int live = hostctl::dma_buffers_live();
        hostctl::dma_fail(c.after, 1);
        EXPECT_EQ(qtx_chan_rings_alloc(chan(), slot_->pci()), -ENOMEM);
        // Disarms the injected failure, so that the allocations of the next case and of the rest
        // of the test succeed.
        hostctl::dma_fail(0, 0);
        EXPECT_EQ(chan()->rings, nullptr);
        EXPECT_EQ(hostctl::dma_buffers_live(), live);
        EXPECT_EQ(qtxtest::log_matching(c.message).size(), 1u);
    }
    // A channel has one pair of rings; a board has two pipelines at most.
    plug();
    program();
    int live = hostctl::dma_buffers_live();
    EXPECT_EQ(qtx_chan_rings_alloc(chan(), slot_->pci()), -EBUSY);
    EXPECT_EQ(hostctl::dma_buffers_live(), live);
    qtx_reg_windows other{};
    // Pipelines are numbered from 0, so index 2 is the first one out of range.
    EXPECT_EQ(qtx_reg_windows_setup(&other, slot_->bar(), 2, 0), -EINVAL);
}

TEST_F(HwTest, TheDoorbellRingsTwiceWhenTheProducerWraps) {
    plug();
    program();
    qtx_chan_rings *r = chan()->rings;
    // Fills the command ring of 131,072 entries to 72 short of its end, so the next batch has to
    // wrap.
    for (u32 i = 0; i < 131000; ++i) qtx_cmd_ring_queue(chan(), slot_->regs()->nand, 0x1000, i);
    qtx_cmd_ring_doorbell(chan());
    EXPECT_EQ(m().fetch_index(0), 131000u);
    m().trace_clear();
    // 131,000 + 82 = 131,082, which is 10 past the end of the ring. The doorbell value counts
    // bytes at 8 per entry, so the first ring covers the 72 entries up to the end (576) and the
    // second the 10 from the start (80).
    for (u32 i = 0; i < 82; ++i) qtx_cmd_ring_queue(chan(), slot_->regs()->nand, 0x1004, i);
    EXPECT_EQ(r->producer, 10u);
    qtx_cmd_ring_doorbell(chan());
    std::vector<access> rings;
    for (auto &a : accesses()) if (a.reg == QTX_WDMA_DOORBELL) rings.push_back(a);
    std::vector<access> want = {{W, window::write_dma, QTX_WDMA_DOORBELL, 576}, {W, window::write_dma, QTX_WDMA_DOORBELL, 80}};
    EXPECT_EQ(rings, want);
    EXPECT_EQ(r->posted, 10u);
    EXPECT_EQ(m().fetch_index(0), 10u);
    // 81 is the last value queued, so the entries behind the wrap were carried out as well as
    // those before it.
    EXPECT_EQ(m().peek(0, window::controller, 0x1004), 81u);
    // Nothing new: no doorbell at all.
    m().trace_clear();
    qtx_cmd_ring_doorbell(chan());
    EXPECT_TRUE(accesses().empty());
    expect_no_model_errors();
}

TEST_F(HwTest, TheResetSequenceFollowsTheControllerGeneration) {
    hostctl::clock_set_scale(100);  // the drain polls wait 10 ms between reads
    struct {
        const char *what;
        int generation;
        bool second_gen;
    } cases[] = {{"first generation", 1, false}, {"third generation", 3, false}, {"second generation", 2, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With drain_reads at 2 each poll sees two busy answers before the one that lets it go on,
        // which gives the expected list a fixed length.
        plug(board_desc{.generation = c.generation, .drain_reads = 2});
        EXPECT_EQ(chan()->second_gen, c.second_gen);
        program();
        m().trace_clear();
        qtx_chan_hw_reset_sequence(chan());
        std::vector<access> want;
        // The pipes are stopped one after the other. Each is told to drain, polled until the busy
        // bits clear, reset, polled until it reads 0 and then written 0: nine accesses a pipe, 29
        // in all with the two queue writes. A second generation controller gets just the final 0
        // per pipe, five writes in all.
        for (auto [win, reg] : {std::pair{window::write_dma, 0x004u}, {window::write_dma, 0x104u}, {window::read_dma, 0x004u}}) {
            if (!c.second_gen) {
                want.push_back({W, win, reg, QTX_PIPE_DRAIN});
                // The drain word reads back with its busy bits while they last.
                for (int i = 0; i < 2; ++i) want.push_back({R, win, reg, 0xF802 | QTX_PIPE_DRAIN_BUSY});
                want.push_back({R, win, reg, 0xF802});
                want.push_back({W, win, reg, QTX_PIPE_RESET});
                for (int i = 0; i < 2; ++i) want.push_back({R, win, reg, QTX_PIPE_RESET});
                want.push_back({R, win, reg, 0});
            }
            want.push_back({W, win, reg, 0});
        }
        // The completion queue is switched off last, when no pipe is left that could still post to
        // it.
        want.push_back({W, window::queue, 0x014, 1});
        want.push_back({W, window::queue, 0x010, 0});
        EXPECT_EQ(accesses(), want);
        EXPECT_FALSE(chan()->rings->programmed);
        EXPECT_FALSE(chan()->rings->held);
        EXPECT_FALSE(m().completion(0).enabled);
        for (pipe_id id : {pipe_id::write_data, pipe_id::command_fetch, pipe_id::read_data})
            EXPECT_EQ(m().pipe(0, id), pipe_phase::reset);
        expect_no_model_errors();

        // Once the rings are no longer programmed a reset touches nothing.
        m().trace_clear();
        // The cleared programmed flag is what stops a second reset; the rings themselves are still
        // allocated here and are freed just below.
        qtx_chan_hw_reset(chan());
        EXPECT_TRUE(accesses().empty());
        EXPECT_EQ(qtx_chan_rings_free(chan()), 0);
    }
    // Nor does one on a channel that never had rings.
    plug();
    m().trace_clear();
    qtx_chan_hw_reset_sequence(chan());
    EXPECT_TRUE(accesses().empty());
}

TEST_F(HwTest, APipeThatDoesNotDrainFailsTheChannelAndKeepsTheRings) {
    hostctl::clock_set_scale(1000);
    plug();
    program();
    // The channel has to be running first, so that the change to the bad state further down is the
    // work of the reset.
    ASSERT_TRUE(qtx_transition_state(&chan()->chan_state, NEXORA_CHANNEL_RUNNING, 0));
    int live = hostctl::dma_buffers_live();
    // Only the read data pipe hangs. Its drain and its reset both time out, which accounts for
    // exactly two "did not" lines, while the other two pipes stop as usual.
    m().stall_pipe(0, pipe_id::read_data, true);
    hostctl::log_clear();
    qtx_chan_hw_reset_sequence(chan());
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: read data pipe did not drain (control 0x0000fe02)",
                                           "<3>qtxerr zpn0: read data pipe did not reset (control 0x00800000)",
                                           "<3>qtxerr zpn0: DMA pipes still running after reset, failing channel"}));
    EXPECT_EQ(qtxtest::log_matching("did not").size(), 2u);  // the other pipes stopped
    EXPECT_EQ(chan()->chan_state.state, NEXORA_CHANNEL_BAD);
    // The two flags part ways here: programmed is cleared, so no later reset touches the pipes,
    // while held stays set and makes the free refuse.
    EXPECT_TRUE(chan()->rings->held);
    EXPECT_FALSE(chan()->rings->programmed);

    // The memory stays: the stuck pipe may still write it.
    EXPECT_EQ(qtx_chan_rings_free(chan()), -EBUSY);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: keeping ring memory that a running DMA pipe may still write").size(),
              1u);
    EXPECT_NE(chan()->rings, nullptr);
    EXPECT_EQ(hostctl::dma_buffers_live(), live);
}

TEST_F(HwTest, ACompletionEntryIsSeenWithItsRecordAndMarker) {
    plug();
    program();
    qtx_chan_rings *r = chan()->rings;
    const std::vector<uint32_t> record = {0x000123, 0xC0C0E0C0, 0x00E000C0};
    // The low byte of an entry holds its kind and the upper 24 bits its payload. Here 16 + 3 = 19
    // announces a record of three words, and 0x42 comes back from entry >> 8.
    m().post(0, (0x000042u << 8) | (16 + 3), record);
    m().post(0, 0x5B | (9u << 8));
    // The acquire load keeps the reads that follow from moving ahead of the slot that announces
    // them, since the board writes this memory on its own.
    auto at = [&](u32 i) { return __atomic_load_n(&r->cpl[i], __ATOMIC_ACQUIRE); };
    // A small reader: the entry, then its record up to the marker, then the next entry.
    u32 consumer = 0;
    u32 entry = at(consumer++);
    EXPECT_EQ(entry & 0xFF, 19u);
    EXPECT_EQ(entry >> 8, 0x42u);
    // The marker is looked for before the record is read, because it sits behind the last word and
    // shows that the whole record has arrived. Entry, three words and marker take slots 0 to 4, so
    // the next entry is in slot 5.
    EXPECT_EQ(at(consumer + static_cast<u32>(record.size())), QTX_CPL_MARKER);
    for (u32 w : record) EXPECT_EQ(at(consumer++), w);
    consumer++;  // the marker
    EXPECT_EQ(at(consumer++), 0x95Bu);
    EXPECT_EQ(at(consumer), QTX_CPL_FILL);
    // Consumed slots get the fill word back before the acknowledgement, not after it: once
    // acknowledged, a slot may be written at once, and a late fill would wipe out a new entry.
    for (u32 i = 0; i < consumer; ++i) r->cpl[i] = QTX_CPL_FILL;
    qtx_queue_reg_write(slot_->regs(), QTX_QUEUE_ACK, consumer);
    EXPECT_EQ(m().completion(0).unacknowledged, 0u);
    expect_no_model_errors();
}

TEST_F(HwTest, TheModelNeverOverwritesAnUnacknowledgedEntry) {
    plug();
    program();
    qtx_chan_rings *r = chan()->rings;
    // Every slot is numbered, modulo 65,536, so a slot that is overwritten or shifted can be told
    // from its neighbours. The post after this loop finds no free slot.
    for (u32 i = 0; i < QTX_CPL_RING_ENTRIES; ++i) m().post(0, 0x20 | (i & 0xFFFF) << 8);
    m().post(0, 0x5B | (0x77u << 8));
    EXPECT_EQ(r->cpl[0], 0x20u);
    EXPECT_EQ(r->cpl[QTX_CPL_RING_ENTRIES - 1], 0x20u | 0xFFFFu << 8);
    u32 fifo = qtx_nand_reg_read(slot_->regs(), 0x38);
    EXPECT_EQ((fifo >> 9) & 1, 1u);  // full
    EXPECT_EQ(fifo >> 16, 4u);       // one entry held

    // Ten consumed and acknowledged: the held entry lands in the first freed slot, nowhere else.
    for (u32 i = 0; i < 10; ++i) r->cpl[i] = QTX_CPL_FILL;
    qtx_queue_reg_write(slot_->regs(), QTX_QUEUE_ACK, 10 | 0x80000000u);
    EXPECT_EQ(r->cpl[0], 0x775Bu);
    for (u32 i = 1; i < 10; ++i) EXPECT_EQ(r->cpl[i], QTX_CPL_FILL) << i;
    EXPECT_EQ(r->cpl[10], 0x20u | 10u << 8);
    EXPECT_EQ((qtx_nand_reg_read(slot_->regs(), 0x38) >> 9) & 1, 0u);
    // Ten slots were freed and one was taken at once by the held entry, so the count is the ring
    // size less 9.
    EXPECT_EQ(m().completion(0).unacknowledged, QTX_CPL_RING_ENTRIES - 9);
    expect_no_model_errors();
}

TEST_F(HwTest, IndirectReadsWriteTheIndexThenReadTheDataAfterFiftyMicroseconds) {
    plug(board_desc{.indirect_decode = true, .firmware_version = 0x00061234});
    ASSERT_TRUE(slot_->regs()->indirect);
    m().trace_clear();
    EXPECT_EQ(qtx_nand_reg_read(slot_->regs(), 0x1208), 0x00061234u);
    auto tr = m().trace();
    // One driver read makes exactly two accesses: the wanted offset goes to the index register
    // 0xFFC, then the value comes from the data register 0x03C.
    ASSERT_EQ(tr.size(), 2u);
    EXPECT_EQ(tr[0].op, trace_entry::write);
    EXPECT_EQ(tr[0].reg, 0xFFCu);
    EXPECT_EQ(tr[0].value, 0x1208u);
    EXPECT_EQ(tr[1].op, trace_entry::read);
    EXPECT_EQ(tr[1].reg, 0x03Cu);
    EXPECT_EQ(tr[1].indirect_reg, 0x1208);
    EXPECT_GE(tr[1].usec - tr[0].usec, 50u);
    // Writes stay direct; and the board answers direct reads with its marker.
    m().trace_clear();
    qtx_nand_reg_write(slot_->regs(), 0x1000, 5);
    ASSERT_EQ(m().trace().size(), 1u);
    EXPECT_EQ(m().trace()[0].reg, 0x1000u);
    // Forcing a direct read shows that this board does not answer one with the register's value,
    // so the correct version number above can only have come through the index and data pair.
    slot_->regs()->indirect = 0;
    EXPECT_EQ(qtx_nand_reg_read(slot_->regs(), 0x1208), 0xCAFECAFEu);
    expect_no_model_errors();
}

// A driver kernel thread running `body`; destroying it waits for the body to end.
class KThread {
  public:
    explicit KThread(std::function<void()> body) : body_(std::move(body)) {
        int err = nexora_create_kthread(&KThread::entry, this, nullptr, "qtx-hw-test");
        EXPECT_EQ(err, 0);
        // Without a thread nobody would ever set done_, and the destructor would wait forever.
        if (err) done_ = true;
    }
    // The thread works on this object through a raw pointer, so the object has to stay until the
    // body has finished.
    ~KThread() {
        while (!done_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

  private:
    static int entry(void *p) {
        auto *k = static_cast<KThread *>(p);
        k->body_();
        // This is the last access to the object; the destructor may return as soon as it sees the
        // flag.
        k->done_ = true;
        return 0;
    }
    std::function<void()> body_;
    std::atomic<bool> done_{false};
};

TEST_F(HwTest, IndirectReadsFromSeveralThreadsDoNotMixTheirWindows) {
    plug(board_desc{.indirect_decode = true});
    // Each register holds a value of its own, for example 0x1702 at 0x1708, so a thread that reads
    // through an index set by another gets a visibly wrong number. Index write and data read must
    // therefore work as one step.
    for (u32 i = 0; i < 4; ++i) m().poke(0, window::controller, 0x1700 + 4 * i, 0x1700 + i);
    std::atomic<int> wrong{0};
    {
        // The inner scope destroys the threads, and so waits for all 800 reads, before wrong is
        // looked at.
        std::vector<std::unique_ptr<KThread>> threads;
        for (u32 t = 0; t < 4; ++t)
            threads.push_back(std::make_unique<KThread>([&, t] {
                for (int n = 0; n < 200; ++n)
                    if (qtx_nand_reg_read(slot_->regs(), 0x1700 + 4 * t) != 0x1700 + t) wrong++;
            }));
    }
    EXPECT_EQ(wrong, 0);
    expect_no_model_errors();
}

TEST_F(HwTest, PcieCounterSnapshotsRotateEveryTwoMinutes) {
    plug(board_desc{.indirect_decode = true});
    for (int i = 0; i < 13; ++i) m().pcie_error(0, i, 100 + i);
    // Takes the counts present at start-up into the initial snapshot and clears the counters, so
    // the rotating snapshots below start again from zero.
    qtx_chan_error_counters_init(chan());
    qtx_pcie_counters &c = chan()->pcie;
    for (u32 i = 0; i < 13; ++i) EXPECT_EQ(c.initial.count[i], 100 + i);
    EXPECT_EQ(m().peek(0, window::controller, 0x1410), 0u);  // cleared and re-armed
    EXPECT_EQ(c.current, 0u);

    auto rotate_after = [&](u64 usec) {
        hostctl::clock_advance_usec(usec);
        qtx_chan_watchdog_rotate(chan(), nexora_getmicrotime());
    };
    hostctl::clock_advance_usec(121000000);
    std::vector<u32> slots;
    for (u32 round = 1; round <= 4; ++round) {
        m().pcie_error(0, 3, round);
        u64 before = nexora_getmicrotime();
        rotate_after(0);
        slots.push_back(c.current);
        qtx_pcie_snapshot &s = c.rotating[c.current];
        EXPECT_GE(s.time_usec, before);
        // The snapshots do not reset the counters. Round n adds n errors, so the totals read 1, 3,
        // 6 and 10, without the 103 that went into the initial snapshot.
        EXPECT_EQ(s.count[3], round * (round + 1) / 2) << round;
        rotate_after(119000000);
        EXPECT_EQ(c.current, slots.back()) << "119 s is not yet due";
        // 119 s and these 2 s make 121 s since the last rotation, just past the two minutes, so
        // the next round rotates again.
        hostctl::clock_advance_usec(2000000);
    }
    // There are three rotating slots. The index moves on before a snapshot is stored, so the first
    // one lands in slot 1, and the fourth overwrites it.
    EXPECT_EQ(slots, (std::vector<u32>{1, 2, 0, 1}));
    expect_no_model_errors();

    const char *const *names = qtx_pcie_error_names(chan());
    EXPECT_STREQ(names[0], "Malformed TLP");
    EXPECT_STREQ(names[6], "Reserved");
    EXPECT_STREQ(names[12], "Rx sym unlock");
    // The flag alone selects the table of names, and the same index means different errors in the
    // two: 6 is reserved in one and a protocol error in the other.
    chan()->second_gen = 1;
    names = qtx_pcie_error_names(chan());
    EXPECT_STREQ(names[0], "Bad TLP");
    EXPECT_STREQ(names[4], "Reserved");
    EXPECT_STREQ(names[6], "Protocol error");
}

TEST_F(HwTest, ParameterMemoryReadsWordsAndAnOddTrailingByte) {
    for (bool indirect : {false, true}) {
        SCOPED_TRACE(indirect);
        plug(board_desc{.indirect_decode = indirect});
        std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        m().param_write(0, 0x200, bytes);
        // Words are 16 bits with the low byte first: 0x33 at 0x202 and 0x44 at 0x203 give 0x4433.
        EXPECT_EQ(qtx_param_mem_read_word(slot_->regs(), 0x202), 0x4433);
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(qtx_param_mem_read(slot_->regs(), 0x200, 5, out), 0);
        // Five bytes take two words and one byte of a third. The sixth output byte must still be
        // 0xEE, although the memory goes on with 0x66 there.
        EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xEE}));
        expect_no_model_errors();
    }
}

TEST_F(HwTest, PipeStartAndAcknowledgeSequences) {
    plug();
    qtx_dma_pipe_regs pipe{slot_->regs()->queue, slot_->regs()->handle};
    // The large buffer setting changes only the third write of the start sequence, 0x800000
    // against 0; the acknowledgement does not depend on it.
    struct {
        int large;
        std::function<void()> run;
        std::vector<access> want;
    } cases[] = {
        {0, [&] { qtx_dma_pipe_start(&pipe); },
         {{W, window::queue, 0x08, 0x80000000}, {W, window::queue, 0x08, 0}, {W, window::queue, 0x04, 0x800000},
          {W, window::queue, 0x00, 3}}},
        {1, [&] { qtx_dma_pipe_start(&pipe); },
         {{W, window::queue, 0x08, 0x80000000}, {W, window::queue, 0x08, 0}, {W, window::queue, 0x04, 0},
          {W, window::queue, 0x00, 3}}},
        {0, [&] { qtx_dma_pipe_ack(&pipe); }, {{W, window::queue, 0x64, 1}, {W, window::queue, 0x00, 2}}},
    };
    for (auto &c : cases) {
        use_large_pcie_rx_buffer = c.large;
        m().trace_clear();
        c.run();
        EXPECT_EQ(accesses(), c.want);
    }
    // This is a global of the driver, so it is put back for the tests that follow.
    use_large_pcie_rx_buffer = 0;
    EXPECT_EQ(qtx_chan_dump_hook(0), 0);
}

}  // namespace
