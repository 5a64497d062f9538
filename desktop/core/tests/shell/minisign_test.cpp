// Update signatures: decoding the key the context holds, and checking a
// package against signatures that do and do not match.
#include "shell/minisign.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "startup/app_context.h"

using namespace vesk::shell;

namespace {

std::string b64(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// A throw-away signing key in the minisign layout.
struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    Signer() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    std::string public_file() const {
        std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                          std::string(reinterpret_cast<const char*>(pk), 32);
        return "untrusted comment: minisign public key 0807060504030201\n" + b64(raw) + "\n";
    }
    std::string sign(const std::string& data, const std::string& trusted) const {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        std::string line = "ED" + std::string(reinterpret_cast<const char*>(id), 8) +
                           std::string(reinterpret_cast<const char*>(sig), 64);
        std::string global_msg = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
               trusted + "\n" + b64(global, sizeof global) + "\n";
    }
};

}  // namespace

TEST(Minisign, TheContextKeyDecodes) {
    auto ctx = vesk_lib::lib::generated_context({});
    EXPECT_EQ(ctx->updater.pubkey_base64.size(), 152u);
    EXPECT_TRUE(minisign::decode_public_key_base64(ctx->updater.pubkey_base64));
    EXPECT_FALSE(minisign::decode_public_key_base64("bm90IGEga2V5"));
}

TEST(Minisign, SignaturesThatMatchAndOnesThatDoNot) {
    Signer signer, stranger;
    auto key = minisign::decode_public_key_file(signer.public_file());
    ASSERT_TRUE(key) << key.error();
    const std::string package = "package bytes v1.11.0";
    const std::string good = signer.sign(package, "timestamp:1765000000\tfile:vesk.pkg");

    auto ok = minisign::verify(*key, package, good);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "timestamp:1765000000\tfile:vesk.pkg");

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* error;
    };
    std::string tampered_comment = good;
    tampered_comment.replace(tampered_comment.find("vesk.pkg"), 8, "evil.pkg");
    std::string other_id = stranger.sign(package, "x");
    const Case cases[] = {
        {"changed package", package + "!", good, "signature: does not match the file"},
        {"changed trusted comment", package, tampered_comment, "signature: the trusted comment was changed"},
        {"another key's signature", package, other_id, "signature: does not match the file"},
        {"not a signature file", package, "hello", "signature: malformed signature file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = minisign::verify(*key, c.data, c.signature);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}
