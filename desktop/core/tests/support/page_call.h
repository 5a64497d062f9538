#pragma once
// A page call that waits for its own answer message.

#include <string>

#include "support/shell_harness.h"

namespace vesk_test {

// A call from the main window; answers the answer message. Waits for the
// answer's own head, since a history row's "id" can equal the call's.
inline std::string answer_to(ShellHarness& h, const std::string& cmd, const std::string& args_json) {
    const std::string id = std::to_string(++h.next_id);
    h.desktop->page_post("main", true,
                         "{\"type\":\"invoke\",\"id\":" + id + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}");
    return h.desktop->wait_for_message("main", "{\"type\":\"answer\",\"id\":" + id + ",").value_or("<no answer>");
}

}  // namespace vesk_test
