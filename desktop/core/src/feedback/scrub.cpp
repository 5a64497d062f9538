#include "feedback/scrub.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

#include "util/file_write.h"

namespace vesk_lib::feedback {
namespace {

constexpr std::size_t k_log_tail_lines = 200;

// Patterns in the order they run: later rules see what earlier ones wrote,
// so a credential is gone before the long-string rule could half-match it.
const std::array<std::pair<std::string_view, std::string_view>, 10> k_rules{{
    {R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", "$1 [redacted]"},
    // Every web token's header is a JSON object opening with {" , which
    // Base64 writes as "eyJ".
    {R"(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)", "[redacted-token]"},
    {R"(\b(?:sk|pk|rk|ghp|glpat)[-_][A-Za-z0-9_-]{8,})", "[redacted-key]"},
    {R"((?i)\b(token|access_token|refresh_token|api[_-]?key|secret|password|passwd|pwd|authorization|cookie|session|code|ticket)(["']?\s*[:=]\s*["']?)[^\s"'&,;}]+)",
     "$1$2[redacted]"},
    {R"("[^"\n]*?(?:\p{L}+[^\p{L}"\n]+){4}\p{L}+[^"\n]*")", "\"[text]\""},
    {"[„“”][^„“”\\n]*?(?:\\p{L}+[^\\p{L}„“”\\n]+){4}\\p{L}+[^„“”\\n]*[“”]", "“[text]”"},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[email]"},
    {R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", "[ip]"},
    {R"((/Users/|/home/|[A-Za-z]:\\Users\\)[^/\\\s]+)", "$1~"},
    {R"(\b[A-Za-z0-9+_-]{40,}={0,2})", "[redacted]"},
}};

void free_code(void* code) { pcre2_code_free(static_cast<pcre2_code*>(code)); }

}  // namespace

// On an engine error the text is kept as it was, since scrubbing never fails
// towards its caller.
std::string replace_matches(const ScrubRule& rule, std::string_view text) {
    auto* code = static_cast<pcre2_code*>(rule.code.get());
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!match) return std::string(text);
    const auto options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    // An empty view may carry no address; the engine wants one all the same.
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data());
    const auto* replacement = reinterpret_cast<PCRE2_SPTR>(rule.replacement.data());
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(code, subject, text.size(), 0, options, match, nullptr, replacement,
                                        rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            pcre2_match_data_free(match);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        // The first call told the size the result needs.
        out.assign(length, '\0');
    }
    pcre2_match_data_free(match);
    return std::string(text);
}

ScrubRule compile_rule(std::string_view pattern, std::string_view replacement, const char* failure_message) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UCP makes \b, \d and \s Unicode-aware; invalid UTF-8 in a log is
    // matched around rather than refused.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) {
        std::fputs(failure_message, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort: the interpreter gives the same matches
    return ScrubRule{std::shared_ptr<void>(code, free_code), std::string(replacement)};
}

std::vector<ScrubRule> compile_scrub_rules() {
    std::vector<ScrubRule> rules;
    rules.reserve(k_rules.size());
    for (const auto& [pattern, replacement] : k_rules)
        rules.push_back(compile_rule(pattern, replacement, "scrub pattern compiles"));
    return rules;
}

const std::vector<ScrubRule>& scrub_rules() {
    static const std::vector<ScrubRule> rules = compile_scrub_rules();
    return rules;
}

std::string scrub(std::string_view text) {
    std::string current(text);
    for (const auto& rule : scrub_rules()) current = replace_matches(rule, current);
    return current;
}

std::string scrub_log_tail(std::string_view text) {
    std::deque<std::string_view> tail;
    files::for_each_line(text, [&](std::string_view line) {
        tail.push_back(line);
        if (tail.size() > k_log_tail_lines) tail.pop_front();
    });
    std::string joined;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += tail[i];
    }
    return scrub(joined);
}

}  // namespace vesk_lib::feedback
