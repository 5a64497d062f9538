/*
 * Compares a dictated text with its edited version and works out which words were replaced by
 * which. The texts are split at whitespace, aligned on their longest common run of equal words,
 * and each gap between kept words may yield pairs of old and new wording. A separate check judges
 * from spelling alone whether one pair looks like a correction; the extraction does not call it,
 * so its pairs come out unjudged. Both rest on the same normalized word form, so a change to
 * normalization shifts the alignment and the judgement together. Nothing is kept between calls.
 */
#include "dictionary/tracker.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::dictionary::tracker {
namespace {

constexpr char32_t k_capital_sigma = 0x03A3;
constexpr char32_t k_final_sigma = 0x03C2;

// At most this many words on either side of one replacement.
constexpr std::size_t k_max_run_words = 3;
// Each side of a plausible pair is shorter than this many bytes.
constexpr std::size_t k_max_side_bytes = 30;
constexpr std::size_t k_max_length_ratio = 4;

bool is_alnum(char32_t cp) { return text::is_alphabetic(cp) || text::is_numeric(cp); }

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::utf8_char_at(s, pos);
        out.push_back(c.cp);
        pos += c.length;
    }
    return out;
}

// The returned views point into the argument, so its text must outlive them. A malformed byte
// counts as part of a word, never as a separator.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::utf8_char_at(s, pos);
        const bool space = c.length > 1 || c.cp != text::k_replacement_char ? text::is_unicode_space(c.cp) : false;
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += c.length;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

std::string join(const std::vector<std::string_view>& words, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t k = first; k <= last; ++k) {
        if (k > first) out.push_back(' ');
        out.append(words[k]);
    }
    return out;
}

enum class Op { Keep, Removed, Inserted };
// Only the index of the side named by the kind is meaningful; the other stays 0 and must not be
// read. Keep fills both.
struct WordOp {
    Op kind;
    std::size_t dictated = 0;
    std::size_t edited = 0;
};

// Keeps two rows of the edit-distance table instead of all of it. After each swap prev holds the
// row just finished, which is why the result is read from prev, also when a is empty.
std::size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Compares exactly, so the word has to be normalized first.
bool is_stop_word(std::string_view word) {
    return std::find(std::begin(STOP_WORDS), std::end(STOP_WORDS), word) != std::end(STOP_WORDS);
}

}  // namespace

std::string normalize_word(std::string_view s) {
    // Positions of the first and the last alphanumeric character.
    std::size_t begin = std::string_view::npos, end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::utf8_char_at(s, pos);
        // A malformed byte decodes to the replacement character with length 1, while a genuine one
        // takes three bytes, so the length tells them apart.
        const bool real = !(c.cp == text::k_replacement_char && c.length == 1);
        if (real && is_alnum(c.cp)) {
            if (begin == std::string_view::npos) begin = pos;
            // Moves on with every alphanumeric character, so only outer punctuation is cut and the
            // apostrophe in "don't" stays.
            end = pos + c.length;
        }
        pos += c.length;
    }
    if (begin == std::string_view::npos) return {};
    const std::string_view core = s.substr(begin, end - begin);

    // The character-wise mapping turns every capital sigma into the medial
    // form; at the end of a word it is the final form.
    std::string out;
    const auto cps = code_points(core);
    for (std::size_t k = 0; k < cps.size(); ++k) {
        if (cps[k] == k_capital_sigma && k > 0 && is_alnum(cps[k - 1]) && (k + 1 == cps.size() || !is_alnum(cps[k + 1]))) {
            text::push_utf8(out, k_final_sigma);
            continue;
        }
        std::string one;
        text::push_utf8(one, cps[k]);
        out += text::to_lower_unicode(one);
    }
    // Malformed bytes inside the word are kept as they were.
    if (!text::is_valid_utf8(core)) return text::to_lower_unicode(core);
    return out;
}

std::vector<CorrectionPair> extract_correction_pairs(std::string_view before, std::string_view after) {
    const auto b = split_words(before);
    const auto a = split_words(after);
    const std::size_t nb = b.size(), na = a.size();
    // Words differing only in case or outer punctuation count as equal, so such an edit never
    // becomes a pair.
    auto matches = [&](std::size_t t, std::size_t i) { return normalize_word(b[t]) == normalize_word(a[i]); };

    std::vector<std::vector<std::uint32_t>> table(nb + 1, std::vector<std::uint32_t>(na + 1, 0));
    for (std::size_t t = 0; t < nb; ++t)
        for (std::size_t i = 0; i < na; ++i)
            table[t + 1][i + 1] = matches(t, i) ? table[t][i] + 1 : std::max(table[t][i + 1], table[t + 1][i]);

    // Walks the table back from its far corner, so the operations come out last word first and are
    // reversed before use.
    std::vector<WordOp> ops;
    std::size_t i = nb, j = na;
    while (i > 0 && j > 0) {
        if (matches(i - 1, j - 1)) {
            ops.push_back({Op::Keep, i - 1, j - 1});
            --i;
            --j;
        } else if (table[i - 1][j] >= table[i][j - 1]) {
            ops.push_back({Op::Removed, i - 1, 0});
            --i;
        } else {
            ops.push_back({Op::Inserted, 0, j - 1});
            --j;
        }
    }
    for (; i > 0; --i) ops.push_back({Op::Removed, i - 1, 0});
    for (; j > 0; --j) ops.push_back({Op::Inserted, 0, j - 1});
    std::reverse(ops.begin(), ops.end());

    const auto kept = static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const WordOp& op) { return op.kind == Op::Keep; }));
    // With several dictated words, at least half must survive, otherwise the edit counts as a
    // rewrite and teaches nothing. Of four words, two kept is enough and one is not. A single
    // dictated word is exempt, since replacing it leaves nothing kept.
    if (nb > 1 && 2 * kept < nb) return {};

    std::set<std::string> removed, inserted;
    for (const auto& op : ops) {
        if (op.kind == Op::Removed) {
            // Tokens of pure punctuation normalize to nothing and stay out of the sets; an empty
            // entry would block every pair containing such a token.
            if (auto w = normalize_word(b[op.dictated]); !w.empty()) removed.insert(std::move(w));
        } else if (op.kind == Op::Inserted) {
            if (auto w = normalize_word(a[op.edited]); !w.empty()) inserted.insert(std::move(w));
        }
    }
    // Detects words that moved rather than changed. From "a x b y" to "a y b z" the gaps offer x
    // to y and y to z, but y was both removed and inserted, so both pairs are dropped.
    auto any_in = [](std::string_view side, const std::set<std::string>& set) {
        for (auto word : split_words(side))
            if (set.contains(normalize_word(word))) return true;
        return false;
    };

    std::vector<CorrectionPair> result;
    auto take_run = [&](const std::vector<std::size_t>& r, const std::vector<std::size_t>& ins) {
        // Pure insertions and pure deletions give no pair, and a run too long on either side is
        // dropped whole.
        if (r.empty() || ins.empty() || r.size() > k_max_run_words || ins.size() > k_max_run_words) return;
        std::vector<CorrectionPair> candidates;
        // Equal counts pair the words by position; unequal counts, such as two words merged into
        // one, give a single joined pair. Joining from front to back is correct because a kept
        // word ends the run, leaving its indices consecutive.
        if (r.size() == ins.size()) {
            for (std::size_t k = 0; k < r.size(); ++k) candidates.push_back({std::string(b[r[k]]), std::string(a[ins[k]])});
        } else {
            candidates.push_back({join(b, r.front(), r.back()), join(a, ins.front(), ins.back())});
        }
        for (auto& c : candidates)
            if (!any_in(c.spoken, inserted) && !any_in(c.corrected, removed)) result.push_back(std::move(c));
    };
    std::vector<std::size_t> r, ins;
    for (const auto& op : ops) {
        if (op.kind == Op::Keep) {
            take_run(r, ins);
            r.clear();
            ins.clear();
        } else if (op.kind == Op::Removed) {
            r.push_back(op.dictated);
        } else {
            ins.push_back(op.edited);
        }
    }
    // The last run has no kept word after it to trigger this.
    take_run(r, ins);
    return result;
}

bool is_plausible_correction(std::string_view spoken, std::string_view corrected) {
    const std::string s = normalize_word(spoken);
    const std::string c = normalize_word(corrected);
    // Rejecting empty sides here also keeps the later front and back calls valid.
    if (s.empty() || c.empty() || s == c) return false;
    // Measures the raw bytes, punctuation included; a side of exactly 30 bytes still passes.
    if (spoken.size() > k_max_side_bytes || corrected.size() > k_max_side_bytes) return false;

    const auto words = split_words(s);
    const bool all_stop = std::all_of(words.begin(), words.end(), [](std::string_view w) {
        const auto n = normalize_word(w);
        return !n.empty() && is_stop_word(n);
    });
    if (all_stop) return false;

    const auto sc = code_points(s);
    const auto cc = code_points(c);
    const std::size_t longer = std::max(sc.size(), cc.size());
    const std::size_t shorter = std::min(sc.size(), cc.size());
    // Counts code points: 4 against 1 passes, 5 against 1 does not.
    if (longer > k_max_length_ratio * shorter) return false;

    const std::size_t d = levenshtein(sc, cc);
    // Accepts a distance of up to three quarters of the longer side, in whole numbers to avoid
    // rounding. "kitten" and "sitting" have distance 3 and longer length 7, so 12 <= 21 passes.
    // Beyond that, the first and last characters must both agree.
    if (4 * d <= 3 * longer) return true;
    return sc.front() == cc.front() && sc.back() == cc.back();
}

}  // namespace vesk_lib::dictionary::tracker
