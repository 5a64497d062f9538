/*
 * Raw error texts, answers with a status and stored fault flags go in, and what comes out is the
 * sentence, the notice or the fate of a recording that the user gets. The message tests are tables
 * of inputs and expected results over functions that need no setup. The notice tests change state:
 * taking a notice marks it as given, so the order and number of calls matter, also across threads.
 * The last test runs a shell with a fake window system to see which window labels are reported as
 * in front.
 */
#include "failures/failure_messages.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/store.h"
#include "app/state.h"
#include "platform/fake/fake_window_system.h"
#include "support/shell_harness.h"

using namespace vesk_lib::hotkey;

namespace {

// Matching ignores case and looks for parts of the text: "request 14015 failed" holds 401 and so
// asks for a sign-in. Some rules need two words in either order, as with permission and
// microphone, where one alone leaves the text as it was.
TEST(FailureMessages, ErrorTextToUserText) {
    struct Case {
        // Names the row in a failure, since all rows share one EXPECT line.
        const char* what;
        std::string error;
        std::string_view expected;  // empty: the error comes back unchanged
    };
    // The rows that match two rules fix the order of the rules, not of the words. "502 then 401"
    // asks for a sign-in although 502 stands first in the text, so moving one rule past another
    // breaks a row here. The address rows hold digits such as id=4015020, which contains both 401
    // and 502 and must count for neither.
    const Case cases[] = {
        // One or more cases per rule.
        {"too short", "{\"error\":\"audio_too_short\"}", k_msg_too_short},
        {"rate limit code", "rate_limit", k_msg_rate_limited},
        {"rate limit words", "HTTP 429: Rate Limit exceeded", k_msg_rate_limited},
        {"daily limit", "Daily usage limit reached", k_msg_daily_limit},
        {"unauthorized", "HTTP 401 Unauthorized", k_msg_auth_required},
        {"unauthorized word alone", "token UNAUTHORIZED", k_msg_auth_required},
        {"401 inside a longer number", "request 14015 failed", k_msg_auth_required},
        {"401 in the status of a transport error", "HTTP status 401 Unauthorized for url (https://api.test/dictate)",
         k_msg_auth_required},
        {"transcription failed", "Transcription failed: upstream", k_msg_service_busy},
        {"502 status", "HTTP status 502 Bad Gateway for url (https://api.test/dictate)", k_msg_service_busy},
        {"dns error", "error sending request for url (https://api.test/): dns error: failed to lookup", k_msg_offline},
        {"no such host", "No such host is known", k_msg_offline},
        {"could not resolve", "Could not resolve host: api.test", k_msg_offline},
        {"connection refused", "connection refused", k_msg_offline},
        {"network unreachable", "Network is unreachable (os error 101)", k_msg_offline},
        {"operation timed out", "operation timed out", k_msg_timed_out},
        {"timeout", "Timeout while reading", k_msg_timed_out},
        {"send error", "error sending request for url (https://api.test/dictate)", k_msg_unreachable},
        {"no input device", "No input device available", k_msg_no_microphone},
        {"default input config", "failed to get default input config", k_msg_microphone_denied},
        {"permission then microphone", "Permission denied for the microphone", k_msg_microphone_denied},
        {"microphone then permission", "MICROPHONE: no permission", k_msg_microphone_denied},
        {"permission alone", "Permission denied", {}},
        {"microphone alone", "Microphone busy", {}},
        {"no audio captured", "no audio captured", k_msg_no_audio},
        {"no speech in capitals", "NO SPEECH DETECTED", k_msg_no_speech},
        {"no speech in mixed case", "No Speech Detected", k_msg_no_speech},
        {"empty", "", {}},
        {"no rule, case kept", "Something Else Went Wrong", {}},
        {"status outside the rules", "HTTP status 500 Internal Server Error for url (https://api.test/x)", {}},
        // The first matching rule wins.
        {"too short before rate limit", "audio_too_short rate_limit", k_msg_too_short},
        {"rate limit before daily limit", "rate limit; daily usage limit", k_msg_rate_limited},
        {"daily limit before unauthorized", "daily usage limit: unauthorized", k_msg_daily_limit},
        {"unauthorized before 502", "502 then 401", k_msg_auth_required},
        {"502 before dns", "502 dns error", k_msg_service_busy},
        {"dns before time-out and send error",
         "error sending request for url (https://api.test/): dns error: operation timed out", k_msg_offline},
        {"time-out before send error", "error sending request for url (https://api.test/): operation timed out",
         k_msg_timed_out},
        {"send error before no input device", "error sending request; no input device", k_msg_unreachable},
        {"no input device before permission", "no input device: microphone permission", k_msg_no_microphone},
        {"permission before no audio", "microphone permission, no audio captured", k_msg_microphone_denied},
        {"no audio before no speech", "no audio captured / no speech detected", k_msg_no_audio},
        // Digits of an address never decide the status rules.
        {"401 in the address of a time-out",
         "error sending request for url (https://api.test/v1/dictate?id=4015020): operation timed out",
         k_msg_timed_out},
        {"502 in the address of a send error", "error sending request for url (http://10.0.5.502/dictate)",
         k_msg_unreachable},
        {"401 in the address of a refused connection",
         "error sending request for url (https://api.test:4401/): connection refused", k_msg_offline},
        {"401 in the address, no other rule", "error decoding response body for url (https://api.test/jobs/401)", {}},
        {"502 in the address of a 401", "HTTP status 401 Unauthorized for url (https://api.test/502)",
         k_msg_auth_required},
        {"502 in the cause after the address", "error sending request for url (https://api.test/): upstream 502",
         k_msg_service_busy},
        {"address without its closing parenthesis", "error sending request for url (https://api.test/401",
         k_msg_unreachable},
        // Nor does the cause where it names the address again.
        {"401 in the port a refused connection names",
         "Proxy dictate failed: error sending request for url (http://127.0.0.1:4011/dictate): connection refused: "
         "Failed to connect to 127.0.0.1 port 4011 after 0 ms: Couldn't connect to server",
         k_msg_offline},
        {"502 in the port a time-out names",
         "error sending request for url (http://127.0.0.1:5020/): operation timed out: Failed to connect to "
         "127.0.0.1 port 5020 after 3001 ms",
         k_msg_timed_out},
        {"401 in the host a failed lookup names",
         "error sending request for url (https://eu401.api.test/dictate): dns error: Could not resolve host: "
         "eu401.api.test",
         k_msg_offline},
        {"401 in a host and port named again", "error sending request for url (http://10.0.0.7:4010/): reset by 10.0.0.7:4010",
         k_msg_unreachable},
        {"a 502 beside a port holding 401", "error sending request for url (http://127.0.0.1:4011/): upstream 502 at port 4011",
         k_msg_service_busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty expectation stands for the input itself, compared with its case intact. The row
        // with an empty error expects an empty result by the same path.
        const std::string expected = c.expected.empty() ? c.error : std::string(c.expected);
        EXPECT_EQ(transcription_error_message(c.error), expected);
    }
}

// Here the status comes beside the text, and it outranks codes found in the text: "limit_401" in a
// 400 answer asks for no sign-in. The source counts too, since a 401 from the service means
// signing in first, while the same status from the GPU endpoint leaves the text alone and keeps
// the take for later.
TEST(FailureMessages, AFailedTranscriptionGoesByItsAnswerNotByTheDigitsOfItsText) {
    using vesk_lib::api::TranscribeFailure;
    constexpr auto service = TranscribeFailure::Source::Service;
    constexpr auto gpu = TranscribeFailure::Source::GpuEndpoint;
    // The port holds the digits 401, so a search of the whole text for a status would take a
    // refused connection for a refused session.
    const std::string dictate = "http://127.0.0.1:4011/dictate";
    // This sentence is already meant for the user and has to come through unchanged, so its row
    // below leaves the expectation empty.
    const std::string quota =
        "You've used your 1,000 words for this month \u00b7 resets on the 1st. This recording is saved.";
    struct Case {
        const char* what;
        std::string error;
        // Filled by position: source, address, status, then two flags. Rows without a status stand
        // for requests that got no answer, and there the text decides the message.
        TranscribeFailure failure;
        std::string_view expected;  // empty: the error comes back unchanged
        // What becomes of the recording, checked apart from the message: several rows share an
        // unchanged text and still differ in whether the take is kept or given up.
        FailedTake take;
    };
    // Near twins show what each flag does. A 503 with the first flag reads as busy and is kept,
    // without it the text stays and the take is given up, while a 502 is busy either way. A 402 is
    // kept only with the second flag, which the monthly quota row sets.
    const Case cases[] = {
        {"the service refuses the session", "Proxy dictate error (401 Unauthorized): unauthorized",
         {service, dictate, 401}, k_msg_auth_required, FailedTake::SignInFirst},
        {"the user's GPU endpoint refuses the token", "GPU transcribe error (401 Unauthorized)",
         {gpu, "http://127.0.0.1:9000/v1/audio/transcriptions", 401}, {}, FailedTake::KeepForLater},
        {"401 in the code of another refusal", "Proxy dictate error (400 Bad Request): limit_401",
         {service, dictate, 400}, {}, FailedTake::GiveUp},
        {"unauthorized in the code of another refusal", "Proxy dictate error (403 Forbidden): unauthorized",
         {service, dictate, 403}, {}, FailedTake::GiveUp},
        {"busy to the last attempt", "Proxy dictate error (503 Service Unavailable)", {service, dictate, 503, true},
         k_msg_service_busy, FailedTake::KeepForLater},
        {"a request time-out reads as busy", "Proxy dictate error (408 Request Timeout)", {service, dictate, 408, true},
         k_msg_service_busy, FailedTake::KeepForLater},
        {"a gateway time-out reads as busy", "Proxy dictate error (504 Gateway Timeout)", {service, dictate, 504, true},
         k_msg_service_busy, FailedTake::KeepForLater},
        {"rate limited keeps its sentence", "Proxy dictate error (429 Too Many Requests): rate_limit",
         {service, dictate, 429, true}, k_msg_rate_limited, FailedTake::KeepForLater},
        {"502 is busy even when not retried", "Proxy dictate error (502 Bad Gateway): asr_failed",
         {service, dictate, 502}, k_msg_service_busy, FailedTake::KeepForLater},
        {"a status the retry rule gave up on", "Proxy dictate error (503 Service Unavailable): asr_failed",
         {service, dictate, 503}, {}, FailedTake::GiveUp},
        {"the monthly quota", quota, {service, dictate, 402, false, true}, {}, FailedTake::KeepForLater},
        {"another payment refusal", "Proxy dictate error (402 Payment Required): payment_failed",
         {service, dictate, 402}, {}, FailedTake::GiveUp},
        {"refused at a port holding 401",
         "Proxy dictate failed: error sending request for url (" + dictate + "): connection refused: Failed to connect "
         "to 127.0.0.1 port 4011 after 0 ms: Couldn't connect to server",
         {service, dictate}, k_msg_offline, FailedTake::KeepForLater},
        {"timed out after a number holding 401",
         "Proxy dictate failed: error sending request for url (https://api.test/dictate): operation timed out: "
         "Operation timed out after 40012 milliseconds",
         {service, "https://api.test/dictate"}, k_msg_timed_out, FailedTake::KeepForLater},
        {"an unreadable answer", "Proxy dictate parse error: missing field `text`", {service, dictate, 200}, {},
         FailedTake::GiveUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = c.expected.empty() ? c.error : std::string(c.expected);
        // Worked out once and used twice: failed_take is given the finished message together with
        // the failure, so it must see the user's sentence and not the raw error.
        const std::string message = transcription_failure_message(c.error, c.failure);
        EXPECT_EQ(message, expected);
        EXPECT_EQ(failed_take(c.failure, message), c.take);
    }
}

// With no answer there is no status to go by, so digits in the port, the duration or the host must
// not lead to the sign-in or busy sentences. The rows expect offline for Connect, timed out for
// Timeout and unreachable for Send.
TEST(FailureMessages, ARequestWithoutAnAnswerIsNeverASignOut) {
    using vesk_lib::api::HttpError;
    struct Case {
        const char* what;
        // Filled by position: kind, address, cause. The stray digits sit in the address, in the
        // cause or in both; 14015 milliseconds holds 401 in its middle.
        HttpError error;
        std::string_view expected;
    };
    const Case cases[] = {
        {"refused at a port holding 401",
         {HttpError::Kind::Connect, "http://127.0.0.1:4011/auth/refresh",
          "connection refused: Failed to connect to 127.0.0.1 port 4011 after 0 ms: Couldn't connect to server"},
         k_msg_offline},
        {"timed out after a number holding 401",
         {HttpError::Kind::Timeout, "https://api.test/auth/me",
          "operation timed out: Operation timed out after 14015 milliseconds"},
         k_msg_timed_out},
        {"dropped by a host holding 502", {HttpError::Kind::Send, "https://eu502.api.test/auth/me", "reset by eu502.api.test"},
         k_msg_unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request_error_message(c.error), c.expected);
    }
}

// The whole text has to equal one of the known sentences. One space added at the end or a change
// to lower case is enough for a no, so a sentence that is reworded or decorated before this check
// stops being recognised.
TEST(FailureMessages, SavedTakeMessages) {
    struct Case {
        std::string text;
        bool saved;
    };
    const Case cases[] = {
        {std::string(k_msg_service_busy), true},
        {std::string(k_msg_offline), true},
        {std::string(k_msg_timed_out), true},
        {std::string(k_msg_unreachable), true},
        {std::string(k_msg_offline) + " ", false},
        {"connection timed out. the recording is saved and is sent again shortly; the text then appears in history.",
         false},
        {std::string(k_msg_rate_limited), false},
        {std::string(k_msg_microphone_denied), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_saved_take_message(c.text), c.saved);
    }
}

// The part that tells what went wrong stays, and only the promise about the recording is replaced
// by k_msg_take_not_saved. The quota row shows that this also works on a text with variable parts,
// such as the reset day, so it cannot rest on whole known sentences alone.
TEST(FailureMessages, AnUnsavedTakeKeepsTheFailureAndLosesThePromise) {
    // Copied into a std::string so that it can be joined to the literals below with a plus sign.
    const std::string not_saved(k_msg_take_not_saved);
    // The busy sentence counts as a saved take message in the test above and still comes back
    // unchanged here, so the two functions do not cover the same set of texts.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(k_msg_offline), "No internet connection. " + not_saved},
        {std::string(k_msg_timed_out), "Connection timed out. " + not_saved},
        {std::string(k_msg_unreachable), "Vesk could not reach its server. " + not_saved},
        {std::string(k_msg_session_changed), "Your sign-in changed while this recording was sent. " + not_saved},
        {"You've used your 1,000 words for this month \u00b7 resets Jun 1. This recording is saved.",
         "You've used your 1,000 words for this month \u00b7 resets Jun 1. " + not_saved},
        // Nothing promised, nothing taken back.
        {std::string(k_msg_service_busy), std::string(k_msg_service_busy)},
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(unsaved_take_message(message), expected) << message;
}

// Each block starts from its own state object, and each call both reads and changes it. The calls
// inside a block therefore build on one another and cannot be reordered.
TEST(StoreNotices, DictionaryNoticesAreGivenOnce) {
    using Read = DictionaryReadFailure;
    {
        SCOPED_TRACE("unavailable: once per process, hiding the other states");
        // All three faults are set at once. Only the unavailable notice comes out, and the later
        // calls return nothing although a read failure and two skipped rows were also set.
        DictionaryNoticeState s;
        s.unavailable = true;
        s.read_failure = static_cast<int>(Read::FailedUnreported);
        s.skipped_rows = 2;
        EXPECT_EQ(take_dictionary_notice(s), std::string(k_notice_dictionary_unavailable));
        EXPECT_EQ(take_dictionary_notice(s), std::nullopt);
        EXPECT_EQ(take_dictionary_notice(s), std::nullopt);
    }
    {
        SCOPED_TRACE("read failure before skipped rows, each once");
        DictionaryNoticeState s;
        s.read_failure = static_cast<int>(Read::FailedUnreported);
        s.skipped_rows = 3;
        EXPECT_EQ(take_dictionary_notice(s), std::string(k_notice_dictionary_unreadable));
        // The read failure moves on to Reported instead of being cleared, so the next call passes
        // over it and reaches the skipped rows.
        EXPECT_EQ(s.read_failure.load(), static_cast<int>(Read::Reported));
        EXPECT_EQ(take_dictionary_notice(s), std::string(k_notice_dictionary_rows_skipped));
        // Rows are counted, not marked: giving the notice sets the 3 back to 0. That is why a
        // single row skipped later, set below, earns a fresh notice.
        EXPECT_EQ(s.skipped_rows.load(), 0u);
        EXPECT_EQ(take_dictionary_notice(s), std::nullopt);
        s.skipped_rows = 1;
        EXPECT_EQ(take_dictionary_notice(s), std::string(k_notice_dictionary_rows_skipped));
    }
    {
        SCOPED_TRACE("nothing pending");
        DictionaryNoticeState s;
        EXPECT_EQ(take_dictionary_notice(s), std::nullopt);
        // A failure already reported counts as nothing pending, just like the untouched state
        // above.
        s.read_failure = static_cast<int>(Read::Reported);
        EXPECT_EQ(take_dictionary_notice(s), std::nullopt);
    }
}

// Builds a state over a database held in memory in both cases and then sets the fallback flag by
// hand, so a test can pose as either a healthy or a fallen back start. Returns null when the
// database does not open, because a fatal ASSERT cannot be used in a function that returns a
// value; callers have to check the pointer first.
std::unique_ptr<vesk_lib::lib::AppState> app_state(bool in_memory_fallback) {
    auto opened = vesk_lib::config::open_app_db(std::string(vesk_lib::config::k_in_memory_path));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return nullptr;
    // Overwrites what opening reported. Without this the healthy case could not be told from the
    // fallback, as both open the same in-memory path.
    opened->in_memory = in_memory_fallback;
    // The opened database moves into the state, so nothing may use it here afterwards.
    return std::make_unique<vesk_lib::lib::AppState>(std::filesystem::temp_directory_path(), std::move(*opened));
}

// The two states live side by side: asking the healthy one gives nothing and does not use up the
// notice of the other.
TEST(StoreNotices, SettingsFallbackIsReportedOnce) {
    auto healthy = app_state(false);
    ASSERT_TRUE(healthy);
    EXPECT_EQ(take_store_notice(*healthy), std::nullopt);

    auto fallback = app_state(true);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(take_store_notice(*fallback), std::string(k_notice_settings_in_memory));
    EXPECT_EQ(take_store_notice(*fallback), std::nullopt);
}

// Looking and marking must be one step. If a caller could look, and another look before the first
// had marked, both would give the notice and the count would exceed 1.
TEST(StoreNotices, ConcurrentCallersShareOneNotice) {
    auto state = app_state(true);
    ASSERT_TRUE(state);
    std::atomic<int> given{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            // A returned notice counts as true and an empty optional as false, so this counts the
            // callers that were given one.
            if (take_store_notice(*state)) ++given;
        });
    // The threads hold references to locals of this test, so they have to end before the count is
    // read and before those locals go away.
    for (auto& t : callers) t.join();
    EXPECT_EQ(given.load(), 1);

    DictionaryNoticeState dict;
    dict.read_failure = static_cast<int>(DictionaryReadFailure::FailedUnreported);
    std::atomic<int> read_notices{0};
    // The joined threads must go before the vector is used again, since the second loop would
    // otherwise join them twice, which throws.
    callers.clear();
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            // An empty optional never equals a string, so the seven callers that come away with
            // nothing add nothing.
            if (take_dictionary_notice(dict) == std::string(k_notice_dictionary_unreadable)) ++read_notices;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(read_notices.load(), 1);
}

// Runs a shell with a second window beside its main one, and replaces the window system with a
// fake whose foreground window the test chooses.
class ForegroundLabels : public ::testing::Test {
protected:
    // The meeting window is created before the fake goes in. A failed ASSERT here keeps the test
    // body from running on a half-built shell.
    void SetUp() override {
        ASSERT_EQ(shell.start(), "");
        vesk::platform::WindowOptions meeting;
        meeting.label = "meeting";
        meeting.url = "index.html";
        ASSERT_TRUE(shell.handle->create_window(meeting));
        // The fixture keeps its own share of the fake, so put_in_front can go on steering it after
        // it has been installed.
        windows = std::make_shared<vesk::platform::FakeWindowSystem>();
        vesk::platform::install_window_system(windows);
    }
    // The installed window system outlives the fixture object, so it is taken out here and later
    // tests do not see this fake.
    void TearDown() override { vesk::platform::install_window_system(nullptr); }

    // Puts one of the application's windows (by label) or another program's
    // window in front, or none at all.
    void put_in_front(const std::optional<std::string>& label) {
        if (!label) {
            windows->clear_foreground();
            return;
        }
        // An application window goes in under its real native id, which is what lets a foreground
        // handle be traced back to a label. The other program gets a fixed number instead, and the
        // test relies on no shell window having that id.
        const std::int64_t handle =
            *label == "other" ? 987654 : static_cast<std::int64_t>(shell.handle->window(*label)->native_id());
        // The window is made known to the fake first and put in front second.
        windows->open_window({handle, *label == "other" ? 4242u : 1000u, *label, "test"});
        windows->set_foreground(handle);
    }

    vesk_test::ShellHarness shell;
    std::shared_ptr<vesk::platform::FakeWindowSystem> windows;
};

// All rows run on one fixture, each replacing the foreground window left by the row before. Both
// application windows stay open throughout, so a result with both labels would mean that open
// windows are reported instead of the one in front.
TEST_F(ForegroundLabels, OnlyTheWindowInFront) {
    struct Case {
        const char* what;
        std::optional<std::string> in_front;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"no foreground window", std::nullopt, {}},
        {"another program in front", "other", {}},
        {"main window in front", "main", {"main"}},
        {"meeting window in front", "meeting", {"meeting"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_in_front(c.in_front);
        EXPECT_EQ(foreground_window_labels(*shell.handle), c.labels);
    }
}

}  // namespace
