// The history sync's records and pulled pages: the input is read as a row,
// a page and a delete answer; a row read back from its own serialisation is
// the same row; a page that reads merges into a history table, which then
// still lists and serialises; and the whole sync pass takes the input as the
// service's answer to its pull, through the service double.
//
// The database and the service double are made on the first input (a fork
// server forks after LLVMFuzzerInitialize, without the threads made there);
// the database goes back to its first state before every input.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/service.h"
#include "api/sync_requests.h"
#include "app/state.h"
#include "auth/history_sync.h"
#include "config/history.h"
#include "config/snippet.h"
#include "config/store.h"
#include "config/sync.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/secret_store.h"
#include "session/session.h"
#include "support/service_double.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

using namespace vesk_lib;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "sync_records_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool valid_utf8(std::string_view s) {
    Json j = s;
    try {
        (void)j.dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

bool row_text_valid(const config::SnippetRow& r) {
    for (const std::optional<std::string>* o : {&r.raw_transcript, &r.lang, &r.translation_pair, &r.host_app, &r.audio_key})
        if (*o && !valid_utf8(**o)) return false;
    return valid_utf8(r.id) && valid_utf8(r.text) && valid_utf8(r.source);
}

void copy_db(sqlite3* from, sqlite3* to) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) fault("backup init", sqlite3_errmsg(to));
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) fault("backup", sqlite3_errmsg(to));
}

struct World {
    vesk_test::TempDir dir;
    vesk_test::ServiceDouble service;
    std::shared_ptr<lib::AppState> state;
    sqlite3* first = nullptr;

    World() {
        setenv(std::string(api::k_api_url_env).c_str(), service.base_url().c_str(), 1);
        vesk::platform::install_secret_store(std::make_shared<vesk::platform::FakeSecretStore>());
        auto store = config::open_app_db(std::string(config::k_in_memory_path));
        if (!store) fault("open", store.error());
        state = std::make_shared<lib::AppState>(dir.path(), std::move(*store));
        state->http_client = api::build_http_client();
        auto cfg = auth::load_session_config(*state);
        cfg.api_key = std::string(auth::k_provider_tag) + "fuzz-token";
        cfg.groq_api_key = "ann@example.com";
        if (!auth::save_session_config(*state, cfg)) fault("session");
        // A history row that pulled rows may meet.
        state->with_db([](db::Connection& c) { return config::insert_history(c, "hello there", std::nullopt); });
        if (sqlite3_open(":memory:", &first) != SQLITE_OK) fault("snapshot");
        copy_db(state->config.conn.raw(), first);
    }
};

World& world() {
    static World* w = new World();  // never destroyed: the process ends around it
    return *w;
}

void check_history(db::Connection& c) {
    auto listed = config::list_history(c, 1000);
    if (!listed) fault("history unreadable after a merge:", listed.error());
    (void)config::serialize_history_entries(*listed).dump(-1, ' ', false, Json::error_handler_t::strict);
    if (auto pending = config::pending_sync_rows(c, 1000); !pending) fault("pending unreadable:", pending.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    if (auto row = config::read_snippet_row(body); row && row_text_valid(*row)) {
        const std::string again = config::serialize_snippet_row(*row);
        auto back = config::read_snippet_row(again);
        if (!back) fault("a serialised row does not read back:", back.error());
        if (*back != *row) fault("a serialised row reads back changed:", again);
    }
    (void)config::read_delete_response(body);

    World& w = world();
    copy_db(w.first, w.state->config.conn.raw());
    if (auto page = config::read_list_response(body)) {
        w.state->with_db([&](db::Connection& c) {
            (void)config::apply_sync_page(c, page->snippets, page->cursor);
            check_history(c);
            return 0;
        });
        copy_db(w.first, w.state->config.conn.raw());
    }

    // The pass, with the input as every pulled page.
    w.service.set_default(std::string(api::sync::k_path_transcripts), vesk_test::Reply::json(200, std::string(body)));
    api::sync::busy_until_ms().store(0);
    (void)auth::sync_history(*w.state);
    w.state->with_db([](db::Connection& c) {
        check_history(c);
        return 0;
    });
    w.service.clear_requests();
    return 0;
}
