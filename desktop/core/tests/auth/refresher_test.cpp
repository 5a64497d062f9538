// The session refresher and the account request against the service
// double, a config.db in a private folder, a fake secret store and a
// headless application; the refresher's pauses run on a manual clock.

#include "auth/refresher.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.h"
#include "auth/account_wipe.h"
#include "session/expiry.h"
#include "session/session.h"
#include "config/history.h"
#include "config/settings.h"
#include "config/store.h"
#include "failures/failure_messages.h"
#include "reporting/diagnostics_switch.h"
#include "app/state.h"
#include "platform/fake/memory_secret_store.h"
#include "support/account_fixture.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "util/clock.h"
#include "util/json.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::auth;
using vesk::platform::FakeSecretStore;
using vesk_test::Reply;

const std::string k_refresh(k_path_auth_refresh);
const std::string k_me(k_path_auth_me);

// Puts the captured lines into the failure messages, one per line.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The refresher on a thread of its own, stopped however far it got.
class RunningRefresher {
public:
    // The thread starts inside the initializer list and uses m_done and, through the destructor,
    // m_clock; it works because both are declared before m_thread. The lambda holds this, so the
    // object must stay where it was built. It takes its own copy of the app handle.
    RunningRefresher(const vesk::shell::AppHandle& app, std::shared_ptr<clock::ManualClock> clock)
        : m_clock(std::move(clock)), m_thread([this, app](std::stop_token stop) {
              run_session_refresher(app, std::move(stop));
              m_done = true;
          }) {}
    ~RunningRefresher() {
        // The stop has to come first; otherwise the advances below would just start further
        // passes. The loop gives up after 10,000 rounds, roughly ten seconds, and then the
        // jthread's destructor joins, which waits for as long as the refresher runs.
        m_thread.request_stop();
        // A pause slice ends only when the manual clock moves past it.
        for (int i = 0; i < 10'000 && !m_done; ++i) {
            m_clock->advance(std::chrono::milliseconds(250));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Neither joins nor moves the clock. A refresher in a pause notices the stop once the test
    // advances the clock past the current slice.
    void request_stop() { m_thread.request_stop(); }
    // Waits in real time, bounded, for the refresher to return.
    bool wait_done() const {
        for (int i = 0; i < 5'000 && !m_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_done;
    }

private:
    std::shared_ptr<clock::ManualClock> m_clock;
    // Written by the refresher's thread and polled by the test's thread, hence atomic.
    std::atomic<bool> m_done{false};
    // Declared last so that it is destroyed, and therefore joined, before the members its thread
    // uses.
    std::jthread m_thread;
};

class RefresherTest : public vesk_test::AccountFixture {
public:
    void SetUp() override {
        // The usual answers are in place before the fixture is set up: a renewed token and a small
        // profile. A reply queued by a test takes precedence, and later requests fall back to
        // these.
        service.set_default(k_refresh, Reply::json(200, R"({"token":"tok-renewed"})"));
        service.set_default(k_me, Reply::json(200, R"({"user":{"first_name":"Ann","tier":"pro"}})"));
        // The error report switch is global to the process and follows the server's diagnostics
        // flag, so it is reset on both sides of a test.
        diagnostics::reset_error_reports_for_tests();
        AccountFixture::SetUp();
    }
    void TearDown() override {
        AccountFixture::TearDown();
        diagnostics::reset_error_reports_for_tests();
    }

    void sign_out() {
        auto cleared = clear_session(*state);
        // A fatal assertion leaves this helper only; the calling test goes on.
        ASSERT_TRUE(cleared) << cleared.error();
    }
    std::optional<std::string> row(std::string_view key) {
        return on_db([&](db::Connection& c) { return config::get_value(c, key); });
    }
    void sql(const std::string& statements) {
        auto done = on_db([&](db::Connection& c) { return c.execute_batch(statements); });
        ASSERT_TRUE(done) << statements << ": " << (done ? "" : done.error().message);
    }
    std::vector<std::string> auth_lines(const vesk_test::LogCapture& log) const {
        // The bracket and blank in front tie the tag to the end of the line's prefix, so the tag
        // is not picked up from the middle of a message.
        return log.matching("] [auth] ");
    }
    // Waits (in real time, bounded) until the refresher has begun a sleep
    // after the last one seen. A pause is sliced: advancing the clock by a
    // whole pause ends it in one sleep, a shorter advance leaves a shorter slice.
    bool next_sleep() {
        for (int i = 0; i < 10'000; ++i) {
            // A higher total proves that a sleep began after the last one seen, and a current
            // sleeper proves that the refresher is in it now, so the next advance has something to
            // wake. Storing the total makes the following call wait for a newer sleep.
            if (clock->sleeps_started() > seen_sleeps && clock->sleepers() > 0) {
                seen_sleeps = clock->sleeps_started();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Given up after about ten seconds of real time; callers assert on the result so that a
        // stuck refresher fails the test instead of hanging it.
        return false;
    }
    // Ends the pause under way and waits for the next pass to reach its pause.
    bool next_pass() {
        // The refresher has to be in its pause already, so a successful next_sleep() comes before
        // the first call.
        clock->advance(k_refresher_pause);
        return next_sleep();
    }
    // Runs the refresh or the account request of the path on a thread of its
    // own, and `meanwhile` once its request has reached the service (whose
    // answer the case delays).
    void while_request_waits(const std::string& path, const std::function<void()>& meanwhile) {
        // Counted before the thread starts, so a request that arrives at once is still noticed.
        const auto before = service.count(path);
        std::thread request([&] {
            if (path == k_refresh)
                refresh_session(app());
            else
                refresh_account_info(app());
        });
        // Bounded to about two seconds. The reply's delay must be long enough for meanwhile to
        // finish before the answer; the tests use 300 ms.
        for (int i = 0; i < 2000 && service.count(path) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        meanwhile();
        // Joined before returning, so the caller's checks see what the late answer did.
        request.join();
    }
    bool main_window_comes_up() const {
        for (int i = 0; i < 500; ++i) {
            // Polled for up to about five seconds, because the window need not be visible yet when
            // the request returns.
            if (shell.desktop->is_visible("main")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The total of sleeps at the last successful next_sleep(). It starts at 0, so the first call
    // accepts the refresher's first pause.
    std::uint64_t seen_sleeps = 0;
    // A server elsewhere that answers every account path plausibly.
    vesk_test::ServiceDouble elsewhere;
};

// ---- the passes ----

TEST_F(RefresherTest, SignedInStartRefreshesTheSessionThenTheAccountBeforeTheFirstPause) {
    sign_in("tok-start");
    vesk_test::LogCapture log;

    RunningRefresher refresher(app(), clock);
    // The first sleep marks the end of the start pass, so from here both requests are complete and
    // can be counted.
    ASSERT_TRUE(next_sleep());

    auto refreshes = service.requests(k_refresh);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].method, "POST");
    EXPECT_EQ(refreshes[0].header("Authorization"), "Bearer tok-start");
    EXPECT_EQ(refreshes[0].body, "");
    auto mes = service.requests(k_me);
    ASSERT_EQ(mes.size(), 1u);
    EXPECT_EQ(mes[0].method, "GET");
    EXPECT_EQ(mes[0].header("Authorization"), "Bearer tok-renewed") << "the account request uses the new token";
    EXPECT_LT(refreshes[0].at, mes[0].at);

    EXPECT_EQ(token(), "tok-renewed");
    EXPECT_TRUE(log.contains(std::string(k_session_refreshed_log)));
    EXPECT_EQ(sign_in_state().get().profile, (AccountProfile{.name = "Ann", .plan = "pro"}));
    auto changed = payloads(std::string(k_auth_changed_event));
    // A single event for both requests: the refresh alone announces nothing, and the account
    // answer brings the name and the plan.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].dump(),
              R"({"signed_in":true,"email":"ann@example.com","name":"Ann","plan":"pro","words_left":null})");

    // Nothing more until the pause is over.
    clock->advance(k_refresher_pause - std::chrono::milliseconds(1));
    // One millisecond short of the pause, the refresher wakes from its slice and sleeps again for
    // the rest. That proves it was awake and still sent nothing, which a plain count would not
    // show.
    ASSERT_TRUE(next_sleep());
    EXPECT_EQ(service.count(k_me), 1u);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(next_sleep());
    EXPECT_EQ(service.count(k_me), 2u);
    // The second pass asks for the account but does not refresh the session, which happens far
    // less often.
    EXPECT_EQ(service.count(k_refresh), 1u);
}

TEST_F(RefresherTest, PassesCountFromStartNotFromSignIn) {
    vesk_test::LogCapture log;
    RunningRefresher refresher(app(), clock);
    // This is the start pass, number 0, which would have refreshed the session had anyone been
    // signed in.
    ASSERT_TRUE(next_sleep());
    EXPECT_TRUE(service.all_requests().empty()) << "signed out: no request at all";
    EXPECT_TRUE(auth_lines(log).empty());

    // Passes 1 and 2 signed out; the user signs in during the pause before pass 3.
    for (int pass = 1; pass <= 2; ++pass) ASSERT_TRUE(next_pass());
    sign_in("tok-a");
    for (std::uint64_t pass = 3; pass <= 25; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(next_pass());
        // Pass 3 is the first one signed in, so the count is pass - 2: 1 at pass 3 and 23 at pass
        // 25.
        EXPECT_EQ(service.count(k_me), pass - 2) << "the account request runs on every pass";
        // The refresh falls on passes 0 and 24. Counted from the sign-in it would come at pass 3
        // already, and pass 25 shows that it does not repeat on the next one.
        EXPECT_EQ(service.count(k_refresh), pass >= 24 ? 1u : 0u) << "the session refresh waits for pass 24";
    }
    EXPECT_EQ(token(), "tok-renewed");
}

TEST_F(RefresherTest, AFailedRefreshStillLetsTheAccountRequestOfThePassRun) {
    sign_in("tok-start");
    service.queue(k_refresh, Reply::error(503, "unavailable"));
    vesk_test::LogCapture log;

    RunningRefresher refresher(app(), clock);
    ASSERT_TRUE(next_sleep());

    // The 503 costs one warning and nothing else: the old token stays stored and the account
    // request goes out with it.
    EXPECT_EQ(log.matching("[WARN]").size(), 1u);
    EXPECT_TRUE(log.contains("[auth] /auth/refresh answered 503 Service Unavailable"));
    EXPECT_EQ(token(), "tok-start");
    auto mes = service.requests(k_me);
    ASSERT_EQ(mes.size(), 1u);
    EXPECT_EQ(mes[0].header("Authorization"), "Bearer tok-start");
    EXPECT_EQ(payloads(std::string(k_auth_changed_event)).size(), 1u);
}

TEST_F(RefresherTest, AStopEndsThePauseWithinOneSlice) {
    sign_in("tok-1");
    RunningRefresher refresher(app(), clock);
    ASSERT_TRUE(next_sleep());

    refresher.request_stop();
    // A single slice of 250 ms is enough, although the whole pause is far longer. Were the stop
    // looked at only when the pause ends, wait_done() would run out.
    clock->advance(std::chrono::milliseconds(250));

    EXPECT_TRUE(refresher.wait_done());
    EXPECT_EQ(service.count(k_me), 1u) << "no further pass";
}

// ---- one session refresh ----

TEST_F(RefresherTest, SessionRefreshAnswers) {
    struct Case {
        const char* what;
        Reply reply;
        bool store_fails = false;
        // Empty means that the session must be gone afterwards, as after a 401. The other failures
        // must leave tok-1 usable.
        std::optional<std::string> token_after;
        std::string warn;   // the one Warn line, if any
        std::string other;  // another line that must be there
        // The client sends once more when a kept connection drops, so a drop is queued twice.
        bool twice = false;
    };
    const Case cases[] = {
        {"a new token", Reply::json(200, R"({"token":"tok-2","expires_in":3600})"), false, "tok-2", "",
         std::string(k_session_refreshed_log)},
        {"an empty token", Reply::json(200, R"({"token":""})"), false, "tok-1", "", ""},
        {"no token member", Reply::json(200, R"({"ok":true})"), false, "tok-1", "", ""},
        {"a token that is not a string", Reply::json(200, R"({"token":42})"), false, "tok-1", "", ""},
        {"a JSON array", Reply::json(200, R"(["tok-2"])"), false, "tok-1", "", ""},
        {"not JSON", Reply{.status = 200, .body = "<html>ok</html>", .content_type = "text/html"}, false, "tok-1",
         "[auth] /auth/refresh answer unreadable: ", ""},
        {"busy", Reply::error(503, "unavailable"), false, "tok-1", "[auth] /auth/refresh answered 503 Service Unavailable",
         ""},
        {"rate limited", Reply::error(429, "rate_limited"), false, "tok-1",
         "[auth] /auth/refresh answered 429 Too Many Requests", ""},
        {"forbidden is not an expiry", Reply::error(403, "forbidden"), false, "tok-1",
         "[auth] /auth/refresh answered 403 Forbidden", ""},
        {"no answer", Reply::dropped(), false, "tok-1", "[auth] /auth/refresh failed: ", "", true},
        {"the new token cannot be kept", Reply::json(200, R"({"token":"tok-2"})"), true, "tok-1", "",
         "[auth] storing the refreshed session failed: session secret: keyring locked"},
        {"refused", Reply::error(401, "unauthorized"), false, std::nullopt, "",
         "[auth] sign-in required (was signed in: true)"},
        {"redirected to another origin", Reply::redirect(elsewhere.base_url() + k_refresh), false, "tok-1",
         "[auth] /auth/refresh failed: ", ""},
    };
    // A plausible token waits at the other origin, so following the redirect would show as
    // tok-elsewhere being stored.
    elsewhere.set_default(k_refresh, Reply::json(200, R"({"token":"tok-elsewhere"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secrets->heal();
        // Every case signs in afresh, because the one before may have renewed the token or ended
        // the session.
        sign_in("tok-1");
        service.queue(k_refresh, c.twice ? 2 : 1, c.reply);
        // Set after the sign-in, which writes to the same store, so that only the write of the
        // refreshed token fails.
        if (c.store_fails) secrets->fail(FakeSecretStore::Op::Set, "keyring locked");
        // Capturing starts here, so what the sign-in logged is not counted against the refresh.
        vesk_test::LogCapture log;

        refresh_session(app());

        // The store works again from here on, so the next case can sign in.
        secrets->heal();
        EXPECT_EQ(token(), c.token_after);
        EXPECT_EQ(service.count(k_me), 0u) << "one refresh asks for nothing else";
        auto warns = log.matching("[WARN]");
        if (c.warn.empty()) {
            // An empty warn is a demand for silence at that level. The stored token, the failed
            // write and the refusal are logged as well, but not as warnings, which is why they are
            // checked through other.
            EXPECT_TRUE(warns.empty()) << joined(warns);
        } else {
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_NE(warns[0].find(c.warn), std::string::npos) << warns[0];
        }
        if (!c.other.empty()) {
            EXPECT_TRUE(log.contains(c.other)) << c.other;
        }
        // With neither text given, the answer was readable but held no usable token. Such an
        // answer must leave no trace in the log.
        if (c.other.empty() && c.warn.empty()) {
            EXPECT_TRUE(auth_lines(log).empty()) << "ignored quietly: " << joined(auth_lines(log));
        }
    }
    // The events of all cases add up, and the 401 is the one case that changes whether the user is
    // signed in.
    EXPECT_EQ(payloads(std::string(k_auth_changed_event)).size(), 1u) << "only the refusal announces a change";
    EXPECT_TRUE(elsewhere.all_requests().empty());
}

TEST_F(RefresherTest, ATransportFailureIsLoggedAsTheUserSentenceNotTheRawError) {
    sign_in("tok-1");
    // Two drops are queued because the client tries again once; the two attempts must still end in
    // one log line.
    service.queue(k_refresh, 2, Reply::dropped());
    vesk_test::LogCapture log;

    refresh_session(app());

    auto line = log.matching("[auth] /auth/refresh failed: ");
    ASSERT_EQ(line.size(), 1u);
    // The raw client error would name the address inside this phrase. The line is to hold the
    // sentence shown to the user instead.
    EXPECT_EQ(line[0].find("for url ("), std::string::npos) << line[0];
}

TEST_F(RefresherTest, AServiceThatCannotBeReachedOnAPortHolding401EndsNoSession) {
    // The port contains the digits 401, so an error text that names the address contains them too.
    // Code that looked for 401 in the text would take an unreachable service for a refusal and
    // sign the user out.
    const std::string closed = vesk_test::closed_address_holding("401");
    ASSERT_FALSE(closed.empty());
    setenv("VESK_PLINOX_API_URL", closed.c_str(), 1);
    sign_in("tok-1");
    vesk_test::LogCapture log;

    refresh_session(app());
    refresh_account_info(app());

    EXPECT_EQ(token(), "tok-1");
    EXPECT_TRUE(payloads(std::string(k_auth_required_event)).empty());
    const auto warns = log.matching("[WARN]");
    ASSERT_EQ(warns.size(), 2u) << joined(log.lines());
    const std::string offline(vesk_lib::hotkey::k_msg_offline);
    // ends_with also proves that nothing, such as the raw error, follows the sentence.
    EXPECT_TRUE(warns[0].ends_with("[auth] /auth/refresh failed: " + offline)) << warns[0];
    EXPECT_TRUE(warns[1].ends_with("[auth] /auth/me failed: " + offline)) << warns[1];
}

TEST_F(RefresherTest, SignedOutAsksNothing) {
    vesk_test::LogCapture log;
    refresh_session(app());
    refresh_account_info(app());
    EXPECT_TRUE(service.all_requests().empty());
    // Being signed out is a normal state, so both calls return without a request, a log line or an
    // event.
    EXPECT_TRUE(log.lines().empty()) << joined(log.lines());
    EXPECT_TRUE(events().empty());
}

TEST_F(RefresherTest, ALateAnswerForASessionThatChangedIsDropped) {
    struct Case {
        const char* what;
        std::string path;
        bool sign_in_again;  // else signed out
    };
    const Case cases[] = {
        {"refresh, signed out meanwhile", k_refresh, false},
        {"refresh, signed in again meanwhile", k_refresh, true},
        {"account, signed out meanwhile", k_me, false},
        {"account, signed in again meanwhile", k_me, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Signing in again for each case gives the request a token that is certain to be replaced
        // or removed while it waits.
        sign_in("tok-old", "old@example.com");
        sign_in_state().set({.profile = {.name = "Old"}});
        // Events add up over the cases, so the comparison is with the number at this point.
        const auto events_before = events().size();
        Reply slow = c.path == k_refresh
                         ? Reply::json(200, R"({"token":"tok-late"})")
                         : Reply::json(200, R"({"user":{"first_name":"Late","email":"late@example.com","features":["speakers"]}})");
        // The delay leaves room for the sign-in or sign-out to finish between the arrival of the
        // request and its answer.
        slow.delay = std::chrono::milliseconds(300);
        service.queue(c.path, slow);

        while_request_waits(c.path, [&] {
            if (c.sign_in_again)
                sign_in("tok-other", "other@example.com");
            else
                sign_out();
        });

        EXPECT_EQ(token(), c.sign_in_again ? std::optional<std::string>("tok-other") : std::nullopt);
        EXPECT_EQ(email(), c.sign_in_again ? "other@example.com" : "");
        // The late account answer carries a name, an e-mail and the speakers feature. The profile
        // set above, the stored e-mail and the absent flag row together show that no part of it
        // was applied.
        EXPECT_EQ(sign_in_state().get().profile.name, "Old");
        EXPECT_EQ(row(config::k_key_server_speakers), std::nullopt);
        EXPECT_EQ(events().size(), events_before) << "nothing announced";
    }
}

// A secret store in front of the fake one that runs something once, at the
// next write of a token and before it: the moment between the refresher's
// check of the stored session and its write.
class StoreBeforeWrite final : public vesk::platform::SecretStore {
public:
    explicit StoreBeforeWrite(std::shared_ptr<FakeSecretStore> inner) : m_inner(std::move(inner)) {}

    vesk::platform::SecretResult<std::optional<std::string>> get(std::string_view key) override {
        return m_inner->get(key);
    }
    vesk::platform::SecretResult<void> set(std::string_view key, std::string_view value) override {
        std::function<void()> before;
        {
            std::lock_guard lock(m_mutex);
            // Taking the function out makes it run once and keeps a write made from inside it from
            // starting it again.
            before = std::exchange(m_before, {});
        }
        // Called after the lock is released, since it may reach this store again, and a second set
        // would wait for the mutex on the same thread. The write below goes on only when it
        // returns.
        if (before) before();
        return m_inner->set(key, value);
    }
    vesk::platform::SecretResult<void> remove(std::string_view key) override { return m_inner->remove(key); }
    vesk::platform::SecretKeeping keeping() const override { return m_inner->keeping(); }

    void before_next_write(std::function<void()> f) {
        // Arm this after signing in, because the sign-in writes a token too and would use the
        // function up.
        std::lock_guard lock(m_mutex);
        m_before = std::move(f);
    }

private:
    std::shared_ptr<FakeSecretStore> m_inner;
    std::mutex m_mutex;
    std::function<void()> m_before;
};

TEST_F(RefresherTest, ASignOutLandingBetweenTheRefreshCheckAndItsWriteIsNotUndone) {
    auto store = std::make_shared<StoreBeforeWrite>(secrets);
    vesk::platform::install_secret_store(store);
    sign_in("tok-old", "old@example.com");
    service.queue(k_refresh, Reply::json(200, R"({"token":"tok-renewed"})"));
    // Declared outside the hook so that the thread can outlive it: the sign-out may still be
    // running while the refresher goes on with its write.
    std::jthread signing_out;
    store->before_next_write([&] {
        // The sign-out runs on a thread of its own, as the user's command
        // does; the refresher's write goes on once config.db says signed out.
        signing_out = std::jthread([&] { EXPECT_TRUE(forget_account_data(app())); });
        // Waits only until the e-mail is gone from config.db, at most about five seconds, and not
        // for the whole sign-out. That puts the refresher's write in the middle of it.
        for (int i = 0; i < 5'000 && !email().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(email(), "") << "the sign-out did not land";
    });
    vesk_test::LogCapture log;

    refresh_session(app());
    // Both sides must have finished before the checks, or a token removed a moment later could
    // look like one left behind.
    signing_out.join();

    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(email(), "");
    // Looks into the inner store itself, because a session that reads as signed out does not prove
    // that the secret is gone.
    EXPECT_EQ(secrets->contents().count(std::string(k_session_secret_key)), 0u) << "a token left in the keyring";
    EXPECT_FALSE(log.contains(std::string(k_session_refreshed_log)));
}

// ---- the account request ----

TEST_F(RefresherTest, AccountRequestFailuresLeaveEverything) {
    struct Case {
        const char* what;
        Reply reply;
        // The cut-off JSON is the quiet case: for the account request an unreadable body gives no
        // log line, whereas the session refresh warns about one.
        std::string warn;  // empty: quiet
        bool twice = false;  // a drop, queued for the client's second try too
    };
    const Case cases[] = {
        {"server error", Reply::error(500, "boom"), "[auth] /auth/me answered 500 Internal Server Error"},
        {"rate limited", Reply::error(429, "rate_limited"), "[auth] /auth/me answered 429 Too Many Requests"},
        {"no answer", Reply::dropped(), "[auth] /auth/me failed: ", true},
        {"not JSON", Reply{.status = 200, .body = "{\"user\":", .content_type = "application/json"}, ""},
        {"redirected to another origin", Reply::redirect(elsewhere.base_url() + k_me), "[auth] /auth/me failed: "},
    };
    elsewhere.set_default(
        k_me, Reply::json(200, R"({"user":{"email":"mallory@example.com","first_name":"Mal","features":["meetings"]}})"));
    // One sign-in serves all the cases, since none of these failures may end the session.
    sign_in("tok-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A full profile is put in place each time, so a failure that emptied it or replaced a
        // single member would be caught.
        sign_in_state().set({.profile = {.name = "Kept", .plan = "free", .words_left = 3}});
        service.queue(k_me, c.twice ? 2 : 1, c.reply);
        vesk_test::LogCapture log;

        refresh_account_info(app());

        EXPECT_EQ(token(), "tok-1");
        EXPECT_EQ(email(), "ann@example.com");
        EXPECT_EQ(sign_in_state().get().profile, (AccountProfile{.name = "Kept", .plan = "free", .words_left = 3}));
        // The row must be missing, not "false": a failed request says nothing about the features,
        // while a readable answer without them writes "false".
        EXPECT_EQ(row(config::k_key_server_meetings), std::nullopt);
        auto warns = log.matching("[WARN]");
        if (c.warn.empty()) {
            EXPECT_TRUE(log.lines().empty()) << joined(log.lines());
        } else {
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_NE(warns[0].find(c.warn), std::string::npos) << warns[0];
        }
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(elsewhere.all_requests().empty());
}

TEST_F(RefresherTest, ARefusedAccountRequestEndsTheSession) {
    sign_in("tok-1");
    sign_in_state().set({.phase = SignInPhase::Completed, .profile = {.name = "Ann"}});
    // Hidden on purpose, so that its being visible at the end shows that the refusal brought it
    // up.
    shell.desktop->hide("main");
    service.queue(k_me, Reply::error(401, "unauthorized"));
    vesk_test::LogCapture log;

    refresh_account_info(app());

    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(sign_in_state().get().phase, SignInPhase::Idle);
    EXPECT_EQ(sign_in_state().get().profile, AccountProfile{});
    // A 401 here has the same result as one on the refresh: the token goes, the sign-in state
    // starts over, and the user is told through one auth-required and one auth-changed event.
    EXPECT_TRUE(log.contains("[auth] sign-in required (was signed in: true)"));
    auto required = payloads(std::string(k_auth_required_event));
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(required[0].dump(), R"({"expired":true,"message":"Please sign in again."})");
    auto changed = payloads(std::string(k_auth_changed_event));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["signed_in"], false);
    EXPECT_TRUE(main_window_comes_up());
}

TEST_F(RefresherTest, FeaturesBecomeTheServerFlags) {
    struct Case {
        const char* what;
        std::string answer;
        bool meetings, speakers, diagnostics;
    };
    const Case cases[] = {
        {"meetings only", R"({"user":{"features":["meetings"]}})", true, false, false},
        {"all three", R"({"user":{"features":["diagnostics","speakers","meetings","other"]}})", true, true, true},
        {"no features", R"({"user":{"first_name":"Ann"}})", false, false, false},
        {"no user", R"({"ok":true})", false, false, false},
        {"names are exact", R"({"user":{"features":["Meetings"," speakers","diagnostic"]}})", false, false, false},
        {"not an array", R"({"user":{"features":"meetings,speakers"}})", false, false, false},
        {"non-string items", R"({"user":{"features":[1,null,{"meetings":true},"speakers"]}})", false, true, false},
        {"features beside the user do not count", R"({"features":["meetings"],"user":{}})", false, false, false},
    };
    // The cases share one session and one database, so each answer overwrites the flags of the one
    // before. That shows flags being taken back: after the case with all three, an answer without
    // features must turn every one to "false".
    sign_in("tok-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.queue(k_me, Reply::json(200, c.answer));

        refresh_account_info(app());

        EXPECT_EQ(row(config::k_key_server_meetings), c.meetings ? "true" : "false");
        EXPECT_EQ(row(config::k_key_server_speakers), c.speakers ? "true" : "false");
        EXPECT_EQ(row(config::k_key_server_diagnostics), c.diagnostics ? "true" : "false");
        // The switch in memory has to change together with the stored row, without a restart.
        EXPECT_EQ(diagnostics::error_reports_on(), c.diagnostics) << "the switch follows the new flag";
    }
}

TEST_F(RefresherTest, ARefusalOfAnEarlierTokenLeavesTheSessionStoredSince) {
    // The request goes out with tok-old; while it waits the user signs in
    // again (same or another account) or a refresh renews the token. Only a
    // refusal of the token still stored ends the session.
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> stored_meanwhile;  // none: the session stays tok-old
        std::optional<std::string> token_after;
    };
    const Case cases[] = {
        {"account request, signed in again", k_me, "tok-new", "tok-new"},
        {"session refresh, signed in again", k_refresh, "tok-new", "tok-new"},
        {"account request, the same token still stored", k_me, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sign_in("tok-old");
        // Earlier cases may have left events, so the check below is for the difference.
        const auto required_before = payloads(std::string(k_auth_required_event)).size();
        Reply refused = Reply::error(401, "unauthorized");
        // The refusal has to arrive after the new sign-in, and the delay makes room for that.
        refused.delay = std::chrono::milliseconds(300);
        service.queue(c.path, refused);
        vesk_test::LogCapture log;

        while_request_waits(c.path, [&] {
            // With no new token the helper still waits for the request, but nothing changes; that
            // is the control case in which the refusal counts.
            if (c.stored_meanwhile) sign_in(*c.stored_meanwhile);
        });

        EXPECT_EQ(token(), c.token_after);
        // Just one of two outcomes is allowed: the session ends with an event and its log line, or
        // it stays and the refusal is logged as belonging to an earlier session. With tok-new
        // stored, ended is false and no event is added.
        const bool ended = !c.token_after;
        EXPECT_EQ(payloads(std::string(k_auth_required_event)).size(), required_before + (ended ? 1 : 0));
        EXPECT_EQ(log.contains(std::string(k_refusal_of_earlier_session_log)), !ended);
        EXPECT_EQ(log.contains("[auth] sign-in required (was signed in: true)"), ended);
    }
}

TEST_F(RefresherTest, AnAnswerWithoutUserEmptiesTheProfileAndKeepsTheEmail) {
    sign_in("tok-1", "ann@example.com");
    sign_in_state().set({.phase = SignInPhase::Completed, .profile = {.name = "Ann", .plan = "free", .words_left = 10}});
    // Set beforehand, so that "false" at the end can only come from the answer.
    ASSERT_TRUE(on_db([](db::Connection& c) { return config::set_value(c, config::k_key_server_meetings, "true"); }));
    service.queue(k_me, Reply::json(200, R"({})"));

    refresh_account_info(app());

    // An answer without a user is still an answer: the profile and the flags are replaced by empty
    // ones. The e-mail is kept, as it identifies the session, and the sign-in phase is not
    // touched.
    EXPECT_EQ(sign_in_state().get().profile, AccountProfile{});
    EXPECT_EQ(sign_in_state().get().phase, SignInPhase::Completed);
    EXPECT_EQ(row(config::k_key_server_meetings), "false");
    EXPECT_EQ(email(), "ann@example.com");
    auto changed = payloads(std::string(k_auth_changed_event));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].dump(),
              R"({"signed_in":true,"email":"ann@example.com","name":null,"plan":null,"words_left":null})");
}

TEST_F(RefresherTest, TheEmailIsSavedOnlyWhenItDiffers) {
    sign_in("tok-1", "ann@example.com");
    // Counts every write of the e-mail row through this connection.
    sql("CREATE TEMP TABLE email_writes (value TEXT);"
        "CREATE TEMP TRIGGER count_email_writes AFTER INSERT ON main.config WHEN NEW.key = 'groq_api_key' "
        "BEGIN INSERT INTO email_writes VALUES (NEW.value); END;");
    // The table and the trigger are temporary, so they exist on this one connection and see the
    // writes of the code under test, which uses it too. They are created after the sign-in, whose
    // own write is therefore not counted.
    auto writes = [&] {
        return on_db([](db::Connection& c) { return *config::query_count(c, "SELECT COUNT(*) FROM email_writes"); });
    };
    struct Case {
        const char* what;
        std::string user;
        std::string email_after;
        // A running total over the cases, not a count per case: it reaches 1 with the new address
        // and stays there when that address comes again, because the comparison is with the value
        // just stored.
        std::int64_t writes_after;
    };
    const Case cases[] = {
        {"the same e-mail", R"({"email":"ann@example.com"})", "ann@example.com", 0},
        {"no e-mail", R"({"first_name":"Ann"})", "ann@example.com", 0},
        {"an empty e-mail", R"({"email":""})", "ann@example.com", 0},
        {"not a string", R"({"email":7})", "ann@example.com", 0},
        {"another e-mail", R"({"email":"ann@work.example"})", "ann@work.example", 1},
        {"the same again", R"({"email":"ann@work.example"})", "ann@work.example", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.queue(k_me, Reply::json(200, R"({"user":)" + c.user + "}"));

        refresh_account_info(app());

        EXPECT_EQ(email(), c.email_after);
        EXPECT_EQ(writes(), c.writes_after);
    }
    EXPECT_EQ(token(), "tok-1") << "saving the e-mail keeps the session";
}

TEST_F(RefresherTest, AFlagThatCannotBeWrittenIsLoggedAndTheRestStillHappens) {
    sign_in("tok-1");
    // The trigger stops two of the three flag writes before a row lands and lets the meetings flag
    // through. Its text, "disk full", must come back at the end of the log lines.
    sql("CREATE TEMP TRIGGER refuse_flags BEFORE INSERT ON main.config "
        "WHEN NEW.key IN ('server_speakers', 'server_diagnostics') BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    service.queue(k_me, Reply::json(200, R"({"user":{"first_name":"Ann","email":"new@example.com","features":["meetings","speakers"]}})"));
    vesk_test::LogCapture log;

    refresh_account_info(app());

    EXPECT_TRUE(log.contains("[meetings] keeping the speakers flag failed: set_value server_speakers: disk full"));
    EXPECT_TRUE(log.contains("[diagnostics] keeping the server flag failed: set_value server_diagnostics: disk full"));
    // Each flag is written for itself, so one failure neither undoes its neighbour nor holds up
    // the profile, the e-mail and the event that follow.
    EXPECT_EQ(row(config::k_key_server_meetings), "true");
    EXPECT_EQ(sign_in_state().get().profile.name, "Ann");
    EXPECT_EQ(email(), "new@example.com");
    EXPECT_EQ(payloads(std::string(k_auth_changed_event)).size(), 1u);
}

// ---- the profile ----

TEST(ParseUserProfile, NamesPlansAndWordsLeft) {
    struct Case {
        const char* what;
        std::string answer;
        AccountProfile want;
    };
    // Only a trimmed tier of exactly "free" gets words_left, which is 1000 minus the count and not
    // below 0: 250 leaves 750 and 1200 leaves 0. The huge count is the largest 64-bit value;
    // subtracting it unsigned without a check would wrap to 1001. A count that is not a
    // non-negative integer, 2e2 included, is taken as none used. The Unicode literal is split
    // before "Ann" because the A would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"first and last", R"({"user":{"first_name":"Ann","last_name":"Lee","tier":"pro"}})",
         {.name = "Ann Lee", .plan = "pro"}},
        {"first name in blanks, no last", R"({"user":{"first_name":"  Ann \t"}})", {.name = "Ann"}},
        {"last name only", R"({"user":{"first_name":"   ","last_name":"Lee"}})", {.name = "Lee"}},
        {"both blank", R"({"user":{"first_name":" ","last_name":"\n"}})", {}},
        {"Unicode blanks trimmed", "{\"user\":{\"first_name\":\"\xe3\x80\x80" "Ann\xc2\xa0\"}}", {.name = "Ann"}},
        {"inner blanks kept", R"({"user":{"first_name":"Mary  Ann","last_name":"van Dyke"}})",
         {.name = "Mary  Ann van Dyke"}},
        {"names that are not strings", R"({"user":{"first_name":1,"last_name":null}})", {}},
        {"free, 250 used", R"({"user":{"tier":"free","words_this_month":250}})", {.plan = "free", .words_left = 750}},
        {"free, none used", R"({"user":{"tier":"free","words_this_month":0}})", {.plan = "free", .words_left = 1000}},
        {"free, all used", R"({"user":{"tier":"free","words_this_month":1000}})", {.plan = "free", .words_left = 0}},
        {"free, more than allowed", R"({"user":{"tier":"free","words_this_month":1200}})",
         {.plan = "free", .words_left = 0}},
        {"free, a huge count", R"({"user":{"tier":"free","words_this_month":18446744073709551615}})",
         {.plan = "free", .words_left = 0}},
        {"free, count missing", R"({"user":{"tier":"free"}})", {.plan = "free", .words_left = 1000}},
        {"free, negative count", R"({"user":{"tier":"free","words_this_month":-5}})",
         {.plan = "free", .words_left = 1000}},
        {"free, fractional count", R"({"user":{"tier":"free","words_this_month":250.5}})",
         {.plan = "free", .words_left = 1000}},
        {"free, count with an exponent", R"({"user":{"tier":"free","words_this_month":2e2}})",
         {.plan = "free", .words_left = 1000}},
        {"free, count as text", R"({"user":{"tier":"free","words_this_month":"250"}})",
         {.plan = "free", .words_left = 1000}},
        {"free in blanks", R"({"user":{"tier":" free ","words_this_month":1}})", {.plan = "free", .words_left = 999}},
        {"Free is another plan", R"({"user":{"tier":"Free","words_this_month":250}})", {.plan = "Free"}},
        {"another plan, trimmed", R"({"user":{"tier":" team ","words_this_month":250}})", {.plan = "team"}},
        {"blank tier", R"({"user":{"tier":"  ","words_this_month":250}})", {}},
        {"tier not a string", R"({"user":{"tier":3}})", {}},
        {"user not an object", R"({"user":"Ann"})", {}},
        {"no user", R"({"first_name":"Ann","tier":"free"})", {}},
        {"not an object", R"([1,2])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The parser takes the whole answer, not the user object, so wrong shapes such as an array
        // or a missing user must give an empty profile and not an exception.
        EXPECT_EQ(parse_user_profile(Json::parse(c.answer)), c.want);
    }
}

}  // namespace
