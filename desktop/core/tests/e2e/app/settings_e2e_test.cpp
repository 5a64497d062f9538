// The settings screen of the main window in the real application on a real
// (virtual) desktop: opened from the tray menu, worked through the
// accessibility bus as a user's clicks would, and judged by what the
// application then does: the dictation key it listens to, the cues the
// speakers play, the colours its windows are painted in. The screenshots of
// every tab in both themes stay in a folder the test prints.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "startup/tray_menu.h"
#include "surfaces/cues.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

#ifndef VESK_E2E_ARTIFACTS_DIR
#error "VESK_E2E_ARTIFACTS_DIR must name the folder the screenshots go to"
#endif

namespace {

// Loudness of a sample, out of 32767. The cues are soft: the start cue at the
// default volume peaks near 450, well above the first; a sink that nothing
// plays to gives zeros, below the second.
constexpr int k_cue_heard_peak = 150;
constexpr int k_silent_peak = 16;

struct Colour {
    int r = -1, g = -1, b = -1;
    int brightest() const { return std::max({r, g, b}); }
    int darkest() const { return std::min({r, g, b}); }
};

std::ostream& operator<<(std::ostream& out, const Colour& c) {
    return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// A painted background of the night theme is near black, the day's paper
// near white; nothing in between counts as either.
bool looks_night(const Colour& c) { return c.r >= 0 && c.brightest() < 60; }
bool looks_day(const Colour& c) { return c.r >= 0 && c.darkest() > 200; }

using Geometry = WindowGeometry;

// Zero for a window xdotool cannot measure.
Geometry geometry_of(const std::string& xid) { return window_geometry(xid).value_or(Geometry{}); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class SettingsScreen : public AppSession {
protected:
    void SetUp() override {
        AppSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!have_tool("parec")) GTEST_SKIP() << "parec is missing (scripts/setup installs it)";
    }

    std::string main_window() const {
        return first_line(output_of("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null"));
    }
    std::string pill_window() const {
        return first_line(output_of("xdotool search --onlyvisible --name '^" + k_overlay_title + "$' 2>/dev/null"));
    }

    // Saves what the window shows and answers the mean colour of an area of it.
    Colour shoot(const std::string& xid, const fs::path& png, const Geometry& area) {
        std::istringstream answer(output_of(support("window_shot.py") + " " + xid + " " + quoted(png.string()) +
                                            " " + std::to_string(area.x) + " " + std::to_string(area.y) + " " +
                                            std::to_string(area.width) + " " + std::to_string(area.height) +
                                            " 2>/dev/null"));
        Colour c;
        answer >> c.r >> c.g >> c.b;
        return answer ? c : Colour{};
    }

    // Whether the settings record in the application's store is as asked;
    // false too while the store cannot be read.
    bool stored(const std::function<bool(const vesk_lib::config::AppConfig&)>& holds) {
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return false;
        (void)conn->set_busy_timeout(2000);
        return holds(vesk_lib::config::load_app_config(*conn));
    }

    std::string log_since(std::size_t offset) const {
        const std::string text = log_text();
        return offset < text.size() ? text.substr(offset) : std::string();
    }

    // The loudest sample in what the recorder has written so far.
    static int loudest_in(const fs::path& heard) {
        const std::string bytes = read_all(heard);
        int loudest = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                          static_cast<std::uint8_t>(bytes[i + 1]) << 8);
            loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
        }
        return loudest;
    }

    // A take spoken while `key` is held, and the loudest sample the speakers
    // played from the press until just before the release: the start cue's
    // time, before the stop cue. The key stays down until the cue has been
    // heard, or, with `cue` false, until the application says it skipped
    // it, as well as the take's own 2.2 s: on a busy machine the cue sounds
    // whenever the application gets to it.
    int loudest_while_holding(const std::string& key, bool cue) {
        const fs::path heard = dir / "speakers.raw";
        fs::remove(heard);
        auto recorder = pulse->spawn({"parec", "--device=" + std::string(vesk_test::k_pulse_speakers) + ".monitor",
                                      "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"},
                                     heard);
        // An idle null sink renders in long blocks until a recorder's first
        // data arrives; from then on it runs at the recorder's latency.
        EXPECT_TRUE(eventually([&] { return fs::exists(heard) && fs::file_size(heard) > 0; }, 30s))
            << "the recorder heard nothing";
        const std::string skipped = fmt::format(fmt::runtime(vesk_lib::lib::k_cue_skipped_log), "start");
        const std::size_t skipped_before = log_count(skipped);
        int loudest = 0;
        dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk, key, [&] {
            if (cue)
                EXPECT_TRUE(eventually([&] { return loudest_in(heard) > k_cue_heard_peak; }, 60s))
                    << "no start cue on the speakers; the loudest sample was " << loudest_in(heard) << "\n"
                    << log_text();
            else
                expect_logged_again(skipped, skipped_before);
            recorder->stop();
            loudest = loudest_in(heard);
        });
        return loudest;
    }

    // The editor gets the keyboard back after the main window had it.
    void refocus_editor() {
        ASSERT_TRUE(xdotool("windowactivate --sync " + editor_xid + " >/dev/null 2>&1"));
        ASSERT_TRUE(eventually(
            [&] { return output_of("xdotool getactivewindow").find(editor_xid) != std::string::npos; }, 30s));
    }

    fs::path artifacts() const {
        const fs::path folder = fs::path(VESK_E2E_ARTIFACTS_DIR) / "settings";
        fs::create_directories(folder);
        return folder;
    }
};

}  // namespace

TEST_F(SettingsScreen, TheTrayOpensItAndItsHotkeyAndSoundEffectsTakeHoldAtOnce) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();
    ASSERT_FALSE(shows("Sound Effects")) << "settings before the tray asked for them";

    // From the tray, with another program in front: the main window comes
    // forward on the settings screen, its Account tab first.
    ASSERT_TRUE(choose_in_tray(vesk_lib::lib::k_tray_settings_text)) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Settings sections"); }, 60s)) << screen_text();
    ASSERT_TRUE(press("push button", "General")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Sound Effects"); }, 30s)) << screen_text();
    const std::string text = screen_text();
    for (const char* expected : {"Settings", "Back", "General", "Hotkey", "About", "Appearance", "Launch at Login"})
        EXPECT_THAT(text, ::testing::HasSubstr(expected));
    const std::string main = main_window();
    ASSERT_FALSE(main.empty());
    EXPECT_TRUE(eventually([&] { return output_of("xdotool getactivewindow").find(main) != std::string::npos; }, 30s))
        << "the main window stayed behind the editor";

    // Sound effects on: the start cue sounds on the speakers.
    ASSERT_TRUE(press("toggle button", "Sound Effects")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return stored([](const auto& c) { return c.audio_feedback; }); }, 30s));

    // A new dictation key, captured from the keyboard.
    ASSERT_TRUE(press("push button", "Hotkey")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Global Hotkey"); }, 30s)) << screen_text();
    ASSERT_TRUE(press("push button", "Capture")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Press…"); }, 30s)) << screen_text();
    ASSERT_TRUE(xdotool("key Alt_L"));
    ASSERT_TRUE(eventually([&] { return stored([](const auto& c) { return c.hotkey == "LeftOption"; }); }, 30s));
    EXPECT_TRUE(eventually([&] { return shows("Left Alt") && !shows("Press…"); }, 30s)) << screen_text();

    // The new key dictates without a restart, and the start cue plays.
    refocus_editor();
    const int with_cue = loudest_while_holding("Alt_L", true);
    expect_dictated("the double heard this");
    EXPECT_GT(with_cue, k_cue_heard_peak) << "no start cue on the speakers";

    // The old key starts nothing any more. Presses are handled in their
    // order, so once the next take's press is in the log, one of the old
    // key would be there before it.
    const std::size_t before_old_key = log_text().size();
    {
        auto voice = start_speaking();
        ASSERT_TRUE(xdotool("keydown Control_L"));
        std::this_thread::sleep_for(2200ms);
        ASSERT_TRUE(xdotool("keyup Control_L"));
    }

    // Sound effects off: the same take, and the speakers stay silent.
    ASSERT_TRUE(press("push button", "General")) << read_all(dir / "press.txt");
    ASSERT_TRUE(press("toggle button", "Sound Effects")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return stored([](const auto& c) { return !c.audio_feedback; }); }, 30s));
    refocus_editor();
    const std::size_t before_silent_take = log_text().size();
    const int without_cue = loudest_while_holding("Alt_L", false);
    EXPECT_LT(without_cue, k_silent_peak) << "a cue played with sound effects off";
    EXPECT_TRUE(eventually([&] { return history_texts().size() == 2; }, 60s)) << log_text();
    EXPECT_THAT(log_since(before_silent_take),
                ::testing::HasSubstr(fmt::format(fmt::runtime(vesk_lib::lib::k_cue_skipped_log), "start")));
    EXPECT_THAT(history_texts(), ::testing::Each(::testing::HasSubstr("the double heard this")));
    // Of the presses and takes since the old key, the silent take's alone.
    for (const std::string line : {"[hotkey] Pressed mode=", "[overlay] recording-started"}) {
        const auto count = [&] {
            const std::string since = log_since(before_old_key);
            std::size_t n = 0;
            for (auto at = since.find(line); at != std::string::npos; at = since.find(line, at + 1)) ++n;
            return n;
        };
        EXPECT_TRUE(eventually([&] { return count() > 0; }, 30s)) << line << "\n" << log_since(before_old_key);
        EXPECT_EQ(count(), 1u) << line << "\n" << log_since(before_old_key);
    }
}

TEST_F(SettingsScreen, AppearanceRepaintsTheMainWindowAndThePillAndEveryTabIsKept) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    ASSERT_TRUE(choose_in_tray(vesk_lib::lib::k_tray_settings_text)) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Settings sections"); }, 60s)) << screen_text();
    const std::string main = main_window();
    ASSERT_FALSE(main.empty());
    const std::string pill = pill_window();
    ASSERT_FALSE(pill.empty());
    const fs::path folder = artifacts();
    std::cout << "[ screenshots ] " << folder.string() << std::endl;

    struct Look {
        const char* choice;  // as the switch shows it, in upper case
        const char* name;
        bool (*painted)(const Colour&);
    };
    const Look looks[] = {{"NIGHT", "night", looks_night}, {"DAY", "day", looks_day}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        ASSERT_TRUE(click("push button", "General")) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("Sound Effects"); }, 30s)) << screen_text();
        ASSERT_TRUE(click("radio button", look.choice)) << read_all(dir / "press.txt");
        EXPECT_TRUE(eventually([&] { return stored([&](const auto& c) { return c.theme == look.name; }); }, 30s));

        // The main window's background: a strip of the header between the
        // back button and the title.
        const Geometry header{200, 4, 100, 10};
        Colour seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen = shoot(main, folder / (std::string("main-window-") + look.name + ".png"), header);
                return look.painted(seen);
            },
            30s))
            << seen;

        // The pill, lifted by the pointer over it, wears the theme's paper:
        // a strip across it between its top edge and the key cap it shows.
        // The pointer arrives the way a mouse brings it, with a movement of
        // the device at the end (a warp alone no device reports).
        const Geometry at = geometry_of(pill);
        ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(at.x + at.width / 2 - 1) + " " +
                            std::to_string(at.y + at.height / 2) + " mousemove_relative 1 0"));
        EXPECT_TRUE(eventually(
            [&] {
                const Geometry now = geometry_of(pill);
                seen = shoot(pill, folder / (std::string("pill-") + look.name + ".png"),
                             {now.width / 2 - 40, now.height / 2 - 12, 80, 3});
                return look.painted(seen);
            },
            30s))
            << seen;
        ASSERT_TRUE(xdotool("mousemove --sync 5 5"));

        // Each tab once its own rows show; General last, so it is shot
        // fresh from a tab change rather than where the theme switch is.
        const std::pair<const char*, const char*> tabs[] = {
            {"Account", "Sign out"}, {"Hotkey", "Global Hotkey"}, {"About", "Version"}, {"General", "Sound Effects"}};
        for (const auto& [tab, row] : tabs) {
            ASSERT_TRUE(click("push button", tab)) << read_all(dir / "press.txt");
            ASSERT_TRUE(eventually([&] { return shows(row); }, 30s)) << screen_text();
            EXPECT_TRUE(look.painted(shoot(main, folder / (std::string("settings-") + tab + "-" + look.name + ".png"),
                                           header)));
        }
    }
}
