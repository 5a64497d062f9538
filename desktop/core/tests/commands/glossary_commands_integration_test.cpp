// The glossary commands against the service double, the cache file they
// leave and the request context built from it.

#include "commands/glossary_commands.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/account_wipe.h"
#include "config/settings.h"
#include "dictation/glossary_cache.h"
#include "dictation/service_requests.h"
#include "support/account_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
using vesk_test::Reply;
namespace fs = std::filesystem;

// The helpers take the cache path from the function the program itself uses, so the tests look
// wherever the commands write.
class GlossaryCommandsTest : public vesk_test::AccountFixture {
protected:
    fs::path cache() const { return dictation::glossary_cache_path(*state); }
    bool cached() const { return fs::exists(cache()); }
    // Parses with exceptions on, so a missing or broken cache file fails the test instead of
    // passing as an empty value.
    Json cached_json() const { return Json::parse(vesk_test::read_file(cache())); }
};

TEST_F(GlossaryCommandsTest, GetGlossaryCachesTheAnswerWithTheAccountsRolesAndProfile) {
    sign_in("tok");
    // One get_glossary call makes both requests, so both answers are queued up front. Of the
    // account answer only roles and profile are taken over, as user_roles and user_profile; the
    // tier must not appear.
    service.queue("/glossary", Reply::json(200, R"({"glossary":[{"term":"Vesk","id":"g1"}],"domain":"example.com"})"));
    service.queue("/auth/me", Reply::json(200, R"({"user":{"roles":["sales"],"profile":{"tone":"dry"},"tier":"pro"}})"));

    auto answer = lib::get_glossary(*state);
    ASSERT_TRUE(answer) << answer.error();
    const Json expected = Json::parse(
        R"({"domain":"example.com","glossary":[{"id":"g1","term":"Vesk"}],"user_profile":{"tone":"dry"},"user_roles":["sales"]})");
    // Json keeps members in the order they were added, so both sides are parsed again as
    // nlohmann::json, which sorts its keys. Only the content is compared here; the bytes of the
    // file are checked next.
    EXPECT_EQ(nlohmann::json::parse(answer->dump()), nlohmann::json::parse(expected.dump()));
    // Compact, keys sorted at every level.
    EXPECT_EQ(vesk_test::read_file(cache()), nlohmann::json::parse(expected.dump()).dump());
    for (const char* path : {"/glossary", "/auth/me"})
        EXPECT_EQ(service.requests(path).at(0).header("Authorization"), "Bearer tok") << path;
}

TEST_F(GlossaryCommandsTest, GetGlossaryWithoutSessionOrRefusedLeavesTheCache) {
    // Having no session is not an error: the answer is null, and the service sees no request.
    EXPECT_EQ(*lib::get_glossary(*state), Json(nullptr));
    EXPECT_EQ(service.count("/glossary"), 0u);

    sign_in("tok");
    // Seeding a known file makes an overwrite or a removal by one of the five failing calls below
    // show up in the final comparison.
    vesk_test::write_file(cache(), R"({"glossary":[]})");
    // A refusal by status answers null like a missing session, while an unreadable body or a lost
    // connection is an error. Callers can thus tell "no glossary" from "could not find out".
    for (int status : {401, 403, 500}) {
        service.queue("/glossary", Reply::error(status, "nope"));
        auto answer = lib::get_glossary(*state);
        ASSERT_TRUE(answer) << status << ": " << answer.error();
        EXPECT_EQ(*answer, Json(nullptr)) << status;
    }
    service.queue("/glossary", Reply{.body = "<html>", .content_type = "text/html"});
    auto bad = lib::get_glossary(*state);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("decode error: ")) << bad.error();
    // The client sends once more when a reused connection drops.
    service.queue("/glossary", 2, Reply::dropped());
    auto lost = lib::get_glossary(*state);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("network error: ")) << lost.error();
    EXPECT_EQ(vesk_test::read_file(cache()), R"({"glossary":[]})");
}

TEST_F(GlossaryCommandsTest, AnUnreadableAccountAnswerOnlyLeavesTheKeysOut) {
    sign_in("tok");
    // The account answer is optional: whatever happens to it, the glossary is still returned and
    // cached. The third reply has roles but no profile, so only user_roles is added, not a null
    // user_profile.
    const std::vector<std::pair<Reply, std::vector<std::string>>> cases = {
        {Reply::dropped(), {}},
        {Reply{.body = "not json", .content_type = "text/plain"}, {}},
        {Reply::json(200, R"({"user":{"roles":["dev"]}})"), {"user_roles"}},
    };
    for (const auto& [reply, keys] : cases) {
        service.queue("/glossary", Reply::json(200, R"({"glossary":[]})"));
        // A dropped reply is queued twice because the client tries again; with one, the second try
        // would not be dropped.
        service.queue("/auth/me", reply.drop ? 2 : 1, reply);
        auto answer = lib::get_glossary(*state);
        ASSERT_TRUE(answer) << answer.error();
        std::vector<std::string> added;
        const Json file = cached_json();
        for (const auto& [key, value] : file.items())
            if (key.starts_with("user_")) added.push_back(key);
        EXPECT_EQ(added, keys);
    }
}

TEST_F(GlossaryCommandsTest, ASignOutDuringTheFetchLeavesNoGlossaryCached) {
    sign_in("tok");
    // The old file makes the test cover two things: the sign-out has to delete it, and the fetch
    // that ends later must not write a new one.
    vesk_test::write_file(cache(), R"({"glossary":[{"term":"Old"}]})");
    // With the answers held back, the fetch is still waiting while the account data is wiped,
    // which fixes the order of the two instead of leaving it to chance.
    service.hold_answers();
    std::thread fetch([&] {
        auto answer = lib::get_glossary(*state);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->contains("glossary"));
    });
    // Waits until the request has reached the service, for at most 500 × 10 ms, about five
    // seconds. Wiping earlier could come before the fetch had even begun with the old session.
    for (int i = 0; i < 500 && service.count("/glossary") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(auth::forget_account_data(app()));
    service.let_go();
    fetch.join();
    // Checked only after the join, when the fetch has had its chance to write. Its caller still
    // gets the glossary; just the cache stays empty.
    EXPECT_FALSE(cached());
}

TEST_F(GlossaryCommandsTest, ChangesAnswerTheServiceOrFailOnARefusal) {
    struct Case {
        Reply reply;
        bool ok;
        std::string expected;  // the JSON answer, or the start of the error
    };
    // A 401 becomes "auth-required" so that callers can ask for a new sign-in; other statuses give
    // the code and its reason. The message of the 404 is appended after a colon, while the 500
    // body, which has only a "detail" member, adds nothing. A success passes the service's JSON on
    // unchanged, whatever its shape.
    const std::vector<Case> cases = {
        {Reply::json(200, R"({"ok":true})"), true, R"({"ok":true})"},
        {Reply::json(201, R"([1])"), true, "[1]"},
        {Reply::error(401, "unauthorized"), false, "auth-required"},
        {Reply::error(404, "not_found", "no such term"), false, "network error: 404 Not Found: no such term"},
        {Reply::json(500, R"({"detail":"x"})"), false, "network error: 500 Internal Server Error"},
        {Reply{.status = 502, .body = "bad", .content_type = "text/plain"}, false, "network error: 502 Bad Gateway"},
        {Reply{.body = "<html>", .content_type = "text/html"}, false, "decode error: "},
        {Reply::dropped(), false, "network error: "},
    };
    sign_in("tok");
    // The three changes are wrapped alike so that each runs through every reply and all must treat
    // the service's answers the same way.
    const std::vector<std::pair<std::string, std::function<Result<Json>()>>> commands = {
        {"/glossary/add", [&] { return lib::add_glossary_entry(*state, {"Vesk", "product", {"vest"}, ""}); }},
        {"/glossary/remove", [&] { return lib::remove_glossary_entry(*state, "g1"); }},
        {"/glossary/import", [&] { return lib::import_glossary(*state, Json::array()); }},
    };
    for (const auto& [path, run] : commands) {
        for (const auto& c : cases) {
            service.queue(path, c.reply.drop ? 2 : 1, c.reply);
            auto answer = run();
            ASSERT_EQ(answer.has_value(), c.ok) << path << " " << c.expected;
            if (c.ok) EXPECT_EQ(answer->dump(), c.expected) << path;
            else EXPECT_TRUE(answer.error().starts_with(c.expected)) << path << ": " << answer.error();
        }
    }
    // Each request is checked as exact text, with its keys in sorted order. The empty description
    // is sent as "" and not left out.
    EXPECT_EQ(service.requests("/glossary/add").at(0).body,
              R"({"alt_forms":["vest"],"category":"product","description":"","term":"Vesk"})");
    EXPECT_EQ(service.requests("/glossary/remove").at(0).body, R"({"id":"g1"})");
    EXPECT_EQ(service.requests("/glossary/import").at(0).body, R"({"entries":[]})");
    EXPECT_EQ(service.requests("/glossary/add").at(0).header("Content-Type"), "application/json");
    // None of the 24 calls, not even the successful ones, creates a cache file: a change by itself
    // does not refresh the cached glossary.
    EXPECT_FALSE(cached());
}

// Here a missing session is an error, unlike for get_glossary, which answers null: a change that
// was not made must not look like one that was.
TEST_F(GlossaryCommandsTest, ChangesWithoutSessionMakeNoRequest) {
    auto answer = lib::remove_glossary_entry(*state, "g1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "auth-required");
    EXPECT_EQ(service.count("/glossary/remove"), 0u);
}

TEST_F(GlossaryCommandsTest, AReaderNeverSeesAHalfWrittenCache) {
    // Two answers large enough to take several writes each.
    std::vector<Json> answers;
    for (const char* word : {"alpha", "beta"}) {
        Json terms = Json::array();
        // With 20,000 terms each answer comes to more than 400 KB as text, which leaves time for a
        // reader to catch a file written in place.
        for (int i = 0; i < 20'000; ++i) terms.push_back({{"term", std::string(word) + std::to_string(i)}});
        answers.push_back({{"glossary", terms}});
    }
    // The first write comes before the reader starts, so the file exists from its first read on.
    ASSERT_TRUE(dictation::write_glossary_cache(cache(), answers[0]));
    std::atomic<bool> done = false;
    std::thread writer([&] {
        // Alternating the two answers changes the content, and its length, with each of the 40
        // writes.
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(dictation::write_glossary_cache(cache(), answers[i % 2]));
        done = true;
    });
    int reads = 0;
    // The second condition guarantees one read even when the writer finishes before the loop
    // begins.
    while (!done || reads == 0) {
        const Json read = Json::parse(vesk_test::read_file(cache()), nullptr, false);
        ASSERT_FALSE(read.is_discarded()) << "a partial file after " << reads << " reads";
        ++reads;
    }
    writer.join();
    std::vector<std::string> left;
    // Looks for files sharing the cache's name prefix, so a leftover from one of the 41 writes
    // would appear beside the one expected name.
    for (const auto& entry : fs::directory_iterator(cache().parent_path()))
        if (entry.path().filename().string().starts_with("glossary_cache")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"glossary_cache.json"});
}

TEST_F(GlossaryCommandsTest, ContextKeepsTheTermsMeantForTheUsersRoles) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no cache file
        std::vector<std::string> terms;
        std::vector<std::string> roles;
        const char* profile;
    };
    // One term without roles, one for "Sales" with a capital and one for two roles. For a user
    // with the role "sales" the first and last remain: no roles means for everyone, one shared
    // role is enough, and case counts.
    const std::string k_terms =
        R"([{"term":"any","id":"1"},{"term":"Sales only","roles":["Sales"]},{"term":"both","roles":["sales","developer"]}])";
    // Damage is handled by part. A role that is not a text empties the whole role list, which then
    // lets every term through. A term with a wrong alt_forms drops all terms but keeps the roles.
    // A term may also be an array with its text first. A file that is truncated or not an object
    // gives an empty context, the same as no file.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}, {}, "null"},
        {"roles match exactly",
         (std::string(R"({"user_roles":["sales"],"user_profile":{"tone":"dry"},"glossary":)") + k_terms + "}"),
         {"any", "both"}, {"sales"}, R"({"tone":"dry"})"},
        {"no roles: every term", (std::string(R"({"glossary":)") + k_terms + "}"),
         {"any", "Sales only", "both"}, {}, "null"},
        {"a role that is not a text", (std::string(R"({"user_roles":["sales",1],"glossary":)") + k_terms + "}"),
         {"any", "Sales only", "both"}, {}, "null"},
        {"one bad term drops all", R"({"glossary":[{"term":"a"},{"term":"b","alt_forms":"c"}],"user_roles":["x"]})",
         {}, {"x"}, "null"},
        {"array term", R"({"glossary":[["Vesk"]],"user_profile":"plain"})", {"Vesk"}, {}, R"("plain")"},
        {"top-level array", R"([{"glossary":[]}])", {}, {}, "null"},
        {"truncated", R"({"glossary":[{"term":"a"},{"te)", {}, {}, "null"},
    };
    for (const auto& c : cases) {
        // Removes the file of the case before, so that "no file" holds and no case reads another's
        // content; removing a missing file is not an error.
        fs::remove(cache());
        if (c.file) vesk_test::write_file(cache(), *c.file);
        const api::GlossaryContext context = api::build_glossary_context(*state);
        std::vector<std::string> terms;
        for (const auto& t : context.glossary) terms.push_back(t.term);
        EXPECT_EQ(terms, c.terms) << c.name;
        EXPECT_EQ(context.roles, c.roles) << c.name;
        // The profile is passed on as whatever JSON the file holds, an object or a plain text, and
        // is null when absent.
        EXPECT_EQ(context.profile, Json::parse(c.profile)) << c.name;
    }
}

}  // namespace
