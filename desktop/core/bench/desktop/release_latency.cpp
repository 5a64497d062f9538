// From the release of the dictation key to the "/dictate" request reaching
// the speech service, on the real application: a returning, signed-in user
// holds the key (push-to-talk) for 10 s and for 60 s takes while a voice-like
// sound plays on the microphone of a private sound server, once with the
// default settings and once with the microphone always on.
//
// The key goes down and up through XTest from this process, so the release
// is timed from the moment the event is handed to the X server, not from a
// helper program's start; the request is timed where the service double
// records it. Beside it in the same run, the floor: one 4 KiB page written and
// synced (fdatasync) in the application's data folder, where its takes and
// config.db are.
//
// Runs on a private desktop and is no test of the suite:
//   scripts/with-desktop taskset -c 2-7 build/desktop/core/bench/vesk_release_bench
// Each case prints min / median / max of the release → request and of the
// floor, and their ratio. VESK_RELEASE_TAKES=N sets the takes per length
// (5 by default), VESK_BENCH_LENGTHS=10,60 the lengths in seconds, and
// VESK_BENCH_TRACE=1 prints each take's traced steps in milliseconds after
// the release.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app/app_session.h"
#include "spread.h"

// Last: Xlib's macros (Status, None) would change the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

using Clock = std::chrono::steady_clock;

using vesk_bench::ms_between;
using vesk_bench::Spread;
using vesk_bench::spread_of;

// One page written and synced in `dir`, in milliseconds.
double page_sync_ms(const fs::path& dir) {
    const auto path = dir / "floor-page";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::vector<char> page(4096, 'p');
    const auto start = Clock::now();
    const bool done = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()) && ::fdatasync(fd) == 0;
    const auto end = Clock::now();
    ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
    return done ? ms_between(start, end) : -1;
}

// The left-hand Control key, pressed and let go through XTest.
class Key {
public:
    Key() : m_display(XOpenDisplay(nullptr)) {
        if (m_display) m_code = XKeysymToKeycode(m_display, XK_Control_L);
    }
    ~Key() {
        if (m_display) XCloseDisplay(m_display);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool usable() const { return m_display && m_code != 0; }
    // The time the event was handed over, taken just before it is sent.
    Clock::time_point send(bool down) {
        const auto at = Clock::now();
        XTestFakeKeyEvent(m_display, m_code, down ? True : False, CurrentTime);
        XSync(m_display, False);
        return at;
    }

private:
    Display* m_display = nullptr;
    KeyCode m_code = 0;
};

int takes_per_length() {
    if (const char* n = std::getenv("VESK_RELEASE_TAKES")) {
        const int v = std::atoi(n);
        if (v > 0) return v;
    }
    return 5;
}

// VESK_BENCH_LENGTHS=10,60 sets the take lengths in seconds.
std::vector<int> bench_lengths() {
    std::vector<int> lengths;
    if (const char* v = std::getenv("VESK_BENCH_LENGTHS")) {
        for (const char* p = v; *p;) {
            char* end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p) break;
            if (n > 0) lengths.push_back(static_cast<int>(n));
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (lengths.empty()) lengths = {10, 60};
    return lengths;
}

class ReleaseLatency : public AppSession, public ::testing::WithParamInterface<bool> {
protected:
    // The take's traced steps, each in milliseconds after the release, for
    // finding where a slow case's time went (VESK_BENCH_TRACE=1).
    void print_trace(std::size_t log_from, Clock::time_point released, Clock::time_point reached) const {
        const double release_ms =
            std::chrono::duration<double, std::milli>(released.time_since_epoch()).count();
        const std::string text = log_text();
        std::size_t at = std::min(log_from, text.size());
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + at, end - at);
            at = end + 1;
            const auto mark = line.find("[trace] ");
            const auto mono = line.rfind(" mono=");
            if (mark == std::string_view::npos || mono == std::string_view::npos) continue;
            const double t = std::atof(std::string(line.substr(mono + 6)).c_str());
            std::printf("  %+9.2f ms  %.*s\n", t - release_ms, static_cast<int>(mono - mark - 8),
                        line.data() + mark + 8);
        }
        std::printf("  %+9.2f ms  request reached the service\n", ms_between(released, reached));
    }

    // Holds the key for `seconds` while the voice plays; answers the time
    // from the release to the request.
    std::optional<double> one_take(Key& key, int seconds) {
        auto voice = start_speaking();
        const std::size_t log_from = log_text().size();
        const std::size_t started = log_count(k_take_started);
        key.send(true);
        if (!eventually([&] { return log_count(k_take_started) > started; }, 60s)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));

        const std::size_t sent = service.count("/dictate");
        const std::size_t typed = log_count("[pipeline] complete in");
        const auto released = key.send(false);
        if (!eventually([&] { return service.count("/dictate") > sent; }, 60s)) return std::nullopt;
        const auto reached = service.requests("/dictate").back().at;
        // The next take starts once this one is typed.
        if (!eventually([&] { return log_count("[pipeline] complete in") > typed; }, 60s)) return std::nullopt;
        if (std::getenv("VESK_BENCH_TRACE")) print_trace(log_from, released, reached);
        return ms_between(released, reached);
    }
};

TEST_P(ReleaseLatency, ReleaseToRequest) {
    const bool always_on = GetParam();
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    if (always_on) {
        auto opened = vesk_lib::config::open_app_db(db_path().string());
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(vesk_lib::config::write_config_text(opened->conn, vesk_lib::config::k_key_mic_always_on, "true"));
    }
    launch();
    focus_editor();
    Key key;
    ASSERT_TRUE(key.usable()) << "no X display for XTest";

    const int takes = takes_per_length();
    for (const int seconds : bench_lengths()) {
        std::vector<double> releases;
        std::vector<double> floors;
        for (int i = 0; i < takes; ++i) {
            const auto took = one_take(key, seconds);
            ASSERT_TRUE(took) << "take " << i << " of " << seconds << " s did not reach the service\n" << log_text();
            releases.push_back(*took);
            floors.push_back(page_sync_ms(db_path().parent_path()));
        }
        const Spread r = spread_of(releases);
        const Spread f = spread_of(floors);
        std::printf("%-24s %2d s take: release -> request %7.1f / %7.1f / %7.1f ms (min/median/max), "
                    "floor %5.2f / %5.2f / %5.2f ms, median ratio %.1f, %d takes\n",
                    always_on ? "microphone always on" : "default settings", seconds, r.min, r.median, r.max, f.min,
                    f.median, f.max, f.median > 0 ? r.median / f.median : 0.0, takes);
        std::fflush(stdout);
    }
    ASSERT_TRUE(app->running()) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Settings, ReleaseLatency, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("MicAlwaysOn") : std::string("Default");
                         });

}  // namespace
