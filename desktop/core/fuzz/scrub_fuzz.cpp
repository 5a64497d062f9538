// The diagnostics scrubber on any text, with secrets planted in it: a
// credential or a piece of personal data of each kind the rules remove, in
// the framing the rule names, each on a line of its own between "| " and
// " |" so that the bytes around it cannot join it into something else. The
// scrubbed text (and the scrubbed log tail) must hold none of them.
//
// Input: byte 0 and 1 choose which kinds are planted, bytes 2 to 5 seed the
// secrets' letters and places; the rest is the text they are planted in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "feedback/scrub.h"

namespace {

// Deterministic letters from the input's seed.
class Letters {
public:
    explicit Letters(std::uint32_t seed) : m_state(seed * 2654435761u + 1) {}
    std::uint32_t next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
    char from(std::string_view set) { return set[below(set.size())]; }
    std::string run(std::string_view set, std::size_t low, std::size_t high) {
        std::string out;
        for (std::size_t n = between(low, high); n > 0; --n) out += from(set);
        return out;
    }
    std::string pick(std::initializer_list<std::string_view> choices) {
        return std::string(choices.begin()[below(choices.size())]);
    }

private:
    std::uint32_t m_state;
};

constexpr std::string_view k_alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view k_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct Planted {
    std::string kind;
    std::string line;                  // what goes into the text
    std::vector<std::string> secrets;  // what must not come out
};

// One secret of each kind, in the framing its rule claims.
Planted plant(int kind, Letters& l) {
    switch (kind) {
        case 0: {  // an authorisation value
            std::string token = l.from(k_alnum) + l.run("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/=-", 15, 60);
            std::string scheme = l.pick({"Bearer", "bearer", "BEARER", "Basic", "basic"});
            return {"authorisation value", scheme + l.pick({" ", "  ", "\t"}) + token, {token}};
        }
        case 1: {  // a web token
            const std::string_view set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
            std::string payload = l.run(set, 12, 40);
            std::string token = "eyJ" + l.run(set, 4, 20) + "." + payload + "." + l.run(set, 0, 40);
            return {"web token", token, {token, payload}};
        }
        case 2: {  // a vendor key
            std::string key = l.pick({"sk", "pk", "rk", "ghp", "glpat"}) + l.pick({"-", "_"}) +
                              l.run("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 12, 40);
            return {"vendor key", key, {key}};
        }
        case 3: {  // the value of a secret-bearing key
            std::string name = l.pick({"token", "access_token", "refresh_token", "api_key", "api-key", "apikey",
                                        "secret", "password", "passwd", "pwd", "authorization", "cookie",
                                        "session", "code", "ticket", "Password", "TOKEN"});
            std::string quote = l.pick({"", "\"", "'"});
            std::string between = quote + l.pick({"", " "}) + l.pick({":", "="}) + l.pick({"", " ", "\t"}) + quote;
            std::string value = l.from(k_alnum) + l.run("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%()*+-./:<=>?@[]^_`{|~", 11, 32);
            return {"secret-bearing key", name + between + value, {value}};
        }
        case 4: {  // quoted prose
            std::string words;
            for (std::size_t n = l.between(5, 9); n > 0; --n) {
                if (!words.empty()) words += ' ';
                words += l.run(k_letters, 1, 9);
                if (l.below(4) == 0) words += l.pick({"é", "ж", "ß", "ø"});
            }
            return {"quoted prose", "\"" + words + "\"", {words}};
        }
        case 5: {  // quoted prose in typographic quotes
            std::string words;
            for (std::size_t n = l.between(5, 9); n > 0; --n) {
                if (!words.empty()) words += ' ';
                words += l.run(k_letters, 1, 9);
            }
            return {"typographic quoted prose", l.pick({"“", "„"}) + words + l.pick({"”", "“"}), {words}};
        }
        case 6: {  // an e-mail address
            std::string local = l.from(k_alnum) + l.run("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._%+-", 7, 20);
            std::string domain = l.run("abcdefghijklmnopqrstuvwxyz0123456789", 1, 12) + l.pick({"", ".mail", "-x"}) + "." +
                                 l.run(k_letters, 2, 6);
            std::string address = local + "@" + domain;
            return {"e-mail address", address, {address, local + "@"}};
        }
        case 7: {  // an IPv4 address
            std::string ip = std::to_string(l.below(256)) + "." + std::to_string(l.below(256)) + "." +
                             std::to_string(l.below(256)) + "." + std::to_string(l.below(256));
            return {"IPv4 address", ip, {ip}};
        }
        case 8: {  // a user name in a home path
            std::string user = l.from(k_letters) + l.run("abcdefghijklmnopqrstuvwxyz0123456789._-", 5, 15);
            std::string path = l.pick({"/home/", "/Users/", "C:\\Users\\", "d:\\Users\\"}) + user +
                               l.pick({"", "/Documents/notes.txt", "\\AppData\\Local"});
            return {"user name in a home path", path, {user}};
        }
        default: {  // a long opaque string
            std::string opaque = l.from(k_alnum) +
                                 l.run("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_-", 39, 80) +
                                 l.pick({"", "=", "=="});
            return {"long opaque string", opaque, {opaque}};
        }
    }
}

constexpr int k_kinds = 10;

[[noreturn]] void survived(const Planted& p, const std::string& secret, std::string_view where, const std::string& out) {
    std::fprintf(stderr, "a planted %s survived %.*s: \"%s\" (planted as \"%s\")\nthe output:\n%s\n", p.kind.c_str(),
                 static_cast<int>(where.size()), where.data(), secret.c_str(), p.line.c_str(), out.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        (void)vesk_lib::feedback::scrub(std::string_view(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    const unsigned kinds = data[0] | (data[1] << 8);
    Letters letters(static_cast<std::uint32_t>(data[2]) | data[3] << 8 | data[4] << 16 |
                    static_cast<std::uint32_t>(data[5]) << 24);
    const std::string_view text(reinterpret_cast<const char*>(data) + 6, size - 6);

    std::vector<Planted> planted;
    for (int kind = 0; kind < k_kinds; ++kind)
        if (kinds & (1u << kind)) planted.push_back(plant(kind, letters));
    // Each at a place in the text; places in increasing order.
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < planted.size(); ++i) places.push_back(letters.below(text.size() + 1));
    std::sort(places.begin(), places.end());
    std::string input;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < planted.size(); ++i) {
        input.append(text.substr(copied, places[i] - copied));
        copied = places[i];
        input += "\n| " + planted[i].line + " |\n";
    }
    input.append(text.substr(copied));

    const std::string scrubbed = vesk_lib::feedback::scrub(input);
    const std::string tail = vesk_lib::feedback::scrub_log_tail(input);
    for (const auto& p : planted) {
        for (const auto& secret : p.secrets) {
            // A secret the text itself holds may stand there in a framing no rule claims.
            if (text.find(secret) != std::string_view::npos) continue;
            if (scrubbed.find(secret) != std::string::npos) survived(p, secret, "the scrub", scrubbed);
            if (tail.find(secret) != std::string::npos) survived(p, secret, "the log tail's scrub", tail);
        }
    }
    return 0;
}
