#pragma once
// The events a window of the headless desktop received, as a page sees them.

#include <string>
#include <vector>

#include "platform/fake/headless_desktop.h"
#include "util/json.h"

namespace vesk_test {

// The payloads of every `event` delivered to the window so far, in order.
inline std::vector<vesk_lib::Json> event_payloads(const vesk::platform::HeadlessDesktop& desktop,
                                                  const std::string& label, const std::string& event) {
    std::vector<vesk_lib::Json> out;
    for (const auto& m : desktop.inbox(label)) {
        vesk_lib::Json msg = vesk_lib::Json::parse(m, nullptr, false);
        if (msg.value("type", "") == "event" && msg.value("event", "") == event) out.push_back(msg["payload"]);
    }
    return out;
}

}  // namespace vesk_test
