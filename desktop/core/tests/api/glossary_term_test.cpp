// Reading a glossary term from the service's JSON and writing it for a
// request.

#include "api/glossary_term.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vesk_lib;
using api::GlossaryTerm;

// Table rows drive the reader over the two accepted shapes, an object with named keys and an array
// whose values stand in a fixed order: term, category, description, alt forms, roles. The later
// tests cover a list of terms and the written form. A row's expected term is compared only when
// readable is true, so the refused rows leave it empty.
struct ReadCase {
    const char* name;
    const char* json;
    bool readable;
    GlossaryTerm expected;
};

TEST(GlossaryTermTest, ReadsBothFormsAndRefusesWrongTypes) {
    // Values that are left out become empty in both forms, so ["Vesk"] gives empty texts and
    // lists, but a null that is present is refused. An object may carry unknown keys such as x,
    // while a sixth array value is an error.
    const std::vector<ReadCase> cases = {
        {"object with extra keys", R"({"id":"g1","term":"Vesk","category":"product","alt_forms":["vest"],"roles":["sales"],"x":1})",
         true, {"Vesk", "product", "", {"vest"}, {"sales"}}},
        {"object with the term only", R"({"term":"ACME"})", true, {"ACME", "", "", {}, {}}},
        {"array of one text", R"(["Vesk"])", true, {"Vesk", "", "", {}, {}}},
        {"array of five", R"(["Vesk","p","d",["a"],["r"]])", true, {"Vesk", "p", "d", {"a"}, {"r"}}},
        {"keys differ in case", R"({"Term":"x"})", false, {}},
        {"null description", R"({"term":"x","description":null})", false, {}},
        {"alt forms a text", R"({"term":"x","alt_forms":"y"})", false, {}},
        {"a role that is a number", R"({"term":"x","roles":["a",1]})", false, {}},
        {"empty array", R"([])", false, {}},
        {"array of six", R"(["a","b","c",[],[],"f"])", false, {}},
        {"a text", R"("Vesk")", false, {}},
        {"null", R"(null)", false, {}},
    };
    for (const auto& c : cases) {
        auto term = api::deserialize_glossary_term(Json::parse(c.json));
        ASSERT_EQ(term.has_value(), c.readable) << c.name;
        // A refused term holds no value, so the loop must move on before the field checks below.
        if (!c.readable) {
            EXPECT_NE(term.error().find("struct GlossaryTerm"), std::string::npos) << c.name << ": " << term.error();
            continue;
        }
        EXPECT_EQ(term->term, c.expected.term) << c.name;
        EXPECT_EQ(term->category, c.expected.category) << c.name;
        EXPECT_EQ(term->description, c.expected.description) << c.name;
        EXPECT_EQ(term->alt_forms, c.expected.alt_forms) << c.name;
        EXPECT_EQ(term->roles, c.expected.roles) << c.name;
    }
}

TEST(GlossaryTermTest, AListFailsWithItsFirstBadTerm) {
    // One list may mix the two forms. A single unreadable element refuses the whole list, and a
    // lone object is not taken as a list of one.
    EXPECT_TRUE(api::deserialize_glossary_terms(Json::parse(R"([{"term":"a"},["b"]])")));
    EXPECT_FALSE(api::deserialize_glossary_terms(Json::parse(R"([{"term":"a"},{"term":"b","description":null}])")));
    EXPECT_FALSE(api::deserialize_glossary_terms(Json::parse(R"({"term":"a"})")));
}

TEST(GlossaryTermTest, WritesAllFiveKeysSortedEvenWhenEmpty) {
    // Compared as text, so a key dropped for being empty or written in another order fails here.
    EXPECT_EQ(api::serialize_glossary_term({.term = "Vesk"}).dump(),
              R"({"alt_forms":[],"category":"","description":"","roles":[],"term":"Vesk"})");
}

}  // namespace
