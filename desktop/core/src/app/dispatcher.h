#pragma once
// The command dispatcher: the one function the shell hands every page call
// to, and the registry through which the application's modules attach the
// bodies of the commands in the command table.
//
// For each call the dispatcher finds the name in the table, takes the
// injected values and then the arguments in the row's order, runs the body
// and sends its answer. The first value that cannot be taken answers its
// error text and the body does not run. A name outside the table, or one
// whose body is not attached, is left unhandled so the shell answers
// "not found" and the front end treats the feature as absent.
//
// Threading: invoke_handler runs on the main thread (the shell calls it
// there). Sync and inline bodies run on it before invoke_handler returns;
// async bodies run on the runtime's worker threads, several at once, and
// answer from there. Registration happens while the application is set up,
// before its loop runs; afterwards the registries are only read, from any
// thread. Nothing here takes a lock or writes a log line.
//
//   register_injected_state("state", [](const AppHandle& a) { return a.try_state<AppState>(); });
//   register_command("set_theme", [](CommandCall& call) {
//       Status saved = save_theme(call.app(), call.state<AppState>(), call.text("theme"));
//       return saved ? Answer::ok(nullptr) : Answer::error(saved.error());
//   });

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "app/command_args.h"
#include "app/command_table.h"
#include "shell/app.h"

namespace vesk_lib::lib {

// One call of a command as its body sees it: the call's own parts and the
// values already taken for it. Accessors name the argument by its key; a
// key the command's row does not declare with that kind is a programming
// error and stops the process.
class CommandCall {
public:
    CommandCall(const CommandSpec& row, vesk::shell::Invocation& invocation);

    std::string_view name() const { return m_spec.name; }
    const CommandSpec& row() const { return m_spec; }
    const vesk::shell::AppHandle& app() const { return m_invocation.app; }
    const std::string& window_label() const { return m_invocation.window_label; }
    const vesk::shell::Headers& headers() const { return m_invocation.headers; }
    const vesk::shell::Payload& payload() const { return m_invocation.payload; }

    // The taken arguments; the body may move them out.
    std::string& text(std::string_view key);
    std::optional<std::string>& opt_text(std::string_view key);
    bool boolean(std::string_view key);
    std::int64_t integer(std::string_view key);
    std::optional<std::uint32_t> opt_count(std::string_view key);
    std::optional<Json>& json(std::string_view key);
    config::Combo& combo(std::string_view key);
    std::vector<std::string>& texts(std::string_view key);
    template <class T>
    const T& record(std::string_view key) {
        const RecordValue& r = record_value(key);
        if (r.type != std::type_index(typeid(T))) misuse("record of another type", key);
        return *static_cast<const T*>(r.value.get());
    }

    // An injected managed state, found by its type among those the row injects.
    template <class T>
    std::shared_ptr<T> shared_state() const {
        return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
    }
    template <class T>
    T& state() const {
        return *shared_state<T>();
    }

    // Takes the injected values, then the arguments, in the row's order;
    // answers the first error text. The adapter calls it before the body.
    Status take_all();

    // Hands the call's answer to the body, to be sent later from any thread
    // (once; later sends are ignored). The Answer the body then returns is
    // not sent. For an asynchronous command whose work goes on elsewhere,
    // so that its worker is not held while it waits.
    vesk::shell::Resolver defer_answer() { return std::move(m_invocation.resolver); }

private:
    struct Injected {
        std::type_index type = std::type_index(typeid(void));
        std::shared_ptr<void> value;
    };

    ArgValue& arg(std::string_view key, ArgKind kind);
    const RecordValue& record_value(std::string_view key);
    std::shared_ptr<void> state_by_type(std::type_index type) const;
    [[noreturn]] void misuse(std::string_view what, std::string_view key) const;

    const CommandSpec& m_spec;
    vesk::shell::Invocation& m_invocation;
    std::array<Injected, k_max_injected> m_injected{};
    std::array<ArgValue, k_max_args> m_args{};
};

// A command body: answers Answer::ok(value) (null for nothing),
// Answer::raw(bytes) or Answer::error(text).
using CommandBody = std::function<vesk::shell::Answer(CommandCall&)>;

// Answers the managed state an injected key stands for, or null when it is
// not managed.
using StateLookup = std::function<std::shared_ptr<void>(const vesk::shell::AppHandle&)>;

// Attaches the body of a command of the table. False, and nothing changes,
// when the name is not in the table or already has a body.
bool register_command(std::string_view name, CommandBody body);

// Tells the dispatcher how to find the state an injected key ("state",
// "meetings", "ms") stands for. A later registration of a key replaces the
// earlier one. "app" needs none: the handle comes with every call.
void register_injected_state(std::string_view key, std::type_index type, StateLookup lookup);

// The same, with the type taken from the lookup's answer (a shared_ptr<T>).
template <class F>
void register_injected_state(std::string_view key, F lookup) {
    using Ptr = std::invoke_result_t<F&, const vesk::shell::AppHandle&>;
    using T = typename Ptr::element_type;
    register_injected_state(key, std::type_index(typeid(T)),
                            [lookup = std::move(lookup)](const vesk::shell::AppHandle& app) -> std::shared_ptr<void> {
                                return std::static_pointer_cast<void>(lookup(app));
                            });
}

// The same, for a state managed as T.
template <class T>
void register_injected_state(std::string_view key) {
    register_injected_state(key, [](const vesk::shell::AppHandle& app) { return app.try_state<T>(); });
}

// The answer of a command that answers null when it succeeds.
inline vesk::shell::Answer null_or_error(const Status& done) {
    return done ? vesk::shell::Answer::ok(nullptr) : vesk::shell::Answer::error(done.error());
}

bool has_command_body(std::string_view name);
// The names that have a body, in table order.
std::vector<std::string_view> registered_commands();

// Detaches every body, injected-state lookup and registered record reader.
void reset_command_registry_for_tests();

// The shell's handler: true when the name is in the table and has a body
// (the command then answers the call itself, now or later); false leaves
// the call unanswered for the shell to reject as not found.
bool invoke_handler(vesk::shell::Invocation&& call);

}  // namespace vesk_lib::lib
