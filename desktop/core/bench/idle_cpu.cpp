// The processor time of the always-on capture while nothing records, beside
// parec recording the same microphone in the same window, on a private sound
// server. Not a Google Benchmark program: one measurement takes a fixed wall
// time and reads CPU clocks, so it is its own executable (vesk_idle_bench,
// see CMakeLists.txt for how to run it).
//
// The capture runs in this process as the application runs it: the real
// device layer, the supervisor, the input callback. Both clocks are read
// after a settling time, so the opening of the streams is not counted.
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture.h"
#include "logging.h"
#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int k_default_seconds = 20;
// Long enough for both streams to be up and their first blocks through.
constexpr auto k_settle = 3s;

// The CPU time a process has used so far, in nanoseconds.
std::optional<std::int64_t> cpu_ns(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<clockid_t> clock_of(pid_t pid) {
    clockid_t clock{};
    if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
    return clock;
}

void report(const char* who, std::int64_t ns, int seconds) {
    const double ms = static_cast<double>(ns) / 1e6;
    std::printf("  %-14s %9.1f ms CPU  (%.3f %% of one core)\n", who, ms, ms / (seconds * 10.0));
}


// The CPU used by this process and by parec over one window.
struct Window {
    std::int64_t ours = 0;
    std::int64_t theirs = 0;
};

std::optional<Window> measure(int seconds, std::optional<clockid_t> parec) {
    std::this_thread::sleep_for(k_settle);
    const auto self_before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const auto parec_before = parec ? cpu_ns(*parec) : std::optional<std::int64_t>(0);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto self_after = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const auto parec_after = parec ? cpu_ns(*parec) : std::optional<std::int64_t>(0);
    if (!self_before || !self_after || !parec_before || !parec_after) return std::nullopt;
    return Window{.ours = *self_after - *self_before, .theirs = *parec_after - *parec_before};
}

int not_recording() {
    std::fprintf(stderr, "the capture delivered no block\n");
    return 1;
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [seconds] [apart|together]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : k_default_seconds;
    const std::string mode = argc > 2 ? argv[2] : "apart";
    if (seconds <= 0 || (mode != "apart" && mode != "together")) return usage(argv[0]);
    if (!vesk_test::PulseServer::installed()) {
        std::fprintf(stderr, "pulseaudio is not installed (scripts/setup installs it)\n");
        return 2;
    }
    // The capture's lines would only mix into the figures.
    vesk_lib::log::init({.log_dir = {}, .to_stdout = false});

    auto server = vesk_test::PulseServer::start();
    if (!server) {
        std::fprintf(stderr, "no sound server: %s\n", server.error().c_str());
        return 1;
    }
    auto host = vesk::platform::make_pulse_audio_host();
    if (!host) {
        std::fprintf(stderr, "the sound server does not answer\n");
        return 1;
    }
    vesk::platform::install_audio_host(host);
    const std::vector<std::string> parec_argv = {"parec", "--device=" + std::string(vesk_test::k_pulse_mic)};

    auto capture = vesk_lib::audio::capture::new_audio_capture();
    if (auto started = capture->ensure_stream(); !started) {
        std::fprintf(stderr, "the capture did not start: %s\n", started.error().c_str());
        return 1;
    }
    std::unique_ptr<vesk_test::BackgroundTool> parec;
    std::optional<Window> ours;
    if (mode == "apart") {
        // Each alone on the source: with both at once the server wakes
        // every client at the smallest fragment that any of them asked for.
        ours = measure(seconds, std::nullopt);
        if (!capture->first_sample()) return not_recording();
        capture->close_stream_if_idle();
    }
    parec = (*server)->spawn(parec_argv, "/dev/null");
    const auto parec_clock = parec ? clock_of(parec->pid()) : std::nullopt;
    if (!parec_clock) {
        std::fprintf(stderr, "parec did not start (pulseaudio-utils)\n");
        return 1;
    }
    auto window = measure(seconds, parec_clock);
    if (!window || (mode == "apart" && !ours)) {
        std::fprintf(stderr, "a CPU clock could not be read\n");
        return 1;
    }
    if (mode == "apart") window->ours = ours->ours;
    else if (!capture->first_sample()) return not_recording();

    std::printf("idle capture on \"%s\" at %u Hz, %d s, %s:\n", vesk_test::k_pulse_mic, capture->sample_rate(),
                seconds, mode == "apart" ? "each alone on the source" : "both recording at once");
    report("vesk capture", window->ours, seconds);
    report("parec", window->theirs, seconds);
    if (window->theirs > 0)
        std::printf("  ratio          %9.2f\n", static_cast<double>(window->ours) / static_cast<double>(window->theirs));

    parec.reset();
    capture->close_stream_if_idle();
    capture.reset();
    vesk::platform::install_audio_host(nullptr);
    return 0;
}
