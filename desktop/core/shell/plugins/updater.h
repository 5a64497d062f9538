#pragma once
// Updates: asks the feed whether a newer version exists, downloads the
// package, checks its minisign signature against the key in the context
// and stages it in the cache folder. Installing the staged package is left
// to the system's package manager: "download_and_install" answers
// {"staged": "<path>"} and "install" says it cannot install here.
//
// The feed is not signed, so what it says is checked against what is: a
// request follows redirects only within its own origin (no other host, no
// step down to plain http), and the package is staged under the version its
// signature's trusted comment names, which must be the one offered.
//
// Feed answer: 204 for no update, or 200 with
//   {"version": "1.2.3", "notes": "...", "pub_date": "...", "url": "https://...",
//    "signature": "<Base64 of the .minisig file>"}
//
// Threading: checks and downloads run on the runtime's blocking pool.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.h"

namespace vesk::shell::plugins {

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

class UpdaterPlugin final : public Plugin {
public:
    static constexpr const char* k_install_unsupported = "installing update packages is not supported on this platform";
    static constexpr const char* k_unversioned_signature = "update signature: the trusted comment names no version";
    static constexpr const char* k_version_mismatch = "update signature: the signed package is version ";
    static constexpr const char* k_insecure_package_url = "update feed: the package address is not https: ";

    std::string name() const override { return "updater"; }
    bool invoke(const AppHandle& app, const std::string& op, Invocation& call) override;

    // The feed address with its placeholders filled in.
    static std::string feed_url(const std::string& endpoint, const std::string& version);
    // The version a signature's trusted comment vouches for: its "version:"
    // field, else the first "N.N.N" in its "file:" name; none when neither.
    static std::optional<std::string> signed_version(const std::string& trusted_comment);
    // A package is fetched over https, or over plain http only from a feed that is itself plain http.
    static bool package_url_allowed(const std::string& endpoint, const std::string& url);
    // True when `candidate` is a higher semantic version than `current`.
    static bool is_newer(const std::string& candidate, const std::string& current);
    // Writes a verified package into `dir` as "vesk-<version>.pkg"; answers its path.
    static vesk_lib::Result<std::filesystem::path> stage_package(const std::filesystem::path& dir,
                                                                 const std::string& version, const std::string& package);
    static vesk_lib::Result<std::optional<UpdateInfo>> parse_feed(long status, const std::string& body,
                                                                  const std::string& current_version);

private:
    std::mutex m_mutex;
    std::optional<UpdateInfo> m_pending;
    std::optional<std::filesystem::path> m_staged;
};

}  // namespace vesk::shell::plugins
