/*
 * Checks how settings are loaded from and saved to the key and value rows of a real SQLite file.
 * Each test gets a fresh database, plants rows with plain SQL and then calls the settings
 * functions, or calls them and reads the raw rows back, so a mistake shared by reading and writing
 * cannot hide itself. Write failures come from triggers that reject one chosen key. The first
 * group covers the whole AppConfig record and its text helpers, the second the settings kept one
 * key at a time.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk_lib::config {
namespace {

// The primary key is what lets INSERT OR REPLACE overwrite a row instead of adding a second one
// for the same key.
constexpr const char* k_create_config_table =
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// A real config.db file holding only the config table.
class ConfigDb : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs on a connection
    // that did not open.
    void SetUp() override {
        auto opened = db::Connection::open((dir / "config.db").string(), db::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(opened) << opened.error().message;
        conn = std::move(*opened);
        exec(k_create_config_table);
    }

    // A fatal assertion returns from this helper only. The test is marked as failed, but its body
    // carries on after the call.
    void exec(const std::string& sql) {
        auto done = conn.execute_batch(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    // The texts are bound, not spliced, so quotes, spaces and empty values reach the table exactly
    // as given.
    void put(const std::string& key, const std::string& value) {
        auto done = conn.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value);
        ASSERT_TRUE(done) << done.error().message;
    }

    // Makes every insert of the key fail with the message "boom".
    void fail_inserts_of(const std::string& key) {
        // ABORT undoes only the statement that hit the trigger; rows written by earlier statements
        // stay unless a transaction is rolled back. The key becomes part of the trigger's name, so
        // it must be a plain identifier, and a second trigger for the same key needs the first one
        // dropped.
        exec("CREATE TRIGGER fail_" + key + " BEFORE INSERT ON config WHEN NEW.key = '" + key +
             "' BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }

    // Reads the table without the loader, so a test sees the stored text before any parsing or
    // capping. The map also puts the keys in sorted order, which the save order test relies on.
    std::map<std::string, std::string> rows() {
        std::map<std::string, std::string> out;
        auto stmt = conn.prepare("SELECT key, value FROM config");
        EXPECT_TRUE(stmt);
        if (!stmt) return out;
        while (true) {
            auto row = stmt->step();
            EXPECT_TRUE(row);
            // An error and the end of the rows both stop the loop; only the error fails the test,
            // through the check above.
            if (!row || !*row) break;
            out[*stmt->get_text(0)] = *stmt->get_text(1);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the connection closes before the directory that
    // holds its file goes away. Swapping the two would turn that round.
    vesk_test::TempDir dir;
    db::Connection conn;
};

// The saver's order as users of partial saves see it.
const std::vector<std::string> k_save_order = {
    "api_key", "language", "languages", "recording_mode", "hotkey", "audio_feedback", "auto_cleanup",
    "cleanup_model", "transcribe_model", "groq_api_key", "translate_from", "translate_to", "combo_repaste",
    "combo_rewrite", "combo_prompt", "combo_translate", "combo_manual_start", "theme", "onboarding_completed",
    "mic_always_on", "mute_speaker_during_dictation", "dictation_provider", "gpu_endpoint", "usage_counts",
    "share_recordings", "sound_volume", "error_reports",
};

// Gives all 27 keys a value. error_reports must be among them: left unset it writes no row, and
// both the count of 27 rows and the failure at the last key of the save order would no longer
// hold.
AppConfig changed_config() {
    AppConfig c;
    c.api_key = "prov01token";
    c.language = "";
    c.languages = "de,en";
    c.recording_mode = RecordingMode::Toggle;
    c.hotkey = "F13";
    c.audio_feedback = false;
    c.translate_from = "German";
    c.translate_to = "English";
    c.auto_cleanup = false;
    c.cleanup_model = "m1";
    c.transcribe_model = "m2";
    c.groq_api_key = "ana@example.org";
    c.combo_repaste = R"({"keycode":9,"ctrl":true,"cmd":false,"shift":false,"alt":false})";
    c.combo_rewrite = "r";
    c.combo_prompt = "p";
    c.combo_translate = "t";
    c.combo_manual_start = "m";
    c.theme = "night";
    c.onboarding_completed = true;
    c.mic_always_on = true;
    c.mute_speaker_during_dictation = false;
    c.dictation_provider = "gpu_direct";
    c.gpu_endpoint = "http://10.0.0.2:9000";
    c.usage_counts = false;
    c.share_recordings = false;
    c.sound_volume = 42;
    c.error_reports = true;
    return c;
}

// ---- Loading ----

using ConfigStorage = ConfigDb;

TEST_F(ConfigStorage, EmptyTableLoadsTheDefaults) {
    AppConfig config = load_app_config(conn);
    EXPECT_EQ(config, default_app_config());
    EXPECT_FALSE(config.onboarding_completed);
}

// Loading has no error to return, so even a missing table has to end in a usable record.
TEST_F(ConfigStorage, MissingTableLoadsTheDefaults) {
    exec("DROP TABLE config");
    EXPECT_EQ(load_app_config(conn), default_app_config());
}

// Someone with a stored session but no onboarding row counts as onboarded. Once the row exists it
// decides alone, even when its text is unreadable.
TEST_F(ConfigStorage, OnboardingIsDerivedFromTheSessionOnlyWhenItsRowIsMissing) {
    struct Case {
        std::optional<std::string> api_key;
        std::optional<std::string> onboarding;
        bool want;
    };
    const Case cases[] = {
        {"prov01token", std::nullopt, true},
        {"", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {"prov01token", "false", false},
        {"prov01token", "yes", false},  // a present but unreadable row keeps false
        {std::nullopt, "true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_key.value_or("<none>") + " / " + c.onboarding.value_or("<none>"));
        // Rows of the case before must go, since half of the cases depend on a row being absent.
        exec("DELETE FROM config");
        if (c.api_key) put("api_key", *c.api_key);
        if (c.onboarding) put("onboarding_completed", *c.onboarding);
        EXPECT_EQ(load_app_config(conn).onboarding_completed, c.want);
    }
}

// Each kind has its own rule for text it cannot read. A boolean falls back to its default, so
// "TRUE" leaves audio_feedback on but mic_always_on off, and error_reports stays unset.
TEST_F(ConfigStorage, StoredTextsParseByTheKeysKind) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<bool(const AppConfig&)> check;
    };
    using M = RecordingMode;
    const Case cases[] = {
        {"language", "", [](auto& c) { return c.language.empty(); }},
        {"hotkey", " F5 ", [](auto& c) { return c.hotkey == " F5 "; }},
        {"audio_feedback", "false", [](auto& c) { return !c.audio_feedback; }},
        {"audio_feedback", "TRUE", [](auto& c) { return c.audio_feedback; }},
        {"mic_always_on", "TRUE", [](auto& c) { return !c.mic_always_on; }},
        {"mic_always_on", "true", [](auto& c) { return c.mic_always_on; }},
        {"auto_cleanup", "0", [](auto& c) { return c.auto_cleanup; }},
        {"usage_counts", "false ", [](auto& c) { return c.usage_counts; }},
        {"share_recordings", "", [](auto& c) { return c.share_recordings; }},
        {"recording_mode", "toggle", [](auto& c) { return c.recording_mode == M::Toggle; }},
        {"recording_mode", "push_to_talk", [](auto& c) { return c.recording_mode == M::PushToTalk; }},
        {"recording_mode", "Toggle", [](auto& c) { return c.recording_mode == M::PushToTalk; }},
        {"recording_mode", "\"toggle\"", [](auto& c) { return c.recording_mode == M::PushToTalk; }},
        {"recording_mode", "toggl\\u0065", [](auto& c) { return c.recording_mode == M::Toggle; }},
        {"recording_mode", "toggle\\", [](auto& c) { return c.recording_mode == M::PushToTalk; }},
        {"sound_volume", "+85", [](auto& c) { return c.sound_volume == 85; }},
        {"sound_volume", "150", [](auto& c) { return c.sound_volume == 100; }},
        {"sound_volume", "255", [](auto& c) { return c.sound_volume == 100; }},
        {"sound_volume", "007", [](auto& c) { return c.sound_volume == 7; }},
        {"sound_volume", "0", [](auto& c) { return c.sound_volume == 0; }},
        {"sound_volume", "256", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "-5", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", " 50", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "50 ", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "+", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "++5", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "5.0", [](auto& c) { return c.sound_volume == 70; }},
        {"sound_volume", "18446744073709551621", [](auto& c) { return c.sound_volume == 70; }},
        {"error_reports", "true", [](auto& c) { return c.error_reports == true; }},
        {"error_reports", "false", [](auto& c) { return c.error_reports == false; }},
        {"error_reports", "True", [](auto& c) { return !c.error_reports.has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = '" + c.stored + "'");
        exec("DELETE FROM config");
        // Only the row under test exists, so the other fields hold their defaults and cannot
        // affect the check.
        put(c.key, c.stored);
        EXPECT_TRUE(c.check(load_app_config(conn)));
    }
}

// Damage stays within one key: the bad volume and hotkey take their defaults, while the good rows
// on either side still load.
TEST_F(ConfigStorage, AnUnreadableRowKeepsOnlyItsOwnDefault) {
    put("theme", "night");
    put("sound_volume", "abc");
    exec("INSERT INTO config (key, value) VALUES ('hotkey', X'4635')");  // a blob, not text
    // Inserted after the two bad rows, to show that reading does not stop at the first row it
    // cannot use.
    put("language", "fr");
    AppConfig config = load_app_config(conn);
    EXPECT_EQ(config.hotkey, "RightControl");
    EXPECT_EQ(config.sound_volume, 70);
    EXPECT_EQ(config.theme, "night");
    EXPECT_EQ(config.language, "fr");
}

// ---- Saving ----

TEST_F(ConfigStorage, SavedRecordLoadsBackAndIsStoredInTextForm) {
    AppConfig config = changed_config();
    ASSERT_TRUE(save_app_config(conn, config));
    // Comparing whole records catches a field that is saved but not loaded, or the reverse, as
    // long as its value here differs from the default.
    EXPECT_EQ(load_app_config(conn), config);

    auto stored = rows();
    EXPECT_EQ(stored.size(), 27u);
    EXPECT_EQ(stored["recording_mode"], "toggle");
    EXPECT_EQ(stored["audio_feedback"], "false");
    EXPECT_EQ(stored["onboarding_completed"], "true");
    EXPECT_EQ(stored["sound_volume"], "42");
    EXPECT_EQ(stored["error_reports"], "true");
    // An empty text is stored as a row of its own. Leaving the row out would bring the default
    // back at the next load.
    EXPECT_EQ(stored["language"], "");
}

TEST_F(ConfigStorage, VolumeIsCappedWhenSaved) {
    AppConfig config;
    config.sound_volume = 200;
    ASSERT_TRUE(save_app_config(conn, config));
    // The raw row is checked because loading caps as well: a stored "200" would still load as 100
    // and hide a save without the cap.
    EXPECT_EQ(rows()["sound_volume"], "100");
    EXPECT_EQ(load_app_config(conn).sound_volume, 100);
}

// Unset means that no choice was made. Saving such a record neither writes a row nor clears an
// earlier choice, so the stored "false" outlives the save.
TEST_F(ConfigStorage, UnsetErrorReportsLeavesTheStoredRowAlone) {
    AppConfig config;
    ASSERT_TRUE(save_app_config(conn, config));
    EXPECT_EQ(rows().count("error_reports"), 0u) << "no row is written while unset";

    put("error_reports", "false");
    ASSERT_TRUE(save_app_config(conn, config));
    EXPECT_EQ(rows()["error_reports"], "false");
    EXPECT_EQ(load_app_config(conn).error_reports, false);
}

TEST_F(ConfigStorage, SaveOverwritesEarlierValues) {
    ASSERT_TRUE(save_app_config(conn, changed_config()));
    AppConfig config;
    // Without a value here the save would leave the earlier "true" in place, and the record loaded
    // back would not equal this one.
    config.error_reports = false;
    ASSERT_TRUE(save_app_config(conn, config));
    EXPECT_EQ(load_app_config(conn), config);
    // Still 27 rows, as the second save replaced each row and added none.
    EXPECT_EQ(rows().size(), 27u);
}

// A save is not all or nothing: the statements before the failing one stay written, and those
// after it are never run.
TEST_F(ConfigStorage, SaveFailingOnItsFifthStatementKeepsTheFirstFour) {
    // Rows from an earlier save that the failed one must not reach.
    put("theme", "day");
    put("sound_volume", "10");
    // The hotkey is fifth in the save order, after api_key, language, languages and
    // recording_mode.
    fail_inserts_of("hotkey");

    auto saved = save_app_config(conn, changed_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Config save error: boom");

    auto stored = rows();
    std::map<std::string, std::string> want = {
        {"api_key", "prov01token"}, {"language", ""}, {"languages", "de,en"},
        {"recording_mode", "toggle"}, {"theme", "day"},  {"sound_volume", "10"},
    };
    // The four new rows stand beside the old theme and volume. Had the save gone on past the
    // error, those two would read "night" and "42".
    EXPECT_EQ(stored, want);
}

TEST_F(ConfigStorage, RowsAreWrittenInTheSaveOrder) {
    // A failure at each key in turn shows which keys were written before it.
    for (std::size_t failing = 0; failing < k_save_order.size(); ++failing) {
        // With failing at 2 the trigger sits on languages, so only api_key and language may be in
        // the table. At 0 the table must be empty.
        const std::string& key = k_save_order[failing];
        SCOPED_TRACE(key);
        exec("DELETE FROM config");
        fail_inserts_of(key);
        auto saved = save_app_config(conn, changed_config());
        // Dropped straight after the save and before the fatal checks, so the next pass fails at
        // its own key and not at an earlier one.
        exec("DROP TRIGGER fail_" + key);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Config save error: boom");

        std::vector<std::string> written;
        for (auto& [k, v] : rows()) written.push_back(k);
        std::vector<std::string> want(k_save_order.begin(), k_save_order.begin() + failing);
        // The keys read back come sorted from the map, so the expected prefix is sorted as well.
        // The order itself is proved by which keys are present at each step.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(written, want);
    }
}

// An empty row and a missing row are different answers, and callers can tell them apart.
TEST_F(ConfigStorage, ReadConfigTextAnswersTheRowOrNothing) {
    put("theme", "");
    EXPECT_EQ(read_config_text(conn, "theme"), "");
    EXPECT_EQ(read_config_text(conn, "hotkey"), std::nullopt);
}

TEST_F(ConfigStorage, WriteConfigTextReportsTheDatabaseMessage) {
    ASSERT_TRUE(write_config_text(conn, "theme", "day"));
    EXPECT_EQ(read_config_text(conn, "theme"), "day");
    fail_inserts_of("theme");
    // The prefix is the same one that a failed save of the whole record reports, followed by
    // SQLite's own message.
    EXPECT_EQ(write_config_text(conn, "theme", "night").error(), "Config save error: boom");
}

// ---- Single-key settings ----

using SingleKeySettings = ConfigDb;

// Flags are stricter than the booleans of AppConfig: there is no default to fall back on, so
// whatever is not exactly "true" is false, a missing row included.
TEST_F(SingleKeySettings, FlagIsTrueOnlyForTheExactText) {
    struct Case {
        std::optional<std::string> stored;
        bool want;
    };
    const Case cases[] = {
        {"true", true}, {"True", false}, {"TRUE", false}, {"1", false},
        {"true ", false}, {"", false}, {"false", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<no row>"));
        exec("DELETE FROM config");
        if (c.stored) put(std::string(k_key_had_account), *c.stored);
        EXPECT_EQ(get_flag(conn, k_key_had_account), c.want);
    }
}

TEST_F(SingleKeySettings, ValueDistinguishesAnEmptyRowFromAMissingOne) {
    put(std::string(k_key_audio_input), "");
    EXPECT_EQ(get_value(conn, k_key_audio_input), "");
    EXPECT_EQ(get_value(conn, k_key_owner_user_id), std::nullopt);
}

// The row holds "true" before the table is dropped, so the flag turns false because the read
// failed. To a caller this looks the same as a missing row.
TEST_F(SingleKeySettings, ReadsOfABrokenTableAnswerNothing) {
    put(std::string(k_key_server_meetings), "true");
    exec("DROP TABLE config");
    EXPECT_EQ(get_value(conn, k_key_server_meetings), std::nullopt);
    EXPECT_FALSE(get_flag(conn, k_key_server_meetings));
}

TEST_F(SingleKeySettings, SetValueReplacesTheRow) {
    ASSERT_TRUE(set_value(conn, k_key_audio_input, "USB Mic"));
    ASSERT_TRUE(set_value(conn, k_key_audio_input, " Headset (2) "));
    ASSERT_TRUE(set_value(conn, k_key_sync_cursor, "-12"));
    std::map<std::string, std::string> want = {{"audio_input", " Headset (2) "}, {"sync_cursor", "-12"}};
    // Comparing the whole table shows that the second write replaced the first, that outer spaces
    // are kept and that "-12" is stored as given.
    EXPECT_EQ(rows(), want);
}

TEST_F(SingleKeySettings, SetFlagStoresTrue) {
    ASSERT_TRUE(set_flag(conn, k_key_recordings_notice_seen));
    EXPECT_EQ(get_value(conn, k_key_recordings_notice_seen), "true");
    EXPECT_TRUE(get_flag(conn, k_key_recordings_notice_seen));
}

// The two writers word their errors differently: set_value names the key, set_flag does not. The
// first trigger is still in place for the second check but fires for its own key only.
TEST_F(SingleKeySettings, WriteErrorsNameTheStep) {
    fail_inserts_of("audio_input");
    EXPECT_EQ(set_value(conn, k_key_audio_input, "x").error(), "set_value audio_input: boom");
    fail_inserts_of("had_account");
    EXPECT_EQ(set_flag(conn, k_key_had_account).error(), "set flag: boom");
}

// Any one of three sources turns the switch on: the server row, the feature row or a name in the
// list passed as env. None of them can turn it off, so "false" in both rows still gives true when
// the list names meetings.
TEST_F(SingleKeySettings, MeetingsSwitch) {
    struct Case {
        std::optional<std::string> server;
        std::optional<std::string> feature;
        // nullptr stands for an unset variable. The value is passed in as an argument, so the
        // cases need not touch the environment of the test process.
        const char* env;
        bool want;
    };
    // The list is split at commas only, and each entry is trimmed and compared in exact case. "
    // meetings " therefore matches, while "meet ings", "Meetings" and an entry joined by a
    // semicolon do not; empty entries are passed over. The two rows follow the flag rule, so
    // "TRUE" and "1" do not count.
    const Case cases[] = {
        {std::nullopt, std::nullopt, nullptr, false},
        {"true", std::nullopt, nullptr, true},
        {"false", "true", nullptr, true},
        {"TRUE", "1", "", false},
        {std::nullopt, std::nullopt, "meetings", true},
        {std::nullopt, std::nullopt, "speakers, meetings ,x", true},
        {std::nullopt, std::nullopt, "\t meetings\n", true},
        {std::nullopt, std::nullopt, "\xC2\xA0meetings", true},  // no-break space is white space too
        {std::nullopt, std::nullopt, "meetings2,meet ings", false},
        {std::nullopt, std::nullopt, "Meetings", false},
        {std::nullopt, std::nullopt, "speakers;meetings", false},
        {"false", "false", ",,meetings,", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "<unset>") + " / " + c.server.value_or("-") + " / " +
                     c.feature.value_or("-"));
        // Clearing the table lets an absent option in a case mean a missing row, not the value
        // left by the case before.
        exec("DELETE FROM config");
        if (c.server) put(std::string(k_key_server_meetings), *c.server);
        if (c.feature) put(std::string(k_key_feature_meetings), *c.feature);
        EXPECT_EQ(meetings_switch_on(conn, c.env), c.want);
    }
}

}  // namespace
}  // namespace vesk_lib::config
