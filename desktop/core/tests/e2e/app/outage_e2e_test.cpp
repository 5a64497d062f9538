// The speech service out of reach at an address whose port holds 401: a
// returning user stays signed in, in the keyring and in config.db, and a
// take dictated meanwhile waits in the retry queue with a message that says
// it is saved.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "failures/failure_messages.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class Outage : public AppSession {};

TEST_F(Outage, AServiceOutOfReachOnAPortHolding401KeepsTheSessionAndQueuesTheTake) {
    api_url = vesk_test::closed_address_holding("401");
    ASSERT_FALSE(api_url.empty());
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();

    // The refresher's requests at the start find nobody, which refuses nothing.
    const std::string offline(vesk_lib::hotkey::k_msg_offline);
    for (const std::string& line : {"[auth] /auth/refresh failed: " + offline, "[auth] /auth/me failed: " + offline})
        EXPECT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }, 60s))
            << line << "\n" << log_text();

    focus_editor();
    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);

    // The user is told once the take is queued.
    const std::string told = "Transcription failed: " + offline;
    ASSERT_TRUE(eventually([&] { return log_text().find(told) != std::string::npos; }, 60s)) << log_text();
    EXPECT_THAT(log_text(), HasSubstr("[retry] take queued: true"));
    EXPECT_EQ(retry_rows(), 1);
    EXPECT_THAT(log_text(), Not(HasSubstr("[auth] sign-in required")));
    EXPECT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
        << "clipboard holds: \"" << clipboard_text() << "\"";

    vesk::platform::SecretServiceStore keyring_store(k_app_id, "Vesk");
    const auto token = keyring_store.get(vesk_lib::auth::k_session_secret_key);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, k_session_token);
    auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
    ASSERT_TRUE(conn);
    (void)conn->set_busy_timeout(2000);
    const auto stored = vesk_lib::config::load_app_config(*conn);
    EXPECT_EQ(stored.api_key, vesk_lib::auth::k_provider_tag);
    EXPECT_EQ(stored.groq_api_key, "e2e@example.test");
}

}  // namespace
