/*
 * Connects the front end's dictionary commands to the dictionary store. Each body runs one lambda
 * through AppState::with_dictionary, and the store's value or error text comes back out unchanged.
 * The lambdas in register_dictionary_commands take the arguments from the CommandCall by name,
 * call the matching body and turn its result into an Answer, with null standing for a success that
 * has no value.
 */
#include "commands/dictionary_commands.h"

#include <utility>

#include "app/dispatcher.h"
#include "dictionary/store.h"
#include "logging.h"
#include "util/text.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;
namespace store = dictionary::store;

constexpr std::string_view k_dictionary_commands_log_target = "vesk_lib";

// Characters, not bytes: the log line speaks of the edit as the user sees it.
std::size_t characters(std::string_view text) {
    // decode_lenient moves pos forward itself, so the loop header only counts. Each decoding step
    // adds one: "né" is three bytes in UTF-8 and counts as 2.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) text::decode_lenient(text, pos);
    return count;
}

Answer dictionary_answer(const Status& done) { return done ? Answer::ok(nullptr) : Answer::error(done.error()); }

// Takes the result by value so that its payload can be moved into the JSON instead of copied. A
// Status goes to the plain overload above, because an exact non-template match is preferred.
template <class T>
Answer dictionary_answer(Result<T> result) {
    return result ? Answer::ok(Json(std::move(*result))) : Answer::error(result.error());
}

}  // namespace

Result<Json> get_dictionary(AppState& state) {
    auto entries = state.with_dictionary([](store::DictionaryStore& s) { return store::list_entries(s); });
    if (!entries) return fail(entries.error());
    // Starts as an explicit array: a default Json is null, so an empty dictionary would otherwise
    // reach the front end as null instead of [].
    Json list = Json::array();
    for (const auto& entry : *entries) list.push_back(store::entry_json(entry));
    return list;
}

Status add_dictionary_entry(AppState& state, std::string_view spoken, std::string_view corrected) {
    return state.with_dictionary(
        [&](store::DictionaryStore& s) { return store::add_manual_entry(s, spoken, corrected); });
}

Status remove_dictionary_entry(AppState& state, std::int64_t id) {
    return state.with_dictionary([&](store::DictionaryStore& s) { return store::delete_entry(s, id); });
}

Result<std::uint64_t> record_correction(AppState& state, std::string_view before, std::string_view after) {
    // The return type is spelled out because the lambda returns both fail(...) and a plain size,
    // from which no single type could be deduced.
    auto learned = state.with_dictionary([&](store::DictionaryStore& s) -> Result<std::uint64_t> {
        // The date is needed by learn_from_edit, so a clock failure ends the command before
        // anything is learned.
        auto today = store::today_local(s);
        if (!today) return fail(today.error());
        auto pairs = store::learn_from_edit(s, before, after, *today);
        if (!pairs) return fail(pairs.error());
        return pairs->size();
    });
    // Logged on success only, also when 0 pairs were stored. The line carries the count and the
    // two lengths but not the dictated text: changing "teh" into "the" logs 3→3.
    if (learned)
        log::info(k_dictionary_commands_log_target, "[cmd] record_correction stored {} pair(s) from a {}→{} char edit", *learned,
                  characters(before), characters(after));
    return learned;
}

std::optional<std::string> get_dictionary_problem(AppState& state) {
    const bool unavailable = state.with_dictionary([](store::DictionaryStore& s) { return s.unavailable.load(); });
    // An empty optional means the store opened normally; the registered command turns it into JSON
    // null.
    if (!unavailable) return std::nullopt;
    return std::string(store::k_unavailable_text);
}

Result<std::string> export_dictionary(AppState& state) {
    return state.with_dictionary([](store::DictionaryStore& s) { return store::export_json(s); });
}

Result<std::uint64_t> import_dictionary(AppState& state, std::string_view json) {
    return state.with_dictionary([&](store::DictionaryStore& s) { return store::import_entries(s, json); });
}

// The command names and the argument keys, such as "spoken" and "corrected", are the contract with
// the front end, so a rename here has to be made on both sides.
void register_dictionary_commands() {
    register_command("get_dictionary",
                     [](CommandCall& call) { return dictionary_answer(get_dictionary(call.state<AppState>())); });
    register_command("add_dictionary_entry", [](CommandCall& call) {
        return dictionary_answer(add_dictionary_entry(call.state<AppState>(), call.text("spoken"), call.text("corrected")));
    });
    register_command("remove_dictionary_entry", [](CommandCall& call) {
        return dictionary_answer(remove_dictionary_entry(call.state<AppState>(), call.integer("id")));
    });
    register_command("record_correction", [](CommandCall& call) {
        return dictionary_answer(record_correction(call.state<AppState>(), call.text("before"), call.text("after")));
    });
    register_command("get_dictionary_problem", [](CommandCall& call) {
        const auto problem = get_dictionary_problem(call.state<AppState>());
        return Answer::ok(problem ? Json(*problem) : Json(nullptr));
    });
    register_command("export_dictionary",
                     [](CommandCall& call) { return dictionary_answer(export_dictionary(call.state<AppState>())); });
    register_command("import_dictionary", [](CommandCall& call) {
        return dictionary_answer(import_dictionary(call.state<AppState>(), call.text("json")));
    });
}

}  // namespace vesk_lib::lib
