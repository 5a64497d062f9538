#pragma once
// The managed application state and the tray menu handle, registered once
// by the setup sequence and reached by type through the application handle.
//
// Threading: AppState is never locked as a whole; every member carries its
// own synchronisation. The config.db mutex is held for one operation at a
// time and never together with another lock of AppState. The dictionary
// mutex is held for one whole dictionary operation (a command, the build of
// a request context, a notice), likewise alone.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http.h"
#include "audio/capture.h"
#include "config/store.h"
#include "dictionary/store.h"
#include "surfaces/pill_meter.h"
#include "util/guarded.h"

namespace vesk_lib::lib {

// What the focus snapshot records of the window in front when a recording
// starts; all empty without a foreground window.
struct ScreenContext {
    std::string app;           // the application key: the executable name, a few renamed
    std::string process;       // the executable name, lower case, without ".exe"
    std::string window_title;
    std::string field_text;    // the focused field's text; not readable on this desktop
    bool operator==(const ScreenContext&) const = default;
};

// A paste remembered for learning a correction from the field afterwards.
struct CorrectionSnapshot {
    std::string inserted_text;
    std::string field_text;
    std::string window_key;
    std::int64_t taken_at_ms = 0;  // monotonic clock
};

// The dictation's mute of one output, held until it is lifted: the output's
// own mute from before, and which output it was, so the mute is undone there
// even when the default output changes during the take. A hold made from the
// prior alone has no output recorded and acts on the default output.
struct SpeakerMuteHold {
    SpeakerMuteHold(bool prior_, std::string sink_ = {}) : prior(prior_), sink(std::move(sink_)) {}
    bool prior = false;  // true: the output was muted already
    std::string sink;    // the muted output's identity on the device layer
    bool operator==(const SpeakerMuteHold&) const = default;
    // Compares the prior only, which is all a caller asking "was it muted?" wants.
    friend bool operator==(const SpeakerMuteHold& hold, bool prior) { return hold.prior == prior; }
};

struct AppState {
    explicit AppState(std::filesystem::path data_dir_, config::ConfigStore store,
                      dictionary::store::DictionaryStore dictionary_)
        : data_dir(std::move(data_dir_)), config(std::move(store)), dictionary(std::move(dictionary_)) {}
    // A state without a dictionary file works on an empty one in memory,
    // which keeps its changes while the state lives.
    explicit AppState(std::filesystem::path data_dir_, config::ConfigStore store)
        : AppState(std::move(data_dir_), std::move(store),
                   dictionary::store::open_dictionary_db_or_recover(std::string(config::k_in_memory_path))) {}

    std::filesystem::path data_dir;

    // The open config.db behind its mutex: lock for one operation only.
    std::mutex config_mutex;
    config::ConfigStore config;

    // The open dictionary.db behind a mutex of its own.
    std::mutex dictionary_mutex;
    dictionary::store::DictionaryStore dictionary;

    // The one HTTP client, built by the set-up; copies share its pool.
    api::HttpClient http_client;

    // The always-on microphone; null only in tests that do without it.
    std::shared_ptr<audio::capture::AudioCapture> capture;

    // The window key in front when the latest recording was announced.
    Guarded<std::optional<std::string>> focus_window_key;
    Guarded<std::optional<ScreenContext>> last_screen_context;
    // Shared with the paste check, which clears it after an insertion.
    std::shared_ptr<Guarded<std::optional<CorrectionSnapshot>>> pending_correction =
        std::make_shared<Guarded<std::optional<CorrectionSnapshot>>>();

    // Empty: no dictation mute in effect; a prior of false: the dictation
    // muted an audible output; true: the output was muted already. Never
    // locked while config.db is.
    Guarded<std::optional<SpeakerMuteHold>> speaker_mute_prior;

    std::atomic<bool> transcription_busy{false};
    std::atomic<bool> stop_in_progress{false};
    std::atomic<bool> started_by_hotkey{false};
    std::atomic<bool> press_pending{false};
    std::atomic<bool> cursor_over_pill{false};
    // The meter the desktop draws over the pill's page, when the page handed it over.
    PillMeter pill_meter;

    // Runs f with the open connection under the config.db mutex.
    template <class F>
    auto with_db(F&& f) {
        std::lock_guard lock(config_mutex);
        return f(config.conn);
    }

    // Runs f with the dictionary store under its mutex.
    template <class F>
    auto with_dictionary(F&& f) {
        std::lock_guard lock(dictionary_mutex);
        return f(dictionary);
    }
};

// The handle through which the tray's update and meeting items are
// inserted and removed after start.
struct TrayMenu {
    std::string tray_id;
};

}  // namespace vesk_lib::lib
