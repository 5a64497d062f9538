// The settings record as save_config takes it: the input's JSON as the
// command's "config" argument, from the main window through the dispatcher,
// onto a config.db file in a private folder. A save the command answers as
// done must read back (get_config) as the record that was sent, less what
// other commands own (the session keys and the theme) and what the store
// documents it keeps otherwise; a record the record reader refuses must be
// refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/state.h"
#include "commands/settings_commands.h"
#include "config/app_config.h"
#include "config/store.h"
#include "support/page_call.h"
#include "support/shell_harness.h"
#include "util/json.h"
#include "util/json_text.h"

using namespace vesk_lib;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The application as the settings tests run it. Started by the first input,
// not before the fuzzer's fork server copies the process: threads are not
// copied with it.
struct Settings {
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;

    Settings() {
        auto opened = config::open_app_db((h.paths.data_dir / "config.db").string());
        if (!opened) fail("config.db does not open", opened.error());
        state = std::make_shared<lib::AppState>(h.paths.data_dir, std::move(*opened));
        h.builder.invoke_handler(lib::invoke_handler);
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
        lib::register_injected_state<lib::AppState>("state");
        lib::register_settings_commands();
        if (auto error = h.start(); !error.empty()) fail("the application does not start", error);
    }

    Json call(const std::string& command, const std::string& args) {
        const std::string answer = vesk_test::answer_to(h, command, args);
        Json message = Json::parse(answer, nullptr, false);
        if (!message.is_object()) fail("no answer", command + " " + args);
        return message;
    }
};

Settings& settings() {
    static Settings s;
    return s;
}

// The keys other commands own, which save_config keeps as stored.
bool owned_elsewhere(const std::string& key) { return key == "api_key" || key == "groq_api_key" || key == "theme"; }

// What the store keeps of a sent member: a volume above the loudest as the
// loudest; an unset error_reports leaves the stored choice alone.
std::optional<Json> kept(const std::string& key, const Json& sent) {
    if (key == "error_reports" && sent.is_null()) return std::nullopt;
    if (key == "sound_volume" && sent.is_number_unsigned() && sent.get<std::uint64_t>() > 100) return Json(100);
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json value = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
    if (value.is_discarded()) return 0;  // the page's message is no JSON: not this record's reader
    // The page sends text; bytes that are not UTF-8 reach the command replaced.
    const std::string record_text = json_text::dump_compact(value);
    const Json sent = Json::parse(record_text, nullptr, false);
    if (sent.is_discarded()) fail("compact text that is no JSON", record_text);

    auto& s = settings();
    const Json answer = s.call("save_config", "{\"config\":" + record_text + "}");
    const auto expected = config::deserialize_app_config(sent);
    const bool saved = answer.value("ok", false);
    if (saved != expected.has_value())
        fail(saved ? "a record the reader refuses was saved" : "a record the reader takes was refused",
             answer.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!saved) return 0;

    const Json stored = s.call("get_config", "{}");
    if (!stored.value("ok", false)) fail("get_config failed after a save", stored.dump());
    const Json& view = stored["value"];
    const Json want = Json::parse(config::serialize_app_config(*expected), nullptr, false);
    if (!want.is_object() || !view.is_object()) fail("a record that is no map", view.dump());
    for (const auto& [key, sent] : want.items()) {
        if (owned_elsewhere(key)) continue;
        const auto field = kept(key, sent);
        if (!field) continue;
        if (!view.contains(key) || view[key] != *field)
            fail("a saved setting reads back otherwise",
                 key + ": sent " + json_text::dump_compact(sent) + ", stored " +
                     (view.contains(key) ? json_text::dump_compact(view[key]) : std::string("nothing")));
    }
    return 0;
}
