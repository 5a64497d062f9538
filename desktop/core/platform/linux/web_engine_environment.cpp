/*
 * Sets environment variables for the web engine and remembers their names in one process-wide
 * list, which environment_for_programs() then uses to filter the environment given to other
 * programs.
 */
#include "platform/linux/web_engine_environment.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vesk::platform {
namespace {

std::vector<std::string>& names() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace

void set_for_web_engine(const char* name, const char* value) {
    ::setenv(name, value, 0);
    if (std::ranges::find(names(), name) == names().end()) names().emplace_back(name);
}

const std::vector<std::string>& web_engine_variables() { return names(); }

std::vector<std::string> environment_for_programs() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // Cuts at the first '=', so "A=b=c" has the name "A" and its value stays whole.
        const std::string_view name = text.substr(0, text.find('='));
        if (std::ranges::find(names(), name) != names().end()) continue;
        out.emplace_back(text);
    }
    return out;
}

}  // namespace vesk::platform
