#pragma once
// Verification of minisign signatures (Ed25519) for downloaded updates.
//
// Threading: pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk::shell::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key as the application context holds it: Base64 of the two-line
// public key file ("untrusted comment: ..." and the key line).
vesk_lib::Result<PublicKey> decode_public_key_base64(std::string_view base64_file);
// The two-line key file itself.
vesk_lib::Result<PublicKey> decode_public_key_file(std::string_view file);

// Verifies a signature file (its four lines) over the data, including the
// trusted comment's global signature. Answers the trusted comment.
vesk_lib::Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_file);

}  // namespace vesk::shell::minisign
