// The data path between the DMA pipes and the NAND array.
//
// Writes: the packetizer executes its command words in order, taking host data from the write
// pipe's descriptors (or making padding of the fill pattern latched with the word, or packets
// with headers it builds from the packet address latched with the word), and pours its output
// into the page buffers of the programs set up, in set-up order; output ahead of its set-up
// waits for it. A program is done once its marker has come and its page buffer holds the page:
// the data is cut into ECC chunks, each scrambled with its seed and followed by its check bytes,
// and the raw bytes are striped over the data pads of each plane row with the parity pad holding
// the XOR of every stripe.
//
// Reads: a bank read takes one read span per plane it transfers, gathers that span's raw bytes
// from the page registers (rebuilding a substitute pad from the parity pad), checks and
// descrambles each chunk, and appends the chunks' data bytes to the one stream the depacketizer
// executes its words over, in the order the bank reads were issued. What the depacketizer passes
// on goes to the read pipe's descriptors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.h"

namespace qtxboard {

namespace {

constexpr uint32_t kCountMask = 0xFFFFFF;       // 24-bit counters
constexpr uint32_t kPacketizerMask = 0x7FFFFF;  // the packetizer counter has 23 bits
constexpr uint32_t kWordBytes = 8;              // a transfer word
constexpr uint32_t kSeedCount = 0x7FFF;

// Words of a bit-flip report after its sequence, by the chunks it counts.
uint32_t bitflip_words(uint32_t chunks) {
    static const uint32_t table[14] = {0, 8, 8, 9, 9, 10, 12, 14, 14, 14, 14, 14, 14, 14};
    return chunks > 13 ? chunks : table[chunks];
}

// The address of a word's block: the engines advance address bits 0-31 only, so a run that would
// carry into bit 32 is the driver's to cut.
uint64_t packet_addr(uint64_t base, uint32_t block) {
    return (base & ~0xFFFFFFFFull) | static_cast<uint32_t>(base + block);
}
// A header's low word: the type, address bits 48-55 and 32-47, as the high address register has them.
uint32_t header_low(uint64_t addr, uint32_t high) {
    return (high & 0xFF) | static_cast<uint32_t>((addr >> 48 & 0xFF) << 8) | static_cast<uint32_t>((addr >> 32 & 0xFFFF) << 16);
}
uint64_t header_addr(uint32_t low, uint32_t high32) {
    return high32 | (uint64_t{low >> 16} << 32) | (uint64_t{low >> 8 & 0xFF} << 48);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void nand_engine::install_data_path() {
    register_file &r = b_.regs_;
    auto at = [this](uint32_t reg) { return reg_addr{p_, window::controller, reg}; };
    auto reg = [this](uint32_t off) { return b_.regs_.peek({p_, window::controller, off}); };
    r.on_write(at(kCtlProgramCommand), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        program_setup(v);
    });
    r.on_write(at(kCtlProgramParity), [this, reg](uint32_t v, uint32_t &stored) {
        stored = v;
        program_spans_.push_back({reg(kCtlProgramSpan), reg(kCtlProgramSpanMask), v});
    });
    r.on_write(at(kCtlReadSlot), [this, reg](uint32_t v, uint32_t &stored) {
        stored = v;
        read_spans_.push_back({reg(kCtlReadSpan), reg(kCtlReadSpanMask), v});
    });
    r.on_write(at(kCtlSeedProgram), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        program_seeds_.push_back(seed_of(v, true));
    });
    r.on_write(at(kCtlSeedRead), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        // Seed words a read did not use would key the next read's chunks with the wrong seeds.
        if (read_seeds_used_ && !read_seeds_.empty()) {
            uint64_t left = 0;
            for (const seed_run &s : read_seeds_) left += s.bytes - s.used;
            b_.error(me() + std::to_string(left) + " data bytes of read seed words were left over by the last read");
            read_seeds_.clear();
        }
        read_seeds_used_ = false;
        read_seeds_.push_back(seed_of(v, false));
    });
    r.on_write(at(kCtlEccPosition), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        correction_position(v);
    });
    r.on_write(at(kCtlPacketizer), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        xfer x;
        if (!xfer_word(v, true, &x)) return;
        packetizer_.push_back(x);
        pump();
    });
    r.on_write(at(kCtlDepacketizer), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        xfer x;
        if (!xfer_word(v, false, &x)) return;
        depacketizer_.push_back(x);
        pump();
    });
}

void nand_engine::pump() {
    if (!b_.powered()) return;
    if (pumping_) {
        pump_again_ = true;
        return;
    }
    pumping_ = true;
    do {
        pump_again_ = false;
        bool moved;
        do {
            moved = run_packetizer();
            moved = run_depacketizer() || moved;
        } while (moved);
    } while (pump_again_);
    pumping_ = false;
}

datapath_state nand_engine::datapath() const {
    datapath_state s;
    s.programs_waiting = static_cast<uint32_t>(jobs_.size());
    s.page_buffer_bytes = unassigned_.size();
    s.packetizer_words = static_cast<uint32_t>(packetizer_.size());
    s.depacketizer_words = static_cast<uint32_t>(depacketizer_.size());
    s.nand_bytes = nand_stream_.size();
    s.packetizer_completed = packetizer_done_;
    s.depacketizer_number = depacketizer_number_;
    s.ecc_chunk = ecc_chunk_;
    s.report_sequence = report_seq_;
    return s;
}

std::deque<nand_engine::program_job> nand_engine::flush_jobs() const {
    // The flush pattern, as the packetizer's padding takes its own: 0x328 then 0x32C.
    uint8_t pattern[8];
    for (int i = 0; i < 2; ++i) {
        uint32_t w = b_.regs_.peek({p_, window::controller, i ? kCtlPowercutFill1 : kCtlPowercutFill0});
        for (int k = 0; k < 4; ++k) pattern[4 * i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    std::deque<program_job> jobs = jobs_;
    // The packetizer's block under way (a packet whose payload has not all come, say) does not
    // reach the flash: its bytes, the newest the buffers took, come off their end.
    size_t partial = packetizer_.empty() ? 0 : packetizer_.front().at;
    partial -= std::min(partial, unassigned_.size());
    for (auto j = jobs.rbegin(); j != jobs.rend() && partial; ++j) {
        size_t n = std::min(partial, j->data.size());
        j->data.resize(j->data.size() - n);
        partial -= n;
    }
    // The open page buffers: pages set up for the data path with some of their data come.
    std::deque<program_job> out;
    for (program_job &j : jobs) {
        if (j.skip || j.spans.empty() || j.data.empty()) continue;
        for (size_t o = j.data.size(); o < j.need; ++o) j.data.push_back(pattern[o % 8]);
        out.push_back(std::move(j));
    }
    return out;
}

void nand_engine::flush_key(std::vector<uint64_t> &key) const {
    key.push_back(flush_armed());
    if (!flush_armed()) return;
    // What flush_jobs keeps of each buffer, without copying them.
    size_t partial = packetizer_.empty() ? 0 : packetizer_.front().at;
    partial -= std::min(partial, unassigned_.size());
    std::vector<size_t> kept;
    for (auto j = jobs_.rbegin(); j != jobs_.rend(); ++j) {
        size_t n = std::min(partial, j->data.size());
        partial -= n;
        kept.push_back(j->data.size() - n);
    }
    size_t i = kept.size();
    for (const program_job &j : jobs_) {
        --i;
        if (j.skip || j.spans.empty() || !kept[i]) continue;
        key.push_back(j.id);
        key.push_back(kept[i]);
    }
    key.push_back(~0ull);
}

void nand_engine::flush_preview(std::vector<nand_change> &out, uint32_t &pages) {
    if (!flush_armed()) return;
    capture_ = &out;
    for (program_job &j : flush_jobs()) {
        std::vector<uint8_t> status(plane_stride(g_.pads()) * 2, kStatusReady);
        program_page(j, status);
        pages++;
    }
    capture_ = nullptr;
}

uint32_t nand_engine::power_lost(bool flush) {
    epoch_++;
    uint32_t flushed = 0;
    if (flush)
        for (program_job &j : flush_jobs()) {
            std::vector<uint8_t> status(plane_stride(g_.pads()) * 2, kStatusReady);
            program_page(j, status);
            flushed++;
        }
    jobs_.clear();
    for (bank_state &s : banks_) s.waiting.clear();
    unassigned_.clear();
    packetizer_.clear();
    depacketizer_.clear();
    nand_stream_.clear();
    held_.clear();
    array_->freeze();
    return flushed;
}

void nand_engine::reset_counts() {
    for (bank_state &s : banks_) {
        s.count = 0;
        s.waiting.clear();
    }
    for (const program_job &j : jobs_)
        if (j.marked && !job_ready(j)) {
            char what[160];
            snprintf(what, sizeof what, "controller reset with the program of bank %d still waiting for its data (%zu of %zu bytes)",
                     j.bank, j.data.size(), j.need);
            b_.error(me() + what);
        }
    jobs_.clear();
    unassigned_.clear();
    packetizer_.clear();
    depacketizer_.clear();
    nand_stream_.clear();
    chunk_got_.clear();
    chunk_stored_.clear();
    program_spans_.clear();
    read_spans_.clear();
    program_seeds_.clear();
    read_seeds_.clear();
    read_seeds_used_ = false;
    report_pairs_.clear();
    held_.clear();
    packetizer_done_ = depacketizer_number_ = report_seq_ = 0;
    ecc_chunk_ = 1;
    epoch_++;
}

// ---- seeds ----

nand_engine::seed_run nand_engine::seed_of(uint32_t word, bool program) const {
    // The unit a seed word counts and the bytes per seed step: 8 bytes on a controller without
    // scrambler modes; else chunks, with seeds stepping every 8 bytes for a word with the unit
    // flag while the default mode is on (its configuration bit), every chunk otherwise.
    uint32_t level = b_.regs_.peek({p_, window::controller, kCtlFeatures}) >> 30;
    uint32_t config = b_.regs_.peek({p_, window::controller, program ? kCtlScrambleProgram : kCtlScrambleRead});
    uint32_t unit = chunk_.data, step = chunk_.data;
    if (!level) unit = step = kWordBytes;
    else if ((word & kSeedUnitFlag) && (config & kScrambleDefaultMode)) step = kWordBytes;
    if (!(word & kSeedCount)) {
        char what[96];
        snprintf(what, sizeof what, "%s seed word 0x%08x covers no units", program ? "program" : "read", word);
        b_.error(me() + what);
    }
    return seed_run{word, step ? step : 1, uint64_t{word & kSeedCount} * unit};
}

std::optional<uint16_t> nand_engine::seed_at(const std::vector<seed_run> &runs, uint64_t offset) {
    for (const seed_run &r : runs) {
        if (offset < r.bytes) {
            if (!(r.word & kSeedEnable)) return std::nullopt;
            return static_cast<uint16_t>((((r.word >> 16) & kSeedCount) + offset / r.step) & kSeedCount);
        }
        offset -= r.bytes;
    }
    return std::nullopt;
}

std::optional<uint16_t> nand_engine::next_read_seed() {
    if (read_seeds_.empty()) return std::nullopt;
    read_seeds_used_ = true;
    std::optional<uint16_t> key;
    const seed_run &r = read_seeds_.front();
    if (r.word & kSeedEnable) key = static_cast<uint16_t>((((r.word >> 16) & kSeedCount) + r.used / r.step) & kSeedCount);
    uint64_t left = chunk_.data;
    while (left && !read_seeds_.empty()) {
        seed_run &f = read_seeds_.front();
        uint64_t n = std::min(left, f.bytes - f.used);
        f.used += n;
        left -= n;
        if (f.used == f.bytes) read_seeds_.pop_front();
    }
    if (left) b_.error(me() + "the read seed words end inside an ECC chunk");
    return key;
}

// ---- programs ----

void nand_engine::program_setup(uint32_t word) {
    auto reg = [this](uint32_t at) { return b_.regs_.peek({p_, window::controller, at}); };
    char what[160];
    std::vector<span_regs> spans(program_spans_.begin(), program_spans_.end());
    program_spans_.clear();
    std::vector<seed_run> seeds = std::move(program_seeds_);
    program_seeds_.clear();
    int bank = static_cast<int>(word >> 28);
    uint32_t op = word & 0xF;
    if (bank >= g_.banks) {
        snprintf(what, sizeof what, "program 0x%08x for bank %d of a board with %d banks", word, bank, g_.banks);
        b_.error(me() + what);
        return;
    }
    if (op != kProgramOpPage && op != kProgramOpCached && op != kProgramOpTwoPlanes) {
        snprintf(what, sizeof what, "program word 0x%08x: operation %u is none the engine knows", word, op);
        b_.error(me() + what);
        return;
    }
    program_job j;
    j.id = ++job_ids_;
    j.bank = bank;
    j.word = word;
    j.chunk = active_chunk();
    uint8_t c[6];
    for (int i = 0; i < 6; ++i) c[i] = reg(kCtlProgramRow0 + 4u * i) & 0xFF;
    if (op == kProgramOpTwoPlanes) {
        j.planes = 2;
        j.masks[0] = reg(kCtlProgramMaskPlane0);
        j.masks[1] = reg(kCtlProgramMask);
        if (g_.planes != 2) {
            b_.error(me() + "two-plane program on a single-plane array");
            j.skip = true;
        } else {
            j.rows[0] = decode_row(bank, c);
            j.rows[1] = decode_row(bank, c + 3);
            if (j.rows[0].ok && j.rows[1].ok &&
                (j.rows[0].plane != 0 || j.rows[1].plane != 1 || j.rows[0].page != j.rows[1].page)) {
                b_.error(me() + "two-plane program of rows that are not one page of both planes");
                j.skip = true;
            }
        }
    } else {
        j.rows[0] = decode_row(bank, c);
        j.masks[0] = reg(kCtlProgramMask);
    }
    if (!spans.empty() && spans.size() != static_cast<size_t>(j.planes)) {
        snprintf(what, sizeof what, "program 0x%08x of %d planes set up with %zu program spans", word, j.planes,
                 spans.size());
        b_.error(me() + what);
        spans.clear();
    }
    j.spans = std::move(spans);
    if (!j.spans.empty() && !j.skip) {
        uint64_t raw = 0;
        for (const span_regs &sp : j.spans) raw += uint64_t{sp.span & 0xFFFF} * kWordBytes;
        // Without check bytes the page is its data; with them, whole chunks.
        const chunk_geometry &cg = j.chunk;
        if (!raw || !cg.data || (cg.check && raw % cg.raw())) {
            snprintf(what, sizeof what, "program spans of %llu raw bytes are not whole ECC chunks of %u bytes",
                     static_cast<unsigned long long>(raw), cg.raw());
            b_.error(me() + what);
        }
        j.need = !cg.data ? 0 : cg.check ? raw / cg.raw() * cg.data : raw;
        if (!j.need) j.skip = true;
        uint64_t covered = 0;
        for (const seed_run &s : seeds) covered += s.bytes;
        if (!seeds.empty() && covered != j.need) {
            snprintf(what, sizeof what, "program seed words cover %llu of the %zu data bytes of the page",
                     static_cast<unsigned long long>(covered), j.need);
            b_.error(me() + what);
        }
        j.seeds = std::move(seeds);
        // Output that came ahead of its set-up is this page's first bytes.
        size_t n = std::min(j.need, unassigned_.size());
        j.data.resize(n);
        unassigned_.pop(j.data.data(), n);
    }
    jobs_.push_back(std::move(j));
}

bool nand_engine::job_ready(const program_job &j) const {
    return j.skip || j.spans.empty() || j.data.size() >= j.need;
}

void nand_engine::feed(const uint8_t *data, size_t bytes) {
    while (bytes) {
        program_job *j = nullptr;
        for (program_job &k : jobs_)
            if (!job_ready(k)) {
                j = &k;
                break;
            }
        if (!j) {
            unassigned_.push(data, bytes);
            return;
        }
        size_t n = std::min(bytes, j->need - j->data.size());
        j->data.insert(j->data.end(), data, data + n);
        data += n;
        bytes -= n;
        if (j->marked && job_ready(*j)) {
            uint64_t epoch = epoch_;
            commit(j->id);
            if (epoch != epoch_) return;
        }
    }
}

void nand_engine::commit(uint64_t id) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const program_job &k) { return k.id == id; });
    if (it == jobs_.end()) return;
    program_job j = std::move(*it);
    jobs_.erase(it);
    std::vector<uint8_t> status(plane_stride(g_.pads()) * 2, kStatusReady);
    if (!j.skip) {
        if (!op_begins()) return;
        if (j.spans.empty()) {
            for (int i = 0; i < j.planes; ++i)
                if (j.rows[i].ok) program(j.bank, j.rows[i], j.masks[i], i, status);
        } else {
            program_page(j, status);
        }
        op_ends(power_state::program, j.bank, j.rows[0].block, j.rows[0].page);
        b_.program_ran(p_);
    }
    if (!j.waits) {
        complete(j.bank, (j.word & kBankReport) != 0, status);
        return;
    }
    for (bank_done &d : banks_[j.bank].waiting)
        if (d.job == j.id) {
            d.ready = true;
            d.status = std::move(status);
            break;
        }
    drain_bank(j.bank);
}

void nand_engine::program_page(program_job &j, std::vector<uint8_t> &status) {
    const chunk_geometry &cg = j.chunk;
    const uint32_t raw = cg.raw(), data = cg.data;
    uint64_t total = 0;
    for (const span_regs &sp : j.spans) total += uint64_t{sp.span & 0xFFFF} * kWordBytes;
    std::vector<uint8_t> stream(total, 0xFF);
    // The first chunk of an erase block holds what is read before any seed is known.
    bool block_start = j.rows[0].plane == 0 && j.rows[0].page == 0;
    if (!cg.check) std::copy(j.data.begin(), j.data.begin() + std::min<size_t>(j.need, total), stream.begin());
    for (size_t k = 0; cg.check && (k + 1) * data <= j.need && (k + 1) * raw <= total; ++k) {
        uint8_t *dst = &stream[k * raw];
        memcpy(dst, &j.data[k * data], data);
        std::optional<uint16_t> key = seed_at(j.seeds, uint64_t{k} * data);
        if (key && !(block_start && k == 0)) scramble(*key, dst, data);
        check_bytes(dst, data, dst + data, cg.check);
    }
    uint64_t at = 0;
    for (int i = 0; i < j.planes; ++i) {
        uint32_t bytes = (j.spans[i].span & 0xFFFF) * kWordBytes;
        if (j.rows[i].ok) program_plane(j.bank, j.rows[i], j.masks[i], j.spans[i].last, stream.data() + at, bytes, i, status);
        at += bytes;
    }
}

void nand_engine::program_plane(int bank, const row &r, uint32_t mask, uint32_t parity, const uint8_t *raw,
                                uint32_t bytes, int slot, std::vector<uint8_t> &status) {
    char what[160];
    std::vector<int> data_pads;
    int parity_pad = -1;
    for (int pad = 0; pad < g_.pads(); ++pad) {
        if (!(mask & (1u << pad))) continue;
        if (static_cast<uint32_t>(pad) == parity) parity_pad = pad;
        else data_pads.push_back(pad);
    }
    const uint32_t page_bytes = g_.raw_bytes();
    const size_t n = data_pads.size();
    if (!n || (bytes + n - 1) / n > page_bytes) {
        snprintf(what, sizeof what, "program of bank %d plane %d: %u raw bytes do not fit the %zu data pads of mask 0x%x",
                 bank, r.plane, bytes, n, mask);
        // A preview's program is made again when it runs.
        if (!capture_) b_.error(me() + what);
        return;
    }
    std::vector<std::vector<uint8_t>> pages(static_cast<size_t>(g_.pads()));
    std::vector<uint8_t *> to(n);
    for (size_t j = 0; j < n; ++j) {
        pages[data_pads[j]].assign(page_bytes, 0xFF);
        to[j] = pages[data_pads[j]].data();
    }
    // Byte k to pad k mod n at k div n, a stripe (one byte of each pad) at a time.
    const uint32_t stripes = bytes / static_cast<uint32_t>(n);
    for (uint32_t o = 0; o < stripes; ++o) {
        const uint8_t *from = raw + static_cast<size_t>(o) * n;
        for (size_t j = 0; j < n; ++j) to[j][o] = from[j];
    }
    for (uint32_t k = stripes * static_cast<uint32_t>(n); k < bytes; ++k) to[k - stripes * n][stripes] = raw[k];
    if (parity_pad >= 0) {
        std::vector<uint8_t> &x = pages[parity_pad];
        x.assign(page_bytes, 0);
        // The XOR of the stripe, eight bytes at a time.
        uint8_t *px = x.data();
        const uint32_t words = page_bytes / 8;
        for (size_t j = 0; j < n; ++j) {
            const uint8_t *src = to[j];
            for (uint32_t w = 0; w < words; ++w) {
                uint64_t a, b;
                memcpy(&a, px + 8 * w, 8);
                memcpy(&b, src + 8 * w, 8);
                a ^= b;
                memcpy(px + 8 * w, &a, 8);
            }
            for (uint32_t o = words * 8; o < page_bytes; ++o) px[o] ^= src[o];
        }
    }
    for (int pad = 0; pad < g_.pads(); ++pad) {
        if (!(mask & (1u << pad))) continue;
        if (capture_) {
            if (pad_enabled(pad)) capture_->push_back({false, p_, bank, r.plane, pad, r.block, r.page, pad == parity_pad, pages[pad]});
            continue;
        }
        if (pad_enabled(pad) && b_.recording_)
            b_.nand_changed({false, p_, bank, r.plane, pad, r.block, r.page, pad == parity_pad, pages[pad]});
        std::vector<uint8_t> torn;
        nand_result res = nand_result::ok;
        if (!pad_enabled(pad))
            ;  // a disabled pad group takes nothing and reports done
        else if (!tear_)
            res = array_->program(bank, r.plane, pad, r.block, r.page, pages[pad].data(), pad == parity_pad);
        else if (torn_page(pages[pad].data(), torn))
            res = array_->program(bank, r.plane, pad, r.block, r.page, torn.data(), pad == parity_pad);
        if (res == nand_result::reprogram) {
            snprintf(what, sizeof what, "program of bank %d plane %d pad %d block %d page %d, programmed since its erase",
                     bank, r.plane, pad, r.block, r.page);
            b_.error(me() + what);
        }
        status[slot * plane_stride(g_.pads()) + pad] = status_of(res);
        if (res == nand_result::ok && pad_enabled(pad)) wear_.programmed(bank, r.plane, r.block, media_wall_seconds());
        chip_reg &reg = chip_register(bank, r.plane, pad);
        reg.raw.assign(page_bytes, 0xFF);
        reg.stored = reg.raw;
        reg.parity = reg.filled = false;
    }
}

// ---- the engines ----

bool nand_engine::xfer_word(uint32_t word, bool packetizer, xfer *x) {
    x->word = word;
    x->mode = word & 7;
    x->blocks = (word >> 3) & 0x7FFF;
    x->words = (word >> 18) & 0x3FF;
    const char *fault = nullptr;
    if (!(word & kXferAlways)) fault = "lacks bit 28";
    else if (word & 0x60000000u) fault = "sets bits 29-30";
    else if (x->mode > (packetizer ? kPktPackets : kDepktDiscard)) fault = "has a mode the engine does not have";
    else if (!x->blocks || !x->words) fault = "moves no bytes";
    else if (!packetizer && (word & kXferIrq)) fault = "asks for an interrupt, which only packetizer words do";
    if (fault) {
        char what[128];
        snprintf(what, sizeof what, "%s word 0x%08x %s", packetizer ? "packetizer" : "depacketizer", word, fault);
        b_.error(me() + what);
        return false;
    }
    uint32_t lo = b_.regs_.peek({p_, window::controller, packetizer ? kCtlPacketAddrLo : kCtlExpectAddrLo});
    uint32_t hi = b_.regs_.peek({p_, window::controller, packetizer ? kCtlPacketAddrHi : kCtlExpectAddrHi});
    x->addr = header_addr(hi, lo);
    x->high = hi;
    if (packetizer && x->mode == kPktZeros) {
        put32(x->fill, b_.regs_.peek({p_, window::controller, kCtlFillPattern0}));
        put32(x->fill + 4, b_.regs_.peek({p_, window::controller, kCtlFillPattern1}));
    }
    if (!packetizer) {
        x->number = depacketizer_number_;
        depacketizer_number_ = (depacketizer_number_ + 1) & 0xFFFF;
    }
    return true;
}

bool nand_engine::run_packetizer() {
    bool moved = false;
    const uint64_t epoch = epoch_;
    std::vector<uint8_t> buf;
    while (!packetizer_.empty()) {
        xfer &x = packetizer_.front();
        const uint32_t head = x.mode == kPktPackets ? 8 : 0, total = head + x.words * kWordBytes;
        while (x.block < x.blocks) {
            if (x.at < head) {
                uint64_t a = packet_addr(x.addr, x.block);
                uint8_t h[8];
                put32(h, header_low(a, x.high));
                put32(h + 4, static_cast<uint32_t>(a));
                x.at = head;
                moved = true;
                feed(h, sizeof h);
                if (epoch != epoch_) return moved;
            }
            uint32_t left = total - x.at;
            buf.assign(left, 0);
            size_t got;
            if (x.mode == kPktZeros) {
                // Blocks are whole words, so the pattern starts afresh with each block.
                for (uint32_t i = 0; i < left; ++i) buf[i] = x.fill[(x.at + i) % kWordBytes];
                got = left;
            } else {
                got = b_.pl(p_).write_pipe_take(buf.data(), left);
            }
            x.at += static_cast<uint32_t>(got);
            if (got) {
                moved = true;
                feed(buf.data(), got);
                if (epoch != epoch_) return moved;
            }
            if (got < left) return moved;
            x.block++;
            x.at = 0;
        }
        bool irq = (x.word & kXferIrq) != 0;
        packetizer_.pop_front();
        packetizer_done_ = (packetizer_done_ + 1) & kPacketizerMask;
        moved = true;
        if (irq) {
            b_.pl(p_).post(kCodePacketizerCounter | (packetizer_done_ << 8), nullptr);
            if (epoch != epoch_) return moved;
        }
    }
    return moved;
}

void nand_engine::header_check(xfer &x) {
    uint32_t low = get32(x.header), high = get32(x.header + 4);
    uint64_t want = packet_addr(x.addr, x.block);
    // The check is of the address; the type byte rides along in the record.
    if (header_addr(low, high) == want || x.mismatched) return;
    x.mismatched = true;
    std::vector<uint32_t> record{low, high, header_low(want, x.high), static_cast<uint32_t>(want)};
    b_.pl(p_).post(kCodeDepacketizerMismatch | ((x.block & 0xFF) << 8) | (x.number << 16), &record);
}

bool nand_engine::run_depacketizer() {
    bool moved = false;
    const uint64_t epoch = epoch_;
    pipeline_model &pl = b_.pl(p_);
    std::vector<uint8_t> buf;
    while (!depacketizer_.empty()) {
        xfer &x = depacketizer_.front();
        const uint32_t head = x.mode == kDepktPackets ? 8 : 0, total = head + x.words * kWordBytes;
        while (x.block < x.blocks) {
            if (x.mode == kDepktZeros) {
                buf.assign(total - x.at, 0);
                x.at = total;
                moved = true;
                pl.read_pipe_put(buf.data(), buf.size());
                if (epoch != epoch_) return moved;
            } else {
                if (x.at < head) {
                    x.at += static_cast<uint32_t>(nand_stream_.pop(x.header + x.at, head - x.at));
                    if (x.at < head) return moved;
                    moved = true;
                    header_check(x);
                    if (epoch != epoch_) return moved;
                }
                size_t n = std::min<size_t>(total - x.at, nand_stream_.size());
                if (!n) return moved;
                buf.resize(n);
                nand_stream_.pop(buf.data(), n);
                x.at += static_cast<uint32_t>(n);
                moved = true;
                if (x.mode != kDepktDiscard) {
                    pl.read_pipe_put(buf.data(), n);
                    if (epoch != epoch_) return moved;
                }
                if (x.at < total) return moved;
            }
            x.block++;
            x.at = 0;
        }
        depacketizer_.pop_front();
        moved = true;
    }
    return moved;
}

// ---- reads ----

void nand_engine::transfer(int bank, uint32_t word, const std::vector<plane_read> &planes, bool ok) {
    if (read_spans_.empty()) return;  // a read for the page registers alone
    char what[128];
    if (planes.empty()) {
        snprintf(what, sizeof what, "bank read 0x%08x transfers no plane while read spans wait", word);
        b_.error(me() + what);
        return;
    }
    int substitute = static_cast<int>((word >> 5) & 31);
    if (substitute == 31) substitute = -1;
    const uint64_t epoch = epoch_;
    bool report = false;
    for (const plane_read &pr : planes) {
        if (read_spans_.empty()) {
            snprintf(what, sizeof what, "bank read 0x%08x of %zu planes with fewer read spans", word, planes.size());
            b_.error(me() + what);
            break;
        }
        span_regs sp = read_spans_.front();
        read_spans_.pop_front();
        if (!ok) continue;
        read_span(bank, pr, sp, substitute);
        if (epoch != epoch_) return;
        report = report || (sp.last & kSlotReport);
    }
    if (report) post_report();
    pump();
}

void nand_engine::read_span(int bank, const plane_read &pr, const span_regs &sp, int substitute) {
    char what[192];
    const row &r = pr.r;
    const uint32_t bytes = (sp.span & 0xFFFF) * kWordBytes;
    const uint32_t n = static_cast<uint32_t>(__builtin_popcount(sp.mask));
    if (!n || !bytes) {
        snprintf(what, sizeof what, "read span 0x%08x with pad mask 0x%08x names no bytes", sp.span, sp.mask);
        b_.error(me() + what);
        return;
    }
    // The span registers name the first raw byte by its pad row (the column) and its slot among
    // the mask's pads.
    const uint32_t slot = sp.last & 0x7F;
    const uint64_t start = (uint64_t{pr.column} + slot / n) * n + slot % n, end = start + bytes;
    std::vector<const chip_reg *> data_pads;
    std::vector<int> pad_of;
    const chip_reg *parity = nullptr;
    for (int pad = 0; pad < g_.pads(); ++pad) {
        if (!(pr.mask & (1u << pad))) continue;
        const chip_reg &c = chip_register(bank, r.plane, pad);
        if (c.parity && !parity) {
            parity = &c;
        } else {
            data_pads.push_back(&c);
            pad_of.push_back(pad);
        }
    }
    const size_t nd = data_pads.size();
    if (!nd || (end - 1) / nd >= g_.raw_bytes()) {
        snprintf(what, sizeof what, "read of bank %d plane %d: raw bytes %llu to %llu are not on the %zu data pads of mask 0x%x",
                 bank, r.plane, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), nd, pr.mask);
        b_.error(me() + what);
        return;
    }
    size_t sub = nd;
    for (size_t i = 0; i < nd; ++i)
        if (pad_of[i] == substitute) sub = i;
    if (sub < nd && !parity) {
        snprintf(what, sizeof what, "substitute pad %d of bank %d: the row has no parity pad to rebuild it from", substitute, bank);
        b_.error(me() + what);
        sub = nd;
    }
    std::vector<uint8_t> got(bytes), stored(bytes);
    std::vector<const uint8_t *> raw_of(nd), stored_of(nd);
    for (size_t d = 0; d < nd; ++d) {
        raw_of[d] = data_pads[d]->raw.data();
        stored_of[d] = data_pads[d]->stored.data();
    }
    // Byte k of the row is on pad k mod nd at k div nd: walked a pad at a time, a stripe a step.
    size_t i = static_cast<size_t>(start % nd), off = static_cast<size_t>(start / nd);
    for (uint32_t k = 0; k < bytes; ++k) {
        uint8_t g, s;
        if (i == sub) {
            g = parity->raw[off];
            s = parity->stored[off];
            for (size_t d = 0; d < nd; ++d)
                if (d != sub) {
                    g ^= raw_of[d][off];
                    s ^= stored_of[d][off];
                }
        } else {
            g = raw_of[i][off];
            s = stored_of[i][off];
        }
        got[k] = g;
        stored[k] = s;
        if (++i == nd) {
            i = 0;
            ++off;
        }
    }
    chunk_origin at;
    at.bank = bank;
    at.plane = r.plane;
    at.block = r.block;
    at.page = r.page;
    at.offset = static_cast<uint32_t>(start);
    take_raw(at, got.data(), stored.data(), bytes, (sp.last & kSlotCounted) != 0);
}

chunk_geometry nand_engine::active_chunk() const {
    if ((b_.regs_.peek({p_, window::controller, kCtlEccEngineMode}) & 3u) == 3u) return {chunk_.data, 0};
    return chunk_;
}

void nand_engine::take_raw(const chunk_origin &at, const uint8_t *got, const uint8_t *stored, size_t bytes, bool counted) {
    const size_t raw = chunk_.raw();
    if (!chunk_.data) {
        b_.error(me() + "a data path read with an ECC engine of no data bits");
        return;
    }
    // An engine without check bytes, or one bypassed, has nothing to check or correct: the bytes
    // go as they came, wherever the span starts and ends.
    if (!active_chunk().check) {
        nand_stream_.push(got, bytes);
        return;
    }
    const uint64_t epoch = epoch_;
    size_t i = 0;
    while (i < bytes) {
        // A chunk the last span left unfinished goes on in this one (a chunk across the planes).
        if (chunk_got_.empty()) {
            chunk_at_ = at;
            chunk_at_.offset = static_cast<uint32_t>(at.offset + i);
            chunk_at_.first = at.plane == 0 && at.page == 0 && chunk_at_.offset == 0;
        }
        size_t n = std::min(bytes - i, raw - chunk_got_.size());
        chunk_got_.insert(chunk_got_.end(), got + i, got + i + n);
        chunk_stored_.insert(chunk_stored_.end(), stored + i, stored + i + n);
        i += n;
        if (chunk_got_.size() < raw) continue;
        chunk_done(counted);
        if (epoch != epoch_) return;
        chunk_got_.clear();
        chunk_stored_.clear();
    }
}

void nand_engine::chunk_done(bool counted) {
    const uint32_t data = chunk_.data, raw = chunk_.raw();
    const board_desc::ecc_engine &e = b_.desc().ecc;
    const uint32_t number = ecc_chunk_;
    ecc_chunk_ = (ecc_chunk_ + 1) & kCountMask;
    std::vector<uint8_t> &got = chunk_got_;
    const std::vector<uint8_t> &stored = chunk_stored_;
    for (uint32_t q : array_->chunk_fault(chunk_at_.bank, chunk_at_.plane, chunk_at_.block, chunk_at_.page, chunk_at_.offset))
        if (q < raw * 8) got[q / 8] ^= static_cast<uint8_t>(1u << (q % 8));
    media_errors(got, stored);
    // The bits in error, as the engine's code sees them.
    std::vector<uint32_t> bits;
    for (uint32_t w = 0; w < raw; w += 8) {
        // Eight bytes a look: a chunk read back whole differs nowhere.
        const uint32_t upto = std::min(raw, w + 8);
        if (upto == w + 8 && memcmp(got.data() + w, stored.data() + w, 8) == 0) continue;
        for (uint32_t i = w; i < upto; ++i)
            if (uint8_t d = got[i] ^ stored[i])
                for (uint32_t b = 0; b < 8; ++b)
                    if ((d >> b & 1u) && (!bch_ || bch_->in_code(i * 8 + b))) bits.push_back(i * 8 + b);
    }
    bool erased = std::all_of(stored.begin(), stored.end(), [](uint8_t v) { return v == 0xFF; });
    // Damage the engine was not told of (a torn page, a page written raw) shows in the check bytes.
    bool intact = erased || !chunk_.check;
    if (!intact) {
        std::vector<uint8_t> want(chunk_.check);
        check_bytes(stored.data(), data, want.data(), want.size());
        intact = std::equal(want.begin(), want.end(), stored.begin() + data);
    }
    std::optional<uint16_t> key = next_read_seed();
    if (chunk_at_.first || erased) key.reset();
    const bool hw = (b_.regs_.peek({p_, window::controller, kCtlEccHwCorrection}) & 1) != 0;
    const uint32_t found = static_cast<uint32_t>(bits.size());
    uint32_t corrected = 0;
    const uint8_t *src = got.data();
    if (intact && bits.empty()) {
        src = stored.data();
    } else if (intact && hw && found <= e.hw_correction) {
        src = stored.data();
        corrected = found;
    } else if (e.t) {
        // Software's turn: the chunk's syndromes; for more errors than the code corrects, or
        // damage the engine cannot place, syndromes no decoder solves.
        if (!bch_) {
            char what[128];
            snprintf(what, sizeof what, "the ECC engine's polynomial 0x%x names no field: chunk %u has no syndromes",
                     e.polynomial, number);
            b_.error(me() + what);
        } else {
            std::vector<uint32_t> s = intact ? bch_->syndromes(bits) : bch_->uncorrectable();
            if (intact && found > e.t && bch_->solvable(s)) s = bch_->uncorrectable();
            std::vector<uint8_t> packed = bch_->pack(s);
            std::vector<uint32_t> record{number};
            for (size_t i = 0; i + 4 <= packed.size(); i += 4) record.push_back(get32(&packed[i]));
            // In correction mode 1 the chunk waits for the positions the host corrects; it is
            // held before the record goes out, as the host may answer at once.
            if (e.correction_mode == 1) {
                held_.push_back({got, data, key, true});
                src = nullptr;
            }
            b_.pl(p_).post(kCodeCheckBytes | (number << 8), &record);
        }
    }
    if (src) deliver(src, data, key);
    if (counted)
        report_pairs_.push_back(std::min(corrected, 0xFFFFu) | (std::min(found - corrected, 0xFFFFu) << 16));
}

void nand_engine::deliver(const uint8_t *raw, uint32_t data, const std::optional<uint16_t> &key) {
    if (!held_.empty()) {
        held_.push_back({std::vector<uint8_t>(raw, raw + data), data, key, false});
        return;
    }
    std::vector<uint8_t> out(raw, raw + data);
    if (key) scramble(*key, out.data(), out.size());
    nand_stream_.push(out.data(), out.size());
}

void nand_engine::correction_position(uint32_t v) {
    char what[160];
    if (held_.empty() || !held_.front().waiting) {
        snprintf(what, sizeof what, "ECC position 0x%08x reported while no chunk waits for its corrections", v);
        b_.error(me() + what);
        return;
    }
    held_chunk &h = held_.front();
    if (v != 0xFFFFFFFFu) {
        if (v / 8 >= h.raw.size()) {
            snprintf(what, sizeof what, "ECC position %u reported outside the chunk of %zu bytes", v, h.raw.size());
            b_.error(me() + what);
            return;
        }
        h.raw[v / 8] ^= static_cast<uint8_t>(1u << (v % 8));
        return;
    }
    // The last position: the chunk and those behind it up to the next that waits go on.
    h.waiting = false;
    std::deque<held_chunk> ready;
    while (!held_.empty() && !held_.front().waiting) {
        ready.push_back(std::move(held_.front()));
        held_.pop_front();
    }
    for (held_chunk &c : ready) {
        c.raw.resize(c.data);
        if (c.key) scramble(*c.key, c.raw.data(), c.raw.size());
        nand_stream_.push(c.raw.data(), c.raw.size());
    }
    pump();
}

void nand_engine::post_report() {
    const uint32_t chunks = b_.desc().bitflip_chunks;
    std::vector<uint32_t> record{report_seq_};
    for (uint32_t i = 0; i < bitflip_words(chunks); ++i)
        record.push_back(i < chunks && i < report_pairs_.size() ? report_pairs_[i] : 0);
    report_pairs_.clear();
    const uint32_t seq = report_seq_;
    report_seq_ = (report_seq_ + 1) & kCountMask;
    b_.pl(p_).post(kCodeBitflipReport | (seq << 8), &record);
}

}  // namespace qtxboard
