// The history sync pass, the sign-out, the account deletion and the local
// account data wipe against a real config.db, the service double and a
// headless application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/http.h"
#include "api/sync_requests.h"
#include "auth/account_wipe.h"
#include "auth/history_sync.h"
#include "auth/session_store.h"
#include "session/session.h"
#include "auth/sign_out.h"
#include "config/history.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/sync.h"
#include "platform/fake/memory_secret_store.h"
#include "slots/slots.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "support/shell_harness.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::auth;
using vesk_test::RecordedRequest;
using vesk_test::Reply;
namespace fs = std::filesystem;

// "eyJ..." tokens whose subjects are alice and bob.
const std::string k_alice = "h.eyJzdWIiOiJhbGljZSJ9.s";
const std::string k_bob = "h.eyJzdWIiOiJib2IifQ.s";

// Gives each test a signed-in application over a fresh shell and service double. Much of what it
// touches is global to the process: the secret store, the wipe hook, the busy deadline, the API
// address in the environment and the sign-in state. SetUp puts these into a known condition and
// TearDown resets them or puts the earlier ones back, so a new test that changes another global
// has to restore that one itself.
class AccountData : public ::testing::Test {
public:
    void SetUp() override {
        previous_secrets = vesk::platform::install_secret_store(std::make_shared<vesk::platform::FakeSecretStore>());
        previous_wipe = slots::install_forget_account_data(nullptr);
        // The busy deadline outlives a test, so one left by a 429 answer could hold back the next
        // test's pass.
        api::sync::busy_until_ms().store(0);
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        sign_in_state().set({});
        // A fatal failure here leaves SetUp at once; GoogleTest then skips the test body but still
        // runs TearDown. An empty string from start means success.
        ASSERT_EQ(shell.start(), "");
        auto opened = config::open_app_db((shell.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<lib::AppState>(shell.paths.data_dir, std::move(*opened));
        // The short total timeout keeps a request that gets no answer from stalling the run for
        // more than about two seconds.
        state->http_client = api::build_http_client({.total_timeout = std::chrono::milliseconds(2'000)});
        // The application and the fixture share this one state object, so what the tests read
        // through state is what the code under test wrote. It is handed over before store_session,
        // which is given nothing but the app handle.
        ASSERT_TRUE(shell.handle->manage(state));
        ASSERT_TRUE(store_session(app(), k_alice, std::string("alice@example.com")));
    }
    void TearDown() override {
        // The shell is stopped first, while the address, the secret store and the hook it ran with
        // are still in place.
        shell.stop();
        unsetenv("VESK_PLINOX_API_URL");
        api::sync::busy_until_ms().store(0);
        slots::install_forget_account_data(previous_wipe);
        vesk::platform::install_secret_store(previous_secrets);
        sign_in_state().set({});
    }
    // Valid only once shell.start() has succeeded, because it dereferences the handle.
    const vesk::shell::AppHandle& app() const { return *shell.handle; }

    // Adds n unsynced rows, row-0 being the oldest: updated_at rises by one per row, so
    // pending(150) covers 1000 to 1149. With n = 0 nothing is inserted.
    void pending(int n, std::int64_t first_updated_at = 1'000) {
        state->with_db([&](db::Connection& c) {
            for (int i = 0; i < n; ++i) {
                auto done = c.execute(
                    "INSERT INTO history (server_id, text, created_at, updated_at, pending_sync) VALUES (?1, ?2, 1, ?3, 1)",
                    "row-" + std::to_string(i), "words " + std::to_string(i), first_updated_at + i);
                // The assertion returns from the lambda, not from the test, so a failed insert is
                // reported and the test runs on with fewer rows.
                ASSERT_TRUE(done) << done.error().message;
            }
        });
    }
    std::int64_t count(const std::string& sql) {
        // A failing query gives -1, which no expected count equals, so it cannot pass for an empty
        // table.
        return state->with_db([&](db::Connection& c) { return config::query_count(c, sql).value_or(-1); });
    }
    std::int64_t still_pending() { return count("SELECT COUNT(*) FROM history WHERE pending_sync = 1"); }
    std::optional<std::string> value(std::string_view key) {
        return state->with_db([&](db::Connection& c) { return config::get_value(c, key); });
    }

    // Members are destroyed in reverse order, so the service double outlives the shell and the
    // state that send requests to it.
    vesk_test::ServiceDouble service;
    vesk_test::ShellHarness shell;
    vesk_test::LogCapture log;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    slots::ForgetAccountData previous_wipe;
};

TEST_F(AccountData, APassPushesTheOldestHundredAndPullsAfterwards) {
    pending(150);
    service.queue("/transcripts", [] {
        Reply r;
        r.respond = [](const RecordedRequest& req) {
            if (req.method == "POST") return Reply::json(200, req.body);
            return Reply::json(200, R"({"snippets":[],"cursor":0,"has_more":false})");
        };
        return r;
    }());

    auto summary = sync_history(*state);

    ASSERT_TRUE(summary) << summary.error();
    // Of the stamps 1000 to 1149 the pass takes the oldest hundred, 1000 to 1099. That leaves 50
    // rows pending and none of them below 1100.
    EXPECT_EQ(*summary, (SyncSummary{.pushed = 100, .pulled = 0, .cursor = 0}));
    EXPECT_EQ(still_pending(), 50);
    EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE pending_sync = 1 AND updated_at < 1100"), 0);
    const auto sent = service.requests("/transcripts");
    // Each row travels in a POST of its own, and the pull comes last: 100 + 1 requests.
    ASSERT_EQ(sent.size(), 101u);
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().target, "/transcripts?since=0&limit=200");
    EXPECT_EQ(sent.front().header("Authorization"), "Bearer " + k_alice);
}

TEST_F(AccountData, SignedOutThePassSkipsWithoutARequest) {
    ASSERT_TRUE(clear_session(*state));
    auto summary = sync_history(*state);
    ASSERT_TRUE(summary);
    // Being signed out is a successful, skipped pass and not an error, so a caller has to look at
    // the flag.
    EXPECT_EQ(*summary, SyncSummary{.skipped = true});
    EXPECT_TRUE(service.all_requests().empty());
}

TEST_F(AccountData, ARowEditedDuringItsPushStaysPending) {
    pending(1);
    Reply edit_then_echo;
    edit_then_echo.respond = [this](const RecordedRequest& req) {
        // The edit lands while the POST is still open, after the row was read and before its
        // answer is handled. It moves updated_at from 1000 to 1005, and the echo below still
        // carries the old text.
        state->with_db([](db::Connection& c) {
            return c.execute("UPDATE history SET text = 'edited', updated_at = updated_at + 5 WHERE server_id = 'row-0'");
        });
        return Reply::json(200, req.body);
    };
    service.queue("/transcripts", edit_then_echo);

    auto summary = sync_history(*state);

    ASSERT_TRUE(summary) << summary.error();
    // The push counts as done, yet the row keeps its pending mark; clearing it here would lose the
    // edit.
    EXPECT_EQ(summary->pushed, 1u);
    EXPECT_EQ(still_pending(), 1);
    // The next pass sends the edit.
    ASSERT_TRUE(sync_history(*state));
    EXPECT_EQ(still_pending(), 0);
    // Index 2 is the second pass's POST: the first pass sent a POST (0) and a GET (1).
    EXPECT_NE(service.requests("/transcripts")[2].body.find("edited"), std::string::npos);
}

TEST_F(AccountData, APageThatArrivesAfterAnAccountSwitchIsDropped) {
    Reply switch_then_page;
    switch_then_page.respond = [this](const RecordedRequest&) {
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a lambda that
        // returns a value. There are no pending rows, so the request being answered is the pull.
        EXPECT_TRUE(store_session(app(), k_bob, std::string("bob@example.com")));
        return Reply::json(200, R"({"snippets":[{"id":"s1","text":"alice's","source":"app","created_at":1,)"
                                R"("updated_at":2}],"cursor":50,"has_more":true})");
    };
    service.queue("/transcripts", switch_then_page);

    auto summary = sync_history(*state);

    ASSERT_TRUE(summary) << summary.error();
    // The page offers a row, cursor 50 and more pages. Nothing of it may reach the new account: no
    // row, no stored cursor and, despite has_more, no second request.
    EXPECT_EQ(*summary, (SyncSummary{.pushed = 0, .pulled = 0, .cursor = 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
    EXPECT_EQ(value(config::k_key_sync_cursor), std::nullopt);
    EXPECT_EQ(service.count("/transcripts"), 1u);
    EXPECT_TRUE(log.contains(std::string(k_signed_out_meanwhile_line)));
}

TEST_F(AccountData, ARedirectToAnotherOriginNeitherPushesNorMerges) {
    struct Case {
        const char* what;
        // The cases run on the same database. The first adds no rows, so its pass goes straight to
        // the pull; the second adds two, so the push meets the redirect first.
        int pending_rows;
    } const cases[] = {{"a pull", 0}, {"a push", 2}};
    vesk_test::ServiceDouble elsewhere;
    Reply plausible;
    // The other server answers just as the real one would, so a followed redirect would show up as
    // a merged row, a cleared pending mark or a moved cursor instead of failing for some other
    // reason.
    plausible.respond = [](const RecordedRequest& req) {
        if (req.method == "POST") return Reply::json(200, req.body);
        return Reply::json(200, R"({"snippets":[{"id":"s1","text":"not yours","source":"app","created_at":1,)"
                                R"("updated_at":2}],"cursor":50,"has_more":false})");
    };
    elsewhere.set_default("/transcripts", plausible);
    // Set as the default and not queued, because both passes must meet the redirect.
    service.set_default("/transcripts", Reply::redirect(elsewhere.base_url() + "/transcripts"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pending(c.pending_rows);
        const auto rows = count("SELECT COUNT(*) FROM history");

        auto summary = sync_history(*state);

        ASSERT_FALSE(summary);
        EXPECT_NE(summary.error().find(api::k_cross_origin_redirect), std::string::npos) << summary.error();
        EXPECT_EQ(count("SELECT COUNT(*) FROM history"), rows);
        EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE text = 'not yours'"), 0);
        EXPECT_EQ(still_pending(), c.pending_rows);
        EXPECT_EQ(value(config::k_key_sync_cursor), std::nullopt);
        EXPECT_EQ(require_session_token(*state).value_or(""), k_alice);
    }
    EXPECT_TRUE(elsewhere.all_requests().empty());
}

TEST_F(AccountData, A429EndsThePushAndTheRestWaits) {
    pending(3);
    service.queue("/transcripts", Reply{.status = 429, .headers = {{"Retry-After", "45"}}});

    auto summary = sync_history(*state);

    ASSERT_FALSE(summary);
    // The 45 comes from the Retry-After header. One request in total shows that neither the other
    // two rows nor the pull were tried.
    EXPECT_EQ(summary.error(), "server busy, next sync in 45 s");
    EXPECT_EQ(service.count("/transcripts"), 1u);
    EXPECT_EQ(still_pending(), 3);
    EXPECT_TRUE(log.contains("[sync] push failed for row-0: push 429: server busy, next try in 45 s"));
}

TEST_F(AccountData, AFailureKindIsWarnedOnceUntilAPushGoesThrough) {
    pending(3);
    // Port 1 on the loopback address stands for a service that refuses the connection. The
    // variable is changed after SetUp, so the session is already stored and only the passes fail.
    setenv("VESK_PLINOX_API_URL", "http://127.0.0.1:1", 1);
    for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(sync_history(*state));
    int warned = 0;
    // Counts the WARN lines alone, so repeats logged at another level do not matter: three rows
    // over two passes give six failures and one warning.
    for (const auto& line : log.matching("[sync] push failed for"))
        if (line.find("WARN") != std::string::npos) ++warned;
    EXPECT_EQ(warned, 1) << "six failed pushes of one kind";
}

TEST_F(AccountData, TheWipeRemovesTheAccountsDataAndKeepsTheComputers) {
    pending(2);
    const fs::path data = shell.paths.data_dir;
    ASSERT_TRUE(state->with_db([](db::Connection& c) -> Status {
        // Keys that belong to the account are mixed with two that belong to the computer, theme
        // and language. The first element spells out std::pair so that the type of the list can be
        // deduced and the others can be plain braces.
        for (auto [k, v] : {std::pair{"sync_cursor", "9"}, {"server_meetings", "true"},
                            {"recordings_notice_seen", "true"}, {"theme", "dark"}, {"language", "de"}})
            if (auto set = config::set_value(c, k, v); !set) return set;
        if (auto q = c.execute("INSERT INTO dictation_retries (path) VALUES ('x')"); !q)
            return fail(q.error().message);
        return {};
    }));
    fs::create_directories(data / "recordings");
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the wipe starts.
    std::ofstream(data / "recordings" / "take.ogg") << "x";
    fs::create_directories(data / "meetings" / "m1");
    fs::create_directories(data / "meeting-cache");
    // The glossary cache as a folder is removed all the same.
    fs::create_directories(data / "glossary_cache.json" / "inner");
    std::ofstream(data / "dictionary.db") << "kept";
    sign_in_state().with([](SignInState& s) { s.profile.name = "Alice"; });

    ASSERT_TRUE(forget_account_data(app()));

    for (const char* gone : {"recordings", "meetings", "meeting-cache", "glossary_cache.json"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    EXPECT_TRUE(fs::exists(data / "dictionary.db"));
    EXPECT_TRUE(fs::exists(data / "config.db"));
    // config.db stays as a file; the wipe empties its account tables and removes single keys,
    // which is how the theme and the language survive.
    EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dictation_retries"), 0);
    for (auto key : {config::k_key_sync_cursor, config::k_key_server_meetings, config::k_key_recordings_notice_seen,
                     config::k_key_owner_user_id})
        EXPECT_EQ(value(key), std::nullopt) << key;
    // This mark is meant to be there after the wipe, unlike the keys above: it records that the
    // computer once had an account.
    EXPECT_EQ(value(config::k_key_had_account), "true");
    EXPECT_EQ(value("theme"), "dark");
    EXPECT_EQ(value("language"), "de");
    EXPECT_EQ(require_session_token(*state).error(), auth::k_auth_required);
    EXPECT_EQ(auth_state(*state), AuthState{});
    EXPECT_EQ(sign_in_state().get().profile, AccountProfile{});
    // A wipe with nothing left to remove succeeds too.
    EXPECT_TRUE(forget_account_data(app()));
}

TEST_F(AccountData, SignOutAsksFirstWhenUnsyncedWorkWouldBeLost) {
    pending(3);
    setenv("VESK_PLINOX_API_URL", "http://127.0.0.1:1", 1);

    auto asked = sign_out(app(), state, false);
    ASSERT_TRUE(asked) << asked.error();
    // The last sync fails on the unreachable address, so the three rows exist only here. Without
    // force the answer is a question carrying that count, and the session must still stand.
    EXPECT_EQ(*asked, sign_out_check_json({.dictations = 3}));
    EXPECT_TRUE(log.contains(std::string(k_confirm_line)));
    EXPECT_TRUE(log.contains("[auth] last sync before sign-out failed: "));
    EXPECT_TRUE(require_session_token(*state));

    auto forced = sign_out(app(), state, true);
    ASSERT_TRUE(forced) << forced.error();
    // Forced, the same call returns JSON null, ends the session and drops the unsynced rows.
    EXPECT_EQ(*forced, nullptr);
    EXPECT_FALSE(require_session_token(*state));
    EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
}

TEST_F(AccountData, SignOutRefusesWhileAMeetingRecords) {
    auto previous = slots::slots().meeting_live;
    slots::slots().meeting_live = [](const vesk::shell::AppHandle&) { return true; };
    auto refused = sign_out(app(), state, true);
    // Put back before the checks, so a failed one cannot leave the hook in place for later tests.
    slots::slots().meeting_live = previous;
    EXPECT_EQ(refused.error(), k_end_meeting_to_sign_out);
    // Even a forced sign-out is refused, and before the last sync, since no request went out.
    EXPECT_TRUE(service.all_requests().empty());
    EXPECT_TRUE(require_session_token(*state));
}

TEST_F(AccountData, DeletionWipesOnceTheServiceTakesIt) {
    pending(1);
    // The one queued 401 meets the first call and the second call gets the double's usual answer.
    // Until the service accepts the deletion, the local rows and the session must stay, so the
    // user can try again.
    service.queue("/account", Reply::json(401, "{}"));
    EXPECT_EQ(delete_account(app(), *state).error(), k_delete_session_ended);
    EXPECT_TRUE(require_session_token(*state));
    EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);

    auto deleted = delete_account(app(), *state);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, "pending");
    EXPECT_FALSE(require_session_token(*state));
    EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
    const auto sent = service.requests("/account").back();
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.body, R"({"confirm":"DELETE"})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + k_alice);
}

}  // namespace
