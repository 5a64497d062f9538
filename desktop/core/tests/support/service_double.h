#pragma once
// A stand-in for the speech service (and a GPU endpoint) on 127.0.0.1 at a
// free port. Every request is recorded whole: method, path, headers, raw
// body and, for multipart forms, the parts in the order they were sent.
//
// Answers: each path has a default answer ("/health", "/dictate",
// "/rewrite", "/recordings", "/transcripts", "/account", the account paths
// "/auth/me", "/user/profile", "/user/roles", "/team/members",
// "/invite/create", the glossary paths "/glossary", "/glossary/add",
// "/glossary/remove", "/glossary/import", the feedback paths "/feedback" and "/transcribe"
// and any ".../v1/audio/transcriptions" are built in;
// "/transcripts/" stands for every path below it; any other path answers
// 404). "/meetings" and the paths below it act as the service's meeting
// store (see the block at the end of the class). The sign-in paths act as the service would: "/auth/start" issues a
// ticket for the hash it is sent, "/auth/poll" answers pending until the
// test completes (or denies) the ticket and checks the secret against the
// hash; "/auth/refresh" renews the token by answering the one it was sent. queue() puts answers in front of the default, used one
// per request: any status and body, extra headers (Retry-After, Location),
// a delay before answering, or a dropped connection.
//
// Threading: the server answers on its own threads; every member is safe
// from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace vesk_test {

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string data;
    bool operator==(const RecordedPart&) const = default;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // the path and query exactly as sent, still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // empty for multipart forms
    std::vector<RecordedPart> parts;  // multipart forms only
    std::chrono::steady_clock::time_point at;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
    // Names of the headers that start with the prefix (case-insensitive).
    std::vector<std::string> headers_starting(const std::string& prefix) const;
    std::vector<std::string> part_names() const;
    const RecordedPart* part(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without answering
    // When set, the answer is made from the request (echo a pushed row, say).
    std::function<Reply(const RecordedRequest&)> respond;

    static Reply json(int status, std::string body) { return Reply{.status = status, .body = std::move(body)}; }
    // A body of the service's error shape.
    static Reply error(int status, const std::string& code, const std::string& message = "failed");
    static Reply dropped() { return Reply{.drop = true}; }
    static Reply redirect(const std::string& location, int status = 307);
};

// One ticket that "/auth/start" issued.
struct SignInTicketRecord {
    std::string ticket_id;
    std::string code;
    std::string url;
    std::string poll_secret_hash;
    std::string provider;
    enum class State { Pending, Complete, Denied } state = State::Pending;
    std::string token;
    std::optional<std::string> email;  // none: the answer carries no "email"
};

// ---- Meetings ----

// One chunk the service took, with its text parts ("channel", "seq",
// "start_ms", "wall_ms", "duration_ms", "echo") by name.
struct ServerChunk {
    std::string channel;
    std::uint32_t seq = 0;
    std::string file_name;
    std::string data;
    std::map<std::string, std::string> fields;
};

// The service's copy of one meeting.
struct ServerMeeting {
    std::string id;
    std::string create_body;                            // the JSON of the create, as sent
    std::vector<ServerChunk> chunks;                    // taken, in arrival order
    std::size_t repeated_chunks = 0;                    // chunks sent again for a key it had (answered 409)
    std::vector<std::optional<std::string>> languages;  // each language change; none for null
    std::optional<std::string> end_body;                // the JSON of the end, as sent
    bool deleted = false;
    // Members a test set for the service's own side (status, notes, …),
    // laid over what the reads answer.
    std::string view = "{}";
};

class ServiceDouble {
public:
    ServiceDouble();
    ~ServiceDouble();
    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;

    int port() const { return m_port; }
    std::string base_url() const;  // "http://127.0.0.1:PORT", no trailing slash

    // Answers used before the default, one per request to that path.
    void queue(const std::string& path, Reply reply);
    void queue(const std::string& path, int times, const Reply& reply);
    void set_default(const std::string& path, Reply reply);
    // The next `times` requests to that path (with that method, when one is
    // named) are carried out as usual, but their answers are lost: the
    // connection closes instead.
    void drop_answers(const std::string& path, int times = 1, const std::string& method = "");

    // From now on every request is recorded but its answer waits until
    // let_go() (or the double stops), as a service that is slow to answer.
    void hold_answers();
    void let_go();

    // The tickets issued so far, oldest first.
    std::vector<SignInTicketRecord> tickets() const;
    // The newest ticket is finished in the browser: its next poll with the
    // right secret answers complete with the token (and the e-mail, if any).
    void complete_sign_in(const std::string& token, const std::optional<std::string>& email = std::nullopt);
    // The newest ticket was refused in the browser: its polls answer 403.
    void deny_sign_in();

    std::vector<RecordedRequest> requests(const std::string& path) const;
    std::size_t count(const std::string& path) const { return requests(path).size(); }
    std::vector<RecordedRequest> all_requests() const;
    // Forgets the requests recorded so far.
    void clear_requests();

private:
    Reply next_reply(const RecordedRequest& request);
    // The sign-in and refresh paths; none for any other. Caller holds m_mutex.
    std::optional<Reply> stateful_reply(const RecordedRequest& request);
    void wait_delay(std::chrono::milliseconds delay);
    void drop_connection(const std::string& remote_addr, int remote_port);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_stop_cv;
    bool m_stopping = false;
    bool m_holding = false;
    std::map<std::string, std::deque<Reply>> m_queued;
    std::map<std::string, Reply> m_defaults;
    // By path and method; an empty method stands for any.
    std::map<std::pair<std::string, std::string>, int> m_answers_to_drop;
    std::vector<RecordedRequest> m_requests;
    std::vector<SignInTicketRecord> m_tickets;

public:
    // ---- Meetings ----
    // POST "/meetings" creates (409 for an id it holds, 400 without an id),
    // GET "/meetings" lists, POST "/meetings/" + id + "/chunks" takes a chunk
    // once per (channel, seq) and answers 409 for a repeat, PATCH
    // "/meetings/" + id changes the language or ends the meeting, DELETE
    // removes it; a meeting it does not hold (or no longer) answers 404.
    // GET "/meetings/" + id answers the meeting with its chunks (channel,
    // seq, start_ms, duration_ms, status "done", no text) and "notes" null;
    // the list and the single read both say "recording" until the end came,
    // then "processing", unless set_meeting_view laid other members over them.
    // Queued answers come first, as for every path.
    std::optional<ServerMeeting> meeting(const std::string& id) const;
    // Lays the members of the JSON object over the meeting's reads (false
    // when the double does not hold the meeting or the text is no object).
    bool set_meeting_view(const std::string& id, const std::string& members);
    // An outage of the meetings paths: after `chunks_first` more chunks are
    // taken, every meetings request gets `reply` (by default a dropped
    // connection) until end_meetings_outage().
    void start_meetings_outage(int chunks_first = 0, Reply reply = Reply::dropped());
    void end_meetings_outage();

private:
    // The meetings paths; none for any other. Caller holds m_mutex.
    std::optional<Reply> meetings_reply(const RecordedRequest& request);
    std::map<std::string, ServerMeeting> m_meetings;
    std::optional<Reply> m_meetings_outage;
    int m_outage_countdown = -1;  // chunks still taken before the outage begins; -1: no outage pending
};

// "http://127.0.0.1:PORT" where nothing listens, on a port whose number
// holds `digits` (such as "401"), below the range the system hands out to
// listeners of its own choosing; empty when no such port is free.
std::string closed_address_holding(const std::string& digits);

}  // namespace vesk_test
