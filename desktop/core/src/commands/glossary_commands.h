#pragma once
// The team glossary commands of the dictionary settings: get_glossary
// fetches the glossary with the user's roles and profile and refreshes the
// local cache (dictation/glossary_cache.h); add_glossary_entry,
// remove_glossary_entry and import_glossary forward a change and answer the
// service's JSON. The front end calls get_glossary again after each change.
//
// Errors: "auth-required" (signed out, or the service answered 401),
// "network error: {}" (no answer, or a refusing status: its status text and
// the service's "error" message when it gives one), "decode error: {}" (the
// body is not JSON). get_glossary answers null instead when signed out or
// refused.
//
// Threading: the bodies run on the runtime's workers and block for their
// requests; the config.db lock is held to read the session and, in
// get_glossary, across the account check and the cache write, so a
// sign-out (whose wipe takes the same lock) is either before the check or
// after the write and removes the file. Never across a request.

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_path_glossary = "/glossary";
inline constexpr std::string_view k_path_glossary_add = "/glossary/add";
inline constexpr std::string_view k_path_glossary_remove = "/glossary/remove";
inline constexpr std::string_view k_path_glossary_import = "/glossary/import";

// One term as the settings page adds it; the values go out unchanged.
struct GlossaryEntry {
    std::string term;
    std::string category;
    std::vector<std::string> alt_forms;
    std::string description;
};

// GET "/glossary" then GET "/auth/me": the glossary answer with "user_roles"
// and "user_profile" set from the account's "user", as it is cached.
Result<Json> get_glossary(AppState& state);
// POST "/glossary/add" {"alt_forms", "category", "description", "term"}.
Result<Json> add_glossary_entry(AppState& state, const GlossaryEntry& entry);
// POST "/glossary/remove" {"id"}.
Result<Json> remove_glossary_entry(AppState& state, const std::string& id);
// POST "/glossary/import" {"entries"}, the list passed through untouched.
Result<Json> import_glossary(AppState& state, const Json& entries);

// Attaches the four bodies to the dispatcher.
void register_glossary_commands();

}  // namespace vesk_lib::lib
