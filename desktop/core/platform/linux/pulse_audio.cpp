/*
 * Lists the microphones and outputs of a PulseAudio server, reads and changes an output's mute,
 * and runs recording, playback and loopback streams. Queries share one Session, which holds a
 * mutex for the length of a query and reconnects once its connection is no longer ready; a stream
 * opens a connection of its own. Streams start corked, and play() sets m_running before asking the
 * server to uncork, after which the server's callbacks move data between its buffers and the
 * caller's handler. The running and failure flags and the stream pointer change under the stream's
 * loop lock. Teardown detaches the callbacks first, then releases the stream, then the connection.
 */
#include "platform/linux/pulse_audio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/linux/pulse_connection.h"

namespace vesk::platform {

namespace pulse {

namespace {

// Given to the query connection and to each stream's connection alike, so the server can see
// several clients of this name from one process.
constexpr const char* k_client_name = "Vesk";
constexpr const char* k_input_stream_name = "Vesk microphone";
constexpr const char* k_output_stream_name = "Vesk sound";
// What the server's mixer shows for the recording of an output during a meeting.
constexpr const char* k_loopback_stream_name = "Vesk meeting output";
// Blocks of 20 ms keep the level meter lively; the server's default is about
// two seconds per block.
constexpr pa_usec_t k_record_fragment_usec = 20'000;
// Sound cues are short and should start at once; the server's default would
// buffer about two seconds ahead.
constexpr pa_usec_t k_playback_latency_usec = 40'000;

}  // namespace

// The connection that device queries share, made again after the server went
// away. One operation at a time holds it.
class Session {
public:
    explicit Session(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}

    // The return type is that of fn and must accept a std::unexpected, because a failed reconnect
    // is returned through it. fn must not call with() on the same Session, as std::mutex is not
    // recursive, and must not keep the Connection reference, since a later call may replace the
    // connection.
    template <class Fn>
    auto with(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
        std::lock_guard lock(m_mutex);
        if (!m_connection || !m_connection->ready()) {
            // The old connection goes before a new one is tried. If the open fails, the member
            // stays null and the next call tries again.
            m_connection.reset();
            auto fresh = Connection::open(k_client_name);
            if (!fresh) return std::unexpected(fresh.error());
            m_connection = std::move(*fresh);
        }
        // A connection lost while fn runs is not retried here: the caller gets whatever fn
        // returns, and the next call reconnects.
        return fn(*m_connection);
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<Connection> m_connection;
};

namespace {

// Sources and sinks are looked up by different calls, so a device carries its direction and the
// build functions check it before opening a stream.
enum class Direction { Input, Output };

// Byte order and packing are dropped from the answer. 24-bit samples go to I32 because 16 bits
// would cut them, and A-law and mu-law go to I16 because their 8-bit codes expand to more than 8
// bits. A format outside the list is an error, not a guess.
AudioResult<SampleFormat> our_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
        default: break;
    }
    // The library returns null for a value it does not know, and a null pointer must not be
    // appended to a std::string.
    const char* name = pa_sample_format_to_string(format);
    return std::unexpected(std::string("unknown sample format ") + (name ? name : "?"));
}

// The NE formats are in the machine's own byte order, so handlers can treat samples as plain
// integers or floats whatever the device uses.
AudioResult<pa_sample_spec> server_spec(const StreamConfig& config) {
    pa_sample_spec desc{};
    switch (config.format) {
        case SampleFormat::U8: desc.format = PA_SAMPLE_U8; break;
        case SampleFormat::I16: desc.format = PA_SAMPLE_S16NE; break;
        case SampleFormat::I32: desc.format = PA_SAMPLE_S32NE; break;
        case SampleFormat::F32: desc.format = PA_SAMPLE_FLOAT32NE; break;
        default:
            return std::unexpected(std::string("the sound server has no ") + sample_format_name(config.format) +
                                   " samples");
    }
    desc.rate = config.sample_rate;
    // The library's channel field has 8 bits, where a plain cast would turn 257 into 1. The limit
    // check below compares the count as it was given, so 257 is refused and the error shows the
    // real number.
    desc.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255));
    // The library's own check also refuses zero channels, a rate of zero and a rate above its
    // maximum.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&desc))
        return std::unexpected("the sound server cannot use " + std::to_string(config.sample_rate) + " Hz with " +
                               std::to_string(config.channels) + " channels");
    return desc;
}

// Fails only on a format that our_format() does not map. A device with such a format can still be
// listed; the error appears when its configuration is read.
AudioResult<StreamConfig> config_of(const pa_sample_spec& desc) {
    auto format = our_format(desc.format);
    if (!format) return std::unexpected(format.error());
    return StreamConfig{.sample_rate = desc.rate, .channels = desc.channels, .format = *format};
}

// Names the entries as the header describes: the description, and for a
// later twin the description with the identifier.
template <class Info>
std::vector<std::string> display_names(const std::vector<Info>& entries) {
    std::map<std::string, int> seen;
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) {
        std::string base = e.description.empty() ? e.name : e.description;
        // The count is read before it is raised, so the first holder of a name sees 0 and keeps it
        // plain. Two entries described as "USB Mic" with the identifiers a1 and b2 become "USB
        // Mic" and "USB Mic (b2)". Each entry yields one name in the same order, which callers
        // rely on when they pair names with entries by index.
        if (seen[base]++ == 0) names.push_back(base);
        else names.push_back(base + " (" + e.name + ")");
    }
    return names;
}

// Holds names rather than a handle of the server, so it may outlive the hardware: each
// configuration query looks the device up again by m_server_name. Its share of the Session keeps
// queries working after the host object is gone.
class PulseDevice final : public AudioDevice {
public:
    PulseDevice(std::shared_ptr<Session> session, Direction direction, std::string server_name,
                std::string display_name)
        : m_session(std::move(session)),
          m_direction(direction),
          m_server_name(std::move(server_name)),
          m_display_name(std::move(display_name)) {}

    // Fixed when the device was listed, so this needs no server and cannot fail. A description
    // that changes later shows only in a newly listed device.
    AudioResult<std::string> name() const override { return m_display_name; }

    AudioResult<StreamConfig> default_input_config() const override {
        if (m_direction != Direction::Input) return std::unexpected(m_display_name + " is an output device");
        return m_session->with([&](Connection& c) -> AudioResult<StreamConfig> {
            auto source = source_by_name(c, m_server_name);
            if (!source) return std::unexpected(source.error());
            // The lookup has two layers: the outer error means the query failed, while an empty
            // inner value means the server answered but has no such source. The sink lookups
            // further down are read the same way.
            if (!*source) return std::unexpected(m_display_name + " is not connected");
            return config_of((*source)->desc);
        });
    }

    AudioResult<StreamConfig> default_output_config() const override {
        if (m_direction != Direction::Output) return std::unexpected(m_display_name + " is an input device");
        return m_session->with([&](Connection& c) -> AudioResult<StreamConfig> {
            auto sink = sink_by_name(c, m_server_name);
            if (!sink) return std::unexpected(sink.error());
            if (!*sink) return std::unexpected(m_display_name + " is not connected");
            return config_of((*sink)->desc);
        });
    }

    Direction direction() const { return m_direction; }
    const std::string& server_name() const { return m_server_name; }
    const std::string& display_name() const { return m_display_name; }

private:
    std::shared_ptr<Session> m_session;
    Direction m_direction;
    std::string m_server_name;
    std::string m_display_name;
};

// What input and output streams share: their own connection, the stream,
// its state and cork handling, and the once-only error report.
class StreamBase : public AudioStream {
public:
    // The destructors of the derived classes have already run close(), which left m_connection
    // null, so this call returns at once.
    ~StreamBase() override { close(); }

    AudioResult<void> play() override { return set_running(true); }
    AudioResult<void> pause() override { return set_running(false); }

protected:
    // The format must be a valid one, because deliver() and fill() divide by the sizes computed
    // here. Nothing reaches the server before open().
    StreamBase(std::string device, const pa_sample_spec& desc, StreamErrorHandler on_error)
        : m_device(std::move(device)),
          m_spec(desc),
          m_sample_bytes(pa_sample_size(&desc)),
          m_frame_bytes(pa_frame_size(&desc)),
          m_on_error(std::move(on_error)) {}

    // Makes the connection and the stream; `connect` attaches it to its device.
    template <class Connect>
    AudioResult<void> open(const char* stream_name, Connect&& connect) {
        auto connection = Connection::open(k_client_name);
        if (!connection) return std::unexpected(connection.error());
        m_connection = std::move(*connection);
        LoopLock lock(*m_connection);
        m_connection->set_lost_handler([this](const std::string& error) { report(error); });
        m_stream = pa_stream_new(m_connection->context(), stream_name, &m_spec, nullptr);
        if (!m_stream) return std::unexpected("cannot create a stream on " + m_device + ": " + m_connection->error_text());
        // Set before connecting, so that no state change which the loop below waits for can be
        // missed.
        pa_stream_set_state_callback(m_stream, &StreamBase::on_state, this);
        if (connect(m_stream) < 0)
            return std::unexpected("cannot open " + m_device + ": " + m_connection->error_text());
        // A wake-up may come for an intermediate state, so the state is read again each time and
        // only ready, failed or terminated ends the wait.
        for (;;) {
            auto state = pa_stream_get_state(m_stream);
            if (state == PA_STREAM_READY) break;
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                return std::unexpected("cannot open " + m_device + ": " + m_connection->error_text());
            m_connection->wait();
        }
        // From here on report() passes errors to the handler. An earlier failure is returned by
        // open() instead, so the caller does not hear of it twice.
        m_ready = true;
        return {};
    }

    // Loop thread, lock held: the stream is gone for good.
    void report(const std::string& error) {
        // The loss of the server can arrive both through the lost handler and through the stream's
        // state callback; m_failed lets only the first one through.
        if (m_closing || !m_ready || m_failed) return;
        m_failed = true;
        // Both flags change before the handler runs: later data callbacks deliver nothing, and a
        // play() or pause() made from the handler finds the stream unusable.
        m_running = false;
        if (m_on_error) m_on_error(error);
    }

    // Lock held: called right before the stream is uncorked or after it is corked.
    virtual void on_running(bool) {}

    // Lock held: whether the stream still stands on its device.
    bool usable() const { return !m_failed && pa_stream_get_state(m_stream) == PA_STREAM_READY; }

    // Lock held: sends a request about the stream, which `send` starts with
    // the completion callback and its data, and waits for the server's answer.
    // A call from the stream's own callback cannot wait for the loop it runs
    // on; there the request goes out and its answer is not awaited.
    template <class Send>
    AudioResult<void> request(const std::string& what, Send&& send) {
        if (m_connection->in_loop_thread()) {
            auto op = send(nullptr, nullptr);
            if (!op) return std::unexpected(what + ": " + m_connection->error_text());
            // This gives up only our reference; the request itself still goes on. As no callback
            // was passed, nothing points into this call's stack after the return, and a refusal by
            // the server is not seen here.
            pa_operation_unref(op);
            return {};
        }
        // An operation can complete and still have been refused. finish() tells whether an answer
        // came, and ok tells what it was.
        bool ok = true;
        auto op = send([](pa_stream*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }, &ok);
        auto done = m_connection->finish(op, what);
        if (!done) return done;
        if (!ok) return std::unexpected(what + ": " + m_connection->error_text());
        return {};
    }

    std::unique_ptr<Connection> m_connection;
    // Null until open() creates it and again once close() has released it.
    pa_stream* m_stream = nullptr;
    std::string m_device;
    pa_sample_spec m_spec;
    // Stereo I16 has samples of 2 bytes and frames of 4. Blocks are cut at frame boundaries, while
    // handlers are given counts of samples.
    std::size_t m_sample_bytes;
    std::size_t m_frame_bytes;
    // Written with the loop lock held; callbacks read it to drop data that
    // arrives around a pause.
    bool m_running = false;

    // Every derived destructor calls this first, so that no callback can reach
    // its members while they are being destroyed.
    void close() {
        // Ends a repeated call, and also the teardown of a stream whose connection was never made.
        if (!m_connection) return;
        {
            // Waits for a running callback to return and holds back the next one while the
            // handlers are taken off.
            LoopLock lock(*m_connection);
            m_closing = true;
            // This handler and the stream callbacks below hold raw pointers to this object, so
            // they have to be detached before it goes.
            m_connection->set_lost_handler(nullptr);
            if (m_stream) {
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_set_read_callback(m_stream, nullptr, nullptr);
                pa_stream_set_write_callback(m_stream, nullptr, nullptr);
                pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
                // Disconnecting ends in the terminated state. With the state callback already
                // removed, that is not taken for a lost device.
                if (pa_stream_get_state(m_stream) == PA_STREAM_READY) pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
                m_stream = nullptr;
            }
        }
        // Done outside the block above because the lock refers to the connection and must be
        // released before the connection is destroyed.
        m_connection.reset();
    }

private:
    static void on_state(pa_stream* stream, void* self_ptr) {
        auto* self = static_cast<StreamBase*>(self_ptr);
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self->report(self->m_device + " is no longer available: " + self->m_connection->error_text());
        // Signalled for every state, not only for failures, since open() is waiting to see the
        // stream become ready.
        self->m_connection->signal();
    }

    AudioResult<void> set_running(bool running) {
        LoopLock lock(*m_connection);
        if (!usable()) return std::unexpected(m_device + " is no longer available");
        if (running) {
            // Set before the request goes out: data callbacks may run as soon as the stream is
            // uncorked, and with the flag still false they would discard the first block or leave
            // the first request for sound unanswered.
            m_running = true;
            on_running(true);
        }
        // Cleared before the cork request, so blocks that arrive while the server is still
        // answering are discarded.
        if (!running) m_running = false;
        const std::string what = std::string("cannot ") + (running ? "start" : "pause") + " the stream on " + m_device;
        return request(what, [&](pa_stream_success_cb_t done, void* data) {
            // 1 holds the stream and 0 lets it run. A corked stream keeps its connection and its
            // place on the device, so a later play() needs no new open.
            return pa_stream_cork(m_stream, running ? 0 : 1, done, data);
        });
    }

    // May be empty, which report() checks. It runs with the loop lock held, so a slow handler
    // holds up this stream's loop.
    StreamErrorHandler m_on_error;
    bool m_ready = false;
    bool m_failed = false;
    bool m_closing = false;
};

// Serves microphones and loopback alike; only the source name differs. on_read() takes fragments
// from the server, deliver() cuts them into whole frames, and emit() aligns them and calls the
// handler.
class InputStream final : public StreamBase {
public:
    // Records the source of that server name; `device` names it in errors.
    static AudioResult<std::unique_ptr<AudioStream>> open(const char* stream_name, std::string source,
                                                          std::string device, const pa_sample_spec& desc,
                                                          InputData data, StreamErrorHandler on_error) {
        // On the error path below, this pointer destroys the stream and close() undoes whatever
        // part of the opening had been done.
        std::unique_ptr<InputStream> s(
            new InputStream(std::move(source), std::move(device), desc, std::move(data), std::move(on_error)));
        pa_buffer_attr attr = record_attr(k_record_fragment_usec, desc);
        // The callbacks keep this raw pointer. It stays good after the return, since moving the
        // unique_ptr does not move the object.
        auto* self = s.get();
        auto opened = s->StreamBase::open(stream_name, [&](pa_stream* stream) {
            pa_stream_set_read_callback(stream, &InputStream::on_read, self);
            pa_stream_set_moved_callback(stream, &InputStream::on_moved, self);
            // The user chose this microphone by name (or the meeting this
            // output): the server must not quietly move the recording to
            // another one when it goes away.
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                        PA_STREAM_DONT_MOVE);
            return pa_stream_connect_record(stream, self->m_source.c_str(), &attr, flags);
        });
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<AudioStream>(std::move(s));
    }

    ~InputStream() override { close(); }

    // With PA_STREAM_ADJUST_LATENCY the fragment is also the latency the
    // server asks of the microphone, so a larger one lets the device and the
    // server sleep longer too.
    AudioResult<void> set_fragment(std::chrono::milliseconds fragment) override {
        // Checked before the conversion below, where a negative count cast to the unsigned
        // pa_usec_t would become an enormous length.
        if (fragment.count() <= 0) return std::unexpected(std::string("a fragment must be longer than nothing"));
        LoopLock lock(*m_connection);
        if (!usable()) return std::unexpected(m_device + " is no longer available");
        // For 100 ms the length is 100,000 microseconds, which at 48 kHz mono F32 makes a fragment
        // of 19,200 bytes.
        const pa_buffer_attr attr =
            record_attr(static_cast<pa_usec_t>(std::chrono::microseconds(fragment).count()), m_spec);
        return request("cannot change the fragment of the stream on " + m_device,
                       [&](pa_stream_success_cb_t done, void* data) {
                           return pa_stream_set_buffer_attr(m_stream, &attr, done, data);
                       });
    }

private:
    // The server's defaults for everything but the fragment.
    static pa_buffer_attr record_attr(pa_usec_t fragment_usec, const pa_sample_spec& desc) {
        pa_buffer_attr attr{};
        // All bits set is how PulseAudio is told to choose a value itself. tlength, prebuf and
        // minreq concern playback only.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // The size is in bytes and depends on the format: 20 ms at 48 kHz stereo I16 is 960 frames
        // of 4 bytes, so 3,840.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &desc));
        return attr;
    }

    InputStream(std::string source, std::string device, const pa_sample_spec& desc, InputData data,
                StreamErrorHandler on_error)
        : StreamBase(std::move(device), desc, std::move(on_error)),
          m_source(std::move(source)),
          m_data(std::move(data)) {}

    static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
        auto* self = static_cast<InputStream*>(self_ptr);
        // Several fragments may be queued by the time this runs, so it goes on until none is left.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Peeking does not remove the fragment. Zero bytes means that there is none, and
            // dropping is not allowed then, hence the exit before the drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            if (!data) self->m_partial.clear();  // a hole: the partial frame's rest is lost
            else if (self->m_running) self->deliver(static_cast<const std::byte*>(data), bytes);
            // Also reached for holes and for data that arrives while paused, so old sound does not
            // pile up and come out when recording resumes.
            pa_stream_drop(stream);
        }
    }

    static void on_moved(pa_stream* stream, void* self_ptr) {
        auto* self = static_cast<InputStream*>(self_ptr);
        const char* now = pa_stream_get_device_name(stream);
        // The source is compared by name, so a notice that leaves the stream on the same source is
        // ignored. With any other name, or none, report() ends the stream and on_read() discards
        // what still comes.
        if (now && self->m_source == now) return;
        self->report(self->m_device + " is no longer available: the recording was moved to another device");
    }

    // Joins frames split between fragments. With 4-byte frames, 3 bytes held and 10 arriving, 1
    // byte completes the held frame, which goes out alone; of the other 9, 8 go out as one block
    // and 1 is held. If the new bytes do not complete the frame, they are added to it and nothing
    // goes out.
    void deliver(const std::byte* p, std::size_t bytes) {
        if (!m_partial.empty()) {
            std::size_t take = std::min(m_frame_bytes - m_partial.size(), bytes);
            m_partial.insert(m_partial.end(), p, p + take);
            p += take;
            bytes -= take;
            if (m_partial.size() < m_frame_bytes) return;
            emit(m_partial.data(), m_partial.size());
            m_partial.clear();
        }
        std::size_t whole = bytes - bytes % m_frame_bytes;
        if (whole > 0) emit(p, whole);
        // m_partial is empty by this point, so it ends up with exactly the tail, which is shorter
        // than a frame.
        if (whole < bytes) m_partial.assign(p + whole, p + bytes);
    }

    // The handler gets a count of samples, not of bytes or frames: 3,840 bytes of I16 are 1,920
    // samples, whatever the channel count. The pointer holds only during the call, as it leads
    // into the server's fragment or into a buffer that is used again.
    void emit(const std::byte* p, std::size_t bytes) {
        // Callers read the block as an array of samples, which must be aligned.
        if (reinterpret_cast<std::uintptr_t>(p) % m_sample_bytes != 0) {
            // The vector's own storage is aligned for each of the sample types used here, and it
            // keeps its capacity from block to block.
            m_aligned.assign(p, p + bytes);
            p = m_aligned.data();
        }
        if (m_data) m_data(p, bytes / m_sample_bytes);
    }

    std::string m_source;
    InputData m_data;
    // Less than one frame, kept from one fragment to the next.
    std::vector<std::byte> m_partial;
    std::vector<std::byte> m_aligned;
};

// Works by pulling: the server says how many bytes it can take, and fill() has the handler produce
// them straight into the server's buffer.
class OutputStream final : public StreamBase {
public:
    static AudioResult<std::unique_ptr<AudioStream>> open(const PulseDevice& device, const pa_sample_spec& desc,
                                                          OutputData data, StreamErrorHandler on_error) {
        std::unique_ptr<OutputStream> s(new OutputStream(device, desc, std::move(data), std::move(on_error)));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // How much sound the server tries to keep queued: 40 ms at 48 kHz stereo F32 is 1,920
        // frames of 8 bytes, so 15,360 bytes.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(k_playback_latency_usec, &desc));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto* self = s.get();
        auto opened = s->StreamBase::open(k_output_stream_name, [&](pa_stream* stream) {
            pa_stream_set_write_callback(stream, &OutputStream::on_write, self);
            // Unlike a recording, playback is opened without PA_STREAM_DONT_MOVE, so the server
            // may carry it over to another sink.
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
            // The two null arguments leave the volume to the server and tie the stream to no other
            // one.
            return pa_stream_connect_playback(stream, self->m_sink.c_str(), &attr, flags, nullptr, nullptr);
        });
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<AudioStream>(std::move(s));
    }

    ~OutputStream() override { close(); }

private:
    // Copies both names, so the device object need not outlive the stream.
    OutputStream(const PulseDevice& device, const pa_sample_spec& desc, OutputData data, StreamErrorHandler on_error)
        : StreamBase(device.display_name(), desc, std::move(on_error)),
          m_sink(device.server_name()),
          m_data(std::move(data)) {}

    // Nothing is pulled before play(): the server's first request waits, and
    // play() has the loop thread answer it, so that the data callback runs on
    // the stream's thread only.
    void on_running(bool running) override {
        if (!running) return;
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(m_connection->loop()),
            [](pa_mainloop_api*, void* self_ptr) {
                auto* self = static_cast<OutputStream*>(self_ptr);
                // This runs later on the loop thread, when the stream may already have been paused
                // or released by close(), so both are checked again. The size is asked for here,
                // as it may have changed since play().
                if (self->m_stream && self->m_running) self->fill(pa_stream_writable_size(self->m_stream));
            },
            this);
    }

    static void on_write(pa_stream*, std::size_t bytes, void* self_ptr) {
        auto* self = static_cast<OutputStream*>(self_ptr);
        // A request that comes while paused is left unanswered; play() asks for the writable size
        // again, so it is not lost.
        if (self->m_running) self->fill(bytes);
    }

    void fill(std::size_t bytes) {
        // pa_stream_writable_size() reports failure as this value, which would otherwise pass for
        // a huge request.
        if (bytes == static_cast<std::size_t>(-1)) return;
        // A rest smaller than a frame is left for a later request. With 8-byte frames and 1,002
        // bytes wanted, 1,000 can be written, and the remaining 2 end the loop.
        while (bytes >= m_frame_bytes) {
            void* buffer = nullptr;
            std::size_t n = bytes;
            // The server can hand out an empty buffer while the stream moves;
            // writing nothing then must not spin.
            if (pa_stream_begin_write(m_stream, &buffer, &n) < 0 || !buffer) return;
            // The server may hand out a buffer smaller or larger than asked. A smaller one means
            // another round of the loop, and a larger one is used only up to the request.
            n = std::min(n, bytes);
            n -= n % m_frame_bytes;
            if (n == 0) {
                // A buffer taken with pa_stream_begin_write() has to be either written or given
                // back.
                pa_stream_cancel_write(m_stream);
                return;
            }
            // Silence goes in first, so a handler that fills only part of the buffer, or none,
            // leaves no stray bytes to be heard. Unsigned 8-bit samples have their middle at 0x80,
            // the other formats at zero.
            std::memset(buffer, m_spec.format == PA_SAMPLE_U8 ? 0x80 : 0, n);
            if (m_data) m_data(buffer, n / m_sample_bytes);
            // No function to free the buffer is passed because it belongs to the library, and it
            // must not be touched after this call.
            if (pa_stream_write(m_stream, buffer, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= n;
        }
    }

    std::string m_sink;
    OutputData m_data;
};

// Keeps the sink's name and looks the sink up on each read, so a mute changed by another program
// is seen.
class PulseVolume final : public OutputVolume {
public:
    PulseVolume(std::shared_ptr<Session> session, std::string sink, std::string display)
        : m_session(std::move(session)), m_sink(std::move(sink)), m_display(std::move(display)) {}

    // The same string that output_volume() takes, so a caller can store it and get the control of
    // this sink again later.
    std::string identity() const override { return m_sink; }

    AudioResult<bool> mute() const override {
        return m_session->with([&](Connection& c) -> AudioResult<bool> {
            auto sink = sink_by_name(c, m_sink);
            if (!sink) return std::unexpected(sink.error());
            if (!*sink) return std::unexpected(m_display + " is not connected");
            return (*sink)->mute;
        });
    }

    AudioResult<void> set_mute(bool mute) override {
        return m_session->with([&](Connection& c) { return set_sink_mute(c, m_sink, mute); });
    }

private:
    std::shared_ptr<Session> m_session;
    // The sink that was the default when the control was taken: a mute and
    // its undo reach the same output even if the default changes between.
    std::string m_sink;
    std::string m_display;
};

// The control of the sink of that server name; `missing` is the error when
// the server has no such sink.
AudioResult<std::shared_ptr<OutputVolume>> volume_of_sink(const std::shared_ptr<Session>& session, Connection& c,
                                                          const std::string& name, const std::string& missing) {
    // The caller is already inside session->with(), so the query must use c; calling with() again
    // here would block on the mutex it holds. The session is only stored for later use.
    auto sink = sink_by_name(c, name);
    if (!sink) return std::unexpected(sink.error());
    if (!*sink) return std::unexpected(missing);
    // This name appears only in error texts, so it gets no suffix to tell twins apart.
    auto display = (*sink)->description.empty() ? (*sink)->name : (*sink)->description;
    return std::make_shared<PulseVolume>(session, (*sink)->name, display);
}

// Null for a device that came from another kind of host, which the build functions turn into an
// error.
const PulseDevice* ours(const AudioDevice& device) { return dynamic_cast<const PulseDevice*>(&device); }

}  // namespace

}  // namespace pulse

using pulse::Connection;
using pulse::Direction;
using pulse::PulseDevice;

PulseAudioHost::PulseAudioHost(std::shared_ptr<pulse::Session> session) : m_session(std::move(session)) {}

AudioResult<std::shared_ptr<PulseAudioHost>> PulseAudioHost::connect() {
    // Connecting before the host exists makes an absent server show here rather than at the first
    // query. The connection is then kept as the Session's first one.
    auto connection = Connection::open(pulse::k_client_name);
    if (!connection) return std::unexpected(connection.error());
    return std::make_shared<PulseAudioHost>(std::make_shared<pulse::Session>(std::move(*connection)));
}

std::shared_ptr<AudioHost> make_pulse_audio_host() {
    auto host = PulseAudioHost::connect();
    // The error text ends here; a caller that wants it uses connect() instead.
    if (!host) return nullptr;
    return *host;
}

namespace {

// The listed sources (no monitors) with their names.
AudioResult<std::vector<std::pair<pulse::SourceInfo, std::string>>> named_sources(Connection& c) {
    auto sources = pulse::list_sources(c);
    if (!sources) return std::unexpected(sources.error());
    // Monitors go before the names are made. Otherwise a monitor could take a plain description
    // and force a suffix on a microphone that shares it.
    std::erase_if(*sources, [](const pulse::SourceInfo& s) { return s.is_monitor(); });
    auto names = pulse::display_names(*sources);
    std::vector<std::pair<pulse::SourceInfo, std::string>> out;
    // The entries can be moved from only because the names have already been built from them.
    for (std::size_t i = 0; i < sources->size(); ++i) out.emplace_back(std::move((*sources)[i]), std::move(names[i]));
    return out;
}

}  // namespace

// A server without microphones gives an empty list; an error means that the query itself failed.
AudioResult<std::vector<std::shared_ptr<AudioDevice>>> PulseAudioHost::input_devices() {
    return m_session->with([&](Connection& c) -> AudioResult<std::vector<std::shared_ptr<AudioDevice>>> {
        auto sources = named_sources(c);
        if (!sources) return std::unexpected(sources.error());
        std::vector<std::shared_ptr<AudioDevice>> devices;
        for (auto& [info, name] : *sources)
            devices.push_back(std::make_shared<PulseDevice>(m_session, Direction::Input, info.name, name));
        return devices;
    });
}

std::shared_ptr<AudioDevice> PulseAudioHost::default_input_device() {
    auto found = m_session->with([&](Connection& c) -> AudioResult<std::shared_ptr<AudioDevice>> {
        auto server = pulse::server_info(c);
        if (!server) return std::unexpected(server.error());
        if (server->default_source.empty()) return nullptr;
        // The whole list is named, not just the default source, so a twin gets the same suffix
        // here as in input_devices() and the two names can be compared.
        auto sources = named_sources(c);
        if (!sources) return std::unexpected(sources.error());
        for (auto& [info, name] : *sources)
            if (info.name == server->default_source)
                return std::make_shared<PulseDevice>(m_session, Direction::Input, info.name, name);
        return nullptr;
    });
    // A failed query and a missing default both come out as null, so callers cannot tell them
    // apart.
    return found ? *found : nullptr;
}

std::shared_ptr<AudioDevice> PulseAudioHost::default_output_device() {
    auto found = m_session->with([&](Connection& c) -> AudioResult<std::shared_ptr<AudioDevice>> {
        auto server = pulse::server_info(c);
        if (!server) return std::unexpected(server.error());
        if (server->default_sink.empty()) return nullptr;
        auto sinks = pulse::list_sinks(c);
        if (!sinks) return std::unexpected(sinks.error());
        // Named over all sinks for the same reason as the sources: the suffix depends on which
        // entries come earlier in the list.
        auto names = pulse::display_names(*sinks);
        for (std::size_t i = 0; i < sinks->size(); ++i)
            if ((*sinks)[i].name == server->default_sink)
                return std::make_shared<PulseDevice>(m_session, Direction::Output, (*sinks)[i].name, names[i]);
        return nullptr;
    });
    return found ? *found : nullptr;
}

AudioResult<std::unique_ptr<AudioStream>> PulseAudioHost::build_input_stream(const AudioDevice& device,
                                                                             const StreamConfig& config, InputData data,
                                                                             StreamErrorHandler on_error) {
    // The device and the format are checked before anything is opened, so a wrong argument costs
    // no connection.
    const auto* d = pulse::ours(device);
    if (!d) return std::unexpected(std::string("not a device of the sound server"));
    if (d->direction() != Direction::Input) return std::unexpected(d->display_name() + " cannot record");
    auto desc = pulse::server_spec(config);
    if (!desc) return std::unexpected(desc.error());
    return pulse::InputStream::open(pulse::k_input_stream_name, d->server_name(), d->display_name(), *desc,
                                    std::move(data), std::move(on_error));
}

// The sink's monitor carries what the sink plays. Recording it directly
// rather than the sink (which the server would also map to its monitor)
// keeps the stream on that sink's monitor, so a removed sink ends the stream
// with its error instead of the server moving it elsewhere.
AudioResult<std::unique_ptr<AudioStream>> PulseAudioHost::build_loopback_stream(const AudioDevice& output,
                                                                                const StreamConfig& config,
                                                                                InputData data,
                                                                                StreamErrorHandler on_error) {
    const auto* d = pulse::ours(output);
    if (!d) return std::unexpected(std::string("not a device of the sound server"));
    if (d->direction() != Direction::Output) return std::unexpected(d->display_name() + " is not an output");
    auto desc = pulse::server_spec(config);
    if (!desc) return std::unexpected(desc.error());
    // Only the monitor's name is taken from the shared connection. The Session's mutex is free
    // again before the stream opens, so a slow opening does not hold up device queries.
    auto monitor = m_session->with([&](Connection& c) -> AudioResult<std::string> {
        auto sink = pulse::sink_by_name(c, d->server_name());
        if (!sink) return std::unexpected(sink.error());
        if (!*sink) return std::unexpected(d->display_name() + " is not connected");
        if ((*sink)->monitor_source.empty()) return std::unexpected(d->display_name() + " cannot be recorded");
        return (*sink)->monitor_source;
    });
    if (!monitor) return std::unexpected(monitor.error());
    // Errors name the output as the user knows it, not its monitor source.
    return pulse::InputStream::open(pulse::k_loopback_stream_name, *monitor, d->display_name(), *desc,
                                    std::move(data), std::move(on_error));
}

AudioResult<std::vector<CaptureSession>> PulseAudioHost::capture_sessions() {
    return m_session->with([&](Connection& c) -> AudioResult<std::vector<CaptureSession>> {
        auto outputs = pulse::list_source_outputs(c);
        if (!outputs) return std::unexpected(outputs.error());
        std::vector<CaptureSession> sessions;
        sessions.reserve(outputs->size());
        // A corked recording stays in the list as inactive, so an entry alone does not mean that
        // the program is recording now.
        for (const auto& o : *outputs) sessions.push_back({.pid = o.pid, .active = !o.corked, .binary = o.binary});
        return sessions;
    });
}

AudioResult<std::unique_ptr<AudioStream>> PulseAudioHost::build_output_stream(const AudioDevice& device,
                                                                              const StreamConfig& config,
                                                                              OutputData data,
                                                                              StreamErrorHandler on_error) {
    const auto* d = pulse::ours(device);
    if (!d) return std::unexpected(std::string("not a device of the sound server"));
    if (d->direction() != Direction::Output) return std::unexpected(d->display_name() + " cannot play");
    auto desc = pulse::server_spec(config);
    if (!desc) return std::unexpected(desc.error());
    // The device is passed by reference because the stream copies what it needs from it while
    // opening.
    return pulse::OutputStream::open(*d, *desc, std::move(data), std::move(on_error));
}

AudioResult<std::shared_ptr<OutputVolume>> PulseAudioHost::default_output_volume() {
    // The default is resolved once, here, and the control is bound to that sink. A caller that
    // wants to follow a changed default has to ask again.
    return m_session->with([&](Connection& c) -> AudioResult<std::shared_ptr<OutputVolume>> {
        auto server = pulse::server_info(c);
        if (!server) return std::unexpected(server.error());
        if (server->default_sink.empty()) return std::unexpected(std::string("no output device"));
        return pulse::volume_of_sink(m_session, c, server->default_sink, "no output device");
    });
}

// The identity is the sink's server name, which the server keeps for the
// device across restarts.
AudioResult<std::shared_ptr<OutputVolume>> PulseAudioHost::output_volume(const std::string& identity) {
    return m_session->with([&](Connection& c) {
        // The error shows the identity itself, because a sink that is absent has no description to
        // show.
        return pulse::volume_of_sink(m_session, c, identity, identity + " is not connected");
    });
}

}  // namespace vesk::platform
