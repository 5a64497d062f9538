// The browser sign-in against the service double: the start and its
// decisions, the poll task with its generation, offline counting and
// deadline on a manual clock, and the session it keeps (a fake secret
// store, a config.db in a private folder, a headless application).

#include "auth/sign_in.h"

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
#include "app/state.h"
#include "auth/refresher.h"
#include "session/session.h"
#include "config/settings.h"
#include "config/store.h"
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

const std::string k_start(k_path_auth_start);
const std::string k_poll(k_path_auth_poll);
const std::string k_me(k_path_auth_me);

// Drives the poll task by hand: a test moves the manual clock, the task wakes, asks the service
// and sleeps again. The helpers below turn that into steps a test can wait for. The clock is
// manual, but the waiting for the task is done in real time.
class SignInTest : public vesk_test::AccountFixture {
public:
    void TearDown() override {
        // Poll tasks still asleep on the manual clock end once it moves.
        cancel_sign_in(app());
        // One advance may not be enough, as a task can begin another sleep after it. The pump
        // therefore keeps moving the clock while the base class tears down. It uses the flag and
        // the clock by reference, so it is joined before this method returns.
        std::atomic<bool> stopped{false};
        std::thread pump([&] {
            while (!stopped) {
                clock->advance(k_poll_interval);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        AccountFixture::TearDown();
        stopped = true;
        pump.join();
    }

    std::vector<Json> auth_errors() const { return payloads(std::string(k_auth_error_event)); }
    std::size_t auth_changes() const { return payloads(std::string(k_auth_changed_event)).size(); }

    // Reads the row from the database itself, so a test can tell what was written there from what
    // the secret store holds.
    std::string stored_api_key_row() {
        return state->with_db([](db::Connection& c) { return config::load_app_config(c).api_key; });
    }
    SignInPhase phase() const { return sign_in_state().get().phase; }

    // Checks up to 5,000 times with a millisecond between, so a condition that never comes true
    // costs at least five seconds. The last check catches a change during the final pause.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 5'000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Waits until a poll task has begun a sleep after the last one seen.
    bool task_sleeps() {
        // A sleeper alone could be the old pause that has not ended yet, so the number of sleeps
        // started must have grown too. After a start it goes from 0 to 1, and after the first poll
        // from 1 to 2, which shows that the task has finished its round.
        const bool asleep = eventually([&] { return clock->sleeps_started() > seen_sleeps && clock->sleepers() > 0; });
        seen_sleeps = clock->sleeps_started();
        return asleep;
    }
    // Ends the task's pause; when it polls and goes on, waits for its next pause.
    bool next_poll() {
        // Use this only when the task is expected to go on. If the poll ends the sign-in, no new
        // sleep begins and the wait runs to its limit and returns false, so tests of an ending
        // advance the clock themselves and wait for its effect.
        clock->advance(k_poll_interval);
        return task_sleeps();
    }

    // Returns only once the new task is in its first pause, so the caller's next advance finds it
    // asleep. A failed start is reported as a test failure and gives an empty Json.
    Json start_ok(std::string_view provider = "google") {
        auto answer = start_sign_in(app(), provider);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        EXPECT_TRUE(task_sleeps());
        return answer ? *answer : Json();
    }

    // Sleeps counted at the last wait. It is a running total over all tasks, so a second start
    // needs a further sleep and is not satisfied by the first task's.
    std::uint64_t seen_sleeps = 0;
};

// Follows one sign-in from the start request through two pending polls to completion. The window
// is hidden first, so that its return can serve as the sign that the completion is over.
TEST_F(SignInTest, ACompletedSignInKeepsTheSessionInTheSecretStoreAndBringsTheMainWindow) {
    shell.desktop->hide("main");
    vesk_test::LogCapture log;

    const Json answer = start_ok("google");
    const auto tickets = service.tickets();
    ASSERT_EQ(tickets.size(), 1u);
    // Comparing the dumped text checks the whole object, so an additional field in the answer
    // would fail as well as a wrong one.
    EXPECT_EQ(answer.dump(), Json({{"code", tickets[0].code}, {"url", tickets[0].url}}).dump());
    EXPECT_EQ(shell.desktop->opened(), std::vector<std::string>{tickets[0].url});
    EXPECT_EQ(phase(), SignInPhase::Polling);
    EXPECT_EQ(sign_in_state().get().generation, 1u);
    EXPECT_TRUE(log.contains("[vesk_lib][INFO] [auth] sign-in started (google), opening the browser"));

    const auto start = service.requests(k_start);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("Authorization"), std::nullopt) << "sign-in requests carry no session";
    EXPECT_EQ(start[0].header("Content-Type"), "application/json");
    const Json start_body = Json::parse(start[0].body);
    EXPECT_EQ(start_body.dump(),
              Json({{"poll_secret_hash", tickets[0].poll_secret_hash}, {"provider", "google"}}).dump());

    // Nothing goes out before the first pause is over; then pending answers.
    EXPECT_EQ(service.count(k_poll), 0u);
    // The double has no completed ticket yet, so both polls get a pending answer and the task goes
    // back to sleep each time.
    ASSERT_TRUE(next_poll());
    ASSERT_TRUE(next_poll());
    const auto polls = service.requests(k_poll);
    ASSERT_EQ(polls.size(), 2u);
    const Json poll_body = Json::parse(polls[0].body);
    // The secret itself first leaves the client in the poll, while the start request carried only
    // its hash. Hashing it here and comparing the two ties the poll to its ticket.
    const std::string secret = poll_body["poll_secret"];
    EXPECT_EQ(poll_body.dump(), Json({{"poll_secret", secret}, {"ticket_id", tickets[0].ticket_id}}).dump());
    EXPECT_EQ(sha256_hex(secret), tickets[0].poll_secret_hash) << "the double answered pending, not denied";
    EXPECT_EQ(polls[0].header("Authorization"), std::nullopt);
    EXPECT_TRUE(auth_errors().empty());

    service.complete_sign_in("tok-signed-in", "ann@example.com");
    clock->advance(k_poll_interval);
    // The window comes up last, so the session, the events and the account details can be checked
    // below without further waiting.
    ASSERT_TRUE(eventually([&] { return shell.desktop->is_visible("main"); }));

    EXPECT_EQ(token(), "tok-signed-in");
    EXPECT_EQ(secrets->contents().at(std::string(k_session_secret_key)), "tok-signed-in");
    EXPECT_EQ(stored_api_key_row(), k_provider_tag) << "config.db holds the tag, never the token";
    EXPECT_EQ(email(), "ann@example.com");
    EXPECT_EQ(phase(), SignInPhase::Completed);
    EXPECT_TRUE(shell.desktop->is_focused("main"));
    EXPECT_EQ(service.count(k_me), 1u) << "the account details are fetched";
    EXPECT_EQ(sign_in_state().get().profile.name, "Dana");
    EXPECT_TRUE(log.contains("[auth] signed in"));
    EXPECT_GE(auth_changes(), 1u);
    EXPECT_EQ(payloads(std::string(k_auth_changed_event)).back()["signed_in"], true);
    // Two pending polls and the completing one make three.
    EXPECT_EQ(service.count(k_poll), 3u) << "the task ended with the completion";

    // Looks through each captured line for the poll secret, its hash, the session token and the
    // ticket id, none of which may be logged.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(tickets[0].poll_secret_hash), std::string::npos) << line;
        EXPECT_EQ(line.find("tok-signed-in"), std::string::npos) << line;
        EXPECT_EQ(line.find(tickets[0].ticket_id), std::string::npos) << line;
    }
}

TEST_F(SignInTest, TheProviderIsSentMappedAndEachStartHasItsOwnSecret) {
    // The match is exact: apple goes through as it is, while Google with a capital, an empty
    // string and email are all sent as email. Lower-case google is kept, as the first test shows.
    const std::pair<std::string, std::string> cases[] = {
        {"apple", "apple"}, {"Google", "email"}, {"", "email"}, {"email", "email"}};
    // The starts overlap, each superseding the one before, yet the service keeps a ticket for
    // each, in order, so the index links a ticket to its case.
    for (const auto& [given, sent] : cases) start_ok(given);
    const auto tickets = service.tickets();
    ASSERT_EQ(tickets.size(), 4u);
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(tickets[i].provider, cases[i].second);
        // Compares each ticket with all earlier ones, so with four tickets all six pairs must
        // differ.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(tickets[i].poll_secret_hash, tickets[j].poll_secret_hash);
    }
}

// Each failure must reach the front end twice, as the returned error and as one event with the
// same message, and must leave the phase idle with no page opened.
TEST_F(SignInTest, AFailedStartTellsTheFrontEndAndOpensNothing) {
    struct Case {
        const char* what;
        std::optional<Reply> reply;  // none: nothing listens at the service's address
        std::string kind;
        std::string_view message;
        std::string log_name;
        bool page_refused = false;
    };
    // The body decides as well as the status: a 503 with JSON is offline, but a 503 with an HTML
    // page is a server failure. A 201 is refused even with a whole ticket, and so is a 200 without
    // a ticket id or with a file address.
    const Case cases[] = {
        {"no answer", std::nullopt, "offline", k_msg_start_offline, "Offline"},
        {"503 with a JSON body", Reply::error(503, "unavailable"), "offline", k_msg_start_offline, "Offline"},
        {"503 with an HTML page", Reply{.status = 503, .body = "<html>down</html>", .content_type = "text/html"},
         "server", k_msg_server, "Server"},
        {"an update is needed", Reply::json(400, R"({"code":"update_required"})"), "update_required",
         k_msg_update_required, "UpdateRequired"},
        {"201 with a whole ticket", Reply::json(201, R"({"ticket_id":"t","code":"C","url":"https://x/s"})"), "server",
         k_msg_server, "Server"},
        {"no ticket id", Reply::json(200, R"({"code":"C","url":"https://x/s"})"), "server", k_msg_server, "Server"},
        {"a page that is no web address", Reply::json(200, R"({"ticket_id":"t","code":"C","url":"file:///etc/passwd"})"),
         "server", k_msg_server, "Server", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto errors_before = auth_errors().size();
        // With no reply to queue, the service address is pointed here for the length of one start,
        // which gives a connection failure instead of an answer.
        const std::string closed = vesk_test::closed_address_holding("7");
        if (c.reply)
            service.queue(k_start, *c.reply);
        else
            setenv("VESK_PLINOX_API_URL", closed.c_str(), 1);
        // A new capture for each case keeps the log checks from matching lines of an earlier one.
        vesk_test::LogCapture log;

        auto answer = start_sign_in(app(), "google");
        // Put back before the first ASSERT, which leaves the test on failure and would otherwise
        // leave the closed address in the environment for later tests.
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);

        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        const auto errors = auth_errors();
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back().dump(), Json({{"kind", c.kind}, {"message", c.message}}).dump());
        EXPECT_TRUE(log.contains("[WARN] [auth] sign-in start failed: " + c.log_name));
        // Checked in both directions: the line must appear for the refused page and must be absent
        // in the other cases.
        EXPECT_EQ(log.contains(std::string(k_page_refused_log)), c.page_refused);
        EXPECT_EQ(log.contains("/etc/passwd"), false) << "a refused address is not logged";
        EXPECT_EQ(phase(), SignInPhase::Idle);
        EXPECT_TRUE(shell.desktop->opened().empty());
    }
    // Checked once after all cases, since a task begun by any of them would still be asleep on the
    // unmoved clock.
    EXPECT_EQ(clock->sleepers(), 0) << "no poll task was started";
}

TEST_F(SignInTest, WithoutRandomnessNothingIsAskedAndNothingChanges) {
    // The former source is kept and put back right after the start, before any check can leave the
    // test, because the replacement is not tied to the fixture.
    auto before = install_random_source([](std::span<std::uint8_t>) -> Status { return fail("no entropy"); });
    // A value other than the initial one shows that the generation was neither raised nor reset: a
    // raise would give 8.
    sign_in_state().with([](SignInState& s) { s.generation = 7; });

    auto answer = start_sign_in(app(), "google");
    install_random_source(std::move(before));

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no secure random source: no entropy");
    EXPECT_EQ(sign_in_state().get().generation, 7u);
    EXPECT_EQ(phase(), SignInPhase::Idle);
    EXPECT_TRUE(service.all_requests().empty());
    // Unlike a start the service refuses, this failure is only returned to the caller and sends no
    // event.
    EXPECT_TRUE(auth_errors().empty());
}

// A browser that will not open is only a warning. The answer still carries the code, and the poll
// task runs on as usual.
TEST_F(SignInTest, ABrowserThatCannotBeOpenedStillLeavesTheCodeAndThePolling) {
    shell.desktop->set_open_external_result(false);
    vesk_test::LogCapture log;

    const Json answer = start_ok();

    EXPECT_EQ(answer["code"], "CODE-1");
    EXPECT_TRUE(log.contains("[WARN] [auth] could not open the browser: " + std::string(k_opener_failed_cause)));
    ASSERT_TRUE(next_poll());
    EXPECT_EQ(service.count(k_poll), 1u);
}

// The generation decides which task may go on. Each start and each cancel raises it, and a task
// whose generation is no longer current ends at its next check without asking the service.
TEST_F(SignInTest, ANewerStartOrACancelSupersedesThePendingOne) {
    start_ok();
    start_ok();  // the first task's next check finds the generation moved
    // One advance wakes both tasks, but only the second sends a request, hence one poll, for
    // ticket-2.
    ASSERT_TRUE(next_poll());
    auto polls = service.requests(k_poll);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(Json::parse(polls[0].body)["ticket_id"], "ticket-2");

    // Completing the first ticket now changes nothing: its task is gone.
    const auto changes_before = auth_changes();
    cancel_sign_in(app());
    EXPECT_EQ(phase(), SignInPhase::Idle);
    // Two starts and one cancel: 1, 2, 3.
    EXPECT_EQ(sign_in_state().get().generation, 3u);
    EXPECT_EQ(auth_changes(), changes_before + 1);
    // Completed after the cancel, so a task that still polled would receive a token and store it.
    service.complete_sign_in("tok-too-late");
    clock->advance(k_poll_interval);
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    EXPECT_EQ(service.count(k_poll), 1u) << "no request after the cancel";
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_TRUE(auth_errors().empty());
}

// Covers the gap between sending a poll and acting on its answer. The generation must be checked
// again after the answer arrives, or a cancelled sign-in would still store its token.
TEST_F(SignInTest, ACancelWhileTheCompletingAnswerIsOnItsWayStoresNothing) {
    start_ok();
    service.complete_sign_in("tok-cancelled");
    // Holding the answers fixes the order: the poll is counted as received, the cancel runs, and
    // only then is the completing answer let go.
    service.hold_answers();
    clock->advance(k_poll_interval);
    ASSERT_TRUE(eventually([&] { return service.count(k_poll) == 1; }));
    cancel_sign_in(app());
    const auto changes_after_cancel = auth_changes();
    service.let_go();

    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    // No sleeper means only that the task is not pausing; it may still be handling the answer. The
    // extra time lets a wrong store or event show before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(auth_changes(), changes_after_cancel) << "the task announces nothing";
    EXPECT_EQ(phase(), SignInPhase::Idle);
}

// Once the phase is Completed there is nothing left to cancel, so phase and token stay. The call
// still announces one auth change.
TEST_F(SignInTest, ACancelAfterTheSignInKeepsTheSession) {
    shell.desktop->hide("main");
    start_ok();
    service.complete_sign_in("tok-kept");
    clock->advance(k_poll_interval);
    // The main window comes up last, once the completion has announced itself.
    ASSERT_TRUE(eventually([&] { return shell.desktop->is_visible("main"); }));
    // Taken after the window is up, so the completion's own events are not mistaken for the one
    // from the cancel.
    const auto changes_before = auth_changes();

    cancel_sign_in(app());

    EXPECT_EQ(phase(), SignInPhase::Completed);
    EXPECT_EQ(token(), "tok-kept");
    EXPECT_TRUE(eventually([&] { return auth_changes() == changes_before + 1; }));
}

TEST_F(SignInTest, TransientFailuresAreReportedFromTheThirdInARow) {
    // The client sends once more when a kept connection drops; a 503 is answered at once.
    const Reply busy = Reply::error(503, "unavailable");
    const Reply pending = Reply::json(200, R"({"status":"pending"})");
    struct Step {
        Reply reply;
        std::size_t errors_after;
    };
    // Each entry gives the total of events after its poll. In the second row the third failure
    // brings the first event and the next two add one each. In the last row pending resets the
    // run, then 503, 429 and 503 make three again, so the total goes from 3 to 4; a 429 counts
    // like a 503.
    const Step steps[] = {
        {busy, 0}, {busy, 0}, {pending, 0},                             // two, then pending: nothing
        {busy, 0}, {busy, 0}, {busy, 1}, {busy, 2}, {busy, 3},          // five in a row: three
        {pending, 3}, {busy, 3}, {Reply::json(429, R"({})"), 3}, {busy, 4},  // counted again from 0
    };
    start_ok();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // Queued one at a time, just before the poll that takes it, so the event count after each
        // step belongs to that reply.
        service.queue(k_poll, steps[i].reply);
        ASSERT_TRUE(next_poll());
        const auto errors = auth_errors();
        ASSERT_EQ(errors.size(), steps[i].errors_after);
        if (!errors.empty())
            EXPECT_EQ(errors.back().dump(), Json({{"kind", "offline"}, {"message", k_msg_poll_offline}}).dump());
    }
    EXPECT_EQ(phase(), SignInPhase::Polling) << "transient failures never end the sign-in";
}

// Pins the edge of the deadline: a poll exactly at it is still sent, and one interval later the
// sign-in expires without a request.
TEST_F(SignInTest, TheDeadlineEndsTheSignInWithoutAFurtherRequest) {
    vesk_test::LogCapture log;
    start_ok();

    // The request at the deadline itself still goes out and is acted on.
    clock->advance(k_sign_in_deadline);
    ASSERT_TRUE(task_sleeps());
    EXPECT_EQ(service.count(k_poll), 1u);
    EXPECT_TRUE(auth_errors().empty());

    clock->advance(k_poll_interval);
    ASSERT_TRUE(eventually([&] { return !auth_errors().empty(); }));
    EXPECT_EQ(service.count(k_poll), 1u) << "nothing is sent after the deadline";
    EXPECT_EQ(auth_errors().back().dump(), Json({{"kind", "expired"}, {"message", k_msg_expired}}).dump());
    // The error event can be seen before the auth change, so this one is waited for separately.
    EXPECT_TRUE(eventually([&] { return auth_changes() == 1; }));
    EXPECT_EQ(phase(), SignInPhase::Idle);
    EXPECT_TRUE(log.contains("[INFO] [auth] sign-in ended: Expired"));
}

// A terminal answer ends the sign-in at the first poll, with no count of repeats as for transient
// failures. It gives one error event, one auth change, the idle phase and no token.
TEST_F(SignInTest, TerminalAnswersEndTheSignIn) {
    struct Case {
        const char* what;
        std::function<void(vesk_test::ServiceDouble&)> arrange;
        std::string kind;
        std::string log_name;
    };
    // The 404 carries a complete status and a token on purpose: the HTTP status wins, so it is
    // expired and the token is not stored. An update_required code is recognised even in a 200.
    const Case cases[] = {
        {"denied in the browser", [](auto& s) { s.deny_sign_in(); }, "denied", "Denied"},
        {"the ticket is gone", [](auto& s) { s.queue(k_poll, Reply::json(404, R"({"status":"complete","token":"t"})")); },
         "expired", "Expired"},
        {"an unknown status", [](auto& s) { s.queue(k_poll, Reply::json(200, R"({"status":"later"})")); }, "server",
         "Server"},
        {"an update is needed", [](auto& s) { s.queue(k_poll, Reply::json(200, R"({"code":"update_required"})")); },
         "update_required", "UpdateRequired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture and its events add up, so each case is measured against the
        // counts before it.
        const auto errors_before = auth_errors().size();
        const auto changes_before = auth_changes();
        vesk_test::LogCapture log;
        start_ok();
        // Arranged after the start, so that the ticket to be denied already exists.
        c.arrange(service);
        clock->advance(k_poll_interval);

        // Waits for the auth change and then reads the errors at once, which relies on the error
        // event being sent first.
        ASSERT_TRUE(eventually([&] { return auth_changes() == changes_before + 1; }));
        const auto errors = auth_errors();
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back()["kind"], c.kind);
        EXPECT_TRUE(log.contains("[auth] sign-in ended: " + c.log_name));
        EXPECT_EQ(phase(), SignInPhase::Idle);
        EXPECT_EQ(token(), std::nullopt);
    }
}

// The service has completed the sign-in, but the token cannot be written. The user gets the
// general server message, while the cause goes to the log alone.
TEST_F(SignInTest, ASessionThatCannotBeKeptIsAServerFailureWithoutAnAuthChange) {
    vesk_test::LogCapture log;
    start_ok();
    secrets->fail(FakeSecretStore::Op::Set, "keyring locked");
    service.complete_sign_in("tok-unkept", "ann@example.com");
    clock->advance(k_poll_interval);

    ASSERT_TRUE(eventually([&] { return !auth_errors().empty(); }));
    EXPECT_EQ(auth_errors().back().dump(), Json({{"kind", "server"}, {"message", k_msg_server}}).dump());
    EXPECT_TRUE(log.contains("[ERROR] [auth] storing the session failed: session secret: keyring locked"));
    EXPECT_EQ(phase(), SignInPhase::Idle);
    // This ending differs from the terminal answers, which do announce a change. The account
    // details are not fetched either, as there is no session to ask with.
    EXPECT_EQ(auth_changes(), 0u);
    secrets->heal();
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(service.count(k_me), 0u);
}

TEST_F(SignInTest, ACompleteAnswerWithoutEmailEmptiesTheStoredOne) {
    state->with_db([](db::Connection& c) {
        auto cfg = config::load_app_config(c);
        // The stored address lives in this field, so an empty email() at the end shows that the
        // sign-in cleared the old one and did not just leave it unset.
        cfg.groq_api_key = "old@example.com";
        ASSERT_TRUE(config::save_app_config(c, cfg));
    });
    shell.desktop->hide("main");
    start_ok();
    service.complete_sign_in("tok-no-mail");
    clock->advance(k_poll_interval);
    ASSERT_TRUE(eventually([&] { return shell.desktop->is_visible("main"); }));
    EXPECT_EQ(email(), "");
    // The missing address is stored as an empty string but sent to the front end as null. The
    // first event is checked, as later ones may follow once the account details are in.
    EXPECT_EQ(payloads(std::string(k_auth_changed_event)).front()["email"], nullptr);
}

}  // namespace
