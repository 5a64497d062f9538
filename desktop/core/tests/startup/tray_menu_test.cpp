// The tray icon on the headless desktop: the menu the user sees, what each
// entry and the icon do, the recording tooltip, and the entries that other
// features put into the menu after start.
#include "startup/tray_menu.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/session.h"
#include "config/store.h"
#include "meetings/meeting_window.h"
#include "slots/slots.h"
#include "surfaces/main_window.h"
#include "app/state.h"
#include "surfaces/tray_state.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/image.h"
#include "platform/linux/png_image.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesk::platform::MenuItem;
using vesk::shell::Json;

namespace {

// Id that the desktop's tray_model, click_menu and click_tray calls and app().tray() use to reach
// the icon. It must equal the id under which create_tray registers it.
constexpr const char* k_tray = "main-tray";

// One event message taken from a window's inbox. The defaulted equality compares name and payload,
// so EXPECT_EQ and ElementsAre can match whole sequences; a payload written as nullptr is JSON
// null.
struct Event {
    std::string name;
    Json payload;
    bool operator==(const Event&) const = default;
};

MenuItem plain(const std::string& id, const std::string& text) { return MenuItem{id, text, true, {}}; }

// Parent entry with two children. Tests pass it either to start(), which puts it in before the
// icon exists, or to place_meeting_submenu, which edits a running tray.
MenuItem meeting_submenu() {
    return MenuItem{"meeting_start",
                    "Start meeting notes",
                    true,
                    {plain("meeting_start_call", "Call"), plain("meeting_start_in_person", "In person")}};
}

// Reduces a menu to its order for comparison. Separators carry no id, so they come out as "-" and
// their positions are checked too; children are not visited.
std::vector<std::string> ids_of(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.is_separator() ? "-" : i.id);
    return out;
}

MenuItem check(const std::string& id, const std::string& text, bool checked) {
    MenuItem item = plain(id, text);
    item.checkable = true;
    item.checked = checked;
    return item;
}

using Bytes = std::vector<std::uint8_t>;

// Copies the embedded image into a vector the caller owns, so a test can cut it or flip bytes
// without touching the original.
Bytes embedded_icon() {
    const auto png = lib::embedded_tray_icon_png();
    return Bytes(png.begin(), png.end());
}

// Offset of the first chunk of the type in a PNG, or npos.
std::size_t chunk_at(const Bytes& png, std::string_view type) {
    // A PNG starts with an 8-byte signature, followed by chunks of length, type, data and
    // checksum. The condition keeps the 4 length bytes and 4 type bytes inside the buffer before
    // they are read.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        // The length is big-endian: 00 00 00 0d gives 13. Widening to size_t before shifting keeps
        // a high first byte out of the sign bit of int.
        const std::size_t length = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 |
                                   std::size_t(png[at + 2]) << 8 | png[at + 3];
        if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == type) return at;
        // The 12 covers the length, type and checksum fields, 4 bytes each, which the length
        // itself does not count. An IHDR at 8 with 13 data bytes therefore leads to the next chunk
        // at 33.
        at += 12 + length;
    }
    return std::string::npos;
}

// Fixture that runs the real menu and icon handlers against a headless desktop. SetUp swaps in a
// PNG decoder, a fake secret store and slot functions that record their calls; build() or start()
// then creates the tray; choose() clicks an entry, and the tests read the result from the desktop
// model, the window inbox, the log or the recorded calls. The decoder, the secret store and the
// slots live outside the fixture, so TearDown has to reset them for the next test.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        previous_decoder = vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        previous_secrets = vesk::platform::install_secret_store(secrets);
        // The in-memory database starts each test with fresh storage. The assertion below leaves
        // SetUp on failure, so the store is not dereferenced when it holds an error.
        auto store = config::open_app_db(":memory:");
        ASSERT_TRUE(store) << store.error();
        state = std::make_shared<lib::AppState>(h.paths.data_dir, std::move(*store));
        // The handlers are registered on h alone. A harness that a test creates itself and passes
        // to build() gets the tray but no click handling.
        h.builder.on_menu_event(lib::on_tray_menu_event).on_tray_event(lib::on_tray_icon_event);
        seams.open_recordings_folder = [this](const vesk::shell::AppHandle&) {
            ++recordings_calls;
            return recordings_result;
        };
        seams.meeting_call_offer = [this](const vesk::shell::AppHandle&) {
            // Counting the reads lets a test prove that the offer was not even looked at.
            ++offer_reads;
            return offer;
        };
        // The tray hands the change to a thread of its own.
        seams.set_meeting_language = [this](const vesk::shell::AppHandle&, const std::string& code) {
            // The lock covers both the recorded codes and the answer, because the test thread
            // reads one and writes the other while this may be running.
            std::lock_guard lock(language_mutex);
            languages_set.push_back(code);
            return language_result;
        };
    }
    void TearDown() override {
        // The application stops first, while the slots and stores it uses are still in place.
        // Clearing the slots next drops the lambdas that hold a pointer to this fixture.
        h.stop();
        vesk_lib::slots::slots() = {};
        vesk::platform::install_secret_store(previous_secrets);
        vesk::platform::install_image_decoder(previous_decoder);
    }

    // Builds the application with the set-up's tray on the harness; answers the build error.
    std::string build(vesk_test::ShellHarness& harness, std::optional<MenuItem> meeting, bool with_tray,
                      std::optional<Bytes> icon_png = std::nullopt) {
        // The arguments are captured by value because the set-up function is stored in the builder
        // and runs later, from start(). An error it returns becomes the text that build() answers;
        // an empty string means the start succeeded.
        harness.builder.setup([this, meeting, with_tray, icon_png](const vesk::shell::AppHandle& app) -> Status {
            app.manage(state);
            // State is managed before this return, so an application without a tray still has its
            // AppState.
            if (!with_tray) return {};
            auto menu = lib::build_tray_menu(app.context().identity);
            // Inserted before create_tray, so the submenu belongs to the first menu the icon shows
            // and no later edit is involved.
            if (meeting) lib::insert_meeting_submenu(menu, *meeting);
            auto tray = icon_png ? lib::create_tray(app, std::move(menu), *icon_png)
                                 : lib::create_tray(app, std::move(menu));
            if (!tray) return fail(tray.error());
            return {};
        });
        return harness.start();
    }
    // Starts the application with the set-up's tray; the main window starts hidden.
    void start(std::optional<MenuItem> meeting = std::nullopt, bool with_tray = true) {
        ASSERT_EQ(build(h, meeting, with_tray), "");
        // Hiding the window makes a later main_visible() meaningful: if it is true, the click
        // brought the window forward.
        app().window(lib::k_main_label)->hide();
        settle();
    }
    const vesk::shell::AppHandle& app() const { return *h.handle; }
    void settle() {
        // Lets work queued on the desktop run before a test looks at the result. It does not wait
        // for the language change, which runs on its own thread, so those tests poll with
        // eventually.
        for (int i = 0; i < 3; ++i) h.desktop->sync([] {});
    }
    void choose(const std::string& id) {
        h.desktop->click_menu(k_tray, id);
        settle();
    }
    bool main_visible() const { return h.desktop->window_model(lib::k_main_label)->visible; }
    // Parses the whole inbox on each call and keeps the messages of type "event", in order.
    // Nothing is removed from the inbox, so tests that click several times note the size
    // beforehand and compare only what was added.
    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const auto& text : h.desktop->inbox(lib::k_main_label)) {
            auto msg = Json::parse(text);
            if (msg["type"] == "event") out.push_back({msg["event"], msg["payload"]});
        }
        return out;
    }
    // The menu as the desktop displays it, not the application's own list from tray_menu_entries.
    // It needs an existing icon; tests without one look at tray_model directly.
    std::vector<MenuItem> shown_menu() const { return h.desktop->tray_model(k_tray)->menu; }
    // Loads the configuration, changes the key and saves it, so the other settings stay as they
    // were. The application shares this AppState, which is why signing in works after start() as
    // well.
    void sign_in() {
        auto cfg = auth::load_session_config(*state);
        cfg.api_key = std::string(auth::k_provider_tag) + "header.payload.signature";
        auto saved = auth::save_session_config(*state, cfg);
        ASSERT_TRUE(saved) << saved.error();
    }

    vesk_test::ShellHarness h;
    // Created in SetUp and handed to the application in build(), so a test and the running
    // application work on the same object.
    std::shared_ptr<lib::AppState> state;
    // The slots the tray entries call, and what they answer and were asked.
    vesk_lib::slots::Slots& seams = vesk_lib::slots::slots();
    // What the seams answer, and what they were asked.
    Status recordings_result;
    int recordings_calls = 0;
    // Empty means that no call is being offered.
    std::optional<std::string> offer;
    int offer_reads = 0;
    std::mutex language_mutex;
    Status language_result;
    std::vector<std::string> languages_set;
    // Returns a copy made under the lock, so the caller can compare it while the language thread
    // appends to the original.
    std::vector<std::string> languages_chosen() {
        std::lock_guard lock(language_mutex);
        return languages_set;
    }
    // Has to be called before the click whose answer it sets, since the slot reads the result on
    // another thread.
    void answer_languages_with(Status result) {
        std::lock_guard lock(language_mutex);
        language_result = std::move(result);
    }
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    std::shared_ptr<vesk::platform::ImageDecoder> previous_decoder;
};

TEST_F(Tray, TheIconShowsTheEightEntriesTheIdleTooltipAndTheDecodedImage) {
    // Capture begins before start(), because the sweep line checked at the end is logged while the
    // tray is being created.
    vesk_test::LogCapture log;
    start();
    auto model = h.desktop->tray_model(k_tray);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->tooltip, "Vesk");
    EXPECT_EQ(model->width, 32u);
    EXPECT_EQ(model->height, 32u);
    // 32 by 32 pixels at 4 bytes each, in the order red, green, blue, alpha.
    ASSERT_EQ(model->rgba.size(), 4096u);
    // The artwork: transparent corners, an opaque disc, a light bar through the centre.
    auto pixel = [&](std::size_t x, std::size_t y) {
        // Rows are stored one after another, so pixel (4, 16) begins at (16 * 32 + 4) * 4 = 2064.
        const auto* p = &model->rgba[(y * 32 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(31, 31)[3], 0);
    EXPECT_EQ(pixel(4, 16), (std::vector<int>{0xb7, 0x52, 0x2f, 255}));
    EXPECT_EQ(pixel(16, 16), (std::vector<int>{0xf4, 0xef, 0xe7, 255}));

    struct Row {
        const char* id;
        const char* text;
        bool enabled;
        const char* accelerator;
    };
    // Rows are in display order. Separators appear with empty id and text yet count as enabled,
    // and accelerators are expected in the form already converted for this platform.
    const Row expected[] = {
        {"show", "Show Vesk", true, ""},
        {"settings", "Settings…", true, "Ctrl+,"},
        {"recordings", "Open Recordings Folder", true, ""},
        {"feedback", "Send Feedback…", true, ""},
        {"", "", true, ""},
        {"about_label", "Vesk v1.10.18", false, ""},
        {"", "", true, ""},
        {"quit", "Quit Vesk", true, "Ctrl+Q"},
    };
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(model->menu.size(), std::size(expected));
    for (std::size_t i = 0; i < model->menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model->menu[i].id, expected[i].id);
        EXPECT_EQ(model->menu[i].text, expected[i].text);
        EXPECT_EQ(model->menu[i].enabled, expected[i].enabled);
        EXPECT_EQ(model->menu[i].accelerator, expected[i].accelerator);
        EXPECT_FALSE(model->menu[i].checkable);
        EXPECT_TRUE(model->menu[i].children.empty());
    }
    // No notification-area toolbar exists here; the icon is created all the same.
    EXPECT_TRUE(log.contains("[tray] swept 0 notification-area toolbar(s) for dead icons"));
    EXPECT_TRUE(app().try_state<lib::TrayMenu>());
}

// Damage found in the signature or header must be reported as a header error, and damage further
// in as a frame error. In both cases the start fails and no icon is left behind.
TEST_F(Tray, ADamagedImageFailsTheStartAndCreatesNoIcon) {
    const Bytes good = embedded_icon();
    const std::size_t ihdr = chunk_at(good, "IHDR");
    const std::size_t idat = chunk_at(good, "IDAT");
    ASSERT_NE(ihdr, std::string::npos);
    ASSERT_NE(idat, std::string::npos);
    auto changed = [&](std::size_t at) {
        Bytes b = good;
        // XOR with a non-zero value always changes the byte, whatever it was before.
        b[at] ^= 0x5a;
        return b;
    };
    struct Case {
        const char* name;
        Bytes png;
        const char* error;
    };
    // Adding 8 to a chunk offset skips its length and type. For IHDR, 3 more reaches the lowest
    // byte of the big-endian width, so 32 turns into 122. The cut keeps the header whole and 20
    // bytes of pixel data, so reading gets as far as the frame and then runs out.
    const Case cases[] = {
        {"no bytes at all", {}, "tray icon png header: "},
        {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "tray icon png header: "},
        {"the signature alone", Bytes(good.begin(), good.begin() + 8), "tray icon png header: "},
        // The header's checksum no longer matches its width.
        {"a damaged header", changed(ihdr + 8 + 3), "tray icon png header: "},
        {"cut off inside the pixels", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 8 + 20)),
         "tray icon png frame: "},
        {"damaged pixel data", changed(idat + 8 + 10), "tray icon png frame: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a harness of its own, since each one is a separate start that fails. The
        // fixture's h stays unused for the final check.
        vesk_test::ShellHarness harness;
        const std::string error = build(harness, std::nullopt, true, c.png);
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        // The prefix alone is not enough: something must follow it to say why decoding failed.
        EXPECT_GT(error.size(), std::string_view(c.error).size()) << "the decoder's reason is missing";
        EXPECT_FALSE(harness.desktop->tray_model(k_tray));
    }
    // The embedded image itself decodes, through the same path.
    EXPECT_EQ(build(h, std::nullopt, true, good), "");
}

TEST_F(Tray, WithoutAnImageDecoderTheStartFails) {
    // The missing decoder is reported with the same prefix as a bad header. TearDown puts the
    // earlier decoder back.
    vesk::platform::install_image_decoder(nullptr);
    const std::string error = build(h, std::nullopt, true);
    EXPECT_TRUE(error.starts_with("tray icon png header: ")) << error;
    EXPECT_FALSE(h.desktop->tray_model(k_tray));
}

TEST(TrayAccelerator, CmdOrCtrlBecomesCtrlAndNothingElseChanges) {
    struct Case {
        const char* given;
        const char* shown;
    };
    // The last token is the key and not a modifier, so "Ctrl+CmdOrCtrl" stays unchanged. In
    // "CmdOrCtrl++" the key is the plus sign itself and must survive the split at plus signs.
    const Case cases[] = {
        {"CmdOrCtrl+,", "Ctrl+,"},
        {"CmdOrCtrl+Q", "Ctrl+Q"},
        {"Shift+CmdOrCtrl+P", "Shift+Ctrl+P"},
        {"CmdOrCtrl++", "Ctrl++"},
        {"Alt+F4", "Alt+F4"},
        // Only a whole modifier token is replaced.
        {"CmdOrCtrlX+Q", "CmdOrCtrlX+Q"},
        {"Ctrl+CmdOrCtrl", "Ctrl+CmdOrCtrl"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(lib::platform_accelerator(c.given), c.shown);
    }
}

TEST_F(Tray, CheckMarksAndAcceleratorsReachTheShownMenuAndSurviveEdits) {
    MenuItem meeting = meeting_submenu();
    // Puts check items two levels below the top menu, so the test also covers marks inside nested
    // submenus.
    meeting.children.push_back(MenuItem{
        "meeting_lang:", "Language", true, {check("meeting_lang:auto", "Auto-detect", false),
                                            check("meeting_lang:en", "English", true)}});
    start();
    // Three different edits of the running menu: an insertion, the update entry at the top and a
    // rename. Marks and accelerators must come through each of them.
    ASSERT_TRUE(meeting_window::place_meeting_submenu(app(), meeting));
    ASSERT_TRUE(lib::offer_update_in_tray(app(), "2.0.0"));
    ASSERT_TRUE(lib::rename_tray_entry(app(), "recordings", "Recordings"));
    settle();
    const auto menu = shown_menu();
    // Positions are looked up because the update entry and its separator push the others down; the
    // meeting submenu is now at index 3. Language is its last child because it was appended last.
    const auto& languages = menu[*lib::tray_entry_position(app(), "meeting_start")].children.back().children;
    ASSERT_EQ(languages.size(), 2u);
    EXPECT_TRUE(languages[0].checkable);
    EXPECT_FALSE(languages[0].checked);
    EXPECT_TRUE(languages[1].checkable);
    EXPECT_TRUE(languages[1].checked);
    EXPECT_EQ(menu[*lib::tray_entry_position(app(), "settings")].accelerator, "Ctrl+,");
    EXPECT_EQ(menu[*lib::tray_entry_position(app(), "quit")].accelerator, "Ctrl+Q");

    // Choosing a check item reports it; the mark stays as the menu was given.
    choose("meeting_lang:auto");
    EXPECT_TRUE(vesk_test::eventually([&] { return languages_chosen() == std::vector<std::string>{"auto"}; }));
    // Compares the entire menu with the copy taken before the click, so a mark moved by the click
    // would show up here.
    EXPECT_EQ(shown_menu(), menu);
}

TEST_F(Tray, TheSetUpsMeetingSubmenuFollowsTheFirstEntry) {
    start(meeting_submenu());
    EXPECT_THAT(ids_of(shown_menu()),
                ElementsAre("show", "meeting_start", "settings", "recordings", "feedback", "-", "about_label", "-",
                            "quit"));
    EXPECT_EQ(shown_menu()[1].children.size(), 2u);
}

TEST_F(Tray, EntriesThatBringTheMainWindowForwardAndTellTheFrontEnd) {
    struct Case {
        const char* id;
        bool shows;
        std::vector<Event> events;
    };
    // The update entry is not in the menu here, yet its click is expected to work: the handler
    // goes by the id it receives, not by what the menu contains.
    const Case cases[] = {
        {"show", true, {{"main-window-opened", nullptr}}},
        {"settings", true, {{"navigate", "settings"}}},
        {"feedback", true, {{"navigate", "feedback"}}},
        {"update", true, {{"install-update", nullptr}}},
        // Ids compare exactly; anything else is ignored.
        {"Show", false, {}},
        {"settings ", false, {}},
        {"about_label", false, {}},
        {"", false, {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Hidden again in each round, so that a window shown by an earlier case cannot satisfy the
        // check.
        app().window(lib::k_main_label)->hide();
        const auto before = events().size();
        choose(c.id);
        EXPECT_EQ(main_visible(), c.shows);
        const auto all = events();
        EXPECT_EQ(std::vector<Event>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
    }
}

TEST_F(Tray, QuitWithoutAMeetingEndsTheApplicationWithCodeZero) {
    start();
    // Clicks directly instead of through choose(), because the application is ending and
    // wait_exit() does the waiting.
    h.desktop->click_menu(k_tray, "quit");
    EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(Tray, ClickingTheIconOpensTheMainWindow) {
    start();
    h.desktop->click_tray(k_tray);
    settle();
    EXPECT_TRUE(main_visible());
    // The same event the "show" entry sends, so the front end sees no difference between the two
    // ways of opening the window.
    EXPECT_THAT(events(), ElementsAre(Event{"main-window-opened", nullptr}));
}

TEST_F(Tray, TheRecordingsEntryOpensTheFolderAndLogsAFailure) {
    struct Case {
        Status result;
        bool warned;
    };
    // The failure sits between two successes, so the test shows that it is logged once and does
    // not keep later clicks from opening the folder. Each round has its own log capture.
    const Case cases[] = {{Status{}, false}, {fail("no file manager"), true}, {Status{}, false}};
    start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        vesk_test::LogCapture log;
        recordings_result = cases[i].result;
        choose("recordings");
        EXPECT_EQ(recordings_calls, static_cast<int>(i) + 1);
        EXPECT_EQ(log.contains("[tray] open recordings folder failed: no file manager"), cases[i].warned);
    }
}

TEST_F(Tray, MeetingEntriesWhileSignedOutAskForASignInAndStartNothing) {
    // An offer is present on purpose. Without it, the call offer entry could do nothing for lack
    // of an offer and the sign-in check would not be tested.
    offer = "Zoom";
    start();
    for (const char* id : {"meeting_start_call", "meeting_start_in_person", "meeting_call_offer"}) {
        SCOPED_TRACE(id);
        app().window(lib::k_main_label)->hide();
        const auto before = events().size();
        choose(id);
        EXPECT_TRUE(main_visible());
        const auto all = events();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), (Event{"auth-required", Json{{"message", "Sign in to take meeting notes."}}}));
    }
    // Shows that the sign-in check comes before the offer is read.
    EXPECT_EQ(offer_reads, 0);
}

TEST_F(Tray, MeetingEntriesWhileSignedInAskTheFrontEndToStartAMeeting) {
    struct Case {
        const char* id;
        std::optional<std::string> offer;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"meeting_start_call", std::nullopt, {{"meeting-start-request", Json{{"kind", "call"}}}}},
        {"meeting_start_in_person", std::nullopt, {{"meeting-start-request", Json{{"kind", "in_person"}}}}},
        {"meeting_call_offer", "Zoom", {{"meeting-start-request", Json{{"app", "Zoom"}}}}},
        // The offer went away before the click: nothing at all happens.
        {"meeting_call_offer", std::nullopt, {}},
    };
    start();
    // Signing in after the start means the entries must go by the session as it is when they are
    // clicked.
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        offer = c.offer;
        const auto before = events().size();
        choose(c.id);
        const auto all = events();
        EXPECT_EQ(std::vector<Event>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
        // Signed in, a meeting entry sends its request without bringing the window forward, unlike
        // the signed-out case.
        EXPECT_FALSE(main_visible());
    }
}

TEST_F(Tray, LanguageEntriesSetTheMeetingLanguageAndLogARefusal) {
    struct Case {
        const char* id;
        Status result;
        const char* code;
        const char* warning;  // empty: none
    };
    // The text after the colon is passed on unchanged as the code: "hi+en" remains one code, and
    // an entry with nothing after the colon passes an empty one. Refusing a code is up to the
    // slot, and the refusal appears in the log.
    const Case cases[] = {
        {"meeting_lang:hi+en", Status{}, "hi+en", ""},
        {"meeting_lang:xx", fail("unsupported meeting language"), "xx",
         "[tray] meeting language xx: unsupported meeting language"},
        {"meeting_lang:", fail("empty"), "", "[tray] meeting language : empty"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        vesk_test::LogCapture log;
        answer_languages_with(c.result);
        const auto before = languages_chosen().size();
        choose(c.id);
        // Waits until the other thread has recorded the code. A warning can only be logged after
        // the slot has returned its error, so it gets a second wait below.
        ASSERT_TRUE(vesk_test::eventually([&] { return languages_chosen().size() == before + 1; }));
        EXPECT_EQ(languages_chosen().back(), c.code);
        if (*c.warning) {
            EXPECT_TRUE(vesk_test::eventually([&] { return log.contains(c.warning); }));
        } else {
            EXPECT_FALSE(log.contains("[tray] meeting language"));
        }
    }
}

TEST_F(Tray, EntriesWhoseFeatureIsNotWiredOnlyLogTheirFailure) {
    // Empties the slots that SetUp filled, so the clicks meet no feature behind them and the
    // fixture's recorders are not called.
    seams = {};
    vesk_test::LogCapture log;
    start();
    sign_in();
    choose("recordings");
    choose("meeting_lang:en");
    choose("meeting_call_offer");
    EXPECT_EQ(log.matching("[tray] open recordings folder failed: ").size(), 1u);
    EXPECT_EQ(log.matching("[tray] meeting language en: ").size(), 1u);
    // Though signed in, the call offer entry requests no meeting, because without its slot there
    // is no offer to read.
    EXPECT_TRUE(events().empty());
}

TEST_F(Tray, TheTooltipSaysWhetherARecordingRuns) {
    start();
    // Covers both changes of state and also true twice in a row, where the tooltip must simply
    // stay the same.
    for (bool recording : {true, false, true, true, false}) {
        SCOPED_TRACE(recording);
        lib::set_tray_recording_state(app(), recording);
        settle();
        EXPECT_EQ(h.desktop->tray_model(k_tray)->tooltip, recording ? "Vesk — recording" : "Vesk");
    }
}

TEST_F(Tray, WithoutTheTrayTheEditsAndTheTooltipChangeNothing) {
    // The set-up function returns before it builds a menu. The edits below must then answer false
    // and the entry list must be empty, and none of them may create an icon.
    start(std::nullopt, /*with_tray=*/false);
    lib::set_tray_recording_state(app(), true);
    EXPECT_FALSE(lib::insert_tray_entry(app(), plain("x", "X"), 0));
    EXPECT_FALSE(lib::offer_update_in_tray(app(), "2.0.0"));
    EXPECT_FALSE(meeting_window::place_meeting_submenu(app(), meeting_submenu()));
    EXPECT_FALSE(meeting_window::place_call_offer(app(), plain("meeting_call_offer", "Take notes for Zoom call")));
    EXPECT_FALSE(lib::rename_tray_entry(app(), "show", "Y"));
    EXPECT_FALSE(lib::remove_tray_entry(app(), "show"));
    EXPECT_TRUE(lib::tray_menu_entries(app()).empty());
    settle();
    EXPECT_FALSE(h.desktop->tray_model(k_tray));
}

TEST_F(Tray, TheUpdateEntryLeadsTheMenuOnceAndLaterOffersOnlyRenameIt) {
    vesk_test::LogCapture log;
    start();
    ASSERT_TRUE(lib::offer_update_in_tray(app(), "1.11.0"));
    // The first offer inserts the entry and a separator; this one finds the entry and only changes
    // its text. That is why a single separator follows it and the log has one line, for 1.11.0.
    // The version goes into the text as given, suffix included.
    ASSERT_TRUE(lib::offer_update_in_tray(app(), "1.12.0-beta"));
    settle();
    const auto menu = shown_menu();
    EXPECT_THAT(ids_of(menu), ElementsAre("update", "-", "show", "settings", "recordings", "feedback", "-",
                                          "about_label", "-", "quit"));
    EXPECT_EQ(menu[0].text, "Update Vesk to v1.12.0-beta…");
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_EQ(log.matching("[update] v").size(), 1u);
    EXPECT_TRUE(log.contains("[update] v1.11.0 offered in the tray menu"));
}

TEST_F(Tray, MeetingItemsGoToTheirPlacesWithAndWithoutTheUpdateEntry) {
    struct Case {
        const char* name;
        bool update_first;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no update",
         false,
         {"show", "meeting_call_offer", "meeting_start", "settings", "recordings", "feedback", "-", "about_label", "-",
          "quit"}},
        {"update offered",
         true,
         {"update", "-", "show", "meeting_call_offer", "meeting_start", "settings", "recordings", "feedback", "-",
          "about_label", "-", "quit"}},
    };
    start();
    // Snapshot of the menu from the start. Setting it again in each round removes what the
    // previous case inserted, so both cases begin with the same eight entries.
    const auto original = lib::tray_menu_entries(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app().tray(k_tray)->set_menu(original);
        if (c.update_first) lib::offer_update_in_tray(app(), "9.9.9");
        // The submenu is placed first and the call offer second, yet the offer must end up above
        // it. The position follows from the entries present, not from the order of the calls.
        ASSERT_TRUE(meeting_window::place_meeting_submenu(app(), meeting_submenu()));
        ASSERT_TRUE(meeting_window::place_call_offer(app(), plain("meeting_call_offer", "Take notes for Zoom call")));
        settle();
        EXPECT_EQ(ids_of(shown_menu()), c.expected);
    }
}

TEST_F(Tray, TheCallOfferWithoutTheMeetingSubmenuGoesRightAfterShow) {
    start();
    // With no meeting submenu to sit above, the offer takes its place from the "show" entry, which
    // puts it at index 1.
    ASSERT_TRUE(meeting_window::place_call_offer(app(), plain("meeting_call_offer", "Take notes for Zoom call")));
    settle();
    EXPECT_EQ(ids_of(shown_menu())[1], "meeting_call_offer");
}

// Call detection's offer: put above the meeting submenu, renamed for the
// next application, taken out when nothing is offered.
TEST_F(Tray, TheCallOfferItemFollowsTheOfferedApplication) {
    start();
    ASSERT_TRUE(meeting_window::place_meeting_submenu(app(), meeting_submenu()));
    ASSERT_TRUE(meeting_window::update_call_offer_item(app(), "Zoom"));
    // A second application must reuse the existing item; if another one were inserted, the exact
    // list of ids below would not match.
    ASSERT_TRUE(meeting_window::update_call_offer_item(app(), "Teams"));
    settle();
    auto menu = shown_menu();
    EXPECT_THAT(ids_of(menu), ElementsAre("show", "meeting_call_offer", "meeting_start", "settings", "recordings",
                                          "feedback", "-", "about_label", "-", "quit"));
    EXPECT_EQ(menu[1].text, "Take notes for Teams call");
    ASSERT_TRUE(meeting_window::update_call_offer_item(app(), std::nullopt));
    // Withdrawing an offer that is already gone still counts as success, whereas remove_tray_entry
    // answers false for an entry that is missing.
    ASSERT_TRUE(meeting_window::update_call_offer_item(app(), std::nullopt));
    settle();
    EXPECT_EQ(lib::position_in(shown_menu(), "meeting_call_offer"), std::nullopt);
}

TEST_F(Tray, RenamingTouchesPlainEntriesOnlyAndRemovalTakesTheEntryOut) {
    start(meeting_submenu());
    struct Case {
        const char* id;
        bool renamed;
    };
    // A submenu parent is refused although it exists, and so are an unknown id and an empty one;
    // the refused parent's text is checked again further down.
    const Case cases[] = {{"recordings", true}, {"meeting_start", false}, {"nothing_here", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(lib::rename_tray_entry(app(), c.id, "Renamed"), c.renamed);
    }
    settle();
    const auto menu = shown_menu();
    EXPECT_EQ(menu[*lib::tray_entry_position(app(), "recordings")].text, "Renamed");
    EXPECT_EQ(lib::find_tray_entry(app(), "meeting_start")->text, "Start meeting notes");
    // Separators have no id, so an empty id never names one.
    EXPECT_FALSE(lib::remove_tray_entry(app(), ""));
    EXPECT_TRUE(lib::remove_tray_entry(app(), "meeting_start"));
    // The entry is already gone, so the second removal answers false; the first took the parent
    // out together with its children.
    EXPECT_FALSE(lib::remove_tray_entry(app(), "meeting_start"));
    settle();
    EXPECT_THAT(ids_of(shown_menu()),
                ElementsAre("show", "settings", "recordings", "feedback", "-", "about_label", "-", "quit"));
}

}  // namespace
