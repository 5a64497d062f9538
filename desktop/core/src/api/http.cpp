/*
 * Sends HTTP requests through libcurl and returns either a Response or an HttpError.
 * build_http_client creates one share handle, through which the requests of a client use the same
 * connections, DNS answers and TLS sessions. Each send runs its own easy handle on the calling
 * thread and blocks until it is done, while the callbacks fill a Transfer on its stack with
 * headers, body and redirect state. Redirects are followed by curl, but on_header can stop one
 * that would leave the request's origin. After the transfer, send either fills in the rest of the
 * Response or lets classify sort the curl code into an error kind.
 */
#include "api/http.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "util/text.h"

namespace vesk_lib::api {

namespace {

// Line ends are removed only at the back. A line holding just CR LF becomes empty, which is how
// on_header recognises the end of a head.
std::string_view trim_crlf_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl allocates the text, so it is copied into a string and released with curl_free. A part the
// address does not have gives nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// The comparison is a plain one of all three strings, so it is only meaningful for values that
// origin_of has brought to one form.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// Scheme and host in lower case, the port the scheme implies when none is named.
std::optional<Origin> origin_of(CURLU* url) {
    auto scheme = url_part(url, CURLUPART_SCHEME, 0);
    auto host = url_part(url, CURLUPART_HOST, 0);
    if (!scheme || !host) return std::nullopt;
    for (auto& c : *scheme) c = text::ascii_lower(c);
    for (auto& c : *host) c = text::ascii_lower(c);
    // CURLU_DEFAULT_PORT fills in 443 for https and 80 for http, so an address that spells out the
    // usual port equals one that leaves it off.
    return Origin{std::move(*scheme), std::move(*host), url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

// Returns a null handle when the address cannot be parsed. With no flags set, an address without a
// scheme counts as unreadable.
UrlHandle parsed_url(std::string_view url) {
    UrlHandle parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        parsed.reset();
    return parsed;
}

// Where a Location header sends a request that was made to `from`, read as
// curl reads it when it follows; nothing for a target it cannot read.
std::optional<std::string> redirect_target(const std::string& from, const std::string& location) {
    // Setting a second address on a handle that already holds one resolves it against the first:
    // "z" seen from the path /x/y gives /x/z on the same host.
    UrlHandle url = parsed_url(from);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
                    CURLUE_OK)
        return std::nullopt;
    return url_part(url.get(), CURLUPART_URL, 0);
}

// The state of one request, shared between send and the curl callbacks. It lives on send's stack,
// and the callbacks reach it through the user pointer.
struct Transfer {
    Response response;
    std::chrono::steady_clock::time_point start;
    // True once the current answer's head is complete; each new status line clears it. classify
    // uses it to tell a failure in the body from an earlier one.
    bool head_seen = false;

    // Redirect checks of a request kept within its origin.
    bool same_origin_only = false;
    // Stays fixed as the origin every redirect is measured against, while hop_url moves along with
    // the redirects.
    std::string request_url;
    std::string hop_url;  // the address the current answer came from
    long hop_status = 0;
    std::optional<std::string> hop_location;
    bool redirect_refused = false;

    // Called at the end of each answer's head, before curl would follow
    // it; false refuses the redirect.
    bool redirect_allowed() {
        // curl has nowhere to go on a 3xx without a Location, so such an answer is let through and
        // becomes the result.
        if (!same_origin_only || hop_status < 300 || hop_status > 399 || !hop_location)
            return true;
        // The target is resolved against the current hop, because a relative Location refers to
        // the address that sent it, but it is compared with the original request. A Location that
        // cannot be read is refused too.
        auto target = redirect_target(hop_url, *hop_location);
        if (!target || !same_origin(request_url, *target)) {
            redirect_refused = true;
            return false;
        }
        // The next answer comes from here, so its relative Location must be resolved against this
        // address.
        hop_url = std::move(*target);
        return true;
    }
};

// The status of an answer's first line ("HTTP/1.1 307 Temporary Redirect",
// "HTTP/2 200"); 0 when it names none.
long status_of_line(std::string_view line) {
    // Three digits must follow the first space: "HTTP/2 200" gives 200, while "HTTP/1.1 20" gives
    // 0.
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    int digits = 0;
    for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return digits == 3 ? status : 0;
}

// curl calls this once for each piece of the body as it arrives. Any return value other than the
// number of bytes passed in would make it abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.body.append(data, size * count);
    return size * count;
}

// curl passes one complete header line per call, including the status line and the blank line that
// closes the head. The status line resets the state, the lines between collect headers, and the
// blank line decides about a redirect.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx) replaces the headers.
        t->response.headers.clear();
        t->head_seen = false;
        t->hop_status = status_of_line(line);
        t->hop_location.reset();
        return line.size();
    }
    auto trimmed = trim_crlf_ws(line);
    if (trimmed.empty()) {
        // Returning less than the line ends the transfer before curl follows.
        if (!t->redirect_allowed()) return 0;
        // The time counts from the start of the request, so after redirects it includes the
        // earlier hops. Each answer overwrites it, and the last one's value remains.
        if (!t->head_seen) {
            t->head_seen = true;
            t->response.head_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t->start);
        }
        return line.size();
    }
    // Only the first colon separates name and value, so a value such as a date keeps its own. A
    // line without a colon is passed over and the transfer goes on.
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return line.size();
    t->response.headers.push_back(
        {std::string(trimmed.substr(0, colon)), std::string(trim_crlf_ws(trimmed.substr(colon + 1)))});
    // curl follows the first Location of an answer.
    if (!t->hop_location && text::ascii_iequals(t->response.headers.back().name, "Location"))
        t->hop_location = t->response.headers.back().value;
    return line.size();
}

// The probe limit has no curl option; set it where the socket layer allows.
int on_sockopt(void*, curl_socket_t fd, curlsocktype purpose) {
#ifdef TCP_KEEPCNT
    // Only sockets for outgoing connections are changed. The result of setsockopt is not looked
    // at, so if it fails the system's own probe count stays and the connection is still made.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int probes = k_keepalive_probes;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    }
#else
    (void)fd;
    (void)purpose;
#endif
    return CURL_SOCKOPT_OK;
}

// Any version not listed, including "unknown", is reported as HTTP/1.1.
std::string version_text(long v) {
    switch (v) {
        case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
        case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
        case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
        case CURL_HTTP_VERSION_3: return "HTTP/3.0";
        default: return "HTTP/1.1";
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
// Where the transfer stands in a borrowed part; libcurl reads it again from
// the start when it resends the body (a redirect, a rewound connection).
struct BorrowedCursor {
    std::string_view bytes;
    std::size_t at = 0;
};

// Copies as much as fits and returns 0 at the end, which tells curl that the part is complete.
// With 100 bytes, at on 90 and room for 64, it returns 10 and then 0. The subtraction cannot wrap,
// as both this function and seek_borrowed keep at within the size.
std::size_t read_borrowed(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* cursor = static_cast<BorrowedCursor*>(user);
    const std::size_t n = std::min(size * count, cursor->bytes.size() - cursor->at);
    std::memcpy(buffer, cursor->bytes.data() + cursor->at, n);
    cursor->at += n;
    return n;
}

// Lets curl rewind a part it has to send again. A target equal to the size is allowed and means
// the end; one outside the bytes fails and leaves the cursor where it was.
int seek_borrowed(void* user, curl_off_t offset, int origin) {
    auto* cursor = static_cast<BorrowedCursor*>(user);
    const auto size = static_cast<curl_off_t>(cursor->bytes.size());
    curl_off_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<curl_off_t>(cursor->at);
    else if (origin == SEEK_END) base = size;
    else if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    const curl_off_t target = base + offset;
    if (target < 0 || target > size) return CURL_SEEKFUNC_FAIL;
    cursor->at = static_cast<std::size_t>(target);
    return CURL_SEEKFUNC_OK;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Owns the share handle and the mutexes that guard it. curl holds a raw pointer to this object, so
// it must stay at one address while the handle exists.
struct HttpClient::Impl {
    ClientSettings settings;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so that a DNS lookup does
    // not wait for a change to the connection cache.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    // Runs before the members are destroyed, so the mutexes still exist if curl takes a lock while
    // cleaning up.
    ~Impl() {
        if (share) curl_share_cleanup(share);
    }

    // The kind of access curl asks for is ignored; readers also take the lock exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

Request authorized_request(std::string method, std::string url, std::string_view token) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
    return request;
}

// Compares names without regard to letter case and returns the first match. Further headers of the
// same name can only be found by going through headers.
std::optional<std::string> Response::header(std::string_view name) const {
    for (auto& h : headers)
        if (text::ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// classify uses Kind::Timeout only for a request that had connected but got no head. Timeouts
// while connecting or reading the body carry other kinds and are recognised by the cause, so this
// text must stay the same as the prefix written there.
bool HttpError::is_timeout() const {
    return kind == Kind::Timeout || cause.find("operation timed out") != std::string::npos;
}

// Gives the words for the kind, then " for url (", the address and ")", and finally the cause
// after a colon if there is one.
std::string HttpError::describe() const {
    std::string_view words;
    switch (kind) {
        case Kind::Builder:
        case Kind::Mime: words = k_kind_builder; break;
        case Kind::Connect:
        case Kind::Timeout:
        case Kind::Send: words = k_kind_send; break;
        case Kind::Body: words = k_kind_body; break;
        case Kind::Redirect: words = k_kind_redirect; break;
    }
    std::string out(words);
    out += " for url (";
    out += url;
    out += ")";
    if (!cause.empty()) {
        out += ": ";
        out += cause;
    }
    return out;
}

HttpClient build_http_client(const ClientSettings& settings) {
    static std::once_flag global_once;
    // curl's global setup has to run once before any handle is made. If it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(global_once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("the static HTTP client configuration is invalid: curl_global_init");
    });
    auto impl = std::make_shared<HttpClient::Impl>();
    impl->settings = settings;
    impl->share = curl_share_init();
    if (!impl->share) throw std::runtime_error("the static HTTP client configuration is invalid: no share handle");
    // The lock functions are set before any data is shared, so no shared cache is ever used
    // without them.
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock);
    // A raw pointer is enough here: Impl owns the share handle, and a shared_ptr never moves the
    // object it holds.
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, data) != CURLSHE_OK)
            throw std::runtime_error("the static HTTP client configuration is invalid: share option");
    return HttpClient(std::move(impl));
}

namespace {

// Must run while the easy handle is still alive, since it asks the handle for timing and the
// system error.
HttpError classify(CURLcode rc, CURL* easy, const std::string& url, const char* errbuf, bool head_seen, long status) {
    HttpError e;
    e.url = url;
    // curl's buffer names the concrete problem when it was filled; otherwise the general text for
    // the code is used.
    std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
    // The status counts only when the head of the current answer was complete.
    if (head_seen && status > 0) e.status = status;

    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    // The pre-transfer time is set once connecting and any TLS handshake are done, so zero means
    // that the request never got that far.
    bool connected = pretransfer > 0;

    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            e.kind = HttpError::Kind::Builder;
            e.cause = "invalid url: " + detail;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            e.kind = HttpError::Kind::Connect;
            e.cause = "dns error: " + detail;
            break;
        case CURLE_COULDNT_CONNECT:
            e.kind = HttpError::Kind::Connect;
            // curl has one code for every failed connection; the system error is what separates a
            // refusing host from a missing network.
            if (os_errno == ECONNREFUSED) e.cause = "connection refused: " + detail;
            else if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) e.cause = "network is unreachable: " + detail;
            else e.cause = "connect error: " + detail;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            e.kind = HttpError::Kind::Connect;
            e.cause = "tls handshake failed: " + detail;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // Timeouts are split by progress: Connect before the connection is up, Timeout when no
            // complete head came, and Body after the head.
            e.kind = connected ? (head_seen ? HttpError::Kind::Body : HttpError::Kind::Timeout)
                               : HttpError::Kind::Connect;
            e.cause = "operation timed out: " + detail;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            e.kind = HttpError::Kind::Redirect;
            e.cause = "too many redirects: " + detail;
            break;
        // These codes share the default branch, so codes not named anywhere above are sorted by
        // head_seen in the same way.
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        default:
            e.kind = head_seen ? HttpError::Kind::Body : HttpError::Kind::Send;
            e.cause = (rc == CURLE_GOT_NOTHING ? "connection closed before message completed: " : "") + detail;
            break;
    }
    return e;
}

}  // namespace

// Checks the address, sets up an easy handle, performs the transfer and converts the outcome.
// Answers such as 404 or 500 are not errors here: they come back as a Response, and the error side
// is kept for requests that could not be built, sent or read.
HttpResult<Response> HttpClient::send(const Request& request) const {
    auto builder_error = [&](std::string cause) {
        return std::unexpected(HttpError{HttpError::Kind::Builder, request.url, std::move(cause), std::nullopt});
    };
    if (!m_impl) return builder_error("no client");
    if (request.url.empty()) return builder_error("relative URL without a base");
    {
        // curl would guess "http://" for an address without a scheme; refuse it instead.
        CURLU* u = curl_url();
        CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
        if (u) curl_url_cleanup(u);
        if (uc != CURLUE_OK) return builder_error(std::string("invalid url: ") + curl_url_strerror(uc));
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return builder_error("could not start a request");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.same_origin_only = request.redirects == RedirectScope::SameOrigin;
    t.request_url = request.url;
    t.hop_url = request.url;

    const auto& s = m_impl->settings;
    // A forced timeout from the settings beats the request's own, which in turn beats the default
    // of the settings.
    auto total = s.force_timeout ? *s.force_timeout : request.timeout.value_or(s.total_timeout);

    curl_easy_setopt(c, CURLOPT_SHARE, m_impl->share);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for timeouts, which would not work with requests on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // curl copies string options, so the temporary may go away after the call.
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(k_user_agent).c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The limit has to be set for redirects separately, so that an answer cannot lead curl to
    // another protocol.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, k_max_redirects);
    // Credentials stay with the origin they were meant for.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Covers the whole transfer, redirects and body included, and not only the wait for the first
    // byte.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    // HTTP/2 is offered only over TLS; plain http requests use HTTP/1.1.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // No PIPEWAIT: each request runs its own easy transfer on its own
    // thread, and with the shared connection cache a second request to an
    // HTTP/1.1 server would wait for the first's connection forever.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, k_max_idle_per_host);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(k_idle_lifetime.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, k_keepalive_idle_s);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, k_keepalive_interval_s);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            // next starts with the same nodes as the old list. Without the release just before,
            // this reset would free them while they are still in use.
            headers.reset(next);
        }
    };
    for (auto& h : request.headers) add_header(h.name + ": " + h.value);
    // No 100-continue round trip before a large upload.
    add_header("Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    // Declared before the form, so the cursors outlive every read of it.
    std::vector<std::unique_ptr<BorrowedCursor>> cursors;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // A form takes precedence: if both form and body are set, the body is not sent.
    if (request.form) {
        mime.reset(curl_mime_init(c));
        for (auto& p : *request.form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            CURLcode rc = curl_mime_name(part, p.name.c_str());
            if (rc == CURLE_OK && p.borrowed) {
                // curl keeps the cursor's address, so each cursor has its own allocation and stays
                // in place when the vector grows.
                auto& cursor = cursors.emplace_back(std::make_unique<BorrowedCursor>(BorrowedCursor{*p.borrowed}));
                // No free function is passed, because the bytes belong to the caller and have to
                // stay valid until send returns. Stating the size up front lets curl announce the
                // length.
                rc = curl_mime_data_cb(part, static_cast<curl_off_t>(p.borrowed->size()), read_borrowed,
                                       seek_borrowed, nullptr, cursor.get());
            } else if (rc == CURLE_OK) {
                // curl copies these bytes into the part, unlike the borrowed ones.
                rc = curl_mime_data(part, p.data.data(), p.data.size());
            }
            if (rc == CURLE_OK && p.filename) rc = curl_mime_filename(part, p.filename->c_str());
            if (rc == CURLE_OK && p.content_type) rc = curl_mime_type(part, p.content_type->c_str());
            // rc carries the first failure past the remaining steps, so one check per part is
            // enough.
            if (rc != CURLE_OK)
                return std::unexpected(
                    HttpError{HttpError::Kind::Mime, request.url, curl_easy_strerror(rc), std::nullopt});
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (request.body) {
        // curl does not copy the body but reads it from request during the transfer. The explicit
        // size lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    // Form and body options already make the request a POST. For other cases CUSTOMREQUEST
    // replaces only the method word, so a PUT with a body is sent like a POST but named PUT.
    if (request.method == "GET" && !request.form && !request.body) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    else if (request.method != "POST" || (!request.form && !request.body))
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST without content still needs an empty body of length 0; otherwise curl would have no
    // data option to tell it what to send.
    if (request.method == "POST" && !request.form && !request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    }

    // Set right before the transfer, because on_header measures head_after from it.
    t.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    auto end = std::chrono::steady_clock::now();

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Checked before rc: refusing a redirect makes on_header abort the transfer, and classify
    // would report the resulting curl error as Kind::Send.
    if (t.redirect_refused)
        return std::unexpected(HttpError{HttpError::Kind::Redirect, request.url,
                                         std::string(k_cross_origin_redirect), std::nullopt});
    if (rc != CURLE_OK) return std::unexpected(classify(rc, c, request.url, errbuf, t.head_seen, status));

    t.response.status = status;
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    t.response.http_version = version_text(version);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    // The last address after redirects, copied here because the text belongs to the easy handle
    // and goes away with it.
    t.response.url = effective ? effective : request.url;
    t.response.total = std::chrono::duration_cast<std::chrono::milliseconds>(end - t.start);
    // A member is not moved on return by itself; without std::move the whole body would be copied.
    return std::move(t.response);
}

// Gives number and phrase together, such as "404 Not Found". A number not in the list keeps its
// digits and gets k_unknown_status as its phrase.
std::string status_text(long status) {
    std::string_view phrase;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 425: phrase = "Too Early"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: phrase = k_unknown_status; break;
    }
    return std::to_string(status) + " " + std::string(phrase);
}

// Lowers the host and fills in the scheme's usual port just as origin_of does, so results can be
// compared as plain strings. Nothing is returned for an address without a scheme or host.
std::optional<HostPort> host_and_port(std::string_view url) {
    UrlHandle parsed = parsed_url(url);
    if (!parsed) return std::nullopt;
    auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
    if (!host) return std::nullopt;
    for (auto& c : *host) c = text::ascii_lower(c);
    return HostPort{std::move(*host), url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

// Compares scheme, host and port, and leaves path and query aside. An address that cannot be read
// matches nothing, not even itself, so redirect_allowed refuses in that case.
bool same_origin(std::string_view a, std::string_view b) {
    UrlHandle first = parsed_url(a);
    UrlHandle second = parsed_url(b);
    if (!first || !second) return false;
    auto one = origin_of(first.get());
    auto other = origin_of(second.get());
    return one && other && *one == *other;
}

}  // namespace vesk_lib::api
