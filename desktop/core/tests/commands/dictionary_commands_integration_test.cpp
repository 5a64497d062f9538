// The dictionary commands through the dispatcher, on the store the
// application state holds, as the dictionary screen calls them.
#include "commands/dictionary_commands.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/state.h"
#include "dictionary/store.h"
#include "support/app_state_fixture.h"
#include "support/log_capture.h"
#include "support/page_call.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Kept as Json so it compares directly with a bare value and also nests inside an {"error": ...}
// answer.
const Json k_unavailable = std::string(dictionary::store::k_unavailable_text);
const Json k_no_args = Json::object();

// One call of the screen and the answer it expects.
struct Call {
    // The answer has the form call() returns: the bare value of a success, null when there is
    // none, or {"error": text} for a rejection.
    std::string cmd;
    Json args;
    Json answer;
};

// The test holds the same AppState the shell manages, so it can swap the store underneath while
// the commands keep reaching it through that state.
class DictionaryCommands : public ::testing::Test {
protected:
    // State, handler, the injected "state" argument and the commands are all in place before
    // start(), so the first call finds them. The helpers report success as an empty text, hence
    // the comparisons with "".
    void SetUp() override {
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        h.builder.invoke_handler(lib::invoke_handler);
        lib::register_injected_state<lib::AppState>("state");
        lib::register_dictionary_commands();
        ASSERT_EQ(h.start(), "");
    }
    // The shell stops before the registry is emptied, so no call can arrive in between. The
    // registry outlives the fixture and would otherwise carry these commands into the next test.
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
    }

    // An empty dictionary file in place of the state's store.
    void fresh_store(bool unavailable = false) {
        // The counter gives each store its own file, d1.db, then d2.db, so a second call within
        // one test starts without rows instead of reopening the first file.
        auto opened = dictionary::store::open_dictionary((h.paths.data_dir / fmt::format("d{}.db", ++stores)).string());
        ASSERT_TRUE(opened) << opened.error();
        // The file itself opened normally; only the flag makes the commands treat the dictionary
        // as unavailable.
        opened->unavailable = unavailable;
        state->with_dictionary([&](dictionary::store::DictionaryStore& s) { s = std::move(*opened); });
    }

    // The answer's value, or {"error": text} for a rejection.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        // Parsing without exceptions turns a broken answer into a discarded value, which is not an
        // object and so becomes "<no answer>", a text no expectation matches.
        const Json m = Json::parse(vesk_test::answer_to(h, cmd, args.dump()), nullptr, false);
        if (!m.is_object()) return Json("<no answer>");
        if (!m.value("ok", false)) return Json{{"error", m.value("error", Json())}};
        // A success without a value reads as null, which is why commands with nothing to return
        // are compared with nullptr.
        return m.value("value", Json());
    }

    // The listing as "spoken|corrected|state|source|auto_learned|count", sorted.
    std::vector<std::string> listing() {
        std::vector<std::string> rows;
        for (const Json& e : call("get_dictionary"))
            rows.push_back(fmt::format("{}|{}|{}|{}|{}|{}", e["spoken"].get<std::string>(),
                                       e["corrected"].get<std::string>(), e["state"].get<std::string>(),
                                       e["source"].get<std::string>(), e["auto_learned"].get<bool>(),
                                       e["count"].get<int>()));
        // Sorting frees the tests from the order the command lists rows in. Expected rows must
        // then be in byte order: " Jon |..." comes before "||..." because a space sorts below the
        // bar.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    int stores = 0;
};

TEST_F(DictionaryCommands, EachCommandAnswersAndLeavesTheDictionaryAsTheScreenExpects) {
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::vector<std::string> listing;
    };
    const Json teh = {{"spoken", "teh"}, {"corrected", "the"}};
    // record_correction answers the number of pairs it stored, the other changes answer null. In
    // "confirming a learned pair" the edit first leaves teh as a learned candidate with count 1;
    // adding the same pair by hand keeps that one row but makes it active, manual and no longer
    // auto-learned, with count 2.
    const Case cases[] = {
        {"a fresh dictionary", {{"get_dictionary", k_no_args, Json::array()}, {"get_dictionary_problem", k_no_args, nullptr}}, {}},
        {"a manual rule", {{"add_dictionary_entry", teh, nullptr}}, {"teh|the|active|manual|false|1"}},
        {"texts stored as received",
         {{"add_dictionary_entry", {{"spoken", " Jon "}, {"corrected", "John  "}}, nullptr},
          {"add_dictionary_entry", {{"spoken", ""}, {"corrected", ""}}, nullptr}},
         {" Jon |John  |active|manual|false|1", "||active|manual|false|1"}},
        {"removing an id no row has",
         {{"add_dictionary_entry", teh, nullptr}, {"remove_dictionary_entry", {{"id", 999}}, nullptr}},
         {"teh|the|active|manual|false|1"}},
        {"removing a row", {{"add_dictionary_entry", teh, nullptr}, {"remove_dictionary_entry", {{"id", 1}}, nullptr}}, {}},
        {"an edit learns a candidate",
         {{"record_correction", {{"before", "teh cat"}, {"after", "the cat"}}, 1}},
         {"teh|the|candidate|learned|true|1"}},
        {"confirming a learned pair",
         {{"record_correction", {{"before", "teh café"}, {"after", "the café"}}, 1},
          {"add_dictionary_entry", teh, nullptr}},
         {"teh|the|active|manual|false|2"}},
        {"an edit without a change", {{"record_correction", {{"before", "teh cat"}, {"after", "teh cat"}}, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case also restarts the ids, and "removing a row" relies on its first
        // row having id 1.
        fresh_store();
        for (const auto& step : c.calls) EXPECT_EQ(call(step.cmd, step.args), step.answer) << step.cmd;
        EXPECT_EQ(listing(), c.listing);
    }
}

TEST_F(DictionaryCommands, TheListingCarriesEveryMemberInOrderAndTheEditIsLoggedInCharacters) {
    fresh_store();
    vesk_test::LogCapture logs;
    ASSERT_EQ(call("record_correction", {{"before", "teh cat"}, {"after", "the cat"}}), 1);
    ASSERT_EQ(call("record_correction", {{"before", "Grüße an Jon"}, {"after", "Grüße an John"}}), 1);
    EXPECT_TRUE(logs.contains("[vesk_lib][INFO] [cmd] record_correction stored 1 pair(s) from a 7→7 char edit"));
    // "Grüße an Jon" is 12 characters but 14 bytes in UTF-8, so a byte count would log 14→15 here.
    // The plain ASCII edit above could not tell the two apart.
    EXPECT_TRUE(logs.contains("[vesk_lib][INFO] [cmd] record_correction stored 1 pair(s) from a 12→13 char edit"));

    // The quote in the corrected text checks escaping on the way in and out. This is the third row
    // after the two learned ones, hence id 3 below.
    ASSERT_EQ(call("add_dictionary_entry", {{"spoken", "Vesk"}, {"corrected", "Vesk\""}}), nullptr);
    const Json list = call("get_dictionary");
    ASSERT_EQ(list.size(), 3u) << list.dump();
    const auto manual = std::find_if(list.begin(), list.end(), [](const Json& e) { return e["spoken"] == "Vesk"; });
    ASSERT_NE(manual, list.end());
    // Comparing the dumped text checks the member order as well as the values. The prefix ends at
    // the opening quote of last_used, so that member must be a text but its content, which varies
    // by run, stays open.
    EXPECT_THAT(manual->dump(), StartsWith(R"({"id":3,"spoken":"Vesk","corrected":"Vesk\"","count":1,)"
                                           R"("auto_learned":false,"state":"active","source":"manual",)"
                                           R"("seen_days":0,"last_used":")"));
}

TEST_F(DictionaryCommands, AnUnavailableDictionaryRefusesChangesAndSaysWhy) {
    fresh_store(true);
    // Changes are refused before their content matters: id 1 does not exist and the import holds
    // no entries, yet both answer the error. Reads still work and show an empty dictionary.
    const Call calls[] = {
        {"get_dictionary_problem", k_no_args, k_unavailable},
        {"add_dictionary_entry", {{"spoken", "teh"}, {"corrected", "the"}}, {{"error", k_unavailable}}},
        {"remove_dictionary_entry", {{"id", 1}}, {{"error", k_unavailable}}},
        {"import_dictionary", {{"json", "[]"}}, {{"error", k_unavailable}}},
        {"record_correction", {{"before", "teh cat"}, {"after", "the cat"}}, {{"error", k_unavailable}}},
        // No candidate pair: the store is not asked.
        {"record_correction", {{"before", "teh cat"}, {"after", "teh cat"}}, 0},
        {"get_dictionary", k_no_args, Json::array()},
        {"export_dictionary", k_no_args, "[]"},
    };
    for (const auto& c : calls) EXPECT_EQ(call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args.dump();
}

TEST_F(DictionaryCommands, AnExportImportedIntoAFreshDictionaryGivesTheSameList) {
    fresh_store();
    ASSERT_EQ(call("add_dictionary_entry", {{"spoken", "Jon"}, {"corrected", "John"}}), nullptr);
    ASSERT_EQ(call("record_correction", {{"before", "teh cat"}, {"after", "the cat"}}), 1);
    // The rows leave out id and last_used, so the comparison at the end covers the texts, state,
    // source, learned flag and count.
    const auto before = listing();
    const Json text = call("export_dictionary");
    ASSERT_TRUE(text.is_string()) << text.dump();
    EXPECT_THAT(text.get<std::string>(), StartsWith("[\n  {\n    \"id\": "));

    fresh_store();
    // The array itself is valid and only the text after it is wrong. An import that applied
    // entries while still parsing would leave rows behind, which the empty listing rules out.
    const Json refused = call("import_dictionary", {{"json", text.get<std::string>() + " trailing"}});
    EXPECT_THAT(refused.value("error", ""), StartsWith("JSON parse error: ")) << refused.dump();
    EXPECT_THAT(refused.value("error", ""), HasSubstr("trailing characters"));
    EXPECT_TRUE(listing().empty()) << "nothing of a refused import is applied";

    // The same store takes the good import after the refused one. The answer is the number of
    // entries, here the manual Jon and the learned teh.
    EXPECT_EQ(call("import_dictionary", {{"json", text}}), 2);
    EXPECT_EQ(listing(), before);
}

}  // namespace
