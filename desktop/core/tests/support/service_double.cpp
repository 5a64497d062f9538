/*
 * Runs an HTTP server on the loopback address inside the test process, records what clients send
 * and answers with scripted or computed replies. A request passes through one shared handler: it
 * is recorded, waits while answers are held, gets its reply from next_reply, sits out a delay and
 * is then answered or has its connection dropped. The test's thread and the server's worker
 * threads share the queues, defaults, tickets and meetings under m_mutex, while m_stop_cv wakes
 * handlers that are held or delayed. The sign-in and meeting helpers run with that mutex already
 * held.
 */
#include "support/service_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace vesk_test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const std::string k_gpu_suffix = "/v1/audio/transcriptions";
const std::string k_transcript_prefix = "/transcripts/";

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& [n, v] : headers)
        if (n.size() >= prefix.size() && iequals(n.substr(0, prefix.size()), prefix)) out.push_back(n);
    return out;
}

std::vector<std::string> RecordedRequest::part_names() const {
    std::vector<std::string> out;
    for (auto& p : parts) out.push_back(p.name);
    return out;
}

// The pointer leads into this request's own parts, so it lasts no longer than the request;
// requests() hands out copies, which must be kept while it is used.
const RecordedPart* RecordedRequest::part(const std::string& name) const {
    for (auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

Reply Reply::error(int status, const std::string& code, const std::string& message) {
    return json(status, nlohmann::json{{"code", code}, {"error", message}}.dump());
}

Reply Reply::redirect(const std::string& location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", location);
    return r;
}

ServiceDouble::ServiceDouble() : m_server(std::make_unique<httplib::Server>()) {
    m_defaults["/health"] = Reply{.body = "ok", .content_type = "text/plain"};
    m_defaults["/dictate"] = Reply::json(200, R"({"text":"hello world"})");
    m_defaults["/rewrite"] = Reply::json(200, R"({"text":"rewritten"})");
    m_defaults[k_gpu_suffix] = Reply::json(200, R"({"text":"gpu words"})");
    m_defaults["/recordings"] = Reply::json(200, R"({"ok":true})");
    // The history store: a pushed row comes back as the service's copy, a
    // pull finds nothing new, a delete answers the id it was given.
    m_defaults["/transcripts"] = Reply{.respond = [](const RecordedRequest& r) {
        if (r.method == "POST") return Reply::json(200, r.body);
        return Reply::json(200, R"({"snippets":[],"cursor":0,"has_more":false})");
    }};
    // This key is a prefix that next_reply uses for paths below it without a reply of their own.
    // DELETE /transcripts/abc cuts off the 13 characters of the prefix and answers with the id
    // abc.
    m_defaults[k_transcript_prefix] = Reply{.respond = [](const RecordedRequest& r) {
        const std::string id = r.path.substr(k_transcript_prefix.size());
        return Reply::json(200, R"({"id":")" + id + R"(","deleted_at":1700000000000})");
    }};
    m_defaults["/account"] = Reply::json(202, R"({"status":"pending"})");
    m_defaults["/auth/me"] = Reply::json(200, R"({"user":{"first_name":"Dana","tier":"pro","features":[]}})");
    m_defaults["/team/members"] = Reply::json(
        200, R"({"personal":false,"domain":"example.test","members":[{"user_id":"u-1","name":"Dana",)"
             R"("email":"dana@example.test","image_url":null,"is_you":true,"tier":"pro","words_this_month":12}]})");
    m_defaults["/user/profile"] = Reply::json(200, R"({"ok":true})");
    m_defaults["/user/roles"] = Reply::json(200, R"({"ok":true})");
    m_defaults["/invite/create"] = Reply::json(200, R"({"ok":true})");
    m_defaults["/glossary"] = Reply::json(
        200, R"({"domain":"example.com","glossary":[{"id":"g1","term":"Vesk","category":"product","alt_forms":["vest"]}]})");
    m_defaults["/glossary/add"] = Reply::json(200, R"({"ok":true,"id":"g2"})");
    m_defaults["/glossary/remove"] = Reply::json(200, R"({"ok":true})");
    m_defaults["/glossary/import"] = Reply::json(200, R"({"ok":true,"imported":0})");
    m_defaults["/feedback"] = Reply::json(200, R"({"id":"fb-0123456789abcdef"})");
    m_defaults["/transcribe"] = Reply::json(200, R"({"text":"the voice note"})");
    // The first-use funnel's events are taken without an answer body.
    m_defaults["/events"] = Reply{.status = 204};

    // Runs on the server's worker threads, possibly several at once. The reader is null for GET
    // and DELETE, whose body is already in req.body; for POST and PATCH the body must be pulled
    // through it.
    auto handle = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        rec.at = std::chrono::steady_clock::now();
        for (auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
        if (!reader) rec.body = req.body;
        if (reader) {
            if (req.is_multipart_form_data()) {
                (*reader)(
                    [&](const httplib::MultipartFormData& f) {
                        // The first callback opens a part and the second appends to it; a large
                        // part can arrive in several pieces, which is why the data goes to the
                        // last part opened.
                        rec.parts.push_back({f.name, f.filename, f.content_type, {}});
                        return true;
                    },
                    [&](const char* data, size_t n) {
                        rec.parts.back().data.append(data, n);
                        return true;
                    });
            } else {
                (*reader)([&](const char* data, size_t n) {
                    rec.body.append(data, n);
                    return true;
                });
            }
        }
        {
            // Recorded before the gate below, so a test can see a request whose answer is still
            // being held.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(rec);
        }
        {
            std::unique_lock lock(m_mutex);
            // The wait gives up the mutex, so let_go and the destructor can get in. The reply is
            // picked after it, so one queued during the hold is still used.
            m_stop_cv.wait(lock, [this] { return !m_holding || m_stopping; });
        }
        Reply reply = next_reply(rec);
        // The computed reply replaces the whole object, so a delay or drop must be set on what
        // respond returns. It runs without m_mutex held and may call back into this object.
        if (reply.respond) reply = reply.respond(rec);
        if (reply.delay.count() > 0) wait_delay(reply.delay);
        {
            std::lock_guard lock(m_mutex);
            // A count for the exact method is used before one for any method, stored under the
            // empty string, and a request uses up one count at most. The request has taken effect
            // by now: a chunk whose answer is dropped is already stored, so the client's retry
            // meets a 409.
            for (const auto& method : {rec.method, std::string()}) {
                auto it = m_answers_to_drop.find({rec.path, method});
                if (it == m_answers_to_drop.end() || it->second == 0) continue;
                --it->second;
                reply.drop = true;
                break;
            }
        }
        if (reply.drop) {
            drop_connection(req.remote_addr, req.remote_port);
            return;
        }
        res.status = reply.status;
        for (auto& [n, v] : reply.headers) res.set_header(n, v);
        if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
    };
    m_server->Get(".*", [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
    m_server->Post(".*", [handle](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { handle(req, res, &reader); });
    m_server->Delete(".*", [handle](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, nullptr);
    });
    m_server->Patch(".*", [handle](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) { handle(req, res, &reader); });
    m_server->set_keep_alive_max_count(1000);
    // Short, so stopping does not wait on a client's idle pooled connection.
    m_server->set_keep_alive_timeout(1);
    m_server->set_read_timeout(1, 0);
    m_server->set_tcp_nodelay(true);

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("service double: no free port");
    // Waiting until the server runs matters to the destructor, whose stop() has an effect only on
    // a running server.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServiceDouble::~ServiceDouble() {
    {
        // The flag is set under the mutex so that a handler about to wait cannot miss it. Held and
        // delayed handlers must be released first, because the join waits for the workers to
        // finish.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop_cv.notify_all();
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string ServiceDouble::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Takes the lowest port whose decimal form contains the digits and that can be bound: "401" gives
// 1401, or 2401 if 1401 is taken. The result is empty when no port fits or no socket can be made.
std::string closed_address_holding(const std::string& digits) {
    // The kernel picks ephemeral ports from 32768 up, so a lower one stays closed.
    constexpr int k_first_port = 1024;
    constexpr int k_ephemeral_start = 32768;
    for (int port = k_first_port; port < k_ephemeral_start; ++port) {
        if (std::to_string(port).find(digits) == std::string::npos) continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding succeeds only where nothing listens; the port is let go at once.
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (free) return "http://127.0.0.1:" + std::to_string(port);
    }
    return "";
}

// Queued replies are used once, in order, and whatever the method. They come before the defaults
// and the built-in sign-in and meeting logic, which then does not see the request.
void ServiceDouble::queue(const std::string& path, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_queued[path].push_back(std::move(reply));
}

void ServiceDouble::queue(const std::string& path, int times, const Reply& reply) {
    for (int i = 0; i < times; ++i) queue(path, reply);
}

void ServiceDouble::hold_answers() {
    std::lock_guard lock(m_mutex);
    m_holding = true;
}

void ServiceDouble::let_go() {
    {
        std::lock_guard lock(m_mutex);
        m_holding = false;
    }
    m_stop_cv.notify_all();
}

// The entry lasts until it is replaced. Defaults are looked up before the built-in logic, so one
// for /auth/poll means that tickets are no longer consulted there.
void ServiceDouble::set_default(const std::string& path, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_defaults[path] = std::move(reply);
}

std::vector<RecordedRequest> ServiceDouble::requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (auto& r : m_requests)
        if (r.path == path) out.push_back(r);
    return out;
}

void ServiceDouble::clear_requests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

std::vector<RecordedRequest> ServiceDouble::all_requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<SignInTicketRecord> ServiceDouble::tickets() const {
    std::lock_guard lock(m_mutex);
    return m_tickets;
}

// Acts on the newest ticket, the one from the last /auth/start, and throws when there is none. The
// client learns of it at its next /auth/poll.
void ServiceDouble::complete_sign_in(const std::string& token, const std::optional<std::string>& email) {
    std::lock_guard lock(m_mutex);
    if (m_tickets.empty()) throw std::logic_error("service double: no ticket to complete");
    m_tickets.back().state = SignInTicketRecord::State::Complete;
    m_tickets.back().token = token;
    m_tickets.back().email = email;
}

void ServiceDouble::deny_sign_in() {
    std::lock_guard lock(m_mutex);
    if (m_tickets.empty()) throw std::logic_error("service double: no ticket to deny");
    m_tickets.back().state = SignInTicketRecord::State::Denied;
}

// Checked with the library directly, so that the application's own digest
// is not what tests its own output.
std::string sha256_hex_of(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: the byte 0x3c becomes "3" and then "c", and the 32 bytes give 64
        // characters.
        out.push_back(k_digits[b >> 4]);
        out.push_back(k_digits[b & 0x0F]);
    }
    return out;
}

// Expects m_mutex to be held, since it reads and adds tickets; nullopt tells next_reply to go on
// to the next source.
std::optional<Reply> ServiceDouble::stateful_reply(const RecordedRequest& request) {
    using nlohmann::json;
    // Parsing without exceptions turns a malformed body into a value that is not an object, so
    // text() answers with an empty string for it, as for a missing or non-string member.
    const json body = json::parse(request.body, nullptr, false);
    auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                               : std::string();
    };
    if (request.path == "/auth/start") {
        const std::string hash = text("poll_secret_hash");
        if (hash.empty()) return Reply::error(400, "bad_request", "poll_secret_hash missing");
        const std::string n = std::to_string(m_tickets.size() + 1);
        SignInTicketRecord ticket{.ticket_id = "ticket-" + n,
                                  .code = "CODE-" + n,
                                  .url = base_url() + "/sign-in?code=CODE-" + n,
                                  .poll_secret_hash = hash,
                                  .provider = text("provider"),
                                  .state = SignInTicketRecord::State::Pending,
                                  .token = {},
                                  .email = std::nullopt};
        m_tickets.push_back(ticket);
        return Reply::json(200, json{{"code", ticket.code}, {"ticket_id", ticket.ticket_id}, {"url", ticket.url}}.dump());
    }
    if (request.path == "/auth/poll") {
        const std::string id = text("ticket_id");
        auto it = std::find_if(m_tickets.begin(), m_tickets.end(), [&](const auto& t) { return t.ticket_id == id; });
        if (it == m_tickets.end()) return Reply::json(404, R"({"status":"expired"})");
        // The start carried only the secret's hash, and the poll brings the secret itself, which
        // is hashed and compared. A wrong secret and a denied ticket look the same to the client,
        // and both are judged before the state is revealed.
        if (sha256_hex_of(text("poll_secret")) != it->poll_secret_hash || it->state == SignInTicketRecord::State::Denied)
            return Reply::json(403, R"({"status":"denied"})");
        if (it->state == SignInTicketRecord::State::Pending) return Reply::json(200, R"({"status":"pending"})");
        json answer{{"status", "complete"}, {"token", it->token}};
        if (it->email) answer["email"] = *it->email;
        return Reply::json(200, answer.dump());
    }
    if (request.path == "/auth/refresh") {
        const auto bearer = request.header("Authorization").value_or("");
        constexpr std::string_view k_prefix = "Bearer ";
        // The same token comes back: "Bearer abc" answers abc, while a missing header or a bare
        // prefix is a 401.
        if (!bearer.starts_with(k_prefix) || bearer.size() == k_prefix.size())
            return Reply::error(401, "unauthorized");
        return Reply::json(200, json{{"token", bearer.substr(k_prefix.size())}}.dump());
    }
    return std::nullopt;
}

void ServiceDouble::drop_answers(const std::string& path, int times, const std::string& method) {
    std::lock_guard lock(m_mutex);
    m_answers_to_drop[{path, method}] += times;
}

// The first source with a reply wins: the queue, the defaults, transcripts by prefix, sign-in,
// meetings, the transcription suffix, and then a 404. The lock covers the whole choice, so two
// requests cannot take the same queued reply.
Reply ServiceDouble::next_reply(const RecordedRequest& request) {
    const std::string& path = request.path;
    std::lock_guard lock(m_mutex);
    if (auto it = m_queued.find(path); it != m_queued.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
    }
    if (auto it = m_defaults.find(path); it != m_defaults.end()) return it->second;
    if (path.starts_with(k_transcript_prefix)) return m_defaults[k_transcript_prefix];
    if (auto reply = stateful_reply(request)) return std::move(*reply);
    if (auto reply = meetings_reply(request)) return std::move(*reply);
    // A GPU endpoint configured with a path in front of the transcription path.
    if (path.size() >= k_gpu_suffix.size() && path.ends_with(k_gpu_suffix)) return m_defaults[k_gpu_suffix];
    return Reply::json(404, R"({"code":"not_found"})");
}

// A sleep that the destructor can cut short; the mutex is free while it waits, so other requests
// go on.
void ServiceDouble::wait_delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_mutex);
    m_stop_cv.wait_for(lock, delay, [this] { return m_stopping; });
}

// The server library offers no way to drop a connection from a handler, so
// find the accepted socket by its peer port and shut it down.
void ServiceDouble::drop_connection(const std::string& remote_addr, int remote_port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        // A client in this same process has its end of the connection among these descriptors too,
        // but there m_port is the peer's port. The listening socket passes this check and then
        // fails getpeername, as it has no peer.
        if (ntohs(local.sin_port) != m_port) continue;
        len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        // Shutting down instead of closing leaves the descriptor to the server library, which
        // still owns it.
        if (ntohs(peer.sin_port) == remote_port && remote_addr == ip) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// ---- Meetings ----

namespace {

const std::string k_meetings_path = "/meetings";
const std::string k_chunks_suffix = "/chunks";

}  // namespace

// Deleted meetings are returned too, with their flag set, so a test can tell a deletion from an id
// that never came.
std::optional<ServerMeeting> ServiceDouble::meeting(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_meetings.find(id); it != m_meetings.end()) return it->second;
    return std::nullopt;
}

// Merges the members into the overlay that meeting_read applies last; a member given again
// replaces its earlier value. False means an unknown id or text that is not a JSON object.
bool ServiceDouble::set_meeting_view(const std::string& id, const std::string& members) {
    const auto parsed = nlohmann::json::parse(members, nullptr, false);
    std::lock_guard lock(m_mutex);
    auto it = m_meetings.find(id);
    if (it == m_meetings.end() || !parsed.is_object()) return false;
    auto view = nlohmann::json::parse(it->second.view);
    view.update(parsed);
    it->second.view = view.dump();
    return true;
}

namespace {

// What the service's reads say of one meeting: the create's members, the
// status its end gives, and what a test laid over them.
nlohmann::json meeting_read(const ServerMeeting& meeting, bool with_chunks) {
    using nlohmann::json;
    json created = json::parse(meeting.create_body, nullptr, false);
    // updated_at serves as a version: three chunks give 3, and ending the meeting makes it 4.
    json out{{"id", meeting.id},
             {"status", meeting.end_body ? "processing" : "recording"},
             {"updated_at", static_cast<std::int64_t>(meeting.chunks.size()) + (meeting.end_body ? 1 : 0)}};
    if (created.is_object())
        for (const char* key : {"title", "started_at", "source_app", "language"})
            if (created.contains(key)) out[key] = created[key];
    if (meeting.end_body)
        if (json ended = json::parse(*meeting.end_body, nullptr, false); ended.is_object() && ended.contains("ended_at"))
            out["ended_at"] = ended["ended_at"];
    if (with_chunks) {
        json chunks = json::array();
        for (const ServerChunk& chunk : meeting.chunks) {
            json item{{"channel", chunk.channel}, {"seq", chunk.seq}, {"status", "done"}, {"text", ""}};
            // Form fields are text. Digits become a number, "1500" to 1500, and an absent, empty
            // or signed value is left out of the answer.
            for (const char* key : {"start_ms", "wall_ms", "duration_ms"})
                if (auto f = chunk.fields.find(key); f != chunk.fields.end() && !f->second.empty() &&
                                                     f->second.find_first_not_of("0123456789") == std::string::npos)
                    item[key] = std::stoll(f->second);
            chunks.push_back(std::move(item));
        }
        out["chunks"] = std::move(chunks);
        out["notes"] = nullptr;
    }
    // Applied last, so what a test laid over wins over any member above, even status or chunks.
    out.update(json::parse(meeting.view));
    return out;
}

}  // namespace

// The outage begins once this many chunks have been accepted, 0 meaning at once. With 2, the
// countdown goes 2, 1, 0: both chunks get their 200, and the next meetings request of any kind
// gets the reply. Other requests and refused chunks do not count.
void ServiceDouble::start_meetings_outage(int chunks_first, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_meetings_outage = std::move(reply);
    m_outage_countdown = chunks_first;
}

void ServiceDouble::end_meetings_outage() {
    std::lock_guard lock(m_mutex);
    m_meetings_outage.reset();
    m_outage_countdown = -1;
}

// Needs m_mutex held. Paths outside the meetings get nullopt; the slash in the test keeps a path
// such as /meetingsx out.
std::optional<Reply> ServiceDouble::meetings_reply(const RecordedRequest& request) {
    using nlohmann::json;
    const std::string& path = request.path;
    if (path != k_meetings_path && !path.starts_with(k_meetings_path + "/")) return std::nullopt;
    if (m_meetings_outage && m_outage_countdown == 0) return *m_meetings_outage;

    if (path == k_meetings_path) {
        if (request.method == "GET") {
            json list = json::array();
            for (auto& [id, m] : m_meetings)
                if (!m.deleted) list.push_back(meeting_read(m, false));
            return Reply::json(200, json{{"meetings", list}, {"has_more", false}}.dump());
        }
        if (request.method != "POST") return Reply::error(405, "method_not_allowed");
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
            return Reply::error(400, "bad_request", "id missing");
        const std::string id = body["id"].get<std::string>();
        // A deleted meeting keeps its entry, so its id is refused here as well.
        if (m_meetings.contains(id)) return Reply::error(409, "conflict", "meeting exists");
        m_meetings[id] = ServerMeeting{.id = id, .create_body = request.body};
        return Reply::json(201, json{{"id", id}}.dump());
    }

    // /meetings/m1/chunks leaves m1/chunks and then m1 with chunk set, while /meetings/m1 leaves
    // m1 alone. A slash still in the rest, or an empty rest, is a 404, as is a deleted meeting.
    std::string rest = path.substr(k_meetings_path.size() + 1);
    const bool chunk = rest.ends_with(k_chunks_suffix);
    if (chunk) rest.resize(rest.size() - k_chunks_suffix.size());
    auto it = m_meetings.find(rest);
    if (rest.empty() || rest.find('/') != std::string::npos || it == m_meetings.end() || it->second.deleted)
        return Reply::error(404, "not_found");
    ServerMeeting& meeting = it->second;

    if (chunk) {
        if (request.method != "POST") return Reply::error(405, "method_not_allowed");
        const RecordedPart* file = request.part("file");
        const RecordedPart* channel = request.part("channel");
        const RecordedPart* seq = request.part("seq");
        // The digit check must come before stoul, which would accept "-1" and "7x".
        if (!file || !channel || !seq || seq->data.empty() ||
            seq->data.find_first_not_of("0123456789") != std::string::npos)
            return Reply::error(400, "bad_request", "file, channel and seq are needed");
        ServerChunk taken{.channel = channel->data,
                          .seq = static_cast<std::uint32_t>(std::stoul(seq->data)),
                          .file_name = file->filename,
                          .data = file->data};
        // A chunk is identified by channel and seq together. A repeat is counted and refused, and
        // the data of the first stays.
        for (auto& c : meeting.chunks)
            if (c.channel == taken.channel && c.seq == taken.seq) {
                ++meeting.repeated_chunks;
                return Reply::error(409, "conflict", "chunk exists");
            }
        for (auto& part : request.parts)
            if (part.name != "file") taken.fields[part.name] = part.data;
        meeting.chunks.push_back(std::move(taken));
        if (m_meetings_outage && m_outage_countdown > 0) --m_outage_countdown;
        return Reply::json(200, R"({"ok":true})");
    }
    if (request.method == "GET") return Reply::json(200, meeting_read(meeting, true).dump());
    if (request.method == "DELETE") {
        // Only flagged: requests for it now get a 404 and the list leaves it out, but meeting()
        // can still show it.
        meeting.deleted = true;
        return Reply{.status = 204};
    }
    if (request.method != "PATCH") return Reply::error(405, "method_not_allowed");
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::error(400, "bad_request", "not JSON");
    // The whole body is kept, since meeting_read takes ended_at from it; its presence alone turns
    // the status to processing.
    if (body.contains("ended_at")) meeting.end_body = request.body;
    if (body.contains("language")) {
        const json& language = body["language"];
        if (!language.is_null() && !language.is_string()) return Reply::error(400, "bad_request", "bad language");
        // A null language is a choice of its own and is recorded as nullopt, so the list keeps
        // each change in order.
        meeting.languages.push_back(language.is_null() ? std::nullopt
                                                       : std::optional<std::string>(language.get<std::string>()));
    }
    return Reply::json(200, R"({"ok":true})");
}

}  // namespace vesk_test
