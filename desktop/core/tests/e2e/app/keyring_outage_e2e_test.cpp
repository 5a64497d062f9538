// A returning user's start on a desktop whose Secret Service does not answer
// this time (the application's bus has none), then the next start with the
// keyring back: the session waits out the first start in config.db and the
// keyring, and the second start is signed in with it.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "auth/refresher.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A session bus with nothing that answers for org.freedesktop.secrets: no
// service files, so asking for the Secret Service starts no keyring either.
const std::string k_bare_bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class KeyringOutage : public AppSession {
protected:
    // Starts the bare bus and answers its address, or "" when it gave none.
    std::string start_bare_bus() {
        const fs::path folder = dir / "bare-bus";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::string config = k_bare_bus_config;
        config.replace(config.find("@DIR@"), 5, folder.string());
        std::ofstream(folder / "bus.conf") << config;
        const fs::path out = folder / "address.txt";
        bare_bus = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                                     "--print-address=1"},
            inherited_env(), out);
        if (!eventually([&] { return read_all(out).find('\n') != std::string::npos; }, 30s)) return "";
        std::string address = read_all(out);
        return address.substr(0, address.find('\n'));
    }

    void quit() {
        app->signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(60s), 0) << read_all(dir / "stdout.txt");
    }

    vesk_lib::config::AppConfig stored_config() {
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        EXPECT_TRUE(conn);
        if (!conn) return {};
        (void)conn->set_busy_timeout(2000);
        return vesk_lib::config::load_app_config(*conn);
    }

    std::unique_ptr<Child> bare_bus;
};

TEST_F(KeyringOutage, AStartWithoutTheSecretServiceKeepsTheSessionForTheNextStart) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    const std::string bus = start_bare_bus();
    ASSERT_FALSE(bus.empty()) << read_all(dir / "bare-bus" / "address.txt");

    extra_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus};
    // The start has applied its rule to the session once it reads the hotkey.
    launch();
    quit();
    // It could not read the session, and said why.
    const std::string unread = std::string(vesk_lib::auth::k_secret_unreadable_prefix) + "session secret: " +
                               std::string(vesk::platform::k_no_keyring_error);
    EXPECT_THAT(log_text(), HasSubstr(unread));

    EXPECT_THAT(log_text(), Not(HasSubstr(std::string(vesk_lib::auth::k_old_activation_cleared_line))));
    const auto kept = stored_config();
    EXPECT_EQ(kept.api_key, vesk_lib::auth::k_provider_tag);
    EXPECT_EQ(kept.groq_api_key, "e2e@example.test");
    vesk::platform::SecretServiceStore keyring_store(k_app_id, "Vesk");
    const auto token = keyring_store.get(vesk_lib::auth::k_session_secret_key);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, k_session_token);

    // The next start finds the keyring and is signed in: its account request
    // carries the session.
    extra_env.clear();
    launch();
    const auto carried = [&] {
        for (const auto& r : service.requests(std::string(vesk_lib::auth::k_path_auth_me)))
            if (r.header("Authorization") == "Bearer " + k_session_token) return true;
        return false;
    };
    EXPECT_TRUE(eventually(carried, 60s)) << log_text();
    EXPECT_EQ(stored_config().api_key, vesk_lib::auth::k_provider_tag);
}

}  // namespace
