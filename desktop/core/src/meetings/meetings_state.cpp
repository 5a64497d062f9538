#include "meetings/meetings_state.h"

#include <algorithm>
#include <vector>

#include "config/settings.h"
#include "util/text.h"

namespace vesk_lib::meetings::commands {
namespace {

bool is_code(std::string_view piece) {
    return (piece.size() == 2 || piece.size() == 3) &&
           std::ranges::all_of(piece, [](char c) { return c >= 'a' && c <= 'z'; });
}

// The pieces of a text split at a separator; empty pieces count.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::shared_ptr<MeetingsState> new_meetings_state(std::filesystem::path meetings_dir) {
    return std::make_shared<MeetingsState>(std::move(meetings_dir));
}

std::optional<std::string> normalize_meeting_language(std::string_view text) {
    std::string lowered(text::trim_unicode(text));
    std::ranges::transform(lowered, lowered.begin(), text::ascii_lower);
    if (lowered.empty() || lowered == k_auto_language) return std::string(k_auto_language);
    const auto pieces = split(lowered, '+');
    if (!std::ranges::all_of(pieces, is_code)) return std::nullopt;
    if (pieces.size() == 1 || (pieces.size() == 2 && pieces[0] != pieces[1])) return lowered;
    return std::nullopt;
}

std::string normalize_meeting_languages(std::optional<std::string_view> stored, std::string_view language,
                                        std::string_view languages) {
    if (stored)
        if (auto value = normalize_meeting_language(*stored)) return *value;
    if (auto single = normalize_meeting_language(language);
        single && *single != k_auto_language && single->find('+') == std::string::npos)
        return *single;
    bool hindi = false;
    bool english = false;
    for (auto item : split(languages, ',')) {
        item = text::trim_unicode(item);
        hindi = hindi || item == "hi";
        english = english || item == "en";
    }
    if (hindi && english) return std::string(k_hindi_english);
    return std::string(k_auto_language);
}

std::string meeting_language(const vesk::shell::AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    const auto cfg = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    const auto stored =
        state.with_db([](db::Connection& conn) { return config::get_value(conn, config::k_key_meeting_language); });
    return normalize_meeting_languages(stored, cfg.language, cfg.languages);
}

}  // namespace vesk_lib::meetings::commands
