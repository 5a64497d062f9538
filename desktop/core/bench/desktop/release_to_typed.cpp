// Release → typed on the test desktop: from letting go of the dictation key
// to the transcript in the focused editor, with a speech service (the local
// double) that answers at once, for takes of 10 s and 60 s. Beside it, in
// the same run and into the same editor window:
//   chain  the naive chain: the take's WAV encoded with opusenc at the
//          release, sent with curl to the same double, pasted with xclip
//          and one XTest Ctrl+V stroke (xdotool key ctrl+v);
//   paste  a plain paste: xclip and the one stroke.
// The three are interleaved take by take, so load on the machine falls on
// all of them alike. Each figure is min / median / max in milliseconds;
// the ratios compare the medians. For the application it also prints the
// release → request part (the double's arrival time) and the request →
// typed rest.
//
// Runs on a private desktop and is no test of the suite:
//   scripts/with-desktop taskset -c 2-7 build/desktop/core/bench/vesk_release_typed_bench
// VESK_BENCH_TAKES=N sets the takes of each length (5 by default),
// VESK_BENCH_LENGTHS=10,60 the take lengths in seconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app/app_session.h"
#include "spread.h"
#include "util/json.h"

// Last: Xlib's macros (Status, None, True, ...) would rename the project's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

using Clock = std::chrono::steady_clock;

using vesk_bench::ms_between;

struct Figures {
    std::vector<double> values;
    double min() const { return vesk_bench::spread_of(values).min; }
    double max() const { return vesk_bench::spread_of(values).max; }
    double median() const { return vesk_bench::spread_of(values).median; }
};

void print_row(const std::string& name, const Figures& f) {
    if (f.values.empty()) return;
    std::printf("  %-34s %8.1f %8.1f %8.1f   (n=%zu)\n", name.c_str(), f.min(), f.median(), f.max(), f.values.size());
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::max(1, std::atoi(v));
}

std::vector<int> env_lengths() {
    std::vector<int> lengths;
    const char* v = std::getenv("VESK_BENCH_LENGTHS");
    std::istringstream in(v && *v ? v : "10,60");
    for (std::string part; std::getline(in, part, ',');)
        if (const int s = std::atoi(part.c_str()); s > 0) lengths.push_back(s);
    return lengths;
}

// Spelt-out numbers: the double's answers differ from take to take without
// digits, which a dictation cleanup might reformat.
std::string words_for(int n) {
    static const char* const ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    std::string out;
    for (char c : std::to_string(n)) {
        if (!out.empty()) out += ' ';
        out += ones[c - '0'];
    }
    return out;
}

class ReleaseToTyped : public AppSession {
protected:
    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
        AppSession::TearDown();
    }

    // Lets go of the key through XTest from this process, so the clock
    // starts at the release itself rather than at a tool's start.
    Clock::time_point release_key() {
        const KeyCode code = XKeysymToKeycode(m_display, XK_Control_L);
        const auto at = Clock::now();
        XTestFakeKeyEvent(m_display, code, 0, CurrentTime);
        XFlush(m_display);
        return at;
    }

    // Polls the editor's content closely until it holds the text.
    std::optional<Clock::time_point> wait_typed(const std::string& text, std::chrono::seconds limit = 60s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (editor_text().find(text) != std::string::npos) return Clock::now();
            std::this_thread::sleep_for(500us);
        }
        return std::nullopt;
    }

    // Puts the text on the clipboard with xclip, which serves it from the
    // background once it owns the selection.
    static bool xclip_in(const std::string& text) {
        std::FILE* pipe = ::popen("xclip -selection clipboard -i", "w");
        if (!pipe) return false;
        std::fwrite(text.data(), 1, text.size(), pipe);
        return ::pclose(pipe) == 0;
    }

    // One take of the application: the key held for `seconds` while the
    // voice plays, then released; the time to the text in the editor.
    struct AppTake {
        double typed_ms = 0;
        double request_ms = 0;
        // The application's traced steps, in ms after the release, in their order.
        std::vector<std::pair<std::string, double>> steps;
    };

    // The "[trace] STEP mono=MS" lines the log got after `offset`, each as
    // milliseconds after `from` (both are the same monotonic clock).
    std::vector<std::pair<std::string, double>> traced_steps(std::size_t offset, Clock::time_point from) const {
        static const std::regex line(R"(\[trace\] (.+) mono=([0-9.]+))");
        const std::string text = log_text();
        const double from_ms = std::chrono::duration<double, std::milli>(from.time_since_epoch()).count();
        std::vector<std::pair<std::string, double>> steps;
        std::istringstream lines(offset < text.size() ? text.substr(offset) : std::string());
        std::smatch m;
        for (std::string l; std::getline(lines, l);)
            if (std::regex_search(l, m, line)) steps.emplace_back(m[1].str(), std::stod(m[2].str()) - from_ms);
        return steps;
    }
    std::optional<AppTake> app_take(int seconds, const std::string& text) {
        service.set_default("/dictate", vesk_test::Reply::json(200, "{\"text\":\"" + text + "\"}"));
        const std::size_t sent_before = service.count("/dictate");
        const std::size_t restores_before = log_count("[injector] clipboard restore");
        auto voice = start_speaking();
        start_take(vesk_lib::config::RecordingMode::PushToTalk);
        if (HasFatalFailure()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const std::size_t log_offset = log_text().size();
        const auto released = release_key();
        const auto typed = wait_typed(text);
        voice.reset();
        if (!typed) {
            ADD_FAILURE() << "the take never reached the editor:\n" << log_text();
            return std::nullopt;
        }
        AppTake take{.typed_ms = ms_between(released, *typed)};
        const auto sent = service.requests("/dictate");
        if (sent.size() > sent_before) take.request_ms = ms_between(released, sent.back().at);
        // The clipboard's restore ends the insertion; the next step starts after it.
        expect_logged_again("[injector] clipboard restore", restores_before);
        take.steps = traced_steps(log_offset, released);
        return take;
    }

    // The naive chain at the release: encode, send, paste.
    std::optional<double> chain_take(const fs::path& wav, const std::string& text) {
        service.set_default("/dictate", vesk_test::Reply::json(200, "{\"text\":\"" + text + "\"}"));
        const fs::path opus = dir / "chain.opus";
        const auto start = Clock::now();
        if (std::system(("opusenc --quiet " + quoted(wav.string()) + " " + quoted(opus.string())).c_str()) != 0) {
            ADD_FAILURE() << "opusenc failed";
            return std::nullopt;
        }
        const std::string answer = output_of("curl -s -X POST -H 'Authorization: Bearer " + k_session_token +
                                             "' -H 'Content-Type: audio/ogg' --data-binary @" +
                                             quoted(opus.string()) + " " + service.base_url() + "/dictate");
        const auto parsed = vesk_lib::Json::parse(answer, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("text") || !parsed["text"].is_string()) {
            ADD_FAILURE() << "the double answered curl with: " << answer;
            return std::nullopt;
        }
        if (!xclip_in(parsed["text"].get<std::string>()) || !xdotool("key ctrl+v")) {
            ADD_FAILURE() << "xclip or xdotool failed";
            return std::nullopt;
        }
        const auto typed = wait_typed(text);
        if (!typed) {
            ADD_FAILURE() << "the chain's text never reached the editor";
            return std::nullopt;
        }
        return ms_between(start, *typed);
    }

    // A plain paste of the text into the editor.
    std::optional<double> paste_take(const std::string& text) {
        const auto start = Clock::now();
        if (!xclip_in(text) || !xdotool("key ctrl+v")) {
            ADD_FAILURE() << "xclip or xdotool failed";
            return std::nullopt;
        }
        const auto typed = wait_typed(text);
        if (!typed) {
            ADD_FAILURE() << "the plain paste never reached the editor";
            return std::nullopt;
        }
        return ms_between(start, *typed);
    }

    Display* m_display = nullptr;
};

TEST_F(ReleaseToTyped, TakesOfEachLengthBesideTheChainAndAPlainPaste) {
    for (const char* tool : {"opusenc", "curl"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(m_display, nullptr);
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    const int takes = env_int("VESK_BENCH_TAKES", 5);
    int serial = 0;
    struct Length {
        int seconds;
        Figures app, request, rest, chain, paste;
        std::vector<std::string> step_order;
        std::map<std::string, Figures> steps;
    };
    std::vector<Length> results;
    for (const int seconds : env_lengths()) {
        Length length{.seconds = seconds};
        const fs::path wav = dir / ("chain_" + std::to_string(seconds) + ".wav");
        write_speech_like_wav(wav, seconds);
        for (int i = 0; i < takes; ++i) {
            const auto app = app_take(seconds, "vesk typed " + words_for(++serial));
            if (!app) return;
            length.app.values.push_back(app->typed_ms);
            for (const auto& [step, at] : app->steps) {
                if (!length.steps.contains(step)) length.step_order.push_back(step);
                length.steps[step].values.push_back(at);
            }
            if (app->request_ms > 0) {
                length.request.values.push_back(app->request_ms);
                length.rest.values.push_back(app->typed_ms - app->request_ms);
            }
            const auto chain = chain_take(wav, "chain typed " + words_for(++serial));
            if (!chain) return;
            length.chain.values.push_back(*chain);
            const auto paste = paste_take("plain paste " + words_for(++serial));
            if (!paste) return;
            length.paste.values.push_back(*paste);
            std::printf("%d s take %d: vesk %.1f ms (request at %.1f), chain %.1f ms, paste %.1f ms\n", seconds, i + 1,
                        app->typed_ms, app->request_ms, *chain, *paste);
            std::fflush(stdout);
        }
        results.push_back(std::move(length));
    }

    std::printf("\nrelease → typed, ms                       min   median      max\n");
    for (const Length& l : results) {
        std::printf("%d s take\n", l.seconds);
        print_row("vesk: release → typed", l.app);
        print_row("vesk: release → request", l.request);
        print_row("vesk: request → typed", l.rest);
        for (const std::string& step : l.step_order) print_row("  trace: " + step, l.steps.at(step));
        print_row("chain: opusenc + curl + xclip + key", l.chain);
        print_row("plain paste: xclip + key", l.paste);
        std::printf("  ratio vesk/chain %.2f, vesk/paste %.2f (medians)\n", l.app.median() / l.chain.median(),
                    l.app.median() / l.paste.median());
    }
}

}  // namespace
