/*
 * Opens and closes a PulseAudio connection on a threaded main loop, and turns the server's
 * asynchronous calls into blocking ones that return a value or an error text. A query takes the
 * LoopLock, starts an operation whose callback fills a variable on the caller's stack, and sleeps
 * in finish(). Sleeping gives up the lock, so the loop thread can run the callbacks; the
 * operation's state callback then wakes the sleeper through signal(). Device and stream lists are
 * gathered in a Collect and pass through collected(), which sorts them by index or turns a refusal
 * into an error.
 */
#include "platform/linux/pulse_connection.h"

#include <algorithm>
#include <utility>

namespace vesk::platform::pulse {

namespace {

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

bool is_final(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

}  // namespace

// Early returns leave the cleanup to the destructor, which copes with a connection built only
// partway: no loop, or a loop without a context.
AudioResult<std::unique_ptr<Connection>> Connection::open(const std::string& client_name) {
    std::unique_ptr<Connection> c(new Connection());
    c->m_loop = pa_threaded_mainloop_new();
    if (!c->m_loop) return std::unexpected(std::string("cannot create the PulseAudio main loop"));

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, client_name.c_str());
    c->m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->m_loop), client_name.c_str(), props);
    // The context holds its own copy of the properties, so the list is released here whether or
    // not a context came back.
    pa_proplist_free(props);
    if (!c->m_context) return std::unexpected(std::string("cannot create a PulseAudio context"));
    // Registered before the loop thread starts, so no state change can be missed and no lock is
    // needed yet.
    pa_context_set_state_callback(c->m_context, &Connection::on_state, c.get());

    if (pa_threaded_mainloop_start(c->m_loop) < 0)
        return std::unexpected(std::string("cannot start the PulseAudio main loop"));

    // Declared after c, so an early return releases the lock first and destroys the connection
    // second. In the other order the destructor would join the loop thread while this thread still
    // held the lock that thread needs.
    LoopLock lock(*c);
    // Spawning a sound server from a dictation tool would surprise the user
    // and, in tests, leave daemons behind; a missing server is an answer.
    if (pa_context_connect(c->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected("cannot connect to the sound server: " + c->error_text());
    // The state is read with the lock held and only wait() gives the lock up, so a change cannot
    // slip in between the check and the sleep. A wake-up for an intermediate state just goes round
    // again.
    for (;;) {
        auto state = pa_context_get_state(c->m_context);
        if (state == PA_CONTEXT_READY) break;
        if (is_final(state)) return std::unexpected("cannot connect to the sound server: " + c->error_text());
        c->wait();
    }
    return c;
}

Connection::~Connection() {
    if (!m_loop) return;
    if (m_context) {
        // The lock covers the context's teardown only. It must be released before the stop below,
        // because the loop thread needs it to finish and the join would otherwise never return.
        LoopLock lock(*this);
        // Removed before the disconnect, which itself moves the context to PA_CONTEXT_TERMINATED:
        // on_state() would take that for a lost connection and call the handler during an ordinary
        // shutdown.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
        m_on_lost = nullptr;
    }
    // Joins the loop thread: after this no callback of ours can run.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

bool Connection::in_loop_thread() const { return pa_threaded_mainloop_in_thread(m_loop) != 0; }

std::string Connection::error_text() const { return pa_strerror(pa_context_errno(m_context)); }

void Connection::wait() { pa_threaded_mainloop_wait(m_loop); }

// The 0 means the loop thread does not pause until a waiter accepts the signal. With 1 it would
// block until somebody called pa_threaded_mainloop_accept(), which no wait() here does.
void Connection::signal() { pa_threaded_mainloop_signal(m_loop, 0); }

void Connection::set_lost_handler(std::function<void(const std::string&)> handler) { m_on_lost = std::move(handler); }

void Connection::on_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    auto state = pa_context_get_state(context);
    // Atomic, so ready() can be read without the lock; m_was_ready is touched only here, on the
    // loop thread.
    self->m_ready = state == PA_CONTEXT_READY;
    if (state == PA_CONTEXT_READY) self->m_was_ready = true;
    // A failure before the first PA_CONTEXT_READY is not reported here, since open() is still
    // waiting and returns it as its own error. Clearing m_was_ready keeps a second final state
    // from reporting the same loss twice.
    if (is_final(state) && self->m_was_ready) {
        self->m_was_ready = false;
        if (self->m_on_lost) self->m_on_lost("the connection to the sound server was lost: " + self->error_text());
    }
    self->signal();
}

AudioResult<void> Connection::finish(pa_operation* operation, const std::string& what) {
    if (!operation) return std::unexpected(what + ": " + error_text());
    // The callbacks that collect results do not signal, so this one does the waking. It fires for
    // a cancelled operation too, which is how a broken connection ends the wait instead of leaving
    // it asleep.
    pa_operation_set_state_callback(
        operation, [](pa_operation*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    // Read while our reference is still held; after the unref below the operation may be gone.
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    if (!done) return std::unexpected(what + ": " + error_text());
    return {};
}

namespace {

// What an info callback collects; `failed` keeps the server's refusal apart
// from "no such entity", which is an answer.
template <class Info>
struct Collect {
    std::vector<Info> items;
    bool failed = false;
    bool missing = false;
};

void note_end(pa_context* c, int eol, bool& failed, bool& missing) {
    // PulseAudio passes 0 with each entry, a positive value at the end of the list and a negative
    // one on error, so only the last case is looked at here.
    if (eol >= 0) return;
    // An unknown name leaves `failed` unset, so collected() returns an empty list and first_of()
    // turns that into an absent value rather than an error.
    if (pa_context_errno(c) == PA_ERR_NOENTITY) missing = true;
    else failed = true;
}

// What sources and sinks have alike: the server's index and name, the
// description shown to people, and the sample format.
template <class Info, class Raw>
Info identified(const Raw& i) {
    // The raw struct and its strings belong to PulseAudio and last only as long as the callback,
    // so everything kept is copied.
    Info s;
    s.index = i.index;
    s.name = text_or_empty(i.name);
    s.description = text_or_empty(i.description);
    s.desc = i.sample_spec;
    return s;
}

SourceInfo to_source(const pa_source_info& i) {
    auto s = identified<SourceInfo>(i);
    // PA_INVALID_INDEX marks an ordinary source such as a microphone. For a monitor of sink 3
    // without a name the text becomes "3", which keeps is_monitor() true.
    if (i.monitor_of_sink != PA_INVALID_INDEX) {
        s.monitor_of_sink = text_or_empty(i.monitor_of_sink_name);
        // A monitor whose sink has no name still is a monitor.
        if (s.monitor_of_sink.empty()) s.monitor_of_sink = std::to_string(i.monitor_of_sink);
    }
    return s;
}

SinkInfo to_sink(const pa_sink_info& i) {
    auto s = identified<SinkInfo>(i);
    s.monitor_source = text_or_empty(i.monitor_source_name);
    s.mute = i.mute != 0;
    return s;
}

void on_source(pa_context* c, const pa_source_info* i, int eol, void* data) {
    auto* out = static_cast<Collect<SourceInfo>*>(data);
    // The closing call carries no source, so the pointer is used only when eol is 0.
    if (eol == 0 && i) out->items.push_back(to_source(*i));
    note_end(c, eol, out->failed, out->missing);
}

// The id a program gives for itself; a missing or malformed one reads as 0.
std::uint32_t process_id_of(const pa_proplist* props) {
    const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text || !*text) return 0;
    std::uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        // The check after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot overflow however long the text is. "4294967295" is accepted, while
        // "4294967296" and "12a" both give 0.
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// The file name of the executable a program gives for itself; empty when it did not.
std::string binary_of(const pa_proplist* props) {
    return text_or_empty(props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_BINARY) : nullptr);
}

void on_source_output(pa_context* c, const pa_source_output_info* i, int eol, void* data) {
    auto* out = static_cast<Collect<SourceOutputInfo>*>(data);
    if (eol == 0 && i)
        out->items.push_back({.index = i->index,
                              .client = i->client,
                              .pid = process_id_of(i->proplist),
                              .binary = binary_of(i->proplist),
                              .corked = i->corked != 0});
    note_end(c, eol, out->failed, out->missing);
}

void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* data) {
    auto* out = static_cast<Collect<SinkInfo>*>(data);
    if (eol == 0 && i) out->items.push_back(to_sink(*i));
    note_end(c, eol, out->failed, out->missing);
}

template <class Info>
AudioResult<std::vector<Info>> collected(Connection& connection, pa_operation* op, Collect<Info>& out,
                                         const std::string& what) {
    // Needs the caller's LoopLock. Once this returns the operation has ended, so no callback
    // writes to `out` any more and it can be read and moved from.
    auto done = connection.finish(op, what);
    if (!done) return std::unexpected(done.error());
    // The operation can complete normally although the server refused the request, so the flag set
    // by note_end() is checked as well.
    if (out.failed) return std::unexpected(what + ": " + connection.error_text());
    // Gives a stable order that does not depend on how the server sends its entries.
    std::sort(out.items.begin(), out.items.end(), [](const Info& a, const Info& b) { return a.index < b.index; });
    return std::move(out.items);
}

template <class Info>
AudioResult<std::optional<Info>> first_of(AudioResult<std::vector<Info>> items) {
    if (!items) return std::unexpected(items.error());
    // An empty list is a successful answer without a value; with several entries the one with the
    // lowest index is taken.
    if (items->empty()) return std::optional<Info>();
    return std::optional<Info>(std::move(items->front()));
}

// Every device of a kind, from the server's list call for it.
template <class Info, class Callback>
AudioResult<std::vector<Info>> list_all(Connection& connection, pa_operation* (*list)(pa_context*, Callback, void*),
                                        Callback on_info, const std::string& what) {
    LoopLock lock(connection);
    Collect<Info> out;
    // `out` lives on this stack frame, which is sound only because collected() does not return
    // before the operation has ended.
    auto op = list(connection.context(), on_info, &out);
    return collected(connection, op, out, what);
}

// The device of a kind that has the name, from the server's by-name call for it.
template <class Info, class Callback>
AudioResult<std::optional<Info>> one_by_name(Connection& connection,
                                             pa_operation* (*get)(pa_context*, const char*, Callback, void*),
                                             Callback on_info, const std::string& name, const std::string& what) {
    LoopLock lock(connection);
    Collect<Info> out;
    auto op = get(connection.context(), name.c_str(), on_info, &out);
    return first_of(collected(connection, op, out, what));
}

}  // namespace

AudioResult<ServerInfo> server_info(Connection& connection) {
    LoopLock lock(connection);
    ServerInfo info;
    // The server information comes in a single call without an end marker, so no Collect is needed
    // and the callback writes straight into `info`.
    auto op = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* i, void* data) {
            auto* out = static_cast<ServerInfo*>(data);
            if (!i) return;
            out->default_sink = text_or_empty(i->default_sink_name);
            out->default_source = text_or_empty(i->default_source_name);
        },
        &info);
    auto done = connection.finish(op, "cannot read the sound server's settings");
    if (!done) return std::unexpected(done.error());
    return info;
}

AudioResult<std::vector<SourceInfo>> list_sources(Connection& connection) {
    return list_all<SourceInfo>(connection, pa_context_get_source_info_list, &on_source,
                                "cannot list the recording devices");
}

AudioResult<std::optional<SourceInfo>> source_by_name(Connection& connection, const std::string& name) {
    return one_by_name<SourceInfo>(connection, pa_context_get_source_info_by_name, &on_source, name,
                                   "cannot read the recording device " + name);
}

AudioResult<std::vector<SinkInfo>> list_sinks(Connection& connection) {
    return list_all<SinkInfo>(connection, pa_context_get_sink_info_list, &on_sink, "cannot list the output devices");
}

AudioResult<std::optional<SinkInfo>> sink_by_name(Connection& connection, const std::string& name) {
    return one_by_name<SinkInfo>(connection, pa_context_get_sink_info_by_name, &on_sink, name,
                                 "cannot read the output device " + name);
}

AudioResult<std::vector<SourceOutputInfo>> list_source_outputs(Connection& connection) {
    return list_all<SourceOutputInfo>(connection, pa_context_get_source_output_info_list, &on_source_output,
                                      "cannot list the recording streams");
}

AudioResult<void> set_sink_mute(Connection& connection, const std::string& sink, bool mute) {
    LoopLock lock(connection);
    // Starts as false, so only an explicit success from the server counts.
    bool ok = false;
    auto op = pa_context_set_sink_mute_by_name(
        connection.context(), sink.c_str(), mute ? 1 : 0,
        [](pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }, &ok);
    const std::string what = std::string("cannot ") + (mute ? "mute" : "unmute") + " the output " + sink;
    auto done = connection.finish(op, what);
    if (!done) return done;
    // Reached when the exchange itself worked but the server turned the change down, for example
    // because no sink has that name.
    if (!ok) return std::unexpected(what + ": " + connection.error_text());
    return {};
}

}  // namespace vesk::platform::pulse
