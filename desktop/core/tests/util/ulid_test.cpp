/*
 * Checks the time prefix of generated identifiers, their order, their uniqueness within one
 * millisecond, and what the validator refuses.
 */
#include "util/ulid.h"

#include <set>

#include <gtest/gtest.h>

using namespace vesk_lib;

TEST(Ulid, FormTimeOrderAndUniqueness) {
    // The time part is the first ten characters and sorts with the time.
    EXPECT_EQ(ulid::generate_at(0).substr(0, 10), "0000000000");
    EXPECT_EQ(ulid::generate_at(1'469'918'176'385).substr(0, 10), "01ARYZ6S41");
    EXPECT_LT(ulid::generate_at(1'700'000'000'000), ulid::generate_at(1'700'000'000'001));

    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = ulid::generate_at(1'700'000'000'000);
        ASSERT_TRUE(ulid::is_valid(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // Refused in turn: empty, 25 characters instead of 26, a first digit above 7, which overflows
    // 128 bits, and the letter I.
    for (std::string bad : {"", "01ARYZ6S41TSV4RRFFQ69G5FA", "81ARYZ6S41TSV4RRFFQ69G5FAV", "01ARYZ6S41TSV4RRFFQ69G5FAI"})
        EXPECT_FALSE(ulid::is_valid(bad)) << bad;
}
