#pragma once
// The meetings switch: whether the meeting notes feature is on, decided
// from the account's stored switch, the local stored switch and the
// feature list in the environment. The three sources are joined by "or":
// a stored "false" never overrides the environment.
//
// Threading: meetings_flag_on is pure. features_env reads the process
// environment; safe from any thread as long as nothing changes it.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace vesk_lib::meetings::calldetect {

// On when either stored value is exactly "true" (case-sensitive), or when
// the features list, split at commas, holds an item that is exactly
// "meetings" once white space around it is trimmed. An absent value is a
// missing row or an unset variable.
bool meetings_flag_on(std::optional<std::string_view> server_meetings, std::optional<std::string_view> feature_meetings,
                      std::optional<std::string_view> features);

// The value of VESK_FEATURES, read afresh on each call; nothing when it is
// unset or is not valid UTF-8.
std::optional<std::string> features_env();

// Whether the account answer's "user"."features" is an array holding the
// name as a string; a missing user or list holds nothing.
bool user_has_feature(const Json& answer, std::string_view name);
bool user_has_meetings_feature(const Json& answer);

}  // namespace vesk_lib::meetings::calldetect
