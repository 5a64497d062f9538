/*
 * Answers whether a page may call a shell operation, by exact lookup of window label and
 * operation, and whether an address fits the opener's scope patterns.
 */
#include "shell/context.h"

#include <algorithm>

namespace vesk::shell {
namespace {

// Patterns end in "*" or match whole; "*" in the middle is not used.
bool glob_match(const std::string& pattern, const std::string& text) {
    if (!pattern.empty() && pattern.back() == '*') {
        // The star is left out of the comparison: "mailto:*" compares seven characters, so
        // "mailto:x" matches and "mail" does not.
        return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == text;
}

}  // namespace

bool Capability::allows(const std::string& label, bool own_origin, const std::string& operation) const {
    if (!own_origin) return false;
    if (std::find(windows.begin(), windows.end(), label) == windows.end()) return false;
    return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

bool Capability::opener_allows(const std::string& url) const {
    return std::any_of(opener_scope.begin(), opener_scope.end(),
                       [&](const std::string& p) { return glob_match(p, url); });
}

}  // namespace vesk::shell
