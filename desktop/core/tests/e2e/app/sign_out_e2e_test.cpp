// Signing out and handing the computer to someone else, in the real
// application on the test desktop, in one start: a returning user with a
// dictation in History and a take still waiting to be sent signs out from
// the Account tab of settings, and this computer forgets the account (its
// rows, its saved takes, its meetings folder and its session); then a second
// account signs in in the browser and finds none of the first one's work.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "startup/tray_menu.h"

namespace vesk_e2e {
namespace {

const std::string k_first_transcript = "the first account dictated this";
const std::string k_second_email = "second.user@example.test";
// A token of the double's making whose subject is "user-e2e-two": another
// account than the fixture's session.
const std::string k_second_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLWUyZS10d28ifQ.c2lnbmF0dXJl";

class SignOut : public AppSession {
protected:
    void SetUp() override {
        AppSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        extra_env = {"BROWSER=" + (k_support_dir / "browser.sh").string(),
                     "VESK_E2E_BROWSER_LOG=" + browser_log().string()};
    }

    fs::path browser_log() const { return dir / "browser.txt"; }
    fs::path data_dir() const { return db_path().parent_path(); }

    std::optional<std::string> stored_session() {
        vesk::platform::SecretServiceStore store(k_app_id, "Vesk");
        auto got = store.get(vesk_lib::auth::k_session_secret_key);
        return got ? *got : std::nullopt;
    }

    // The settings record and a config row as the application's store holds
    // them now; none while it cannot be read.
    std::optional<vesk_lib::config::AppConfig> stored_config() {
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return std::nullopt;
        (void)conn->set_busy_timeout(2000);
        return vesk_lib::config::load_app_config(*conn);
    }
    std::optional<std::string> config_value(std::string_view key) {
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return std::nullopt;
        (void)conn->set_busy_timeout(2000);
        return vesk_lib::config::get_value(*conn, key);
    }

    // What is inside the folder, by name; nothing when it is not there.
    static std::vector<std::string> entries_of(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }
};

TEST_F(SignOut, TheAccountTabForgetsTheAccountAndTheNextAccountStartsEmpty) {
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":")" + k_first_transcript + R"("})"));
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    // One take reaches History; the next finds the service down and waits
    // in the retry queue. Both are saved as recordings.
    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
    expect_dictated(k_first_transcript);
    service.set_default("/dictate", vesk_test::Reply::dropped());
    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
    ASSERT_TRUE(eventually([&] { return log_text().find("[retry] take queued: ") != std::string::npos; }, 60s))
        << log_text();
    ASSERT_EQ(retry_rows(), 1);
    ASSERT_EQ(entries_of(data_dir() / "recordings").size(), 2u)
        << ::testing::PrintToString(entries_of(data_dir() / "recordings"));
    ASSERT_EQ(config_value(vesk_lib::config::k_key_owner_user_id), "user-e2e");
    ASSERT_EQ(stored_session(), k_session_token);

    // Settings open on the Account tab; its sign-out asks first and names
    // the take that has not reached the account.
    ASSERT_TRUE(choose_in_tray(vesk_lib::lib::k_tray_settings_text)) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Writing profile"); }, 60s)) << screen_text();
    ASSERT_TRUE(press("push button", "Sign out")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Sign out of Vesk?"); }, 60s)) << screen_text();
    EXPECT_TRUE(shows("Not in your account yet:")) << screen_text();
    ASSERT_TRUE(press("push button", "Sign out anyway")) << read_all(dir / "press.txt");

    // The main window turns to the sign-in screen.
    ASSERT_TRUE(eventually([&] { return shows("You're signed out.") && shows("Continue with Google"); }, 60s))
        << screen_text() << "\n" << log_text();
    EXPECT_FALSE(shows("Sign out of Vesk?")) << screen_text();

    // Nothing of the account is left on this computer.
    EXPECT_TRUE(history_texts().empty()) << ::testing::PrintToString(history_texts());
    EXPECT_EQ(retry_rows(), 0);
    for (const char* folder : {"recordings", "meetings"})
        EXPECT_THAT(entries_of(data_dir() / folder), ::testing::IsEmpty()) << folder;
    const auto config = stored_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->api_key, "");
    EXPECT_EQ(config->groq_api_key, "") << "the account's e-mail is kept";
    EXPECT_EQ(config_value(vesk_lib::config::k_key_owner_user_id), std::nullopt);
    EXPECT_EQ(stored_session(), std::nullopt);

    // Another account signs in in the browser.
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"the second account dictated this"})"));
    service.set_default("/auth/me", vesk_test::Reply::json(
                                        200, R"({"user":{"first_name":"Robin","email":")" + k_second_email +
                                                 R"(","tier":"free","words_limit":1000,"words_this_month":0,"features":[]}})"));
    ASSERT_TRUE(press("push button", "Continue with Google")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return !read_all(browser_log()).empty(); }, 60s))
        << "the browser never opened:\n" << log_text();
    ASSERT_EQ(service.tickets().size(), 1u);
    EXPECT_EQ(read_all(browser_log()), service.tickets().front().url + "\n");
    ASSERT_TRUE(eventually([&] { return shows("Finish in") && shows("your browser."); }, 60s)) << screen_text();
    service.complete_sign_in(k_second_token, k_second_email);
    ASSERT_TRUE(eventually([&] { return stored_session() == k_second_token; }, 60s)) << log_text();
    EXPECT_TRUE(eventually([&] { return config_value(vesk_lib::config::k_key_owner_user_id) == "user-e2e-two"; }, 30s));

    // Onboarding was done before, so the window goes on to the main screen,
    // whose history is empty.
    ASSERT_TRUE(eventually([&] { return shows("Your dictations will show up here."); }, 60s))
        << screen_text() << "\n" << log_text();
    EXPECT_FALSE(shows(k_first_transcript)) << screen_text();
    EXPECT_TRUE(history_texts().empty()) << ::testing::PrintToString(history_texts());
    EXPECT_EQ(retry_rows(), 0);
    EXPECT_THAT(entries_of(data_dir() / "recordings"), ::testing::IsEmpty());
    // The first account's take never reaches the second one's service calls.
    for (const auto& request : service.requests("/dictate"))
        EXPECT_NE(request.header("Authorization"), "Bearer " + k_second_token);
}

}  // namespace
}  // namespace vesk_e2e
