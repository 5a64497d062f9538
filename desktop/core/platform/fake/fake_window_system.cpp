/*
 * Models a desktop as a map of windows by handle plus an optional foreground handle. Calls that
 * set or clear the foreground raise a shared change count through announce_locked(), and
 * foreground watches wake when it differs from the count they last saw. Pointer moves have a
 * separate atomic counter, which pointer watches poll. Where both mutexes are needed, m_mutex is
 * taken before the one in Changes; keep that order to avoid deadlock.
 */
#include "platform/fake/fake_window_system.h"

#include <algorithm>

#include "util/clock.h"

namespace vesk::platform {
namespace {

// Reports changes made after its creation. It shares ownership of the counter, so it stays valid
// without the window system.
class FakeForegroundWatch final : public ForegroundWatch {
public:
    // Reads the count without locking, so the creator must hold the Changes mutex, as
    // watch_foreground() does.
    explicit FakeForegroundWatch(std::shared_ptr<FakeWindowSystem::Changes> changes)
        : m_changes(std::move(changes)), m_seen(m_changes->count) {}

    bool wait_for_change(const std::stop_token& stop) override {
        std::unique_lock lock(m_changes->mutex);
        // False means a stop was requested with no change pending; a change that is already there
        // is still reported.
        if (!m_changes->changed.wait(lock, stop, [&] { return m_changes->count != m_seen; })) return false;
        // Several changes merge into one report: with 3 seen and a count of 5, this call returns
        // true and the next one waits for a sixth.
        m_seen = m_changes->count;
        return true;
    }

private:
    std::shared_ptr<FakeWindowSystem::Changes> m_changes;
    std::uint64_t m_seen;
};

class FakePointerWatch final : public PointerWatch {
public:
    explicit FakePointerWatch(std::shared_ptr<std::atomic<std::uint64_t>> moves)
        : m_moves(std::move(moves)), m_seen(m_moves->load()) {}

    // Drops the motion so far, so the next wait reports only later moves.
    void forget() override { m_seen = m_moves->load(); }

    bool wait_for_motion(std::chrono::milliseconds limit, const std::stop_token& stop) override {
        const std::int64_t deadline = vesk_lib::clock::monotonic_ms() + limit.count();
        for (;;) {
            // Tested first, so a stop wins over motion that is already pending.
            if (stop.stop_requested()) return false;
            // Tested before the time left, so a limit of zero still reports a move made since the
            // last look.
            if (const auto now = m_moves->load(); now != m_seen) {
                m_seen = now;
                return true;
            }
            const std::int64_t left = deadline - vesk_lib::clock::monotonic_ms();
            if (left <= 0) return false;
            // Sleeps in short slices so that a stop or a move is noticed soon, and no longer than
            // the time left.
            vesk_lib::clock::sleep_for(std::chrono::milliseconds(std::min(left, vesk_lib::clock::k_stop_poll_ms)));
        }
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> m_moves;
    std::uint64_t m_seen;
};

}  // namespace

std::unique_ptr<PointerWatch> FakeWindowSystem::watch_pointer() {
    return std::make_unique<FakePointerWatch>(m_pointer_moves);
}

void FakeWindowSystem::move_pointer() { ++*m_pointer_moves; }

std::unique_ptr<ForegroundWatch> FakeWindowSystem::watch_foreground() {
    std::lock_guard lock(m_mutex);
    if (!m_announces_changes) return nullptr;
    // Held while the watch's constructor reads the count.
    std::lock_guard changes(m_changes->mutex);
    return std::make_unique<FakeForegroundWatch>(m_changes);
}

void FakeWindowSystem::set_announces_changes(bool announces) {
    std::lock_guard lock(m_mutex);
    m_announces_changes = announces;
}

std::uint64_t FakeWindowSystem::announced_changes() const {
    std::lock_guard changes(m_changes->mutex);
    return m_changes->count;
}

// The caller must hold m_mutex.
void FakeWindowSystem::announce_locked() {
    {
        // The count changes under the mutex the waiters use; otherwise a waiter could test the old
        // count and fall asleep just after the notification.
        std::lock_guard changes(m_changes->mutex);
        ++m_changes->count;
    }
    m_changes->changed.notify_all();
}

std::optional<TopLevelWindow> FakeWindowSystem::foreground_window() {
    std::lock_guard lock(m_mutex);
    // Counts every query, including those that find no foreground window.
    ++m_foreground_queries;
    if (!m_foreground) return std::nullopt;
    auto it = m_windows.find(*m_foreground);
    if (it == m_windows.end()) return std::nullopt;
    return it->second.info;
}

bool FakeWindowSystem::window_exists(std::int64_t handle) {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(handle);
}

bool FakeWindowSystem::is_minimized(std::int64_t handle) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(handle);
    return it != m_windows.end() && it->second.minimized;
}

void FakeWindowSystem::restore_window(std::int64_t handle) {
    std::lock_guard lock(m_mutex);
    // Logged even when the handle is unknown.
    m_restores.push_back(handle);
    if (auto it = m_windows.find(handle); it != m_windows.end()) it->second.minimized = false;
}

bool FakeWindowSystem::activate_window(std::int64_t handle) {
    std::lock_guard lock(m_mutex);
    m_activations.push_back(handle);
    auto it = m_windows.find(handle);
    if (it == m_windows.end()) return false;
    // When activation is set not to work, the call still returns true but the foreground stays, so
    // true means only that the window exists.
    if (m_activation_works) {
        m_foreground = handle;
        it->second.minimized = false;
        announce_locked();
    }
    return true;
}

std::expected<std::string, std::string> FakeWindowSystem::process_image_path(std::uint32_t process_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_process_paths.find(process_id);
    if (it == m_process_paths.end()) return std::unexpected(std::string(k_fake_no_process));
    return it->second;
}

std::uint32_t FakeWindowSystem::current_process_id() {
    std::lock_guard lock(m_mutex);
    return m_current_pid;
}

void FakeWindowSystem::open_window(TopLevelWindow window) {
    std::lock_guard lock(m_mutex);
    const auto handle = window.handle;
    // Opening a handle again replaces its entry, no longer minimized. The foreground is left
    // alone.
    m_windows[handle] = Window{std::move(window), false};
}

void FakeWindowSystem::close_window(std::int64_t handle) {
    std::lock_guard lock(m_mutex);
    m_windows.erase(handle);
    // Closing a background window announces nothing.
    if (m_foreground == handle) {
        m_foreground.reset();
        announce_locked();
    }
}

void FakeWindowSystem::set_foreground(std::int64_t handle) {
    std::lock_guard lock(m_mutex);
    // An unknown handle is ignored without an announcement, so the foreground handle refers to an
    // open window.
    if (!m_windows.contains(handle)) return;
    m_foreground = handle;
    announce_locked();
}

void FakeWindowSystem::clear_foreground() {
    std::lock_guard lock(m_mutex);
    m_foreground.reset();
    // Announced even if there was no foreground window before.
    announce_locked();
}

void FakeWindowSystem::set_minimized(std::int64_t handle, bool minimized) {
    std::lock_guard lock(m_mutex);
    // Not logged as a restore, and the foreground stays as it is.
    if (auto it = m_windows.find(handle); it != m_windows.end()) it->second.minimized = minimized;
}

void FakeWindowSystem::set_process_path(std::uint32_t process_id, std::string path) {
    std::lock_guard lock(m_mutex);
    m_process_paths[process_id] = std::move(path);
}

void FakeWindowSystem::set_current_process_id(std::uint32_t process_id) {
    std::lock_guard lock(m_mutex);
    m_current_pid = process_id;
}

void FakeWindowSystem::set_activation_works(bool works) {
    std::lock_guard lock(m_mutex);
    m_activation_works = works;
}

std::vector<std::int64_t> FakeWindowSystem::activations() const {
    std::lock_guard lock(m_mutex);
    return m_activations;
}

std::vector<std::int64_t> FakeWindowSystem::restores() const {
    std::lock_guard lock(m_mutex);
    return m_restores;
}

int FakeWindowSystem::foreground_queries() const {
    std::lock_guard lock(m_mutex);
    return m_foreground_queries;
}

}  // namespace vesk::platform
