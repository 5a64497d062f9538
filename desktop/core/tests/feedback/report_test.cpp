// How a feedback report's context is written, which content types the form
// refuses, and how the service's answers to a report and to a voice-note
// transcription come back to the dialog.

#include "feedback/report.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feedback/transcribe.h"
#include "util/json.h"

namespace {

using vesk_lib::Json;
using vesk_lib::api::HttpError;
using vesk_lib::api::HttpResult;
using vesk_lib::api::Response;

// Runs the report and transcription code on hand-built values, so no service is contacted. The
// helpers answer and no_answer make the two sides of an HttpResult, a response that arrived or a
// transport error. Tables of cases pass these to send_outcome and transcribe_outcome, then compare
// either the value or the exact error code. The remaining tests check what goes out: the context
// text, the content type, and the form fields of a transcription. Each case stands alone, with no
// state carried between tests.
HttpResult<Response> answer(long status, std::string body, std::vector<vesk_lib::api::Header> headers = {}) {
    return Response{.status = status, .headers = std::move(headers), .body = std::move(body)};
}
// The URL is filler that no expected code contains. Kind and cause both matter, since a Connect
// error whose cause is a timeout is expected to map differently from a refused connection.
HttpResult<Response> no_answer(HttpError::Kind kind, std::string cause) {
    return std::unexpected(HttpError{kind, "http://127.0.0.1:9/feedback", std::move(cause), std::nullopt});
}

TEST(ReportContextTest, TakesSixTextsByNameInByteOrderWithoutWhiteSpace) {
    struct Case {
        const char* name;
        Json diagnostics;
        std::string expected;
    };
    // Every key is written even when its input is missing, null or of another type; its value is
    // then the empty text. So app_version 5 becomes "" and an absent arch becomes "". Keys outside
    // the known set, such as log, are dropped.
    const Case cases[] = {
        {"all given",
         Json{{"os", "windows"}, {"meeting_id", "01HZ"}, {"app_version", "1.10.18"}, {"arch", "x86_64"},
              {"session_type", nullptr}, {"dictation_id", "d-7"}, {"log", "kept apart"}},
         R"({"app_version":"1.10.18","extra":{"arch":"x86_64","dictation_id":"d-7","meeting_id":"01HZ","os":"windows","session_type":""}})"},
        {"null and other types are empty",
         Json{{"app_version", 5}, {"meeting_id", nullptr}, {"os", Json::array()}},
         R"({"app_version":"","extra":{"arch":"","dictation_id":"","meeting_id":"","os":"","session_type":""}})"},
        {"not an object", Json("text"),
         R"({"app_version":"","extra":{"arch":"","dictation_id":"","meeting_id":"","os":"","session_type":""}})"},
    };
    // The whole text is compared, so a change in key order or spacing fails here even if the JSON
    // means the same.
    for (const auto& c : cases) EXPECT_EQ(vesk_lib::feedback::report_context(c.diagnostics), c.expected) << c.name;
}

TEST(ReportFormTest, RefusesContentTypesThatAreNoMediaType) {
    // Parameters after the semicolon are allowed, including a quoted value with a space in it.
    for (const char* valid : {"image/png", "audio/ogg; codecs=opus", "application/vnd.x+json", "video/webm;a=\"b c\""})
        EXPECT_EQ(vesk_lib::feedback::media_type_error(valid), std::nullopt) << valid;
    // A media type needs a non-empty token on both sides of the slash. A space, a line break and
    // an @ are not token characters, so one of them anywhere in the name is enough to refuse it.
    for (const char* invalid : {"", "png", "image/", "/png", "ima ge/png", "image/png\r\nX: y", "image/p@ng"}) {
        const auto refused = vesk_lib::feedback::media_type_error(invalid);
        ASSERT_TRUE(refused) << invalid;
        EXPECT_TRUE(refused->starts_with("builder error")) << *refused;
    }
}

TEST(ReportAnswerTest, MapsEachAnswerToTheDialogsCode) {
    struct Case {
        const char* name;
        HttpResult<Response> answer;
        std::string expected;  // the JSON text on success, else the error text
        // False by default, so a row that leaves it out expects an error.
        bool ok = false;
    };
    // Retry-After is added only when it reads as a number of seconds: "+30" comes out as 30, while
    // a date leaves plain http_429. The 503 row has a body that is not JSON and still gives
    // http_503, so the status decides before the body is read. A Connect error caused by a timeout
    // counts as timeout, not offline.
    const Case cases[] = {
        {"json", answer(201, R"({"id":"abc"})"), R"({"id":"abc"})", true},
        {"retry seconds", answer(429, "{}", {{"Retry-After", "30"}}), "http_429 retry_after=30"},
        {"retry plus", answer(429, "{}", {{"Retry-After", "+30"}}), "http_429 retry_after=30"},
        {"retry date", answer(429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), "http_429"},
        {"retry none", answer(429, "{}"), "http_429"},
        {"unauthorised", answer(401, "{}"), "auth-required"},
        {"unavailable", answer(503, "not json either"), "http_503"},
        {"refused", no_answer(HttpError::Kind::Connect, "connection refused"), "offline"},
        {"timed out", no_answer(HttpError::Kind::Timeout, "operation timed out"), "timeout"},
        {"connect timed out", no_answer(HttpError::Kind::Connect, "operation timed out"), "timeout"},
    };
    for (const auto& c : cases) {
        auto got = vesk_lib::feedback::send_outcome(c.answer);
        if (c.ok) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got->dump(), c.expected) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.expected) << c.name;
        }
    }
    // A success status is not enough: a body that is not JSON becomes an error. Only the prefix is
    // compared, because the rest is the reader's own wording.
    auto undecodable = vesk_lib::feedback::send_outcome(answer(200, "<html>"));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("decode: ")) << undecodable.error();
    // A body cut inside a character, or not UTF-8 at all: the text is still UTF-8.
    // ... and a number past the range of a double, which the reader refuses with
    // an exception of its own kind.
    for (const char* body : {"{\"id\":\"ab\xc3", "{\"id\":\"\xff\xfe\"}", "{\"id\":1e999}", "77E777"}) {
        // The first body ends after 0xC3, the lead byte of a two-byte character; 0xFF and 0xFE
        // never occur in UTF-8. 1e999 and 77E777 are well-formed numbers above the double limit of
        // about 1.8e308.
        auto bad = vesk_lib::feedback::send_outcome(answer(200, body));
        ASSERT_FALSE(bad) << body;
        EXPECT_TRUE(bad.error().starts_with("decode: ")) << bad.error();
        // Dumping the error as a JSON string proves it can be passed on as text; raw bytes copied
        // from the body into the message would break this step.
        EXPECT_NO_THROW((void)Json(bad.error()).dump()) << bad.error();
    }
}

TEST(ReportAnswerTest, ReferenceIsTheIdsFirstEightCharacters) {
    EXPECT_EQ(vesk_lib::feedback::report_reference(Json{{"id", "0123456789abcdef"}}), "#01234567");
    // Characters are counted, not bytes. Each é takes two bytes in UTF-8, so nine go in and eight
    // come out as 16 bytes; a cut at eight bytes would leave only four.
    EXPECT_EQ(vesk_lib::feedback::report_reference(Json{{"id", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}),
              "#\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
    EXPECT_EQ(vesk_lib::feedback::report_reference(Json{{"id", "ab"}}), "#ab");
    // An id that is not text, or a value that is not an object, leaves the bare # instead of
    // failing.
    EXPECT_EQ(vesk_lib::feedback::report_reference(Json{{"id", 42}}), "#");
    EXPECT_EQ(vesk_lib::feedback::report_reference(Json::array()), "#");
}

TEST(TranscribeAnswerTest, MapsEachAnswerToTheTextOrACode) {
    using vesk_lib::feedback_capture::transcribe_outcome;
    struct Case {
        const char* name;
        HttpResult<Response> answer;
        std::string expected;
        bool ok = false;
    };
    const Case cases[] = {
        {"trimmed", answer(200, "{\"text\":\"\\u00a0 it crashed \\n\"}"), "it crashed", true},
        {"no text", answer(200, R"({"words":3})"), "", true},
        {"text of another type", answer(200, R"({"text":7})"), "", true},
        {"created", answer(201, R"({"text":"x"})"), "http_201"},
        {"busy, no retry read", answer(429, "{}", {{"Retry-After", "30"}}), "http_429"},
        {"unauthorised", answer(401, "{}"), "auth-required"},
        {"timed out", no_answer(HttpError::Kind::Timeout, "operation timed out"), "offline"},
    };
    for (const auto& c : cases) {
        auto got = transcribe_outcome(c.answer);
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.expected) << c.name;
        }
    }
    auto undecodable = transcribe_outcome(answer(200, "text"));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("decode: ")) << undecodable.error();
    // A body cut inside a character, or not UTF-8 at all: the text is still UTF-8.
    // ... and a number past the range of a double, which the reader refuses with
    // an exception of its own kind.
    for (const char* body : {"{\"id\":\"ab\xc3", "{\"id\":\"\xff\xfe\"}", "{\"id\":1e999}", "77E777"}) {
        auto bad = vesk_lib::feedback::send_outcome(answer(200, body));
        ASSERT_FALSE(bad) << body;
        EXPECT_TRUE(bad.error().starts_with("decode: ")) << bad.error();
        EXPECT_NO_THROW((void)Json(bad.error()).dump()) << bad.error();
    }
}

TEST(TranscribeFormTest, SendsTheDataAsTheVoiceNoteAndTheLanguageOrAuto) {
    using vesk_lib::feedback_capture::transcribe_form;
    // An empty setting is sent as "auto"; any other value in the table is passed through
    // unchanged.
    for (const auto& [setting, sent] : {std::pair{"", "auto"}, std::pair{"de", "de"}}) {
        auto form = transcribe_form("PNG", "image/png", setting);
        ASSERT_TRUE(form) << form.error();
        ASSERT_EQ(form->size(), 2u);
        EXPECT_EQ((*form)[0].name, "file");
        EXPECT_EQ((*form)[0].data, "PNG");
        // The file name is fixed while the content type comes from the caller, which is why an
        // image type appears beside an .ogg name.
        EXPECT_EQ((*form)[0].filename, "voice-note.ogg");
        EXPECT_EQ((*form)[0].content_type, "image/png");
        EXPECT_EQ((*form)[1].name, "language");
        EXPECT_EQ((*form)[1].data, sent);
        // The language is a plain form field, so it has neither a file name nor a content type of
        // its own.
        EXPECT_EQ((*form)[1].filename, std::nullopt);
        EXPECT_EQ((*form)[1].content_type, std::nullopt);
    }
    // A malformed content type yields an error in place of a form, so nothing is built to send.
    EXPECT_FALSE(transcribe_form("x", "not a type", "en"));
}

}  // namespace
