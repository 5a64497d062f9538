// The processor time the application takes while a take is recorded: the
// dictation key held with speech on the microphone, as a returning,
// signed-in user's start leaves it. Counted is user + system time of the
// program and of every process it started (the web processes behind its
// windows' pages and WebKit's network process), over windows of a few
// seconds. Beside it, in the same windows, the anchor: the smallest page
// that shows the same meter, a plain WebKitGTK window whose page sets the
// heights of 11 bars 30 times a second, painted without composited layers
// (this program started again with --meter-page), measured the same way.
//
// Runs on a private desktop and is no test of the suite:
//   scripts/with-desktop taskset -c 2-7 build/desktop/core/bench/vesk_recording_bench [windows] [seconds]
// (5 windows of 10 s by default). It prints each window's share of one
// core for both, then min / median / max and the ratio of the medians, and
// keeps a picture of the recording pill in
// build/test-artifacts/recording-pill/$VESK_PILL_PICTURE.png ("recording"
// by default), and each process's share over all windows. VESK_E2E_APP
// measures another build of the application; two builds compare best run
// at once, each under a scripts/with-desktop of its own, on a busy machine.
// The application runs with WebKit's own choice of compositing, as on a
// user's desktop, not with the end-to-end tests' WEBKIT_DISABLE_COMPOSITING_MODE
// (VESK_BENCH_HARNESS_ENV=1 keeps the tests' setting).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "e2e/app/app_session.h"
#include "spread.h"
#include "logging.h"
#include "support/process_tree.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

int g_windows = 5;
int g_seconds = 10;

// The anchor's page: 11 bars like the pill's, their heights set from a
// moving level 30 times a second.
constexpr const char* k_meter_page = R"(<!doctype html>
<html><head><style>
body { margin: 0; background: #1b1916; display: flex; align-items: center; justify-content: center; height: 100vh; }
.bars { display: inline-flex; align-items: center; gap: 2px; height: 16px; }
.bar { width: 2px; height: 3px; border-radius: 1px; background: #b7522f; }
</style></head><body><span class="bars"></span><script>
const bars = document.querySelector(".bars");
const elements = [];
for (let k = 0; k < 11; ++k) { const e = document.createElement("span"); e.className = "bar"; bars.appendChild(e); elements.push(e); }
const ring = new Array(11).fill(0);
let t = 0;
setInterval(() => {
  t += 1;
  ring.shift();
  ring.push(0.02 + 0.02 * Math.sin(t / 2));
  ring.forEach((v, k) => { elements[k].style.height = Math.min(16, 3 + Math.sqrt(v) * 50) + "px"; });
}, 33);
</script></body></html>)";

int run_meter_page() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "meter anchor");
    gtk_window_set_default_size(GTK_WINDOW(window), 280, 50);
    GtkWidget* view = webkit_web_view_new();
    // Painted without composited layers, the cheapest way WebKit draws a page.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), k_meter_page, "about:blank");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// Clock ticks of user + system time by process, for the tree under `root`.
std::map<pid_t, long long> cpu_ticks(pid_t root) {
    std::map<pid_t, long long> out;
    std::vector<pid_t> all{root};
    for (pid_t p : vesk_test::descendants(root)) all.push_back(p);
    for (pid_t p : all) {
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        // After the name: state is field 3 of the file, utime 14, stime 15.
        if (fields.size() < 13) continue;
        out[p] = std::stoll(fields[11]) + std::stoll(fields[12]);
    }
    return out;
}

// Ticks spent between two readings by processes in both (a process that
// started in between counts from zero).
long long spent(const std::map<pid_t, long long>& before, const std::map<pid_t, long long>& after) {
    long long sum = 0;
    for (const auto& [p, t] : after) {
        auto it = before.find(p);
        sum += t - (it == before.end() ? 0 : it->second);
    }
    return sum;
}


// Whether a web process of the tree has Mesa's software rasteriser loaded:
// it composites its pages with OpenGL in software.
bool maps_software_gl(pid_t root) {
    for (pid_t p : vesk_test::descendants_running(root, "WebKitWebProcess")) {
        std::ifstream maps("/proc/" + std::to_string(p) + "/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("libgallium") != std::string::npos || line.find("swrast_dri") != std::string::npos) return true;
    }
    return false;
}

class RecordingCpu : public AppSession {};

TEST_F(RecordingCpu, KeyHeldWithSpeech) {
    // WebKit's own choice, as a user's start gets it; VESK_BENCH_HARNESS_ENV
    // keeps the end-to-end tests' setting instead.
    if (!std::getenv("VESK_BENCH_HARNESS_ENV")) extra_env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=0");
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    if (HasFatalFailure()) return;

    std::vector<std::string> anchor_env;
    // The floor: a page painted without composited layers.
    for (const auto& e : inherited_env())
        if (!e.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) anchor_env.push_back(e);
    anchor_env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    const fs::path anchor_home = dir / "anchor";
    fs::create_directories(anchor_home / "run");
    fs::permissions(anchor_home / "run", fs::perms::owner_all);
    anchor_env.insert(anchor_env.end(), {"HOME=" + anchor_home.string(), "XDG_RUNTIME_DIR=" + (anchor_home / "run").string(),
                                         "XDG_CACHE_HOME=" + (anchor_home / "cache").string(),
                                         "XDG_DATA_HOME=" + (anchor_home / "data").string()});
    Child anchor({"/proc/self/exe", "--meter-page"}, anchor_env, dir / "anchor.txt");
    ASSERT_TRUE(eventually([&] { return !vesk_test::descendants_running(anchor.pid(), "WebKitWebProcess").empty(); },
                           60s));

    auto voice = start_speaking();
    start_take(vesk_lib::config::RecordingMode::PushToTalk);
    if (HasFatalFailure()) return;
    // The pill has turned to the recording look and the meter moves.
    std::this_thread::sleep_for(2s);
    // What the pill looks like while it records, to hold beside another build's.
    const std::string pill = output_of("xdotool search --onlyvisible --name '^" + k_overlay_title + "$' | head -1");
    const fs::path pictures = fs::path(VESK_E2E_ARTIFACTS_DIR) / "recording-pill";
    fs::create_directories(pictures);
    const char* name = std::getenv("VESK_PILL_PICTURE");
    const std::string pill_xid = pill.substr(0, pill.find('\n'));
    save_window_picture(pill_xid, pictures / ((name ? name : "recording") + std::string(".png")));
    if (auto g = window_geometry(pill_xid)) std::printf("the pill's window: %dx%d\n", g->width, g->height);

    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::vector<double> app_share, anchor_share;
    std::map<std::string, long long> by_process;
    double measured = 0;
    std::printf("%-8s %12s %12s\n", "window", "vesk (%)", "anchor (%)");
    for (int i = 0; i < g_windows; ++i) {
        const auto app_before = cpu_ticks(app->pid());
        const auto anchor_before = cpu_ticks(anchor.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
        const auto app_after = cpu_ticks(app->pid());
        const auto anchor_after = cpu_ticks(anchor.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        app_share.push_back(100.0 * spent(app_before, app_after) / ticks_per_second / wall);
        for (const auto& [p, t] : app_after) {
            auto it = app_before.find(p);
            by_process[vesk_test::executable_name(p)] += t - (it == app_before.end() ? 0 : it->second);
        }
        measured += wall;
        anchor_share.push_back(100.0 * spent(anchor_before, anchor_after) / ticks_per_second / wall);
        std::printf("%-8d %12.1f %12.1f\n", i + 1, app_share.back(), anchor_share.back());
        std::fflush(stdout);
    }
    ASSERT_TRUE(app->running()) << log_text();
    EXPECT_EQ(log_count(k_take_stopped), 0u) << "the take ended while it was measured:\n" << log_text();

    const vesk_bench::Spread a = vesk_bench::spread_of(app_share), m = vesk_bench::spread_of(anchor_share);
    std::printf("recording, vesk + its processes: min %.1f %%  median %.1f %%  max %.1f %% of a core\n", a.min,
                a.median, a.max);
    std::printf("11-bar page, same windows:       min %.1f %%  median %.1f %%  max %.1f %% of a core\n", m.min,
                m.median, m.max);
    std::printf("ratio of the medians: %.2f\n", m.median > 0 ? a.median / m.median : 0.0);
    for (const auto& [name, ticks] : by_process)
        std::printf("  %-20s %5.1f %% of a core over all windows\n", name.c_str(),
                    100.0 * ticks / ticks_per_second / measured);
    std::istringstream log_lines(log_text());
    for (std::string line; std::getline(log_lines, line);)
        if (line.find("OpenGL") != std::string::npos || line.find("LIBGL_ALWAYS_SOFTWARE") != std::string::npos)
            std::printf("log: %s\n", line.c_str());
    std::printf("OpenGL in software in a web process: vesk %s, anchor %s\n", maps_software_gl(app->pid()) ? "yes" : "no",
                maps_software_gl(anchor.pid()) ? "yes" : "no");
    end_take(vesk_lib::config::RecordingMode::PushToTalk);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--meter-page") return run_meter_page();
    ::testing::InitGoogleTest(&argc, argv);
    vesk_lib::log::shutdown();
    if (argc > 1) g_windows = std::max(1, std::atoi(argv[1]));
    if (argc > 2) g_seconds = std::max(1, std::atoi(argv[2]));
    return RUN_ALL_TESTS();
}
