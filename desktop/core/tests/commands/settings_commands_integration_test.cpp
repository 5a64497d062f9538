// The settings commands through the dispatcher, on a config.db file, the
// headless desktop and the fake audio host.
#include "commands/settings_commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/settings.h"
#include "config/store.h"
#include "reporting/diagnostics_switch.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "support/page_call.h"
#include "platform/fake/fake_audio.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeStreamDirection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Runs the settings commands end to end: a call goes through the dispatcher to an AppState built
// on a config.db file, and the tests then look at the answer, the stored keys, the events the main
// window got and the fake audio host. The fixture keeps its own pointers to the state and the
// host, so a test can write keys behind the commands' back, plant SQL triggers that make one key
// fail, or inspect the capture. Set-up installs the host before the capture is made and registers
// everything before the harness starts. Tear-down stops the harness first, then drops capture,
// state and host in that order. A last test checks remember_if_changed alone, without the fixture.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        diagnostics::reset_error_reports_for_tests();
        host = std::make_shared<FakeAudioHost>();
        // The host is installed for the whole process, so it has to be in place before the capture
        // is created and taken out again in TearDown.
        vesk::platform::install_audio_host(host);
        desk_mic = host->add_input({.name = "Desk mic"});
        host->set_default_input(desk_mic);

        auto opened = config::open_app_db((h.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<lib::AppState>(h.paths.data_dir, std::move(*opened));
        state->capture = audio::capture::new_audio_capture();
        h.builder.invoke_handler(lib::invoke_handler);
        // The app gets a shared pointer to the same state the fixture holds, so what a command
        // changes is visible through state at once.
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
        lib::register_injected_state<lib::AppState>("state");
        lib::register_settings_commands();
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        diagnostics::reset_error_reports_for_tests();
        // The capture goes while the fake host is still installed; the pause below then gives a
        // stopped stream time to end before the host is taken away.
        state->capture.reset();
        state.reset();
        // Lets a stopped stream's supervisor finish before the host goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vesk::platform::install_audio_host(nullptr);
    }

    // The answer's value, or {"error": text} for a rejection.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        // Three outcomes stay apart: an unreadable answer becomes the text "<no answer>", a
        // rejection an object with "error", and a success its bare value. A command that succeeds
        // with nothing to say therefore compares equal to nullptr.
        const Json m = Json::parse(vesk_test::answer_to(h, cmd, args.dump()), nullptr, false);
        if (!m.is_object()) return Json("<no answer>");
        if (!m.value("ok", false)) return Json{{"error", m.value("error", Json())}};
        return m.value("value", Json());
    }
    static Json error(const std::string& text) { return Json{{"error", text}}; }

    // Every event the main window got: name, a blank and the payload's JSON.
    std::vector<std::string> events() {
        h.desktop->sync([] {});
        std::vector<std::string> out;
        // Reading does not empty the inbox: the list runs from the start of the test, so a test
        // that checks after several steps has to remember how many events it has already seen.
        for (const auto& message : h.desktop->inbox("main")) {
            const Json m = Json::parse(message, nullptr, false);
            if (m.is_object() && m.value("type", "") == "event")
                out.push_back(m.value("event", "") + " " + m["payload"].dump());
        }
        return out;
    }

    // No row for the key gives nullopt, which is not the same as a stored empty text. Several
    // tests rely on this to show that a key was never written.
    std::optional<std::string> stored(std::string_view key) {
        return state->with_db([&](db::Connection& c) { return config::get_value(c, key); });
    }
    // Writes past the commands, as another part of the program might. A failed ASSERT in a helper
    // like this one leaves only the helper; the test itself goes on.
    void store(std::string_view key, std::string_view value) {
        ASSERT_TRUE(state->with_db([&](db::Connection& c) { return config::write_config_text(c, key, value); }));
    }
    void sql(const std::string& batch) {
        ASSERT_TRUE(state->with_db([&](db::Connection& c) { return c.execute_batch(batch); }));
    }
    // The stored record as the settings screen holds it after get_config.
    Json screen_record() { return call("get_config"); }

    // Members are destroyed in reverse order, so the host, declared first, outlasts the harness
    // and the state even when set-up stops early.
    std::shared_ptr<FakeAudioHost> host;
    FakeAudioHost::DeviceId desk_mic = 0;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

}  // namespace

TEST_F(SettingsCommands, SetThemeTakesOnlyTheThreeThemesAsWritten) {
    struct Case {
        std::string theme;
        Json answer;
        std::string stored_after;
    };
    // The cases run in order on one database, so a refused theme must leave the value of the case
    // before it: "night" stays through four refusals. The refusal repeats the text untrimmed,
    // which is why " day" shows two blanks after the colon.
    const Case cases[] = {
        {"night", nullptr, "night"},
        {"Night", error("invalid theme: Night"), "night"},
        {" day", error("invalid theme:  day"), "night"},
        {"day ", error("invalid theme: day "), "night"},
        {"", error("invalid theme: "), "night"},
        {"auto", nullptr, "auto"},
        {"day", nullptr, "day"},
    };
    std::vector<std::string> expected_events;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        EXPECT_EQ(call("set_theme", {{"theme", c.theme}}), c.answer);
        // Only accepted themes add an expected event, so the seven cases end with three: night,
        // auto and day, in that order.
        if (c.answer.is_null()) expected_events.push_back("theme-changed " + Json(c.theme).dump());
        EXPECT_EQ(stored(config::k_key_theme), c.stored_after);
        EXPECT_EQ(call("get_theme"), c.stored_after);
    }
    EXPECT_EQ(events(), expected_events);
}

TEST_F(SettingsCommands, SetThemeThatCannotSaveSendsNoEvent) {
    // The trigger aborts inserts for this one key and leaves the other keys writable. Its message
    // is what comes back after "Config save error: ".
    sql("CREATE TRIGGER no_theme BEFORE INSERT ON config WHEN NEW.key = 'theme' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_EQ(call("set_theme", {{"theme", "night"}}), error("Config save error: disk full"));
    EXPECT_THAT(events(), IsEmpty());
    // Nothing was stored, so the reader still gives the default, not the theme that was asked for.
    EXPECT_EQ(call("get_theme"), "auto");
}

TEST_F(SettingsCommands, ReadersAnswerDefaultsThenWhatIsStored) {
    EXPECT_EQ(call("get_hotkey"), "RightControl");
    EXPECT_EQ(call("get_language"), "auto");
    EXPECT_EQ(call("get_theme"), "auto");
    EXPECT_EQ(call("get_recording_mode"), "push_to_talk");
    EXPECT_EQ(call("get_onboarding_completed"), false);

    store(config::k_key_hotkey, "RightOption");
    store(config::k_key_language, "de");
    // An empty stored theme and a missing one differ: with no row the answer above was "auto",
    // while the empty text reads as "day".
    store(config::k_key_theme, "");
    store(config::k_key_recording_mode, "toggle");
    EXPECT_EQ(call("set_onboarding_completed", {{"completed", true}}), nullptr);
    EXPECT_EQ(call("get_hotkey"), "RightOption");
    EXPECT_EQ(call("get_language"), "de");
    EXPECT_EQ(call("get_theme"), "day") << "an empty stored theme reads as day";
    EXPECT_EQ(call("get_recording_mode"), "toggle");
    EXPECT_EQ(call("get_onboarding_completed"), true);
    // The flag has to be switched back to false before the trigger is planted, so that the failed
    // attempt to set it to true can be told from a successful one.
    EXPECT_EQ(call("set_onboarding_completed", {{"completed", false}}), nullptr);
    EXPECT_EQ(call("get_onboarding_completed"), false);
    EXPECT_THAT(events(), IsEmpty());

    sql("CREATE TRIGGER no_flag BEFORE INSERT ON config WHEN NEW.key = 'onboarding_completed' "
        "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    EXPECT_EQ(call("set_onboarding_completed", {{"completed", true}}), error("Config save error: read-only"));
    EXPECT_EQ(call("get_onboarding_completed"), false);
}

TEST_F(SettingsCommands, SetAudioInputStoresTheChoiceAndSwitchesTheCapture) {
    const std::string at_limit(512, 'm');
    const std::string over_limit(513, 'm');
    struct Case {
        const char* name;
        Json id;
        Json answer;
        std::string stored_after;
        std::optional<std::string> chosen_after;
        const char* logged;  // after "[audio] microphone set to "; null: no line
    };
    // The order matters, as a refused id must leave the choice of the case before it. The limit of
    // 512 bytes applies to the id as sent: a blank, 511 letters and a blank make 513 and are
    // refused, though the name without its blanks would fit. An id of nothing but white space, the
    // wide blank U+3000 included, means the system default, while blanks around a real name are
    // kept.
    const Case cases[] = {
        {"a device", "USB Mic", nullptr, "USB Mic", "USB Mic", "USB Mic"},
        {"null", nullptr, nullptr, "", std::nullopt, "the system default"},
        {"back to a device", "USB Mic", nullptr, "USB Mic", "USB Mic", "USB Mic"},
        {"blank", "", nullptr, "", std::nullopt, "the system default"},
        {"512 bytes", at_limit, nullptr, at_limit, at_limit, at_limit.c_str()},
        {"three blanks", "   ", nullptr, "", std::nullopt, "the system default"},
        {"513 bytes", over_limit, error("invalid_device"), "", std::nullopt, nullptr},
        {"other white space", "\t\xe3\x80\x80\n", nullptr, "", std::nullopt, "the system default"},
        {"blanks around a name stay", " USB Mic ", nullptr, " USB Mic ", " USB Mic ", " USB Mic "},
        {"513 bytes with blanks", " " + std::string(511, 'm') + " ", error("invalid_device"), " USB Mic ",
         " USB Mic ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::LogCapture logs;
        EXPECT_EQ(call("set_audio_input", {{"id", c.id}}), c.answer);
        EXPECT_EQ(stored(config::k_key_audio_input), c.stored_after);
        // The system default has two forms: an empty text in the database and nullopt in the
        // capture.
        EXPECT_EQ(state->capture->device_choice().chosen, c.chosen_after);
        const auto lines = logs.matching("[audio] microphone set to ");
        // A refused id must not be logged as set, so a null here demands that no such line was
        // written at all.
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], ::testing::EndsWith(std::string("[audio] microphone set to ") + c.logged));
        } else {
            EXPECT_THAT(lines, IsEmpty());
        }
    }
    EXPECT_EQ(call("set_audio_input", Json::object()), nullptr) << "an absent id is the system default";
    EXPECT_EQ(stored(config::k_key_audio_input), "");
    EXPECT_THAT(events(), IsEmpty()) << "the capture announces a fallback itself";
}

TEST_F(SettingsCommands, SetAudioInputThatCannotStoreKeepsTheDevice) {
    // A device is chosen first so that the failing call has something to lose: had the capture
    // been switched in spite of the failed write, its choice would now be nullopt and disagree
    // with the database after a restart.
    ASSERT_EQ(call("set_audio_input", {{"id", "USB Mic"}}), nullptr);
    sql("CREATE TRIGGER no_input BEFORE INSERT ON config WHEN NEW.key = 'audio_input' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    vesk_test::LogCapture logs;
    EXPECT_EQ(call("set_audio_input", {{"id", nullptr}}), error("set_value audio_input: disk full"));
    EXPECT_EQ(state->capture->device_choice().chosen, "USB Mic");
    EXPECT_FALSE(logs.contains("[audio] microphone set to"));
}

TEST_F(SettingsCommands, AudioInputsListsTheDevicesAndTheChoice) {
    host->add_input({.name = "USB Mic"});
    host->add_input({.name = "Desk mic"});  // the same name twice is one microphone
    // The chosen name does not have to belong to a listed device: "Headset" is stored and reported
    // as the choice, but does not appear among the devices.
    ASSERT_EQ(call("set_audio_input", {{"id", "Headset"}}), nullptr);
    // Comparing the dumped text fixes the order of the keys and devices as well as their values.
    EXPECT_EQ(call("audio_inputs").dump(),
              R"({"devices":[{"id":"Desk mic","name":"Desk mic","default":true},)"
              R"({"id":"USB Mic","name":"USB Mic","default":false}],)"
              R"("status":{"chosen":"Headset","active":null,"fell_back":false}})");
}

TEST_F(SettingsCommands, CheckInputDevicePresentFollowsTheDefaultInput) {
    vesk_test::LogCapture logs;
    EXPECT_EQ(call("check_input_device_present"), true);
    // The desk microphone is still on the host; only the default is gone. The answer thus depends
    // on there being a default input, not on the number of devices. Since it differs from the
    // first answer, it gets a log line of its own.
    host->set_default_input(std::nullopt);
    EXPECT_EQ(call("check_input_device_present"), false);
    EXPECT_EQ(logs.matching("[cmd] check_input_device_present \xe2\x86\x92 true").size(), 1u);
    EXPECT_EQ(logs.matching("[cmd] check_input_device_present \xe2\x86\x92 false").size(), 1u);
}

TEST_F(SettingsCommands, GetConfigSendsTheRecordWithoutTheSession) {
    // Both keys get a non-empty value, so the empty texts checked below can only come from the
    // command blanking them, not from missing rows.
    store(config::k_key_api_key, "vsk_s_");
    store(config::k_key_groq_api_key, "me@example.com");
    store(config::k_key_language, "fr");
    const Json record = call("get_config");
    ASSERT_TRUE(record.is_object()) << record.dump();
    // A field added to the record on one side only makes this count differ.
    EXPECT_EQ(record.size(), config::k_app_config_field_count);
    EXPECT_EQ(record.begin().key(), "api_key") << "declaration order";
    EXPECT_EQ(record["api_key"], "");
    EXPECT_EQ(record["groq_api_key"], "");
    EXPECT_EQ(record["language"], "fr");
    // A switch that was never stored is sent as null, which the page can tell from a stored false.
    EXPECT_EQ(record["error_reports"], nullptr);
}

TEST_F(SettingsCommands, SaveConfigOfTheSameRecordAnnouncesNothing) {
    // The count is read first and compared as a difference, so discards from before this call do
    // not matter.
    const auto discards = diagnostics::error_queue_discards();
    EXPECT_EQ(call("save_config", {{"config", screen_record()}}), nullptr);
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_EQ(host->calls().build_input_stream, 0u) << "the microphone was touched";
    EXPECT_EQ(diagnostics::error_queue_discards(), discards + 1)
        << "the error-report switch ran: its first reading, off, empties the queue";
    EXPECT_EQ(stored(config::k_key_sound_volume), "70") << "every key is written again";
}

TEST_F(SettingsCommands, SaveConfigAnnouncesChangesInOrderAndSwitchesTheMicrophone) {
    struct Case {
        const char* name;
        Json changes;
        std::vector<std::string> events;
        bool stream_after;
    };
    // Each case starts from the record the one before it left. That is why the second expects a
    // running stream without naming the microphone: the first switched it on. Languages are
    // compared as written, so "en" to "EN" counts as a change. The hotkey is saved but brings no
    // event.
    const Case cases[] = {
        {"language and always-on microphone",
         {{"language", "en"}, {"mic_always_on", true}},
         {R"(language-changed "en")", "mic-always-on-changed true"},
         true},
        {"a language in other case", {{"language", "EN"}}, {R"(language-changed "EN")"}, true},
        {"every announced key, and the hotkey",
         {{"language", "de"}, {"recording_mode", "toggle"}, {"mic_always_on", false}, {"hotkey", "RightOption"}},
         {R"(language-changed "de")", R"(recording-mode-changed "toggle")", "mic-always-on-changed false"},
         false},
        {"keys nobody is told about",
         {{"sound_volume", 20}, {"audio_feedback", false}, {"translate_to", "fr"}},
         {},
         false},
        {"the mode back", {{"recording_mode", "push_to_talk"}}, {R"(recording-mode-changed "push_to_talk")"}, false},
    };
    // Counts the events already checked. The slice from here to the end is what the current case
    // caused.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = screen_record();
        // save_config takes a whole record, so the changes are laid over a fresh copy of the
        // stored one; the untouched keys go back with the values they had.
        for (const auto& [key, value] : c.changes.items()) record[key] = value;
        EXPECT_EQ(call("save_config", {{"config", record}}), nullptr);
        const auto all = events();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), c.events);
        seen = all.size();
        // The stream is checked in every case, which also catches a save that restarts or stops
        // the microphone when its switch did not change.
        EXPECT_EQ(state->capture->stream_started(), c.stream_after);
        Json after = screen_record();
        for (const auto& [key, value] : c.changes.items()) EXPECT_EQ(after[key], value) << key;
    }
}

TEST_F(SettingsCommands, SaveConfigStoppedPartWayKeepsWhatItWroteAndAnnouncesNothing) {
    // The failing key sits in the middle of the writing order. Keys are written one after another
    // and are not rolled back: the language before it stays, and the loop ends there, so
    // mic_always_on gets no row.
    sql("CREATE TRIGGER no_hotkey BEFORE INSERT ON config WHEN NEW.key = 'hotkey' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    Json record = screen_record();
    record["language"] = "de";           // written before the hotkey
    record["hotkey"] = "RightOption";    // the failing key
    record["mic_always_on"] = true;      // written after it
    record["error_reports"] = true;
    vesk_test::LogCapture logs;
    EXPECT_EQ(call("save_config", {{"config", record}}), error("Config save error: disk full"));
    EXPECT_EQ(stored(config::k_key_language), "de");
    EXPECT_EQ(call("get_hotkey"), "RightControl");
    EXPECT_EQ(stored(config::k_key_mic_always_on), std::nullopt) << "a key after the failing one was written";
    EXPECT_THAT(events(), IsEmpty());
    // The record asked for an always-on microphone and for error reports. Neither is switched,
    // because the effects of a save wait until all of its keys are stored.
    EXPECT_EQ(host->calls().build_input_stream, 0u);
    EXPECT_FALSE(logs.contains("[diagnostics] error reports"));
}

// config.db on a disk that refuses to grow (a file size limit, as a full
// disk would): the save says so in its words, the settings saved before
// stay, the file stays sound, and with room again the same save lands.
TEST_F(SettingsCommands, SaveConfigOnAFullDiskSaysSoAndTheNextSaveLands) {
    Json record = screen_record();
    record["language"] = "de";
    // This first save gives the failing one something to leave untouched: language "de" and a
    // mic_always_on row that says "false".
    ASSERT_EQ(call("save_config", {{"config", record}}), Json(nullptr));
    record["language"] = "fr";
    record["mic_always_on"] = true;
    // Taken before the failing save, and compared with the whole list after it.
    const auto announced = events();
    // The write-ahead log keeps the room it once took, which a full disk
    // still lets it write into: emptied, it has none either.
    sql("PRAGMA wal_checkpoint(TRUNCATE)");
    {
        // The limit ends with this block. The integrity check and the repeated save below need it
        // gone.
        vesk_test::FileSizeLimit full(1024);
        // SQLite's words for a write past the limit (a full disk gives "database or disk is full").
        EXPECT_EQ(call("save_config", {{"config", record}}), error("Config save error: disk I/O error"));
    }
    EXPECT_EQ(stored(config::k_key_language), "de");
    EXPECT_EQ(stored(config::k_key_mic_always_on), "false");
    EXPECT_EQ(events(), announced) << "a save that failed announces nothing";
    {
        // This uses the connection directly instead of going through with_db, so it takes the
        // mutex itself.
        std::lock_guard lock(state->config_mutex);
        auto check = state->config.conn.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && *check->step());
        EXPECT_EQ(*check->get_text(0), "ok");
    }

    // The very same record is sent again: the failure must leave nothing behind that would block
    // it or make it look already saved.
    ASSERT_EQ(call("save_config", {{"config", record}}), Json(nullptr));
    EXPECT_EQ(stored(config::k_key_language), "fr");
    EXPECT_EQ(stored(config::k_key_mic_always_on), "true");
}

TEST_F(SettingsCommands, SaveConfigKeepsTheStoredSessionAndTheme) {
    store(config::k_key_api_key, "vsk_s_");
    store(config::k_key_groq_api_key, "me@example.com");
    store(config::k_key_theme, "night");
    struct Case {
        const char* name;
        Json api_key;
        Json groq_api_key;
        Json theme;
    };
    // The stored session and theme must win over whatever the record carries: blanks, as
    // get_config sends them, an outdated theme, or made-up values. None of the three is refused;
    // the keys are passed over.
    const Case cases[] = {
        {"the screen's emptied record", "", "", "night"},
        {"a record from before a sign-in", "", "", "auto"},
        {"a forged session", "vsk_s_forged.token", "someone@else.com", "day"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = screen_record();
        record["api_key"] = c.api_key;
        record["groq_api_key"] = c.groq_api_key;
        record["theme"] = c.theme;
        // Shows that the rest of the record was saved, so the session did not survive merely
        // because the whole call did nothing.
        record["language"] = "it";
        EXPECT_EQ(call("save_config", {{"config", record}}), nullptr);
        EXPECT_EQ(stored(config::k_key_api_key), "vsk_s_");
        EXPECT_EQ(stored(config::k_key_groq_api_key), "me@example.com");
        EXPECT_EQ(stored(config::k_key_theme), "night");
        EXPECT_EQ(stored(config::k_key_language), "it");
    }
    for (const auto& e : events()) EXPECT_THAT(e, ::testing::Not(HasSubstr("theme-changed")));
}

TEST_F(SettingsCommands, SaveConfigTakesMissingOptionalKeysAndRefusesMissingRequiredOnes) {
    Json record = screen_record();
    // Both keys are first moved away from their defaults. Otherwise their return to 70 and true,
    // once they are left out of the record, could not be told from being left alone.
    record["sound_volume"] = 15;
    record["share_recordings"] = false;
    ASSERT_EQ(call("save_config", {{"config", record}}), nullptr);

    Json lean = screen_record();
    for (const char* key : {"languages", "usage_counts", "share_recordings", "sound_volume", "error_reports"})
        lean.erase(key);
    // A missing optional key means its default, not "keep what is stored": 15 becomes 70. A page
    // that wants to change a few keys uses update_config instead.
    EXPECT_EQ(call("save_config", {{"config", lean}}), nullptr);
    EXPECT_EQ(stored(config::k_key_sound_volume), "70");
    EXPECT_EQ(stored(config::k_key_share_recordings), "true");

    Json no_hotkey = screen_record();
    no_hotkey.erase("hotkey");
    // A changed language is sent along as a probe. It still reads "auto" afterwards, so the record
    // is checked as a whole before the first key is written.
    no_hotkey["language"] = "pt";
    const Json refused = call("save_config", {{"config", no_hotkey}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("hotkey"));
    EXPECT_EQ(call("get_language"), "auto") << "a refused record wrote something";
}

TEST_F(SettingsCommands, SaveConfigSwitchesErrorReportsAtOnce) {
    Json record = screen_record();
    record["error_reports"] = true;
    ASSERT_EQ(call("save_config", {{"config", record}}), nullptr);
    // Checked right after the answer, with no restart in between: the switch has been made by the
    // time the command returns.
    EXPECT_TRUE(diagnostics::error_reports_on());
    record["error_reports"] = false;
    ASSERT_EQ(call("save_config", {{"config", record}}), nullptr);
    EXPECT_FALSE(diagnostics::error_reports_on());
}

TEST_F(SettingsCommands, UpdateConfigKeepsWhatAnotherWindowStoredAfterTheScreenRead) {
    // The screen reads the record, then the translation menu stores a pair and
    // a combination changes, then the screen saves the one switch the user flipped.
    const Json read = screen_record();
    // Confirms that the record read earlier lacks the pair. Sending it back whole through
    // save_config would have blanked what is stored next.
    ASSERT_EQ(read["translate_from"], "");
    store(config::k_key_translate_from, "English");
    store(config::k_key_translate_to, "German");
    store(config::k_key_combo_prompt, R"({"keycode":35,"ctrl":true,"cmd":false,"shift":false,"alt":false})");

    // Only the two changed keys are sent, so the command cannot overwrite the others with old
    // values.
    const Json answer = call("update_config", {{"changes", {{"auto_cleanup", false}, {"language", "de"}}}});
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(stored(config::k_key_translate_from), "English");
    EXPECT_EQ(stored(config::k_key_translate_to), "German");
    EXPECT_THAT(*stored(config::k_key_combo_prompt), HasSubstr(R"("keycode":35)"));
    EXPECT_EQ(stored(config::k_key_auto_cleanup), "false");
    EXPECT_EQ(stored(config::k_key_language), "de");
    // It answers the stored record as get_config does, so the screen shows the other window's pair.
    EXPECT_EQ(answer, screen_record());
    // The language is the one announced key among the changes. The values stored directly above
    // bring no event.
    EXPECT_THAT(events(), ElementsAre(R"(language-changed "de")"));
}

TEST_F(SettingsCommands, UpdateConfigTakesOnlyTheScreensKeysAndRefusesABadValueWhole) {
    store(config::k_key_api_key, "vsk_s_");
    store(config::k_key_groq_api_key, "me@example.com");
    store(config::k_key_theme, "night");
    const Json before = screen_record();
    struct Case {
        const char* name;
        Json changes;
        Json answer_error;  // null: stored
    };
    // The first two cases succeed without effect: keys that belong to other commands, and unknown
    // ones, are skipped, and the answer is the unchanged record. In the third the language is
    // valid, yet it is not stored, because one bad value refuses the whole map before anything is
    // written.
    const Case cases[] = {
        {"the session and the theme are left to their own commands",
         {{"api_key", "vsk_s_forged"}, {"groq_api_key", "someone@else.com"}, {"theme", "day"}},
         nullptr},
        {"an unknown key", {{"no_such_setting", true}}, nullptr},
        {"a value of the wrong type", {{"language", "fr"}, {"auto_cleanup", "yes"}}, "expected a boolean"},
        {"not a map", Json::array({"language", "fr"}), "invalid changes"},
        {"no changes at all", Json(), "invalid changes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null in the table stands for leaving the "changes" argument out altogether.
        const Json answer = c.changes.is_null() ? call("update_config") : call("update_config", {{"changes", c.changes}});
        if (c.answer_error.is_null()) {
            EXPECT_EQ(answer, before) << answer.dump();
        } else {
            ASSERT_TRUE(answer.contains("error")) << answer.dump();
            EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr(c.answer_error.get<std::string>()));
        }
        EXPECT_EQ(stored(config::k_key_api_key), "vsk_s_");
        EXPECT_EQ(stored(config::k_key_groq_api_key), "me@example.com");
        EXPECT_EQ(stored(config::k_key_theme), "night");
        EXPECT_EQ(screen_record(), before) << "a refused change wrote something";
    }
    EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SettingsCommands, UpdateConfigStoppedPartWayKeepsWhatItWroteAndAnnouncesNothing) {
    sql("CREATE TRIGGER no_hotkey BEFORE INSERT ON config WHEN NEW.key = 'hotkey' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Unlike a bad value, a failing write shows up only once writing has begun. The language
    // written before the hotkey therefore stays, while the always-on microphone is neither stored
    // nor started.
    const Json answer =
        call("update_config", {{"changes", {{"language", "de"}, {"hotkey", "RightOption"}, {"mic_always_on", true}}}});
    EXPECT_EQ(answer, error("Config save error: disk full"));
    EXPECT_EQ(stored(config::k_key_language), "de");
    EXPECT_EQ(call("get_hotkey"), "RightControl");
    EXPECT_EQ(stored(config::k_key_mic_always_on), std::nullopt) << "a key after the failing one was written";
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_EQ(host->calls().build_input_stream, 0u);
}

TEST_F(SettingsCommands, UpdateConfigAnnouncesAndSwitchesAsSaveConfigDoes) {
    // The microphone is named first, but its event comes second: the order of events is fixed and
    // does not follow the order of the changes.
    ASSERT_TRUE(call("update_config", {{"changes", {{"mic_always_on", true}, {"recording_mode", "toggle"}}}}).is_object());
    EXPECT_THAT(events(), ElementsAre(R"(recording-mode-changed "toggle")", "mic-always-on-changed true"));
    EXPECT_TRUE(state->capture->stream_started());
    ASSERT_TRUE(call("update_config", {{"changes", {{"error_reports", true}}}}).is_object());
    EXPECT_TRUE(diagnostics::error_reports_on());
}

TEST(RememberIfChanged, AnswersTrueOnlyForANewText) {
    lib::Guarded<std::optional<std::string>> slot;
    struct Step {
        std::string text;
        bool changed;
    };
    // The slot remembers just the last text, so "granted" counts as new again after "denied".
    // Texts are compared exactly: a blank at the end makes a new one, and so does the empty text,
    // but only the first time.
    const Step steps[] = {
        {"granted", true}, {"granted", false}, {"denied", true}, {"granted", true},
        {"granted ", true}, {"", true},         {"", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        EXPECT_EQ(lib::remember_if_changed(slot, s.text), s.changed);
        EXPECT_EQ(slot.get(), s.text);
    }
    // A slot that never held anything is nullopt, so even "" is a change and the first answer is
    // reported whatever it is.
    lib::Guarded<std::optional<std::string>> fresh;
    EXPECT_TRUE(lib::remember_if_changed(fresh, "")) << "an empty slot differs even from the empty text";
}
