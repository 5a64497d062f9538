// Update signatures: decoding the key the context holds, and checking a
// package against signatures that do and do not match.
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include "startup/app_context.h"
#include "support/minisign_signer.h"

using namespace vesk::shell;

using vesk_test::Signer;

TEST(Minisign, TheContextKeyDecodes) {
    auto ctx = vesk_lib::lib::generated_context({});
    // Base64 packs three bytes into four characters, so 152 characters hold at most 114 bytes.
    EXPECT_EQ(ctx->updater.pubkey_base64.size(), 152u);
    EXPECT_TRUE(minisign::decode_public_key_base64(ctx->updater.pubkey_base64));
    EXPECT_FALSE(minisign::decode_public_key_base64("bm90IGEga2V5"));
}

TEST(Minisign, SignaturesThatMatchAndOnesThatDoNot) {
    // The key under test comes from the first signer; the stranger only supplies a signature made
    // with a different key.
    Signer signer, stranger;
    auto key = minisign::decode_public_key_file(signer.public_file());
    ASSERT_TRUE(key) << key.error();
    const std::string package = "package bytes v1.11.0";
    const std::string good = signer.sign(package, "timestamp:1765000000\tfile:vesk.pkg");

    auto ok = minisign::verify(*key, package, good);
    ASSERT_TRUE(ok) << ok.error();
    // A successful check returns the trusted comment, so callers can use it knowing that the
    // signature covers it.
    EXPECT_EQ(*ok, "timestamp:1765000000\tfile:vesk.pkg");

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* error;
    };
    std::string tampered_comment = good;
    // Both names have eight characters, so only the text changes and the file keeps its layout.
    // The package still matches its own signature, which leaves the comment as the one thing to
    // refuse.
    tampered_comment.replace(tampered_comment.find("vesk.pkg"), 8, "evil.pkg");
    // A signature from another key gets the same error as a changed package.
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
        // The error may only be read from a failed result, so a success has to stop the test here.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}
