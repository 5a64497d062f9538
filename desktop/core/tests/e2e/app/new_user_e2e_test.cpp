// A brand-new user from the first start to the first dictation, in the real
// application on a real (virtual) desktop: no data folder and no session in
// the Secret Service. The user signs in in the browser (a browser of this
// test's own, named in $BROWSER, that hands the sign-in address to the test,
// which finishes the ticket at the service double as the page would), picks
// the hotkey by pressing it, dictates into the practice field, finishes
// onboarding and dictates into another program. Every onboarding step and
// the account and team tabs of settings are kept as screenshots in a folder
// the test prints.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "startup/tray_menu.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

const std::string k_new_user_email = "new.user@example.test";
const std::string k_transcript = "the double heard this";

class NewUser : public AppSession {
protected:
    void SetUp() override {
        AppSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The keyring is shared by the tests of this program: an earlier
        // test's session would make this user a returning one.
        vesk::platform::SecretServiceStore store(k_app_id, "Vesk");
        ASSERT_TRUE(store.remove(vesk_lib::auth::k_session_secret_key));
        extra_env = {"BROWSER=" + (k_support_dir / "browser.sh").string(),
                     "VESK_E2E_BROWSER_LOG=" + browser_log().string()};
    }

    fs::path browser_log() const { return dir / "browser.txt"; }

    // The main window by the title it has now: onboarding names it after the step.
    static std::string window_titled(const std::string& title) {
        const std::string found = output_of("xdotool search --onlyvisible --name " + quoted("^" + title + "$") +
                                            " 2>/dev/null");
        return found.substr(0, found.find('\n'));
    }

    // The step's window is up with the text, and its picture is kept.
    void expect_step(const std::string& title, const std::string& text, const std::string& shot) {
        std::string xid;
        ASSERT_TRUE(eventually(
            [&] {
                xid = window_titled(title);
                return !xid.empty() && shows(text);
            },
            60s))
            << "no window \"" << title << "\" showing \"" << text << "\":\n"
            << screen_text();
        keep_picture(xid, shot);
    }

    void keep_picture(const std::string& xid, const std::string& shot) {
        save_window_picture(xid, artifacts() / (shot + ".png"));
    }

    std::optional<std::string> stored_session() {
        vesk::platform::SecretServiceStore store(k_app_id, "Vesk");
        auto got = store.get(vesk_lib::auth::k_session_secret_key);
        return got ? *got : std::nullopt;
    }

    bool stored(const std::function<bool(const vesk_lib::config::AppConfig&)>& holds) {
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return false;
        (void)conn->set_busy_timeout(2000);
        return holds(vesk_lib::config::load_app_config(*conn));
    }

    fs::path artifacts() const {
        const fs::path folder = fs::path(VESK_E2E_ARTIFACTS_DIR) / "new-user";
        fs::create_directories(folder);
        return folder;
    }
};

TEST_F(NewUser, SignsInInTheBrowserGoesThroughOnboardingAndDictates) {
    ASSERT_FALSE(fs::exists(db_path())) << "a new user has no data yet";
    std::cout << "[ screenshots ] " << artifacts().string() << std::endl;
    // The service knows the new account by its e-mail.
    service.set_default("/auth/me", vesk_test::Reply::json(
                                        200, R"({"user":{"first_name":"Dana","email":")" + k_new_user_email +
                                                 R"(","tier":"free","words_limit":1000,"words_this_month":0,"features":[]}})"));
    spawn_app();

    // The first start shows the sign-in step.
    expect_step("Welcome to Vesk", "Continue with Google", "1-sign-in-welcome");

    // A provider opens the browser on the ticket's page.
    ASSERT_TRUE(press("push button", "Continue with Google")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return !read_all(browser_log()).empty(); }, 60s))
        << "the browser never opened:\n" << log_text();
    const auto tickets = service.tickets();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets.front().provider, "google");
    EXPECT_EQ(read_all(browser_log()), tickets.front().url + "\n");
    expect_step("Finish signing in in your browser", "Finish in your browser.", "2-sign-in-waiting");

    // Finished in the browser: the session lands in the Secret Service and
    // nowhere in config.db.
    service.complete_sign_in(k_session_token, k_new_user_email);
    ASSERT_TRUE(eventually([&] { return stored_session() == k_session_token; }, 60s)) << log_text();
    for (const fs::path& file : {db_path(), fs::path(db_path().string() + "-wal")})
        EXPECT_THAT(read_all(file), ::testing::Not(::testing::HasSubstr(k_session_token))) << file;

    // The signed-in step goes on by itself to the hotkey step; it shows for
    // a moment only, so its picture is taken when it can be.
    if (const std::string done = window_titled("Signed in"); !done.empty()) keep_picture(done, "3-signed-in");
    expect_step("Choose your hotkey", "Pick a key to hold.", "4-hotkey");

    // The key the user presses is seen and chosen.
    const std::string main = window_titled("Choose your hotkey");
    ASSERT_TRUE(eventually([&] { return output_of("xdotool getactivewindow").find(main) != std::string::npos; }, 30s))
        << "the main window does not have the keyboard";
    // A screen reader hears the live line whole, and the keys by the names
    // on this keyboard.
    EXPECT_TRUE(eventually([&] { return shows("Press Right Ctrl now \u2014 the key lights up here when Vesk sees it."); }, 30s))
        << screen_text();
    for (const char* name : {"Left Super", "Left Alt", "AltGr"}) EXPECT_TRUE(shows(name)) << name << "\n" << screen_text();
    ASSERT_TRUE(xdotool("key Control_L"));
    EXPECT_TRUE(eventually([&] { return shows("Vesk sees your key."); }, 30s)) << screen_text();
    EXPECT_TRUE(eventually([&] { return stored([](const auto& c) { return c.hotkey == "LeftControl"; }); }, 30s));
    keep_picture(main, "5-hotkey-seen");

    // A take spoken into the practice field.
    ASSERT_TRUE(press("push button", "Try it")) << read_all(dir / "press.txt");
    expect_step("First dictation", "Say something.", "6-try");
    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
    EXPECT_TRUE(eventually([&] { return shows("That's it."); }, 60s)) << screen_text() << "\n" << log_text();
    EXPECT_TRUE(eventually([&] { return shows(k_transcript); }, 30s)) << screen_text();
    keep_picture(main, "7-try-done");

    // Finishing hides the window and leaves the pill on screen.
    ASSERT_TRUE(press("push button", "Done")) << read_all(dir / "press.txt");
    expect_step("Vesk is ready", "Start Vesk when I log in", "8-finish");
    ASSERT_TRUE(press("push button", "Start dictating")) << read_all(dir / "press.txt");
    EXPECT_TRUE(eventually([&] { return window_titled("Vesk is ready").empty() && window_titled("Vesk").empty(); },
                           30s))
        << "the main window stayed up";
    EXPECT_TRUE(eventually(pill_on_screen, 30s)) << "no pill";
    EXPECT_TRUE(eventually([&] { return stored([](const auto& c) { return c.onboarding_completed; }); }, 30s));

    // The next take goes into another program and reaches History.
    focus_editor();
    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
    EXPECT_TRUE(eventually([&] { return editor_text().find(k_transcript) != std::string::npos; }, 60s))
        << "editor holds: \"" << editor_text() << "\"\n" << log_text();
    EXPECT_TRUE(eventually([&] { return history_texts().size() == 2; }, 30s));
    EXPECT_THAT(history_texts(), ::testing::Each(::testing::HasSubstr(k_transcript)));
    expect_session_sent();

    // Settings show the account just made.
    ASSERT_TRUE(choose_in_tray(vesk_lib::lib::k_tray_settings_text)) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Writing profile"); }, 60s)) << screen_text();
    EXPECT_TRUE(shows(k_new_user_email)) << screen_text();
    keep_picture(window_titled("Vesk"), "9-settings-account");
    ASSERT_TRUE(press("push button", "Team")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Your team"); }, 30s)) << screen_text();
    keep_picture(window_titled("Vesk"), "10-settings-team");
}

}  // namespace
