#pragma once
// One connection to the PulseAudio server: a threaded main loop with its own
// thread and a context on it, plus the few server queries the audio layer
// needs. Any part of the Linux platform that talks to the server (the device
// host, its streams, loopback capture, the list of programs recording) builds
// on this.
//
// Threading: open() and the destructor run on any thread but the loop's own.
// Every pa_* call on context() must hold a LoopLock. The query helpers at the
// bottom take the lock themselves and wait for the server's answer, so they
// must not be called on the loop thread (from a stream callback). Callbacks
// registered on the context or on streams run on the loop thread with the lock
// held; the destructor stops that thread, so none runs after it returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/audio.h"

namespace vesk::platform::pulse {

class Connection {
public:
    // Connects to the server that the environment names (PULSE_SERVER, the
    // client configuration, the user's runtime folder). It never spawns a
    // server: a machine without one gets the error text.
    static AudioResult<std::unique_ptr<Connection>> open(const std::string& client_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() const { return m_context; }
    pa_threaded_mainloop* loop() const { return m_loop; }
    bool in_loop_thread() const;
    // True while the context is connected; false once the server went away.
    bool ready() const { return m_ready.load(); }

    // With the lock held: the server's last error as text.
    std::string error_text() const;
    // With the lock held: sleeps until a callback calls signal(). Spurious
    // wake-ups happen, so callers re-check what they wait for.
    void wait();
    // From a callback on the loop thread: wakes every wait().
    void signal();
    // With the lock held: waits until the operation ends and releases it. An
    // operation that was cancelled (the connection broke) or could not be
    // started (nullptr) gives `what` with the server's error.
    AudioResult<void> finish(pa_operation* operation, const std::string& what);

    // Called once on the loop thread, lock held, when an established
    // connection breaks (server stopped or crashed). Replaces any earlier one.
    void set_lost_handler(std::function<void(const std::string& error)> handler);

private:
    Connection() = default;
    static void on_state(pa_context* context, void* self);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    std::atomic<bool> m_ready{false};
    bool m_was_ready = false;
    std::function<void(const std::string&)> m_on_lost;
};

// Holds the loop's lock for one scope.
class LoopLock {
public:
    explicit LoopLock(const Connection& connection) : m_loop(connection.loop()) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

struct ServerInfo {
    std::string default_sink;    // empty when the server has none
    std::string default_source;  // empty when the server has none
};

struct SourceInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;  // the server's identifier, such as "alsa_input.usb-..."
    std::string description;
    pa_sample_spec desc{};
    std::string monitor_of_sink;  // empty unless this source monitors a sink
    bool is_monitor() const { return !monitor_of_sink.empty(); }
};

struct SinkInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_sample_spec desc{};
    std::string monitor_source;
    bool mute = false;
};

// A program's recording stream on the server.
struct SourceOutputInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    // The program's "application.process.id"; 0 when it did not say.
    std::uint32_t pid = 0;
    // The program's "application.process.binary"; empty when it did not say.
    std::string binary;
    bool corked = false;
};

// Each waits for the server; absent means no such entity.
AudioResult<ServerInfo> server_info(Connection& connection);
AudioResult<std::vector<SourceInfo>> list_sources(Connection& connection);
AudioResult<std::optional<SourceInfo>> source_by_name(Connection& connection, const std::string& name);
AudioResult<std::vector<SinkInfo>> list_sinks(Connection& connection);
AudioResult<std::optional<SinkInfo>> sink_by_name(Connection& connection, const std::string& name);
AudioResult<std::vector<SourceOutputInfo>> list_source_outputs(Connection& connection);
AudioResult<void> set_sink_mute(Connection& connection, const std::string& sink, bool mute);

}  // namespace vesk::platform::pulse
