#pragma once
// The JSON value type of the application. Objects keep their members in the
// order they were written, so readers walk them as the sender wrote them.

#include <nlohmann/json.hpp>

namespace vesk_lib {

using Json = nlohmann::ordered_json;

}  // namespace vesk_lib
