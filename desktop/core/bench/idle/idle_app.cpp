// The processor time the whole application takes while nothing happens: the
// program and every process it started (the web processes behind its pages
// and WebKit's network process), as a returning, signed-in user's start
// leaves it, beside parec recording the same microphone of the same sound
// server over the same windows.
//
// Runs on a private desktop and is no test of the suite:
//   scripts/with-desktop taskset -c 2-7 build/desktop/core/bench/vesk_idle_app_bench
// Two starts: "DefaultSettings" (the microphone opened only for a take)
// beside parec with the server's default fragment, and "MicrophoneAlwaysOn"
// beside parec asking for the fragment the capture asks for while nothing
// records. Both record one source, which runs at the smallest latency its
// recorders ask for: a parec asking for less would make the source, and so
// the application, wake that much more often. Select one
// with --gtest_filter=*DefaultSettings. VESK_IDLE_WINDOWS (default 3) and
// VESK_IDLE_SECONDS (default 60) set how many windows are measured and how
// long each is. Each window prints the CPU of both, then min/median/max and
// the ratio of the medians; the last window's busiest threads (by wake-ups)
// show what still wakes, with their processor time.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "e2e/app/app_session.h"
#include "spread.h"
#include "support/process_tree.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

// After the start's last line: the pages have loaded, the first passes of
// every background task have run.
constexpr auto k_settle = 20s;
constexpr auto k_parec_settle = 3s;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// A process's processor time so far (every thread, the ended ones too), in
// nanoseconds; 0 once it is gone.
std::int64_t cpu_ns(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Context switches of a thread so far: every time it went to sleep and woke.
std::int64_t switches(const fs::path& task) {
    std::ifstream status(task / "status");
    std::int64_t total = 0;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("voluntary_ctxt_switches:") && !line.starts_with("nonvoluntary_ctxt_switches:"))
            continue;
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return total;
}

struct ThreadSample {
    std::string name;  // "process/thread"
    std::int64_t switches = 0;
    std::int64_t cpu_ns = 0;
};

// A thread's time on a processor so far, in nanoseconds (schedstat's first
// field).
std::int64_t thread_cpu_ns(const fs::path& task) {
    std::ifstream in(task / "schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

// Every thread of the processes, by "pid/tid".
std::map<std::string, ThreadSample> threads_of(const std::vector<pid_t>& processes) {
    std::map<std::string, ThreadSample> out;
    for (pid_t p : processes) {
        const std::string process = vesk_test::executable_name(p);
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
            const std::string id = std::to_string(p) + "/" + task.path().filename().string();
            out[id] = ThreadSample{process + "/" + first_line(task.path() / "comm"), switches(task.path()),
                                   thread_cpu_ns(task.path())};
        }
    }
    return out;
}

struct Tree {
    std::vector<pid_t> processes;  // the program first
    std::map<pid_t, std::int64_t> cpu;
};

Tree tree_of(pid_t program) {
    Tree t;
    t.processes.push_back(program);
    for (pid_t p : vesk_test::descendants(program)) t.processes.push_back(p);
    for (pid_t p : t.processes) t.cpu[p] = cpu_ns(p);
    return t;
}

double percent(std::int64_t ns, std::chrono::seconds window) {
    return static_cast<double>(ns) / 1e7 / static_cast<double>(window.count());
}


class IdleApp : public AppSession {
protected:
    void measure(bool mic_always_on, const std::vector<std::string>& parec_options) {
        sign_in(vesk_lib::config::RecordingMode::PushToTalk);
        if (HasFatalFailure()) return;
        if (mic_always_on) {
            auto opened = vesk_lib::config::open_app_db(db_path().string());
            ASSERT_TRUE(opened) << opened.error();
            auto record = vesk_lib::config::load_app_config(opened->conn);
            record.mic_always_on = true;
            ASSERT_TRUE(vesk_lib::config::save_app_config(opened->conn, record));
        }
        launch();
        if (HasFatalFailure()) return;
        if (mic_always_on) {
            ASSERT_TRUE(eventually([&] { return log_text().find("[audio] Always-on stream up") != std::string::npos; },
                                   60s))
                << log_text();
        }
        std::this_thread::sleep_for(k_settle);

        std::vector<std::string> parec_argv = {"parec", "--device=" + std::string(vesk_test::k_pulse_mic)};
        parec_argv.insert(parec_argv.end(), parec_options.begin(), parec_options.end());
        auto parec = pulse->spawn(parec_argv, "/dev/null");
        ASSERT_TRUE(parec && parec->pid() > 0) << "parec did not start (pulseaudio-utils)";
        std::this_thread::sleep_for(k_parec_settle);

        const int windows = env_int("VESK_IDLE_WINDOWS", 3);
        const auto window = std::chrono::seconds(env_int("VESK_IDLE_SECONDS", 60));
        std::string parec_text;
        for (const auto& o : parec_options) parec_text += " " + o;
        std::printf("idle %s, %d windows of %lld s, beside parec%s:\n",
                    mic_always_on ? "with the microphone always on" : "with default settings", windows,
                    static_cast<long long>(window.count()), parec_text.empty() ? " (default fragment)" : parec_text.c_str());

        // The commands the pages ask of the core while nothing happens (their
        // timers), over all windows.
        const std::size_t commands_before = log_count("[cmd] ");
        std::vector<double> ours, theirs;
        std::map<std::string, ThreadSample> threads_before, threads_after;
        for (int w = 0; w < windows; ++w) {
            const Tree before = tree_of(app->pid());
            const std::int64_t parec_before = cpu_ns(parec->pid());
            threads_before = threads_of(before.processes);
            std::this_thread::sleep_for(window);
            const Tree after = tree_of(app->pid());
            const std::int64_t parec_after = cpu_ns(parec->pid());
            threads_after = threads_of(after.processes);
            ASSERT_TRUE(app->running()) << log_text();

            // By executable: a process that started during the window counts
            // from 0, one that ended is lost (and named).
            std::map<std::string, std::int64_t> by_name;
            std::int64_t total = 0;
            for (const auto& [pid, ns] : after.cpu) {
                const auto was = before.cpu.find(pid);
                const std::int64_t used = ns - (was == before.cpu.end() ? 0 : was->second);
                by_name[vesk_test::executable_name(pid)] += used;
                total += used;
            }
            std::string ended;
            for (const auto& [pid, ns] : before.cpu)
                if (!after.cpu.contains(pid)) ended += " " + std::to_string(pid);
            ours.push_back(percent(total, window));
            theirs.push_back(percent(parec_after - parec_before, window));
            std::printf("  window %d: vesk %.3f %% (", w + 1, ours.back());
            bool first = true;
            for (const auto& [name, ns] : by_name) {
                std::printf("%s%s %.1f ms", first ? "" : ", ", name.c_str(), static_cast<double>(ns) / 1e6);
                first = false;
            }
            std::printf(")  parec %.3f %%%s%s\n", theirs.back(), ended.empty() ? "" : "  ended:", ended.c_str());
        }

        const vesk_bench::Spread a = vesk_bench::spread_of(ours), b = vesk_bench::spread_of(theirs);
        std::printf("  vesk  %% of a core min/median/max: %.3f / %.3f / %.3f\n", a.min, a.median, a.max);
        std::printf("  parec %% of a core min/median/max: %.3f / %.3f / %.3f\n", b.min, b.median, b.max);
        if (b.median > 0) std::printf("  ratio of the medians: %.2f\n", a.median / b.median);
        std::printf("  commands logged by the core during the windows: %zu\n", log_count("[cmd] ") - commands_before);

        // What woke in the last window, busiest first, with the time each
        // thread spent on a processor.
        struct Wake {
            std::int64_t n = 0, ns = 0;
            std::string name;
        };
        std::vector<Wake> wakes;
        for (const auto& [id, t] : threads_after) {
            const auto was = threads_before.find(id);
            const bool known = was != threads_before.end();
            const std::int64_t n = t.switches - (known ? was->second.switches : 0);
            const std::int64_t ns = t.cpu_ns - (known ? was->second.cpu_ns : 0);
            if (n > 0) wakes.push_back({n, ns, t.name + " (" + id + ")"});
        }
        std::ranges::sort(wakes, [](const Wake& a, const Wake& b) { return a.n > b.n; });
        std::printf("  wake-ups in the last window, and processor time:\n");
        for (std::size_t i = 0; i < wakes.size() && i < 20; ++i)
            std::printf("    %7lld  %8.1f ms  %s\n", static_cast<long long>(wakes[i].n),
                        static_cast<double>(wakes[i].ns) / 1e6, wakes[i].name.c_str());
    }
};

TEST_F(IdleApp, DefaultSettings) { measure(false, {}); }

TEST_F(IdleApp, MicrophoneAlwaysOn) {
    measure(true, {"--latency-msec=" + std::to_string(vesk_lib::audio::capture::k_idle_fragment.count())});
}

}  // namespace
