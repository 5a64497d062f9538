#pragma once
// A command called from the main window as a page calls it, with its answer
// split into success and the value or error text.

#include <string>

#include <gtest/gtest.h>

#include "support/shell_harness.h"
#include "util/json.h"

namespace vesk_test {

struct CommandReply {
    bool ok = false;
    // The answer's value, or its error text.
    vesk_lib::Json value;
};

// Fails the test, and answers an empty reply, when no answer in the usual
// form comes.
inline CommandReply call_command(ShellHarness& h, const std::string& command,
                                 const vesk_lib::Json& args = vesk_lib::Json::object()) {
    const vesk_lib::Json parsed = vesk_lib::Json::parse(h.call("main", command, args.dump()), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("ok")) {
        ADD_FAILURE() << command;
        return {};
    }
    const bool ok = parsed["ok"].get<bool>();
    return CommandReply{ok, parsed[ok ? "value" : "error"]};
}

}  // namespace vesk_test
