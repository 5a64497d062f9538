#pragma once
// The local copy of the team glossary, "glossary_cache.json" in the data
// folder: the service's last glossary answer with the user's roles
// ("user_roles") and writing profile ("user_profile") beside it, in compact
// JSON with sorted keys. Only the command get_glossary writes it, the
// account wipe removes it, and build_glossary_context (service_requests.h)
// reads it anew for every request, so dictation keeps the glossary offline.
//
// The file is replaced whole through a temporary file that is made durable
// and then renamed over it: a reader sees the old file or the new one,
// never a part of either.
//
// Threading: safe from any thread; both functions block on the disk.

#include <filesystem>
#include <string_view>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::dictation {

inline constexpr std::string_view k_glossary_cache_name = "glossary_cache.json";

std::filesystem::path glossary_cache_path(const lib::AppState& state);

// Writes `answer` to `path`. Errors: the system's description of the failed
// step; the file is then left as it was.
Status write_glossary_cache(const std::filesystem::path& path, const Json& answer);

}  // namespace vesk_lib::dictation
