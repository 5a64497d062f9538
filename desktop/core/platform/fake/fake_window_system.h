#pragma once
// Scripted top-level windows and processes for tests: the test opens and
// closes windows, puts one in front, minimises them, names the executable
// of each process, decides whether an activation request brings its
// window to the front, and announces movements of the pointer.
//
// Threading: every member is safe from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace vesk::platform {

inline constexpr const char* k_fake_no_process = "no such process";

class FakeWindowSystem final : public WindowSystem {
public:
    std::optional<TopLevelWindow> foreground_window() override;
    bool window_exists(std::int64_t handle) override;
    bool is_minimized(std::int64_t handle) override;
    void restore_window(std::int64_t handle) override;
    bool activate_window(std::int64_t handle) override;
    std::expected<std::string, std::string> process_image_path(std::uint32_t process_id) override;
    std::uint32_t current_process_id() override;
    // Announces every change of the window in front made through this fake
    // (unless set_announces_changes(false)).
    std::unique_ptr<ForegroundWatch> watch_foreground() override;
    // Announces the movements move_pointer() tells of; its waits run on the
    // clock seam, and on a test's clock see a movement at the next step of
    // clock::k_stop_poll_ms at the latest.
    std::unique_ptr<PointerWatch> watch_pointer() override;

    // Adds (or replaces) a window; it is not put in front.
    void open_window(TopLevelWindow window);
    void close_window(std::int64_t handle);
    // Puts the window in front; nothing for 0 or an unknown handle.
    void set_foreground(std::int64_t handle);
    void clear_foreground();
    void set_minimized(std::int64_t handle, bool minimized);
    // The process's executable path; a process without one cannot be read.
    void set_process_path(std::uint32_t process_id, std::string path);
    // The id the fake reports as this process (default 1000).
    void set_current_process_id(std::uint32_t process_id);
    // Whether activate_window() brings the window to the front (default
    // true); refused requests are still counted.
    void set_activation_works(bool works);
    // Whether watch_foreground() gives a watch (default true), as a desktop
    // that announces changes does.
    void set_announces_changes(bool announces);

    // Handles passed to activate_window() and restore_window(), in order.
    std::vector<std::int64_t> activations() const;
    std::vector<std::int64_t> restores() const;
    // Calls of foreground_window(), for watchers' tests.
    int foreground_queries() const;

    // How many changes of the window in front were announced so far.
    std::uint64_t announced_changes() const;

    // Announces a movement of the pointer to every pointer watch.
    void move_pointer();

    // The changes announced so far, shared with the watches handed out.
    struct Changes {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::uint64_t count = 0;
    };

private:
    void announce_locked();

    struct Window {
        TopLevelWindow info;
        bool minimized = false;
    };

    mutable std::mutex m_mutex;
    std::map<std::int64_t, Window> m_windows;
    std::optional<std::int64_t> m_foreground;
    std::map<std::uint32_t, std::string> m_process_paths;
    std::uint32_t m_current_pid = 1000;
    bool m_activation_works = true;
    std::vector<std::int64_t> m_activations;
    std::vector<std::int64_t> m_restores;
    int m_foreground_queries = 0;
    bool m_announces_changes = true;
    std::shared_ptr<Changes> m_changes = std::make_shared<Changes>();
    std::shared_ptr<std::atomic<std::uint64_t>> m_pointer_moves = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vesk::platform
