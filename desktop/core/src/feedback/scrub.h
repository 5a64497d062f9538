#pragma once
// The rewrite rules every text bound for the diagnostics and feedback
// endpoints passes through: credentials (authorisation values, web tokens,
// vendor keys, values of secret-bearing keys, long opaque strings),
// personal data (e-mail and IPv4 addresses, user names in home paths) and
// quoted prose that could be dictated content.
//
// A rule the engine cannot finish (its match limit, its memory) fails
// closed: from where its search stood, the part it guards is replaced by
// "[unscrubbed text removed]": the rest of that line for a rule whose matches
// stay on one line, the rest of the text for one whose white space may run
// past a line end.
//
// Threading: safe from any thread. The rules are compiled once, by the first
// caller, and shared read-only afterwards; scrubbing takes no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_lib::feedback {

inline constexpr std::string_view k_unscrubbed_marker = "[unscrubbed text removed]";

// How far a rule's matches can reach: what goes when the rule cannot run.
enum class Reach { line, text };

// One compiled pattern and its replacement ("$1" inserts capture group 1).
struct ScrubRule {
    std::shared_ptr<void> code;  // the compiled pattern, freed with the rule
    std::string replacement;
    Reach reach = Reach::line;
    std::shared_ptr<void> match_context;  // set only for a limit of the rule's own
};

// Compiles one pattern in the rules' dialect (UTF-8, Unicode classes);
// a pattern that does not compile stops the process with the message.
// match_limit bounds the engine's steps per search (0: the engine's default).
ScrubRule compile_rule(std::string_view pattern, std::string_view replacement, const char* failure_message,
                       Reach reach = Reach::line, std::uint32_t match_limit = 0);

// Replaces every match of the rule in the text; where the engine fails, the
// part the rule guards is replaced by the marker (see the file's head).
std::string replace_matches(const ScrubRule& rule, std::string_view text);

// Compiles the ten rules in their fixed order; a pattern that does not
// compile stops the process, since the list is part of the program.
std::vector<ScrubRule> compile_scrub_rules();

// The process-wide list, compiled on first use.
const std::vector<ScrubRule>& scrub_rules();

// Applies every rule in order, each to the output of the ones before. Never fails.
std::string scrub(std::string_view text);

// The last 200 lines of a log text, joined with "\n", then scrubbed.
std::string scrub_log_tail(std::string_view text);

}  // namespace vesk_lib::feedback
