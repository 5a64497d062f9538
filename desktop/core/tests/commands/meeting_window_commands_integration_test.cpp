// The meeting window's cache in a private data folder.

#include "commands/meeting_window_commands.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
namespace fs = std::filesystem;

// The cache functions take the data folder as an argument, so a temporary folder is enough and no
// application is started.
class MeetingCache : public ::testing::Test {
protected:
    fs::path folder() const { return data.path() / "meeting-cache"; }
    // Lists every file, leftovers included. The folder must exist, since the iterator throws
    // otherwise, and the names are sorted because a directory is read in no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }
    // Turns each entry into compact text and sorts the texts, so that comparisons do not depend on
    // the order of loading.
    std::vector<std::string> loaded() const {
        std::vector<std::string> out;
        for (const auto& entry : meeting_window::meeting_cache_load(data.path())) out.push_back(entry.dump());
        std::ranges::sort(out);
        return out;
    }

    vesk_test::TempDir data;
    vesk_test::LogCapture log;
};

// A cache that was never written is normal, so the answer is an empty array, not null, and no
// warning is logged.
TEST_F(MeetingCache, LoadWithoutTheFolderIsEmptyAndSilent) {
    EXPECT_EQ(meeting_window::meeting_cache_load(data.path()), Json::array());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MeetingCache, SaveTakesOnlyIdsOfLettersDigitsDashAndUnderscore) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // The accepted length is 1 to 64. Dots, slashes and backslashes are refused because the id
    // becomes a file name, and ".." or "a/b" could lead out of the folder. Letters means ASCII
    // letters, so the last case fails.
    const Case cases[] = {
        {"", false},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"01ARZ3NDEK-ts_v4", true},
        {"a.b", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto saved = meeting_window::meeting_cache_save(data.path(), c.id, Json{{"meeting", 1}});
        if (c.accepted) {
            EXPECT_TRUE(saved) << saved.error();
            EXPECT_TRUE(fs::exists(folder() / (c.id + ".json")));
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), "invalid_meeting_id");
        }
    }
    // Two is the number of accepted cases in the table and has to change along with them.
    EXPECT_EQ(names().size(), 2u) << "a refused id writes nothing";
}

TEST_F(MeetingCache, SaveWritesCompactJsonWithMembersInByteOrderAndLoadsItBack) {
    const auto entry = Json::parse(R"({"z": 1, "a": {"y": [true, null], "B": "x"}, "updated_at": 5})");
    // The parsed value keeps its members in the order given, so the sorted order in the file below
    // must come from the save.
    ASSERT_EQ(entry.begin().key(), "z");
    ASSERT_TRUE(meeting_window::meeting_cache_save(data.path(), "m1", entry));
    // Sorting reaches into nested objects, where the capital B comes before y by byte value, while
    // the array keeps its own order.
    EXPECT_EQ(vesk_test::read_file(folder() / "m1.json"), R"({"a":{"B":"x","y":[true,null]},"updated_at":5,"z":1})");
    EXPECT_THAT(names(), ::testing::ElementsAre("m1.json")) << "the temporary file is renamed away";

    // A second save replaces the entry.
    ASSERT_TRUE(meeting_window::meeting_cache_save(data.path(), "m1", Json{{"meeting", "new"}}));
    EXPECT_EQ(loaded(), std::vector<std::string>{R"({"meeting":"new"})"});
}

// A JSON null and a missing value both mean removal, and removing what is not there succeeds
// without creating a file.
TEST_F(MeetingCache, NullRemovesTheEntryAndAMissingOneCountsAsRemoved) {
    ASSERT_TRUE(meeting_window::meeting_cache_save(data.path(), "m1", Json{{"meeting", 1}}));
    ASSERT_TRUE(meeting_window::meeting_cache_save(data.path(), "m2", Json{{"meeting", 2}}));
    EXPECT_TRUE(meeting_window::meeting_cache_save(data.path(), "m1", Json(nullptr)));
    EXPECT_TRUE(meeting_window::meeting_cache_save(data.path(), "m2", std::nullopt));
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(meeting_window::meeting_cache_save(data.path(), "never-saved", Json(nullptr)));
    EXPECT_FALSE(fs::exists(data.path() / "meeting-cache" / "never-saved.json"));
}

TEST_F(MeetingCache, LoadTakesAnyJsonValueAndSkipsWhatIsNoEntry) {
    fs::create_directories(folder());
    vesk_test::write_file(folder() / "a.json", R"({"meeting":{"id":"a"},"updated_at":1})");
    vesk_test::write_file(folder() / "n.json", " 42\n");
    // Two kinds of unreadable entry: this one breaks off in the middle, and the next has a second
    // value after a complete one. Each costs a warning, but neither stops the others from loading.
    vesk_test::write_file(folder() / "broken.json", R"({"meeting":)");
    vesk_test::write_file(folder() / "trailing.json", "1 2");
    // Skipped without a word: a save's leftover, another extension, a bare ".json".
    vesk_test::write_file(folder() / "t.json.tmp", R"({"half")");
    vesk_test::write_file(folder() / "u.JSON", "3");
    vesk_test::write_file(folder() / ".json", "4");

    EXPECT_EQ(loaded(), (std::vector<std::string>{"42", R"({"meeting":{"id":"a"},"updated_at":1})"}));
    const auto warnings = log.matching("[meetings] cache entry unreadable, skipped: ");
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(std::ranges::all_of(warnings, [](const std::string& l) { return l.find("[WARN") != std::string::npos; }));
    // The two warnings are the whole log, so the three files with unsuitable names were passed
    // over silently.
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(MeetingCache, AFolderInThePlaceOfTheCacheFailsTheSaveWithTheSystemsText) {
    // A directory under the entry's own file name cannot be replaced by a file, so the save fails
    // at its target.
    fs::create_directories(folder() / "m1.json");
    const auto saved = meeting_window::meeting_cache_save(data.path(), "m1", Json{{"meeting", 1}});
    ASSERT_FALSE(saved);
    // The wording comes from the system and differs between platforms, so it only has to be there.
    EXPECT_FALSE(saved.error().empty());
    EXPECT_TRUE(fs::is_directory(folder() / "m1.json"));
}

}  // namespace
