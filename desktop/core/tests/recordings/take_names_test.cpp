// The take file names, the metadata text and the debug forms of the queue's log lines.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "recordings/recordings.h"

using namespace vesk_lib;

// Checks the text helpers of the recordings code without creating a file, a database or a
// connection. A table of names goes through two rules of different strictness: one decides whether
// a name is a saved take, the other reads the number out of it. The remaining tests pin exact
// output for path text, metadata and log forms, so a change in spacing, key order or escaping
// shows up here.
TEST(TakeNames, WhichNamesPruningCountsAndWhichTheBackfillReads) {
    struct Case {
        std::string name;
        bool counted;                       // a saved-take name
        std::optional<std::int64_t> parsed; // the backfill's number
    };
    // To count, a name must be UTF-8, start with rec- and end with .ogg in exactly that case; the
    // text between may even be empty. To give a number, that text must be a whole signed 64-bit
    // decimal with at most one sign, so 9223372036854775808, one above the maximum, counts but has
    // none.
    const Case cases[] = {
        {"rec-1700000000000.ogg", true, 1700000000000},
        {"rec-+42.ogg", true, 42},
        {"rec--7.ogg", true, -7},
        {"rec-0.ogg", true, 0},
        {"rec-9223372036854775807.ogg", true, std::numeric_limits<std::int64_t>::max()},
        {"rec--9223372036854775808.ogg", true, std::numeric_limits<std::int64_t>::min()},
        {"rec-9223372036854775808.ogg", true, std::nullopt},  // overflow
        {"rec-abc.ogg", true, std::nullopt},
        {"rec-12a.ogg", true, std::nullopt},
        {"rec-.ogg", true, std::nullopt},
        {"rec-+.ogg", true, std::nullopt},
        {"rec-+-1.ogg", true, std::nullopt},
        {"rec-++1.ogg", true, std::nullopt},
        {"rec- 1.ogg", true, std::nullopt},
        {"rec-1 .ogg", true, std::nullopt},
        {"rec-\xd9\xa3.ogg", true, std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
        {"rec-\xff" "1.ogg", false, std::nullopt},  // not UTF-8
        {"REC-1.ogg", false, std::nullopt},
        {"rec-1.OGG", false, std::nullopt},
        {"rec-1.ogg.part", false, std::nullopt},
        {"rec.ogg", false, std::nullopt},
        {"take-1.ogg", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recordings::is_saved_take_name(c.name), c.counted);
        const std::filesystem::path path = std::filesystem::path("/data/recordings") / c.name;
        auto parsed = recordings::parse_take_file_name(path);
        // An ASSERT, because the branch below dereferences both optionals; a mismatch ends the
        // whole test, not just this name.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->first, path);
            EXPECT_EQ(parsed->second, *c.parsed);
        }
    }
}

TEST(TakeNames, PathTextReplacesWhatIsNotUtf8) {
    EXPECT_EQ(recordings::lossy_path_text("/data/recordings/rec-1.ogg"), "/data/recordings/rec-1.ogg");
    EXPECT_EQ(recordings::lossy_path_text("/data/Jos\xc3\xa9/rec-1.ogg"), "/data/Jos\xc3\xa9/rec-1.ogg");
    // The lone byte e9 opens a longer UTF-8 sequence that the slash cannot continue, so it becomes
    // ef bf bd, the replacement character, and the slash survives.
    EXPECT_EQ(recordings::lossy_path_text("/data/Jos\xe9/rec-1.ogg"), "/data/Jos\xef\xbf\xbd/rec-1.ogg");
}

TEST(TakeMetadata, TextIsCompactWithKeysInByteOrder) {
    auto meta = recordings::base_metadata("1.10.18");
    EXPECT_EQ(recordings::metadata_text(meta), R"({"app_version":"1.10.18","platform":"windows","source":"mac"})");
    meta["reason"] = "no_speech";
    meta["duration_ms"] = 1234;
    meta["Zeta"] = "capital letters sort first";
    meta["error"] = "quote \" and\nnewline";
    EXPECT_EQ(recordings::metadata_text(meta),
              R"({"Zeta":"capital letters sort first","app_version":"1.10.18","duration_ms":1234,)"
              R"("error":"quote \" and\nnewline","platform":"windows","reason":"no_speech","source":"mac"})");
}

TEST(UploadQueueLog, OutcomesAndStopReasonsInDebugForm) {
    EXPECT_EQ(recordings::outcome_debug(std::uint16_t{503}), "Ok(503)");
    // The expected text contains a closing parenthesis followed by a quote, which would end a
    // plain raw string, hence the x delimiter.
    EXPECT_EQ(recordings::outcome_debug(std::string("upload: error sending request for url (http://x/recordings)")),
              R"x(Err("upload: error sending request for url (http://x/recordings)"))x");
    EXPECT_EQ(recordings::outcome_debug(std::string("a \"quoted\" \\ word\n")), R"x(Err("a \"quoted\" \\ word\n"))x");
    EXPECT_EQ(recordings::stop_debug(std::nullopt), "None");
    EXPECT_EQ(recordings::stop_debug(std::string("backoff")), R"x(Some("backoff"))x");
}
