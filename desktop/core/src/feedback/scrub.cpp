#include "feedback/scrub.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "util/file_write.h"

namespace vesk_lib::feedback {
namespace {

constexpr std::size_t k_log_tail_lines = 200;

struct RuleText {
    std::string_view pattern;
    std::string_view replacement;
    Reach reach = Reach::line;
};

// Patterns in the order they run: later rules see what earlier ones wrote,
// so a credential is gone before the long-string rule could half-match it.
//
// Each runs in time linear in the text: a run of characters that could begin
// a match is consumed possessively (++, *+), so no split of it is tried twice,
// and where every later start inside that run would fail the same way,
// (*SKIP) moves the search past it. The quote rules first look ahead for the
// closing quote on the line, so an unclosed one costs one scan of its line.
const std::array<RuleText, 10> k_rules{{
    {R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", "$1 [redacted]", Reach::text},
    // Every web token's header is a JSON object opening with {" , which
    // Base64 writes as "eyJ".
    {R"(\beyJ[A-Za-z0-9_-]{4,}+(*SKIP)\.[A-Za-z0-9_-]{4,}+\.[A-Za-z0-9_-]*+)", "[redacted-token]"},
    {R"(\b(?:sk|pk|rk|ghp|glpat)[-_][A-Za-z0-9_-]{8,})", "[redacted-key]"},
    {R"((?i)\b(token|access_token|refresh_token|api[_-]?key|secret|password|passwd|pwd|authorization|cookie|session|code|ticket)(["']?\s*[:=]\s*["']?)[^\s"'&,;}]+)",
     "$1$2[redacted]", Reach::text},
    // Quoted prose: five runs of letters between a quote and the next one on its line.
    {R"("(?=[^"\n]*")(?:[^\p{L}"\n]*+\p{L}++){5}[^"\n]*+")", "\"[text]\""},
    {"[„“”](?=[^„“”\\n]*[“”])(?:[^\\p{L}„“”\\n]*+\\p{L}++){5}[^„“”\\n]*+[“”]", "“[text]”"},
    {R"([A-Za-z0-9._%+-]++(*SKIP)@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[email]"},
    {R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", "[ip]"},
    {R"((/Users/|/home/|[A-Za-z]:\\Users\\)[^/\\\s]+)", "$1~"},
    {R"(\b[A-Za-z0-9+_-]{40,}={0,2})", "[redacted]"},
}};

void free_code(void* code) { pcre2_code_free(static_cast<pcre2_code*>(code)); }
void free_context(void* context) { pcre2_match_context_free(static_cast<pcre2_match_context*>(context)); }

// The replacement for the match the data holds, "$n" filled in.
std::optional<std::string> replacement_of(const ScrubRule& rule, PCRE2_SPTR subject, std::size_t length,
                                          pcre2_match_data* match) {
    auto* code = static_cast<pcre2_code*>(rule.code.get());
    auto* context = static_cast<pcre2_match_context*>(rule.match_context.get());
    const auto options = PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                         PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    const auto* replacement = reinterpret_cast<PCRE2_SPTR>(rule.replacement.data());
    std::string out(rule.replacement.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE size = out.size();
        const int rc = pcre2_substitute(code, subject, length, 0, options, match, context, replacement,
                                        rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
        if (rc >= 0) {
            out.resize(size);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        // The first call told the size the result needs.
        out.assign(size, '\0');
    }
    return std::nullopt;
}

struct FreeMatch {
    void operator()(pcre2_match_data* match) const { pcre2_match_data_free(match); }
};

}  // namespace

std::string replace_matches(const ScrubRule& rule, std::string_view text) {
    auto* code = static_cast<pcre2_code*>(rule.code.get());
    auto* context = static_cast<pcre2_match_context*>(rule.match_context.get());
    const std::unique_ptr<pcre2_match_data, FreeMatch> match(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match) return text.empty() ? std::string() : std::string(k_unscrubbed_marker);
    // An empty view may carry no address; the engine wants one all the same.
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // the text before this is in out
    std::size_t from = 0;    // where the next search starts
    while (from <= text.size()) {
        const int rc = pcre2_match(code, subject, text.size(), from, 0, match.get(), context);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            // Past the last character there is nothing left to guard.
            if (from >= text.size()) break;
            out.append(text.substr(copied, from - copied));
            out += k_unscrubbed_marker;
            const std::size_t end = rule.reach == Reach::line ? text.find('\n', from) : std::string_view::npos;
            copied = end == std::string_view::npos ? text.size() : end;
            from = copied + 1;
            continue;
        }
        const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
        const std::size_t start = std::max<std::size_t>(range[0], copied);
        const std::size_t stop = std::max<std::size_t>(range[1], start);
        out.append(text.substr(copied, start - copied));
        if (auto replaced = replacement_of(rule, subject, text.size(), match.get()))
            out += *replaced;
        else
            out += k_unscrubbed_marker;
        copied = stop;
        from = stop;
        if (stop == start) {
            // An empty match: the search goes on one character further.
            if (stop >= text.size()) break;
            std::size_t next = stop + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            out.append(text.substr(stop, next - stop));
            copied = from = next;
        }
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

ScrubRule compile_rule(std::string_view pattern, std::string_view replacement, const char* failure_message,
                       Reach reach, std::uint32_t match_limit) {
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
    ScrubRule rule{std::shared_ptr<void>(code, free_code), std::string(replacement), reach, nullptr};
    if (match_limit > 0) {
        pcre2_match_context* context = pcre2_match_context_create(nullptr);
        if (!context) {
            std::fputs(failure_message, stderr);
            std::fputc('\n', stderr);
            std::abort();
        }
        pcre2_set_match_limit(context, match_limit);
        rule.match_context = std::shared_ptr<void>(context, free_context);
    }
    return rule;
}

std::vector<ScrubRule> compile_scrub_rules() {
    std::vector<ScrubRule> rules;
    rules.reserve(k_rules.size());
    for (const auto& rule : k_rules)
        rules.push_back(compile_rule(rule.pattern, rule.replacement, "scrub pattern compiles", rule.reach));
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
