/*
 * Checks that data was signed with a known Ed25519 key. Key files and signature files are split
 * into lines, and their payload lines are decoded from Base64 and cut at fixed offsets: a two-byte
 * algorithm mark, an eight-byte key id, then the key or the signature. verify() goes from cheap
 * checks of shape and key id to two signature checks, one over the data and one over the trusted
 * comment, and hands out the comment only after both pass.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vesk::shell::minisign {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";
constexpr std::size_t k_key_bytes = 2 + 8 + 32;
constexpr std::size_t k_sig_bytes = 2 + 8 + 64;

std::optional<std::vector<std::uint8_t>> b64(std::string_view text) {
    // An upper bound, cut to the real length below: the 56 characters of a key line get 45 bytes
    // for its 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // With no end pointer given, libsodium fails on leftover characters instead of stopping early;
    // spaces and line ends are skipped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The views point into the caller's text, which must outlive them. A final line end adds no empty
// line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

vesk_lib::Result<PublicKey> decode_public_key_file(std::string_view file) {
    auto ls = lines(file);
    if (ls.size() < 2 || !ls[0].starts_with(k_untrusted_prefix))
        return vesk_lib::fail("public key: expected a comment line and a key line");
    auto raw = b64(ls[1]);
    if (!raw || raw->size() != k_key_bytes) return vesk_lib::fail("public key: the key line is not 42 bytes of Base64");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return vesk_lib::fail("public key: not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

vesk_lib::Result<PublicKey> decode_public_key_base64(std::string_view base64_file) {
    auto file = b64(base64_file);
    if (!file) return vesk_lib::fail("public key: not Base64");
    return decode_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

vesk_lib::Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_file) {
    // A repeated call returns 1, not 0, so only a negative result is a failure.
    if (sodium_init() < 0) return vesk_lib::fail("signature: crypto library unavailable");
    auto ls = lines(signature_file);
    if (ls.size() < 4 || !ls[0].starts_with(k_untrusted_prefix) || !ls[2].starts_with(k_trusted_prefix))
        return vesk_lib::fail("signature: malformed signature file");
    auto sig = b64(ls[1]);
    if (!sig || sig->size() != k_sig_bytes) return vesk_lib::fail("signature: malformed signature line");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return vesk_lib::fail("signature: made with another key");

    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return vesk_lib::fail("signature: unknown algorithm");

    const std::uint8_t* ed = sig->data() + 10;
    int rc;
    if (prehashed) {
        // An "ED" signature covers the 64-byte BLAKE2b hash of the data, an "Ed" one the data
        // itself; another digest length would give another hash.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(ed, digest.data(), digest.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(ed, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    }
    if (rc != 0) return vesk_lib::fail("signature: does not match the file");

    const std::string_view trusted = ls[2].substr(k_trusted_prefix.size());
    auto global = b64(ls[3]);
    if (!global || global->size() != crypto_sign_BYTES) return vesk_lib::fail("signature: malformed global signature");
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix. This ties the comment to this one signature, so it cannot be moved to another.
    std::vector<std::uint8_t> signed_part(ed, ed + 64);
    signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
        return vesk_lib::fail("signature: the trusted comment was changed");
    return std::string(trusted);
}

}  // namespace vesk::shell::minisign
