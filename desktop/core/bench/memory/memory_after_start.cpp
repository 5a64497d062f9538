// The memory the application holds, as a returning, signed-in user's start
// leaves it and after a run of dictations, beside the smallest WebKitGTK
// window measured the same way in the same run: the proportional set size
// (PSS) of the program and of every process it started (the web processes
// behind its windows' pages and WebKit's network process), summed.
//
// Runs on a private desktop and is no test of the suite:
//   taskset -c 2-7 scripts/with-desktop build/desktop/core/bench/vesk_memory_bench
//   (options: --dictations=N --take-seconds=S --gtest_repeat=R)
// Each run starts the smallest window (vesk_smallest_webview: a GTK window
// with one web view on a blank page, its own web and network processes)
// and measures it settled, alone; the window then runs on while the
// application is measured after its start and after N dictations (10 by
// default) of S seconds of speech each (10 by default; the key held while
// the fake microphone plays, the service double answering), each settled
// and beside the window's figure from the same moment. It prints each
// process's PSS, private memory (what no other process maps at that moment)
// and dirty memory (what it has written and holds alone), the totals and
// their ratios to the window's; R runs (3 by default) end with the
// min / median / max of every figure.
//
// PSS and private memory both fall while other programs of the same
// libraries run: a web-engine page of another program splits or takes over
// the pages of the engine's library. Each figure names the web-engine
// processes outside this run at that moment; only the dirty figure is the
// same whatever else runs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/app/app_session.h"
#include "spread.h"
#include "logging.h"
#include "support/process_tree.h"

#ifndef VESK_SMALLEST_WEBVIEW
#error "VESK_SMALLEST_WEBVIEW must name the smallest web-view window's binary"
#endif

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

// Settled: the same processes and a total within 1 % for five samples a
// second apart. A program that never settles is measured after a minute.
constexpr auto k_sample_every = 1s;
constexpr int k_settled_samples = 5;
constexpr double k_settled_ratio = 0.01;
constexpr auto k_settle_limit = 60s;

constexpr int k_default_dictations = 10;
constexpr double k_default_take_seconds = 10.0;
constexpr int k_default_runs = 3;

int g_dictations = k_default_dictations;
double g_take_seconds = k_default_take_seconds;

struct Sample {
    std::vector<pid_t> processes;  // the program first
    std::vector<std::string> names;  // read while they run
    std::vector<std::int64_t> pss_kib;
    std::vector<std::int64_t> private_kib;
    std::vector<std::int64_t> dirty_kib;
    std::int64_t total_kib = 0;  // PSS
    std::int64_t private_total_kib = 0;
    std::int64_t dirty_total_kib = 0;
    std::size_t other_engine_processes = 0;  // the web engine's, of other programs
    bool settled = false;
};

Sample sample(pid_t program) {
    Sample s;
    s.processes.push_back(program);
    for (pid_t p : vesk_test::descendants(program)) s.processes.push_back(p);
    for (pid_t p : s.processes) {
        const std::int64_t kib = vesk_test::pss_kib(p).value_or(0);
        const std::int64_t own = vesk_test::private_kib(p).value_or(0);
        const std::int64_t dirty = vesk_test::dirty_kib(p).value_or(0);
        s.names.push_back(vesk_test::executable_name(p));
        s.pss_kib.push_back(kib);
        s.private_kib.push_back(own);
        s.dirty_kib.push_back(dirty);
        s.total_kib += kib;
        s.private_total_kib += own;
        s.dirty_total_kib += dirty;
    }
    return s;
}

// The web engine's processes on the machine that belong to none of `runs`.
std::size_t other_engine_processes(std::initializer_list<const Sample*> runs) {
    std::size_t count = 0;
    for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
        for (pid_t p : vesk_test::processes_running(name)) {
            const bool ours = std::ranges::any_of(
                runs, [&](const Sample* s) { return s && std::ranges::find(s->processes, p) != s->processes.end(); });
            if (!ours) ++count;
        }
    }
    return count;
}

Sample settled_sample(pid_t program) {
    Sample last = sample(program);
    int steady = 0;
    const auto until = std::chrono::steady_clock::now() + k_settle_limit;
    while (steady < k_settled_samples && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(k_sample_every);
        Sample now = sample(program);
        const bool same_processes = now.processes == last.processes;
        const double change =
            std::abs(static_cast<double>(now.total_kib - last.total_kib)) / std::max<double>(1, last.total_kib);
        steady = same_processes && change <= k_settled_ratio ? steady + 1 : 0;
        last = std::move(now);
    }
    last.settled = steady >= k_settled_samples;
    return last;
}

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

void print_sample(const char* what, const Sample& s) {
    std::printf("%s\n", what);
    std::printf("  %-8s %-24s %10s %14s %12s\n", "pid", "executable", "PSS (MiB)", "private (MiB)", "dirty (MiB)");
    for (std::size_t i = 0; i < s.processes.size(); ++i) {
        std::printf("  %-8d %-24s %10.1f %14.1f %12.1f\n", static_cast<int>(s.processes[i]), s.names[i].c_str(),
                    mib(s.pss_kib[i]), mib(s.private_kib[i]), mib(s.dirty_kib[i]));
    }
    std::printf("  total PSS %.1f MiB, private %.1f MiB, dirty %.1f MiB, over %zu processes%s\n", mib(s.total_kib),
                mib(s.private_total_kib), mib(s.dirty_total_kib), s.processes.size(),
                s.settled ? "" : " (not settled)");
    std::printf("  web-engine processes of other programs on the machine: %zu\n", s.other_engine_processes);
    std::fflush(stdout);
}

// Every run's figures, for the summary at the end.
struct Figures {
    std::map<std::string, std::vector<double>> mib;
    std::map<std::string, std::vector<double>> ratio;
};
Figures& figures() {
    static Figures f;
    return f;
}

std::string min_median_max(std::vector<double> v, const char* format) {
    if (v.empty()) return "-";
    const vesk_bench::Spread s = vesk_bench::spread_of(std::move(v));
    char out[128];
    std::snprintf(out, sizeof out, "%s / %s / %s", format, format, format);
    std::string f = out;
    std::snprintf(out, sizeof out, f.c_str(), s.min, s.median, s.max);
    return out;
}

class MemorySummary : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        const auto& f = figures();
        if (f.mib.empty()) return;
        std::printf("\nsummary over %zu run(s), min / median / max (machine shared with other work)\n",
                    f.mib.begin()->second.size());
        for (const char* measure : {"PSS", "private", "dirty"}) {
            std::printf("  %s\n", measure);
            for (const char* phase : {"smallest WebKitGTK window", "after start", "after dictations"}) {
                const std::string key = std::string(measure) + " " + phase;
                const auto m = f.mib.find(key);
                if (m == f.mib.end()) continue;
                std::printf("    %-28s %s MiB", phase, min_median_max(m->second, "%.1f").c_str());
                if (const auto r = f.ratio.find(key); r != f.ratio.end())
                    std::printf("   ratio %s", min_median_max(r->second, "%.2f").c_str());
                std::printf("\n");
            }
        }
    }
};

class Memory : public AppSession {
protected:
    // The smallest window, started with the application's own environment
    // for WebKit (no compositing mode) and settled; it runs on beside the
    // application, so that each figure of the application has the window's
    // from the same moment beside it: PSS splits the pages of the libraries
    // among whatever maps them at that moment.
    std::unique_ptr<Child> window;
    Sample smallest_window() {
        const fs::path home = dir / "smallest";
        for (const char* sub : {"home", "data", "cache", "config", "run"}) fs::create_directories(home / sub);
        fs::permissions(home / "run", fs::perms::owner_all);
        std::vector<std::string> env = inherited_env();
        env.insert(env.end(), {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_RUNTIME_DIR=" + (home / "run").string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
        const fs::path ready = home / "ready";
        window = std::make_unique<Child>(std::vector<std::string>{VESK_SMALLEST_WEBVIEW, ready.string()}, env,
                                         home / "output.txt");
        EXPECT_TRUE(eventually([&] { return fs::exists(ready); }, 60s)) << read_all(home / "output.txt");
        Sample s = settled_sample(window->pid());
        s.other_engine_processes = other_engine_processes({&s});
        EXPECT_TRUE(window->running()) << read_all(home / "output.txt");
        return s;
    }

    // The application settled, and the window at the same moment.
    std::pair<Sample, Sample> settled_beside_window() {
        Sample ours = settled_sample(app->pid());
        Sample anchor = sample(window->pid());
        ours.other_engine_processes = other_engine_processes({&ours, &anchor});
        EXPECT_TRUE(window->running());
        return {std::move(ours), std::move(anchor)};
    }

    // One take of the configured length, held with speech on the
    // microphone, and its transcript in History.
    void dictate(std::size_t rows_before) {
        auto voice = start_speaking();
        start_take(vesk_lib::config::RecordingMode::PushToTalk);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(g_take_seconds));
        end_take(vesk_lib::config::RecordingMode::PushToTalk);
        ASSERT_TRUE(eventually([&] { return history_texts().size() > rows_before; }, 120s)) << log_text();
    }
};

void record(const std::string& phase, const Sample& s, const Sample* anchor) {
    figures().mib["PSS " + phase].push_back(mib(s.total_kib));
    figures().mib["private " + phase].push_back(mib(s.private_total_kib));
    figures().mib["dirty " + phase].push_back(mib(s.dirty_total_kib));
    if (anchor != nullptr && anchor->total_kib > 0 && anchor->private_total_kib > 0 && anchor->dirty_total_kib > 0) {
        const auto ratio = [](std::int64_t a, std::int64_t b) { return static_cast<double>(a) / static_cast<double>(b); };
        const double pss = ratio(s.total_kib, anchor->total_kib);
        const double own = ratio(s.private_total_kib, anchor->private_total_kib);
        const double dirty = ratio(s.dirty_total_kib, anchor->dirty_total_kib);
        figures().ratio["PSS " + phase].push_back(pss);
        figures().ratio["private " + phase].push_back(own);
        figures().ratio["dirty " + phase].push_back(dirty);
        std::printf("  the smallest window at the same moment: PSS %.1f MiB, private %.1f MiB, dirty %.1f MiB\n",
                    mib(anchor->total_kib), mib(anchor->private_total_kib), mib(anchor->dirty_total_kib));
        std::printf("  ratio to the smallest window: PSS %.2f, private %.2f, dirty %.2f\n", pss, own, dirty);
    }
    // Before the next child is started: a child's copy of the buffer would print it again.
    std::fflush(stdout);
}

TEST_F(Memory, AfterStartAndAfterDictations) {
    const Sample floor = smallest_window();
    if (HasFailure()) return;
    print_sample("smallest WebKitGTK window, alone", floor);
    record("smallest WebKitGTK window", floor, nullptr);

    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    if (HasFatalFailure()) return;
    const auto [started, anchor_at_start] = settled_beside_window();
    ASSERT_TRUE(app->running()) << log_text();
    print_sample("after start", started);
    record("after start", started, &anchor_at_start);

    focus_editor();
    if (HasFatalFailure()) return;
    for (int i = 0; i < g_dictations; ++i) {
        dictate(static_cast<std::size_t>(i));
        if (HasFatalFailure()) return;
        // Unsettled, as it is right after the take: how the program grows take by take.
        const Sample now = sample(app->pid());
        std::printf("  dictation %2d: program %.1f MiB, total %.1f MiB\n", i + 1, mib(now.pss_kib.front()),
                    mib(now.total_kib));
        std::fflush(stdout);
    }
    const auto [after, anchor_after] = settled_beside_window();
    ASSERT_TRUE(app->running()) << log_text();
    char what[96];
    std::snprintf(what, sizeof what, "after %d dictations of %.0f s", g_dictations, g_take_seconds);
    print_sample(what, after);
    record("after dictations", after, &anchor_after);
}

}  // namespace

int main(int argc, char** argv) {
    bool repeat_given = false;
    for (int i = 1; i < argc; ++i) repeat_given = repeat_given || std::string_view(argv[i]).starts_with("--gtest_repeat");
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        try {
            if (arg.starts_with("--dictations="))
                g_dictations = std::stoi(std::string(arg.substr(13)));
            else if (arg.starts_with("--take-seconds="))
                g_take_seconds = std::stod(std::string(arg.substr(15)));
            else
                throw std::invalid_argument(std::string(arg));
        } catch (const std::exception&) {
            std::fprintf(stderr, "usage: %s [--dictations=N] [--take-seconds=S] [--gtest_repeat=R]\n", argv[0]);
            return 2;
        }
    }
    if (g_dictations < 0 || !(g_take_seconds > 0) || g_take_seconds > 110) {
        std::fprintf(stderr, "dictations must be 0 or more and a take 0 to 110 s long\n");
        return 2;
    }
    if (!repeat_given) GTEST_FLAG_SET(repeat, k_default_runs);
    ::testing::UnitTest::GetInstance()->listeners().Append(new MemorySummary);
    // This program's own home, as every test program has it (the
    // application's folders are the session's).
    vesk_test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / ".cache").c_str(), 1);
    vesk_lib::log::shutdown();
    return RUN_ALL_TESTS();
}
