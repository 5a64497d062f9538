/*
 * Turns a page call into one run of the body attached to its table row. invoke_handler looks the
 * name up and runs the body in place or as a spawned task; both paths meet in run_command, where
 * take_all fills the slots of a CommandCall and the body reads them back through the accessors.
 * Bodies and state sources sit in two function-local statics without a lock, so registration has
 * to be finished before calls arrive.
 */
#include "app/dispatcher.h"

#include <cstdio>
#include <cstdlib>

#include "shell/runtime.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;
using vesk::shell::AppHandle;
using vesk::shell::Invocation;

// Bodies by table index. A shared pointer lets an async task keep its body
// alive without copying it.
std::array<std::shared_ptr<const CommandBody>, k_command_count>& bodies() {
    static std::array<std::shared_ptr<const CommandBody>, k_command_count> slots;
    return slots;
}

struct StateSource {
    std::string key;
    // std::type_index has no default constructor, so void stands in until a real type is set.
    std::type_index type = std::type_index(typeid(void));
    StateLookup lookup;
};

// One entry per injected key; there are only a few.
std::vector<StateSource>& state_sources() {
    static std::vector<StateSource> sources;
    return sources;
}

const StateSource* find_state_source(std::string_view key) {
    for (const auto& source : state_sources())
        if (source.key == key) return &source;
    return nullptr;
}

// The adapter: takes everything the row names, runs the body, answers once.
void run_command(const CommandSpec& row, const CommandBody& body, Invocation& invocation) {
    CommandCall call(row, invocation);
    if (auto taken = call.take_all(); !taken) {
        invocation.resolver.reject(std::move(taken).error());
        return;
    }
    invocation.resolver.send(body(call));
}

}  // namespace

// ---- CommandCall ----

CommandCall::CommandCall(const CommandSpec& row, Invocation& invocation) : m_spec(row), m_invocation(invocation) {}

// Slots are filled by position: entry i of the row's lists lands in m_injected[i] or m_args[i],
// which is how arg() finds a value again. For a row injecting "app" and "state", slot 0 stays
// empty and slot 1 holds the state.
Status CommandCall::take_all() {
    for (std::size_t i = 0; i < m_spec.injected.size(); ++i) {
        const std::string_view key = m_spec.injected[i];
        if (key == k_inject_app) continue;  // the handle comes with the call and never fails
        const StateSource* source = find_state_source(key);
        // A key without a source and a lookup that answers null end in the same missing-state
        // error.
        std::shared_ptr<void> value = source ? source->lookup(m_invocation.app) : nullptr;
        if (!value) return fail(missing_state_text(key, m_spec.name));
        m_injected[i] = Injected{source->type, std::move(value)};
    }
    for (std::size_t i = 0; i < m_spec.args.size(); ++i) {
        const ArgSpec& row = m_spec.args[i];
        auto value = take_argument(ArgItem{m_spec.name, row.key, m_invocation.payload}, row);
        if (!value) return fail(std::move(value).error());
        m_args[i] = std::move(*value);
    }
    return {};
}

// The kind has to match as well as the key, because std::get in the accessors throws when the
// variant holds another alternative. The reference points into m_args, so a value the body moves
// out is gone for a second read.
ArgValue& CommandCall::arg(std::string_view key, ArgKind kind) {
    for (std::size_t i = 0; i < m_spec.args.size(); ++i)
        if (m_spec.args[i].key == key && m_spec.args[i].kind == kind) return m_args[i];
    misuse("no argument of this kind", key);
}

std::string& CommandCall::text(std::string_view key) { return std::get<std::string>(arg(key, ArgKind::Text)); }
std::optional<std::string>& CommandCall::opt_text(std::string_view key) {
    return std::get<std::optional<std::string>>(arg(key, ArgKind::OptionalText));
}
bool CommandCall::boolean(std::string_view key) { return std::get<bool>(arg(key, ArgKind::Boolean)); }
std::int64_t CommandCall::integer(std::string_view key) { return std::get<std::int64_t>(arg(key, ArgKind::Integer)); }
std::optional<std::uint32_t> CommandCall::opt_count(std::string_view key) {
    return std::get<std::optional<std::uint32_t>>(arg(key, ArgKind::OptionalCount));
}
std::optional<Json>& CommandCall::json(std::string_view key) {
    return std::get<std::optional<Json>>(arg(key, ArgKind::OptionalJson));
}
config::Combo& CommandCall::combo(std::string_view key) { return std::get<config::Combo>(arg(key, ArgKind::Combo)); }
std::vector<std::string>& CommandCall::texts(std::string_view key) {
    return std::get<std::vector<std::string>>(arg(key, ArgKind::TextList));
}
const RecordValue& CommandCall::record_value(std::string_view key) {
    return std::get<RecordValue>(arg(key, ArgKind::Record));
}

// The null test passes over unused slots and the one "app" leaves empty. If two injected states
// shared a type, the first in row order would be returned.
std::shared_ptr<void> CommandCall::state_by_type(std::type_index type) const {
    for (const auto& injected : m_injected)
        if (injected.value && injected.type == type) return injected.value;
    misuse("no injected state of this type", type.name());
}

void CommandCall::misuse(std::string_view what, std::string_view key) const {
    // A body asking for something its row does not provide is a build-time
    // mistake; stopping names it at once instead of answering garbage.
    std::fprintf(stderr, "command %.*s: %.*s: %.*s\n", static_cast<int>(m_spec.name.size()), m_spec.name.data(),
                 static_cast<int>(what.size()), what.data(), static_cast<int>(key.size()), key.data());
    std::abort();
}

// ---- Registry ----

bool register_command(std::string_view name, CommandBody body) {
    const auto index = command_index(name);
    // The index is tested first because the last condition dereferences it. An empty body is
    // refused here, since calling an empty std::function throws.
    if (!index || !body || bodies()[*index]) return false;
    bodies()[*index] = std::make_shared<const CommandBody>(std::move(body));
    return true;
}

void register_injected_state(std::string_view key, std::type_index type, StateLookup lookup) {
    // Replacing in place keeps one entry per key, so the first match in find_state_source is the
    // only one.
    for (auto& source : state_sources()) {
        if (source.key == key) {
            source.type = type;
            source.lookup = std::move(lookup);
            return;
        }
    }
    state_sources().push_back(StateSource{std::string(key), type, std::move(lookup)});
}

bool has_command_body(std::string_view name) {
    const auto index = command_index(name);
    return index && bodies()[*index];
}

std::vector<std::string_view> registered_commands() {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < k_command_count; ++i)
        if (bodies()[i]) names.push_back(command_table()[i].name);
    return names;
}

void reset_command_registry_for_tests() {
    for (auto& body : bodies()) body.reset();
    state_sources().clear();
    reset_record_readers_for_tests();
}

// ---- Routing ----

bool invoke_handler(Invocation&& call) {
    const auto index = command_index(call.command);
    // Returning before call is moved from leaves it whole for the shell to answer.
    if (!index) return false;
    std::shared_ptr<const CommandBody> body = bodies()[*index];
    // A command without a body yet is answered like an unknown one, so the
    // front end treats the feature as absent.
    if (!body) return false;
    const CommandSpec& row = command_table()[*index];

    switch (row.mode) {
        case Mode::Sync:
        case Mode::Inline: {
            // CommandCall only refers to the invocation, so this local has to outlive run_command.
            Invocation owned = std::move(call);
            run_command(row, *body, owned);
            return true;
        }
        case Mode::Async: {
            auto owned = std::make_shared<Invocation>(std::move(call));
            // Copied out first, because the closure below takes over owned and leaves this pointer
            // null.
            AppHandle app = owned->app;
            // row may be captured by reference because it names an element of the constant table,
            // not a local.
            app.runtime().spawn([&row, body = std::move(body), owned = std::move(owned)] {
                run_command(row, *body, *owned);
            });
            return true;
        }
    }
    return false;
}

}  // namespace vesk_lib::lib
