#pragma once
// Translation mode: the process-wide pair (from, to) that dictated text is
// translated between while it is set, the commands that read, set and step
// through it, the "translate-mode-changed" event, and the thirteen languages
// the pair is expressed in for the front end.
//
// The pair itself lives in api::translate_pair_slot() and holds the names as
// the front end sends them ("English", "German"); the front end is answered
// with two-letter codes ("en", "de"), or null when there is no pair or a
// name is not one of the thirteen.
//
// Threading: the pure functions are safe from any thread. The commands run
// on the main thread; each takes the pair's lock for one read or one
// replacement (a cycle reads and replaces under one holding, so two cycles
// never skip a step) and takes the config.db lock only after the pair's lock
// is released.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/service.h"
#include "config/app_config.h"
#include "app/state.h"
#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_translate_mode_changed_event = "translate-mode-changed";
inline constexpr std::string_view k_translate_mode_set_log = "[translate] mode set to {}";
inline constexpr std::string_view k_translate_mode_cycled_log = "[translate] cycled to {}";
inline constexpr std::string_view k_translate_mode_restored_log = "[setup] translation mode restored: {} → {}";
// The language setting's value that leaves the language to the service.
inline constexpr std::string_view k_language_auto = "auto";

// The two codes of a pair, from first.
using LanguageCodes = std::optional<std::pair<std::string, std::string>>;

// Hides the language pill beside the recording pill; empty does nothing.
using LangPillHider = std::function<void(const vesk::shell::AppHandle&)>;

// The code of the language whose English name equals the text once it is
// lower-cased ("English", "ENGLISH" give "en"). A code, another form of the
// name or surrounding blanks give nothing.
std::optional<std::string_view> language_code(std::string_view name);

// The short form of a language text: trimmed and lower-cased, the code when
// that is a code or a name of the table, otherwise its first two characters
// (fewer when it is shorter). "  EN " gives "en", "German" "de", "Esperanto" "es".
std::string language_display_name(std::string_view text);

// The pill's label of a pair: both sides by language_display_name, upper
// case, joined by "→" (German to English gives DE→EN).
std::string translate_pair_label(std::string_view source, std::string_view target);

// Both codes of the pair, or nothing for no pair or when either name is not
// in the table.
LanguageCodes translate_pair_codes(const api::TranslatePair& pair);

// [from, to] as a JSON array, or null.
vesk::shell::Json language_codes_json(const LanguageCodes& codes);

// The event's payload: the JSON text of the codes ("[\"en\",\"de\"]" or "null").
std::string translate_mode_payload(const LanguageCodes& codes);

// The pair after `current` in the cycle none → (English, German) →
// (German, English) → (Hindi, English) → none. Names compare exactly, case
// included; any pair off the cycle is followed by none.
api::TranslatePair next_translate_pair(const api::TranslatePair& current);

// The pair as the log shows it: None, or ("English", "German").
std::string pair_debug_text(const api::TranslatePair& pair);

// get_translate_mode: the codes of the current pair.
LanguageCodes get_translate_mode();

// is_translate_active: a pair is set, whether or not its names are known.
bool is_translate_active();

// set_translate_mode: the pair is (from, to) when both are non-empty, else
// none; unknown names are kept all the same. The two texts go to
// translate_from and translate_to unchanged (a failed save is ignored), the
// change is announced to every window, and the language pill is hidden when
// a pair is set, or when none is and the language setting is empty or "auto".
// Answers the codes of the new pair.
LanguageCodes set_translate_mode(const vesk::shell::AppHandle& app, AppState& state, const std::string& from,
                                 const std::string& to, const LangPillHider& hide_lang_pill);

// cycle_translate_mode: steps to the next pair of the cycle, then stores and
// announces it as set_translate_mode does (empty texts for none).
LanguageCodes cycle_translate_mode(const vesk::shell::AppHandle& app, AppState& state,
                                   const LangPillHider& hide_lang_pill);

// The set-up's restore: with both translate_from and translate_to non-empty
// the pair is set from them and the language pill hidden; otherwise the pill
// is hidden only when the language setting names one language (not empty,
// not "auto"). The pair is not touched when the configuration has none.
void restore_translate_pair(const vesk::shell::AppHandle& app, const config::AppConfig& config,
                            const LangPillHider& hide_lang_pill);

// Attaches get_translate_mode, set_translate_mode, cycle_translate_mode and
// is_translate_active to the dispatcher.
void register_translate_commands(LangPillHider hide_lang_pill);

}  // namespace vesk_lib::lib
