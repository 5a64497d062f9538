#pragma once
// The service requests that need the signed-in session and the stored
// settings: the full "/rewrite" request with the user's context, and the
// glossary and dictionary context every transcription and rewrite carries.
//
// Threading: safe from any thread; request_rewrite blocks for the request
// and must not run on the main thread. Each takes the config.db lock for
// one read at a time.

#include <optional>
#include <string>
#include <string_view>

#include "api/service.h"
#include "app/state.h"
#include "util/result.h"

namespace vesk_lib::api {

// The context of the user's glossary and dictionary, from the cached
// glossary (dictation/glossary_cache.h): the terms meant for the user's
// roles, the roles and the profile; and the dictionary's active rules in
// the order the store lists them. Never fails; whatever cannot be read
// leaves its member empty (the profile null). Holds the dictionary lock for
// its whole run: the caller must not hold it.
GlossaryContext build_glossary_context(lib::AppState& state);

// The full request with the user's context. Errors: "auth-required",
// "network error: ...", "decode error: ...", "rewrite failed: " + body.
Result<std::string> request_rewrite(lib::AppState& state, std::string_view text, std::string_view instruction,
                                    const std::optional<std::string>& screen_context);

}  // namespace vesk_lib::api
