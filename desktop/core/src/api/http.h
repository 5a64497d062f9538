#pragma once
// The one HTTP client of the process, over libcurl. Every copy of a client
// handle shares one connection pool, DNS cache and TLS session cache, so
// consecutive requests to the service reuse a warm connection.
//
// send() is synchronous: it blocks its thread until the answer body has been
// read, so callers run it on the runtime's blocking pool (or on a thread of
// their own), never on a runtime worker or the main thread.
//
// Transport failures carry a description whose words the failure messages
// of the dictation match on: "error sending request", "operation timed out",
// "dns error", "connection refused", "network is unreachable", followed by
// " for url (" + address + ")".
//
// Threading: a client handle and its copies are safe from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_lib::api {

inline constexpr std::string_view k_user_agent = "Plinox-Dravell/1.10.18";
inline constexpr std::chrono::milliseconds k_default_total_timeout{30'000};
inline constexpr std::chrono::milliseconds k_connect_timeout{3'000};
inline constexpr long k_max_redirects = 10;
inline constexpr long k_max_idle_per_host = 8;
inline constexpr std::chrono::seconds k_idle_lifetime{90};
inline constexpr long k_keepalive_idle_s = 2;
inline constexpr long k_keepalive_interval_s = 1;
inline constexpr int k_keepalive_probes = 2;

// Kinds of failure, each with the fixed words its description starts with.
inline constexpr std::string_view k_kind_builder = "builder error";
inline constexpr std::string_view k_kind_send = "error sending request";
inline constexpr std::string_view k_kind_body = "request or response body error";
inline constexpr std::string_view k_kind_decode = "error decoding response body";
inline constexpr std::string_view k_kind_redirect = "error following redirect";
inline constexpr std::string_view k_unknown_status = "<unknown status code>";
// The cause of a redirect failure whose target lies outside the request's origin.
inline constexpr std::string_view k_cross_origin_redirect = "redirect to another origin refused";

// How far a request follows redirects.
enum class RedirectScope {
    // Only to the scheme, host and port of the request's own address: an
    // answer from anywhere else must never pass for the service's.
    SameOrigin,
    // To any http or https address; the bearer header stays behind.
    AnyOrigin,
};

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    // When set, the part's bytes are read from here instead of `data`,
    // straight into the request as it goes out: a large attachment is then
    // never copied. The bytes must stay alive and unchanged until send()
    // returns.
    std::optional<std::string_view> borrowed = std::nullopt;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // A raw body sent as is (give its Content-Type in headers) ...
    std::optional<std::string> body;
    // ... or a multipart form; at most one of the two.
    std::optional<std::vector<FormPart>> form;
    // Replaces the client's total time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    RedirectScope redirects = RedirectScope::SameOrigin;
};

// A request that carries the session token as its bearer credential, in
// the first header.
Request authorized_request(std::string method, std::string url, std::string_view token);

struct Response {
    long status = 0;
    std::string http_version;   // "HTTP/1.1", "HTTP/2.0", ...
    std::string url;            // the address that answered, after redirects
    std::vector<Header> headers;
    std::string body;
    // Time from the start of send() until the answer's head, and until its end.
    std::chrono::milliseconds head_after{0};
    std::chrono::milliseconds total{0};

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status <= 299; }
};

struct HttpError {
    enum class Kind {
        Builder,   // the request could not be built (bad address, bad form)
        Mime,      // the form builder refused a part
        Connect,   // DNS, refused, unreachable, connect time-out, TLS handshake
        Timeout,   // the total time-out ran out after the connection was made
        Send,      // the connection failed while the request was sent or before an answer
        Body,      // the answer's head arrived but its body could not be read
        Redirect,  // too many redirects, an unusable target or one outside the allowed origin
    };
    Kind kind = Kind::Send;
    std::string url;
    std::string cause;                // the lower-level reason
    std::optional<long> status;       // set when the answer's head had arrived

    bool is_connect() const { return kind == Kind::Connect; }
    bool is_timeout() const;
    // A failure while sending the request or waiting for its answer.
    bool is_request() const { return kind == Kind::Send || kind == Kind::Timeout; }
    // "error sending request for url (https://x/dictate): operation timed out"
    std::string describe() const;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Settings of one client. The defaults are the production ones; tests
// shorten the time-outs.
struct ClientSettings {
    std::chrono::milliseconds total_timeout = k_default_total_timeout;
    std::chrono::milliseconds connect_timeout = k_connect_timeout;
    // When set, every request uses this total time-out, also one that sets
    // its own; lets tests exercise long per-request time-outs quickly.
    std::optional<std::chrono::milliseconds> force_timeout;
};

class HttpClient {
public:
    // An empty handle; send() on it fails with a builder error.
    HttpClient() = default;

    HttpResult<Response> send(const Request& request) const;
    bool valid() const { return m_impl != nullptr; }

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    friend HttpClient build_http_client(const ClientSettings&);
    std::shared_ptr<Impl> m_impl;
};

// Built once by the set-up and kept in AppState. A failure here means the
// fixed configuration is broken, so it throws (start-up ends).
HttpClient build_http_client(const ClientSettings& settings = {});

// "503 Service Unavailable"; "599 <unknown status code>" without a standard phrase.
std::string status_text(long status);

// The host (lower case; an IPv6 literal in its brackets) and the port that
// an address names, the scheme's default port when it names none, as the
// client itself reads the address; nothing for an address it cannot read.
struct HostPort {
    std::string host;
    std::string port;
};
std::optional<HostPort> host_and_port(std::string_view url);

// Both addresses name the same scheme, host and port (the scheme's default
// port when none is named; scheme and host in any case). False when either
// cannot be read.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace vesk_lib::api
