/*
 * Asks a feed for a newer version, fetches the offered package, checks its signature and writes it
 * to the cache folder. The work runs on a blocking thread: a "check" goes through feed_url,
 * http_get and parse_feed and leaves the offer in m_pending, and a later download takes the
 * address and signature from there, so a check has to come first. A download passes
 * package_url_allowed, http_get, minisign::verify and signed_version in that order, and
 * stage_package runs only after they have agreed. m_mutex guards the state these tasks share and
 * is not held during a network request.
 */
#include "shell/plugins/updater.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "logging.h"
#include "util/file_write.h"
#include "shell/minisign.h"
#include "shell/runtime.h"

namespace vesk::shell::plugins {
namespace fs = std::filesystem;
namespace log = vesk_lib::log;
namespace {

constexpr std::string_view k_updater_log_target = "vesk::shell::updater";
// In seconds, for one whole request including its body; each redirect hop starts a new count.
constexpr long k_timeout_s = 60;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// curl's write callback, called once per chunk with the body string as `user`. It has to return
// the full byte count, since curl takes a different number as a write error and aborts the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// The scheme, lower-case host and port of an absolute address; none when it is not one.
std::optional<Origin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> origin;
    // With no flags curl does not guess a scheme, so "host/path" fails here and yields no origin.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // The chain stops at the first part that cannot be read, and the pointers after it stay
        // null, which curl_free accepts below. CURLU_DEFAULT_PORT supplies the scheme's usual port
        // when the address names none.
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            Origin o{scheme, host, port};
            // Scheme and host ignore case, while the comparison of Origin does not. The cast to
            // unsigned char is needed because std::tolower is undefined for negative values.
            for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            origin = std::move(o);
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// As many redirects as the service client follows.
constexpr int k_max_redirects = 10;

// A GET that follows redirects itself, and only those that stay on the
// address's own origin: a feed or a package cannot be swapped by sending
// the request to another host, or down from https to plain http.
vesk_lib::Result<std::pair<long, std::string>> http_get(std::string url) {
    // Fixed before the first request, and each redirect is compared with it rather than with the
    // hop before, so a chain cannot drift away step by step.
    const auto start = origin_of(url);
    if (!start || (start->scheme != "https" && start->scheme != "http"))
        return vesk_lib::fail("http: builder error for url (" + url + ")");
    // Hop 0 is the original request, so up to ten redirects are followed in eleven requests and an
    // eleventh redirect is an error. Each hop has a new handle and an empty body, which keeps a
    // redirect page's text out of the final answer.
    for (int hop = 0;; ++hop) {
        CURL* curl = curl_easy_init();
        if (!curl) return vesk_lib::fail("http: could not start a request");
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // With following turned off curl stops at the redirect and only reports its target through
        // CURLINFO_REDIRECT_URL, which leaves the origin check to this loop.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, start->scheme.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, k_timeout_s);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // Copied before the cleanup, because the text behind `location` belongs to the handle and
        // is freed with it.
        const std::string next = location ? location : "";
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) return vesk_lib::fail(std::string("http: ") + curl_easy_strerror(rc) + " for url (" + url + ")");
        // Whatever is not a redirect with a target counts as the answer, including 404 or 500, so
        // callers must look at the status themselves.
        if (status < 300 || status >= 400 || next.empty()) return std::make_pair(status, std::move(body));
        if (hop >= k_max_redirects)
            return vesk_lib::fail("http: error following redirect (too many) for url (" + url + ")");
        if (origin_of(next) != start) {
            log::warn(k_updater_log_target, "[update] refused a redirect from {} to {}", url, next);
            return vesk_lib::fail("http: error following redirect to another origin for url (" + url + ")");
        }
        url = next;
    }
}

// Reads three numbers with dots between them after an optional "v": "v1.2.3" gives {1, 2, 3}, and
// "1.2" gives none. Text after the third number is ignored, so "1.2.3-beta" gives the same parts
// as "1.2.3".
std::optional<std::array<long, 3>> semver(const std::string& v) {
    std::array<long, 3> parts{};
    std::istringstream in(v.starts_with("v") ? v.substr(1) : v);
    char dot1 = 0, dot2 = 0;
    if (!(in >> parts[0] >> dot1 >> parts[1] >> dot2 >> parts[2]) || dot1 != '.' || dot2 != '.') return std::nullopt;
    return parts;
}

// The first "N.N.N" in a file name that is not part of a longer dotted number.
std::optional<std::string> first_version_in(std::string_view name) {
    // False past the end of the name, which lets the code below look one character ahead without a
    // bounds check of its own.
    const auto digit = [&](std::size_t i) { return i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!digit(i) || (i > 0 && (digit(i - 1) || name[i - 1] == '.'))) continue;
        std::size_t j = i;
        int numbers = 0;
        while (true) {
            if (!digit(j)) break;
            while (digit(j)) ++j;
            ++numbers;
            // A dot is taken in only when a digit follows, so "vesk-1.2.3.pkg" stops after the 3
            // and leaves ".pkg" alone.
            if (numbers == 3 || j >= name.size() || name[j] != '.' || !digit(j + 1)) break;
            ++j;
        }
        if (numbers == 3 && !(j < name.size() && name[j] == '.' && digit(j + 1))) return std::string(name.substr(i, j - i));
        // The character at j is not a digit, so the loop's own step past it cannot miss the start
        // of a number.
        i = j;
    }
    return std::nullopt;
}

const char* target_os() { return "linux"; }
// Chosen when the program is built; other processors send "unknown" to the feed in place of
// {{arch}}.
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

// Does not check the package itself: the caller must have verified it and must pass the version
// its signature names. "v1.2.3" and "1.2.3" lead to the same file, vesk-1.2.3.pkg.
vesk_lib::Result<fs::path> UpdaterPlugin::stage_package(const fs::path& dir, const std::string& version,
                                                        const std::string& package) {
    // The name is made of the parsed numbers alone, so nothing the feed sends can lead it out of the folder.
    auto parts = semver(version);
    if (!parts) return vesk_lib::fail("update feed: version is not semantic: " + version);
    const std::string name = "vesk-" + std::to_string((*parts)[0]) + "." + std::to_string((*parts)[1]) + "." +
                             std::to_string((*parts)[2]) + ".pkg";
    const fs::path file = dir / name;
    const auto refused = [&](const std::string& why) {
        return vesk_lib::fail("could not stage the update in " + dir.string() + ": " + why);
    };
    std::error_code ec;
    // A folder that already exists is no error, and the error code overload reports failures as a
    // result instead of throwing.
    fs::create_directories(dir, ec);
    if (ec) return refused(ec.message());
    // Written under another name, synced and only then renamed: a package
    // cut short (a full disk, a crash) is never found under a package's name,
    // and one staged before stays whole.
    if (auto written = vesk_lib::files::replace_file(file, package); !written) return refused(written.error());
    return file;
}

std::string UpdaterPlugin::feed_url(const std::string& endpoint, const std::string& version) {
    std::string url = replace_all(endpoint, "{{target}}", target_os());
    url = replace_all(url, "{{arch}}", target_arch());
    return replace_all(url, "{{current_version}}", version);
}

// For "timestamp:1<tab>file:vesk-1.2.3.pkg" the first field is skipped and the second gives
// "1.2.3". The text is returned as written, so a leading "v" in a version field stays and callers
// compare through semver.
std::optional<std::string> UpdaterPlugin::signed_version(const std::string& trusted_comment) {
    // Fields are tab-separated "key:value" pairs; an explicit version wins over the one in the file name.
    std::optional<std::string> from_file;
    std::size_t start = 0;
    // An empty comment or a trailing tab gives one last empty field, which matches neither prefix;
    // `start` then moves past the size and ends the loop.
    while (start <= trusted_comment.size()) {
        std::size_t end = trusted_comment.find('\t', start);
        if (end == std::string::npos) end = trusted_comment.size();
        const std::string_view field(trusted_comment.data() + start, end - start);
        if (field.starts_with("version:")) {
            std::string v(field.substr(8));
            // A version field that does not parse ends the search with none, even when a file name
            // seen earlier held a version.
            if (semver(v)) return v;
            return std::nullopt;
        }
        if (field.starts_with("file:") && !from_file) from_file = first_version_in(field.substr(5));
        start = end + 1;
    }
    return from_file;
}

// Only the schemes are weighed, so an https package may live on another host than the feed. An
// address that does not parse on either side is refused.
bool UpdaterPlugin::package_url_allowed(const std::string& endpoint, const std::string& url) {
    const auto feed = origin_of(endpoint);
    const auto package = origin_of(url);
    if (!feed || !package) return false;
    // Plain http only where the feed itself is plain http (a local service in development).
    return package->scheme == "https" || (package->scheme == "http" && feed->scheme == "http");
}

// The arrays compare number by number from the left, so 1.10.0 is newer than 1.9.9. Equal
// versions, or one that does not parse, give false.
bool UpdaterPlugin::is_newer(const std::string& candidate, const std::string& current) {
    auto a = semver(candidate), b = semver(current);
    return a && b && *a > *b;
}

// Has three outcomes: a failure for an unusable answer, an empty optional when there is nothing to
// install, and a filled one for a newer version.
vesk_lib::Result<std::optional<UpdateInfo>> UpdaterPlugin::parse_feed(long status, const std::string& body,
                                                                      const std::string& current_version) {
    if (status == 204) return std::optional<UpdateInfo>{};
    if (status != 200) return vesk_lib::fail("update feed answered status " + std::to_string(status));
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next check.
    Json j = Json::parse(body, nullptr, false);
    if (!j.is_object()) return vesk_lib::fail("update feed: the answer is not a JSON object");
    UpdateInfo info;
    for (auto [key, field] : {std::pair{"version", &info.version}, std::pair{"url", &info.url},
                              std::pair{"signature", &info.signature}}) {
        if (!j.contains(key) || !j[key].is_string()) return vesk_lib::fail(std::string("update feed: missing ") + key);
        *field = j[key].get<std::string>();
    }
    // The notes and the date may be left out or null; any other kind is refused
    // like a missing required field, rather than thrown on.
    for (auto [key, field] : {std::pair{"notes", &info.notes}, std::pair{"pub_date", &info.pub_date}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return vesk_lib::fail(std::string("update feed: ") + key + " is not text");
        *field = it->get<std::string>();
    }
    // Tested ahead of is_newer, which would turn a malformed version into a plain "no update" and
    // hide the feed's error.
    if (!semver(info.version)) return vesk_lib::fail("update feed: version is not semantic: " + info.version);
    if (!is_newer(info.version, current_version)) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>{std::move(info)};
}

// Returns true once the operation is recognised, even if it is rejected; the result itself arrives
// later through the resolver.
bool UpdaterPlugin::invoke(const AppHandle& app, const std::string& op, Invocation& call) {
    if (op == "install") {
        call.resolver.reject(k_install_unsupported);
        return true;
    }
    if (op != "check" && op != "download" && op != "download_and_install") return false;

    // The task can outlast this call, so it holds copies of the resolver, the handle and the
    // operation instead of references. The plugin is captured as a bare pointer and must outlive
    // the task.
    Resolver resolver = call.resolver;
    app.runtime().spawn_blocking([this, app, op, resolver]() mutable {
        const auto& ctx = app.context();
        if (op == "check") {
            auto got = http_get(feed_url(ctx.updater.endpoint, ctx.identity.version));
            if (!got) return resolver.reject(got.error());
            auto info = parse_feed(got->first, got->second, ctx.identity.version);
            if (!info) return resolver.reject(info.error());
            std::lock_guard lock(m_mutex);
            // An answer without an update clears an earlier offer, while a failed check has
            // returned above and leaves it in place.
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
            // Copied out so that the lock is free during the download, and a check finishing
            // meanwhile cannot change the address or signature halfway through.
            std::lock_guard lock(m_mutex);
            pending = m_pending;
        }
        if (!pending) return resolver.reject("no update to download; check first");
        // Decoded ahead of the request, so an unusable key fails without fetching the package.
        auto key = minisign::decode_public_key_base64(ctx.updater.pubkey_base64);
        if (!key) return resolver.reject(key.error());
        if (!package_url_allowed(ctx.updater.endpoint, pending->url))
            return resolver.reject(std::string(k_insecure_package_url) + pending->url);
        auto package = http_get(pending->url);
        if (!package) return resolver.reject(package.error());
        if (package->first != 200) return resolver.reject("update download answered status " + std::to_string(package->first));
        // Base64 turns four characters into at most three bytes, so a buffer as long as the text
        // is large enough; `len` then trims it to what was decoded.
        std::string sig_file(pending->signature.size(), '\0');
        std::size_t len = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(sig_file.data()), sig_file.size(),
                              pending->signature.data(), pending->signature.size(), " \r\n", &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0)
            return resolver.reject("signature: not Base64");
        sig_file.resize(len);
        auto trusted = minisign::verify(*key, package->second, sig_file);
        if (!trusted) {
            log::error(k_updater_log_target, "[update] refused a package: {}", trusted.error());
            return resolver.reject(trusted.error());
        }
        // The feed itself is not signed: the version the package is staged
        // under is the one its signature vouches for, and it has to be the
        // one the feed offered and newer than this one.
        const auto vouched = signed_version(*trusted);
        // Stays empty when the version is accepted. The comparison uses parsed numbers, so
        // "v1.4.0" matches an offered "1.4.0", whereas a package signed as 1.3.0 and offered as
        // 1.4.0 is refused.
        std::string refusal;
        if (!vouched) refusal = k_unversioned_signature;
        else if (semver(*vouched) != semver(pending->version))
            refusal = std::string(k_version_mismatch) + *vouched + ", not " + pending->version;
        else if (!is_newer(*vouched, ctx.identity.version))
            refusal = std::string(k_version_mismatch) + *vouched + ", not newer than " + ctx.identity.version;
        if (!refusal.empty()) {
            log::error(k_updater_log_target, "[update] refused a package: {}", refusal);
            return resolver.reject(refusal);
        }
        auto file = stage_package(app.paths().cache_dir / "updates", *vouched, package->second);
        if (!file) return resolver.reject(file.error());
        {
            std::lock_guard lock(m_mutex);
            m_staged = *file;
        }
        log::info(k_updater_log_target, "[update] version {} downloaded and verified", *vouched);
        // Installing is the package manager's work here: the answer says where the package waits.
        if (op == "download_and_install") return resolver.resolve(Json{{"staged", file->string()}});
        // The offer stays in m_pending after staging, so a further download works without another
        // check.
        resolver.resolve(nullptr);
    });
    return true;
}

}  // namespace vesk::shell::plugins
