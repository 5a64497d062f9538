/*
 * Joins two stored switches and an environment list by "or", and looks up a feature name in an
 * account's JSON answer. The caller passes in the values to weigh; nothing is cached between
 * calls.
 */
#include "meetings/calldetect.h"

#include <algorithm>
#include <cstdlib>

#include "config/settings.h"
#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::meetings::calldetect {

bool meetings_flag_on(std::optional<std::string_view> server_meetings, std::optional<std::string_view> feature_meetings,
                      std::optional<std::string_view> features) {
    // An absent optional never equals a text, so a missing row falls through to the list.
    if (server_meetings == config::k_true_text || feature_meetings == config::k_true_text) return true;
    return features && config::features_name_meetings(*features);
}

std::optional<std::string> features_env() {
    const char* value = std::getenv(std::string(config::k_features_env).c_str());
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool user_has_feature(const Json& answer, std::string_view name) {
    if (!answer.is_object()) return false;
    const auto user = answer.find("user");
    if (user == answer.end() || !user->is_object()) return false;
    const auto features = user->find("features");
    if (features == user->end() || !features->is_array()) return false;
    // The type test comes first because get_ref throws on a non-string; [1, "meetings"] still
    // matches on its second item.
    return std::any_of(features->begin(), features->end(), [&](const Json& item) {
        return item.is_string() && item.get_ref<const std::string&>() == name;
    });
}

bool user_has_meetings_feature(const Json& answer) { return user_has_feature(answer, config::k_meetings_feature); }

}  // namespace vesk_lib::meetings::calldetect
