// One "/dictate" round trip against the local service double: the client's
// own cost (form, headers, send, parse) on a warm pooled connection.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "api/provider.h"
#include "logging.h"
#include "support/service_double.h"

namespace {

void BM_DictateRoundTrip(benchmark::State& state) {
    vesk_lib::log::shutdown();
    vesk_test::ServiceDouble service;
    setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
    auto client = vesk_lib::api::build_http_client();
    vesk_lib::api::TranscribeArgs args;
    args.audio.assign(static_cast<std::size_t>(state.range(0)), 'a');
    args.token = "bench-token";
    args.tone = "neutral";
    args.corrections = {{"vesc", "Vesk", "user"}};
    for (auto _ : state) {
        auto t = vesk_lib::api::proxy::dictate(client, args);
        if (!t) state.SkipWithError(t.error().c_str());
        benchmark::DoNotOptimize(t);
    }
    unsetenv("VESK_PLINOX_API_URL");
}
// A short take and a long one (about 10 s and 60 s of 16 kHz Opus).
BENCHMARK(BM_DictateRoundTrip)->Arg(30'000)->Arg(180'000)->Unit(benchmark::kMicrosecond);

}  // namespace
