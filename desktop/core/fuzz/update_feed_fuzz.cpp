// The update feed's answer and the minisign files on any bytes.
//
// Input: parts apart by NUL bytes:
//   0  the feed's answer body (read as a 200 answer, and as the package's
//      signature: the trusted comment the version is taken from)
//   1  a public key file, and the same read as the Base64 the context holds
//   2  a package
//   3  a signature file over the package (checked with the fixed key below)
//   4  a feed address, checked against the package address in the answer
// A signature checks out against the fixed key only over what that key
// signed: the seeds' packages and trusted comments. Anything else passing
// would be a forgery.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/minisign.h"
#include "shell/plugins/updater.h"

namespace minisign = vesk::shell::minisign;
using vesk::shell::plugins::UpdaterPlugin;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The key the seeds' signatures were made with (libsodium's Ed25519 from
// this fixed seed, in the minisign layout), so that the corpus keeps
// verifying and the fuzzer starts from signatures that pass.
struct FixedKey {
    minisign::PublicKey key;
    FixedKey() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pk, sk, seed);
        for (std::size_t i = 0; i < 8; ++i) key.key_id[i] = static_cast<std::uint8_t>(8 - i);
        for (std::size_t i = 0; i < 32; ++i) key.key[i] = pk[i];
    }
};

const FixedKey& fixed_key() {
    static const FixedKey key;
    return key;
}

// What the fixed key signed (and nothing else).
constexpr std::string_view k_signed_package = "vesk update package 9.9.9\n";
constexpr std::string_view k_signed_comments[] = {
    "timestamp:1700000000\tfile:vesk-9.9.9.pkg",
    "timestamp:1700000000\tfile:vesk.pkg\tversion:9.9.9",
};

std::vector<std::string> split_parts(std::string_view data) {
    std::vector<std::string> parts;
    while (parts.size() < 4) {
        auto nul = data.find('\0');
        if (nul == std::string_view::npos) break;
        parts.emplace_back(data.substr(0, nul));
        data.remove_prefix(nul + 1);
    }
    parts.emplace_back(data);
    parts.resize(5);
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = split_parts(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string& body = parts[0];
    const std::string current = "1.2.3";

    auto feed = UpdaterPlugin::parse_feed(200, body, current);
    if (feed && *feed) {
        const auto& info = **feed;
        if (!UpdaterPlugin::is_newer(info.version, current)) fail("the feed offered an older version", info.version);
        (void)UpdaterPlugin::package_url_allowed(parts[4], info.url);
        // The signature as the download reads it.
        std::string signature(info.signature.size(), '\0');
        std::size_t length = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(signature.data()), signature.size(),
                              info.signature.data(), info.signature.size(), " \r\n", &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) == 0) {
            signature.resize(length);
            (void)minisign::verify(fixed_key().key, parts[2], signature);
        }
    }
    (void)UpdaterPlugin::parse_feed(204, body, current);
    (void)UpdaterPlugin::parse_feed(404, body, current);

    // Versions: never each newer than the other, never newer than itself.
    if (UpdaterPlugin::is_newer(parts[0], parts[1]) && UpdaterPlugin::is_newer(parts[1], parts[0]))
        fail("two versions each newer than the other", parts[0] + " / " + parts[1]);
    if (UpdaterPlugin::is_newer(parts[0], parts[0])) fail("a version newer than itself", parts[0]);
    if (auto vouched = UpdaterPlugin::signed_version(body); vouched && UpdaterPlugin::is_newer(*vouched, *vouched))
        fail("a vouched version newer than itself", *vouched);
    (void)UpdaterPlugin::package_url_allowed(parts[4], parts[0]);
    (void)UpdaterPlugin::feed_url(parts[4], parts[1]);

    (void)minisign::decode_public_key_file(parts[1]);
    if (auto key = minisign::decode_public_key_base64(parts[1])) (void)minisign::verify(*key, parts[2], parts[3]);
    if (auto trusted = minisign::verify(fixed_key().key, parts[2], parts[3])) {
        bool known = false;
        for (auto comment : k_signed_comments) known = known || *trusted == comment;
        if (parts[2] != k_signed_package || !known) fail("a signature passed that the key never made", *trusted);
    }
    return 0;
}
