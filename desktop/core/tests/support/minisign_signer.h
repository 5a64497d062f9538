/*
 * Makes a new key pair per Signer and writes the public key and signatures as the text a verifier
 * reads. sign hashes the data, signs the digest, then signs that signature together with the
 * trusted comment, so neither can be swapped alone.
 */
#pragma once
// Signing in the minisign layout with a throw-away key, for the tests of
// update signatures and of the updater that checks them.

#include <sodium.h>

#include <cstdlib>
#include <string>

namespace vesk_test {

inline std::string b64(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which goes here: 3 bytes need 5 characters, of
    // which 4 stay.
    out.pop_back();
    return out;
}
inline std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// A throw-away signing key in the minisign layout.
struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The comment in public_file shows these bytes as a little-endian number, so the two change
    // together.
    unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    Signer() {
        // A repeated call returns 1, which is no failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    std::string public_file() const {
        // 2 + 8 + 32 = 42 bytes, or 56 characters in base64.
        std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                          std::string(reinterpret_cast<const char*>(pk), 32);
        return "untrusted comment: minisign public key 0807060504030201\n" + b64(raw) + "\n";
    }
    // trusted must be a single line, since a line break would shift the signature after it.
    std::string sign(const std::string& data, const std::string& trusted) const {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        // "ED" marks a signature over the hash, not over the data itself.
        std::string line = "ED" + std::string(reinterpret_cast<const char*>(id), 8) +
                           std::string(reinterpret_cast<const char*>(sig), 64);
        // Takes the bare 64 signature bytes, without the tag and key id.
        std::string global_msg = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
               trusted + "\n" + b64(global, sizeof global) + "\n";
    }
};


}  // namespace vesk_test
