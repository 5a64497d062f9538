// The memory the application holds once it has started and settled, as a
// returning, signed-in user's start leaves it: the proportional set size
// (PSS) of the program and of every process it started (the web processes
// behind its windows' pages and WebKit's network process), summed.
//
// Runs on a private desktop and is no test of the suite:
//   scripts/with-desktop build/desktop/core/bench/vesk_memory_bench
// Each start prints one line per process and a total; --gtest_repeat=N
// starts the application N times.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app/app_session.h"
#include "support/process_tree.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

// Settled: the same processes and a total within 1 % for five samples a
// second apart. A start that never settles is measured after a minute.
constexpr auto k_sample_every = 1s;
constexpr int k_settled_samples = 5;
constexpr double k_settled_ratio = 0.01;
constexpr auto k_settle_limit = 60s;

struct Sample {
    std::vector<pid_t> processes;  // the program first
    std::vector<std::int64_t> pss_kib;
    std::int64_t total_kib = 0;
};

Sample sample(pid_t program) {
    Sample s;
    s.processes.push_back(program);
    for (pid_t p : vesk_test::descendants(program)) s.processes.push_back(p);
    for (pid_t p : s.processes) {
        const std::int64_t kib = vesk_test::pss_kib(p).value_or(0);
        s.pss_kib.push_back(kib);
        s.total_kib += kib;
    }
    return s;
}

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

class MemoryAfterStart : public AppSession {};

TEST_F(MemoryAfterStart, SettledSignedInStart) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();

    Sample last = sample(app->pid());
    int steady = 0;
    const auto until = std::chrono::steady_clock::now() + k_settle_limit;
    while (steady < k_settled_samples && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(k_sample_every);
        Sample now = sample(app->pid());
        const bool same_processes = now.processes == last.processes;
        const double change =
            std::abs(static_cast<double>(now.total_kib - last.total_kib)) / std::max<double>(1, last.total_kib);
        steady = same_processes && change <= k_settled_ratio ? steady + 1 : 0;
        last = std::move(now);
    }
    ASSERT_TRUE(app->running()) << log_text();

    int web_processes = 0;
    std::printf("%-8s %-24s %10s\n", "pid", "executable", "PSS (MiB)");
    for (std::size_t i = 0; i < last.processes.size(); ++i) {
        const std::string name = vesk_test::executable_name(last.processes[i]);
        if (name == "WebKitWebProcess") ++web_processes;
        std::printf("%-8d %-24s %10.1f\n", static_cast<int>(last.processes[i]), name.c_str(), mib(last.pss_kib[i]));
    }
    std::printf("total PSS %.1f MiB over %zu processes, %d web processes%s\n", mib(last.total_kib),
                last.processes.size(), web_processes, steady < k_settled_samples ? " (not settled)" : "");
}

}  // namespace
