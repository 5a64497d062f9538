// dictionary.db on real files: opening and migration, entry states, export and import.
#include <sqlite3.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictionary/store.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vesk_lib;
using namespace vesk_lib::dictionary::store;
using ::testing::HasSubstr;

namespace {

void exec(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

std::int64_t scalar(DictionaryStore& s, const std::string& sql) {
    auto stmt = s.conn.prepare(sql);
    EXPECT_TRUE(*stmt->step());
    return *stmt->get_int64(0);
}

std::string row_of(DictionaryStore& s, const std::string& spoken) {
    auto stmt = s.conn.prepare("SELECT state || '/' || source || ' c' || COALESCE(count, 0) || ' s' || sightings || "
                               "' d' || seen_days FROM dictionary WHERE spoken = ?1");
    (void)stmt->bind(1, spoken);
    return *stmt->step() ? *stmt->get_text(0) : "gone";
}

constexpr const char* k_legacy_table =
    "CREATE TABLE dictionary (id INTEGER PRIMARY KEY AUTOINCREMENT, spoken TEXT NOT NULL, corrected TEXT NOT NULL,"
    " count INTEGER DEFAULT 1, auto_learned BOOLEAN DEFAULT 0, last_used TEXT DEFAULT (datetime('now')));"
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY, text TEXT);";

TEST(DictionaryOpen, MigratesEveryStartingFile) {
    vesk_test::TempDir dir;
    struct Case {
        const char* name;
        std::string setup;
        std::vector<std::pair<std::string, std::string>> rows;  // spoken, expected row
    } cases[] = {
        {"new", "", {}},
        {"legacy v0",
         std::string(k_legacy_table) +
             "INSERT INTO dictionary (spoken, corrected, count, auto_learned) VALUES"
             " ('Jon', 'John', 4, 0), ('teh', 'the', 2, 1), ('the', 'a', 3, 1);",
         {{"Jon", "active/manual c4 s0 d0"}, {"teh", "candidate/learned c0 s2 d1"}, {"the", "gone"}}},
        {"legacy v2 keeps implausible rows",
         std::string(k_legacy_table) + "PRAGMA user_version = 2;"
             "INSERT INTO dictionary (spoken, corrected, count, auto_learned) VALUES ('the', 'a', 3, 1);",
         {{"the", "candidate/learned c0 s3 d1"}}},
        {"duplicate pairs",
         std::string(k_legacy_table) +
             "INSERT INTO dictionary (id, spoken, corrected, count, auto_learned) VALUES"
             " (2, 'kat', 'cat', 1, 1), (5, 'Kat', 'Cat', 2, 1), (7, 'Jon', 'John', 1, 0), (8, 'jon', 'john!', 1, 1);",
         {{"kat", "candidate/learned c0 s3 d1"}, {"Kat", "gone"}, {"Jon", "active/manual c1 s0 d0"}, {"jon", "gone"}}},
    };
    for (auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".db");
        if (!c.setup.empty()) exec(path, c.setup);
        auto store = open_dictionary(path.string());
        ASSERT_TRUE(store) << c.name << ": " << store.error();
        EXPECT_EQ(scalar(*store, "PRAGMA user_version"), 4) << c.name;
        EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM pragma_table_info('dictionary')"), 11) << c.name;
        EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                 "('idx_dictionary_spoken', 'idx_dictionary_pair')"),
                  2)
            << c.name;
        EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM dictionary WHERE pair_key IS NULL"), 0) << c.name;
        for (auto& [spoken, want] : c.rows) EXPECT_EQ(row_of(*store, spoken), want) << c.name << " " << spoken;
    }
}

TEST(DictionaryOpen, DropsStaleCandidatesAndKeepsUnreadableRows) {
    vesk_test::TempDir dir;
    const auto path = dir / "dictionary.db";
    { auto first = open_dictionary(path.string()); ASSERT_TRUE(first); }
    exec(path, "INSERT INTO dictionary (id, spoken, corrected, state, source, last_seen_day, pair_key) VALUES"
               " (1, 'a90', 'b', 'candidate', 'learned', date('now', 'localtime', '-90 days'), 'k1'),"
               " (2, 'a91', 'b', 'candidate', 'learned', date('now', 'localtime', '-91 days'), 'k2'),"
               " (3, 'old', 'b', 'shadow', 'learned', date('now', 'localtime', '-365 days'), 'k3'),"
               " (4, CAST(x'ff00' AS TEXT), 'b', 'candidate', 'learned', date('now', 'localtime', '-200 days'), 'k4');");
    vesk_test::LogCapture log;
    auto store = open_dictionary(path.string());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(row_of(*store, "a90").substr(0, 9), "candidate");
    EXPECT_EQ(row_of(*store, "a91"), "gone");
    EXPECT_EQ(row_of(*store, "old").substr(0, 6), "shadow");
    EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM dictionary WHERE id = 4"), 1);
    EXPECT_EQ(store->skipped_rows.load(), 1u);
    EXPECT_TRUE(log.contains("[dictionary] 1 row(s) cannot be read and are skipped, they stay in the file (ids [4])"));
    EXPECT_TRUE(log.contains("[dictionary] dropped 1 candidate(s) not seen for 90 days"));
}

TEST(DictionaryOpen, MovesACorruptFileAsideAndStartsFresh) {
    vesk_test::TempDir dir;
    const auto path = dir / "dictionary.db";
    vesk_test::write_file(path, std::string(4096, 'x'));
    vesk_test::write_file(dir / "dictionary.db-journal", "junk");
    auto store = open_dictionary_db_or_recover(path.string());
    EXPECT_FALSE(store.unavailable.load());
    EXPECT_FALSE(fs::exists(dir / "dictionary.db-journal"));
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("dictionary.db.corrupt-")) ++aside;
    EXPECT_GE(aside, 1);
    EXPECT_TRUE(add_manual_entry(store, "Jon", "John"));
}

TEST(DictionaryEntries, MoveThroughTheirStates) {
    vesk_test::TempDir dir;
    auto store = *open_dictionary((dir / "d.db").string());
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* spoken;
        const char* want;
    } steps[] = {
        {"first sighting", [&] { ASSERT_TRUE(*learn_pair(store, "teh", "the", "2024-05-01")); }, "teh", "candidate/learned c0 s1 d1"},
        {"same key, same day", [&] { ASSERT_TRUE(*learn_pair(store, "Teh", "The", "2024-05-01")); }, "teh", "candidate/learned c0 s2 d1"},
        {"third on one day", [&] { ASSERT_TRUE(*learn_pair(store, "teh", "the", "2024-05-01")); }, "teh", "candidate/learned c0 s3 d1"},
        {"next day promotes", [&] { ASSERT_TRUE(*learn_pair(store, "teh", "the", "2024-05-02")); }, "teh", "shadow/learned c0 s4 d2"},
        {"reverse quarantines", [&] { ASSERT_FALSE(*learn_pair(store, "the", "teh", "2024-05-02")); }, "teh", "quarantined/learned c0 s4 d2"},
        {"quarantined is not counted", [&] { ASSERT_FALSE(*learn_pair(store, "teh", "the", "2024-05-03")); }, "teh", "quarantined/learned c0 s4 d2"},
        {"manual takes over", [&] { ASSERT_TRUE(add_manual_entry(store, "teh", "the")); }, "teh", "active/manual c5 s0 d2"},
        {"manual rule blocks its reverse", [&] { ASSERT_FALSE(*learn_pair(store, "the", "teh", "2024-05-03")); }, "teh", "active/manual c5 s0 d2"},
        {"implausible is not learned", [&] { ASSERT_FALSE(*learn_pair(store, "the", "a", "2024-05-03")); }, "the", "gone"},
    };
    for (auto& s : steps) {
        s.act();
        EXPECT_EQ(row_of(store, s.spoken), s.want) << s.what;
    }
    auto rules = active_rules(store);
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, (std::vector<Rule>{{"teh", "the", "manual"}}));
    EXPECT_EQ(learn_from_edit(store, "I sent teh memo", "I sent the memo", "2024-05-03")->size(), 0u);
    EXPECT_EQ(learn_from_edit(store, "call Anna tomorow", "call Anna tomorrow", "2024-05-03")->size(), 1u);
    ASSERT_TRUE(delete_entry(store, 999));
}

TEST(DictionaryEntries, AnUnavailableStoreRefusesWrites) {
    auto store = *open_dictionary(":memory:");
    store.unavailable = true;
    EXPECT_EQ(add_manual_entry(store, "a", "b").error(), k_unavailable_text);
    EXPECT_EQ(delete_entry(store, 1).error(), k_unavailable_text);
    EXPECT_EQ(learn_pair(store, "teh", "the", "2024-01-01").error(), k_unavailable_text);
    EXPECT_EQ(import_entries(store, "not json").error(), k_unavailable_text);
    EXPECT_EQ(*export_json(store), "[]");
}

TEST(DictionaryExchange, ExportThenImportGivesTheSameDictionary) {
    vesk_test::TempDir dir;
    auto source = *open_dictionary((dir / "a.db").string());
    ASSERT_TRUE(add_manual_entry(source, "Jon", "John"));
    ASSERT_TRUE(*record_sighting(source, "recieve", "receive", "2024-01-01"));
    ASSERT_TRUE(*record_sighting(source, "adress", "address", "2024-01-01"));
    ASSERT_TRUE(quarantine_pair(source, "adress", "address"));
    auto text = export_json(source);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("\n  {\n    \"id\": "));

    auto target = *open_dictionary((dir / "b.db").string());
    ASSERT_EQ(*import_entries(target, *text), 3u);
    EXPECT_EQ(row_of(target, "Jon"), "active/manual c1 s0 d0");
    EXPECT_EQ(row_of(target, "recieve"), "candidate/learned c0 s1 d1");
    EXPECT_EQ(row_of(target, "adress"), "quarantined/learned c0 s0 d0");
}

TEST(DictionaryExchange, ABadImportChangesNothingAndSaysWhy) {
    vesk_test::TempDir dir;
    auto store = *open_dictionary((dir / "d.db").string());
    ASSERT_TRUE(add_manual_entry(store, "Jon", "John"));
    const std::string good = R"({"spoken":"a","corrected":"b","count":1,"auto_learned":false})";
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"spoken":"a","corrected":"b","auto_learned":false}])", "missing field `count` at line 1"},
        {"[" + good + "] x", "trailing characters"},
        {"[" + good + R"(, {"spoken":"a","spoken":"c","corrected":"b","count":1,"auto_learned":false}])", "duplicate field `spoken`"},
        {R"([{"spoken":"a","corrected":"b","count":4294967296,"auto_learned":false}])", "i32"},
        {"[" + good + ", 5]", "struct DictionaryEntry"},
        {R"([[1,"a"]])", "struct DictionaryEntry with 9 elements"},
        {"{}", "invalid type"},
    };
    const auto before = *export_json(store);
    for (auto& [json, fragment] : cases) {
        auto r = import_entries(store, json);
        ASSERT_FALSE(r) << json;
        EXPECT_THAT(r.error(), HasSubstr("JSON parse error: ")) << json;
        EXPECT_THAT(r.error(), HasSubstr(fragment)) << json;
        EXPECT_EQ(*export_json(store), before) << json;
    }
    vesk_test::LogCapture log;
    const std::string skipped = R"([{"spoken":"the","corrected":"a","count":1,"auto_learned":true}, )" + good + "]";
    EXPECT_EQ(*import_entries(store, skipped), 1u);
    EXPECT_TRUE(log.contains("[dictionary] import skipped 1 auto-learned rule(s)"));
}

// dictionary.db on a disk that fills up (a file size limit, as a full disk
// would): a write that needs more room fails with its step's text, the
// entries stored before stay, the file stays sound, and once there is room
// the same writes succeed and are there after a reopening.
TEST(DictionaryDiskFull, AWriteThatDoesNotFitFailsAndTheStoreGoesOn) {
    vesk_test::TempDir dir;
    const fs::path path = dir / "dictionary.db";
    auto store = *open_dictionary(path.string());
    ASSERT_TRUE(add_manual_entry(store, "Jon", "John"));
    const auto before = *export_json(store);
    std::string big = "[";
    for (int i = 0; i < 3000; ++i)
        big += (i ? "," : "") + std::string(R"({"spoken":"word)") + std::to_string(i) + std::string(60, 'x') +
               R"(","corrected":"fixed)" + std::to_string(i) + R"(","count":1,"auto_learned":false})";
    big += "]";
    const std::string long_word(200'000, 'a');
    std::uintmax_t largest = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        const auto size = fs::file_size(path.string() + suffix, ec);
        if (!ec) largest = std::max(largest, size);
    }
    {
        vesk_test::FileSizeLimit full(largest + 4096);
        auto imported = import_entries(store, big);
        ASSERT_FALSE(imported);
        // SQLite's words for a write past the limit (a full disk gives "database or disk is full").
        EXPECT_EQ(imported.error(), "Import error: disk I/O error");
        auto added = add_manual_entry(store, long_word, "b");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "Insert error: disk I/O error");
    }
    EXPECT_EQ(*export_json(store), before);
    EXPECT_EQ(row_of(store, "Jon"), "active/manual c1 s0 d0");
    {
        auto check = store.conn.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && *check->step());
        EXPECT_EQ(*check->get_text(0), "ok");
    }

    ASSERT_EQ(*import_entries(store, big), 3000u);
    ASSERT_TRUE(add_manual_entry(store, long_word, "b"));
    auto reopened = *open_dictionary(path.string());
    EXPECT_EQ(scalar(reopened, "SELECT COUNT(*) FROM dictionary"), 3002);
    EXPECT_EQ(row_of(reopened, "Jon"), "active/manual c1 s0 d0");
}

}  // namespace
