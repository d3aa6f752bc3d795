// The NAND controller block as far as the controller's set-up uses it: identity and feature
// words, the completion FIFO status, the interrupt status, the PCIe link error counters and the
// parameter memory; and the pipeline object that ties the four blocks together.
#include <cstdio>
#include <string>

#include "board/board.h"
#include "host/time.h"

namespace qtxboard {

pipeline_model::pipeline_model(board &b, int index) : b_(b), p_(index), param_(kParamBytes, 0xFF) {}

void pipeline_model::install() {
    install_write_dma();
    install_pipe(pipe_id::read_data, window::read_dma, kRdmaDataPipe);
    install_descriptors(pipe_id::write_data, window::write_dma);
    install_descriptors(pipe_id::read_data, window::read_dma);
    install_queue();
    install_controller();
}

void pipeline_model::install_controller() {
    register_file &r = b_.regs_;
    auto at = [this](uint32_t reg) { return reg_addr{p_, window::controller, reg}; };
    const board_desc &d = b_.desc();
    r.poke(at(kCtlFirmwareIdentity), static_cast<uint32_t>(b_.generation()) & 0x7F);
    // The feature word describes the pads of the array, data and parity alike.
    uint32_t described = static_cast<uint32_t>(d.described_pads < 0 ? d.nand.pads() : d.described_pads);
    r.poke(at(kCtlFeatures), (d.features & ~kFeaturePadsMask) | ((described << kFeaturePadsShift) & kFeaturePadsMask));
    r.poke(at(kFirmwareVersion), d.firmware_version);
    r.poke(at(kCtlFirmware3Features), d.firmware3_features);
    r.poke(at(kCtlReadAllowance), d.read_allowance);
    install_identity();

    // The ECC engine's parameters: fixed in the controller, so a host write changes nothing.
    const board_desc::ecc_engine &e = d.ecc;
    r.poke(at(kCtlEccMode), e.correction_mode);
    r.poke(at(kCtlEccBits), (uint32_t{e.codeword_bits} << 16) | e.data_bits);
    r.poke(at(kCtlEccStrength), (uint32_t{e.hw_correction} << 16) | e.t);
    r.poke(at(kCtlEccPolynomial), e.polynomial);
    for (uint32_t reg : {kCtlEccMode, kCtlEccBits, kCtlEccStrength, kCtlEccPolynomial})
        r.on_write(at(reg), [this, reg](uint32_t v, uint32_t &) {
            char what[96];
            snprintf(what, sizeof what, "write of 0x%08x to the ECC engine's read-only register 0x%04x", v, reg);
            b_.error("pipeline " + std::to_string(p_) + " controller: " + what);
        });

    // What the controller reports of its NAND array.
    uint32_t banks = static_cast<uint32_t>(d.max_banks ? d.max_banks : d.nand.banks);
    uint32_t boundary = static_cast<uint32_t>(d.chip_select_boundary ? d.chip_select_boundary : d.nand.banks);
    r.poke(at(kCtlDataPads), static_cast<uint32_t>(d.nand.data_pads));
    r.poke(at(kCtlBanks), (banks << 16) | boundary);
    r.poke(at(kCtlPadGroups), d.pad_groups);
    r.poke(at(kCtlNandClock), d.nand_clock_hz);
    r.poke(at(kCtlControllerClock), d.controller_clock_hz);

    r.on_write(at(kIndirectIndex), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        index_written_usec_ = host_usec();
    });
    r.on_read(at(kCtlFifoStatus), [this](uint32_t &) { return fifo_status(); });
    // Bits 0-1 name the board's pipelines whose completions wait, over what the register holds
    // (a test may raise status bits of its own there).
    r.on_read(at(kCtlIntrStatus), [this](uint32_t &stored) {
        uint32_t work = 0;
        for (int p = 0; p < b_.desc().pipelines; ++p)
            if (b_.pl(p).has_work()) work |= 1u << p;
        return stored | work;
    });

    r.on_write(at(kCtlErrorControl), [this, at](uint32_t v, uint32_t &stored) {
        stored = v & ~kErrorClear;
        if (v & kErrorClear)
            for (int i = 0; i < kPcieErrorCounters; ++i) b_.regs_.poke(at(kCtlErrorCounter0 + 4 * i), 0);
    });

    r.on_write(at(kCtlParamAddr), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        param_strobes_ = 0;
    });
    r.on_write(at(kCtlParamControl), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        if (v == kParamStrobe) param_strobes_++;
        else if (v == kParamIdle) param_strobes_ = 0;
    });
    r.on_read(at(kCtlParamData), [this](uint32_t &) { return param_read(); });
}

void pipeline_model::install_identity() {
    register_file &r = b_.regs_;
    auto at = [this](uint32_t reg) { return reg_addr{p_, window::controller, reg}; };
    const board_desc &d = b_.desc();
    r.poke(at(kCtlRevision), d.revision_register);
    r.poke(at(kCtlRevisionWord), d.firmware_revision);
    r.poke(at(kCtlPipelineCount), d.pipeline_count < 0 ? static_cast<uint32_t>(d.pipelines)
                                                       : static_cast<uint32_t>(d.pipeline_count));
    r.poke(at(kCtlCoreVoltage), d.core_voltage_raw);
    r.poke(at(kCtlAuxVoltage), d.aux_voltage_raw);
    r.poke(at(kCtlResetStatus), d.reset_incomplete ? 1u : 0u);
    // The tools let go of the board after a number of looks.
    tools_busy_reads_ = d.tools_busy_reads;
    r.on_read(at(kCtlToolsHold), [this](uint32_t &) -> uint32_t {
        if (tools_busy_reads_ < 0) return kNotDecoded;
        if (tools_busy_reads_ == 0) return 0;
        tools_busy_reads_--;
        return 1;
    });
    // The flush of an incomplete reset: 1 then 0 clears the status.
    r.on_write(at(kCtlResetFlush), [this, at](uint32_t v, uint32_t &stored) {
        if (stored == 1 && v == 0) b_.regs_.poke(at(kCtlResetStatus), 0);
        stored = v;
    });
}

uint32_t pipeline_model::fifo_status() const {
    // bit 0 pending, bits 1-4 overflows, bits 5-8 underflows, bit 9 full, bit 10 empty, bits 16-31
    // bytes held. The FIFO never overflows here: it stops the command fetcher instead.
    completion_state s = completion();
    uint32_t v = 0;
    if (held_words_) v |= 1;
    if (s.full) v |= 1u << 9;
    if (!held_words_) v |= 1u << 10;
    uint32_t bytes = held_words_ * 4;
    v |= (bytes > 0xFFFF ? 0xFFFF : bytes) << 16;
    return v;
}

uint32_t pipeline_model::param_read() {
    uint32_t word = b_.regs_.peek({p_, window::controller, kCtlParamAddr});
    if (param_strobes_ < kParamStrobes) {
        b_.error("pipeline " + std::to_string(p_) + " parameter memory: data read after " +
                 std::to_string(param_strobes_) + " of " + std::to_string(kParamStrobes) + " strobes");
        return 0;
    }
    uint64_t byte = uint64_t{word} * 2;
    if (byte + 1 >= param_.size()) return 0xFFFF;
    return param_[byte] | (uint32_t{param_[byte + 1]} << 8);
}

void pipeline_model::param_write(uint32_t offset, const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size() && offset + i < param_.size(); ++i) param_[offset + i] = bytes[i];
}

void pipeline_model::pcie_error(int counter, uint32_t count) {
    if (counter < 0 || counter >= kPcieErrorCounters) return;
    reg_addr a{p_, window::controller, kCtlErrorCounter0 + 4u * static_cast<uint32_t>(counter)};
    b_.regs_.poke(a, b_.regs_.peek(a) + count);
}

}  // namespace qtxboard
