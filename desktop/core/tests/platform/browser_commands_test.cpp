// How a $BROWSER value becomes the commands tried for a sign-in page: the
// address stays one argument whatever it holds, and each entry of the list
// is a command of its own.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/posix_program_starter.h"

namespace {

using Commands = std::vector<std::vector<std::string>>;
using vesk::platform::browser_commands;

// The outer list of expected holds the commands in the order they are tried; each inner list is
// one command, program first.
struct BrowserCase {
    const char* name;
    const char* browser;
    const char* url;
    Commands expected;
};

TEST(BrowserCommands, EachEntryIsACommandWithTheAddressAsOneArgument) {
    // The value has to be split before the address goes in, because the address has a colon of its
    // own and may hold blanks. For example, "first::  :second %s" splits into "first", an empty
    // entry, a blank one and "second %s"; the middle two are dropped, "first" gets the address
    // appended and "second" gets it in place of the placeholder.
    const BrowserCase cases[] = {
        {"a bare program gets the address last", "firefox", "https://a.test/x", {{"firefox", "https://a.test/x"}}},
        {"words of an entry are its arguments", "/opt/b/browse --new-tab", "https://a.test/",
         {{"/opt/b/browse", "--new-tab", "https://a.test/"}}},
        {"the placeholder takes the address in its place", "open-it %s --then", "https://a.test/",
         {{"open-it", "https://a.test/", "--then"}}},
        {"the placeholder inside a word", "b --url=%s", "https://a.test/", {{"b", "--url=https://a.test/"}}},
        {"entries are tried in order, empty ones skipped", "first::  :second %s", "http://h/",
         {{"first", "http://h/"}, {"second", "http://h/"}}},
        {"blanks, quotes and semicolons of the address stay in it", "b",
         "https://a.test/?q=a b;rm -rf '$HOME'", {{"b", "https://a.test/?q=a b;rm -rf '$HOME'"}}},
        {"an address holding the placeholder is not filled twice", "b %s", "https://a.test/%s",
         {{"b", "https://a.test/%s"}}},
        {"nothing set, nothing to try", "", "https://a.test/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the full nested lists catches a wrong order, an extra command and an argument
        // split in two.
        EXPECT_EQ(browser_commands(c.browser, c.url), c.expected);
    }
}

}  // namespace
