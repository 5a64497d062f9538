#pragma once
// The managed application state and the tray menu handle, registered once
// by the setup sequence and reached by type through the application handle.
//
// Threading: AppState is never locked as a whole; every member carries its
// own synchronisation. The config.db mutex is held for one operation at a
// time and never together with another lock of AppState.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http.h"
#include "config/store.h"

namespace vesk_lib::lib {

// What the focus snapshot records when a recording starts.
struct FocusContext {
    std::string app_key;
    std::string exe_name;
    std::string window_title;
    std::string extra;
};

// A value behind its own mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(m_value);
    }
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

struct AppState {
    explicit AppState(std::filesystem::path data_dir_, config::ConfigStore store)
        : data_dir(std::move(data_dir_)), config(std::move(store)) {}

    std::filesystem::path data_dir;

    // The open config.db behind its mutex: lock for one operation only.
    std::mutex config_mutex;
    config::ConfigStore config;

    // The one HTTP client, built by the set-up; copies share its pool.
    api::HttpClient http_client;

    Guarded<std::optional<std::string>> frontmost_external_app;
    Guarded<std::optional<FocusContext>> focus_context;
    // Empty: no dictation mute in effect; false: the dictation muted an
    // audible output; true: the output was muted already.
    Guarded<std::optional<bool>> speaker_mute_held;

    std::atomic<bool> transcription_busy{false};
    std::atomic<bool> stop_in_progress{false};
    std::atomic<bool> started_by_hotkey{false};
    std::atomic<bool> press_pending{false};
    std::atomic<bool> cursor_over_pill{false};

    // Runs f with the open connection under the config.db mutex.
    template <class F>
    auto with_db(F&& f) {
        std::lock_guard lock(config_mutex);
        return f(config.conn);
    }
};

// The handle through which the tray's update and meeting items are
// inserted and removed after start.
struct TrayMenu {
    std::string tray_id;
};

}  // namespace vesk_lib::lib
