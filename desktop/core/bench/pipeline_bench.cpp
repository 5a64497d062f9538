// The dictation pipeline's own cost from the stop to the insertion, for a
// 10 s take against the local service double answering at once: the whole
// run, and its three main parts on their own (encoding the take, the
// "/dictate" request, the insertion through clipboard and keys).
//
// BM_ReleaseToRequest records takes of 10 s and 60 s through the capture
// from a fake 48 kHz microphone, as the program does, and measures from the
// key release (the stop of the command "stop_and_transcribe") to the
// "/dictate" request reaching the service, split by the pipeline's steps as
// its log lines mark them, and on to the insertion. Beside it in the same
// run, its floor: one 4 KiB page written and synced (fdatasync) in the
// folder that holds the take and config.db (BM_PageSyncFloor, and a sync
// after each take, whose median the release is divided by: median_ratio).
// Run it on an otherwise quiet set of cores:
//   taskset -c 2-7 build/desktop/core/bench/vesk_bench --benchmark_filter='ReleaseToRequest|PageSyncFloor'
// With VESK_BENCH_TRACE set, each take's log lines go to standard error
// with their time after the release, in milliseconds.
// The speech is
// synthesised (voiced harmonics in syllables with pauses): the tree holds no
// recording of speech.
//
// The application runs on a bare desktop of this file (no windows), a
// keyboard and clipboard that only record, and one window of another
// program in front. The fixed waits of the insertion (for the target
// program to see the clipboard and the keys) return at once here: they are
// deliberate pauses, not cost. The whole run also saves the take (a second
// encoding and a file write), writes the history row and queues the upload.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>

#include "api/http.h"
#include "api/provider.h"
#include "audio/capture.h"
#include "audio/encoder.h"
#include "session/session.h"
#include "config/settings.h"
#include "config/store.h"
#include "dictation/pipeline.h"
#include "recordings/recordings.h"
#include "injector/insertion.h"
#include "app/state.h"
#include "logging.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/fake/fake_audio.h"
#include "platform/keyboard.h"
#include "platform/window_system.h"
#include "shell/app.h"
// The double's header leaves members of its reply shapes to their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "support/service_double.h"
#pragma GCC diagnostic pop
#include "support/speech_like.h"
#include "util/clock.h"
#include "windows/desktop_functions.h"

namespace {

using namespace vesk::platform;
namespace hotkey = vesk_lib::hotkey;

constexpr std::uint32_t k_pipeline_rate = 16000;
constexpr double k_pipeline_take_seconds = 10.0;
constexpr std::int64_t k_editor = 4242;
constexpr const char* k_transcript = R"({"text":"Ten seconds of speech come back as a sentence or two of text."})";

std::vector<float> voiced_take() {
    std::vector<float> out(static_cast<std::size_t>(k_pipeline_take_seconds * k_pipeline_rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / k_pipeline_rate));
    return out;
}

constexpr std::uint32_t k_mic_rate = 48000;
constexpr std::size_t k_mic_block = 480;  // 10 ms

// When each marking log line was written, on the steady clock.
class StepMarks final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Time = std::chrono::steady_clock::time_point;
    void clear() {
        std::lock_guard lock(m_mutex);
        m_marks.clear();
    }
    // The time of the first line holding `fragment`, if one was written.
    std::optional<Time> at(std::string_view fragment) {
        std::lock_guard lock(m_mutex);
        for (const auto& [line, when] : m_marks)
            if (line.find(fragment) != std::string::npos) return when;
        return std::nullopt;
    }

    // Every line so far with its time after `from`, in milliseconds.
    void dump(Time from) {
        std::lock_guard lock(m_mutex);
        for (const auto& [line, when] : m_marks)
            std::fprintf(stderr, "%8.2f %s\n", std::chrono::duration<double, std::milli>(when - from).count(),
                         line.c_str());
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        m_marks.emplace_back(std::string(msg.payload.data(), msg.payload.size()), now);
    }
    void flush_() override {}

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Time>> m_marks;
};

// Sleeps return at once.
class NoWaitClock final : public vesk_lib::clock::Clock {
public:
    std::int64_t now_ms() override { return m_base.now_ms(); }
    std::int64_t now_ns() override { return m_base.now_ns(); }
    std::int64_t monotonic_ms() override { return m_base.monotonic_ms(); }
    void sleep_for(std::chrono::milliseconds) override {}

private:
    vesk_lib::clock::SystemClock m_base;
};

// A main loop and nothing else: no windows, no tray, no monitors.
class BareDesktop final : public Desktop {
public:
    void run(DesktopEvents) override {
        m_main = std::this_thread::get_id();
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            m_cv.wait(lock, [&] { return m_quit || !m_tasks.empty(); });
            while (!m_tasks.empty()) {
                auto task = std::move(m_tasks.front());
                m_tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
        }
    }
    void quit_loop() override {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_cv.notify_all();
    }
    void post(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_cv.notify_all();
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_main; }
    bool create_window(const WindowOptions&) override { return false; }
    bool has_window(const std::string&) const override { return false; }
    std::vector<std::string> window_labels() const override { return {}; }
    void destroy_window(const std::string&) override {}
    void show(const std::string&) override {}
    void hide(const std::string&) override {}
    void focus(const std::string&) override {}
    void unminimize(const std::string&) override {}
    void minimize(const std::string&) override {}
    bool is_visible(const std::string&) const override { return false; }
    bool is_minimized(const std::string&) const override { return false; }
    bool is_focused(const std::string&) const override { return false; }
    void set_position(const std::string&, LogicalPosition) override {}
    void set_size(const std::string&, LogicalSize) override {}
    std::optional<LogicalPosition> position(const std::string&) const override { return std::nullopt; }
    std::optional<LogicalSize> size(const std::string&) const override { return std::nullopt; }
    void set_title(const std::string&, const std::string&) override {}
    void set_always_on_top(const std::string&, bool) override {}
    void set_decorations(const std::string&, bool) override {}
    void set_skip_taskbar(const std::string&, bool) override {}
    void set_ignore_cursor_events(const std::string&, bool) override {}
    void set_level_meter(const std::string&, const std::optional<LevelMeter>&) override {}
    void set_focusable(const std::string&, bool) override {}
    void begin_move_drag(const std::string&) override {}
    void deliver(const std::string&, const std::string&) override {}
    std::uint64_t native_id(const std::string&) const override { return 0; }
    std::vector<Monitor> monitors() const override { return {}; }
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() const override { return std::nullopt; }
    bool create_tray(const TrayIcon&) override { return true; }
    void set_tray_tooltip(const std::string&, const std::string&) override {}
    void set_tray_icon(const std::string&, const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t) override {}
    void set_tray_menu(const std::string&, const std::vector<MenuItem>&) override {}
    bool open_external(const std::string&) override { return false; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
    std::thread::id m_main;
};

class SilentKeyboard final : public Keyboard {
public:
    KeyboardResult<void> run_hook(KeyCallback) override { return {}; }
    void stop_hook() override {}
    KeyboardResult<void> set_swallowed_chords(std::vector<KeyChord>) override { return {}; }
    KeyboardResult<void> send_key(Key, KeyDirection) override { return {}; }
};

class MemoryClipboard final : public Clipboard {
public:
    ClipboardResult<std::vector<std::string>> read_files() override { return std::unexpected("no files"); }
    ClipboardResult<std::string> read_text() override {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    ClipboardResult<ClipboardImage> read_image() override { return std::unexpected("no image"); }
    ClipboardResult<void> write_files(const std::vector<std::string>&) override { return {}; }
    ClipboardResult<void> write_text(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_text = text;
        return {};
    }
    ClipboardResult<void> write_image(const ClipboardImage&) override { return {}; }
    ClipboardResult<PutBackOutcome> put_back(const std::optional<ClipboardContent>& content, PutBack) override {
        std::lock_guard lock(m_mutex);
        m_text = content ? content->text : std::string();
        return PutBackOutcome::Written;
    }
    // Nothing outlives the benchmark's process.
    void hand_over() override {}

private:
    std::mutex m_mutex;
    std::string m_text = "the user's clipboard";
};

// One window of another program, always in front.
class EditorInFront final : public WindowSystem {
public:
    std::optional<TopLevelWindow> foreground_window() override {
        return TopLevelWindow{.handle = k_editor, .process_id = 2000, .title = "notes.txt", .class_name = "Gedit"};
    }
    bool window_exists(std::int64_t handle) override { return handle == k_editor; }
    bool is_minimized(std::int64_t) override { return false; }
    void restore_window(std::int64_t) override {}
    bool activate_window(std::int64_t) override { return true; }
    std::expected<std::string, std::string> process_image_path(std::uint32_t) override { return "/usr/bin/gedit"; }
    std::uint32_t current_process_id() override { return 1000; }
};

// The application, its state and the service double, set up once for all benchmarks.
struct Bench {
    vesk_test::ServiceDouble service;
    std::filesystem::path dir;
    std::shared_ptr<BareDesktop> desktop = std::make_shared<BareDesktop>();
    std::optional<vesk::shell::App> app;
    std::thread loop;
    std::shared_ptr<vesk_lib::lib::AppState> state;
    std::shared_ptr<FakeAudioHost> audio = std::make_shared<FakeAudioHost>();
    FakeAudioHost::DeviceId mic = 0;
    std::shared_ptr<StepMarks> marks = std::make_shared<StepMarks>();

    Bench() {
        vesk_lib::log::shutdown();
        vesk_lib::clock::install_clock(std::make_shared<NoWaitClock>());
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        service.set_default("/dictate", vesk_test::Reply::json(200, k_transcript));
        install_keyboard(std::make_shared<SilentKeyboard>());
        install_clipboard(std::make_shared<MemoryClipboard>());
        install_window_system(std::make_shared<EditorInFront>());
        install_audio_host(audio);
        FakeDeviceSpec device;
        device.name = "Bench mic";
        device.config.sample_rate = k_mic_rate;
        device.config.channels = 1;
        mic = audio->add_input(device);
        audio->set_default_input(mic);
        vesk_lib::log::add_sink(marks);
        vesk_lib::win::set_own_app_id("com.plinox.vesk.bench");

        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-pipeline-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        vesk::shell::Paths paths;
        paths.data_dir = dir / "data";
        paths.local_data_dir = dir / "local";
        paths.log_dir = dir / "logs";
        paths.cache_dir = dir / "cache";
        paths.config_dir = dir / "config";
        paths.runtime_dir = dir / "run";
        std::filesystem::create_directories(paths.data_dir);

        auto context = std::make_shared<vesk::shell::Context>();
        context->identity.product_name = "Vesk";
        context->identity.version = "1.10.18";
        context->identity.identifier = "com.plinox.vesk.bench";
        auto built = vesk::shell::Builder().paths(paths).build(context, desktop);
        if (!built) std::abort();
        app.emplace(std::move(*built));
        loop = std::thread([this] { app->run(nullptr); });

        auto store = vesk_lib::config::open_app_db((paths.data_dir / "config.db").string());
        if (!store) std::abort();
        state = std::make_shared<vesk_lib::lib::AppState>(paths.data_dir, std::move(*store));
        state->http_client = vesk_lib::api::build_http_client();
        state->capture = vesk_lib::audio::capture::new_audio_capture();
        state->capture->set_take_sink_opener([h = app->handle()] { return vesk_lib::recordings::open_live_take_file(h); });
        app->handle().manage(state);
        state->with_db([](vesk_lib::db::Connection& c) {
            // A session stored whole in config.db is read as it is, without a secret store.
            (void)vesk_lib::config::write_config_text(c, vesk_lib::config::k_key_api_key,
                                                      std::string(vesk_lib::auth::k_provider_tag) + "bench-token");
            (void)vesk_lib::config::write_config_text(c, vesk_lib::config::k_key_audio_feedback, "false");
            (void)vesk_lib::config::write_config_text(c, vesk_lib::config::k_key_mic_always_on, "true");
        });
    }
    ~Bench() {
        vesk_lib::injector::linux::wait_for_insertions();
        vesk_lib::log::remove_sink(marks);
        app->handle().exit(0);
        loop.join();
        unsetenv("VESK_PLINOX_API_URL");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    vesk::shell::AppHandle handle() const { return app->handle(); }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_PipelineStopToInsertion(benchmark::State& state) {
    auto& b = bench();
    const auto take = voiced_take();
    for (auto _ : state) {
        auto result = hotkey::run_dictation_pipeline(b.handle(), take);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PipelineStopToInsertion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineEncode(benchmark::State& state) {
    const auto take = voiced_take();
    for (auto _ : state) {
        auto encoded = vesk_lib::audio::capture::encode_ogg_opus(take, k_pipeline_rate, 1);
        benchmark::DoNotOptimize(encoded);
    }
}
BENCHMARK(BM_PipelineEncode)->Unit(benchmark::kMillisecond);

void BM_PipelineRequest(benchmark::State& state) {
    auto& b = bench();
    const auto encoded = vesk_lib::audio::capture::encode_ogg_opus(voiced_take(), k_pipeline_rate, 1);
    vesk_lib::api::TranscribeArgs args;
    args.audio.assign(encoded->begin(), encoded->end());
    args.token = "bench-token";
    args.tone = "neutral tone";
    for (auto _ : state) {
        auto answer = vesk_lib::api::provider::transcribe(b.state->http_client, args);
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
    state.counters["take_bytes"] = static_cast<double>(args.audio.size());
}
BENCHMARK(BM_PipelineRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PipelineInsertion(benchmark::State& state) {
    bench();
    const std::string text = "Ten seconds of speech come back as a sentence or two of text.";
    for (auto _ : state) {
        auto pasted = vesk_lib::injector::linux::paste_text_into_focus(text);
        if (!pasted) state.SkipWithError(pasted.error().c_str());
        // The clipboard restore runs on a thread of its own; the next insertion waits for it.
        vesk_lib::injector::linux::wait_for_insertions();
    }
}
BENCHMARK(BM_PipelineInsertion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor of a release: one page of the take (4 KiB) written and synced
// with fdatasync, on the file system of the take and the database. Answers
// the time of the sync in milliseconds.
double page_sync_ms(const std::filesystem::path& dir) {
    const auto path = dir / "floor-page";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::vector<char> page(4096, 'p');
    const auto start = std::chrono::steady_clock::now();
    if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0)
        std::abort();
    const auto end = std::chrono::steady_clock::now();
    ::close(fd);
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// min, median and max of a run's values as counters named prefix_min_ms and so on.
void spread_counters(benchmark::State& state, const std::string& prefix, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    state.counters[prefix + "_min_ms"] = values.front();
    state.counters[prefix + "_median_ms"] = values[values.size() / 2];
    state.counters[prefix + "_max_ms"] = values.back();
}

void BM_PageSyncFloor(benchmark::State& state) {
    auto& b = bench();
    std::vector<double> times;
    for (auto _ : state) {
        const double ms = page_sync_ms(b.dir);
        times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    spread_counters(state, "floor", std::move(times));
}
BENCHMARK(BM_PageSyncFloor)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// Records a take of range(0) seconds through the capture, then times the
// release. The recording itself is not timed; fed faster than real time, the
// take is given time to catch up before the release, as real time would
// (about ten times what encoding needs on an idle machine).
void BM_ReleaseToRequest(benchmark::State& state) {
    auto& b = bench();
    const auto take = vesk_test::speech_like(static_cast<double>(state.range(0)), k_mic_rate);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // Each step's times, one per take; the counters give their medians, as
    // one take slowed by the loaded machine would swing a mean.
    std::map<std::string, std::vector<double>> steps_ms;
    std::vector<double> releases;
    std::vector<double> floors;
    for (auto _ : state) {
        auto started = std::async(std::launch::async, [&] { return b.state->capture->start_recording(); });
        const std::vector<float> quiet(k_mic_block, 0.0f);
        while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            b.audio->push_f32_to_device(b.mic, quiet);
        if (!started.get()) {
            state.SkipWithError("the take did not start");
            return;
        }
        for (std::size_t at = 0; at < take.size(); at += k_mic_block)
            b.audio->push_f32_to_device(b.mic, std::span(take).subspan(at, std::min(k_mic_block, take.size() - at)));
        // A take recorded in real time has its encoding done as it goes; fed
        // at once, it is given the time to catch up here.
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + 100 * state.range(0)));

        b.marks->clear();
        const auto release = Clock::now();
        auto result = hotkey::stop_and_transcribe(b.handle());
        const auto inserted = Clock::now();
        vesk_lib::injector::linux::wait_for_insertions();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        const auto sent = b.service.requests("/dictate").back().at;
        state.SetIterationTime(std::chrono::duration<double>(sent - release).count());

        // Each step ends at its line; a step whose line is missing counts as 0.
        const std::pair<const char*, const char*> steps[] = {
            {"1 stop", "[audio] stop_recording"},
            {"2 save", "[rec-log] saved"},
            {"3 retry_row", "[pipeline] captured"},
            {"4 turn_and_peak", "[pipeline] peak RMS"},
            {"5 speech_gate", "[pipeline] VAD:"},
            {"6 encode", "[pipeline] Opus size"},
            {"7 prepare", "[pipeline] dictating via"},
        };
        if (std::getenv("VESK_BENCH_TRACE")) b.marks->dump(release);
        auto previous = release;
        for (const auto& [name, line] : steps) {
            const auto end = b.marks->at(line).value_or(previous);
            steps_ms[name].push_back(ms(end - previous));
            previous = end;
        }
        steps_ms["8 send"].push_back(ms(sent - previous));
        steps_ms["release_to_insertion"].push_back(ms(inserted - release));
        releases.push_back(ms(sent - release));
        // The anchor, between the takes on the same file system.
        floors.push_back(page_sync_ms(b.dir));
    }
    for (auto& [name, times] : steps_ms) {
        std::sort(times.begin(), times.end());
        state.counters[name + "_median_ms"] = times[times.size() / 2];
    }
    spread_counters(state, "release", releases);
    spread_counters(state, "floor", floors);
    if (!floors.empty()) {
        std::sort(floors.begin(), floors.end());
        std::sort(releases.begin(), releases.end());
        state.counters["median_ratio"] = releases[releases.size() / 2] / floors[floors.size() / 2];
    }
}
BENCHMARK(BM_ReleaseToRequest)->Arg(10)->Arg(60)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
