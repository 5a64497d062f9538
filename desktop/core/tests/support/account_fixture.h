#pragma once
// A headless application with the account's pieces in place: the service
// double as the service, a config.db in a private folder behind AppState
// with a client of short time-outs, a fake secret store and a manual clock.
// The sign-in state starts empty. Derived fixtures that override SetUp or
// TearDown call these first and last.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.h"
#include "app/state.h"
#include "session/session.h"
#include "config/settings.h"
#include "config/store.h"
#include "platform/fake/memory_secret_store.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "util/clock.h"
#include "util/json.h"

namespace vesk_test {

class AccountFixture : public ::testing::Test {
public:
    struct Event {
        std::string name;
        vesk_lib::Json payload;
    };

    void SetUp() override {
        clock = std::make_shared<vesk_lib::clock::ManualClock>();
        previous_clock = vesk_lib::clock::install_clock(clock);
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        previous_secrets = vesk::platform::install_secret_store(secrets);
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        vesk_lib::auth::sign_in_state().set({});

        ASSERT_EQ(shell.start(), "");
        auto opened = vesk_lib::config::open_app_db((shell.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<vesk_lib::lib::AppState>(shell.paths.data_dir, std::move(*opened));
        state->http_client = vesk_lib::api::build_http_client(
            {.total_timeout = std::chrono::milliseconds(3'000), .connect_timeout = std::chrono::milliseconds(1'000)});
        ASSERT_TRUE(app().manage(state));
    }
    void TearDown() override {
        shell.stop();
        vesk_lib::auth::sign_in_state().set({});
        unsetenv("VESK_PLINOX_API_URL");
        vesk::platform::install_secret_store(previous_secrets);
        vesk_lib::clock::install_clock(previous_clock);
    }

    const vesk::shell::AppHandle& app() const { return *shell.handle; }

    template <class F>
    auto on_db(F&& f) {
        return state->with_db(std::forward<F>(f));
    }
    // One config row, written and read as the settings readers see it.
    void store(std::string_view key, std::string_view value) {
        auto stored = on_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::set_value(c, key, value); });
        ASSERT_TRUE(stored) << stored.error();
    }
    std::optional<std::string> stored(std::string_view key) {
        return on_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::get_value(c, key); });
    }
    // A session as the sign-in leaves it: the token in the secret store.
    void sign_in(const std::string& token, const std::string& email = "ann@example.com") {
        auto cfg = vesk_lib::auth::load_session_config(*state);
        cfg.api_key = std::string(vesk_lib::auth::k_provider_tag) + token;
        cfg.groq_api_key = email;
        auto saved = vesk_lib::auth::save_session_config(*state, cfg);
        ASSERT_TRUE(saved) << saved.error();
    }
    std::optional<std::string> token() {
        auto t = vesk_lib::auth::require_session_token(*state);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    }
    std::string email() {
        return on_db([](vesk_lib::db::Connection& c) { return vesk_lib::config::load_app_config(c).groq_api_key; });
    }

    // The events the main window received so far, in order.
    std::vector<Event> events() const {
        shell.desktop->sync([] {});
        std::vector<Event> out;
        for (const auto& message : shell.desktop->inbox("main")) {
            auto msg = vesk_lib::Json::parse(message, nullptr, false);
            if (msg.is_object() && msg.value("type", "") == "event")
                out.push_back({msg["event"].get<std::string>(), msg["payload"]});
        }
        return out;
    }
    std::vector<vesk_lib::Json> payloads(const std::string& name) const {
        std::vector<vesk_lib::Json> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    ServiceDouble service;
    ShellHarness shell;
    std::shared_ptr<vesk_lib::lib::AppState> state;
    std::shared_ptr<vesk_lib::clock::ManualClock> clock;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
};

}  // namespace vesk_test
