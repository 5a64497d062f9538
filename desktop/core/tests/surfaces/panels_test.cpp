// The pop-up panels on the headless desktop: building them at start, showing
// one again, where the rewrite prompt and the translation preview go on the
// recording pill's monitor (monitors of different sizes and scales), and the
// preview's height from its two texts.

#include "surfaces/panels.h"


#include <gtest/gtest.h>

#include "support/geometry_print.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

namespace {

using namespace vesk_lib;
using vesk::platform::LogicalPosition;
using vesk::platform::LogicalSize;
using vesk::platform::Monitor;
using vesk::shell::Json;
using Strings = std::vector<std::string>;

// Logical rectangles: A (0, 0) 1920x1080 at 1, primary; B (1920, 0)
// 2560x1440 at 2; C (-1280, 300) 1280x1024 at 1.
const std::vector<Monitor> k_panel_desk = {{"A", 0, 0, 1920, 1080, 1.0, true},
                                           {"B", 3840, 0, 5120, 2880, 2.0, false},
                                           {"C", -1280, 300, 1280, 1024, 1.0, false}};

// Labels of the windows that must exist once prebuild_panel_windows has run; the first test looks
// each one up by its label.
const char* const k_panels[] = {lib::k_rewrite_prompt_label, lib::k_translate_menu_label, lib::k_translate_preview_label};

// Each test gets a freshly started headless shell with the three-monitor desk. The two text slots
// are reached through free functions rather than through the harness, so they are emptied on both
// sides of a test to keep one test's text out of the next.
class Panels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(h.start(), "");
        // Monitors are given in physical pixels, while windows are placed in logical ones: B's
        // 3840 and 5120x2880 divided by its scale of 2 give x 1920 and 2560x1440.
        h.desktop->set_monitors(k_panel_desk);
        lib::rewrite_text_slot().set(std::nullopt);
        lib::translate_preview_slot().set(std::nullopt);
    }
    void TearDown() override {
        h.stop();
        lib::rewrite_text_slot().set(std::nullopt);
        lib::translate_preview_slot().set(std::nullopt);
    }

    const vesk::shell::AppHandle& app() { return *h.handle; }

    // The label must be free, so a test that builds several pills destroys the old one first. A
    // failed ASSERT here leaves only this helper; the calling test runs on.
    void make_pill(LogicalPosition at) {
        vesk::platform::WindowOptions o;
        o.label = lib::k_recording_overlay_label;
        o.position = at;
        o.size = {280, 50};
        ASSERT_TRUE(app().create_window(o));
    }
    void destroy(const std::string& label) {
        // The first case of a loop calls this before any pill exists, so a label without a window
        // has to be accepted.
        h.desktop->sync([&] { h.desktop->destroy_window(label); });
    }
    vesk::platform::HeadlessDesktop::WindowModel model(const std::string& label) {
        // The empty task lets work already queued for the desktop run before the model is read;
        // without it a move or resize could still be pending.
        h.desktop->sync([] {});
        auto m = h.desktop->window_model(label);
        EXPECT_TRUE(m) << label;
        // A missing window is recorded as a failure under its label, then a default model is
        // returned so that the caller's checks do not read an empty optional.
        return m.value_or(vesk::platform::HeadlessDesktop::WindowModel{});
    }
    // The "panel-shown" payloads that reached the main window since the last call.
    Strings panels_shown() {
        h.desktop->sync([] {});
        Strings out;
        const auto inbox = h.desktop->inbox("main");
        for (std::size_t i = seen; i < inbox.size(); ++i) {
            // With exceptions turned off, text that is not JSON yields a discarded value. The
            // is_object test must come first, because value() throws on anything but an object.
            auto msg = Json::parse(inbox[i], nullptr, false);
            if (msg.is_object() && msg.value("event", "") == lib::k_panel_shown_event)
                out.push_back(msg["payload"].get<std::string>());
        }
        // Taken from the copy just read, not from a new look at the inbox, so a message that
        // arrives in between is left for the next call.
        seen = inbox.size();
        return out;
    }

    vesk_test::ShellHarness h;
    // Counts all messages read from the main window's inbox, not only the panel-shown ones.
    std::size_t seen = 0;
};

TEST_F(Panels, AreBuiltHiddenAtStartAndNeverPulledForward) {
    lib::prebuild_panel_windows(app());
    for (const char* label : k_panels) {
        SCOPED_TRACE(label);
        const auto m = model(label);
        EXPECT_FALSE(m.visible);
        EXPECT_FALSE(m.focused);
        // Position and size are the same for all three panels at this stage; showing one sets its
        // real place and size.
        EXPECT_EQ(m.position, (LogicalPosition{0, 0}));
        EXPECT_EQ(m.size, (LogicalSize{500, 480}));
        EXPECT_EQ(m.options.url, "index.html");
        EXPECT_EQ(m.title, "");
        EXPECT_TRUE(m.always_on_top);
        EXPECT_FALSE(m.decorations);
        EXPECT_FALSE(m.options.resizable);
        EXPECT_TRUE(m.options.transparent);
    }
    EXPECT_EQ(panels_shown(), Strings{});
}

TEST_F(Panels, ShowingBuildsAMissingPanelAndAnnouncesOneShownAgain) {
    // Missing: built where asked, shown with the keyboard, and nothing to re-mount.
    auto built = lib::show_panel_window(app(), lib::k_translate_menu_label, 180, 196, 700, 760);
    ASSERT_TRUE(built) << built.error();
    auto m = model(lib::k_translate_menu_label);
    EXPECT_TRUE(m.visible);
    EXPECT_TRUE(m.focused);
    EXPECT_EQ(m.position, (LogicalPosition{700, 760}));
    EXPECT_EQ(m.size, (LogicalSize{180, 196}));
    EXPECT_EQ(panels_shown(), Strings{});

    // Hidden and shown again elsewhere: moved, resized and announced with its label.
    lib::hide_window(*built);
    auto again = lib::show_panel_window(app(), lib::k_translate_menu_label, 200, 210, 10, 20);
    ASSERT_TRUE(again);
    m = model(lib::k_translate_menu_label);
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.position, (LogicalPosition{10, 20}));
    EXPECT_EQ(m.size, (LogicalSize{200, 210}));
    EXPECT_EQ(panels_shown(), Strings{lib::k_translate_menu_label});
}

TEST_F(Panels, PromptAndPreviewSitOnThePillsMonitorWithinIt) {
    struct Case {
        const char* name;
        std::optional<LogicalPosition> pill;  // none: no pill window
        LogicalPosition prompt;
        LogicalPosition preview;              // for a 200-high preview
    };
    // Panels are centred on the monitor, not on the pill, with 60 left below the prompt and 80
    // below the preview. On A the prompt gets 960 - 250 = 710 and 1080 - 480 - 60 = 540, the
    // preview 960 - 240 = 720 and 1080 - 200 - 80 = 800. A pill off every monitor gets the fixed
    // fallback, not the primary.
    const Case cases[] = {
        {"pill on A", LogicalPosition{820, 964}, {710, 540}, {720, 800}},
        {"pill on B at scale 2", LogicalPosition{3060, 1324}, {2950, 900}, {2960, 1160}},
        {"pill on C left of the primary", LogicalPosition{-780, 1208}, {-890, 784}, {-880, 1044}},
        // Its corner is on A, most of it on B.
        {"pill mostly on B", LogicalPosition{1900, 500}, {2950, 900}, {2960, 1160}},
        {"pill on no monitor", LogicalPosition{-5000, -5000}, {400, 600}, {400, 600}},
        {"no pill", std::nullopt, {400, 600}, {400, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the pill is rebuilt for each case. Prompt and preview windows stay, so from the
        // second case on they are moved rather than built.
        destroy(lib::k_recording_overlay_label);
        if (c.pill) make_pill(*c.pill);
        // A new capture for each case, since several cases expect the same log line.
        vesk_test::LogCapture log;

        ASSERT_TRUE(lib::open_rewrite_prompt_window(app(), "make this friendlier"));
        auto prompt = model(lib::k_rewrite_prompt_label);
        EXPECT_EQ(prompt.position, c.prompt);
        EXPECT_EQ(prompt.size, (LogicalSize{500, 480}));
        EXPECT_TRUE(prompt.visible);
        EXPECT_TRUE(prompt.focused);
        EXPECT_EQ(lib::rewrite_text_slot().get(), "make this friendlier");
        EXPECT_TRUE(log.contains(fmt::format("[rewrite-prompt] created at ({:.0f}, {:.0f}) with 20 chars", c.prompt.x,
                                             c.prompt.y)));

        // One row each gives 130 + 18 + 23 = 171, which is raised to the least height of 200.
        ASSERT_TRUE(lib::show_translate_preview(app(), "Guten Morgen", "Good morning"));
        auto preview = model(lib::k_translate_preview_label);
        EXPECT_EQ(preview.position, c.preview);
        EXPECT_EQ(preview.size, (LogicalSize{480, 200}));
        EXPECT_TRUE(preview.focused);
        EXPECT_EQ(lib::translate_preview_slot().get(), (lib::TranslatePreview{{"Guten Morgen", "Good morning"}}));
        EXPECT_TRUE(log.contains(fmt::format("[translate-preview] opened at ({:.0f}, {:.0f})", c.preview.x, c.preview.y)));

        // Both lie wholly on the pill's monitor.
        if (c.pill && prompt.position != lib::k_panel_fallback_position) {
            for (const auto* panel : {&prompt, &preview}) {
                const auto at = panel->position;
                const auto size = panel->size;
                bool inside = false;
                for (const auto& m : k_panel_desk) {
                    const auto r = lib::logical_rect(m);
                    // Touching the right or bottom edge still counts as inside, as position plus
                    // size is the first pixel beyond the panel.
                    inside = inside || (r.left <= at.x && at.x + size.width <= r.right() && r.top <= at.y &&
                                        at.y + size.height <= r.bottom());
                }
                EXPECT_TRUE(inside) << panel->options.label;
            }
        }
    }
}

TEST_F(Panels, PreviewHeightFollowsTheRowsOfBothTexts) {
    struct Case {
        const char* name;
        std::string original;
        std::string translation;
        double height;
    };
    // Three translation rows add 69 and lift the sum above the least height. With no translation,
    // one or two original rows (148 or 166) would both come out as 200 and hide a miscount.
    const std::string three_lines = "one\ntwo\nthree";
    const Case cases[] = {
        // 130 + 18 x 2 + 23 x 1 = 189, raised to the least height.
        {"a 71-character line and a 55-character one", std::string(71, 'x'), std::string(55, 'y'), 200},
        {"nothing at all", "", "", 200},
        // 130 + 18 x 3 + 23 x 3 = 253: the empty middle line is a row.
        {"an empty middle line", "first\n\nthird", three_lines, 253},
        // A carriage return before a line feed ends the line; a final line feed starts none.
        {"CRLF lines and a final line feed", "one\r\ntwo\r\nthree\n", three_lines, 253},
        // 70 two-byte characters fill one row, not two.
        {"characters, not bytes", [] {
             std::string s;
             // Each character is two bytes in UTF-8, 140 in all; counting bytes would make two
             // rows and 235 instead of 217.
             for (int i = 0; i < 70; ++i) s += "é";
             return s;
         }(), three_lines, 130 + 18 + 69},
        {"a 56-character translation takes two rows", "", std::string(56, 'y') + "\n" + three_lines, 130 + 23 * 5},
        {"very long texts stop at the most", std::string(5000, 'x'), std::string(5000, 'y'), 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(lib::translate_preview_height(c.original, c.translation), c.height);
    }
}

TEST_F(Panels, RowsOfAText) {
    struct Case {
        std::string text;
        std::uint32_t rows;
    };
    // Each line takes its length divided by the width, rounded up, and at least one row: 140 and
    // 141 characters at 70 make 2 + 3 = 5.
    const Case cases[] = {
        {"", 0},
        {"\n", 1},
        {"a\n", 1},
        {"a\n\n", 2},
        {"a\r\nb", 2},
        {std::string(70, 'x'), 1},
        {std::string(71, 'x'), 2},
        {std::string(140, 'x') + "\n" + std::string(141, 'x'), 5},
        // A carriage return not followed by a line feed is a character.
        {std::string(70, 'x') + "\r", 2},
    };
    for (const auto& c : cases) {
        // PrintToString escapes line ends, so a failing case shows which of them its text holds.
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(lib::text_rows(c.text, 70), c.rows);
    }
}

}  // namespace
