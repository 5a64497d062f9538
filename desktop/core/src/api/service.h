#pragma once
// The speech service: its base address, the Retry-After reading, the
// provider switch test, the start-up warm-up, and the "/rewrite" requests.
//
// Every request here is synchronous over the shared client (api/http.h):
// run it on the runtime's blocking pool or a thread of its own.
//
// Threading: every function is safe from any thread; api_base_url only
// reads the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk::shell {
class Runtime;
}

namespace vesk_lib::api {

inline constexpr std::string_view k_api_url_env = "VESK_PLINOX_API_URL";
inline constexpr std::string_view k_service_host = "api.vesk.app";
inline constexpr std::string_view k_builtin_api_url = "https://api.vesk.app";
inline constexpr std::string_view k_log_target = "vesk_lib";
inline constexpr std::string_view k_gpu_direct = "gpu_direct";

inline constexpr std::string_view k_path_health = "/health";
inline constexpr std::string_view k_path_rewrite = "/rewrite";

// The base address: the environment variable's value unchanged when it is
// set and valid UTF-8, else the built-in address. Read afresh on every call.
std::string api_base_url();

// Seconds of the first Retry-After header: an optional "+" and digits only,
// blanks around allowed; nothing for dates, fractions, signs and overflow.
std::optional<std::uint64_t> retry_after_secs(const Response& response);
std::optional<std::uint64_t> retry_after_value(std::string_view value);

// True when the provider is exactly "gpu_direct" and the endpoint is not blank.
bool gpu_direct_selected(std::string_view provider, std::string_view endpoint);

// One GET of "/health" that leaves a warm connection in the pool; logs one
// line either way. api_warmup blocks; spawn_api_warmup runs it on the
// runtime's blocking pool without waiting.
void api_warmup(HttpClient client);
void spawn_api_warmup(vesk::shell::Runtime& runtime, HttpClient client);

// ---- The dictionary and glossary context of a request ----
// Filled by the dictionary and glossary feature; until it exists the
// context is empty.

struct GlossaryTerm {
    std::string term;
    std::string category;
    std::string description;
    std::vector<std::string> alt_forms;
    std::vector<std::string> roles;
};

struct DictionaryRule {
    std::string spoken;
    std::string corrected;
    std::string source;
};

struct GlossaryContext {
    std::vector<GlossaryTerm> glossary;
    std::vector<DictionaryRule> rules;
    std::vector<std::string> roles;
    Json profile;  // null when absent
};


// ---- The translate pair of translate mode ----
// Empty while translate mode is off; (source language, target language).
using TranslatePair = std::optional<std::pair<std::string, std::string>>;
lib::Guarded<TranslatePair>& translate_pair_slot();

// ---- "/rewrite" ----

inline constexpr std::string_view k_auth_required = "auth-required";
inline constexpr std::string_view k_network_error = "network error: ";
inline constexpr std::string_view k_decode_error = "decode error: ";
inline constexpr std::string_view k_rewrite_failed = "rewrite failed: ";
inline constexpr std::string_view k_instruction_translate = "translate";
inline constexpr std::string_view k_instruction_context = "context";
inline constexpr std::string_view k_default_translate_target = "English";

// The body of the full request, its members in byte order at every level.
std::string rewrite_body(const GlossaryContext& context, std::string_view text, std::string_view instruction,
                         std::string_view screen_context, std::string_view dictation_language,
                         const std::optional<std::string>& translate_target);

// The send and answer reading of the full request, once the body is built.
Result<std::string> send_rewrite(const HttpClient& client, std::string_view token, std::string body);

// The lean requests of the selection flows. A non-2xx answer is a failure
// (its status is logged), never a text to paste.
Result<std::string> rewrite_selection_request(const HttpClient& client, std::string_view token,
                                              std::string_view text, std::string_view screen_context);
Result<std::string> translate_selection_request(const HttpClient& client, std::string_view token,
                                                std::string_view text, std::string_view target_language);

}  // namespace vesk_lib::api
