/*
 * Keeps the translation pair, the stored configuration and the windows in step when the pair is
 * set, cycled or restored. Setting and cycling both replace the pair in its shared slot first,
 * then go through one common step that saves the names, emits the change event and may hide the
 * language pill. Restoring at set-up only fills the slot and may hide the pill, without saving or
 * emitting. The pair keeps the names as given, and a fixed table turns them into codes for answers
 * and events, so a pair can be set while its codes are null.
 */
#include "surfaces/translation.h"

#include <array>

#include <fmt/format.h>

#include "config/settings.h"
#include "app/dispatcher.h"
#include "logging.h"
#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::AppHandle;
using vesk::shell::Answer;
using vesk::shell::Json;

constexpr std::string_view k_translation_log_target = "vesk_lib";

// One row of the lookup table. Lookups lower-case the incoming text and compare it exactly, so a
// name containing a capital letter would never match.
struct Language {
    std::string_view code;
    std::string_view name;  // lower case
};

constexpr std::array<Language, 13> k_languages = {{
    {"en", "english"},
    {"de", "german"},
    {"fr", "french"},
    {"es", "spanish"},
    {"it", "italian"},
    {"pt", "portuguese"},
    {"nl", "dutch"},
    {"ja", "japanese"},
    {"ko", "korean"},
    {"zh", "chinese"},
    {"hi", "hindi"},
    {"ar", "arabic"},
    {"ru", "russian"},
}};

// The cycle's pairs after none, in order; what follows the last is none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_cycle = {{
    {"English", "German"},
    {"German", "English"},
    {"Hindi", "English"},
}};

// Counts characters, not bytes, and so never cuts a UTF-8 sequence in half: two characters of
// three bytes each give six bytes. A shorter text comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) end += text::utf8_char_at(text, end).length;
    return std::string(text.substr(0, end));
}

// A half-filled pair counts as none, so "English" with an empty target switches translation off.
api::TranslatePair pair_of(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return std::nullopt;
    return std::pair{from, to};
}

// What follows the change of the pair in both commands: the configuration,
// the event and the language pill. Runs without the pair's lock.
void store_and_announce(const AppHandle& app, AppState& state, const api::TranslatePair& pair,
                        const std::string& from, const std::string& to, const LanguageCodes& codes,
                        const LangPillHider& hide_lang_pill) {
    // The configuration is loaded whole and only the two names are changed, so the other settings
    // survive the save. The language is read in the same pass, which spares a second trip to the
    // database.
    const std::string language = state.with_db([&](db::Connection& conn) {
        config::AppConfig cfg = config::load_app_config(conn);
        cfg.translate_from = from;
        cfg.translate_to = to;
        // The pair in memory has changed already; a setting that could not be
        // kept only means the next start begins without it.
        (void)config::save_app_config(conn, cfg);
        return cfg.language;
    });

    // The payload carries codes, not names; a pair with a name outside the table is announced as
    // "null", just like no pair.
    app.emit(std::string(k_translate_mode_changed_event), translate_mode_payload(codes));

    // An empty setting is treated like "auto": no single language has been chosen.
    const bool language_open = language.empty() || language == k_language_auto;
    // The hider is tested first because calling an empty std::function throws. With no pair and a
    // fixed language such as "de", the pill is left as it is.
    if (hide_lang_pill && (pair.has_value() || language_open)) hide_lang_pill(app);
}

}  // namespace

std::optional<std::string_view> language_code(std::string_view name) {
    // Only the case is folded here; blanks are not trimmed, so " English" finds nothing, unlike in
    // language_display_name.
    const std::string lowered = text::to_lower_unicode(name);
    for (const auto& lang : k_languages)
        if (lowered == lang.name) return lang.code;
    return std::nullopt;
}

std::string language_display_name(std::string_view text) {
    const std::string lowered = text::to_lower_unicode(text::trim_unicode(text));
    for (const auto& lang : k_languages)
        if (lowered == lang.code || lowered == lang.name) return std::string(lang.code);
    // The cut is made from the trimmed, lower-cased text, so leading blanks never count towards
    // the two characters. An empty text stays empty.
    return first_chars(lowered, 2);
}

std::string translate_pair_label(std::string_view source, std::string_view target) {
    return text::to_upper_unicode(language_display_name(source)) + "→" +
           text::to_upper_unicode(language_display_name(target));
}

LanguageCodes translate_pair_codes(const api::TranslatePair& pair) {
    if (!pair) return std::nullopt;
    const auto from = language_code(pair->first);
    const auto to = language_code(pair->second);
    // One unknown name discards both codes, so callers never get half a pair.
    if (!from || !to) return std::nullopt;
    return std::pair{std::string(*from), std::string(*to)};
}

Json language_codes_json(const LanguageCodes& codes) {
    // The null is a real JSON value, which dumps as the text "null" and not as an empty string.
    if (!codes) return nullptr;
    return Json::array({codes->first, codes->second});
}

std::string translate_mode_payload(const LanguageCodes& codes) {
    try {
        return language_codes_json(codes).dump();
    } catch (const Json::exception&) {
        // Codes come from the table, so this cannot happen; the views read
        // an empty text as no pair.
        return {};
    }
}

api::TranslatePair next_translate_pair(const api::TranslatePair& current) {
    if (!current) return std::pair{std::string(k_cycle[0].first), std::string(k_cycle[0].second)};
    // The bound leaves out the last row, which has no successor in the table. With three rows, i
    // takes 0 and 1, and (Hindi, English) falls through to none, as does a pair that is not in the
    // cycle.
    for (std::size_t i = 0; i + 1 < k_cycle.size(); ++i) {
        if (current->first == k_cycle[i].first && current->second == k_cycle[i].second)
            return std::pair{std::string(k_cycle[i + 1].first), std::string(k_cycle[i + 1].second)};
    }
    return std::nullopt;
}

std::string pair_debug_text(const api::TranslatePair& pair) {
    if (!pair) return "None";
    // The debug format adds the quotes and escapes special characters, so a name with a line break
    // still logs on one line.
    return fmt::format("({:?}, {:?})", pair->first, pair->second);
}

LanguageCodes get_translate_mode() { return translate_pair_codes(api::translate_pair_slot().get()); }

// Looks at the pair itself and not at its codes, so it can be true while get_translate_mode
// answers null.
bool is_translate_active() {
    return api::translate_pair_slot().with([](const api::TranslatePair& p) { return p.has_value(); });
}

LanguageCodes set_translate_mode(const AppHandle& app, AppState& state, const std::string& from,
                                 const std::string& to, const LangPillHider& hide_lang_pill) {
    const api::TranslatePair pair = pair_of(from, to);
    const LanguageCodes codes = translate_pair_codes(pair);
    log::info(k_translation_log_target, k_translate_mode_set_log, pair_debug_text(pair));
    // The slot changes before anything is saved or emitted, so whoever reads the pair in response
    // to the event already finds the new one.
    api::translate_pair_slot().set(pair);
    store_and_announce(app, state, pair, from, to, codes, hide_lang_pill);
    return codes;
}

LanguageCodes cycle_translate_mode(const AppHandle& app, AppState& state, const LangPillHider& hide_lang_pill) {
    // Reading, stepping and replacing happen under one lock. The lambda returns its own copy of
    // the new pair, so the steps below work on this cycle's result even if the slot changes again
    // meanwhile.
    const api::TranslatePair pair = api::translate_pair_slot().with([](api::TranslatePair& current) {
        api::TranslatePair next = next_translate_pair(current);
        log::info(k_translation_log_target, k_translate_mode_cycled_log, pair_debug_text(next));
        current = next;
        return next;
    });
    const LanguageCodes codes = translate_pair_codes(pair);
    // No pair is stored as two empty texts, which pair_of turns back into none at the next
    // restore.
    const std::string from = pair ? pair->first : std::string();
    const std::string to = pair ? pair->second : std::string();
    store_and_announce(app, state, pair, from, to, codes, hide_lang_pill);
    return codes;
}

void restore_translate_pair(const AppHandle& app, const config::AppConfig& config,
                            const LangPillHider& hide_lang_pill) {
    // Both names must be present; if one is empty, the slot keeps what it holds and only the
    // language setting decides about the pill.
    if (auto pair = pair_of(config.translate_from, config.translate_to)) {
        api::translate_pair_slot().set(pair);
        log::info(k_translation_log_target, k_translate_mode_restored_log, config.translate_from, config.translate_to);
        if (hide_lang_pill) hide_lang_pill(app);
        return;
    }
    const bool one_language = !config.language.empty() && config.language != k_language_auto;
    if (one_language && hide_lang_pill) hide_lang_pill(app);
}

// The two commands that change the pair capture their own copies of the hider, so it stays valid
// after this function returns.
void register_translate_commands(LangPillHider hide_lang_pill) {
    register_command("get_translate_mode",
                     [](CommandCall&) { return Answer::ok(language_codes_json(get_translate_mode())); });
    // The answer holds the new codes, so the caller need not ask again; null means either no pair
    // or a name outside the table.
    register_command("set_translate_mode", [hide_lang_pill](CommandCall& call) {
        const LanguageCodes codes = set_translate_mode(call.app(), call.state<AppState>(), call.text("from"),
                                                       call.text("to"), hide_lang_pill);
        return Answer::ok(language_codes_json(codes));
    });
    register_command("cycle_translate_mode", [hide_lang_pill](CommandCall& call) {
        return Answer::ok(language_codes_json(cycle_translate_mode(call.app(), call.state<AppState>(), hide_lang_pill)));
    });
    register_command("is_translate_active", [](CommandCall&) { return Answer::ok(is_translate_active()); });
}

}  // namespace vesk_lib::lib
