/*
 * Reduces each language name or code to a short lower-case code through one table, then
 * upper-cases both and joins them with an arrow.
 */
#include "lib/translate_label.h"

#include <array>
#include <utility>

#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::lib {
namespace {

constexpr std::string_view k_arrow = "→";

// The languages whose code the label uses, by code and by English name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> k_languages = {{
    {"en", "english"},
    {"de", "german"},
    {"fr", "french"},
    {"es", "spanish"},
    {"it", "italian"},
    {"pt", "portuguese"},
    {"nl", "dutch"},
    {"ja", "japanese"},
    {"ko", "korean"},
    {"zh", "chinese"},
    {"hi", "hindi"},
    {"ar", "arabic"},
    {"ru", "russian"},
}};

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    // Advances by whole UTF-8 characters, so count means characters, not bytes; a shorter text
    // comes back whole.
    for (std::size_t n = 0; n < count && end < text.size(); ++n) end += text::utf8_char_at(text, end).length;
    return std::string(text.substr(0, end));
}

std::string side_code(std::string_view side) {
    const std::string lowered = text::to_lower_unicode(text::trim_unicode(side));
    for (const auto& [code, name] : k_languages)
        if (lowered == code || lowered == name) return std::string(code);
    // Sides outside the table still get a label: "pt-BR" matches no entry, is cut to "pt" and
    // shows as "PT", while "Swedish" shows as "SW". An empty side stays empty.
    return first_chars(lowered, 2);
}

}  // namespace

std::string translate_pair_label(std::string_view source, std::string_view target) {
    std::string label = text::to_upper_unicode(side_code(source));
    label += k_arrow;
    label += text::to_upper_unicode(side_code(target));
    return label;
}

}  // namespace vesk_lib::lib
