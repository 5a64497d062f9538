#pragma once
// Percent-decoding as browsers do it, for URL paths and for values a page
// encoded with encodeURIComponent.
//
// Threading: pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace vesk_lib::text {

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%" followed by two hexadecimal digits becomes that byte; every other
// byte, a "%" that does not start two hex digits and "+" included, stays as
// it is. The answer is bytes, not necessarily UTF-8.
inline std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace vesk_lib::text
