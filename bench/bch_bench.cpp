// Encode and decode rates of the software BCH codec, in MB/s of data bytes of the code's chunk.
// The channel's own code (1,792 data bits, t = 11) is the one the media path uses; the header
// codes protect 8 bytes; the larger codes decode from packed syndromes, so only their encode
// rate and the decode of a codeword through the raw creator are measured.
#include <benchmark/benchmark.h>

#include "library_note.h"

#include <random>
#include <set>
#include <vector>

#include "channel/bch.h"

namespace {

enum Maker { kHeader, kChannel, kRaw };

qtx_swecc *make(Maker m, const qtx_swecc_params *p) {
    switch (m) {
    case kHeader: return qtx_swecc_create_header(p);
    case kChannel: return qtx_swecc_create_channel(p);
    default: return qtx_swecc_create_raw(p);
    }
}

void set_rate(benchmark::State &state, const qtx_swecc *c) {
    state.counters["MB/s"] = benchmark::Counter((double)c->data_bytes * (double)state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["chunk_bytes"] = c->data_bytes;
}

void BM_Encode(benchmark::State &state, Maker maker, int row) {
    qtx_swecc *c = make(maker, &qtx_swecc_codes[row]);
    if (!c) {
        state.SkipWithError("codec not created");
        return;
    }
    std::mt19937 rng(1);
    std::vector<uint8_t> in(c->cw_bytes), out(c->cw_bytes);
    for (auto &b : in) b = (uint8_t)rng();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qtx_swecc_encode(c, in.data(), out.data()));
        benchmark::ClobberMemory();
    }
    set_rate(state, c);
    qtx_swecc_destroy(c);
}

// Decode of a codeword carrying `errors` random bit errors (0: a clean word).
void BM_Decode(benchmark::State &state, Maker maker, int row) {
    qtx_swecc *c = make(maker, &qtx_swecc_codes[row]);
    if (!c) {
        state.SkipWithError("codec not created");
        return;
    }
    uint32_t errors = (uint32_t)state.range(0);
    if (errors > c->t) errors = c->t;
    std::mt19937 rng(2);
    std::vector<uint8_t> data(c->cw_bytes), cw(c->cw_bytes);
    for (auto &b : data) b = (uint8_t)rng();
    qtx_swecc_encode(c, data.data(), cw.data());
    // Flip data bits only, so the positions are valid in either layout.
    std::set<uint32_t> flips;
    while (flips.size() < errors) flips.insert(rng() % c->k);
    for (uint32_t b : flips) cw[b / 8] ^= (uint8_t)(1u << (b % 8));
    std::vector<uint32_t> pos(c->t);
    for (auto _ : state) {
        int n = qtx_swecc_decode(c, cw.data(), pos.data());
        if (n != (int)errors) {
            state.SkipWithError("decode did not find the errors");
            break;
        }
        benchmark::DoNotOptimize(pos.data());
    }
    set_rate(state, c);
    qtx_swecc_destroy(c);
}

BENCHMARK_CAPTURE(BM_Encode, channel_1913_1792_11, kChannel, 2);
BENCHMARK_CAPTURE(BM_Decode, channel_1913_1792_11, kChannel, 2)->Arg(0)->Arg(1)->Arg(11);
BENCHMARK_CAPTURE(BM_Encode, header_289_64_27, kHeader, 0);
BENCHMARK_CAPTURE(BM_Decode, header_289_64_27, kHeader, 0)->Arg(0)->Arg(27);
BENCHMARK_CAPTURE(BM_Encode, header_232_64_26, kHeader, 1);
BENCHMARK_CAPTURE(BM_Decode, header_232_64_26, kHeader, 1)->Arg(0)->Arg(26);
BENCHMARK_CAPTURE(BM_Encode, raw_7675_7168_39, kRaw, 3);
BENCHMARK_CAPTURE(BM_Decode, raw_7675_7168_39, kRaw, 3)->Arg(0)->Arg(39);
BENCHMARK_CAPTURE(BM_Encode, raw_8125_7488_49, kRaw, 4);
BENCHMARK_CAPTURE(BM_Decode, raw_8125_7488_49, kRaw, 4)->Arg(0)->Arg(49);
BENCHMARK_CAPTURE(BM_Encode, raw_15351_14336_73, kRaw, 5);
BENCHMARK_CAPTURE(BM_Decode, raw_15351_14336_73, kRaw, 5)->Arg(0)->Arg(73);

}  // namespace

int main(int argc, char **argv) {
    benchrig::initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchrig::run_specified();
    benchmark::Shutdown();
    return 0;
}
