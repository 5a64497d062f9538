#pragma once
// Reading an answer's body as text by the charset its Content-Type names,
// with the labels and decoders of the WHATWG Encoding Standard: a byte-order
// mark wins over the label, an unknown or missing label means UTF-8, and
// bytes that do not decode become U+FFFD. Decoding never fails.
//
// Threading: pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vesk_lib::api {

inline constexpr std::string_view k_default_encoding = "utf-8";

// The encoding's name for a label ("latin1" -> "windows-1252"), ASCII white
// space around it ignored, letters compared without case; nothing for a
// label the standard does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, when the value is visible
// ASCII (tabs allowed) and reads as type/subtype with parameters.
std::optional<std::string> charset_of(std::string_view content_type);

// The body as UTF-8 text, decoded as described above.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace vesk_lib::api
