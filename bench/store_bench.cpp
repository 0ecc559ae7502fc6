// In-process cost of the store back ends on the store folder named by CHANCELA_STORE_DIR
// (store_routes.sh prepares one per size): the whole listing, one entry, the bare certificate
// decoding that bounds both, and one challenge signature with the certificate whose store serial
// text is STORE_BENCH_SERIAL (default 01). Run with standard error sent away: signing prints.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "assinatura/windows/windows.hpp"
#include "comum/base64.hpp"
#include "comum/openssl.hpp"

namespace {

std::vector<std::uint8_t> first_certificate() {
    const auto entries = chancela::listar_certificados_windows();
    if (!entries) {
        return {};
    }
    return chancela::base64::decode(entries->front().base64).value_or(std::vector<std::uint8_t>{});
}

void listing(benchmark::State& state) {
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto result = chancela::listar_certificados_windows();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        entries = result->size();
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["per_entry_us"] = benchmark::Counter(
        static_cast<double>(entries) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void one_entry(benchmark::State& state) {
    const auto der = first_certificate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(chancela::extrair_certificado(der));
    }
}

void bare_decoding(benchmark::State& state) {
    const auto der = first_certificate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(chancela::openssl::decode_certificate(der.data(), der.size()));
    }
}

void challenge(benchmark::State& state) {
    const char* serial = std::getenv("STORE_BENCH_SERIAL");
    for (auto _ : state) {
        const auto result =
            chancela::assinar_frase_com_serial_windows(serial ? serial : "01", "desafio");
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
    }
}

BENCHMARK(listing)->Unit(benchmark::kMillisecond);
BENCHMARK(one_entry)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_decoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(challenge)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
