// The personal dictionary as dictation sees it: the rules in the request
// context, the notices after a dictation about a dictionary that could not
// be opened or read, and a confirmed correction on its way to the service.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/service.h"
#include "app/dispatcher.h"
#include "commands/dictionary_commands.h"
#include "commands/glossary_commands.h"
#include "config/store.h"
#include "failures/failure_messages.h"
#include "dictation/pipeline.h"
#include "dictation/pipeline_fixture.h"
#include "dictation/service_requests.h"
#include "dictionary/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
namespace fs = std::filesystem;
namespace dictionary_store = dictionary::store;

// Writes through a connection of its own, past the store, so rows can be planted that the store
// itself might not write. The table must already exist. ASSERT leaves only this helper, not the
// calling test.
void run_sql(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Flattens each rule to one string such as \"Jon→John manual\", so one vector comparison checks
// words, source and order, and a mismatch prints readably.
std::vector<std::string> rule_texts(const api::GlossaryContext& context) {
    std::vector<std::string> out;
    for (const auto& r : context.rules) out.push_back(r.spoken + "→" + r.corrected + " " + r.source);
    return out;
}

TEST(DictionaryNotices, EachProblemOfTheDictionaryIsToldOnceAndTheContextGoesOn) {
    vesk_test::TempDir dir;
    struct Case {
        const char* name;
        // A row written beside a readable rule between two openings; none:
        // the file could not be opened and the store runs in memory.
        const char* row;
        // The rules expected in the context despite the problem.
        std::vector<std::string> rules;
        std::string_view notice;
        // Null means that the case makes no claim about the log.
        const char* log;
    };
    // The position of the unreadable value decides how much is lost. In the second case it is the
    // source of an active rule, and the context goes without any rules, even the readable \"Jon\".
    // In the third it is the spoken form, and only that row is skipped.
    const Case cases[] = {
        {"could not be opened", nullptr, {}, hotkey::k_notice_dictionary_unavailable, nullptr},
        {"an active rule that cannot be read", "('teh', 'the', 'active', CAST(x'ff' AS TEXT), 'k2')", {},
         hotkey::k_notice_dictionary_unreadable,
         "[dictionary] the rules could not be read, the dictation goes without them ("},
        {"a row skipped since the opening", "(CAST(x'ff00' AS TEXT), 'b', 'active', 'manual', 'k3')",
         {"Jon→John manual"}, hotkey::k_notice_dictionary_rows_skipped, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own file, so the rows planted for one cannot reach the next.
        const fs::path path = dir / ("case" + std::to_string(++n) + ".db");
        if (c.row) {
            {
                // Opened only to create the table that the INSERT below needs. The enclosing block
                // ends the store's life before the file is changed behind its back.
                auto first = dictionary_store::open_dictionary(path.string());
                ASSERT_TRUE(first) << first.error();
            }
            run_sql(path, std::string("INSERT INTO dictionary (spoken, corrected, state, source, pair_key) VALUES"
                                   " ('Jon', 'John', 'active', 'manual', 'k1'), ") + c.row + ";");
        }
        auto opened = dictionary_store::open_dictionary(c.row ? path.string() : ":memory:");
        ASSERT_TRUE(opened) << opened.error();
        // An in-memory store opens without trouble, so the flag that reports an unusable file is
        // set by hand.
        opened->unavailable = c.row == nullptr;
        auto config = config::open_app_db(":memory:");
        ASSERT_TRUE(config) << config.error();
        lib::AppState state(dir.path(), std::move(*config), std::move(*opened));

        vesk_test::LogCapture logs;
        // Builds the context twice so that the same problem occurs twice: the log must show both,
        // the notice only one.
        for (int build = 0; build < 2; ++build) EXPECT_EQ(rule_texts(api::build_glossary_context(state)), c.rules);
        if (c.log) {
            EXPECT_EQ(logs.matching(c.log).size(), 2u) << "each failed read logs";
        }
        // Taking the notice also uses it up, so the second call returns nothing.
        EXPECT_EQ(hotkey::take_store_notice(state), std::string(c.notice));
        EXPECT_EQ(hotkey::take_store_notice(state), std::nullopt);
        (void)api::build_glossary_context(state);
        // Meeting the problem again must not raise the notice again; without that, the user would
        // be told after each dictation.
        EXPECT_EQ(hotkey::take_store_notice(state), std::nullopt) << "told once per run";
    }
}

class DictionaryRules : public vesk_test::PipelineTest {
public:
    void SetUp() override {
        PipelineTest::SetUp();
        lib::register_injected_state<lib::AppState>("state");
        lib::register_dictionary_commands();
    }
    // Runs a command as the window would and unwraps its reply. Parsing with exceptions off turns
    // malformed text into a value that is no object. That and a refused command both come back
    // under \"error\", so a failure cannot be mistaken for an expected null or number.
    Json call(const std::string& cmd, const Json& args) {
        const Json m = Json::parse(shell.call("main", cmd, args.dump()), nullptr, false);
        return m.is_object() && m.value("ok", false) ? m.value("value", Json()) : Json{{"error", m}};
    }
    // Distinguishes two kinds of absence: nullopt means the request was sent without a dictionary
    // part, while the marker text means there was no such request. Without the marker, a dictation
    // that never reached the service would pass the nullopt check.
    std::optional<std::string> dictionary_field(std::size_t request) {
        const auto sent = service.requests("/dictate");
        if (sent.size() <= request) return "<no request>";
        const auto* part = sent[request].part("plinox_dictionary");
        return part ? std::optional<std::string>(part->data) : std::nullopt;
    }
};

TEST_F(DictionaryRules, ALearnedPairGoesWithTheRequestsOnceTheUserConfirmsIt) {
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"The cat."})"));
    service.set_default("/rewrite", vesk_test::Reply::json(200, R"({"text":"The cat sat."})"));

    // The two texts differ in one word, so one pair is learned, teh to the.
    ASSERT_EQ(call("record_correction", {{"before", "teh cat"}, {"after", "the cat"}}), 1);
    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), vesk_test::voiced(1.0)));
    // With neither rules nor glossary the part is left out entirely instead of being sent with
    // empty lists.
    EXPECT_EQ(dictionary_field(0), std::nullopt) << "a learned candidate is no rule";
    EXPECT_TRUE(logs.contains("[pipeline] glossary=0 terms, dictionary=0 corrections"));

    // The screen's Confirm of the learned pair.
    ASSERT_EQ(call("add_dictionary_entry", {{"spoken", "teh"}, {"corrected", "the"}}), nullptr);
    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), vesk_test::voiced(1.0)));
    // The dictation request names the source as a third element, whereas the rewrite below carries
    // only the two words.
    EXPECT_EQ(dictionary_field(1), R"({"corrections":[["teh","the","manual"]],"glossary":[]})");
    EXPECT_TRUE(logs.contains("[pipeline] glossary=0 terms, dictionary=1 corrections"));

    ASSERT_TRUE(api::request_rewrite(*state, "teh cat sat", "context", std::nullopt));
    const auto rewrites = service.requests("/rewrite");
    ASSERT_EQ(rewrites.size(), 1u);
    EXPECT_EQ(Json::parse(rewrites[0].body)["dictionary"], Json::parse(R"([["teh","the"]])"));
}

TEST_F(DictionaryRules, TheFetchedGlossaryGoesWithEveryTranscriptionAndRewrite) {
    // The first term has no roles and so applies to everyone. The second is for \"finance\", while
    // the user fetched below has only \"sales\".
    service.queue("/glossary", vesk_test::Reply::json(
                                   200, R"({"glossary":[{"id":"g1","term":"Vesk","category":"product","alt_forms":["vesc"],"roles":[]},)"
                                        R"({"id":"g2","term":"EBITDA","category":"acronym","roles":["finance"]}],"domain":"example.com"})"));
    service.queue("/auth/me", vesk_test::Reply::json(200, R"({"user":{"roles":["sales"],"tier":"pro"}})"));
    ASSERT_TRUE(lib::get_glossary(*state));
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"Vesk works."})"));
    service.set_default("/rewrite", vesk_test::Reply::json(200, R"({"text":"Vesk works well."})"));

    // The term meant for another role stays out of every request.
    const char* sent = R"({"corrections":[],"glossary":[{"alt_forms":["vesc"],"category":"product","description":"","roles":[],"term":"Vesk"}]})";
    // Two takes show that the glossary fetched once stays in use and is not spent by the first
    // request.
    for (std::size_t take = 0; take < 2; ++take) {
        ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), vesk_test::voiced(1.0)));
        EXPECT_EQ(dictionary_field(take), sent) << take;
    }
    // The count is taken after the role filter, hence 1 and not 2.
    EXPECT_TRUE(logs.contains("[pipeline] glossary=1 terms, dictionary=0 corrections"));

    ASSERT_TRUE(api::request_rewrite(*state, "vesc works", "context", std::nullopt));
    const auto rewrites = service.requests("/rewrite");
    ASSERT_EQ(rewrites.size(), 1u);
    const Json body = Json::parse(rewrites[0].body);
    ASSERT_EQ(body["glossary"].size(), 1u);
    EXPECT_EQ(body["glossary"][0]["term"], "Vesk");
    // The rewrite also carries the user's roles, which came from the /auth/me reply.
    EXPECT_EQ(body["profile"]["roles"], Json::parse(R"(["sales"])"));
}

}  // namespace
