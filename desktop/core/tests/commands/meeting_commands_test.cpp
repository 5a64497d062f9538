// The meeting commands' records as the front end reads them (members in
// their fixed order, absent values as null) and the readings of the
// dictation languages and the notes language the setup status shows.

#include "commands/meeting_commands.h"
#include "meetings/upload_protocol.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vesk_lib::meetings::commands;
using vesk_lib::Json;
using vesk_lib::meetings::store::MeetingKind;

// Each record is compared as its whole dumped text, so a renamed, added or moved member fails here
// even when every value is right.
TEST(MeetingRecords, WriteTheirMembersInOrderWithNullForAbsentValues) {
    EXPECT_EQ(meeting_started_json({.id = "01J0", .title = "Standup", .kind = MeetingKind::in_person,
                                    .resumed = true, .language = "hi+en"})
                  .dump(),
              R"({"id":"01J0","title":"Standup","kind":"in_person","resumed":true,"language":"hi+en"})");

    EXPECT_EQ(calendar_status_json({}).dump(), R"({"available":false,"access":"denied","on":false})");

    // The input never sets "app", yet "microphone" is expected, and default_input is written under
    // the shorter name "default".
    EXPECT_EQ(meeting_notice_json({.kind = "unheard", .device = "USB Mic", .default_input = "Built-in"}).dump(),
              R"({"kind":"unheard","app":"microphone","device":"USB Mic","default":"Built-in"})");
    // A device or default input left unset keeps its member with null instead of dropping it.
    EXPECT_EQ(meeting_notice_json({.kind = "gone"}).dump(),
              R"({"kind":"gone","app":"microphone","device":null,"default":null})");

    // Members the test leaves unset, such as platform and microphone, are in the expected text
    // too, so a change to what they read by default also fails here.
    MeetingSetupStatus status;
    status.enabled = true;
    status.echo_rule = false;
    status.recording = "01JLIVE";
    status.unfinished = {Json{{"id", "01JOLD"}, {"status", "interrupted"}}};
    status.upload = "offline";
    status.call_suggest = false;
    status.call_never = {"Zoom"};
    status.call_apps = {"Zoom", "Teams"};
    status.language = "auto";
    status.spoken_languages = {"de", "en"};
    status.notes_language = "de";
    EXPECT_EQ(meeting_setup_status_json(status).dump(),
              R"({"enabled":true,"platform":"windows","supported":true,"unsupported_reason":null,)"
              R"("microphone":"granted","system_audio":"not_needed","system_audio_settings_url":null,)"
              R"("echo_cancel_available":false,"echo_cancel":false,"echo_rule":false,"recording":"01JLIVE",)"
              R"("unfinished":[{"id":"01JOLD","status":"interrupted"}],"upload":"offline","call_suggest":false,)"
              R"("call_never":["Zoom"],"call_apps":["Zoom","Teams"],"language":"auto",)"
              R"("spoken_languages":["de","en"],"notes_language":"de"})");

    // With nothing filled in, recording and upload are null but unfinished is an empty array, so a
    // reader can loop over it without a null check.
    const Json idle = meeting_setup_status_json({});
    EXPECT_TRUE(idle["recording"].is_null());
    EXPECT_TRUE(idle["upload"].is_null());
    EXPECT_EQ(idle["unfinished"], Json::array());
}

// These spellings differ from the "in_person" of the records; the log line for a started meeting
// uses them.
TEST(MeetingKindDebug, NamesBothKinds) {
    EXPECT_EQ(meeting_kind_debug(MeetingKind::call), "Call");
    EXPECT_EQ(meeting_kind_debug(MeetingKind::in_person), "InPerson");
}

TEST(SpokenLanguages, KeepsTheFirstThreeNonEmptyItemsTrimmedInTheirCase) {
    struct Case {
        const char* languages;
        std::vector<std::string> want;
    };
    // The limit counts kept items, not commas: in "de,,en, hi ,fr" the empty second item is
    // skipped, "hi" becomes the third and "fr" is dropped.
    const Case cases[] = {
        {"", {}},
        {" , ,", {}},
        {" de , EN", {"de", "EN"}},
        {"de,,en, hi ,fr", {"de", "en", "hi"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vesk_lib::meetings::uploader::upload_settings_from("", c.languages, std::nullopt).languages, c.want) << c.languages;
}

// Unlike the spoken languages, the code is lower-cased as well as trimmed: " DE " gives "de". A
// pair, "auto" or a whole word such as "german" gives no language at all, while the three-letter
// "fil" passes.
TEST(NotesLanguage, KeepsOnlyOneSingleCode) {
    struct Case {
        std::optional<std::string> stored;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, ""}, {" DE ", "de"}, {"fil", "fil"}, {"hi+en", ""}, {"auto", ""}, {"", ""}, {"german", ""},
    };
    // An absent result is read as "", so the rows expecting "" don't tell an absent language from
    // an empty one.
    for (const auto& c : cases)
        EXPECT_EQ(vesk_lib::meetings::uploader::upload_settings_from("", "", c.stored).notes_language.value_or(""), c.want)
            << c.stored.value_or("<none>");
}

}  // namespace
