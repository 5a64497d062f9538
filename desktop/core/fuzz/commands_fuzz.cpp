// Page calls as the dispatcher takes them: a command of the table with the
// input's JSON arguments, answered by the real application on the headless
// desktop, with the service double as the service and fake devices.
//
// Input: "name\0arguments", or else a first byte that picks the command by
// its place in the table and arguments after it. Arguments that are not
// JSON go as a JSON string, so that they still reach the argument reader.
//
// The application starts on the first input, not in LLVMFuzzerInitialize:
// a fork server forks after the initialisation, and a forked child keeps
// none of the threads the start made. Before every input the stores go back
// to what they held after the start, so an input's answer does not hang on
// the inputs before it.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/service.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "auth/sign_in.h"
#include "config/settings.h"
#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_window_system.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/image.h"
#include "platform/linux/png_image.h"
#include "platform/keyboard.h"
#include "platform/secret_store.h"
#include "platform/window_system.h"
#include "session/session.h"
#include "startup/lifecycle.h"
#include "startup/run.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "util/json.h"

namespace {

using vesk_lib::Json;
using vesk_lib::lib::AppState;

// Calls the fuzzer does not make: quit_app and exit_busy end the process.
constexpr std::string_view k_skipped[] = {"quit_app", "exit_busy"};

// Calls that start something that outlives their answer, and the call that
// ends it, made after them so that the next input finds nothing running.
constexpr std::pair<std::string_view, std::string_view> k_ended_by[] = {
    {"start_recording", "cancel_recording"},
    {"meeting_start", "meeting_stop"},
    {"feedback_voice_start", "feedback_voice_cancel"},
    {"feedback_record_start", "feedback_record_cancel"},
    {"start_sign_in", "cancel_sign_in"},
    {"open_rewrite_prompt", "close_rewrite_prompt"},
    {"show_translate_menu", "close_translate_menu"},
};

// A call's answer arrives within this; a later one counts as a hang.
constexpr auto k_answer_wait = std::chrono::seconds(10);

bool skipped(std::string_view name) {
    for (auto s : k_skipped)
        if (s == name) return true;
    return false;
}

// A copy of one database, put back into the live connection before each input.
class Snapshot {
public:
    explicit Snapshot(sqlite3* live) : m_live(live) {
        if (sqlite3_open(":memory:", &m_copy) != SQLITE_OK) die("snapshot open");
        copy(m_live, m_copy);
        m_changes = sqlite3_total_changes64(m_live);
    }
    // The copy is written back only after a change: most calls only read,
    // and a write of the database file costs more than the call.
    void restore_if_changed() {
        if (sqlite3_total_changes64(m_live) == m_changes) return;
        copy(m_copy, m_live);
        m_changes = sqlite3_total_changes64(m_live);
    }

private:
    static void copy(sqlite3* from, sqlite3* to) {
        sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
        if (!b) die(sqlite3_errmsg(to));
        const int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(to));
    }
    [[noreturn]] static void die(const char* what) {
        std::fprintf(stderr, "commands_fuzz: %s\n", what);
        std::abort();
    }
    sqlite3* m_live;
    sqlite3* m_copy = nullptr;
    sqlite3_int64 m_changes = 0;
};

struct World;
World& world();

struct World {
    vesk_test::ServiceDouble service;
    std::unique_ptr<vesk_test::ShellHarness> h;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Snapshot> config_copy;
    std::unique_ptr<Snapshot> dictionary_copy;

    World() {
        setenv(std::string(vesk_lib::api::k_api_url_env).c_str(), service.base_url().c_str(), 1);
        auto host = std::make_shared<vesk::platform::FakeAudioHost>();
        host->set_default_input(host->add_input({.name = "Desk mic"}));
        vesk::platform::install_audio_host(host);
        vesk::platform::install_keyboard(std::make_shared<vesk::platform::FakeKeyboard>());
        vesk::platform::install_window_system(std::make_shared<vesk::platform::FakeWindowSystem>());
        vesk::platform::install_clipboard(std::make_shared<vesk::platform::FakeClipboard>());
        vesk::platform::install_secret_store(std::make_shared<vesk::platform::FakeSecretStore>());
        vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());

        h = std::make_unique<vesk_test::ShellHarness>();
        h->builder.setup(vesk_lib::lib::app_setup);
        if (auto error = h->start(vesk_lib::lib::on_run_event); !error.empty()) {
            std::fprintf(stderr, "commands_fuzz: the application did not start: %s\n", error.c_str());
            std::abort();
        }
        state = h->handle->try_state<AppState>();
        // Signed in, so that the account commands reach the service double.
        auto cfg = vesk_lib::auth::load_session_config(*state);
        cfg.api_key = std::string(vesk_lib::auth::k_provider_tag) + "fuzz-token";
        cfg.groq_api_key = "ann@example.com";
        if (!vesk_lib::auth::save_session_config(*state, cfg)) std::abort();
        config_copy = std::make_unique<Snapshot>(state->config.conn.raw());
        dictionary_copy = std::make_unique<Snapshot>(state->dictionary.conn.raw());
        // The application's threads end with its exit, before the process's
        // own statics (the facility slots they read) are destroyed.
        std::atexit([] { world().h->stop(); });
    }

    void reset() {
        state->with_db([&](vesk_lib::db::Connection&) {
            config_copy->restore_if_changed();
            return 0;
        });
        state->with_dictionary([&](auto&) {
            dictionary_copy->restore_if_changed();
            return 0;
        });
        h->desktop->clear_inboxes();
        service.clear_requests();
    }
};

World& world() {
    static World* w = new World();  // never destroyed: the process ends around it
    return *w;
}

// Sends one call and waits for its answer; a call without one aborts.
void call(World& w, std::string_view name, Json args) {
    const auto id = ++w.h->next_id;
    const Json message = {{"type", "invoke"}, {"id", id}, {"cmd", name}, {"args", std::move(args)}};
    w.h->desktop->page_post("main", true, message.dump(-1, ' ', false, Json::error_handler_t::replace));
    const std::string head = "{\"type\":\"answer\",\"id\":" + std::to_string(id) + ",";
    if (!w.h->desktop->wait_for_message("main", head, k_answer_wait)) {
        std::fprintf(stderr, "commands_fuzz: %.*s got no answer within %lld s\n", static_cast<int>(name.size()),
                     name.data(), static_cast<long long>(k_answer_wait.count()));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto table = vesk_lib::lib::command_table();

    std::string_view name;
    std::string_view args;
    if (const auto nul = input.find('\0'); nul != std::string_view::npos && vesk_lib::lib::find_command(input.substr(0, nul))) {
        name = input.substr(0, nul);
        args = input.substr(nul + 1);
    } else if (!input.empty()) {
        name = table[static_cast<unsigned char>(input[0]) % table.size()].name;
        args = input.substr(1);
    } else {
        return 0;
    }
    if (skipped(name)) return 0;

    Json parsed = Json::parse(args, nullptr, false);
    if (parsed.is_discarded()) parsed = std::string(args);

    World& w = world();
    w.reset();
    call(w, name, std::move(parsed));
    for (const auto& [starts, ends] : k_ended_by)
        if (starts == name) call(w, ends, Json::object());
    return 0;
}
