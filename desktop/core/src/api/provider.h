#pragma once
// The transcription of one take: the service's "/dictate" (namespace
// api::proxy: its form, X-Plinox headers, attempts and error texts) or the
// user's GPU endpoint (api::provider::transcribe_gpu).
//
// Both block their thread for the whole request including the pauses
// between attempts (clock::sleep_for), so run them on the runtime's
// blocking pool.
//
// Threading: no state of their own; the client is only borrowed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/service.h"
#include "util/result.h"

namespace vesk_lib::api {

enum class DictationProvider { PlinoxApi, GpuDirect };
std::string_view provider_name(DictationProvider provider);  // "PlinoxApi", "GpuDirect"

struct Transcription {
    std::string raw;
    std::string text;
    bool translation_failed = false;
    std::optional<std::string> language;
    bool operator==(const Transcription&) const = default;
};

// The arguments of one transcription; the caller gathers them all before.
struct TranscribeArgs {
    std::vector<std::uint8_t> audio;  // the encoded take (Ogg Opus)
    std::string gpu_endpoint;
    std::string token;
    std::vector<DictionaryRule> corrections;
    std::vector<GlossaryTerm> glossary;
    std::optional<std::string> language;
    std::optional<std::string> tone;
    std::optional<std::string> screen_text;
    std::optional<std::string> translate_from;
    std::optional<std::string> translate_to;
    std::optional<std::string> languages;
    DictationProvider provider = DictationProvider::PlinoxApi;
    bool cleanup = true;
};

// How a failed transcription ended, beside its error text, so that callers
// decide a sign-out or a kept take from the answer itself: the words and
// digits of an error text may come from an address, a port or a body.
struct TranscribeFailure {
    enum class Source { Service, GpuEndpoint };
    Source source = Source::Service;
    // The address the request went to.
    std::string url;
    // The status of the answer that ended the request; none when no answer arrived.
    std::optional<long> status;
    // The request's own retry rule (proxy::is_retryable) would try that answer again.
    bool may_pass = false;
    // The answer was the service's monthly-quota refusal, whose text says the recording is saved.
    bool quota = false;
};

inline constexpr int k_max_attempts = 3;
inline constexpr std::chrono::milliseconds k_first_pause{500};
// 500 ms after the first failed attempt, 1000 ms after the second.
std::chrono::milliseconds retry_pause(int attempt);

inline constexpr std::string_view k_mime_error = "MIME error: ";

// The outcome of every "/dictate" send, for the diagnostics recorder: method,
// address, status when answered, and the start instant.
using RequestFailureRecorder = std::function<void(std::string_view method, std::string_view url,
                                                  std::optional<long> status,
                                                  std::chrono::steady_clock::time_point start)>;
// Replaces the recorder (none by default); returns the previous one.
RequestFailureRecorder set_request_failure_recorder(RequestFailureRecorder recorder);
// Hands one outcome to the installed recorder; nothing without one. Other
// requests to the service report through it too.
void record_request_outcome(std::string_view method, std::string_view url, std::optional<long> status,
                            std::chrono::steady_clock::time_point start);

namespace proxy {

inline constexpr std::string_view k_log_target = "vesk_lib::api::proxy";
inline constexpr std::string_view k_path_dictate = "/dictate";
inline constexpr std::string_view k_model = "whisper-large-v3-turbo";
inline constexpr std::string_view k_prefix = "Proxy dictate";
inline constexpr std::string_view k_failed = "Proxy dictate failed: ";
inline constexpr std::string_view k_body_read_error = "Proxy dictate body read error: ";
inline constexpr std::string_view k_parse_error = "Proxy dictate parse error: ";
inline constexpr std::size_t k_header_block_limit = 8192;
inline constexpr std::size_t k_max_quoted_code = 40;

using Field = std::pair<std::string, std::string>;

// (take size / 10000) + 30 seconds.
std::chrono::seconds dictate_timeout(std::size_t audio_bytes);

std::string context_json(const std::optional<std::string>& tone, const std::optional<std::string>& screen_text);
std::string dictionary_json(const std::vector<DictionaryRule>& corrections, const std::vector<GlossaryTerm>& glossary);

// The extra fields plinox_cleanup .. plinox_dictionary, in form order.
std::vector<Field> build_dictate_form(bool cleanup, const std::optional<std::string>& tone,
                                      const std::vector<DictionaryRule>& corrections,
                                      const std::vector<GlossaryTerm>& glossary,
                                      const std::optional<std::string>& screen_text,
                                      const std::optional<std::string>& translate_from,
                                      const std::optional<std::string>& translate_to);

// Non-ASCII and control characters as \uXXXX of their UTF-16 units.
std::string escape_header_json(std::string_view value);
std::optional<Header> header_name_for_field(std::string_view name, std::string_view value);
void remove_header(std::vector<Header>& headers, std::string_view name);
// The X-Plinox headers of the fields, held within the header block limit.
std::vector<Header> plinox_headers(const std::vector<Field>& fields);

std::optional<std::string> error_code(std::string_view body);
bool is_retryable(long status, std::string_view body);
std::optional<std::string> parse_rate_limit(long status, std::string_view body);
std::string error_text(std::string_view prefix, long status, std::string_view body);

// A "/dictate" answer body as a Transcription, or the JSON reader's message.
Result<Transcription> parse_dictate_response(std::string_view body);

// On failure, `failure` (when given) tells how the request ended.
Result<Transcription> dictate(const HttpClient& client, const TranscribeArgs& args,
                              TranscribeFailure* failure = nullptr);

}  // namespace proxy

namespace provider {

inline constexpr std::string_view k_log_target = "vesk_lib::api::provider";
inline constexpr std::string_view k_gpu_path = "/v1/audio/transcriptions";
inline constexpr std::string_view k_gpu_model = "whisper-large-v3";
inline constexpr std::string_view k_gpu_prefix = "GPU transcribe";
inline constexpr std::string_view k_gpu_failed = "GPU transcribe failed: ";
inline constexpr std::string_view k_gpu_parse_error = "GPU transcribe parse error: ";

// The endpoint without its trailing slashes, then the transcription path.
std::string gpu_url(std::string_view endpoint);
// The session token goes only over https or to a loopback address.
bool bearer_allowed(std::string_view url);

Result<Transcription> transcribe_gpu(const HttpClient& client, std::span<const std::uint8_t> audio,
                                     std::string_view gpu_endpoint,
                                     std::string_view token, const std::optional<std::string>& language,
                                     TranscribeFailure* failure = nullptr);

// The GPU endpoint for GpuDirect, else the service's "/dictate". On
// failure, `failure` (when given) tells how the request ended.
Result<Transcription> transcribe(const HttpClient& client, TranscribeArgs args, TranscribeFailure* failure = nullptr);

}  // namespace provider

}  // namespace vesk_lib::api
