// Opening config.db: schema, start-up migrations and recovery, on real files.
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/history.h"
#include "config/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/ulid.h"

namespace fs = std::filesystem;
using namespace vesk_lib;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Gives the columns in the order the table holds them, so callers can compare order as well as
// names. The table name is pasted into the SQL and must be a plain literal, as it is in these
// tests. A table that doesn't exist gives an empty list, not an error.
std::vector<std::string> column_names(db::Connection& conn, const std::string& table) {
    std::vector<std::string> names;
    auto stmt = conn.prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    while (*stmt->step()) names.push_back(*stmt->get_text(0));
    return names;
}

// Leaves out the indexes SQLite makes by itself for constraints, whose names start with sqlite_,
// and sorts by name so that the order of creation doesn't matter.
std::vector<std::string> index_names(db::Connection& conn) {
    std::vector<std::string> names;
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'history' "
                             "AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (*stmt->step()) names.push_back(*stmt->get_text(0));
    return names;
}

// Unwraps the result without a check, so it is for queries known to be valid that give one number.
std::int64_t scalar(db::Connection& conn, const std::string& sql) { return *config::query_count(conn, sql); }

// A new database and a migrated one must both end with this list in this order. The first three
// are the columns of the first schema. SQLite adds a column at the end of a table, so a column
// added by a later migration belongs at the end here.
const std::vector<std::string> k_history_columns = {
    "id",          "text",      "created_at",   "translation_pair", "server_id", "source",      "updated_at",
    "deleted_at",  "pending_sync", "recording", "raw_transcript",   "lang",      "duration_ms", "delete_staged_at"};

}  // namespace

TEST(ConfigDbOpen, MissingFileGetsTheWholeSchemaOwnerOnly) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    // Has to be in place before the open, so that a warning logged during start-up would be caught
    // and fail the check for no lines below.
    vesk_test::LogCapture logs;
    auto store = config::open_app_db(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE(store->in_memory);
    EXPECT_FALSE(store->notice_shown);
    EXPECT_EQ(column_names(store->conn, "history"), k_history_columns);
    EXPECT_THAT(column_names(store->conn, "config"), ElementsAre("key", "value"));
    EXPECT_THAT(column_names(store->conn, "recording_uploads"),
                ElementsAre("path", "kind", "item_id", "hint", "meta", "attempts", "next_try"));
    EXPECT_THAT(column_names(store->conn, "dictation_retries"),
                ElementsAre("path", "translate", "duration_ms", "attempts", "next_try"));
    EXPECT_THAT(index_names(store->conn), ElementsAre("history_created_at", "history_live_created_at", "history_pending",
                                                      "history_server_id"));
    EXPECT_TRUE(logs.lines().empty());

    // Commits go to a write-ahead log; it and its index hold the settings too.
    auto mode = store->conn.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    ASSERT_TRUE(mode->step().value_or(false));
    EXPECT_EQ(mode->get_text(0).value_or(""), "wal");
    // A commit puts something into the write-ahead log before the files are looked at. The store
    // must still be open at that point, because SQLite removes the log and its index when the last
    // connection closes.
    ASSERT_TRUE(config::insert_history(store->conn, "written", std::nullopt));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600) << suffix;
    }
}

TEST(ConfigDbOpen, ReopeningTheNewestSchemaChangesNothing) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    {
        auto store = config::open_app_db(path);
        ASSERT_TRUE(store);
        ASSERT_TRUE(config::insert_history(store->conn, "kept", std::nullopt));
    }
    vesk_test::LogCapture logs;
    // Two starts in a row, since the first could leave something behind that just the second would
    // trip over. The capture begins after the schema was made, so it covers the reopenings alone.
    for (int start = 0; start < 2; ++start) {
        auto store = config::open_app_db(path);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(column_names(store->conn, "history"), k_history_columns);
        EXPECT_EQ(scalar(store->conn, "SELECT COUNT(*) FROM history"), 1);
    }
    EXPECT_TRUE(logs.lines().empty());
}

namespace {

// A config.db of the first schema, holding what `rows` inserts.
void write_first_schema(const std::string& path, const std::string& rows) {
    // The assertions here end this helper and not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE. The connection goes out of scope on return, before
    // the test opens the file through the store.
    auto conn = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, created_at INTEGER NOT NULL);" +
        rows));
}

}  // namespace

TEST(ConfigDbOpen, OldSchemaIsBroughtUpToDate) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    // The two config keys tell a targeted removal from a wipe: the start-up has to drop the first
    // and keep the second. The two history rows carry just what the first schema knew, so the
    // values checked below come from the migration.
    ASSERT_NO_FATAL_FAILURE(write_first_schema(path,
        "INSERT INTO history (text, created_at) VALUES ('first', 1000), ('second', 2000);"
        "INSERT INTO config VALUES ('preset_mosk_hindi', 'x'), ('language', 'de');"));
    auto store = config::open_app_db(path);
    ASSERT_TRUE(store) << store.error();
    auto& conn = store->conn;
    EXPECT_EQ(column_names(conn, "history"), k_history_columns);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM config WHERE key = 'preset_mosk_hindi'"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM config WHERE key = 'language'"), 1);
    // One count covers three filled columns: both old rows must have a source, be marked for sync
    // and take their creation time as the time of the last update. A row missing one of these
    // makes the count less than 2.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM history WHERE source = 'mac' AND pending_sync = 1 "
                           "AND updated_at = created_at"),
              2);
    auto stmt = conn.prepare("SELECT server_id FROM history ORDER BY id");
    std::vector<std::string> ids;
    while (*stmt->step()) ids.push_back(*stmt->get_text(0));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ulid::is_valid(ids[0])) << ids[0];
    EXPECT_TRUE(ulid::is_valid(ids[1])) << ids[1];
    // Both ids are made within one start, close together in time, so this checks that they don't
    // depend on the clock alone.
    EXPECT_NE(ids[0], ids[1]);
}

// The history's page reads the live rows in order from an index of them
// alone, in a database from before that index too: neither a sort of every
// row nor a walk past the deleted ones that the sync keeps.
TEST(ConfigDbOpen, HistoryPageReadsTheLiveRowsFromTheirOwnIndex) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    ASSERT_NO_FATAL_FAILURE(write_first_schema(path,
        "INSERT INTO history (text, created_at) VALUES ('oldest', 1000), ('middle', 2000), ('newest', 3000);"));
    auto store = config::open_app_db(path);
    ASSERT_TRUE(store) << store.error();
    auto& conn = store->conn;
    std::vector<std::string> plan;
    // Prefixing the real query constant means the plan checked is that of the query the code
    // exports, not of a copy that could drift from it. The fourth column of the plan's rows, index
    // 3, holds the readable step.
    auto explain = conn.prepare(std::string("EXPLAIN QUERY PLAN ") + config::k_history_page_query);
    ASSERT_TRUE(explain) << explain.error().message;
    while (*explain->step()) plan.push_back(*explain->get_text(3));
    // The plan has to be this single step. Sorting would add a second line for a temporary b-tree,
    // and another index or a bare table scan would change the text.
    EXPECT_THAT(plan, ElementsAre("SCAN history USING INDEX history_live_created_at"));

    // Rows deleted, staged for a delete and restored by an undo: the page is
    // the live ones, newest first.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO history (text, created_at, deleted_at) VALUES ('', 4000, 4500), ('', 5000, 5500);"
        "UPDATE history SET delete_staged_at = 6000 WHERE text = 'middle';"));
    // The lambda returns a value, so it can't use ASSERT, which needs a void function. It records
    // a failure with EXPECT and guards the loop itself.
    auto texts = [&](std::uint32_t limit) {
        std::vector<std::string> out;
        auto page = config::list_history(conn, limit);
        EXPECT_TRUE(page) << page.error();
        if (page)
            for (const auto& e : *page) out.push_back(e.text);
        return out;
    };
    // The deleted rows have the latest times, 4000 and 5000, so they would come first if they
    // weren't filtered out. 'middle' is hidden as soon as its delete is staged, before that delete
    // is committed.
    EXPECT_THAT(texts(100), ElementsAre("newest", "oldest"));
    ASSERT_EQ(*config::undo_history_delete(conn), 1);
    // The undo brings 'middle' back to its old place by time: 3000, 2000, 1000. The limit of 2
    // then cuts off 'oldest', which was on the page a moment ago, so the limit counts live rows.
    EXPECT_THAT(texts(2), ElementsAre("newest", "middle"));
}

TEST(ConfigDbOpen, EmptyServerIdGetsOneAndExistingIdsStay) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    {
        auto store = config::open_app_db(path);
        // Rows are written straight into the table to get server ids that are empty, set and NULL.
        // The first open has already run its start-up steps, so the ids can be filled in just by
        // the open that follows.
        ASSERT_TRUE(store->conn.execute_batch(
            "INSERT INTO history (text, created_at, server_id) VALUES ('a', 1, ''), ('b', 2, 'KEEPME'), ('c', 3, NULL)"));
    }
    auto store = config::open_app_db(path);
    auto stmt = store->conn.prepare("SELECT server_id FROM history ORDER BY id");
    std::vector<std::string> ids;
    while (*stmt->step()) ids.push_back(*stmt->get_text(0));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ulid::is_valid(ids[0]));
    // KEEPME is not a well-formed ULID, so an id that is present stays without being checked for
    // its form. The empty string, on the other hand, counts as no id, the same as NULL.
    EXPECT_EQ(ids[1], "KEEPME");
    EXPECT_TRUE(ulid::is_valid(ids[2]));
}

TEST(ConfigDbOpen, DeleteStagedWhenTheLastRunEndedIsCommittedAtStart) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    auto take = dir / "rec-1.ogg";
    // A real file on disk for the row's recording column to point to, because committing the
    // delete has to remove the audio as well as the row's content.
    vesk_test::write_file(take, "OggS");
    {
        auto store = config::open_app_db(path);
        auto id = config::insert_history(store->conn, "secret words", std::nullopt);
        ASSERT_TRUE(store->conn.execute("UPDATE history SET recording = ?1 WHERE id = ?2", take.string(), *id));
        // The store goes out of scope right after this, with the delete staged but neither
        // committed nor undone. That is the state the next open has to settle.
        ASSERT_EQ(*config::stage_history_delete(store->conn, std::nullopt), 1);
    }
    auto store = config::open_app_db(path);
    auto& conn = store->conn;
    // One count for the whole outcome: the row remains as a deleted one waiting for sync, the
    // staging mark is gone so an undo can't find it, and the text and the recording path are
    // cleared.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM history WHERE deleted_at IS NOT NULL AND delete_staged_at IS NULL "
                           "AND text = '' AND recording IS NULL AND pending_sync = 1"),
              1);
    EXPECT_FALSE(fs::exists(take));
}

TEST(ConfigDbOpen, FileThatIsNotADatabaseFailsOnTheSchemaBatch) {
    vesk_test::TempDir dir;
    auto path = dir / "config.db";
    // A page's worth of bytes without the SQLite header. SQLite reads the header at the first
    // statement and not when opening, so the error comes from the schema batch and carries its
    // message.
    vesk_test::write_file(path, std::string(4096, 'x'));
    auto store = config::open_app_db(path.string());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "Failed to create config table: file is not a database");
    EXPECT_TRUE(config::db_is_corrupt(path.string()));
}

TEST(ConfigDbRecovery, CorruptFileIsMovedAsideAndAFreshOneMade) {
    vesk_test::TempDir dir;
    auto path = dir / "config.db";
    vesk_test::write_file(path, std::string(4096, '\x5a'));
    // The clock counts milliseconds while the name of the moved file uses whole seconds:
    // 1765000000123 gives the suffix 1765000000. A fixed clock is what lets the test know that
    // name.
    auto clock = std::make_shared<clock::ManualClock>(1'765'000'000'123);
    auto previous = clock::install_clock(clock);
    vesk_test::LogCapture logs;

    auto store = config::open_app_db_or_recover(path.string(), "config");
    // Put back right after the call and ahead of the assertions, because a failed ASSERT leaves
    // the test at once and would leave the fixed clock installed for the tests after it.
    clock::install_clock(previous);

    EXPECT_FALSE(store.in_memory);
    auto aside = path.string() + ".corrupt-1765000000";
    EXPECT_TRUE(fs::exists(aside));
    // The damaged bytes are kept as they were, so moving aside must not repair or truncate
    // anything.
    EXPECT_EQ(vesk_test::read_file(aside), std::string(4096, '\x5a'));
    EXPECT_EQ(column_names(store.conn, "history"), k_history_columns);
    ASSERT_TRUE(config::insert_history(store.conn, "works", std::nullopt));
    EXPECT_THAT(logs.lines(),
                ElementsAre(HasSubstr("[vesk_lib::config][ERROR] [startup] config database is corrupt (Failed to "
                                      "create config table: file is not a database); kept as " +
                                      aside + " and starting with a fresh one")));
    // The damaged copy may still hold the user's text, so it must be as private as the database
    // itself.
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The journal of a transaction that a crash cut short: SQLite rolls it back
// into the database it finds beside it on the next open.
std::string interrupted_journal(const fs::path& dir) {
    const std::string path = (dir / "interrupted.db").string();
    auto conn = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
    // With a cache of one page, the update of 2000 rows of 200 bytes, about 400 kB, can't stay in
    // memory. SQLite has to write changed pages to the database before the commit, and for that it
    // first saves the original pages in the journal, which makes it a real one with content to
    // roll back.
    EXPECT_TRUE(conn->execute_batch(
        "PRAGMA cache_size = 1; CREATE TABLE leftover (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
        " INSERT INTO leftover SELECT randomblob(200) FROM n;"
        "BEGIN; UPDATE leftover SET x = randomblob(200);"));
    // Read while the transaction is still open, since the rollback below deletes the journal file.
    std::string journal = vesk_test::read_file(path + "-journal");
    EXPECT_TRUE(conn->execute_batch("ROLLBACK"));
    return journal;
}

TEST(ConfigDbRecovery, CompanionFilesGoAsideWithTheDamagedFile) {
    const std::vector<std::string> all = {"-journal", "-wal", "-shm"};
    struct Case {
        const char* what;
        std::vector<std::string> companions;
    };
    const Case cases[] = {
        {"none", {}},
        {"a journal to roll back", {"-journal"}},
        {"a write-ahead log and its index", {"-wal", "-shm"}},
        {"all three", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk_test::TempDir dir;
        const std::string path = (dir / "config.db").string();
        vesk_test::write_file(path, std::string(4096, 'x'));
        std::map<std::string, std::string> content;
        for (const auto& suffix : c.companions) {
            // Just the journal is real, because it is the one checked for being played into the
            // fresh file. The other two hold a text that ends in their own suffix, such as "left
            // by a crash-wal", so files swapped during the move are told apart.
            content[suffix] = suffix == "-journal" ? interrupted_journal(dir.path()) : "left by a crash" + suffix;
            vesk_test::write_file(path + suffix, content[suffix]);
        }
        auto clock = std::make_shared<clock::ManualClock>(1'765'000'000'000);
        auto previous = clock::install_clock(clock);
        auto moved = config::move_corrupt_db_aside(path);
        clock::install_clock(previous);
        ASSERT_TRUE(moved) << moved.error();
        const std::string aside = path + ".corrupt-1765000000";
        EXPECT_EQ(*moved, aside);
        // The dangerous moment for a companion left behind: SQLite looks for files named after the
        // database, whichever database that is. The open comes before the checks on the moved
        // files, so it would also expose a fresh database that touches them.
        auto fresh = config::open_app_db(path);
        ASSERT_TRUE(fresh) << fresh.error();

        EXPECT_EQ(vesk_test::read_file(aside), std::string(4096, 'x'));
        // Goes through all three suffixes and not just those of the case, so a companion that
        // wasn't there must not appear under the new name either.
        for (const auto& suffix : all) {
            SCOPED_TRACE(suffix);
            // Asked before content is indexed, because operator[] would add a missing suffix to
            // the map.
            const bool present = content.contains(suffix);
            ASSERT_EQ(fs::exists(aside + suffix), present);
            if (present) {
                EXPECT_EQ(vesk_test::read_file(aside + suffix), content[suffix]) << "kept as evidence";
                struct stat st {};
                ASSERT_EQ(::stat((aside + suffix).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600);
            }
        }
        EXPECT_EQ(column_names(fresh->conn, "history"), k_history_columns);
        // The table leftover exists just in the database the journal was taken from. Finding it
        // here would mean that the old journal was rolled back into the fresh file.
        EXPECT_EQ(scalar(fresh->conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'leftover'"), 0);
        // The open database has a log of its own; closed, nothing is left
        // beside it.
        fresh->conn.close();
        for (const auto& suffix : all)
            EXPECT_FALSE(fs::exists(path + suffix)) << suffix << ": something is left beside the fresh file";
    }
}

TEST(ConfigDbRecovery, ACompanionThatCannotBeMovedKeepsTheFreshFileFromBeingMade) {
    vesk_test::TempDir dir;
    const std::string path = (dir / "config.db").string();
    vesk_test::write_file(path, std::string(4096, 'x'));
    auto clock = std::make_shared<clock::ManualClock>(1'765'000'000'000);
    auto previous = clock::install_clock(clock);
    // An index that is a non-empty folder can be neither renamed onto the
    // folder in its way nor removed, whatever the user's rights.
    fs::create_directories(path + "-shm/inside");
    // The time is fixed above, so the name the index would be moved to is known and can be blocked
    // in advance.
    fs::create_directories(path + ".corrupt-1765000000-shm/inside");
    vesk_test::LogCapture logs;
    auto store = config::open_app_db_or_recover(path, "config");
    clock::install_clock(previous);
    EXPECT_TRUE(store.in_memory);
    auto lines = logs.matching("[startup]");
    ASSERT_EQ(lines.size(), 2u);
    // The message names the companion that was stuck, not the database, and so tells which file to
    // look at.
    EXPECT_THAT(lines[0], HasSubstr("[startup] could not move corrupt config database aside: " + path + "-shm: "));
    EXPECT_THAT(lines[1], HasSubstr("[startup] running with an empty in-memory config store"));
    // The damaged database itself has left its place by now, so the path stays empty. A new file
    // here would be opened together with the old index that is still beside it.
    EXPECT_FALSE(fs::exists(path)) << "no fresh file beside the index";
}

TEST(ConfigDbRecovery, LockedHealthyFileIsLeftAloneAndTheRunUsesMemory) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    // Makes a healthy file with the full schema. The returned store is a temporary that is gone
    // after this statement, so it holds no lock when the next connection opens.
    ASSERT_TRUE(config::open_app_db(path));
    // Another process holding an exclusive lock looks the same to SQLite as
    // another connection in this one holding it.
    auto holder = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
    // The file is in write-ahead mode, where BEGIN EXCLUSIVE by itself still lets others read. The
    // exclusive locking mode shuts them out as well. The holder has to live until the recovery has
    // returned.
    ASSERT_TRUE(holder->execute_batch("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"));
    // A lock must not count as damage, otherwise a second running instance would push a good
    // database aside.
    ASSERT_FALSE(config::db_is_corrupt(path));

    vesk_test::LogCapture logs;
    // The opener waits its 5 s busy timeout before giving up.
    auto store = config::open_app_db_or_recover(path, "config");
    EXPECT_TRUE(store.in_memory);
    auto lines = logs.matching("[startup]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("[startup] config database could not be opened (Failed to create config table: "
                                    "database is locked); file left untouched"));
    EXPECT_THAT(lines[1], HasSubstr("[startup] running with an empty in-memory config store; nothing is saved this session"));
    // The store in memory gets the same schema as one on disk, so the rest of the program can use
    // it without a special case.
    EXPECT_EQ(column_names(store.conn, "history"), k_history_columns);
    EXPECT_TRUE(config::insert_history(store.conn, "in memory", std::nullopt));
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
    // No name with "corrupt" in the folder means that nothing was moved aside.
    EXPECT_THAT(files, ::testing::Each(::testing::Not(HasSubstr("corrupt"))));
}

TEST(ConfigDbRecovery, CorruptFileThatCannotBeMovedAside) {
    vesk_test::TempDir dir;
    auto path = dir / "config.db";
    vesk_test::write_file(path, std::string(4096, 'q'));
    auto clock = std::make_shared<clock::ManualClock>(1'765'000'000'000);
    auto previous = clock::install_clock(clock);
    // A non-empty folder in the way of the new name makes the rename fail,
    // whatever the user's rights.
    fs::create_directories(path.string() + ".corrupt-1765000000/inside");
    vesk_test::LogCapture logs;
    // Recovery stops at the failed move: without a free path there is no fresh file to open, so
    // the run goes straight to memory and logs two lines, one for the cause and one for the
    // result.
    auto store = config::open_app_db_or_recover(path.string(), "config");
    clock::install_clock(previous);
    EXPECT_TRUE(store.in_memory);
    auto lines = logs.matching("[startup]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("[startup] could not move corrupt config database aside: "));
    EXPECT_THAT(lines[1], HasSubstr("[startup] running with an empty in-memory config store"));
    // The damaged file is still in its place with its bytes intact, and neither the failed rename
    // nor the fallback has written over it.
    EXPECT_EQ(vesk_test::read_file(path), std::string(4096, 'q'));
}

TEST(ConfigDbRecovery, FreshOpenFailingTooEndsInMemory) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    vesk_test::write_file(path, std::string(2048, 'z'));
    int calls = 0;
    vesk_test::LogCapture logs;
    std::function<Result<config::ConfigStore>(const std::string&)> opener = [&](const std::string& p) {
        ++calls;
        // The opener is called three times: for the damaged file, for the fresh file after the
        // move, and for the store in memory. Failing just the second lets the first one find real
        // damage and the third one succeed.
        if (calls == 2) return Result<config::ConfigStore>(fail("Failed to open config DB: disk full"));
        return config::open_app_db(p);
    };
    // The last argument runs on the store that was opened in memory. The opener can't tell the
    // cases apart in its result, so this is where in_memory gets set.
    auto store = config::open_or_recover<config::ConfigStore>(path, "config", opener,
                                                              [](config::ConfigStore& s) { s.in_memory = true; });
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(store.in_memory);
    auto lines = logs.matching("[startup]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("config database is corrupt"));
    EXPECT_THAT(lines[1], HasSubstr("[startup] fresh config database failed too: Failed to open config DB: disk full"));
    EXPECT_THAT(lines[2], HasSubstr("running with an empty in-memory config store"));
}

TEST(ConfigDbRecovery, MissingFolderIsNotCorruptAndEndsInMemory) {
    vesk_test::TempDir dir;
    // SQLite creates a missing file but not its folders, so the open fails. There is no file to be
    // damaged, hence db_is_corrupt says no and nothing is moved.
    auto path = (dir / "no" / "such" / "config.db").string();
    EXPECT_FALSE(config::db_is_corrupt(path));
    vesk_test::LogCapture logs;
    auto store = config::open_app_db_or_recover(path, "config");
    EXPECT_TRUE(store.in_memory);
    EXPECT_TRUE(logs.contains("[startup] config database could not be opened (Failed to open config DB: unable to "
                              "open database file); file left untouched"));
}

TEST(ConfigDbRecovery, InMemoryOpenFailureStopsTheProcess) {
    std::function<Result<config::ConfigStore>(const std::string&)> opener = [](const std::string&) {
        return Result<config::ConfigStore>(fail("no memory"));
    };
    // With an opener that fails each time, the last resort fails too and there is no store to
    // return. EXPECT_DEATH runs the call in a child process and looks for the text in what that
    // process writes to stderr.
    EXPECT_DEATH(config::open_or_recover<config::ConfigStore>("/nonexistent/x.db", "config", opener,
                                                              [](config::ConfigStore&) {}),
                 "in-memory SQLite database");
}

// The ids are given in one transaction: a write that fails part way leaves
// every row as it was, the database opens all the same, and the next start
// gives them.
TEST(ConfigDbOpen, ServerIdsThatCannotAllBeWrittenAreLeftForTheNextStart) {
    vesk_test::TempDir dir;
    auto path = (dir / "config.db").string();
    {
        auto store = config::open_app_db(path);
        // RAISE(FAIL) stops at the third row but, unlike ABORT, doesn't undo what the same
        // statement has already changed. Rows 'a' and 'b' would therefore keep their new ids
        // unless a surrounding transaction is rolled back, which is what the test is after.
        ASSERT_TRUE(store->conn.execute_batch(
            "INSERT INTO history (text, created_at, server_id) VALUES ('a', 1, NULL), ('b', 2, NULL), ('c', 3, NULL);"
            "CREATE TRIGGER refuse_third BEFORE UPDATE OF server_id ON history WHEN OLD.text = 'c' "
            "BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END;"));
    }
    // COALESCE turns NULL into an empty string, so a row without an id still yields a text to
    // compare.
    const auto server_ids = [](db::Connection& conn) {
        std::vector<std::string> ids;
        auto stmt = conn.prepare("SELECT COALESCE(server_id, '') FROM history ORDER BY id");
        while (*stmt->step()) ids.push_back(*stmt->get_text(0));
        return ids;
    };
    {
        auto store = config::open_app_db(path);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(server_ids(store->conn), (std::vector<std::string>{"", "", ""}));
        // The trigger is stored in the database file and would refuse the third row again at the
        // next start.
        ASSERT_TRUE(store->conn.execute_batch("DROP TRIGGER refuse_third"));
    }
    auto store = config::open_app_db(path);
    ASSERT_TRUE(store) << store.error();
    for (const auto& id : server_ids(store->conn)) EXPECT_TRUE(ulid::is_valid(id)) << id;
}
