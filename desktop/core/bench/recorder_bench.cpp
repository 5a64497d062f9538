// What a call costs the segment writer: one minute of a meeting with both
// tracks delivered at 48 kHz in 20 ms buffers, as fast as the writer takes
// them, resampled, measured, encoded and written as segment files with their
// journal. The result is the processor time per second of meeting, as a
// share of one core.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "meetings/journal.h"
#include "meetings/segment_writer.h"
#include "meetings/track_pipeline.h"
#include "util/clock.h"

using namespace vesk_lib;
using namespace vesk_lib::meetings;

namespace {

constexpr std::uint32_t k_recorder_rate = 48000;
constexpr std::uint64_t k_buffer_ms = 20;
constexpr std::uint64_t k_meeting_seconds = 60;

// Voice-like: a few harmonics of a wandering pitch under a little noise.
std::vector<float> voice(std::size_t count, double pitch, unsigned seed) {
    // The seed fixes the noise, so the same arguments give the same samples on every run. The
    // harmonics are weighted 1, 1/2, 1/3 and 1/4, which sum to about 2.08; scaled by 0.2 the
    // voiced part stays within about 0.42 of full scale before the noise is added.
    std::vector<float> out(count);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / k_recorder_rate;
        const double f0 = pitch + 30.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
        out[i] = static_cast<float>(0.2 * v) + noise(rng);
    }
    return out;
}

// Counts the processor time of the whole process, so work done on other threads is included and
// time spent waiting is not. Only the difference of two readings is meaningful here.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Drops the events, so nothing is spent on showing them.
struct NoSink final : recorder::RecorderSink {
    void on_meeting_state(const recorder::MeetingStateEvent&) override {}
    void on_meeting_levels(const recorder::MeetingLevels&) override {}
};

void BM_MeetingMinuteBothTracks(benchmark::State& state) {
    // Meeting time comes from this clock, which moves only when the loop advances it. A minute of
    // meeting can then pass as fast as the buffers are handled. The clock is process-wide, so the
    // previous one is put back at the end.
    auto manual = std::make_shared<clock::ManualClock>();
    auto previous = clock::install_clock(manual);
    const auto dir = std::filesystem::temp_directory_path() / ("vesk-recorder-bench-" + std::to_string(::getpid()));
    const std::size_t per_buffer = k_recorder_rate * k_buffer_ms / 1000;
    const auto me = voice(k_recorder_rate * 10, 140.0, 1);
    const auto them = voice(k_recorder_rate * 10, 210.0, 2);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // An earlier iteration's segments and journal must be gone before the index is opened
        // again.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        recorder::WriterState ws;
        ws.tracks.tracks[0] = segment::new_track(dir, store::Channel::me, 0, 30000, 5);
        ws.tracks.tracks[1] = segment::new_track(dir, store::Channel::them, 0, 30000, 5);
        ws.tracks.id = "bench";
        ws.tracks.origin_ms = static_cast<std::uint64_t>(manual->now_ms());
        auto index = store::open_index(dir);
        if (!index) {
            state.SkipWithError(index.error().c_str());
            // Leaves the loop instead of returning, so the folder is still removed and the clock
            // restored below.
            break;
        }
        ws.journal = std::make_unique<store::IndexFile>(std::move(*index));
        ws.sink = std::make_shared<NoSink>();
        // The writer takes over the state, journal included; ws must not be used after this.
        recorder::SegmentWriter writer(std::move(ws));
        writer.start();
        writer.handle(recorder::Rate{.channel = recorder::Channel::Me, .rate = k_recorder_rate});
        writer.handle(recorder::Rate{.channel = recorder::Channel::Them, .rate = k_recorder_rate});
        state.ResumeTiming();

        const double before = cpu_seconds();
        const std::uint64_t buffers = k_meeting_seconds * 1000 / k_buffer_ms;
        for (std::uint64_t b = 0; b < buffers; ++b) {
            // Advancing first stamps the first buffer 20 ms after the origin and the last, number
            // 3000, at 60000 ms.
            manual->advance(std::chrono::milliseconds(k_buffer_ms));
            // A buffer is 960 samples and the modulus 479040, which is 499 buffers, so the offset
            // returns to 0 at b = 499. The largest offset is 478080, and a full buffer always fits
            // within the 480000 samples.
            const std::size_t at = (b * per_buffer) % (me.size() - per_buffer);
            const auto t_ms = static_cast<std::uint64_t>(manual->now_ms());
            writer.handle(recorder::Samples{.channel = recorder::Channel::Me,
                                            .t_ms = t_ms,
                                            .samples = {me.begin() + at, me.begin() + at + per_buffer}});
            writer.handle(recorder::Samples{.channel = recorder::Channel::Them,
                                            .t_ms = t_ms,
                                            .samples = {them.begin() + at, them.begin() + at + per_buffer}});
        }
        // Stopping falls inside the measured span, so what the writer does in this call counts
        // towards the share.
        writer.handle(recorder::Stop{.reason = "user"});
        cpu += cpu_seconds() - before;
    }
    std::filesystem::remove_all(dir);
    clock::install_clock(previous);
    // The processor time is summed over all iterations, so the divisor is too: three iterations
    // make 180 s, and 0.9 s of processor time would give 0.005.
    const double meeting_seconds = static_cast<double>(k_meeting_seconds * state.iterations());
    // Processor time per second of meeting: 0.01 is one per cent of one core.
    state.counters["core_share"] = meeting_seconds > 0 ? cpu / meeting_seconds : 0;
}
BENCHMARK(BM_MeetingMinuteBothTracks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
