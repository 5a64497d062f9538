#include "shell/plugins/updater.h"

#include <curl/curl.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "logging.h"
#include "shell/minisign.h"
#include "shell/runtime.h"

namespace vesk::shell::plugins {
namespace fs = std::filesystem;
namespace log = vesk_lib::log;
namespace {

constexpr std::string_view k_updater_log_target = "vesk::shell::updater";
constexpr long k_timeout_s = 60;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// A plain GET; answers the status and body.
vesk_lib::Result<std::pair<long, std::string>> http_get(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return vesk_lib::fail("http: could not start a request");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, k_timeout_s);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return vesk_lib::fail(std::string("http: ") + curl_easy_strerror(rc) + " for url (" + url + ")");
    return std::make_pair(status, std::move(body));
}

std::optional<std::array<long, 3>> semver(const std::string& v) {
    std::array<long, 3> parts{};
    std::istringstream in(v.starts_with("v") ? v.substr(1) : v);
    char dot1 = 0, dot2 = 0;
    if (!(in >> parts[0] >> dot1 >> parts[1] >> dot2 >> parts[2]) || dot1 != '.' || dot2 != '.') return std::nullopt;
    return parts;
}

const char* target_os() { return "linux"; }
const char* target_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace

vesk_lib::Result<fs::path> UpdaterPlugin::stage_package(const fs::path& dir, const std::string& version,
                                                        const std::string& package) {
    // The name is made of the parsed numbers alone, so nothing the feed sends can lead it out of the folder.
    auto parts = semver(version);
    if (!parts) return vesk_lib::fail("update feed: version is not semantic: " + version);
    const std::string name = "vesk-" + std::to_string((*parts)[0]) + "." + std::to_string((*parts)[1]) + "." +
                             std::to_string((*parts)[2]) + ".pkg";
    const fs::path file = dir / name;
    // Written under another name first: a package cut short is never found under a package's name.
    const fs::path part = dir / (name + ".part");
    const auto refused = [&] {
        std::error_code ignored;
        fs::remove(part, ignored);
        return vesk_lib::fail("could not stage the update in " + dir.string());
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(package.data(), static_cast<std::streamsize>(package.size()));
        out.flush();
        if (!out) return refused();
    }
    fs::rename(part, file, ec);
    if (ec) return refused();
    return file;
}

std::string UpdaterPlugin::feed_url(const std::string& endpoint, const std::string& version) {
    std::string url = replace_all(endpoint, "{{target}}", target_os());
    url = replace_all(url, "{{arch}}", target_arch());
    return replace_all(url, "{{current_version}}", version);
}

bool UpdaterPlugin::is_newer(const std::string& candidate, const std::string& current) {
    auto a = semver(candidate), b = semver(current);
    return a && b && *a > *b;
}

vesk_lib::Result<std::optional<UpdateInfo>> UpdaterPlugin::parse_feed(long status, const std::string& body,
                                                                      const std::string& current_version) {
    if (status == 204) return std::optional<UpdateInfo>{};
    if (status != 200) return vesk_lib::fail("update feed answered status " + std::to_string(status));
    Json j = Json::parse(body, nullptr, false);
    if (!j.is_object()) return vesk_lib::fail("update feed: the answer is not a JSON object");
    UpdateInfo info;
    for (auto [key, field] : {std::pair{"version", &info.version}, std::pair{"url", &info.url},
                              std::pair{"signature", &info.signature}}) {
        if (!j.contains(key) || !j[key].is_string()) return vesk_lib::fail(std::string("update feed: missing ") + key);
        *field = j[key].get<std::string>();
    }
    info.notes = j.value("notes", "");
    info.pub_date = j.value("pub_date", "");
    if (!semver(info.version)) return vesk_lib::fail("update feed: version is not semantic: " + info.version);
    if (!is_newer(info.version, current_version)) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>{std::move(info)};
}

bool UpdaterPlugin::invoke(const AppHandle& app, const std::string& op, Invocation& call) {
    if (op == "install") {
        call.resolver.reject(k_install_unsupported);
        return true;
    }
    if (op != "check" && op != "download" && op != "download_and_install") return false;

    Resolver resolver = call.resolver;
    app.runtime().spawn_blocking([this, app, op, resolver]() mutable {
        const auto& ctx = app.context();
        if (op == "check") {
            auto got = http_get(feed_url(ctx.updater.endpoint, ctx.identity.version));
            if (!got) return resolver.reject(got.error());
            auto info = parse_feed(got->first, got->second, ctx.identity.version);
            if (!info) return resolver.reject(info.error());
            std::lock_guard lock(m_mutex);
            m_pending = *info;
            if (!*info) return resolver.resolve(nullptr);
            resolver.resolve(Json{{"version", (*info)->version},
                                  {"currentVersion", ctx.identity.version},
                                  {"notes", (*info)->notes},
                                  {"body", (*info)->notes},
                                  {"date", (*info)->pub_date}});
            return;
        }
        std::optional<UpdateInfo> pending;
        {
            std::lock_guard lock(m_mutex);
            pending = m_pending;
        }
        if (!pending) return resolver.reject("no update to download; check first");
        auto key = minisign::decode_public_key_base64(ctx.updater.pubkey_base64);
        if (!key) return resolver.reject(key.error());
        auto package = http_get(pending->url);
        if (!package) return resolver.reject(package.error());
        if (package->first != 200) return resolver.reject("update download answered status " + std::to_string(package->first));
        std::string sig_file(pending->signature.size(), '\0');
        std::size_t len = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(sig_file.data()), sig_file.size(),
                              pending->signature.data(), pending->signature.size(), " \r\n", &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0)
            return resolver.reject("signature: not Base64");
        sig_file.resize(len);
        if (auto ok = minisign::verify(*key, package->second, sig_file); !ok) {
            log::error(k_updater_log_target, "[update] refused a package: {}", ok.error());
            return resolver.reject(ok.error());
        }
        auto file = stage_package(app.paths().cache_dir / "updates", pending->version, package->second);
        if (!file) return resolver.reject(file.error());
        {
            std::lock_guard lock(m_mutex);
            m_staged = *file;
        }
        log::info(k_updater_log_target, "[update] version {} downloaded and verified", pending->version);
        // Installing is the package manager's work here: the answer says where the package waits.
        if (op == "download_and_install") return resolver.resolve(Json{{"staged", file->string()}});
        resolver.resolve(nullptr);
    });
    return true;
}

}  // namespace vesk::shell::plugins
