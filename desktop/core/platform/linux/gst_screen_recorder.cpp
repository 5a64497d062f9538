/*
 * Records the screen, and a voice if asked, through a GStreamer pipeline that writes WebM into a
 * memory file. The recorder checks that the elements exist, builds the pipeline from text, points
 * it at the display and the memory file, and hands both to a live recording. Voice samples then
 * come in through push_voice() until finish() drains the encoders and returns the file's bytes, or
 * cancel() drops them. Two locks keep voice delivery apart from the rest, so a thread pushing
 * samples does not wait for the drain.
 */
#include "platform/linux/gst_screen_recorder.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

namespace vesk::platform {
namespace {

// The elements describe_pipeline() names, to be kept in step with it. The voice ones are required
// even for a recording without voice.
constexpr std::string_view k_required_elements[] = {"ximagesrc",    "videoconvert", "videoscale", "vp8enc",
                                                      "webmmux",      "fdsink",       "appsrc",     "audioconvert",
                                                      "audioresample", "opusenc",     "queue"};

// How long the encoders may take to drain once the sources have ended.
constexpr GstClockTime k_drain_wait = 15 * GST_SECOND;

// GStreamer keeps its plug-in list in the user's cache folder and creates
// the folder readable by all; made here first, it is private.
void make_registry_folder_private() {
    // Only absolute paths count: a relative XDG_CACHE_HOME is passed over for $HOME/.cache, and
    // with neither usable nothing is made. Folders that exist already keep their mode, as mkdir
    // then fails and its result is ignored.
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        cache = std::filesystem::path(home) / ".cache";
    } else {
        return;
    }
    ::mkdir(cache.c_str(), 0700);
    ::mkdir((cache / "gstreamer-1.0").c_str(), 0700);
}

// Answers whether GStreamer could be loaded; loads it once per process.
bool gstreamer_loaded() {
    // The folder must be made before GStreamer starts, or GStreamer makes it first. A failed load
    // is remembered too and not tried again.
    static const bool loaded = [] {
        make_registry_folder_private();
        GError* error = nullptr;
        const bool ok = gst_init_check(nullptr, nullptr, &error);
        if (error) g_error_free(error);
        return ok;
    }();
    return loaded;
}

std::string text_of(const GError* error) {
    return error && error->message ? error->message : "the recording failed";
}

// The error a bus message carries, as a sentence.
std::string error_of(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    // Fills in both the error and the debug text as copies, which are freed here; only the error's
    // message is passed on.
    gst_message_parse_error(message, &error, &debug);
    std::string out = text_of(error);
    if (error) g_error_free(error);
    g_free(debug);
    return out;
}

// Gives back one reference. gst_bin_get_by_name() adds a reference for its caller, so elements
// found by name need this as much as the pipeline does.
struct ElementUnref {
    void operator()(GstElement* e) const { gst_object_unref(e); }
};
using ElementRef = std::unique_ptr<GstElement, ElementUnref>;

struct BusUnref {
    void operator()(GstBus* b) const { gst_object_unref(b); }
};
using BusRef = std::unique_ptr<GstBus, BusUnref>;

struct MessageUnref {
    void operator()(GstMessage* m) const { gst_message_unref(m); }
};
using MessageRef = std::unique_ptr<GstMessage, MessageUnref>;

// The text for gst_parse_launch(). start() looks up "screen", "sink" and "voice" by name, and
// "mux." joins the voice branch to the muxer. The width range with square pixels shrinks wide
// screens in proportion and leaves narrower ones alone: with max_width 1280, 1920x1080 becomes
// 1280x720. The queues give the branches threads of their own, so encoding does not hold up the
// capture.
std::string describe_pipeline(const ScreenRecordingOptions& options) {
    std::string d = "ximagesrc name=screen use-damage=false show-pointer=true ! video/x-raw,framerate=" +
                    std::to_string(options.frames_per_second) +
                    "/1 ! queue ! videoconvert ! videoscale ! video/x-raw,format=I420,width=[16," +
                    std::to_string(options.max_width) +
                    "],pixel-aspect-ratio=1/1 ! vp8enc deadline=1 cpu-used=8 threads=2 target-bitrate=1000000 "
                    "keyframe-max-dist=50 ! queue ! webmmux name=mux ! fdsink name=sink";
    if (options.voice_rate) {
        d += " appsrc name=voice is-live=true format=time do-timestamp=true caps=audio/x-raw,format=F32LE,"
             "layout=interleaved,channels=1,rate=" +
             std::to_string(*options.voice_rate) + " ! audioconvert ! audioresample ! opusenc ! queue ! mux.";
    }
    return d;
}

// Owns the pipeline, the voice source and the memory file. A null m_pipeline marks a recording
// that has ended, whether by finish() or cancel(); after that push_voice() drops its samples and
// finish() answers an error.
class GstLiveRecording final : public LiveScreenRecording {
public:
    GstLiveRecording(ElementRef pipeline, ElementRef voice, int memory_fd)
        : m_pipeline(std::move(pipeline)), m_voice(std::move(voice)), m_fd(memory_fd) {}

    ~GstLiveRecording() override { cancel(); }

    // Sets the pipeline going; answers why it did not start, or none. The
    // sources open their devices on the way (a display that cannot be opened
    // fails here); the file's sink only completes the change once the first
    // picture and voice arrive, which is not waited for: the voice comes
    // from the caller, after this returns.
    std::optional<std::string> start() {
        std::lock_guard lock(m_mutex);
        const BusRef bus(gst_element_get_bus(m_pipeline.get()));
        const auto failed = [&]() -> std::string {
            if (MessageRef message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)})
                return error_of(message.get());
            return "the recording did not start";
        };
        // Only an outright failure counts here. An asynchronous change is the normal answer, since
        // the sink still waits for its first data.
        if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return failed();
        // A source may have posted an error although the state change itself was not refused.
        if (MessageRef message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) return error_of(message.get());
        return std::nullopt;
    }

    void push_voice(std::span<const float> samples) override {
        if (samples.empty()) return;
        // Takes only the voice lock, because finish() holds m_mutex for the whole drain and the
        // audio callback would otherwise wait with it.
        std::lock_guard lock(m_voice_mutex);
        if (!m_voice) return;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, samples.size_bytes(), nullptr);
        if (!buffer) return;
        gst_buffer_fill(buffer, 0, samples.data(), samples.size_bytes());
        // Takes the buffer; never blocks (the source does not block when full).
        gst_app_src_push_buffer(GST_APP_SRC(m_voice.get()), buffer);
    }

    // Reading an error takes it off the bus, so it is kept in m_failure. Later calls repeat it,
    // and finish() sees it and skips the drain, which a broken pipeline might never complete.
    std::optional<std::string> failure() override {
        std::lock_guard lock(m_mutex);
        if (!m_pipeline) return m_failure;
        if (!m_failure) {
            const BusRef bus(gst_element_get_bus(m_pipeline.get()));
            if (MessageRef message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)})
                m_failure = error_of(message.get());
        }
        return m_failure;
    }

    // Can block for up to k_drain_wait with m_mutex held, so failure() and cancel() on other
    // threads wait as well. It yields the bytes once; a second call gets an error.
    std::expected<std::string, std::string> finish() override {
        std::lock_guard lock(m_mutex);
        if (!m_pipeline) return std::unexpected(m_failure.value_or("the recording has ended"));
        std::optional<std::string> error = m_failure;
        if (!error) {
            // Every source ends, so the encoders drain and the muxer writes
            // the file's length and index.
            gst_element_send_event(m_pipeline.get(), gst_event_new_eos());
            const BusRef bus(gst_element_get_bus(m_pipeline.get()));
            MessageRef message{gst_bus_timed_pop_filtered(
                bus.get(), k_drain_wait, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))};
            // No message means the wait ran out before the end of stream or an error came.
            if (!message)
                error = "the recording did not end in time";
            else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR)
                error = error_of(message.get());
        }
        // Stopped before the file is read, so that no pipeline thread is still writing to it.
        // After an error the partial file is dropped.
        stop_locked();
        if (error) {
            close_memory();
            m_failure = error;
            return std::unexpected(*error);
        }
        auto bytes = read_memory();
        close_memory();
        return bytes;
    }

    void cancel() override {
        std::lock_guard lock(m_mutex);
        stop_locked();
        close_memory();
    }

private:
    // The caller holds m_mutex. The voice lock is taken inside it, never the other way round,
    // which rules out a deadlock with push_voice(). A second call does nothing.
    void stop_locked() {
        if (!m_pipeline) return;
        {
            std::lock_guard lock(m_voice_mutex);
            m_voice.reset();
        }
        gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
        m_pipeline.reset();
    }

    std::expected<std::string, std::string> read_memory() {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) return std::unexpected(std::string("the recording cannot be read"));
        std::string out(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        // pread() may return less than asked, so it is repeated from the bytes already got. It
        // takes its own offset because the sink's writes moved the file's position. Zero bytes
        // before the expected size is an error.
        while (got < out.size()) {
            const ssize_t n = ::pread(m_fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(std::string("the recording cannot be read"));
            got += static_cast<std::size_t>(n);
        }
        return out;
    }

    void close_memory() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    std::mutex m_mutex;  // the pipeline, the memory file, the failure
    ElementRef m_pipeline;
    std::mutex m_voice_mutex;  // the voice source, which the audio callback reaches
    ElementRef m_voice;
    int m_fd = -1;
    std::optional<std::string> m_failure;
};

class GstScreenRecorder final : public ScreenRecorder {
public:
    explicit GstScreenRecorder(std::string display_name) : m_display_name(std::move(display_name)) {}

    // Checks that a display is named, not that it can be opened; that shows in start(). GStreamer
    // must be loaded before any factory is looked up.
    bool available() override {
        if (display().empty() || !gstreamer_loaded()) return false;
        for (const auto name : k_required_elements) {
            GstElementFactory* factory = gst_element_factory_find(std::string(name).c_str());
            if (!factory) return false;
            gst_object_unref(factory);
        }
        return true;
    }

    std::expected<std::unique_ptr<LiveScreenRecording>, std::string> start(
        const ScreenRecordingOptions& options) override {
        if (!available()) return std::unexpected(std::string("screen recording is not available on this desktop"));
        GError* parse_error = nullptr;
        ElementRef pipeline(gst_parse_launch(describe_pipeline(options).c_str(), &parse_error));
        // The parser can report an error and still return a partial pipeline; that is refused too,
        // and ElementRef releases it.
        if (parse_error) {
            std::string why = text_of(parse_error);
            g_error_free(parse_error);
            return std::unexpected(why);
        }
        if (!pipeline) return std::unexpected(std::string("the recording could not be set up"));

        const int fd = ::memfd_create("vesk-screen-recording", MFD_CLOEXEC);
        if (fd < 0) return std::unexpected(std::string("no memory for the recording: ") + std::strerror(errno));
        ElementRef screen(gst_bin_get_by_name(GST_BIN(pipeline.get()), "screen"));
        ElementRef sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
        ElementRef voice(options.voice_rate ? gst_bin_get_by_name(GST_BIN(pipeline.get()), "voice") : nullptr);
        // No recording owns the memory file yet, so this path closes it by hand; once
        // GstLiveRecording is built, its cancel() does.
        if (!screen || !sink || (options.voice_rate && !voice)) {
            ::close(fd);
            return std::unexpected(std::string("the recording could not be set up"));
        }
        const std::string name = display();
        g_object_set(screen.get(), "display-name", name.c_str(), nullptr);
        g_object_set(sink.get(), "fd", fd, nullptr);

        auto live = std::make_unique<GstLiveRecording>(std::move(pipeline), std::move(voice), fd);
        if (auto why = live->start()) {
            live->cancel();
            return std::unexpected(*why);
        }
        return live;
    }

private:
    std::string display() const {
        if (!m_display_name.empty()) return m_display_name;
        const char* env = std::getenv("DISPLAY");
        return env ? env : "";
    }

    std::string m_display_name;
};

}  // namespace

std::shared_ptr<ScreenRecorder> make_gst_screen_recorder(const std::string& display_name) {
    return std::make_shared<GstScreenRecorder>(display_name);
}

}  // namespace vesk::platform
