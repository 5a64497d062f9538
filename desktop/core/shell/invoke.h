#pragma once
// One call of a named command from a page, and the one-shot channel that
// answers it.
//
// Threading: an Invocation is owned by whoever handles it and may be moved
// to any thread. A Resolver may be used from any thread; only its first
// answer is delivered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::shell {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The arguments of a call: a JSON value (normally an object keyed by the
// argument names) or a raw byte body.
class Payload {
public:
    Payload() : m_value(Json::object()) {}
    explicit Payload(Json value) : m_value(std::move(value)) {}
    static Payload bytes(std::string raw) {
        Payload p;
        p.m_value = Raw{std::move(raw)};
        return p;
    }

    bool is_bytes() const { return std::holds_alternative<Raw>(m_value); }
    // The JSON value, or nullptr for a byte body.
    const Json* json() const { return std::get_if<Json>(&m_value); }
    const std::string* raw() const {
        auto* r = std::get_if<Raw>(&m_value);
        return r ? &r->data : nullptr;
    }

private:
    struct Raw {
        std::string data;
    };
    std::variant<Json, Raw> m_value;
};

// The answer a command gives.
struct Answer {
    enum class Kind { Value, Bytes, Error };
    Kind kind = Kind::Value;
    Json value;         // Value and Error
    std::string bytes;  // Bytes

    static Answer ok(Json v) { return Answer{Kind::Value, std::move(v), {}}; }
    static Answer raw(std::string b) { return Answer{Kind::Bytes, nullptr, std::move(b)}; }
    static Answer error(Json e) { return Answer{Kind::Error, std::move(e), {}}; }
};

class Resolver {
public:
    using Sink = std::function<void(std::uint32_t id, Answer answer)>;

    Resolver() = default;
    Resolver(std::string command, std::uint32_t id, Sink sink)
        : m_state(std::make_shared<State>(std::move(command), id, std::move(sink))) {}

    void resolve(Json value) { send(Answer::ok(std::move(value))); }
    void resolve_bytes(std::string bytes) { send(Answer::raw(std::move(bytes))); }
    void reject(Json error) { send(Answer::error(std::move(error))); }
    void send(Answer answer) {
        if (!m_state || m_state->done.exchange(true)) return;
        if (m_state->sink) m_state->sink(m_state->id, std::move(answer));
    }
    bool answered() const { return m_state && m_state->done.load(); }
    const std::string& command() const {
        static const std::string none;
        return m_state ? m_state->command : none;
    }
    std::uint32_t id() const { return m_state ? m_state->id : 0; }

private:
    struct State {
        State(std::string c, std::uint32_t i, Sink s) : command(std::move(c)), id(i), sink(std::move(s)) {}
        std::string command;
        std::uint32_t id;
        Sink sink;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> m_state;
};

inline std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }
inline std::string not_allowed_text(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

}  // namespace vesk::shell
