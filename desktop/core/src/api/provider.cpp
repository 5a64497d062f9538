/*
 * Turns a recorded take into a Transcription by posting it as a multipart form, either to the
 * service or to the user's own GPU endpoint. provider::transcribe picks the path; each path builds
 * one Request and hands it to send_with_retries together with its AttemptTexts and a read_ok
 * callback that parses a 2xx body. That loop handles retries, pauses and the description of a
 * failure, while helpers in proxy decide from status and body what is retried and how a refusal
 * reads. The only mutable state shared between calls is the request recorder, guarded by its
 * mutex. Transfers and pauses block the calling thread.
 */
#include "api/provider.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.h"
#include "util/clock.h"
#include "util/text.h"

namespace vesk_lib::api {

namespace {

// A transport failure before any answer may pass on another attempt, unless
// the service could not be reached at all; both transcription paths retry by this rule.
bool transport_failure_may_pass(const HttpError& e, int attempt) {
    // Attempts count from 1, so the attempt numbered k_max_attempts is the last and is never
    // followed by another. A builder or redirect failure that is not a time-out also ends here,
    // since sending the same request again would meet the same obstacle.
    return attempt < k_max_attempts && !e.is_connect() && (e.is_timeout() || e.is_request());
}

// Guards g_recorder and is held only while the function object is swapped or copied, never while
// it runs.
std::mutex g_recorder_mutex;
RequestFailureRecorder g_recorder;

// Both paths send POST, so the retry loop need not pass a method.
void record_outcome(std::string_view url, std::optional<long> status, std::chrono::steady_clock::time_point start) {
    record_request_outcome("POST", url, status, start);
}

// Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw out of the form building.
std::string dump_provider_json(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Truncates toward zero: a parse of 0.9 ms is logged as 0.
long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An empty value passes. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would
// otherwise be negative.
bool printable_ascii(std::string_view v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

// An unsigned decimal with an optional leading "+".
std::optional<unsigned long> parse_unsigned(std::string_view s, unsigned long max) {
    // Only one sign is taken off, so "+7" gives 7 while "+" and "++7" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
        // Testing after each digit keeps n at or below max before the next multiplication, so a
        // long digit string cannot overflow with the small limits used here: with max 12, n never
        // goes beyond 129.
        if (n > max) return std::nullopt;
    }
    return n;
}

// Inserts a comma wherever the count of digits still to come is a multiple of three. For 1234567
// that holds at index 1 (6 left) and index 4 (3 left), which gives "1,234,567"; the i > 0 test
// keeps "123" from starting with a comma.
std::string grouped(std::uint64_t n) {
    auto digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The take is read into the request as it goes out, never copied: a copy of
// a minute's stream is fresh memory whose first touch cost the release
// milliseconds.
std::vector<FormPart> base_form(std::span<const std::uint8_t> audio, std::string_view model,
                                const std::optional<std::string>& language) {
    std::vector<FormPart> form;
    // The data member stays empty because the last member, the borrowed view, supplies the bytes.
    // The view points into the caller's audio buffer, which must therefore stay alive and
    // unchanged through every retry, not just the first send.
    form.push_back({"file", std::string(), std::string("audio.ogg"), std::string("audio/ogg"),
                    std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size())});
    form.push_back({"model", std::string(model), std::nullopt, std::nullopt});
    form.push_back({"response_format", "json", std::nullopt, std::nullopt});
    form.push_back({"temperature", "0", std::nullopt, std::nullopt});
    // Without a language the field is left out altogether rather than sent empty.
    if (language) form.push_back({"language", *language, std::nullopt, std::nullopt});
    return form;
}

// What sets one transcription path's attempts apart: its log lines and
// failure texts, how a refusal reads, and whether the diagnostics recorder
// sees its outcomes.
struct AttemptTexts {
    std::string_view log_target;
    std::string_view retry_log;     // attempt, attempts, reason, pause in ms
    std::string_view failed;        // no answer arrived
    std::string_view head_only;     // a 2xx head arrived but not its body
    std::string_view error_prefix;  // a final refusal
    bool quota_text = false;        // a 402 answers the monthly-quota text
    bool record_outcomes = false;
    // Copied into TranscribeFailure so that a caller can tell which endpoint failed. The service
    // path relies on this default; the GPU path sets its own.
    TranscribeFailure::Source source = TranscribeFailure::Source::Service;
};

// Sleeps on the calling thread. The attempt number is the one that just failed, so the first pause
// is retry_pause(1).
void pause_before_retry(const AttemptTexts& texts, int attempt, const std::string& reason) {
    auto pause = retry_pause(attempt);
    log::warn(texts.log_target, fmt::runtime(texts.retry_log), attempt, k_max_attempts, reason, pause.count());
    clock::sleep_for(pause);
}

// Sends the request until an attempt settles it: read_ok(answer, attempt)
// turns a 2xx answer into the transcription; a transport failure or a
// retryable status before the last attempt pauses and tries again. A
// failure is described in `failure` when one is given.
template <class ReadOk>
Result<Transcription> send_with_retries(const HttpClient& client, const Request& req, const AttemptTexts& texts,
                                        TranscribeFailure* failure, ReadOk&& read_ok) {
    // Every failing exit goes through here, so the optional out-parameter and the returned error
    // text stay in step. may_pass tells the caller whether a later try could succeed; it defaults
    // to false and is set only from the answer's status and body.
    auto failed = [&](std::string error, std::optional<long> status, bool may_pass = false, bool quota = false) {
        if (failure) *failure = TranscribeFailure{texts.source, req.url, status, may_pass, quota};
        return fail(std::move(error));
    };
    // The loop has no bound of its own: it ends because both branches that continue require n <
    // k_max_attempts. A new retry branch must keep that condition.
    for (int n = 1;; ++n) {
        auto start = std::chrono::steady_clock::now();
        auto answer = client.send(req);
        // Runs once per attempt, so a take that succeeds on its second try leaves two records. It
        // comes before the body is moved out of the answer below.
        if (texts.record_outcomes) {
            if (answer) record_outcome(answer->url, answer->status, start);
            else record_outcome(answer.error().url, answer.error().status, start);
        }

        long status = 0;
        std::string body;
        if (!answer) {
            const auto& e = answer.error();
            // A form part that was refused would be refused again, so this returns on the first
            // attempt, without a pause.
            if (e.kind == HttpError::Kind::Mime) return failed(std::string(k_mime_error) + e.cause, std::nullopt);
            if (!e.status) {
                if (transport_failure_may_pass(e, n)) {
                    pause_before_retry(texts, n, e.describe());
                    continue;
                }
                return failed(std::string(texts.failed) + e.describe(), std::nullopt);
            }
            // The head arrived but the body did not.
            if (*e.status >= 200 && *e.status <= 299)
                return failed(std::string(texts.head_only) + e.describe(), e.status);
            // A refusal whose body was lost is judged by its status alone. With the empty body no
            // error code is found, so a 503 is still retried and a 400 is final.
            status = *e.status;
        } else if (answer->ok()) {
            auto read = read_ok(*answer, n);
            // A 2xx answer that cannot be read is not retried: the service has already processed
            // the take, and the failure keeps the answer's status with may_pass false.
            if (!read) return failed(std::move(read.error()), answer->status);
            return read;
        } else {
            status = answer->status;
            body = std::move(answer->body);
        }

        // Computed on the last attempt too, where it no longer causes a retry but is still
        // reported in the failure.
        const bool may_pass = proxy::is_retryable(status, body);
        if (n < k_max_attempts && may_pass) {
            pause_before_retry(texts, n, status_text(status));
            continue;
        }
        // A 402 is not a retryable status, so the quota text comes out on the attempt that met it.
        // When parse_rate_limit returns nothing, the general error text below is used.
        if (texts.quota_text)
            if (auto quota = proxy::parse_rate_limit(status, body)) return failed(std::move(*quota), status, may_pass, true);
        return failed(proxy::error_text(texts.error_prefix, status, body), status, may_pass);
    }
}

}  // namespace

std::string_view provider_name(DictationProvider provider) {
    return provider == DictationProvider::GpuDirect ? "GpuDirect" : "PlinoxApi";
}

// Doubles from one attempt to the next: attempt 1 waits k_first_pause, attempt 2 twice that,
// attempt 3 four times. The attempt must be at least 1, as a shift by a negative count is
// undefined.
std::chrono::milliseconds retry_pause(int attempt) { return k_first_pause * (1 << (attempt - 1)); }

// Returns the recorder that was installed before, so a caller can put it back later. An empty
// function switches recording off.
RequestFailureRecorder set_request_failure_recorder(RequestFailureRecorder recorder) {
    std::lock_guard lock(g_recorder_mutex);
    std::swap(g_recorder, recorder);
    return recorder;
}

void record_request_outcome(std::string_view method, std::string_view url, std::optional<long> status,
                            std::chrono::steady_clock::time_point start) {
    RequestFailureRecorder recorder;
    {
        std::lock_guard lock(g_recorder_mutex);
        // The recorder is copied under the lock and called after its release, so a slow one does
        // not hold up other requests and one that calls set_request_failure_recorder does not
        // deadlock. A recorder that has just been replaced may therefore still get a call already
        // under way.
        recorder = g_recorder;
    }
    if (recorder) recorder(method, url, status, start);
}

namespace proxy {

// Thirty seconds plus one for each full 10,000 bytes of audio: 9,999 bytes give 30 s and 1,000,000
// bytes give 130 s. The division is done on whole numbers, so a remainder adds nothing.
std::chrono::seconds dictate_timeout(std::size_t audio_bytes) {
    return std::chrono::seconds(static_cast<std::int64_t>(audio_bytes / 10000) + 30);
}

// An absent value leaves its key out instead of writing null; with both absent the result is "{}".
// build_dictate_form calls this only when at least one is present.
std::string context_json(const std::optional<std::string>& tone, const std::optional<std::string>& screen_text) {
    nlohmann::json j = nlohmann::json::object();
    if (screen_text) j["screen_text"] = *screen_text;
    if (tone) j["tone"] = *tone;
    return dump_provider_json(j);
}

std::string dictionary_json(const std::vector<DictionaryRule>& corrections,
                            const std::vector<GlossaryTerm>& glossary) {
    nlohmann::json c = nlohmann::json::array();
    // Each rule becomes a three-element array without keys, so the order spoken, corrected, source
    // is part of the format and must not change.
    for (auto& r : corrections) c.push_back({r.spoken, r.corrected, r.source});
    nlohmann::json g = nlohmann::json::array();
    for (auto& t : glossary) {
        nlohmann::json term = nlohmann::json::object();
        term["alt_forms"] = t.alt_forms;
        term["category"] = t.category;
        term["description"] = t.description;
        term["roles"] = t.roles;
        term["term"] = t.term;
        g.push_back(std::move(term));
    }
    nlohmann::json j = nlohmann::json::object();
    j["corrections"] = std::move(c);
    j["glossary"] = std::move(g);
    return dump_provider_json(j);
}

std::vector<Field> build_dictate_form(bool cleanup, const std::optional<std::string>& tone,
                                      const std::vector<DictionaryRule>& corrections,
                                      const std::vector<GlossaryTerm>& glossary,
                                      const std::optional<std::string>& screen_text,
                                      const std::optional<std::string>& translate_from,
                                      const std::optional<std::string>& translate_to) {
    std::vector<Field> fields;
    // Clean-up is mentioned only when it is switched off, and the other fields only when they have
    // a value. An ordinary dictation without extras thus yields an empty list.
    if (!cleanup) fields.emplace_back("plinox_cleanup", "false");
    if (tone || screen_text) fields.emplace_back("plinox_context", context_json(tone, screen_text));
    if (translate_from) fields.emplace_back("plinox_translate_from", *translate_from);
    if (translate_to) fields.emplace_back("plinox_translate_to", *translate_to);
    if (!corrections.empty() || !glossary.empty())
        fields.emplace_back("plinox_dictionary", dictionary_json(corrections, glossary));
    return fields;
}

std::string escape_header_json(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        char32_t cp = text::decode_lenient(value, i);
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            char32_t v = cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    }
    return out;
}

// Gives the header that mirrors a form field, or nothing for a field without one, such as
// plinox_languages. The two JSON fields are escaped; the others are passed as they are.
std::optional<Header> header_name_for_field(std::string_view name, std::string_view value) {
    if (name == "plinox_context") return Header{"X-Plinox-Context", escape_header_json(value)};
    if (name == "plinox_dictionary") return Header{"X-Plinox-Dictionary", escape_header_json(value)};
    std::string_view header;
    if (name == "plinox_cleanup") header = "X-Plinox-Cleanup";
    else if (name == "plinox_translate_from") header = "X-Plinox-Translate-From";
    else if (name == "plinox_translate_to") header = "X-Plinox-Translate-To";
    else return std::nullopt;
    // A plain value has no escape form to fall back on, so one with a line break or a non-ASCII
    // byte gets no header. The form field still carries it.
    if (!printable_ascii(value)) return std::nullopt;
    return Header{std::string(header), std::string(value)};
}

// The comparison is case-sensitive, which suffices because the names come from
// header_name_for_field with one fixed spelling.
void remove_header(std::vector<Header>& headers, std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return h.name == name; });
}

std::vector<Header> plinox_headers(const std::vector<Field>& fields) {
    std::vector<Header> headers;
    for (auto& [name, value] : fields)
        if (auto h = header_name_for_field(name, value)) headers.push_back(std::move(*h));
    auto size = [&] {
        std::size_t n = 0;
        // The 4 stands for the ": " after the name and the line end (CR LF) after the value.
        for (auto& h : headers) n += h.name.size() + h.value.size() + 4;
        return n;
    };
    // The dictionary goes first, and the context only if the block is still over the limit, so the
    // size is worked out again in between. Nothing is lost to the request, since dictate also
    // sends every field in the form; the short headers stay in either case.
    if (size() > k_header_block_limit) remove_header(headers, "X-Plinox-Dictionary");
    if (size() > k_header_block_limit) remove_header(headers, "X-Plinox-Context");
    return headers;
}

std::optional<std::string> error_code(std::string_view body) {
    // With exceptions switched off, a body that is not JSON, such as a proxy's HTML page, comes
    // back as discarded and simply has no code.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("code");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The code in the body outranks the status: a 503 with "asr_failed" is final, while a 503 with
// another code or none is retried.
bool is_retryable(long status, std::string_view body) {
    auto code = error_code(body);
    if (code && (*code == "asr_failed" || *code == "bad_request")) return false;
    switch (status) {
        case 500:
        case 502:
        case 503:
        case 504:
        case 408:
        case 425:
        case 429: return true;
        default: return false;
    }
}

// Turns a 402 into the quota message. A string code other than "quota_exceeded" means some other
// refusal and gives nothing; a missing code or an unreadable body still counts as the quota, with
// the fallbacks below filling in the numbers.
std::optional<std::string> parse_rate_limit(long status, std::string_view body) {
    if (status != 402) return std::nullopt;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) j = nullptr;
    auto member = [&](const char* name) -> const nlohmann::json* {
        if (!j.is_object()) return nullptr;
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    if (auto code = member("code"); code && code->is_string() && code->get<std::string>() != "quota_exceeded")
        return std::nullopt;

    // Stays in force when limit is missing, negative, fractional or not a number.
    std::uint64_t limit = 1000;
    if (auto l = member("limit")) {
        if (l->is_number_unsigned()) limit = l->get<std::uint64_t>();
        else if (l->is_number_integer() && l->get<std::int64_t>() >= 0) limit = static_cast<std::uint64_t>(l->get<std::int64_t>());
    }

    static constexpr std::string_view k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string reset = "on the 1st";
    if (auto r = member("resets_at"); r && r->is_string()) {
        auto s = r->get<std::string>();
        std::vector<std::string_view> pieces;
        std::string_view rest = s;
        // Splits at each dash; with no dash left, substr takes the whole remainder as the last
        // piece. The pieces are views into s, so s must outlive them.
        while (true) {
            auto dash = rest.find('-');
            pieces.push_back(rest.substr(0, dash));
            if (dash == std::string_view::npos) break;
            rest.remove_prefix(dash + 1);
        }
        if (pieces.size() >= 3) {
            auto month = parse_unsigned(pieces[1], 12);
            auto day = parse_unsigned(pieces[2], 255);
            // "2030-03-01" becomes "1 Mar": parsing drops the leading zeros, and month 3 picks
            // index 2. If the month is outside 1 to 12, or the day piece holds anything but digits
            // after an optional plus, the text remains "on the 1st".
            if (month && *month >= 1 && day) reset = std::to_string(*day) + " " + std::string(k_months[*month - 1]);
        }
    }
    return fmt::format("You've used your {} words for this month \u00b7 resets {}. This recording is saved.",
                       grouped(limit), reset);
}

std::string error_text(std::string_view prefix, long status, std::string_view body) {
    auto code = error_code(body);
    // Only a short code made of ASCII letters, digits and underscores is quoted in the message.
    // Otherwise the text ends with the status, so arbitrary content from the body does not reach
    // the user.
    bool quotable = code && code->size() <= k_max_quoted_code;
    if (quotable)
        for (char c : *code)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                quotable = false;
    if (quotable) return fmt::format("{} error ({}): {}", prefix, status_text(status), *code);
    return fmt::format("{} error ({})", prefix, status_text(status));
}

// Reads a 2xx body strictly: text is required, and an optional member of the wrong type fails the
// whole answer instead of being ignored. The parser's exception is caught here and its message
// becomes the error.
Result<Transcription> parse_dictate_response(std::string_view body) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!j.is_object()) return fail("invalid type: expected an object");
    auto text = j.find("text");
    if (text == j.end()) return fail("missing field `text`");
    if (!text->is_string()) return fail("invalid type for `text`: expected a string");
    // A null pointer inside a successful result means the member is absent or null; an error means
    // it has the wrong type. Callers must check the result first and then the pointer. The
    // pointers refer into j.
    auto optional_member = [&](const char* name, bool boolean) -> Result<const nlohmann::json*> {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return nullptr;
        if (boolean ? !it->is_boolean() : !it->is_string())
            return fail(fmt::format("invalid type for `{}`: expected {} or null", name, boolean ? "a boolean" : "a string"));
        return &*it;
    };
    auto raw = optional_member("raw", false);
    if (!raw) return fail(raw.error());
    auto translated = optional_member("translated", true);
    if (!translated) return fail(translated.error());
    auto language = optional_member("language", false);
    if (!language) return fail(language.error());

    Transcription t;
    t.text = text->get<std::string>();
    // Without a raw member the raw text equals the final text, so t.raw is filled on every
    // success.
    t.raw = *raw ? (*raw)->get<std::string>() : t.text;
    // Only an explicit false counts as a failed translation; an absent or null member means none
    // was reported.
    t.translation_failed = *translated && !(*translated)->get<bool>();
    if (*language) t.language = (*language)->get<std::string>();
    return t;
}

Result<Transcription> dictate(const HttpClient& client, const TranscribeArgs& args, TranscribeFailure* failure) {
    auto fields = build_dictate_form(args.cleanup, args.tone, args.corrections, args.glossary, args.screen_text,
                                     args.translate_from, args.translate_to);
    // Added after build_dictate_form and only if something is left after trimming. A value of
    // blanks alone sends no field.
    if (args.languages) {
        auto trimmed = text::trim_unicode(*args.languages);
        if (!trimmed.empty()) fields.emplace_back("plinox_languages", std::string(trimmed));
    }
    auto url = api_base_url() + std::string(k_path_dictate);
    // The retry loop sends the same request each time, so this limit applies to each attempt and
    // not to the whole call.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(dictate_timeout(args.audio.size()));

    auto req = authorized_request("POST", url, args.token);
    req.timeout = timeout;
    req.form = base_form(args.audio, k_model, args.language);
    // Copies the fields instead of moving them, because plinox_headers reads them next. Its
    // headers are appended, which leaves the bearer header in first place.
    for (auto& [name, value] : fields) req.form->push_back({name, value, std::nullopt, std::nullopt});
    for (auto& h : plinox_headers(fields)) req.headers.push_back(std::move(h));

    static constexpr AttemptTexts k_texts{k_log_target, "[proxy] dictate attempt {}/{}: {}, retry in {}ms", k_failed,
                                          k_body_read_error, k_prefix, true, true};
    return send_with_retries(client, req, k_texts, failure, [&](const Response& answer, int) -> Result<Transcription> {
        // The time between the answer's head and its end, so the log separates a slow download
        // from slow upload and processing, which head_after covers together.
        auto body_read = answer.total - answer.head_after;
        auto parse_start = std::chrono::steady_clock::now();
        auto parsed = parse_dictate_response(answer.body);
        auto parse_time = std::chrono::steady_clock::now() - parse_start;
        if (!parsed) return fail(std::string(k_parse_error) + parsed.error());
        log::info(k_log_target,
                  "[proxy:dictate] http={} upload={}B ttfb+upload={}ms body_read={}ms parse={}ms download={}B",
                  answer.http_version, args.audio.size(), answer.head_after.count(), body_read.count(),
                  whole_ms(parse_time), answer.body.size());
        return parsed;
    });
}

}  // namespace proxy

namespace provider {

std::string gpu_url(std::string_view endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint) + std::string(k_gpu_path);
}

// Decides whether the session token may go to this address: over https to any host, otherwise only
// to the machine itself. Whatever cannot be read gives false, including an address without a
// scheme, which curl_url_set rejects when no flags are given.
bool bearer_allowed(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool allowed = false;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        // Both pointers start as null and stay so if a part cannot be fetched; an empty scheme or
        // host then matches none of the conditions. The strings belong to libcurl and are released
        // with curl_free after copying.
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        std::string s = scheme ? scheme : "";
        std::string h = host ? host : "";
        // Host names are case-insensitive, so "LOCALHOST" has to match as well.
        for (auto& c : h) c = text::ascii_lower(c);
        allowed = s == "https" || h == "localhost" || h == "[::1]" || h.starts_with("127.");
        if (allowed && s != "https" && h.starts_with("127.")) {
            // Only a dotted-quad literal in 127.0.0.0/8, not a name like 127.example.com.
            int dots = 0;
            for (char c : h) {
                if (c == '.') ++dots;
                else if (c < '0' || c > '9') allowed = false;
            }
            if (dots != 3) allowed = false;
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return allowed;
}

Result<Transcription> transcribe_gpu(const HttpClient& client, std::span<const std::uint8_t> audio,
                                     std::string_view gpu_endpoint,
                                     std::string_view token, const std::optional<std::string>& language,
                                     TranscribeFailure* failure) {
    auto url = gpu_url(gpu_endpoint);
    bool with_token = bearer_allowed(url);
    if (!with_token)
        log::warn(k_log_target,
                  "[provider:gpu] the endpoint is neither https nor a loopback address; sending without the session token");

    // Without permission the request has no Authorization header at all, and the transcription is
    // still attempted, so a plain http server on the local network keeps working.
    Request req = with_token ? authorized_request("POST", url, token) : Request{.method = "POST", .url = url};
    req.form = base_form(audio, k_gpu_model, language);
    // The user's own server may send the take elsewhere; the token stays behind.
    req.redirects = RedirectScope::AnyOrigin;

    // The two false values turn off the quota text and the recorder: a 402 from this endpoint
    // reads like any other refusal, and its outcomes are not recorded.
    static constexpr AttemptTexts k_texts{k_log_target, "[provider:gpu] attempt {}/{}: {}, retry in {}ms",
                                          k_gpu_failed, k_gpu_parse_error, k_gpu_prefix, false, false,
                                          TranscribeFailure::Source::GpuEndpoint};
    return send_with_retries(client, req, k_texts, failure, [&](const Response& answer, int n) -> Result<Transcription> {
        // Parses without exceptions and needs only a string member named text. The failure text
        // ends in "for url (...)", the same form as the transport failures.
        auto j = nlohmann::json::parse(answer.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("text") || !j["text"].is_string())
            return fail(fmt::format("{}{} for url ({})", k_gpu_parse_error, k_kind_decode, answer.url));
        log::info(k_log_target, "[provider:gpu] upload={}B ok on attempt {}", audio.size(), n);
        auto text = j["text"].get<std::string>();
        // This path has no separate raw text, translation or detected language, so the text fills
        // both places and the rest stays neutral.
        return Transcription{text, text, false, std::nullopt};
    });
}

// Blocks until the take is transcribed or has finally failed. The GPU path receives only the
// audio, endpoint, token and language; clean-up, tone, dictionary and translation settings have no
// effect there. Any provider other than GpuDirect goes to the service.
Result<Transcription> transcribe(const HttpClient& client, TranscribeArgs args, TranscribeFailure* failure) {
    if (args.provider == DictationProvider::GpuDirect)
        return transcribe_gpu(client, args.audio, args.gpu_endpoint, args.token, args.language, failure);
    return proxy::dictate(client, args, failure);
}

}  // namespace provider

}  // namespace vesk_lib::api
